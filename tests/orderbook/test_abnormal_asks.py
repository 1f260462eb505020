"""Abnormal resting-volume intervals of the ask book and their plain and ratio feature rows."""
import inspect
import math

import numpy as np
import pytest

import zembra

try:
    import _zembra_testing as zt
except ImportError:  # pragma: no cover - the dev build always has the test extension
    zt = None

EPS = 2.220446049250313e-16
NAN = float("nan")
analyze = zembra.analyze_asks

PLAIN_NAMES = [
    "x档volume变化量均值", "x-1档volume变化量均值", "x+1档volume变化量均值",
    "1到x-1档各自变化量均值的均值", "x+1到10档各自变化量均值的均值",
    "1到x-1档变化量总和均值", "x+1到10档变化量总和均值", "异常持续时间_秒", "异常持续行数",
    "x档volume占比均值", "1到10档volume总和均值", "1到10档volume与档位相关系数均值",
    "1到x档volume与档位相关系数均值", "x到10档volume与档位相关系数均值", "1到10档volume标准差均值",
    "1到10档volume偏度均值", "1到10档volume峰度均值", "1到10档volume一阶自相关均值",
    "1到x档volume变异系数均值", "x到10档volume变异系数均值", "异常区间price变化率",
    "x档volume变异系数", "x-1档volume变异系数", "x+1档volume变异系数",
]
RATIO_NAMES = [
    "x档volume变化量均值比例", "x-1档volume变化量均值比例", "x+1档volume变化量均值比例",
    "1到x-1档各自变化量均值比例", "x+1到10档各自变化量均值比例", "1到x-1档变化量总和均值比例",
    "x+1到10档变化量总和均值比例", "x档volume变化率均值", "x-1档volume变化率均值",
    "x+1档volume变化率均值", "1到x-1档各自变化率均值的多期均值", "x+1到10档各自变化率均值的多期均值",
    "1到x-1档各档位变化率总和的多期均值", "x+1到10档各档位变化率总和的多期均值",
]
DOC = (
    "analyze_asks(exchtime, number, price, volume, volume_percentile=..., min_duration=..., ratio_mode=...)\n"
    "--\n\n"
    "异常挂单区间特征提取器\n\n输入参数：\n- exchtime: 交易时间戳数组(纳秒)\n- number: 档位编号数组(1-10)\n"
    "- price: 挂单价格数组\n- volume: 挂单量数组\n- volume_percentile: 异常阈值分位数，默认0.9\n"
    "- min_duration: 最小持续行数，默认1\n\n返回：\n- 特征矩阵(N×24)和特征名称列表"
)


# ---------------------------------------------------------------------------------------------
# References written from the definitions
# ---------------------------------------------------------------------------------------------

def time_key(t):
    if math.isnan(t):
        return 0
    if t >= 2.0 ** 63:
        return 2 ** 63 - 1
    if t < -(2.0 ** 63):
        return -(2 ** 63)
    return int(t)


def price_key(p):
    if math.isnan(p):
        return "NaN"
    if math.isinf(p):
        return "inf" if p > 0 else "-inf"
    return f"{p:.6f}"


def ref_threshold(volume, p):
    s = sorted(volume, key=lambda v: (math.isnan(v), 0.0 if math.isnan(v) else v))
    x = p * len(s)
    idx = 0 if (math.isnan(x) or x <= 0) else (2 ** 64 - 1 if x >= 2.0 ** 64 else int(x))
    return s[min(idx, len(s) - 1)]


def ref_intervals(t, num, pr, vol, p, min_duration):
    thr = ref_threshold(list(vol), p)
    groups = {}
    for i in range(len(t)):
        groups.setdefault(time_key(t[i]), []).append(i)
    open_, closed = {}, []

    def keep(iv):
        if iv["count"] >= min_duration:
            closed.append(iv)

    def close_all():
        for iv in sorted(open_.values(), key=lambda d: d["start"]):
            keep(iv)
        open_.clear()

    for k in sorted(groups):
        best, bv = None, 0.0
        for r in groups[k]:
            if vol[r] > bv and 3 <= num[r] <= 9 and vol[r] >= thr:
                best, bv = r, vol[r]
        if best is None:
            close_all()
            continue
        P, L, E = pr[best], int(num[best]), t[best]
        key = price_key(P)
        iv = open_.get(key)
        if iv is not None and abs(L - iv["level"]) <= 1 and abs(P - iv["price"]) < EPS:
            iv["end"] = E
            iv["count"] += 1
            continue
        if iv is not None:
            keep(iv)
        open_[key] = {"price": P, "level": L, "start": E, "end": E, "count": 1}
    close_all()
    return closed


