"""DTW distances: full grid, two-row, pruned and rolling."""
import math
import re

import numpy as np
import pytest

import zembra
import _zembra_testing as zt

INF = math.inf
NAN = math.nan
DISTANCES = [zembra.dtw_distance, zembra.fast_dtw_distance, zembra.super_dtw_distance]
TIMEOUT_TEXT = {
    zembra.dtw_distance: "DTW距离计算超时",
    zembra.fast_dtw_distance: "快速DTW距离计算超时",
    zembra.super_dtw_distance: "超级DTW距离计算超时",
}


# ---------------------------------------------------------------------------------------------
# References written from the definition
# ---------------------------------------------------------------------------------------------

def nanmin(*vals):
    finite = [v for v in vals if not math.isnan(v)]
    return min(finite) if finite else NAN


def ref_dtw(s1, s2, radius=None):
    """D[n][m] of the full grid, same operations in the same order as the definition."""
    n, m = len(s1), len(s2)
    d = [[INF] * (m + 1) for _ in range(n + 1)]
    d[0][0] = 0.0
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            if radius is not None and abs(i - j) > radius:
                continue
            c = abs(s1[i - 1] - s2[j - 1])
            d[i][j] = c + nanmin(nanmin(d[i - 1][j - 1], d[i][j - 1]), d[i - 1][j])
    return d[n][m]


def ref_standardise(v):
    n = len(v)
    mean = sum(v) / n  # left-to-right, as the module sums
    sd = math.sqrt(sum((x - mean) * (x - mean) for x in v) / n)
    return [(x - mean) / sd for x in v]


def ref_rolling(son, dragon, times, minute_back):
    tmpl = [float(x) for x in ref_standardise(list(dragon))] if len(dragon) else []
    look = minute_back * 6e10
    out = []
    for i in range(len(son)):
        t = times[i]
        w = [son[j] for j in range(i + 1) if t - look < times[j] <= t]
        if len(w) < 2 or len(tmpl) <= 1:
            out.append(NAN)
            continue
        mean = sum(w) / len(w)
        var = sum((x - mean) * (x - mean) for x in w) / len(w)
        if not var > 0:
            out.append(NAN)
            continue
        sd = math.sqrt(var)
        out.append(ref_dtw([(x - mean) / sd for x in w], tmpl))
    return np.array(out)


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


# ---------------------------------------------------------------------------------------------
# The three distances
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "fn, empty_both, empty_one",
    [(zembra.dtw_distance, 0.0, INF), (zembra.fast_dtw_distance, NAN, NAN), (zembra.super_dtw_distance, 0.0, 0.0)],
)
def test_empty_series(fn, empty_both, empty_one):
    assert same(fn([], []), empty_both)
    assert same(fn([1.0, 2.0], []), empty_one)
    assert same(fn((), [3.0]), empty_one)


@pytest.mark.parametrize("fn", DISTANCES)
@pytest.mark.parametrize("radius", [None, 0, 3])
def test_identical_series_give_zero(fn, radius):
    s = [1.5, -2.0, 7.25, 7.25, 0.0]
    assert fn(s, list(s), radius=radius) == 0.0
    assert fn(np.array(s), tuple(s), radius) == 0.0


def ref_fast(s1, s2, radius):
    d = ref_dtw(s1, s2, radius)
    last, big = radius, max(len(s1), len(s2))
    for r in (big // 4, big // 2, big):
        if math.isfinite(d):
            break
        if r > last:
            last, d = r, ref_dtw(s1, s2, r)
    return d if math.isfinite(d) else INF


@pytest.mark.parametrize(
    "s1, s2, failed, first_finite",
    [
        ([1.0, 2.0, 3.0, 5.0, 4.0], [1.0, 3.0, 2.0, 4.0, 4.0, 6.0, 1.0, 2.0], 2, 4),  # M/4 fails, M/2 works
        ([0.0, 0.0], [0.0, 1.0, 2.0, 3.0, 9.0, 1.0], 3, 6),  # only the full width M = 6 reaches the end
        ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0, 4.0], 0, 1),
    ],
)
def test_radius_zero_with_unequal_lengths_widens_only_in_the_fast_form(s1, s2, failed, first_finite):
    assert zembra.dtw_distance(s1, s2, radius=0) == INF
    assert zembra.super_dtw_distance(s1, s2, radius=0) == INF
    assert ref_dtw(s1, s2, failed) == INF
    fast = zembra.fast_dtw_distance(s1, s2, radius=0)
    assert math.isfinite(fast) and fast == ref_dtw(s1, s2, first_finite) == ref_fast(s1, s2, 0)


