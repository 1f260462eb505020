"""Price-cycle features: book merge, price grids, crossings, B segments and their summaries."""
import math

import numpy as np
import pytest

import zembra

FN = zembra.compute_price_cycle_features_b_segments_enhanced
KEYS = ["prices", "buy_feature_names", "sell_feature_names", "buy_features", "sell_features", "buy_segment_counts",
        "sell_segment_counts"]


def i64(x):
    return np.asarray(x, dtype=np.int64)


def f64(x):
    return np.asarray(x, dtype=float)


def i32(x):
    return np.asarray(x, dtype=np.int32)


def call(trades, book=None, tick=0.01, drop=0.05, rise=0.05, use_trades=False, grid=None, side=None):
    t, p, v, f = trades
    if book is None:
        book = ([], [], [], [], [], [], [], [])
    at, ap, av, an, bt, bp, bv, bn = book
    return FN(i64(t), f64(p), f64(v), i32(f), i64(at), i64(bt), f64(bp), f64(bv), i32(bn), f64(ap), f64(av), i32(an),
              tick, drop, rise, use_trades, None if grid is None else f64(grid), side)


def feature(res, side, name, stat, row=0):
    names = res[f"{side}_feature_names"]
    return res[f"{side}_features"][row, names.index(name + "_" + stat)]


def test_names_and_keys():
    res = call(([0, 1], [10.0, 10.0], [1.0, 1.0], [66, 83]), grid=[10.0])
    assert list(res) == KEYS
    buy, sell = res["buy_feature_names"], res["sell_feature_names"]
    assert len(buy) == len(sell) == 138
    assert buy[:3] == ["duration_ms_mean", "duration_ms_cv", "duration_ms_max"] and buy[-1] == "total_return_bp_autocorr"
    assert all("bid_depth" in n for n in buy[78:96]) and all("ask_depth" in n for n in sell[78:96])
    assert [a for i, a in enumerate(buy) if not 78 <= i < 96] == [a for i, a in enumerate(sell) if not 78 <= i < 96]


def test_empty_grid():
    res = call(([0], [10.0], [1.0], [66]), grid=[])
    assert res["prices"].shape == (0,) and res["buy_features"].shape == (0, 138) and res["sell_segment_counts"].shape == (0,)


@pytest.mark.parametrize(
    "prices, drop, events",
    [
        ([10.0, 9.9, 10.0, 9.9], 0.05, 2),   # two falling events, one buy segment
        ([10.0, 9.9, 10.0, 9.9], 0.2, 0),    # below the threshold: no event
        ([10.0, 9.99, 9.9, 10.0, 9.9], 0.05, 1),  # the dip's first trade does not reach the threshold
        ([10.0, 9.9, 10.0, 9.9, 10.0, 9.9], 0.05, 3),
    ],
)
def test_falling_crossings(prices, drop, events):
    n = len(prices)
    res = call((np.arange(n) * 1_000_000, prices, np.ones(n), [83] * n), grid=[10.0], drop=drop)
    segments = max(events - 1, 0)
    assert res["buy_segment_counts"][0] == segments
    assert np.isnan(res["buy_features"][0]).all() == (segments == 0)


