"""Ctrl-C during long calls: each call runs in a child process on a realistic input, gets SIGINT
0.5 s into the call (a quarter of its length if it is shorter there) and must raise KeyboardInterrupt
well before it would have ended, with no thread still working, no child process and no file left in
its working directory. How fast it answers on a quiet machine is measured by `make ctrl-c-sweep`."""
import importlib.util
import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import psutil
import pytest

pytestmark = pytest.mark.timed

BENCH = os.path.join(os.path.dirname(__file__), "..", "..", "bench")

# name: (input set-up, the call[, what must hold after the interrupt]); each call runs several
# seconds uninterrupted on 2 threads.
CASES = {
    "fast_correlation_matrix": ("x = rng.standard_normal((3000, 2000))",
                                "zembra.fast_correlation_matrix(x, max_workers=1)"),
    "fast_correlation_matrix_v2": ("x = rng.standard_normal((3000, 2000)); x[::7, ::3] = np.nan",
                                   "zembra.fast_correlation_matrix_v2(x, max_workers=1)"),
    "analyze_sequence_permutations_v0816_fixed": ("s = rng.standard_normal(80)",
                                                  "zembra.analyze_sequence_permutations_v0816_fixed(s, 7)"),
    "matrix_eigenvalue_analysis": ("m = rng.standard_normal((237, 3000))", "zembra.matrix_eigenvalue_analysis(m)"),
    "matrix_eigenvalue_analysis_optimized": ("m = rng.standard_normal((237, 3000))",
                                             "zembra.matrix_eigenvalue_analysis_optimized(m)"),
    "matrix_eigenvalue_analysis_modified": ("m = rng.standard_normal((300, 1500))",
                                            "zembra.matrix_eigenvalue_analysis_modified(m)"),
    "matrix_eigenvalue_analysis_modified_ultra": ("m = rng.standard_normal((200, 6000))",
                                                  "zembra.matrix_eigenvalue_analysis_modified_ultra(m)"),
    "rolling_information_gain": ("v = rng.standard_normal(300_000)", "zembra.rolling_information_gain(v, 240, 32)"),
    "rolling_effective_memory_length": ("v = rng.standard_normal(300_000)",
                                        "zembra.rolling_effective_memory_length(v, 240, 32)"),
    **{f"calculate_trade_price_statistics_by_volume{s}": (
        "from bench_price_stats import trade_day; d = trade_day(300_000)",
        f"zembra.calculate_trade_price_statistics_by_volume{s}(*d, 10, 'same')")
       for s in ("", "_optimized", "_ultra_fast", "_v3", "_bucketed", "_bucketed_v3")},
    "calculate_trade_price_statistics_by_volume_v2_bucketed": (
        "from bench_price_stats import order_day; d = order_day(500_000, 120_000)",
        "zembra.calculate_trade_price_statistics_by_volume_v2_bucketed(*d, 10, 'same')"),
    "theme_cluster_factors_batch": (
        "from bench_theme_batch import GRID; base = rng.normal(size=(3000, 12)); "
        "f = [base + 0.5 * rng.normal(size=(3000, 12)) for _ in range(8)]; "
        "mi = [rng.normal(size=(3000, 8)) for _ in range(8)]",
        "zembra.theme_cluster_factors_batch(f, mi, *GRID, 2)"),
    "order_neighborhood_analysis": (
        "from bench_nearby_orders import _trades; ask, bid, vol, t = _trades(130_000)",
        "zembra.order_neighborhood_analysis(ask, bid, vol, t, 'percentage', 1000, 10.0, 2)"),
    # 30,720,000 names built on the calling thread; the interrupted call leaves no list behind.
    "get_theme_cluster_factor_names": (
        "grid = (['s%d' % i for i in range(8)], list(range(10)), ['hungarian', 'overlap'], "
        "['euclidean', 'cosine', 'mahalanobis'], [0.1 * i for i in range(10)], list(range(200)))",
        "zembra.get_theme_cluster_factor_names(*grid)",
        "not [o for o in gc.get_objects() if type(o) is list and len(o) == 30_720_000]"),
    "calculate_microstructure_pattern_features": (
        "from bench_pattern_features import day; d = day(4000)",
        "zembra.calculate_microstructure_pattern_features(*d)"),
}

