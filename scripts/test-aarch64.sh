#!/usr/bin/env bash
# Tests the aarch64 build on this x86-64 machine under emulation (qemu-aarch64):
#  1. the C++ suite (all but the slowest parametrised cases), built with Zig for the wheel's target
#     (aarch64, glibc 2.28) with GoogleTest built from source, run against Debian's arm64 glibc;
#  2. the Python core tests with the aarch64 wheel, on Debian's arm64 CPython 3.11 and NumPy
#     (scripts/lib/arm64-python.sh);
#  3. the results digest (tests/tools/results_digest.py) of the aarch64 wheel, which must equal the
#     one of the module that `python` on PATH imports here.
#
#   bash scripts/test-aarch64.sh [--wheel FILE]   default: the aarch64 wheel in dist/
set -euo pipefail
cd "$(dirname "$0")/.."

wheel=""
while [ $# -gt 0 ]; do
  case "$1" in
    --wheel) wheel=$(realpath "$2"); shift ;;
    *) echo "usage: $0 [--wheel FILE]" >&2; exit 2 ;;
  esac
  shift
done
[ -n "$wheel" ] || wheel=$(realpath "$(ls dist/*-cp310-abi3-*_aarch64.whl)")
[ -f /usr/src/googletest/CMakeLists.txt ] || { echo "GoogleTest sources missing (libgtest-dev)"; exit 1; }

python_arm64=$(bash scripts/lib/arm64-python.sh)
arm64_root=$(dirname "$python_arm64")/root
. scripts/lib/zig-env.sh
# The wheel's own target: the tests then run against the C runtime the wheel loads (Debian's arm64
# glibc, from the folder that scripts/lib/arm64-python.sh unpacked), whose math functions define
# results.
# The Release link goes without Zig's compiler runtime (-rtlib=none, which the tests do not need):
# it would link its own sinf, cosf, exp and log into the executable in place of the C runtime's.
# CMake's configure checks build unoptimised, where Zig adds a sanitizer runtime that needs it.
toolchain=$(zig_toolchain aarch64-linux-gnu.2.28)

# Emulation is slow: every test except most cases of the two-phase filtered scan (one shape per
# code width stays) and the codebooks of the widest dims, whose double arithmetic dominates. The
# fork test is left out too: qemu-user aborts in a child forked while other threads run.
SKIPPED="Cases/FilteredScan.MatchesTheReference/*:IndexShapes/CodebookShape.*/dim4294967296_*"
SKIPPED+=":WorkerPool.AForkedChildGetsAWorkingPool"
FILTERED_SCAN_KEPT="Cases/FilteredScan.MatchesTheReference/gaussian_dim128_bits*_rotor3"

echo "== C++ tests for aarch64 under qemu-aarch64"
started=$SECONDS
mkdir -p build/aarch64-cpp
cmake -S . -B build/aarch64-cpp -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DTESSALY_BUILD_MODULE=OFF -DTESSALY_BUILD_TESTS=ON \
  -DTESSALY_WERROR=ON -DTESSALY_GTEST_SOURCE=/usr/src/googletest \
  -DCMAKE_EXE_LINKER_FLAGS_RELEASE=-rtlib=none >build/aarch64-cpp/configure.log 2>&1 ||
  { tail -n 40 build/aarch64-cpp/configure.log; echo "aarch64 C++ configure failed"; exit 1; }
cmake --build build/aarch64-cpp -j2 --target tessaly_cpp_tests >build/aarch64-cpp/build.log 2>&1 ||
  { tail -n 40 build/aarch64-cpp/build.log; echo "aarch64 C++ build failed"; exit 1; }
echo "   built in $((SECONDS - started)) s"
started=$SECONDS
# Advanced SIMD is part of every AArch64 CPU: the dispatcher must choose the NEON level.
for tests in "*-$SKIPPED" "$FILTERED_SCAN_KEPT"; do
  TESSALY_EXPECTED_KERNEL_LEVEL=neon qemu-aarch64 -L "$arm64_root" \
    build/aarch64-cpp/tessaly_cpp_tests --gtest_brief=1 --gtest_filter="$tests"
done
echo "   ran in $((SECONDS - started)) s"

echo "== Python core tests with $(basename "$wheel") on arm64 CPython 3.11 under qemu-aarch64"
installed=$PWD/build/aarch64-wheel
rm -rf "$installed"
# Unpacked, as pip would install it (its tag was checked when it was built).
python3 -m zipfile -e "$wheel" "$installed"
started=$SECONDS
# Without binfmt registration the emulated interpreter cannot start another one: the two tests
# that load an index in a new process are left out.
ARM64_WHEEL_DIR=$installed "$python_arm64" -m pytest -q -p no:cacheprovider \
  -k "not in_another_process and not to_a_fresh_process" \
  tests/python/test_positional_index.py tests/python/test_idmap_index.py \
  tests/python/test_golden_files.py tests/python/test_conversions.py \
  tests/python/test_ids_bytes_and_pickling.py tests/python/test_filtered_and_range_search.py
echo "   ran in $((SECONDS - started)) s"

echo "== results digest: aarch64 wheel against this machine's module"
native=$(python tests/tools/results_digest.py)
emulated=$(ARM64_WHEEL_DIR=$installed "$python_arm64" tests/tools/results_digest.py)
echo "   x86-64:  $native"
echo "   aarch64: $emulated"
[ "$native" = "$emulated" ] || { echo "the digests differ"; exit 1; }
