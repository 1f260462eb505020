"""Forward and backward time-window statistics over irregular tick times."""
import bisect
import math

import numpy as np
import pytest
import scipy.stats

import zembra

NAN = float("nan")
fwd = zembra.rolling_window_stat
bwd = zembra.rolling_window_stat_backward

FORWARD = ["sum", "mean", "count", "max", "min", "std", "median", "rank", "skew", "last", "trend_time",
           "trend_oneton"]
BACKWARD = FORWARD + ["first"]
EXACT = {"count", "max", "min", "median", "rank", "first", "last"}


# ---------------------------------------------------------------------------------------------
# References written from the definitions of the windows and the statistics
# ---------------------------------------------------------------------------------------------

def fwd_window(t, i, w, start, sum_test=False):
    """Indices start.. whose times pass the forward test against t[i] (ascending times)."""
    k = start
    while k < len(t) and ((t[k] <= t[i] + w) if sum_test else (t[k] - t[i]) <= w):
        k += 1
    return list(range(start, k))


def bwd_window(t, j, w, with_j):
    t = np.asarray(t)
    idx = np.nonzero(t[:j] >= t[j] - w)[0].tolist()
    if with_j and t[j] >= t[j] - w:
        idx.append(j)
    return idx


def oneton(x):
    m = len(x)
    if m <= 1 or np.std(x) == 0:
        return NAN
    return np.corrcoef(x, np.arange(1, m + 1))[0, 1] * math.sqrt(m)


def formula_stat(stat, tw, vw):
    """The statistic by the closed formula of the running sums, from exact sums of the window."""
    m = len(vw)
    s1, s2, s3 = (math.fsum(x ** p for x in vw) for p in (1, 2, 3))
    if stat == "std":
        if m <= 1:
            return NAN
        var = (s2 - (s1 / m) * s1) / (m - 1)
        return math.sqrt(var) if var > 0 else NAN
    if stat == "skew":
        if m <= 2:
            return NAN
        d = s1 / m
        var = (s2 - d * 2 * s1 + d * d * m) / m
        if not var > 0:
            return NAN
        return (3 * d * d * s1 + (s3 - 3 * d * s2) - d * d * m * d) / m / var ** 1.5
    if stat == "trend_time":
        if m <= 1:
            return NAN
        t0 = tw[0]
        u = [x - t0 for x in tw]
        st, stt, stv = math.fsum(u), math.fsum(x * x for x in u), math.fsum(a * b for a, b in zip(u, vw))
        a, b = stt - st * st / m, s2 - s1 * s1 / m
        return (stv - s1 * st / m) / math.sqrt(a * b) if a > 0 and b > 0 else NAN
    return moment_stat(stat, tw, vw)


def moment_stat(stat, tw, vw):
    m = len(vw)
    if stat == "std":
        return np.std(vw, ddof=1) if m > 1 else NAN
    if stat == "skew":
        if m <= 2:
            return NAN
        d = np.asarray(vw) - np.mean(vw)
        return np.mean(d ** 3) / np.mean(d ** 2) ** 1.5
    if stat == "trend_time":
        if m <= 1 or np.ptp(tw) == 0:
            return NAN
        return np.corrcoef(tw, vw)[0, 1]
    if stat == "trend_oneton":
        return oneton(np.asarray(vw))
    raise AssertionError(stat)


def median(vw):
    x = sorted(v for v in vw if not math.isnan(v))
    return NAN if not x else float(np.median(x))


def ref_forward(t, v, w, stat, inc, formula=formula_stat):
    n = len(t)
    out = []
    for i in range(n):
        s = i if (inc or stat == "rank") else i + 1
        win = fwd_window(t, i, w, s, sum_test=stat == "skew")
        vw = [v[k] for k in win]
        tw = [t[k] for k in win]
        m = len(win)
        if stat in ("sum", "mean", "count"):
            if stat == "count":
                out.append(float(m) if (m or not inc) else NAN)
            elif stat == "sum":
                out.append(math.fsum(vw) if (m or not inc) else NAN)
            else:
                out.append(math.fsum(vw) / m if m else NAN)
        elif stat in ("max", "min"):
            out.append((max if stat == "max" else min)(vw) if m else NAN)
        elif stat == "median":
            out.append(median(vw))
        elif stat == "rank":
            b = sorted(x for x in vw if not math.isnan(x))
            if math.isnan(v[i]) or len(b) <= 1:
                out.append(NAN)
                continue
            run = [q for q, x in enumerate(b) if x == v[i] or abs(x - v[i]) < 1e-10]
            out.append((run[0] + run[-1]) * 0.5 / (len(b) - 1))
        elif stat == "last":
            out.append(vw[-1] if m else NAN)
        else:
            out.append(formula(stat, tw, vw))
    return np.array(out)


