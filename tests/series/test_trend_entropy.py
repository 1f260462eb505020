"""Trend measures and transfer entropy."""
import math

import numpy as np
import pytest

import zembra
import _zembra_testing as zt

NAN = math.nan
INF = math.inf
UP = 0.9999999999999998


# ---------------------------------------------------------------------------------------------
# References written from the definitions
# ---------------------------------------------------------------------------------------------

def ref_trend(values):
    pairs = [(float(v), float(i + 1)) for i, v in enumerate(values) if math.isfinite(v)]
    k = len(pairs)
    if k < 2:
        return 0.0
    sv = sp = 0.0
    for v, p in pairs:
        sv += v
        sp += p
    mv, mp = sv / k, sp / k
    svp = svv = spp = 0.0
    for v, p in pairs:
        svp += (v - mv) * (p - mp)
        svv += (v - mv) * (v - mv)
        spp += (p - mp) * (p - mp)
    if svv == 0.0 or spp == 0.0:
        return 0.0
    return svp / (math.sqrt(spp) * math.sqrt(svv))


def ref_levels(values, c, nan_aware=False):
    idx = [i for i, v in enumerate(values) if not (nan_aware and math.isnan(v))]
    order = sorted(idx, key=lambda i: values[i])  # Python's sort is stable
    m = len(order)
    lv = [0] * len(values)
    if nan_aware and m < c:
        for s, i in enumerate(order):
            lv[i] = s + 1
        return lv
    w = m // c
    for s, i in enumerate(order):
        lv[i] = c if w == 0 else min(s // w + 1, c)
    return lv


def _samples(xl, yl, k, n):
    firsts, counts, nx, ny = [], {}, {}, {}
    for t in range(k, n):
        a, b = xl[t - k], yl[t]
        if (a, b) not in counts:
            firsts.append((a, b))
            counts[(a, b)] = 0
        counts[(a, b)] += 1
        nx[a] = nx.get(a, 0) + 1
        ny[b] = ny.get(b, 0) + 1
    return firsts, counts, nx, ny


def ref_te(x, y, k, c):
    xl, yl = ref_levels(x, c), ref_levels(y, c)
    n = len(x)
    if k >= n:
        return 0.0
    firsts, counts, _, ny = _samples(xl, yl, k, n)
    q = {}
    for t in range(k, n):
        a, b = xl[t - k], yl[t]
        if ny.get(a, 0) > 0:
            q[(a, b)] = q.get((a, b), 0.0) + counts[(a, b)] / ny[a]
    s = n - k
    te = 0.0
    for a, b in firsts:
        qab = q.get((a, b), 0.0)
        lg = math.log2(qab / ny[b]) if qab > 0 else -INF
        te += counts[(a, b)] / s * lg
    return te


def ref_te_safe(x, y, k, c):
    kept = [(a, b) for a, b in zip(x, y) if not (math.isnan(a) or math.isnan(b))]
    n = len(kept)
    if k >= n:
        return 0.0
    xs, ys = [a for a, _ in kept], [b for _, b in kept]
    xl, yl = ref_levels(xs, c, True), ref_levels(ys, c, True)
    firsts, counts, nx, ny = _samples(xl, yl, k, n)
    q = {}
    for t in range(k, n):
        a, b = xl[t - k], yl[t]
        q[(a, b)] = q.get((a, b), 0.0) + counts[(a, b)] / nx[a]
    s = n - k
    te = 0.0
    for a, b in firsts:
        if q[(a, b)] > 0 and ny.get(b, 0) > 0:
            te += counts[(a, b)] / s * math.log2(q[(a, b)] / (ny[b] / s))
    return te


# ---------------------------------------------------------------------------------------------
# Trend
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("values, want", [([1, 2, 3, 4], UP), ([4, 3, 2, 1], -UP)])
def test_four_points_from_all_three(values, want):
    arr = np.array(values, dtype=np.float64)
    assert zembra.trend(values) == want
    assert zembra.trend_fast(arr) == want
    assert zembra.trend_2d(arr[None, :], 1) == [want]
    assert zembra.trend_2d(arr[:, None], 0) == [want]


def test_non_finite_values_are_skipped_only_by_trend():
    assert zembra.trend([1.0, NAN, 3.0]) == UP  # pairs (1, 1) and (3, 3)
    assert math.isnan(zembra.trend_fast(np.array([1.0, NAN, 3.0])))
    assert zembra.trend([1.0, INF, 3.0, -INF]) == UP
    assert zembra.trend_2d(np.array([[1.0, NAN, 3.0]]), 1) == [UP]


@pytest.mark.parametrize(
    "values, want, want_fast",
    [
        ([], 0.0, 0.0),
        ([7.0], 0.0, 0.0),
        ([NAN, 2.0, NAN], 0.0, NAN),
        ([2.0] * 5, 0.0, 0.0),  # Svv = 0; C = 20 - 4*5 is exactly 0 too
    ],
)
def test_degenerate_series(values, want, want_fast):
    assert zembra.trend(values) == want
    got = zembra.trend_fast(np.array(values, dtype=np.float64))
    assert (math.isnan(got) and math.isnan(want_fast)) or got == want_fast


def test_constant_series_trend_fast_uses_its_one_pass_remainder():
    x = np.full(7, 0.1)
    assert zembra.trend(x.tolist()) == 0.0
    n = 7.0
    sx = sxx = 0.0
    lanes = [[0.0] * 4 for _ in range(2)]
    for i, v in enumerate(x):
        lanes[0][i % 4] += v
        lanes[1][i % 4] += v * v
    sx = (lanes[0][0] + lanes[0][1]) + (lanes[0][2] + lanes[0][3])
    sxx = (lanes[1][0] + lanes[1][1]) + (lanes[1][2] + lanes[1][3])
    mean = sx / n
    c = sxx - mean * mean * n
    got = zembra.trend_fast(x)
    assert (got == 0.0) == (c == 0.0)


def test_trend_matches_reference_and_numpy():
    rng = np.random.default_rng(4)
    for n in (2, 3, 10, 57, 300):
        x = rng.normal(size=n) + np.arange(n) * 0.01
        x[rng.random(n) < 0.1] = NAN
        got = zembra.trend(x.tolist())
        assert got == ref_trend(x.tolist())
        assert zembra.trend(x) == got  # NumPy path
        fin = np.isfinite(x)
        if fin.sum() >= 2:
            assert got == pytest.approx(np.corrcoef(x[fin], np.arange(1, n + 1)[fin])[0, 1], abs=1e-12)
        clean = x[np.isfinite(x)]
        if len(clean) >= 2:
            assert zembra.trend_fast(clean) == pytest.approx(
                np.corrcoef(clean, np.arange(1, len(clean) + 1))[0, 1], abs=1e-10)


def test_trend_input_kinds():
    assert zembra.trend((1, 2, 3, 4)) == UP  # tuple: through NumPy
    assert zembra.trend(np.array([1, 2, 3, 4])) == UP  # integer array
    assert zembra.trend([1, 2.0, True, 2**62]) == ref_trend([1.0, 2.0, 1.0, float(2**62)])

    class FloatList(list):
        pass

    assert zembra.trend(FloatList([4, 3, 2, 1])) == -UP
    with pytest.raises(TypeError, match="^List elements must be numeric \\(float or int\\)$"):
        zembra.trend([1.0, "2", 3.0])
    with pytest.raises(TypeError, match="^List elements must be numeric \\(float or int\\)$"):
        zembra.trend([1.0, 10**400])
    # A conversion that empties the list mid-read: the rest of the list is simply gone.
    items = []

    class Shrinking:
        def __float__(self):
            items.clear()
            return 1.0

    items.extend([Shrinking(), 2.0, 3.0])
    assert zembra.trend(items) == 0.0
    with pytest.raises(ValueError):  # NumPy's own error, unchanged
        zembra.trend(("a", "b"))
    with pytest.raises(TypeError):  # a 0-d array is not a sequence
        zembra.trend(5.0)


@pytest.mark.parametrize("order", ["C", "F"])
def test_trend_2d_matches_trend_per_slice(order):
    rng = np.random.default_rng(9)
    m = rng.normal(size=(23, 31)).cumsum(axis=0)
    m[rng.random(m.shape) < 0.15] = NAN
    m[:, 3] = NAN  # a column without values
    m[5, :] = 1.5  # a constant row
    m = np.asarray(m, order=order)
    assert zembra.trend_2d(m, 0) == [ref_trend(m[:, j].tolist()) for j in range(m.shape[1])]
    assert zembra.trend_2d(m, 1) == [ref_trend(m[i, :].tolist()) for i in range(m.shape[0])]
    view = m[::-2, 1::3]  # negative and long strides
    assert zembra.trend_2d(view, 0) == [ref_trend(view[:, j].tolist()) for j in range(view.shape[1])]
    assert zembra.trend_2d(view, 1) == [ref_trend(view[i, :].tolist()) for i in range(view.shape[0])]


def test_trend_2d_shapes_and_axis():
    assert zembra.trend_2d(np.zeros((0, 3)), 0) == [0.0, 0.0, 0.0]
    assert zembra.trend_2d(np.zeros((0, 3)), 1) == []
    for axis in (-1, 2, 7):
        with pytest.raises(ValueError, match="^axis must be 0 or 1$"):
            zembra.trend_2d(np.zeros((0, 0)), axis)
    with pytest.raises(TypeError, match="argument 'arr'"):
        zembra.trend_2d(np.zeros(3), 0)
    with pytest.raises(TypeError, match="argument 'axis'"):
        zembra.trend_2d(np.zeros((2, 2)), 0.5)
    with pytest.raises(TypeError, match="argument 'arr'"):
        zembra.trend_fast([1.0, 2.0])


def test_trend_fast_vector_and_scalar_paths_give_the_same_bits():
    rng = np.random.default_rng(2)
    for n in list(range(0, 19)) + [1000, 4097]:
        x = rng.normal(size=n) * 10.0 ** int(rng.integers(-3, 4))
        for arr in (x, x[::-1], np.repeat(x, 2)[::2]):
            scalar, _ = zt.trend_fast_path(arr, False)
            vector, _ = zt.trend_fast_path(arr, True)
            got = zembra.trend_fast(arr)
            assert got == scalar == vector or (math.isnan(got) and math.isnan(scalar) and math.isnan(vector))


# ---------------------------------------------------------------------------------------------
# Transfer entropy
# ---------------------------------------------------------------------------------------------

def test_discretisation_examples():
    # c = 2: the first level holds m div c values, the last one the rest.
    x = [3.0, 1.0, 2.0, 5.0, 4.0]
    assert ref_levels(x, 2) == [2, 1, 1, 2, 2]
    assert ref_levels([5.0] * 4, 2) == [1, 1, 2, 2]
    # The module's levels show through the counts: x equal to y levels-wise gives 0 bits; a
    # permutation of the same levels does not.
    assert zembra.transfer_entropy(x, [30.0, 10.0, 20.0, 50.0, 40.0], 0, 2) == 0.0
    assert zembra.transfer_entropy([5.0] * 4, [1.0, 1.0, 9.0, 9.0], 0, 2) == 0.0
    assert zembra.transfer_entropy([5.0] * 4, [9.0, 9.0, 1.0, 1.0], 0, 2) == ref_te([5.0] * 4, [9.0, 9.0, 1.0, 1.0], 0, 2)


def test_transfer_entropy_matches_the_reference():
    rng = np.random.default_rng(12)
    for _ in range(30):
        n = int(rng.integers(1, 60))
        x = rng.integers(0, 6, size=n).astype(float).tolist()
        y = (rng.integers(0, 6, size=n + int(rng.integers(0, 5)))).astype(float).tolist()
        k, c = int(rng.integers(0, 5)), int(rng.integers(1, 8))
        want = ref_te(x, y, k, c)
        got = zembra.transfer_entropy(x, y, k, c)
        assert got == want or (math.isinf(got) and got == want), (x, y, k, c)
        xs = [v if rng.random() > 0.15 else NAN for v in x]
        assert zembra.transfer_entropy_safe(xs, y, k, c) == ref_te_safe(xs, y, k, c)


def test_identical_series_with_lag_zero():
    rng = np.random.default_rng(1)
    x = rng.normal(size=200)
    assert zembra.transfer_entropy(x, x, 0, 5) == 0.0
    assert zembra.transfer_entropy_safe(x, x, 0, 5) == pytest.approx(math.log2(200), abs=1e-12)
    assert zembra.transfer_entropy_safe(x, x.tolist(), 0, 500) == pytest.approx(math.log2(200), abs=1e-12)


@pytest.mark.parametrize("fn", [zembra.transfer_entropy, zembra.transfer_entropy_safe])
def test_lag_at_least_the_length_and_empty_input(fn):
    assert fn([1.0, 2.0, 3.0], [3.0, 1.0, 2.0], 3, 2) == 0.0
    assert fn([1.0, 2.0, 3.0], [3.0, 1.0, 2.0], 10, 2) == 0.0
    assert fn([], [], 0, 2) == 0.0


def test_more_levels_than_values():
    # transfer_entropy: every value at level c, 0.0.
    assert zembra.transfer_entropy([3.0, 1.0, 2.0], [1.0, 5.0, 2.0], 1, 10) == 0.0
    # transfer_entropy_safe: each value its own level.
    x, y = [3.0, 1.0, 2.0, 7.0], [1.0, 5.0, 2.0, 0.0]
    assert zembra.transfer_entropy_safe(x, y, 1, 10) == ref_te_safe(x, y, 1, 10)


def test_minus_infinity_when_a_level_of_x_is_missing_among_ys():
    # Levels x: [1, 1, 2, 2], y: [1, 1, 2, 2]; with k = 2 the samples pair x's level 1 with y's
    # level 2, and level 1 never occurs among y's sampled levels.
    x, y = [1.0, 2.0, 3.0, 4.0], [0.0, 0.0, 5.0, 5.0]
    assert ref_te(x, y, 2, 2) == -INF
    assert zembra.transfer_entropy(x, y, 2, 2) == -INF
    assert zembra.transfer_entropy_safe(x, y, 2, 2) == ref_te_safe(x, y, 2, 2) > -INF


def test_safe_variant_drops_nan_positions_and_the_longer_tail():
    x = [1.0, NAN, 3.0, 2.0, 5.0, 4.0, 9.0, 9.5]
    y = [2.0, 1.0, NAN, 3.0, 1.0, 4.0]
    kept_x, kept_y = [1.0, 2.0, 5.0, 4.0], [2.0, 3.0, 1.0, 4.0]
    for k in (0, 1, 2):
        want = zembra.transfer_entropy_safe(kept_x, kept_y, k, 2)
        assert zembra.transfer_entropy_safe(x, y, k, 2) == want == ref_te_safe(kept_x, kept_y, k, 2)
    assert zembra.transfer_entropy_safe([NAN] * 4, [1.0] * 4, 0, 2) == 0.0
    assert zembra.transfer_entropy_safe([INF, 1.0, -INF], [1.0, 2.0, 3.0], 0, 3) == ref_te_safe(
        [INF, 1.0, -INF], [1.0, 2.0, 3.0], 0, 3)


@pytest.mark.parametrize(
    "fn, args, text",
    [
        (zembra.transfer_entropy, ([1.0, NAN], [1.0, 2.0], 0, 2), "transfer_entropy_safe"),
        (zembra.transfer_entropy, ([1.0, 2.0], [1.0, 2.0, NAN], 0, 2), "transfer_entropy_safe"),
        (zembra.transfer_entropy, ([1.0, 2.0, 3.0], [1.0, 2.0], 0, 2), "y_ 的长度 (2) 小于 x_ 的长度 (3)"),
        (zembra.transfer_entropy, ([1.0, 2.0], [1.0, 2.0], 5, 0), "c 必须为正整数"),
        (zembra.transfer_entropy, ([], [], 0, 0), "c 必须为正整数"),
        (zembra.transfer_entropy_safe, ([1.0, 2.0], [1.0, 2.0], 1, 0), "c 必须为正整数"),
    ],
)
def test_value_errors(fn, args, text):
    with pytest.raises(ValueError, match=text.replace("(", r"\(").replace(")", r"\)")):
        fn(*args)


def test_safe_variant_with_zero_levels_but_no_sample_returns_zero():
    assert zembra.transfer_entropy_safe([1.0, 2.0], [1.0, 2.0], 2, 0) == 0.0


@pytest.mark.parametrize("fn", [zembra.transfer_entropy, zembra.transfer_entropy_safe])
@pytest.mark.parametrize(
    "args, exc, text",
    [
        (("abc", [1.0], 0, 2), TypeError, "argument 'x_'"),
        (([1.0], 3, 0, 2), TypeError, "argument 'y_'"),
        (([1.0], [None], 0, 2), TypeError, "argument 'y_'"),
        (([1.0], [1.0], 1.5, 2), TypeError, "argument 'k'"),
        (([1.0], [1.0], -1, 2), OverflowError, "negative"),
        (([1.0], [1.0], 0, -2), OverflowError, "negative"),
    ],
)
def test_argument_errors(fn, args, exc, text):
    with pytest.raises(exc, match=text):
        fn(*args)


def test_array_and_tuple_inputs_agree_with_lists():
    rng = np.random.default_rng(5)
    x, y = rng.normal(size=100), rng.normal(size=100)
    want = zembra.transfer_entropy(x.tolist(), y.tolist(), 2, 4)
    assert zembra.transfer_entropy(x, tuple(y), 2, 4) == want
    assert zembra.transfer_entropy(x.astype(np.float32).astype(np.float64), y[::-1][::-1], 2, 4) == want
    assert want == ref_te(x.tolist(), y.tolist(), 2, 4)


def test_long_series_with_ties_signed_zeros_and_infinities():
    rng = np.random.default_rng(21)
    n = 6000  # long enough for the radix ordering
    x = rng.integers(-3, 4, size=n).astype(float) * 0.5
    x[rng.random(n) < 0.05] = -0.0
    x[rng.random(n) < 0.01] = INF
    x[rng.random(n) < 0.01] = -INF
    y = rng.normal(size=n + 7).round(1)
    y[rng.random(n + 7) < 0.05] = -0.0
    xl = x.tolist()
    yl = y.tolist()
    for k, c in ((0, 7), (3, 4), (10, 1)):
        assert zembra.transfer_entropy(x, y, k, c) == ref_te(xl, yl, k, c)
        assert zembra.transfer_entropy_safe(xl, yl, k, c) == ref_te_safe(xl, yl, k, c)
