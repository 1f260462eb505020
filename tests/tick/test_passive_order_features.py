"""Passive-order features between market snapshots and their seven series statistics."""
import math

import numpy as np
import pytest

import zembra

FN = zembra.calculate_passive_order_features


def stats_probe(values):
    import _zembra_testing
    return _zembra_testing.series_stats_probe(list(map(float, values)))


def lz(symbols):
    import _zembra_testing
    return _zembra_testing.lz76_phrases_probe(symbols)


def ref_lz(s):
    n = len(s)
    if n == 0:
        return 0
    c, p = 1, 1
    while p <= n - 1:
        c += 1
        L = 1
        while True:
            if s[p:p + L] not in s[:p + L - 1]:
                p += L
                break
            if p + L < n:
                L += 1
            else:
                return c
    return c


def ref_stats(x):
    x = [float(v) for v in x]
    n = len(x)
    if n == 0:
        return [math.nan] * 7
    m = sum(x) / n
    d = [v - m for v in x]
    m2 = sum(v * v for v in d) / n
    std = math.sqrt(m2)
    skew = sum(v ** 3 for v in d) / n / std ** 3 if m2 > 0 else math.nan
    kurt = sum(v ** 4 for v in d) / n / std ** 4 - 3 if m2 > 0 else math.nan
    auto = math.nan
    trend = 0.0
    if n >= 2:
        P = sum(x[i] * x[i + 1] for i in range(n - 1))
        t = sum(x[1:]) / (n - 1)
        H = sum((v - m) ** 2 for v in x[:-1])
        T = sum((v - t) ** 2 for v in x[1:])
        if H > 0 and T > 0:
            auto = (P - (n - 1) * m * t) / math.sqrt(H * T)
        u = (n - 1) * 0.5
        S = sum((i - u) ** 2 for i in range(n))
        trend = (sum(i * v for i, v in enumerate(x)) - u * n * m) / S if S > 0 else 0.0
    thr = sorted(x)[n // 2]
    sym = "".join("1" if v >= thr else "0" for v in x)
    return [m, std, skew, kurt, auto, trend, ref_lz(sym) / n]


def close(a, b):
    return all((math.isnan(x) and math.isnan(y)) or x == pytest.approx(y, rel=1e-12, abs=1e-12) for x, y in zip(a, b))


@pytest.mark.parametrize("values, expected", [
    ([], [math.nan] * 7),
    ([5], [5, 0, math.nan, math.nan, math.nan, 0, 1]),
    ([1, 3], [2, 1, 0, -2, math.nan, 2, 1]),
    ([1, 2, 3, 4], [2.5, math.sqrt(1.25), 0, -1.36, -2.5 / math.sqrt(5.5), 1, 0.75]),
    ([4, 4, 4], [4, 0, math.nan, math.nan, math.nan, 0, 2 / 3]),
])
def test_series_stats_cases(values, expected):
    assert close(stats_probe(values), expected)
    assert close(stats_probe(values), ref_stats(values))


def test_series_stats_moments_and_random():
    s = stats_probe([2, 4, 4, 4, 5, 5, 7, 9])
    assert s[0] == 5 and s[1] == 2 and s[2] == pytest.approx(0.65625) and s[3] == pytest.approx(-0.21875)
    rng = np.random.default_rng(0)
    for _ in range(50):
        x = rng.integers(0, 6, rng.integers(1, 80)).tolist()
        assert close(stats_probe(x), ref_stats(x))


@pytest.mark.parametrize("symbols, count", [("0101", 3), ("101", 3), ("11", 2), ("00001111", 3), ("0011", 3), ("0", 1)])
def test_lz_phrases(symbols, count):
    assert lz(symbols) == count == ref_lz(symbols)


def test_lz_against_reference():
    rng = np.random.default_rng(1)
    for _ in range(200):
        s = "".join(rng.choice(["0", "1"], rng.integers(1, 60)))
        assert lz(s) == ref_lz(s), s


# ---------------------------------------------------------------- the feature function

def ref_features(times, flags, bid, ask, vol, market, direction=True, flag=True):
    rows = []
    n = len(times)
    start = end = 0
    for i in range(1, len(market)):
        while start < n and times[start] <= market[i - 1]:
            start += 1
        end = max(end, start)
        while end < n and times[end] <= market[i]:
            end += 1
        ncols = 63 + 21 * direction + 21 * flag
        if start >= end:
            rows.append([math.nan] * ncols)
            continue
        lists = {"all": [], "bid": [], "ask": []}
        vols = {"all": {}, "bid": {}, "ask": {}}
        last = {}
        for k in range(start, end):
            if flags[k] == 66:
                oid, sides, is_bid = ask[k], ("all", "ask"), False
            elif flags[k] == 83:
                oid, sides, is_bid = bid[k], ("all", "bid"), True
            else:
                continue
            for s in sides:
                lists[s].append(oid)
                vols[s][oid] = vols[s].get(oid, 0) + vol[k]
            last[oid] = (k, is_bid)

        def dedup(ids):
            seen, out = set(), []
            for v in reversed(ids):
                if v not in seen:
                    seen.add(v)
                    out.append(v)
            return out[::-1]

        def ratio(ids, kind):
            out = []
            for oid in ids:
                k, is_bid = last[oid]
                js = [j for j in range(max(0, k - 50), min(k + 50, len(flags))) if j != k]
                if js:
                    hit = sum(((flags[j] == 83) == is_bid) if kind == "dir" else flags[j] == flags[k] for j in js)
                    out.append(hit / len(js))
            return out

        series = [lists["all"], lists["bid"], lists["ask"], list(vols["all"].values()), list(vols["bid"].values()),
                  list(vols["ask"].values()), dedup(lists["all"]), dedup(lists["bid"]), dedup(lists["ask"])]
        if direction:
            series += [ratio(lists[s], "dir") for s in ("all", "bid", "ask")]
        if flag:
            series += [ratio(lists[s], "flag") for s in ("all", "bid", "ask")]
        row = []
        for s in series:
            row += ref_stats(s)
        rows.append(row)
    return rows


def random_day(n=800, seed=0):
    rng = np.random.default_rng(seed)
    times = np.sort(rng.integers(0, 10_000, n)).tolist()
    flags = rng.choice([66, 83, 32], n, p=[0.45, 0.45, 0.1]).tolist()
    bid = rng.integers(1, 60, n).tolist()
    ask = rng.integers(100, 160, n).tolist()
    vol = rng.integers(1, 50, n).tolist()
    market = list(range(0, 10_001, 300))
    return times, flags, bid, ask, vol, market


@pytest.mark.parametrize("direction, flag", [(True, True), (False, True), (True, False), (False, False)])
def test_features_against_reference(direction, flag):
    day = random_day()
    m, names = FN(*day, direction, flag)
    ncols = 63 + 21 * direction + 21 * flag
    assert m.shape == (len(day[5]) - 1, ncols) and len(names) == ncols
    ref = np.array(ref_features(*day, direction, flag))
    np.testing.assert_allclose(m, ref, rtol=1e-10, atol=1e-12, equal_nan=True)
    if flag and not direction:
        assert names[63] == "flag_ratio_all_mean" and names[83] == "flag_ratio_ask_lz_complexity"
    if direction and flag:
        assert names[63] == "direction_ratio_all_mean" and names[84] == "flag_ratio_all_mean"


def test_feature_cases():
    m, names = FN([1], [66], [1], [2], [1], [5])
    assert m.shape == (0, 105) and len(names) == 105
    assert FN([], [], [], [], [], [])[0].shape == (0, 105)
    # trades at exactly a snapshot time belong to the interval ending there; ask orders 7, 7, 9
    m, names = FN([15, 20, 20, 30], [66, 66, 66, 66], [0, 0, 0, 0], [7, 7, 9, 5], [1, 2, 3, 4], [10, 20, 30])
    col = {n: i for i, n in enumerate(names)}
    assert m[0, col["passive_ask_order_mean"]] == pytest.approx((7 + 7 + 9) / 3)
    assert m[0, col["passive_ask_order_dedup_mean"]] == pytest.approx(8)
    assert m[0, col["ask_order_volume_mean"]] == pytest.approx(3)  # totals 3 and 3
    assert math.isnan(m[0, col["passive_bid_order_mean"]])
    # one passive trade: mean the value, std 0, trend 0, lz 1
    assert m[1, col["passive_ask_order_mean"]] == 5 and m[1, col["passive_ask_order_std"]] == 0
    assert m[1, col["passive_ask_order_trend"]] == 0 and m[1, col["passive_ask_order_lz_complexity"]] == 1
    # an interval without passive trades: NaN row; trade_flags of length 1: empty ratio series
    m, _ = FN([5], [32], [1], [2], [3], [0, 10])
    assert np.isnan(m).all()
    m, names = FN([5], [66], [1], [2], [3], [0, 10])
    assert np.isnan(m[0, 63:]).all() and not np.isnan(m[0, 0])
    # bid-side orders: direction ratio equals flag ratio
    day = random_day(seed=3)
    m, names = FN(*day)
    col = {n: i for i, n in enumerate(names)}
    np.testing.assert_array_equal(m[:, col["direction_ratio_bid_mean"]], m[:, col["flag_ratio_bid_mean"]])


def test_conversion_errors():
    good = ([1], [66], [1], [2], [3], [0, 10])
    with pytest.raises(TypeError, match=r"^argument 'trade_bid_orders': Can't extract `str` to `Vec`$"):
        FN([1], [66], "1", [2], [3], [0, 10])
    with pytest.raises(TypeError, match="argument 'trade_volumes'"):
        FN([1], [66], [1], [2], [3.0], [0, 10])
    with pytest.raises(OverflowError):
        FN([1], [2**40], [1], [2], [3], [0, 10])
    for bad in (None, 1):
        with pytest.raises(TypeError, match="argument 'compute_flag_ratio'.*PyBool"):
            FN(*good, True, bad)
    with pytest.raises(ValueError, match="^输入数组长度不一致$"):
        FN([1, 2], [66, 66], [1, 2], [2], [3, 3], [0, 10])
    m, _ = FN(*good, compute_direction_ratio=True)
    assert FN(np.array([1]), np.array([66], np.int32), (1,), [2], [True], [0, 10])[0].shape == (1, 105)
