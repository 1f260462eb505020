"""Order neighbourhood analysis and the three order contamination functions."""
import bisect
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zembra

NB = zembra.order_neighborhood_analysis


def i64(x):
    return np.asarray(x, dtype=np.int64)


# ---------------------------------------------------------------- neighbourhoods

def ref_neighborhood(ask, bid, vol, t, kind="fixed", fixed=1000, pct=10.0):
    orders = {}
    for i in range(len(ask)):
        for oid, side in ((ask[i], 1), (bid[i], 0)):
            if oid == 0:
                continue
            v = np.float32(vol[i])
            if oid not in orders:
                orders[oid] = [v, t[i], side]
            else:
                orders[oid][0] = np.float32(orders[oid][0] + v)
                orders[oid][1] = max(orders[oid][1], t[i])
    ids = sorted(orders)
    rows = []
    for oid in ids:
        v, last, side = orders[oid]
        if kind == "fixed":
            r = fixed
        elif kind == "percentage":
            h = abs(float(oid) * pct / 100)
            h = 0 if math.isnan(h) else int(min(h, 2**63 - 1))
            r = 1 if h < 2 else h
        else:
            r = None
        same, opp = [], []
        if r is not None:
            for j in ids[bisect.bisect_left(ids, oid - r):bisect.bisect_right(ids, oid + r)]:
                if j != oid:
                    (same if orders[j][2] == side else opp).append(j)
        row = [float(oid), float(side)] + [0.0] * 16
        if same or opp:
            inv = 1.0 / float(v) if v > 0 else None
            def stats(lst):
                vs = [float(orders[j][0]) for j in lst]
                ds = [float(abs(int(orders[j][1]) - int(last))) for j in lst]
                return len(lst), sum(vs), sum(ds), vs, ds, [orders[j][1] / 1e9 for j in lst]
            cS, vS, dS, vsS, dsS, tS = stats(same)
            cP, vP, dP, vsP, dsP, tP = stats(opp)
            if inv is not None:
                row[2], row[3] = vS * inv, vP * inv
                row[4] = vS / cS * inv if cS else 0.0
                row[5] = vP / cP * inv if cP else 0.0
                row[6] = (vS + vP) * inv
                row[7] = (vS + vP) / (cS + cP) * inv
            row[8], row[9] = cS, cP
            row[10], row[11] = dS * 1e-9, dP * 1e-9
            row[12] = dS / cS * 1e-9 if cS else 0.0
            row[13] = dP / cP * 1e-9 if cP else 0.0

            def corr(x, y):
                if len(x) < 2:
                    return 0.0
                x, y = np.array(x), np.array(y)
                dx, dy = x - x.mean(), y - y.mean()
                a, b = math.sqrt(dx @ dx), math.sqrt(dy @ dy)
                return 0.0 if a < 1e-15 or b < 1e-15 else (dx @ dy) / (a * b)

            row[14], row[15] = corr(dsS, vsS), corr(dsP, vsP)
            row[16], row[17] = corr(tS, vsS), corr(tP, vsP)
        rows.append(row)
    return np.array(rows).reshape(-1, 18)


def random_trades(n=2000, seed=0, ids=600):
    rng = np.random.default_rng(seed)
    ask = rng.integers(1, ids * 10, n)
    bid = rng.integers(1, ids * 10, n)
    ask[rng.random(n) < 0.1] = 0
    t = np.sort(rng.integers(0, 10**12, n))
    vol = rng.integers(1, 1000, n).astype(float)
    return i64(ask), i64(bid), vol, i64(t)


@pytest.mark.parametrize("kind, fixed, pct", [("fixed", 1000, 10.0), ("fixed", 37, 10.0), ("percentage", 1000, 2.5),
                                              ("percentage", 1000, float("nan")), ("Fixed", 1000, 10.0)])
def test_neighborhood_against_reference(kind, fixed, pct):
    ask, bid, vol, t = random_trades()
    m, names = NB(ask, bid, vol, t, kind, fixed, pct)
    assert len(names) == 18 and names[0] == "订单编号" and names[17] == "异向时间量相关"
    np.testing.assert_allclose(m, ref_neighborhood(ask, bid, vol, t, kind, fixed, pct), rtol=1e-9, atol=1e-12)


def test_neighborhood_threads_identical_and_strided():
    ask, bid, vol, t = random_trades(n=5000, seed=1, ids=3000)
    base, _ = NB(ask, bid, vol, t, num_threads=1)
    for k in (2, 8):
        assert NB(ask, bid, vol, t, num_threads=k)[0].tobytes() == base.tobytes()
    big = np.zeros((5000, 2))
    big[:, 0] = vol
    np.testing.assert_array_equal(NB(ask, bid, big[:, 0], t, num_threads=1)[0], base)


