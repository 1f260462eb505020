"""Entropy estimators, effective memory length and information gain against NumPy/SciPy.

Plain entropies: `np.unique(np.round(x, 10))` + `scipy.stats.entropy`. Binned 2-D: NumPy `floor` /
`argsort` bins per column with `np.unique` counts. Memory functions: NumPy with packed history codes
and `np.unique` counts per window. `python bench/bench_entropy.py` prints the time and the peak
memory of one call of every case, each in a child process.
"""
import os
import sys

import numpy as np
import scipy.stats
from numpy.lib.stride_tricks import sliding_window_view

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"


def np_plain_entropy(x):
    return scipy.stats.entropy(np.unique(np.round(x, 10), return_counts=True)[1])


def np_binned_columns(m, nb, method):
    out = np.empty(m.shape[1])
    for j in range(m.shape[1]):
        c = m[:, j]
        if method == "equal_width":
            lo, hi = c.min(), c.max()
            b = np.minimum(np.floor((c - lo) / ((hi - lo) / nb)), nb - 1)
        else:
            b = np.empty(len(c))
            b[np.argsort(c, kind="stable")] = np.minimum(np.floor(np.arange(len(c)) / (len(c) / nb)), nb - 1)
        out[j] = scipy.stats.entropy(np.unique(b, return_counts=True)[1])
    return out


def np_information_gain(x, w, max_lag, q=0.5):
    """Gains of every row with NumPy: packed history codes, np.unique counts per window."""
    n, v = len(x), w + max_lag
    out = np.zeros((n, max_lag))
    b = (x > np.sort(x)[min(int(n * q), n - 1)]).astype(np.int64)
    spans = sliding_window_view(b, v)[: n - v]  # row t = v + i uses span i
    ones = spans.sum(axis=1)
    p = ones / v
    with np.errstate(divide="ignore", invalid="ignore"):
        h = np.nan_to_num(-p * np.log2(p) - (1 - p) * np.log2(1 - p))
    for lag in range(1, min(max_lag, 32) + 1):
        # code of the history before each position, then (code, next) pairs per window
        codes = sliding_window_view(b, lag)[:-1] @ (1 << np.arange(lag - 1, -1, -1))  # history ending at t - 1
        pair = codes * 2 + b[lag:]
        for i, t in enumerate(range(v, n)):
            s = pair[t - v: t - lag]
            u, c = np.unique(s, return_counts=True)
            hist, inv = np.unique(u >> 1, return_inverse=True)
            tot = np.bincount(inv, weights=c)
            pr = c / tot[inv]
            out[t, lag - 1] = h[i] - np.sum(c / (v - lag) * -np.log2(pr))
    return out.ravel()


def cases():
    rng = np.random.default_rng(1)
    n = 10_000 if SMOKE else 1_000_000
    prices = np.round(100 * np.exp(np.cumsum(rng.normal(0, 1e-4, n))), 2)
    yield (f"calculate_entropy_1d {n} prices", lambda: zembra.calculate_entropy_1d(prices),
           "np.unique(np.round(x, 10)) + scipy entropy", lambda: np_plain_entropy(prices))
    rows, cols = (240, 50) if SMOKE else (240, 5_000)
    panel = rng.normal(size=(rows, cols))
    for method in ("equal_width", "equal_frequency"):
        yield (f"calculate_binned_entropy_2d {rows}x{cols} {method} axis 0",
               lambda method=method: zembra.calculate_binned_entropy_2d(panel, 10, method, 0),
               "numpy floor/argsort bins + np.unique per column",
               lambda method=method: np_binned_columns(panel, 10, method))
    nv = 2_000 if SMOKE else 100_000
    vol = rng.lognormal(0, 1, nv)
    small = vol[: 600 if SMOKE else 3_000]  # the NumPy peer loops over windows in Python
    for max_lag in (10, 32):
        yield (f"rolling_information_gain {len(small)} w240 lag{max_lag}",
               lambda m=max_lag: zembra.rolling_information_gain(small, 240, m),
               "numpy packed codes + np.unique per window", lambda m=max_lag: np_information_gain(small, 240, m))
        yield (f"rolling_information_gain_fast {len(small)} w240 lag{max_lag}",
               lambda m=max_lag: zembra.rolling_information_gain_fast(small, 240, m),
               "numpy packed codes + np.unique per window", lambda m=max_lag: np_information_gain(small, 240, m))
        for name in ("rolling_information_gain", "rolling_information_gain_fast", "rolling_effective_memory_length"):
            fn = getattr(zembra, name)
            yield (f"{name} {nv} w240 lag{max_lag}", lambda fn=fn, m=max_lag: fn(vol, 240, m), "-", None)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import _peak

    _peak.main(os.path.abspath(__file__), cases)
