"""DTW distances and the rolling DTW distance.

Peers: a NumPy dynamic programme over the anti-diagonals of the cost grid (every cell of one
anti-diagonal depends only on the two before it), with and without a band, and a plain Python
double loop on a smaller size. The rolling peer is a Python loop over rows that standardises each
window and calls the same NumPy programme; it runs on a 1,000-tick slice (each row costs the same
whatever N is, the windows being a fixed number of minutes), next to zembra on the same slice and
on the whole 2 x 10^4 ticks.
"""
import math
import os

import numpy as np

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"


def np_dtw(s1, s2, radius=None):
    """Full-grid DTW by anti-diagonals (NaN-skipping minimum through np.fmin)."""
    n, m = len(s1), len(s2)
    d = np.full((n + 1, m + 1), np.inf)
    d[0, 0] = 0.0
    for k in range(2, n + m + 1):
        lo, hi = max(1, k - m), min(n, k - 1)
        if radius is not None:  # |i - j| = |2i - k| <= r
            lo, hi = max(lo, math.ceil((k - radius) / 2)), min(hi, (k + radius) // 2)
        if lo > hi:
            continue
        i = np.arange(lo, hi + 1)
        j = k - i
        best = np.fmin(np.fmin(d[i - 1, j - 1], d[i, j - 1]), d[i - 1, j])
        d[i, j] = np.abs(s1[i - 1] - s2[j - 1]) + best
    return float(d[n, m])


def py_dtw(s1, s2):
    n, m = len(s1), len(s2)
    prev = [0.0] + [math.inf] * m
    for i in range(1, n + 1):
        cur = [math.inf] * (m + 1)
        x = s1[i - 1]
        for j in range(1, m + 1):
            cur[j] = abs(x - s2[j - 1]) + min(prev[j - 1], cur[j - 1], prev[j])
        prev = cur
    return prev[m]


def np_rolling(son, dragon, times, minute_back):
    tmpl = (dragon - dragon.mean()) / dragon.std()
    look = minute_back * 6e10
    out = np.full(len(son), np.nan)
    starts = np.searchsorted(times, times - look, side="right")  # sorted time stamps
    for i in range(len(son)):
        w = son[starts[i]:i + 1]
        if len(w) < 2:
            continue
        sd = w.std()
        if not sd > 0:
            continue
        out[i] = np_dtw((w - w.mean()) / sd, tmpl)
    return out


def _series(n, seed):
    rng = np.random.default_rng(seed)
    return np.cumsum(rng.normal(size=n))


def cases():
    sizes = [(60, "60")] if SMOKE else [(2000, "2e3"), (10_000, "1e4")]
    for n, label in sizes:
        a, b = _series(n, 1), _series(n, 2)
        band = max(1, n // 100)
        grid_mib = (n + 1) * (n + 1) * 8 / 2**20
        for radius, tag in ((None, "no band"), (band, f"band {band}")):
            # The unbanded NumPy programme on 10^4 x 10^4 takes several seconds a call: left out.
            peer = (lambda a=a, b=b, r=radius: np_dtw(a, b, r)) if n <= 2000 or radius is not None else None
            yield (f"dtw_distance {label}x{label} {tag} (grid {grid_mib:.0f} MiB)",
                   lambda a=a, b=b, r=radius: zembra.dtw_distance(a, b, r),
                   "numpy anti-diagonal DP", peer)
            yield (f"fast_dtw_distance {label}x{label} {tag}",
                   lambda a=a, b=b, r=radius: zembra.fast_dtw_distance(a, b, r),
                   "numpy anti-diagonal DP", peer)
            yield (f"super_dtw_distance {label}x{label} {tag}",
                   lambda a=a, b=b, r=radius: zembra.super_dtw_distance(a, b, r),
                   "numpy anti-diagonal DP", peer)

    small = 40 if SMOKE else 300
    a, b = _series(small, 3), _series(small, 4)
    al, bl = a.tolist(), b.tolist()
    yield (f"fast_dtw_distance {small}x{small} lists", lambda: zembra.fast_dtw_distance(al, bl),
           "plain Python loop", lambda: py_dtw(al, bl))

    rng = np.random.default_rng(5)
    ticks = 300 if SMOKE else 20_000
    son = np.cumsum(rng.normal(size=ticks))
    times = np.cumsum(rng.integers(1, 6, size=ticks)).astype(np.float64) * 1e9  # ~3 s apart
    dragon = np.sin(np.linspace(0, 3, 100))
    minute_back = 1.0  # about 20 points per window
    part = 100 if SMOKE else 1000
    yield (f"rolling_dtw_distance {part} ticks, T=100",
           lambda: zembra.rolling_dtw_distance(son[:part], dragon, times[:part], minute_back),
           "python loop over rows + numpy DP", lambda: np_rolling(son[:part], dragon, times[:part], minute_back))
    yield (f"rolling_dtw_distance {ticks} ticks, T=100",
           lambda: zembra.rolling_dtw_distance(son, dragon, times, minute_back), "-", None)