def test_threshold_example_with_and_without_pruning():
    s1, s2 = [0, 0], [0, 0, 0, 10]
    f = zembra.super_dtw_distance
    # Every row keeps a cell <= 5, so the distance above the threshold is still returned.
    assert f(s1, s2, lower_bound_pruning=False, early_termination_threshold=5) == 10.0
    # The lower bound |0-0| + |0-10| = 10 exceeds 5.
    assert f(s1, s2, lower_bound_pruning=True, early_termination_threshold=5) == INF
    assert f(s1, s2, early_termination_threshold=5.0) == INF  # pruning is on by default
    # A whole row above the threshold ends the call.
    assert f([0, 0, 0], [20, 20, 20], lower_bound_pruning=False, early_termination_threshold=5) == INF


def test_pruning_flag_without_threshold_changes_nothing():
    rng = np.random.default_rng(3)
    s1, s2 = rng.normal(size=30), rng.normal(size=41)
    want = zembra.dtw_distance(s1, s2)
    for flag in (True, False):
        assert zembra.super_dtw_distance(s1, s2, lower_bound_pruning=flag) == want
        assert zembra.super_dtw_distance(s1, s2, None, None, flag, None) == want


def test_one_element_series_count_their_cell_twice_in_the_lower_bound():
    f = zembra.super_dtw_distance
    assert f([0.0], [3.0], early_termination_threshold=4.0, lower_bound_pruning=False) == 3.0
    assert f([0.0], [3.0], early_termination_threshold=4.0) == INF  # LB = 6 > 4
    assert f([0.0], [3.0], early_termination_threshold=6.0) == 3.0


@pytest.mark.parametrize("fn", DISTANCES)
def test_nan_element_blocks_every_path(fn):
    assert fn([1.0, NAN, 3.0], [1.0, 2.0, 3.0]) == INF
    assert fn([1.0, 2.0, 3.0, 4.0], [1.0, NAN, 3.0]) == INF
    assert math.isnan(fn([1.0, 2.0, NAN], [1.0, 2.0, 3.0]))
    assert math.isnan(fn([1.0, 2.0, 3.0], [1.0, 2.0, 3.0, NAN]))


@pytest.mark.parametrize("fn", DISTANCES)
@pytest.mark.parametrize("limit", [-1.5, -1e-9])
def test_negative_timeout_raises_at_the_first_check(fn, limit):
    with pytest.raises(ValueError) as exc:
        fn([1.0, 2.0], [3.0, 4.0], timeout_seconds=limit)
    m = re.fullmatch(re.escape(TIMEOUT_TEXT[fn]) + r"\((\d+(?:\.\d+)?)s\)", str(exc.value))
    assert m, str(exc.value)
    secs = m.group(1)
    assert float(secs) >= 0.0 and "e" not in secs
    # Shortest round-trip digits: no trailing zero after a decimal point.
    assert not ("." in secs and secs.endswith("0"))


@pytest.mark.parametrize("fn", DISTANCES)
def test_time_limit_is_checked_inside_the_rows(fn):
    rng = np.random.default_rng(0)
    s1, s2 = rng.normal(size=3000), rng.normal(size=3000)
    with pytest.raises(ValueError, match=re.escape(TIMEOUT_TEXT[fn]) + r"\(0\.\d*s\)"):
        fn(s1, s2, timeout_seconds=0.002)
    assert fn(s1[:50], s2[:60], timeout_seconds=60.0) == zembra.dtw_distance(s1[:50], s2[:60])


