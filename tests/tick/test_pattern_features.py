"""Trade-sequence pattern features (first generation), their window primitives and the
extreme-position summaries, against references written from the definitions."""
import inspect
import math

import numpy as np
import pytest

import zembra
from memory_child import call_under_limit, size_pattern

zt = pytest.importorskip("_zembra_testing")

NAN = float("nan")
fn = zembra.calculate_microstructure_pattern_features
KINDS = ["moving_split", "adjacent_roll", "cumul_vs_marginal"]
FAMILIES = (
    [(s, ["mean_diff", "variance_ratio", "dtw"]) for s in ["order_id_gap", "volume", "turnover", "price_change", "is_buy_flag"]]
    + [(s, ["wasserstein", "js_divergence", "ks_stat"]) for s in ["volume_hist", "order_id_gap_hist"]]
    + [(s, ["edit_dist", "jaccard"]) for s in ["volume_rank", "order_id_gap_rank", "price_direction"]]
)
NAMES = [f"{s}_{m}_{k}" for s, ms in FAMILIES for m in ms for k in KINDS]
SUFFIXES = ["_min_time_diff", "_min_vol_ratio_diff", "_min_buy_ratio_diff",
            "_max_time_diff", "_max_vol_ratio_diff", "_max_buy_ratio_diff"]


# ---------------------------------------------------------------------------------------------
# References
# ---------------------------------------------------------------------------------------------

def trailing(x, j, w):
    return x[max(0, j + 1 - w):j + 1] if w > 0 else x[:0]


def ref_hist(x, j, w, bins):
    win = list(trailing(x, j, w))
    if bins == 0:
        return []
    if len(win) < 2:
        return [0.0] * bins
    nums = [v for v in win if not math.isnan(v)]
    lo = min(nums) if nums else math.inf
    hi = max(nums) if nums else -math.inf
    if abs(hi - lo) < 1e-10:
        return [1.0 / bins] * bins
    width = (hi - lo) / bins
    counts = [0.0] * bins
    for v in win:
        q = (v - lo) / width
        b = bins - 1 if math.isnan(q) else min(math.floor(q), bins - 1)
        counts[b] += 1
    return [c / len(win) for c in counts]


def ref_ranks(x, j, w):
    win = list(trailing(x, j, w))
    order = sorted(range(len(win)), key=lambda k: (math.isnan(win[k]), 0.0 if math.isnan(win[k]) else win[k]))
    r = [0] * len(win)
    for place, k in enumerate(order):
        r[k] = place + 1
    return r


def ref_dirs(c, j, w):
    return [1 if v > 1e-10 else -1 if v < -1e-10 else 0 for v in trailing(c, j, w)]


def ref_dtw(a, b):
    if len(a) == 0 or len(b) == 0:
        return NAN
    d = np.full((len(a) + 1, len(b) + 1), np.inf)
    d[0, 0] = 0.0
    for i in range(1, len(a) + 1):
        for j in range(1, len(b) + 1):
            d[i, j] = abs(a[i - 1] - b[j - 1]) + np.fmin(np.fmin(d[i - 1, j - 1], d[i - 1, j]), d[i, j - 1])
    return float(d[-1, -1])


def ref_window(a, b, meth):
    a, b = np.asarray(a, float), np.asarray(b, float)
    if meth == "mean_diff":
        return NAN if len(a) == 0 or len(b) == 0 else a.mean() - b.mean()
    if meth == "variance_ratio":
        if len(a) < 2 or len(b) < 2:
            return NAN
        vb = b.var(ddof=1)
        return NAN if abs(vb) < 1e-10 else a.var(ddof=1) / vb
    return ref_dtw(a, b)


def ref_hist_dist(p, q, meth):
    p, q = np.asarray(p, float), np.asarray(q, float)
    if len(p) == 0:
        return NAN
    if meth == "wasserstein":
        return float(np.abs(np.cumsum(p - q)).sum())
    if meth == "ks_stat":
        return float(max(0.0, np.abs(np.cumsum(p) - np.cumsum(q)).max()))
    m = (p + q) * 0.5
    return float(sum(0.5 * a * math.log(a / mm) for a, mm in zip(p, m) if a > 1e-10)
                 + sum(0.5 * b * math.log(b / mm) for b, mm in zip(q, m) if b > 1e-10))


def ref_lev(a, b):
    d = [[0] * (len(b) + 1) for _ in range(len(a) + 1)]
    for i in range(len(a) + 1):
        d[i][0] = i
    for j in range(len(b) + 1):
        d[0][j] = j
    for i in range(1, len(a) + 1):
        for j in range(1, len(b) + 1):
            d[i][j] = min(d[i - 1][j - 1] + (a[i - 1] != b[j - 1]), d[i][j - 1] + 1, d[i - 1][j] + 1)
    return float(d[-1][-1])


def ref_seq(a, b, meth):
    if meth == "edit_dist":
        return ref_lev(a, b)
    A, B = set(a), set(b)
    return 1.0 if not A and not B else 1 - len(A & B) / len(A | B)


def kind_rows(kind, n, w, m):
    start = {"moving_split": w, "adjacent_roll": 2 * w, "cumul_vs_marginal": m}[kind]
    return range(start, n)


def numeric_windows(x, i, kind, w, m):
    if kind == "moving_split":
        return x[:i], x[i:]
    if kind == "adjacent_roll":
        return x[i - 2 * w:i - w], x[i - w:i]
    return x[:i], x[i - m:i]