def ref_snapshots(t, num, pr, vol, iv):
    snaps = {}
    for i in range(len(t)):  # a full scan, in row order
        if not (iv["start"] <= t[i] <= iv["end"]):
            continue
        s = snaps.setdefault(time_key(t[i]), {"time": t[i], "v": np.zeros(10), "p": np.zeros(10)})
        if 1 <= num[i] <= 10:
            s["v"][num[i] - 1] = vol[i]
            s["p"][num[i] - 1] = pr[i]
    order = sorted(snaps.values(), key=lambda s: s["time"])
    V = np.array([s["v"] for s in order]).reshape(-1, 10)
    P = np.array([s["p"] for s in order]).reshape(-1, 10)
    return V, P


def corr(a, b):
    a, b = np.asarray(a, float), np.asarray(b, float)
    da, db = a - a.mean(), b - b.mean()
    den = math.sqrt((da * da).sum() * (db * db).sum())
    return 0.0 if abs(den) < EPS else float((da * db).sum() / den)


def cv(a):
    a = np.asarray(a, float)
    m = a.mean()
    return float(a.std(ddof=1) / m) if abs(m) > EPS else 0.0


def ref_plain(x, duration_ns, count, V, P):
    f = np.zeros(24)
    f[7], f[8] = duration_ns / 1e9, count
    n = len(V)
    if n == 0:
        return f
    c = x - 1
    T = V.sum(axis=1)
    pos = T > 0
    f[9] = (V[pos, c] / T[pos]).mean() if pos.any() else 0.0
    f[10] = T.mean()
    sd = V.std(axis=1, ddof=1)
    f[14] = sd.mean()
    sk, ku = np.zeros(n), np.zeros(n)
    for s in range(n):
        if not sd[s] < EPS:
            z = (V[s] - V[s].mean()) / sd[s]
            sk[s] = (z ** 3).mean() * math.sqrt(90) / 8
            ku[s] = ((z ** 4).mean() * 11 - 27) * 9 / 56
    f[15], f[16] = sk.mean(), ku.mean()
    f[18] = np.mean([cv(V[s, :x]) for s in range(n)])
    f[19] = np.mean([cv(V[s, c:]) for s in range(n)])
    if n < 2:
        return f
    D = np.diff(V, axis=0)
    f[0], f[1], f[2] = D[:, c].mean(), D[:, c - 1].mean(), D[:, c + 1].mean()
    f[3] = D[:, :c].mean(axis=0).mean()
    f[4] = D[:, c + 1:].mean(axis=0).mean()
    f[5] = D[:, :c].sum(axis=1).mean()
    f[6] = D[:, c + 1:].sum(axis=1).mean()
    lv = np.arange(1, 11, dtype=float)
    f[11] = np.mean([corr(V[s], lv) for s in range(n)])
    f[12] = np.mean([corr(V[s, :x], lv[:x]) for s in range(n)])
    f[13] = np.mean([corr(V[s, c:], lv[c:]) for s in range(n)])
    f[17] = np.mean([corr(V[:-1, k], V[1:, k]) for k in range(10)])
    f[20] = (P[-1, c] - P[0, c]) / P[0, c] if abs(P[0, c]) > EPS else 0.0
    f[21], f[22], f[23] = cv(V[:, c]), cv(V[:, c - 1]), cv(V[:, c + 1])
    return f


