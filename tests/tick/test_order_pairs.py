"""Order pairs across two days: pairing by id, the 33 pair metrics and the 44 columns with market
measures, against a plain-Python reference and hand-worked days."""
import math

import numpy as np
import pytest

import zembra
from order_pairs_ref import order_pair_metrics as ref_metrics

pm = zembra.calculate_order_pair_metrics
more = zembra.calculate_order_pair_metrics_more

BASE = ["obs_displacement", "turnover_diff", "signed_turnover_diff", "price_ratio_diff", "impact1_diff",
        "impact2_diff", "buy_ratio_stability", "avg_trade_amount_diff", "trade_duration_diff", "shadow_overlap",
        "price_radiation_diff", "counterparty_order_diff", "same_direction_trend_diff",
        "opposite_direction_trend_diff", "buy_order_trend_diff", "sell_order_trend_diff"]
NAMES33 = ["today_order_id"] + BASE + ["abs_" + b for b in BASE]
MARKET = ["market_lz_complexity_diff", "market_fractal_dim_diff", "market_hurst_exp_diff",
          "market_predation_pressure_diff", "market_interval_cv_diff"]
NAMES44 = NAMES33 + MARKET + ["abs_" + m for m in MARKET] + ["trade_count"]


def T(time, price, vol, flag, bid, ask, amount=None):
    """One trade row."""
    return [time, price, vol, price * vol if amount is None else amount, flag, bid, ask]


def day(rows):
    return np.array(rows, dtype=np.float64).reshape(-1, 7)


def synthetic(seed, n, base, spread, flags=(66.0, 83.0), grid=None):
    rng = np.random.default_rng(seed)
    t = rng.uniform(0, 300, n)
    if grid:
        t = np.round(t / grid) * grid  # many equal times
    t = np.sort(t)
    p = 10 + np.cumsum(rng.normal(0, 0.02, n))
    v = rng.integers(1, 50, n).astype(float)
    f = rng.choice(flags, n)
    b = base + rng.integers(-spread, spread, n)
    s = base + rng.integers(-spread, spread, n)
    return np.column_stack([t, p, v, p * v, f, b, s])


def check(today, yesterday, tol=0.001):
    got, names = pm(today, yesterday, tol)
    assert names == NAMES33
    np.testing.assert_allclose(got, ref_metrics(today, yesterday, tol), rtol=1e-9, atol=1e-12, equal_nan=True)
    got44, names44 = more(today, yesterday, tol)
    assert names44 == NAMES44
    np.testing.assert_array_equal(got44[:, :33], got)
    np.testing.assert_allclose(got44, ref_metrics(today, yesterday, tol, more=True), rtol=1e-9, atol=1e-12,
                               equal_nan=True)
    np.testing.assert_array_equal(got[:, 17:], np.abs(got[:, 1:17]))
    np.testing.assert_array_equal(got44[:, 38:43], np.abs(got44[:, 33:38]))
    return got, got44


@pytest.mark.parametrize("seed,n,tol,grid", [
    (1, 400, 0.001, None), (2, 600, 0.0, None), (3, 500, 0.01, 1.0), (4, 300, 0.05, 0.5), (5, 800, 0.002, 5.0)])
def test_random_days_match_reference(seed, n, tol, grid):
    today = synthetic(seed, n, 100_000, 120, grid=grid)
    yesterday = synthetic(seed + 100, n, 100_040, 120, grid=grid)
    got, _ = check(today, yesterday, tol)
    assert len(got) > 10


def test_odd_flags_negative_ids_and_extreme_values_match_reference():
    today = synthetic(7, 300, -5_000, 80, flags=(66.0, 83.0, 0.0, 1e12, np.nan))
    yesterday = synthetic(8, 300, -5_010, 80, flags=(66.0, 83.0, -3.0))
    today[:5, 5] = 1e19           # ids beyond int64: saturate
    today[5:10, 6] = -1e19
    today[10:12, 5] = np.nan      # NaN id -> 0
    yesterday[:3, 6] = np.nan
    yesterday[::7, 2] = 0.0       # zero volumes: infinite vwaps
    check(today, yesterday, 0.01)


