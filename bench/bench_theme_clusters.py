"""Daily theme cluster factors: 5,000 stocks x 12 features, k = 30.

The peer is what a researcher writes instead: per-day scikit-learn KMeans(n_init=10) on the
z-scored valid rows, scipy's linear_sum_assignment on the centre distances to align the days, and
pandas groupby for the theme statistics of the last day.
ZEMBRA_BENCH_THEME_DAYS sets the number of days (default 1; ZEMBRA_BENCH_LARGE=1 makes it the
production shape, 20 days, where the peer takes a few minutes).
Run as a script for the time and peak resident memory of each case (one child process per case)."""
import os
import resource
import subprocess
import sys
import time

import numpy as np
import pandas as pd

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
STOCKS = 60 if SMOKE else 5000
LARGE = os.environ.get("ZEMBRA_BENCH_LARGE") == "1"
DAYS = 2 if SMOKE else int(os.environ.get("ZEMBRA_BENCH_THEME_DAYS", "20" if LARGE else "1"))
K = 4 if SMOKE else 30


def _days(seed=0):
    rng = np.random.default_rng(seed)
    base = rng.normal(size=(STOCKS, 12))
    out = []
    for _ in range(DAYS):
        f = base + 0.5 * rng.normal(size=(STOCKS, 12))
        f[rng.integers(0, STOCKS, STOCKS // 100 + 1), 4] = np.nan
        out.append(f)
    return out


def peer(days, k):
    from scipy.optimize import linear_sum_assignment
    from scipy.spatial.distance import cdist
    from sklearn.cluster import KMeans

    labels, centres = [], []
    for f in days:
        ok = np.isfinite(f).all(axis=1)
        x = f[ok]
        z = (x - x.mean(0)) / np.maximum(x.std(0), 1e-15)
        km = KMeans(n_clusters=min(k, len(z)), n_init=10, random_state=42).fit(z)
        lab = np.full(len(f), -1)
        lab[ok] = km.labels_
        labels.append(lab)
        centres.append(km.cluster_centers_)
    aligned = [labels[0]]
    for t in range(1, len(days)):
        r, c = linear_sum_assignment(cdist(centres[t], centres[t - 1]))
        m = np.zeros(len(centres[t]), dtype=int)
        m[r] = c
        aligned.append(np.where(labels[t] >= 0, m[np.maximum(labels[t], 0)], -1))
    last = pd.DataFrame({"g": aligned[-1], "ret": days[-1][:, 0], "amt": days[-1][:, 2], "buy": days[-1][:, 3]})
    last = last[last.g >= 0]
    stats = last.groupby("g").agg(size=("ret", "size"), ret=("ret", "mean"), amt=("amt", "sum"), buy=("buy", "mean"))
    return stats


def cases():
    days = _days()
    yield (f"theme_cluster_factors {STOCKS}x12x{DAYS} days, k={K}",
           lambda: zembra.theme_cluster_factors(days, [], K, "hungarian", "euclidean", -1.0, 20),
           "sklearn KMeans(n_init=10) + linear_sum_assignment + pandas groupby", lambda: peer(days, K))


def _peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


if __name__ == "__main__":
    if len(sys.argv) == 3:
        i, side = int(sys.argv[1]), sys.argv[2]
        case = list(cases())[i]
        fn = case[1] if side == "zembra" else case[3]
        t0 = time.perf_counter()
        fn()
        dt = time.perf_counter() - t0
        print(f"{case[0]} [{side if side == 'zembra' else case[2]}]: {dt:.3f} s, peak RSS {_peak_kib() / 1024:.1f} MiB")
    else:
        for i, _ in enumerate(cases()):
            for side in ("zembra", "peer"):
                subprocess.run([sys.executable, __file__, str(i), side], check=True)
