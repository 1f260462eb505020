import math

import numpy as np
import pytest

import zembra

scatter = zembra.get_theme_cluster_scatter_3d


def make_day(rng, n_minutes=20, n_stocks=12, n_fields=34):
    x = np.full((n_minutes, n_stocks, n_fields), np.nan)
    px = 10 * np.exp(np.cumsum(rng.normal(0, 0.01, (n_minutes, n_stocks)), axis=0))
    x[..., 0] = px * (1 + rng.normal(0, 0.001, px.shape))
    x[..., 1] = px
    x[..., 2] = px * 1.01
    x[..., 3] = px * 0.99
    x[..., 4] = rng.uniform(0, 100, px.shape)
    x[..., 6] = x[..., 4] * rng.uniform(0, 1, px.shape)
    x[..., 7] = x[..., 4] - x[..., 6]
    return x


def reference_coords(day):
    """ret, log_amt and net_flow of each stock over the whole day, written from the field layout."""
    out = []
    for s in range(day.shape[1]):
        o, c = day[:, s, 0], day[:, s, 1]
        opens = [v for v in o if v > 0]
        closes = [v for v in c if v > 0]
        ret = closes[-1] / opens[0] - 1 if opens and closes else math.nan
        pos = lambda v: sum(max(a, 0.0) for a in v if math.isfinite(a))
        total, buy, sell = pos(day[:, s, 4]), pos(day[:, s, 6]), pos(day[:, s, 7])
        la = math.log(total) if total > 0 else math.nan
        nf = (buy - sell) / total if total > 0 else math.nan
        out.append((ret, la, nf))
    return np.array(out).reshape(-1, 3)


def test_coords_labels_and_centres_match_reference():
    rng = np.random.default_rng(3)
    day = make_day(rng)
    day[:, 4, 4] = np.nan          # no traded amount: NaN log_amt and net_flow, left out
    day[:4, 5, 0] = 0.0            # opening price first positive in minute 4
    day[[2, 5], 6, 4] = -7.0       # negative amounts count as 0
    coords, labels, centers, n = scatter(day[None], k=3, n_threads=2)
    ref = reference_coords(day)
    np.testing.assert_allclose(coords, ref, rtol=1e-12, equal_nan=True)
    assert labels.dtype == np.int64 and labels[4] == -1
    assert not np.isnan(coords[4, 0])
    assert n == 3 and centers.shape == (3, 3)
    assert set(labels[labels >= 0]) <= {0, 1, 2}
    for c in range(n):
        members = coords[labels == c]
        if len(members):
            np.testing.assert_allclose(centers[c], np.nansum(members, axis=0) / len(members), rtol=1e-12)


def test_earlier_days_are_not_read_and_threads_do_not_change_result():
    rng = np.random.default_rng(5)
    last = make_day(rng)
    first = np.full_like(last, np.nan)
    a = scatter(np.stack([first, last]), k=4, n_threads=1)
    b = scatter(last[None], k=4, n_threads=0)
    c = scatter(np.stack([first, last]), k=4, n_threads=64)
    for other in (b, c):
        for u, v in zip(a[:3], other[:3]):
            np.testing.assert_array_equal(u, v)
        assert a[3] == other[3]


def test_non_contiguous_and_extra_fields():
    rng = np.random.default_rng(7)
    day = make_day(rng, n_fields=40)
    base = scatter(np.ascontiguousarray(day[..., :34])[None], k=2)
    fortran = np.asfortranarray(day[None])
    got = scatter(fortran, k=2)
    for u, v in zip(base[:3], got[:3]):
        np.testing.assert_array_equal(u, v)


def test_k_zero_is_one_theme_and_k_above_valid_count():
    rng = np.random.default_rng(9)
    day = make_day(rng, n_stocks=5)
    coords, labels, centers, n = scatter(day[None], k=0)
    assert n == 1 and (labels == 0).all()
    np.testing.assert_allclose(centers[0], coords.mean(axis=0), rtol=1e-12)
    _, labels, centers, n = scatter(day[None], k=50)
    assert n == 5 and sorted(labels) == [0, 1, 2, 3, 4]


@pytest.mark.parametrize("shape", [(1, 10, 3, 34), (1, 10, 0, 34), (1, 0, 3, 34)])
def test_no_valid_stock(shape):
    x = np.full(shape, np.nan)
    coords, labels, centers, n = scatter(x, k=3)
    assert coords.shape == (shape[2], 3) and labels.shape == (shape[2],)
    assert (labels == -1).all() and centers.shape == (0, 3) and n == 0