def ref_ratio(x, V):
    f = np.zeros(14)
    n = len(V)
    if n < 2:
        return f
    c = x - 1
    D = np.diff(V, axis=0)
    Tb, Bb, Ab = V.sum(axis=1).mean(), V[:, :c].sum(axis=1).mean(), V[:, c + 1:].sum(axis=1).mean()

    def over(v, base):
        return 0.0 if abs(base) <= EPS else v / base

    def rates(k):
        prev = V[:-1, k]
        ok = np.abs(prev) > EPS
        return (D[ok, k] / prev[ok]).mean() if ok.any() else 0.0

    def range_rate(lo, hi):
        base = V[:-1, lo:hi].sum(axis=1)
        ok = np.abs(base) > EPS
        return (D[ok, lo:hi].sum(axis=1) / base[ok]).mean() if ok.any() else 0.0

    f[0], f[1], f[2] = (over(D[:, k].mean(), Tb) for k in (c, c - 1, c + 1))
    f[3] = over(D[:, :c].mean(axis=0).mean(), Bb)
    f[4] = over(D[:, c + 1:].mean(axis=0).mean(), Ab)
    f[5] = over(D[:, :c].sum(axis=1).mean(), Bb)
    f[6] = over(D[:, c + 1:].sum(axis=1).mean(), Ab)
    f[7], f[8], f[9] = rates(c), rates(c - 1), rates(c + 1)
    f[10] = np.mean([rates(k) for k in range(c)])
    f[11] = np.mean([rates(k) for k in range(c + 1, 10)])
    f[12] = range_rate(0, c)
    f[13] = range_rate(c + 1, 10)
    return f


def ref_analyze(t, num, pr, vol, p=0.9, min_duration=1, ratio=False):
    t, num, pr, vol = (np.asarray(a) for a in (t, num, pr, vol))
    rows = []
    for iv in ref_intervals(t, num, pr, vol, p, min_duration):
        V, P = ref_snapshots(t, num, pr, vol, iv)
        if ratio:
            rows.append(ref_ratio(iv["level"], V))
        else:
            rows.append(ref_plain(iv["level"], iv["end"] - iv["start"], iv["count"], V, P))
    return np.array(rows).reshape(-1, 14 if ratio else 24)


# ---------------------------------------------------------------------------------------------
# Books
# ---------------------------------------------------------------------------------------------

def arrays(t, num, pr, vol):
    return (np.asarray(t, dtype=np.float64), np.asarray(num, dtype=np.int32),
            np.asarray(pr, dtype=np.float64), np.asarray(vol, dtype=np.float64))


def book(snapshots, base=100.0):
    """Ten rows per snapshot; `snapshots` lists (time_ns, {level: (price, volume)}) overrides."""
    t, num, pr, vol = [], [], [], []
    for time, over in snapshots:
        for lv in range(1, 11):
            p, v = over.get(lv, (10.0 + 0.01 * lv, base))
            t.append(time)
            num.append(lv)
            pr.append(p)
            vol.append(v)
    return arrays(t, num, pr, vol)


def random_book(seed, snaps=60, shuffle=True):
    rng = np.random.default_rng(seed)
    times = np.cumsum(rng.integers(1, 4, snaps)) * 1e9 + rng.uniform(0, 0.9, snaps)
    t = np.repeat(times, 10)
    num = np.tile(np.arange(1, 11), snaps)
    pr = 10.0 + 0.01 * num + np.repeat(rng.integers(0, 2, snaps), 10) * 0.01
    vol = rng.integers(1, 50, snaps * 10) * 100.0
    # Large resting orders on a few levels, held for several snapshots at one price.
    for _ in range(4):
        s0 = int(rng.integers(0, snaps - 5))
        lv = int(rng.integers(3, 10))
        price = 10.0 + 0.01 * lv
        for s in range(s0, s0 + int(rng.integers(1, 6))):
            r = s * 10 + lv - 1 + int(rng.integers(-1, 2))
            vol[r] = 20000.0 + 100 * int(rng.integers(0, 5))
            pr[r] = price
    vol[rng.integers(0, snaps * 10, 3)] = 0.0
    if rng.random() < 0.5:  # a duplicate row and a row outside 1 ... 10
        t, num, pr, vol = (np.r_[a, a[5:6]] for a in (t, num, pr, vol))
        num[-1] = 11
    order = rng.permutation(len(t)) if shuffle else np.arange(len(t))
    return arrays(t[order], num[order], pr[order], vol[order])


