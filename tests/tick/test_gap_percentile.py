"""Time-gap and price-percentile statistics over trade and order records."""
import bisect
import inspect
import itertools
import math

import numpy as np
import pytest

import zembra

NAN = float("nan")
GAP_LEVELS = [0.01, 0.02, 0.03, 0.04, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5]
PCT_LEVELS = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0]
NAMES_22 = (
    ["最近时间间隔"]
    + ["平均时间间隔_" + l for l in ["1%", "2%", "3%", "4%", "5%", "10%", "20%", "30%", "40%", "50%", "全部"]]
    + ["价格分位数_" + l for l in ["10%", "20%", "30%", "40%", "50%", "60%", "70%", "80%", "90%", "全部"]]
)
NAMES_27 = NAMES_22 + ["订单编号", "买单标识", "订单总量", "订单时间", "订单价格"]

trade_fn = zembra.calculate_trade_time_gap_and_price_percentile_ultra_sorted


# ---------------------------------------------------------------------------------------------
# Brute-force references, written from the definitions
# ---------------------------------------------------------------------------------------------

def nan_last(x):
    return (math.isnan(x), 0.0 if math.isnan(x) else x)


def nearest_k(p, n):
    x = math.ceil(p * n) if n else 0
    return min(n, max(1, x))


def ref_row(pairs, own, gap_levels=GAP_LEVELS):
    """The 22 cells from a list of (gap, price) pairs; NaN everywhere when there is no pair."""
    row = [NAN] * 22
    n = len(pairs)
    if n == 0:
        return row
    pairs = sorted(pairs, key=lambda p: nan_last(p[0]))
    gaps = [g for g, _ in pairs]
    prefix = list(itertools.accumulate(gaps))
    row[0] = gaps[0]
    for j, p in enumerate(gap_levels):
        k = nearest_k(p, n)
        row[1 + j] = prefix[k - 1] / k
    row[11] = prefix[-1] / n
    prices = sorted((p for _, p in pairs), key=nan_last)
    for j, q in enumerate(PCT_LEVELS):
        s = nearest_k(q, n)
        w = prices[:s]
        if math.isnan(own):
            row[12 + j] = NAN
            continue
        finite = [v for v in w if not math.isnan(v)]
        if own in finite:
            u = bisect.bisect_right(finite, own) - 1
        else:
            u = bisect.bisect_left(finite, own)
        row[12 + j] = u / s
    return row


def peers_of(r, members, use_flag):
    """Peers of member r among members = list of (time, price, side) with side 'B', 'S' or None."""
    buy = members[r][2] == "B"
    out = []
    for c, (t, p, s) in enumerate(members):
        if c == r:
            continue
        if use_flag == "same" and s != ("B" if buy else "S"):
            continue
        if use_flag == "diff" and s != ("S" if buy else "B"):
            continue
        out.append(c)
    return out


def group_rows(members, use_flag, min_count):
    rows = [[NAN] * 22 for _ in members]
    if len(members) < min_count:
        return rows
    for r, (t, p, _) in enumerate(members):
        peers = peers_of(r, members, use_flag)
        if len(peers) < min_count or not peers:
            continue
        rows[r] = ref_row([(abs(t - members[c][0]), members[c][1]) for c in peers], p)
    return rows


def flag_side(f):
    return "B" if f == 66 else ("S" if f == 83 else None)


def ref_trade(volume, exchtime, price, flag, min_count=100, use_flag="ignore"):
    n = len(volume)
    t = [e / 1e9 for e in exchtime]
    out = [[NAN] * 22 for _ in range(n)]
    start = 0
    while start < n:
        end = start + 1
        while end < n and volume[end] == volume[start]:
            end += 1
        members = [(t[i], price[i], flag_side(flag[i])) for i in range(start, end)]
        for a, row in enumerate(group_rows(members, use_flag, min_count)):
            out[start + a] = row
        start = end
    return np.array(out, dtype=np.float64).reshape(n, 22)


