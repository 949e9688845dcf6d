#!/usr/bin/env bash
# Checks that code built with wider instruction-set flags cannot be picked for baseline callers.
#
#   scripts/check-symbols.sh BUILD_DIR
#
# Reads every object file below BUILD_DIR with nm. The per-level objects are those of the kernel
# level files (src/kernels/level_*.cpp) and of any file that the build compiles with wider
# instruction-set flags (*_avx2*.cpp, *_avx512*.cpp). Fails when a per-level object
#   - defines an external function that any other object of the build also defines: the linker
#     keeps one copy for everybody, possibly the one built for a wider instruction set; or
#   - defines a weak function (an inline function or a template instantiation of vague linkage),
#     which the linker may merge with a later copy elsewhere.
# A level's own entry function (strong, defined once) is all the code it may export. Data is not
# looked at: shared read-only data (the type descriptors that clang's sanitizers emit, say) holds
# no instructions.
set -euo pipefail

if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build_dir=$1
nm_tool=${NM:-nm}

# The objects of the current build graph, so that objects of deleted sources do not count; any
# object file below the directory when it is not a Ninja build.
if [ -f "$build_dir/build.ninja" ] && command -v ninja >/dev/null; then
  mapfile -t objects < <(ninja -C "$build_dir" -t targets all |
    sed -n 's/^\(.*\.o\): .*/\1/p' | sort | sed "s|^|$build_dir/|")
else
  mapfile -t objects < <(find "$build_dir" -name '*.o' -type f | sort)
fi
# Targets that were not built (a build of one target only) have no objects to read.
built=()
for object in "${objects[@]}"; do
  [ -f "$object" ] && built+=("$object")
done
if [ ${#built[@]} -lt ${#objects[@]} ]; then
  echo "check-symbols: $((${#objects[@]} - ${#built[@]})) objects of $build_dir are not built"
fi
objects=("${built[@]}")
level_objects=()
other_objects=()
# Kernel level files live in src/kernels: a test helper whose name starts with level_ is not one.
for object in "${objects[@]}"; do
  case "$object" in
    */src/kernels/level_*.o | *_avx2*.cpp.o | *_avx512*.cpp.o) level_objects+=("$object") ;;
    *) other_objects+=("$object") ;;
  esac
done
if [ ${#level_objects[@]} -eq 0 ]; then
  echo "check-symbols: no kernel level object below $build_dir (is it built?)" >&2
  exit 1
fi

# Externally visible functions of one object, one "type name" per line. nm's POSIX output gives
# the name, then the type letter: T a function, W a weak one, i an indirect one (local ones are
# lower case).
external_definitions() {
  "$nm_tool" --defined-only -P "$1" | awk '$2 ~ /^[TWi]$/ { print $2, $1 }'
}

# The first names of a list, demangled, and how many more there are.
list_names() {
  local count
  count=$(printf '%s\n' "$1" | wc -l)
  printf '%s\n' "$1" | head -n 12 | c++filt | sed 's/^/    /'
  [ "$count" -le 12 ] || echo "    ... and $((count - 12)) more"
}

workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT

for object in "${other_objects[@]}"; do
  external_definitions "$object" | awk '{ print $2 }'
done | sort -u >"$workdir/others"

status=0
for object in "${level_objects[@]}"; do
  external_definitions "$object" >"$workdir/level"
  awk '{ print $2 }' "$workdir/level" | sort -u >"$workdir/level_names"
  shared=$(comm -12 "$workdir/level_names" "$workdir/others")
  vague=$(awk '$1 == "W" { print $2 }' "$workdir/level")
  if [ -n "$shared" ]; then
    echo "check-symbols: $object defines functions that other objects define too:"
    list_names "$shared"
    status=1
  fi
  if [ -n "$vague" ]; then
    echo "check-symbols: $object defines weak functions:"
    list_names "$vague"
    status=1
  fi
done
if [ "$status" = 0 ]; then
  echo "check-symbols: ${#level_objects[@]} kernel level objects share no function with the other" \
    "${#other_objects[@]} objects of $build_dir"
fi
exit "$status"