def test_two_row_and_full_grid_forms_agree():
    rng = np.random.default_rng(7)
    for _ in range(40):
        n, m = rng.integers(1, 25, size=2)
        s1 = rng.normal(size=n).round(2).tolist()
        s2 = rng.normal(size=m).round(2).tolist()
        for radius in (None, 0, 1, 3, int(rng.integers(0, 30)), 2**64 - 1):
            want = ref_dtw(s1, s2, radius)
            assert zembra.dtw_distance(s1, s2, radius) == want, (s1, s2, radius)
            assert zembra.super_dtw_distance(s1, s2, radius) == want
            assert zembra.super_dtw_distance(s2, s1, radius) == want
            if want != INF:  # no widening happens
                assert zembra.fast_dtw_distance(s1, s2, radius) == want


def test_full_grid_that_cannot_be_allocated_raises_memory_error():
    big = np.zeros(2_000_000)
    with pytest.raises(MemoryError, match="^DTW距离矩阵过大"):
        zembra.dtw_distance(big, big)
    # The two-row forms only hold two rows (a band of 0 keeps the work small).
    assert zembra.super_dtw_distance(big[:200_000], big[:200_000], radius=0) == 0.0


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        (dict(s1="abc", s2=[1.0]), TypeError, "argument 's1'"),
        (dict(s1=[1.0], s2=5), TypeError, "argument 's2'"),
        (dict(s1=[1.0, "x"], s2=[1.0]), TypeError, "argument 's1'"),
        (dict(s1=[1.0], s2=[1.0], radius=1.5), TypeError, "argument 'radius'"),
        (dict(s1=[1.0], s2=[1.0], radius=-1), OverflowError, "negative"),
        (dict(s1=[1.0], s2=[1.0], timeout_seconds="1"), TypeError, "argument 'timeout_seconds'"),
    ],
)
@pytest.mark.parametrize("fn", DISTANCES)
def test_argument_errors(fn, kwargs, exc, text):
    with pytest.raises(exc, match=re.escape(text)):
        fn(**kwargs)


@pytest.mark.parametrize("flag", [None, 1, "yes"])
def test_lower_bound_pruning_must_be_a_bool(flag):
    with pytest.raises(TypeError, match="argument 'lower_bound_pruning'"):
        zembra.super_dtw_distance([1.0], [2.0], lower_bound_pruning=flag)


def test_sequence_kinds_and_signatures():
    ints = np.array([1, 5, 2, 8])
    want = ref_dtw([1.0, 5.0, 2.0, 8.0], [2.0, 2.0, 7.0])
    for s in (ints, ints.astype(np.float32), ints[::-1][::-1], tuple(ints.tolist()), [True, 5, 2, 8.0]):
        assert zembra.dtw_distance(s, (2, 2, 7)) == want
    assert zembra.dtw_distance(np.arange(12.0)[::3], [0.0, 3.0, 6.0, 9.0]) == 0.0
    import inspect
    assert str(inspect.signature(zembra.super_dtw_distance)) == (
        "(s1, s2, radius=Ellipsis, timeout_seconds=Ellipsis, lower_bound_pruning=Ellipsis, "
        "early_termination_threshold=Ellipsis)"
    )


# ---------------------------------------------------------------------------------------------
# Rolling distance
# ---------------------------------------------------------------------------------------------

def _ticks(n, seed, sorted_times=True):
    rng = np.random.default_rng(seed)
    son = np.cumsum(rng.normal(size=n)).round(3)
    times = np.cumsum(rng.integers(1, 20, size=n)).astype(np.float64) * 1e9
    if not sorted_times:
        times = times[rng.permutation(n)]
    return son, times