def ref_orders(volume, exchtime, price, flag, ask, bid, min_count=100, use_flag="ignore", rule="flag"):
    """Order rows of the flag-keyed rule ("flag") or the side-column rule ("column")."""
    n = len(volume)
    t = [e / 1e9 for e in exchtime]
    orders = {}  # key -> [id, V, W, side, last]

    def fill(key, oid, side, i):
        v, p = volume[i], price[i]
        if key not in orders:
            orders[key] = [oid, v, p, side, t[i]]
            return
        o = orders[key]
        o[2] = (v * p + o[1] * o[2]) / (o[1] + v)
        o[1] = o[1] + v
        if math.isnan(o[4]):
            o[4] = t[i]
        elif not math.isnan(t[i]):
            o[4] = max(o[4], t[i])

    for i in range(n):
        if rule == "flag":
            oid = bid[i] if flag[i] == 66 else ask[i]
            if oid:
                fill((oid, flag[i]), oid, flag_side(flag[i]), i)
        else:
            if ask[i]:
                fill(ask[i], ask[i], "S", i)
            if bid[i]:
                fill(bid[i], bid[i], "B", i)
    keys = sorted(orders, key=lambda k: (nan_last(orders[k][1]), nan_last(orders[k][4])))
    rows = {}
    start = 0
    while start < len(keys):
        end = start + 1
        while end < len(keys) and orders[keys[end]][1] == orders[keys[start]][1]:
            end += 1
        members = [(orders[k][4], orders[k][2], orders[k][3]) for k in keys[start:end]]
        for k, row in zip(keys[start:end], group_rows(members, use_flag, min_count)):
            rows[k] = row
        start = end

    out = np.full((n, 27), NAN)

    def write(i, key, oid, buy_cell):
        o = orders[key]
        out[i, :22] = rows[key]
        out[i, 22:] = [float(oid), buy_cell, o[1], o[4], o[2]]

    for i in range(n):
        if rule == "flag":
            oid = bid[i] if flag[i] == 66 else ask[i]
            if oid:
                write(i, (oid, flag[i]), oid, 1.0 if flag[i] == 66 else 0.0)
        else:
            if ask[i]:
                write(i, ask[i], ask[i], 0.0)
            if bid[i]:
                write(i, bid[i], bid[i], 1.0)
    return out


