"""Retreat-advance episodes, first and second generation."""
import math

import numpy as np
import pytest

import zembra

NAN = float("nan")
EPS = 2.0 ** -52
ra1 = zembra.analyze_retreat_advance
ra2 = zembra.analyze_retreat_advance_v2
MSG_TRADES = "^逐笔成交数据各列长度不一致$"
MSG_BOOK = "^盘口快照数据各列长度不一致$"
MSG_MODE = "^interval_mode 必须是 'full', 'retreat', 或 'advance'$"


# ---------------------------------------------------------------------------------------------
# References written from the definitions (whole-book scans, no index)
# ---------------------------------------------------------------------------------------------

def ref_extremes(p, lows=False):
    n = len(p)
    out = []
    for k in range(1, n - 1):
        if math.isnan(p[k]):
            continue
        sides = []
        for step in (-1, 1):
            j = k + step
            while 0 <= j < n and (math.isnan(p[j]) or abs(p[j] - p[k]) < EPS):
                j += step
            sides.append(p[j] if 0 <= j < n else None)
        if None in sides:
            continue
        if all((s > p[k]) if lows else (s < p[k]) for s in sides):
            out.append(k)
    return out


def ref_threshold(vols, pct):
    m = len(vols)
    order = sorted(v for v in vols if math.isfinite(v)) + [v for v in vols if not math.isfinite(v)]
    x = pct * m / 100
    q = 0 if (math.isnan(x) or x <= 0) else (2 ** 64 - 1 if x >= 2.0 ** 64 else int(x))
    return order[min(q, m - 1)]


def key(x):
    y = x * 1000
    if math.isnan(y):
        return 0
    r = math.floor(abs(y) + 0.5) * (1 if y >= 0 else -1) if math.isfinite(y) else y
    return int(max(min(r, 2.0 ** 63 - 1), -2.0 ** 63)) if math.isfinite(r) else (2 ** 63 - 1 if r > 0 else -2 ** 63)


def acc(xs):
    s = 0.0
    for x in xs:
        s += x
    return s


def window_sum(tt, tv, h, w):
    s, j = 0.0, h
    while j < len(tt) and tt[j] - tt[h] <= w:
        s += tv[j]
        j += 1
    return s


def ref_v1(tt, tp, tv, tf, ot, op, ov, pct=99.0):
    res = [[] for _ in range(6)]
    if not ov:
        return res
    thr = ref_threshold(ov, pct)
    for h in ref_extremes(tp):
        P, T = tp[h], tt[h]
        if not any(abs(ot[s] - T) <= 1 / 60 and abs(op[s] - P) < 0.001 * P and ov[s] >= thr for s in range(len(ot))):
            continue
        e = None
        for l in range(h + 1, len(tt)):
            if tp[l] > P * 1.001:
                e = l
                break
            if tt[l] - T > 1 / 15:
                break
        if e is None:
            continue
        seg = range(h, e + 1)
        total = acc(tv[j] for j in seg)
        large = next((ov[s] for s in range(len(ot)) if T <= ot[s] <= tt[e] and abs(op[s] - P) < 0.001 * P), 0.0)
        buy = acc(tv[j] for j in seg if tf[j] > 0)
        dec = 0.0
        for j in seg:
            d = (P - tp[j]) / P
            if d > dec:
                dec = d
        vals = [total, large, window_sum(tt, tv, h, 1 / 60), buy / total if total > 0 else 0.0,
                float(len({key(tp[j]) for j in seg})), dec]
        for r, v in zip(res, vals):
            r.append(v)
    return res


def flag32(f):
    if math.isnan(f):
        return 0
    return int(max(min(f, 2 ** 31 - 1), -2 ** 31))


