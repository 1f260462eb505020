"""Per-date factor groups and per-date rank correlations of factor and return."""
import inspect
import json
import math
import os
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.stats

import zembra

NAN = np.nan
group = zembra.factor_grouping
corr = zembra.factor_correlation_by_date


def i64(x):
    return np.array(x, dtype=np.int64)


def f64(x):
    return np.array(x, dtype=float)


def panel(n_dates=40, n_stocks=57, seed=0, nan=0.05):
    rng = np.random.default_rng(seed)
    dates = np.repeat(20240100 + np.arange(n_dates), n_stocks)
    fac = np.round(rng.normal(0, 1, dates.size), 1)  # ties
    ret = np.round(rng.normal(0, 0.02, dates.size), 3)
    fac[rng.random(dates.size) < nan] = NAN
    ret[rng.random(dates.size) < nan] = NAN
    order = rng.permutation(dates.size)
    return dates[order], ret[order], fac[order]


# ---------------------------------------------------------------------------------------------
# factor_grouping
# ---------------------------------------------------------------------------------------------

def pandas_groups(dates, fac, G):
    df = pd.DataFrame({"d": dates, "f": fac})
    p = df.groupby("d")["f"].rank(method="first") - 1  # stable order of the date's valid rows
    c = df.groupby("d")["f"].transform("count")
    if G == 0:
        return np.where(np.isnan(fac), 0, 0)
    size = np.maximum(1, np.floor(c / G + 0.5))  # halves away from zero (c / G >= 0)
    lab = np.where(p < G * size, p // size + 1, G)
    return np.where(np.isnan(fac), 0, lab).astype(np.int32)


@pytest.mark.parametrize("G", [1, 3, 10, 57, 100])
def test_grouping_matches_pandas(G):
    d, _, f = panel()
    got = group(d, f, G)
    assert got.dtype == np.int32
    np.testing.assert_array_equal(got, pandas_groups(d, f, G))


@pytest.mark.parametrize("dates, fac, G, expected", [
    ([1, 1, 1], [3.0, 1.0, 2.0], 3, [3, 1, 2]),
    ([1, 1, 1], [0.5, NAN, 0.1], 2, [2, 0, 1]),
    ([1, 2, 1, 2], [1.0, 9.0, 2.0, 8.0], 2, [1, 2, 2, 1]),
    ([7, 7, 7, 7], [1.0, 1.0, 1.0, 1.0], 2, [1, 1, 2, 2]),
    ([1, 1, 1], [1.0, 2.0, 3.0], 10, [1, 2, 3]),
    ([1, 1, 1], [1.0, 2.0, 3.0], 0, [0, 0, 0]),
    ([1] * 5, [5.0, 4, 3, 2, 1], 2, [2, 2, 1, 1, 1]),  # round(2.5) = 3: groups of 3, 2
    ([], [], 10, []),
])
def test_grouping_cases(dates, fac, G, expected):
    np.testing.assert_array_equal(group(i64(dates), f64(fac), G), expected)


def test_grouping_sizes_from_the_rule():
    f = np.arange(25.0)
    g = group(np.zeros(25, np.int64), f, 10)  # size 3: groups 1..8 of 3, 9 of 1, 10 empty
    assert np.bincount(g).tolist() == [0] + [3] * 8 + [1]
    g = group(np.zeros(14, np.int64), np.arange(14.0), 10)  # size 1: group 10 takes 5
    assert np.bincount(g).tolist() == [0] + [1] * 9 + [5]


def test_grouping_huge_group_counts():
    f = np.arange(5.0)
    np.testing.assert_array_equal(group(np.zeros(5, np.int64), f, 2**64 - 1), [1, 2, 3, 4, 5])
    np.testing.assert_array_equal(group(np.zeros(5, np.int64), f, 2**63), [1, 2, 3, 4, 5])
    with pytest.raises(OverflowError):
        group(np.zeros(5, np.int64), f, 2**64)
    with pytest.raises(OverflowError):
        group(np.zeros(5, np.int64), f, -1)


_CHILD = """
import json, sys, numpy as np, zembra
sys.path.insert(0, {here!r})
from test_factor_groups import panel
d, _, f = panel(300, 41, seed=5)
print(json.dumps([zembra.factor_grouping(d, f, 7).tolist(), zembra.factor_correlation_by_date(d, _, f)[1].tolist()]))
"""


def test_results_do_not_depend_on_pool_size():
    here = os.path.dirname(os.path.abspath(__file__))
    outs = []
    for threads in ("1", "4"):
        env = dict(os.environ, ZEMBRA_NUM_THREADS=threads)
        r = subprocess.run([sys.executable, "-c", _CHILD.format(here=here)], env=env, capture_output=True, text=True,
                           timeout=120, check=True)
        outs.append(json.loads(r.stdout))
    assert outs[0][0] == outs[1][0]
    assert outs[0][1] == outs[1][1] or np.allclose(outs[0][1], outs[1][1], equal_nan=True)


@pytest.mark.parametrize("fn, arrays, message", [
    (group, (i64([1, 2]), f64([1.0])), "^dates and factors must have the same length$"),
    (corr, (i64([1, 2]), f64([1.0, 2.0]), f64([1.0])), "^dates, ret, and fac must have the same length$"),
    (corr, (i64([1]), f64([1.0, 2.0]), f64([1.0, 2.0])), "^dates, ret, and fac must have the same length$"),
])
def test_length_messages(fn, arrays, message):
    with pytest.raises(ValueError, match=message):
        fn(*arrays)


def test_contiguity_messages():
    d, r, f = i64(np.arange(10)), f64(np.arange(10)), f64(np.arange(10))
    for args in ((d[::2], f[:5]), (d[:5], f[::2]), (d[::-1], f)):
        with pytest.raises(TypeError, match="^The given array is not contiguous$"):
            group(*args)
    for args in ((d[::-1], r[:5], f[:5]), (d, r[::-1], f), (d, r, f[::-1])):
        with pytest.raises(TypeError, match="^The given array is not contiguous$"):
            corr(*args)
    # contiguity comes before the lengths
    with pytest.raises(TypeError, match="contiguous"):
        corr(d[::2], r, f)


def test_conversions():
    with pytest.raises(TypeError, match="argument 'dates'"):
        group(np.arange(3.0), f64([1, 2, 3]))
    with pytest.raises(TypeError, match="argument 'factors'"):
        group(i64([1, 2, 3]), [1.0, 2.0, 3.0])
    with pytest.raises(TypeError, match="argument 'groups_num'"):
        group(i64([1]), f64([1.0]), 2.0)
    with pytest.raises(TypeError, match="argument 'groups_num'"):
        group(i64([1]), f64([1.0]), None)
    with pytest.raises(TypeError, match="argument 'fac'"):
        corr(i64([1]), f64([1.0]), np.ones((1, 1)))
    assert list(inspect.signature(group).parameters) == ["dates", "factors", "groups_num"]
    assert list(inspect.signature(corr).parameters) == ["dates", "ret", "fac"]
    assert "按日期对因子值进行分组" in group.__doc__ and "按日期计算ret和fac的分组相关系数" in corr.__doc__


# ---------------------------------------------------------------------------------------------
# factor_correlation_by_date
# ---------------------------------------------------------------------------------------------

def spearman(r, f):
    if len(r) < 2:
        return NAN
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # constant input: scipy warns and gives NaN
        return scipy.stats.spearmanr(r, f).statistic


def test_correlation_matches_scipy_per_date():
    d, r, f = panel(60, 31, seed=2)
    ud, full, low, high = corr(d, r, f)
    assert ud.dtype == np.int64 and full.dtype == np.float64
    ok = ~(np.isnan(r) | np.isnan(f))
    assert ud.tolist() == sorted(set(d[ok].tolist()))
    for k, date in enumerate(ud):
        m = ok & (d == date)
        rr, ff = r[m], f[m]
        med = np.median(ff)
        for got, sel in ((full[k], np.ones(len(ff), bool)), (low[k], ff < med), (high[k], ff > med)):
            want = spearman(rr[sel], ff[sel])
            if math.isnan(want):
                assert math.isnan(got)
            else:
                assert got == pytest.approx(want, abs=1e-12)


@pytest.mark.parametrize("ret, fac, expected", [
    ([1, 2, 3, 4], [10, 20, 30, 40], [1, 1, 1]),
    ([3, 2, 1], [1, 2, 3], [-1, NAN, NAN]),
    ([1, 2, 3], [5, 5, 5], [NAN, NAN, NAN]),
    ([1.0], [2.0], [NAN, NAN, NAN]),
    ([1, 2, NAN, 4], [1, NAN, 3, 2], [1, NAN, NAN]),  # usable pairs (1, 1) and (4, 2)
])
def test_correlation_cases(ret, fac, expected):
    ud, full, low, high = corr(i64([5] * len(ret)), f64(ret), f64(fac))
    assert ud.tolist() == [5]
    np.testing.assert_allclose([full[0], low[0], high[0]], expected, atol=1e-15)


def test_correlation_dates_and_empties():
    out = corr(i64([]), f64([]), f64([]))
    assert [a.shape for a in out] == [(0,)] * 4 and out[0].dtype == np.int64
    ud, full, _, _ = corr(i64([3, 1, 2, 1, 3, 9]), f64([1, 2, 3, 4, 2, NAN]), f64([1, 2, 3, 1, 5, 1]))
    assert ud.tolist() == [1, 2, 3]  # date 9 has no usable row
    np.testing.assert_allclose(full, [-1, NAN, 1])


def test_average_ranks_of_ties():
    # fac [1, 1, 2] ranks [1.5, 1.5, 3]: against ret ranks [1, 2, 3] the correlation is sqrt(3)/2.
    _, full, _, _ = corr(i64([1, 1, 1]), f64([1, 2, 3]), f64([1, 1, 2]))
    assert full[0] == pytest.approx(math.sqrt(3) / 2, abs=1e-15)
