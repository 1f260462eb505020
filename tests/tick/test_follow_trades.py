"""Follow-trade grouping and follow-volume sums; the large-order to small-order time gap."""
import math

import numpy as np
import pytest

import zembra

NAN = float("nan")
TOL = 1e-10

mark = zembra.mark_follow_groups
mark_flag = zembra.mark_follow_groups_with_flag
fsum = zembra.find_follow_volume_sum_same_price
fsum_flag = zembra.find_follow_volume_sum_same_price_and_flag
gap = zembra.calculate_large_order_nearby_small_order_time_gap


def same(a, b):
    """Element-wise equality of two float lists, NaN equal to NaN."""
    assert len(a) == len(b)
    for x, y in zip(a, b):
        assert (math.isnan(x) and math.isnan(y)) or x == y, (a, b)


# ---------------------------------------------------------------------------------------------
# References written from the definitions
# ---------------------------------------------------------------------------------------------

def window(t, i, w):
    """Rows of row i's follow window (t in seconds)."""
    out = []
    for j in range(i + 1, len(t)):
        if t[j] - t[i] > w:
            break
        out.append(j)
    return out


def matches(p, v, f, i, j, check_price=True):
    if not abs(v[j] - v[i]) < TOL:
        return False
    if check_price and not abs(p[j] - p[i]) < TOL:
        return False
    return f is None or f[j] == f[i]


def ref_mark(times, p, v, f=None, w=0.1):
    t = [x / 1e9 for x in times]
    n = len(t)
    label, counter = [0] * n, 0
    for i in range(n):
        if label[i]:
            continue
        hit = False
        for j in [i] + window(t, i, w):
            if matches(p, v, f, i, j):
                if not hit:
                    counter += 1
                    hit = True
                label[j] = counter
    return label


def running_sum(first, rest):
    acc = first
    for x in rest:
        acc += x
    return acc


def ref_fsum(times, p, v, w=0.1, check_price=True, filter_ratio=0.0):
    t = [x / 1e9 for x in times]
    n = len(t)
    out = [NAN] * n
    for i in range(n - 1):
        js = [j for j in window(t, i, w) if matches(p, v, None, i, j, check_price)]
        if js:
            out[i] = running_sum(v[i], [v[j] for j in js])
    if filter_ratio > 0:
        counts = {}
        for i in range(n):
            if not math.isnan(out[i]):
                counts[v[i]] = counts.get(v[i], 0) + 1
        if counts:
            order = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))
            k = min(len(order), max(1, math.ceil(filter_ratio * len(order))))
            top = [val for val, _ in order[:k]]
            out = [NAN if any(abs(v[i] - x) < TOL for x in top) else out[i] for i in range(n)]
    return out


def ref_fsum_flag(times, p, v, f, w=0.1):
    t = [x / 1e9 for x in times]
    return [running_sum(v[i], [v[j] for j in window(t, i, w) if matches(p, v, f, i, j)]) for i in range(len(t))]


def nan_last(x):
    return (math.isnan(x), 0.0 if math.isnan(x) else x)


def ref_gap(vol, times, lq, sq, near, exclude_same_time=False, order_type="small", flags=None,
            flag_filter="ignore", only_after=False, large_to_large=False):
    n = len(vol)
    if n == 0:
        return []
    t = [x / 1e9 for x in times]
    s = sorted(vol, key=nan_last)

    def idx(x):
        x = 0 if math.isnan(x) else x
        return int(min(max(x, 0), n - 1))

    big, small = s[idx(math.ceil(lq * n))], s[idx(math.floor(sq * n))]
    large = [x >= big for x in vol]
    if large_to_large:
        cand = large
    elif order_type == "mid":
        cand = [small < x < big for x in vol]
    elif order_type == "full":
        cand = [x < big for x in vol]
    else:
        cand = [x <= small for x in vol]
    fl = list(flags) if flags is not None else [0] * n

    def ok(i, j):
        if not cand[j]:
            return False
        if flag_filter == "same" and fl[j] != fl[i]:
            return False
        if flag_filter == "diff" and fl[j] == fl[i]:
            return False
        return not (exclude_same_time and t[i] - t[j] == 0)

    k = max(near, 1)
    out = [NAN] * n
    for i in range(n):
        if not large[i]:
            continue
        gaps = []
        if not only_after:
            side = [abs(t[i] - t[j]) for j in range(i - 1, -1, -1) if ok(i, j)]
            gaps += side[:k]
        side = [abs(t[j] - t[i]) for j in range(i + 1, n) if ok(i, j)]
        gaps += side[:k]
        if gaps and near > 0:
            gaps.sort(key=nan_last)
            m = min(len(gaps), near)
            acc = 0.0
            for g in gaps[:m]:
                acc += g
            out[i] = acc / m
    return out


