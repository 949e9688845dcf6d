#!/usr/bin/env bash
# Compiles and links the module and the C++ tests for macOS on arm64 and x86-64 with Zig, so that
# nothing Linux-only creeps in without a portable fallback. Nothing is run: this machine cannot
# run macOS programs. The module is compiled against this machine's CPython headers (the limited
# API's are the same on every platform) and linked with its Python symbols left to the loader.
#
#   bash scripts/check-macos.sh [aarch64] [x86_64]    default: both
set -euo pipefail
cd "$(dirname "$0")/.."

arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(aarch64 x86_64)
[ -f /usr/src/googletest/CMakeLists.txt ] || { echo "GoogleTest sources missing (libgtest-dev)"; exit 1; }
. scripts/zig-env.sh

for arch in "${arches[@]}"; do
  toolchain=$(zig_toolchain "$arch-macos")
  folder=build/macos-$arch
  # -include cfloat: GoogleTest's gtest-internal.h uses FLT_MAX without including <cfloat>, which
  # the macOS C++ library's headers do not bring in by the way.
  echo "== macOS $arch: compile and link the module and the C++ tests"
  started=$SECONDS
  cmake -S . -B "$folder" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DTESSALY_BUILD_MODULE=ON -DTESSALY_BUILD_TESTS=ON \
    -DTESSALY_WERROR=ON -DTESSALY_GTEST_SOURCE=/usr/src/googletest \
    -DCMAKE_CXX_FLAGS="-include cfloat" \
    -DPython_EXECUTABLE="$(command -v python)" >"$folder.configure.log" 2>&1 ||
    { tail -n 40 "$folder.configure.log"; echo "macOS $arch configure failed"; exit 1; }
  cmake --build "$folder" -j2 >"$folder.build.log" 2>&1 ||
    { grep -E "error|undefined" "$folder.build.log" | head -n 40; echo "macOS $arch build failed (log: $folder.build.log)"; exit 1; }
  file "$folder"/_tessaly*.so "$folder/tessaly_cpp_tests" | sed 's/^/   /'
  echo "   built in $((SECONDS - started)) s"
done