# Long calls of every family: (input set-up, the call, a small call of the same function whose
# result must be the same before the interrupt and right after it). Each runs well past a second
# on CI's 2 cores; they run on one thread and on the default thread count.
SERIES_CASES = {
    **{f"rolling_window_core_feature{s}": ("x = rng.standard_normal(5000)",
                                           f"zembra.rolling_window_core_feature{s}(x, 10)",
                                           f"zembra.rolling_window_core_feature{s}(x[:80], 10)")
       for s in ("", "_ultra")},
    "transfer_entropy": ("x = rng.standard_normal(12_000_000).cumsum(); y = np.roll(x, 2) + rng.standard_normal(x.size)",
                         "zembra.transfer_entropy(x, y, 2, 5)", "zembra.transfer_entropy(x[:5000], y[:5000], 2, 5)"),
    "brachistochrone_curve_v2": ("xs = np.linspace(0.0, 10.0, 3_000_000)",
                                 "zembra.brachistochrone_curve_v2(0.0, 5.0, 10.0, 0.0, xs)",
                                 "zembra.brachistochrone_curve_v2(0.0, 5.0, 10.0, 0.0, xs[::100_000])"),
    "fast_dtw_distance": ("a = rng.standard_normal(40_000).cumsum(); b = rng.standard_normal(40_000).cumsum()",
                          "zembra.fast_dtw_distance(a, b)", "zembra.fast_dtw_distance(a[:300], b[:200])"),
    # a band in reach whose distance is infinite: the band is widened up to the whole grid
    "fast_dtw_distance-widened": ("a = rng.standard_normal(30_000).cumsum(); b = rng.standard_normal(30_000).cumsum(); "
                                  "a[0] = np.inf", "zembra.fast_dtw_distance(a, b, 1)",
                                  "zembra.fast_dtw_distance(a[1:300], b[:200], 1)"),
    "rolling_dtw_distance": (
        "son = rng.standard_normal(1_000_000).cumsum(); dragon = np.sin(np.linspace(0.0, 3.0, 100)); "
        "tm = np.cumsum(rng.integers(1, 6, size=son.size)).astype(np.float64) * 1e9",
        "zembra.rolling_dtw_distance(son, dragon, tm, 1.0)", "zembra.rolling_dtw_distance(son[:500], dragon, tm[:500], 1.0)"),
    "distances_to_frontier": ("r = rng.standard_normal(2_000_000) * 0.01", "zembra.distances_to_frontier(r, 3)",
                              "zembra.distances_to_frontier(r[:600], 3)"),
    "rank_axis1": ("x = rng.standard_normal((3000, 10_000))", "zembra.rank_axis1(x)", "zembra.rank_axis1(x[:5, :50])"),
    **{f"rolling_lagged_regression{s}": ("x = rng.standard_normal(15_000)", f"zembra.rolling_lagged_regression{s}(x, 60, 10)",
                                         f"zembra.rolling_lagged_regression{s}(x[:300], 60, 10)")
       for s in ("", "_ridge_fast", "_ridge_incremental")},
    "rolling_qcv": ("p = 10.0 + np.cumsum(rng.normal(0.0, 1e-3, 3_000_000))", "zembra.rolling_qcv(p, 10_000, 10)",
                    "zembra.rolling_qcv(p[:3000], 100, 10)"),
    # negative values take the all-pairs road
    "find_max_range_product": ("x = rng.standard_normal(200_000).tolist()", "zembra.find_max_range_product(x)",
                               "zembra.find_max_range_product(x[:300])"),
    "dct_1d": ("x = rng.standard_normal(5_000_000)", "zembra.dct_1d(x, 40)", "zembra.dct_1d(x[:500], 40)"),
    "find_half_extreme_time": ("from bench_half_move import day; tm, px = day(600_000)",
                               "zembra.find_half_extreme_time(tm, px, 300.0)",
                               "zembra.find_half_extreme_time(tm[:3000], px[:3000], 300.0)"),
    "super_find_half_extreme_time": ("from bench_half_move import day; tm, px = day(1_000_000, jitter=True)",
                                     "zembra.super_find_half_extreme_time(tm, px, 300.0)",
                                     "zembra.super_find_half_extreme_time(tm[:3000], px[:3000], 300.0)"),
    # a day that falls all through: every order is a new low
    "calculate_shannon_entropy_change_at_low": (
        "from bench_order_entropy import _day; tm, o, v, p = _day(40_000, 10_000); p = 10.0 - 1e-6 * np.arange(p.size)",
        "zembra.calculate_shannon_entropy_change_at_low(tm, o, v, p, 60.0)",
        "zembra.calculate_shannon_entropy_change_at_low(tm[:500], o[:500], v[:500], p[:500], 60.0)"),
    # the result rows are Python lists built on the calling thread
    "fast_merge": ("from bench_table_joins import float_tables; left, right = float_tables(4_000_000, 800_000)",
                   "zembra.fast_merge(left, right, [0, 1], [0, 1], 'outer')",
                   "zembra.fast_merge(left[:50], right[:50], [0, 1], [0, 1], 'outer')"),
    "rolling_window_stat_backward": ("from bench_time_window_stats import session; tm, v = session(300_000)",
                                     "zembra.rolling_window_stat_backward(tm, v, 3600.0, 'skew', True)",
                                     "zembra.rolling_window_stat_backward(tm[:500], v[:500], 3600.0, 'skew', True)"),
    "factor_correlation_by_date": ("from bench_factor_groups import panel; d, r, f = panel(5000, 2000)",
                                   "zembra.factor_correlation_by_date(d, r, f)",
                                   "zembra.factor_correlation_by_date(d[:500], r[:500], f[:500])"),
    "check_string_proximity_matrix": ("w = [''.join(rng.choice(list('abcdefgh'), 6)) for _ in range(4000)]",
                                      "zembra.check_string_proximity_matrix(w)",
                                      "zembra.check_string_proximity_matrix(w[:40])"),
    "calculate_lyapunov_exponent": ("x = rng.random(8_000_000)", "zembra.calculate_lyapunov_exponent(x)",
                                    "zembra.calculate_lyapunov_exponent(x[:3000])"),
    # m 12 is lowered to 2: the 1,000 steps of the divergence curve over 4e5 points are the work
    "calculate_lyapunov_exponent-manual": ("x = rng.standard_normal(400_000).cumsum()",
                                           "zembra.calculate_lyapunov_exponent(x, 'manual', 12, 1, 1000)",
                                           "zembra.calculate_lyapunov_exponent(x[:3000], 'manual', 12, 1, 1000)"),
}

