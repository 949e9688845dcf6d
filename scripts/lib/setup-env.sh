# Sourced by the scripts one runs: creates .venv if needed, installs the Python packages
# named in "$@", and builds and installs the module into it. A caller may set the array
# module_build_options first: more -C options for that build (its own build folder, say).
set -euo pipefail

python=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  echo "== creating .venv with $($python --version)"
  "$python" -m venv .venv
fi
# shellcheck disable=SC1091
. .venv/bin/activate
echo "== installing Python packages"
python -m pip install -q --disable-pip-version-check \
  "numpy>=2" "scikit-build-core>=0.10" cmake ninja "$@"

echo "== building and installing the module"
python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
  -Ccmake.define.TESSALY_WERROR=ON ${module_build_options[@]+"${module_build_options[@]}"} .
