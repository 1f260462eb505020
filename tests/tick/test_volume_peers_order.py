"""Volume-peer price statistics over orders rebuilt from their fills, and the shared order
aggregation (checked through the test-only extension)."""
import math

import numpy as np
import pytest

import _zembra_testing as zt


def ref_aggregate(volume, times, price, flag, ask, bid, by_flag):
    """Brute-force order rebuild: dict keyed by id (or (id, flag)), first-seen order."""
    orders, index = [], {}
    for i in range(len(volume)):
        if by_flag:
            fills = [(int(bid[i]) if flag[i] == 66 else int(ask[i]), int(flag[i]))]
        else:
            fills = [(int(ask[i]), 0), (int(bid[i]), 1)]
        for oid, side in fills:
            if oid == 0:
                continue
            key = (oid, side) if by_flag else oid
            v, p, t = float(volume[i]), float(price[i]), times[i]
            if key not in index:
                index[key] = len(orders)
                orders.append([oid, v, p, side, t])
                continue
            o = orders[index[key]]
            o[2] = (v * p + o[1] * o[2]) / (o[1] + v)
            o[1] = o[1] + v
            last = o[4]
            if isinstance(t, float) and math.isnan(t):
                pass
            elif isinstance(last, float) and math.isnan(last):
                o[4] = t
            else:
                o[4] = max(last, t)
    return [tuple(o) for o in orders]


def nan_key(x):
    return (1, 0.0) if isinstance(x, float) and math.isnan(x) else (0, x)


def random_fills(rng, n, n_ids=40, with_zero=True):
    volume = rng.choice([100.0, 200.0, 300.0, 500.0], size=n)
    times = np.sort(rng.integers(0, 10**12, size=n)).astype(np.int64)
    price = np.round(rng.uniform(10, 11, size=n), 2)
    flag = rng.choice([66, 83, 0], size=n).astype(np.int32)
    lo = 0 if with_zero else 1
    ask = rng.integers(lo, n_ids, size=n).astype(np.int64)
    bid = rng.integers(lo, n_ids, size=n).astype(np.int64) + 1000 * (rng.random(n) < 0.8)
    return volume, times, price, flag, ask, bid


@pytest.mark.parametrize("by_flag", [False, True])
@pytest.mark.parametrize("int_times", [False, True])
def test_aggregation_matches_reference(by_flag, int_times):
    rng = np.random.default_rng(7)
    volume, t_ns, price, flag, ask, bid = random_fills(rng, 600)
    times = t_ns if int_times else t_ns / 1e9
    fn = zt.orders_aggregate_i64 if int_times else zt.orders_aggregate_f64
    orders, groups, index = fn(volume, times, price, flag, ask, bid, by_flag)
    py_times = [int(x) for x in times] if int_times else [float(x) for x in times]
    ref = ref_aggregate(volume, py_times, price, flag, ask, bid, by_flag)
    # same multiset of orders, bit for bit
    assert sorted(orders) == sorted(ref)
    # sorted ascending by (volume, last time)
    keys = [(o[1], o[4]) for o in orders]
    assert keys == sorted(keys)
    # groups: maximal runs of equal volume, covering every position once, ascending volume
    flat = [p for g in groups for p in g[0]]
    assert flat == list(range(len(orders)))
    vols = [g[3] for g in groups]
    assert vols == sorted(set(vols))
    for idx, buys, sells, vol in groups:
        assert all(orders[p][1] == vol for p in idx)
        for local, p in enumerate(idx):
            side = orders[p][3]
            is_buy = side == 66 if by_flag else side == 1
            is_sell = side == 83 if by_flag else side == 0
            assert (local in buys) == is_buy and (local in sells) == is_sell
    # the key map points at sorted positions
    assert sorted(p for _, _, p in index) == list(range(len(orders)))
    for oid, side, p in index:
        assert orders[p][0] == oid and orders[p][3] == side


