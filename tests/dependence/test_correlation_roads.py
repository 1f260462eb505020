"""The many-pair sweep (NaN-free columns) and the pairwise lanes (columns with NaN) of the
correlation matrices against the one-pair loop they replace: bit for bit, on the vector roads and
(in a child process) on the forced scalar road."""
import numpy as np
import pytest
from roads import bits, layouts, run_with_scalar_roads

T = pytest.importorskip("_zembra_testing")

SHAPES = [(1, 5), (2, 3), (3, 2), (63, 7), (64, 9), (65, 17), (130, 33), (257, 41)]


def panel(m, n, seed, holes):
    rng = np.random.default_rng(seed)
    d = rng.standard_normal((m, n)) * rng.uniform(0.1, 1e3, n) + rng.uniform(-1e3, 1e3, n)
    if holes and m > 2 and n > 5:
        d[1, 2] = np.nan
        d[0, 3] = np.inf
        d[2, 4] = -np.inf
        d[:, 5] = 7.25  # constant column: r is NaN
    return d


def check_all():
    for m, n in SHAPES:
        for holes in (False, True):
            d0 = panel(m, n, m * 31 + n, holes)
            for name, d in layouts(d0):
                for which in ("matrix", "matrix_v2"):
                    for workers in (1, 3):
                        new = T.correlation_matrix_roads(which, d, workers, True)
                        old = T.correlation_matrix_roads(which, d, workers, False)
                        assert np.array_equal(bits(new), bits(old)), (m, n, holes, name, which, workers)


# (rows, columns, min_periods): blocks of 64 and chunks of 1024 common rows with a partial tail,
# exactly one full block, lane tails of every size, pairs below min_periods.
HOLED = [(2, 3, 1), (40, 9, 1), (64, 17, 1), (131, 11, 100), (300, 23, 1), (1100, 13, 1), (2100, 6, 1000)]


def holed_panel(m, n, seed):
    rng = np.random.default_rng(seed)
    d = rng.standard_normal((m, n)) * rng.uniform(0.1, 1e3, n) + rng.uniform(-1e3, 1e3, n)
    d[rng.random(d.shape) < 0.05] = np.nan
    if n > 5 and m > 4:
        d[0, 1] = np.inf
        d[1, 2] = -np.inf
        d[:, 3] = 7.25  # constant: r is NaN
        d[1:, 4] = np.nan  # one value: below every min_periods of two or more
        d[::2, 5] = np.nan
    if n > 8:
        d[:, 8] = d[:, 0]  # complete or not with column 0 alike; no NaN in column 7
        d[:, 7] = rng.standard_normal(m)
    return d


def check_holed():
    for m, n, mp in HOLED:
        d0 = holed_panel(m, n, m + n)
        for name, d in layouts(d0):
            for which in ("matrix", "matrix_v2"):
                old = T.correlation_matrix_roads(which, d, 1, False, mp)
                for road, workers in ((2, 1), (2, 3), (1, 2)):
                    new = T.correlation_matrix_roads(which, d, workers, True, mp, road)
                    assert np.array_equal(bits(new), bits(old)), (m, n, mp, name, which, road, workers)


def test_pairwise_lanes_match_one_pair_loop_bitwise():
    check_holed()


def test_sweep_matches_one_pair_loop_bitwise():
    check_all()


def test_forced_scalar_road_matches_too():
    code = "import tests.dependence.test_correlation_roads as t; t.check_all(); t.check_holed()"
    run_with_scalar_roads(code)


def test_pairwise_lanes_agree_with_pandas():
    import pandas as pd
    d = holed_panel(500, 21, 9)
    d[np.isinf(d)] = 3.0  # the two forms keep infinite values, pandas does not
    ref = pd.DataFrame(d).corr().to_numpy().copy()
    np.fill_diagonal(ref, 1.0)  # the diagonal is 1.0 even for a flat column
    for which in ("matrix", "matrix_v2"):
        np.testing.assert_allclose(T.correlation_matrix_roads(which, d, 0, True), ref, rtol=1e-10, atol=1e-12)


def test_sweep_agrees_with_numpy():
    d = panel(500, 37, 5, False)
    for which in ("matrix", "matrix_v2"):
        np.testing.assert_allclose(T.correlation_matrix_roads(which, d, 0, True), np.corrcoef(d, rowvar=False),
                                   rtol=1e-12, atol=1e-12)
