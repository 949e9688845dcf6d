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
. scripts/lib/zig-env.sh

for arch in "${arches[@]}"; do
  toolchain=$(zig_toolchain "$arch-macos")
  folder=build/macos-$arch
  # Work-arounds for building here, none of which changes our code:
  #  - with Zig's macOS headers, <float.h> and <math.h> exclude each other (the macros of the one
  #    included second are missing), and GoogleTest uses FLT_MAX and DBL_MAX without including
  #    <cfloat>: <cmath> is included up front and the two limits come from the compiler's own;
  #  - the NumPy headers here were configured on Linux and include <endian.h>, which macOS calls
  #    <machine/endian.h>: a one-line <endian.h> stands in;
  #  - Zig 0.17.1's Mach-O linker crashes on -bundle, CMake's flag for a module: the module is
  #    linked as a dynamic library (-shared), which holds the same code and which CPython loads
  #    all the same.
  mkdir -p "$folder-headers"
  echo '#include <machine/endian.h>' >"$folder-headers/endian.h"
  echo 'set(CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS -shared)' >"$folder-headers/rules.cmake"
  echo "== macOS $arch: compile and link the module and the C++ tests"
  started=$SECONDS
  # Nothing is run, so nothing is optimised: clang's diagnostics come before its optimiser, and
  # unoptimised code keeps every call, so the link sees every function the code names. Zig
  # instruments unoptimised code for undefined behaviour unless told not to.
  cmake -S . -B "$folder" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O0 -DNDEBUG -fno-sanitize=undefined" \
    -DTESSALY_BUILD_MODULE=ON -DTESSALY_BUILD_TESTS=ON \
    -DTESSALY_WERROR=ON -DTESSALY_GTEST_SOURCE=/usr/src/googletest \
    -DCMAKE_CXX_FLAGS="-include cmath -DFLT_MAX=__FLT_MAX__ -DDBL_MAX=__DBL_MAX__ -idirafter $PWD/$folder-headers" \
    -DCMAKE_USER_MAKE_RULES_OVERRIDE="$PWD/$folder-headers/rules.cmake" \
    -DPython_EXECUTABLE="$(command -v python)" >"$folder.configure.log" 2>&1 ||
    { tail -n 40 "$folder.configure.log"; echo "macOS $arch configure failed"; exit 1; }
  cmake --build "$folder" -j2 >"$folder.build.log" 2>&1 ||
    { grep -E "error|undefined" "$folder.build.log" | head -n 40; echo "macOS $arch build failed (log: $folder.build.log)"; exit 1; }
  file "$folder"/_tessaly*.so "$folder/tessaly_cpp_tests" | sed 's/^/   /'
  echo "   built in $((SECONDS - started)) s"
done
