"""Integer small-peak features: validation, tick inference, trade alignment, book series, columns."""
import math

import numpy as np
import pytest

import zembra
from integer_small_peaks_ref import features as ref_features
from integer_small_peaks_ref import smooth

FN = zembra.compute_integer_small_peak_features
SEC = 1_000_000_000


def book(n, last, rng, tick=0.01):
    ask_p = last[:, None] + tick * np.arange(1, 11)
    bid_p = last[:, None] - tick * np.arange(0, 10)
    return ask_p, rng.integers(0, 50, (n, 10)) * 100.0, bid_p, rng.integers(0, 50, (n, 10)) * 100.0


def day(n=300, m=3000, seed=0):
    rng = np.random.default_rng(seed)
    mt = np.arange(n, dtype=np.int64) * 3 * SEC
    last = np.round(10 + np.cumsum(rng.integers(-1, 2, n)) * 0.01, 2)
    tt = np.sort(rng.integers(-2 * SEC, n * 3 * SEC, m)).astype(np.int64)
    tp = np.round(10 + rng.integers(-30, 30, m) * 0.01, 2)
    tv = rng.integers(1, 20, m) * 100.0
    tu = tp * tv
    tf = rng.choice([66, 83, 32], m).astype(np.int32)
    return (tt, tp, tv, tu, tf, mt, last, *book(n, last, rng))


def call(args):
    return FN(*args)


def rich_day(seed, n=400, m=4000, tick=0.01, half_ticks=False, narrow=False, zero_prices=False):
    """A day that reaches every branch: peaks and troughs of several ticks, best levels on the wrong
    side with level 2 at the last price, empty levels, NaN and infinite volumes, empty sides, NaN last
    prices, trades before the first snapshot, exactly 3 s and 3 s + 1 ns after one and in longer gaps,
    NaN trade volumes, other flags. With `half_ticks` (and a binary tick) levels also sit at exact
    half-tick distances and a few within the touch tolerance but off the price; `narrow` keeps the
    price range under 15 ticks, so the range steps fall back to two ticks."""
    rng = np.random.default_rng(seed)
    mt = np.cumsum(rng.choice([0, 1, 3, 5], n, p=[0.03, 0.1, 0.8, 0.07]) * SEC).astype(np.int64)
    moves = rng.choice([-3, -2, -1, 0, 1, 2, 3], n, p=[0.08, 0.12, 0.15, 0.3, 0.15, 0.12, 0.08])
    walk = np.cumsum(moves)
    if narrow:
        walk = np.abs((walk + 6) % 24 - 12) - 6  # folded into [-6, 6]
    last = 10 + walk * tick if half_ticks else np.round(10 + walk * tick, 2)
    last[rng.choice(n, 6, replace=False)] = np.nan
    if zero_prices:
        last[[50, 51]] = 0.0  # with no trade there the signed turnover ratio is 0 / 0
    offsets = []
    for _ in range(2):
        off = (np.sort(rng.integers(0, 4, (n, 10)), axis=1) + np.arange(10)).astype(float)
        rows = rng.random(n) < 0.15
        off[rows, 0], off[rows, 1] = -1, 0
        if half_ticks:
            off -= rng.integers(0, 2, (n, 10)) * 0.5
        offsets.append(off)
    ap = last[:, None] + tick * offsets[0]
    bp = last[:, None] - tick * offsets[1]
    if not half_ticks:
        ap, bp = np.round(ap, 2), np.round(bp, 2)
    else:
        close = rng.random(n) < 0.1
        ap[close, 0] = last[close] * (1 + 5e-6)  # touches, though not at the price
        bp[close, 1] = last[close] * (1 - 5e-6)
    av = rng.integers(0, 60, (n, 10)) * 100.0
    bv = rng.integers(0, 60, (n, 10)) * 100.0
    ap[rng.random((n, 10)) < 0.03] = 0.0
    bp[rng.random((n, 10)) < 0.03] = 0.0
    av[rng.random((n, 10)) < 0.02] = np.nan
    bv[rng.random((n, 10)) < 0.02] = np.inf
    av[7, :] = 0.0
    bv[9, :] = np.nan
    tt = rng.integers(-5 * SEC, int(mt[-1]) + 5 * SEC, m)
    long_gap = np.flatnonzero(np.diff(mt) > 3 * SEC)
    tt = np.sort(np.r_[tt, mt[long_gap] + 3 * SEC, mt[long_gap] + 3 * SEC + 1]).astype(np.int64)
    m = len(tt)
    tp = 10 + rng.integers(-30, 30, m) * tick
    tp = tp if half_ticks else np.round(tp, 2)
    tv = rng.integers(1, 40, m) * 100.0
    tu = tp * tv
    tv[rng.choice(m, 3, replace=False)] = np.nan
    tf = rng.choice([66, 83, 32], m, p=[0.45, 0.45, 0.1]).astype(np.int32)
    if zero_prices:
        keep = (tt < mt[50]) | (tt >= mt[52])
        tt, tp, tv, tu, tf = tt[keep], tp[keep], tv[keep], tu[keep], tf[keep]
    return tt, tp, tv, tu, tf, mt, last, ap, av, bp, bv


