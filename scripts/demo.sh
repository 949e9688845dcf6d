#!/usr/bin/env bash
# The main job: builds the module, then indexes and searches Fashion-MNIST (Debian's
# dataset-fashion-mnist; scikit-learn's bundled digits where that package cannot be installed)
# and prints recall@10 against exact search, queries per second, bytes per vector and file size.
set -euo pipefail
cd "$(dirname "$0")/.."

data=/usr/share/datasets/fashion-mnist
if [ ! -f "$data/train-images-idx3-ubyte.gz" ]; then
  sudo_cmd=""
  [ "$(id -u)" = 0 ] || sudo_cmd="sudo"
  echo "== installing dataset-fashion-mnist"
  { $sudo_cmd apt-get update -qq &&
    $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq dataset-fashion-mnist >/dev/null; } ||
    echo "   (not available: falling back to scikit-learn's digits)"
fi

. scripts/lib/setup-env.sh tqdm scikit-learn

python examples/real_data_demo.py "$@"
