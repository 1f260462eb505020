"""The many-pair sweep of the correlation matrices against the one-pair loop it replaces for
NaN-free columns: bit for bit, on the vector road and (in a child process) on the forced scalar road."""
import os
import subprocess
import sys

import numpy as np
import pytest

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


def layouts(d):
    yield "C", d
    yield "F", np.asfortranarray(d)
    wide = np.zeros((d.shape[0], 2 * d.shape[1]))
    wide[:, ::2] = d
    yield "strided", wide[:, ::2]


def bits(a):
    return np.ascontiguousarray(a).view(np.uint64)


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


def test_sweep_matches_one_pair_loop_bitwise():
    check_all()


def test_forced_scalar_road_matches_too():
    code = "import tests.dependence.test_correlation_roads as t; t.check_all()"
    env = dict(os.environ, ZEMBRA_SCALAR="1")
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    subprocess.run([sys.executable, "-c", code], env=env, cwd=root, check=True)


def test_sweep_agrees_with_numpy():
    d = panel(500, 37, 5, False)
    for which in ("matrix", "matrix_v2"):
        np.testing.assert_allclose(T.correlation_matrix_roads(which, d, 0, True), np.corrcoef(d, rowvar=False),
                                   rtol=1e-12, atol=1e-12)
