"""Theme batch factors per intraday segment.

1. `theme_cluster_factors_from_minute` on (10 days, 240 minutes, stocks, 20 fields) minute bars with
   segments (0, 120) and (120, 240) and 12 combinations (k {5, 10} x 2 aligns x 3 metrics), against
   the NumPy feature derivation a researcher writes in Python followed by
   `theme_cluster_factors_batch_multi_segments`.
2. `theme_cluster_factors_batch_multi_segments` on both segments against one
   `theme_cluster_factors_batch` call per segment.
Default 300 stocks; ZEMBRA_BENCH_THEME_FULL=1 gives 3,000 stocks (1.2 GB of minute bars).
Run as a script for the time and peak resident memory of each case (one child process per case)."""
import os
import resource
import subprocess
import sys
import time

import numpy as np

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
FULL = os.environ.get("ZEMBRA_BENCH_THEME_FULL") == "1"
DAYS, MINUTES = (2, 20) if SMOKE else (10, 240)
STOCKS = 40 if SMOKE else (3000 if FULL else 300)
BOUNDS = [(0, MINUTES // 2), (MINUTES // 2, MINUTES)]
NAMES = ["am", "pm"]
GRID = ([3, 4] if SMOKE else [5, 10], ["hungarian", "overlap"], ["euclidean", "cosine", "mahalanobis"], [-1.0], [5])


def minute_bars(seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.5, 2.0, size=(DAYS, MINUTES, STOCKS, 20))
    x[..., 0] = 10 * rng.uniform(0.95, 1.05, size=(DAYS, MINUTES, STOCKS))
    x[..., 1] = x[..., 0] * rng.uniform(0.99, 1.01, size=(DAYS, MINUTES, STOCKS))
    x[..., 2] = rng.lognormal(10, 1, size=(DAYS, MINUTES, STOCKS))
    x[..., 4] = x[..., 2] * rng.uniform(0.2, 0.8, size=(DAYS, MINUTES, STOCKS))
    return x


def numpy_tables(x, s0, e0):
    """Vectorised per-day features (n x 12) and micro metrics (n x 8) of one segment."""
    feats, micro = [], []
    with np.errstate(all="ignore"):
        for day in x:
            seg = day[s0:e0]  # minutes x stocks x fields
            fs = np.where(np.isfinite(seg), seg, 0.0).sum(axis=0)
            cnt = np.isfinite(seg).sum(axis=0)
            p = seg[:, :, 1]
            r = np.log(p[1:] / p[:-1])
            r = np.where((p[1:] > 0) & (p[:-1] > 0), r, np.nan)
            sd = np.nanstd(r, axis=0)
            skew = np.nanmean(((r - np.nanmean(r, axis=0)) / sd) ** 3, axis=0)
            A = fs[:, 2]
            N = fs[:, 6] + fs[:, 7]
            last = np.where(np.isfinite(p[::-1]).any(axis=0), e0 - s0 - 1 - np.isfinite(p[::-1]).argmax(axis=0), 0)
            c = p[last, np.arange(p.shape[1])]
            f = np.column_stack([
                c / seg[0, :, 0] - 1, sd, np.log(A), fs[:, 4] / (A + 1e-10), np.log(A / N), skew,
                fs[:, 10] / (fs[:, 10] + fs[:, 11]), fs[:, 12] / cnt[:, 12], fs[:, 13] / cnt[:, 13],
                fs[:, 16] / cnt[:, 16] - fs[:, 17] / cnt[:, 17], seg[-1, :, 18], seg[-1, :, 19]])
            S = seg.sum(axis=0)
            n = e0 - s0
            t = np.sort(seg[:, :, 2], axis=0)[n // 2]
            big = np.where(seg[:, :, 2] > t, seg[:, :, 2], 0.0).sum(axis=0)
            m = np.column_stack([
                S[:, 4] / (S[:, 2] + 1e-10), (S[:, 4] - S[:, 5]) / (S[:, 2] + 1e-10),
                np.log((S[:, 8] + S[:, 9]) / (S[:, 6] + S[:, 7])), (S[:, 13] - S[:, 12]) / (S[:, 12] + S[:, 13] + 1e-10),
                (S[:, 14] - S[:, 15]) / (S[:, 14] + S[:, 15] + 1e-10), S[:, 16] / n - S[:, 17] / n,
                S[:, 8] / (S[:, 8] + S[:, 9] + 1e-10), big / (S[:, 2] + 1e-10)])
            feats.append(np.ascontiguousarray(f))
            micro.append(np.ascontiguousarray(m))
    return feats, micro


def cases():
    x = minute_bars()
    combos = int(np.prod([len(g) for g in GRID]))
    shape = "x".join(map(str, x.shape))

    def peer_minute():
        segs = [(nm,) + tuple(numpy_tables(x, a, b)) for nm, (a, b) in zip(NAMES, BOUNDS)]
        return zembra.theme_cluster_factors_batch_multi_segments(segs, *GRID, 10)

    yield (f"theme_cluster_factors_from_minute {shape}, 2 segments, {combos} combos",
           lambda: zembra.theme_cluster_factors_from_minute(x, NAMES, BOUNDS, *GRID, 10),
           "NumPy feature derivation + theme_cluster_factors_batch_multi_segments", peer_minute)
    segs = [(nm,) + tuple(numpy_tables(x, a, b)) for nm, (a, b) in zip(NAMES, BOUNDS)]
    yield (f"theme_cluster_factors_batch_multi_segments {STOCKS} stocks x {DAYS} days, 2 segments, {combos} combos",
           lambda: zembra.theme_cluster_factors_batch_multi_segments(segs, *GRID, 10),
           "one theme_cluster_factors_batch call per segment",
           lambda: [zembra.theme_cluster_factors_batch(f, m, *GRID, 10) for _, f, m in segs])


if __name__ == "__main__":
    if len(sys.argv) == 3:
        i, side = int(sys.argv[1]), sys.argv[2]
        case = list(cases())[i]
        fn = case[1] if side == "zembra" else case[3]
        t0 = time.perf_counter()
        fn()
        dt = time.perf_counter() - t0
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        print(f"{case[0]} [{side if side == 'zembra' else case[2]}]: {dt:.3f} s, peak RSS {peak:.1f} MiB")
    else:
        for i, _ in enumerate(cases()):
            for side in ("zembra", "peer"):
                subprocess.run([sys.executable, __file__, str(i), side], check=True)
