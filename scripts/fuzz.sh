#!/usr/bin/env bash
# Fuzzes the three file readers (index file, id-mapped index file and inverted-file index file),
# and the opening and use of a view and of an inverted-file view, with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer.
#
#   scripts/fuzz.sh [SECONDS]     run each reader for SECONDS (default 60), the views for half
#                                 as long, all at once
#   scripts/fuzz.sh --build-only  build the targets and stop (the sanitizer job builds them while
#                                 its Python tests run)
#
# Installs clang and its runtime libraries from Debian when they are missing, builds into
# build/fuzz, first replays every seed and every past finding, then fuzzes from the seeds in
# fuzz/corpus (new inputs go to build/fuzz/corpus, never into the repository). Fails if any
# reader fails; a crashing input is left in build/fuzz/artifacts. Prints executions, coverage
# and corpus size per reader. Once fixed, a finding is kept as a regression input in
# fuzz/regressions/tsix, tsim, tsif, view or ivfview, which every run replays
# first.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build_only=0
[ "$seconds" = --build-only ] && build_only=1
build=${TESSALY_FUZZ_BUILD:-build/fuzz}
clang_version=16

find_clang() {
  local v
  for v in 19 18 17 16; do
    if command -v "clang++-$v" >/dev/null &&
      [ -f "/usr/lib/llvm-$v/lib/clang/$v/lib/linux/libclang_rt.fuzzer-x86_64.a" ]; then
        echo "clang++-$v"
        return
    fi
  done
}

cxx=$(find_clang)
if [ -z "$cxx" ]; then
  echo "== installing clang-$clang_version and its runtime libraries"
  sudo_cmd=""
  [ "$(id -u)" = 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    "clang-$clang_version" "libclang-rt-$clang_version-dev" >/dev/null
  cxx=$(find_clang)
fi

python=python3
[ -x .venv/bin/python ] && python=.venv/bin/python
cmake_cmd=(cmake)
command -v cmake >/dev/null || cmake_cmd=("$python" -m cmake)
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

echo "== building the fuzz targets with $cxx"
CXX=$cxx "${cmake_cmd[@]}" -S fuzz -B "$build" "${generator[@]}" >/dev/null
"${cmake_cmd[@]}" --build "$build" -j2 >/dev/null
bash scripts/check-symbols.sh "$build"
[ "$build_only" = 0 ] || exit 0

mkdir -p "$build/artifacts" "$build/logs"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
pids=()
for reader in index:tsix idmap:tsim ivf:tsif view:view ivf_view:ivfview; do
  name=${reader%%:*}
  kind=${reader##*:}
  run_seconds=$seconds
  # A view's body is read in place and has few paths; half the time finds what it can.
  case $kind in view | ivfview) run_seconds=$(( (seconds + 1) / 2 )) ;; esac
  work="$build/corpus/$kind"
  mkdir -p "$work"
  (
    # Past findings first: each must now load or fail cleanly.
    if compgen -G "fuzz/regressions/$kind/*" >/dev/null; then
      "$build/fuzz_${name}_reader" fuzz/regressions/"$kind"/* >"$build/logs/$kind-regressions.log" 2>&1
    fi
    "$build/fuzz_${name}_reader" "$work" "fuzz/corpus/$kind" \
      -dict=fuzz/dict/tessaly.dict -max_total_time="$run_seconds" -max_len=10000 -timeout=30 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/$kind-" \
      >"$build/logs/$kind.log" 2>&1
  ) &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done

for kind in tsix tsim tsif view ivfview; do
  log="$build/logs/$kind.log"
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(grep -o 'cov: [0-9]*' <<<"$last" | tail -1)
  ft=$(grep -o 'ft: [0-9]*' <<<"$last" | tail -1)
  corp=$(grep -o 'corp: [0-9]*' <<<"$last" | tail -1)
  echo "== $kind reader: ${runs:-?} executions, ${cov:-cov: ?}, ${ft:-ft: ?}, ${corp:-corp: ?}"
  if grep -qE 'ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|fuzz check failed' "$log"; then
    echo "   finding (see $log and $build/artifacts):"
    grep -E 'ERROR:|runtime error:|fuzz check failed|Test unit written' "$log" | head -5 | sed 's/^/   /'
    status=1
  fi
done
exit $status