# (the correlation, information and copula families, Hawkes)
DEPENDENCE_CASES = {
    "hawkes_event_indicators": ("from bench_hawkes import trade_day; day = trade_day(300_000)",
                                "zembra.hawkes_event_indicators(*day)",
                                "zembra.hawkes_event_indicators(*(a[:3000] for a in day))"),
    "copula_analysis": ("x = rng.standard_normal(3_000_000); y = 0.5 * x + rng.standard_normal(3_000_000)",
                        "zembra.copula_analysis(x, y)", "zembra.copula_analysis(x[:500], y[:500])"),
    "t_copula_sample_py": ("", "zembra.t_copula_sample_py(0.5, 4.0, 50_000_000)",
                           "[len(s) for s in zembra.t_copula_sample_py(0.5, 4.0, 1000)]"),
    "t_copula_cdf_batch": ("u = rng.uniform(0.01, 0.99, (2, 1_000_000))", "zembra.t_copula_cdf_batch(u[0], u[1], 0.5, 4.0)",
                           "zembra.t_copula_cdf_batch(u[0, :50], u[1, :50], 0.5, 4.0)"),
    "mutual_information_knn": ("x = rng.standard_normal(3_000_000); y = x + rng.standard_normal(3_000_000)",
                               "zembra.mutual_information_knn(x, y)", "zembra.mutual_information_knn(x[:300], y[:300])"),
    "mutual_information_2d_knn_final": (
        "a = rng.standard_normal((2000, 2400)); b = a + rng.standard_normal((2000, 2400))",
        "zembra.mutual_information_2d_knn_final(a, b)", "zembra.mutual_information_2d_knn_final(a[:3], b[:3])"),
    "gp_correlation_dimension_auto": ("x = np.cumsum(rng.standard_normal(8000))", "zembra.gp_correlation_dimension_auto(x)",
                                      "zembra.gp_correlation_dimension_auto(x[:200]).d2_est"),
    "topk_corr_matrix": ("s = rng.standard_normal((240, 10_000)); c = rng.standard_normal((240, 10_000))",
                         "zembra.topk_corr_matrix(s, c, 0, 100, 20, 10, True)",
                         "zembra.topk_corr_matrix(s[:30, :50], c[:30, :50], 0, 10, 20, 3, True)"),
    "local_correlation": ("p = 100 + np.cumsum(rng.standard_normal(30_000)); v = rng.uniform(1, 100, 30_000)",
                          "zembra.local_correlation(p, v, 50)", "zembra.local_correlation(p[:500], v[:500], 50)"),
    "rolling_correlation_mean": ("m = rng.standard_normal((2000, 400))", "zembra.rolling_correlation_mean(m, 240)",
                                 "zembra.rolling_correlation_mean(m[:300, :20], 240)"),
    "calculate_entropy_2d": ("m = rng.standard_normal((2000, 2400))", "zembra.calculate_entropy_2d(m, 0)",
                             "zembra.calculate_entropy_2d(np.round(m[:50, :4], 1), 0)"),
    "lz_complexity": ("x = rng.standard_normal(5_000_000)", "zembra.lz_complexity(x, [0.25, 0.5, 0.75])",
                      "zembra.lz_complexity(x[:1000], [0.25, 0.5, 0.75])"),
    "time_irreversibility_static_simple": ("x = rng.standard_normal(10_000_000)",
                                           "zembra.time_irreversibility_static_simple(x, 15)",
                                           "zembra.time_irreversibility_static_simple(x[:2000], 15)"),
    "calculate_effective_memory_length": ("x = rng.standard_normal(5_000_000)",
                                          "zembra.calculate_effective_memory_length(x, 4_900_000, 32)",
                                          "zembra.calculate_effective_memory_length(x[:5000], 1000, 8)"),
}

