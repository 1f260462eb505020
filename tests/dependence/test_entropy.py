"""Shannon entropies of float values (ten-digit text keys), integers and equal-width or
equal-frequency bins, per array, per column or per row."""
import math

import numpy as np
import pytest
import scipy.stats

import zembra

NAN = float("nan")
LN2 = math.log(2)
EPS = 2.220446049250313e-16


# ---------------------------------------------------------------------------------------------
# References: keys and bins written from the definitions, entropies by scipy
# ---------------------------------------------------------------------------------------------

def text_key(x):
    return "NaN" if math.isnan(x) else f"{x:.10f}"


def entropy_of_keys(keys):
    keys = list(keys)
    if not keys:
        return 0.0
    _, counts = np.unique(np.array(keys, dtype=object).astype(str), return_counts=True)
    return float(scipy.stats.entropy(counts))


def ew_bins(v, nb):
    v = [float(x) for x in v]
    ok = [x for x in v if not math.isnan(x)]
    if len(ok) < 2:
        return [0] * len(v)
    lo, hi = min(ok), max(ok)
    if abs(hi - lo) < EPS:
        return [0] * len(v)
    width = (hi - lo) / nb
    return [nb if math.isnan(x) else min(int(math.floor((x - lo) / width)), nb - 1) for x in v]


def ef_bins(v, nb):
    v = np.asarray(v, dtype=float)
    pos = np.flatnonzero(~np.isnan(v))
    bins = [nb] * len(v) if len(pos) else [0] * len(v)
    m = len(pos)
    order = pos[np.argsort(v[pos], kind="stable")]
    for k, p in enumerate(order):
        bins[p] = min(int(math.floor(k / (m / nb))), nb - 1)
    return bins


def ref_binned(v, nb, method="equal_width"):
    return entropy_of_keys((ef_bins if method == "equal_frequency" else ew_bins)(v, nb))


def slices(a, axis):
    if axis is None:
        return [a.ravel()]
    return [a[:, j] for j in range(a.shape[1])] if axis == 0 else [a[i] for i in range(a.shape[0])]


# ---------------------------------------------------------------------------------------------
# The worked cases
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("data,want", [
    ([1.0, 1.0, 2.0, 2.0], LN2),
    ([0.1, 0.10000000000001], 0.0),
    ([0.0, -0.0], LN2),
    ([-1e-12, -0.0, 1e-12], 0.6365141682948128),  # "-0.0000000000" twice, "0.0000000000" once
    ([NAN, -NAN, NAN], 0.0),
    ([np.inf, -np.inf, np.inf, NAN], 1.0397207708399179),
    ([], 0.0),
])
def test_plain_entropy_cases(data, want):
    assert zembra.calculate_entropy_1d(np.array(data, dtype=float)) == pytest.approx(want, abs=1e-15)


def test_entropy_2d_example():
    m = np.array([[1.0, 2.0], [1.0, 3.0]])
    assert zembra.calculate_entropy_2d(m) == pytest.approx(1.0397207708399179, abs=1e-15)
    assert zembra.calculate_entropy_2d(m, None) == zembra.calculate_entropy_2d(m)
    np.testing.assert_allclose(zembra.calculate_entropy_2d(m, 0), [0.0, LN2], atol=1e-15)
    np.testing.assert_allclose(zembra.calculate_entropy_2d(m, 1), [LN2, LN2], atol=1e-15)
    im = m.astype(np.int64)
    assert zembra.calculate_entropy_discrete_2d(im) == pytest.approx(1.0397207708399179, abs=1e-15)
    np.testing.assert_allclose(zembra.calculate_entropy_discrete_2d(im, axis=0), [0.0, LN2], atol=1e-15)