def test_nan_times_and_prices_match_reference():
    today = synthetic(9, 300, 2_000, 60)
    yesterday = synthetic(10, 300, 2_000, 60)
    today[[3, 50, 51], 0] = np.nan
    yesterday[[7], 0] = np.nan
    yesterday[[20, 21], 1] = np.nan
    check(today, yesterday, 0.01)


@pytest.mark.parametrize("layout", ["fortran", "strided", "extra_columns"])
def test_layouts_give_the_same_result(layout):
    today = synthetic(11, 300, 1_000, 40)
    yesterday = synthetic(12, 300, 1_000, 40)
    want = pm(today, yesterday, 0.02)[0]
    if layout == "fortran":
        a, b = np.asfortranarray(today), np.asfortranarray(yesterday)
    elif layout == "strided":
        a = np.repeat(today, 2, axis=0)[::2]
        b = np.repeat(yesterday, 2, axis=0)[::2]
    else:
        a = np.hstack([today, np.full((len(today), 3), 7.0)])
        b = np.hstack([yesterday, np.zeros((len(yesterday), 2))])
    np.testing.assert_array_equal(pm(a, b, 0.02)[0], want)
    np.testing.assert_array_equal(more(a, b, 0.02)[0], more(today, yesterday, 0.02)[0])


# ----- aggregation and pairing -----

def ids(res):
    return list(res[:, 0].astype(np.int64))


def test_flags_sides_and_passive_orders():
    # today: 10 buys (flag 66), 20 sells with flag 83, 30 sells with flag 0 (any flag other than 66),
    # 40 first buys then also sells: one buy summary. Counterparties 91..94 are passive.
    today = day([T(0, 10, 1, 66, 10, 91), T(1, 10, 1, 83, 92, 20), T(2, 10, 1, 0, 93, 30),
                 T(3, 10, 1, 66, 40, 94), T(4, 10, 1, 83, 95, 40)])
    buys_y = day([T(0, 10, 1, 66, i, 99) for i in (10, 20, 30, 40, 91, 92)])
    sells_y = day([T(0, 10, 1, 83, 99, i) for i in (10, 20, 30, 40, 91, 92)])
    got, _ = pm(today, buys_y, 0.0)
    assert ids(got) == [10, 40]
    got, _ = pm(today, sells_y, 0.0)
    assert ids(got) == [20, 30]
    got44, _ = more(today, buys_y, 0.0)
    assert list(got44[:, 43]) == [1.0, 2.0]  # 40 holds both trades


def test_is_buy_comes_from_the_first_trade_in_row_order():
    # order 7's first row is a sell trade, though a later row of it (earlier in time) is a buy
    today = day([T(5, 10, 1, 83, 1, 7), T(1, 10, 1, 66, 7, 2)])
    got, _ = pm(today, day([T(0, 10, 1, 83, 4, 7)]), 0.0)
    assert ids(got) == [7]
    assert pm(today, day([T(0, 10, 1, 66, 7, 4)]), 0.0)[0].shape == (0, 33)


@pytest.mark.parametrize("today_id,yesterday_ids,tol,want", [
    (1000, [1000, 1001], 0.0, 1000),      # tolerance 0: the identical id only
    (1000, [1001], 0.0, None),
    (1000, [990, 1010], 0.01, 990),        # equal distances: the smaller id
    (1000, [989, 1011], 0.01, None),       # outside [lo, hi]
    (1000, [1010, 995], 0.01, 995),        # nearest
    (-1000, [-1000, -999], 0.01, None),    # negative id, positive tolerance: lo > hi
    (-1000, [-1000], 0.0, -1000),
])
def test_pairing_by_id(today_id, yesterday_ids, tol, want):
    today = day([T(0, 10, 1, 66, today_id, 1)])
    # yesterday's orders carry their id as their amount, so turnover_diff names the chosen one
    yesterday = day([T(0, 10, 1, 66, y, 1, amount=y) for y in yesterday_ids])
    got, _ = pm(today, yesterday, tol)
    if want is None:
        assert got.shape == (0, 33)
    else:
        assert ids(got) == [today_id]
        assert got[0, 2] == want - 10.0