@pytest.mark.parametrize("sorted_times", [True, False])
@pytest.mark.parametrize("minute_back", [0.5, 2.0, 1e6])
def test_rolling_matches_the_reference(sorted_times, minute_back):
    son, times = _ticks(70, 11, sorted_times)
    dragon = np.array([1.0, 3.0, 2.0, 5.0, 4.0])
    got = zembra.rolling_dtw_distance(son, dragon, times, minute_back)
    want = ref_rolling(son.tolist(), dragon.tolist(), times.tolist(), minute_back)
    assert got.dtype == np.float64 and got.shape == (70,)
    np.testing.assert_array_equal(got, want)
    assert np.isnan(got[0]) and np.isfinite(got).any()


def test_rolling_equal_time_stamps_and_nan_times():
    son = np.array([1.0, 2.0, 4.0, 3.0, 7.0, 5.0, 6.0])
    times = np.array([0.0, 1.0, 1.0, NAN, 2.0, 2.0, 1.5]) * 1e9
    dragon = np.array([0.0, 1.0, 3.0])
    got = zembra.rolling_dtw_distance(son, dragon, times, 1.0)
    want = ref_rolling(son.tolist(), dragon.tolist(), times.tolist(), 1.0)
    np.testing.assert_array_equal(got, want)
    assert np.isnan(got[3])  # its own time stamp is NaN
    # Row 1 sees only rows 0..1, not row 2 with the same time stamp.
    assert got[1] == ref_dtw(ref_standardise([1.0, 2.0]), ref_standardise([0.0, 1.0, 3.0]))


@pytest.mark.parametrize(
    "dragon, minute_back",
    [
        (np.array([1.0, 2.0, 3.0]), 0.0),
        (np.array([1.0, 2.0, 3.0]), -5.0),
        (np.array([1.0, 1.0, 1.0, 1.0]), 10.0),  # sd exactly 0: the template standardises to NaN
        (np.array([4.0]), 10.0),
        (np.array([]), 10.0),
    ],
)
def test_rolling_all_nan_cases(dragon, minute_back):
    son, times = _ticks(30, 2)
    assert np.isnan(zembra.rolling_dtw_distance(son, dragon, times, minute_back)).all()


def test_rolling_constant_window_is_nan():
    son = np.array([2.0, 2.0, 2.0, 5.0])
    times = np.arange(4.0) * 1e9
    got = zembra.rolling_dtw_distance(son, np.array([1.0, 2.0]), times, 10)
    assert np.isnan(got[:3]).all() and np.isfinite(got[3])


def test_rolling_length_mismatch_empty_and_types():
    with pytest.raises(ValueError, match="^son和exchtime长度必须相同$"):
        zembra.rolling_dtw_distance(np.zeros(3), np.zeros(2), np.zeros(4), 1.0)
    out = zembra.rolling_dtw_distance(np.array([]), np.array([1.0, 2.0]), np.array([]), 1.0)
    assert out.shape == (0,) and out.dtype == np.float64
    with pytest.raises(TypeError, match="argument 'son'"):
        zembra.rolling_dtw_distance([1.0, 2.0], np.zeros(2), np.zeros(2), 1.0)
    with pytest.raises(TypeError, match="argument 'exchtime'"):
        zembra.rolling_dtw_distance(np.zeros(2), np.zeros(2), np.zeros(2, dtype=np.int64), 1.0)
    with pytest.raises(TypeError, match="argument 'minute_back'"):
        zembra.rolling_dtw_distance(np.zeros(2), np.zeros(2), np.zeros(2), None)


def test_rolling_strided_inputs_and_int_minutes():
    son, times = _ticks(80, 5)
    dragon = np.array([3.0, 1.0, 2.0, 2.0, 9.0, 0.0])
    got = zembra.rolling_dtw_distance(son[::2], dragon[::-1], times[::2], 1)
    want = ref_rolling(son[::2].tolist(), dragon[::-1].tolist(), times[::2].tolist(), 1.0)
    np.testing.assert_array_equal(got, want)


def test_rolling_pool_build_failure_is_a_runtime_error():
    with pytest.raises(RuntimeError, match="^创建线程池失败: no threads left$"):
        zt.rolling_dtw_with_failed_pool(np.zeros(3), np.arange(3.0), "no threads left")
