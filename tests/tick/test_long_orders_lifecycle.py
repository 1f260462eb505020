"""Long-order analysis and the limit-order lifecycle reconstructions."""
import math
import threading
import time

import numpy as np
import pytest

import zembra

LONG_FUNCS = [zembra.analyze_long_orders, zembra.analyze_long_orders_python]
LIFE_FUNCS = [zembra.reconstruct_limit_order_lifecycle, zembra.reconstruct_limit_order_lifecycle_v2]


# ---------------------------------------------------------------- long orders

def ref_long_orders(t, o, v):
    """All long orders (top_ratio 1) from the definition: per group the ratio multiset and the total."""
    rows = {}
    for i, x in enumerate(o):
        rows.setdefault(x, []).append(i)
    groups = {0: [], 1: [], 2: []}
    sums = {g: [0.0, 0.0] for g in groups}
    for oid, rs in rows.items():
        if len(rs) < 2:
            continue
        by_time = len({t[i] for i in rs}) >= 2
        by_count = rs[-1] - rs[0] > len(rs) - 1
        own = sum(v[i] for i in rs)
        other = sum(v[i] for i in range(rs[0], rs[-1] + 1) if o[i] != oid)
        ratio = other / own if own > 0 else 0.0
        for g, flag in ((0, by_time), (1, by_count), (2, by_time and by_count)):
            if flag:
                groups[g].append(ratio)
                sums[g][0] += own
                sums[g][1] += other
    totals = [sums[g][1] / sums[g][0] if sums[g][0] > 0 else 0.0 for g in range(3)]
    return groups, totals


def arrays(t, o, v):
    return np.asarray(t, np.int64), np.asarray(o, np.int64), np.asarray(v, float)


@pytest.mark.parametrize("fn", LONG_FUNCS)
def test_long_orders_against_reference(fn):
    rng = np.random.default_rng(0)
    n = 600
    t, o, v = arrays(np.sort(rng.integers(0, 200, n)), rng.integers(0, 60, n), rng.integers(-2, 10, n) * 100.0)
    res = fn(t, o, v)
    groups, totals = ref_long_orders(t, o, v)
    for g in range(3):
        np.testing.assert_allclose(sorted(res[g]), sorted(groups[g]), rtol=1e-12)
        np.testing.assert_allclose(res[3 + g], [totals[g]], rtol=1e-12)
    if fn is zembra.analyze_long_orders:
        np.testing.assert_array_equal(fn(t, o, v)[0], res[0])  # same order on every call


