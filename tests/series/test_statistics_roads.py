"""The lane roads of the series statistics kernels against the one-at-a-time twins they replace:
bit for bit (uint64 views, NaN payloads included), on every vector road the processor has and, in
a child process, with ZEMBRA_SCALAR=1."""
import numpy as np
import pytest
import scipy.fft

import zembra
from roads import bits, layouts, run_with_scalar_roads

T = pytest.importorskip("_zembra_testing")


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


# Quiet NaN with payloads of either sign and a signalling NaN: where two meet in one operation
# the result keeps one of them, so these pin the operand order too.
PAYLOADS = np.array([0x7FF8000000000123, 0xFFF8000000000456, 0x7FF0000000000789], dtype=np.uint64).view(float)
ODD_VECTORS = [(np.nan, 1, 2), (np.inf, 0, 1), (PAYLOADS[0], PAYLOADS[1], 0), (0, 0, 0), (-np.inf, PAYLOADS[1], 3),
               (PAYLOADS[2], np.nan, np.inf), (np.inf, np.inf, 0), (1e-170, 0, 0), (np.nan, np.inf, 0), (-0.0, 0, 0)]


def coordinates(n, seed, holes):
    rng = np.random.default_rng(seed)
    a, b, c = (rng.normal(size=2 * n) for _ in range(3))
    if holes:
        for k, v in enumerate(ODD_VECTORS):
            if 2 * k + 1 < 2 * n:
                a[2 * k + 1], b[2 * k + 1], c[2 * k + 1] = v
    return a, b, c


def check_similarity():
    for n in (0, 1, 3, 4, 7, 8, 9, 17, 33, 70):
        for holes in (False, True):
            a, b, c = coordinates(n, n + 3, holes)
            for name, cut in (("contiguous", slice(0, n)), ("strided", slice(1, 2 * n, 2))):
                v = (a[cut], b[cut], c[cut])
                P0, C0 = T.similarity_roads(*v, 0)
                for road in roads():
                    P, C = T.similarity_roads(*v, road)
                    assert same_bits(P, P0) and same_bits(C, C0), (n, holes, name, road)
                P1, C1 = zembra.vector_similarity_matrices(*v)
                assert same_bits(P1, P0) and same_bits(C1, C0), (n, holes, name)
                assert same_bits(zembra.cosine_similarity_matrix(*v), C0), (n, holes, name)


def check_difference():
    avx2 = T.cpu_has_avx2()
    for n in (1, 3, 4, 5, 8, 255, 257, 300):
        for holes in (False, True):
            x = coordinates(n, n, holes)[0][:n].copy()
            twin = T.difference_kernel(x, True, avx2)  # the 256 x 256 tile walk
            assert same_bits(zembra.difference_matrix_memory_efficient(x), twin), (n, holes)


def check_all():
    check_rolling()
    check_dct()
    check_similarity()
    check_difference()


def test_rolling_variation_roads_match_bitwise():
    check_rolling()


def test_dct_columns_roads_match_bitwise():
    check_dct()


def test_dct_lane_road_agrees_with_scipy():
    d = matrix(240, 50, 9, False)
    ref = scipy.fft.dct(d, type=2, axis=0)[:20] / 2
    np.testing.assert_allclose(T.dct_columns_roads(d, 20, T.simd_road()), ref, rtol=1e-10, atol=1e-8)


def test_similarity_roads_match_bitwise():
    check_similarity()


def test_similarity_row_road_agrees_with_numpy():
    a, b, c = coordinates(50, 1, False)
    V = np.stack([a, b, c], axis=1)
    norms = np.linalg.norm(V, axis=1)
    P, C = T.similarity_roads(a, b, c, T.simd_road())
    np.testing.assert_allclose(P, np.outer(norms, norms), rtol=1e-14)
    np.testing.assert_allclose(C, (V @ V.T) / np.outer(norms, norms), rtol=1e-12, atol=1e-15)


def test_difference_row_walk_matches_tiles_bitwise():
    check_difference()


def test_forced_scalar_roads_match_too():
    code = "import tests.series.test_statistics_roads as t; assert t.T.simd_road() == 0; t.check_all()"
    run_with_scalar_roads(code)
