#!/usr/bin/env bash
# The emulated-CPU job: a build from this machine must run on every x86-64 CPU, whatever the widest
# instruction set here. User-mode QEMU runs our programs on two older CPU models:
#   Haswell   AVX2, no AVX-512   -> the avx2 kernels
#   Nehalem   no AVX at all      -> the scalar kernels
# On each model it
#   1. runs C++ tests of the Release build (build/cpp) and of a Debug build (build/cpp-debug),
#      where shared inline code is not inlined and the linker picks one copy for every caller:
#      the dispatcher must choose the model's level, and every kernel must match the scalar
#      reference there;
#   2. runs the Python tests of add, search (every batch shape), write and load with the module
#      installed in .venv;
#   3. runs tests/tools/results_digest.py, whose digest of results and written files must equal the
#      native one.
# Any failure fails the job; a program stopped by an illegal instruction is named as such. The
# Haswell runs of the Release build go on beside the Debug build and the Nehalem runs.
# Expects .venv with the module installed (scripts/test.sh does that first).
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v qemu-x86_64 >/dev/null; then
  echo "== installing user-mode QEMU (qemu-user)"
  sudo_cmd=""
  [ "$(id -u)" = 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq qemu-user >/dev/null
fi

# CPU models with the features QEMU cannot emulate taken out, so that it runs them without
# warnings; none of those features changes which kernels run.
MODELS=("Haswell-noTSX,-pcid,-x2apic,-tsc-deadline,-invpcid" "Nehalem")
LEVELS=("avx2" "scalar")

# Emulation is slow (the codebook's double arithmetic most of all), so the C++ runs take the
# tests of the kernels and of selection, and only two of the index shapes that the native run
# checks at every level: one with a partial group of coordinates and no Walsh stage, one with it.
EMULATED_TESTS="KernelDispatch.*:KernelScores.*:KernelSelect.*:KernelLevelsNanOrder.*"
EMULATED_TESTS+=":KernelLevelsAfterRemoval.*:CandidateBuffer.*:*Selection.*:CodeBlocks.*:*BoundKernels.*"
EMULATED_TESTS+=":Shapes/KernelLevels.*/dim40_*_planar2:Shapes/KernelLevels.*/dim64_*_walshrotor3"
# The rescoring search of the inverted-file index, whose candidates come from the kernels.
EMULATED_TESTS+=":Levels/RefineLevels.*"
# The nearest-centroid kernel of training and of the inverted file's add.
EMULATED_TESTS+=":Levels/CentroidLevels.*"
# Unoptimised code is several times slower again: the Debug run keeps the tests whose code a wide
# level could leak to baseline callers (selection, the candidate buffer, dispatch) and one shape.
DEBUG_TESTS="KernelDispatch.*:KernelScores.*:KernelSelect.*:CandidateBuffer.*:*Selection.*"
DEBUG_TESTS+=":CodeBlocks.*:Shapes/KernelLevels.*/dim40_bits2_planar2"
DEBUG_TESTS+=":Levels/CentroidLevels.*"

python=$PWD/.venv/bin/python
started=$SECONDS

# Runs a program on an emulated CPU model; says so when it died of SIGILL (status 128 + 4).
emulate() {
  local model=$1
  shift
  local status=0
  qemu-x86_64 -cpu "$model" "$@" || status=$?
  if [ "$status" = 132 ]; then
    echo "illegal instruction on ${model%%,*}: $*" >&2
  fi
  return "$status"
}

timed() {
  local label=$1
  shift
  local begin=$SECONDS
  "$@"
  echo "   ($label: $((SECONDS - begin)) s)"
}

# Builds the C++ tests in a folder; scripts/test.sh builds build/cpp together with the module, so
# a configured tree is kept as it is.
build_tests() {
  local dir=$1 type=$2
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" -G Ninja -DTESSALY_BUILD_MODULE=OFF -DTESSALY_BUILD_TESTS=ON \
      -DTESSALY_WERROR=ON -DCMAKE_BUILD_TYPE="$type" >/dev/null
  fi
  cmake --build "$dir" -j2 --target tessaly_cpp_tests >/dev/null
}

# The runs on one model that need the Release build only: C++ tests, Python tests, digest.
release_runs() {
  local model=$1 level=$2 name=${1%%,*} digest
  echo "== emulated CPU $name (expects the $level kernels)"
  TESSALY_EXPECTED_KERNEL_LEVEL=$level timed "C++ tests of build/cpp" emulate "$model" \
    build/cpp/tessaly_cpp_tests --gtest_brief=1 --gtest_filter="$EMULATED_TESTS"
  timed "Python" emulate "$model" "$python" -m pytest -q -p no:cacheprovider \
    tests/python/test_batches.py tests/python/test_positional_index.py \
    tests/python/test_idmap_index.py tests/python/test_golden_files.py
  digest=$(emulate "$model" "$python" tests/tools/results_digest.py | sed -n 's/^digest //p')
  echo "   digest: $digest"
  if [ "$digest" != "$native" ]; then
    echo "results on $name differ from the native ones: digest $digest, native $native" >&2
    return 1
  fi
}

echo "== emulated CPUs: building the C++ tests (Release in build/cpp)"
build_tests build/cpp Release
native=$("$python" tests/tools/results_digest.py | sed -n 's/^digest //p')
echo "   native digest: $native"

# QEMU emulates AVX2 instruction by instruction, several times slower than the older CPU's SSE:
# the first model's Release runs go on one core from the start, while the other core builds the
# Debug tests and runs the rest. Their output follows when they end.
mkdir -p build/emulated
release_runs "${MODELS[0]}" "${LEVELS[0]}" >build/emulated/first-model.log 2>&1 &
first_model=$!

echo "== emulated CPUs: building the C++ tests (Debug in build/cpp-debug)"
build_tests build/cpp-debug Debug
for i in "${!MODELS[@]}"; do
  [ "$i" = 0 ] || release_runs "${MODELS[$i]}" "${LEVELS[$i]}"
done
for i in "${!MODELS[@]}"; do
  echo "== emulated CPU ${MODELS[$i]%%,*}: the Debug build (expects the ${LEVELS[$i]} kernels)"
  TESSALY_EXPECTED_KERNEL_LEVEL=${LEVELS[$i]} timed "C++ tests of build/cpp-debug" \
    emulate "${MODELS[$i]}" build/cpp-debug/tessaly_cpp_tests --gtest_brief=1 \
    --gtest_filter="$DEBUG_TESTS"
done

first_status=0
wait "$first_model" || first_status=$?
cat build/emulated/first-model.log
[ "$first_status" = 0 ] || exit "$first_status"
echo "== emulated CPUs: all passed, digests equal ($((SECONDS - started)) s)"
