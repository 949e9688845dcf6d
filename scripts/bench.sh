#!/usr/bin/env bash
# Benchmarks against peers: installs them from PyPI into .venv, builds the module, then runs the
# speed comparison on random data and the recall comparison on three real datasets (Fashion-MNIST;
# SIFT descriptors of Debian's wallpaper photographs; WordNet glosses embedded with a model
# downloaded by name from the Hugging Face hub), then inverted-file search against FAISS, hnswlib and ScaNN on
# 1,000,000 SIFT descriptors, the WordNet glosses and the synthetic mixture at 1M, 3M and 10M
# vectors. Results go to bench/results/. Arguments are passed to the speed comparison (e.g. --quick).
set -euo pipefail
cd "$(dirname "$0")/.."

packages="dataset-fashion-mnist lomiri-wallpapers-16.04 lomiri-wallpapers-20.04 mate-backgrounds wordnet-base
  plasma-workspace-wallpapers"
missing=$(for p in $packages; do dpkg -s "$p" >/dev/null 2>&1 || echo "$p"; done)
if [ -n "$missing" ]; then
  sudo_cmd=""
  [ "$(id -u)" = 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  # shellcheck disable=SC2086
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
fi

. scripts/lib/setup-env.sh faiss-cpu hnswlib scann matplotlib tqdm opencv-python-headless onnxruntime tokenizers huggingface-hub

python bench/scan_bench.py "$@"
python bench/real_data_bench.py --dataset fashion-mnist
python bench/real_data_bench.py --dataset sift
python bench/real_data_bench.py --dataset wordnet
python bench/ivf_bench.py --dataset sift
python bench/ivf_bench.py --dataset wordnet
for n in 1000000 3000000 10000000; do
  python bench/ivf_bench.py --dataset synthetic --n "$n"
done