def test_aggregation_rules_on_hand_case():
    # trade 0: ask 7, bid 9; trade 1: ask 9 (already a buy order), bid 0; trade 2: ask 5 = bid 5
    volume = np.array([100.0, 50.0, 10.0])
    times = np.array([1.0, 3.0, 2.0])
    price = np.array([10.0, 12.0, 11.0])
    flag = np.array([66, 83, 66], dtype=np.int32)
    ask = np.array([7, 9, 5], dtype=np.int64)
    bid = np.array([9, 0, 5], dtype=np.int64)
    orders, groups, _ = zt.orders_aggregate_f64(volume, times, price, flag, ask, bid, False)
    by_id = {o[0]: o for o in orders}
    assert by_id[9] == (9, 150.0, (50 * 12.0 + 100 * 10.0) / 150.0, 1, 3.0)  # side of first column
    assert by_id[7] == (7, 100.0, 10.0, 0, 1.0)
    assert by_id[5] == (5, 20.0, (10 * 11.0 + 10 * 11.0) / 20.0, 0, 2.0)  # the fill counted twice
    assert [g[3] for g in groups] == [20.0, 100.0, 150.0]
    # flag-keyed: flag 66 takes the bid id, any other the ask id; (id, flag) is the key
    orders, _, _ = zt.orders_aggregate_f64(volume, times, price, flag, ask, bid, True)
    assert sorted(orders) == [(5, 10.0, 11.0, 66, 2.0), (9, 50.0, 12.0, 83, 3.0), (9, 100.0, 10.0, 66, 1.0)]


def test_aggregation_nan_keys_are_orderly():
    volume = np.array([np.nan, 100.0, np.nan, 100.0, 0.0, 0.0])
    times = np.array([5.0, np.nan, 1.0, 2.0, 3.0, 4.0])
    price = np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
    flag = np.zeros(6, dtype=np.int32)
    ask = np.array([1, 2, 3, 4, 6, 6], dtype=np.int64)
    bid = np.zeros(6, dtype=np.int64)
    orders, groups, _ = zt.orders_aggregate_f64(volume, times, price, flag, ask, bid, False)
    # NaN last time sorts after 2.0 within volume 100; NaN volumes last, each a group of its own
    assert [o[0] for o in orders[:3]] == [6, 4, 2]
    assert {o[0] for o in orders[3:]} == {1, 3}
    assert [len(g[0]) for g in groups] == [1, 2, 1, 1]
    # order 6: fills of volume 0 give a NaN VWAP from the second fill on; NaN last time replaced
    assert math.isnan(orders[0][2]) and orders[0][4] == 4.0


# ---------------------------------------------------------------------------------------------
# Order statistics: v2, order level and bucketed orders
# ---------------------------------------------------------------------------------------------
import zembra  # noqa: E402
from test_volume_peers_trade import NAMES, ref_bucket, ref_record, same_bits  # noqa: E402

v2 = zembra.calculate_trade_price_statistics_by_volume_v2
order_level = zembra.calculate_trade_price_statistics_by_volume_order_level
v2_bucketed = zembra.calculate_trade_price_statistics_by_volume_v2_bucketed


def order_fixture(n=2000, seed=21, one_id=True):
    """Trades grouped into orders; with one_id each trade names one order, so last times are unique."""
    rng = np.random.default_rng(seed)
    exchtime = (34_200 * 10**9 + 7919 * np.sort(rng.choice(2_000_000_000, size=n, replace=False))).astype(np.int64)
    price = np.round(rng.uniform(9.5, 10.5, size=n), 2)
    flag = rng.choice([66, 83], size=n).astype(np.int32)
    n_orders = n // 3
    oid = rng.integers(1, n_orders, size=n).astype(np.int64)
    # an order's fills share one lot size so that total volumes repeat across orders
    volume = np.array([100.0, 200.0, 300.0])[oid % 3]
    buy = (oid % 2 == 0)
    bid = np.where(buy, oid, 0).astype(np.int64)
    ask = np.where(buy, 0, oid + 10**6).astype(np.int64)
    if not one_id:
        bid = np.where(rng.random(n) < 0.5, bid + 5 * 10**6, bid).astype(np.int64)
        ask = np.where(ask == 0, rng.integers(1, n_orders, size=n) + 10**6, ask).astype(np.int64)
    return volume, exchtime, price, flag, ask, bid


