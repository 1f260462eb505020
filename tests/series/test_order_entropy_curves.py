"""Order-distribution entropy at new highs and lows, and the two brachistochrone curves."""
import math

import numpy as np
import pytest
from scipy.optimize import brentq

import zembra

NS = 1_000_000_000


def entropy(volumes):
    v = np.asarray(volumes, dtype=float)
    t = v.sum()
    if not t > 0:
        return 0.0
    p = v[v > 0] / t
    return float(-(p * np.log(p)).sum())


def dist(order, volume, upto):
    out = {}
    for o, v in zip(order[: upto + 1], volume[: upto + 1]):
        out[o] = out.get(o, 0.0) + v
    return list(out.values())


def reference_change(t, order, volume, price, w, highs=True, k=None):
    """Written from the definition, with a fresh window scan per extreme (times non-decreasing)."""
    n = len(t)
    sec = (t / 1e9).astype(np.int64)
    res = np.full(n, np.nan)
    ext, found = (-np.inf if highs else np.inf), []
    for i in range(n):
        if (price[i] > ext) if highs else (price[i] < ext):
            ext = price[i]
            found.append(i)
    chosen = found if k is None else sorted(found, key=lambda j: -price[j] if highs else price[j])[:k]
    for i in chosen:
        e = i
        while e + 1 < n and sec[e + 1] <= sec[i] + int(w):
            e += 1
        if e > i and sum(volume[: e + 1]) > 0:
            res[i] = entropy(dist(order, volume, e)) - entropy(dist(order, volume, i))
    if n:
        res[0] = np.nan
    return res


@pytest.fixture
def day():
    rng = np.random.default_rng(4)
    n = 3000
    t = (9.5 * 3600 + np.sort(rng.uniform(0, 3600, n))) * NS
    order = rng.integers(0, 40, n).astype(np.int64)
    volume = rng.integers(1, 500, n).astype(float)
    price = 10 + np.cumsum(rng.normal(0, 0.01, n))
    return t, order, volume, price


def test_base_and_window_entropy(day):
    t, order, volume, price = day
    for i in (0, 10, 1500, len(t) - 1):
        assert zembra.calculate_base_entropy(t, order, volume, i) == pytest.approx(entropy(dist(order, volume, i)))
    sec = (t / 1e9).astype(np.int64)
    i = 100
    e = i + np.searchsorted(sec[i + 1:], sec[i] + 5, side="right")
    assert zembra.calculate_window_entropy(t, order, volume, i, 5.0) == pytest.approx(entropy(dist(order, volume, e)))
    # 0.9 behaves like 0: only rows of the same whole second join the window.
    assert zembra.calculate_window_entropy(t, order, volume, i, 0.9) == zembra.calculate_window_entropy(
        t, order, volume, i, 0.0)
    # A huge window on epoch nanoseconds reaches the last row instead of wrapping around.
    epoch = t + 1.7e18
    assert zembra.calculate_window_entropy(epoch, order, volume, i, 1e300) == pytest.approx(
        entropy(dist(order, volume, len(t) - 1)))
    assert zembra.calculate_window_entropy(epoch, order, volume, i, math.inf) == pytest.approx(
        entropy(dist(order, volume, len(t) - 1)))


def test_entropy_small_cases():
    t = np.array([0.0, 1.0, 2.0]) * NS
    one = np.array([7, 7, 7], dtype=np.int64)
    two = np.array([1, 2, 1], dtype=np.int64)
    vol = np.array([5.0, 5.0, 0.0])
    assert zembra.calculate_base_entropy(t, one, vol, 2) == 0.0
    assert zembra.calculate_base_entropy(t, two, vol, 2) == pytest.approx(math.log(2))
    # No later row in the window: exactly the base entropy.
    assert zembra.calculate_window_entropy(t, two, vol, 0, 0.0) == zembra.calculate_base_entropy(t, two, vol, 0)
    # Same-second rows are in the window even with a zero window.
    same_second = np.array([1.0e9, 1.2e9, 1.9e9])
    assert zembra.calculate_window_entropy(same_second, two, vol, 0, 0.0) == pytest.approx(math.log(2))
    assert zembra.calculate_base_entropy(t, two, np.zeros(3), 1) == 0.0