def agg(h, s, e, bins):
    tot = np.zeros(bins)
    for k in range(s, e):
        tot += h[k]
    t = tot.sum()
    return tot / t if t > 0 else tot


def ref_summaries(cols, times, vols, flags):
    vals, total = [], float(np.sum(vols))
    for c in cols:
        ok = [i for i in range(len(c)) if not math.isnan(c[i])]
        imin = imax = None
        for i in ok:
            if c[i] < math.inf and (imin is None or c[i] < c[imin]):
                imin = i
            if c[i] > -math.inf and (imax is None or c[i] > c[imax]):
                imax = i
        for r in (imin, imax):
            if r is None:
                vals += [NAN] * 3
                continue
            td = (int(times[r]) - int(times[0])) / 1e9 - (int(times[-1]) - int(times[r])) / 1e9
            vb, va = float(np.sum(vols[:r + 1])), float(np.sum(vols[r + 1:]))
            nb = min(len(vols), len(flags))
            bb = sum(vols[k] for k in range(min(r + 1, nb)) if flags[k] == 66)
            ba = sum(vols[k] for k in range(r + 1, nb) if flags[k] == 66)
            sb = bb / vb if vb > 0 else 0.0
            sa = ba / va if va > 0 else 0.0
            vals += [td, vb / total - va / total, sb - sa]
    return vals


def ref_features(times, prices, vols, flags, bid, ask, w, bins, m):
    gap = np.array([float(abs(int(b) - int(a))) for b, a in zip(bid, ask)])
    buy = (np.asarray(flags) == 66).astype(float)
    dp = np.zeros(max(1, len(prices)))
    dp[1:] = np.diff(prices)
    cols = []
    for x in (gap, vols, vols, dp, buy):
        for meth in ["mean_diff", "variance_ratio", "dtw"]:
            for kind in KINDS:
                c = np.full(len(x), NAN)
                for i in kind_rows(kind, len(x), w, m):
                    c[i] = ref_window(*numeric_windows(x, i, kind, w, m), meth)
                cols.append(c)
    for x in (vols, gap):
        h = [np.array(ref_hist(x, j, w, bins)) for j in range(len(x))]
        for meth in ["wasserstein", "js_divergence", "ks_stat"]:
            for kind in KINDS:
                c = np.full(len(x), NAN)
                for i in kind_rows(kind, len(x), w, m):
                    (s0, e0), (s1, e1) = {"moving_split": ((0, i), (i, len(x))),
                                          "adjacent_roll": ((i - 2 * w, i - w), (i - w, i)),
                                          "cumul_vs_marginal": ((0, i), (i - m, i))}[kind]
                    c[i] = ref_hist_dist(agg(h, s0, e0, bins), agg(h, s1, e1, bins), meth)
                cols.append(c)
    for x, seq in ((vols, ref_ranks), (gap, ref_ranks), (dp, ref_dirs)):
        for meth in ["edit_dist", "jaccard"]:
            for kind in KINDS:
                c = np.full(len(x), NAN)
                for i in kind_rows(kind, len(x), w, m):
                    first = i - w if kind == "adjacent_roll" else i // 2
                    c[i] = ref_seq(seq(x, first, w), seq(x, i, w), meth)
                cols.append(c)
    rows = len(times)
    mat = np.full((rows, 81), NAN)
    for k, c in enumerate(cols):
        L = min(rows, len(c))
        mat[:L, k] = c[:L]
    return mat, ref_summaries([mat[:, k] for k in range(81)], times, vols, flags)


def trades(n, seed=0, ties=False):
    rng = np.random.default_rng(seed)
    times = np.cumsum(rng.integers(1, 3 * 10**9, n)).astype(np.int64)
    prices = 10 + np.round(np.cumsum(rng.normal(0, 0.02, n)), 2)
    vols = (rng.integers(1, 6, n) * 100.0) if ties else rng.lognormal(5, 1, n)
    flags = rng.choice([66, 83, 0], n).astype(np.int32)
    bid = rng.integers(0, 5000, n).astype(np.int64)
    ask = rng.integers(0, 5000, n).astype(np.int64)
    return times, prices, vols, flags, bid, ask


def assert_same(got, want, rtol=1e-9, atol=1e-12):
    got, want = np.asarray(got, float), np.asarray(want, float)
    assert got.shape == want.shape
    assert np.array_equal(np.isnan(got), np.isnan(want)), np.argwhere(np.isnan(got) != np.isnan(want))[:5]
    np.testing.assert_allclose(got, want, rtol=rtol, atol=atol, equal_nan=True)


# ---------------------------------------------------------------------------------------------
# Primitives
# ---------------------------------------------------------------------------------------------

def f64(*v):
    return np.array(v, dtype=np.float64)


def i32(*v):
    return np.array(v, dtype=np.int32)


