"""SIFT descriptors (128-d) of the photographs in Debian wallpaper packages, in two sets.

``wallpapers`` (about 293,000 stored vectors): the photographs (JPEG files) of
lomiri-wallpapers-16.04, lomiri-wallpapers-20.04 and the ``nature`` folder of mate-backgrounds,
read in grayscale, downscaled to at most 1600 px on the long side and described with OpenCV's SIFT.
The other mate-backgrounds folders hold rendered artwork (flat colours, stripes, three sizes of
one picture) and are left out. Wallpapers are smooth, so the default contrast threshold (0.04)
finds only a few thousand keypoints per photograph; 0.005 is used to reach a few hundred thousand
descriptors.

``photos`` (1,000,000 stored vectors): the same photographs and the 12 photographs among the
wallpapers of plasma-workspace-wallpapers (each picture once, at its largest size: the package
ships most of them at a dozen resolutions; its paintings and rendered patterns are left out, as
are the wallpapers of ukui-wallpapers, gnome-backgrounds and sway-backgrounds, all rendered), at
up to 3200 px on the long side. Most photographs are 2,560 to 6,000 px wide, so this describes them
closer to their own resolution instead of inventing detail by upscaling; the keypoints come from
the same detector with the same threshold, only at finer scales.

In both sets every 10th file in sorted path order is held out: a fixed-seed sample of its
descriptors are the queries, and the descriptors of the other files are the stored vectors
(subsampled with a fixed seed above the set's size), so no query photograph is stored. The arrays
(.npy, mappable), the list of files and the package versions are cached in bench/data/ (not
committed):

    python bench/sift_data.py                 # extract (about a minute) or report the cached arrays
    python bench/sift_data.py --set photos    # the 1,000,000-vector set (about ten minutes)
"""

from __future__ import annotations

import argparse
import json
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
DATA = HERE / "data"
SKIPPED_FOLDERS = ("/mate/abstract/", "/mate/desktop/")
HOLD_OUT_EVERY = 10
QUERIES = 10_000
SEED = 1234


@dataclass(frozen=True)
class Recipe:
    name: str  # the stem of the cached files in data/
    packages: tuple[str, ...]
    max_side: int
    contrast_threshold: float
    max_base: int

    @property
    def manifest(self) -> Path:
        return DATA / f"{self.name}.json"

    def array(self, part: str) -> Path:
        return DATA / f"{self.name}_{part}.npy"


WALLPAPERS = Recipe("sift_wallpapers", ("lomiri-wallpapers-16.04", "lomiri-wallpapers-20.04", "mate-backgrounds"),
                    max_side=1600, contrast_threshold=0.005, max_base=400_000)
PHOTOS = Recipe("sift_photos", WALLPAPERS.packages + ("plasma-workspace-wallpapers",),
                max_side=3200, contrast_threshold=0.005, max_base=1_000_000)
# The wallpapers of plasma-workspace-wallpapers that are photographs; the others are paintings and
# rendered patterns.
PLASMA_PHOTOGRAPHS = ("BytheWater", "ColdRipple", "ColorfulCups", "DarkestHour", "EveningGlow", "FallenLeaf", "Grey",
                      "Kite", "OneStandsOut", "Path", "Volna", "summer_1am")
RECIPES = {"wallpapers": WALLPAPERS, "photos": PHOTOS}


def package_versions(recipe: Recipe) -> dict:
    out = subprocess.run(["dpkg-query", "-W", *recipe.packages], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit("error: the SIFT data needs the Debian packages " + " ".join(recipe.packages)
                 + f" (apt-get install -y {' '.join(recipe.packages)})")
    return dict(line.split("\t", 1) for line in out.stdout.strip().splitlines())


def largest_of_each_picture(paths: list[str]) -> list[str]:
    """A wallpaper folder of the form NAME/contents/images/WxH.jpg holds one picture at several
    sizes (some of them links to another size), and sometimes a dark variant of it in
    images_dark/: keep its largest file, so that no picture is both stored and held out."""
    pictures: dict[str, tuple[int, str]] = {}
    kept = []
    for path in paths:
        match = re.fullmatch(r"(.*)/contents/images[^/]*/(\d+)x(\d+)\.jpe?g", path, re.IGNORECASE)
        if match is None:
            kept.append(path)
            continue
        pixels = int(match[2]) * int(match[3])
        if match[1] not in pictures or pixels > pictures[match[1]][0]:
            pictures[match[1]] = (pixels, path)
    return kept + [path for _, path in pictures.values()]


def photographs(recipe: Recipe) -> list[str]:
    files = []
    for package in recipe.packages:
        listed = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True, check=True).stdout
        files += [p for p in listed.splitlines()
                  if p.lower().endswith((".jpg", ".jpeg")) and not any(s in p for s in SKIPPED_FOLDERS)
                  and (not p.startswith("/usr/share/wallpapers/") or p.split("/")[4] in PLASMA_PHOTOGRAPHS)
                  and not p.endswith("/contents/screenshot.jpg")]
    return sorted(largest_of_each_picture(sorted(set(files))))