def follow_day(n, seed, nan_rows=0):
    """Trades with few prices and volumes and small time steps, so that windows hold matches."""
    rng = np.random.default_rng(seed)
    times = np.cumsum(rng.choice([0, 1e7, 3e7, 6e7, 2e8], n)).astype(float)
    prices = rng.choice([10.0, 10.0 + 5e-11, 10.01, 10.02], n)
    volumes = rng.choice([100.0, 200.0, 300.0, 100.0 + 3e-11], n)
    flags = rng.choice([66, 83], n).astype(np.int64)
    for i in rng.choice(n, nan_rows, replace=False):
        (prices if i % 2 else volumes)[i] = NAN
    return times, prices, volumes, flags


# ---------------------------------------------------------------------------------------------
# Follow trades
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("seed,w", [(1, 0.1), (2, 0.05), (3, 0.5), (4, 0.0)])
def test_follow_family_matches_reference(seed, w):
    times, p, v, f = follow_day(400, seed, nan_rows=12)
    pl, vl, fl = p.tolist(), v.tolist(), f.tolist()
    assert mark(times, p, v, w) == ref_mark(times, pl, vl, None, w)
    assert mark_flag(times, p, v, f, w) == ref_mark(times, pl, vl, fl, w)
    same(fsum_flag(times, p, v, f, w), ref_fsum_flag(times, pl, vl, fl, w))
    for check_price in (True, False):
        for ratio in (0.0, 0.3, 0.7):
            same(fsum(times, p, v, w, check_price, ratio), ref_fsum(times, pl, vl, w, check_price, ratio))


def test_strided_columns_read_in_logical_order():
    times, p, v, f = follow_day(300, 5)
    rev = lambda a: np.ascontiguousarray(a[::-1])[::-1]  # negative-stride view of the same values
    wide = lambda a: np.repeat(a, 2)[::2]
    for view in (rev, wide):
        assert mark_flag(view(times), view(p), view(v), view(f)) == mark_flag(times, p, v, f)
        same(fsum(view(times), view(p), view(v)), fsum(times, p, v))


def test_empty_and_one_row():
    e = np.array([])
    ei = np.array([], dtype=np.int64)
    assert mark(e, e, e) == [] and mark_flag(e, e, e, ei) == []
    assert fsum(e, e, e, timeout_seconds=-1.0) == [] and fsum_flag(e, e, e, ei) == []
    one = np.array([1e9])
    assert mark(one, np.array([10.0]), np.array([5.0])) == [1]
    assert mark(one, np.array([NAN]), np.array([5.0])) == [0]
    # An infinite price differs from itself by NaN: it matches nothing, itself included.
    inf3 = np.array([10.0, np.inf, np.inf])
    assert mark(np.zeros(3), inf3, np.ones(3)) == [1, 0, 0] == ref_mark(np.zeros(3), inf3.tolist(), [1.0] * 3)
    same(fsum(np.zeros(3), inf3, np.ones(3), check_price=False), [3.0, 2.0, NAN])
    same(fsum(one, np.array([10.0]), np.array([5.0])), [NAN])
    assert fsum_flag(one, np.array([10.0]), np.array([5.0]), np.array([66])) == [5.0]


