"""Rolling volatility, coefficient of variation and quartile coefficient of variation."""
import math

import numpy as np
import pytest

import zembra

FUNCS = [zembra.rolling_volatility, zembra.rolling_cv, zembra.rolling_qcv]
nan = math.nan


def windows(p, lookback, interval):
    """(position, sampled prices) of every full window."""
    for i in range(lookback - 1, len(p)):
        s = i - lookback + 1
        yield i, p[s:i + 1:interval]


def qcv_rule(r):
    r = np.sort(r)
    m = len(r)
    med = r[m // 2] if m % 2 else (r[m // 2 - 1] + r[m // 2]) * 0.5
    g = abs(med)
    if g < np.finfo(float).eps:
        return nan
    a, b = m // 4, 3 * m // 4
    iqr = r[b] - r[a] if m % 4 else (r[b - 1] + r[b]) * 0.5 - (r[a - 1] + r[a]) * 0.5
    return iqr / g if iqr >= 0 else nan


@pytest.fixture(scope="module")
def walk():
    rng = np.random.default_rng(11)
    return 100.0 * np.exp(np.cumsum(rng.normal(0, 0.01, 2000)))


def test_hand_case_doubling():
    out = zembra.rolling_volatility(np.array([1.0, 2.0, 4.0]), 3, 1)
    assert np.isnan(out[:2]).all() and out[2] == 0.0


def test_random_walk_against_numpy(walk):
    vol = zembra.rolling_volatility(walk, 50, 3)
    cv = zembra.rolling_cv(walk, 50, 3)
    qcv = zembra.rolling_qcv(walk, 50, 3)
    assert np.isnan(vol[:49]).all() and np.isnan(cv[:49]).all() and np.isnan(qcv[:49]).all()
    for i, w in windows(walk, 50, 3):
        assert abs(vol[i] - np.std(np.diff(np.log(w)))) < 1e-12
        r = np.log(w[1:] / w[:-1])  # the returns as the functions form them
        assert abs(cv[i] - np.std(r) / abs(np.mean(r))) < 1e-12 * max(1.0, abs(cv[i]))
        ref = qcv_rule(r)
        assert (np.isnan(ref) and np.isnan(qcv[i])) or abs(qcv[i] - ref) < 1e-12 * max(1.0, abs(ref))


@pytest.mark.parametrize("lookback,interval", [(4, 1), (9, 2), (20, 4), (21, 4), (33, 8), (5, 4)])
def test_qcv_window_shapes(walk, lookback, interval):
    # Every residue of m modulo 4 and several sampling steps; the sorted windows are shared
    # between positions, so a long series checks that sharing.
    p = walk[:300]
    out = zembra.rolling_qcv(p, lookback, interval, 1)
    for i, w in windows(p, lookback, interval):
        ref = qcv_rule(np.log(w[1:] / w[:-1]))
        assert (np.isnan(ref) and np.isnan(out[i])) or abs(out[i] - ref) <= 1e-12 * max(1.0, abs(ref)), i


def test_short_series_all_nan():
    for f in FUNCS:
        out = f(np.array([1.0, 2.0, 3.0]), 5, 1)
        assert out.dtype == np.float64 and out.shape == (3,) and np.isnan(out).all()


@pytest.mark.parametrize("f", FUNCS)
def test_one_sample_per_window(f, walk):
    p = walk[:20]
    assert np.isnan(f(p, 5, 5)).all()  # default min_periods
    one = f(p, 5, 7, 1)
    assert np.isnan(one[:4]).all() and (one[4:] == 0.0).all()


def test_cv_constant_series_is_nan():
    assert np.isnan(zembra.rolling_cv(np.full(30, 7.0), 10, 1)).all()


def test_qcv_default_needs_two_returns(walk):
    p = walk[:30]
    # lookback 5, interval 3: two samples (one return) per window, below the default of 3.
    assert np.isnan(zembra.rolling_qcv(p, 5, 3)).all()
    assert np.isfinite(zembra.rolling_qcv(p, 7, 3)[6:]).all()


@pytest.mark.parametrize("bad", [0.0, -1.0, nan])
def test_missing_or_invalid_price_gives_nan(bad):
    p = np.array([1.0, 1.1, 1.3, 1.2, 1.4, 1.5, 1.45, 1.6])
    p[3] = bad
    for f in (zembra.rolling_volatility, zembra.rolling_cv):
        out = f(p, 3, 1)
        assert np.isnan(out[3:6]).all()  # windows holding position 3
        assert np.isfinite(out[6:]).all() and np.isfinite(out[2])


def test_zero_variance_is_zero():
    p = 2.0 ** np.arange(10)
    assert (zembra.rolling_volatility(p, 4, 1)[3:] == 0.0).all()
    assert (zembra.rolling_cv(p, 4, 1)[3:] == 0.0).all()


def test_min_periods_none_and_errors():
    p = np.linspace(1, 2, 12)
    for f in FUNCS:
        np.testing.assert_array_equal(f(p, 4, 1, None), f(p, 4, 1))
        with pytest.raises(OverflowError):
            f(p, 4, 1, -1)
        with pytest.raises(ValueError, match="interval"):
            f(p, 4, 0)
        with pytest.raises(TypeError, match="argument 'lookback'"):
            f(p, "4", 1)


@pytest.mark.parametrize("f", FUNCS)
def test_zero_lookback_or_min_periods_all_nan(f):
    p = np.linspace(1, 2, 12)
    assert np.isnan(f(p, 0, 1)).all()
    assert np.isnan(f(p, 4, 1, 0)).all()


@pytest.mark.parametrize("f", FUNCS)
def test_huge_interval_and_strided_input(f, walk):
    p = walk[:40]
    assert (f(p, 5, 2**64 - 1, 1)[4:] == 0.0).all()
    np.testing.assert_array_equal(f(walk[::-2], 10, 3), f(walk[::-2].copy(), 10, 3))
