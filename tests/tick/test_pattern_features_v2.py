"""Trade-sequence pattern features (second generation): the eight series and the window
methods through the test-only extension, and the 43-column feature function, against
references written from the definitions."""
import inspect
import math

import numpy as np
import pytest

import zembra

zt = pytest.importorskip("_zembra_testing")

NAN = float("nan")
fn = zembra.calculate_microstructure_pattern_features_v2
SERIES = ["trade_density", "trade_rhythm", "order_id_parity", "order_id_tail", "ten_buy_ratio",
          "order_fragmentation", "order_concentration", "order_id_flow"]
NAMES = (
    [f"{s}_{g}_{m}" for s in SERIES[:5] for g in ["mean_diff", "variance_ratio"]
     for m in ["cumulative_vs_immediate", "symmetric_expansion", "exponential_weighted"]]
    + [f"{s}_{g}_{m}" for s in SERIES[5:7] for g in ["mean_diff", "variance_ratio"]
       for m in ["cumulative_vs_immediate", "symmetric_expansion"]]
    + [f"trade_density_mean_diff_{m}" for m in ["curvature_peak", "ar_residual", "diff_of_diff"]]
    + ["order_id_flow_mean_cumulative_vs_immediate", "order_id_flow_mean_symmetric_expansion"]
)
SUFFIXES = ["_min_time_diff", "_min_vol_ratio_diff", "_min_buy_ratio_diff",
            "_max_time_diff", "_max_vol_ratio_diff", "_max_buy_ratio_diff"]
BIG = 2**63


# ---------------------------------------------------------------------------------------------
# References (plain left-to-right sums, as the kernels)
# ---------------------------------------------------------------------------------------------

def mean(xs):
    s = 0.0
    for x in xs:
        s += x
    return s / len(xs)


def ref_density(t):
    out, p = [], 0
    for i in range(len(t)):
        while p < i and t[i] - t[p] > 10**9:
            p += 1
        out.append(float(i - p + 1))
    return out


def ref_rhythm(t):
    n = len(t)
    if n <= 2:
        return [1.0] * n
    g = [0.0] + [max(1.0, float(t[k] - t[k - 1]) / 1e6) for k in range(1, n)]
    g[0] = g[1]
    out = [1.0, 1.0]
    for j in range(2, n):
        r = g[j] / g[j - 1]
        out.append(0.0 if r < 0.5 else 2.0 if r >= 2.0 else 1.0)
    return out


def ref_ten_buy(flags):
    out = []
    for i in range(len(flags)):
        win = flags[max(0, i - 9):i + 1]
        q = sum(1 for f in win if f == 66) / len(win)
        out.append(0.0 if q < 0.3 else 1.0 if q < 0.5 else 2.0 if q < 0.7 else 3.0)
    return out


def ref_fragmentation(bid, ask):
    nb, na = len(bid), min(len(ask), len(bid))
    cb, ca = {}, {}
    for i in range(nb):
        cb[bid[i]] = cb.get(bid[i], 0) + 1
        if i < na:
            ca[ask[i]] = ca.get(ask[i], 0) + 1
    out = []
    for i in range(nb):
        m = max(cb[bid[i]], ca[ask[i]] if i < na else 0)
        out.append(0.0 if m == 1 else 1.0 if m < 6 else 2.0 if m < 21 else 3.0)
    return out


def ref_concentration(bid, w):
    if w == 0:
        return [NAN] * len(bid)
    out = []
    for i in range(len(bid)):
        L = min(w, i + 1)
        out.append(len(set(bid[i + 1 - L:i + 1])) / L)
    return out


def ref_flow(bid):
    out = []
    for i in range(len(bid)):
        win = list(bid[max(0, i - 4):i + 1])
        order = sorted(range(len(win)), key=lambda k: (win[k], k))
        ranks = [0] * len(win)
        for place, k in enumerate(order):
            ranks[k] = place + 1
        out.append(mean([float(r) for r in ranks]))
    return out


def ref_series(t, flags, bid, ask, w):
    t, flags, bid, ask = (list(map(int, a)) for a in (t, flags, bid, ask))
    m = min(len(bid), len(ask))
    return (ref_density(t), ref_rhythm(t),
            [float(2 * (abs(bid[i]) % 2) + abs(ask[i]) % 2) for i in range(m)],
            [float(abs(bid[i]) % 10 + abs(ask[i]) % 10) for i in range(m)],
            ref_ten_buy(flags), ref_fragmentation(bid, ask), ref_concentration(bid, w), ref_flow(bid))


