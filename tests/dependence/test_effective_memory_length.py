"""Effective memory length and rolling information gain of a quantile-binarised series."""
import math

import numpy as np
import pytest

import zembra
from memory_child import call_under_limit, size_pattern

NAN = float("nan")
GAINS = [zembra.rolling_information_gain, zembra.rolling_information_gain_fast]


# ---------------------------------------------------------------------------------------------
# Slow transliteration
# ---------------------------------------------------------------------------------------------

def binarize(data, q):
    n = len(data)
    if n == 0:
        return []
    s = sorted(data, key=lambda v: (math.isnan(v), 0.0 if math.isnan(v) else v))
    q = 0.0 if math.isnan(q) else min(max(q, 0.0), 1.0)
    thr = s[min(int(math.floor(n * q)), n - 1)]
    return [1 if v > thr else 0 for v in data]


def marginal(b):
    m, c = len(b), sum(b)
    if c == 0 or c == m:
        return 0.0
    p = c / m
    return -p * math.log2(p) - (1.0 - p) * math.log2(1.0 - p)


def term(n0, n1, positions):
    tot = n0 + n1
    h2 = 0.0
    for c in (n0, n1):
        if c > 0:
            p = c / tot
            h2 -= p * math.log2(p)
    return (tot / positions) * h2


def cond_entropy(b, lag, sort_codes=False):
    m = len(b)
    if lag >= m:
        return 0.0
    k = min(lag, 32)
    counts = {}
    for t in range(k, m):
        code = 0
        for s in b[t - k:t]:
            code = code * 2 + s
        c = counts.setdefault(code, [0, 0])
        c[b[t]] += 1
    h = 0.0
    for code in (sorted(counts) if sort_codes else counts):
        h += term(*counts[code], m - k)
    return h


def gains(b, max_lag, fast=False):
    lags = min(max_lag, 32)
    h = marginal(b)
    if fast and lags >= len(b):
        return [h] * lags
    return [h - cond_entropy(b, l, fast) for l in range(1, lags + 1)]


def eml_rule(g, max_lag, ratio):
    if max_lag == 0:
        return 0.0
    top = 0.0
    for x in g:
        if x > top:
            top = x
    if not top > 0:
        return float(max_lag)
    for l, x in enumerate(g, 1):
        if x >= ratio * top:
            return float(l)
    return float(max_lag)


def ref_eml(data, w, L, ratio=0.9, q=0.5):
    n, v = len(data), w + L
    if n < v + 1:
        return 0.0
    b = binarize(list(data), q)[n - v:]
    return float(L) if v == 0 else eml_rule(gains(b, L), L, ratio)


def ref_rolling_eml(data, w, L, ratio=0.9, q=0.5, step=1):
    n, v = len(data), w + L
    out = np.zeros(n)
    if n < v + 1:
        return out
    b = binarize(list(data), q)
    for t in range(v, n, step):
        out[t] = 0.0 if v == 0 else eml_rule(gains(b[t - v:t], L), L, ratio)
    return out


def ref_gains(data, w, L, q=0.5, step=1, fast=False):
    n, v = len(data), w + L
    out = np.zeros((n, L))
    if n < v + 1:
        return out.ravel()
    b = binarize(list(data), q)
    for t in range(v, n, step):
        g = gains(b[t - v:t], L, fast)
        out[t, :len(g)] = g
    return out.ravel()


def volumes(n, seed):
    # Persistent regimes: a two-state chain of volume levels with noise.
    rng = np.random.default_rng(seed)
    state, out = 0, []
    for _ in range(n):
        if rng.random() < 0.15:
            state ^= 1
        out.append((1000 if state else 400) * rng.lognormal(0, 0.4))
    return np.array(out)


# ---------------------------------------------------------------------------------------------
# Worked cases
# ---------------------------------------------------------------------------------------------

def test_worked_example():
    d = np.array([1.0, 1.0, 2.0] * 11)
    assert zembra.calculate_effective_memory_length(d, 27, 3) == 2.0
    # the same span as the last row of a rolling call on one more value
    d2 = np.append(d, 1.0)
    want = [0.2286406616406964, 0.9182958340544896, 0.9182958340544896]
    for fn in GAINS:
        g = fn(d2, 27, 3).reshape(-1, 3)
        assert np.allclose(g[33], want, rtol=0, atol=1e-15) and not g[:30].any()
    assert 0.9182958340544896 - 20 / 29 == pytest.approx(want[0], abs=1e-15)
    assert zembra.rolling_effective_memory_length(d2, 27, 3)[33] == 2.0