def trades(n, seed, volumes=(100.0, 200.0, 300.0), id_range=None, time_step=1e9):
    """A seeded day: sorted volumes, times with ties, prices on a tick grid, flags 66/83/0."""
    rng = np.random.default_rng(seed)
    volume = np.sort(rng.choice(np.array(volumes), n))
    exchtime = np.round(rng.uniform(0, 60, n)) * time_step
    price = np.round(10 + rng.normal(0, 0.05, n), 2)
    flag = rng.choice(np.array([66, 83, 83, 66, 0], dtype=np.int32), n)
    ids = id_range or max(2, n // 3)
    ask = rng.integers(0, ids, n).astype(np.int64)
    bid = rng.integers(0, ids, n).astype(np.int64)
    return volume, exchtime, price, flag, ask, bid


def f64(*xs):
    return np.array(xs, dtype=np.float64)


def i32(*xs):
    return np.array(xs, dtype=np.int32)


# ---------------------------------------------------------------------------------------------
# The per-trade function
# ---------------------------------------------------------------------------------------------

def test_trade_two_trade_case():
    m, names = trade_fn(f64(5, 5), f64(0.0, 2e9), f64(10.0, 11.0), i32(66, 83), 1)
    assert names == NAMES_22
    assert m.shape == (2, 22) and m.dtype == np.float64
    np.testing.assert_array_equal(m[:, :12], np.full((2, 12), 2.0))
    np.testing.assert_array_equal(m[0, 12:], np.zeros(10))
    np.testing.assert_array_equal(m[1, 12:], np.ones(10))


def test_trade_eleven_trades_lowest_prices_not_nearest():
    # Peers priced 10..19 at distances chosen so that the nearest are the dearest; own price 14.5.
    own_t = 100.0
    prices = [14.5] + [10.0 + j for j in range(10)]
    times = [own_t] + [own_t + (10 - j) for j in range(10)]
    m, _ = trade_fn(np.full(11, 7.0), f64(*times) * 1e9, f64(*prices), i32(*[66] * 11), 10)
    row = m[0]
    # n = 10: k = 1 up to 10%, then 2..5; gaps are 1..10 seconds.
    np.testing.assert_array_equal(row[:11], [1, 1, 1, 1, 1, 1, 1, 1.5, 2, 2.5, 3])
    assert row[11] == 5.5
    # S = 1..10 lowest prices 10, 11, ...; five of them lie below 14.5.
    np.testing.assert_array_equal(row[12:], [min(s, 5) / s for s in range(1, 11)])
    assert row[12] == 1.0 and row[21] == 0.5


@pytest.mark.parametrize("own,expected", [(2.0, 0.5), (2.5, 0.75), (3.0, 0.75), (4.0, 1.0), (0.5, 0.0)])
def test_trade_search_rule(own, expected):
    # Peer prices (1, 2, 2, 3): the last level looks at all four.
    m, _ = trade_fn(np.full(5, 1.0), f64(0, 1, 2, 3, 4) * 1e9, f64(own, 1, 2, 2, 3), i32(*[83] * 5), 4)
    assert m[0, 21] == expected
    np.testing.assert_array_equal(m, ref_trade([1.0] * 5, [0, 1e9, 2e9, 3e9, 4e9], [own, 1, 2, 2, 3], [83] * 5, 4))


def test_trade_runs_follow_input_order():
    m, _ = trade_fn(f64(5, 5, 7, 5), f64(0, 1e9, 2e9, 3e9), f64(1, 2, 3, 4), i32(66, 66, 66, 66), 1)
    assert m[0, 0] == 1.0 and m[1, 0] == 1.0  # trade 3 (same volume, 3 s away) is nobody's peer
    assert np.isnan(m[2]).all() and np.isnan(m[3]).all()


def test_trade_side_filters():
    # Flags: buy, sell, neither, buy, sell, sell.
    vol = np.full(6, 3.0)
    t = f64(0, 1, 2, 3, 4, 5) * 1e9
    p = f64(10, 11, 12, 13, 14, 15)
    fl = i32(66, 83, 0, 66, 83, 83)
    same, _ = trade_fn(vol, t, p, fl, 1, "same")
    diff, _ = trade_fn(vol, t, p, fl, 1, "diff")
    # Under "same" the flag-0 trade takes the three sells (1, 4, 5 s away from 2 s).
    assert same[2, 0] == 1.0 and same[2, 11] == (1 + 2 + 3) / 3
    # Under "diff" it takes the two buys, at 2 s and 1 s.
    assert diff[2, 0] == 1.0 and diff[2, 11] == 1.5
    # It is nobody's peer: the buy at 3 s sees under "diff" the sells at 1, 4, 5 s only.
    assert diff[3, 11] == (2 + 1 + 2) / 3
    for uf, got in (("same", same), ("diff", diff)):
        np.testing.assert_array_equal(got, ref_trade(vol, t, p, fl, 1, uf))
    capital, _ = trade_fn(vol, t, p, fl, 1, "Same")
    np.testing.assert_array_equal(capital, ref_trade(vol, t, p, fl, 1, "ignore"))


def test_trade_default_min_count_needs_101():
    for n, filled in ((100, False), (101, True)):
        m, _ = trade_fn(np.full(n, 1.0), np.arange(n) * 1e9, np.linspace(9, 11, n), np.full(n, 66, np.int32))
        assert bool(np.isnan(m).any()) is not filled and bool(np.isnan(m).all()) is not filled


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("use_flag", ["ignore", "same", "diff"])
def test_trade_matches_reference(seed, use_flag):
    volume, exchtime, price, flag, _, _ = trades(160, seed)
    mc = [0, 1, 3, 20, 60, 100][seed]
    got, _ = trade_fn(volume, exchtime, price, flag, mc, use_flag)
    np.testing.assert_array_equal(got, ref_trade(volume, exchtime, price, flag, mc, use_flag))


def test_trade_nan_inputs():
    # NaN prices sort after every number, a NaN own price has no position, NaN times give NaN gaps
    # that sort last; NaN volumes are runs of their own.
    volume = f64(1, 1, 1, 1, 1, 1, NAN, NAN)
    exchtime = f64(0, 1e9, NAN, 3e9, 4e9, 5e9, 0, 1e9)
    price = f64(10, NAN, 11, 12, 9, 10, 1, 2)
    flag = i32(66, 66, 83, 83, 66, 83, 66, 66)
    got, _ = trade_fn(volume, exchtime, price, flag, 1)
    np.testing.assert_array_equal(got, ref_trade(volume, exchtime, price, flag, 1))
    assert np.isnan(got[1, 12:]).all() and not np.isnan(got[1, 0])
    assert np.isnan(got[2, :12]).all() and not np.isnan(got[2, 12:]).any()
    assert np.isnan(got[6:]).all()


def test_trade_docstring_and_signature():
    assert trade_fn.__text_signature__ == "(volume, exchtime, price, flag, min_count=..., use_flag=...)"
    assert list(inspect.signature(trade_fn).parameters) == ["volume", "exchtime", "price", "flag", "min_count", "use_flag"]
    assert "min_count" in trade_fn.__doc__


# ---------------------------------------------------------------------------------------------
# Validation (every function of the family)
# ---------------------------------------------------------------------------------------------

def _trade_args(n=3):
    return [np.ones(n), np.arange(n) * 1e9, np.ones(n), np.full(n, 66, np.int32)]


def _order_args(n=3):
    return _trade_args(n) + [np.arange(1, n + 1, dtype=np.int64), np.zeros(n, np.int64)]


# (function, argument maker, whether the function reads `flag`)
_P = "calculate_order_time_gap_and_price_percentile_ultra_sorted"
FAMILY = [
    (trade_fn, _trade_args, True),
    (getattr(zembra, _P), _order_args, True),
    (getattr(zembra, _P + "_v6"), _order_args, False),
    (getattr(zembra, _P + "_v3"), _order_args, False),
    (getattr(zembra, _P + "_v2"), _order_args, False),
    (getattr(zembra, _P + "_bucketed"), _order_args, True),
    (getattr(zembra, _P + "_v2_bucketed"), _order_args, False),
]


@pytest.mark.parametrize("fn,make,reads_flag", FAMILY, ids=lambda x: getattr(x, "__name__", ""))
def test_validation(fn, make, reads_flag):
    args = make(0)
    with pytest.raises(ValueError, match="^输入数组不能为空$"):
        fn(*args)
    # Contiguity comes first, even with an empty volume.
    for pos in range(len(args)):
        bad = list(args)
        bad[pos] = np.zeros(8, bad[pos].dtype)[::2]
        with pytest.raises(TypeError, match="^The given array is not contiguous$"):
            fn(*bad)
    good = make(3)
    bad = list(good)
    bad[1] = np.arange(3, dtype=np.int64)
    with pytest.raises(TypeError, match="exchtime"):
        fn(*bad)
    with pytest.raises(OverflowError):
        fn(*good, -1)
    with pytest.raises(TypeError, match="min_count"):
        fn(*good, None)
    with pytest.raises(TypeError, match="use_flag"):
        fn(*good, 1, None)
    with pytest.raises(TypeError, match="use_flag"):
        fn(*good, use_flag=3)
    for pos in range(1, len(good)):
        short = list(good)
        short[pos] = short[pos][:2]
        if pos == 3 and not reads_flag:
            fn(*short)  # an unread flag may have any length
            continue
        with pytest.raises(ValueError, match="volume"):
            fn(*short)
    m, names = fn(*good, min_count=0, use_flag="ignore")
    assert m.shape[0] == 3


# ---------------------------------------------------------------------------------------------
# Order functions
# ---------------------------------------------------------------------------------------------

order_fn = zembra.calculate_order_time_gap_and_price_percentile_ultra_sorted
v6_fn = zembra.calculate_order_time_gap_and_price_percentile_ultra_sorted_v6
i64 = lambda *xs: np.array(xs, dtype=np.int64)  # noqa: E731


def test_order_three_fill_order():
    # Trades 0, 2, 4 fill buy order 5; trades 1, 3 are sells of other orders.
    volume = f64(100, 50, 200, 50, 100)
    exchtime = f64(1, 2, 5, 3, 4) * 1e9
    price = f64(10.0, 9.0, 10.3, 9.5, 10.1)
    flag = i32(66, 83, 66, 83, 66)
    ask = i64(1, 2, 3, 4, 6)
    bid = i64(5, 8, 5, 9, 5)
    m, names = order_fn(volume, exchtime, price, flag, ask, bid, 1)
    assert m.shape == (5, 27) and names == NAMES_27
    vwap = (200 * 10.3 + 100 * 10.0) / 300
    vwap = (100 * 10.1 + 300 * vwap) / 400
    assert vwap == pytest.approx(10.175)
    for i in (0, 2, 4):
        np.testing.assert_array_equal(m[i], m[0])
    assert list(m[0, 22:]) == [5.0, 1.0, 400.0, 5.0, vwap]
    assert np.isnan(m[0, :22]).all()  # alone in its volume group
    # Sell orders 2 and 4 (volume 50, at 2 s and 3 s) see each other.
    assert list(m[1, 22:]) == [2.0, 0.0, 50.0, 2.0, 9.0] and m[1, 0] == 1.0 and m[1, 21] == 0.0
    assert list(m[3, 22:]) == [4.0, 0.0, 50.0, 3.0, 9.5] and m[3, 21] == 1.0
    np.testing.assert_array_equal(m, ref_orders(volume, exchtime, price, flag, ask, bid, 1))


def test_order_flag_keyed_identifiers():
    # Flag 66 with bid 0 has no order whatever its ask id; id 7 under flags 66 and 83 is two orders.
    volume = f64(1, 1, 1, 1)
    m, _ = order_fn(volume, f64(0, 1, 2, 3) * 1e9, f64(1, 2, 3, 4), i32(66, 66, 83, 0), i64(3, 0, 7, 7),
                    i64(0, 7, 9, 9), 1)
    assert np.isnan(m[0]).all()
    assert list(m[1, 22:24]) == [7.0, 1.0] and list(m[2, 22:24]) == [7.0, 0.0]
    assert m[1, 26] == 2.0 and m[2, 26] == 3.0  # two orders, each of one fill
    # Trade 3 (flag 0) fills ask id 7 under key (7, 0): a third order, on neither side.
    assert list(m[3, 22:]) == [7.0, 0.0, 1.0, 3.0, 4.0]
    same, _ = order_fn(volume, f64(0, 1, 2, 3) * 1e9, f64(1, 2, 3, 4), i32(66, 66, 83, 0), i64(3, 0, 7, 7),
                       i64(0, 7, 9, 9), 1, "same")
    # Under "same" the flag-0 order takes the sell order (1 s away); the sell order has no peer.
    assert same[3, 0] == 1.0 and np.isnan(same[2, :22]).all()


def test_order_no_orders():
    m, names = order_fn(f64(1, 2), f64(0, 1), f64(1, 1), i32(66, 83), i64(5, 0), i64(0, 6))
    assert m.shape == (2, 27) and np.isnan(m).all() and len(names) == 27


@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("use_flag", ["ignore", "same", "diff"])
def test_order_functions_match_reference(seed, use_flag):
    volume, exchtime, price, flag, ask, bid = trades(240, seed, volumes=(100.0, 200.0), id_range=90)
    mc = [0, 1, 2, 5, 15][seed]
    got, _ = order_fn(volume, exchtime, price, flag, ask, bid, mc, use_flag)
    np.testing.assert_array_equal(got, ref_orders(volume, exchtime, price, flag, ask, bid, mc, use_flag, "flag"))
    got6, _ = v6_fn(volume, exchtime, price, flag, ask, bid, mc, use_flag)
    np.testing.assert_array_equal(got6, ref_orders(volume, exchtime, price, flag, ask, bid, mc, use_flag, "column"))


@pytest.mark.parametrize("use_flag", ["ignore", "same", "diff"])
def test_order_of_single_trades_equals_trade_function(use_flag):
    # Every trade its own order, input sorted by volume: the order rows are the trade rows.
    volume, exchtime, price, flag, _, _ = trades(400, 11, volumes=(100.0, 200.0, 300.0))
    exchtime = exchtime + np.arange(400) * 1.0  # distinct times keep the volume-sorted order stable
    ids = np.arange(1, 401, dtype=np.int64)
    ask = np.where(flag == 66, 0, ids)
    bid = np.where(flag == 66, ids, 0)
    t_rows, _ = trade_fn(volume, exchtime, price, flag, 3, use_flag)
    o_rows, _ = order_fn(volume, exchtime, price, flag, ask, bid, 3, use_flag)
    assert not np.isnan(t_rows).all()
    np.testing.assert_array_equal(o_rows[:, :22], t_rows)


def test_v6_row_choice_and_column_cell():
    kw = dict(min_count=1)
    base = (f64(1, 1, 1), f64(0, 1, 2) * 1e9, f64(1, 2, 3), i32(0, 0, 0))
    m, _ = v6_fn(*base, i64(7, 7, 0), i64(9, 0, 0), **kw)
    assert list(m[0, 22:24]) == [9.0, 1.0] and list(m[1, 22:24]) == [7.0, 0.0] and np.isnan(m[2]).all()
    # Id 7 is first an ask (a sell order), later a bid: one order, cell 23 by column.
    m, _ = v6_fn(*base, i64(7, 8, 0), i64(0, 0, 7), **kw)
    np.testing.assert_array_equal(m[0, [22, 24, 25, 26]], m[2, [22, 24, 25, 26]])
    assert m[0, 23] == 0.0 and m[2, 23] == 1.0 and m[0, 24] == 2.0


def test_v6_ignores_flag():
    volume, exchtime, price, flag, ask, bid = trades(300, 5, volumes=(100.0,), id_range=120)
    a, _ = v6_fn(volume, exchtime, price, flag, ask, bid, 2, "same")
    swapped = np.where(flag == 66, 83, np.where(flag == 83, 66, flag)).astype(np.int32)
    b, _ = v6_fn(volume, exchtime, price, swapped, ask, bid, 2, "same")
    c, _ = v6_fn(volume, exchtime, price, np.zeros(1, np.int32), ask, bid, 2, "same")
    np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(a, c)


@pytest.mark.parametrize("use_flag", ["ignore", "diff"])
def test_v6_large_group(use_flag):
    # One group of 20,000 orders, many at equal times; check members against the definition.
    m = 20000
    rng = np.random.default_rng(3)
    volume = np.full(m, 100.0)
    exchtime = np.round(rng.uniform(0, 3000, m)) * 1e9
    price = np.round(10 + rng.normal(0, 0.1, m), 2)
    ids = np.arange(1, m + 1, dtype=np.int64)
    sell = rng.random(m) < 0.5
    ask = np.where(sell, ids, 0)
    bid = np.where(sell, 0, ids)
    got, _ = v6_fn(volume, exchtime, price, np.zeros(m, np.int32), ask, bid, 100, use_flag)
    t = exchtime / 1e9
    for r in (0, 1, 777, m // 2, m - 1):
        if use_flag == "diff":
            peers = np.flatnonzero(sell != sell[r])
        else:
            peers = np.delete(np.arange(m), r)
        want = ref_row(list(zip(np.abs(t[r] - t[peers]).tolist(), price[peers].tolist())), price[r])
        np.testing.assert_array_equal(got[r, :22], want)


def test_order_docstrings():
    sig = "(volume, exchtime, price, flag, ask_order, bid_order, min_count=..., use_flag=...)"
    assert order_fn.__text_signature__ == sig and "use_flag" in order_fn.__doc__
    assert v6_fn.__text_signature__ == sig
    assert v6_fn.__doc__.startswith(
        "V6版本：大数据优化的订单时间间隔和价格分位数计算\n核心优化：\n1. 使用预排序时间索引进行二分查找\n"
        "2. 线性搜索价格分位数避免排序开销\n3. 内存预分配减少动态分配\n4. 算法复杂度从O(n² log n)降低到O(n log n)"
    )


# ---------------------------------------------------------------------------------------------
# v3, v2 and the bucketed order functions
# ---------------------------------------------------------------------------------------------

v3_fn = getattr(zembra, _P + "_v3")
v2_fn = getattr(zembra, _P + "_v2")
bucketed_fn = getattr(zembra, _P + "_bucketed")
v2_bucketed_fn = getattr(zembra, _P + "_v2_bucketed")
V3_LEVELS = [0.01, 0.02, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5]
V3_NAMES = (["最近时间间隔"] + ["平均时间间隔_" + l for l in
            ["1%", "2%", "5%", "10%", "15%", "20%", "25%", "30%", "40%", "50%", "全部"]]
            + NAMES_22[12:21] + ["价格分位数_100%"] + NAMES_27[22:])


def sat_ns(x):
    if math.isnan(x):
        return 0
    if x >= 2.0 ** 63:
        return 2 ** 63 - 1
    if x < -(2.0 ** 63):
        return -(2 ** 63)
    return int(x)


def ref_v3(volume, exchtime, price, ask, bid, min_count=100, use_flag="ignore"):
    """The 50-neighbour walk with a linear membership test, on integer nanoseconds."""
    n = len(volume)
    T = [sat_ns(float(e)) for e in exchtime]
    orders = {}
    for i in range(n):
        for oid, side in ((ask[i], 0), (bid[i], 1)):
            if not oid:
                continue
            if oid not in orders:
                orders[oid] = [oid, volume[i], price[i], side, T[i]]
                continue
            o = orders[oid]
            o[2] = (volume[i] * price[i] + o[1] * o[2]) / (o[1] + volume[i])
            o[1] += volume[i]
            o[4] = max(o[4], T[i])
    keys = sorted(orders, key=lambda k: (nan_last(orders[k][1]), orders[k][4]))
    rows = {k: [NAN] * 22 for k in keys}
    start = 0
    while start < len(keys):
        end = start + 1
        while end < len(keys) and orders[keys[end]][1] == orders[keys[start]][1]:
            end += 1
        grp = [orders[k] for k in keys[start:end]]
        m = len(grp)
        if m >= min_count:
            for a, o in enumerate(grp):
                if use_flag == "same":
                    C = [c for c in range(m) if grp[c][3] == o[3]]
                elif use_flag == "diff":
                    C = [c for c in range(m) if grp[c][3] != o[3]]
                else:
                    C = list(range(m))
                if len(C) < 2:
                    continue
                L = max(c for c in range(m) if grp[c][4] == o[4])
                left = right = L
                nb = []

                def visit(c):
                    if c != a and c in C:
                        nb.append((abs(o[4] - grp[c][4]), grp[c][2]))

                while True:
                    if left > 0:
                        left -= 1
                        visit(left)
                    if right < m and len(nb) < 50:
                        visit(right)
                        right += 1
                    if len(nb) >= 50 or (left == 0 and right == m):
                        break
                nb.sort(key=lambda x: x[0])
                rows[keys[start + a]] = ref_row([(d / 1e9, p) for d, p in nb], o[2], V3_LEVELS)
        start = end
    out = np.full((n, 27), NAN)
    for i in range(n):
        for oid, cell in ((ask[i], 0.0), (bid[i], 1.0)):
            if oid:
                o = orders[oid]
                out[i, :22] = rows[oid]
                out[i, 22:] = [float(oid), cell, o[1], o[4] / 1e9, o[2]]
    return out


def _one_order_per_trade(times_s, prices, vol=10.0, sides=None):
    n = len(times_s)
    ids = np.arange(1, n + 1, dtype=np.int64)
    buy = np.zeros(n, bool) if sides is None else np.asarray(sides, bool)
    return (np.full(n, vol), np.asarray(times_s, float) * 1e9, np.asarray(prices, float), np.zeros(n, np.int32),
            np.where(buy, 0, ids), np.where(buy, ids, 0))


def test_v3_hundred_and_one_orders():
    args = _one_order_per_trade(np.arange(101), 10 + np.arange(101) / 100)
    m, names = v3_fn(*args)
    assert names == V3_NAMES
    t = np.arange(101.0)
    for a, nbrs in ((50, list(range(24, 50)) + list(range(51, 75))), (0, range(1, 51)), (1, [0] + list(range(2, 51)))):
        nbrs = np.array(list(nbrs))
        assert len(nbrs) == 50
        want = ref_row(list(zip(np.abs(t[a] - t[nbrs]).tolist(), args[2][nbrs].tolist())), args[2][a], V3_LEVELS)
        np.testing.assert_array_equal(m[a, :22], want)
    # b = 50: k = 8 at 15%, 13 at 25%; member 0's gaps are 1..50.
    assert m[0, 5] == sum(range(1, 9)) / 8 and m[0, 7] == sum(range(1, 14)) / 13
    assert list(m[7, 22:]) == [8.0, 0.0, 10.0, 7.0, args[2][7]]
    # A group smaller than min_count keeps NaN cells but carries the order cells.
    m, _ = v3_fn(*args, min_count=102)
    assert np.isnan(m[:, :22]).all() and not np.isnan(m[:, 22:]).any()


def test_v3_small_hand_cases():
    m, _ = v3_fn(*_one_order_per_trade([1, 2, 3], [10, 11, 12]), min_count=3)
    np.testing.assert_array_equal(m[1, :12], [1.0] * 12)  # b = 2: both neighbours 1 s away
    assert m[0, 0] == 1.0 and m[0, 11] == 1.5
    # Gaps 1, 2, 4 s (b = 3): levels 1% to 30% use k = 1, 40% and 50% k = 2.
    m, _ = v3_fn(*_one_order_per_trade([0, 1, 2, 4], [9, 9, 9, 9]), min_count=1)
    np.testing.assert_array_equal(m[0, :12], [1] + [1] * 8 + [1.5, 1.5] + [7 / 3])
    # Neighbour VWAPs 10, 10, 11, 12 and own VWAP 10 or 11.5 (five orders, b = 4).
    for own, lowest, half, last in ((10.0, 0.0, 0.5, 0.25), (11.5, 1.0, 1.0, 0.75)):
        m, _ = v3_fn(*_one_order_per_trade([0, 1, 2, 3, 4], [own, 10, 10, 11, 12]), min_count=1)
        assert (m[0, 12], m[0, 13], m[0, 16], m[0, 21]) == (lowest, lowest, half, last)


def test_v3_filters_and_both_ids():
    # Under "diff" a buy order whose group has exactly one sell order keeps a NaN row.
    args = _one_order_per_trade([0, 1, 2], [1, 2, 3], sides=[True, True, False])
    m, _ = v3_fn(*args, min_count=1, use_flag="diff")
    assert np.isnan(m[:2, :22]).all() and not np.isnan(m[2, :22]).any()
    m, _ = v3_fn(*args, min_count=1, use_flag="same")
    assert m[0, 0] == 1.0 and np.isnan(m[2, :22]).all()
    # A trade carrying both ids gets its bid order's row with cell 23 = 1.0 (v3, v2, v2_bucketed).
    args = (f64(1, 1), f64(0, 1e9), f64(1, 2), i32(0, 0), i64(5, 6), i64(7, 0))
    for fn in (v3_fn, v2_fn, v2_bucketed_fn, v6_fn):
        m, _ = fn(*args, min_count=1)
        assert list(m[0, 22:24]) == [7.0, 1.0] and list(m[1, 22:24]) == [6.0, 0.0]


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("use_flag", ["ignore", "same", "diff"])
def test_v3_matches_reference(seed, use_flag):
    rng = np.random.default_rng(seed)
    n = 400
    volume = np.sort(rng.choice(f64(100, 200), n))
    exchtime = rng.choice(np.arange(10 ** 6), n, replace=False).astype(float) * 1e6 + 0.75
    price = np.round(10 + rng.normal(0, 0.05, n), 2)
    # One id per trade, so that no two orders share a last time (the walk's ties are unordered).
    pick = rng.random(n)
    ask = np.where(pick < 0.45, rng.integers(1, 300, n), 0).astype(np.int64)
    bid = np.where(pick > 0.55, rng.integers(300, 600, n), 0).astype(np.int64)
    mc = [1, 2, 10, 120][seed]
    got, _ = v3_fn(volume, exchtime, price, np.zeros(1, np.int32), ask, bid, mc, use_flag)
    np.testing.assert_array_equal(got, ref_v3(volume, exchtime, price, ask, bid, mc, use_flag))


def test_v3_extreme_times():
    # NaN counts as 0 ns; distances between saturated times stay exact and finite.
    args = _one_order_per_trade([0, 0, 0], [1, 2, 3])
    exchtime = f64(NAN, 1e30, -1e30)
    m, _ = v3_fn(args[0], exchtime, *args[2:], min_count=1)
    np.testing.assert_array_equal(m, ref_v3(args[0], exchtime, args[2], args[4], args[5], 1))
    assert m[1, 0] == (2 ** 63 - 1) / 1e9 and m[2, 11] == ((2 ** 63) / 1e9 + (2 ** 64 - 1) / 1e9) / 2
    assert m[0, 25] == 0.0


def test_v6_equals_v2_with_tied_times():
    volume, exchtime, price, flag, ask, bid = trades(3000, 9, volumes=(100.0, 200.0), id_range=1200)
    exchtime = np.round(exchtime / 1e9 / 5) * 5e9  # many orders share a last time
    for use_flag, mc in (("ignore", 100), ("same", 20), ("diff", 3)):
        a, _ = v6_fn(volume, exchtime, price, flag, ask, bid, mc, use_flag)
        b, _ = v2_fn(volume, exchtime, price, flag, ask, bid, mc, use_flag)
        assert not np.isnan(a[:, 0]).all()
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("use_flag", ["ignore", "same", "diff"])
def test_bucketed_equal_unbucketed_twins(use_flag):
    volume, exchtime, price, flag, ask, bid = trades(600, 4, volumes=(100.0, 200.0), id_range=250)
    for nb in (10 ** 6, 2 ** 64 - 1):
        a, _ = bucketed_fn(volume, exchtime, price, flag, ask, bid, 3, use_flag, nb)
        np.testing.assert_array_equal(a, order_fn(volume, exchtime, price, flag, ask, bid, 3, use_flag)[0])
        b, _ = v2_bucketed_fn(volume, exchtime, price, flag, ask, bid, 3, use_flag, num_buckets=nb)
        np.testing.assert_array_equal(b, v2_fn(volume, exchtime, price, flag, ask, bid, 3, use_flag)[0])


def test_bucketed_grouping():
    # 21 orders of distinct total volumes 1..21, one fill each, at distinct times.
    n = 21
    args = (np.arange(1.0, n + 1), np.arange(n) * 1e9, np.full(n, 10.0) + np.arange(n) / 10,
            np.full(n, 83, np.int32), np.arange(1, n + 1, dtype=np.int64), np.zeros(n, np.int64))
    for fn in (bucketed_fn, v2_bucketed_fn):
        m, _ = fn(*args[:-1], args[-1][:], min_count=1, num_buckets=21)  # not bucketed: all alone
        assert np.isnan(m[:, :22]).all()
        m, _ = fn(*args, min_count=1)  # 21 distinct > 20 buckets of width 1: 20 and 21 share the last
        assert list(np.flatnonzero(~np.isnan(m[:, 0]))) == [19, 20]
        m, _ = fn(*args, min_count=1, num_buckets=10)  # width 2: (1, 2), (3, 4), ..., (19, 20, 21)
        np.testing.assert_array_equal(m[:, 0], np.ones(n))
        assert m[18, 11] == 1.5 and m[0, 11] == 1.0
        for nb in (0, 1):  # one group of all 21 orders
            m, _ = fn(*args, min_count=1, num_buckets=nb)
            np.testing.assert_array_equal(m[:, 11], [sum(sorted(float(abs(a - b)) for b in range(n) if b != a)) / (n - 1) for a in range(n)])
        assert list(m[4, 22:]) == [5.0, 0.0, 5.0, 4.0, 10.4]  # the summed volume, not the bucket
        # Totals within the machine epsilon of each other share a group even unbucketed.
        close = (f64(1.0, 1.0 + 2.220446049250313e-16), f64(0, 1e9), f64(1, 2), i32(83, 83), i64(1, 2), i64(0, 0))
        m, _ = fn(*close, min_count=1)
        assert m[0, 0] == 1.0 and m[1, 0] == 1.0
        with pytest.raises(ValueError, match="非有限"):
            fn(f64(1, NAN), *close[1:], min_count=1)
        with pytest.raises(TypeError, match="num_buckets"):
            fn(*close, 1, "ignore", None)
        with pytest.raises(OverflowError):
            fn(*close, num_buckets=-1)


def test_bucketed_flag_rules():
    # _bucketed: flag 66 with bid 0 has no order; one id under flags 66 and 83 is two orders.
    args = (f64(1, 1, 1), f64(0, 1e9, 2e9), f64(1, 2, 3), i32(66, 66, 83), i64(4, 0, 7), i64(0, 7, 0))
    m, _ = bucketed_fn(*args, min_count=1)
    assert np.isnan(m[0]).all() and m[1, 26] == 2.0 and m[2, 26] == 3.0 and list(m[1:, 23]) == [1.0, 0.0]
    # _v2_bucketed: flag is not read; an ask id equal to the bid id adds the fill twice.
    same_id = (f64(2, 1), f64(0, 1e9), f64(1, 2), i32(66, 66), i64(9, 3), i64(9, 0))
    m, _ = v2_bucketed_fn(*same_id, min_count=1)
    assert m[0, 24] == 4.0 and list(m[0, 22:24]) == [9.0, 1.0]
    m2, _ = v2_bucketed_fn(*same_id[:3], i32(0), *same_id[4:], min_count=1)
    np.testing.assert_array_equal(m, m2)


def test_new_docstrings():
    sig = "(volume, exchtime, price, flag, ask_order, bid_order, min_count=..., use_flag=...)"
    assert v2_fn.__text_signature__ == sig and "use_flag" in v2_fn.__doc__
    assert v3_fn.__text_signature__ == sig and v3_fn.__doc__.startswith("计算订单时间间隔和价格分位数的超高性能版本V3\n")
    for fn in (bucketed_fn, v2_bucketed_fn):
        assert fn.__text_signature__ == sig[:-1] + ", num_buckets=...)" and "num_buckets" in fn.__doc__


@pytest.mark.parametrize("fn,rule", [(order_fn, "flag"), (v6_fn, "column"), (v2_fn, "column")])
def test_order_nan_inputs(fn, rule):
    # NaN volumes make orders of their own; NaN times and prices sort after every number; an
    # all-zero-volume order has a NaN VWAP, whose percentile cells are NaN.
    volume, exchtime, price, flag, ask, bid = trades(120, 21, volumes=(100.0, 200.0), id_range=60)
    volume[[3, 50]] = NAN
    exchtime[[7, 8, 90]] = NAN
    price[[11, 60]] = NAN
    volume[ask == 5] = 0.0
    got, _ = fn(volume, exchtime, price, flag, ask, bid, 2)
    with np.errstate(invalid="ignore"):
        want = ref_orders(volume, exchtime, price, flag, ask, bid, 2, "ignore", rule)
    np.testing.assert_array_equal(got, want)
    v3_fn(volume, exchtime, price, flag, ask, bid, 2)  # orderly, whatever the tie order
    with pytest.raises(ValueError, match="非有限"):
        bucketed_fn(volume, exchtime, price, flag, ask, bid, 2)
