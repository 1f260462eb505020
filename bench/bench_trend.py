"""Trend measures: `trend_2d` on a 2,500 x 5,000 panel along both axes, `trend_fast` on 10^7 values.

Peers: `numpy.corrcoef` of each slice with its positions, `scipy.stats.pearsonr` per slice, and a
vectorised NumPy formula for the one-pass trend.
"""
import os

import numpy as np
import scipy.stats

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"


def _corrcoef_slices(m, axis):
    pos = np.arange(1, m.shape[axis] + 1)
    slices = m.T if axis == 0 else m
    return [np.corrcoef(s, pos)[0, 1] for s in slices]


def _pearsonr_slices(m, axis):
    pos = np.arange(1, m.shape[axis] + 1)
    slices = m.T if axis == 0 else m
    return [scipy.stats.pearsonr(s, pos)[0] for s in slices]


def _np_trend_fast(x):
    n = len(x)
    i = np.arange(1, n + 1, dtype=np.float64)
    xc = x - x.mean()
    return float((xc @ (i - (n + 1) / 2)) / np.sqrt(n * (n * n - 1) / 12.0) / np.sqrt(xc @ xc))


def cases():
    rows, cols = (50, 80) if SMOKE else (2500, 5000)
    rng = np.random.default_rng(0)
    m = rng.normal(size=(rows, cols)).cumsum(axis=0)
    for axis, what in ((0, "columns"), (1, "rows")):
        yield (f"trend_2d {rows}x{cols} axis {axis} ({what})", lambda axis=axis: zembra.trend_2d(m, axis),
               "numpy.corrcoef per slice", lambda axis=axis: _corrcoef_slices(m, axis))
        yield (f"trend_2d {rows}x{cols} axis {axis} ({what})", lambda axis=axis: zembra.trend_2d(m, axis),
               "scipy.stats.pearsonr per slice", lambda axis=axis: _pearsonr_slices(m, axis))
    n = 10_000 if SMOKE else 10_000_000
    x = rng.normal(size=n).cumsum()
    yield (f"trend_fast {n}", lambda: zembra.trend_fast(x), "numpy vectorised formula", lambda: _np_trend_fast(x))
    lst = x[: n // 100].tolist()
    yield (f"trend list of {len(lst)}", lambda: zembra.trend(lst), "numpy.corrcoef on the list",
           lambda: np.corrcoef(np.asarray(lst), np.arange(1, len(lst) + 1))[0, 1])