@pytest.mark.parametrize("call, want", [
    (lambda: zt.pattern_rolling_histograms(f64(0, 1, 2, 3, 4), 5, 4)[4], [0.2, 0.2, 0.2, 0.4]),
    (lambda: zt.pattern_rolling_histograms(f64(0, 1, 2, 3, 4), 5, 4)[0], [0.0] * 4),
    (lambda: zt.pattern_rolling_histograms(f64(7, 7, 7 + 1e-11), 3, 4)[2], [0.25] * 4),
    (lambda: zt.pattern_rolling_histograms(f64(NAN, NAN), 2, 3)[1], [0.0, 0.0, 1.0]),
    (lambda: zt.pattern_rolling_histograms(f64(1, 2, 3), 2, 0)[2], []),
    (lambda: zt.pattern_rolling_rank_sequences(f64(3, 1, 3), 3)[2], [2, 1, 3]),
    (lambda: zt.pattern_rolling_rank_sequences(f64(3, NAN, 1, NAN), 4)[3], [2, 3, 1, 4]),
    (lambda: [len(s) for s in zt.pattern_rolling_rank_sequences(f64(1, 2, 3, 4, 5), 3)], [1, 2, 3, 3, 3]),
    (lambda: zt.pattern_rolling_rank_sequences(f64(1, 2), 0), [[], []]),
    (lambda: zt.pattern_direction_symbols(f64(0.0, 5e-11, -2e-10, 1.0), 4)[3], [0, 0, -1, 1]),
    (lambda: zt.pattern_direction_symbols(f64(NAN, 1.0), 2)[1], [0, 1]),
])
def test_window_sequences(call, want):
    assert call() == want


@pytest.mark.parametrize("fn_, a, b, code, want", [
    ("window", f64(), f64(1, 2), 6, NAN),
    ("window", f64(1, 2, 3), f64(2, 4), 6, -1.0),
    ("window", f64(1, 2, 3), f64(5, 5, 5), 7, NAN),
    ("window", f64(1), f64(1, 2), 7, NAN),
    ("window", f64(1, 2, 4), f64(1, 3), 7, (7 / 3) / 2),
    ("window", f64(1, NAN), f64(1, 2), 6, NAN),
    ("window", f64(1, 2), f64(1, 2), 4, 0.0),
    ("window", f64(0), f64(1, 1), 4, 2.0),
    ("window", f64(), f64(1), 4, NAN),
    ("window", f64(1, 2), f64(1, 2), 5, NAN),
    ("hist", f64(0.5, 0.5), f64(0.5, 0.5), 0, 0.0),
    ("hist", f64(0.5, 0.5), f64(0.5, 0.5), 1, 0.0),
    ("hist", f64(0.5, 0.5), f64(0.5, 0.5), 2, 0.0),
    ("hist", f64(1, 0), f64(0, 1), 0, 1.0),
    ("hist", f64(1, 0), f64(0, 1), 1, math.log(2)),
    ("hist", f64(1, 0), f64(0, 1), 2, 1.0),
    ("hist", f64(), f64(), 0, NAN),
    ("hist", f64(1, 0), f64(0, 1), 4, NAN),
    ("seq", i32(), i32(1, 2), 3, 2.0),
    ("seq", i32(1, 2, 3), i32(1, 3), 3, 1.0),
    ("seq", i32(), i32(), 5, 1.0),
    ("seq", i32(1, 2, 2), i32(2, 3), 5, 1 - 1 / 3),
    ("seq", i32(1, 2), i32(1, 2), 4, NAN),
])
def test_distances(fn_, a, b, code, want):
    f = {"window": zt.pattern_window_distance, "hist": zt.pattern_histogram_distance,
         "seq": zt.pattern_sequence_distance}[fn_]
    got = f(a, b, code)
    assert (math.isnan(got) and math.isnan(want)) or got == pytest.approx(want, rel=1e-15, abs=0)


def test_dtw_and_levenshtein_match_full_tables():
    rng = np.random.default_rng(3)
    for t in range(150):
        a, b = rng.normal(size=rng.integers(1, 15)), rng.normal(size=rng.integers(1, 15))
        if t % 4 == 0:
            a[rng.integers(len(a))] = NAN
        if t % 7 == 0:
            b[0] = np.inf
        got, want = zt.pattern_window_distance(a, b, 4), ref_dtw(a, b)
        assert got == want or (math.isnan(got) and math.isnan(want)), (a, b)
        s, u = rng.integers(0, 4, rng.integers(0, 12)).astype(np.int32), rng.integers(0, 4, rng.integers(0, 12)).astype(np.int32)
        assert zt.pattern_sequence_distance(s, u, 3) == ref_lev(list(s), list(u))


# ---------------------------------------------------------------------------------------------
# Extreme-position summaries
# ---------------------------------------------------------------------------------------------

def summaries(cols, times, vols, flags):
    cols = np.asarray(cols, float).reshape(len(cols), -1).T.copy()
    names = [f"c{k}" for k in range(cols.shape[1])]
    return zt.pattern_extreme_summaries(cols, names, np.asarray(times, np.int64), f64(*vols), i32(*flags))


def test_summaries_hand_worked_and_labels():
    vals, labels = summaries([[NAN, 5.0, NAN]], [0, 10**9, 3 * 10**9], [1, 1, 2], [66, 83, 66])
    # row 1 is both extremes: 1 - 2 = -1 s; 2/4 - 2/4; 1/2 - 2/2
    assert vals == [-1.0, 0.0, -0.5, -1.0, 0.0, -0.5]
    assert labels == ["c0" + s for s in SUFFIXES]