def test_two_today_ids_on_one_yesterday_id_and_block_order():
    today = day([T(0, 10, 1, 83, 1, 2002), T(0, 10, 1, 66, 1001, 1), T(0, 10, 1, 66, 999, 1),
                 T(0, 10, 1, 83, 1, 1998)])
    yesterday = day([T(0, 10, 1, 66, 1000, 1), T(0, 10, 1, 83, 1, 2000)])
    got, _ = pm(today, yesterday, 0.01)
    assert ids(got) == [999, 1001, 1998, 2002]  # buy block first, each block by ascending id


def test_empty_yesterday_side_gives_no_pairs_for_it():
    today = day([T(0, 10, 1, 66, 100, 1), T(1, 10, 1, 83, 2, 200)])
    got, _ = pm(today, day([T(0, 10, 1, 66, 100, 5)]), 0.0)
    assert ids(got) == [100]


def test_touching_spans_and_the_backward_walk_stop():
    # today: A [0,5] and B [5,9] touch; C [0,100] is long, D [1,2] ends before E [5,6] starts,
    # so E's backward walk stops at D and never reaches C.
    today = day([T(0, 10, 1, 66, 1, 0), T(5, 10, 1, 66, 1, 0), T(5, 10, 1, 66, 2, 0), T(9, 10, 1, 66, 2, 0)])
    yesterday = today.copy()
    got, _ = pm(today, yesterday, 0.0)
    np.testing.assert_array_equal(got[:, 10], [1.0, 1.0])  # {2} vs {2}, {1} vs {1}

    walk = day([T(0, 10, 1, 83, 0, 100), T(100, 10, 1, 83, 0, 100), T(1, 10, 1, 83, 0, 200),
                T(2, 10, 1, 83, 0, 200), T(5, 10, 1, 83, 0, 300), T(6, 10, 1, 83, 0, 300)])
    # yesterday only C and E: E's set is {C}
    yest = day([T(0, 10, 1, 83, 0, 100), T(100, 10, 1, 83, 0, 100), T(5, 10, 1, 83, 0, 300),
                T(6, 10, 1, 83, 0, 300)])
    got, _ = pm(walk, yest, 0.0)
    row = dict(zip(ids(got), got[:, 10]))
    assert row[300] == 0.0      # today {D} against yesterday {C}
    assert row[100] == 0.5      # today {D, E} against yesterday {E}


def test_equal_times_keep_row_order():
    # two trades at t=5 after order 1: the later row is the window's last trade and sets the sign
    up_last = day([T(0, 10, 1, 66, 1, 9), T(5, 9, 1, 83, 8, 2), T(5, 11, 1, 83, 8, 3)])
    down_last = day([T(0, 10, 1, 66, 1, 9), T(5, 11, 1, 83, 8, 3), T(5, 9, 1, 83, 8, 2)])
    flat = day([T(0, 10, 1, 66, 1, 9)])
    assert pm(flat, up_last, 0.0)[0][0, 5] == pytest.approx(0.1)
    assert pm(flat, down_last, 0.0)[0][0, 5] == pytest.approx(-0.1)


# ----- pair metrics by hand -----

def test_hand_worked_pair():
    # today: order 1000 alone, trades at 0 and 4: no later trade, empty before-window
    today = day([T(0, 10, 100, 66, 1000, 1), T(4, 10, 100, 66, 1000, 3)])
    # yesterday: order 1000 at 0 and 1 (vwap 10), then sell order 5000 trades at 5 (11) and 8 (9)
    yesterday = day([T(0, 10, 100, 66, 1000, 1), T(1, 10, 100, 66, 1000, 5), T(5, 11, 10, 83, 7, 5000),
                     T(8, 9, 10, 83, 7, 5000)])
    got, _ = pm(today, yesterday, 0.0)
    r = dict(zip(NAMES33, got[0]))
    assert r["today_order_id"] == 1000
    assert r["obs_displacement"] == pytest.approx(0.5 / 8 - 0.5)  # y mid 0.5 over [0, 8]; t mid 2 over [0, 4]
    assert r["turnover_diff"] == 0.0
    assert r["impact1_diff"] == pytest.approx(-0.1)   # M = 0.1, last price 9 <= vwap 10
    assert r["impact2_diff"] == pytest.approx(-0.1)   # nearest to 11 is the trade at 8
    assert r["buy_ratio_stability"] == 0.0            # 0.5 on both days
    assert r["trade_duration_diff"] == -3.0
    assert r["shadow_overlap"] == 0.0                 # both sets empty
    assert r["price_radiation_diff"] == pytest.approx(1.0)  # (11 - 9) / 2; today's range is 0
    assert r["counterparty_order_diff"] == 1.0        # mean of 1, 5 minus mean of 1, 3
    for name in BASE[12:]:
        assert r[name] == 0.0                         # sell ids all 5000; no buy trades after


