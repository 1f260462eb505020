"""Row-wise ranking of 2-D arrays against pandas DataFrame.rank(axis=1)."""
import inspect

import numpy as np
import pandas as pd
import pytest

import zembra

NAN = np.nan
METHODS = ["average", "min", "max", "first", "dense"]
rank = zembra.rank_axis1


@pytest.fixture(scope="module")
def tied():
    rng = np.random.default_rng(0)
    x = rng.integers(0, 6, (60, 23)).astype(float)
    x[rng.random(x.shape) < 0.15] = NAN
    x[3] = NAN  # a NaN-only row
    x[4, :] = 2.0  # one tie group
    return x


@pytest.mark.parametrize("na_option", ["keep", "top", "bottom"])
@pytest.mark.parametrize("ascending", [True, False])
@pytest.mark.parametrize("method", METHODS)
def test_matches_pandas(tied, method, ascending, na_option):
    got = rank(tied, method, ascending, na_option)
    want = pd.DataFrame(tied).rank(axis=1, method=method, ascending=ascending, na_option=na_option).to_numpy()
    rows = np.ones(len(tied), bool)
    if method == "dense" and na_option != "keep":
        # The valid ranks start after the NaN count here (pandas gives the NaNs one rank only).
        rows = ~np.isnan(tied).any(axis=1)
    np.testing.assert_array_equal(got[rows], want[rows])


@pytest.mark.parametrize("ascending", [True, False])
@pytest.mark.parametrize("cols", [1, 2, 19, 21, 300, 5000])
def test_first_is_the_stable_order_of_the_values(cols, ascending):
    # Ties of every kind: repeated values, -0.0 beside 0.0, infinities, subnormals, huge values.
    rng = np.random.default_rng(cols)
    pool = np.array([0.0, -0.0, np.inf, -np.inf, 5e-324, -5e-324, 1e300, -1e300, 1.0, 1.0 + 2**-52, -2.5, 3.0])
    x = rng.choice(pool, (40, cols))
    x[rng.random(x.shape) < 0.1] = NAN
    got = rank(x, "first", ascending, "keep")
    for row, g in zip(x, got):
        ok = ~np.isnan(row)
        v = row[ok]
        order = np.argsort(v if ascending else -v, kind="stable")
        want = np.full(len(row), NAN)
        want[np.flatnonzero(ok)[order]] = np.arange(1, len(v) + 1)
        np.testing.assert_array_equal(g, want)


@pytest.mark.parametrize("row, kw, expected", [
    ([3, 1, 4, 2], {}, [3, 1, 4, 2]),
    ([1, 1, 2], {"method": "average"}, [1.5, 1.5, 3]),
    ([1, 1, 2], {"method": "min"}, [1, 1, 3]),
    ([1, 1, 2], {"method": "max"}, [2, 2, 3]),
    ([1, 1, 2], {"method": "first"}, [1, 2, 3]),
    ([1, 1, 2], {"method": "dense"}, [1, 1, 2]),
    ([1e-16, 0, 5], {"method": "average"}, [1.5, 1.5, 3]),
    ([1e-16, 0, 5], {"method": "first"}, [2, 1, 3]),
    ([2, 2, 1, 2], {"method": "first", "ascending": False}, [1, 2, 4, 3]),
    ([NAN, 5, NAN, 7], {"na_option": "keep"}, [NAN, 1, NAN, 2]),
    ([NAN, 5, NAN, 7], {"na_option": "top", "method": "min"}, [1, 3, 1, 4]),
    ([NAN, 5, NAN, 7], {"na_option": "top", "method": "first"}, [1, 3, 2, 4]),
    ([NAN, 5, NAN, 7], {"na_option": "bottom", "method": "average"}, [3.5, 1, 3.5, 2]),
    ([NAN, 5, NAN, 7], {"na_option": "top", "method": "dense"}, [1, 3, 1, 4]),
    ([NAN, 5, NAN, 5, 7], {"na_option": "bottom", "method": "dense"}, [3, 1, 3, 1, 2]),
    ([NAN, NAN], {"na_option": "bottom", "method": "dense"}, [1, 1]),
    ([0.0, 1e-15 * 0.6, 1e-15 * 1.2], {"method": "min"}, [1, 1, 3]),  # ties compare with the group's first
])
def test_hand_cases(row, kw, expected):
    np.testing.assert_array_equal(rank(np.array([row], float), **kw), [expected])


def test_strided_and_reversed_views(tied):
    big = np.repeat(np.repeat(tied, 2, axis=0), 3, axis=1)
    for view in (big[::2, ::3], big[::-2, ::-3], tied.T.copy().T, tied[:, ::-1]):
        for method in ("average", "first"):
            np.testing.assert_array_equal(rank(view, method, False, "bottom"),
                                          rank(np.ascontiguousarray(view), method, False, "bottom"))


def test_shapes():
    assert rank(np.empty((3, 0))).shape == (3, 0)
    assert rank(np.empty((0, 4))).shape == (0, 4)


def test_option_checks_and_their_points():
    x = np.array([[1.0, NAN]])
    with pytest.raises(ValueError, match="^不支持的method: best$"):
        rank(x, "best")
    with pytest.raises(ValueError, match="^不支持的na_option: middle$"):
        rank(x, "average", True, "middle")
    # na_option is checked before the ranks, for every row with a column
    with pytest.raises(ValueError, match="^不支持的na_option: middle$"):
        rank(np.array([[NAN]]), "best", True, "middle")
    # the method is only checked where a rank needs it
    assert rank(np.empty((0, 3)), "best", True, "middle").shape == (0, 3)
    assert rank(np.empty((2, 0)), "best", True, "middle").shape == (2, 0)
    assert np.isnan(rank(np.full((2, 3), NAN), "best", True, "keep")).all()
    with pytest.raises(ValueError, match="^不支持的method: best$"):
        rank(np.full((1, 3), NAN), "best", True, "top")
    # a failing later row gives no partial result
    with pytest.raises(ValueError, match="不支持的method"):
        rank(np.array([[NAN, NAN], [1.0, 2.0]]), "best")


def test_conversions():
    with pytest.raises(TypeError, match="argument 'ascending'"):
        rank(np.ones((2, 2)), "average", 1)
    with pytest.raises(TypeError, match="argument 'method'"):
        rank(np.ones((2, 2)), None)
    with pytest.raises(TypeError, match="argument 'data'"):
        rank(np.ones(3))
    with pytest.raises(TypeError, match="argument 'data'"):
        rank(np.ones((2, 2), np.float32))
    assert list(inspect.signature(rank).parameters) == ["data", "method", "ascending", "na_option"]
    assert "高性能的DataFrame rank函数，支持axis=1（沿行方向排名）" in rank.__doc__
    np.testing.assert_array_equal(rank(np.array([[2.0, 1.0]]), ascending=False, na_option="top", method="min"),
                                  [[1, 2]])