@pytest.mark.parametrize("col, want_rows", [
    ([2, 1, 1, 3, 3], (1, 3)),
    ([4, 4, 4, 4, 4], (0, 0)),
    ([NAN] * 5, (None, None)),
    ([np.inf, np.inf, NAN, np.inf, np.inf], (None, 0)),
    ([-np.inf, NAN, -np.inf, -np.inf, -np.inf], (0, None)),
    ([NAN, 1, 7, NAN, 0], (4, 2)),
])
def test_summaries_extreme_rows(col, want_rows):
    times = [0, 2 * 10**9, 3 * 10**9, 7 * 10**9, 8 * 10**9]
    vols, flags = [1.0, 2.0, 0.5, 4.0, 1.5], [66, 83, 66, 0, 66]
    vals, _ = summaries([col], times, vols, flags)
    want = ref_summaries([np.array(col, float)], np.array(times), np.array(vols), np.array(flags))
    assert_same(vals, want, rtol=1e-15, atol=0)
    for r, off in zip(want_rows, (0, 3)):
        if r is None:
            assert all(math.isnan(v) for v in vals[off:off + 3])
        elif r == 0:
            assert vals[off] == -(times[-1] - times[0]) / 1e9
        elif r == len(col) - 1:
            assert vals[off] == (times[-1] - times[0]) / 1e9


def test_summaries_short_volumes_and_flags():
    # rows beyond the volumes or flags read nothing past their ends
    vals, _ = summaries([[0.0, 1.0, 2.0, 3.0]], [0, 1, 2, 3], [1.0, 3.0], [66])
    assert vals[3:] == [(3 - 0) / 1e9 - 0.0, 1.0, 0.25]


# ---------------------------------------------------------------------------------------------
# Feature function
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("n, w, bins, m, seed, ties", [
    (40, 5, 4, 3, 0, False),
    (37, 3, 6, 8, 1, True),
    (30, 0, 3, 0, 2, True),
    (25, 4, 0, 1, 3, False),
    (22, 30, 10, 30, 4, False),
    (18, 1, 1, 2, 5, True),
])
def test_matches_reference(n, w, bins, m, seed, ties):
    args = trades(n, seed, ties)
    mat, names, vals, labels = fn(*args, window_size=w, histogram_bins=bins, marginal_window=m)
    want, _ = ref_features(*args, w, bins, m)
    assert mat.dtype == np.float64 and mat.shape == (n, 81)
    assert names == NAMES
    assert labels == [nm + s for nm in NAMES for s in SUFFIXES]
    assert_same(mat, want)
    # summaries from the computed columns: rounding may move the first of two near-equal extremes
    assert_same(vals, ref_summaries([mat[:, k] for k in range(81)], *args[:1], args[2], args[3]), rtol=1e-12, atol=1e-12)


def test_unequal_lengths_cut_and_pad():
    times, prices, vols, flags, bid, ask = trades(30, 7)
    # prices shorter, volumes longer, flags shorter, one order-id array shorter
    args = (times[:20], prices[:12], vols, flags[:15], bid[:18], ask)
    mat, _, vals, _ = fn(*args, window_size=3, histogram_bins=5, marginal_window=4)
    want, _ = ref_features(*args, 3, 5, 4)
    assert mat.shape == (20, 81)
    assert_same(mat, want)
    assert_same(vals, ref_summaries([mat[:, k] for k in range(81)], args[0], args[2], args[3]), rtol=1e-12, atol=1e-12)
    pc = [k for k, nm in enumerate(NAMES) if nm.startswith(("price_change", "price_direction"))]
    assert np.isnan(mat[12:, pc]).all()


def test_worked_example_bits():
    p = f64(10, 11, 11, 12)
    t, z = np.arange(4, dtype=np.int64), np.zeros(4, np.int64)
    mat, names, _, _ = fn(t, p, np.ones(4), np.full(4, 66, np.int32), z, z, window_size=1, marginal_window=1)
    col = lambda nm: mat[:, names.index(nm)]
    ms = col("price_change_mean_diff_moving_split")
    assert np.isnan(ms[0]) and ms[1] == -2 / 3 and ms[2] == 0.0 and ms[3] == 1 / 3 - 1
    assert ms[3] != -2 / 3 and np.nextafter(ms[3], 0) == -2 / 3
    assert_same(col("price_change_mean_diff_adjacent_roll"), [NAN, NAN, -1, 1], rtol=0, atol=0)
    assert_same(col("price_change_mean_diff_cumul_vs_marginal"), [NAN, 0, -0.5, 1 / 3], rtol=0, atol=0)
    assert col("price_direction_edit_dist_moving_split")[0] != col("price_direction_edit_dist_moving_split")[0]


def test_nan_row_structure_and_identities():
    args = trades(1000, 11)
    w, m = 100, 50
    mat, names, vals, labels = fn(*args, window_size=w, marginal_window=m)
    for k, nm in enumerate(names):
        kind = next(kd for kd in KINDS if nm.endswith(kd))
        first = {"moving_split": w, "adjacent_roll": 2 * w, "cumul_vs_marginal": m}[kind]
        assert np.isnan(mat[:first, k]).all(), nm
        if "variance_ratio" not in nm:
            assert not np.isnan(mat[first:, k]).any(), nm
    vol = [k for k, nm in enumerate(names) if nm.startswith("volume_") and "hist" not in nm and "rank" not in nm]
    tur = [names.index(names[k].replace("volume", "turnover", 1)) for k in vol]
    assert np.array_equal(mat[:, vol], mat[:, tur], equal_nan=True)
    start = max(w, m)
    for s in ("volume_rank", "order_id_gap_rank", "price_direction"):
        for meth in ("edit_dist", "jaccard"):
            a = mat[start:, names.index(f"{s}_{meth}_moving_split")]
            b = mat[start:, names.index(f"{s}_{meth}_cumul_vs_marginal")]
            assert np.array_equal(a, b)
    # full windows of equal length are permutations of 1..w
    assert (mat[2 * w:, names.index("volume_rank_jaccard_adjacent_roll")] == 0).all()
    # the later window of only buys or only non-buys has variance 0
    buy = (args[3] == 66).astype(float)
    vr = mat[:, names.index("is_buy_flag_variance_ratio_cumul_vs_marginal")]
    const = np.array([i >= m and buy[i - m:i].min() == buy[i - m:i].max() for i in range(1000)])
    assert np.isnan(vr[const]).all()
    assert len(vals) == 486 and len(labels) == 486