# (tick, order-book, factor, table, text and agent families)
AGENT_DAY = ("from bench_agent_simulator import synthetic_day, params; d = synthetic_day(2_000_000); q = params(20); "
             "s = [a[:20_000] for a in d]")
AGENT_FEATURES = ("from bench_agent_features import synthetic_day, agent_trades; m = synthetic_day(2_000_000); "
                  "idx, dirs, vols = agent_trades(2_000_000, 100_000, rng); s = [a[:20_000] for a in m]; "
                  "small = agent_trades(20_000, 500, rng)")
MARKET_CASES = {
    "simulate_exhaustion_reversal_agents_py": (
        AGENT_DAY,
        "zembra.simulate_exhaustion_reversal_agents_py(*d, q['names'], q['sw'], q['tw'], q['thr'], q['dec'], q['cd'])",
        "zembra.simulate_exhaustion_reversal_agents_py(*s, q['names'], q['sw'], q['tw'], q['thr'], q['dec'], q['cd'])"),
    "simulate_thematic_agents_py": (
        AGENT_DAY + "; kinds = ['exhaustion', 'accel_follow', 'bottom', 'follow'] * 5",
        "zembra.simulate_thematic_agents_py(*d, q['names'], kinds, q['sw'], q['tw'], q['thr'], q['acc'], q['dec'], "
        "q['cd'])",
        "zembra.simulate_thematic_agents_py(*s, q['names'], kinds, q['sw'], q['tw'], q['thr'], q['acc'], q['dec'], "
        "q['cd'])"),
    "compute_agent_trading_features": (
        AGENT_FEATURES,
        "zembra.compute_agent_trading_features(*m, idx, dirs, vols, 60_000, 100)",
        "zembra.compute_agent_trading_features(*s, *small, 60_000, 100)"),
    "calculate_microstructure_pattern_features_optimized": (
        "from bench_pattern_features_optimized import day; d = day(300_000); s = day(3000)",
        "zembra.calculate_microstructure_pattern_features_optimized(*d)",
        "zembra.calculate_microstructure_pattern_features_optimized(*s)"),
    "calculate_microstructure_pattern_features_v2": (
        "from bench_pattern_features_v2 import day; d = day(1_500_000); s = day(3000)",
        "zembra.calculate_microstructure_pattern_features_v2(*d)",
        "zembra.calculate_microstructure_pattern_features_v2(*s)"),
    "illusion_liquidity_distance_factors": (
        "from bench_liquidity_distance import _day; d = _day(1_000_000); s = [a[:5000] for a in d]",
        "zembra.illusion_liquidity_distance_factors(*d, 800)",
        "zembra.illusion_liquidity_distance_factors(*s, 50)"),
    **{f"compute_allo_microstructure_features_tris_expanded{v}": (
        "from bench_allo import synthetic_day; d, _, _ = synthetic_day(n=9600, ntr=300_000, events=100); "
        "s, _, _ = synthetic_day(n=300, ntr=3000, events=6)",
        f"zembra.compute_allo_microstructure_features_tris_expanded{v}(*d)",
        f"zembra.compute_allo_microstructure_features_tris_expanded{v}(*s)") for v in ("", "_v3")},
    **{f"calculate_order_time_gap_and_price_percentile_ultra_sorted{v}": (
        f"import bench_gap_percentile as b; b.N = 3000; s = b._day(); b.N = {n}; d = b._day()",
        f"zembra.calculate_order_time_gap_and_price_percentile_ultra_sorted{v}(*d, 100)",
        f"zembra.calculate_order_time_gap_and_price_percentile_ultra_sorted{v}(*s, 100)")
       for v, n in (("_v2_bucketed", 200_000), ("_v3", 800_000))},
    "theme_cluster_factors": (
        "base = rng.normal(size=(3000, 12)); f = [base + 0.5 * rng.normal(size=(3000, 12)) for _ in range(8)]; "
        "mi = [rng.normal(size=(3000, 8)) for _ in range(8)]",
        "zembra.theme_cluster_factors(f, mi, 30, 'hungarian', 'euclidean', 0.5, 5)",
        "zembra.theme_cluster_factors([x[:60] for x in f[:2]], [x[:60] for x in mi[:2]], 4, 'hungarian', 'euclidean', "
        "0.5, 5)"),
    # one day of 200,000 stocks: one k-means restart of it runs for seconds
    "theme_cluster_factors_one_day": (
        "f = [rng.normal(size=(200_000, 12))]; mi = [rng.normal(size=(200_000, 8))]",
        "zembra.theme_cluster_factors(f, mi, 30, 'hungarian', 'euclidean', 0.5, 5)",
        "zembra.theme_cluster_factors([f[0][:60]], [mi[0][:60]], 4, 'hungarian', 'euclidean', 0.5, 5)"),
    "calculate_order_pair_metrics_more_v2": (
        "from bench_order_pairs_v2 import _day; td = _day(400_000, 40_000, 1_000_000, 1); "
        "yd = _day(400_000, 40_000, 1_000_300, 2); s = (_day(2000, 200, 1_000_000, 1), _day(2000, 200, 1_000_300, 2))",
        "zembra.calculate_order_pair_metrics_more_v2(td, yd)",
        "zembra.calculate_order_pair_metrics_more_v2(*s)"),
    "compute_theme_feature_expansion_from_minute": (
        "x = rng.uniform(0.5, 2.0, (2, 40, 5000, 34)); s = np.ascontiguousarray(x[:, :, :50])",
        "zembra.compute_theme_feature_expansion_from_minute(x, k=30)",
        "zembra.compute_theme_feature_expansion_from_minute(s, k=4)"),
    "compute_price_cycle_features_b_segments_enhanced": (
        "from bench_price_cycle import _day\n"
        "def cycle_args(n, snaps, levels):\n"
        "    t, p, v, f, bt, bp, vol, num, ap = _day(n, snaps)\n"
        "    grid = np.floor(p.min() * 100) / 100 + np.arange(levels) * 0.01\n"
        "    return (t, p, v, f, bt, bt, bp, vol, num, ap, vol, num, 0.01, 0.01, 0.01, False, grid)\n"
        "d = cycle_args(1_000_000, 5000, 400); s = cycle_args(2000, 100, 20)",
        "zembra.compute_price_cycle_features_b_segments_enhanced(*d)",
        "zembra.compute_price_cycle_features_b_segments_enhanced(*s)"),
    "reconstruct_limit_order_lifecycle": (
        "from bench_long_orders_lifecycle import _day; d = _day(300_000, 14_400); s = _day(2000, 40)",
        "zembra.reconstruct_limit_order_lifecycle(*d)",
        "zembra.reconstruct_limit_order_lifecycle(*s)"),
    "calculate_passive_order_features": (
        "def trades(n, k):\n"
        "    times = np.sort(rng.integers(0, k * 1000, n)).astype(np.int64)\n"
        "    flags = rng.choice([66, 83, 32], n, p=[0.48, 0.48, 0.04]).astype(np.int32)\n"
        "    ids = rng.integers(1, n // 4, (2, n)).astype(np.int64)\n"
        "    vol = rng.integers(1, 100, n).astype(np.int64) * 100\n"
        "    return times, flags, ids[0], ids[1], vol, np.arange(0, k * 1000 + 1, 1000, dtype=np.int64)\n"
        "d = trades(3_000_000, 14_400); s = trades(5000, 50)",
        "zembra.calculate_passive_order_features(*d)",
        "zembra.calculate_passive_order_features(*s)"),
    "orderbook_volume_cov_factors": (
        "import bench_orderbook_cov as b; b.T = 700; s = b._day(); b.T = 20_000; d = b._day()",
        "zembra.orderbook_volume_cov_factors(*d, 100)",
        "zembra.orderbook_volume_cov_factors(*s, 100)"),
    "tail_v2_neutralize_block_f32_out": (
        "style = rng.standard_normal((200, 5000, 11), dtype=np.float32); "
        "factor = rng.standard_normal((200, 5000, 50), dtype=np.float32); factor[:, ::17, ::3] = np.nan; "
        "s = (style[:2, :200].copy(), factor[:2, :200].copy())",
        "zembra.tail_v2_neutralize_block_f32_out(style, factor)",
        "zembra.tail_v2_neutralize_block_f32_out(*s)"),
    "tail_v3_rank_roll_block_f32": (
        "x = rng.standard_normal((1500, 5000), dtype=np.float32); s = x[:200, :50].copy()",
        "zembra.tail_v3_rank_roll_block_f32(x, [5, 10, 20, 60, 120])",
        "zembra.tail_v3_rank_roll_block_f32(s, [5, 10, 20, 60, 120])"),
    # two dates of 2e7 stocks: each date's formation and target orders sort them all
    "tail_v2_backtest_block_f32_two_wide_dates": (
        "fb = rng.standard_normal((2, 20_000_000, 2), dtype=np.float32); "
        "ret, rs = rng.standard_normal((2, 2, 20_000_000), dtype=np.float32); "
        "rr = (rng.random((2, 20_000_000)) < 0.05).astype(np.float32); ir = rng.standard_normal(2, dtype=np.float32); "
        "s = (fb[:, :5000].copy(), ret[:, :5000].copy(), rs[:, :5000].copy(), rr[:, :5000].copy(), ir)",
        "zembra.tail_v2_backtest_block_f32(fb, ret, rs, rr, ir, 1, 10)",
        "zembra.tail_v2_backtest_block_f32(*s, 1, 10)"),
    # one date of 4e7 stocks: its rank is one sort of them all
    **{f"{n}_one_date": ("x = rng.standard_normal((1, 40_000_000), dtype=np.float32); s = x[:, :5000].copy()",
                         f"zembra.{n}(x, [5, 10, 20, 60, 120])", f"zembra.{n}(s, [5, 10, 20, 60, 120])")
       for n in ("tail_v3_rank_roll_block_f32", "tail_v2_rank_roll_factor_f32")},
    "tail_v2_backtest_block_f32": (
        "fb = np.tile(rng.standard_normal((800, 5000, 20), dtype=np.float32), (1, 1, 3)); "
        "ret, rs = rng.standard_normal((2, 800, 5000), dtype=np.float32); "
        "rr = (rng.random((800, 5000)) < 0.05).astype(np.float32); ir = rng.standard_normal(800, dtype=np.float32); "
        "s = [a[:50, :300].copy() for a in (fb, ret, rs, rr)] + [ir[:50].copy()]",
        "zembra.tail_v2_backtest_block_f32(fb, ret, rs, rr, ir, 5, 10)",
        "zembra.tail_v2_backtest_block_f32(*s, 5, 10)"),
    **{f"order_contamination{v}": (
        "def orders(m):\n"
        "    t = np.sort(rng.integers(0, 4 * 3600 * 10**9, m)).astype(np.int64)\n"
        "    v = (rng.integers(1, 10, m) * rng.choice([1, 100], m, p=[0.95, 0.05])).astype(np.int64)\n"
        "    return t, rng.integers(0, m // 20, m).astype(np.int64), v\n"
        "d = orders(1_500_000); s = orders(5000)",
        f"zembra.order_contamination{v}(*d, 10.0, 60.0)",
        f"zembra.order_contamination{v}(*s, 10.0, 60.0)") for v in ("", "_parallel")},
    "calculate_large_order_nearby_small_order_time_gap": (
        "from bench_follow_trades import gap_day; d = gap_day(1_500_000); s = gap_day(5000)",
        "zembra.calculate_large_order_nearby_small_order_time_gap(*d, 0.9, 0.1, 500)",
        "zembra.calculate_large_order_nearby_small_order_time_gap(*s, 0.9, 0.1, 50)"),
    # a window of all 4e6 snapshots: the log differences and the 210 column pairs of the covariance
    "calculate_ghost_market_maker_factor_native-whole_window": (
        "v = rng.uniform(100.0, 1000.0, (4_000_000, 20))",
        "zembra.calculate_ghost_market_maker_factor_native(v, v.shape[0] - 1)",
        "zembra.calculate_ghost_market_maker_factor_native(v[:5000], 4999)"),
    "tail_v2_select_by_ic_corr_abs_f32": (
        "ic = rng.standard_normal((3000, 500), dtype=np.float32); s = ic[:100].copy()",
        "zembra.tail_v2_select_by_ic_corr_abs_f32(ic, 0.9)",
        "zembra.tail_v2_select_by_ic_corr_abs_f32(s, 0.9)"),
}