def ref_v2(tt, tp, tv, tf, ot, op, ov, pct=99.0, minutes=1.0, bt=0.0, dedup=30.0, lows=False, mode="full"):
    res = [[] for _ in range(9)]
    W, D = 60 * minutes * 1e9, dedup * 1e9
    F = 1 - bt / 100 if lows else 1 + bt / 100
    tol = 0.0015 if lows else 0.001
    groups = {}
    for k in ref_extremes(tp, lows):
        groups.setdefault(key(tp[k]), []).append(k)
    kept = []
    for g in groups.values():
        g = sorted(g, key=lambda k: (not math.isfinite(tt[k]), tt[k] if math.isfinite(tt[k]) else 0.0))
        kept.append(g[0])
        kept += [g[q] for q in range(1, len(g)) if not (tt[g[q]] - tt[g[q - 1]] <= D)]
    if not ov:
        return res
    thr = ref_threshold(ov, pct)
    n = len(tt)
    for h in sorted(kept):
        X, T = tp[h], tt[h]
        if not any(abs(ot[s] - T) <= W and abs(op[s] - X) < tol and ov[s] >= thr for s in range(len(ot))):
            continue
        e = None
        if mode == "full":
            for l in range(h + 1, n):
                if (tp[l] < F * X) if lows else (tp[l] > F * X):
                    e = l
                    break
                if tt[l] - T > 1.44e13:
                    break
        elif (mode == "retreat" and not lows) or (mode == "advance" and lows):
            M, stop = X, h + 1
            while stop < n:
                if tt[stop] - T > 1.44e13:
                    break
                if (tp[stop] < M) if not lows else (tp[stop] > M):
                    M = tp[stop]
                if (tp[stop] >= X) if not lows else (tp[stop] <= X):
                    break
                stop += 1
            if (M < X) if not lows else (M > X):
                e = next((l for l in range(h + 1, stop) if abs(tp[l] - M) < EPS), None)
        if e is None:
            continue
        seg = range(h, e + 1)
        total = acc(tv[j] for j in seg)
        best, large = None, 0.0
        for s in range(len(ot)):
            if abs(op[s] - X) < 0.001 * X:
                d = abs(ot[s] - T)
                if not math.isnan(d) and (best is None or d < best):
                    best, large = d, ov[s]
        buy = acc(tv[j] for j in seg if flag32(tf[j]) == 66)
        rises = mode == "advance" or (mode == "full" and lows)
        ch = 0.0
        for j in seg:
            c = (tp[j] - X) / X if rises else (X - tp[j]) / X
            if c > ch:
                ch = c
        vals = [total, large, window_sum(tt, tv, h, W), buy / total if total > 0 else 0.0,
                float(len({key(tp[j]) for j in seg})), ch, (tt[e] - T) / 1e9, T, X]
        for r, v in zip(res, vals):
            r.append(v)
    return res