def ref_backward(t, v, w, stat, inc):
    out = []
    for j in range(len(t)):
        win = bwd_window(t, j, w, inc or stat == "rank")
        if stat in ("sum", "mean", "count", "std", "first", "last") and not w >= 0:
            win = [j] if (inc and t[j] >= t[j] - w) else []  # nothing earlier ever joins
        vw = [v[k] for k in win]
        tw = [t[k] for k in win]
        m = len(win)
        if stat == "count":
            out.append(float(m))
        elif stat == "sum":
            out.append(math.fsum(vw) if m else NAN)
        elif stat == "mean":
            out.append(math.fsum(vw) / m if m else NAN)
        elif stat == "first":
            out.append(vw[0] if m else NAN)
        elif stat == "last":
            out.append(vw[-1] if m else NAN)
        elif stat in ("max", "min"):
            finite = [x for x in vw if not math.isnan(x)]
            if not m:
                out.append(NAN)
            elif not finite:
                out.append(-math.inf if stat == "max" else math.inf)
            else:
                out.append((max if stat == "max" else min)(finite))
        elif stat == "median":
            out.append(median(vw))
        elif stat == "rank":
            b = sorted(x for x in vw if not math.isnan(x))
            x = v[j]
            if math.isnan(x) or len(b) <= 1:
                out.append(NAN)
                continue
            p = max(bisect.bisect_right(b, x) - 1, 0)
            out.append((p if b[p] == x else p + (x > b[p])) / (len(b) - 1))
        else:
            out.append(moment_stat(stat, tw, vw))
    return np.array(out)


def check(got, ref, stat, skip=None):
    got = np.asarray(got)
    assert got.shape == ref.shape and got.dtype == np.float64
    keep = np.ones(len(ref), bool) if skip is None else ~skip
    if stat in EXACT:
        np.testing.assert_array_equal(got[keep], ref[keep])
    else:
        np.testing.assert_allclose(got[keep], ref[keep], rtol=1e-9, atol=1e-12)


# ---------------------------------------------------------------------------------------------
# A session of ticks: irregular gaps, repeated stamps, tied prices and continuous values
# ---------------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def session():
    rng = np.random.default_rng(7)
    n = 700
    t = np.round(np.cumsum(rng.exponential(0.05, n)), 2)  # 10 ms stamps: many repeats
    tied = np.round(10 + np.cumsum(rng.choice([-0.01, 0, 0.01], n)), 2)
    cont = rng.normal(0, 1, n)
    return t, tied, cont


def values_for(stat, session):
    t, tied, cont = session
    return tied if stat in EXACT else cont


def equal_time_windows(t, w, stat, backward, inc):
    # Windows of a single repeated stamp: the running time sums leave a rounding residue where
    # the variance of the times is exactly 0, so "trend_time" is compared elsewhere only.
    if stat != "trend_time":
        return None
    skip = []
    for i in range(len(t)):
        win = bwd_window(t, i, w, inc) if backward else fwd_window(t, i, w, i if inc else i + 1)
        skip.append(len(win) > 1 and np.ptp(t[win]) == 0)
    return np.array(skip)


@pytest.mark.parametrize("w", [0.0, 0.4, 3.0])
@pytest.mark.parametrize("inc", [True, False])
@pytest.mark.parametrize("stat", FORWARD)
def test_forward_matches_each_window(session, stat, inc, w):
    t = session[0]
    v = values_for(stat, session)
    got = fwd(t.tolist(), v.tolist(), w, stat, inc)
    skip = equal_time_windows(t, w, stat, False, inc)
    check(got, ref_forward(t, v, w, stat, inc), stat, skip)
    if stat not in EXACT:  # and the plain two-pass statistics of numpy and scipy
        np.testing.assert_allclose(got if skip is None else got[~skip],
                                   ref_forward(t, v, w, stat, inc, moment_stat)[slice(None) if skip is None else ~skip],
                                   rtol=1e-6, atol=1e-9)