LONG_CASES = {**SERIES_CASES, **DEPENDENCE_CASES, **MARKET_CASES}

# The child sets the interpreter's own Ctrl-C handler first: a suite started in the background
# of a non-interactive shell inherits SIGINT as ignored, and the child would then never see it.
# It prints "calling" right before the call, then "finished <seconds>" when the call ran to its
# end, or "interrupted <caught at> <cpu after> <children> <holds>" when it raised KeyboardInterrupt.
CHILD = """
import signal
signal.signal(signal.SIGINT, signal.default_int_handler)
import gc, os, sys, threading, time
sys.path.insert(0, {bench!r})
import numpy as np
import psutil
import zembra
rng = np.random.default_rng(0)

def same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a, b = np.asarray(a), np.asarray(b)
        return a.shape == b.shape and np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (a != a and b != b)
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


{setup}
ref = {again}
me = psutil.Process()
def cpu():
    return sum(me.cpu_times()[:2])
print("calling", repr(cpu()), flush=True)
t0 = time.monotonic()
try:
    try:
        {call}
    except KeyboardInterrupt:
        t, ct = time.monotonic(), cpu()
        time.sleep(0.05)
        c0 = cpu()
        time.sleep(0.4)  # a kernel thread still running would burn CPU time now
        busy = cpu() - c0
        holds = bool({after}) and same(ref, {again})
        print("interrupted", repr(t), repr(busy), len(me.children(recursive=True)), holds, repr(ct), flush=True)
    else:
        t = time.monotonic()
        # one write: a signal cannot split it
        os.write(1, f"finished {{t - t0!r}} {{cpu()!r}}\\n".encode())
except KeyboardInterrupt:  # the signal came right after the call had ended
    os.write(1, f"finished {{time.monotonic() - t0!r}} {{cpu()!r}}\\n".encode())
"""

