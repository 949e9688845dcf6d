"""The reports of real_data_bench.py: its CSV, its Markdown page with the observations drawn from
the measured rows, and its recall-speed plot."""

from __future__ import annotations

import csv
from pathlib import Path

import numpy as np

K = 10
ROTATIONS = ("planar2", "rotor3", "iso4", "walshrotor3")

COLUMNS = ["method", "bytes_per_vector", "recall_at_10", "qps", "build_s", "search_s", "note"]


def write_csv(rows, path: Path):
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=COLUMNS)
        writer.writeheader()
        writer.writerows(rows)


def fashion_intro(env: dict) -> tuple[str, str]:
    return ("# Recall and speed on Fashion-MNIST (inner product, top-10)",
            f"{env['n']:,} stored vectors (training images) and {env['nq']:,} queries (test images), "
            f"dim {env['dim']}, pixels as float32 / 255.")


def sift_intro(env: dict) -> tuple[str, str]:
    m = env["manifest"]
    packages = ", ".join(f"{name} {v}" for name, v in m["packages"].items())
    return ("# Recall and speed on SIFT descriptors of photographs (inner product, top-10)",
            f"{env['n']:,} stored vectors and {env['nq']:,} queries, dim {env['dim']}: OpenCV {m['opencv']} SIFT "
            f"descriptors (grayscale, long side at most {m['max_side']} px, contrast threshold "
            f"{m['contrast_threshold']}) of the {len(m['base_files']) + len(m['query_files'])} JPEG photographs in "
            f"Debian's {packages} (mate-backgrounds: the nature folder only). The queries are a fixed-seed "
            f"sample of the {m['held_out_descriptors']:,} descriptors of {len(m['query_files'])} held-out "
            f"photographs (every 10th file in sorted order); the stored vectors are all {m['base_extracted']:,} "
            f"descriptors of the other {len(m['base_files'])}"
            + (", subsampled with a fixed seed." if m["base"] < m["base_extracted"] else ".")
            + " Descriptors are OpenCV's float32 values (integers 0-255), not normalised.")


def wordnet_intro(env: dict) -> tuple[str, str]:
    m = env["manifest"]
    packages = ", ".join(f"{name} {v}" for name, v in m["packages"].items())
    return ("# Recall and speed on sentence embeddings of WordNet glosses (inner product, top-10)",
            f"{env['n']:,} stored vectors and {env['nq']:,} queries, dim {env['dim']}: {m['model']} sentence "
            f"embeddings (unit length, so inner product is cosine) of glosses from Debian's wordnet-base "
            f"{m['wordnet_base']} (the text after \" | \" in data.{{{','.join(m['parts'])}}}, "
            f"{m['glosses']:,} distinct glosses). A fixed-seed permutation of the glosses gives the queries (its "
            f"first {m['queries']:,}) and the stored vectors (the next {m['base']:,}), so no query gloss is stored. Model and libraries: {packages}, CPU, offline.")


def write_markdown(rows, env: dict, observations: str, path: Path, intro=fashion_intro, extra=""):
    title, data_text = intro(env)
    lines = [
        title,
        "",
        f"{data_text} Recall@10 against exact inner-product top-10 "
        "(NumPy). QPS: one search call with all queries as a batch. Build: prepare + add for the index (no "
        "training on the data), train + add for FAISS, graph construction for hnswlib. All in one process, "
        f"{env['threads']} threads for every library. Speeds on this 2-core machine vary by 10-30% "
        "between runs (other work shares the cores); compare methods within one run. hnswlib's recall "
        "moves in the third decimal between runs because its graph is built by two threads.",
        "",
        f"Machine: {env['cpu']}, {env['cpu_count']} CPUs visible; Python {env['python']}, "
        f"NumPy {env['numpy']}, faiss-cpu {env['faiss']}, hnswlib {env['hnswlib']}. Load average (1 minute) "
        f"{env['load'][0]:.1f} at the start of the run and {env['load'][1]:.1f} at its end: other work shared the "
        "cores, so every speed is lower than on an idle machine; recall does not depend on the load.",
        "",
        "| method | bytes/vector | recall@10 | queries/s | build s |",
        "|---|---:|---:|---:|---:|",
    ]
    for r in rows:
        lines.append(
            f"| {r['method']} | {r['bytes_per_vector']:g} | {r['recall_at_10']:.4f} | {r['qps']:,.0f} | "
            f"{r['build_s']:.2f} |"
        )
    lines += ["", "## Observations", "", observations, ""]
    if extra:
        lines += [extra, ""]
    path.write_text("\n".join(lines))


