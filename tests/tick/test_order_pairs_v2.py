"""Direction-free order pairs (every trade counted for both of its orders, one pairing over all
ids), the cached twin, and the whole-series Hurst exponent and box-counting dimension."""
import math

import numpy as np
import pytest

import zembra
from memory_child import call_under_limit, size_pattern
from order_pairs_ref import box_count as ref_box_count
from order_pairs_ref import hurst_series as ref_hurst
from order_pairs_ref import order_pair_metrics as ref_metrics
from test_order_pairs import NAMES44, MARKET, T, day, synthetic

v2 = zembra.calculate_order_pair_metrics_more_v2
fast = zembra.calculate_order_pair_metrics_more_v2_faster
hurst = zembra.hurst_exponent_rs
boxcount = zembra.fractal_dimension_boxcount
V2S = [v2, fast]


def ids(res):
    return list(res[:, 0].astype(np.int64))


def check(today, yesterday, tol=0.001):
    got, names = v2(today, yesterday, tol)
    assert names == NAMES44
    twin, names2 = fast(today, yesterday, tol)
    assert names2 == NAMES44
    # bit for bit, NaN positions included
    assert got.shape == twin.shape
    assert np.array_equal(got.view(np.uint64), twin.view(np.uint64))
    np.testing.assert_allclose(got, ref_metrics(today, yesterday, tol, direction_free=True), rtol=1e-9,
                               atol=1e-12, equal_nan=True)
    np.testing.assert_array_equal(got[:, 17:33], np.abs(got[:, 1:17]))
    np.testing.assert_array_equal(got[:, 38:43], np.abs(got[:, 33:38]))
    return got


@pytest.mark.parametrize("seed,n,tol,grid,flags", [
    (1, 400, 0.001, None, (66.0, 83.0)), (2, 500, 0.0, None, (66.0, 83.0)), (3, 400, 0.01, 1.0, (66.0, 83.0)),
    (4, 300, 0.05, 0.5, (66.0, 83.0, 0.0)), (5, 600, 0.002, 5.0, (66.0, 83.0, np.nan))])
def test_random_days_match_reference_and_twin(seed, n, tol, grid, flags):
    today = synthetic(seed, n, 100_000, 120, flags=flags, grid=grid)
    yesterday = synthetic(seed + 100, n, 100_040, 120, flags=flags, grid=grid)
    got = check(today, yesterday, tol)
    assert len(got) > 10
    assert ids(got) == sorted(ids(got))


def test_odd_values_match_reference_and_twin():
    today = synthetic(7, 300, -5_000, 80, flags=(66.0, 83.0, 1e12))
    yesterday = synthetic(8, 300, -5_010, 80)
    today[:4, 5] = 1e19            # saturating ids
    today[10:12, 6] = np.nan       # NaN id -> order 0, an ordinary id
    today[[3, 40], 0] = np.nan     # NaN times
    yesterday[[20, 21], 1] = np.nan
    yesterday[::7, 2] = 0.0        # zero volumes
    today[50:55, 6] = today[50:55, 5]  # self trades
    check(today, yesterday, 0.01)


@pytest.mark.parametrize("flag,is_buy", [(66, True), (83, False), (0, True)])
def test_single_trade_gives_both_orders_with_one_side(flag, is_buy):
    today = day([T(0, 10, 2, flag, 7, 9)])
    # yesterday holds 7 and 9 too; the signed turnover difference shows the side each one took
    yesterday = day([T(0, 10, 2, 66, 7, 9)])
    for f in V2S:
        got, _ = f(today, yesterday, 0.0)
        assert ids(got) == [7, 9]
        assert list(got[:, 43]) == [1.0, 1.0]
        row = dict(zip(NAMES44, got[0]))
        # yesterday both sides are buys: signed turnover 20 - (+-20)
        assert row["signed_turnover_diff"] == (0.0 if is_buy else 40.0)
    check(today, yesterday, 0.0)


def test_passive_order_is_paired_and_self_trade_counts_twice():
    # 500 is only ever the passive side; 600 trades with itself
    today = day([T(0, 10, 1, 66, 100, 500), T(1, 10, 1, 83, 500, 200), T(2, 10, 1, 66, 600, 600)])
    yesterday = day([T(0, 10, 1, 66, 500, 300), T(1, 10, 1, 66, 600, 301)])
    for f in V2S:
        got, _ = f(today, yesterday, 0.0)
        assert ids(got) == [500, 600]
        assert list(got[:, 43]) == [2.0, 2.0]
    check(today, yesterday, 0.0)