def ref_order_level(volume, exchtime, price, ask, bid, min_count, use_flag):
    t = exchtime.astype(np.float64) / 1e9
    orders = ref_aggregate(volume, [float(x) for x in t], price, None, ask, bid, False)
    orders.sort(key=lambda o: (o[1], o[4]))
    no = len(orders)
    means = np.full((no, 10), np.nan)
    stds = np.full((no, 10), np.nan)
    if use_flag not in ("same", "diff"):
        return orders, means, stds
    start = 0
    while start < no:
        end = start + 1
        while end < no and orders[end][1] == orders[start][1]:
            end += 1
        g = list(range(start, end))
        if len(g) >= min_count:
            for r in g:
                own = [q for q in g if orders[q][3] == orders[r][3]]
                other = [q for q in g if orders[q][3] != orders[r][3]]
                cand = own if use_flag == "same" else other
                if not len(cand) > min_count:
                    continue
                peers = [q for q in cand if q != r]
                if len(peers) < min_count:
                    continue
                d = np.array([abs(orders[r][4] - orders[q][4]) for q in peers])
                x = np.array([orders[q][2] for q in peers])
                means[r], stds[r] = ref_record(d, x, min_count, True)
        start = end
    return orders, means, stds


def test_order_level_hand_case():
    volume = np.array([100.0, 100.0, 200.0, 200.0, 100.0])
    exchtime = np.arange(5, dtype=np.int64) * 10**9
    price = np.array([10.0, 10.1, 10.2, 10.3, 10.4])
    flag = np.zeros(5, dtype=np.int32)
    ask = np.array([0, 0, 1001, 1001, 0], dtype=np.int64)
    bid = np.array([2001, 2001, 0, 0, 2002], dtype=np.int64)
    m, s, names = order_level(volume, exchtime, price, flag, ask, bid, 2)
    assert names == NAMES and m.shape == s.shape == (3, 10)
    assert np.isnan(m).all() and np.isnan(s).all()
    orders, _, _ = ref_order_level(volume, exchtime, price, ask, bid, 2, "same")
    assert [o[0] for o in orders] == [2002, 2001, 1001]
    # with min_count 0 order 2002 (alone on the buy side of its group) gets k = 0: NaN means, 0 deviations
    m, s, _ = order_level(volume, exchtime, price, flag, ask, bid, 0)
    assert np.isnan(m).all() and (s == 0.0).all()
    bm, sm, bs, ss, names = v2(volume, exchtime, price, flag, ask, bid, 0)
    assert bm.shape == bs.shape == (2, 10) and sm.shape == ss.shape == (1, 10) and names == NAMES


def test_no_orders_and_one_side():
    n = 4
    args = (np.ones(n), np.arange(n, dtype=np.int64), np.ones(n), np.zeros(n, np.int32))
    zeros = np.zeros(n, np.int64)
    bm, sm, bs, ss, names = v2(*args, zeros, zeros, 1)
    assert bm.shape == sm.shape == bs.shape == ss.shape == (0, 0) and len(names) == 20
    m, s, names = order_level(*args, zeros, zeros, 1)
    assert m.shape == s.shape == (0, 0) and len(names) == 20
    m, s, _ = v2_bucketed(*args, zeros, zeros, 1)
    assert m.shape == (n, 10) and np.isnan(m).all() and np.isnan(s).all()
    bm, sm, bs, ss, _ = v2(*args, zeros, np.arange(1, n + 1, dtype=np.int64), 1)
    assert bm.shape == (n, 10) and sm.shape == (0, 0)


@pytest.mark.parametrize("use_flag", ["same", "diff", "ignore", "Same"])
@pytest.mark.parametrize("min_count", [0, 1, 3, 10])
def test_order_level_matches_reference(use_flag, min_count):
    volume, exchtime, price, flag, ask, bid = order_fixture()
    m, s, _ = order_level(volume, exchtime, price, flag, ask, bid, min_count, use_flag)
    _, rm, rs = ref_order_level(volume, exchtime, price, ask, bid, min_count, use_flag)
    same_bits(m, rm)
    same_bits(s, rs)