@pytest.mark.parametrize("q,gain", [(0.25, 1.0), (0.5, 0.0)])
def test_alternating(q, gain):
    d = np.array([1.0, 2.0] * 30)
    for fn in GAINS:
        g = fn(d, 10, 4, q).reshape(-1, 4)
        assert np.array_equal(g[14:], np.full((len(d) - 14, 4), gain)) and not g[:14].any()
    assert zembra.calculate_effective_memory_length(d, 10, 4, 0.9, q) == (1.0 if gain else 4.0)


def test_constant_series():
    d = np.full(50, 3.0)
    assert zembra.calculate_effective_memory_length(d, 10, 5) == 5.0
    assert np.array_equal(zembra.rolling_effective_memory_length(d, 10, 5)[15:], np.full(35, 5.0))
    for fn in GAINS:
        assert not fn(d, 10, 5).any()


def test_too_little_data_and_one_row():
    d = volumes(20, 1)
    assert zembra.calculate_effective_memory_length(d, 15, 5) == 0.0
    assert np.array_equal(zembra.rolling_effective_memory_length(d, 15, 5), np.zeros(20))
    for fn in GAINS:
        assert np.array_equal(fn(d, 15, 5), np.zeros(100))
    d = volumes(21, 1)  # n = v + 1: one row, t = v, whose span leaves out the last value
    for fn in GAINS:
        g = fn(d, 15, 5).reshape(21, 5)
        assert not g[:20].any()
        np.testing.assert_allclose(g[20], ref_gains(d, 15, 5).reshape(21, 5)[20], rtol=0, atol=1e-12)
    r = zembra.rolling_effective_memory_length(d, 15, 5)
    assert not r[:20].any() and r[20] == ref_rolling_eml(d, 15, 5)[20] > 0


def test_lags_above_32():
    d = volumes(200, 2)
    for fn in GAINS:
        g = fn(d, 60, 40).reshape(200, 40)
        assert not g[:, 32:].any() and g[100:, :32].any()
        np.testing.assert_allclose(g, ref_gains(d, 60, 40, fast=fn is GAINS[1]).reshape(200, 40), rtol=0, atol=1e-12)
    e = zembra.calculate_effective_memory_length(d, 60, 40)
    assert 1 <= e <= 32
    assert zembra.calculate_effective_memory_length(np.ones(200), 60, 40) == 40.0


def test_ratio_and_quantile_clamps():
    d = volumes(300, 3)
    assert zembra.calculate_effective_memory_length(d, 100, 8, 1.5) == 8.0
    for low, high in [(-0.3, 0.0), (1.7, 1.0), (NAN, 0.0)]:
        assert zembra.calculate_effective_memory_length(d, 100, 8, 0.9, low) == \
            zembra.calculate_effective_memory_length(d, 100, 8, 0.9, high) == ref_eml(d, 100, 8, 0.9, high)
        for fn in GAINS:
            assert np.array_equal(fn(d, 100, 8, low), fn(d, 100, 8, high))
    assert not zembra.rolling_information_gain(d, 100, 8, 1.7).any()  # quantile 1: all zeros


def test_max_lag_zero():
    d = volumes(50, 4)
    assert zembra.calculate_effective_memory_length(d, 10, 0) == 0.0
    assert not zembra.rolling_effective_memory_length(d, 10, 0).any()
    for fn in GAINS:
        out = fn(d, 10, 0)
        assert out.shape == (0,) and out.dtype == np.float64


# ---------------------------------------------------------------------------------------------
# The four functions against the transliteration
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("w,L,q,step,ratio", [
    (20, 3, 0.5, 1, 0.9), (30, 6, 0.3, 2, 0.5), (10, 12, 0.8, 3, 0.99), (40, 1, 0.5, 5, 0.9), (2, 33, 0.5, 7, 0.9),
])
def test_against_transliteration(w, L, q, step, ratio):
    d = volumes(160, w + L)
    d[::17] = d[3]  # ties at many values
    assert zembra.calculate_effective_memory_length(d, w, L, ratio, q) == ref_eml(d, w, L, ratio, q)
    assert np.array_equal(zembra.rolling_effective_memory_length(d, w, L, ratio, q, step),
                          ref_rolling_eml(d, w, L, ratio, q, step))
    # The plain sums run in the transliteration's order (first appearance), so its gains agree to
    # the bit; the fast variant keeps an exact running sum per lag, equal up to rounding.
    assert np.array_equal(zembra.rolling_information_gain(d, w, L, q, step), ref_gains(d, w, L, q, step))
    np.testing.assert_allclose(zembra.rolling_information_gain_fast(d, w, L, q, step),
                               ref_gains(d, w, L, q, step, fast=True), rtol=0, atol=1e-12)


