"""Price-level correlations of traded volume with resting ask and bid volume, per interval."""
import math

import numpy as np
import pytest

import zembra

F = zembra.price_volume_orderbook_correlation
NAMES = ["成交量与卖出挂单量相关性", "成交量与买入挂单量相关性", "成交量与买卖挂单量差相关性", "成交量与买卖挂单量差绝对值相关性"]
MODES = ["full_day", "per_minute", "high_low_range", "new_highs", "new_lows", "local_highs", "local_lows",
         "high_to_low", "low_to_high", "volume_percentile"]


# ----------------------------------------------------------------------------- slow transcription

def _next_diff(p, k):
    for i in range(k + 1, len(p)):
        if p[i] != p[k]:
            return i
    return None


def new_extremes(p, highs):
    out = []
    for k in range(len(p) - 1):
        if not all((p[k] > p[i]) if highs else (p[k] < p[i]) for i in range(k)):
            continue
        d = _next_diff(p, k)
        if d is None or ((p[d] < p[k]) if highs else (p[d] > p[k])):
            out.append(k)
    return out


def local_extremes(p, highs):
    out = []
    for k in range(1, len(p) - 1):
        if not ((p[k] > p[k - 1]) if highs else (p[k] < p[k - 1])):
            continue
        d = _next_diff(p, k)
        if d is not None and ((p[d] < p[k]) if highs else (p[d] > p[k])):
            out.append(k)
    return out


def slow_buckets(mode, t, p, v, pc):
    n = len(t)
    pairs = lambda idx: [(t[a], t[b]) for a, b in zip(idx, idx[1:])]
    if mode == "full_day":
        return [(t[0], t[-1])] if n else []
    if mode == "per_minute":
        if not n:
            return []
        a, b = math.floor(t[0]), math.ceil(t[-1])
        out = []
        while a < b and (not out or out[-1][1] < b):
            s = a + 60 * len(out)
            out.append((s, s + 60))
        return out
    if mode == "high_low_range":
        if not n:
            return []
        imax, imin = int(np.argmax(p)), int(np.argmin(p))
        return [(t[min(imax, imin)], t[max(imax, imin)])]
    if mode in ("new_highs", "new_lows"):
        return pairs(new_extremes(p, mode == "new_highs"))
    if mode in ("local_highs", "local_lows"):
        return pairs(local_extremes(p, mode == "local_highs"))
    if mode in ("high_to_low", "low_to_high"):
        hi, lo = local_extremes(p, True), local_extremes(p, False)
        src, dst = (hi, lo) if mode == "high_to_low" else (lo, hi)
        return [(t[a], t[next(b for b in dst if b > a)]) for a in src if any(b > a for b in dst)]
    if not n:
        return []
    th = sum(v) / pc if pc else math.inf
    out, run, s = [], 0.0, 0
    for k in range(n):
        run += v[k]
        if run >= th:
            out.append((t[s], t[k]))
            s, run = k + 1, 0.0
    if s < n:
        out.append((t[s], t[-1]))
    return out


def _corr(u, w):
    u, w = np.asarray(u), np.asarray(w)
    du, dw = u - u.mean(), w - w.mean()
    prod = (du * du).sum() * (dw * dw).sum()
    return 0.0 if prod == 0 else float((du * dw).sum() / math.sqrt(prod))


def slow_rows(trade, ask, bid, mode="full_day", pc=100):
    t = [x / 1e9 for x in trade[0]]
    rows = []
    for s, e in slow_buckets(mode, t, list(trade[1]), list(trade[2]), pc):
        maps = []
        for k, (tt, pp, vv) in enumerate((trade, ask, bid)):
            acc = {}
            for ti, pi, vi in zip(tt, pp, vv):
                if s <= ti / 1e9 <= e:
                    acc.setdefault(round(pi * 1000), []).append(vi)
            maps.append({key: (sum(x) if k == 0 else sum(x) / len(x)) for key, x in acc.items()})
        levels = sorted(set(maps[0]) & set(maps[1]) & set(maps[2]))
        if len(levels) < 2:
            rows.append([0.0] * 4)
            continue
        x = [maps[0][q] for q in levels]
        a = np.array([maps[1][q] for q in levels])
        b = np.array([maps[2][q] for q in levels])
        rows.append([_corr(x, a), _corr(x, b), _corr(x, a - b), _corr(x, np.abs(a - b))])
    return rows


# ----------------------------------------------------------------------------- fixtures