def test_buy_segment_features_and_book():
    # trades: falling crossings at rows 1 and 3; the segment holds rows 1..3
    t = [0, 10_000_000, 20_000_000, 30_000_000]
    p = [10.0, 9.9, 10.0, 9.9]
    v = [100.0, 200.0, 300.0, 400.0]
    f = [66, 83, 66, 83]
    # book: one snapshot before t0 with both sides, one inside the segment with asks only, one at t1 with bids
    at, ap, av, an = [5_000_000, 15_000_000], [10.01, 10.02], [7.0, 8.0], [1, 1]
    bt, bp, bv, bn = [5_000_000, 30_000_000, 30_000_000], [10.0, 9.99, 10.0], [50.0, 60.0, 70.0], [1, 1, 2]
    res = call((t, p, v, f), book=(at, ap, av, an, bt, bp, bv, bn), grid=[10.0])
    assert res["buy_segment_counts"][0] == 1 and res["sell_segment_counts"][0] == 0
    g = lambda name: feature(res, "buy", name, "mean")
    assert g("duration_ms") == 20.0 and g("time_between_ms") == 20.0 and g("trades_between") == 2
    assert g("total_volume") == 900 and g("trade_count") == 3
    assert g("vwap") == pytest.approx((9.9 * 200 + 10.0 * 300 + 9.9 * 400) / 900)
    assert g("min_price") == 9.9 and g("max_price") == 10.0
    assert g("buy_ratio") == pytest.approx(300 / 900) and g("sell_ratio") == pytest.approx(600 / 900)
    # start snapshot (5 ms): bid 10.0, ask 10.01; end snapshot (30 ms) has bids only -> no end quote
    assert g("start_spread") == pytest.approx(0.01)
    assert math.isnan(g("spread_change")) and math.isnan(g("mid_return_bp")) and math.isnan(g("end_distance_to_level"))
    assert g("start_distance_to_level") == pytest.approx(0.005)
    # depth snapshots in [10 ms, 30 ms]: the ask-only one gives nothing, the 30 ms one gives its 10.0 bid level (70)
    assert g("avg_bid_depth") == 70 and g("max_bid_depth") == 70 and g("min_bid_depth") == 70
    assert g("vol_at_level") == 300 and g("count_at_level") == 1
    assert g("start_price") == 9.9 and g("end_price") == 9.9 and g("total_return_bp") == 0
    assert math.isnan(feature(res, "buy", "duration_ms", "cv"))
    # side selection: "sell" leaves buy rows NaN but keeps the counts; other strings select both
    sell_only = call((t, p, v, f), book=(at, ap, av, an, bt, bp, bv, bn), grid=[10.0], side="sell")
    assert np.isnan(sell_only["buy_features"]).all() and sell_only["buy_segment_counts"][0] == 1
    for s in ("Buy", "", "both"):
        np.testing.assert_array_equal(call((t, p, v, f), book=(at, ap, av, an, bt, bp, bv, bn), grid=[10.0],
                                           side=s)["buy_features"], res["buy_features"])


def test_zero_volume_segment_and_no_snapshot():
    t = [0, 10, 20, 30]
    res = call((t, [10.0, 9.9, 10.0, 9.9], [0.0] * 4, [66] * 4), grid=[10.0])
    g = lambda name: feature(res, "buy", name, "mean")
    assert g("total_volume") == 0 and math.isnan(g("vwap")) and math.isnan(g("buy_ratio"))
    assert math.isnan(g("start_spread")) and g("avg_bid_depth") == 0 and g("max_bid_depth") == 0


def test_statistics_of_sequences():
    # falling crossings at 1, 3, 6 and 10 ms: three buy segments of 2, 3 and 4 ms
    prices = [10.0, 9.9, 10.0, 9.9, 10.0, 9.9, 10.0, 9.9]
    stamps = [0, 1_000_000, 1_500_000, 3_000_000, 3_500_000, 6_000_000, 6_500_000, 6_000_000 + 3_000_000 + 1_000_000]
    res = call((stamps, prices, np.ones(8), [83] * 8), grid=[10.0])
    assert res["buy_segment_counts"][0] == 3
    stats = [feature(res, "buy", "duration_ms", s) for s in ("mean", "cv", "max", "corr_seq", "abs_corr_seq", "autocorr")]
    np.testing.assert_allclose(stats, [3.0, 1 / 3, 4.0, 1.0, 1.0, 1.0], rtol=1e-12)


def test_aggregate_with_nan_values():
    # start_spread over three segments: 5, NaN, 5 (the middle start has no two-sided snapshot)
    prices = [10.0, 9.9, 10.0, 9.9, 10.0, 9.9, 10.0, 9.9]
    stamps = [0, 10, 20, 30, 40, 50, 60, 70]
    at, ap, av, an = [5, 45], [10.05, 10.05], [1.0, 1.0], [1, 1]
    bt, bp, bv, bn = [5, 25, 45], [5.05, 9.0, 5.05], [1.0, 1.0, 1.0], [1, 1, 1]
    res = call((stamps, prices, np.ones(8), [83] * 8), book=(at, ap, av, an, bt, bp, bv, bn), grid=[10.0])
    assert res["buy_segment_counts"][0] == 3
    stats = [feature(res, "buy", "start_spread", s) for s in ("mean", "cv", "max", "corr_seq", "abs_corr_seq", "autocorr")]
    assert stats[0] == pytest.approx(5.0) and stats[1] == 0 and stats[2] == pytest.approx(5.0)
    assert all(math.isnan(x) for x in stats[3:])