def describe(path: str, sift, max_side: int) -> np.ndarray:
    import cv2

    image = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
    if image is None:
        sys.exit(f"error: cannot read {path}")
    height, width = image.shape
    scale = max_side / max(height, width)
    if scale < 1:
        image = cv2.resize(image, (round(width * scale), round(height * scale)), interpolation=cv2.INTER_AREA)
    _, descriptors = sift.detectAndCompute(image, None)
    return np.zeros((0, 128), np.float32) if descriptors is None else descriptors.astype(np.float32)


def extract(recipe: Recipe) -> None:
    try:
        import cv2
    except ImportError:
        sys.exit("error: the SIFT data needs OpenCV: pip install opencv-python-headless")
    versions = package_versions(recipe)
    files = photographs(recipe)
    sift = cv2.SIFT_create(contrastThreshold=recipe.contrast_threshold)
    base_parts, query_parts, counts = [], [], {}
    for i, path in enumerate(files):
        descriptors = describe(path, sift, recipe.max_side)
        counts[path] = len(descriptors)
        (query_parts if i % HOLD_OUT_EVERY == 0 else base_parts).append(descriptors)
        print(f"  {len(descriptors):>6} {path}", flush=True)
    base, held_out = np.concatenate(base_parts), np.concatenate(query_parts)
    del base_parts
    rng = np.random.default_rng(SEED)
    extracted = len(base)
    if len(base) > recipe.max_base:
        base = base[np.sort(rng.choice(len(base), recipe.max_base, replace=False))]
    queries = held_out[np.sort(rng.choice(len(held_out), min(QUERIES, len(held_out)), replace=False))]
    DATA.mkdir(exist_ok=True)
    np.save(recipe.array("base"), np.ascontiguousarray(base))
    np.save(recipe.array("queries"), np.ascontiguousarray(queries))
    recipe.manifest.write_text(json.dumps({
        "packages": versions, "opencv": cv2.__version__, "max_side": recipe.max_side,
        "contrast_threshold": recipe.contrast_threshold, "seed": SEED,
        "base_files": [p for i, p in enumerate(files) if i % HOLD_OUT_EVERY],
        "query_files": [p for i, p in enumerate(files) if i % HOLD_OUT_EVERY == 0],
        "descriptors_per_file": counts, "base_extracted": extracted, "base": len(base),
        "held_out_descriptors": len(held_out), "queries": len(queries),
    }, indent=1))


def load_sift(recipe: Recipe = WALLPAPERS, mmap: bool = False) -> tuple[np.ndarray, np.ndarray, dict]:
    """Stored vectors, queries and the manifest; extracts them first when there is no cache.
    With `mmap` the stored vectors are mapped from their file instead of read."""
    if not all(path.exists() for path in (recipe.array("base"), recipe.array("queries"), recipe.manifest)):
        print(f"extracting SIFT descriptors ({recipe.name}) ...", flush=True)
        extract(recipe)
    base = np.load(recipe.array("base"), mmap_mode="r" if mmap else None)
    return base, np.load(recipe.array("queries")), json.loads(recipe.manifest.read_text())


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--set", choices=sorted(RECIPES), default="wallpapers")
    chosen = RECIPES[parser.parse_args().set]
    base, queries, manifest = load_sift(chosen, mmap=True)
    print(f"{len(base)} stored vectors from {len(manifest['base_files'])} photographs, {len(queries)} queries "
          f"from {len(manifest['query_files'])}; packages {manifest['packages']}")