@pytest.mark.parametrize("seed, options", [(1, {}), (0, {"zero_prices": True}),
                                           (2, {"tick": 1 / 16, "half_ticks": True, "narrow": True})])
def test_every_column_against_reference(seed, options):
    args = rich_day(seed, **options)
    m, names = call(args)
    ref = ref_features(*args)
    wrong = [names[c] for c in range(91) if not np.allclose(m[:, c], ref[:, c], rtol=1e-12, atol=1e-13)]
    assert not wrong, f"columns differing from the reference: {wrong}"


def test_names_and_result_is_finite():
    m, names = call(day())
    assert m.shape == (300, 91) and len(names) == 91 and np.isfinite(m).all()
    assert names[0] == "peak_context_smooth" and names[42] == "trough_depth_gap_smooth"
    assert names[43] == "tick_2_roundness" and names[50] == "tick_2_round_near_event_bias_smooth"
    assert names[75] == "range_8_roundness" and names[90] == "range_6_round_near_event_bias_smooth"


def test_book_and_trade_columns_against_reference():
    args = day(seed=3)
    tt, tp, tv, tu, tf, mt, last, ap, av, bp, bv = args
    av[5, :] = 0.0  # an empty ask side: its ratios NaN (stored 0), max level 1
    ap[7, 4] = 0.0  # a zero price: level out of the distance sums, volume still counted
    m, _ = call(args)
    tick = np.min(np.diff(np.unique(tp)))
    n = len(mt)
    # trade alignment: latest snapshot at or before, at most 3 s old
    sums = np.zeros((n, 6))
    j = 0
    for k in range(len(tt)):
        while j + 1 < n and mt[j + 1] <= tt[k]:
            j += 1
        if mt[j] <= tt[k] and tt[k] - mt[j] <= 3 * SEC:
            sums[j, 0] += tv[k]
            sums[j, 1] += tu[k]
            if tf[k] == 66:
                sums[j, 2:4] += (tv[k], tu[k])
            elif tf[k] == 83:
                sums[j, 4:6] += (tv[k], tu[k])
    buy = (sums[:, 2] + 1000) / (sums[:, 0] + 2000)
    sell = (sums[:, 4] + 1000) / (sums[:, 0] + 2000)
    np.testing.assert_allclose(m[:, 30], smooth(buy), rtol=1e-13)
    np.testing.assert_allclose(m[:, 31], smooth(sell), rtol=1e-13)
    vwap = np.where(sums[:, 0] > 0, sums[:, 1] / np.where(sums[:, 0] > 0, sums[:, 0], 1), last)
    np.testing.assert_allclose(m[:, 34], smooth((vwap - last) / tick), rtol=1e-10, atol=1e-12)
    tot_a, tot_b = av.sum(1), bv.sum(1)
    with np.errstate(invalid="ignore", divide="ignore"):
        near_a = av[:, :3].sum(1) / tot_a
        deep_b = bv[:, 6:].sum(1) / tot_b
        maxr_a = av.max(1) / tot_a
        ap_c = np.where(ap == 0, np.nan, ap)
        d = (ap_c - last[:, None]) / tick
        wd = np.nansum(d * av, 1) / tot_a
        exact = np.where(np.abs(d) <= 0.5, av, 0).sum(1) / tot_a
        touch = np.where((d >= 0) & (d <= 2), av, 0).sum(1) / tot_a
    fix = lambda x: np.where(np.isfinite(x), x, 0.0)
    np.testing.assert_allclose(m[:, 12], fix(near_a), rtol=1e-13)
    np.testing.assert_allclose(m[:, 17], fix(deep_b), rtol=1e-13)
    np.testing.assert_allclose(m[:, 20], fix(maxr_a), rtol=1e-13)
    np.testing.assert_allclose(m[:, 22], fix(wd), rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(m[:, 27], fix(touch), rtol=1e-13)
    np.testing.assert_allclose(m[:, 26], fix(smooth(exact)), rtol=1e-12)
    with np.errstate(invalid="ignore", divide="ignore"):
        imb = (tot_b - tot_a) / (tot_b + tot_a)
    np.testing.assert_allclose(m[:, 25], fix(imb), rtol=1e-13)
    lvl = np.where(av.max(1) > 0, av.argmax(1) + 1, 1) / 10
    np.testing.assert_allclose(m[:, 18], smooth(lvl), rtol=1e-13)
    rd = np.abs(last - np.round(last / (2 * tick)) * (2 * tick))
    np.testing.assert_allclose(m[:, 43], np.exp(-rd / tick), rtol=1e-12)


def test_peak_event_hand_case():
    last = np.array([10.00, 10.01, 10.02, 10.05, 10.02, 10.01, 10.00, 10.00, 10.00, 10.00])
    n = len(last)
    rng = np.random.default_rng(0)
    args = (np.array([0, 1], np.int64), np.array([10.0, 10.01]), np.ones(2), np.ones(2), np.array([66, 83], np.int32),
            np.arange(n, dtype=np.int64) * 3 * SEC, last, *book(n, last, rng))
    m, _ = call(args)
    # row 3 is a small peak: top of its centred window, 5 ticks above the later minimum
    assert m[3, 2] == pytest.approx(0.2) and m[2, 2] == 0 and m[3, 5] == 0
    assert m[3, 3] == pytest.approx(m[2, 3] + 0.2 * (5.0 * 1.0 - m[2, 3]), rel=1e-9)


def test_alignment_edges():
    mt = np.array([0, 10 * SEC, 10 * SEC, 20 * SEC], dtype=np.int64)
    last = np.full(4, 10.0)
    rng = np.random.default_rng(1)
    tt = np.array([-SEC, 3 * SEC, 3 * SEC + 1, 10 * SEC], dtype=np.int64)
    tp = np.array([10.0, 10.01, 10.02, 10.03])
    tv = np.array([500.0, 1000.0, 700.0, 3000.0])
    tf = np.full(4, 66, dtype=np.int32)
    m, _ = FN(tt, tp, tv, tp * tv, tf, mt, last, *book(4, last, rng))
    # snapshot 0 takes only the trade at exactly 3 s; the trade at 10 s goes to the last snapshot of that time
    assert m[0, 30] == pytest.approx((1000 + 1000) / (1000 + 2000))
    raw2 = (3000 + 1000) / (3000 + 2000)
    assert m[1, 30] == pytest.approx(m[0, 30] + 0.2 * (0.5 - m[0, 30]))
    assert m[2, 30] == pytest.approx(m[1, 30] + 0.2 * (raw2 - m[1, 30]))
    # a snapshot without trades (snapshot 3): ratios 0.5 and signed ratios 0 enter the smoothing
    assert m[3, 32] == pytest.approx(m[2, 32] * 0.8, abs=1e-15)


def test_smooth_and_steps_through_columns():
    assert smooth([math.nan, 1, math.nan, 2])[3] == pytest.approx(1 + 0.2 / 0.84)  # the reference's own rule
    # constant last price: the range families equal tick_2
    last = np.full(30, 10.0)
    rng = np.random.default_rng(2)
    args = (np.array([0, 1], np.int64), np.array([10.0, 10.01]), np.ones(2), np.ones(2), np.array([66, 83], np.int32),
            np.arange(30, dtype=np.int64) * SEC, last, *book(30, last, rng))
    m, _ = FN(*args)
    np.testing.assert_array_equal(m[:, 75:83], m[:, 43:51])
    np.testing.assert_array_equal(m[:, 83:91], m[:, 43:51])
    # range 0.37 with tick 0.01: steps 0.05 (range_8) and 0.06 (range_6)
    last = np.linspace(10.0, 10.37, 30)
    last[5] = 10.08  # a multiple of 0.06
    m, _ = FN(args[0], args[1], args[2], args[3], args[4], args[5], last, *book(30, last, rng))
    tick = 10.01 - 10.0
    for col, step in ((75, round(4.625) * tick), (83, round(37 / 6) * tick)):
        rd = np.abs(last - np.round(last / step) * step)
        np.testing.assert_allclose(m[:, col], np.exp(-rd / (0.5 * step)), rtol=1e-12)
    assert m[5, 83] == pytest.approx(1.0)


def test_exact_and_touch_distances():
    last = np.array([10.0])
    d = np.array([0.0, 0.5, 2.0, -0.5, -1.0])
    ask_p = np.zeros((1, 10))
    ask_p[0, :5] = 10.0 + d * 0.25  # a tick of 0.25 keeps every distance exact
    ask_v = np.zeros((1, 10))
    ask_v[0, :5] = [1, 2, 4, 8, 16]
    bid_p, bid_v = np.full((1, 10), 9.99), np.ones((1, 10))
    m, _ = FN(np.array([0, 1], np.int64), np.array([10.0, 10.25]), np.ones(2), np.ones(2), np.array([66, 83], np.int32),
              np.array([0], np.int64), last, ask_p, ask_v, bid_p, bid_v)
    total = 31.0
    assert m[0, 26] == pytest.approx((1 + 2 + 8) / total)  # exact: d = 0, 0.5, -0.5
    assert m[0, 27] == pytest.approx((1 + 2 + 4) / total)  # touch: d = 0, 0.5, 2
    assert m[0, 22] == pytest.approx((0 + 1 + 8 - 4 - 16) / total, rel=1e-9)
    # equal largest volumes on levels 2 and 5 -> level 2
    ask_v[0, :5] = [1, 9, 3, 4, 9]
    m, _ = FN(np.array([0, 1], np.int64), np.array([10.0, 10.01]), np.ones(2), np.ones(2), np.array([66, 83], np.int32),
              np.array([0], np.int64), last, ask_p, ask_v, bid_p, bid_v)
    assert m[0, 18] == pytest.approx(0.2)


def test_validation_order():
    good = day(n=10, m=20)
    tt, tp, tv, tu, tf, mt, last, ap, av, bp, bv = good
    e = lambda a, dt=float: np.zeros(0, dtype=dt)
    with pytest.raises(ValueError, match="^trade 数据不能为空$"):
        FN(e(0, np.int64), e(0), e(0), e(0), e(0, np.int32), e(0, np.int64), e(0), ap, av, bp, bv)
    m, names = FN(tt, tp[:3], tv, tu, tf, e(0, np.int64), last, ap, av, bp, bv)
    assert m.shape == (0, 91) and len(names) == 91
    with pytest.raises(ValueError, match="^trade 输入数组长度不一致$"):
        FN(tt, tp[:3], tv, tu, tf, mt, last, ap, av, bp, bv)
    with pytest.raises(ValueError, match="^market 输入数组长度不一致$"):
        FN(tt, tp, tv, tu, tf, mt, last[:3], ap, av, bp, bv)
    with pytest.raises(ValueError, match=r"^盘口矩阵形状必须是 \(n_snapshots, 10\)$"):
        FN(tt, tp, tv, tu, tf, mt, last, ap[:, :9], av, bp, bv)
    for prices in (np.full(20, 10.0), np.r_[10.0, np.full(19, np.nan)], np.full(20, np.nan)):
        with pytest.raises(ValueError, match="^无法从 trade_price 中推断有效 tick_size$"):
            FN(tt, prices, tv, tu, tf, mt, last, ap, av, bp, bv)
    with pytest.raises(TypeError, match="argument 'trade_flag'"):
        FN(tt, tp, tv, tu, tf.astype(np.int64), mt, last, ap, av, bp, bv)


def test_tick_is_smallest_gap():
    last = np.full(6, 10.02)
    rng = np.random.default_rng(4)
    args = (np.array([0, 1, 2], np.int64), np.array([10.00, 10.02, 10.03]), np.ones(3), np.ones(3),
            np.array([66, 83, 66], np.int32), np.arange(6, dtype=np.int64) * SEC, last, *book(6, last, rng))
    m, _ = FN(*args)
    tick = 10.03 - 10.02
    rd = np.abs(last - np.round(last / (3 * tick)) * (3 * tick))
    np.testing.assert_allclose(m[:, 51], np.exp(-rd / (0.5 * 3 * tick)), rtol=1e-12)