def test_window_zero_and_marginal_zero():
    args = trades(12, 13)
    mat, names, _, _ = fn(*args, window_size=0, marginal_window=0)
    col = lambda nm: mat[:, names.index(nm)]
    for s in ("order_id_gap", "volume", "price_change", "is_buy_flag"):
        for meth in ("mean_diff", "variance_ratio", "dtw"):
            assert np.isnan(col(f"{s}_{meth}_adjacent_roll")).all()
            assert np.isnan(col(f"{s}_{meth}_cumul_vs_marginal")).all()
    for meth in ("wasserstein", "js_divergence", "ks_stat"):
        assert (col(f"volume_hist_{meth}_adjacent_roll") == 0).all()
    for s in ("volume_rank", "price_direction"):
        for k in KINDS:
            assert (col(f"{s}_edit_dist_{k}") == 0).all() and (col(f"{s}_jaccard_{k}") == 1.0).all()


def test_flags_and_exact_order_gap():
    big, small = np.iinfo(np.int64).max, np.iinfo(np.int64).min
    t = np.arange(2, dtype=np.int64)
    mat, names, _, _ = fn(t, f64(1, 1), f64(1, 2), i32(83, 66), np.array([big, 5], np.int64),
                          np.array([small, 5], np.int64), window_size=1, marginal_window=1)
    assert mat[1, names.index("order_id_gap_mean_diff_moving_split")] == float(2**64 - 1)
    assert mat[1, names.index("is_buy_flag_mean_diff_moving_split")] == -1.0


def test_empty_and_huge_parameters():
    e64, ef, ei = np.zeros(0, np.int64), np.zeros(0), np.zeros(0, np.int32)
    mat, names, vals, labels = fn(e64, ef, ef, ei, e64, e64)
    assert mat.shape == (0, 81) and names == NAMES and len(labels) == 486 and all(math.isnan(v) for v in vals)
    args = trades(10, 17)
    mat, *_ = fn(*args, window_size=2**64 - 1, histogram_bins=3, marginal_window=2**64 - 1)
    assert np.isnan(mat).all()
    with pytest.raises(MemoryError):
        fn(*args, histogram_bins=2**62)


def test_errors_and_signature():
    args = list(trades(8, 19))
    for k in range(6):
        bad = list(args)
        bad[k] = np.repeat(args[k], 2)[::2]
        with pytest.raises(TypeError) as ei:
            fn(*bad)
        assert str(ei.value) == "The given array is not contiguous"
    for p in ("window_size", "histogram_bins", "marginal_window"):
        with pytest.raises(OverflowError):
            fn(*args, **{p: -1})
        with pytest.raises(TypeError, match=f"^argument '{p}': "):
            fn(*args, **{p: None})
        with pytest.raises(TypeError, match=f"^argument '{p}': "):
            fn(*args, **{p: 1.5})
    bad = list(args)
    bad[3] = args[3].astype(np.int64)
    with pytest.raises(TypeError, match="^argument 'trade_flags': "):
        fn(*bad)
    assert str(inspect.signature(fn)) == ("(trade_times, trade_prices, trade_volumes, trade_flags, trade_bid_orders, "
                                          "trade_ask_orders, window_size=Ellipsis, histogram_bins=Ellipsis, "
                                          "marginal_window=Ellipsis)")
    assert fn.__doc__.startswith("主函数：计算微观结构模式差异特征序列\n")


# ---------------------------------------------------------------------------------------------
# Optimized generation: bounded windows, prefix sums, linear rank distances
# ---------------------------------------------------------------------------------------------

opt = zembra.calculate_microstructure_pattern_features_optimized
OPT_FAMILIES = (
    [(s, ["mean_diff", "dtw"]) for s in ["order_id_gap", "volume", "turnover", "is_buy_flag"]]
    + [(s, ["wasserstein", "js_divergence", "ks_stat"]) for s in ["volume_hist", "order_id_gap_hist"]]
    + [(s, ["edit_dist", "jaccard"]) for s in ["volume_rank", "order_id_gap_rank"]]
)
OPT_NAMES = [f"{s}_{m}_{k}" for s, ms in OPT_FAMILIES for m in ms for k in KINDS] + [
    "price_change_variance_ratio_cumul_vs_marginal"]


def ref_rank_dist(a, b, meth):
    if meth == "edit_dist":
        if len(a) == len(b) and len(a) > 0:
            return sum(abs(x - y) for x, y in zip(a, b)) / len(a) ** 2
        return ref_lev(a, b)
    A, B = set(a), set(b)
    return 0.0 if not A and not B else 1 - len(A & B) / len(A | B)


