"""Direction-free order pairs (plain and with the per-order measure cache) on a stock-day, and the
whole-series Hurst exponent and box-counting dimension against NumPy formulations."""
import os
import sys

import numpy as np

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"


def _day(n, orders, base, seed):
    """n trades over a 4-hour day; both sides are orders placed shortly before they trade (ids rise
    with time), so every order's span is short, as on a real day."""
    rng = np.random.default_rng(seed)
    t = np.sort(rng.uniform(0, 4 * 3600, n))
    p = 10 * np.exp(np.cumsum(rng.normal(0, 2e-4, n)))
    v = rng.integers(1, 100, n).astype(float) * 100
    f = rng.choice([66.0, 83.0], n)
    now = np.arange(n) * orders // n
    active = base + 2 * np.clip(now + rng.integers(-3, 4, n), 0, None)
    passive = base + 2 * np.clip(now - rng.integers(5, 60, n), 0, None) + 1
    b = np.where(f == 66.0, active, passive)
    s = np.where(f == 66.0, passive, active)
    return np.column_stack([t, p, v, p * v, f, b, s])


def _numpy_hurst(p):
    r = np.diff(np.log(p))
    y = np.cumsum(r - r.mean())
    s = r.std()
    return float(np.clip(np.log(np.ptp(y) / s) / np.log(len(r) / 2), 0, 1))


def _numpy_boxcount(p, t, levels=(2, 3, 4, 5, 6, 7, 8)):
    x = (t - t.min()) / max(np.ptp(t), 1e-9)
    y = (p - p.min()) / max(np.ptp(p), 1e-9)
    u, v, cov = [], [], []
    for L in levels:
        cx = np.clip(np.floor(x * L), 0, L - 1).astype(np.int64)
        cy = np.clip(np.floor(y * L), 0, L - 1).astype(np.int64)
        n = len(np.unique(cx * L + cy))
        cov.append(n / (L * L))
        u.append(np.log(L))
        v.append(np.log(n))
    return float(np.polyfit(u, v, 1)[0]), cov


def cases():
    n, orders = (2000, 200) if SMOKE else (200_000, 20_000)
    today = _day(n, orders, 1_000_000, 1)
    yesterday = _day(n, orders, 1_000_300, 2)
    yield (f"calculate_order_pair_metrics_more_v2 {n} trades/day",
           lambda: zembra.calculate_order_pair_metrics_more_v2(today, yesterday), "-", None)
    yield (f"calculate_order_pair_metrics_more_v2_faster {n} trades/day",
           lambda: zembra.calculate_order_pair_metrics_more_v2_faster(today, yesterday),
           "calculate_order_pair_metrics_more_v2 (uncached)",
           lambda: zembra.calculate_order_pair_metrics_more_v2(today, yesterday))
    m = 2000 if SMOKE else 1_000_000
    rng = np.random.default_rng(3)
    p = 100 * np.exp(np.cumsum(rng.normal(0, 1e-3, m)))
    t = np.cumsum(rng.exponential(1.0, m))
    yield (f"hurst_exponent_rs {m} points", lambda: zembra.hurst_exponent_rs(p),
           "numpy log/cumsum/ptp", lambda: _numpy_hurst(p))
    yield (f"fractal_dimension_boxcount {m} points", lambda: zembra.fractal_dimension_boxcount(p, t),
           "numpy unique + polyfit", lambda: _numpy_boxcount(p, t))


if __name__ == "__main__":
    import _peak

    _peak.main(__file__, cases)
