"""The lane roads of the series statistics kernels against the one-at-a-time twins they replace:
bit for bit (uint64 views, NaN payloads included), on every vector road the processor has and, in
a child process, with ZEMBRA_SCALAR=1."""
import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.fft

import zembra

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


def layouts(d):
    yield "C", d
    yield "F", np.asfortranarray(d)
    wide = np.zeros((d.shape[0], 2 * d.shape[1]))
    wide[:, ::2] = d
    yield "strided", wide[:, ::2]
    yield "reversed", d[::-1, ::-1]


def matrix(n, m, seed, holes):
    rng = np.random.default_rng(seed)
    d = rng.normal(size=(n, m)) * rng.uniform(0.1, 1e3, m)
    if holes and n > 2 and m > 4:
        d[rng.random(d.shape) < 0.05] = np.nan
        d[0, 1], d[1, 2], d[2, 3], d[1, 0] = np.inf, -np.inf, -0.0, 1e300
    return d


# (rows, columns, k): empty sides, one row, strips of 32 columns with 4- and 8-lane tails, k past
# n and past the 64-coefficient group.
DCT = [(0, 5, 3), (4, 0, 3), (3, 4, 0), (1, 9, 5), (5, 1, 2), (17, 31, 20), (40, 33, 7), (9, 70, 65),
       (64, 100, 1), (240, 77, 20)]


def check_dct():
    for n, m, k in DCT:
        for holes in (False, True):
            for name, d in layouts(matrix(n, m, n * 101 + m, holes)):
                twin = T.dct_columns_roads(d, k, 0)
                for road in roads():
                    new = T.dct_columns_roads(d, k, road)
                    assert same_bits(new, twin), (n, m, k, holes, name, road)
                assert same_bits(zembra.dct_2d(d, k), twin), (n, m, k, holes, name)


def check_all():
    check_rolling()
    check_dct()


def test_rolling_variation_roads_match_bitwise():
    check_rolling()


def test_dct_columns_roads_match_bitwise():
    check_dct()


def test_dct_lane_road_agrees_with_scipy():
    d = matrix(240, 50, 9, False)
    ref = scipy.fft.dct(d, type=2, axis=0)[:20] / 2
    np.testing.assert_allclose(T.dct_columns_roads(d, 20, T.simd_road()), ref, rtol=1e-10, atol=1e-8)


def test_forced_scalar_roads_match_too():
    code = "import tests.series.test_statistics_roads as t; assert t.T.simd_road() == 0; t.check_all()"
    env = dict(os.environ, ZEMBRA_SCALAR="1")
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    subprocess.run([sys.executable, "-c", code], env=env, cwd=root, check=True)