def test_impact2_uses_the_first_trade_beyond_twenty():
    flat = day([T(0, 10, 1, 66, 1, 9)])
    far = day([T(0, 10, 1, 66, 1, 9), T(30, 12, 1, 83, 8, 2), T(31, 13, 1, 83, 8, 2)])
    assert pm(flat, far, 0.0)[0][0, 6] == pytest.approx(0.2)


def test_buy_ratio_and_trend_from_known_windows():
    # yesterday's order 50 starts at 10; before it, buy 300 and sell 100: ratio 0.75. After its end
    # at 10, buy orders 60, 70, 80 trade rising: trend 1 on the buy side.
    yesterday = day([T(2, 10, 1, 66, 20, 1, amount=300), T(3, 10, 1, 83, 1, 30, amount=100),
                     T(10, 10, 1, 83, 1, 50), T(11, 10, 1, 66, 60, 2), T(12, 10, 1, 66, 70, 2),
                     T(13, 10, 1, 66, 80, 2)])
    today = day([T(0, 10, 1, 83, 1, 50)])
    r = dict(zip(NAMES33, pm(today, yesterday, 0.0)[0][0]))
    assert r["buy_ratio_stability"] == pytest.approx(0.25)
    assert r["buy_order_trend_diff"] == pytest.approx(1.0)
    assert r["opposite_direction_trend_diff"] == pytest.approx(1.0)
    assert r["same_direction_trend_diff"] == 0.0


def test_counterparty_sum_wraps():
    # two counterparties saturate to the int64 maximum: the sum wraps to -2, the mean is -1
    today = day([T(0, 10, 1, 66, 5, 0)])
    yesterday = day([T(0, 10, 1, 66, 5, 1e19), T(1, 10, 1, 66, 5, 1e19)])
    assert pm(today, yesterday, 0.0)[0][0, 12] == -1.0


# ----- market measures -----

def measured(before_rows, at, extra=()):
    """Market columns for a yesterday order 1000 trading at `at` after `before_rows`; today's
    order 1000 trades alone, so its measures are the empty-window values (0, 0, 0.5, 0.5, 0)."""
    today = day([T(0, 10, 1, 66, 1000, 1)])
    yesterday = day(list(before_rows) + [T(at, 10, 1, 66, 1000, 1)] + list(extra))
    got, _ = more(today, yesterday, 0.0)
    assert got.shape == (1, 44)
    return got[0, 33:38] + np.array([0.0, 0.0, 0.5, 0.5, 0.0])


def test_lz_three_rising_trades():
    rows = [T(i, 1 + i, 1 + i, 83, 1, 5000 + i) for i in range(3)]
    assert measured(rows, 3)[0] == 1.0


def test_fractal_five_trades_at_one_price():
    rows = [T(i, 10, 1, 83, 1, 5000 + i) for i in range(5)]
    L = np.arange(2, 9)
    want = np.polyfit(np.log(L), np.log([3, 4, 5, 5, 5, 5, 5]), 1)[0]
    got = measured(rows, 5)[1]
    assert got == pytest.approx(want, rel=1e-12)
    assert got == pytest.approx(0.3523, abs=1e-4)


def test_only_the_last_hundred_trades_count():
    rows = [T(i, 10, 1, 66, 5000 + i, 1) for i in range(50)] + [T(50 + i, 10, 1, 83, 1, 6000 + i) for i in range(100)]
    assert measured(rows, 200)[3] == 0.0