@pytest.mark.parametrize("data,nb,method,want", [
    ([0.0, 1.0, 2.0, 3.0], 2, "equal_width", LN2),
    ([5.0, 5.0, NAN], 2, "equal_width", 0.0),
    ([5.0, 5.0, NAN], 2, "equal_frequency", math.log(3)),
    ([5.0, 5.0, NAN], 1, "equal_frequency", 0.6365141682948128),
    ([3.0, 1.0, 2.0, 1.0], 2, "equal_frequency", LN2),
    ([4.0, NAN], 3, "equal_width", 0.0),  # one number: every position in bin 0
    ([1.0, 2.0, NAN, NAN], 1, "equal_width", LN2),  # NaN its own bin once there is a spread
    ([1.0, 2.0, 3.0], 1, None, 0.0),
])
def test_binned_cases(data, nb, method, want):
    got = zembra.calculate_binned_entropy_1d(np.array(data), nb, method)
    assert got == pytest.approx(want, abs=1e-15)
    assert got == pytest.approx(ref_binned(data, nb, method or "equal_width"), abs=1e-15)


def test_bin_vectors_of_the_examples():
    assert ew_bins([0, 1, 2, 3], 2) == [0, 0, 1, 1]
    assert ef_bins([5, 5, NAN], 2) == [0, 1, 2]
    assert ef_bins([3, 1, 2, 1], 2) == [1, 0, 1, 0]


# ---------------------------------------------------------------------------------------------
# Random data against scipy
# ---------------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def prices():
    rng = np.random.default_rng(5)
    x = np.round(100 + rng.normal(0, 1, 3000), 2)
    x[rng.random(x.size) < 0.02] = NAN
    x[::97] = x[::97] + 1e-13  # shares the key of its rounded neighbour
    x[5] = -0.0
    return x


def test_plain_against_scipy(prices):
    assert abs(zembra.calculate_entropy_1d(prices) - entropy_of_keys(map(text_key, prices))) < 1e-12
    m = prices[:2400].reshape(60, 40)
    for axis in (None, 0, 1):
        got = np.atleast_1d(zembra.calculate_entropy_2d(m, axis))
        want = [entropy_of_keys(map(text_key, s)) for s in slices(m, axis)]
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)


def test_discrete_against_scipy():
    rng = np.random.default_rng(6)
    v = rng.integers(-2**62, 2**62, 500)
    v[::3] = rng.integers(-5, 5, v[::3].size)
    got = zembra.calculate_entropy_discrete_1d(v)
    assert abs(got - scipy.stats.entropy(np.unique(v, return_counts=True)[1])) < 1e-12
    m = v[:480].reshape(24, 20)
    for axis in (None, 0, 1):
        got = np.atleast_1d(zembra.calculate_entropy_discrete_2d(m, axis))
        want = [scipy.stats.entropy(np.unique(s, return_counts=True)[1]) for s in slices(m, axis)]
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)


@pytest.mark.parametrize("method", ["equal_width", "equal_frequency"])
@pytest.mark.parametrize("nb", [1, 3, 10, 64, 10**6])
def test_binned_against_reference(prices, method, nb):
    v = prices[:900]
    assert abs(zembra.calculate_binned_entropy_1d(v, nb, method) - ref_binned(v, nb, method)) < 1e-12
    m = v.reshape(30, 30)
    for axis in (None, 0, 1):
        got = np.atleast_1d(zembra.calculate_binned_entropy_2d(m, nb, method, axis))
        want = [ref_binned(s, nb, method) for s in slices(m, axis)]
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)


def test_views_equal_contiguous_copies(prices):
    m = prices[:2400].reshape(40, 60)
    views = [m[::-1], np.asfortranarray(m), m[::2, ::3], m[:, ::-1], m.T]
    ints = (np.nan_to_num(m) * 100).astype(np.int64)
    for view in views:
        copy = np.ascontiguousarray(view)
        for axis in (None, 0, 1):
            assert np.array_equal(zembra.calculate_entropy_2d(view, axis), zembra.calculate_entropy_2d(copy, axis))
            assert np.array_equal(zembra.calculate_binned_entropy_2d(view, 7, "equal_frequency", axis),
                                  zembra.calculate_binned_entropy_2d(copy, 7, "equal_frequency", axis))
    for view in [ints[::-1], np.asfortranarray(ints), ints[::2, ::3]]:
        for axis in (None, 0, 1):
            assert np.array_equal(zembra.calculate_entropy_discrete_2d(view, axis),
                                  zembra.calculate_entropy_discrete_2d(np.ascontiguousarray(view), axis))
    row = prices[:1000]
    for view in [row[::-1], row[::3]]:
        assert zembra.calculate_entropy_1d(view) == zembra.calculate_entropy_1d(view.copy())
        assert zembra.calculate_binned_entropy_1d(view, 5) == zembra.calculate_binned_entropy_1d(view.copy(), 5)
        iv = (np.nan_to_num(view) * 100).astype(np.int64)[::-1]
        assert zembra.calculate_entropy_discrete_1d(iv) == zembra.calculate_entropy_discrete_1d(iv.copy())