@pytest.mark.parametrize("fn", LONG_FUNCS)
def test_long_orders_spanning_many_blocks(fn):
    # Orders of more trades than a block between two looks at Ctrl-C: A spans the day with B's and
    # small orders' trades inside its span, C is one run of trades at one time stamp (not long).
    # The ratios and totals are the definition's exact sums, taken in row order.
    rng = np.random.default_rng(11)
    n = 200_000
    o = np.where(np.arange(n) % 7 == 3, 2, 1)
    o[rng.choice(n, 300, replace=False)] = rng.integers(10, 40, 300)
    o[150_000:150_000 + 70_000 // 1] = 3
    o[-1] = 1
    t = np.sort(rng.integers(0, 50_000, n))
    t[150_000:220_000] = t[150_000]
    v = rng.integers(1, 100, n) * 100.0
    t, o, v = arrays(t, o, v)
    res = fn(t, o, v)
    groups, totals = ref_long_orders(t.tolist(), o.tolist(), v.tolist())
    for g in range(3):
        np.testing.assert_array_equal(res[g], groups[g])
        np.testing.assert_array_equal(res[3 + g], [totals[g]])
    assert len(res[0]) >= 2  # A and B at least


@pytest.mark.parametrize("fn", LONG_FUNCS)
def test_long_order_cases(fn):
    # every id once
    res = fn(*arrays([1, 2, 3], [1, 2, 3], [1.0, 1.0, 1.0]))
    assert all(len(res[g]) == 0 for g in range(3)) and all(res[3 + g].tolist() == [0.0] for g in range(3))
    # A at rows 0 and 1 with different times: long by time only, ratio 0
    res = fn(*arrays([1, 2], [7, 7], [1.0, 1.0]))
    assert res[0].tolist() == [0.0] and len(res[1]) == 0 and res[3].tolist() == [0.0]
    # A at rows 0 and 3 (equal times) around B at rows 1 and 2 (equal times): ratio 12/6
    res = fn(*arrays([5, 5, 5, 5], [1, 2, 2, 1], [2.0, 5.0, 7.0, 4.0]))
    assert len(res[0]) == 0 and res[1].tolist() == [2.0] and res[4].tolist() == [2.0] and len(res[2]) == 0
    # own volume <= 0 gives ratio 0, and still enters the total's own sum
    res = fn(*arrays([1, 1, 1, 1], [1, 2, 1, 3], [-1.0, 5.0, 1.0, 3.0]))
    assert res[1].tolist() == [0.0] and res[4].tolist() == [0.0]
    empty = fn(*arrays([], [], []), 5.0)
    assert all(a.shape == (0,) for a in empty)


def test_top_ratio_cut():
    # three time-long orders with durations 10, 30, 20 (each at consecutive rows)
    # foreign trades inside the spans of orders 2 and 3 give them distinct ratios
    t = np.array([0, 10, 100, 999, 130, 200, 998, 997, 220], dtype=np.int64)
    o2 = np.array([1, 1, 2, 9, 2, 3, 8, 7, 3], dtype=np.int64)
    v = np.array([1.0, 1.0, 1.0, 4.0, 1.0, 1.0, 2.0, 3.0, 1.0])
    full = zembra.analyze_long_orders(t, o2, v)
    assert full[0].tolist() == [0.0, 2.0, 2.5]  # first-occurrence order, unsorted
    half = zembra.analyze_long_orders(t, o2, v, 0.5)
    assert half[0].tolist() == [2.0, 2.5]
    # durations: order 1 -> 10, order 2 -> 30, order 3 -> 20: keep 30 then 20
    assert half[3].tolist() == [pytest.approx((4.0 + 5.0) / 4.0)]
    assert [len(zembra.analyze_long_orders(t, o2, v, r)[0]) for r in (0.0, 1.0, float("nan"))] == [0, 3, 0]
    assert zembra.analyze_long_orders(t, o2, v, 0.0)[3].tolist() == [0.0]
    for r in (0.0, 0.5, float("nan")):
        np.testing.assert_array_equal(zembra.analyze_long_orders_python(t, o2, v, r)[0], full[0])
    assert zembra.analyze_long_orders(t, o2, v, None)[0].tolist() == full[0].tolist()


@pytest.mark.parametrize("fn", LONG_FUNCS)
def test_long_order_errors(fn):
    with pytest.raises(ValueError, match="^输入数组长度必须相等$"):
        fn(*arrays([1, 2, 3], [1, 2, 3], [1.0, 2.0]))
    for r in (-0.1, 1.5):
        with pytest.raises(ValueError, match="^top_ratio 必须在 0.0 到 1.0 之间$"):
            fn(*arrays([1], [1], [1.0]), r)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        fn(np.zeros(3, np.int64), np.zeros(3, np.int64), np.zeros(6)[::2])
    with pytest.raises(TypeError, match="argument 'top_ratio'"):
        fn(*arrays([1], [1], [1.0]), "x")
    with pytest.raises(TypeError, match="argument 'order'"):
        fn(np.zeros(1, np.int64), np.zeros(1), np.zeros(1))


# ---------------------------------------------------------------- lifecycle

def sat(x, lo, hi):
    if math.isnan(x):
        return 0
    return int(max(min(x, hi), lo)) if lo < x < hi else (lo if x <= lo else hi)


def ref_lifecycle(ticks, snaps):
    """Written from the definition."""
    nt, ns = len(ticks), len(snaps)
    out = np.full((ns * 20, 15), np.nan)
    rid = lambda x: sat(x, -2**63, 2**63 - 1)
    c, bmax, amax = 0, 0, 0
    starts, refs = [], []
    for s in range(ns):
        T = snaps[s, 0]
        while c < nt and T > ticks[c, 0]:
            amax, bmax = max(amax, rid(ticks[c, 5])), max(bmax, rid(ticks[c, 6]))
            c += 1
        starts.append(c)
        e = c
        while e < nt and ticks[e, 0] == T:
            amax, bmax = max(amax, rid(ticks[e, 5])), max(bmax, rid(ticks[e, 6]))
            e += 1
        refs.append((bmax, amax))
        c = e

    def stats(x):
        k = len(x)
        m = sum(x) / k
        sd = math.sqrt(sum((a - m) ** 2 for a in x) / k) if k >= 2 else math.nan
        sk = (sum((a - m) ** 3 for a in x) / k) / sd ** 3 if k >= 3 and math.isfinite(sd) and sd != 0 else math.nan
        return m, sd, sk

    def corr(a, b):
        ma, mb = sum(a) / len(a), sum(b) / len(b)
        saa = sum((x - ma) ** 2 for x in a)
        sbb = sum((y - mb) ** 2 for y in b)
        if saa == 0 or sbb == 0:
            return math.nan
        return sum((x - ma) * (y - mb) for x, y in zip(a, b)) / (math.sqrt(saa) * math.sqrt(sbb))

    for s in range(ns):
        for side in (0, 1):
            ref = refs[s][side]
            for lvl in range(1, 11):
                row = out[s * 20 + side * 10 + lvl - 1]
                row[0], row[1], row[2] = snaps[s, 0], side, lvl
                P = snaps[s, lvl if side == 0 else 20 + lvl]
                w, q = [], []
                for i in range(starts[s], nt):
                    p = ticks[i, 1]
                    if (p < P) if side == 0 else (p > P):
                        break
                    if p != P:
                        continue
                    flag = sat(ticks[i, 4], -2**31, 2**31 - 1)
                    oid = rid(ticks[i, 6 if side == 0 else 5])
                    if flag == (83 if side == 0 else 66) and oid <= ref:
                        w.append(ticks[i, 2])
                        q.append(float(oid))
                k = len(w)
                row[3], row[9] = sum(w), k
                if k == 0:
                    continue
                row[4], row[5], row[6] = stats(w)
                if k >= 3:
                    row[7] = corr(w[:-1], w[1:])
                pos = list(range(1, k + 1))
                if k >= 2:
                    row[8] = corr(pos, w)
                    row[14] = corr(pos, q)
                d = [float(ref) - x for x in q]
                row[10] = max(d) - min(d) if k >= 2 else 0.0
                row[11], row[12], row[13] = stats(d)
    return out


def synthetic_day(seed, n_snaps=30, n_ticks=600):
    rng = np.random.default_rng(seed)
    tt = np.sort(rng.integers(0, 3000, n_ticks)).astype(float)
    price = 10 + rng.integers(-5, 6, n_ticks) / 100
    ticks = np.column_stack([tt, price, rng.integers(1, 10, n_ticks) * 100.0, np.zeros(n_ticks),
                             rng.choice([66.0, 83.0, 32.0], n_ticks), rng.integers(0, 5000, n_ticks).astype(float),
                             rng.integers(0, 5000, n_ticks).astype(float)])
    st = np.sort(rng.choice(tt, n_snaps))
    bids = 10 - np.arange(10) / 100
    asks = 10.01 + np.arange(10) / 100
    snaps = np.column_stack([st, np.tile(bids, (n_snaps, 1)), np.ones((n_snaps, 10)), np.tile(asks, (n_snaps, 1)),
                             np.ones((n_snaps, 10))])
    return ticks, snaps


def test_lifecycle_against_reference_and_versions_agree():
    ticks, snaps = synthetic_day(1)
    ticks[50, 1] = np.nan
    ticks[70, 6] = 1e30  # saturating id reading
    got = zembra.reconstruct_limit_order_lifecycle(ticks, snaps)
    assert got.shape == (600, 15)
    np.testing.assert_allclose(got, ref_lifecycle(ticks, snaps), rtol=1e-12, atol=1e-12, equal_nan=True)
    v2 = zembra.reconstruct_limit_order_lifecycle_v2(ticks, snaps)
    assert got.tobytes() == v2.tobytes()
    np.testing.assert_array_equal(zembra.reconstruct_limit_order_lifecycle(np.asfortranarray(ticks), snaps[:, :]), got)


def one_snapshot(bid1=10.0, t=100.0):
    snaps = np.zeros((1, 41))
    snaps[0, 0] = t
    snaps[0, 1:11] = bid1 - np.arange(10) / 100
    snaps[0, 21:31] = bid1 + 0.01 + np.arange(10) / 100
    return snaps


def test_lifecycle_hand_cases():
    snaps = one_snapshot()
    # ids 100, 90, 80 against a reference of 120; a flag-66 tick and a newer id are skipped; a lower price ends the scan
    ticks = np.array([
        [100.0, 10.0, 1.0, 0, 83, 0, 120],   # at the snapshot's time: scanned, raises the reference to 120
        [101.0, 10.0, 2.0, 0, 66, 0, 100],   # active buy at a bid level: skipped
        [102.0, 10.0, 3.0, 0, 83, 0, 130],   # passive id newer than the reference: skipped
        [103.0, 10.0, 4.0, 0, 83, 0, 100],
        [104.0, 10.0, 5.0, 0, 83, 0, 90],
        [105.0, 10.0, 6.0, 0, 83, 0, 80],
        [106.0, 9.99, 1.0, 0, 32, 0, 1],     # goes through the level: ends the scan
        [107.0, 10.0, 7.0, 0, 83, 0, 70],
    ])
    m = zembra.reconstruct_limit_order_lifecycle(ticks, snaps)
    row = m[0]
    assert row[9] == 4 and row[3] == 1 + 4 + 5 + 6
    ticks[0, 6] = 120  # first matched id equals the reference (difference 0)
    ticks3 = ticks[1:].copy()
    snaps[0, 0] = 100.5
    pre = np.vstack([[100.0, 5.0, 1.0, 0, 32, 0, 120], ticks3])
    r = zembra.reconstruct_limit_order_lifecycle(pre, snaps)[0]
    assert r[9] == 3 and r[10] == 20 and r[11] == 30 and r[12] == pytest.approx(math.sqrt(200 / 3)) and r[13] == 0
    assert r[14] == pytest.approx(-1.0, abs=1e-15) and r[8] == pytest.approx(1.0, abs=1e-15)
    # no ticks: time, side, level, 0 in vol_sum and id_count, NaN elsewhere
    e = zembra.reconstruct_limit_order_lifecycle(np.zeros((0, 7)), one_snapshot())
    assert e.shape == (20, 15) and (e[:, 3] == 0).all() and (e[:, 9] == 0).all()
    assert np.isnan(e[:, [4, 5, 6, 7, 8, 10, 11, 12, 13, 14]]).all()
    np.testing.assert_array_equal(e[:, 2], list(range(1, 11)) * 2)
    np.testing.assert_array_equal(e[:, 1], [0] * 10 + [1] * 10)
    assert zembra.reconstruct_limit_order_lifecycle(np.zeros((3, 7)), np.zeros((0, 41))).shape == (0, 15)


@pytest.mark.parametrize("fn", LIFE_FUNCS)
def test_lifecycle_scan_over_many_blocks(fn):
    # One snapshot whose level scans run over more ticks than a block between two looks at Ctrl-C:
    # every tick after it sits at the first bid price, so no scan ends before the last tick.
    rng = np.random.default_rng(3)
    n = 70_000
    ticks = np.zeros((n + 1, 7))
    ticks[0] = [0.0, 10.0, 100.0, 0.0, 66.0, 1e9, 1e9]  # before the snapshot: the references
    ticks[1:, 0] = np.arange(2, n + 2)
    ticks[1:, 1] = 10.0
    ticks[1:, 2] = rng.integers(1, 10, n) * 100.0
    ticks[1:, 4] = np.where(rng.random(n) < 0.97, 83.0, 66.0)
    ticks[1:, 5:] = rng.integers(0, 10**6, (n, 2))
    snaps = one_snapshot(t=1.0)
    m = fn(ticks, snaps)
    assert m[0, 9] > 65_536
    np.testing.assert_allclose(m, ref_lifecycle(ticks, snaps), rtol=1e-10, atol=1e-10, equal_nan=True)


@pytest.mark.parametrize("fn", LIFE_FUNCS)
def test_lifecycle_many_scans_across_blocks(fn):
    # Many snapshots whose short scans add up to several blocks between two looks at Ctrl-C, so that
    # blocks end inside scans at many offsets. The price sits at the first bid price; every gap ends
    # in a fall below every bid level and a rise above every ask level, which end all the scans of the
    # snapshots before it.
    rng = np.random.default_rng(5)
    gaps = rng.integers(1, 800, 60)
    n = int(gaps.sum() + 2 * len(gaps))
    ticks = np.zeros((n, 7))
    ticks[:, 0] = np.arange(n) + 10.0
    ticks[:, 1] = 10.0
    ends = np.cumsum(gaps + 2)
    ticks[ends - 2, 1] = 9.5
    ticks[ends - 1, 1] = 10.5
    ticks[:, 2] = rng.integers(1, 10, n) * 100.0
    ticks[:, 4] = rng.choice([66.0, 83.0], n, p=[0.2, 0.8])
    ticks[:, 5:] = rng.integers(0, 2 * n, (n, 2))
    at = np.sort(rng.choice(n, 80, replace=False))
    snaps = np.zeros((len(at), 41))
    snaps[:, 0] = ticks[at, 0]
    snaps[:, 1:11] = 10.0 - np.arange(10) / 100
    snaps[:, 11:21] = 1.0
    snaps[:, 21:31] = 10.01 + np.arange(10) / 100
    snaps[:, 31:41] = 1.0
    m = fn(ticks, snaps)
    assert m[:, 9].sum() > 3 * 65_536 // 20  # matched trades of the first bid levels
    np.testing.assert_allclose(m, ref_lifecycle(ticks, snaps), rtol=1e-10, atol=1e-10, equal_nan=True)


def test_lifecycle_nan_time_halts_sweep():
    ticks = np.array([[1.0, 10.0, 1, 0, 83, 0, 5], [np.nan, 10.0, 1, 0, 83, 0, 3], [3.0, 10.0, 1, 0, 83, 0, 9]])
    snaps = np.vstack([one_snapshot(t=2.0), one_snapshot(t=4.0)])
    m = zembra.reconstruct_limit_order_lifecycle(ticks, snaps)
    np.testing.assert_allclose(m, ref_lifecycle(ticks, snaps), equal_nan=True)
    # The second snapshot also starts at the NaN row and its reference stays 5: id 9 never matches.
    assert m[0, 9] == 1 and m[20, 9] == 1


@pytest.mark.parametrize("fn, msg", [
    (zembra.reconstruct_limit_order_lifecycle, "ticks_array需要至少7列"),
    (zembra.reconstruct_limit_order_lifecycle_v2,
     "ticks_array需要至少7列 (exchtime, price, volume, turnover, flag, ask_order, bid_order)"),
])
def test_lifecycle_errors(fn, msg):
    with pytest.raises(ValueError) as info:
        fn(np.zeros((1, 6)), np.zeros((1, 30)))
    assert str(info.value) == msg
    with pytest.raises(ValueError) as info:
        fn(np.zeros((1, 7)), np.zeros((1, 40)))
    assert str(info.value) == "snaps_array需要至少41列 (exchtime + bid_prc1-10 + bid_vol1-10 + ask_prc1-10 + ask_vol1-10)"
    with pytest.raises(TypeError, match="argument 'snaps_array'"):
        fn(np.zeros((1, 7)), np.zeros((1, 41), np.float32))


@pytest.mark.timed
def test_lifecycle_releases_the_lock():
    # Bid prices of 0 never stop a bid scan: every scan runs to the end of the ticks.
    n = 200_000
    ticks = np.column_stack([np.arange(n, dtype=float), np.full(n, 5.0), np.ones(n), np.zeros(n), np.full(n, 66.0),
                             np.zeros(n), np.zeros(n)])
    snaps = np.zeros((40, 41))
    ticks_seen = []
    done = threading.Event()

    def counter():
        while not done.is_set():
            ticks_seen.append(1)
            time.sleep(0.001)

    th = threading.Thread(target=counter)
    th.start()
    t0 = time.perf_counter()
    zembra.reconstruct_limit_order_lifecycle(ticks, snaps)
    elapsed = time.perf_counter() - t0
    done.set()
    th.join()
    assert len(ticks_seen) >= min(5, int(elapsed / 0.01))