def same(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        g = list(g)
        assert len(g) == len(w), (g, w)
        for x, y in zip(g, w):
            assert (math.isnan(x) and math.isnan(y)) or x == y, (g, w)


def market(seed, n=400, m=1500, unit=1.0, nan_rows=0):
    """A random-walk day on a 0.01 grid with flat stretches, and a book of levels near the trades
    with a few large resting orders."""
    rng = np.random.default_rng(seed)
    tt = np.cumsum(rng.choice([0.0, 0.004, 0.006, 0.01], n)) * unit
    tp = np.round(10 + np.cumsum(rng.choice([-0.01, 0.0, 0.0, 0.01], n)), 2)
    tv = rng.choice([100.0, 200.0, 500.0, 1000.0], n)
    tf = rng.choice([66.0, 83.0, 66.7, 1.0, 0.0], n)
    rows = rng.integers(0, n, m)
    ot = tt[rows] + rng.choice([0.0, -0.01, 0.01, 0.03], m) * unit
    op = tp[rows] + rng.choice([0.0, 0.0, 0.01, -0.01, 0.0005, 0.0012], m)
    ov = rng.choice([100.0, 300.0, 1000.0], m)
    ov[rng.choice(m, m // 20, replace=False)] = rng.uniform(1e4, 1e5, m // 20)
    for col in (tp, tt, ov, ot):
        col[rng.choice(len(col), nan_rows, replace=False)] = NAN
    return [list(c) for c in (tt, tp, tv, tf, ot, op, ov)]


# ---------------------------------------------------------------------------------------------
# Both generations against the references
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("seed,pct,nan_rows", [(1, 99.0, 0), (2, 95.0, 0), (3, 80.0, 3), (4, 0.0, 0), (5, 150.0, 2), (6, 150.0, 0)])
def test_v1_matches_reference(seed, pct, nan_rows):
    cols = market(seed, nan_rows=nan_rows)
    want = ref_v1(*cols, pct)
    assert len(want[0]) > 0 or nan_rows
    same(ra1(*[np.array(c) for c in cols], pct), want)


V2_CASES = [
    dict(),
    dict(minutes=0.0005, dedup=0.02),
    dict(bt=0.1, dedup=0.0),
    dict(lows=True, minutes=0.0005, dedup=0.05),
    dict(lows=True, bt=0.05),
    dict(mode="retreat", dedup=0.02),
    dict(mode="advance", lows=True, dedup=0.02, pct=90.0),
    dict(mode="retreat", nan_rows=3, minutes=0.001),
    dict(mode="full", nan_rows=3, lows=True),
]


@pytest.mark.parametrize("case", V2_CASES)
@pytest.mark.parametrize("seed", [11, 12])
def test_v2_matches_reference(case, seed):
    c = dict(case)
    nan_rows = c.pop("nan_rows", 0)
    cols = market(seed, unit=1e9, nan_rows=nan_rows)
    want = ref_v2(*cols, **c)
    names = dict(pct="volume_percentile", minutes="time_window_minutes", bt="breakthrough_threshold",
                 dedup="dedup_time_seconds", lows="find_local_lows", mode="interval_mode")
    got = ra2(*[np.array(x) for x in cols], **{names[k]: v for k, v in c.items()})
    same(got, want)
    assert len(want[0]) > 0 or nan_rows
    assert all(type(x) is list for x in got)
    # Plain lists (and int lists) are accepted for the columns.
    same(ra2(*cols, **{names[k]: v for k, v in c.items()}), want)


def test_v2_local_extremes_with_strided_arrays_and_int_lists():
    cols = market(21, unit=1e9)
    arrs = [np.repeat(np.array(c), 2)[::2] for c in cols]
    same(ra2(*arrs), ref_v2(*cols))
    arrs = [np.array(c)[::-1].copy()[::-1] for c in cols]
    same(ra1(*arrs), ref_v1(*cols))


# ---------------------------------------------------------------------------------------------
# Hand-worked cases
# ---------------------------------------------------------------------------------------------

def book(*rows):
    return [np.array(c, dtype=float) for c in zip(*rows)] if rows else [np.array([])] * 3


def trades(prices, times=None, vols=None, flags=None):
    n = len(prices)
    times = [0.001 * i for i in range(n)] if times is None else times
    return [np.array(c, dtype=float) for c in (times, prices, vols or [1.0] * n, flags or [66.0] * n)]


def test_local_extremes_flat_top_and_nan():
    # Flat top: two highs. Each breaks through at the last trade.
    t = trades([10, 11, 11, 10, 11.2])
    b = book((0.001, 11.0, 100.0), (0.002, 11.0, 100.0))
    out = ra1(*t, *b)
    assert len(out[0]) == 2 and list(out[0]) == [4.0, 3.0]
    assert list(out[1]) == [100.0, 100.0]  # the first snapshot inside [T, t_e] at the price
    # A NaN neighbour is skipped; a NaN price is never a high; fewer than three trades: none.
    assert list(ra1(*trades([10, 11, NAN, 10, 11.2]), *b)[0]) == [4.0]
    assert all(len(a) == 0 for a in ra1(*trades([10, NAN, 10, 11.2]), *b))
    assert all(len(a) == 0 for a in ra1(*trades([10, 11]), *b))
    assert all(a.dtype == np.float64 for a in ra1(*trades([10, 11]), *b))


def test_trigger_tolerances_and_threshold():
    t = trades([10, 11, 10, 11.02])  # high at 11 (time 0.001), breakthrough at 11.02
    at = lambda price, vol=100.0: (0.001, price, vol)
    assert len(ra1(*t, *book(at(11.0105)))[0]) == 1    # 0.0105 < 0.011 (0.1 % of 11)
    assert len(ra1(*t, *book(at(11.0115)))[0]) == 0    # 0.0115 >= 0.011
    # Below the threshold (99th percentile of [5, 100] is 100): skipped; a later one triggers.
    assert len(ra1(*t, *book(at(11.0, 5.0), (0.5, 11.0, 100.0)))[0]) == 0  # later one outside 1/60
    out = ra1(*t, *book(at(11.0, 5.0), (0.01, 11.0, 100.0)))
    assert len(out[0]) == 1 and out[1][0] == 5.0  # large volume ignores the threshold
    # Just inside 1/60 still triggers.
    assert len(ra1(*t, *book((0.001 + 1 / 60 - 1e-12, 11.0, 1.0)))[0]) == 1
    # Percentile 100+ picks the largest volume, 0 or below the smallest.
    b = book(at(11.0, 5.0), at(11.0, 50.0))
    assert len(ra1(*t, *b, 100.0)[0]) == 1 and len(ra1(*t, *b, 250.0)[0]) == 1
    bs = book(at(11.5, 50.0), at(11.0, 5.0))  # the large one is at the wrong price
    assert len(ra1(*t, *bs, 100.0)[0]) == 0
    assert len(ra1(*t, *bs, 0.0)[0]) == 1 and len(ra1(*t, *bs, -3.0)[0]) == 1
    assert len(ra1(*t, *bs, NAN)[0]) == 1


def test_breakthrough_is_strict_and_time_bounded():
    b = book((0.0, 10.0, 1.0))
    p = 10.0 * 1.001
    assert len(ra1(*trades([9, 10, 9.9, p], times=[0, 0, 0.01, 0.02]), *b)[0]) == 0
    assert len(ra1(*trades([9, 10, 9.9, p + 1e-9], times=[0, 0, 0.01, 0.02]), *b)[0]) == 1
    # Beyond 1/15 a breaking trade still counts; a non-breaking one ends the search.
    assert len(ra1(*trades([9, 10, 9.9, 10.5], times=[0, 0, 0.01, 1.0]), *b)[0]) == 1
    assert len(ra1(*trades([9, 10, 9.9, 9.8, 10.5], times=[0, 0, 0.01, 1.0, 1.0]), *b)[0]) == 0


def test_v1_measures_by_hand():
    tt = [0.0, 0.01, 0.02, 0.03, 0.04]
    tp = [9.0, 10.0, 9.5, 9.8, 10.2]
    tv = [1.0, 2.0, 3.0, 4.0, 5.0]
    tf = [0.0, 83.0, -1.0, 66.0, 0.0]
    out = ra1(*[np.array(c) for c in (tt, tp, tv, tf)], *book((0.01, 10.0, 7.0)), None, 5.0)
    pv, lv, wv, br, pc, md = (a.tolist() for a in out)
    assert pv == [14.0] and lv == [7.0]
    assert wv == [2.0 + 3.0]  # 0.02 - 0.01 <= 1/60, 0.03 - 0.01 is not
    assert br == [(2.0 + 4.0) / 14.0] and pc == [4.0] and md == [pytest.approx(0.05)]
    # time_window_minutes changes nothing; flags 66 and 83 are both buys.
    same(out, ra1(*[np.array(c) for c in (tt, tp, tv, tf)], *book((0.01, 10.0, 7.0))))
    out = ra1(*[np.array(c) for c in (tt, tp, tv, [66.0, 83.0, 66.0, 83.0, 66.0])], *book((0.01, 10.0, 7.0)))
    assert out[3].tolist() == [1.0]


def test_nanosecond_times_in_the_first_generation():
    # Windows of 1/60 and 1/15 ns: only the exact time stamp triggers; the next later trade ends
    # the search, and still counts when it breaks through.
    t = trades([9, 10, 9.9, 10.5], times=[0.0, 5e9, 5e9, 6e9])
    assert len(ra1(*t, *book((5e9, 10.0, 1.0)))[0]) == 1
    assert len(ra1(*t, *book((5e9 + 1, 10.0, 1.0)))[0]) == 0
    t = trades([9, 10, 9.9, 9.95, 10.5], times=[0.0, 5e9, 5e9, 6e9, 6e9])
    assert len(ra1(*t, *book((5e9, 10.0, 1.0)))[0]) == 0


def test_empty_order_book():
    t = trades([10, 11, 10, 11.2])
    assert all(len(a) == 0 for a in ra1(*t, *book()))
    assert all(a == [] for a in ra2(*t, [], [], []))
    assert all(a == [] for a in ra2(*t, [], [], [], interval_mode="retreat", find_local_lows=True))


def test_validation_order():
    t = trades([10, 11, 10])
    b = book((0.0, 10.0, 1.0))
    with pytest.raises(ValueError, match=MSG_TRADES):
        ra1(t[0], t[1], t[2][:2], t[3], b[0], b[1][:0], b[2])  # trades checked first
    with pytest.raises(ValueError, match=MSG_BOOK):
        ra1(*t, b[0], b[1], np.array([1.0, 2.0]))
    for bad in ("FULL", "", "Retreat"):
        with pytest.raises(ValueError, match=MSG_MODE):
            ra2(t[0], t[1][:1], *t[2:], *b, interval_mode=bad)  # before the length tests
    with pytest.raises(ValueError, match=MSG_TRADES):
        ra2(t[0], t[1][:1], *t[2:], b[0], b[1][:0], b[2])
    with pytest.raises(ValueError, match=MSG_BOOK):
        ra2(*t, b[0], b[1][:0], b[2])


def test_conversions():
    t = trades([10, 11, 10])
    b = book((0.0, 10.0, 1.0))
    with pytest.raises(TypeError, match="^argument 'trade_prices': "):
        ra1(t[0], list(t[1]), *t[2:], *b)
    with pytest.raises(TypeError, match="^argument 'orderbook_volumes': "):
        ra1(*t, b[0], b[1], b[2].astype(np.float32))
    with pytest.raises(TypeError, match="^argument 'time_window_minutes': "):
        ra1(*t, *b, 99.0, "1")
    with pytest.raises(TypeError, match="^argument 'trade_times': "):
        ra2("abc", *t[1:], *b)
    with pytest.raises(TypeError, match="^argument 'trade_flags': "):
        ra2(*t[:3], [1.0, "x", 2.0], *b)
    for bad in (1, 0, "yes"):
        with pytest.raises(TypeError, match="^argument 'find_local_lows': "):
            ra2(*t, *b, find_local_lows=bad)
    with pytest.raises(TypeError, match="^argument 'interval_mode': "):
        ra2(*t, *b, interval_mode=1)


def test_v2_none_means_default():
    cols = market(31, unit=1e9)
    base = ra2(*cols)
    assert len(base[0]) > 0
    same(ra2(*cols, None, None, None, None, None, None), base)
    same(ra2(*cols, 99.0, 1.0, 0.0, 30.0, False, "full"), base)


# ---------------------------------------------------------------------------------------------
# Second generation by hand
# ---------------------------------------------------------------------------------------------

S = 1e9  # one second in nanoseconds


def day2(prices, times_s, vols=None, flags=None):
    n = len(prices)
    return [list(map(float, c)) for c in ([t * S for t in times_s], prices, vols or [1.0] * n, flags or [66.0] * n)]


@pytest.mark.parametrize("times,studied", [
    ([0, 20], [0]),          # 20 s apart, default 30 s gap: one
    ([0, 40], [0, 40]),      # 40 s apart: both
    ([0, 25, 50], [0]),      # gaps chain
])
def test_dedup(times, studied):
    prices, ts = [9.0], [times[0] - 1]
    for t in times:
        prices += [10.0, 9.0]
        ts += [t, t + 0.5]
    prices.append(10.5)
    ts.append(times[-1] + 1)
    b = [[t * S for t in times], [10.0] * len(times), [1.0] * len(times)]
    out = ra2(*day2(prices, ts), *b)
    assert out[7] == [t * S for t in studied]
    # Without de-duplication every high is studied.
    assert len(ra2(*day2(prices, ts), *b, dedup_time_seconds=0.0)[0]) == len(times)


def test_dedup_keys():
    assert [key(x) for x in (10.0004, 10.0006, 10.0001)] == [10000, 10001, 10000]

    def studied(p1, p2):
        d = day2([9, p1, 9, p2, 9, 10.5], [0, 1, 2, 3, 4, 5])
        b = [[1 * S, 3 * S], [p1, p2], [1.0, 1.0]]
        return ra2(*d, *b)[8]

    assert studied(10.0004, 10.0006) == [10.0004, 10.0006]
    assert studied(10.0001, 10.0004) == [10.0001]


def test_trigger_tolerance_highs_and_lows():
    high = day2([9, 10, 9, 10.5], [0, 1, 2, 3])
    low = day2([11, 10, 11, 9.5], [0, 1, 2, 3])
    for away, high_hits, low_hits in [(0.0009, 1, 1), (0.0012, 0, 1), (0.0016, 0, 0)]:
        b = [[1 * S], [10.0 + away], [1.0]]
        assert len(ra2(*high, *b)[0]) == high_hits
        assert len(ra2(*low, *b, find_local_lows=True)[0]) == low_hits
    # The window is a parameter: 90 s away needs 1.5 minutes.
    b = [[91 * S], [10.0], [1.0]]
    assert len(ra2(*high, *b)[0]) == 0 and len(ra2(*high, *b, time_window_minutes=1.5)[0]) == 1


def test_breakthrough_threshold():
    b = [[1 * S], [10.0], [1.0]]
    assert len(ra2(*day2([9, 10, 9.9, 10.005], [0, 1, 2, 3]), *b, breakthrough_threshold=0.1)[0]) == 0
    assert len(ra2(*day2([9, 10, 9.9, 10.011], [0, 1, 2, 3]), *b, breakthrough_threshold=0.1)[0]) == 1
    out = ra2(*day2([9, 10, 9.9, 10.005, 10.02], [0, 1, 2, 3, 4]), *b, breakthrough_threshold=0.1)
    assert out[6] == [3.0]  # ends at the trade above 10.01, 3 s after the high
    # Lows break downwards.
    lo = ra2(*day2([11, 10, 10.1, 9.995, 9.98], [0, 1, 2, 3, 4]), *b, breakthrough_threshold=0.1,
             find_local_lows=True)
    assert lo[6] == [3.0] and lo[5] == [pytest.approx(0.01)]


def test_retreat_and_advance():
    b = [[1 * S], [10.0], [1.0]]
    d = day2([9.0, 10.0, 9.9, 9.8, 9.8, 9.9, 10.0], [0, 1, 2, 3, 4, 5, 6], vols=[1, 2, 3, 4, 5, 6, 7])
    out = ra2(*d, *b, interval_mode="retreat")
    assert out[6] == [2.0] and out[0] == [2.0 + 3.0 + 4.0]
    assert out[5] == [(10.0 - 9.8) / 10.0]
    # A retreat that never returns still ends at its lowest point.
    assert ra2(*day2([9.0, 10.0, 9.9, 9.7, 9.8], [0, 1, 2, 3, 4]), *b, interval_mode="retreat")[6] == [2.0]
    # Mismatched modes: nine empty lists.
    assert ra2(*d, *b, interval_mode="advance") == ([],) * 9
    up = day2([11.0, 10.0, 10.1, 10.3, 10.2, 10.0], [0, 1, 2, 3, 4, 5])
    assert ra2(*up, *b, interval_mode="retreat", find_local_lows=True) == ([],) * 9
    out = ra2(*up, *b, interval_mode="advance", find_local_lows=True)
    assert out[6] == [2.0] and out[5] == [pytest.approx(0.03)]


def test_v2_buy_flags_and_measures():
    b = [[1 * S, 2 * S, 0.5 * S], [10.0, 10.0, 10.005], [1.0, 2.0, 3.0]]
    d = day2([9.0, 10.0, 9.9, 10.5], [0, 1, 2, 3], vols=[1, 1, 1, 2], flags=[0, 66.7, 1.0, 66.0])
    pv, lv, wv, br, pc, mc, dur, st, xp = ra2(*d, *b, volume_percentile=0.0)
    assert pv == [4.0] and br == [3.0 / 4.0]  # 66.7 truncates to 66; 1 is no buy
    assert lv == [1.0]  # nearest in time at the price (0 s away); 10.005 is within 0.1 % too but 0.5 s away
    assert wv == [4.0] and pc == [3.0] and mc == [pytest.approx(0.01)]
    assert dur == [2.0] and st == [1 * S] and xp == [10.0]
    # Ties in distance go to the first snapshot in array order; a NaN time never wins.
    b = [[NAN, 1.5 * S, 0.5 * S], [10.0, 10.0, 10.0], [9.0, 2.0, 3.0]]
    assert ra2(*d, *b, volume_percentile=0.0)[1] == [2.0]
