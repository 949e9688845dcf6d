#!/usr/bin/env bash
# Tests the aarch64 build on this x86-64 machine under emulation (qemu-aarch64):
#  1. the C++ suite, built with Zig for aarch64 as one static executable against musl, with
#     GoogleTest built from source for that target;
#  2. the Python core tests with the aarch64 wheel, on Debian's arm64 CPython 3.11 and NumPy
#     (scripts/arm64-python.sh);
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

python_arm64=$(bash scripts/arm64-python.sh)
. scripts/zig-env.sh
toolchain=$(zig_toolchain aarch64-linux-musl)

echo "== C++ tests for aarch64 (static, musl) under qemu-aarch64"
started=$SECONDS
cmake -S . -B build/aarch64-cpp -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DTESSALY_BUILD_MODULE=OFF -DTESSALY_BUILD_TESTS=ON \
  -DTESSALY_WERROR=ON -DTESSALY_GTEST_SOURCE=/usr/src/googletest \
  -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null
cmake --build build/aarch64-cpp -j2 >build/aarch64-cpp/build.log 2>&1 ||
  { tail -n 40 build/aarch64-cpp/build.log; echo "aarch64 C++ build failed"; exit 1; }
echo "   built in $((SECONDS - started)) s"
started=$SECONDS
ctest --test-dir build/aarch64-cpp --output-on-failure --no-tests=error
echo "   ran in $((SECONDS - started)) s"

echo "== Python core tests with $(basename "$wheel") on arm64 CPython 3.11 under qemu-aarch64"
installed=$PWD/build/aarch64-wheel
rm -rf "$installed"
# Unpacked, as pip would install it (its tag was checked when it was built).
python3 -m zipfile -e "$wheel" "$installed"
started=$SECONDS
ARM64_WHEEL_DIR=$installed "$python_arm64" -m pytest -q -p no:cacheprovider \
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