def percentile_at(vol, value):
    """A percentile whose threshold is the first occurrence of `value` in the sorted volumes."""
    s = np.sort(vol)
    return (np.searchsorted(s, value) + 0.5) / len(s)


# ---------------------------------------------------------------------------------------------
# The function
# ---------------------------------------------------------------------------------------------

def test_docstring_and_signature():
    assert analyze.__doc__.startswith(DOC.split("--\n\n", 1)[1] + "\n")
    assert list(inspect.signature(analyze).parameters) == [
        "exchtime", "number", "price", "volume", "volume_percentile", "min_duration", "ratio_mode"]


@pytest.mark.parametrize("ratio, width, names", [(False, 24, PLAIN_NAMES), (True, 14, RATIO_NAMES)])
def test_empty_input_gives_zero_rows_and_names(ratio, width, names):
    e = np.array([], dtype=np.float64)
    m, got = analyze(e, np.array([], dtype=np.int32), e, e, ratio_mode=ratio)
    assert m.shape == (0, width) and m.dtype == np.float64
    assert got == names


@pytest.mark.parametrize("short", range(4))
def test_unequal_lengths(short):
    a = list(arrays([1.0] * 5, [3] * 5, [10.0] * 5, [1.0] * 5))
    a[short] = a[short][:4]
    with pytest.raises(ValueError, match="^输入数组长度不一致$"):
        analyze(*a)


@pytest.mark.parametrize("kwargs, exc, name", [
    ({"ratio_mode": None}, TypeError, "ratio_mode"),
    ({"ratio_mode": 1}, TypeError, "ratio_mode"),
    ({"min_duration": 1.0}, TypeError, "min_duration"),
    ({"min_duration": None}, TypeError, "min_duration"),
    ({"volume_percentile": None}, TypeError, "volume_percentile"),
    ({"volume_percentile": "0.9"}, TypeError, "volume_percentile"),
])
def test_argument_conversion_errors(kwargs, exc, name):
    a = arrays([1.0], [3], [10.0], [1.0])
    with pytest.raises(exc, match=f"argument '{name}'"):
        analyze(*a, **kwargs)


def test_negative_min_duration_is_overflow_and_bad_arrays_name_themselves():
    a = arrays([1.0], [3], [10.0], [1.0])
    with pytest.raises(OverflowError):
        analyze(*a, min_duration=-1)
    with pytest.raises(TypeError, match="argument 'number'"):
        analyze(a[0], a[1].astype(np.int64), a[2], a[3])
    with pytest.raises(TypeError, match="argument 'volume'"):
        analyze(a[0], a[1], a[2], [1.0])
    # Positional and keyword passing agree; a percentile-like object converts through __float__.
    class Pct:
        def __float__(self):
            return 0.5
    b = random_book(1)
    np.testing.assert_array_equal(analyze(*b, 0.5, 1, False)[0],
                                  analyze(*b, volume_percentile=Pct(), min_duration=1, ratio_mode=False)[0])


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("ratio", [False, True])
def test_random_books_match_reference(seed, ratio):
    b = random_book(seed)
    p = [0.9, 0.97, 0.5, 0.99][seed % 4]
    md = [1, 2, 0, 1][seed % 4]
    m, names = analyze(*b, volume_percentile=p, min_duration=md, ratio_mode=ratio)
    ref = ref_analyze(*b, p=p, min_duration=md, ratio=ratio)
    assert names == (RATIO_NAMES if ratio else PLAIN_NAMES)
    assert m.shape == ref.shape
    np.testing.assert_allclose(m, ref, rtol=1e-9, atol=1e-12)


