"""The window road of the rolling correlation mean and skew (many column pairs in vector lanes)
against the one-pair loop it replaces: bit for bit, on the vector road and (in a child process) on
the forced scalar road."""
import numpy as np
import pytest
from roads import bits, layouts, run_with_scalar_roads

T = pytest.importorskip("_zembra_testing")

# (rows, columns, window, min_periods): one row, windows shorter than the data, column counts that
# leave a vector tail of every size, more than 32 columns (several lane groups).
SHAPES = [(0, 3, 4, 4), (1, 5, 3, 1), (2, 2, 2, 2), (9, 7, 4, 2), (30, 9, 6, 6), (40, 17, 11, 3),
          (25, 33, 8, 8), (20, 41, 25, 5), (15, 64, 7, 7)]


def panel(m, n, seed, holes):
    rng = np.random.default_rng(seed)
    d = rng.standard_normal((m, n)) * rng.uniform(0.1, 1e3, n) + rng.uniform(-1e3, 1e3, n)
    if holes and m > 4 and n > 6:
        d[rng.random(d.shape) < 0.08] = np.nan
        d[1, 2] = np.inf
        d[3, 4] = -np.inf
        d[:, 5] = 7.25  # constant column: unusable
        d[2:, 6] = d[2:, 0] * -2.0 + 1.0  # exactly related to column 0 past row 1
    return d


def check_all():
    for m, n, w, mp in SHAPES:
        for holes in (False, True):
            d0 = panel(m, n, m * 31 + n, holes)
            for name, d in layouts(d0):
                for which in ("mean", "skew"):
                    old = T.rolling_correlation_roads(which, d, w, mp, 1, -1)
                    for road, workers in ((2, 1), (2, 3), (1, 1), (0, 3)):
                        new = T.rolling_correlation_roads(which, d, w, mp, workers, road)
                        assert np.array_equal(bits(new), bits(old)), (m, n, w, holes, name, which, road, workers)


def test_window_road_matches_one_pair_loop_bitwise():
    check_all()


def test_forced_scalar_road_matches_too():
    code = "import tests.dependence.test_rolling_correlation_roads as t; t.check_all()"
    run_with_scalar_roads(code)