@pytest.mark.parametrize("one_id", [True, False])
@pytest.mark.parametrize("use_flag", ["same", "diff"])
def test_v2_interleaved_equals_order_level_and_ignores_flag(one_id, use_flag):
    volume, exchtime, price, flag, ask, bid = order_fixture(one_id=one_id)
    m, s, _ = order_level(volume, exchtime, price, flag, ask, bid, 2, use_flag)
    bm, sm, bs, ss, _ = v2(volume, exchtime, price, flag, ask, bid, 2, use_flag)
    # the side of each sorted row, from the reference order (unique keys when one_id)
    orders, _, _ = ref_order_level(volume, exchtime, price, ask, bid, 2, use_flag)
    if one_id:
        is_buy = np.array([o[3] == 1 for o in orders])
        same_bits(m[is_buy], bm)
        same_bits(m[~is_buy], sm)
        same_bits(s[is_buy], bs)
        same_bits(s[~is_buy], ss)
    else:  # ties in (volume, last time) may reorder rows: compare the row multisets
        assert len(bm) + len(sm) == len(m)
        key = lambda a: sorted(map(tuple, np.nan_to_num(a, nan=-1.0)))
        assert key(np.vstack([bm, sm])) == key(m)
        assert key(np.vstack([bs, ss])) == key(s)
    flag2 = np.random.default_rng(0).permutation(flag)
    for a, b in zip(v2(volume, exchtime, price, flag2, ask, bid, 2, use_flag)[:4], (bm, sm, bs, ss)):
        same_bits(a, b)
    m2, s2, _ = order_level(volume, exchtime, price, np.zeros(3, np.int32), ask, bid, 2, use_flag)
    same_bits(m2, m)
    same_bits(s2, s)


def test_v2_ignore_is_all_nan():
    volume, exchtime, price, flag, ask, bid = order_fixture(400)
    out = v2(volume, exchtime, price, flag, ask, bid, 1, "ignore")
    assert all(np.isnan(a).all() for a in out[:4]) and out[0].shape[1] == 10


@pytest.mark.parametrize("use_flag", ["same", "diff"])
def test_v2_bucketed_equals_order_rows_per_trade(use_flag):
    volume, exchtime, price, flag, ask, bid = order_fixture()
    m, s, _ = v2_bucketed(volume, exchtime, price, flag, ask, bid, 3, use_flag)
    om, os_, _ = order_level(volume, exchtime, price, flag, ask, bid, 3, use_flag)
    orders, _, _ = ref_order_level(volume, exchtime, price, ask, bid, 3, use_flag)
    pos = {o[0]: g for g, o in enumerate(orders)}
    rows = np.array([pos[b] if b else pos[a] for a, b in zip(ask, bid)])
    np.testing.assert_array_equal(np.isnan(m), np.isnan(om[rows]))
    np.testing.assert_allclose(m, om[rows], rtol=1e-12)  # full sort vs partial selection: same nearest set
    np.testing.assert_allclose(s, os_[rows], rtol=1e-6, atol=1e-9)  # two-pass vs one-pass deviation


def test_v2_bucketed_reference_with_buckets():
    volume, exchtime, price, flag, ask, bid = order_fixture(900, one_id=False)
    volume = volume + np.random.default_rng(2).integers(0, 40, size=len(volume)) * 10.0
    t = exchtime.astype(np.float64) / 1e9
    orders = ref_aggregate(volume, [float(x) for x in t], price, None, ask, bid, False)
    vols = [o[1] for o in orders]
    bv = ref_bucket(vols, 4)
    o = sorted(range(len(orders)), key=lambda i: (bv[i], orders[i][4], i))
    om = np.full((len(orders), 10), np.nan)
    os_ = np.full((len(orders), 10), np.nan)
    start = 0
    groups = []
    for j in range(1, len(o) + 1):
        if j == len(o) or abs(bv[o[j]] - bv[o[start]]) > 2.220446049250313e-16:
            groups.append(o[start:j])
            start = j
    assert len(groups) >= 2
    for g in groups:
        for r in g:
            peers = [q for q in g if q != r and orders[q][3] == orders[r][3]]
            if len(peers) < 3:
                continue
            d = np.array([abs(orders[r][4] - orders[q][4]) for q in peers])
            x = np.array([orders[q][2] for q in peers])
            om[r], os_[r] = ref_record(d, x, 3, False)
    index = {od[0]: i for i, od in enumerate(orders)}
    rows = [index[b] if b else index[a] for a, b in zip(ask, bid)]
    m, s, _ = v2_bucketed(volume, exchtime, price, flag, ask, bid, 3, "same", 4)
    # ties in last time between the two orders of one trade leave the peer order open: compare closely
    np.testing.assert_array_equal(np.isnan(m), np.isnan(om[rows]))
    np.testing.assert_allclose(m, om[rows], rtol=1e-12)
    np.testing.assert_allclose(s, os_[rows], rtol=1e-9, atol=1e-12)
    # "ignore" and unknown texts mean All in the bucketed order function
    mi, _, _ = v2_bucketed(volume, exchtime, price, flag, ask, bid, 3, "ignore", 4)
    mx, _, _ = v2_bucketed(volume, exchtime, price, flag, ask, bid, 3, "whatever", 4)
    same_bits(mi, mx)
    assert not np.isnan(mi).all()