@pytest.mark.parametrize("w", [0.0, 0.4, 3.0])
@pytest.mark.parametrize("inc", [True, False])
@pytest.mark.parametrize("stat", BACKWARD)
def test_backward_matches_each_window(session, stat, inc, w):
    t = session[0]
    v = values_for(stat, session)
    got = bwd(t, v, w, stat, inc)
    check(got, ref_backward(t, v, w, stat, inc), stat, equal_time_windows(t, w, stat, True, inc))


@pytest.mark.parametrize("stat", ["max", "min", "median", "rank", "skew", "trend_time", "trend_oneton"])
def test_backward_scan_on_unsorted_times(stat):
    # Unsorted times: every earlier point is tested on its own.
    rng = np.random.default_rng(3)
    t = rng.uniform(0, 20, 300)
    v = np.round(rng.normal(0, 1, 300), 1 if stat in EXACT else 6)
    for inc in (True, False):
        check(bwd(t, v, 2.5, stat, inc), ref_backward(t, v, 2.5, stat, inc), stat)
    if stat == "skew":  # the population skewness of scipy on a few windows
        for j in (100, 200, 299):
            win = bwd_window(t, j, 2.5, True)
            assert bwd(t, v, 2.5, stat, True)[j] == pytest.approx(scipy.stats.skew(v[win], bias=True), rel=1e-9)


# ---------------------------------------------------------------------------------------------
# Hand-worked cases
# ---------------------------------------------------------------------------------------------

T5, V5 = [0, 1, 2, 3, 4], [1, 2, 3, 4, 5]


@pytest.mark.parametrize("fn, stat, inc, expected", [
    (fwd, "mean", True, [2, 3, 4, 4.5, 5]),
    (fwd, "mean", False, [2.5, 3.5, 4.5, 5, NAN]),
    (fwd, "count", True, [3, 3, 3, 2, 1]),
    (fwd, "count", False, [2, 2, 2, 1, 0]),
    (fwd, "sum", False, [5, 7, 9, 5, 0]),
    (bwd, "mean", True, [1, 1.5, 2, 3, 4]),
    (bwd, "mean", False, [NAN, 1, 1.5, 2.5, 3.5]),
    (bwd, "count", True, [1, 2, 3, 3, 3]),
    (bwd, "count", False, [0, 1, 2, 2, 2]),
    (bwd, "first", False, [NAN, 1, 1, 2, 3]),
    (bwd, "last", False, [NAN, 1, 2, 3, 4]),
    (bwd, "sum", True, [1, 3, 6, 9, 12]),
])
def test_five_point_series(fn, stat, inc, expected):
    np.testing.assert_array_equal(fn(T5, V5, 2.0, stat, inc), expected)


def test_hand_cases():
    np.testing.assert_array_equal(fwd([0, 1, 2], [1, 3, 2], 10.0, "max", True), [3, 3, 2])
    assert np.isnan(fwd([0, 1, 2, 3], [4.0] * 4, 10.0, "std", True)).all()
    for inc in (True, False):
        np.testing.assert_array_equal(fwd([0, 1, 2], [2, 1, 3], 10.0, "rank", inc), [0.5, 0, NAN])
        # Backward ties take the last equal position: [1, 2, 2] gives 1.0 where forward gives 0.75.
        np.testing.assert_array_equal(bwd([0, 1, 2], [1, 2, 2], 10.0, "rank", inc), [NAN, 1.0, 1.0])
    assert fwd([0, 1, 2], [2, 2, 1], 10.0, "rank", True)[0] == 0.75
    np.testing.assert_array_equal(bwd([0, 1, 2], [NAN] * 3, 10.0, "max", True), [-np.inf] * 3)
    np.testing.assert_array_equal(bwd([0, 1, 2], [NAN] * 3, 10.0, "min", False), [NAN, np.inf, np.inf])
    lin = fwd([0, 1, 2, 3, 4], [1, 3, 5, 7, 9], 10.0, "trend_time", True)
    np.testing.assert_allclose(lin[:4], 1.0, rtol=1e-12)
    # trend_oneton carries sqrt(m): a perfectly increasing window of 4 gives 2.
    assert fwd([0, 1, 2, 3], [1, 2, 3, 4], 10.0, "trend_oneton", True)[0] == pytest.approx(2.0)