def test_neighborhood_cases():
    for args in [(i64([]), i64([]), np.zeros(0), i64([])), (i64([0, 0]), i64([0, 0]), np.ones(2), i64([1, 2]))]:
        m, names = NB(*args)
        assert m.shape == (0, 18) and len(names) == 18
    with pytest.raises(ValueError, match="^输入数组长度不一致$"):
        NB(i64([1, 2, 3]), i64([1, 2, 3]), np.ones(3), i64([1, 2]))
    m, _ = NB(i64([5, 7]), i64([7, 5]), np.array([1.0, 2.0]), i64([10, 20]))
    np.testing.assert_array_equal(m[:, :2], [[5, 1], [7, 0]])
    assert m[0, 9] == 1 and m[0, 3] == pytest.approx(1.0)  # each has the volume of both trades
    m, _ = NB(i64([1000, 2000, 2001]), i64([0, 0, 0]), np.ones(3), i64([0, 0, 0]))
    assert m[0, 8] == 1 and m[2, 8] == 1 and m[1, 8] == 2
    m, _ = NB(i64([1000, 2001]), i64([0, 0]), np.ones(2), i64([0, 1_500_000_000]))
    assert (m[:, 8] == 0).all()
    m, _ = NB(i64([1000, 1500]), i64([0, 0]), np.array([0.0, 1.0]), i64([0, 1_500_000_000]))
    assert (m[0, 2:8] == 0).all() and m[0, 8] == 1 and m[0, 10] == 1.5 and m[0, 12] == 1.5
    m, _ = NB(i64([50, 54, 56, 3, 4]), i64([0] * 5), np.ones(5), i64([0] * 5), "percentage", 0, 10.0)
    assert m[[0, 1], 8].tolist() == [1, 1]  # ids 3 and 4 (half-width 1)
    assert m[2:, 8].tolist() == [1, 2, 1]  # ids 50, 54, 56: half-widths 5, 5, 5
    m, _ = NB(i64([1, 2]), i64([0, 0]), np.ones(2), i64([0, 0]), fixed_range=0)
    assert (m[:, 2:] == 0).all()


def test_neighborhood_timeout_and_errors():
    ask, bid, vol, t = random_trades(n=500)
    assert NB(ask, bid, vol, t, timeout_ms=0) is None
    assert NB(ask, bid, vol, t, timeout_ms=None) is not None
    assert NB(ask, bid, vol, t, timeout_ms=10**18) is not None
    with pytest.raises(OverflowError):
        NB(ask, bid, vol, t, timeout_ms=-1)
    with pytest.raises(TypeError, match="argument 'fixed_range'"):
        NB(ask, bid, vol, t, fixed_range=None)
    with pytest.raises(TypeError, match="argument 'percentage_range'"):
        NB(ask, bid, vol, t, percentage_range="1")