def test_last_stock_without_amount_leaves_two_valid():
    rng = np.random.default_rng(11)
    day = make_day(rng, n_stocks=3)
    day[:, 2, 4] = 0.0
    coords, labels, centers, n = scatter(day[None], k=2)
    assert labels[2] == -1 and n == 2 and math.isfinite(coords[2, 0])
    assert np.isnan(coords[2, 1:]).all()


@pytest.mark.parametrize(
    "x, exc, msg",
    [
        (np.zeros((2, 3, 34)), ValueError, "minute_data必须是4维数组 (n_days, n_minutes, n_stocks, n_fields)"),
        (np.zeros((5, 2, 2, 4)), ValueError, "minute_data字段数不足，至少需要34列"),
        (np.zeros((0, 2, 2, 4)), ValueError, "minute_data字段数不足，至少需要34列"),
        (np.zeros((0, 2, 2, 34)), ValueError, "minute_data至少需要1天数据"),
    ],
)
def test_validation_messages(x, exc, msg):
    with pytest.raises(exc) as e:
        scatter(x)
    assert str(e.value) == msg


@pytest.mark.parametrize("kwargs", [{"k": 1.5}, {"n_threads": "2"}, {"k": -1}])
def test_argument_types(kwargs):
    with pytest.raises((TypeError, ValueError, OverflowError)):
        scatter(np.zeros((1, 2, 2, 34)), **kwargs)
    with pytest.raises(TypeError):
        scatter(np.zeros((1, 2, 2, 34), dtype=np.float32))


# ---- daily stock features and daily themes (test-only entries) ----

t = pytest.importorskip("_zembra_testing")
NAMES = ["ret", "intraday_vol", "amount", "log_amt", "buy_ratio", "net_flow", "log_avg_trade_amt", "range",
         "close_location", "imbalance_12_13", "depth_imbalance", "imbalance_16_17", "imbalance_18_19",
         "diff_20_21", "shift_22_27", "imbalance_28_29", "pressure_28_33", "flow_efficiency",
         "top_amount_share", "book_pressure"]


def feats(day, start=0, end=None, n_segments=1, summary_dim=17):
    end = day.shape[0] if end is None else end
    out = t.theme_day_features(np.ascontiguousarray(day), start, end, n_segments, summary_dim)
    return dict(zip(NAMES, out[:20])), out[20], out[21:]


def blank(n_minutes, n_stocks=1):
    return np.full((n_minutes, n_stocks, 34), np.nan)


@pytest.mark.parametrize("n_minutes, start, end", [(0, 0, 0), (5, 2, 2)])
def test_empty_window(n_minutes, start, end):
    day = blank(n_minutes)
    if n_minutes:
        day[:] = 1.0
    f, summary, segs = feats(day, start, end, 3)
    for name, v in f.items():
        expect = 0.0 if name in ("amount", "imbalance_12_13") else math.nan
        np.testing.assert_array_equal(v, [expect])
    expect_summary = np.full((1, 17), np.nan)
    expect_summary[0, 8] = 0.0      # imbalance_12_13
    np.testing.assert_array_equal(summary, expect_summary)
    for i, m in enumerate(segs):
        np.testing.assert_array_equal(m, np.zeros((1, 3)) if i == 7 else np.full((1, 3), np.nan))


def test_returns_open_and_extremes():
    day = blank(4)
    day[:, 0, 1] = [10, 0, 11, -3]
    day[:, 0, 0] = [0, -1, 9, 8]       # first positive open in minute 3
    f, _, _ = feats(day)
    assert f["intraday_vol"][0] == 0.0
    assert f["ret"][0] == pytest.approx(11 / 9 - 1, rel=1e-15)
    assert np.isnan(f["range"][0]) and np.isnan(f["close_location"][0])   # NaN highs
    day[:, 0, 1] = [10, 11, 12.1, 0]
    f, _, _ = feats(day)
    r = np.log([1.1, 1.1])
    assert f["intraday_vol"][0] == pytest.approx(np.std(r), abs=1e-15)


@pytest.mark.parametrize("amounts, share, neg", [([1, 2, 3, 4], 0.4, False), ([5, 5], 0.0, True),
                                                 ([7], 0.0, True), ([np.nan, -2, 4, 6], 0.6, False)])