def ref_cvm_ratio(x, mw):
    out = np.full(len(x), NAN)
    if mw < 2:
        return out
    for t in range(mw, len(x)):
        c = min(t, 2 * mw)
        vc, vm = np.var(x[t - c:t], ddof=1), np.var(x[t - mw:t], ddof=1)
        out[t] = NAN if abs(vm) < 1e-10 else vc / vm
    return out


def ref_optimized(times, prices, vols, flags, bid, ask, w, bins, m):
    gap = np.array([float(abs(int(b) - int(a))) for b, a in zip(bid, ask)])
    buy = (np.asarray(flags) == 66).astype(float)
    cols = []
    for x in (gap, vols, vols, buy):
        n = len(x)
        for meth in ("mean_diff", "dtw"):
            for kind in KINDS:
                c = np.full(n, NAN)
                for t in kind_rows(kind, n, w, m):
                    if kind == "moving_split":
                        a, b = x[t - w:t], x[t:min(t + w, n)]
                    elif kind == "adjacent_roll":
                        a, b = x[t - 2 * w:t - w], x[t - w:t]
                    else:
                        a, b = x[t - min(t, 2 * m):t], x[t - m:t]
                    if len(a) == 0 or len(b) == 0:
                        continue
                    d = len(b)
                    c[t] = a.mean() - b.mean() if meth == "mean_diff" else math.sqrt(((a[:d] - b[:d]) ** 2).sum())
                cols.append(c)
    for x in (vols, gap):
        h = [np.array(ref_hist(x, j, w, bins)) for j in range(len(x))]
        for meth in ["wasserstein", "js_divergence", "ks_stat"]:
            for kind in KINDS:
                c = np.full(len(x), NAN)
                for i in kind_rows(kind, len(x), w, m):
                    (s0, e0), (s1, e1) = {"moving_split": ((0, i), (i, len(x))),
                                          "adjacent_roll": ((i - 2 * w, i - w), (i - w, i)),
                                          "cumul_vs_marginal": ((0, i), (i - m, i))}[kind]
                    c[i] = ref_hist_dist(agg(h, s0, e0, bins), agg(h, s1, e1, bins), meth)
                cols.append(c)
    for x in (vols, gap):
        for meth in ["edit_dist", "jaccard"]:
            for kind in KINDS:
                c = np.full(len(x), NAN)
                for i in kind_rows(kind, len(x), w, m):
                    first = i - w if kind == "adjacent_roll" else i // 2
                    c[i] = ref_rank_dist(ref_ranks(x, first, w), ref_ranks(x, i, w), meth)
                cols.append(c)
    dp = np.zeros(max(1, len(prices)))
    dp[1:] = np.diff(prices)
    cols.append(ref_cvm_ratio(dp, m))
    rows = len(times)
    mat = np.full((rows, 55), NAN)
    for k, c in enumerate(cols):
        L = min(rows, len(c))
        mat[:L, k] = c[:L]
    return mat


def ref_prefix_summaries(cols, times, vols, flags):
    nv, T = len(vols), len(times)
    cumv = np.concatenate([[0.0], np.cumsum(vols)])
    cumb = np.concatenate([[0.0], np.cumsum([v if k < len(flags) and flags[k] == 66 else 0.0
                                              for k, v in enumerate(vols)])])
    vals = []
    for c in cols:
        ok = [i for i in range(len(c)) if not math.isnan(c[i])]
        lo = [i for i in ok if c[i] < math.inf]
        hi = [i for i in ok if c[i] > -math.inf]
        for r in (min(lo, key=lambda i: (c[i], i)) if lo else None, min(hi, key=lambda i: (-c[i], i)) if hi else None):
            if r is None:
                vals += [NAN] * 3
                continue
            k, e = min(r + 1, nv), max(min(T, nv), min(r + 1, nv))
            vb, va, bb, ba = cumv[k], cumv[e] - cumv[k], cumb[k], cumb[e] - cumb[k]
            td = (int(times[r]) - int(times[0])) / 1e9 - (int(times[-1]) - int(times[r])) / 1e9
            vals += [td, vb / cumv[-1] - va / cumv[-1], (bb / vb if vb > 0 else 0.0) - (ba / va if va > 0 else 0.0)]
    return vals


@pytest.mark.parametrize("call, want", [
    (lambda: zt.pattern_histogram_prefix_sums(np.array([[1, 0], [0.5, 0.5], [0, 1.0]])).tolist(),
     [[0, 0], [1, 0], [1.5, 0.5], [1.5, 1.5]]),
    (lambda: zt.pattern_histogram_prefix_sums(np.zeros((0, 0))).shape, (1, 0)),
    (lambda: zt.pattern_cumul_vs_marginal_variance_ratio(f64(0, 0, 1, 3), 2)[3], 0.6666666666666667),
    (lambda: np.isnan(zt.pattern_cumul_vs_marginal_variance_ratio(f64(0, 0, 1, 3), 2)[:3]).all(), True),
    (lambda: np.isnan(zt.pattern_cumul_vs_marginal_variance_ratio(f64(0, 5, 1, 3), 1)).all(), True),
    (lambda: zt.pattern_cumul_vs_marginal_variance_ratio(f64(0, 5, 1, 3, 2), 2)[2], 1.0),
    (lambda: [len(s) for s in zt.pattern_rolling_rank_sequences(f64(1, 2, 3, 4, 5), 3)], [1, 2, 3, 3, 3]),
])
def test_optimized_primitives(call, want):
    assert call() == want


