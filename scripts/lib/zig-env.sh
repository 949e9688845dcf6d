# Sourced by the cross-building scripts. Installs Zig (its PyPI package, which ships clang, glibc
# stubs of every version, musl and the macOS SDK stubs) into build/zig/venv and keeps Zig's cache
# under build/zig/cache, so nothing outside the checkout is used or left behind.
#
#   zig_toolchain TARGET   writes compiler wrappers for TARGET (for example
#                          x86_64-linux-gnu.2.28) and prints a CMake toolchain file that uses them
set -euo pipefail

ZIG_VERSION=0.17.1
zig_root=$PWD/build/zig
export ZIG_GLOBAL_CACHE_DIR=$zig_root/cache
export ZIG_LOCAL_CACHE_DIR=$zig_root/cache

if [ ! -x "$zig_root/venv/bin/python" ] || ! "$zig_root/venv/bin/python" -m ziglang version 2>/dev/null | grep -qx "$ZIG_VERSION"; then
  echo "== installing Zig $ZIG_VERSION (PyPI package ziglang)" >&2
  python3 -m venv "$zig_root/venv"
  "$zig_root/venv/bin/python" -m pip install -q --disable-pip-version-check "ziglang==$ZIG_VERSION" 2>/dev/null >&2
fi
zig_binary=$("$zig_root/venv/bin/python" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')

zig_toolchain() {
  local target=$1 bin="$zig_root/bin/$1" system processor
  mkdir -p "$bin"
  # CMake wants one executable per tool, so each wrapper runs one Zig subcommand for the target.
  for tool in cc c++; do
    printf '#!/bin/sh\nexec "%s" %s -target %s "$@"\n' "$zig_binary" "$tool" "$target" >"$bin/$tool"
  done
  for tool in ar ranlib; do
    printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$zig_binary" "$tool" >"$bin/$tool"
  done
  chmod +x "$bin"/*
  processor=${target%%-*}
  case "$target" in
    *-macos*) system=Darwin; [ "$processor" = aarch64 ] && processor=arm64 ;;
    *) system=Linux ;;
  esac
  {
    # Naming the system makes CMake cross-compile; a build for this machine's own kind stays native.
    if [ "$system-$processor" != "$(uname -s)-$(uname -m)" ]; then
      echo "set(CMAKE_SYSTEM_NAME $system)"
      echo "set(CMAKE_SYSTEM_PROCESSOR $processor)"
      if [ "$system" = Linux ]; then
        echo "set(CMAKE_CROSSCOMPILING_EMULATOR qemu-$processor)"
      else
        # CMake asks for this Apple tool on macOS targets; these builds are never installed.
        echo "set(CMAKE_INSTALL_NAME_TOOL $(command -v true) CACHE FILEPATH \"\")"
      fi
    fi
    cat <<CMAKE
set(CMAKE_C_COMPILER "$bin/cc")
set(CMAKE_CXX_COMPILER "$bin/c++")
set(CMAKE_AR "$bin/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "$bin/ranlib" CACHE FILEPATH "")
CMAKE
  } >"$bin/toolchain.cmake"
  echo "$bin/toolchain.cmake"
}