@pytest.mark.parametrize("w,L", [(200, 32), (64, 20), (3, 10), (1, 32)])
def test_fast_equals_plain(w, L):
    d = np.random.default_rng(w + L).lognormal(0, 1, 1500)
    np.testing.assert_allclose(zembra.rolling_information_gain_fast(d, w, L), zembra.rolling_information_gain(d, w, L),
                               rtol=0, atol=1e-12)


def test_fast_differs_only_for_empty_window():
    # window_size 0 and max_lag <= 32: the fast variant takes every conditional entropy as 0.
    d = volumes(40, 5)
    plain = zembra.rolling_information_gain(d, 0, 4).reshape(40, 4)
    fast = zembra.rolling_information_gain_fast(d, 0, 4).reshape(40, 4)
    np.testing.assert_allclose(plain, ref_gains(d, 0, 4).reshape(40, 4), rtol=0, atol=1e-12)
    np.testing.assert_allclose(fast, ref_gains(d, 0, 4, fast=True).reshape(40, 4), rtol=0, atol=1e-12)
    assert np.array_equal(fast[4:], np.repeat(fast[4:, :1], 4, axis=1))
    assert not np.allclose(plain, fast)


def test_fast_max_lag_32_bounded():
    # Direct count arrays for lag 32 would need 2^33 counts per window.
    d = volumes(400, 6)
    np.testing.assert_allclose(zembra.rolling_information_gain_fast(d, 200, 32, 0.5, 3),
                               ref_gains(d, 200, 32, step=3, fast=True), rtol=0, atol=1e-12)


# ---------------------------------------------------------------------------------------------
# NaN, saturation, arguments and errors
# ---------------------------------------------------------------------------------------------

def test_nan_data():
    d = volumes(120, 7)
    d[::5] = NAN
    # NaN sorts after every number and binarises to 0
    assert zembra.calculate_effective_memory_length(d, 30, 4) == ref_eml(d, 30, 4)
    for fn, fast in zip(GAINS, (False, True)):
        np.testing.assert_allclose(fn(d, 30, 4), ref_gains(d, 30, 4, fast=fast), rtol=0, atol=1e-12)
    # a threshold landing on NaN: every value binarises to 0
    for fn in GAINS:
        assert not fn(d, 30, 4, 0.9).any()
    assert zembra.calculate_effective_memory_length(d, 30, 4, 0.9, 0.95) == 4.0


def test_saturated_span():
    d = volumes(30, 8)
    big = 2**64 - 1
    assert zembra.calculate_effective_memory_length(d, big, 5) == 0.0
    assert not zembra.rolling_effective_memory_length(d, big, 5).any()
    for fn in GAINS:
        assert np.array_equal(fn(d, big, 5), np.zeros(150))
        with pytest.raises(MemoryError):
            fn(d, 3, 2**62)  # 30 x 2^62 values cannot exist
        with pytest.raises(MemoryError):
            fn(d, 3, 2**40)  # addressable, but far beyond this machine's memory


def test_errors():
    d = volumes(40, 9)
    all_fns = [zembra.calculate_effective_memory_length, zembra.rolling_effective_memory_length] + GAINS
    for fn in all_fns:
        with pytest.raises(TypeError, match="^The given array is not contiguous$"):
            fn(d[::2], 5, 2)
        with pytest.raises(OverflowError):
            fn(d, -1, 2)
        with pytest.raises(TypeError, match="argument 'quantile'"):
            fn(d, 5, 2, quantile=None)
    with pytest.raises(TypeError, match="argument 'threshold_ratio'"):
        zembra.calculate_effective_memory_length(d, 5, 2, None)
    for fn in all_fns[1:]:
        for data in (d, d[:3]):  # also when the data are too short
            with pytest.raises(ValueError, match="^step必须大于0$"):
                fn(data, 5, 2, step=0)
        with pytest.raises(TypeError, match="^The given array is not contiguous$"):
            fn(d[::2], 5, 2, step=0)  # contiguity first
        with pytest.raises(TypeError, match="argument 'step'"):
            fn(d, 5, 2, step=None)
    assert zembra.rolling_information_gain.__text_signature__ == "(data, window_size, max_lag, quantile=..., step=...)"


@pytest.mark.parametrize("name", ["rolling_information_gain", "rolling_information_gain_fast"])
def test_gain_matrix_beyond_the_memory_left_is_refused_first(name):
    # 1,000 x 10^6 gains (7.5 GiB): within the machine, beyond the 256 MiB left to the child.
    out, grown_kib = call_under_limit("np.random.default_rng(0).random(1000)", f"zembra.{name}(x, 50, 10**6)")
    assert size_pattern(name).fullmatch(out), out
    assert "无法分配 1000 x 1000000 的结果（max_lag = 1000000）：需要 7.5 GiB" in out, out
    assert grown_kib < 64 * 1024