def test_match_tolerance_and_flags():
    t = np.array([0.0, 1e7, 2e7])
    p = np.array([10.0, 10.0 + 5e-11, 10.0 + 2e-10])
    v = np.full(3, 100.0)
    assert mark(t, p, v) == [1, 1, 2]
    same(fsum(t, p, v), [200.0, NAN, NAN])
    # Equal price and volume, different flags: two groups, no followers.
    p2 = np.full(3, 10.0)
    f = np.array([66, 83, 66])
    assert mark_flag(t, p2, v, f) == [1, 2, 1]
    assert fsum_flag(t, p2, v, f) == [200.0, 100.0, 100.0]
    # Without the price condition any price with the same volume follows.
    same(fsum(t, np.array([10.0, 11.0, 12.0]), v, check_price=False), [300.0, 200.0, NAN])


def test_window_edges():
    # 0.1 s exactly (1e8 ns / 1e9) is inside; the first row beyond ends the scan even though a
    # later row (unsorted times) is back inside.
    t = np.array([0.0, 1e8, 1.5e8, 5e7])
    p = np.full(4, 10.0)
    v = np.full(4, 1.0)
    assert 1e8 / 1e9 - 0.0 == 0.1
    same(fsum(t, p, v), [2.0, 3.0, 2.0, NAN])  # row 0 takes row 1 only; row 1 takes rows 2 and 3
    assert mark(t, p, v) == [1, 1, 2, 2]
    assert fsum_flag(t, p, v, np.ones(4, dtype=np.int64)) == [2.0, 3.0, 2.0, 1.0]
    # Times in seconds instead of nanoseconds: the whole day is inside one window.
    ts = np.array([34200.0, 40000.0, 54000.0])
    same(fsum(ts, np.full(3, 10.0), np.full(3, 1.0)), [3.0, 2.0, NAN])


def test_groups_chain_across_the_tolerance():
    # Row 2 is 1.6e-10 from row 0 (no match) and starts group 2, which takes row 3 back from
    # group 1: row 3 lies within 1e-10 of both.
    t = np.array([0.0, 1e7, 2e7, 3e7])
    p = np.array([10.0, 10.0 + 8e-11, 10.0 + 1.6e-10, 10.0 + 8e-11])
    assert mark(t, p, np.ones(4)) == [1, 1, 2, 2] == ref_mark(t, p.tolist(), [1.0] * 4)
    # Row 2 out of row 0's window: no relabelling, two plain groups.
    t = np.array([0.0, 2e8, 2.5e8])
    assert mark(t, p[[0, 2, 3]], np.ones(3)) == [1, 2, 2]


def test_filter_ratio_tie_goes_to_the_smaller_volume():
    # Counts among rows with followers: 100 -> 5, 200 -> 5, 300 -> 1; k = ceil(0.3 * 3) = 1.
    vols = [100.0] * 6 + [200.0] * 6 + [300.0] * 2
    n = len(vols)
    t = np.array([0.0] * 6 + [1e10] * 6 + [2e10] * 2)
    p = np.full(n, 10.0)
    v = np.array(vols)
    base = fsum(t, p, v)
    assert sum(not math.isnan(x) for x in base) == 11
    out = fsum(t, p, v, filter_ratio=0.3)
    assert all(math.isnan(x) for x in out[:6])
    same(out[6:], base[6:])
    assert all(math.isnan(x) for x in fsum(t, p, v, filter_ratio=1.0))
    same(out, ref_fsum(t, p.tolist(), vols, filter_ratio=0.3))


def test_timeout():
    times, p, v, _ = follow_day(1000, 7)
    full = fsum(times, p, v, 0.1, True, 0.2)
    assert all(math.isnan(x) for x in fsum(times, p, v, 0.1, True, 0.2, -1.0))
    assert all(math.isnan(x) for x in fsum(times, p, v, timeout_seconds=-1e-9))
    same(fsum(times, p, v, 0.1, True, 0.2, 1e6), full)
    same(fsum(times, p, v, 0.1, True, 0.2, None), full)


