"""Sequence permutation analysis against a researcher's NumPy/SciPy version, window by window.

The peer lays out the w! reorderings of each window (`itertools.permutations`), takes `np.corrcoef`
of the rows, `scipy.stats.skew`/`kurtosis` (bias=True) of the off-diagonal list, runs a NumPy Lloyd
loop from k rows drawn by `numpy.random.default_rng` (other draws than zembra's keyed generator: a
timing peer) and the silhouette and within-cluster means from `scipy.spatial.distance.pdist`.
Cases: w = 5, k = 3 on 2,000 and 10,000 returns (the peer on 10,000 only with
ZEMBRA_BENCH_LARGE=1, it takes minutes) and w = 7 on a few windows (200 returns with
ZEMBRA_BENCH_LARGE=1). `python bench/bench_permutation_analysis.py` prints the time and the peak
memory of one call of every case, each in a child process.
"""
import itertools
import os
import sys

import numpy as np
import scipy.stats
from scipy.spatial.distance import pdist, squareform

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
LARGE = os.environ.get("ZEMBRA_BENCH_LARGE") == "1"


def numpy_window(win, k, rng):
    X = np.array(list(itertools.permutations(win)))
    R = np.corrcoef(X)
    off = R[~np.eye(len(R), dtype=bool)]
    sk, ku = scipy.stats.skew(off, bias=True), scipy.stats.kurtosis(off, bias=True)
    cent = X[rng.integers(0, len(X), k)].copy()
    labels = np.zeros(len(X), dtype=np.int64)
    for it in range(300):
        new = np.argmin(((X[:, None, :] - cent[None]) ** 2).sum(-1), axis=1)
        if it and (new == labels).all():
            break
        labels = new
        for c in range(k):
            m = labels == c
            if m.any():
                cent[c] = X[m].mean(0)
    D = squareform(pdist(X))
    occupied = np.unique(labels)
    sums = np.stack([D[:, labels == h].sum(1) for h in occupied], 1)
    cnt = np.array([(labels == h).sum() for h in occupied])
    own = np.searchsorted(occupied, labels)
    a = sums[np.arange(len(X)), own] / np.maximum(cnt[own] - 1, 1)
    other = np.where(np.arange(len(occupied))[None] == own[:, None], np.inf, sums / cnt)
    b = other.min(1)
    with np.errstate(invalid="ignore", divide="ignore"):
        sil = np.nanmean((b - a) / np.maximum(a, b)) if len(occupied) > 1 else np.nan
    within = [D[np.ix_(labels == h, labels == h)][np.triu_indices((labels == h).sum(), 1)].mean()
              for h in occupied if (labels == h).sum() > 1]
    return sk, ku, sil, max(within, default=0.0)


def numpy_analysis(x, w, k):
    rng = np.random.default_rng(0)
    out = np.full((len(x) - w + 1, 4), np.nan)
    for i in range(4, len(out)):
        win = x[i:i + w]
        if len(np.unique(win)) >= 3:
            out[i] = numpy_window(win, k, rng)
    return out


def cases():
    rng = np.random.default_rng(5)
    sizes = [(5, 60, True), (7, 9, True)] if SMOKE else [(5, 2000, True), (5, 10_000, LARGE),
                                                          (7, 200 if LARGE else 14, True)]
    for w, n, peer_ok in sizes:
        x = rng.normal(0, 1e-3, n)
        yield (f"analyze_sequence_permutations_v0816_fixed n={n} w={w} k=3",
               lambda x=x, w=w: zembra.analyze_sequence_permutations_v0816_fixed(x, w, 3),
               "numpy corrcoef + scipy skew/kurtosis + Lloyd + pdist",
               (lambda x=x, w=w: numpy_analysis(x, w, 3)) if peer_ok else None)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import _peak

    _peak.main(os.path.abspath(__file__), cases)