def test_change_against_reference(day):
    t, order, volume, price = day
    for w in (0.0, 2.0, 30.0):
        np.testing.assert_allclose(zembra.calculate_shannon_entropy_change(t, order, volume, price, w),
                                   reference_change(t, order, volume, price, w), rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(zembra.calculate_shannon_entropy_change_at_low(t, order, volume, price, w),
                                   reference_change(t, order, volume, price, w, highs=False), rtol=1e-9, atol=1e-12)
    for k in (1, 3, 10_000):
        np.testing.assert_allclose(zembra.calculate_shannon_entropy_change(t, order, volume, price, 5.0, top_k=k),
                                   reference_change(t, order, volume, price, 5.0, k=k), rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(
            zembra.calculate_shannon_entropy_change_at_low(t, order, volume, price, 5.0, bottom_k=k),
            reference_change(t, order, volume, price, 5.0, highs=False, k=k), rtol=1e-9, atol=1e-12)
    assert np.isnan(zembra.calculate_shannon_entropy_change(t, order, volume, price, 5.0, top_k=0)).all()
    np.testing.assert_array_equal(zembra.calculate_shannon_entropy_change(t, order, volume, price, 5.0, None),
                                  zembra.calculate_shannon_entropy_change(t, order, volume, price, 5.0))


def test_change_hand_case():
    t = np.array([0.0, 1.0, 2.0, 3.0]) * NS
    order = np.array([1, 2, 1, 3], dtype=np.int64)
    vol = np.ones(4)
    price = np.array([100.0, 102.0, 101.0, 103.0])
    res = zembra.calculate_shannon_entropy_change(t, order, vol, price, 3.0)
    assert np.isnan(res[[0, 2, 3]]).all()
    assert res[1] == pytest.approx(entropy([2, 1, 1]) - math.log(2))
    lows = zembra.calculate_shannon_entropy_change_at_low(t, order, vol, -price, 3.0)
    np.testing.assert_array_equal(np.isnan(lows), np.isnan(res))
    assert zembra.calculate_shannon_entropy_change(t[:0], order[:0], vol[:0], price[:0], 3.0).shape == (0,)


def test_entropy_errors():
    t = np.zeros(3)
    o = np.zeros(3, dtype=np.int64)
    v = np.ones(3)
    with pytest.raises(ValueError, match="^所有输入数组长度必须相同$"):
        zembra.calculate_base_entropy(t, o[:2], v, 5)  # the length test comes before the index test
    with pytest.raises(ValueError, match="^索引超出数组范围$"):
        zembra.calculate_window_entropy(t, o, v, 3, 1.0)
    with pytest.raises(ValueError, match="^索引超出数组范围$"):
        zembra.calculate_base_entropy(t[:0], o[:0], v[:0], 0)
    with pytest.raises(ValueError, match="^所有输入数组长度必须相同$"):
        zembra.calculate_shannon_entropy_change(t, o, v, v[:2], 1.0)
    with pytest.raises(OverflowError):
        zembra.calculate_base_entropy(t, o, v, -1)
    with pytest.raises(OverflowError):
        zembra.calculate_shannon_entropy_change_at_low(t, o, v, v, 1.0, bottom_k=-1)
    with pytest.raises(TypeError, match="argument 'bottom_k'"):
        zembra.calculate_shannon_entropy_change_at_low(t, o, v, v, 1.0, bottom_k=1.5)
    with pytest.raises(TypeError, match="argument 'window_seconds'"):
        zembra.calculate_window_entropy(t, o, v, 0, None)


# ---------------------------------------------------------------- brachistochrone curves

def cycloid_reference(xs, ys, r, theta_end, x):
    """y on the arc from an independent root finder."""
    if x == xs:
        return 0.0
    th = brentq(lambda t: r * (t - math.sin(t)) - (x - xs), 0.0, theta_end)
    return r * (1 - math.cos(th))


@pytest.mark.parametrize("fn", [zembra.brachistochrone_curve, zembra.brachistochrone_curve_v2])
def test_curve_shape_and_symmetry(fn):
    x = np.linspace(-0.5, 2.5, 61)
    a = fn(0.0, 1.0, 2.0, 0.0, x)
    b = fn(2.0, 0.0, 0.0, 1.0, x)
    np.testing.assert_array_equal(a, b)
    assert np.isnan(a[x < 0]).all() and np.isnan(a[x > 2]).all()
    inside = a[(x >= 0) & (x <= 2)]
    assert np.isfinite(inside[:-1]).all()
    assert inside[0] == pytest.approx(1.0, abs=1e-3)  # v1 only approaches ys at xs
    rising = fn(0.0, 0.0, 2.0, 1.0, x[(x > 0) & (x < 2)])
    assert (rising > 0).all()
    assert fn(0.0, 1.0, 2.0, 0.0, np.array([np.nan]))[0] != fn(0.0, 1.0, 2.0, 0.0, np.array([np.nan]))[0]
    assert fn(0.0, 1.0, 2.0, 0.0, np.zeros(0)).shape == (0,)


def test_v2_ends_are_exact_and_the_arc_is_a_cycloid():
    x = np.linspace(1.0, 4.0, 31)
    y = zembra.brachistochrone_curve_v2(4.0, -2.0, 1.0, 3.0, x)
    assert y[0] == 3.0 and y[-1] == -2.0
    # Descending arc from (1, 3) to (4, -2): fit the cycloid end independently and compare inside.
    dx, h = 3.0, 5.0
    th = brentq(lambda t: (t - math.sin(t)) / (1 - math.cos(t)) - dx / h, 1e-6, 2 * math.pi - 1e-3)
    r = h / (1 - math.cos(th))
    ref = [3.0 - cycloid_reference(1.0, 3.0, r, th, xi) for xi in x[1:-1]]
    np.testing.assert_allclose(y[1:-1], ref, atol=2e-3)


def test_v1_arc_matches_cycloid():
    x = np.linspace(0.0, 2.0, 11)[1:-1]
    y = zembra.brachistochrone_curve(0.0, 1.0, 2.0, 0.0, x)
    th = brentq(lambda t: (t - math.sin(t)) / (1 - math.cos(t)) - 2.0, 1e-6, 2 * math.pi - 1e-3)
    r = 1.0 / (1 - math.cos(th))
    ref = [1.0 - cycloid_reference(0.0, 1.0, r, th, xi) for xi in x]
    np.testing.assert_allclose(y, ref, atol=5e-3)


def test_degenerate_pairs():
    x = np.array([-1.0, 0.0, 0.5, 1.0, 3.0, np.nan])
    np.testing.assert_array_equal(zembra.brachistochrone_curve_v2(1.0, 2.0, 1.0, 2.0, x, -1.0), np.full(6, 2.0))
    v = zembra.brachistochrone_curve_v2(1.0, 2.0, 1.0, 4.0, x, -1.0)
    assert v[3] == 3.0 and np.isnan(np.delete(v, 3)).all()
    flat = zembra.brachistochrone_curve_v2(0.0, 5.0, 1.0, 5.0, x, -1.0)
    np.testing.assert_array_equal(flat[1:4], [5.0, 5.0, 5.0])
    assert np.isnan(flat[[0, 4, 5]]).all()
    same = zembra.brachistochrone_curve(1.0, 2.0, 1.0, 2.0, x)
    assert same[3] == 2.0 and np.isnan(np.delete(same, 3)).all()


@pytest.mark.parametrize(
    "fn, stage",
    [(zembra.brachistochrone_curve, "最速曲线计算超时"), (zembra.brachistochrone_curve_v2, "修正版最速曲线计算超时")],
)
def test_time_limit_error(fn, stage):
    with pytest.raises(RuntimeError, match=rf"^计算超时: {stage} \(耗时 [0-9.]+秒\)$"):
        fn(0.0, 1.0, 2.0, 0.0, np.linspace(0, 2, 5), -1.0)
    with pytest.raises(RuntimeError, match=rf"^计算超时: {stage} \(耗时 [0-9.]+秒\)$"):
        fn(0.0, 1.0, 2.0, 0.0, np.zeros(0), timeout_seconds=-1.0)
    np.testing.assert_array_equal(fn(0.0, 1.0, 2.0, 0.0, np.linspace(0, 2, 5), None),
                                  fn(0.0, 1.0, 2.0, 0.0, np.linspace(0, 2, 5), 1e9))
    with pytest.raises(TypeError, match="argument 'timeout_seconds'"):
        fn(0.0, 1.0, 2.0, 0.0, np.zeros(0), "1")
