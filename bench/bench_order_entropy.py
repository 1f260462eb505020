"""Entropy change at new highs and the brachistochrone curves against NumPy/SciPy formulations."""
import math
import os

import numpy as np
import scipy.optimize
import scipy.stats

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"


def _day(n, ids):
    rng = np.random.default_rng(0)
    t = (9.5 * 3600 + np.sort(rng.uniform(0, 4 * 3600, n))) * 1e9
    order = rng.integers(0, ids, n).astype(np.int64)
    volume = rng.integers(1, 1000, n).astype(float)
    price = 10 + np.cumsum(rng.normal(0, 0.001, n))
    return t, order, volume, price


def _numpy_change(t, order, volume, price, w, top_k=None):
    """Running highs by a cumulative maximum; each high's two cumulative distributions by bincount."""
    n = len(t)
    sec = (t / 1e9).astype(np.int64)
    prev = np.concatenate([[-np.inf], np.maximum.accumulate(price)[:-1]])
    highs = np.flatnonzero(price > prev)
    if top_k is not None:
        highs = highs[np.argsort(-price[highs], kind="stable")[:top_k]]
    ends = np.searchsorted(sec, sec[highs] + int(w), side="right") - 1
    out = np.full(n, np.nan)
    for i, e in zip(highs, ends):
        if e > i:
            base = np.bincount(order[: i + 1], weights=volume[: i + 1])
            win = np.bincount(order[: e + 1], weights=volume[: e + 1])
            out[i] = scipy.stats.entropy(win[win > 0]) - scipy.stats.entropy(base[base > 0])
    out[0] = np.nan
    return out


def _scipy_curve(x1, y1, x2, y2, xs):
    (xa, ya), (xb, yb) = sorted([(x1, y1), (x2, y2)], key=lambda p: p[0])
    dx, h = xb - xa, abs(yb - ya)
    r, th = scipy.optimize.fsolve(lambda p: [p[0] * (p[1] - math.sin(p[1])) - dx, p[0] * (1 - math.cos(p[1])) - h],
                                  [0.5 * math.hypot(dx, h), math.pi])
    grid = np.linspace(0, th, 20001)
    s = 1.0 if yb > ya else -1.0
    return np.interp(xs - xa, r * (grid - np.sin(grid)), ya + s * r * (1 - np.cos(grid)), left=np.nan, right=np.nan)


def cases():
    n, ids = (2000, 50) if SMOKE else (1_000_000, 10_000)
    t, order, volume, price = _day(n, ids)
    yield (f"calculate_shannon_entropy_change {n} rows", lambda: zembra.calculate_shannon_entropy_change(
        t, order, volume, price, 60.0), "numpy bincount + scipy entropy",
        lambda: _numpy_change(t, order, volume, price, 60.0))
    yield (f"calculate_shannon_entropy_change top_k=20 {n} rows",
           lambda: zembra.calculate_shannon_entropy_change(t, order, volume, price, 60.0, top_k=20),
           "numpy bincount + scipy entropy", lambda: _numpy_change(t, order, volume, price, 60.0, top_k=20))
    yield (f"calculate_shannon_entropy_change_at_low {n} rows",
           lambda: zembra.calculate_shannon_entropy_change_at_low(t, order, volume, price, 60.0),
           "numpy bincount + scipy entropy", lambda: _numpy_change(t, order, volume, -price, 60.0))
    m = 1000 if SMOKE else 100_000
    xs = np.linspace(0.0, 2.0, m)
    yield (f"brachistochrone_curve {m} x", lambda: zembra.brachistochrone_curve(0.0, 1.0, 2.0, 0.0, xs),
           "scipy fsolve + numpy interp", lambda: _scipy_curve(0.0, 1.0, 2.0, 0.0, xs))
    yield (f"brachistochrone_curve_v2 {m} x", lambda: zembra.brachistochrone_curve_v2(0.0, 1.0, 2.0, 0.0, xs),
           "scipy fsolve + numpy interp", lambda: _scipy_curve(0.0, 1.0, 2.0, 0.0, xs))
