#!/usr/bin/env bash
# Benchmarks against peers: installs them from PyPI into .venv, builds the module, then runs the
# speed comparison on random data and the recall comparison on Fashion-MNIST. Results go to
# bench/results/. Arguments are passed to the speed comparison (e.g. --quick).
set -euo pipefail
cd "$(dirname "$0")/.."

data=/usr/share/datasets/fashion-mnist
if [ ! -f "$data/train-images-idx3-ubyte.gz" ]; then
  sudo_cmd=""
  [ "$(id -u)" = 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq dataset-fashion-mnist >/dev/null
fi

. scripts/setup-env.sh faiss-cpu hnswlib matplotlib tqdm

python bench/scan_bench.py "$@"
python bench/real_data_bench.py
