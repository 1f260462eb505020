"""Batch theme cluster factors over a parameter grid: k {10, 20, 30} x 2 aligns x 3 metrics x
thresholds {-1, 0.5} x lookbacks {5, 10, 20} = 108 combinations, n_threads 1 and 10; and the names of a
large segmented grid (2,304,000 names) against the f-string comprehension that writes them in Python.

The peer is the Python loop a researcher writes instead: per k, scikit-learn KMeans(n_init=10)
per day, scipy's linear_sum_assignment to align the days and pandas groupby for the last day's
theme statistics. It computes only one combination per k, so it is a lower bound on the loop.
Default sizes keep a call short (800 stocks x 4 days); ZEMBRA_BENCH_LARGE=1 (or ZEMBRA_BENCH_THEME_FULL=1)
gives the production shape, 5,000 stocks x 20 days. The peer is the same on both thread counts and is
timed once.
Run as a script for the time and peak resident memory of each case (one child process per case)."""
import os
import resource
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_theme_clusters import peer  # noqa: E402

import zembra  # noqa: E402

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
FULL = os.environ.get("ZEMBRA_BENCH_LARGE") == "1" or os.environ.get("ZEMBRA_BENCH_THEME_FULL") == "1"
STOCKS = 60 if SMOKE else (5000 if FULL else 800)
DAYS = 2 if SMOKE else (20 if FULL else 4)
KS = [3, 4] if SMOKE else [10, 20, 30]
GRID = (KS, ["hungarian", "overlap"], ["euclidean", "cosine", "mahalanobis"], [-1.0, 0.5], [5, 10, 20])


def _days(seed=0):
    rng = np.random.default_rng(seed)
    base = rng.normal(size=(STOCKS, 12))
    feats, micro = [], []
    for _ in range(DAYS):
        f = base + 0.5 * rng.normal(size=(STOCKS, 12))
        f[rng.integers(0, STOCKS, STOCKS // 100 + 1), 4] = np.nan
        feats.append(f)
        micro.append(rng.normal(size=(STOCKS, 8)))
    return feats, micro


# 4 segments x 5 k x 2 aligns x 3 metrics x 6 thresholds x 100 lookbacks x 32 names.
NAME_GRID = (["am", "pm", "all", "tail"], [5, 10, 15, 20, 30], ["hungarian", "overlap"],
             ["euclidean", "cosine", "mahalanobis"], [-1.0, 0.25, 0.5, 1.0, 2.0, 3.0],
             list(range(1, 3 if SMOKE else 101)))
THEME = ["theme_return_mean", "yesterday_theme_return", "theme_return_trend", "theme_size", "theme_amount",
         "theme_return", "theme_act_buy_ratio", "return_rank_in_theme", "distance_to_center", "switch_direction",
         "switch_strength", "theme_entropy", "theme_heat", "theme_momentum_persistence", "theme_diffusion",
         "leader_stability"]
MICRO = ["act_buy_ratio", "bid_ask_imbalance", "vol_per_trade", "spread_ratio", "depth_imbalance",
         "vwap_deviation", "act_buy_vol_ratio", "big_order_ratio"]


def names_peer(segments, ks, aligns, metrics, thresholds, lookbacks):
    factors = THEME + [m + s for m in MICRO for s in ("_deviation", "_deviation_change")]
    texts = ["None" if t < 0 else f"{t:g}" for t in thresholds]
    return [f"{f}__k{k}_{a}_{d}_{t}_lb{lb}__{seg}" for seg in segments for k in ks for a in aligns for d in metrics
            for t in texts for lb in lookbacks for f in factors]


def cases():
    n_names = 32 * int(np.prod([len(g) for g in NAME_GRID]))
    yield (f"get_theme_cluster_factor_names, {n_names:,} names",
           lambda: zembra.get_theme_cluster_factor_names(*NAME_GRID), "f-string list comprehension",
           lambda: names_peer(*NAME_GRID), {"threads": 1})
    feats, micro = _days()
    combos = int(np.prod([len(g) for g in GRID]))
    loop = lambda: [peer(feats, k) for k in KS]  # noqa: E731 - one callable, so the runner times it once
    for threads in (1, 10):
        yield (f"theme_cluster_factors_batch {STOCKS}x12x{DAYS} days, {combos} combos, n_threads={threads}",
               lambda t=threads: zembra.theme_cluster_factors_batch(feats, micro, *GRID, t),
               "per-k sklearn KMeans(n_init=10) + linear_sum_assignment + pandas groupby", loop,
               {"threads": threads})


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
