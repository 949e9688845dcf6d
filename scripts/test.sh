#!/usr/bin/env bash
# Runs every test: sets up .venv, builds the module and the C++ tests, runs ctest and pytest.
# Fails if either suite fails or runs no test.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f /usr/include/gtest/gtest.h ]; then
  echo "== installing GoogleTest (libgtest-dev)"
  sudo_cmd=""
  [ "$(id -u)" = 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
fi

# Each part's wall time, printed at the end, so that a slow CI run shows where its minutes went.
timings=()
part_name=""
part_started=$SECONDS
part() {
  [ -n "$part_name" ] && timings+=("$(printf '%5d s  %s' $((SECONDS - part_started)) "$part_name")")
  part_name=$1
  part_started=$SECONDS
  [ -n "$part_name" ] && echo "== $part_name"
  return 0
}

part "setting up the environment, building the module and the C++ tests"
# The module and the C++ tests come from one build tree, so that the core is compiled once for
# both.
module_build_options=(-Cbuild-dir=build/cpp -Ccmake.define.TESSALY_BUILD_MODULE=ON
  -Ccmake.define.TESSALY_BUILD_TESTS=ON)
# The framework integrations and the documentation site are tested here only, not in the
# sanitizer, emulated-CPU or matrix jobs; langchain-tests is pinned to the release the LangChain
# store was checked against.
. scripts/lib/setup-env.sh pytest scipy mpmath scikit-learn hypothesis "dask[distributed]" \
  "langchain-core>=1.0" "langchain-tests==1.1.9" "llama-index-core>=0.14" \
  "mkdocs>=1.6" "mkdocs-material>=9.5" "mkdocstrings-python>=2.0"

part "C++ tests"
bash scripts/check-symbols.sh build/cpp
ctest --test-dir build/cpp --output-on-failure --no-tests=error -j2

part "Python tests"
python -m pytest -q tests/python

part "documentation site (mkdocs build --strict)"
NO_MKDOCS_2_WARNING=1 python -m mkdocs build --strict --quiet

# --- emulated-CPU job --------------------------------------------------------------------------
# On CI (CI=true), or when asked with TESSALY_EMULATE=1: the kernels, add, search, write and load
# on emulated CPUs without AVX-512 and without AVX, with a digest of results equal to the native
# one (scripts/emulated-cpus.sh). It also builds the Debug C++ tests that the symbol check reads.
if [ "${CI:-}" = "true" ] || [ "${TESSALY_EMULATE:-}" = "1" ]; then
  part "emulated-CPU job"
  bash scripts/emulated-cpus.sh
fi

# --- sanitizer job -----------------------------------------------------------------------------
# On CI (CI=true), or when asked with TESSALY_SANITIZE=1: the C++ and Python suites again under
# AddressSanitizer and UndefinedBehaviorSanitizer, a leak check, and a one-minute fuzz of both
# file readers (scripts/sanitize.sh).
if [ "${CI:-}" = "true" ] || [ "${TESSALY_SANITIZE:-}" = "1" ]; then
  part "sanitizer job"
  bash scripts/sanitize.sh 30
fi

# --- package job -------------------------------------------------------------------------------
# On CI (CI=true), or when asked with TESSALY_PACKAGE=1:
#  - the sdist and a native abi3 wheel: audit, type stubs, metadata (scripts/check-package.sh);
#  - from that sdist, the wheels to publish, manylinux for x86-64 and aarch64
#    (scripts/build-wheels.sh: tag, abi3audit, math functions from the C runtime);
#  - the Python tests with the x86-64 wheel on the oldest and the newest (CPython, NumPy) pair,
#    with a results digest equal to the native module's (scripts/test-matrix.sh);
#  - the aarch64 wheel and the C++ suite under qemu-aarch64, with the same results digest
#    (scripts/test-aarch64.sh);
#  - a compile-and-link check of the module and the C++ tests for macOS arm64
#    (scripts/check-macos.sh; x86-64 too when run by hand).
# The macOS compile runs beside the tests of the wheels, which mostly wait on one thread (pytest,
# qemu); its output is shown when it ends, and its failure fails the job.
if [ "${CI:-}" = "true" ] || [ "${TESSALY_PACKAGE:-}" = "1" ]; then
  part "package job"
  bash scripts/check-package.sh
  wheels=build/package/wheels
  bash scripts/build-wheels.sh --sdist "$(ls build/package/dist/*.tar.gz)" --out "$wheels"
  bash scripts/check-macos.sh aarch64 >build/package/macos.log 2>&1 &
  macos=$!
  bash scripts/test-matrix.sh --quick --wheel "$(ls "$wheels"/*-cp310-abi3-*_x86_64.whl)" \
    --digest "$(python tests/tools/results_digest.py)"
  bash scripts/test-aarch64.sh --wheel "$(ls "$wheels"/*-cp310-abi3-*_aarch64.whl)"
  macos_status=0
  wait "$macos" || macos_status=$?
  cat build/package/macos.log
  [ "$macos_status" = 0 ] || exit "$macos_status"
fi

# --- symbol check of the other build types ---------------------------------------------------
# The sanitizer job checks its own builds; the Debug build (build/cpp-debug), when a CI job made
# one, is checked here, after every job that builds.
if [ "${CI:-}" = "true" ] && [ -d build/cpp-debug ]; then
  part "symbol check of the Debug build"
  bash scripts/check-symbols.sh build/cpp-debug
fi

part ""
echo "== wall time of each part"
printf '%s\n' "${timings[@]}"