def test_merge_and_grids_through_the_function():
    # An explicit grid is used unchanged.
    res = call(([0], [10.0], [1.0], [66]), grid=[10.05, 10.0, 10.05])
    np.testing.assert_array_equal(res["prices"], [10.05, 10.0, 10.05])
    trades = ([0, 1, 2], [10.004, 10.006, 10.01], [1.0] * 3, [66] * 3)
    np.testing.assert_allclose(call(trades, use_trades=True)["prices"], [10.0, 10.01])
    np.testing.assert_allclose(call(([0], [10.004], [1.0], [66]), use_trades=True)["prices"], [10.0])
    np.testing.assert_array_equal(call(([0, 1, 2], [1.0, 1.0, 2.0], [1.0] * 3, [66] * 3), tick=0, use_trades=True)["prices"],
                                  [1.0, 2.0])
    nan_trades = ([0, 1, 2], [np.nan, 10.02, 10.0], [1.0] * 3, [66] * 3)
    np.testing.assert_allclose(call(nan_trades, use_trades=True)["prices"], [10.0, 10.02])
    np.testing.assert_allclose(call(([0, 1], [10.03, 10.07], [1.0] * 2, [66] * 2), tick=0.05)["prices"], [10.0, 10.05])
    for tick in (0.0, -0.01, float("nan")):
        assert call(([0, 1], [10.03, 10.07], [1.0] * 2, [66] * 2), tick=tick)["prices"].shape == (0,)
    assert call(([0, 1], [np.nan, np.nan], [1.0] * 2, [66] * 2))["prices"].shape == (0,)
    assert call(([], [], [], []))["prices"].shape == (0,)
    with pytest.raises(ValueError, match="1000000"):
        call(([0, 1], [0.0, 100.0], [1.0] * 2, [66] * 2), tick=1e-5)
    with pytest.raises(ValueError, match="不再变化"):
        call(([0, 1], [1e17, 1e17 + 1e6], [1.0] * 2, [66] * 2), tick=1e-3)


def test_book_merge_order():
    # ask rows 1, 1, 3 and bid rows 1, 2: snapshots at 1 (two asks, one bid), 2 (bid only), 3 (ask only).
    # Levels of one time are ordered by number (3, 1, 2 -> 1, 2, 3); the bid1 found first is the level numbered 1.
    trades = ([0, 10, 20, 30], [10.0, 9.9, 10.0, 9.9], [1.0] * 4, [83] * 4)
    book = ([1, 1, 1], [10.03, 10.01, 10.02], [1.0, 1.0, 1.0], [3, 1, 2], [1], [9.99], [1.0], [1])
    res = call(trades, book=book, grid=[10.0])
    # start snapshot of the segment (10..30): the one at time 1 with ask1 10.01 and bid1 9.99
    assert feature(res, "buy", "start_spread", "mean") == pytest.approx(0.02)


def test_errors_in_order():
    good = ([0, 1], [10.0, 10.0], [1.0, 1.0], [66, 66])
    with pytest.raises(ValueError, match="^trade arrays length mismatch$"):
        call(([0, 1], [10.0], [1.0, 1.0], [66, 66]), book=([1], [1.0, 2.0], [1.0], [1], [], [], [], []))
    with pytest.raises(ValueError, match="^snapshot arrays length mismatch$"):
        call(good, book=([1], [1.0, 2.0], [1.0], [1], [], [], [], []))
    with pytest.raises(ValueError, match="^snapshot arrays length mismatch$"):
        call(good, book=([], [], [], [], [1], [1.0], [1.0], [1, 1]))
    call(good, book=([1, 2], [1.0, 2.0], [1.0, 1.0], [1, 1], [1], [1.0], [1.0], [1]), grid=[10.0])
    strided = np.zeros(4)[::2]
    args = [i64([0, 1]), strided, f64([1, 1]), i32([66, 66]), i64([]), i64([]), f64([]), f64([]), i32([]), f64([]),
            f64([]), i32([]), 0.01, 0.05, 0.05, False]
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        FN(*args)
    args[1] = f64([10.0, 10.0])
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):  # the grid's own check
        FN(*args, np.zeros(4)[::2])
    with pytest.raises(TypeError, match="argument 'use_trade_prices_as_grid'"):
        FN(*args[:15], 1)
    with pytest.raises(TypeError, match="argument 'price_grid_opt'"):
        FN(*args[:15], False, [10.0])
    with pytest.raises(TypeError, match="argument 'side'"):
        FN(*args[:15], False, None, 3)
