"""pandas-style ranking of a float64 series."""
import numpy as np
import pandas as pd
import pytest

import zembra

nan = np.nan
rank = zembra.pandas_series_rank


@pytest.mark.parametrize("data,kwargs,expected", [
    ([3, 1, 2], {}, [3, 1, 2]),
    ([1, 2, 2, 3], {"method": "average"}, [1, 2.5, 2.5, 4]),
    ([1, 2, 2, 3], {"method": "min"}, [1, 2, 2, 4]),
    ([1, 2, 2, 3], {"method": "max"}, [1, 3, 3, 4]),
    ([1, 2, 2, 3], {"method": "first"}, [1, 2, 3, 4]),
    ([1, 2, 2, 3], {"method": "dense"}, [1, 2, 2, 3]),
    ([1, 2, 2, 3], {"method": "min", "ascending": False}, [4, 2, 2, 1]),
    ([nan, 1, nan, 2], {"na_option": "keep"}, [nan, 1, nan, 2]),
    ([nan, 1, nan, 2], {"na_option": "top"}, [1.5, 3, 1.5, 4]),
    ([nan, 1, nan, 2], {"na_option": "bottom"}, [3.5, 1, 3.5, 2]),
    ([nan, 5, nan, 7], {"method": "dense", "na_option": "top"}, [1, 3, 1, 4]),
    ([nan, 5, nan, 7], {"method": "dense", "na_option": "bottom"}, [3, 1, 3, 2]),
    ([nan, 5, nan, 7], {"method": "first", "na_option": "top"}, [1, 3, 2, 4]),
    ([0.0, 5e-16], {"method": "min"}, [1, 1]),
    ([0.0, 2e-15], {"method": "min"}, [1, 2]),
    ([np.inf, 1, np.inf], {}, [2.5, 1, 2.5]),
    ([np.inf, 1, np.inf], {"method": "min"}, [2, 1, 2]),
    ([np.inf, 1, np.inf], {"method": "dense"}, [2, 1, 2]),
    ([-np.inf, 1, -np.inf, np.inf], {"method": "max"}, [2, 3, 2, 4]),
    ([nan, nan], {"method": "bogus"}, [nan, nan]),
])
def test_case_table(data, kwargs, expected):
    out = rank(np.array(data, dtype=float), **kwargs)
    np.testing.assert_array_equal(out, expected)


def test_dense_bottom_counts_groups_in_increasing_order():
    # 0, 0.8e-15, 1.6e-15: increasing order makes two groups however the list is ranked.
    x = np.array([nan, 0.0, 0.8e-15, 1.6e-15])
    assert rank(x, "dense", False, "bottom")[0] == 3.0
    assert rank(x, "dense", True, "bottom")[0] == 3.0


@pytest.mark.parametrize("method", ["average", "min", "max", "first", "dense"])
@pytest.mark.parametrize("ascending", [True, False])
@pytest.mark.parametrize("na_option", ["keep", "top", "bottom"])
def test_against_pandas(method, ascending, na_option):
    rng = np.random.default_rng(5)
    x = rng.normal(size=1000)
    x[rng.choice(1000, 100, replace=False)] = nan
    ref = pd.Series(x).rank(method=method, ascending=ascending, na_option=na_option).to_numpy()
    if method == "dense" and na_option == "top":
        # Missing values take dense rank 1 and the first group of values k + 1 (pandas: 2).
        ref = np.where(np.isnan(x), 1.0, ref + 99)
    np.testing.assert_array_equal(rank(x, method, ascending, na_option), ref)


def test_large_ties_against_pandas():
    x = np.random.default_rng(6).integers(0, 50, 5000).astype(float)
    for method in ("average", "min", "max", "first", "dense"):
        ref = pd.Series(x).rank(method=method).to_numpy()
        np.testing.assert_array_equal(rank(x, method), ref)


def test_errors_and_defaults():
    x = np.array([2.0, nan, 1.0])
    with pytest.raises(ValueError, match="^不支持的na_option: Top$"):
        rank(x, na_option="Top")
    with pytest.raises(ValueError, match="^不支持的method: mean$"):
        rank(x, "mean")
    with pytest.raises(ValueError, match="^不支持的method: mean$"):
        rank(np.array([1.0]), "mean")
    assert rank(np.zeros(0), "x", True, "y").shape == (0,)
    np.testing.assert_array_equal(rank(x, None, None, None), rank(x))
    with pytest.raises(TypeError, match="argument 'ascending'"):
        rank(x, ascending=1)
    np.testing.assert_array_equal(rank(np.arange(10.0)[::-3]), [4, 3, 2, 1])