def plot(rows, path: Path, title: str = "Fashion-MNIST, 60,000 x 784, inner-product top-10"):
    """Left: our recall against bits, per rotation, with and without the mean, against the trained
    4-bit peers. Right: recall against speed for our 4-bit rows and every peer."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    by = {r["method"]: r for r in rows}
    peers = [r for r in rows if not r["method"].startswith("ours")]
    colours = dict(zip(ROTATIONS, ("tab:brown", "tab:red", "tab:orange", "tab:olive")))
    fig, (left, right) = plt.subplots(1, 2, figsize=(14, 6))
    for rotation in ROTATIONS:
        for suffix, style in (("", ":"), (" + mean", "-")):
            names = [f"ours {bits}-bit {rotation}{suffix}" for bits in (2, 3, 4)]
            if all(name in by for name in names):
                left.plot((2, 3, 4), [by[name]["recall_at_10"] for name in names], style, marker="o",
                          color=colours[rotation], label=f"{rotation}{suffix}")
    for r, colour in zip([r for r in peers if "QT_4bit" in r["method"] or "FastScan" in r["method"]],
                         ("tab:blue", "tab:green")):
        left.axhline(r["recall_at_10"], color=colour, linewidth=1,
                     label=f"{r['method'].replace('faiss ', '')} ({r['bytes_per_vector']:g} B)")
    left.set_xticks((2, 3, 4))
    left.set_xlabel("bits per coordinate (ours: 4 bytes of norm more per vector)")
    left.set_ylabel("recall@10 vs exact inner product")
    left.set_title("Recall by rotation, dotted without the mean, solid with it")
    left.grid(True, alpha=0.3)
    left.legend(fontsize=8)

    shown = [r for r in rows if r["method"].startswith("ours 4-bit")] + peers
    for r in shown:
        ours = r["method"].startswith("ours")
        rotation = r["method"].split()[2] if ours else ""
        right.scatter(r["qps"], r["recall_at_10"], marker="o" if ours else "s", s=50, zorder=3,
                      color=colours.get(rotation, "tab:gray"),
                      facecolors="none" if ours and not r["method"].endswith("+ mean") else None)
        right.annotate(r["method"].replace("faiss ", "").replace("ours 4-bit ", "4-bit "),
                       (r["qps"], r["recall_at_10"]), fontsize=7, xytext=(4, 3), textcoords="offset points")
    right.set_xscale("log")
    right.set_xlabel("queries per second (batch of all queries, log scale; machine shared)")
    right.set_title("Recall against speed: our 4-bit rows (hollow: no mean) and the peers")
    right.grid(True, which="both", alpha=0.3)
    xs = [r["qps"] for r in shown]
    right.set_xlim(min(xs) / 1.5, max(xs) * 4)
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def data_stats(base: np.ndarray, queries: np.ndarray) -> dict:
    """What makes this data hard for inner-product search, measured rather than assumed."""
    mean = base.mean(axis=0)
    cos = (base @ mean) / np.maximum(np.linalg.norm(base, axis=1), 1e-30) / np.linalg.norm(mean)
    scores = np.sort(queries[:1000] @ base.T, axis=1)[:, ::-1]
    gap = (scores[:, K - 1] - scores[:, K]) / scores[:, K - 1]
    return {"zeros": float((base == 0).mean()), "cos_mean": float(cos.mean()), "gap": float(np.median(gap)),
            "ties": float((scores[:, K - 1] == scores[:, K]).mean())}


def compare(a: float, b: float, more: str, less: str) -> str:
    return more if a > b else less if a < b else "the same as"


def mean_observation(rows) -> str:
    """What storing the vectors around their mean changes, in this run, for every rotation."""
    by = {r["method"]: r for r in rows}
    rotations = [r for r in ROTATIONS if f"ours 4-bit {r} + mean" in by]
    if not rotations:
        return ""

    def recall(bits: int, rotation: str, suffix: str = " + mean") -> float:
        return by[f"ours {bits}-bit {rotation}{suffix}"]["recall_at_10"]

    def triple(rotation: str, suffix: str) -> str:
        return ", ".join(f"{recall(bits, rotation, suffix):.3f}" for bits in (2, 3, 4))

    sq4 = by["faiss IndexScalarQuantizer QT_4bit"]
    pq = next(r for m, r in by.items() if m.startswith("faiss IndexPQFastScan"))
    per_rotation = "; ".join(f"{r} {triple(r, ' + mean')} (without {triple(r, '')})" for r in rotations)
    best = max(rotations, key=lambda r: recall(4, r))
    b4, plain4 = by[f"ours 4-bit {best} + mean"], by[f"ours 4-bit {best}"]
    reaching = [r for r in rotations if recall(4, r) >= sq4["recall_at_10"]]
    verdict = (
        f"at 4 bits {', '.join(r + ' + mean' for r in reaching)} "
        f"{'reaches' if len(reaching) == 1 else 'reach'} FAISS SQ 4-bit"
        if reaching
        else "at 4 bits no configuration reaches FAISS SQ 4-bit"
    )
    return (
        "Stored around their mean (`with_mean`, with the mean computed in one pass as part of the build), "
        f"our recall at 2, 3, 4 bits becomes: {per_rotation}. So {verdict} ({sq4['recall_at_10']:.3f}). The best "
        f"at 4 bits is {best} + mean ({b4['recall_at_10']:.3f}), "
        f"{compare(b4['recall_at_10'], pq['recall_at_10'], 'above', 'below')} 4-bit PQ fast-scan "
        f"({pq['recall_at_10']:.3f}), at {b4['qps'] / plain4['qps']:.2f}x the speed of {best} without a mean "
        f"({b4['qps']:,.0f} q/s) and {b4['qps'] / sq4['qps']:.1f}x that of SQ 4-bit."
    )


def fit_observation(fit: dict) -> str:
    """What the codebook fit says about the ranking of the rotations, in this run."""
    rotations = fit["rotations"]
    closest = min(rotations, key=lambda r: rotations[r]["top_spread"])
    c = rotations[closest]
    text = (
        f"The smallest score error among each query's close candidates is {closest}'s "
        f"({c['top_spread'] / fit['sq4']['top_spread']:.2f}x SQ 4-bit's; variance ratios "
        f"{c['variance_p10']:.2f} - {c['variance_p90']:.2f}, kurtosis {c['kurtosis']:.2f}, reconstruction error "
        f"{c['relative_error'] / c['design_error']:.2f}x that on Gaussian data)."
    )
    heavy = [r for r, v in rotations.items() if v["kurtosis"] > fit["assumed_kurtosis"] + 0.5]
    uneven = [r for r, v in rotations.items() if v["variance_p10"] < 0.3 or v["variance_p90"] > 2]
    if not heavy and not uneven:
        return text + (
            " Here the rotated coordinates of every kind already have about the assumed spread and shape, "
            "so the rotations differ little."
        )
    if heavy:
        text += (
            f" With {', '.join(heavy)} the rotated coordinates stay heavy-tailed: blocks of 2 to 4 coordinates "
            "leave the few large coordinates of a vector nearly as they were, so those fall in the codebook's "
            "sparse outer cells, while the scalar quantizer gives every dimension its own trained range."
        )
    if uneven:
        spreads = ", ".join(f"{r} {rotations[r]['variance_p10']:.2f} - {rotations[r]['variance_p90']:.2f}"
                            for r in uneven)
        text += (
            f" The spreads of the coordinates stay unequal ({spreads}): blocks of 2 to 4 coordinates cannot "
            "even out coordinates that barely vary (in images, pixels that are almost always blank) and ones that "
            "vary a lot, so the first use only the codebook's middle cells and the second crowd its outer ones."
        )
    sq4 = fit["sq4"]
    hidden = [r for r in heavy if rotations[r]["relative_error"] < sq4["relative_error"]
              and rotations[r]["top_spread"] > sq4["top_spread"]]
    if hidden:
        text += (
            f" The error lands where it matters: {', '.join(hidden)} reconstruct the sample with less error than "
            "SQ 4-bit, yet score the close candidates with more, because the close candidates of a query are "
            "the unusual vectors with large coordinates."
        )
    return text


def observations(rows, stats: dict) -> str:
    """Statements derived from the numbers of this run, so that they stay true when it is rerun."""
    by = {r["method"]: r for r in rows}
    flat = by["faiss IndexFlatIP"]
    sq4 = by["faiss IndexScalarQuantizer QT_4bit"]
    pq = next(r for m, r in by.items() if m.startswith("faiss IndexPQFastScan"))
    ours = {bits: by[f"ours {bits}-bit rotor3"] for bits in (2, 3, 4)}
    iso = {bits: by[f"ours {bits}-bit iso4"] for bits in (2, 3, 4)}
    o4 = ours[4]
    text = [
        f"The pixels are non-negative and {stats['zeros']:.0%} of them are exactly zero; the average cosine "
        f"between an image and the mean image is {stats['cos_mean']:.2f}, so every inner product is dominated by a "
        f"shared component and the exact 10th and 11th scores differ by a median {stats['gap']:.2%} of the score: "
        "a quantisation error that is small against a vector's norm still reorders the close candidates.",
        f"Our recall rises steeply with bits ({ours[2]['recall_at_10']:.2f}, {ours[3]['recall_at_10']:.2f}, "
        f"{o4['recall_at_10']:.2f} at 2, 3, 4 bits with rotor3); 2 bits is too coarse for this data. "
        f"rotor3 is {compare(o4['recall_at_10'], iso[4]['recall_at_10'], 'above', 'below')} iso4 at 4 bits "
        f"({iso[4]['recall_at_10']:.2f}) and {compare(ours[3]['recall_at_10'], iso[3]['recall_at_10'], 'above', 'below')} "
        f"it at 3 bits ({iso[3]['recall_at_10']:.2f}).",
        f"At about 392-396 bytes per vector, our 4-bit rotor3 recall without a mean ({o4['recall_at_10']:.3f}) is "
        f"{compare(o4['recall_at_10'], sq4['recall_at_10'], 'above', 'below')} FAISS SQ 4-bit "
        f"({sq4['recall_at_10']:.3f}), which learns each dimension's range from the data, and "
        f"{compare(o4['recall_at_10'], pq['recall_at_10'], 'above', 'below')} 4-bit PQ fast-scan "
        f"({pq['recall_at_10']:.3f}; with one dimension per sub-quantizer it is a trained 16-level quantizer "
        "per pixel). Ours needs no training at all.",
        f"Speed: our batch search runs at {o4['qps']:,.0f} q/s at 4 bits, {o4['qps'] / sq4['qps']:.1f}x FAISS SQ "
        f"4-bit and {o4['qps'] / flat['qps']:.2f}x exact FlatIP ({flat['qps']:,.0f} q/s, BLAS); PQ fast-scan is "
        f"{compare(pq['qps'], o4['qps'], 'faster', 'slower')} ({pq['qps']:,.0f} q/s) but took "
        f"{pq['build_s']:.1f} s to train and add against our {o4['build_s']:.2f} s. Apart from hnswlib, all of these are "
        "exhaustive scans, so our speed barely depends on the number of bits.",
    ]
    text.append(mean_observation(rows))
    hn = [m for m in by if m.startswith("hnswlib")]
    if hn:
        h = by[hn[0]]
        text.append(
            f"hnswlib is the fastest ({h['qps']:,.0f} q/s) but finds only {h['recall_at_10']:.2f} of the exact "
            "inner-product top-10 with these settings (inner product on unnormalised vectors is not a metric, "
            f"which a proximity graph handles poorly), keeps every float vector plus the graph (at least "
            f"{h['bytes_per_vector']:g} B per vector) and took {h['build_s']:.1f} s to build."
        )
    return " ".join(text)


def sift_observations(rows, stats: dict) -> str:
    """Statements derived from the numbers of this run on the SIFT descriptors."""
    by = {r["method"]: r for r in rows}
    flat = by["faiss IndexFlatIP"]
    sq4 = by["faiss IndexScalarQuantizer QT_4bit"]
    sq8 = by["faiss IndexScalarQuantizer QT_8bit"]
    pq = next(r for m, r in by.items() if m.startswith("faiss IndexPQFastScan"))
    ours = {bits: by[f"ours {bits}-bit rotor3"] for bits in (2, 3, 4)}
    iso = {bits: by[f"ours {bits}-bit iso4"] for bits in (2, 3, 4)}
    o4 = ours[4]
    text = [
        f"SIFT values are non-negative and {stats['zeros']:.0%} of them are exactly zero; the average cosine "
        f"between a descriptor and the mean descriptor is {stats['cos_mean']:.2f}, and the exact 10th and 11th "
        f"scores differ by a median {stats['gap']:.2%} of the score. The descriptors are integer-valued, so "
        f"for {stats['ties']:.1%} of the queries the exact 10th and 11th scores are equal; such ties are why "
        f"even exact FlatIP ({flat['recall_at_10']:.4f}) can miss 1.0.",
        f"Our recall at 2, 3, 4 bits is {ours[2]['recall_at_10']:.3f}, {ours[3]['recall_at_10']:.3f}, "
        f"{o4['recall_at_10']:.3f} with rotor3 and {iso[2]['recall_at_10']:.3f}, {iso[3]['recall_at_10']:.3f}, "
        f"{iso[4]['recall_at_10']:.3f} with iso4.",
        f"At 4 bits (68 bytes per vector with the norm), rotor3 without a mean is "
        f"{compare(o4['recall_at_10'], sq4['recall_at_10'], 'above', 'below')} FAISS SQ 4-bit "
        f"({sq4['recall_at_10']:.3f}, 64 bytes, per-dimension ranges trained on the data) and "
        f"{compare(o4['recall_at_10'], pq['recall_at_10'], 'above', 'below')} 4-bit PQ fast-scan at 64 bytes "
        f"({pq['recall_at_10']:.3f}, one trained 16-level quantizer per dimension); SQ 8-bit reaches "
        f"{sq8['recall_at_10']:.3f} at 128 bytes. Ours needs no training.",
        f"Speed: our batch search runs at {o4['qps']:,.0f} q/s at 4 bits, {o4['qps'] / sq4['qps']:.1f}x FAISS SQ "
        f"4-bit and {o4['qps'] / flat['qps']:.2f}x exact FlatIP ({flat['qps']:,.0f} q/s, BLAS); PQ fast-scan runs at "
        f"{pq['qps']:,.0f} q/s and took {pq['build_s']:.1f} s to train and add against our {o4['build_s']:.2f} s.",
    ]
    text.append(mean_observation(rows))
    hn = [m for m in by if m.startswith("hnswlib")]
    if hn:
        h = by[hn[0]]
        text.append(
            f"hnswlib runs at {h['qps']:,.0f} q/s with recall {h['recall_at_10']:.3f} (a graph search, not a "
            f"scan), keeps every float vector plus the graph (at least {h['bytes_per_vector']:g} B per vector) "
            f"and took {h['build_s']:.1f} s to build."
        )
    return " ".join(text)


def wordnet_observations(rows, stats: dict) -> str:
    """Statements derived from the numbers of this run on the WordNet gloss embeddings."""
    by = {r["method"]: r for r in rows}
    flat = by["faiss IndexFlatIP"]
    sq4 = by["faiss IndexScalarQuantizer QT_4bit"]
    sq8 = by["faiss IndexScalarQuantizer QT_8bit"]
    pq = next(r for m, r in by.items() if m.startswith("faiss IndexPQFastScan"))
    ours = {bits: by[f"ours {bits}-bit rotor3"] for bits in (2, 3, 4)}
    iso = {bits: by[f"ours {bits}-bit iso4"] for bits in (2, 3, 4)}
    o4 = ours[4]
    text = [
        f"The embeddings are dense ({stats['zeros']:.0%} zeros) and unit length; the average cosine between an "
        f"embedding and the mean embedding is {stats['cos_mean']:.2f}, and the exact 10th and 11th scores "
        f"differ by a median {stats['gap']:.2%} of the score.",
        f"Our recall at 2, 3, 4 bits is {ours[2]['recall_at_10']:.3f}, {ours[3]['recall_at_10']:.3f}, "
        f"{o4['recall_at_10']:.3f} with rotor3 and {iso[2]['recall_at_10']:.3f}, {iso[3]['recall_at_10']:.3f}, "
        f"{iso[4]['recall_at_10']:.3f} with iso4.",
        f"At 4 bits ({o4['bytes_per_vector']:g} bytes per vector with the norm), rotor3 without a mean is "
        f"{compare(o4['recall_at_10'], sq4['recall_at_10'], 'above', 'below')} FAISS SQ 4-bit "
        f"({sq4['recall_at_10']:.3f}, {sq4['bytes_per_vector']:g} bytes, per-dimension ranges trained on the data) "
        f"and {compare(o4['recall_at_10'], pq['recall_at_10'], 'above', 'below')} 4-bit PQ fast-scan at "
        f"{pq['bytes_per_vector']:g} bytes ({pq['recall_at_10']:.3f}, trained 16-level quantizers); SQ 8-bit "
        f"reaches {sq8['recall_at_10']:.3f} at {sq8['bytes_per_vector']:g} bytes. Ours needs no training.",
        f"Speed: our batch search runs at {o4['qps']:,.0f} q/s at 4 bits, {o4['qps'] / sq4['qps']:.1f}x FAISS SQ "
        f"4-bit and {o4['qps'] / flat['qps']:.2f}x exact FlatIP ({flat['qps']:,.0f} q/s, BLAS); PQ fast-scan runs at "
        f"{pq['qps']:,.0f} q/s and took {pq['build_s']:.1f} s to train and add against our {o4['build_s']:.2f} s.",
    ]
    text.append(mean_observation(rows))
    hn = [m for m in by if m.startswith("hnswlib")]
    if hn:
        h = by[hn[0]]
        text.append(
            f"hnswlib runs at {h['qps']:,.0f} q/s with recall {h['recall_at_10']:.3f} (a graph search, not a "
            f"scan), keeps every float vector plus the graph (at least {h['bytes_per_vector']:g} B per vector) "
            f"and took {h['build_s']:.1f} s to build."
        )
    return " ".join(text)