def day(n_trades=600, n_book=400, seed=0, sort=True):
    rng = np.random.default_rng(seed)
    t0 = 34_200.0
    tt = np.sort(rng.uniform(t0, t0 + 1800, n_trades)) * 1e9
    pt = np.round(10 + np.cumsum(rng.choice([-0.01, 0.0, 0.01], n_trades)), 2)
    vt = rng.integers(1, 50, n_trades).astype(float) * 100
    books = []
    for k in (1, 2):
        tb = np.sort(rng.uniform(t0, t0 + 1800, n_book)) * 1e9
        pb = np.round(rng.choice(pt, n_book) + k * 0.0, 2)
        vb = rng.integers(1, 80, n_book).astype(float) * 100
        books.append((tb, pb, vb))
    if not sort:
        perm = rng.permutation(n_trades)
        tt, pt, vt = tt[perm], pt[perm], vt[perm]
    return (tt, pt, vt), books[0], books[1]


def call(trade, ask, bid, *rest):
    return F(*trade, *ask, *bid, *rest)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("sort", [True, False])
def test_rows_against_slow_transcription(mode, sort):
    trade, ask, bid = day(sort=sort)
    rows, names = call(trade, ask, bid, mode, 7)
    assert names == NAMES
    ref = slow_rows(trade, ask, bid, mode, 7)
    assert len(rows) == len(ref)
    assert all(isinstance(r, list) and len(r) == 4 for r in rows)
    np.testing.assert_allclose(np.array(rows).reshape(-1, 4), np.array(ref).reshape(-1, 4), rtol=0, atol=1e-12)


def test_unsorted_book_records_give_the_same_rows_as_sorted():
    trade, ask, bid = day(seed=3)
    perm = np.random.default_rng(1).permutation(len(ask[0]))
    shuffled = tuple(a[perm] for a in ask)
    for mode in ("per_minute", "local_highs"):
        assert call(trade, ask, bid, mode) == call(trade, shuffled, bid, mode)


@pytest.mark.parametrize(
    "prices, mode, bounds",
    [
        ([10, 11, 9, 9, 12, 8, 12], "new_lows", [(0, 2), (2, 5)]),
        ([10, 9, 9, 11, 8, 12], "new_lows", [(1, 4)]),
        ([5, 4, 4, 5, 3, 6], "local_lows", [(1, 4)]),
        ([5, 6, 6, 5, 7, 4], "local_highs", [(1, 4)]),
        ([1, 3, 2, 4, 1, 5, 0], "high_to_low", [(1, 2), (3, 4)]),  # the last index is no low
        ([3, 1, 2, 0, 3, 3], "low_to_high", [(1, 2)]),  # a flat top at the end is no high
        ([5, 1, 9, 9, 0], "high_low_range", [(2, 4)]),
        ([1, 3, 2, 4, 4], "new_highs", [(1, 3)]),  # a flat end is a new high
        ([1, 2, 3, 3], "new_highs", []),
    ],
)
def test_extreme_buckets(prices, mode, bounds):
    n = len(prices)
    t = [float(i) * 1e9 for i in range(n)]
    # One level per record, so each bucket row counts its records: bounds show in the row count
    # and in the slow transcription's rows.
    rows, _ = F(t, prices, [1.0] * n, t, prices, [1.0] * n, t, prices, [1.0] * n, mode)
    assert slow_buckets(mode, [x / 1e9 for x in t], prices, [1.0] * n, 100) == [(float(a), float(b)) for a, b in bounds]
    assert len(rows) == len(bounds)


def test_volume_percentile_buckets():
    t = [i * 1e9 for i in range(8)]
    ones = [1.0] * 8
    assert slow_buckets("volume_percentile", list(range(8)), ones, ones, 4) == [(0, 1), (2, 3), (4, 5), (6, 7)]
    rows, _ = F(t, ones, ones, t, ones, ones, t, ones, ones, "volume_percentile", 4)
    assert len(rows) == 4
    rows, _ = F(t, ones, ones, t, ones, ones, t, ones, ones, "volume_percentile", 0)
    assert len(rows) == 1  # one bucket over the whole day


def test_per_minute_shared_bound_and_levels():
    # Trades from 100.5 s to 170 s: buckets (100, 160) and (160, 220); the records at 160 s
    # are in both.
    tt = np.array([100.5, 130.0, 160.0, 160.0, 170.0]) * 1e9
    pt = [1.0, 2.0, 3.0, 4.0, 5.0]
    vt = [10.0, 30.0, 20.0, 50.0, 5.0]
    tb = np.array([110.0, 120.0, 160.0, 160.0, 165.0]) * 1e9
    ask = (tb, [1.0, 2.0, 3.0, 4.0, 5.0], [3.0, 1.0, 4.0, 1.0, 9.0])
    bid = (tb, [1.0, 2.0, 3.0, 4.0, 5.0], [2.0, 7.0, 1.0, 8.0, 2.0])
    rows, _ = call((tt, pt, vt), ask, bid, "per_minute")
    ref = slow_rows((tt, pt, vt), ask, bid, "per_minute")
    assert len(rows) == 2
    np.testing.assert_allclose(rows, ref, rtol=0, atol=1e-14)
    assert slow_buckets("per_minute", list(tt / 1e9), pt, vt, 100) == [(100, 160), (160, 220)]
    # First and last trade in the same whole second: no bucket.
    assert call(([5e9, 5e9], [1.0, 2.0], [1.0, 1.0]), ask, bid, "per_minute")[0] == []