def test_top_amount_share(amounts, share, neg):
    day = blank(len(amounts))
    day[:, 0, 4] = amounts
    f, _, _ = feats(day)
    v = f["top_amount_share"][0]
    assert v == pytest.approx(share) and math.copysign(1, v) == (-1 if neg else 1)
    assert f["amount"][0] == sum(max(a, 0) for a in amounts if np.isfinite(a))


@pytest.mark.parametrize("n_minutes, n_segments, lengths", [(240, 8, [30] * 8), (7, 6, [1, 1, 1, 1, 1, 2])])
def test_segment_bounds(n_minutes, n_segments, lengths):
    day = blank(n_minutes)
    day[:, 0, 4] = 1.0
    _, _, segs = feats(day, n_segments=n_segments)
    np.testing.assert_array_equal(segs[3][0], np.array(lengths) / n_minutes)   # seg_amt_share


@pytest.mark.filterwarnings("ignore:Mean of empty slice")
def test_pair_features_against_numpy():
    rng = np.random.default_rng(1)
    day = rng.uniform(0.5, 2, (9, 3, 34))
    day[2, 0, 14] = np.nan
    day[4, 1, 25:28] = np.nan
    f, summary, segs = feats(day, n_segments=3)
    imb = lambda a, b: (a - b) / (a + b + 1e-12)
    d = imb(day[:, :, 14], day[:, :, 15])
    np.testing.assert_allclose(f["depth_imbalance"], np.nanmean(d, axis=0), rtol=1e-13)
    sh = np.nanmean(day[:, :, 25:28] - day[:, :, 22:25], axis=2)
    np.testing.assert_allclose(f["shift_22_27"], np.nanmean(sh, axis=0), rtol=1e-13)
    p = np.mean([imb(day[..., 28], day[..., 29]), imb(day[..., 30], day[..., 31]), imb(day[..., 32], day[..., 33])], 0)
    np.testing.assert_allclose(f["pressure_28_33"], p.mean(0), rtol=1e-13)
    s12, s13 = day[:, :, 12].sum(0), day[:, :, 13].sum(0)
    np.testing.assert_allclose(f["imbalance_12_13"], imb(s12, s13), rtol=1e-13)
    bp = np.mean([f["depth_imbalance"], f["imbalance_16_17"], f["imbalance_18_19"], f["pressure_28_33"]], 0)
    np.testing.assert_allclose(f["book_pressure"], bp, rtol=1e-13)
    np.testing.assert_allclose(segs[8], np.stack([np.nanmean(d[g * 3:(g + 1) * 3], 0) for g in range(3)], 1),
                               rtol=1e-13)
    cols = ["ret", "intraday_vol", "log_amt", "buy_ratio", "net_flow", "log_avg_trade_amt", "range",
            "close_location", "imbalance_12_13", "depth_imbalance", "imbalance_16_17", "imbalance_18_19",
            "diff_20_21", "shift_22_27", "pressure_28_33", "flow_efficiency", "top_amount_share"]
    np.testing.assert_array_equal(summary, np.stack([f[c] for c in cols], 1))
    _, s7, _ = feats(day, summary_dim=7)
    cols7 = ["ret", "intraday_vol", "log_amt", "buy_ratio", "range", "close_location", "depth_imbalance"]
    np.testing.assert_array_equal(s7, np.stack([f[c] for c in cols7], 1))


def two_stock_day():
    rng = np.random.default_rng(2)
    day = make_day(rng, n_minutes=10, n_stocks=2)
    return day


@pytest.mark.parametrize("rets, mean, disp, gap, breadth, ranks", [
    ([0.03, 0.01], 0.02, 0.01, 0.02, 1.0, [1.0, 0.0]),
    ([np.nan, 0.04], 0.02, 0.0, 0.0, 0.5, [np.nan, 0.5]),
])
def test_theme_statistics(rets, mean, disp, gap, breadth, ranks):
    labels, tmean, tdisp, tskew, tgap, tbreadth, share, rank, n = t.theme_day_cluster(
        two_stock_day(), 3, 0, np.array(rets, dtype=float))
    assert n == 1 and list(labels) == [0, 0]
    assert tmean[0] == pytest.approx(mean) and tdisp[0] == pytest.approx(disp, abs=1e-15)
    assert tgap[0] == pytest.approx(gap) and tbreadth[0] == breadth
    assert tskew[0] == pytest.approx(0.0, abs=1e-12) and share[0] == 1.0
    np.testing.assert_allclose(rank, ranks)


