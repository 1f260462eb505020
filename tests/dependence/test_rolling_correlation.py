"""Rolling correlation mean and skew over trailing windows of rows."""
import math

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import zembra

FUNCS = [zembra.rolling_correlation_mean, zembra.rolling_correlation_skew]
nan = np.nan
EPS = 2.220446049250313e-16


def window_matrix(w):
    """The window's correlation matrix written from the definition (None: not computable)."""
    L, n = w.shape
    if L < 2:
        return None
    usable = []
    for j in range(n):
        v = w[~np.isnan(w[:, j]), j]
        usable.append(len(v) >= 2 and np.sqrt(np.mean((v - v.mean()) ** 2)) > EPS)
    if sum(usable) < 2:
        return None
    out = np.full((n, n), nan)
    np.fill_diagonal(out, 1.0)
    for j in range(n):
        for k in range(j + 1, n):
            if not (usable[j] and usable[k]):
                continue
            both = ~np.isnan(w[:, j]) & ~np.isnan(w[:, k])
            if both.sum() < 2:
                continue
            x, y = w[both, j], w[both, k]
            dx, dy = x - x.mean(), y - y.mean()
            sxx, syy = (dx * dx).sum(), (dy * dy).sum()
            if abs(sxx) < EPS or abs(syy) < EPS:
                continue
            out[j, k] = out[k, j] = (dx * dy).sum() / (math.sqrt(sxx) * math.sqrt(syy))
    return out


def reference(data, window, min_periods=None, skew=False):
    min_periods = window if min_periods is None else min_periods
    res = []
    for i in range(data.shape[0]):
        start = max(0, i + 1 - window)
        mat = window_matrix(data[start:i + 1]) if i + 1 - start >= min_periods else None
        if mat is None:
            res.append(nan)
            continue
        v = mat[~np.isnan(mat)]
        if not skew:
            res.append(v.mean())
        elif len(v) < 3 or abs(np.mean((v - v.mean()) ** 2)) < EPS:
            res.append(nan)
        else:
            res.append(stats.skew(v, bias=False))
    return np.array(res)


@pytest.fixture(scope="module")
def panel():
    rng = np.random.default_rng(21)
    base = rng.standard_normal((160, 1))
    x = base * rng.uniform(0.2, 1.5, 6) + rng.standard_normal((160, 6))
    x[rng.random(x.shape) < 0.08] = nan
    x[40:58, 2] = nan  # a column unusable in some windows
    x[90:110, 4] = 3.0  # a column flat in some windows
    return x


@pytest.mark.parametrize("skew", [False, True])
@pytest.mark.parametrize("window, min_periods", [(12, None), (12, 5), (30, 1), (200, 40)])
def test_against_definition(panel, skew, window, min_periods):
    f = zembra.rolling_correlation_skew if skew else zembra.rolling_correlation_mean
    out = f(panel, window, min_periods)
    assert out.dtype == np.float64 and out.shape == (160,)
    np.testing.assert_allclose(out, reference(panel, window, min_periods, skew), rtol=0, atol=1e-12)


def test_mean_matches_the_pandas_loop_of_the_docstring():
    data = np.random.default_rng(0).standard_normal((200, 5))
    out = zembra.rolling_correlation_mean(data, 20)
    ref = [nan] * 19 + [np.nanmean(pd.DataFrame(data[i - 19:i + 1]).corr().to_numpy()) for i in range(19, 200)]
    np.testing.assert_allclose(out, ref, rtol=0, atol=1e-13, equal_nan=True)


def test_constant_column_and_perfect_anticorrelation_give_one_fifth():
    a = np.array([1.0, 2.0, 4.0, 7.0])
    data = np.column_stack([np.full(4, 5.0), a, -a])
    out = zembra.rolling_correlation_mean(data, 4)
    assert np.isnan(out[:3]).all()
    assert out[3] == pytest.approx(0.2, abs=1e-15)


def test_skew_of_two_columns_is_that_of_1_1_r_r():
    rng = np.random.default_rng(3)
    data = rng.standard_normal((10, 2))
    r = np.corrcoef(data, rowvar=False)[0, 1]
    out = zembra.rolling_correlation_skew(data, 10)
    assert out[9] == pytest.approx(stats.skew([1.0, 1.0, r, r], bias=False), abs=1e-12)
    line = np.column_stack([np.arange(10.0), 2 * np.arange(10.0) + 1])  # r = 1: all entries equal
    assert np.isnan(zembra.rolling_correlation_skew(line, 10)[9])
    np.testing.assert_allclose(zembra.rolling_correlation_mean(line, 10)[9], 1.0, rtol=0, atol=1e-15)


@pytest.mark.parametrize("f", FUNCS)
def test_short_windows_and_degenerate_inputs(f):
    data = np.random.default_rng(4).standard_normal((8, 3))
    assert np.isnan(f(data, 3, 1)[0])  # one row: no correlation
    assert not np.isnan(f(data, 3, 1)[1])
    assert np.isnan(f(data, 3, 4)).all()  # min_periods above window_size
    assert np.isnan(f(data[:, :1], 3)).all()  # one column
    out = f(np.empty((0, 3)), 5)
    assert out.dtype == np.float64 and out.shape == (0,)
    assert f(np.empty((6, 0)), 2).shape == (6,) and np.isnan(f(np.empty((6, 0)), 2)).all()


@pytest.mark.parametrize("f", FUNCS)
def test_same_bits_for_every_worker_count_and_layout(f, panel):
    base = f(panel, 15, 3)
    for w in (0, 1, 3, 64, None):
        assert f(panel, 15, 3, w).tobytes() == base.tobytes()
    assert f(np.asfortranarray(panel), 15, 3).tobytes() == base.tobytes()
    wide = np.zeros((160, 12))
    wide[:, ::2] = panel
    assert f(wide[:, ::2], 15, 3).tobytes() == base.tobytes()


@pytest.mark.parametrize("f", FUNCS)
def test_errors(f):
    x = np.ones((4, 2))
    with pytest.raises(ValueError) as e:
        f(x, 0)
    assert str(e.value) == "窗口大小必须大于0"
    with pytest.raises(ValueError) as e:
        f(x, 3, 0)
    assert str(e.value) == "最小周期数必须大于0"
    with pytest.raises(ValueError, match="窗口大小"):  # window_size is checked first
        f(x, 0, 0)
    with pytest.raises(OverflowError):
        f(x, -1)
    with pytest.raises(OverflowError):
        f(x, 3, 1, -1)
    with pytest.raises(TypeError, match="argument 'window_size'"):
        f(x, None)
    with pytest.raises(TypeError, match="argument 'data'"):
        f(np.ones(4), 2)
    with pytest.raises(TypeError, match="argument 'min_periods'"):
        f(x, 0, "1")  # conversion before the value checks


@pytest.mark.parametrize("f", FUNCS)
def test_huge_window_is_safe(f, panel):
    np.testing.assert_array_equal(f(panel, 2**63, 5), f(panel, 1000, 5))