def test_pairing_over_all_ids_with_tolerance():
    today = day([T(0, 10, 1, 66, 1000, 5000)])
    yesterday = day([T(0, 10, 1, 83, 995, 1005)])
    for f in V2S:
        got, _ = f(today, yesterday, 0.01)
        assert got.shape == (1, 44)
        assert ids(got) == [1000]
    check(today, yesterday, 0.01)  # 995 and 1005 lie at distance 5: the smaller wins
    # 1000 * 1.001 truncates to 1000, so 1001 is no candidate
    y2 = day([T(0, 10, 1, 66, 1001, 2_000_000)])
    for f in V2S:
        assert f(day([T(0, 10, 1, 66, 1000, 7)]), y2, 0.001)[0].shape == (0, 44)


def test_rows_sorted_by_today_id_whatever_the_row_order():
    today = synthetic(21, 200, 10_000, 60)
    yesterday = synthetic(22, 200, 10_000, 60)
    got = v2(today, yesterday, 0.001)[0]
    perm = np.random.default_rng(0).permutation(len(today))
    shuffled = v2(today[perm], yesterday, 0.001)[0]
    assert ids(got) == sorted(ids(got)) == ids(shuffled)
    assert len(set(ids(got))) == len(got)


def test_no_pair_and_empty_days():
    good = synthetic(1, 50, 100, 10)
    far = synthetic(2, 50, 10_000_000, 10)
    for f in V2S:
        for a, b in [(good, far), (good[:0], good), (good, good[:0])]:
            m, names = f(a, b)
            assert m.shape == (0, 44) and m.dtype == np.float64 and names == NAMES44


def test_order_starting_the_day_has_empty_backward_window():
    rows = [T(i, 10 + i % 3, 1 + i % 2, 66, 1000, 2000 + i) for i in range(30)]
    today = day(rows)
    yesterday = day([T(i, 10 + i % 2, 1, 83, 5000 + i, 1000) for i in range(30)])
    for f in V2S:
        got, _ = f(today, yesterday, 0.0)
        row = dict(zip(NAMES44, got[ids(got).index(1000)]))
        # both orders start their day: LZ, fractal, predation and interval differences are 0
        for m in ["market_lz_complexity_diff", "market_fractal_dim_diff", "market_predation_pressure_diff",
                  "market_interval_cv_diff"]:
            assert row[m] == 0.0
    check(today, yesterday, 0.0)


@pytest.mark.parametrize("f", V2S)
def test_errors(f):
    good = synthetic(1, 50, 100, 10)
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
    assert np.array_equal(f(today_trades=good, yesterday_trades=good)[0], f(good, good, 0.001)[0])
    assert f.__text_signature__ == "(today_trades, yesterday_trades, tolerance=...)"


def test_docstrings():
    assert v2.__doc__.startswith("计算订单配对指标（V2版本：不区分买卖方向）\n\n")
    assert fast.__doc__.startswith("计算订单配对指标（V2优化版本）\n通过预计算市场指标来加速\n\n")
    assert hurst.__text_signature__ == "(prices)"
    assert boxcount.__text_signature__ == "(prices, times, levels=...)"
    assert hurst.__doc__.strip().startswith("独立计算价格序列的Hurst指数（R/S分析）\n\nH < 0.5")
    assert "表示被占用的格子占总格子的比例\n" in boxcount.__doc__


# ----- whole-series measures -----

def walk(seed, n):
    rng = np.random.default_rng(seed)
    return 100 * np.exp(np.cumsum(rng.normal(0, 0.01, n)))


@pytest.mark.parametrize("prices,want", [
    (np.arange(1, 11.0), 0.5),                       # ten prices
    (np.linspace(-5, 5, 10), 0.5),
    (2.0 ** np.arange(11), 0.5),                     # constant log return
    (np.r_[1, 2, 0, 3, 4, 5, 6, 7, 8, 9, 10.0], math.nan),
    (np.r_[1, 2, np.nan, 3, 4, 5, 6, 7, 8, 9, 10.0], math.nan),
    (np.r_[1, 2, -3, 3, 4, 5, 6, 7, 8, 9, 10.0], math.nan),
])
def test_hurst_fixed_values(prices, want):
    got = hurst(prices)
    assert (math.isnan(got) and math.isnan(want)) or got == want


# (150,000 prices: the passes run over several blocks between the looks at Ctrl-C)
@pytest.mark.parametrize("seed,n", [(1, 11), (2, 50), (3, 1000), (4, 5000), (5, 150_000)])
def test_hurst_matches_reference_and_market_formula(seed, n):
    p = walk(seed, n)
    got = hurst(p)
    assert 0.0 <= got <= 1.0
    assert got == pytest.approx(float(ref_hurst(p)), rel=1e-12, abs=1e-14)


def test_hurst_trend_and_mean_reversion():
    rng = np.random.default_rng(5)
    trending = 100 * np.exp(np.cumsum(0.001 + 0.01 * np.sin(np.arange(2000) / 200.0)))
    reverting = 100 + np.where(np.arange(2000) % 2 == 0, 1.0, -1.0) + rng.normal(0, 0.01, 2000)
    assert hurst(trending) > 0.8
    assert hurst(reverting) < 0.3