# SIGINT goes this long after the call started.
DELAY = 0.5
# An answer within this is prompt on any machine. A slower one (a busy machine) must still come well
# before the call would have ended: the call is then timed uninterrupted in a fresh child, and the
# work done after the signal, in wall time or, as a busy machine shares its cores unevenly between
# the two runs, in CPU time of the child, must be less than half of what the call had left.
PROMPT = 2.0


def _read_line(fd, timeout):
    """One line of the child's output, or None when none is complete within `timeout` seconds."""
    end = time.monotonic() + timeout
    buf = b""
    while not buf.endswith(b"\n"):
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        chunk = os.read(fd, 1)
        if not chunk:
            return buf.decode()
        buf += chunk
    return buf.decode()


def _cpu_of(pid):
    """User and system CPU time of a process so far, None once it is gone."""
    try:
        return sum(psutil.Process(pid).cpu_times()[:2])
    except psutil.Error:
        return None


def _run(script, env, cwd, delay):
    """Runs the child; SIGINT `delay` s after "calling" unless the call finished first.
    Returns (words of the last line, (SIGINT time, the child's CPU time then) or None, the
    child's CPU time at the call's start, stderr)."""
    p = subprocess.Popen([sys.executable, "-c", script], cwd=cwd, env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, bufsize=0)
    try:
        fd = p.stdout.fileno()
        first = _read_line(fd, 600)
        if first is None or first.split()[:1] != ["calling"]:
            p.kill()
            _, err = p.communicate()
            pytest.fail(f"the set-up failed: {first!r}\n{err.decode()}")
        called = float(first.split()[1])
        sent = None
        line = _read_line(fd, delay)
        if line is None:
            sent = (time.monotonic(), _cpu_of(p.pid))
            p.send_signal(signal.SIGINT)
            line = _read_line(fd, 600)
        _, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    words = (line or "").split()
    if not words or words[0] not in ("finished", "interrupted") or (words[0] == "interrupted" and p.returncode):
        pytest.fail(f"the child failed (status {p.returncode}): {line!r}\n{err.decode()}")
    return words, sent, called, err.decode()