def ref_cvi(v, m, absolute):
    n = len(v)
    out = [NAN] * n
    if m == 0 or m >= n:
        return out
    run = 0.0
    for i in range(m, n):
        run += v[i - 1]
        d = run / (i - m + 1) - mean(v[i - m:i])
        out[i] = abs(d) if absolute else d
    return out


def ref_sym(v, w, absolute):
    n = len(v)
    out = [NAN] * n
    if w < 10 or 2 * (w // 2) >= n:
        return out
    h = w // 2
    for i in range(h, n - h):
        d = mean(v[i - h:i]) - mean(v[i:i + h])
        out[i] = abs(d) if absolute else d
    return out


def ref_ew(v, absolute):
    n = len(v)
    out = [NAN] * n
    if n < 11:
        return out
    P = min(n, 1000)
    drop = 0.95 ** P
    S = T = 0.0
    for i in range(10, n):
        S = 0.95 * S + v[i - 1]
        T = 0.95 * T + 1.0
        if i > P:
            S -= v[i - P - 1] * drop
            T -= drop
        e = S / T if T > 0 else 0.0
        d = e - mean(v[i:min(n, i + P)])
        out[i] = abs(d) if absolute else d
    return out


def ref_split(v, w):
    n = len(v)
    if w == 0:
        return [NAN] * n
    D = [0.0] * n
    if w < n:
        for i in range(w, n):
            D[i] = mean(v[i - w:i]) - mean(v[i:min(i + w, n)])
    return D


def ref_curv(v, w):
    n = len(v)
    out = [NAN] * n
    if w + 2 < n:
        D = ref_split(v, w)
        for j in range(w + 1, n - 1):
            out[j] = abs(D[j + 1] - 2.0 * D[j] + D[j - 1])
    return out


def ref_dod(v, w):
    n = len(v)
    out = [NAN] * n
    if w == 0:
        return out
    D = ref_split(v, w)
    for i in range(2 * w, n):
        out[i] = mean(D[i - w:i]) - mean(D[i:min(i + w, n)])
    return out


def ref_ar(v, w):
    n = len(v)
    out = [NAN] * n
    D = ref_split(v, w)
    for q in range(w + 10, n):
        sxx = sxy = 0.0
        for i in range(q - 9, q):
            if not (math.isnan(D[i]) or math.isnan(D[i - 1])):
                sxx += D[i - 1] * D[i - 1]
                sxy += D[i - 1] * D[i]
        phi = sxy / sxx if sxx > 1e-10 else 0.0
        if not (math.isnan(D[q]) or math.isnan(D[q - 1])):
            out[q] = D[q] - phi * D[q - 1]
    return out


REFS = {
    "cumulative_vs_immediate": lambda v, w, a: ref_cvi(v, w, a),
    "symmetric_expansion": lambda v, w, a: ref_sym(v, w, a),
    "exponential_weighted": lambda v, w, a: ref_ew(v, a),
    "split_mean": lambda v, w, a: ref_split(v, w),
    "curvature_peak": lambda v, w, a: ref_curv(v, w),
    "diff_of_diff": lambda v, w, a: ref_dod(v, w),
    "ar_residual": lambda v, w, a: ref_ar(v, w),
}


def same(a, b):
    np.testing.assert_array_equal(np.asarray(a, dtype=float), np.asarray(b, dtype=float))


def trades(n, seed=0, ids=None):
    rng = np.random.default_rng(seed)
    t = np.cumsum(rng.choice([0, 1_000_000, 300_000_000, 999_999_999, 1_000_000_001, 2_500_000_000], n))
    t = t.astype(np.int64) + 34_200 * 10**9
    pool = ids or max(2, n // 4)
    bid = rng.integers(-pool, pool, n).astype(np.int64)
    ask = rng.integers(-pool, pool, n).astype(np.int64)
    flags = rng.choice(np.array([66, 83, 0], np.int32), n)
    vol = rng.integers(1, 500, n).astype(np.float64)
    price = 10 + rng.normal(0, 0.01, n).cumsum()
    return t, price, vol, flags, bid, ask


# ---------------------------------------------------------------------------------------------
# Series
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("n,w,seed", [(0, 5, 0), (1, 5, 1), (2, 1, 2), (3, 0, 3), (40, 3, 4), (300, 25, 5),
                                      (300, BIG, 6)])
def test_series_match_reference(n, w, seed):
    t, _, _, flags, bid, ask = trades(n, seed)
    for got, want in zip(zt.pattern_v2_series(t, flags, bid, ask, w), ref_series(t, flags, bid, ask, w)):
        same(got, want)


def test_series_with_unequal_lengths_keep_their_own_lengths():
    t, _, _, flags, bid, ask = trades(60, 7, ids=3)
    got = zt.pattern_v2_series(t[:50], flags[:20], bid, ask[:30], 10)
    assert [len(s) for s in got] == [50, 50, 30, 30, 20, 60, 60, 60]
    for g, w in zip(got, ref_series(t[:50], flags[:20], bid, ask[:30], 10)):
        same(g, w)


def test_series_edge_cases():
    half = np.arange(8, dtype=np.int64) * 500_000_000
    e = np.array([], np.int32)
    assert zt.pattern_v2_series(half, e, half, half, 1)[0] == [1, 2, 3, 3, 3, 3, 3, 3]
    # Gaps 1 ms (floored: same millisecond) then 10 ms: ratio 10.
    same(zt.pattern_v2_series(np.array([0, 100, 10_000_100], np.int64), e, half[:0], half[:0], 1)[1], [1, 1, 2])
    lo = -(2**63)
    par, tail = zt.pattern_v2_series(half[:0], e, np.array([-7, lo, lo, 9], np.int64),
                                     np.array([12, lo, 5, 2**63 - 1], np.int64), 1)[2:4]
    assert par == [2.0, 0.0, 1.0, 3.0]                    # |-2^63| = 2^63 is even, ends in 8
    assert tail == [9.0, 16.0, 13.0, 16.0]
    for flags, want in [([66] * 3 + [83] * 7, 1.0), ([83] * 3 + [66] * 7, 3.0), ([83, 66] * 5, 2.0)]:
        assert zt.pattern_v2_series(half[:0], np.array(flags, np.int32), half[:0], half[:0], 1)[4][9] == want
    for reps, want in [(21, 3.0), (20, 2.0)]:
        bid = np.array([5] * reps + [6, 7], np.int64)
        ask = np.arange(100, 100 + reps + 2, dtype=np.int64)
        frag = zt.pattern_v2_series(half[:0], e, bid, ask, 1)[5]
        assert frag == [want] * reps + [0.0, 0.0]
    assert all(math.isnan(x) for x in zt.pattern_v2_series(half[:0], e, half, half, 0)[6])
    assert zt.pattern_v2_series(half[:0], e, np.array([9, 3, 3, 1, 7, 7], np.int64), half[:0], 1)[7] == \
        [1.0, 1.5, 2.0, 2.5, 3.0, 3.0]


def test_time_extremes_do_not_overflow():
    t = np.array([-(2**63), 2**63 - 1, 0, 2**63 - 1], np.int64)
    dens, rhy = zt.pattern_v2_series(t, np.array([], np.int32), t[:0], t[:0], 1)[:2]
    assert dens == [1.0, 1.0, 2.0, 3.0] and rhy == [1.0, 1.0, 0.0, 2.0]  # the pointer never moves back


# ---------------------------------------------------------------------------------------------
# Window methods
# ---------------------------------------------------------------------------------------------

def series_for(n, seed):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 5, n).astype(np.float64) + rng.random(n) * (seed % 2)


@pytest.mark.parametrize("method", list(REFS))
@pytest.mark.parametrize("n,w", [(0, 3), (1, 1), (3, 0), (11, 1), (11, 5), (12, 9), (25, 10), (25, 11), (30, 50),
                                 (80, 7), (40, BIG)])
def test_methods_match_reference(method, n, w):
    v = series_for(n, n + w % 97)
    for absolute in (False, True):
        got = zt.pattern_v2_method(v, method, w, absolute)
        assert len(got) == n
        same(got, REFS[method](list(v), w, absolute))


def test_exponential_weighted_beyond_its_horizon():
    v = series_for(1230, 3)
    same(zt.pattern_v2_method(v, "exponential_weighted", 0, False), ref_ew(list(v), False))


def test_methods_with_nan_values():
    v = series_for(60, 1)
    v[[4, 17, 18, 40]] = NAN
    for method in REFS:
        same(zt.pattern_v2_method(v, method, 3, False), REFS[method](list(v), 3, False))


def test_method_edge_cases():
    v = series_for(30, 1)
    ew = zt.pattern_v2_method(v[:11], "exponential_weighted", 0, False)
    assert ew[10] == v[9] - v[10] and all(math.isnan(x) for x in ew[:10])
    cvi = zt.pattern_v2_method(v, "cumulative_vs_immediate", 1, False)
    assert all(cvi[i] == mean(v[:i]) - v[i - 1] for i in range(1, 30)) and math.isnan(cvi[0])
    # marginal window 0 has no first window.
    assert all(math.isnan(x) for x in zt.pattern_v2_method(v, "cumulative_vs_immediate", 0, False))
    sym = {w: zt.pattern_v2_method(v, "symmetric_expansion", w, False) for w in (9, 10, 11)}
    assert all(math.isnan(x) for x in sym[9])
    same(sym[10], sym[11])
    assert not math.isnan(sym[10][5]) and math.isnan(sym[10][4]) and math.isnan(sym[10][25])
    for method in ("curvature_peak", "diff_of_diff", "ar_residual"):
        assert all(math.isnan(x) for x in zt.pattern_v2_method(v, method, 0, False))
    # Every one of the nine pairs before q = 12 incomplete: phi = 0, residual = D[q].
    u = series_for(13, 2)
    u[[1, 3, 5, 7, 9]] = NAN
    D = zt.pattern_v2_method(u, "split_mean", 1, False)
    assert zt.pattern_v2_method(u, "ar_residual", 1, False)[12] == D[12] and not math.isnan(D[12])


# ---------------------------------------------------------------------------------------------
# Feature function
# ---------------------------------------------------------------------------------------------

def run(n, seed=0, **kw):
    return fn(*trades(n, seed), **kw)


def test_empty_input():
    e, f = np.array([], np.int64), np.array([], np.float64)
    m, names, vals, labels = fn(e, f, f, np.array([], np.int32), e, e)
    assert m.shape == (0, 0) and m.dtype == np.float64
    assert names == NAMES and len(vals) == 258 and all(math.isnan(x) for x in vals)
    assert labels == [nm + s for nm in NAMES for s in SUFFIXES]


def test_eleven_trades_parity_exponential_weighted():
    n = 11
    t = np.arange(n, dtype=np.int64) * 2_000_000_000
    m, names, _, _ = fn(t, np.ones(n), np.ones(n), np.full(n, 66, np.int32), np.arange(1, 12, dtype=np.int64),
                        np.full(n, 2, np.int64))
    assert m[10, names.index("order_id_parity_mean_diff_exponential_weighted")] == -2.0
    assert m[10, names.index("order_id_parity_variance_ratio_exponential_weighted")] == 2.0


def test_matches_series_methods_and_summaries():
    t, price, vol, flags, bid, ask = trades(400, 11, ids=30)
    W, M = 24, 13
    m, names, vals, labels = fn(t, price, vol, flags, bid, ask, window_size=W, histogram_bins=3, marginal_window=M)
    assert names == NAMES and m.shape == (400, 43)
    ser = dict(zip(SERIES, zt.pattern_v2_series(t, flags, bid, ask, W)))
    want = []
    for s in SERIES[:5]:
        v = np.array(ser[s])
        for a in (False, True):
            want += [zt.pattern_v2_method(v, "cumulative_vs_immediate", M, a),
                     zt.pattern_v2_method(v, "symmetric_expansion", W, a),
                     zt.pattern_v2_method(v, "exponential_weighted", 0, a)]
    for s in SERIES[5:7]:
        v = np.array(ser[s])
        for a in (False, True):
            want += [zt.pattern_v2_method(v, "cumulative_vs_immediate", M, a),
                     zt.pattern_v2_method(v, "symmetric_expansion", W, a)]
    d = np.array(ser["trade_density"])
    want += [zt.pattern_v2_method(d, k, W, False) for k in ("curvature_peak", "ar_residual", "diff_of_diff")]
    flow = np.array(ser["order_id_flow"])
    want += [zt.pattern_v2_method(flow, "cumulative_vs_immediate", M, False),
             zt.pattern_v2_method(flow, "symmetric_expansion", W, False)]
    same(m, np.array(want).T)
    sv, sl = zt.pattern_extreme_summaries(m, names, t, vol, flags)
    same(vals, sv)
    assert labels == sl


def test_defaults_windows_and_nan_structure():
    args = trades(1000, 2)
    m, names, vals, labels = fn(*args)
    nan = np.isnan(m)
    assert nan[:50, 0].all() and not nan[50:, 0].any()
    assert nan[:50, 1].all() and nan[950:, 1].all() and not nan[50:950, 1].any()
    assert nan[:10, 2].all() and not nan[10:, 2].any()
    for kw in [dict(window_size=100, marginal_window=50), dict(histogram_bins=0), dict(histogram_bins=2**64 - 1),
               dict(window_size=100, histogram_bins=7, marginal_window=50)]:
        m2, n2, v2, l2 = fn(*args, **kw)
        same(m2, m)
        same(v2, vals)
        assert (n2, l2) == (names, labels)


def test_fewer_trades_than_the_windows():
    m, names, vals, _ = run(49, 3)
    for k, nm in enumerate(names):
        if nm.endswith(("cumulative_vs_immediate", "symmetric_expansion")):
            assert np.isnan(m[:, k]).all() and all(math.isnan(x) for x in vals[6 * k:6 * k + 6]), nm


@pytest.mark.parametrize("kw", [dict(window_size=0, marginal_window=0), dict(window_size=1, marginal_window=1),
                                dict(window_size=BIG, marginal_window=2**64 - 1)])
def test_degenerate_windows(kw):
    m, _, vals, _ = run(120, 4, **kw)
    assert m.shape == (120, 43) and len(vals) == 258


def test_unequal_lengths_are_cut_to_the_trade_count():
    t, price, vol, flags, bid, ask = trades(80, 5, ids=4)
    m, names, vals, _ = fn(t[:60], price[:10], vol[:30], flags[:20], bid, ask[:40])
    assert m.shape == (60, 43)
    ser = dict(zip(SERIES, zt.pattern_v2_series(t[:60], flags[:20], bid, ask[:40], 100)))
    k = names.index("order_id_parity_mean_diff_exponential_weighted")
    same(m[:, k], zt.pattern_v2_method(np.array(ser["order_id_parity"]), "exponential_weighted", 0, False) + [NAN] * 20)
    k = names.index("order_id_flow_mean_cumulative_vs_immediate")
    same(m[:, k], zt.pattern_v2_method(np.array(ser["order_id_flow"]), "cumulative_vs_immediate", 50, False)[:60])
    sv, _ = zt.pattern_extreme_summaries(m, names, t[:60], vol[:30], flags[:20])
    same(vals, sv)


def test_errors_and_signature():
    t, price, vol, flags, bid, ask = trades(20, 6)
    with pytest.raises(OverflowError):
        fn(t, price, vol, flags, bid, ask, histogram_bins=-1)
    with pytest.raises(OverflowError):
        fn(t, price, vol, flags, bid, ask, window_size=-1)
    for name in ("window_size", "histogram_bins", "marginal_window"):
        with pytest.raises(TypeError, match=name):
            fn(t, price, vol, flags, bid, ask, **{name: None})
        with pytest.raises(TypeError, match=name):
            fn(t, price, vol, flags, bid, ask, **{name: 1.5})
    with pytest.raises(TypeError, match="trade_flags"):
        fn(t, price, vol, flags.astype(np.int64), bid, ask)
    with pytest.raises(TypeError, match="trade_times"):
        fn(t.reshape(4, 5), price, vol, flags, bid, ask)
    for pos in range(6):
        args = [t, price, vol, flags, bid, ask]
        args[pos] = np.repeat(args[pos], 2)[::2]
        with pytest.raises(TypeError) as exc:
            fn(*args)
        assert str(exc.value) == "The given array is not contiguous"
    with pytest.raises(TypeError):
        fn(t, price, vol, flags, bid)
    assert str(inspect.signature(fn)) == (
        "(trade_times, trade_prices, trade_volumes, trade_flags, trade_bid_orders, trade_ask_orders, "
        "window_size=Ellipsis, histogram_bins=Ellipsis, marginal_window=Ellipsis)")
    assert fn.__doc__.startswith("主函数：计算微观结构模式差异特征序列 V2\n")