def test_soft_membership_two_centres():
    probs, near, top, second = t.theme_soft_membership(np.array([2.0, 1.0]))
    e = math.exp(-1)
    np.testing.assert_allclose(probs, [e / (1 + e), 1 / (1 + e)], rtol=1e-15)
    np.testing.assert_array_equal(near, [1.0, 2.0, np.nan, np.nan, np.nan])
    np.testing.assert_allclose(top[:2], [1 / (1 + e), e / (1 + e)], rtol=1e-15)
    assert np.isnan(top[2:]).all() and second == 0


# ---- feature expansion of the last day ----

expand = zembra.compute_theme_feature_expansion_from_minute
Y_FEATURES = list(range(10, 17)) + list(range(47, 52))


def market(seed, n_days=3, n_minutes=40, n_stocks=15):
    rng = np.random.default_rng(seed)
    x = np.stack([make_day(rng, n_minutes, n_stocks) for _ in range(n_days)])
    x[..., 5] = rng.uniform(1, 5, x.shape[:3])
    x[..., 10:34] = rng.uniform(1, 5, x.shape[:3] + (24,))
    return x


def same(a, b):
    return all(np.array_equal(u, v, equal_nan=True) for u, v in zip(a[0] + a[1], b[0] + b[1]))


def test_names_shapes_and_days_used():
    x = market(11)
    blocks, fs, bnames, fnames = expand(x, k=3, summary_dim=7)
    assert [int(n.rsplit("_", 1)[1]) for n in bnames] == [b.shape[1] for b in blocks]
    assert len(blocks) == 16 and len(fs) == 52 and len(set(fnames)) == 52
    assert fnames[0] == "return_deviation" and fnames[51] == "close_confirm_x_yesterday_theme_return"
    assert all(b.shape[0] == 15 and b.dtype == np.float64 for b in blocks) and all(f.shape == (15,) for f in fs)
    assert np.isfinite(fs[10]).any() and np.isfinite(fs[47]).any()
    # only the last two days reach the result; earlier days are not read
    y = x.copy()
    y[0] = np.nan
    assert same(expand(y, 3, 7), (blocks, fs)) and same(expand(x[1:], 3, 7), (blocks, fs))
    # threads, strides and extra fields never change a result
    wide = np.concatenate([x, np.full(x.shape[:3] + (3,), 9.0)], axis=3)
    for n in (0, 1, 64):
        assert same(expand(x, 3, 7, n), (blocks, fs))
    assert same(expand(np.asfortranarray(wide)[..., :], k=3, summary_dim=7), (blocks, fs))


def test_one_day_one_theme_against_reference():
    day = market(12, n_days=1, n_minutes=48)[0]
    day[:, 3, 1] = 0.0                        # no positive close: left out of every output
    blocks, fs, _, _ = expand(day[None], k=1, summary_dim=3, n_threads=2)
    valid = np.arange(15) != 3
    for arr in blocks + fs:
        assert np.isnan(arr[3]).all()
    for i in Y_FEATURES:
        assert np.isnan(fs[i]).all()
    assert np.isfinite(fs[0][valid]).all() and np.isfinite(fs[26][valid]).all()
    coords, labels, _, _ = scatter(day[None], k=1)
    ret = coords[valid, 0]
    np.testing.assert_allclose(fs[0][valid], ret - ret.mean(), rtol=1e-9, atol=1e-15)
    # one theme: no second distance, gaps to the "second" theme are zero, entropy zero
    for i in (24, 25, 23):
        np.testing.assert_array_equal(fs[i][valid], 0.0)
    assert np.isnan(fs[21][valid]).all() and np.isnan(fs[22][valid]).all()
    np.testing.assert_array_equal(blocks[9][valid], 0.0)
    assert np.isfinite(blocks[7][valid, 0]).all() and np.isnan(blocks[7][:, 1:]).all()
    np.testing.assert_array_equal(blocks[8][valid, 0], 1.0)
    # block 4: unnormalised DCT-II (scipy's type 2 without norm is twice it) of the whole-day segment returns
    seg_ret = feats(day, 0, 48, 8)[2][0]
    scipy_fft = pytest.importorskip("scipy.fft")
    ref = scipy_fft.dct(seg_ret, type=2, axis=1)[:, :6] / 2
    np.testing.assert_allclose(blocks[4][valid], ref[valid], rtol=1e-10, atol=1e-15)
    np.testing.assert_array_equal(blocks[6][:, :2], blocks[4][:, :2])
    np.testing.assert_array_equal(blocks[6][:, 2:4], blocks[5][:, :2])
    # hand-checked combinations of the opening and closing quantities
    b10 = blocks[10]
    np.testing.assert_array_equal(fs[26], b10[:, 1] * b10[:, 2])
    np.testing.assert_array_equal(fs[35], b10[:, 2] - b10[:, 0])
    np.testing.assert_array_equal(fs[31], np.where(np.isnan(b10[:, 1]), np.nan, (b10[:, 1] > 0) & (b10[:, 2] < 0)))