def interrupt_in_child(tmp_path, setup, call, after="True", again="None", threads="2", delay=DELAY):
    """Runs `call` in its own interpreter, sends SIGINT into it `delay` s in, and checks that it
    answers long before it would end and leaves nothing behind. A call shorter than the delay on a
    fast machine gets the signal a quarter of its own length in."""
    script = textwrap.dedent(CHILD).format(bench=os.path.abspath(BENCH), setup=setup, call=call, after=after,
                                           again=again)
    env = dict(os.environ)
    env.pop("ZEMBRA_NUM_THREADS", None)
    if threads is not None:
        env["ZEMBRA_NUM_THREADS"] = threads
    timed = None
    words, sent, called, err = _run(script, env, tmp_path, delay)
    if words[0] == "finished":
        timed, timed_called = words, called
        delay = float(timed[1]) / 4
        words, sent, called, err = _run(script, env, tmp_path, delay)
        assert words[0] == "interrupted", f"the call ends {float(timed[1]):.2f} s in, before a signal can reach it"
    caught, busy, children, holds = float(words[1]), float(words[2]), int(words[3]), words[4]
    caught_cpu = float(words[5])
    answer = caught - sent[0]
    if answer > PROMPT or timed is not None:  # (a call that ends early gets no allowance)
        if timed is None:
            timed, _, timed_called, _ = _run(script, env, tmp_path, 10 ** 6)
        length, length_cpu = float(timed[1]), float(timed[2]) - timed_called
        quick = answer < 0.5 * (length - delay)
        if not quick and sent[1] is not None:
            left_cpu = length_cpu - (sent[1] - called)
            quick = caught_cpu - sent[1] < 0.5 * left_cpu
        assert quick, (
            f"KeyboardInterrupt {answer:.2f} s ({caught_cpu - (sent[1] or 0):.2f} s of CPU) after SIGINT; "
            f"uninterrupted the call takes {length:.2f} s ({length_cpu:.2f} s of CPU), "
            f"{(sent[1] or 0) - called:.2f} s of CPU of it before the signal")
    assert busy < 0.1, "work goes on after the call raised"
    assert children == 0
    assert holds == "True", f"after the interrupt: {after}, or {again} gave another result"
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("name", sorted(CASES))
def test_sigint_stops_the_call(name, tmp_path):
    setup, call, after = (CASES[name] + ("True",))[:3]
    interrupt_in_child(tmp_path, setup, call, after)


@pytest.mark.parametrize("threads", ["1", None], ids=["one_thread", "default_threads"])
@pytest.mark.parametrize("name", sorted(LONG_CASES))
def test_sigint_stops_a_long_call(name, threads, tmp_path):
    setup, call, again = LONG_CASES[name]
    interrupt_in_child(tmp_path, setup, call, again=again, threads=threads)


@pytest.mark.skipif(importlib.util.find_spec("threadpoolctl") is None, reason="threadpoolctl is not installed")
def test_sigint_stops_a_spectrum_inside_a_threadpoolctl_limit_with_little_address_space_left(tmp_path):
    # threadpoolctl sets the module's OpenBLAS to 3 threads, whose work buffers the address space
    # cannot hold: the call still runs on its own threads, and answers Ctrl-C.
    setup = textwrap.dedent("""
        import resource, threadpoolctl
        m = rng.standard_normal((300, 1500))
        zembra.matrix_eigenvalue_analysis_modified(m[:, :40])  # the library and the pool's buffers
        limits = threadpoolctl.threadpool_limits(limits=3)
        vm = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (40 << 20), resource.RLIM_INFINITY))
    """)
    interrupt_in_child(tmp_path, setup, "zembra.matrix_eigenvalue_analysis_modified(m)")