def test_window_zero_and_negative():
    t = [0.0, 1.0, 2.0, 3.0]
    v = [1.0, 2.0, 3.0, 4.0]
    np.testing.assert_array_equal(fwd(t, v, 0.0, "count", True), [1] * 4)
    np.testing.assert_array_equal(fwd(t, v, 0.0, "count", False), [0] * 4)
    assert np.isnan(fwd(t, v, 0.0, "mean", False)).all()
    for stat in BACKWARD:
        for inc in (True, False):
            got = bwd(t, v, -1.0, stat, inc)
            if stat == "count":
                np.testing.assert_array_equal(got, [0] * 4)
            else:
                assert np.isnan(got).all(), (stat, inc)


# ---------------------------------------------------------------------------------------------
# NaN and infinities in values, NaN and unsorted times
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("bad", [NAN, math.inf, -math.inf])
@pytest.mark.parametrize("direction", ["forward", "backward"])
@pytest.mark.parametrize("inc", [True, False])
def test_bad_value_changes_only_its_windows(session, bad, direction, inc):
    t = session[0]
    clean = session[2][:400].copy()
    dirty = clean.copy()
    p = 150
    dirty[p] = bad
    tt = t[:400]
    w = 1.0
    fn = fwd if direction == "forward" else bwd
    for stat in (FORWARD if direction == "forward" else BACKWARD):
        holds = []
        for i in range(len(tt)):
            if direction == "forward":
                s = i if (inc or stat == "rank") else i + 1
                win = fwd_window(tt, i, w, s, sum_test=stat == "skew")
                if stat in ("sum", "mean", "count") and not inc:
                    win = [i] + win  # the running sums cover [i, e)
            else:
                win = bwd_window(tt, i, w, inc or stat == "rank")
            holds.append(p in win)
        holds = np.array(holds)
        skip = holds.copy()
        if stat == "trend_time":
            skip |= equal_time_windows(tt, w, stat, direction == "backward", inc)
        a, b = fn(tt, clean, w, stat, inc), fn(tt, dirty, w, stat, inc)
        assert holds.any() and (~holds).any()
        if stat in EXACT:
            np.testing.assert_array_equal(a[~skip], b[~skip], err_msg=stat)
        else:
            np.testing.assert_allclose(a[~skip], b[~skip], rtol=1e-9, atol=1e-12, err_msg=stat)
        if stat in ("sum", "mean") and not (direction == "forward" and not inc):
            np.testing.assert_array_equal(b[holds], bad)
    # The excluded current point's own value does not reach its cell.
    if direction == "forward" and not inc:
        got = fwd(tt, dirty, w, "sum", False)[p]
        np.testing.assert_allclose(got, ref_forward(tt, clean, w, "sum", False)[p], rtol=1e-9)


def test_nan_in_median_and_rank_is_left_out():
    t = [0, 1, 2, 3, 4]
    v = [3.0, NAN, 1.0, 2.0, NAN]
    np.testing.assert_array_equal(fwd(t, v, 10.0, "median", True), [2, 1.5, 1.5, 2, NAN])
    np.testing.assert_array_equal(fwd(t, v, 10.0, "rank", True), [1, NAN, 0, NAN, NAN])
    np.testing.assert_array_equal(bwd(t, v, 10.0, "median", True), [3, 3, 2, 2, 2])
    np.testing.assert_array_equal(bwd(t, v, 10.0, "rank", True), [NAN, NAN, 0, 0.5, NAN])


