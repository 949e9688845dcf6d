#!/usr/bin/env bash
# Prepares Debian's arm64 CPython 3.11 and NumPy, unpacked into build/arm64-python/root (no
# container, no binfmt registration), and writes build/arm64-python/python, which runs that
# interpreter under qemu-aarch64 with pytest on its path. The downloaded packages stay in
# build/arm64-python/debs, so a second run downloads nothing.
#
#   bash scripts/lib/arm64-python.sh    prints the path of the wrapper
set -euo pipefail
cd "$(dirname "$0")/../.."

folder=$PWD/build/arm64-python
root=$folder/root
sudo_cmd=""
[ "$(id -u)" = 0 ] || sudo_cmd="sudo"

if ! command -v qemu-aarch64 >/dev/null; then
  echo "== installing qemu-user" >&2
  $sudo_cmd apt-get update -qq >&2
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    qemu-user >/dev/null
fi

# The interpreter, its standard library, NumPy with the reference BLAS and LAPACK, and the
# libraries they load.
packages=(python3.11-minimal libpython3.11-minimal libpython3.11-stdlib python3-numpy
  libc6 libgcc-s1 libstdc++6 libexpat1 zlib1g libssl3 libbz2-1.0 libcrypt1 libffi8 liblzma5
  libuuid1 libsqlite3-0 libblas3 liblapack3 libgfortran5)

if [ ! -x "$root/usr/bin/python3.11" ]; then
  mkdir -p "$folder/debs"
  if [ -z "$(ls "$folder"/debs/*.deb 2>/dev/null)" ]; then
    echo "== downloading Debian's arm64 CPython 3.11 and NumPy" >&2
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
      $sudo_cmd dpkg --add-architecture arm64
      $sudo_cmd apt-get update -qq >&2
    fi
    (cd "$folder/debs" && apt-get download -qq "${packages[@]/%/:arm64}" >&2) || {
      $sudo_cmd apt-get update -qq >&2
      (cd "$folder/debs" && apt-get download -qq "${packages[@]/%/:arm64}" >&2)
    }
  fi
  rm -rf "$root"
  for deb in "$folder"/debs/*.deb; do dpkg -x "$deb" "$root"; done
fi

# pytest is pure Python: the host's pip fetches it for the emulated interpreter.
if [ ! -d "$folder/site/pytest" ]; then
  echo "== installing pytest for the arm64 interpreter" >&2
  python3 -m pip install -q --disable-pip-version-check --target "$folder/site" \
    --python-version 3.11 --only-binary=:all: pytest 2>/dev/null >&2
fi

libraries=$root/usr/lib/aarch64-linux-gnu
cat >"$folder/python" <<WRAPPER
#!/bin/sh
# Debian's arm64 CPython 3.11 under qemu-aarch64. PYTHONPATH: the wheel under test first (when
# ARM64_WHEEL_DIR is set), then pytest.
exec qemu-aarch64 -L "$root" \\
  -E LD_LIBRARY_PATH="$libraries/blas:$libraries/lapack" \\
  -E PYTHONPATH="\${ARM64_WHEEL_DIR:+\$ARM64_WHEEL_DIR:}$folder/site" \\
  -E PYTHONDONTWRITEBYTECODE=1 \\
  "$root/usr/bin/python3.11" "\$@"
WRAPPER
chmod +x "$folder/python"
echo "$folder/python"
