#!/usr/bin/env bash
# Installs one abi3 wheel into an environment per (CPython, NumPy) pair and runs the Python test
# suite in each: NumPy 1.26 where it has wheels for that Python, and the newest NumPy 2 that
# supports it.
#
#   bash scripts/test-matrix.sh [--quick] [--wheel FILE] [--digest LINE]
#
# --quick       only the oldest and the newest pair (CPython 3.10 + NumPy 1.26, CPython 3.13 +
#               newest NumPy 2)
# --wheel FILE  test this wheel instead of building one (for instance the manylinux wheel from
#               scripts/check-package.sh)
# --digest LINE the output of tests/tools/results_digest.py with another build (the native module,
#               say): every pair must print that. Without it, every pair must print the same.
#
# Without --wheel the wheel is built once, with the newest supported CPython found and NumPy 2
# headers. A missing interpreter skips its pairs; the run fails if any pair fails or none ran.
# MATRIX_PAIR_TIMEOUT (seconds, default 1200) limits each pair's test run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/pythons.sh

quick=0
wheel=""
expected_digest=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --wheel) wheel=$(realpath "$2"); shift ;;
    --digest) expected_digest=$2; shift ;;
    *) echo "usage: $0 [--quick] [--wheel FILE] [--digest LINE]" >&2; exit 2 ;;
  esac
  shift
done

out=build/matrix
pair_timeout=${MATRIX_PAIR_TIMEOUT:-1200}  # seconds for one pair's test run
mkdir -p "$out"
pip_install() { python -m pip install -q --disable-pip-version-check "$@"; }

# Python version and NumPy requirement. NumPy 1.26 has no wheel for CPython 3.13 (and would be
# built from source, which its release does not support), so that pair is not in the list.
pairs=(
  "3.10 numpy==1.26.*"
  "3.10 numpy>=2,<3"
  "3.11 numpy==1.26.*"
  "3.11 numpy>=2,<3"
  "3.12 numpy==1.26.*"
  "3.12 numpy>=2,<3"
  "3.13 numpy>=2,<3"
)
if [ "$quick" = 1 ]; then
  pairs=("${pairs[0]}" "${pairs[${#pairs[@]} - 1]}")
else
  echo "== CPython 3.13 + NumPy 1.26 is skipped: NumPy 1.26 publishes no wheel for CPython 3.13"
fi
test_only=(scipy mpmath scikit-learn hypothesis)

if [ -z "$wheel" ]; then
  builder=$(newest_python)
  echo "== building the wheel once with $("$builder" --version)"
  [ -x "$out/builder/bin/python" ] || "$builder" -m venv "$out/builder"
  rm -rf "$out/wheel"
  # Its own CMake build folder, so that it never shares one with a build for another interpreter.
  "$out/builder/bin/python" -m pip wheel -q --disable-pip-version-check --no-deps \
    --wheel-dir "$out/wheel" -Cbuild-dir="$out/cmake" . >"$out/build.log" 2>&1 ||
    { tail -n 40 "$out/build.log"; echo "wheel build failed (full log: $out/build.log)"; exit 1; }
  wheel=$(realpath "$(ls "$out"/wheel/*.whl)")
fi
echo "== testing $(basename "$wheel")"

results=()
failed=0
ran=0
for pair in "${pairs[@]}"; do
  read -r minor numpy_requirement <<<"$pair"
  label="CPython $minor + $numpy_requirement"
  python=$(find_python "$minor")
  if [ -z "$python" ]; then
    results+=("SKIP  $label: no CPython $minor interpreter found")
    continue
  fi
  case "$numpy_requirement" in
    numpy==1.26.*) venv="$out/venv-$minor-numpy1" ;;
    *) venv="$out/venv-$minor-numpy2" ;;
  esac
  echo "== $label"
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  status=0
  rm -f "$venv/digest"
  (
    . "$venv/bin/activate"
    pip_install --upgrade --only-binary=:all: "$numpy_requirement" pytest
    numpy_version=$(python -c 'import numpy; print(numpy.__version__)')
    echo "$numpy_version" >"$venv/numpy-version"
    # The test-only packages follow the NumPy of the pair; one that cannot be installed with it
    # is left out, and the tests that need it skip.
    if ! pip_install --only-binary=:all: "numpy==$numpy_version" "${test_only[@]}" 2>/dev/null; then
      for package in "${test_only[@]}"; do
        pip_install --only-binary=:all: "numpy==$numpy_version" "$package" 2>/dev/null ||
          echo "   $package cannot be installed with NumPy $numpy_version: its tests skip"
      done
    fi
    pip_install --no-deps --force-reinstall "$wheel"
    # A hung test must not use up a CI run: each pair gets a time limit.
    timeout --kill-after=30 "$pair_timeout" python -m pytest -q -p no:cacheprovider tests/python
    python tests/tools/results_digest.py >"$venv/digest"
  ) || status=$?
  ran=$((ran + 1))
  label="CPython $("$python" -c 'import platform; print(platform.python_version())') + NumPy $(cat "$venv/numpy-version" 2>/dev/null || echo "$numpy_requirement")"
  digest=$(cat "$venv/digest" 2>/dev/null || true)
  [ -n "$expected_digest" ] || expected_digest=$digest
  if [ "$status" = 0 ] && [ "$digest" != "$expected_digest" ]; then
    results+=("FAIL  $label: results $digest, expected $expected_digest")
    failed=$((failed + 1))
  elif [ "$status" = 0 ]; then
    results+=("PASS  $label")
  else
    results+=("FAIL  $label (exit $status)")
    failed=$((failed + 1))
  fi
done

echo "== matrix results"
printf '   %s\n' "${results[@]}"
if [ "$ran" = 0 ]; then
  echo "no pair ran"
  exit 1
fi
exit "$failed"