@pytest.mark.parametrize("a, b, edit, jac", [
    ([1, 2], [2, 1], 0.5, 0.0),
    ([1, 2, 3], [1, 2, 3], 0.0, 0.0),
    ([1], [1, 2], 1.0, 0.5),
    ([1, 2, 3], [2, 1], 2.0, 1 - 2 / 3),
    ([1, 2], [1, 2, 3], 1.0, 1 - 2 / 3),
    ([], [], 0.0, 0.0),
    ([], [1, 2], 2.0, 1.0),
])
def test_rank_sequence_distance(a, b, edit, jac):
    u = lambda v: np.array(v, np.uint32)
    assert zt.pattern_rank_sequence_distance(u(a), u(b), 3)[0] == edit
    assert zt.pattern_rank_sequence_distance(u(a), u(b), 5)[0] == jac
    assert math.isnan(zt.pattern_rank_sequence_distance(u(a), u(b), 4)[0])


def test_bit_parallel_levenshtein_and_sliding_ranks():
    rng = np.random.default_rng(23)
    for _ in range(300):
        la, lb = rng.integers(1, 90, 2)
        if la == lb:
            lb += 1
        a, b = rng.integers(1, 12, la).astype(np.uint32), rng.integers(1, 12, lb).astype(np.uint32)
        got, rows = zt.pattern_rank_sequence_distance(a, b, 3)
        assert got == rows
        if la + lb < 40:
            assert got == ref_lev(list(a), list(b))
    for w in (0, 1, 3, 8):
        x = rng.integers(0, 4, 60).astype(float)
        x[rng.integers(0, 60, 6)] = NAN
        pos = sorted(rng.integers(0, 60, 25).tolist()) + [59, 3, 40]
        got = zt.pattern_sliding_ranks(x, w, pos)
        assert got == [ref_ranks(x, p, w) for p in pos]


@pytest.mark.parametrize("n, w, bins, m, seed, ties", [
    (40, 5, 4, 3, 0, False),
    (37, 3, 6, 8, 1, True),
    (30, 0, 3, 0, 2, True),
    (25, 4, 0, 1, 3, False),
    (22, 30, 10, 30, 4, False),
    (18, 1, 1, 2, 5, True),
])
def test_optimized_matches_reference(n, w, bins, m, seed, ties):
    args = trades(n, seed, ties)
    mat, names, vals, labels = opt(*args, window_size=w, histogram_bins=bins, marginal_window=m)
    assert mat.shape == (n, 55) and names == OPT_NAMES
    assert labels == [nm + s for nm in OPT_NAMES for s in SUFFIXES]
    assert_same(mat, ref_optimized(*args, w, bins, m))
    assert_same(vals, ref_prefix_summaries([mat[:, k] for k in range(55)], args[0], args[2], args[3]),
                rtol=1e-12, atol=1e-12)


def test_optimized_bounded_examples_and_band():
    n = 5
    t, z = np.arange(n, dtype=np.int64), np.zeros(n, np.int64)
    args = (t, f64(1, 2, 4, 7, 11), f64(1, 2, 3, 4, 5), np.full(n, 66, np.int32), z, z)
    mat, names, vals, _ = opt(*args, window_size=2, marginal_window=1)
    col = lambda nm: mat[:, names.index(nm)].tolist()
    assert_same(col("volume_mean_diff_moving_split"), [NAN, NAN, -2, -2, -1.5], rtol=0, atol=0)
    assert_same(col("volume_dtw_moving_split"), [NAN, NAN, math.sqrt(8), math.sqrt(8), 2], rtol=0, atol=0)
    assert_same(col("volume_mean_diff_cumul_vs_marginal"), [NAN, 0, -0.5, -0.5, -0.5], rtol=0, atol=0)
    assert_same(col("volume_dtw_cumul_vs_marginal"), [NAN, 0, 1, 1, 1], rtol=0, atol=0)
    assert np.array_equal(col("volume_dtw_moving_split"), col("turnover_dtw_moving_split"), equal_nan=True)
    assert np.isnan(col("price_change_variance_ratio_cumul_vs_marginal")).all()  # marginal window 1
    again = opt(*args, window_size=2, marginal_window=1, dtw_band_width=3)
    assert np.array_equal(again[0], mat, equal_nan=True) and again[1] == names
    assert np.array_equal(again[2], vals, equal_nan=True)
    for bad, exc in ((None, TypeError), (-1, OverflowError)):
        with pytest.raises(exc):
            opt(*args, dtw_band_width=bad)
    with pytest.raises(TypeError, match="^argument 'dtw_band_width': "):
        opt(*args, dtw_band_width=None)


