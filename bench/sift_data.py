"""SIFT descriptors (128-d) from the photographs of three Debian wallpaper packages.

The photographs (JPEG files) of lomiri-wallpapers-16.04, lomiri-wallpapers-20.04 and the ``nature``
folder of mate-backgrounds are read in grayscale, downscaled to at most 1600 px on the long side, and
described with OpenCV's SIFT. The other mate-backgrounds folders hold rendered artwork (flat colours,
stripes, three sizes of one picture) and are left out. Every 10th file in sorted path order is held
out: a fixed-seed sample of its descriptors are the queries, and the descriptors of the other files
are the stored vectors (subsampled with a fixed seed above ``MAX_BASE``). Wallpapers are smooth, so
the default contrast threshold (0.04) finds only a few thousand keypoints per photograph; 0.005 is
used to reach a few hundred thousand descriptors.

The arrays, the list of files and the package versions are cached in bench/data/ (not committed):

    python bench/sift_data.py   # extract (about a minute) or report the cached arrays
"""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
DATA = HERE / "data"
PACKAGES = ("lomiri-wallpapers-16.04", "lomiri-wallpapers-20.04", "mate-backgrounds")
SKIPPED_FOLDERS = ("/mate/abstract/", "/mate/desktop/")
MAX_SIDE = 1600
CONTRAST_THRESHOLD = 0.005
HOLD_OUT_EVERY = 10
QUERIES = 10_000
MAX_BASE = 400_000
SEED = 1234
CACHE = DATA / "sift_wallpapers.npz"
MANIFEST = DATA / "sift_wallpapers.json"


def package_versions() -> dict:
    out = subprocess.run(["dpkg-query", "-W", *PACKAGES], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit("error: the SIFT data needs the Debian packages " + " ".join(PACKAGES)
                 + f" (apt-get install -y {' '.join(PACKAGES)})")
    return dict(line.split("\t", 1) for line in out.stdout.strip().splitlines())


def photographs() -> list[str]:
    files = []
    for package in PACKAGES:
        listed = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True, check=True).stdout
        files += [p for p in listed.splitlines()
                  if p.lower().endswith((".jpg", ".jpeg")) and not any(s in p for s in SKIPPED_FOLDERS)]
    return sorted(set(files))


def describe(path: str, sift) -> np.ndarray:
    import cv2

    image = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
    if image is None:
        sys.exit(f"error: cannot read {path}")
    height, width = image.shape
    scale = MAX_SIDE / max(height, width)
    if scale < 1:
        image = cv2.resize(image, (round(width * scale), round(height * scale)), interpolation=cv2.INTER_AREA)
    _, descriptors = sift.detectAndCompute(image, None)
    return np.zeros((0, 128), np.float32) if descriptors is None else descriptors.astype(np.float32)


def extract() -> None:
    try:
        import cv2
    except ImportError:
        sys.exit("error: the SIFT data needs OpenCV: pip install opencv-python-headless")
    versions = package_versions()
    files = photographs()
    sift = cv2.SIFT_create(contrastThreshold=CONTRAST_THRESHOLD)
    base_parts, query_parts, counts = [], [], {}
    for i, path in enumerate(files):
        descriptors = describe(path, sift)
        counts[path] = len(descriptors)
        (query_parts if i % HOLD_OUT_EVERY == 0 else base_parts).append(descriptors)
        print(f"  {len(descriptors):>6} {path}", flush=True)
    base, held_out = np.concatenate(base_parts), np.concatenate(query_parts)
    rng = np.random.default_rng(SEED)
    extracted = len(base)
    if len(base) > MAX_BASE:
        base = base[np.sort(rng.choice(len(base), MAX_BASE, replace=False))]
    queries = held_out[np.sort(rng.choice(len(held_out), min(QUERIES, len(held_out)), replace=False))]
    DATA.mkdir(exist_ok=True)
    np.savez(CACHE, base=np.ascontiguousarray(base), queries=np.ascontiguousarray(queries))
    MANIFEST.write_text(json.dumps({
        "packages": versions, "opencv": cv2.__version__, "max_side": MAX_SIDE,
        "contrast_threshold": CONTRAST_THRESHOLD, "seed": SEED,
        "base_files": [p for i, p in enumerate(files) if i % HOLD_OUT_EVERY],
        "query_files": [p for i, p in enumerate(files) if i % HOLD_OUT_EVERY == 0],
        "descriptors_per_file": counts, "base_extracted": extracted, "base": len(base),
        "held_out_descriptors": len(held_out), "queries": len(queries),
    }, indent=1))


def load_sift() -> tuple[np.ndarray, np.ndarray, dict]:
    """Stored vectors, queries and the manifest; extracts them first when there is no cache."""
    if not (CACHE.exists() and MANIFEST.exists()):
        print("extracting SIFT descriptors ...", flush=True)
        extract()
    arrays = np.load(CACHE)
    return arrays["base"], arrays["queries"], json.loads(MANIFEST.read_text())


if __name__ == "__main__":
    base, queries, manifest = load_sift()
    print(f"{len(base)} stored vectors from {len(manifest['base_files'])} photographs, {len(queries)} queries "
          f"from {len(manifest['query_files'])}; packages {manifest['packages']}")
