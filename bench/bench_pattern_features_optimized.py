"""Trade-sequence pattern features, optimized generation, on synthetic days of 10^5 trades
(ZEMBRA_BENCH_LARGE=1: also 10^6), and the first generation at 3,000 trades for the speed-up.

The peer computes the same bounded-window columns with NumPy `sliding_window_view` and
`scipy.stats.rankdata` (ordinal ranks, i.e. ties in window order): the numeric mean_diff and
lock-step dtw columns, the rank edit_dist (normalised L1 of full windows) and jaccard columns and
the price-change variance ratio. Its histogram columns are left out (no vectorised form).

Run as a script for the peak resident memory of each size (one child process per size).
"""
import os

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view as swv
from scipy.stats import rankdata

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
LARGE = os.environ.get("ZEMBRA_BENCH_LARGE") == "1"
W, M = 100, 50


def day(n, seed=0):
    rng = np.random.default_rng(seed)
    times = np.cumsum(rng.integers(1, 2 * 10**8, n)).astype(np.int64)
    prices = np.round(10 + np.cumsum(rng.normal(0, 0.01, n)), 2)
    vols = rng.integers(1, 50, n) * 100.0
    flags = rng.choice(np.array([66, 83], np.int32), n)
    bid = rng.integers(0, 10**6, n).astype(np.int64)
    ask = rng.integers(0, 10**6, n).astype(np.int64)
    return times, prices, vols, flags, bid, ask


def numpy_peer(times, prices, vols, flags, bid, ask, w=W, m=M):
    n = len(times)
    out = {}
    for name, x in (("gap", np.abs(bid - ask).astype(float)), ("vol", vols), ("buy", (flags == 66).astype(float))):
        win = swv(x, w)                       # win[s] = x[s, s + w)
        means = win.mean(axis=1)
        c = np.full((n, 6), np.nan)
        t = np.arange(w, n - w + 1)           # full second window (the tail rows are few)
        c[t, 0] = means[t - w] - means[t]
        c[t, 3] = np.sqrt(((win[t - w] - win[t]) ** 2).sum(axis=1))
        t2 = np.arange(2 * w, n)
        c[t2, 1] = means[t2 - 2 * w] - means[t2 - w]
        c[t2, 4] = np.sqrt(((win[t2 - 2 * w] - win[t2 - w]) ** 2).sum(axis=1))
        wm = swv(x, 2 * M)
        t3 = np.arange(2 * m, n)
        c[t3, 2] = wm[t3 - 2 * m].mean(axis=1) - swv(x, m)[t3 - m].mean(axis=1)
        c[t3, 5] = np.sqrt(((wm[t3 - 2 * m][:, :m] - swv(x, m)[t3 - m]) ** 2).sum(axis=1))
        out[name] = c
    for name, x in (("vol_rank", vols), ("gap_rank", np.abs(bid - ask).astype(float))):
        r = rankdata(swv(x, w), axis=1, method="ordinal")   # ranks of x[t - w + 1, t]
        c = np.full((n, 6), np.nan)
        t = np.arange(2 * w, n)
        idx = t - w + 1
        c[t, 0] = np.abs(r[(t // 2) - w + 1] - r[idx]).sum(axis=1) / w**2
        c[t, 1] = np.abs(r[idx - w] - r[idx]).sum(axis=1) / w**2
        c[t, 3] = c[t, 4] = 0.0
        out[name] = c
    dp = np.concatenate([[0.0], np.diff(prices)])
    vc = swv(dp, 2 * m).var(axis=1, ddof=1)
    vm = swv(dp, m).var(axis=1, ddof=1)
    t = np.arange(2 * m, n)
    ratio = np.full(n, np.nan)
    ratio[t] = np.where(np.abs(vm[t - m]) < 1e-10, np.nan, vc[t - 2 * m] / vm[t - m])
    out["price"] = ratio
    return out


def cases():
    sizes = [2000] if SMOKE else [100_000] + ([1_000_000] if LARGE else [])
    for n in sizes:
        d = day(n)
        yield (f"pattern features optimized n={n} (55 columns)",
               lambda d=d: zembra.calculate_microstructure_pattern_features_optimized(*d),
               "numpy sliding_window_view + scipy rankdata (no histograms)", lambda d=d: numpy_peer(*d))
    n = 300 if SMOKE else 3000
    d = day(n, 1)
    yield (f"first generation n={n} vs optimized",
           lambda d=d: zembra.calculate_microstructure_pattern_features(*d),
           "optimized generation, same day", lambda d=d: zembra.calculate_microstructure_pattern_features_optimized(*d))


def _peak_child(n):
    import subprocess
    import sys
    code = (f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r});"
            "import bench_pattern_features_optimized as b, zembra, time, resource;"
            f"d = b.day({n}); t = time.perf_counter(); zembra.calculate_microstructure_pattern_features_optimized(*d);"
            "print(time.perf_counter() - t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    return float(out[0]), int(out[1]) / 1024.0


if __name__ == "__main__":
    for n in [100_000] + ([1_000_000] if LARGE else []):
        secs, mib = _peak_child(n)
        print(f"n={n}: {secs:.3f} s, peak RSS {mib:.1f} MiB", flush=True)