def test_row_order_and_strided_arrays_give_the_same_result():
    ordered = random_book(3, shuffle=False)
    shuffled = random_book(3, shuffle=True)
    m = analyze(*ordered, volume_percentile=0.97)[0]
    assert m.shape[0] > 0
    np.testing.assert_allclose(analyze(*shuffled, volume_percentile=0.97)[0], m, rtol=1e-12, atol=1e-12)
    # Strided views (every other element of a doubled buffer, and reversed twice) read in place.
    strided = []
    for a in ordered:
        buf = np.empty(2 * len(a), dtype=a.dtype)
        buf[::2] = a
        strided.append(buf[::2])
    np.testing.assert_array_equal(analyze(*strided, volume_percentile=0.97)[0], m)
    rev = [np.ascontiguousarray(a[::-1])[::-1] for a in ordered]
    np.testing.assert_array_equal(analyze(*rev, volume_percentile=0.97)[0], m)


def big(level, price=None, volume=1000.0):
    return {level: (10.0 + 0.01 * level if price is None else price, volume)}


S = 1e9
# (case, snapshots, min_duration, expected (count, duration in seconds) per interval)
DETECTION_CASES = [
    ("three times one price", [(1 * S, big(5)), (2 * S, big(5)), (3 * S, big(5))], 1, [(3, 2.0)]),
    ("level 2 closes", [(1 * S, big(5)), (2 * S, big(2)), (3 * S, big(5))], 1, [(1, 0.0), (1, 0.0)]),
    ("level 10 closes", [(1 * S, big(5)), (2 * S, big(10)), (3 * S, big(5))], 1, [(1, 0.0), (1, 0.0)]),
    ("levels 5, 6, 7", [(1 * S, big(5, 10.5)), (2 * S, big(6, 10.5)), (3 * S, big(7, 10.5))], 1,
     [(2, 1.0), (1, 0.0)]),
    ("levels 5, 6, 7 min 2", [(1 * S, big(5, 10.5)), (2 * S, big(6, 10.5)), (3 * S, big(7, 10.5))], 2,
     [(2, 1.0)]),
    ("another price in between",
     [(1 * S, big(5, 10.5)), (2 * S, big(5, 10.7)), (3 * S, big(5, 10.5)), (4 * S, {})], 1,
     [(2, 2.0), (1, 0.0)]),
    ("same key, different price", [(1 * S, big(5, 10.0000001)), (2 * S, big(5, 10.0000004))], 1,
     [(1, 0.0), (1, 0.0)]),
    ("min_duration 0", [(1 * S, big(5)), (2 * S, {}), (3 * S, big(5))], 0, [(1, 0.0), (1, 0.0)]),
    ("min_duration above every count", [(1 * S, big(5)), (2 * S, big(5)), (3 * S, {})], 3, []),
    ("sub-nanosecond stamps share a snapshot", [(1.2, big(5)), (1.7, big(4)), (2.5, big(5))], 1,
     [(2, 1.3 / 1e9)]),
]


@pytest.mark.parametrize("case, snaps, md, expected", DETECTION_CASES, ids=[c[0] for c in DETECTION_CASES])
def test_detection_cases(case, snaps, md, expected):
    b = book(snaps)
    p = percentile_at(b[3], 1000.0)
    m = analyze(*b, volume_percentile=p, min_duration=md)[0]
    got = [(int(r[8]), r[7]) for r in m]
    assert len(got) == len(expected)
    for (c, d), (ec, ed) in zip(got, expected):
        assert c == ec and d == pytest.approx(ed, abs=1e-15)
    np.testing.assert_allclose(m, ref_analyze(*b, p=p, min_duration=md), rtol=1e-12, atol=1e-12)


def test_interval_spanning_another_price_holds_its_snapshots():
    b = book([(1 * S, big(5, 10.5)), (2 * S, big(5, 10.7, 5000.0)), (3 * S, big(5, 10.5)), (4 * S, {})])
    m = analyze(*b, volume_percentile=percentile_at(b[3], 1000.0))[0]
    long_one = m[m[:, 8] == 2][0]
    assert long_one[10] == pytest.approx((1900 + 5900 + 1900) / 3)  # three snapshots' totals


