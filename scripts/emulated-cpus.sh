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
# Any failure fails the job; a program stopped by an illegal instruction is named as such.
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
# Unoptimised code is several times slower again: the Debug run keeps the tests whose code a wide
# level could leak to baseline callers (selection, the candidate buffer, dispatch) and one shape.
DEBUG_TESTS="KernelDispatch.*:KernelScores.*:KernelSelect.*:CandidateBuffer.*:*Selection.*"
DEBUG_TESTS+=":CodeBlocks.*:Shapes/KernelLevels.*/dim40_bits2_planar2"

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

echo "== emulated CPUs: building the C++ tests (Release in build/cpp, Debug in build/cpp-debug)"
for build in "build/cpp Release" "build/cpp-debug Debug"; do
  read -r dir type <<<"$build"
  cmake -S . -B "$dir" -G Ninja -DTESSALY_BUILD_MODULE=OFF -DTESSALY_BUILD_TESTS=ON \
    -DTESSALY_WERROR=ON -DCMAKE_BUILD_TYPE="$type" >/dev/null
  cmake --build "$dir" -j2 >/dev/null
done

native=$("$python" tests/tools/results_digest.py | sed -n 's/^digest //p')
echo "   native digest: $native"

for i in "${!MODELS[@]}"; do
  model=${MODELS[$i]}
  level=${LEVELS[$i]}
  name=${model%%,*}
  echo "== emulated CPU $name (expects the $level kernels)"
  for run in "build/cpp $EMULATED_TESTS" "build/cpp-debug $DEBUG_TESTS"; do
    read -r dir tests <<<"$run"
    TESSALY_EXPECTED_KERNEL_LEVEL=$level timed "C++ tests of $dir" emulate "$model" \
      "$dir/tessaly_cpp_tests" --gtest_brief=1 --gtest_filter="$tests"
  done
  timed "Python" emulate "$model" "$python" -m pytest -q -p no:cacheprovider \
    tests/python/test_batches.py tests/python/test_positional_index.py \
    tests/python/test_idmap_index.py tests/python/test_golden_files.py
  digest=$(emulate "$model" "$python" tests/tools/results_digest.py | sed -n 's/^digest //p')
  echo "   digest: $digest"
  if [ "$digest" != "$native" ]; then
    echo "results on $name differ from the native ones: digest $digest, native $native" >&2
    exit 1
  fi
done
echo "== emulated CPUs: all passed, digests equal ($((SECONDS - started)) s)"