def test_percentage_window_memory_stays_linear():
    # Order ids spread over the exchange's range: a 10 % window holds thousands of orders, so
    # keeping every order's neighbour lists at once would need about 750 MB for 20,000 trades.
    code = textwrap.dedent("""
        import resource, numpy as np, zembra
        n = 20000
        rng = np.random.default_rng(0)
        ask = rng.integers(1, n * 50, n).astype(np.int64)
        bid = rng.integers(1, n * 50, n).astype(np.int64)
        t = np.sort(rng.integers(0, 4 * 3600 * 10**9, n)).astype(np.int64)
        vol = rng.integers(1, 1000, n).astype(float)
        base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        m, _ = zembra.order_neighborhood_analysis(ask, bid, vol, t, "percentage", 1000, 10.0, 2)
        rise = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
        print(m.shape[0], int(m[:, 8].sum() + m[:, 9].sum()), rise // 1024)
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr[-2000:]
    orders, pairs, rise_mb = map(int, r.stdout.split())
    assert pairs > 100 * orders  # the windows really are wide
    assert rise_mb < 200, f"peak rose by {rise_mb} MB"


# ---------------------------------------------------------------- contamination

def ref_contamination(t, o, v, pct=10.0, secs=1.0):
    n = len(t)
    totals = {}
    for oid, vol in zip(o, v):
        totals[oid] = totals.get(oid, 0) + int(vol)
    frac = pct / 100
    frac = 1.0 if (math.isnan(frac) or frac > 1) else frac
    frac = max(frac, 0.01)
    x = len(totals)
    k = min(max(math.ceil(x * frac), 1), x)
    thr = sorted(totals.values(), reverse=True)[k - 1]
    w = 0 if math.isnan(secs * 1e9) else int(secs * 1e9)
    big = [i for i in range(n) if totals[o[i]] >= thr]
    out = list(o)
    for i in range(n):
        if totals[o[i]] >= thr or w < 0:
            continue
        best, win = None, None
        for j in big:
            d = abs(int(t[j]) - int(t[i]))
            if d <= w and (best is None or d < best):
                best, win = d, j
        if win is not None:
            out[i] = o[win]
    return np.array(out, dtype=np.int64)


def contamination_day(n=3000, seed=0):
    rng = np.random.default_rng(seed)
    t = np.sort(rng.integers(0, 60 * 10**9, n))
    o = rng.integers(0, 400, n)
    v = rng.integers(1, 10, n) * rng.choice([1, 100], n, p=[0.95, 0.05])
    return i64(t), i64(o), i64(v)


@pytest.mark.parametrize("pct, secs", [(10.0, 1.0), (7.0, 0.2), (0.5, 3.0), (100.0, 1.0), (float("nan"), 1.0),
                                       (10.0, -1.0), (10.0, 0.0)])
def test_contamination_against_reference(pct, secs):
    t, o, v = contamination_day()
    ref = ref_contamination(t, o, v, pct, secs)
    np.testing.assert_array_equal(zembra.order_contamination(t, o, v, pct, secs), ref)
    np.testing.assert_array_equal(zembra.order_contamination_parallel(t, o, v, pct, secs), ref)
    np.testing.assert_array_equal(zembra.order_contamination(t[::-1][::-1], o[::-1][::-1], v.copy(), pct, secs), ref)


def test_contamination_cases():
    # ties resolve to the earlier big trade; w and w + 1 ns
    t = i64([4_500_000_000, 5_000_000_000, 5_500_000_000])
    o = i64([1, 9, 2])
    v = i64([100, 1, 100])
    assert zembra.order_contamination(t, o, v, 50.0).tolist() == [1, 1, 2]
    t2 = i64([0, 1_000_000_000, 2_000_000_001])
    o2 = i64([1, 9, 8])
    v2 = i64([100, 1, 1])
    r = zembra.order_contamination(t2, o2, v2, 1.0)
    assert r.tolist() == [1, 1, 8]
    assert zembra.order_contamination(i64([]), i64([]), i64([])).shape == (0,)
    with pytest.raises(ValueError, match="^输入数组长度不一致$"):
        zembra.order_contamination(i64([1, 2, 3]), i64([1, 2, 3]), i64([1, 2]))
    with pytest.raises(TypeError, match="argument 'volume'"):
        zembra.order_contamination(i64([1, 2, 3]), i64([1, 2, 3]), np.ones(2))
    with pytest.raises(TypeError, match="argument 'top_percentile'"):
        zembra.order_contamination(i64([1]), i64([1]), i64([1]), None)
    # the parallel walk stops at the first big trade in trade order beyond t + w (unsorted times)
    tu = i64([10_000_000_000, 0, 0])
    ou = i64([1, 2, 9])
    vu = i64([100, 100, 1])
    assert zembra.order_contamination_parallel(tu, ou, vu, 60.0).tolist() == [1, 2, 9]
    # k = 8 for 100 orders at 7 %: the eighth largest total is the threshold
    oo = i64(range(100))
    vv = i64(range(1, 101))
    r = zembra.order_contamination(i64(np.arange(100)), oo, vv, 7.0, 0.0)
    np.testing.assert_array_equal(r, oo)


def test_bilateral():
    t = i64([0, 1000, 2000])
    v = i64([100, 1, 1])
    b, a = zembra.order_contamination_bilateral(t, i64([10, 11, 12]), i64([20, 21, 22]), v)
    assert b.tolist() == [10, 20, 20] and a.tolist() == [20, 10, 10]
    b, a = zembra.order_contamination_bilateral(t, i64([10, 11, 12]), i64([20, 20, 20]), v)
    assert b.tolist() == [10, 20, 20] and a.tolist() == [20, 20, 20]
    e = zembra.order_contamination_bilateral(i64([]), i64([]), i64([]), i64([]))
    assert e[0].shape == (0,) and e[1].shape == (0,)
    b, a = zembra.order_contamination_bilateral(t, i64([10, 11, 12]), i64([20, 21, 22]), v, 100.0)
    assert b.tolist() == [10, 11, 12] and a.tolist() == [20, 21, 22]
    with pytest.raises(ValueError, match="^输入数组长度不一致$"):
        zembra.order_contamination_bilateral(t, t, t, i64([1, 2]))
