"""Correlation matrices (1,000 x 500, 5 % NaN and NaN-free; 2,500 x 2,000 with ZEMBRA_BENCH_LARGE=1)
against pandas and NumPy, and the rolling correlation mean and skew (10^4 x 50, window 60) against
per-window loops; 1 and 8 threads.

Run as a script for the peak resident memory of each case (one child process per case)."""
import os
import resource
import subprocess
import sys

import numpy as np
import pandas as pd

import zembra
from _threads import on_threads

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
LARGE = os.environ.get("ZEMBRA_BENCH_LARGE") == "1"
M, N = (60, 12) if SMOKE else ((2500, 2000) if LARGE else (1000, 500))
RM, RN, RW = (200, 6, 20) if SMOKE else (10_000, 50, 60)


def _panels():
    rng = np.random.default_rng(0)
    clean = rng.standard_normal((M, N))
    holed = clean.copy()
    holed[rng.random(holed.shape) < 0.05] = np.nan
    return clean, holed


def _rolling_data():
    rng = np.random.default_rng(1)
    return rng.standard_normal((RM, 1)) * 0.5 + rng.standard_normal((RM, RN))


def pandas_rolling_mean(data, w):
    out = np.full(len(data), np.nan)
    for i in range(w - 1, len(data)):
        out[i] = np.nanmean(pd.DataFrame(data[i - w + 1:i + 1]).corr().to_numpy())
    return out


def numpy_rolling_mean(data, w):
    win = np.lib.stride_tricks.sliding_window_view(data, w, axis=0)  # (rows - w + 1, n, w)
    out = np.full(len(data), np.nan)
    for k, block in enumerate(win):
        out[k + w - 1] = np.nanmean(np.corrcoef(block))
    return out


def cases():
    clean, holed = _panels()
    for threads in (1, 8):
        for f in (zembra.fast_correlation_matrix, zembra.fast_correlation_matrix_v2):
            yield (f"{f.__name__} {M}x{N} 5% NaN, {threads} threads",
                   lambda f=f, t=threads: f(holed, max_workers=t),
                   "pandas DataFrame.corr()", lambda: pd.DataFrame(holed).corr(), {"threads": threads})
            yield (f"{f.__name__} {M}x{N} no NaN, {threads} threads",
                   lambda f=f, t=threads: f(clean, max_workers=t),
                   f"numpy.corrcoef, {threads} threads", on_threads(threads, lambda: np.corrcoef(clean, rowvar=False)),
                   {"threads": threads})
    data = _rolling_data()
    for threads in (1, 8):
        yield (f"rolling_correlation_mean {RM}x{RN} w={RW}, {threads} threads",
               lambda t=threads: zembra.rolling_correlation_mean(data, RW, max_workers=t),
               "pandas corr per window", lambda: pandas_rolling_mean(data, RW), {"threads": threads})
        yield (f"rolling_correlation_skew {RM}x{RN} w={RW}, {threads} threads",
               lambda t=threads: zembra.rolling_correlation_skew(data, RW, max_workers=t),
               f"sliding_window_view + corrcoef (mean), {threads} threads",
               on_threads(threads, lambda: numpy_rolling_mean(data, RW)), {"threads": threads})


def _peak_of(index, peer):
    name, zfn, _, pfn = list(cases())[index][:4]
    with open("/proc/self/statm") as f:  # resident pages now, before the call
        before = int(f.read().split()[1]) * resource.getpagesize() / 1024
    (pfn if peer else zfn)()
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB, the process's peak
    print(f"{name} [{'peer' if peer else 'zembra'}]: peak RSS above the inputs {max(0, after - before) / 1024:.0f} MiB")


if __name__ == "__main__":
    if len(sys.argv) == 3:
        _peak_of(int(sys.argv[1]), sys.argv[2] == "peer")
    else:
        for i in range(len(list(cases()))):
            for side in ("zembra", "peer"):
                subprocess.run([sys.executable, __file__, str(i), side], check=True)