def test_one_shared_level_and_constant_ask_volume():
    t = [0.0, 1e9, 2e9]
    rows, _ = F(t, [1.0, 1.0, 2.0], [5.0, 1.0, 2.0], t, [1.0, 3.0, 3.0], [1.0] * 3, t, [1.0, 4.0, 4.0], [1.0] * 3)
    assert rows == [[0.0, 0.0, 0.0, 0.0]]  # only level 1.0 is everywhere
    rows, _ = F(t, [1.0, 2.0, 3.0], [5.0, 1.0, 2.0], t, [1.0, 2.0, 3.0], [4.0] * 3, t, [1.0, 2.0, 3.0], [1.0, 2.0, 6.0])
    assert rows[0][0] == 0.0
    assert rows[0][1] == pytest.approx(_corr([5, 1, 2], [1, 2, 6]), abs=1e-15)


def test_three_decimal_prices_keep_their_own_levels():
    # 2.006 * 1000 is 2005.9999999999998: it must not share the level of 2.005.
    t = [0.0, 1e9, 2e9]
    p = [2.005, 2.006, 2.007]
    rows, _ = F(t, p, [1.0, 5.0, 2.0], t, p, [3.0, 1.0, 2.0], t, p, [1.0, 1.0, 4.0])
    assert rows[0][0] == pytest.approx(_corr([1, 5, 2], [3, 1, 2]), abs=1e-15)


@pytest.mark.parametrize("mode", MODES)
def test_every_mode_with_empty_inputs(mode):
    assert F([], [], [], [], [], [], [], [], [], mode) == ([], NAMES)


def test_mode_and_argument_errors():
    e3 = ([], [], [])
    for bad in ("Full_Day", "", "per minute"):
        with pytest.raises(ValueError) as e:
            F(*e3, *e3, *e3, bad)
        assert str(e.value) == "Invalid mode"
    with pytest.raises(TypeError, match="argument 'mode'"):
        F(*e3, *e3, *e3, None)
    with pytest.raises(TypeError, match="argument 'percentile_count'"):
        F(*e3, *e3, *e3, "full_day", None)
    with pytest.raises(OverflowError):
        F(*e3, *e3, *e3, "volume_percentile", -1)
    with pytest.raises(TypeError, match="argument 'price_trade'"):
        F([], "abc", [], *e3, *e3)
    with pytest.raises(TypeError, match="argument 'volume_bid'"):
        F(*e3, *e3, [], [], ["x"])


@pytest.mark.parametrize(
    "which, text",
    [(0, "成交数据长度不一致: exchtime_trade, price_trade, volume_trade"),
     (1, "卖出挂单数据长度不一致: exchtime_ask, price_ask, volume_ask"),
     (2, "买入挂单数据长度不一致: exchtime_bid, price_bid, volume_bid")],
)
def test_unequal_lengths(which, text):
    triples = [([0.0, 1.0], [1.0, 2.0], [1.0, 1.0]) for _ in range(3)]
    triples[which] = ([0.0, 1.0], [1.0], [1.0, 1.0])
    with pytest.raises(ValueError) as e:
        F(*triples[0], *triples[1], *triples[2])
    assert str(e.value) == text


def test_per_minute_with_non_finite_or_huge_span_returns():
    b = ([0.0], [1.0], [1.0])
    for last in (math.inf, math.nan):
        assert F([0.0, last], [1.0, 2.0], [1.0, 1.0], *b, *b, "per_minute") == ([], NAMES)
    with pytest.raises(MemoryError):
        F([0.0, 1e30], [1.0, 2.0], [1.0, 1.0], *b, *b, "per_minute")


def test_nan_trade_time_as_bucket_bound_selects_nothing():
    t = [float("nan"), 1e9, 2e9, 3e9]
    p = [1.0, 2.0, 3.0, 4.0]
    v = [1.0, 3.0, 2.0, 5.0]
    book = ([0.0, 1e9, 2e9, 3e9], p, [2.0, 1.0, 4.0, 3.0])  # sorted book times
    assert F(t, p, v, *book, *book, "full_day")[0] == [[0.0] * 4]


def test_numpy_arrays_are_accepted():
    trade, ask, bid = day(n_trades=50, n_book=40)
    assert call(trade, ask, bid, "local_lows") == call(*[tuple(list(a) for a in x) for x in (trade, ask, bid)],
                                                        "local_lows")