def test_short_day_windows_are_the_whole_day():
    x = market(13, n_days=2, n_minutes=25)
    blocks, fs, _, _ = expand(x, k=2)
    v = np.isfinite(fs[0])
    assert v.any()
    # opening and closing windows hold the same minutes, so they cluster alike
    np.testing.assert_array_equal(blocks[10][v, 0], blocks[10][v, 2])
    np.testing.assert_array_equal(fs[35][v], 0.0)
    np.testing.assert_array_equal(blocks[11][v, 4:], 0.0)


@pytest.mark.parametrize(
    "x, kwargs, exc, msg",
    [
        (np.zeros((2, 3, 34)), {"summary_dim": 5}, ValueError,
         "minute_data必须是4维数组 (n_days, n_minutes, n_stocks, n_fields)"),
        (np.zeros((0, 2, 2, 33)), {"summary_dim": 5}, ValueError, "minute_data字段数不足，至少需要34列"),
        (np.zeros((0, 2, 2, 34)), {"summary_dim": 5}, ValueError, "summary_dim必须是3、7或17"),
        (np.zeros((0, 2, 2, 34)), {}, ValueError, "minute_data至少需要1天数据"),
        (np.zeros((1, 2, 2, 34), dtype=np.float32), {}, TypeError, None),
        (np.zeros((1, 2, 2, 34)), {"k": 1.5}, TypeError, None),
    ],
)
def test_expansion_validation(x, kwargs, exc, msg):
    with pytest.raises(exc) as e:
        expand(x, **kwargs)
    if msg is not None:
        assert str(e.value) == msg


@pytest.mark.parametrize("shape", [(1, 0, 4, 34), (2, 5, 0, 34), (1, 3, 2, 34)])
def test_expansion_without_valid_stock(shape):
    blocks, fs, _, _ = expand(np.full(shape, np.nan))
    assert all(np.isnan(a).all() and a.shape[0] == shape[2] for a in blocks + fs)


def test_240_minute_windows_are_first_and_last_30():
    x = market(14, n_days=1, n_minutes=240, n_stocks=12)
    base = expand(x, k=2, summary_dim=3)
    window_outputs = lambda r: r[0][10:] + r[1][26:47]
    changed = x.copy()
    changed[0, 30:210, :, 4:8] *= 1.5          # middle of the day only
    changed[0, 30:210, :, 1] *= 1.002
    mid = expand(changed, k=2, summary_dim=3)
    assert all(np.isfinite(f[0]).all() for f in (base[1], mid[1]))
    for u, v in zip(window_outputs(base), window_outputs(mid)):
        np.testing.assert_array_equal(u, v)
    for minute, field in ((29, 1), (210, 0)):  # last close of the opening, first open of the closing window
        edge = x.copy()
        edge[0, minute, :, field] *= 1.05
        r = expand(edge, k=2, summary_dim=3)
        assert not all(np.array_equal(u, v, equal_nan=True) for u, v in zip(window_outputs(base), window_outputs(r)))


# Optional plain integers take their default only when omitted; None is refused by name, by
# keyword or by position, before any check of the data.
@pytest.mark.parametrize("func, params, param", [
    (expand, ("k", "summary_dim", "n_threads"), "k"),
    (expand, ("k", "summary_dim", "n_threads"), "summary_dim"),
    (expand, ("k", "summary_dim", "n_threads"), "n_threads"),
    (scatter, ("k", "n_threads"), "k"),
    (scatter, ("k", "n_threads"), "n_threads"),
])
def test_optional_integers_refuse_none(func, params, param):
    x = market(3, n_days=1, n_minutes=8, n_stocks=6)
    valid = {"k": 2, "summary_dim": 3, "n_threads": 1}
    for data in (x, np.zeros((2, 2))):
        with pytest.raises(TypeError, match=f"^argument '{param}': "):
            func(data, **{param: None})
    with pytest.raises(TypeError, match=f"^argument '{param}': "):
        func(x, *[None if p == param else valid[p] for p in params])
    func(x, **{p: valid[p] for p in params if p != param})