@pytest.mark.parametrize("fn,extra", [(mark, ()), (mark_flag, (np.zeros(3, dtype=np.int64),)),
                                      (fsum, ()), (fsum_flag, (np.zeros(3, dtype=np.int64),))])
def test_short_columns_and_conversions(fn, extra):
    t = np.arange(3) * 1e7
    x = np.ones(3)
    short = np.ones(2)
    with pytest.raises(ValueError, match=r"^prices 的长度 \(2\) 小于 times 的长度 \(3\)$"):
        fn(t, short, x, *extra)
    with pytest.raises(ValueError, match=r"^volumes 的长度 \(2\) 小于 times 的长度 \(3\)$"):
        fn(t, x, short, *extra)
    if extra:
        with pytest.raises(ValueError, match=r"^flags 的长度 \(2\) 小于 times 的长度 \(3\)$"):
            fn(t, x, x, np.zeros(2, dtype=np.int64))
        with pytest.raises(TypeError, match="^argument 'flags': "):
            fn(t, x, x, np.zeros(3, dtype=np.int32))
        with pytest.raises(TypeError, match="^argument 'flags': "):
            fn(t, x, x, np.zeros(3))
    # Longer columns are fine: the row count is the length of the times.
    assert len(fn(t, np.ones(5), np.ones(5), *extra)) == 3
    with pytest.raises(TypeError, match="^argument 'time_window': "):
        fn(t, x, x, *extra, None)
    with pytest.raises(TypeError, match="^argument 'times': "):
        fn([0.0, 1.0, 2.0], x, x, *extra)
    assert len(fn(t, x, x, *extra, 1)) == 3  # any Python number


def test_sum_argument_rules():
    t, x = np.arange(3) * 1e7, np.ones(3)
    for bad in (1, 0, None, "yes"):
        with pytest.raises(TypeError, match="^argument 'check_price': "):
            fsum(t, x, x, 0.1, bad)
    with pytest.raises(TypeError, match="^argument 'filter_ratio': "):
        fsum(t, x, x, filter_ratio=None)
    with pytest.raises(TypeError, match="^argument 'timeout_seconds': "):
        fsum(t, x, x, timeout_seconds="1")
    assert "flags" in fsum_flag.__doc__
    assert fsum.__text_signature__ == (
        "(times, prices, volumes, time_window=..., check_price=..., filter_ratio=..., timeout_seconds=...)")


# ---------------------------------------------------------------------------------------------
# Large-order to small-order time gap
# ---------------------------------------------------------------------------------------------

V5 = np.array([100.0, 10.0, 200.0, 20.0, 150.0])
T5 = np.array([1.0e9, 1.1e9, 1.2e9, 1.3e9, 1.4e9])


def test_gap_worked_example():
    out = gap(V5, T5, 0.7, 0.3, 2)
    assert math.isnan(out[0]) and math.isnan(out[1]) and math.isnan(out[3]) and math.isnan(out[4])
    assert out[2] == pytest.approx(0.1, abs=1e-12)
    same(out, ref_gap(V5.tolist(), T5.tolist(), 0.7, 0.3, 2))
    assert all(math.isnan(x) for x in gap(V5, T5, 0.7, 0.3, 0))


GAP_SETTINGS = [
    dict(),
    dict(order_type="mid"),
    dict(order_type="full", exclude_same_time=True),
    dict(order_type="Full"),  # any other text acts as "small"
    dict(large_to_large=True, order_type="mid"),
    dict(flag_filter="same", use_flags=True),
    dict(flag_filter="diff", use_flags=True),
    dict(flag_filter="diff", use_flags=True, exclude_same_time=True, order_type="full"),
    dict(flag_filter="Same", use_flags=True),  # acts as "ignore"
    dict(flag_filter="same"),
    dict(only_after=True, order_type="full"),
    dict(only_after=True, large_to_large=True, flag_filter="diff", use_flags=True),
]


