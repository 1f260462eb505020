"""The lane roads of the series statistics kernels against the one-at-a-time twins they replace:
bit for bit (uint64 views, NaN payloads included), on every vector road the processor has and, in
a child process, with ZEMBRA_SCALAR=1."""
import os
import subprocess
import sys

import numpy as np
import pytest

T = pytest.importorskip("_zembra_testing")


def bits(a):
    return np.ascontiguousarray(a).view(np.uint64)


def same_bits(a, b):
    return a.shape == b.shape and np.array_equal(bits(a), bits(b))


def roads():
    return range(1, T.simd_road() + 1)


def prices(n, seed, holes):
    rng = np.random.default_rng(seed)
    p = 100.0 * np.exp(np.cumsum(rng.normal(0, 0.01, n)))
    if holes and n > 40:
        p[3] = np.nan
        p[11] = 0.0
        p[17] = -2.5
        p[23] = np.inf
        p[29] = -np.inf
        p[n // 2:n // 2 + 5] = p[n // 2]  # flat stretch: zero returns, zero variance
    return p


# (length, lookback, interval): one window, exact blocks of 16 and 64 windows, odd tails, one sample.
ROLLING = [(0, 3, 1), (1, 1, 1), (5, 3, 1), (80, 17, 1), (79, 16, 1), (143, 80, 1), (211, 40, 3),
           (500, 100, 7), (1000, 64, 10), (300, 5, 5)]


def check_rolling():
    for n, lookback, interval in ROLLING:
        for holes in (False, True):
            base = prices(2 * n, n * 7 + lookback, holes)
            for p in (base[:n], base[::2]):  # contiguous and strided
                for stat in ("volatility", "cv"):
                    twin = T.rolling_variation_roads(p, lookback, interval, stat, 0)
                    for road in roads():
                        new = T.rolling_variation_roads(p, lookback, interval, stat, road)
                        assert same_bits(new, twin), (n, lookback, interval, holes, stat, road)


def check_all():
    check_rolling()


def test_rolling_variation_roads_match_bitwise():
    check_rolling()


def test_forced_scalar_roads_match_too():
    code = "import tests.series.test_statistics_roads as t; assert t.T.simd_road() == 0; t.check_all()"
    env = dict(os.environ, ZEMBRA_SCALAR="1")
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    subprocess.run([sys.executable, "-c", code], env=env, cwd=root, check=True)