@pytest.mark.parametrize("fn, stats", [(fwd, FORWARD), (bwd, BACKWARD)])
def test_nan_and_unsorted_times_do_not_crash(fn, stats):
    rng = np.random.default_rng(11)
    t = rng.uniform(0, 10, 200)
    t[::17] = NAN
    t[5] = np.inf
    v = rng.normal(0, 1, 200)
    v[::23] = NAN
    for stat in stats:
        for w in (-1.0, 0.0, 2.0, np.inf, NAN):
            for inc in (True, False):
                got = fn(t, v, w, stat, inc)
                assert got.shape == (200,)


def test_forward_pointer_on_unsorted_times():
    # The end pointer never moves back, so a later small time inherits the earlier window end.
    t = [0.0, 5.0, 1.0, 2.0]
    v = [1.0, 2.0, 3.0, 4.0]
    np.testing.assert_array_equal(fwd(t, v, 1.5, "count", True), [1, 3, 2, 1])


# ---------------------------------------------------------------------------------------------
# Argument contract
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("fn", [fwd, bwd])
def test_contract(fn):
    assert fn([], [], 1.0, "no such statistic", True).shape == (0,)
    with pytest.raises(ValueError, match="^不支持的统计类型: nope$"):
        fn([1.0], [1.0], 1.0, "nope", True)
    with pytest.raises(ValueError, match="^不支持的统计类型: Mean$"):
        fn([1.0], [1.0], 1.0, "Mean", True)
    # the name is checked before the lengths
    with pytest.raises(ValueError, match="不支持的统计类型"):
        fn([1.0, 2.0], [1.0], 1.0, "nope", True)
    with pytest.raises(ValueError, match="^values的长度不能小于times的长度$"):
        fn([1.0, 2.0], [1.0], 1.0, "sum", True)
    np.testing.assert_array_equal(fn([0.0, 1.0], [1.0, 2.0, 99.0], 5.0, "sum", True),
                                  fn([0.0, 1.0], [1.0, 2.0], 5.0, "sum", True))
    with pytest.raises(TypeError, match="argument 'include_current'"):
        fn([1.0], [1.0], 1.0, "sum", 1)
    with pytest.raises(TypeError, match="argument 'times'"):
        fn("abc", [1.0], 1.0, "sum", True)
    with pytest.raises(TypeError, match="argument 'values'"):
        fn([1.0], [object()], 1.0, "sum", True)
    with pytest.raises(TypeError, match="argument 'window'"):
        fn([1.0], [1.0], "1", "sum", True)
    with pytest.raises(TypeError, match="argument 'stat_type'"):
        fn([1.0], [1.0], 1.0, 3, True)
    with pytest.raises(TypeError):
        fn([1.0], [1.0], 1.0, "sum")


def test_first_is_backward_only():
    with pytest.raises(ValueError, match="^不支持的统计类型: first$"):
        fwd([1.0], [1.0], 1.0, "first", True)
    assert bwd([1.0], [1.0], 1.0, "first", True)[0] == 1.0


def test_arrays_tuples_and_views_agree():
    rng = np.random.default_rng(5)
    big_t = np.sort(rng.uniform(0, 50, 400))
    big_v = rng.normal(0, 1, 400)
    t, v = big_t[::2], big_v[::-2][::-1]  # strided views
    for stat in ("mean", "median", "rank", "max"):
        a = fwd(t, v, 2.0, stat, True)
        np.testing.assert_array_equal(a, fwd(tuple(t.tolist()), list(v), 2.0, stat, True))
        np.testing.assert_array_equal(a, fwd(t.astype(np.float32).astype(np.float64), v, 2.0, stat, True))
        b = bwd(t, v, 2.0, stat, True)
        np.testing.assert_array_equal(b, bwd(t.tolist(), v.tolist(), 2, stat, True))
    ints = np.arange(10, dtype=np.int64)
    np.testing.assert_array_equal(fwd(ints, ints, 2.0, "count", True), fwd(ints.tolist(), ints.tolist(), 2.0,
                                                                          "count", True))


def test_signatures():
    import inspect
    for fn in (fwd, bwd):
        params = list(inspect.signature(fn).parameters)
        assert params == ["times", "values", "window", "stat_type", "include_current"]
    assert "向后滚动" in fwd.__doc__ and "向前滚动" in bwd.__doc__