@pytest.mark.parametrize("settings", GAP_SETTINGS)
@pytest.mark.parametrize("near", [1, 3, 10])
def test_gap_matches_reference(settings, near):
    rng = np.random.default_rng(near)
    n = 600
    vol = rng.choice([10.0, 50.0, 100.0, 300.0, 1000.0, 5000.0, NAN], n, p=[.2, .2, .2, .2, .1, .08, .02])
    times = np.cumsum(rng.choice([0.0, 1e8, 3e8, 1e9], n))
    times[rng.choice(n, 5)] = NAN
    flags = rng.choice([66, 83], n, p=[0.8, 0.2]).astype(np.int64)
    s = dict(settings)
    use_flags = s.pop("use_flags", False)
    f = flags if use_flags else None
    for lq, sq in [(0.9, 0.3), (1.0, 0.0), (0.5, 0.5), (-0.2, 1.7)]:
        got = gap(vol, times, lq, sq, near, flags=f, **s)
        same(got, ref_gap(vol.tolist(), times.tolist(), lq, sq, near, flags=f, **s))


def test_gap_edges():
    # Only the largest volume with quantile 1.0.
    out = gap(V5, T5, 1.0, 0.3, 1)
    assert [not math.isnan(x) for x in out] == [False, False, True, False, False]
    # "diff" without flags: no candidate passes.
    assert all(math.isnan(x) for x in gap(V5, T5, 0.0, 0.3, 2, flag_filter="diff"))
    # only_after on a last large record.
    v = np.array([10.0, 20.0, 500.0])
    t = np.array([0.0, 1e9, 2e9])
    out = gap(v, t, 0.9, 0.5, 2, only_after=True)
    assert math.isnan(out[2])
    assert gap(v, t, 0.9, 0.5, 2)[2] == 1.5
    # Candidates sharing the large record's time stamp.
    t_same = np.array([5e9, 5e9, 5e9])
    assert gap(v, t_same, 0.9, 0.5, 2)[2] == 0.0
    assert math.isnan(gap(v, t_same, 0.9, 0.5, 2, exclude_same_time=True)[2])
    # NaN gaps sort after the numbers: with near_number 1 the number wins.
    t_nan = np.array([NAN, 1e9, 3e9])
    assert gap(v, t_nan, 0.9, 0.5, 1)[2] == 2.0
    assert math.isnan(gap(v, t_nan, 0.9, 0.5, 2)[2])
    # Empty volumes with non-empty time stamps: an empty list, no check.
    assert gap(np.array([]), T5, 0.5, 0.5, 1) == []


def test_gap_errors():
    with pytest.raises(ValueError, match="^volumes和exchtimes的长度必须一致$"):
        gap(V5, T5[:4], 0.7, 0.3, 2)
    with pytest.raises(ValueError, match="^flags的长度必须与volumes和exchtimes一致$"):
        gap(V5, T5, 0.7, 0.3, 2, flags=np.zeros(4, dtype=np.int64))
    with pytest.raises(OverflowError):
        gap(V5, T5, 0.7, 0.3, -1)
    with pytest.raises(TypeError, match="^argument 'near_number': "):
        gap(V5, T5, 0.7, 0.3, 2.0)
    for name in ("exclude_same_time", "only_after", "large_to_large"):
        for bad in (1, None):
            with pytest.raises(TypeError, match=f"^argument '{name}': "):
                gap(V5, T5, 0.7, 0.3, 2, **{name: bad})
    for name in ("order_type", "flag_filter"):
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            gap(V5, T5, 0.7, 0.3, 2, **{name: None})
    with pytest.raises(TypeError, match="^argument 'flags': "):
        gap(V5, T5, 0.7, 0.3, 2, flags=np.zeros(5, dtype=np.int32))
    same(gap(V5, T5, 0.7, 0.3, 2, flags=None), gap(V5, T5, 0.7, 0.3, 2))
    # Quantiles far outside [0, 1], NaN and infinite ones stay inside the sorted volumes.
    for q in (NAN, math.inf, -math.inf, 1e300, -5.0):
        assert len(gap(V5, T5, q, q, 2)) == 5
