"""Per-minute non-breakthrough statistics and trade-volume peaks with their sub-peaks."""
import math

import numpy as np
import pytest

import zembra

MIN = 60_000_000_000
SEC = 1_000_000_000
T0 = 1_700_000_000 * SEC // MIN * MIN  # a minute start


# ---------------------------------------------------------------- non-breakthrough statistics

def ref_minutes(t, v, p, f):
    """Written from the definition, one minute at a time."""
    keys = sorted({int(x) // MIN * MIN if x >= 0 else -((-int(x)) // MIN) * MIN for x in t})
    rows_of = {k: [i for i in range(len(t)) if int(int(t[i]) / MIN) * MIN == k] for k in keys}
    out = np.full((len(keys), 25), np.nan)
    out[:, 24] = keys
    sec = lambda x: int(math.fmod(int(x), MIN) / SEC)
    for m in range(1, len(keys)):
        prev, cur = rows_of[keys[m - 1]], rows_of[keys[m]]
        prices = {p[i] for i in prev}
        q = [i for i in cur if not np.isnan(p[i]) and p[i] in prices]
        k = len(q)
        if k == 0:
            continue
        row = out[m]
        vq, vc, vp = sum(v[i] for i in q), sum(v[i] for i in cur), sum(v[i] for i in prev)
        row[0], row[3], row[4], row[5] = vq, k, k / len(cur), k / len(prev)
        row[1] = vq / vc if vc > 0 else np.nan
        row[2] = vq / vp if vp > 0 else np.nan
        sf, sl = sec(t[q[0]]), sec(t[q[-1]])
        span = 0 if k == 1 else sl - sf
        row[6], row[7], row[8] = sl, sf, span
        if k == 1:
            row[9], row[10], row[11], row[12] = vq, row[1], 1, row[4]
        else:
            inside = [i for i in cur if t[q[0]] <= t[i] <= t[q[-1]]]
            row[9] = sum(v[i] for i in inside)
            row[10] = row[9] / vc if vc > 0 else np.nan
            row[11], row[12] = len(inside), len(inside) / len(cur)
        buys = [i for i in q if f[i] == 66]
        row[13], row[14], row[15] = len(buys), len(buys) / k, sum(v[i] for i in buys)
        row[16] = row[15] / vq if vq > 0 else np.nan
        row[17] = span / k
        if k >= 2:
            idx = np.arange(1, k + 1, dtype=float)
            for col, x in ((18, [v[i] for i in q]), (19, [1.0 if f[i] == 66 else 0.0 for i in q])):
                x = np.array(x)
                dx, di = x - x.mean(), idx - idx.mean()
                prod = (dx @ dx) * (di @ di)
                row[col] = np.nan if prod == 0 else (dx @ di) / math.sqrt(prod)
        s = np.array([sec(t[i]) for i in q], dtype=float)
        row[20] = s.mean()
        if k >= 2:
            var = ((s - s.mean()) ** 2).sum() / (k - 1)
            row[21] = math.sqrt(var)
            if var > 0:
                z = (s - s.mean()) / math.sqrt(var)
                if k >= 3:
                    row[22] = (z ** 3).mean()
                if k >= 4:
                    row[23] = (z ** 4).mean() - 3
    return out


def random_day(seed, n=400, minutes=12, sort=True):
    rng = np.random.default_rng(seed)
    t = T0 + rng.integers(0, minutes * MIN, n)
    if sort:
        t.sort()
    v = rng.integers(0, 5, n).astype(float) * 100
    p = 10 + rng.integers(0, 8, n) / 100
    f = rng.choice([66, 83], n).astype(np.int64)
    return t.astype(np.int64), v, p, f


@pytest.mark.parametrize("seed, sort", [(1, True), (2, False), (3, True)])
def test_non_breakthrough_against_reference(seed, sort):
    t, v, p, f = random_day(seed, sort=sort)
    p[::37] = np.nan
    m, names = zembra.compute_non_breakthrough_stats(t, v, p, f)
    assert len(names) == 25 and names[0] == "未突破成交量总和" and names[24] == "分钟时间标记"
    np.testing.assert_allclose(m, ref_minutes(t, v, p, f), rtol=1e-12, atol=1e-12, equal_nan=True)
    # Strided views give the result of contiguous copies.
    t2, v2, p2, f2 = (np.repeat(a, 2)[::2] for a in (t, v, p, f))
    np.testing.assert_array_equal(zembra.compute_non_breakthrough_stats(t2, v2, p2, f2)[0], m)


def test_non_breakthrough_minutes_of_many_blocks():
    # Minutes of more trades than a block between two looks at Ctrl-C.
    t, v, p, f = random_day(4, n=150_000, minutes=2)
    m, _ = zembra.compute_non_breakthrough_stats(t, v, p, f)
    assert m.shape == (2, 25) and m[1, 3] > 65_536
    np.testing.assert_allclose(m, ref_minutes(t, v, p, f), rtol=1e-12, atol=1e-12, equal_nan=True)


def test_non_breakthrough_cases():
    # 09:30 and 09:35 (no minute between); 10.015 lies between two 09:30 prices but was not traded there.
    t = np.array([T0, T0 + 5 * SEC, T0 + 5 * MIN + 1 * SEC, T0 + 5 * MIN + 7 * SEC, T0 + 5 * MIN + 59 * SEC + 999_999_999],
                 dtype=np.int64)
    v = np.array([100.0, 200.0, 300.0, 400.0, 500.0])
    p = np.array([10.01, 10.02, 10.015, 10.02, 10.01])
    f = np.array([66, 83, 66, 66, 83], dtype=np.int64)
    m, _ = zembra.compute_non_breakthrough_stats(t, v, p, f)
    assert m.shape == (2, 25) and np.isnan(m[0, :24]).all() and m[1, 24] == T0 + 5 * MIN
    row = m[1]
    assert row[3] == 2 and row[0] == 900 and row[6] == 59 and row[7] == 7 and row[8] == 52
    assert row[9] == 900 and row[11] == 2 and row[13] == 1 and row[15] == 400
    assert np.isnan(row[22]) and np.isnan(row[23])
    # k = 1, one minute only, no qualifying trade.
    m1, _ = zembra.compute_non_breakthrough_stats(t[:3], v[:3], np.array([10.0, 10.0, 10.0]), f[:3])
    r = m1[1]
    assert r[6] == r[7] and r[8] == 0 and r[11] == 1 and r[12] == r[4] and r[10] == r[1] and r[17] == 0
    assert np.isnan(r[[18, 19, 21, 22, 23]]).all() and r[20] == 1
    one, _ = zembra.compute_non_breakthrough_stats(t[:2], v[:2], p[:2], f[:2])
    assert one.shape == (1, 25) and np.isnan(one[0, :24]).all()
    none, _ = zembra.compute_non_breakthrough_stats(t[:3], v[:3], np.array([1.0, 2.0, 3.0]), f[:3])
    assert np.isnan(none[1, :24]).all()


def test_non_breakthrough_unsorted_and_degenerate():
    t = np.array([T0, T0 + MIN + 30 * SEC, T0 + MIN + 10 * SEC, T0 + MIN + 20 * SEC], dtype=np.int64)
    p = np.full(4, 5.0)
    v = np.array([100.0, 0.0, 0.0, 0.0])
    f = np.full(4, 66, dtype=np.int64)
    m, _ = zembra.compute_non_breakthrough_stats(t, v, p, f)
    r = m[1]
    assert r[8] < 0 and r[9] == 0 and r[11] == 0 and r[17] < 0  # first qualifying trade is later in time
    assert r[0] == 0 and np.isnan(r[[1, 10, 16]]).all()
    same = np.array([T0, T0 + MIN, T0 + MIN + 1, T0 + MIN + 2], dtype=np.int64)
    r = zembra.compute_non_breakthrough_stats(same, np.full(4, 100.0), p, f)[0][1]
    assert r[21] == 0 and np.isnan(r[[18, 22, 23]]).all()


@pytest.mark.parametrize(
    "arrays",
    [
        (np.zeros(0, np.int64), np.zeros(0), np.zeros(0), np.zeros(0, np.int64)),
        (np.zeros(2, np.int64), np.zeros(2), np.zeros(3), np.zeros(2, np.int64)),
    ],
)
def test_non_breakthrough_errors(arrays):
    with pytest.raises(ValueError, match="^输入数组长度不一致或为空$"):
        zembra.compute_non_breakthrough_stats(*arrays)


def test_non_breakthrough_type_errors():
    with pytest.raises(TypeError, match="argument 'flag'"):
        zembra.compute_non_breakthrough_stats(np.zeros(2, np.int64), np.zeros(2), np.zeros(2), np.zeros(2, np.int32))


# ---------------------------------------------------------------- trade peaks

def ref_peaks(t, v, f, q1, q2, window, flag_different, with_forth):
    n = len(t)
    if n == 0:
        return np.zeros((0, 17))
    w = 0 if math.isnan(window * 1e9) else int(max(min(window * 1e9, 2**63 - 1), -2**63))
    srt = sorted(v, key=lambda x: (math.isnan(x), -x if not math.isnan(x) else 0))

    def idx(q):
        x = q * n
        return 0 if (x < 0 or math.isnan(x)) else min(int(min(x, 2**64 - 1)), n - 1)

    thr1, thr2 = srt[idx(q1)], srt[idx(q2)]
    near = lambda i, j: abs(int(t[i]) - int(t[j])) <= w
    peaks = [i for i in range(n) if v[i] >= thr1 and not any(j != i and near(i, j) and v[j] > v[i] for j in range(n))]
    rows = []
    for p_ in peaks:
        sub = [j for j in range(n) if j != p_ and (with_forth or t[j] > t[p_]) and near(p_, j) and v[j] >= thr2
               and (not flag_different or f[j] != f[p_])]
        row = np.zeros(17)
        if sub:
            vv = np.array([v[j] for j in sub])
            tt = np.array([abs(int(t[j]) - int(t[p_])) / 1e9 for j in sub])
            row[:] = peak_row(v[p_], vv, tt)
        rows.append(row)
    return np.array(rows).reshape(-1, 17)


def peak_row(vp, v, tau):
    eps = np.finfo(float).eps
    k = len(v)

    def sd(x):
        return math.sqrt(((x - x.mean()) ** 2).sum() / (len(x) - 1)) if len(x) >= 2 else 0.0

    def cv(x):
        return sd(x) / x.mean() if abs(x.mean()) > eps else 0.0

    def skew(x):
        m, s = len(x), sd(x)
        if m < 3 or abs(s) < eps:
            return 0.0
        return (((x - x.mean()) / s) ** 3).mean() * math.sqrt(m * (m - 1)) / (m - 2)

    def kurt(x):
        m, s = len(x), sd(x)
        if m < 4 or abs(s) < eps:
            return 0.0
        g = (((x - x.mean()) / s) ** 4).mean()
        return ((m + 1) * g - 3 * (m - 1)) * (m - 1) / ((m - 2) * (m - 3))

    def corr(x, y):
        dx, dy = x - x.mean(), y - y.mean()
        if abs(dx @ dx) < eps or abs(dy @ dy) < eps:
            return 0.0
        return (dx @ dy) / (math.sqrt(dx @ dx) * math.sqrt(dy @ dy))

    trend = lambda x: corr(x, np.arange(len(x), dtype=float)) if len(x) >= 2 else 0.0
    auto = lambda x: corr(x[:-1], x[1:]) if len(x) > 2 else 0.0
    if k <= 100:
        d = np.zeros((k, k))
        for i in range(k):
            for j in range(k):
                c = abs(v[i] - tau[j])
                if i == 0 and j == 0:
                    d[i, j] = c
                elif i == 0:
                    d[i, j] = d[i, j - 1] + c
                elif j == 0:
                    d[i, j] = d[i - 1, j] + c
                else:
                    d[i, j] = c + min(d[i - 1, j - 1], d[i - 1, j], d[i, j - 1])
        dist = d[-1, -1]
    else:
        dist = math.sqrt(((v - tau) ** 2).sum())
    sv = v.sum()
    return [sv / vp, (sv / k) / vp, k, tau.mean(), corr(v, tau), dist, cv(v), skew(v), kurt(v), trend(v), auto(v),
            cv(tau), skew(tau), kurt(tau), trend(tau), auto(tau), (v * tau).sum() / sv if abs(sv) >= eps else 0.0]


def peak_day(seed, n=300, sort=True):
    rng = np.random.default_rng(seed)
    t = T0 + rng.integers(0, 600 * SEC, n)
    if sort:
        t.sort()
    v = rng.lognormal(5, 1, n).round()
    f = rng.choice([66, 83], n).astype(np.int32)
    return t.astype(np.int64), v, f


@pytest.mark.parametrize("sort", [True, False])
@pytest.mark.parametrize("q1, q2, window, fd, wf", [(0.02, 0.2, 20.0, False, True), (0.05, 0.3, 5.5, True, False),
                                                    (0.0, 1.0, 0.0, False, True), (-1.0, np.nan, -3.0, False, True),
                                                    (0.1, 0.5, np.nan, True, True), (0.01, 0.9, 1e12, False, False)])
def test_peaks_against_reference(sort, q1, q2, window, fd, wf):
    t, v, f = peak_day(7, sort=sort)
    v[5] = np.nan
    m, names = zembra.trade_peak_analysis(t, v, f, q1, q2, window, fd, wf)
    assert len(names) == 17 and names[5] == "DTW距离"
    np.testing.assert_allclose(m, ref_peaks(t, v, f, q1, q2, window, fd, wf), rtol=1e-10, atol=1e-12)


def test_peak_window_of_many_blocks():
    # One peak whose window holds every trade, more than a block between two looks at Ctrl-C: its
    # row is that of all the other large trades.
    t, v, f = peak_day(9, n=150_000)
    top = 75_000
    v[top] = v.max() + 1
    m, _ = zembra.trade_peak_analysis(t, v, f, 0.0, 0.5, 1e6, False, True)
    thr2 = np.sort(v)[::-1][75_000]
    sub = np.flatnonzero((v >= thr2) & (np.arange(v.size) != top))
    assert m.shape == (1, 17) and sub.size > 65_536
    want = peak_row(v[top], v[sub], np.abs(t[sub] - t[top]) / 1e9)
    np.testing.assert_allclose(m[0], want, rtol=1e-10, atol=1e-12)


def test_peaks_edges():
    empty = zembra.trade_peak_analysis(np.zeros(0, np.int64), np.zeros(3), np.zeros(1, np.int32), 0.1, 0.1, 1.0, False,
                                       False)
    assert empty[0].shape == (0, 17)
    with pytest.raises(ValueError, match="^输入数组长度不一致$"):
        zembra.trade_peak_analysis(np.zeros(2, np.int64), np.zeros(3), np.zeros(2, np.int32), 0.1, 0.1, 1.0, False, False)
    # Two equal maxima 1 s apart inside a 5 s window: both peaks, each the other's sub-peak only with with_forth.
    t = np.array([T0, T0 + SEC], dtype=np.int64)
    v = np.array([500.0, 500.0])
    f = np.array([66, 66], dtype=np.int32)
    both, _ = zembra.trade_peak_analysis(t, v, f, 0.0, 0.0, 5.0, False, True)
    assert both.shape == (2, 17) and (both[:, 2] == 1).all() and (both[:, 3] == 1.0).all()
    fwd, _ = zembra.trade_peak_analysis(t, v, f, 0.0, 0.0, 5.0, False, False)
    assert fwd[0, 2] == 1 and (fwd[1] == 0).all()
    # k = 1 row; a same-nanosecond trade counts only with with_forth.
    same = np.array([T0, T0], dtype=np.int64)
    s, _ = zembra.trade_peak_analysis(same, np.array([900.0, 100.0]), f, 0.0, 1.0, 0.0, False, True)
    assert s.shape == (1, 17) and s[0, 2] == 1 and s[0, 3] == 0 and s[0, 5] == 100.0 and s[0, 4] == 0
    s, _ = zembra.trade_peak_analysis(same, np.array([900.0, 100.0]), f, 0.0, 1.0, 0.0, False, False)
    assert (s == 0).all()
    # Times at the int64 limits never wrap into a window.
    far = np.array([-2**63, 2**63 - 1], dtype=np.int64)
    r, _ = zembra.trade_peak_analysis(far, np.array([1.0, 2.0]), f, 1.0, 1.0, 1e9, False, True)
    assert r.shape == (2, 17) and (r == 0).all()


@pytest.mark.parametrize("k, dtw", [(100, True), (101, False)])
def test_peaks_dtw_switch(k, dtw):
    t = T0 + np.arange(k + 1, dtype=np.int64) * SEC
    v = np.concatenate([[1e6], np.linspace(10, 20, k)])
    f = np.full(k + 1, 66, dtype=np.int32)
    m, _ = zembra.trade_peak_analysis(t, v, f, 0.0, 1.0, 1e6, False, False)
    tau = np.arange(1, k + 1, dtype=float)
    expected = peak_row(1e6, v[1:], tau)[5]
    assert m[0, 2] == k and m[0, 5] == pytest.approx(expected, rel=1e-12)
    if not dtw:
        assert m[0, 5] == pytest.approx(math.sqrt(((v[1:] - tau) ** 2).sum()), rel=1e-12)


@pytest.mark.parametrize("args, name", [
    ((np.zeros(1, np.int64), np.zeros(1), np.zeros(1, np.int64), 0.1, 0.1, 1.0, False, False), "flag"),
    ((np.zeros(1, np.int64), np.zeros(1), np.zeros(1, np.int32), 0.1, 0.1, 1.0, 1, False), "flag_different"),
    ((np.zeros(1, np.int64), np.zeros(1), np.zeros(1, np.int32), "x", 0.1, 1.0, False, False), "top_tier1"),
])
def test_peaks_type_errors(args, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        zembra.trade_peak_analysis(*args)