def test_optimized_structure_and_generations_agree():
    w, m, n = 10, 6, 90
    args = trades(n, 29)
    o, onames, _, _ = opt(*args, window_size=w, marginal_window=m)
    f, fnames, _, _ = fn(*args, window_size=w, marginal_window=m)
    for k, nm in enumerate(onames[:54]):
        kind = next(kd for kd in KINDS if nm.endswith(kd))
        first = {"moving_split": w, "adjacent_roll": 2 * w, "cumul_vs_marginal": m}[kind]
        assert np.isnan(o[:first, k]).all() and not np.isnan(o[first:, k]).any(), nm
    same = lambda nm, rows=slice(None): (o[rows, onames.index(nm)], f[rows, fnames.index(nm)])
    for s in ("order_id_gap", "volume", "is_buy_flag"):
        assert np.array_equal(*same(f"{s}_mean_diff_adjacent_roll"), equal_nan=True)
        assert np.array_equal(*same(f"{s}_mean_diff_cumul_vs_marginal", slice(0, 2 * m + 1)), equal_nan=True)
    for s in ("volume_rank", "order_id_gap_rank"):
        for k in KINDS:
            assert np.array_equal(*same(f"{s}_jaccard_{k}"), equal_nan=True)
    for s in ("volume_hist", "order_id_gap_hist"):
        for meth in ("wasserstein", "js_divergence", "ks_stat"):
            for k in KINDS:
                np.testing.assert_allclose(*same(f"{s}_{meth}_{k}"), rtol=0, atol=1e-12)
    full = o[2 * w:, onames.index("volume_rank_jaccard_adjacent_roll")]
    assert (full == 0).all()
    ranks = [ref_ranks(args[2], i, w) for i in range(n)]
    want = [sum(abs(a - b) for a, b in zip(ranks[i - w], ranks[i])) / w**2 for i in range(2 * w, n)]
    assert o[2 * w:, onames.index("volume_rank_edit_dist_adjacent_roll")].tolist() == want


@pytest.mark.parametrize("n, w, m", [(8, 8, 3), (16, 8, 3), (8, 2, 8), (8, 0, 0)])
def test_optimized_nan_structure_small(n, w, m):
    mat, names, _, _ = opt(*trades(n, 31), window_size=w, marginal_window=m)
    for k, nm in enumerate(names[:54]):
        kind = next(kd for kd in KINDS if nm.endswith(kd))
        if (kind == "moving_split" and n <= w) or (kind == "adjacent_roll" and n <= 2 * w) or (
                kind == "cumul_vs_marginal" and n <= m):
            assert np.isnan(mat[:, k]).all(), nm
    if w == 0:
        for k, nm in enumerate(names[:24]):
            if not nm.endswith("cumul_vs_marginal"):
                assert np.isnan(mat[:, k]).all(), nm
        hist = [k for k, nm in enumerate(names) if "_hist_" in nm]
        assert (mat[:, hist] == 0).all()
        ranks = [k for k, nm in enumerate(names) if "_rank_" in nm]
        assert (mat[:, ranks] == 0).all()


def test_optimized_unequal_lengths_and_errors():
    times, prices, vols, flags, bid, ask = trades(30, 37)
    args = (times, prices[:12], vols[:20], flags[:9], bid[:25], ask)
    mat, _, vals, _ = opt(*args, window_size=3, histogram_bins=5, marginal_window=4)
    assert mat.shape == (30, 55)
    assert_same(mat, ref_optimized(*args, 3, 5, 4))
    assert_same(vals, ref_prefix_summaries([mat[:, k] for k in range(55)], args[0], args[2], args[3]),
                rtol=1e-12, atol=1e-12)
    e64, ef, ei = np.zeros(0, np.int64), np.zeros(0), np.zeros(0, np.int32)
    m0, n0, v0, l0 = opt(e64, ef, ef, ei, e64, e64)
    assert m0.shape == (0, 55) and n0 == OPT_NAMES and len(v0) == 330 and len(l0) == 330
    full = list(trades(8, 41))
    for k in range(6):
        bad = list(full)
        bad[k] = np.repeat(full[k], 2)[::2]
        with pytest.raises(TypeError) as ei_:
            opt(*bad)
        assert str(ei_.value) == "The given array is not contiguous"
    for p in ("window_size", "histogram_bins", "marginal_window"):
        with pytest.raises(OverflowError):
            opt(*full, **{p: -1})
        with pytest.raises(TypeError, match=f"^argument '{p}': "):
            opt(*full, **{p: None})
    assert opt.__text_signature__ == (
        "(trade_times, trade_prices, trade_volumes, trade_flags, trade_bid_orders, trade_ask_orders, "
        "window_size=..., histogram_bins=..., marginal_window=..., dtw_band_width=...)")
    assert opt.__doc__.startswith("主函数：计算微观结构模式差异特征序列（优化版本）\n")


@pytest.mark.parametrize("name, rows", [("calculate_microstructure_pattern_features", 1000),
                                        ("calculate_microstructure_pattern_features_optimized", 1001)])
def test_histograms_beyond_the_memory_left_are_refused_first(name, rows):
    # 1,000 trades and histogram_bins 10^6: 7.5 GiB of histograms per source, with 256 MiB left.
    setup = ("[np.cumsum(np.ones(1000, dtype=np.int64)) * 10**9, np.linspace(10, 11, 1000), np.ones(1000) * 100,"
             " np.full(1000, 66, dtype=np.int32), np.arange(1000, dtype=np.int64), np.arange(1000, dtype=np.int64)]")
    out, grown_kib = call_under_limit(setup, f"zembra.{name}(*x, 5, 10**6, 3)")
    assert size_pattern(name).fullmatch(out), out
    assert f"histogram_bins 过大，无法分配直方图（{rows} x 1000000）：需要 7.5 GiB" in out, out
    assert grown_kib < 64 * 1024