@pytest.mark.parametrize("first, winner_level", [(4, 4), (6, 6)])
def test_equal_largest_volumes_earliest_row_wins(first, winner_level):
    # Levels 4 and 6 carry the same largest volume at t1; at t2 level 3 is abnormal at the
    # level-4 price. Only an interval opened at level 4 is extended by it.
    over = {4: (10.04, 1000.0), 6: (10.06, 1000.0)}
    t, num, pr, vol = book([(1 * S, over), (2 * S, {3: (10.04, 1000.0)})])
    if first == 6:  # put the level-6 row of t1 before the level-4 row
        t[[3, 5]], num[[3, 5]], pr[[3, 5]], vol[[3, 5]] = t[[5, 3]], num[[5, 3]], pr[[5, 3]], vol[[5, 3]]
    m = analyze(t, num, pr, vol, volume_percentile=percentile_at(vol, 1000.0))[0]
    counts = sorted(int(c) for c in m[:, 8])
    assert counts == ([2] if winner_level == 4 else [1, 1])


@pytest.mark.parametrize("p", [1.0, 7.5, 1e300, np.inf, 0.0, -3.0, -np.inf, NAN])
def test_percentile_extremes(p):
    # p >= 1: the threshold is the largest volume, which one level-5 row carries alone.
    # p <= 0 (and NaN): the smallest volume, so every positive volume on levels 3-9 passes.
    b = book([(1 * S, {5: (10.05, 9000.0)}), (2 * S, {5: (10.05, 400.0)}), (3 * S, {})], base=100.0)
    m = analyze(*b, volume_percentile=p)[0]
    ref = ref_analyze(*b, p=p)
    np.testing.assert_allclose(m, ref, rtol=1e-12)
    if p >= 1:
        assert m.shape[0] == 1 and m[0, 8] == 1
    else:
        # Every snapshot has an abnormal row at level 3-9; the largest of t3 (all 100) is level 3
        # at another price, so the level-5 interval runs t1-t2 and another opens at t3.
        assert sorted(m[:, 8]) == [1, 2]


def test_one_snapshot_interval():
    b = book([(1 * S, big(5)), (2 * S, {})])
    p = percentile_at(b[3], 1000.0)
    plain = analyze(*b, volume_percentile=p)[0]
    ratio = analyze(*b, volume_percentile=p, ratio_mode=True)[0]
    assert ratio.shape == (1, 14) and not ratio.any()
    v = np.full(10, 100.0)
    v[4] = 1000.0
    expected = ref_plain(5, 0.0, 1, v[None, :], np.zeros((1, 10)))
    np.testing.assert_allclose(plain[0], expected, rtol=1e-12)
    assert plain[0, 9] == pytest.approx(1000 / 1900) and plain[0, 11:14].tolist() == [0, 0, 0]


def test_nan_and_extreme_values_never_crash_and_nan_is_never_abnormal():
    t, num, pr, vol = book([(1 * S, big(5)), (2 * S, big(5)), (3 * S, {})])
    vol2 = vol.copy()
    vol2[14] = NAN  # the abnormal row at t2 becomes NaN: the interval ends at t1
    m = analyze(t, num, pr, vol2, volume_percentile=percentile_at(vol, 1000.0))[0]
    assert m.shape[0] == 1 and m[0, 8] == 1
    # NaN, infinite and huge stamps and prices, a NaN percentile threshold, odd level numbers.
    t3, p3, n3 = t.copy(), pr.copy(), num.copy()
    t3[:3] = [NAN, np.inf, -1e300]
    p3[4] = NAN
    p3[14] = np.inf
    n3[20:23] = [0, -5, 2 ** 31 - 1]
    for pct in (0.5, 0.99, NAN):
        for ratio in (False, True):
            m = analyze(t3, n3, p3, vol2, volume_percentile=pct, ratio_mode=ratio)[0]
            ref = ref_analyze(t3, n3, p3, vol2, p=pct, ratio=ratio)
            np.testing.assert_allclose(m, ref, rtol=1e-12, equal_nan=True)
    # With NaN volumes sorted last, a percentile landing on them gives a NaN threshold: no row passes.
    assert analyze(t, num, pr, np.full_like(vol, NAN))[0].shape == (0, 24)