FNS8 = [v2, order_level, v2_bucketed]


@pytest.mark.parametrize("fn", FNS8)
def test_order_validation(fn):
    n = 3
    v, t, p, f = np.ones(n), np.arange(n, dtype=np.int64), np.ones(n), np.zeros(n, np.int32)
    a = np.arange(1, n + 1, dtype=np.int64)
    long = np.arange(8, dtype=np.int64)
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        fn(np.ones(0), t, p, f, a, long[::2])
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        fn(v, t, p, np.zeros(6, np.int32)[::2], a, long[::2])
    with pytest.raises(ValueError, match="输入数组不能为空"):
        fn(np.ones(0), t, p, f, a, a)
    for i, name in [(1, "exchtime"), (2, "price"), (4, "ask_order"), (5, "bid_order")]:
        args = [v, t, p, f, a, a]
        args[i] = args[i][:2]
        with pytest.raises(ValueError, match=name):
            fn(*args)
    fn(v, t, p, np.zeros(0, np.int32), a, a)  # flag's length does not matter
    with pytest.raises(OverflowError):
        fn(v, t, p, f, a, a, -1)
    with pytest.raises(TypeError, match="min_count"):
        fn(v, t, p, f, a, a, None)
    with pytest.raises(TypeError, match="use_flag"):
        fn(v, t, p, f, a, a, 1, None)
    with pytest.raises(TypeError, match="ask_order"):
        fn(v, t, p, f, a.astype(np.int32), a)
    out = fn(v, t, p, f, a, a, 2**64 - 1)
    assert all(np.isnan(x).all() for x in out if isinstance(x, np.ndarray))


def test_v2_bucketed_refuses_non_finite_order_volume():
    n = 3
    v, t, p, f = np.array([1.0, np.inf, 1.0]), np.arange(n, dtype=np.int64), np.ones(n), np.zeros(n, np.int32)
    a = np.arange(1, n + 1, dtype=np.int64)
    with pytest.raises(ValueError, match="订单总量"):
        v2_bucketed(v, t, p, f, a, a)
    with pytest.raises(TypeError, match="num_buckets"):
        v2_bucketed(np.ones(n), t, p, f, a, a, 1, "same", None)
    # the order functions place a NaN total volume last, as a group of its own
    v[1] = np.nan
    m, s, _ = order_level(v, t, p, f, a, np.zeros(n, np.int64), 0, "same")
    assert m.shape == (3, 10)


def test_order_level_gates_h19_only_half_level():
    # 20 buy orders of one volume: under "same" each has h = 19 peers; k <= ceil(0.5 h) = 10
    n = 20
    volume = np.full(n, 300.0)
    exchtime = np.arange(n, dtype=np.int64) * 10**9
    price = np.linspace(10.0, 11.9, n)
    bid = np.arange(1, n + 1, dtype=np.int64)
    ask = np.zeros(n, np.int64)
    m, s, _ = order_level(volume, exchtime, price, np.zeros(n, np.int32), ask, bid, 10, "same")
    assert np.isnan(m[:, :9]).all() and not np.isnan(m[:, 9]).any()
    acc = 0.0
    for x in price[1:11]:  # nearest first
        acc += float(x)
    assert m[0, 9] == acc / 10
    # under "diff" nothing is on the other side: all NaN; 10 sell orders are not enough either
    m, _, _ = order_level(volume, exchtime, price, np.zeros(n, np.int32), ask, bid, 10, "diff")
    assert np.isnan(m).all()
    ask2 = np.where(np.arange(n) < 10, np.arange(n) + 100, 0).astype(np.int64)
    bid2 = np.where(np.arange(n) < 10, 0, bid).astype(np.int64)
    m, _, _ = order_level(volume, exchtime, price, np.zeros(n, np.int32), ask2, bid2, 10, "diff")
    assert np.isnan(m).all()  # exactly min_count orders on the other side: the list needs min_count + 1