# ---------------------------------------------------------------------------------------------
# Empty input, arguments and errors in order
# ---------------------------------------------------------------------------------------------

def test_empty_inputs():
    empty2 = np.zeros((0, 3))
    assert zembra.calculate_entropy_2d(empty2) == 0.0
    assert np.array_equal(zembra.calculate_entropy_2d(empty2, 0), [0.0, 0.0, 0.0])
    assert zembra.calculate_entropy_2d(empty2, 1).shape == (0,)
    assert np.array_equal(zembra.calculate_entropy_discrete_2d(np.zeros((2, 0), np.int64), 1), [0.0, 0.0])
    assert zembra.calculate_entropy_discrete_1d(np.array([], dtype=np.int64)) == 0.0
    # 1-D binned: n_bins and bin_method are not examined for empty data
    assert zembra.calculate_binned_entropy_1d(np.array([]), 0, "nonsense") == 0.0
    # 2-D binned: empty slices skip the method, an empty array under axis None too
    assert zembra.calculate_binned_entropy_2d(empty2, 3, "nonsense") == 0.0
    assert np.array_equal(zembra.calculate_binned_entropy_2d(empty2, 3, "nonsense", 0), [0.0] * 3)


def test_errors_in_order():
    m = np.ones((2, 2))
    for axis in (-1, 2):
        with pytest.raises(ValueError, match="^axis must be None, 0, or 1$"):
            zembra.calculate_entropy_2d(m, axis)
        with pytest.raises(ValueError, match="^axis must be None, 0, or 1$"):
            zembra.calculate_entropy_discrete_2d(np.ones((0, 0), np.int64), axis)
        with pytest.raises(ValueError, match="^axis must be None, 0, or 1$"):
            zembra.calculate_binned_entropy_2d(m, 2, "nonsense", axis)  # axis before the method
    with pytest.raises(ValueError, match="^n_bins must be greater than 0$"):
        zembra.calculate_binned_entropy_1d(np.ones(3), 0, "nonsense")
    with pytest.raises(ValueError, match="^n_bins must be greater than 0$"):
        zembra.calculate_binned_entropy_2d(np.zeros((0, 0)), 0, "nonsense", 5)  # first, even when empty
    msg = "^bin_method must be 'equal_width' or 'equal_frequency'$"
    for bad in ["Equal_Width", "equal-frequency", ""]:
        with pytest.raises(ValueError, match=msg):
            zembra.calculate_binned_entropy_1d(np.ones(3), 2, bad)
        for axis in (None, 0, 1):
            with pytest.raises(ValueError, match=msg):
                zembra.calculate_binned_entropy_2d(m, 2, bad, axis)
    with pytest.raises(OverflowError):
        zembra.calculate_binned_entropy_1d(np.ones(3), -1)
    with pytest.raises(OverflowError):
        zembra.calculate_entropy_2d(m, 2**31)
    with pytest.raises(TypeError, match="argument 'axis'"):
        zembra.calculate_entropy_2d(m, 0.0)
    with pytest.raises(TypeError, match="argument 'bin_method'"):
        zembra.calculate_binned_entropy_1d(np.ones(3), 2, 5)
    with pytest.raises(TypeError, match="argument 'data'"):
        zembra.calculate_entropy_discrete_1d(np.ones(3))
    with pytest.raises(TypeError, match="argument 'data'"):
        zembra.calculate_entropy_1d(m)


def test_signatures():
    assert zembra.calculate_entropy_2d.__text_signature__ == "(data, axis=...)"
    assert zembra.calculate_binned_entropy_2d.__text_signature__ == "(data, n_bins, bin_method=..., axis=...)"
    assert zembra.calculate_binned_entropy_1d(np.array([3.0, 1.0, 2.0, 1.0]), n_bins=2,
                                              bin_method="equal_frequency") == pytest.approx(LN2)