def test_price_key_rounds_to_nearest_six_decimals():
    # 10.0000004 and 10.0000001 share the key 10.000000, 10.0000006 does not: with the same
    # price text an interval would be closed and reopened; with another text both stay open.
    b = book([(1 * S, big(5, 10.0000004)), (2 * S, big(5, 10.0000006)), (3 * S, big(5, 10.0000004))])
    m = analyze(*b, volume_percentile=percentile_at(b[3], 1000.0))[0]
    assert sorted(int(c) for c in m[:, 8]) == [1, 2]


# ---------------------------------------------------------------------------------------------
# Feature rows of hand-made snapshots
# ---------------------------------------------------------------------------------------------

needs_zt = pytest.mark.skipif(zt is None, reason="test extension not built")


def rows(V, P=None, level=5, start=0.0, end=2e9, count=2):
    V = np.asarray(V, dtype=np.float64).reshape(-1, 10)
    P = np.zeros_like(V) if P is None else np.asarray(P, dtype=np.float64).reshape(-1, 10)
    return (zt.abnormal_interval_features(level, start, end, count, V, P, False),
            zt.abnormal_interval_features(level, start, end, count, V, P, True))


@needs_zt
def test_two_snapshot_example():
    V = np.full((2, 10), 100.0)
    V[:, 4] = [100.0, 150.0]
    V[1, 5] = 150.0  # totals 1000 and 1100
    assert V.sum(axis=1).tolist() == [1000.0, 1100.0]
    plain, ratio = rows(V)
    assert plain[0] == 50.0
    assert ratio[0] == pytest.approx(50.0 / 1050.0, rel=1e-15)
    assert ratio[7] == 0.5
    assert plain[17] == 0.0  # two snapshots: every lag correlation is 0
    assert plain[7] == 2.0 and plain[8] == 2.0


@needs_zt
def test_equal_and_linear_profiles():
    plain, _ = rows(np.full((3, 10), 70.0))
    assert plain[11:14].tolist() == [0.0, 0.0, 0.0] and plain[15:17].tolist() == [0.0, 0.0]
    assert plain[14] == 0.0
    lin = np.tile(np.arange(1, 11) * 10.0, (3, 1))
    plain, _ = rows(lin)
    np.testing.assert_allclose(plain[11:14], [1.0, 1.0, 1.0], rtol=1e-14)


@needs_zt
def test_rates_zero_totals_and_first_price():
    V = np.full((3, 10), 100.0)
    V[:2, 4] = 0.0  # level x is 0 in every snapshot but the last: it has no rates
    V[:, 0] = 0.0   # a level of 1 ... x-1 without rates still counts in the average
    V[0, :] = 0.0   # a snapshot with total 0: out of plain feature 10, in feature 11
    P = np.full((3, 10), 10.0)
    P[0, 4] = 0.0   # no level-x row in the first snapshot
    plain, ratio = rows(V, P, count=3)
    assert ratio[7] == 0.0
    np.testing.assert_allclose(ratio, ref_ratio(5, V), rtol=1e-14)
    assert plain[9] == pytest.approx(np.mean(V[1:, 4] / V[1:].sum(axis=1)))
    assert plain[10] == pytest.approx(V.sum(axis=1).mean())
    assert plain[20] == 0.0
    np.testing.assert_allclose(plain, ref_plain(5, 2e9, 3, V, P), rtol=1e-13, atol=1e-15)


@needs_zt
@pytest.mark.parametrize("n", [0, 1, 2, 3, 9])
@pytest.mark.parametrize("level", [3, 6, 9])
def test_random_snapshots_match_reference(n, level):
    rng = np.random.default_rng(10 * n + level)
    V = rng.integers(0, 30, (n, 10)) * 100.0
    P = 10.0 + rng.normal(0, 0.01, (n, 10))
    plain, ratio = rows(V, P, level=level, start=1.5e9, end=4e9, count=7)
    np.testing.assert_allclose(plain, ref_plain(level, 2.5e9, 7, V, P), rtol=1e-12, atol=1e-13)
    np.testing.assert_allclose(ratio, ref_ratio(level, V), rtol=1e-12, atol=1e-13)
    if n == 0:
        assert plain.tolist() == [0.0] * 7 + [2.5, 7.0] + [0.0] * 15
    if n < 2:
        assert not ratio.any()