def test_trades_at_the_order_time_and_window_edges():
    # trades at exactly t are outside the backward window: two sells, one buy before 5 give 1/3
    rows = [T(0, 10, 1, 83, 1, 5000), T(1, 10, 1, 83, 1, 5001), T(2, 10, 1, 66, 5002, 1)]
    at_t = [T(5, 10, 1, 66, 5003, 1), T(5, 10, 1, 66, 5004, 1)]
    assert measured(rows + at_t, 5)[3] == pytest.approx(1 / 3)
    # trades at exactly t + 10 are inside the forward window: nine inside plus one at 15 make ten
    fwd = [T(6 + i, 10 + (i % 3) * 0.1, 1, 83, 1, 7000 + i) for i in range(9)]
    inside = measured(rows, 5, fwd + [T(15, 10.5, 1, 83, 1, 7100)])[2]
    today = day([T(0, 10, 1, 66, 1000, 1)])
    yesterday = day(rows + [T(5, 10, 1, 66, 1000, 1)] + fwd + [T(15, 10.5, 1, 83, 1, 7100)])
    assert inside == pytest.approx(ref_metrics(today, yesterday, 0.0, more=True)[0, 35] + 0.5, rel=1e-12)
    assert inside != 0.5
    assert measured(rows, 5, fwd + [T(15.001, 10.5, 1, 83, 1, 7100)])[2] == 0.5


@pytest.mark.parametrize("rows,at,index,want", [
    ([T(i, 10, 1, 83, 1, 5000 + i) for i in range(5)], 5, 3, 0.0),          # all sells
    ([T(i, 10, 1, 83, 1, 5000 + i, amount=0) for i in range(5)], 5, 3, 0.5),  # zero amounts
    ([T(2, 10, 1, 83, 1, 5000 + i) for i in range(3)], 3, 4, 0.0),            # one common time
    ([T(i + 1, 10, 1, 83, 1, 5000 + i) for i in range(10)], 0, 2, 0.5),        # flat forward window
    ([T(i + 1, 10, 1, 83, 1, 5000 + i) for i in range(10)], 0, 0, 0.0),        # nothing before
])
def test_degenerate_windows(rows, at, index, want):
    assert measured(rows, at)[index] == want


def test_nan_order_time_gives_empty_windows():
    rows = [T(i, 10 + i % 2, 1, 83, 1, 5000 + i) for i in range(20)]
    today = day([T(np.nan, 10, 1, 66, 1000, 1)] + rows)
    yesterday = day([T(0, 10, 1, 66, 1000, 1)])
    got, _ = more(today, yesterday, 0.0)
    row = dict(zip(NAMES44, got[0]))
    # yesterday's order has empty windows too: every market difference is 0
    assert [row[m] for m in MARKET] == [0.0] * 5
    assert row["trade_count"] == 1.0


# ----- arguments -----

@pytest.mark.parametrize("f,cols", [(pm, 33), (more, 44)])
def test_empty_days_and_errors(f, cols):
    good = synthetic(1, 50, 100, 10)
    for a, b in [(good[:0], good), (good, good[:0]), (np.zeros((0, 7)), np.zeros((0, 9)))]:
        m, names = f(a, b)
        assert m.shape == (0, cols) and m.dtype == np.float64 and len(names) == cols
    with pytest.raises(ValueError, match="^today_trades 至少需要7列$"):
        f(good[:, :6], good)
    with pytest.raises(ValueError, match="^yesterday_trades 至少需要7列$"):
        f(good, np.zeros((0, 3)))
    with pytest.raises(TypeError, match="today_trades"):
        f(good.astype(np.float32), good)
    with pytest.raises(TypeError, match="yesterday_trades"):
        f(good, good[:, 0])
    with pytest.raises(TypeError, match="tolerance"):
        f(good, good, None)
    with pytest.raises(TypeError, match="tolerance"):
        f(good, good, tolerance="x")
    assert np.array_equal(f(good, good, 1)[0], f(good, good, tolerance=1.0)[0])
    assert np.array_equal(f(today_trades=good, yesterday_trades=good)[0], f(good, good, 0.001)[0])


def test_docstrings():
    assert pm.__doc__.startswith("计算订单配对指标\n\n")
    assert more.__doc__.startswith("计算更多指标的订单配对函数\n\n")
    assert pm.__text_signature__ == "(today_trades, yesterday_trades, tolerance=...)"
    assert more.__text_signature__ == "(today_trades, yesterday_trades, tolerance=...)"