def test_boxcount_line_of_five_points():
    dim, cov = boxcount(np.full(5, 3.0), np.arange(5.0))
    assert cov == pytest.approx([0.5, 1 / 3, 0.25, 0.2, 5 / 36, 5 / 49, 0.078125], rel=0, abs=0)
    assert dim == pytest.approx(0.6833, abs=5e-5)
    want = ref_box_count(np.full(5, 3.0), np.arange(5.0))
    assert dim == want[0] and cov == want[1]


@pytest.mark.parametrize("levels,check_dim", [
    ([], lambda d: d == 0.0),
    ([1], lambda d: d == 0.0),                     # a single regression point
    ([1, 0], math.isnan),                          # ln(1 / (1 / 0)) = -inf
    ([3, 3], lambda d: d == 0.0),                  # same point twice: no spread
    ([2, 4, 4, 8], lambda d: 0 < d < 2.5),
    ([2 ** 32 + 5, 2 ** 64 - 1, 5], lambda d: True),  # low-32-bit clip and wrapping L * L
    ((2, 3), lambda d: 0 < d < 2.5),
])
def test_boxcount_levels(levels, check_dim):
    p, t = walk(9, 200), np.arange(200.0)
    dim, cov = boxcount(p, t, levels)
    assert len(cov) == len(levels)
    assert check_dim(dim)
    want = ref_box_count(p, t, list(levels))
    assert cov == want[1]
    assert dim == want[0] or (math.isnan(dim) and math.isnan(want[0]))
    if 1 in levels:
        assert cov[list(levels).index(1)] == 1.0
    if 0 in levels:
        assert cov[list(levels).index(0)] == 0.0


@pytest.mark.parametrize("case", ["walk", "unsorted_times", "nan_values", "flat", "huge_levels", "short"])
def test_boxcount_matches_reference(case):
    rng = np.random.default_rng(3)
    p, t = walk(4, 500), np.arange(500.0)
    levels = [2, 3, 4, 5, 6, 7, 8]
    if case == "unsorted_times":
        perm = rng.permutation(500)
        p, t = p[perm], t[perm]
        assert boxcount(p, t) == boxcount(p[np.argsort(t)], np.sort(t))
    elif case == "nan_values":
        p[[5, 80]] = np.nan
        t[[9]] = np.nan
    elif case == "flat":
        p[:] = 7.0
    elif case == "huge_levels":
        levels = [1000, 10 ** 6, 10 ** 12, 2 ** 31, 2 ** 63]
    elif case == "short":
        p, t = p[:4], t[:4]
    dim, cov = boxcount(p, t, levels)
    want = ref_box_count(p, t, levels)
    assert cov == want[1]
    assert dim == want[0]
    if case == "short":
        assert (dim, cov) == (0.0, [0.0] * 7)


def test_series_errors_in_order():
    good = walk(1, 20)
    with pytest.raises(TypeError, match="prices"):
        hurst(good.astype(np.float32))
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        hurst(np.repeat(good, 2)[::2])
    with pytest.raises(TypeError, match="prices"):
        boxcount(list(good), good)
    with pytest.raises(TypeError, match="times"):
        boxcount(good, good.reshape(4, 5))
    # conversion of levels comes before contiguity and length
    with pytest.raises(TypeError, match="levels"):
        boxcount(good[::2], good[:3], None)
    with pytest.raises(TypeError, match="levels"):
        boxcount(good, good, "23")
    with pytest.raises(TypeError, match="levels"):
        boxcount(good, good, [2, 1.5])
    with pytest.raises(OverflowError):
        boxcount(good[::2], good[:3], [2, -1])
    with pytest.raises(OverflowError):
        boxcount(good, good, [2 ** 64])
    # contiguity before length
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        boxcount(good, good[:3][::-1])
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        boxcount(np.repeat(good, 2)[::2], good[:3])
    for a, b in [(good, good[:19]), (good[:3], good[:2]), (good[:0], good[:1])]:
        with pytest.raises(ValueError, match="^prices和times长度必须相同$"):
            boxcount(a, b)
    assert boxcount(prices=good, times=good, levels=[2]) == boxcount(good, good, (2,))


def test_boxcount_coverage_beyond_the_memory_left_is_refused_before_counting():
    # 8 * 10^6 levels: their coverages (a double each, then a float in the result list) need
    # 305.2 MiB, with 256 MiB of address space left; refused before a single level is counted.
    out, grown_kib = call_under_limit("(np.arange(50.0), np.arange(50.0), [3] * 8_000_000)",
                                      "zembra.fractal_dimension_boxcount(*x)")
    assert size_pattern("fractal_dimension_boxcount").fullmatch(out), out
    assert "覆盖率列表过大（levels 共 8000000 个）：需要 305.2 MiB" in out, out
    assert grown_kib * 1024 < 8_000_000 * 40  # the levels' own copy, less than the block refused
