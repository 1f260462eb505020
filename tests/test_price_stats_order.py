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
