#!/usr/bin/env bash
# The sanitizer job: AddressSanitizer and UndefinedBehaviorSanitizer over everything we run.
#
#   scripts/sanitize.sh [FUZZ_SECONDS]    (default 30 per reader, all readers at once)
#
# 1. builds the module and the C++ tests with the sanitizers in one build tree (the core is
#    compiled once for both), which first passes scripts/check-symbols.sh, installs the module
#    into its own virtual environment (build/sanitize/venv) and runs the C++ tests, leak checking
#    included;
# 2. runs the whole Python test suite with that module and the ASan runtime preloaded into the
#    interpreter (leak checking off there: the interpreter itself keeps memory until exit on
#    purpose);
# 3. runs a short script of add/search/write/load/remove under valgrind and fails if any leaked
#    block was allocated through our module;
# 4. fuzzes the file readers (scripts/fuzz.sh) for FUZZ_SECONDS; their targets are built while
#    steps 2 and 3 run.
# Any sanitizer report stops the process that hit it (a test's subprocess too), which fails the
# job; the Python run's C-level output is kept in build/sanitize/python-stderr.log.
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_seconds=${1:-30}
out=build/sanitize
mkdir -p "$out"

python=${PYTHON:-python3}
if [ ! -x "$out/venv/bin/python" ]; then
  echo "== creating $out/venv"
  "$python" -m venv "$out/venv"
fi
venv_python=$PWD/$out/venv/bin/python
"$venv_python" -m pip install -q --disable-pip-version-check \
  "numpy>=2" "scikit-build-core>=0.10" cmake ninja pytest hypothesis
export PATH="$PWD/$out/venv/bin:$PATH"

# Installed up front: the fuzz targets' build, which may install clang, runs beside the leak check.
if ! command -v valgrind >/dev/null; then
  sudo_cmd=""
  [ "$(id -u)" = 0 ] || sudo_cmd="sudo"
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq valgrind >/dev/null
fi

# Reports go to standard error; every kind stops the process, so no run can pass over one.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
asan_common="abort_on_error=1:allocator_may_return_null=1:strict_string_checks=1:detect_stack_use_after_return=1"

echo "== building the module and the C++ tests under ASan + UBSan"
# One tree for both: the sanitized core is the slowest compile of the job.
"$venv_python" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
  -Cbuild-dir="$out/cpp" -Ccmake.build-type=RelWithDebInfo -Ccmake.define.TESSALY_SANITIZE=ON \
  -Ccmake.define.TESSALY_BUILD_MODULE=ON -Ccmake.define.TESSALY_BUILD_TESTS=ON .
bash scripts/check-symbols.sh "$out/cpp"

echo "== C++ tests under ASan + UBSan, in two shards at once"
# Sanitized tests run on one thread each; two halves of the suite keep both cores busy.
shards=()
for shard in 0 1; do
  GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=$shard ASAN_OPTIONS="$asan_common:detect_leaks=1" \
    "$out/cpp/tessaly_cpp_tests" --gtest_brief=1 >"$out/cpp-tests-$shard.log" 2>&1 &
  shards+=($!)
done
cpp_status=0
for shard in 0 1; do
  wait "${shards[$shard]}" || cpp_status=$?
  cat "$out/cpp-tests-$shard.log"
done
[ "$cpp_status" = 0 ] || exit "$cpp_status"

# The fuzz targets (clang, a build of their own) compile while the Python tests and the leak
# check below run on one thread each.
bash scripts/fuzz.sh --build-only >"$out/fuzz-build.log" 2>&1 &
fuzz_build=$!
# The interpreter does not link the C++ runtime; preloading it next to ASan lets ASan find the
# real exception-throwing function when it sets up its interceptors.
preload="$(${CXX:-g++} -print-file-name=libasan.so):$(${CXX:-g++} -print-file-name=libstdc++.so)"

echo "== Python tests under ASan + UBSan"
# C-level output bypasses pytest's capture (--capture=sys) and goes to a file, so that a report
# survives even when it stops the interpreter; faults print a diagnostic there too, by design.
python_status=0
LD_PRELOAD="$preload" ASAN_OPTIONS="$asan_common:detect_leaks=0" \
  "$venv_python" -m pytest -q -p no:cacheprovider --capture=sys tests/python \
  2>"$out/python-stderr.log" || python_status=$?
if grep -qE 'runtime error:|ERROR: (AddressSanitizer|LeakSanitizer)' "$out/python-stderr.log"; then
  echo "sanitizer report during the Python tests:"
  grep -m1 -A30 -E 'runtime error:|ERROR: (AddressSanitizer|LeakSanitizer)' "$out/python-stderr.log"
  exit 1
fi
if [ "$python_status" != 0 ]; then
  tail -30 "$out/python-stderr.log"
  exit "$python_status"
fi

echo "== leak check of a short script (valgrind, on the regular build in .venv)"
# LeakSanitizer cannot stop the world in every container, so leaks are checked with valgrind on
# the module that scripts/test.sh built; a definite or indirect leak whose allocation stack
# passes through our module fails the job. The interpreter's own leftovers are not ours.
if [ -x .venv/bin/python ] && .venv/bin/python -c "import _tessaly" 2>/dev/null; then
  PYTHONMALLOC=malloc valgrind --leak-check=full --show-leak-kinds=definite,indirect \
    --num-callers=40 --log-file="$out/valgrind.log" \
    .venv/bin/python tests/python/leak_cycles.py 20 >/dev/null 2>&1
  grep -q "LEAK SUMMARY\|All heap blocks were freed" "$out/valgrind.log"
  if grep -A40 "lost in loss record" "$out/valgrind.log" | grep -q "_tessaly"; then
    echo "leaks involving the module:"
    grep -A40 "lost in loss record" "$out/valgrind.log" | grep -B20 -A5 "_tessaly" | head -60
    exit 1
  fi
  echo "   no leaked block was allocated through the module"
else
  echo "   skipped: no regular build in .venv (scripts/test.sh makes one)"
fi

fuzz_build_status=0
wait "$fuzz_build" || fuzz_build_status=$?
cat "$out/fuzz-build.log"
[ "$fuzz_build_status" = 0 ] || exit "$fuzz_build_status"
echo "== fuzzing the readers for ${fuzz_seconds}s"
bash scripts/fuzz.sh "$fuzz_seconds"

echo "== sanitizer job passed: no reports"
