"""The cases of the Ctrl-C sweep (bench/ctrl_c_sweep.py) and the reasons of the names without one.

A case is a set-up (Python run once in the child, with `np`, `rng`, `zembra`, `tmp` (its working
folder) and bench/ on the path) and the call (statements). The set-ups borrow the bench files' input
builders; the sizes make each call run some seconds on an 8-core machine. `threads` forces (True) or
skips (False) the run at one thread, which is otherwise decided by what the call did; `reset` runs
between the interrupted call and the one that is timed (a pool's backup left by the first would make
the second resume instead of work).

A key is a name, for the name's default road, or "name[road]" for a road of bench/_sweep_roads.py
("rolling_window_stat[stat_type=median]"): the function is the part before "[".
"""
CASES = {}
# between two runs of a call that writes files (its backup, its log): the first one's go
NO_BACKUP = "for _f in os.listdir(tmp):\n    if _f != 'sweep_research.py' and os.path.isfile(_f):\n        os.remove(_f)"


def _e(n):
    """3e5 for 300_000, 1.5e6 for 1_500_000"""
    return f"{float(n):.1e}".replace(".0e", "e").replace("e+0", "e").replace("e+", "e")


def add(name, what, setup, call, threads=None, reset=None):
    assert name not in CASES, name
    CASES[name] = {"what": what, "setup": setup, "call": call, "threads": threads, "reset": reset}


# ---- series, text, tables ----------------------------------------------------------------------------
add("dtw_distance", "two walks of 25,000", "a = rng.standard_normal(25_000).cumsum(); b = rng.standard_normal(25_000).cumsum()",
    "zembra.dtw_distance(a, b)")
add("fast_dtw_distance", "two walks of 40,000", "a = rng.standard_normal(40_000).cumsum(); b = rng.standard_normal(40_000).cumsum()",
    "zembra.fast_dtw_distance(a, b)")
add("super_dtw_distance", "two walks of 40,000", "a = rng.standard_normal(40_000).cumsum(); b = rng.standard_normal(40_000).cumsum()",
    "zembra.super_dtw_distance(a, b)")
add("rolling_dtw_distance", "1e6 ticks against 100 points",
    "son = rng.standard_normal(1_000_000).cumsum(); dragon = np.sin(np.linspace(0.0, 3.0, 100)); "
    "tm = np.cumsum(rng.integers(1, 6, size=son.size)).astype(np.float64) * 1e9",
    "zembra.rolling_dtw_distance(son, dragon, tm, 1.0)")
TE = "x = rng.standard_normal(12_000_000).cumsum(); y = np.roll(x, 2) + rng.standard_normal(x.size)"
add("transfer_entropy", "1.2e7 values, k 2, c 5", TE, "zembra.transfer_entropy(x, y, 2, 5)")
add("transfer_entropy_safe", "1e7 values, 1 % NaN, k 2, c 5",
    "x = rng.standard_normal(10_000_000).cumsum(); y = np.roll(x, 2) + rng.standard_normal(x.size); "
    "y[rng.random(y.size) < 0.01] = np.nan", "zembra.transfer_entropy_safe(x, y, 2, 5)")
# one piece: the whole input, its level buffers (GBs of fresh pages) filled and ranked at once
add("transfer_entropy[piece=5e7 values]", "5e7 values, k 2, c 5", TE.replace("12_000_000", "50_000_000"),
    "zembra.transfer_entropy(x, y, 2, 5)")
add("transfer_entropy_safe[piece=5e7 values]", "5e7 values, 1 % NaN, k 2, c 5",
    TE.replace("12_000_000", "50_000_000") + "; y[rng.random(y.size) < 0.01] = np.nan",
    "zembra.transfer_entropy_safe(x, y, 2, 5)")
OLS = "x = rng.standard_normal((1_000_000, 100)); y = x @ rng.standard_normal(100) + rng.standard_normal(1_000_000)"
add("ols", "1e6 x 100", OLS, "zembra.ols(x, y)")
add("ols_predict", "1e6 x 100, predict 1e6", OLS, "zembra.ols_predict(x, y, x)")
add("ols_residuals", "1e6 x 100", OLS, "zembra.ols_residuals(x, y)")
add("min_range_loop", "3e7 values", "s = rng.standard_normal(30_000_000)", "zembra.min_range_loop(s)")
add("max_range_loop", "3e7 values", "s = rng.standard_normal(30_000_000)", "zembra.max_range_loop(s)")
VOL = "p = 10.0 + np.cumsum(rng.normal(0.0, 1e-3, 15_000_000))"
QCV = "p = 10.0 + np.cumsum(rng.normal(0.0, 1e-3, 2_000_000))"
add("rolling_volatility", "1.5e7 prices, lookback 10,000", VOL, "zembra.rolling_volatility(p, 10_000, 10)")
add("rolling_cv", "1.5e7 prices, lookback 10,000", VOL, "zembra.rolling_cv(p, 10_000, 10)")
add("rolling_qcv", "2e6 prices, lookback 10,000", QCV, "zembra.rolling_qcv(p, 10_000, 10)")
# one piece: windows of nearly the whole series, 201 of them
for _f, _n in (("rolling_volatility", "3e7"), ("rolling_cv", "3e7"), ("rolling_qcv", "2e7")):
    add(f"{_f}[piece=one window of {_n} returns]", f"{_n} prices + 200, lookback {_n}, interval 1",
        f"p = 10.0 + np.cumsum(rng.normal(0.0, 1e-3, {int(float(_n))} + 200))", f"zembra.{_f}(p, {int(float(_n))}, 1)")
SENT = ("words = ['股票', '上涨', '公司', '公告', 'growth', 'Revenue,', 'e.g.', 'Q3', '利润', 'fox']; "
        "idx = rng.integers(0, len(words), (2, 6_000_000)); "
        "s1 = ' '.join(words[i] for i in idx[0]); s2 = ' '.join(words[i] for i in idx[1])")
add("vectorize_sentences", "two sentences of 6e6 words", SENT, "zembra.vectorize_sentences(s1, s2)")
add("jaccard_similarity", "two sentences of 6e6 words", SENT, "zembra.jaccard_similarity(s1, s2)")
add("vectorize_sentences_list", "1.5e6 sentences",
    "from bench_text import _sentences; s = _sentences(1_500_000)", "zembra.vectorize_sentences_list(s)")
add("vectorize_sentences_list[piece=one sentence of 4e6 distinct words]", "one sentence of 4e6 distinct words and a short one",
    "s = [' '.join(f'w{i}' for i in range(4_000_000)), 'w1 w2']", "zembra.vectorize_sentences_list(s)")
add("identify_segments", "3e8 values in runs", "a = np.repeat(rng.integers(0, 5, 30_000_000), 10).astype(np.float64)",
    "zembra.identify_segments(a)")
add("trend", "a list of 4e7 floats", "x = rng.standard_normal(40_000_000).tolist()", "zembra.trend(x)")
add("find_max_range_product", "a list of 100,000 (negatives: all pairs)", "x = rng.standard_normal(100_000).tolist()",
    "zembra.find_max_range_product(x)")
WORDS2 = ("w = ['alpha', 'beta', 'gamma', 'delta', 'eps']; a = ' '.join(w[i] for i in rng.integers(0, 5, 5_000_000)); "
          "b = ' '.join(w[i] for i in rng.integers(0, 5, 5_000_000))")
add("min_word_edit_distance", "two texts of 5e6 words", WORDS2, "zembra.min_word_edit_distance(a, b)")
LONGW = "a = ''.join(rng.choice(list('abcdefgh1234'), {n})); b = a[::-1]"
add("check_string_proximity", "two words of 120,000 characters", LONGW.format(n="120_000"), "zembra.check_string_proximity(a, b)")
add("check_string_proximity_with_tolerance", "two words of 8e7 characters", LONGW.format(n="80_000_000"),
    "zembra.check_string_proximity_with_tolerance(a, b, 2)")
PROX = "w = [''.join(rng.choice(list('abcdefgh'), 6)) for _ in range(2500)]"
add("check_string_proximity_matrix", "2,500 words", PROX, "zembra.check_string_proximity_matrix(w)")
add("check_string_proximity_matrix_with_tolerance", "2,500 words", PROX,
    "zembra.check_string_proximity_matrix_with_tolerance(w, 1)")
add("find_local_peaks_within_window", "6e7 ticks, 30 s window",
    "t = np.sort(rng.uniform(0, 14_400, 60_000_000)); p = 10 + np.cumsum(rng.integers(-1, 2, t.size)) / 100",
    "zembra.find_local_peaks_within_window(t, p, 30.0)")
SESSION = "from bench_time_window_stats import session; tm, v = session({n})"
add("rolling_window_stat", "3e7 ticks, 1 h window, skew", SESSION.format(n="30_000_000"), "zembra.rolling_window_stat(tm, v, 3600.0, 'skew', True)")
add("rolling_window_stat_backward", "1e5 ticks, 1 h window, skew", SESSION.format(n="100_000"),
    "zembra.rolling_window_stat_backward(tm, v, 3600.0, 'skew', True)")
add("compute_max_eigenvalue", "6,000 x 6,000", "m = rng.standard_normal((6_000, 6_000))", "zembra.compute_max_eigenvalue(m)")
FOLLOW = "from bench_follow_trades import trade_day; t, p, v, f = trade_day({n})"
add("find_follow_volume_sum_same_price", "1e6 trades, 20 s window", FOLLOW.format(n="1_000_000"),
    "zembra.find_follow_volume_sum_same_price(t, p, v, 20.0)")
add("find_follow_volume_sum_same_price_and_flag", "1e6 trades, 20 s window", FOLLOW.format(n="1_000_000"),
    "zembra.find_follow_volume_sum_same_price_and_flag(t, p, v, f, 20.0)")
add("mark_follow_groups", "2e7 trades", FOLLOW.format(n="20_000_000"), "zembra.mark_follow_groups(t, p, v)")
add("mark_follow_groups_with_flag", "2e7 trades", FOLLOW.format(n="20_000_000"),
    "zembra.mark_follow_groups_with_flag(t, p, v, f)")
HALF = "from bench_half_move import day; tm, px = day({n})"
HALF_NAMES = ("find_half_energy_time", "find_half_extreme_time", "fast_find_half_extreme_time",
              "super_find_half_extreme_time")
for _n, _k in (("find_half_energy_time", "400_000"), ("find_half_extreme_time", "350_000"),
               ("fast_find_half_extreme_time", "16_000_000")):
    add(_n, f"{_e(_k)} trades, 300 s window", HALF.format(n=_k),
        f"zembra.{_n}(tm, px, 300.0)")
add("super_find_half_extreme_time", "3e5 trades out of order, 300 s window",
    "from bench_half_move import day; tm, px = day(300_000, jitter=True)", "zembra.super_find_half_extreme_time(tm, px, 300.0)")
add("calculate_large_order_nearby_small_order_time_gap", "1.5e6 records, 500 neighbours",
    "from bench_follow_trades import gap_day; d = gap_day(1_500_000)",
    "zembra.calculate_large_order_nearby_small_order_time_gap(*d, 0.9, 0.1, 500)")
ENT = "from bench_order_entropy import _day; tm, o, v, p = _day({n}, {ids})"
add("calculate_shannon_entropy_change", "2e6 orders, 60 s window", ENT.format(n="2_000_000", ids="100_000"),
    "zembra.calculate_shannon_entropy_change(tm, o, v, p, 60.0)")
add("calculate_shannon_entropy_change_at_low", "25,000 orders all new lows",
    ENT.format(n="25_000", ids="6_000") + "; p = 10.0 - 1e-6 * np.arange(p.size)",
    "zembra.calculate_shannon_entropy_change_at_low(tm, o, v, p, 60.0)")
add("calculate_base_entropy", "2e7 orders, last index", ENT.format(n="20_000_000", ids="2_000_000"),
    "zembra.calculate_base_entropy(tm, o, v, tm.size - 1)")
add("calculate_window_entropy", "2e7 orders, last index, whole-day window", ENT.format(n="20_000_000", ids="2_000_000"),
    "zembra.calculate_window_entropy(tm, o, v, tm.size - 1, 1e6)")
add("brachistochrone_curve", "3e6 x", "xs = np.linspace(0.0, 10.0, 3_000_000)", "zembra.brachistochrone_curve(0.0, 5.0, 10.0, 0.0, xs)")
add("brachistochrone_curve_v2", "3e6 x", "xs = np.linspace(0.0, 10.0, 3_000_000)",
    "zembra.brachistochrone_curve_v2(0.0, 5.0, 10.0, 0.0, xs)")
CORRW = ("a = rng.standard_normal((20_000, 5_000)); b = rng.standard_normal((20_000, 5_000)); "
         "a[rng.random(a.shape) < 0.05] = np.nan")
add("dataframe_corrwith_single_thread", "20,000 x 5,000, 5 % NaN", CORRW, "zembra.dataframe_corrwith_single_thread(a, b)")
RETREAT = ("from bench_retreat_advance import day, ns; d = day(5_000_000, 20_000_000, 400)")
add("analyze_retreat_advance", "5e6 trades, 2e7 book rows", RETREAT, "zembra.analyze_retreat_advance(*d)")
add("analyze_retreat_advance_v2", "2e6 trades, 8e6 book rows", RETREAT.replace("5_000_000, 20_000_000", "2_000_000, 8_000_000") + "; d = ns(d)", "zembra.analyze_retreat_advance_v2(*d)")
add("rank_axis1", "3,000 x 10,000", "x = rng.standard_normal((3000, 10_000))", "zembra.rank_axis1(x)")
add("pandas_series_rank", "1e7 values", "x = rng.standard_normal(10_000_000)", "zembra.pandas_series_rank(x)")
add("fast_merge", "2.5e6 x 4 outer 5e5 x 3", "from bench_table_joins import float_tables; l, r = float_tables(2_500_000, 500_000)",
    "zembra.fast_merge(l, r, [0, 1], [0, 1], 'outer')")
add("fast_merge_mixed", "8e5 rows (code, Timestamp) left",
    "from bench_table_joins import mixed_tables; l, r = mixed_tables(800_000)", "zembra.fast_merge_mixed(l, r, [0, 1], [0, 1], 'left')")
add("fast_inner_join_dataframes", "DataFrames 4e6 x 4 / 8e5 x 3",
    "import pandas as pd; from bench_table_joins import float_tables; l, r = float_tables(4_000_000, 800_000); "
    "L = pd.DataFrame(l, columns=['l0', 'l1', 'l2', 'l3']); R = pd.DataFrame(r, columns=['r0', 'r1', 'r2'])",
    "zembra.fast_inner_join_dataframes(L, R, [0, 1], [0, 1])")
PANEL = "from bench_factor_groups import panel; d, r, f = panel(5000, 2000)"
add("factor_grouping", "5,000 stocks x 10,000 dates", PANEL.replace("2000", "10000"), "zembra.factor_grouping(d, f, 10)")
add("factor_correlation_by_date", "5,000 stocks x 2,000 dates", PANEL, "zembra.factor_correlation_by_date(d, r, f)")
# one piece: dates of a few stocks each (the scatter into dates is the work), or one date of every row
MANY_DATES = "from bench_factor_groups import panel; d, r, f = panel(10, 6_000_000)"
add("factor_grouping[piece=6e6 dates of 10 stocks]", "6e6 dates x 10 stocks", MANY_DATES, "zembra.factor_grouping(d, f, 10)")
add("factor_grouping[piece=one date of 4e7 stocks]", "one date of 4e7 stocks",
    "from bench_factor_groups import panel; d, r, f = panel(40_000_000, 1)", "zembra.factor_grouping(d, f, 10)")
add("factor_correlation_by_date[piece=6e6 dates of 10 stocks]", "6e6 dates x 10 stocks", MANY_DATES,
    "zembra.factor_correlation_by_date(d, r, f)")
add("factor_correlation_by_date[piece=one date of 2e7 stocks]", "one date of 2e7 stocks",
    "from bench_factor_groups import panel; d, r, f = panel(20_000_000, 1)", "zembra.factor_correlation_by_date(d, r, f)")

# ---- tick data ----------------------------------------------------------------------------------------
ORD = ("def orders(m):\n"
       "    t = np.sort(rng.integers(0, 4 * 3600 * 10**9, m)).astype(np.int64)\n"
       "    v = (rng.integers(1, 10, m) * rng.choice([1, 100], m, p=[0.95, 0.05])).astype(np.int64)\n"
       "    return t, rng.integers(0, m // 20, m).astype(np.int64), v\n"
       "t, o, v = orders(1_500_000)")
add("order_contamination", "1.5e6 orders, 60 s", ORD, "zembra.order_contamination(t, o, v, 10.0, 60.0)")
add("order_contamination_parallel", "4e6 orders, 60 s", ORD.replace("1_500_000", "4_000_000"), "zembra.order_contamination_parallel(t, o, v, 10.0, 60.0)")
add("order_contamination_bilateral", "1.5e6 orders, 60 s", ORD,
    "zembra.order_contamination_bilateral(t, o, o[::-1].copy(), v, 10.0, 60.0)")
PEAKS = "from bench_breakthrough_peaks import _day; t, v, p, f = _day({n})"
add("trade_peak_analysis", "3e7 trades, 30 s window", PEAKS.format(n="30_000_000") + "; f = f.astype(np.int32)",
    "zembra.trade_peak_analysis(t, v, f, 0.01, 0.1, 30.0, False, True)")
add("compute_non_breakthrough_stats", "2.5e7 trades", PEAKS.format(n="25_000_000") + "; f = f.astype(np.int64)",
    "zembra.compute_non_breakthrough_stats(t, v, p, f)")
add("order_neighborhood_analysis", "6e4 trades, percentage range",
    "from bench_nearby_orders import _trades; ask, bid, vol, t = _trades(60_000)",
    "zembra.order_neighborhood_analysis(ask, bid, vol, t, 'percentage', 1000, 10.0, 8)")
GAP = "import bench_gap_percentile as b; b.N = {n}; d = b._day()"
add("calculate_trade_time_gap_and_price_percentile_ultra_sorted", "5e5 trades", GAP.format(n="500_000"),
    "zembra.calculate_trade_time_gap_and_price_percentile_ultra_sorted(*d[:4], 100)")
for _s, _n in (("", "300_000"), ("_v6", "300_000"), ("_v3", "300_000"), ("_bucketed", "120_000"),
               ("_v2_bucketed", "50_000"), ("_v2", "300_000")):
    add(f"calculate_order_time_gap_and_price_percentile_ultra_sorted{_s}", f"{_e(_n)} trades",
        GAP.format(n=_n), f"zembra.calculate_order_time_gap_and_price_percentile_ultra_sorted{_s}(*d, 100)")
for _s in ("", "_optimized", "_ultra_fast", "_v3", "_bucketed", "_bucketed_v3"):
    add(f"calculate_trade_price_statistics_by_volume{_s}", "1.5e5 trades",
        "from bench_price_stats import trade_day; d = trade_day(150_000)",
        f"zembra.calculate_trade_price_statistics_by_volume{_s}(*d, 10, 'same')")
for _s, _n, _o in (("_v2", "1_000_000", "240_000"), ("_order_level", "1_000_000", "240_000"),
                   ("_v2_bucketed", "250_000", "60_000")):
    add(f"calculate_trade_price_statistics_by_volume{_s}", f"{_e(_n)} trades of {_e(_o)} orders",
        f"from bench_price_stats import order_day; d = order_day({_n}, {_o})",
        f"zembra.calculate_trade_price_statistics_by_volume{_s}(*d, 10, 'same')")
LONG = ("n = 30_000_000; t = np.sort(rng.integers(0, 14_400_000_000_000, n)).astype(np.int64); "
        "o = np.sort(rng.integers(0, n // 5, n)).astype(np.int64); v = rng.integers(1, 100, n) * 100.0")
add("analyze_long_orders", "3e7 trades", LONG, "zembra.analyze_long_orders(t, o, v)")
add("analyze_long_orders_python", "3e7 trades", LONG, "zembra.analyze_long_orders_python(t, o, v)")
LIFE = "from bench_long_orders_lifecycle import _day; d = _day(300_000, 14_400)"
add("reconstruct_limit_order_lifecycle", "3e5 ticks, 14,400 snapshots", LIFE, "zembra.reconstruct_limit_order_lifecycle(*d)")
add("reconstruct_limit_order_lifecycle_v2", "3e5 ticks, 14,400 snapshots", LIFE, "zembra.reconstruct_limit_order_lifecycle_v2(*d)")
add("analyze_asks", "3e6 snapshots x 10 levels",
    "import bench_abnormal_asks as b; b.SNAPS = 3_000_000; d = b._day()", "zembra.analyze_asks(*d, 0.995)")
HAWK = "from bench_hawkes import trade_day; day = trade_day(300_000)"
add("fit_hawkes_process", "2.5e6 trades", HAWK.replace("300_000", "2_500_000"), "zembra.fit_hawkes_process(day[0], day[1])")
add("hawkes_event_indicators", "2.5e5 trades", HAWK.replace("300_000", "250_000"), "zembra.hawkes_event_indicators(*day)")
# one piece: an event whose pair window holds every later event (all at one time), and passes over 2e7 events
SAME_T = "t = np.full(1_500_000, 5.0); v = np.ones(t.size); p = np.linspace(10.0, 11.0, t.size)"
add("fit_hawkes_process[piece=1.5e6 equal times]", "1.5e6 trades at one time", SAME_T, "zembra.fit_hawkes_process(t, v)")
add("hawkes_event_indicators[piece=1.5e6 equal times]", "1.5e6 trades at one time", SAME_T,
    "zembra.hawkes_event_indicators(t, v, p)")
add("fit_hawkes_process[piece=2e7 trades]", "2e7 trades", HAWK.replace("300_000", "20_000_000"),
    "zembra.fit_hawkes_process(day[0], day[1])")
add("calculate_passive_order_features", "3e6 trades, 14,400 s",
    "def trades(n, k):\n"
    "    times = np.sort(rng.integers(0, k * 1000, n)).astype(np.int64)\n"
    "    flags = rng.choice([66, 83, 32], n, p=[0.48, 0.48, 0.04]).astype(np.int32)\n"
    "    ids = rng.integers(1, n // 4, (2, n)).astype(np.int64)\n"
    "    vol = rng.integers(1, 100, n).astype(np.int64) * 100\n"
    "    return times, flags, ids[0], ids[1], vol, np.arange(0, k * 1000 + 1, 1000, dtype=np.int64)\n"
    "d = trades(3_000_000, 14_400)", "zembra.calculate_passive_order_features(*d)")
ALLO = "from bench_allo import synthetic_day; d, _, _ = synthetic_day(n={n}, ntr={ntr}, events={ev})"
for _s, _n, _t, _v in (("", 9600, 300_000, 100), ("_tris_expanded", 7200, 225_000, 75),
                       ("_tris_expanded_v2", 9600, 300_000, 100), ("_tris_expanded_v3", 9600, 300_000, 100)):
    add(f"compute_allo_microstructure_features{_s}", f"{_n:,} snapshots, {_e(_t)} trades", ALLO.format(n=_n, ntr=_t, ev=_v),
        f"zembra.compute_allo_microstructure_features{_s}(*d)")
add("calculate_microstructure_pattern_features", "2,000 trades",
    "from bench_pattern_features import day; d = day(2000)", "zembra.calculate_microstructure_pattern_features(*d)")
add("calculate_microstructure_pattern_features_optimized", "3e5 trades",
    "from bench_pattern_features_optimized import day; d = day(300_000)",
    "zembra.calculate_microstructure_pattern_features_optimized(*d)")
add("calculate_microstructure_pattern_features_v2", "1.5e6 trades",
    "from bench_pattern_features_v2 import day; d = day(1_500_000)", "zembra.calculate_microstructure_pattern_features_v2(*d)")
add("compute_integer_small_peak_features", "480,000 snapshots, 1e6 trades",
    "from bench_integer_small_peaks import _day; d = _day(480_000, 1_000_000)", "zembra.compute_integer_small_peak_features(*d)")
add("price_volume_orderbook_correlation", "5e7 trades, 1e7 book rows a side, per minute",
    "import bench_market_correlation as b; b.NT, b.NB = 50_000_000, 10_000_000; tr, ask, bid = b._day()",
    "zembra.price_volume_orderbook_correlation(*tr, *ask, *bid, 'per_minute')")
add("compute_price_cycle_features_b_segments_enhanced", "5e5 trades, 5,000 snapshots, 400 levels",
    "from bench_price_cycle import _day\n"
    "t, p, v, f, bt, bp, vol, num, ap = _day(500_000, 5000)\n"
    "grid = np.floor(p.min() * 100) / 100 + np.arange(400) * 0.01\n"
    "d = (t, p, v, f, bt, bt, bp, vol, num, ap, vol, num, 0.01, 0.01, 0.01, False, grid)",
    "zembra.compute_price_cycle_features_b_segments_enhanced(*d)")
PAIRS = ("from bench_order_pairs_v2 import _day; td = _day({n}, {o}, 1_000_000, 1); "
         "yd = _day({n}, {o}, 1_000_300, 2)")
for _s, _n in (("", "1_000_000"), ("_more", "600_000"), ("_more_v2", "400_000"), ("_more_v2_faster", "400_000")):
    add(f"calculate_order_pair_metrics{_s}", f"{_e(_n)} trades a day, {_e(int(_n.replace('_', '')) // 10)} orders",
        PAIRS.format(n=_n, o=int(_n.replace("_", "")) // 10),
        f"zembra.calculate_order_pair_metrics{_s}(td, yd)")
add("fractal_dimension_boxcount", "5e7 ticks",
    "t = np.arange(50_000_000, dtype=np.float64); p = 10 + np.cumsum(rng.normal(0, 1e-3, t.size))",
    "zembra.fractal_dimension_boxcount(p, t)")
add("hurst_exponent_rs", "2.4e8 prices", "p = 10 + np.cumsum(rng.normal(0, 1e-3, 240_000_000))", "zembra.hurst_exponent_rs(p)")
add("illusion_liquidity_distance_factors", "1e6 ticks, window 800",
    "from bench_liquidity_distance import _day; d = _day(1_000_000)", "zembra.illusion_liquidity_distance_factors(*d, 800)")
OBC = "import bench_orderbook_cov as b; b.T = 20_000; bid, ask = b._day()"
add("orderbook_volume_cov_factors", "20,000 snapshots x 20, window 100", OBC, "zembra.orderbook_volume_cov_factors(bid, ask, 100)")
add("hmm_trend_prediction", "1.2e7 prices", "p = 10 + np.cumsum(rng.normal(0, 1e-3, 12_000_000))", "zembra.hmm_trend_prediction(p)")

# ---- agents -------------------------------------------------------------------------------------------
AGENT = "from bench_agent_simulator import synthetic_day, params; d = synthetic_day(2_000_000); q = params(20); k = 20"
add("simulate_momentum_agents_py", "20 agents, 2e7 ticks", AGENT.replace("2_000_000", "20_000_000"),
    "zembra.simulate_momentum_agents_py(*d, q['names'], q['sw'], [0.02] * k, [False] * k, [100] * k, q['cd'], [True] * k)")
add("simulate_buy_ratio_agents_py", "20 agents, 2.5e6 ticks", AGENT.replace("2_000_000", "2_500_000"),
    "zembra.simulate_buy_ratio_agents_py(*d, q['names'], q['sw'], [0.6] * k, [100] * k, q['cd'], [True] * k)")
add("simulate_bottom_fishing_agents_py", "20 agents, 2e6 ticks", AGENT,
    "zembra.simulate_bottom_fishing_agents_py(*d, q['names'], q['sw'], q['tw'], q['cd'])")
add("simulate_follow_flow_agents_py", "20 agents, 1.2e7 ticks", AGENT.replace("2_000_000", "12_000_000"),
    "zembra.simulate_follow_flow_agents_py(*d, q['names'], q['sw'], q['tw'], q['thr'], q['cd'])")
add("simulate_acceleration_follow_agents_py", "20 agents, 2e6 ticks", AGENT,
    "zembra.simulate_acceleration_follow_agents_py(*d, q['names'], q['sw'], q['tw'], q['thr'], q['acc'], q['cd'])")
add("simulate_exhaustion_reversal_agents_py", "20 agents, 2e6 ticks", AGENT,
    "zembra.simulate_exhaustion_reversal_agents_py(*d, q['names'], q['sw'], q['tw'], q['thr'], q['dec'], q['cd'])")
add("simulate_thematic_agents_py", "20 agents of 4 kinds, 2e6 ticks", AGENT + "; kinds = ['exhaustion', 'accel_follow', 'bottom', 'follow'] * 5",
    "zembra.simulate_thematic_agents_py(*d, q['names'], kinds, q['sw'], q['tw'], q['thr'], q['acc'], q['dec'], q['cd'])")
AF = ("from bench_agent_features import synthetic_day, agent_trades; m = synthetic_day(2_000_000); "
      "idx, dirs, vols = agent_trades(2_000_000, 100_000, rng)")
add("compute_agent_trading_features", "2e6 ticks, 5e4 agent trades, 60 s window", AF.replace("100_000", "50_000"),
    "zembra.compute_agent_trading_features(*m, idx, dirs, vols, 60_000, 100)")
add("compute_agent_trading_features_multi", "2e6 ticks, 80 agents x 20,000 trades",
    AF + "; ag = [agent_trades(2_000_000, 20_000, rng) for _ in range(80)]; cols = [list(c) for c in zip(*ag)]",
    "zembra.compute_agent_trading_features_multi(*m, cols[0], cols[1], cols[2], 0, 60_000, 100)")

# ---- dependence -------------------------------------------------------------------------------------
add("calculate_lyapunov_exponent", "8e6 values", "x = rng.random(8_000_000)", "zembra.calculate_lyapunov_exponent(x)")
add("local_correlation", "12,000 ticks, window 50",
    "p = 100 + np.cumsum(rng.standard_normal(12_000)); v = rng.uniform(1, 100, 12_000)", "zembra.local_correlation(p, v, 50)")
for _s, _m in (("", "(237, 900)"), ("_optimized", "(237, 900)"), ("_modified", "(237, 1000)"), ("_modified_ultra", "(200, 1000)")):
    add(f"matrix_eigenvalue_analysis{_s}", _m.strip("()").replace(", ", " x "), f"m = rng.standard_normal({_m})",
        f"zembra.matrix_eigenvalue_analysis{_s}(m)")
add("fast_correlation_matrix", "5,000 x 4,000", "x = rng.standard_normal((5000, 4000))", "zembra.fast_correlation_matrix(x)")
add("fast_correlation_matrix_v2", "4,000 x 2,000, NaN", "x = rng.standard_normal((4000, 2000)); x[::7, ::3] = np.nan",
    "zembra.fast_correlation_matrix_v2(x)")
add("rolling_correlation_mean", "2,000 x 600, window 240", "m = rng.standard_normal((2000, 600))", "zembra.rolling_correlation_mean(m, 240)")
add("rolling_correlation_skew", "2,000 x 600, window 240", "m = rng.standard_normal((2000, 600))", "zembra.rolling_correlation_skew(m, 240)")
# one piece: one group of columns as long as the input, one window as long as the input
for _f in ("fast_correlation_matrix", "fast_correlation_matrix_v2"):
    add(f"{_f}[piece=one group of 50 columns, 4e6 rows]", "4e6 x 50", "x = rng.standard_normal((4_000_000, 50))",
        f"zembra.{_f}(x)")
    add(f"{_f}[piece=one group of 50 columns, 4e6 rows, NaN]", "4e6 x 50, NaN",
        "x = rng.standard_normal((4_000_000, 50)); x[::7, ::3] = np.nan", f"zembra.{_f}(x)")
for _f in ("rolling_correlation_mean", "rolling_correlation_skew"):
    add(f"{_f}[piece=one window of 70,000 rows x 300]", "70,000 x 300, window 69,999",
        "m = rng.standard_normal((70_000, 300))", f"zembra.{_f}(m, 69_999)")
for _s, _n in (("", "3500"), ("_optimized", "3500"), ("_simd", "3000"), ("_ultra", "3500")):
    add(f"rolling_window_core_feature{_s}", f"{_n} values, window 10", f"x = rng.standard_normal({_n})",
        f"zembra.rolling_window_core_feature{_s}(x, 10)")
add("calculate_entropy_1d", "2.5e8 values", "x = np.round(rng.standard_normal(250_000_000), 2)", "zembra.calculate_entropy_1d(x)")
add("calculate_entropy_discrete_1d", "2.5e8 values", "x = rng.integers(0, 1000, 250_000_000)", "zembra.calculate_entropy_discrete_1d(x)")
add("calculate_entropy_2d", "3,000 x 3,000 by rows", "m = rng.standard_normal((3000, 3000))", "zembra.calculate_entropy_2d(m, 0)")
add("calculate_entropy_discrete_2d", "10,000 x 10,000 by rows", "m = rng.integers(0, 1000, (10_000, 10_000))",
    "zembra.calculate_entropy_discrete_2d(m, 0)")
add("calculate_binned_entropy_1d", "1e8 values, 10 bins", "x = rng.standard_normal(100_000_000)", "zembra.calculate_binned_entropy_1d(x, 10)")
add("calculate_binned_entropy_2d", "12,000 x 12,000, 10 bins", "m = rng.standard_normal((12_000, 12_000))",
    "zembra.calculate_binned_entropy_2d(m, 10, None, 0)")
add("analyze_sequence_permutations_v0816_fixed", "30 values, window 7", "s = rng.standard_normal(30)",
    "zembra.analyze_sequence_permutations_v0816_fixed(s, 7)")
# the transfer forms take m up to 7
for _s, _n, _m in (("static_simple", "10_000_000", 15), ("static_detailed", "10_000_000", 10),
                   ("transfer_simple", "8_000_000", 7)):
    add(f"time_irreversibility_{_s}", f"{_e(_n)} values, m {_m}", f"x = rng.standard_normal({_n})",
        f"zembra.time_irreversibility_{_s}(x, {_m})")
for _s in ("", "_ridge", "_ridge_fast", "_ridge_simd", "_ridge_incremental"):
    add(f"rolling_lagged_regression{_s}", "15,000 values, 60 / 10", "x = rng.standard_normal(15_000)",
        f"zembra.rolling_lagged_regression{_s}(x, 60, 10)")
COLC = "a = rng.standard_normal((12_000, 12_000)); b = rng.standard_normal((12_000, 12_000))"  # square only
add("column_correlation_fast", "12,000 x 12,000", COLC, "zembra.column_correlation_fast(a, b)")
add("column_correlation_batch", "12,000 x 12,000", COLC, "zembra.column_correlation_batch(a, b)")
add("lz_complexity", "2e6 values, quartiles", "x = rng.standard_normal(2_000_000)", "zembra.lz_complexity(x, [0.25, 0.5, 0.75])")
add("lz_complexity_detailed", "2e6 values, quartiles", "x = rng.standard_normal(2_000_000)",
    "zembra.lz_complexity_detailed(x, [0.25, 0.5, 0.75])")
add("gp_correlation_dimension_auto", "a walk of 8,000", "x = np.cumsum(rng.standard_normal(8000))", "zembra.gp_correlation_dimension_auto(x)")
add("gp_correlation_dimension", "a walk of 8,000, default options", "x = np.cumsum(rng.standard_normal(8000))",
    "zembra.gp_correlation_dimension(x, zembra.gp_create_default_options())")
add("distances_to_frontier", "2e6 returns, groups of 3", "r = rng.standard_normal(2_000_000) * 0.01", "zembra.distances_to_frontier(r, 3)")
MI = "x = rng.standard_normal({n}); y = x + rng.standard_normal({n})"
add("mutual_information_knn", "7e5 pairs", MI.format(n="700_000"), "zembra.mutual_information_knn(x, y)")
add("mutual_information_knn_chebyshev", "5e5 pairs", MI.format(n="500_000"), "zembra.mutual_information_knn_chebyshev(x, y)")
# one piece: every neighbour ties, so each query visits every node (and the Chebyshev form scans every pair)
for _f in ("mutual_information_knn", "mutual_information_knn_chebyshev"):
    add(f"{_f}[piece=2e6 equal points]", "2e6 equal pairs", "x = np.ones(2_000_000); y = np.ones(2_000_000)",
        f"zembra.{_f}(x, y)")
MI2 = "a = rng.standard_normal((800, 2400)); b = a + rng.standard_normal((800, 2400))"
for _s in ("", "_chebyshev", "_fixed", "_final"):
    add(f"mutual_information_2d_knn{_s}", "800 rows x 2,400", MI2, f"zembra.mutual_information_2d_knn{_s}(a, b)")
    add(f"mutual_information_2d_knn{_s}[piece=one row of 1e6 points]", "1 row x 1e6",
        "a = rng.standard_normal((1, 1_000_000)); b = a + rng.standard_normal((1, 1_000_000))",
        f"zembra.mutual_information_2d_knn{_s}(a, b)")
    add(f"mutual_information_2d_knn{_s}[piece=one row of 2e6 equal points]", "1 row x 2e6, all equal",
        "a = np.ones((1, 2_000_000)); b = np.ones((1, 2_000_000))", f"zembra.mutual_information_2d_knn{_s}(a, b)")
add("calculate_effective_memory_length", "1.5e6 values, window 1.4e6, 32 lags", "x = rng.standard_normal(1_500_000)",
    "zembra.calculate_effective_memory_length(x, 1_400_000, 32)")
add("rolling_effective_memory_length", "6e4 values, window 240, 32 lags", "v = rng.standard_normal(60_000)",
    "zembra.rolling_effective_memory_length(v, 240, 32)")
add("rolling_information_gain", "6e4 values, window 240, 32 lags", "v = rng.standard_normal(60_000)",
    "zembra.rolling_information_gain(v, 240, 32)")
add("rolling_information_gain_fast", "1.2e6 values, window 240, 32 lags", "v = rng.standard_normal(1_200_000)",
    "zembra.rolling_information_gain_fast(v, 240, 32)")
U = "u = rng.uniform(0.01, 0.99, (2, {n}))"
add("gaussian_copula_cdf_batch", "1.5e6 points", U.format(n="1_500_000"), "zembra.gaussian_copula_cdf_batch(u[0], u[1], 0.5)")
add("gaussian_copula_pdf_batch", "6e7 points", U.format(n="60_000_000"), "zembra.gaussian_copula_pdf_batch(u[0], u[1], 0.5)")
add("t_copula_cdf_batch", "1.5e5 points", U.format(n="150_000"), "zembra.t_copula_cdf_batch(u[0], u[1], 0.5, 4.0)")
add("clayton_copula_cdf_batch", "3e7 points", U.format(n="30_000_000"), "zembra.clayton_copula_cdf_batch(u[0], u[1], 2.0)")
add("gumbel_copula_cdf_batch", "2e7 points", U.format(n="20_000_000"), "zembra.gumbel_copula_cdf_batch(u[0], u[1], 2.0)")
add("gaussian_copula_sample_py", "1e7 pairs", "", "zembra.gaussian_copula_sample_py(0.5, 10_000_000)")
add("t_copula_sample_py", "5e6 pairs", "", "zembra.t_copula_sample_py(0.5, 4.0, 5_000_000)")
add("clayton_copula_sample_py", "1e7 pairs", "", "zembra.clayton_copula_sample_py(2.0, 10_000_000)")
add("gumbel_copula_sample_py", "7e6 pairs", "", "zembra.gumbel_copula_sample_py(2.0, 7_000_000)")
XY = "x = rng.standard_normal({n}); y = 0.5 * x + rng.standard_normal({n})"
for _s, _n in (("gaussian_copula_estimate", "8e6"), ("t_copula_estimate", "8e6"), ("clayton_copula_estimate", "8e6"),
               ("gumbel_copula_estimate", "8e6"), ("copula_kendall_tau", "8e6"), ("estimate_all_copulas", "6e6"),
               ("empirical_tail_dependence", "4e7"), ("copula_analysis", "5e5")):
    add(_s, f"{_n} pairs", XY.format(n=int(float(_n))), f"zembra.{_s}(x, y)")
add("to_uniform", "1.5e7 values", "x = rng.standard_normal(15_000_000)", "zembra.to_uniform(x)")
add("topk_corr_matrix", "240 x 3,000, window 20, top 10",
    "s = rng.standard_normal((240, 3_000)); c = rng.standard_normal((240, 3_000))",
    "zembra.topk_corr_matrix(s, c, 0, 100, 20, 10, True)")
# one piece: a window of every row, so the one time row is every stock against every kept stock over 20,000 rows
add("topk_corr_matrix[piece=one window of 20,000 rows]", "20,000 x 400, window 20,000, ranks 0-400",
    "s = rng.standard_normal((20_000, 400)); c = rng.standard_normal((20_000, 400))",
    "zembra.topk_corr_matrix(s, c, 0, 400, 20_000, 10, True)")
add("dct_1d", "3e6 values, k 40", "x = rng.standard_normal(3_000_000)", "zembra.dct_1d(x, 40)")
add("dct_2d", "75,000 x 2,000, k 40", "m = rng.standard_normal((75_000, 2_000))", "zembra.dct_2d(m, 40)")

# ---- factors --------------------------------------------------------------------------------------------
BT = ("fb = rng.standard_normal((1600, 5000, 20), dtype=np.float32); "
      "ret, rs = rng.standard_normal((2, 1600, 5000), dtype=np.float32); "
      "rr = (rng.random((1600, 5000)) < 0.05).astype(np.float32); ir = rng.standard_normal(1600, dtype=np.float32)")
add("tail_v2_backtest_block_f32", "1,600 dates x 5,000 stocks x 20 factors", BT, "zembra.tail_v2_backtest_block_f32(fb, ret, rs, rr, ir, 5, 10)")
add("tail_v2_backtest_block", "1,600 dates x 5,000 stocks x 20 factors (float64)",
    BT + "; fb, ret, rs, rr, ir = (a.astype(np.float64) for a in (fb, ret, rs, rr, ir))",
    "zembra.tail_v2_backtest_block(fb, ret, rs, rr, ir, 5, 10)")
NEU = ("style = rng.standard_normal((250, 5000, 11), dtype=np.float32); "
       "factor = rng.standard_normal((250, 5000, 50), dtype=np.float32); factor[:, ::17, ::3] = np.nan")
for _s in ("tail_v2_neutralize_block_f32", "tail_v2_neutralize_block_f32_out", "redo_r4_neutralize_block_f32_out_legacy"):
    add(_s, "250 dates x 5,000 stocks x 50 factors", NEU, f"zembra.{_s}(style, factor)")
for _s in ("tail_v2_neutralize_block", "redo_r4_neutralize_block_f64_out_legacy"):
    add(_s, "250 dates x 5,000 stocks x 50 factors (float64)", NEU + "; style = style.astype(np.float64); factor = factor.astype(np.float64)",
        f"zembra.{_s}(style, factor)")
RR = "x = rng.standard_normal((4000, 5000), dtype=np.float32)"
add("tail_v2_rank_roll_factor_f32", "4,000 x 5,000, 5 windows", RR, "zembra.tail_v2_rank_roll_factor_f32(x, [5, 10, 20, 60, 120])")
add("tail_v3_rank_roll_block_f32", "4,000 x 5,000, 5 windows", RR, "zembra.tail_v3_rank_roll_block_f32(x, [5, 10, 20, 60, 120])")
add("tail_v2_select_by_ic_corr_abs_f32", "2,000 dates x 500 factors",
    "ic = rng.standard_normal((2000, 500), dtype=np.float32)", "zembra.tail_v2_select_by_ic_corr_abs_f32(ic, 0.9)")
add("batch_factor_neutralization_io_optimized", "10 files of 500 dates x 3,000 stocks",
    "import bench_batch_neutralization as b; b.T, b.N, b.BIG = 500, 3000, 10; fd = b._data()",
    "zembra.batch_factor_neutralization_io_optimized(fd['style'], fd['big'], os.path.join(tmp, 'out'))",
    reset="import shutil; shutil.rmtree(os.path.join(tmp, 'out'), ignore_errors=True)")
EXACT = ("import bench_neutralize_exact as b, tempfile\n"
         "tempfile.tempdir = tmp  # the style file goes in the working folder\n"
         "b.D, b.N = 300, 5000; b.DATES = list(range(20100101, 20100101 + b.D)); b.STOCKS = [f'{i:06d}.SZ' for i in range(b.N)]\n"
         "path, _ = b.style_file()\n"
         "block = rng.normal(size=(b.D, b.N, 20)).astype(np.float32)")
add("redo_r4_neutralize_block_exact", "300 dates x 5,000 stocks x 20 factors", EXACT,
    "zembra.redo_r4_neutralize_block_exact(path, b.DATES, b.STOCKS, block)")
add("RedoR4LegacyStyleData", "a style file of 1,500 dates x 5,000 stocks",
    EXACT.replace("b.D, b.N = 300", "b.D, b.N = 1500"), "zembra.RedoR4LegacyStyleData(path)")
add("RedoR4LegacyStyleData.neutralize_block_exact", "600 dates x 5,000 stocks x 20 factors",
    EXACT.replace("b.D, b.N = 300", "b.D, b.N = 600") + "\nlegacy = zembra.RedoR4LegacyStyleData(path)", "legacy.neutralize_block_exact(b.DATES, b.STOCKS, block)")
add("redo_r4_run_candidates", "4 sources of 400 dates x 1,000 stocks, 4 jobs",
    "import bench_candidate_stage as b; b.S, b.D, b.N = 4, 400, 1000; d = b.fixture()",
    "zembra.redo_r4_run_candidates([f'src{s}' for s in range(b.S)], [os.path.join(d, f'src{s}.parquet') for s in range(b.S)],\n"
    "    [20200101 + i for i in range(b.D)], [f'{i:06d}' for i in range(b.N)], b.WINDOWS, False, 4, 12, os.path.join(tmp, 'cache'),\n"
    "    os.path.join(d, 'style.parquet'), *[os.path.join(d, n + '.npy') for n in ['ret_gap1', 'ret_sum_gap1', 'ret_gap5',\n"
    "    'ret_sum_gap5', 'restrict', 'index_ret']], 20200101)", threads=False,
    reset="import shutil; shutil.rmtree(os.path.join(tmp, 'cache'), ignore_errors=True)")
add("redo_r4_run_fulltest_queue", "1,600 tasks of 20 ms, 8 workers",
    "import bench_fulltest_queue as b; os.environ['REDO_R4_PROJECT_ROOT'] = str(b.PROJECT_ROOT); names = b._names('slow20_', 1600)",
    "zembra.redo_r4_run_fulltest_queue('sweep', names, [], tmp, tmp, tmp, os.path.join(tmp, 'style.parquet'),\n"
    "    fulltest_jobs=8, python_path=sys.executable, resume=False)", threads=False, reset=NO_BACKUP)

# ---- pools and backups ----------------------------------------------------------------------------
# the pools' workers run the function's source on its own: what it uses, it imports
RESEARCH = ("open('sweep_research.py', 'w').write('''\n"
            "def research(date, code):\n"
            "    import time\n"
            "    time.sleep(0.02)\n"
            "    return [1.0, 2.0, 3.0]\n"
            "def research_by_date(date):\n"
            "    import time\n"
            "    import pandas as pd\n"
            "    time.sleep(0.02)\n"
            "    return [pd.Series([1.0], index=['000001'])] * 3\n"
            "''')\n"
            "sys.path.insert(0, tmp)\n"
            "from sweep_research import research, research_by_date\n"
            "tasks = [[20220101 + i % 50, f'{i:06d}'] for i in range(1000)]")
add("run_pools_queue", "1,000 tasks of 20 ms, 4 workers", RESEARCH,
    "zembra.run_pools_queue(research, tasks, 4, os.path.join(tmp, 'b.bin'), 3, return_results=False)", threads=False,
    reset=NO_BACKUP)
add("run_pools_queue_date_only", "1,000 dates of 20 ms, 4 workers", RESEARCH,
    "zembra.run_pools_queue_date_only(research_by_date, list(range(20000101, 20001101)), 4, os.path.join(tmp, 'b.bin'), 3)",
    threads=False, reset=NO_BACKUP)
add("run_pools_simple", "1,000 tasks of 20 ms, 4 workers", RESEARCH,
    "zembra.run_pools_simple(research, tasks, 4, log_path=os.path.join(tmp, 's.log'))", threads=False, reset=NO_BACKUP)
BACKUP = ("from bench_backup import make_records, header\n"
          "path = os.path.join(tmp, 'b.bin'); n_rec, n_fac = {n}, {f}\n"
          "with open(path, 'wb') as fh:\n"
          "    fh.write(header(n_rec, n_fac))\n"
          "    for i in range(0, n_rec, 1_000_000):\n"
          "        make_records(min(1_000_000, n_rec - i), n_fac, seed=i).tofile(fh)\n"
          "dates = list(range(20200101, 20200126)); codes = [f'{{i:06d}}' for i in range(0, 5000, 10)]")
B20 = BACKUP.format(n="12_000_000", f=20)
add("query_backup", "1.2e7 records x 20 factors (2.3 GB)", B20, "zembra.query_backup(path)")
add("query_backup_fast", "1.2e7 records x 20 factors", B20, "zembra.query_backup_fast(path)")
add("build_backup_column_block_cache_single_thread", "1.2e7 records x 20 factors", B20,
    "zembra.build_backup_column_block_cache_single_thread(path, force_rebuild=True)")

# ---- themes, peers ---------------------------------------------------------------------------------
THEME = ("base = rng.normal(size=(3000, 12)); f = [base + 0.5 * rng.normal(size=(3000, 12)) for _ in range(8)]; "
         "mi = [rng.normal(size=(3000, 8)) for _ in range(8)]")
add("theme_cluster_factors", "3,000 stocks x 8 days, k 30", THEME, "zembra.theme_cluster_factors(f, mi, 30, 'hungarian', 'euclidean', 0.5, 5)")
add("theme_cluster_factors_batch", "3,000 stocks x 8 days, 180 combos", THEME + "; from bench_theme_batch import GRID",
    "zembra.theme_cluster_factors_batch(f, mi, *GRID, 8)")
MULTI = "import bench_theme_multi_segment as b; b.STOCKS = {n}; x = b.minute_bars()"
add("theme_cluster_factors_from_minute", "10 days x 240 minutes x 2,500 stocks, 2 segments", MULTI.format(n=2500),
    "zembra.theme_cluster_factors_from_minute(x, b.NAMES, b.BOUNDS, *b.GRID, 8)")
add("theme_cluster_factors_batch_multi_segments", "3,000 stocks x 10 days, 2 segments",
    MULTI.format(n=3000) + "; segs = [(nm,) + tuple(b.numpy_tables(x, s0, e0)) for nm, (s0, e0) in zip(b.NAMES, b.BOUNDS)]",
    "zembra.theme_cluster_factors_batch_multi_segments(segs, *b.GRID, 8)")
add("get_theme_cluster_factor_names", "a grid of 30,720,000 names",
    "grid = (['s%d' % i for i in range(8)], list(range(10)), ['hungarian', 'overlap'], "
    "['euclidean', 'cosine', 'mahalanobis'], [0.1 * i for i in range(10)], list(range(200)))",
    "zembra.get_theme_cluster_factor_names(*grid)")
EXP = "x = rng.uniform(0.5, 2.0, (2, 40, 5000, 34))"
add("compute_theme_feature_expansion_from_minute", "2 days x 40 minutes x 5,000 stocks, k 30", EXP,
    "zembra.compute_theme_feature_expansion_from_minute(x, k=30)")
add("get_theme_cluster_scatter_3d", "2 days x 240 minutes x 6,000 stocks, k 30", EXP.replace("(2, 40, 5000, 34)", "(2, 240, 6000, 34)"), "zembra.get_theme_cluster_scatter_3d(x, k=30)")
add("personalized_meeting_features", "900 stocks x 10,000 trades",
    "import bench_personalized_peers as b; os.environ['ZEMBRA_MEETING_DATA_ROOT'] = tmp\n"
    "g = np.random.default_rng(7); full = [f'0{k:05d}' for k in range(900)]\n"
    "for c in full:\n"
    "    b.write_day(tmp, c, *b.fast_stock(g, 10_000, 1_000))",
    "zembra.personalized_meeting_features(b.DATE, full[450], 900)")

# ---- the price tree -------------------------------------------------------------------------------
TREE = "from bench_price_tree import walk_day; tm, pr, vo = walk_day({n})"
add("PriceTree.build_tree", "a walk of 1.2e7 ticks", TREE.format(n="12_000_000") + "; tree = zembra.PriceTree()",
    "tree.build_tree(tm, pr, vo)")
BUILT = TREE + "; tree = zembra.PriceTree(); tree.build_tree(tm, pr, vo)"
for _m, _n in (("get_tree_structure", "150_000"), ("get_visualization_data", "1_200_000"), ("get_all_features", "20_000_000"),
               ("get_tree_statistics", "20_000_000")):
    add(f"PriceTree.{_m}", f"a tree of a {_e(_n)}-tick walk", BUILT.format(n=_n), f"tree.{_m}()")

# ---- roads: option values, long lists, large backups (bench/_sweep_roads.py) ----------------------------
# A road's case is keyed "name[road]"; its set-up is that of the name's case unless it says otherwise.
def road(key, what, call, setup=None, threads=None, reset=None):
    name = key.partition("[")[0]
    base = CASES.get(name, {})
    add(key, what, base["setup"] if setup is None else setup, call,
        base.get("threads") if threads is None else threads, base.get("reset") if reset is None else reset)


# the forms that know "same" and "diff" only give NaN rows for "ignore", without a search
PRICE_STAT_NAMES = [k for k in CASES if k.startswith("calculate_trade_price_statistics_by_volume") and k not in (
    "calculate_trade_price_statistics_by_volume_v3", "calculate_trade_price_statistics_by_volume_bucketed_v3",
    "calculate_trade_price_statistics_by_volume_v2", "calculate_trade_price_statistics_by_volume_order_level")]
AGENT_NAMES = [k for k in CASES if k.startswith("simulate_")]
WALKS = "a = rng.standard_normal({n}).cumsum(); b = rng.standard_normal({n}).cumsum()"
road("dtw_distance[radius=10000]", "two walks of 25,000, band 10,000", "zembra.dtw_distance(a, b, radius=10_000)")
for _n in ("fast_dtw_distance", "super_dtw_distance"):
    road(f"{_n}[radius=1000]", "two walks of 1e6, band 1000", f"zembra.{_n}(a, b, radius=1000)", WALKS.format(n="1_000_000"))
road("super_dtw_distance[lower_bound_pruning=False]", "two walks of 40,000, no lower bound",
     "zembra.super_dtw_distance(a, b, lower_bound_pruning=False)")
road("super_dtw_distance[early_termination_threshold=1e18]", "two walks of 40,000, threshold never reached",
     "zembra.super_dtw_distance(a, b, early_termination_threshold=1e18)")
for _n in ("min_range_loop", "max_range_loop"):
    road(f"{_n}[s=list 4e7]", "a list of 4e7 floats", f"zembra.{_n}(s)", "s = rng.standard_normal(40_000_000).tolist()")
road("trend[arr=array]", "an array of 6e7 floats", "zembra.trend(x)", "x = rng.standard_normal(60_000_000)")
for _s in ("sum", "mean", "count", "max", "min", "std", "last", "trend_time"):
    road(f"rolling_window_stat[stat_type={_s}]", f"6e7 ticks, 1 h window, {_s}",
         f"zembra.rolling_window_stat(tm, v, 3600.0, '{_s}', True)", SESSION.format(n="60_000_000"))
road("rolling_window_stat[stat_type=trend_oneton]", "8e4 ticks, 1 h window (all of them), trend_oneton",
     "zembra.rolling_window_stat(tm, v, 3600.0, 'trend_oneton', True)", SESSION.format(n="80_000"))
for _s, _k in (("count", "60_000_000"), ("max", "60_000_000"), ("min", "60_000_000"), ("first", "60_000_000"),
               ("trend_time", "60_000"), ("trend_oneton", "80_000"), ("median", "250_000"), ("rank", "250_000")):
    road(f"rolling_window_stat_backward[stat_type={_s}]", f"{_e(_k)} ticks, 1 h window, {_s}",
         f"zembra.rolling_window_stat_backward(tm, v, 3600.0, '{_s}', True)", SESSION.format(n=_k))
# the filter's sorts and pass outweigh the windows: 1.6e7 trades in same-volume pairs, 8e6 volumes
road("find_follow_volume_sum_same_price[filter_ratio=0.1]", "1.6e7 trades in pairs of 8e6 volumes, 10 % filtered",
     "zembra.find_follow_volume_sum_same_price(t, p, v, 1.5, filter_ratio=0.1)",
     "n = 16_000_000; t = np.arange(n) * 1e9; p = np.full(n, 10.0); "
     "v = np.repeat(rng.permutation(n // 2).astype(np.float64) + 100.0, 2)")
for _n in HALF_NAMES:
    road(f"{_n}[direction=pos]", CASES[_n]["what"] + ", rises", f"zembra.{_n}(tm, px, 300.0, 'pos')")
_G = "calculate_large_order_nearby_small_order_time_gap"
road(f"{_G}[order_type=full]", "1.5e6 records, 500 neighbours, every non-large candidate",
     f"zembra.{_G}(*d, 0.9, 0.1, 500, order_type='full')")
road(f"{_G}[large_to_large=True]", "1.5e6 records, 500 neighbours, large to large",
     f"zembra.{_G}(*d, 0.9, 0.1, 500, large_to_large=True)")
road("dataframe_corrwith_single_thread[drop_na=False]", "20,000 x 5,000, 5 % NaN kept",
     "zembra.dataframe_corrwith_single_thread(a, b, drop_na=False)")
_R = "zembra.analyze_retreat_advance_v2(*d, {kw})"
road("analyze_retreat_advance_v2[interval_mode=retreat]", "2e6 trades, 8e6 book rows, to the retreat's low",
     _R.format(kw="interval_mode='retreat'"))
road("analyze_retreat_advance_v2[find_local_lows=True]", "2e6 trades, 8e6 book rows, local lows",
     _R.format(kw="find_local_lows=True"))
road("analyze_retreat_advance_v2[interval_mode=advance]", "2e6 trades, 8e6 book rows, lows to the advance's high",
     _R.format(kw="find_local_lows=True, interval_mode='advance'"))
for _n, _x in (("rank_axis1", "(3000, 10_000)"), ("pandas_series_rank", "10_000_000")):
    road(f"{_n}[method=dense]", CASES[_n]["what"] + ", dense", f"zembra.{_n}(x, method='dense')")
    road(f"{_n}[na_option=top]", CASES[_n]["what"] + ", 1 % NaN on top", f"zembra.{_n}(x, na_option='top')",
         f"x = rng.standard_normal({_x}); x[rng.random(x.shape) < 0.01] = np.nan")
for _h in ("inner", "left", "right"):
    road(f"fast_merge[how={_h}]", f"2.5e6 x 4 {_h} 5e5 x 3", f"zembra.fast_merge(l, r, [0, 1], [0, 1], '{_h}')")
for _h in ("inner", "right", "outer"):
    road(f"fast_merge_mixed[how={_h}]", f"8e5 rows (code, Timestamp) {_h}",
         f"zembra.fast_merge_mixed(l, r, [0, 1], [0, 1], '{_h}')")

# pools: a long task list of quick tasks, the update mode over a large backup
QUICK = RESEARCH.replace("    time.sleep(0.02)\n", "").replace("range(1000)", "range(NTASKS)")
road("run_pools_queue[args=3e5]", "3e5 quick tasks, 4 workers",
     "zembra.run_pools_queue(research, tasks, 4, os.path.join(tmp, 'b.bin'), 3, return_results=False)",
     QUICK.replace("NTASKS", "300_000"))
road("run_pools_simple[args=1e5]", "1e5 quick tasks, 4 workers",
     "zembra.run_pools_simple(research, tasks, 4, log_path=os.path.join(tmp, 's.log'))", QUICK.replace("NTASKS", "100_000"))
road("run_pools_queue_date_only[dates=3e5]", "3e5 quick dates, 4 workers",
     "zembra.run_pools_queue_date_only(research_by_date, list(range(3_000_000, 3_300_000)), 4, os.path.join(tmp, 'b.bin'), 3)",
     QUICK.replace("NTASKS", "10"))
B3 = BACKUP.format(n="12_000_000", f=3)
road("run_pools_queue[update_mode=True]", "1,000 tasks of 20 ms over a backup of 1.2e7 records, update mode",
     "zembra.run_pools_queue(research, tasks, 4, path, 3, update_mode=True, return_results=False)",
     RESEARCH + "\n" + B3, reset="pass")
road("run_pools_queue_date_only[update_mode=True]", "1,000 dates of 20 ms over a backup of 1.2e7 records, update mode",
     "zembra.run_pools_queue_date_only(research_by_date, list(range(20000101, 20001101)), 4, path, 3, update_mode=True)",
     RESEARCH + "\n" + B3, reset="pass")

# backups: filters, long date lists, one thread, the column cache built on the way
LONG_DATES = "; long_dates = list(range(19000101, 19000101 + 3_000_000))"
road("query_backup_fast[num_threads=1]", "1.2e7 records x 20 factors, one thread", "zembra.query_backup_fast(path, num_threads=1)", B20)
road("query_backup_fast[dates=3e6]", "1.2e7 records x 20 factors, a list of 3e6 dates",
     "zembra.query_backup_fast(path, dates=long_dates)", B20 + LONG_DATES)
for _n, _a in (("query_backup_single_column_with_filter", "0"), ("query_backup_columns_range_with_filter", "0, 9"),
               ("query_backup_factor_only_with_filter", "0")):
    road(f"{_n}[dates=3e6]", "1.2e7 records x 20 factors, a list of 3e6 dates",
         f"zembra.{_n}(path, {_a}, dates=long_dates)", B20 + LONG_DATES)
road("query_backup_single_column[use_single_thread=True]", "1.2e7 records x 20 factors, on the calling thread",
     "zembra.query_backup_single_column(path, 0, use_single_thread=True)", B20)
NO_CACHE = "import shutil; shutil.rmtree(path + '.colblk_cache_v1', ignore_errors=True)"
road("query_backup_single_column_compact_cached[cache=missing]", "1.2e7 records x 20 factors, the cache built first",
     "zembra.query_backup_single_column_compact_cached(path, 0)", B20, reset=NO_CACHE)
road("query_backup_codebook_cached[cache=missing]", "1.2e7 records x 20 factors, the cache built first",
     "zembra.query_backup_codebook_cached(path)", B20, reset=NO_CACHE)

# tick data
road("order_neighborhood_analysis[neighborhood_type=fixed]", "6e4 trades, fixed range 150,000",
     "zembra.order_neighborhood_analysis(ask, bid, vol, t, 'fixed', 150_000, 10.0, 8)")
for _n in PRICE_STAT_NAMES:
    road(f"{_n}[use_flag=ignore]", CASES[_n]["what"] + ", both sides", CASES[_n]["call"].replace("'same'", "'ignore'"))
road("calculate_passive_order_features[trade_times=list 3e6]", "3e6 trades as lists, 14,400 s",
     "zembra.calculate_passive_order_features(*d)",
     CASES["calculate_passive_order_features"]["setup"] + "\nd = tuple(a.tolist() for a in d)")
for _p, _v in (("detection_mode", "horizontal"), ("detection_mode", "vertical"), ("detection_mode", "tris"),
               ("side_filter", "tris")):
    road(f"compute_allo_microstructure_features[{_p}={_v}]", f"9,600 snapshots, 3e5 trades, {_v}",
         f"zembra.compute_allo_microstructure_features(*d, {_p}='{_v}')")
for _m in ("full_day", "high_low_range", "new_highs", "local_highs", "high_to_low", "volume_percentile"):
    road(f"price_volume_orderbook_correlation[mode={_m}]", f"5e7 trades, 1e7 book rows a side, {_m}",
         f"zembra.price_volume_orderbook_correlation(*tr, *ask, *bid, '{_m}')")
road("price_volume_orderbook_correlation[piece=the whole day in one bucket]", "5e7 trades, 1e7 book rows a side, one bucket",
     "zembra.price_volume_orderbook_correlation(*tr, *ask, *bid, 'full_day')")
_P = "zembra.compute_price_cycle_features_b_segments_enhanced(*d[:15], {grid}, {side})"
road("compute_price_cycle_features_b_segments_enhanced[side=buy]", "1e6 trades, 5,000 snapshots, 400 levels, buy side",
     _P.format(grid="d[16]", side="'buy'").replace("*d[:15]", "*d[:16]"),
     CASES["compute_price_cycle_features_b_segments_enhanced"]["setup"].replace("_day(500_000, 5000)", "_day(1_000_000, 5000)"))
road("compute_price_cycle_features_b_segments_enhanced[price_grid_opt=None]", "5e5 trades, 5,000 snapshots, the tick ladder",
     "zembra.compute_price_cycle_features_b_segments_enhanced(*d[:15], False, None)")
road("compute_price_cycle_features_b_segments_enhanced[use_trade_prices_as_grid=True]",
     "5e5 trades, 5,000 snapshots, the trade prices as grid",
     "zembra.compute_price_cycle_features_b_segments_enhanced(*d[:15], True, None)")
# the grid of 4e7 trade prices is a sort of them all; each grid price scans every trade
road("compute_price_cycle_features_b_segments_enhanced[piece=a grid of 4e7 trade prices]",
     "4e7 trades, 5,000 snapshots, the trade prices as grid",
     "zembra.compute_price_cycle_features_b_segments_enhanced(*d[:15], True, None)",
     CASES["compute_price_cycle_features_b_segments_enhanced"]["setup"].replace("_day(500_000, 5000)", "_day(40_000_000, 5000)"))
road("analyze_asks[ratio_mode=True]", "6e6 snapshots x 10 levels, ratios", "zembra.analyze_asks(*d, 0.995, ratio_mode=True)",
     CASES["analyze_asks"]["setup"].replace("3_000_000", "6_000_000"))
road("hmm_trend_prediction[prices=list 1.2e7]", "a list of 1.2e7 prices", "zembra.hmm_trend_prediction(p)",
     "p = (10 + np.cumsum(rng.normal(0, 1e-3, 12_000_000))).tolist()")
road("fractal_dimension_boxcount[levels=200 levels]", "2e6 ticks, 200 levels",
     "zembra.fractal_dimension_boxcount(p, t, list(range(2, 202)))",
     "t = np.arange(2_000_000, dtype=np.float64); p = 10 + np.cumsum(rng.normal(0, 1e-3, t.size))")
# one piece: one order, minute, snapshot's scan, peak's window or covariance window holding most of the input
ONE_ORDER = ("n = 8_400_000; t = np.sort(rng.integers(0, 14_400_000_000_000, n)).astype(np.int64); "
             "o = np.full(n, 12_345, dtype=np.int64); v = rng.integers(1, 100, n) * 100.0")
for _n in ("analyze_long_orders", "analyze_long_orders_python"):
    road(f"{_n}[piece=one order of 8.4e6 trades]", "one order of 8.4e6 trades at distinct times",
         f"zembra.{_n}(t, o, v)", ONE_ORDER)
road("compute_non_breakthrough_stats[piece=3 minutes of 1e7 trades]", "3 minutes of 1e7 trades, 11 prices",
     "zembra.compute_non_breakthrough_stats(t, v, p, f)",
     "n = 30_000_000; t = ((28_333_333 + np.repeat(np.arange(3), n // 3)) * 60 * 10**9 "
     "+ np.sort(rng.integers(0, 60 * 10**9, (3, n // 3)), axis=1).ravel()).astype(np.int64); "
     "v = rng.integers(1, 100, n) * 100.0; "
     "p = 10 + rng.integers(-5, 6, n) / 100; f = rng.choice([66, 83], n).astype(np.int64)")
road("reconstruct_limit_order_lifecycle[piece=3 snapshots, each scanning 1.6e7 ticks]",
     "1.6e7 ticks at one price after 3 snapshots: every level scans them all",
     "zembra.reconstruct_limit_order_lifecycle(ticks, snaps)",
     "n = 16_000_000; ticks = np.empty((n, 7)); ticks[:, 0] = np.arange(10, n + 10); ticks[:, 1] = 10.0; "
     "ticks[:, 2] = 100.0; ticks[:, 3] = 0.0; ticks[:, 4] = rng.choice([66.0, 83.0], n); "
     "ticks[:, 5] = np.arange(n); ticks[:, 6] = np.arange(n); "
     "snaps = np.column_stack([np.arange(3.0), np.tile(10.0 - np.arange(10) / 100, (3, 1)), np.ones((3, 10)), "
     "np.tile(10.01 + np.arange(10) / 100, (3, 1)), np.ones((3, 10))])")
road("trade_peak_analysis[piece=20 peaks, each a window of all 3e7 trades]",
     "3e7 trades, a window of 1e6 s, 20 trades at the top volume",
     "zembra.trade_peak_analysis(t, v, f, 0.01, 0.1, 1e6, False, True)",
     CASES["trade_peak_analysis"]["setup"] + "; v[rng.choice(v.size, 20, replace=False)] = v.max() + 1")
road("orderbook_volume_cov_factors[piece=one window of 8e6 rows]", "8e6 snapshots x 20, a window of all rows but one",
     "zembra.orderbook_volume_cov_factors(bid, ask, bid.shape[0] - 1)",
     "bid = rng.uniform(100.0, 1000.0, (8_000_000, 10)); ask = rng.uniform(100.0, 1000.0, (8_000_000, 10))")
# a moving row warps the day's head against its tail: 6e8 cells at the middle of 5e4 trades
road("calculate_microstructure_pattern_features[piece=rows warping 2.5e4 x 2.5e4 trades]",
     "5e4 trades, window 25,000: each row warps its head against its tail",
     "zembra.calculate_microstructure_pattern_features(*d, 25_000)", "from bench_pattern_features import day; d = day(50_000)")
road("calculate_microstructure_pattern_features_v2[piece=windows of half of 2e5 trades]",
     "2e5 trades, window 100,000: every window sum reads half the day",
     "zembra.calculate_microstructure_pattern_features_v2(*d, 100_000)",
     "from bench_pattern_features_v2 import day; d = day(200_000)")

# one episode of the whole day: a high met by a large order, 3e7 trades below it, the breakthrough last
ONE_EPISODE = ("n = 30_000_000; tt = {times}; tp = np.round(rng.uniform(9.0, 10.0, n), 2); "
               "tp[0], tp[1], tp[-1] = 9.5, 10.05, 10.2; tv = rng.choice([100.0, 200.0], n); "
               "tf = rng.choice([66.0, 83.0], n); ot = np.full(1000, tt[1]); op = np.full(1000, 10.05); "
               "ov = rng.uniform(1.0, 100.0, 1000); ov[0] = 1e7; d = (tt, tp, tv, tf, ot, op, ov)")
road("analyze_retreat_advance[piece=one episode of 3e7 trades]", "one episode of 3e7 trades within 1/15 s",
     "zembra.analyze_retreat_advance(*d)", ONE_EPISODE.format(times="34_200.0 + np.arange(n) * 1e-9"))
road("analyze_retreat_advance_v2[piece=one episode of 3e7 trades]", "one episode of 3e7 trades 100 ns apart",
     "zembra.analyze_retreat_advance_v2(*d)", ONE_EPISODE.format(times="3e13 + np.arange(n) * 100.0"))

# one resting order at a fixed book all day: its features walk the later snapshots of every ally trade
ONE_EVENT = (ALLO.format(n=20_000, ntr=80_000, ev=0) + "\n"
             "for _k in list(range(6, 16)) + list(range(26, 36)):\n    d[_k] = np.full(20_000, d[_k][0])\n"
             "d[19] = np.full(20_000, 1e6)")
for _s in ("", "_tris_expanded", "_tris_expanded_v2", "_tris_expanded_v3"):
    road(f"compute_allo_microstructure_features{_s}[piece=one event of 20,000 snapshots]",
         "one large bid order over 20,000 snapshots, 8e4 trades", f"zembra.compute_allo_microstructure_features{_s}(*d)",
         ONE_EVENT)

# a moving mean over half the day: every snapshot reads 15,000 earlier ones at each level
for _s in ("", "_tris_expanded"):
    road(f"compute_allo_microstructure_features{_s}[window_size=15000]", "30,000 snapshots, 1e5 trades, window 15,000",
         f"zembra.compute_allo_microstructure_features{_s}(*d, window_size=15_000)",
         ALLO.format(n=30_000, ntr=100_000, ev=30))

# a day of 8 time units: every order's 10-unit market window holds the rest of the day
for _s in ("_more", "_more_v2", "_more_v2_faster"):
    road(f"calculate_order_pair_metrics{_s}[piece=orders whose windows hold the day]",
         "2e5 trades a day, 1,000 orders, a day of 8 time units", f"zembra.calculate_order_pair_metrics{_s}(td, yd)",
         PAIRS.format(n="200_000", o=1_000) + "; td[:, 0] *= 8 / 14_400; yd[:, 0] *= 8 / 14_400")

# one interval between two market times: its fifteen series' phrase counts grow as the square of its trades
road("calculate_passive_order_features[piece=one interval of 1e5 trades]", "1e5 trades between two market times",
     "zembra.calculate_passive_order_features(*d)",
     CASES["calculate_passive_order_features"]["setup"].replace("d = trades(3_000_000, 14_400)", "d = trades(100_000, 14_400)")
     + "\nd = d[:5] + (np.array([-1, 14_400 * 1000 + 1], dtype=np.int64),)")

# agents: a long list of agents over a shorter day
for _n in AGENT_NAMES:
    _ticks = {"simulate_momentum_agents_py": "400_000", "simulate_buy_ratio_agents_py": "50_000",
              "simulate_bottom_fishing_agents_py": "40_000", "simulate_follow_flow_agents_py": "400_000",
              "simulate_thematic_agents_py": "30_000"}.get(_n, "20_000")
    _setup = AGENT.replace("2_000_000", _ticks).replace("params(20)", "params(2000)").replace("k = 20", "k = 2000")
    _call = CASES[_n]["call"].replace("['exhaustion', 'accel_follow', 'bottom', 'follow'] * 5", "")
    road(f"{_n}[agent_names=2000 agents]", f"2,000 agents, {_e(_ticks)} ticks", _call,
         _setup + ("; kinds = ['exhaustion', 'accel_follow', 'bottom', 'follow'] * 500" if "thematic" in _n else ""))
# one agent whose windows hold the whole day, no cooldown, a NaN volume 1,000 ticks before the end: from
# there every tick sums its window of all the ticks before it term by term
AGENT_DAY_WINDOW = ("from bench_agent_simulator import synthetic_day; d = synthetic_day(2_000_000); d[2][-1000] = np.nan; "
                    "k = 1; kinds = ['exhaustion']; "
                    "q = dict(names=['a0'], sw=[10**9], tw=[10**9], thr=[2e5], acc=[1.5], dec=[0.5], cd=[0])")
for _n in AGENT_NAMES:
    if _n != "simulate_momentum_agents_py":
        road(f"{_n}[piece=a window of the day, 2e6 ticks]", "one agent, 2e6 ticks, windows of the day, one NaN volume",
             CASES[_n]["call"], AGENT_DAY_WINDOW)
# a window of the day: every trade's two windows scan all 8e6 ticks
AF_DAY_WINDOW = ("from bench_agent_features import synthetic_day, agent_trades; m = synthetic_day(8_000_000); "
                 "idx, dirs, vols = agent_trades(8_000_000, 200, rng); "
                 "cols = [list(c) for c in zip(*[agent_trades(8_000_000, 200, rng) for _ in range(3)])]")
road("compute_agent_trading_features[piece=a window of the day, 8e6 ticks]", "8e6 ticks, 200 agent trades, a window of the day",
     "zembra.compute_agent_trading_features(*m, idx, dirs, vols, 10**9, 100)", AF_DAY_WINDOW)
road("compute_agent_trading_features_multi[piece=a window of the day, 8e6 ticks]",
     "8e6 ticks, 3 agents x 200 trades, a window of the day",
     "zembra.compute_agent_trading_features_multi(*m, cols[0], cols[1], cols[2], 0, 10**9, 100)", AF_DAY_WINDOW)

# dependence
road("calculate_lyapunov_exponent[method=mutual_info]", "8e6 values, mutual_info",
     "zembra.calculate_lyapunov_exponent(x, 'mutual_info')")
road("calculate_lyapunov_exponent[method=autocorrelation]", "1.5e8 values, autocorrelation",
     "zembra.calculate_lyapunov_exponent(x, 'autocorrelation')", "x = rng.random(150_000_000)")
road("calculate_binned_entropy_2d[bin_method=equal_frequency]", "12,000 x 12,000, 10 bins by rank, by rows",
     "zembra.calculate_binned_entropy_2d(m, 10, 'equal_frequency', 0)")
road("calculate_binned_entropy_1d[bin_method=equal_frequency]", "1e8 values, 10 bins by rank",
     "zembra.calculate_binned_entropy_1d(x, 10, 'equal_frequency')")
for _n in ("lz_complexity", "lz_complexity_detailed"):
    road(f"{_n}[quantiles=None]", "2e6 values of 4 symbols", f"zembra.{_n}(x, None)",
         "x = rng.integers(0, 4, 2_000_000).astype(np.float64)")
    road(f"{_n}[quantiles=None 200 symbols]", "2e6 values of 200 symbols", f"zembra.{_n}(x, None)",
         "x = rng.integers(0, 200, 2_000_000).astype(np.float64)")

# factors
# without the ranks a block takes about half the time: the blocks hold more dates
for _n, _d in (("tail_v2_neutralize_block", 600), ("tail_v2_neutralize_block_f32", 600),
               ("tail_v2_neutralize_block_f32_out", 600), ("redo_r4_neutralize_block_f32_out_legacy", 750),
               ("redo_r4_neutralize_block_f64_out_legacy", 600)):
    road(f"{_n}[rank_before=False]", CASES[_n]["what"].replace("250 dates", f"{_d} dates") + ", values as they are",
         CASES[_n]["call"][:-1] + ", rank_before=False)", CASES[_n]["setup"].replace("(250, 5000", f"({_d}, 5000"))
for _n, _d in (("redo_r4_neutralize_block_exact", 900), ("RedoR4LegacyStyleData.neutralize_block_exact", 1500)):
    road(f"{_n}[rank_before=False]", f"{_d} dates x 5,000 stocks x 20 factors, values as they are",
         CASES[_n]["call"][:-1] + ", rank_before=False)",
         CASES[_n]["setup"].replace("b.D, b.N = 300", f"b.D, b.N = {_d}").replace("b.D, b.N = 600", f"b.D, b.N = {_d}"))
# one date of 2e6 stocks: each factor's cross-section is ranked (a sort of them all) and regressed
NEU_WIDE = ("style = rng.standard_normal((1, 2_000_000, 11), dtype=np.float32); "
            "factor = rng.standard_normal((1, 2_000_000, 10), dtype=np.float32); factor[:, ::17, ::3] = np.nan")
for _n in ("tail_v2_neutralize_block", "tail_v2_neutralize_block_f32", "tail_v2_neutralize_block_f32_out",
           "redo_r4_neutralize_block_f32_out_legacy", "redo_r4_neutralize_block_f64_out_legacy"):
    road(f"{_n}[piece=one date of 2e6 stocks]", "1 date x 2e6 stocks x 10 factors", CASES[_n]["call"],
         NEU_WIDE + ("" if "f32" in _n else "; style = style.astype(np.float64); factor = factor.astype(np.float64)"))
for _n in ("tail_v2_rank_roll_factor_f32", "tail_v3_rank_roll_block_f32"):
    road(f"{_n}[windows=30 windows]", "600 x 5,000, 30 windows", f"zembra.{_n}(x, list(range(5, 155, 5)))",
         "x = rng.standard_normal((600, 5000), dtype=np.float32)")
    # one date's cross-section ranked at once: a sort of 4e7 values
    road(f"{_n}[piece=one date of 4e7 stocks]", "1 x 4e7, 5 windows", CASES[_n]["call"],
         "x = rng.standard_normal((1, 40_000_000), dtype=np.float32)")
# two dates of 2e7 stocks: each date's formation order and target order is a sort of them all
BT_WIDE = ("fb = rng.standard_normal((2, 20_000_000, 2), dtype=np.float32); "
           "ret, rs = rng.standard_normal((2, 2, 20_000_000), dtype=np.float32); "
           "rr = (rng.random((2, 20_000_000)) < 0.05).astype(np.float32); ir = rng.standard_normal(2, dtype=np.float32)")
for _n in ("tail_v2_backtest_block_f32", "tail_v2_backtest_block"):
    road(f"{_n}[piece=2 dates of 2e7 stocks]", "2 dates x 2e7 stocks x 2 factors", CASES[_n]["call"],
         BT_WIDE + ("" if _n.endswith("f32") else "; fb, ret, rs, rr, ir = (a.astype(np.float64) for a in (fb, ret, rs, rr, ir))"))
road("redo_r4_run_candidates[fold=True]", "4 sources of 400 dates x 1,000 stocks, folded, 4 jobs",
     CASES["redo_r4_run_candidates"]["call"].replace("b.WINDOWS, False,", "b.WINDOWS, True,"))

# themes, peers
for _p, _v in (("align_method", "overlap"), ("distance_metric", "cosine"), ("distance_metric", "mahalanobis")):
    road(f"theme_cluster_factors[{_p}={_v}]", f"3,000 stocks x 16 days, k 30, {_v}",
         CASES["theme_cluster_factors"]["call"].replace("'hungarian', 'euclidean'", "'overlap', 'euclidean'" if _v == "overlap"
                                                        else f"'hungarian', '{_v}'"), THEME.replace("range(8)", "range(16)"))
# one day of 1e5 stocks: one k-means restart is seconds of Lloyd passes
road("theme_cluster_factors[piece=one day of 1e5 stocks]", "one day of 1e5 stocks x 12 features, k 30",
     CASES["theme_cluster_factors"]["call"], "f = [rng.normal(size=(100_000, 12))]; mi = [rng.normal(size=(100_000, 8))]")
# k above the stock count: each day's clusters are its 1,800 stocks, the alignment of the second day a
# distance matrix and an assignment of 1,800 x 1,800 (under a second of clustering first)
road("theme_cluster_factors[piece=2 days of 1,800 clusters]", "2 days of 1,800 stocks x 4 features, k 5,000",
     "zembra.theme_cluster_factors(f, mi, 5000, 'hungarian', 'euclidean', 0.5, 5)",
     "f = [rng.normal(size=(1800, 4)) for _ in range(2)]; mi = [rng.normal(size=(1800, 8)) for _ in range(2)]")
for _c in ("ret_corr", "vol_corr", "multidim"):
    # the book criteria read the snapshot files: more snapshots a stock for them
    _snaps = "10_000" if _c == "ret_corr" else "1_000"
    road(f"personalized_meeting_features[selection_method={_c}]",
         f"a group of 900 stocks x 10,000 trades, {_snaps.replace('_', ',')} snapshots, by {_c}",
         f"zembra.personalized_meeting_features(b.DATE, full[450], 100, '{_c}')",
         CASES["personalized_meeting_features"]["setup"].replace("10_000, 1_000", f"10_000, {_snaps}"))

# ---- names without a case ---------------------------------------------------------------------------
SCALAR = "scalar function: a fixed handful of operations"
NAMES = "returns a fixed list of names"
REASONS = {
    "sum_as_string": SCALAR,
    "test_function": "returns a constant string",
    "PriceTree": "the constructor makes an empty tree (the work is in build_tree)",
    "gp_create_default_options": "returns a small options object",
    "gp_create_options": "returns a small options object from its arguments",
    "analyze_hawkes_indicators": "a summary of a fitted model, one pass over its cluster sizes: 0.1 s at 1e8 "
                                 "(400 MB), 3 s would need some 12 GB",
    "get_agent_feature_names": NAMES,
    "get_agent_time_grid_feature_names": NAMES,
    "get_agent_param_axis_feature_names": NAMES,
    "personalized_meeting_feature_names": NAMES,
    "clear_theme_cluster_cache": "drops a small cache",
    "time_irreversibility_transfer_detailed": "cost set by its table of m! x m! pattern transfers (m at most 7), "
                                              "not by the series: 0.9 s at 4e5 and at 1.5e6 values alike",
    **{f"query_backup_{k}": f"reads {what} of the memory-mapped backup at disk-cache speed: {sec} at 1.2e7 records x "
                            "20 factors (2.3 GB), a 4 GB backup would take under 3 s" for k, what, sec in (
        ("single_column", "one column", "1.2 s"), ("single_column_with_filter", "one column of 10 % of the dates", "0.6 s"),
        ("columns_range_with_filter", "10 columns of 10 % of the dates", "0.8 s"),
        ("factor_only", "one column", "0.2 s"), ("factor_only_with_filter", "one column of 10 % of the codes", "0.5 s"),
        ("factor_only_ultra_fast", "one column", "0.2 s"),
        ("single_column_compact_cached", "one column of the column cache", "0.3 s"),
        ("single_column_compact_cached_from_cache_dir", "one column of the column cache", "0.3 s"))},
    **{f"query_backup_codebook_cached{k}": "reads the column cache's code list: cost in the codes, not the records "
                                           "(under 10 ms for 5,000 codes)" for k in ("", "_from_cache_dir")},
    "calculate_ghost_market_maker_factor_native": "one covariance of a window of 20 columns: 16 ms at a window of "
                                                  "20,000 of 200,000 snapshots; a window as large as the data is the "
                                                  "road `calculate_ghost_market_maker_factor_native[window=all]`",
    "trend_fast": "one pass at under a ns a value: 0.2 s at 3e8 values (2.4 GB), 3 s would need some 30 GB",
    "trend_2d": "one pass over the matrix: 1 s at 10,000 x 20,000 (1.6 GB), 3 s would need some 5 GB",
    "dataframe_corrwith": "one pass over both frames on every core: 0.6 s at 30,000 x 5,000 with 5 % NaN (2.4 GB) on 8 "
                          "idle cores, 3 s would need some 12 GB; on one thread its cost is that of "
                          "dataframe_corrwith_single_thread, whose case runs 4 s",
    "segment_and_correlate": "one pass over the two series: 0.4 s at 2 x 3e7 (480 MB), 3 s would need some 4 GB",
    "vector_similarity_matrices": "writes two n x n results at memory speed: 0.8 s at n 8,000 (1 GB), "
                                  "3 s would need n ~16,000 (4 GB of results)",
    "cosine_similarity_matrix": "writes an n x n result at memory speed: 0.3 s at n 8,000 (512 MB), "
                                "3 s would need n ~24,000 (4.6 GB)",
    "difference_matrix": "writes an n x n result at memory speed: 0.3 s at n 15,000 (1.8 GB), 3 s would need "
                         "some 18 GB",
    "difference_matrix_memory_efficient": "writes an n x n result at memory speed: 0.8 s at n 15,000 (1.8 GB), "
                                          "3 s would need some 7 GB",
    "skew_numba": "one pass over the array, about 4 ns a value: 0.4 s at 2,000 x 2,000 x 20 (640 MB), 3 s would "
                  "need some 5 GB",
    **{f"{c}_copula_{k}_py": SCALAR for c in ("gaussian", "t", "clayton", "gumbel") for k in ("cdf", "pdf")},
    "clayton_lower_tail_dependence_py": SCALAR,
    "gumbel_upper_tail_dependence_py": SCALAR,
    # measured on the tree of a 2e7-tick walk (1.5 GB, 1.3e7 nodes)
    **{f"PriceTree.{m}": "reads a value that build_tree computed (under 0.1 ms)" for m in (
        "avg_balance_factor", "avg_depth", "avg_path_length", "avg_subtree_nodes", "avg_volume_per_node", "completeness",
        "degree_one_nodes", "degree_ratio", "degree_two_nodes", "density", "internal_nodes", "leaf_internal_ratio",
        "leaf_nodes", "max_balance_factor", "max_depth", "max_path_length", "max_subtree_nodes", "min_depth",
        "price_range", "time_range", "total_nodes", "total_volume")},
    **{f"PriceTree.{m}": "one walk of the tree: about 0.5 s on the tree of a 2e7-tick walk (1.5 GB), 3 s would "
                         "need a tree of some 9 GB" for m in ("asl", "avg_width", "max_width", "min_width", "wpl")},
    **{f"PriceTree.{m}": "one walk of the tree: about 0.1 s on the tree of a 2e7-tick walk (1.5 GB), 3 s would "
                         "need a tree of some 45 GB" for m in ("critical_nodes", "diameter", "skewness")},
}

# ---- roads: resumes over a large backup, queries filtered by long lists --------------------------
# A case keyed "name[road]" times one road of `name`. STORED writes a backup of {n} records with
# distinct (date, code) keys (dates of 48,000 codes each) and 3 factors through the store's own
# writer, a million records at a time; _head and _size let a reset give the file back as it was.
STORED = ("import _zembra_testing as zt\n"
          "path = os.path.join(tmp, 'b.bin'); n_rec = {n}\n"
          "_tab = [f'{{j:06d}}' for j in range(48_000)]\n"
          "for _a in range(0, n_rec, 1_000_000):\n"
          "    _i = np.arange(_a, min(n_rec, _a + 1_000_000))\n"
          "    zt.store_append_columns(path, 20200101 + _i // 48_000, [_tab[j] for j in (_i % 48_000).tolist()],\n"
          "                            1_700_000_000_000 + _i, np.ones((_i.size, 3)), _i.size)\n"
          "del _i\n"
          "_size = os.path.getsize(path); _head = open(path, 'rb').read(64)\n")
BACK = "with open(path, 'r+b') as _f:\n    _f.write(_head)\n    _f.truncate(_size)"
NEW = "new = [[20300101 + i % 10, f'N{i:05d}'] for i in range(100)]\n"
R12 = STORED.format(n="12_000_000")
add("run_pools_queue[resume 1.2e7]", "a backup of 1.2e7 records, 100 new tasks, 4 workers", RESEARCH + "\n" + R12 + NEW,
    "zembra.run_pools_queue(research, new, 4, path, 3, return_results=False)", threads=False, reset=BACK)
add("run_pools_queue[resume 1.2e7, 1.25e6 tasks]", "a backup of 1.2e7 records, 1.25e6 tasks of which 100 new",
    RESEARCH + "\n" + R12 + NEW + "old = [[20200101 + i // 48_000, _tab[i % 48_000]] for i in range(0, 12_000_000, 9)]\n"
    "many = old[:1_250_000 - 100] + new",
    "zembra.run_pools_queue(research, many, 4, path, 3, return_results=False)", threads=False, reset=BACK)
add("run_pools_queue_date_only[resume 1.2e7]", "a backup of 1.2e7 records, 100 new dates, 4 workers",
    RESEARCH + "\n" + R12,
    "zembra.run_pools_queue_date_only(research_by_date, list(range(20300101, 20300201)), 4, path, 3)", threads=False,
    reset=BACK)
# the lists: 3e6 codes (and 1e7 dates) against a 1,000-record backup, 1e6 codes against 1.2e7 records
SMALL = STORED.format(n="1_000") + "many_codes = [f'{i:07d}' for i in range(3_000_000)]; many_dates = list(range(10_000_000))"
add("query_backup_fast[codes=3e6]", "3e6 codes, a backup of 1,000 records", SMALL,
    "zembra.query_backup_fast(path, codes=many_codes)")
add("query_backup_fast[dates=1e7]", "1e7 dates, a backup of 1,000 records", SMALL,
    "zembra.query_backup_fast(path, dates=many_dates)")
CODES = R12 + "codes = [f'{i:06d}' for i in range(0, 10_000_000, 10)]"
add("query_backup_fast[codes=1e6]", "1e6 codes, a backup of 1.2e7 records", CODES,
    "zembra.query_backup_fast(path, codes=codes)")
add("query_backup_factor_only_with_filter[codes=1e6]", "1e6 codes, a backup of 1.2e7 records", CODES,
    "zembra.query_backup_factor_only_with_filter(path, 0, codes=codes)")
add("query_backup_single_column_with_filter[codes=1e6]", "1e6 codes, a backup of 1.2e7 records", CODES,
    "zembra.query_backup_single_column_with_filter(path, 0, codes=codes)")
add("query_backup_columns_range_with_filter[codes=1e6]", "1e6 codes, a backup of 1.2e7 records", CODES,
    "zembra.query_backup_columns_range_with_filter(path, 0, 2, codes=codes)")

# ---- roads of option values -------------------------------------------------------------------------
# A key "name[option=value]" is a case of `name` with an option value (or an input shape) whose road the
# cases above do not take.
add("min_word_edit_distance[texts=3e6 words]", "two texts of 3e6 distinct words, half of them shared",
    "a = ' '.join(f'w{i}' for i in range(3_000_000)); b = ' '.join(f'w{i}' for i in range(1_500_000, 4_500_000))",
    "zembra.min_word_edit_distance(a, b)")
add("calculate_ghost_market_maker_factor_native[window=all]", "5e6 snapshots x 20, a window of all rows",
    "v = rng.uniform(100.0, 1000.0, (5_000_000, 20))",
    "zembra.calculate_ghost_market_maker_factor_native(v, v.shape[0] - 1)")
# (m 12 is lowered to 2 within the embedding's size limit; the steps of the divergence curve are the work)
add("calculate_lyapunov_exponent[method=manual]", "4e5 values, m 12, tau 1, max_t 1,000",
    "x = rng.standard_normal(400_000).cumsum()", "zembra.calculate_lyapunov_exponent(x, 'manual', 12, 1, 1000)")
# The first row's window fills a sorted buffer of 2.5e5 values one by one; on the whole session of 3e6
# ticks the call runs minutes (every row moves a buffer that large).
for _s in ("median", "rank"):
    add(f"rolling_window_stat[stat_type={_s}]", f"the first hour (2.5e5 ticks) of a 3e6-tick session, 1 h window, {_s}",
        SESSION.format(n="3_000_000") + "; k = np.searchsorted(tm, 3600.0); tm, v = tm[:k], v[:k]",
        f"zembra.rolling_window_stat(tm, v, 3600.0, '{_s}', True)")
# the whole array (axis None), or a single column by columns or a single row by rows: one slice of 1.44e8 values
ENT2 = {"calculate_entropy_2d": ("2-decimal values, 1e6 distinct", "m = rng.integers(0, 1_000_000, {shape}) / 100",
                                 "m, {axis}"),
        "calculate_binned_entropy_2d": ("normal values, 10 bins", "m = rng.standard_normal({shape})", "m, 10, None, {axis}"),
        "calculate_entropy_discrete_2d": ("integers below 1e6", "m = rng.integers(0, 1_000_000, {shape})", "m, {axis}")}
for _n, (_values, _setup, _args) in ENT2.items():
    for _axis, _shape, _what in ((None, "(12_000, 12_000)", "12,000 x 12,000, {}, whole array"),
                                 (0, "(144_000_000, 1)", "a column of 1.44e8, {}, by columns"),
                                 (1, "(1, 144_000_000)", "a row of 1.44e8, {}, by rows")):
        add(f"{_n}[axis={_axis}]", _what.format(_values), _setup.format(shape=_shape),
            f"zembra.{_n}({_args.format(axis=_axis)})")

# ---- one piece: a step of the loop holding the whole input (bench/_sweep_roads.py, "piece") ----------
# one key on both sides: its 9e6 pairs are listed as result rows
ONE_KEY = "n = 3000; l = np.column_stack([np.ones(n), rng.random(n)]); r = np.column_stack([np.ones(n), rng.random(n)])"
road("fast_merge[piece=one key of 3,000 x 3,000 rows]", "3,000 x 3,000 rows of one key, inner",
     "zembra.fast_merge(l, r, [0], [0], 'inner')", ONE_KEY)
road("fast_merge_mixed[piece=one key of 3,000 x 3,000 rows]", "3,000 x 3,000 rows of one (code, Timestamp), inner",
     "zembra.fast_merge_mixed(l, r, [0, 1], [0, 1], 'inner')",
     "import pandas as pd; _d = pd.Timestamp('2024-01-02'); l = [['A', _d, float(i)] for i in range(3000)]; "
     "r = [['A', _d, float(i)] for i in range(3000)]")
road("fast_inner_join_dataframes[piece=one key of 3,000 x 3,000 rows]", "DataFrames of 3,000 rows of one key each",
     "zembra.fast_inner_join_dataframes(L, R, [0], [0])",
     "import pandas as pd; " + ONE_KEY + "; L = pd.DataFrame(l, columns=['a', 'b']); R = pd.DataFrame(r, columns=['c', 'd'])")
# one task (or date) of 8 s among quick ones: a worker is busy in it when Ctrl-C comes
ONE_TASK = RESEARCH.replace(
    "    time.sleep(0.02)\n    return [1.0, 2.0, 3.0]", "    time.sleep(8.0 if code == '000000' else 0.01)\n    return [1.0, 2.0, 3.0]"
).replace("    time.sleep(0.02)\n    return [pd", "    time.sleep(8.0 if date == 20000101 else 0.01)\n    return [pd").replace(
    "range(1000)", "range(8)")
road("run_pools_simple[piece=one task of 8 s]", "8 tasks, one of 8 s, 4 workers",
     "zembra.run_pools_simple(research, tasks, 4, log_path=os.path.join(tmp, 's.log'))", ONE_TASK)
road("run_pools_queue[piece=one task of 8 s]", "8 tasks, one of 8 s, 4 workers",
     "zembra.run_pools_queue(research, tasks, 4, os.path.join(tmp, 'b.bin'), 3, return_results=False)", ONE_TASK)
road("run_pools_queue_date_only[piece=one date of 8 s]", "8 dates, one of 8 s, 4 workers",
     "zembra.run_pools_queue_date_only(research_by_date, list(range(20000101, 20000109)), 4, os.path.join(tmp, 'b.bin'), 3)",
     ONE_TASK)
# records of 1e5 factors: one block of records is the whole backup (1.6 GB)
WIDE = BACKUP.format(n="2_000", f="100_000")
road("query_backup[piece=2,000 records of 1e5 factors]", "2,000 records x 1e5 factors (1.6 GB)", "zembra.query_backup(path)", WIDE)
road("query_backup_fast[piece=2,000 records of 1e5 factors]", "2,000 records x 1e5 factors (1.6 GB), one thread",
     "zembra.query_backup_fast(path, num_threads=1)", WIDE)
road("build_backup_column_block_cache_single_thread[piece=2,000 records of 1e5 factors]",
     "2,000 records x 1e5 factors (1.6 GB), some 1,600 block files",
     "zembra.build_backup_column_block_cache_single_thread(path, force_rebuild=True)", WIDE)

# tick data: every trade in one follow window, one volume group, one time window
ONE_WINDOW = ("n = {n}; tt = np.arange(n, dtype=np.float64); p = np.full(n, 10.0); v = np.full(n, 100.0); "
              "f = np.full(n, 66, dtype=np.int64)")
road("mark_follow_groups[piece=one window of 6e7 trades]", "6e7 trades 1 ns apart at one price and volume",
     "zembra.mark_follow_groups(tt, p, v)", ONE_WINDOW.format(n="60_000_000"))
road("mark_follow_groups_with_flag[piece=one window of 6e7 trades]", "6e7 trades 1 ns apart at one price, volume, flag",
     "zembra.mark_follow_groups_with_flag(tt, p, v, f)", ONE_WINDOW.format(n="60_000_000"))
road("find_follow_volume_sum_same_price[piece=one window of 6e4 trades]", "6e4 trades 1 ns apart at one price and volume",
     "zembra.find_follow_volume_sum_same_price(tt, p, v, 20.0)", ONE_WINDOW.format(n="60_000"))
road("find_follow_volume_sum_same_price_and_flag[piece=one window of 6e4 trades]",
     "6e4 trades 1 ns apart at one price, volume, flag",
     "zembra.find_follow_volume_sum_same_price_and_flag(tt, p, v, f, 20.0)", ONE_WINDOW.format(n="60_000"))
road(f"{_G}[piece=near_number of all 6e4 records]", "6e4 records, 6e4 neighbours",
     f"zembra.{_G}(*d, 0.9, 0.1, 60_000)", "from bench_follow_trades import gap_day; d = gap_day(60_000)")
for _n, _k in (("calculate_trade_time_gap_and_price_percentile_ultra_sorted", "30_000"),
               *((f"calculate_order_time_gap_and_price_percentile_ultra_sorted{_s}", _k) for _s, _k in (
                   ("", "60_000"), ("_v6", "30_000"), ("_v3", "250_000"), ("_bucketed", "40_000"),
                   ("_v2_bucketed", "17_000"), ("_v2", "30_000")))):
    road(f"{_n}[piece=one volume group of all trades]", f"{_e(_k)} trades of one volume", CASES[_n]["call"],
         GAP.format(n=_k) + "; d = list(d); d[0] = np.full(d[0].size, 100.0)")
for _n in [k for k in CASES if k.startswith("calculate_trade_price_statistics_by_volume") and "[" not in k]:
    _order = "order_day" in CASES[_n]["setup"]
    _k = {"_v2": "330_000", "_order_level": "330_000", "_v2_bucketed": "200_000"}.get(
        _n.removeprefix("calculate_trade_price_statistics_by_volume"), "50_000")
    road(f"{_n}[piece=one volume group of all trades]", f"{_e(_k)} trades of one volume", CASES[_n]["call"],
         (f"from bench_price_stats import order_day; d = list(order_day({_k}, {_k} // 4))" if _order else
          f"from bench_price_stats import trade_day; d = list(trade_day({_k})); _o = np.argsort(d[1], kind='stable'); "
          "d = [a[_o] for a in d]") + "; d[0] = np.full(d[0].size, 100.0)")
road("illusion_liquidity_distance_factors[piece=one window of all 9e4 ticks]", "9e4 ticks, window 9e4",
     "zembra.illusion_liquidity_distance_factors(*d, 90_000)",
     "from bench_liquidity_distance import _day; d = _day(90_000)")
for _n, _k, _call in (
        ("order_contamination", "200_000", "zembra.order_contamination(t, o, v, 10.0, 1e6)"),
        ("order_contamination_parallel", "300_000", "zembra.order_contamination_parallel(t, o, v, 10.0, 1e6)"),
        ("order_contamination_bilateral", "120_000", "zembra.order_contamination_bilateral(t, o, o[::-1].copy(), v, 10.0, 1e6)")):
    road(f"{_n}[piece=a time window of the whole day]", f"{_e(_k)} orders, a window of 1e6 s", _call,
         ORD.replace("1_500_000", _k))
road("order_neighborhood_analysis[piece=a fixed range of the whole day]", "2e4 trades, a fixed range of every order id",
     "zembra.order_neighborhood_analysis(ask, bid, vol, t, 'fixed', 10**13, 10.0, 8)",
     "from bench_nearby_orders import _trades; ask, bid, vol, t = _trades(20_000)")
road("calculate_microstructure_pattern_features_optimized[piece=windows of half of 2,000 trades]",
     "2,000 trades, window 1,000", "zembra.calculate_microstructure_pattern_features_optimized(*d, window_size=1_000)",
     "from bench_pattern_features_optimized import day; d = day(2_000)")
road("reconstruct_limit_order_lifecycle_v2[piece=3 snapshots, each scanning 6e6 ticks]",
     "6e6 ticks at one price after 3 snapshots: every level scans them all",
     "zembra.reconstruct_limit_order_lifecycle_v2(ticks, snaps)",
     CASES["reconstruct_limit_order_lifecycle[piece=3 snapshots, each scanning 1.6e7 ticks]"]["setup"].replace(
         "n = 16_000_000", "n = 6_000_000"))
road("calculate_order_pair_metrics[piece=orders whose spans hold the day]",
     "4e4 trades a day, 4,000 orders, a day of 8 time units", "zembra.calculate_order_pair_metrics(td, yd)",
     PAIRS.format(n="40_000", o=4_000) + "; td[:, 0] *= 8 / 14_400; yd[:, 0] *= 8 / 14_400")
road("PriceTree.build_tree[piece=a monotone day of 6e6 ticks]", "6e6 ticks each a tick above the last",
     "tree.build_tree(tm, pr, vo)",
     "from bench_price_tree import chain_day; tm, pr, vo = chain_day(6_000_000); tree = zembra.PriceTree()")
_PS = CASES["personalized_meeting_features"]["setup"].replace("range(900)", "range(3)").replace(
    "10_000, 1_000", "3_000_000, 5_000")
road("personalized_meeting_features[piece=3 stocks of 3e6 trades]", "a universe of 3 stocks of 3e6 trades each",
     "zembra.personalized_meeting_features(b.DATE, full[1], 3)", _PS)

# factors: every factor kept, so each candidate's correlations read the whole kept block; one date
road("tail_v2_select_by_ic_corr_abs_f32[piece=200 factors of 5,000 dates, all kept]",
     "5,000 dates x 200 independent factors, threshold 0.99", "zembra.tail_v2_select_by_ic_corr_abs_f32(ic, 0.99)",
     "ic = rng.standard_normal((5_000, 200), dtype=np.float32)")
_WIDE_EXACT = EXACT.replace("b.D, b.N = 300, 5000", "b.D, b.N = 1, 1_000_000")
road("redo_r4_neutralize_block_exact[piece=one date of 1e6 stocks x 20 factors]",
     "a style file and a block of one date of 1e6 stocks x 20 factors",
     "zembra.redo_r4_neutralize_block_exact(path, b.DATES, b.STOCKS, block)", _WIDE_EXACT)
road("RedoR4LegacyStyleData.neutralize_block_exact[piece=one date of 1e6 stocks x 20 factors]",
     "a loaded style file and a block of one date of 1e6 stocks x 20 factors",
     "legacy.neutralize_block_exact(b.DATES, b.STOCKS, block)",
     _WIDE_EXACT + "\nlegacy = zembra.RedoR4LegacyStyleData(path)")
road("RedoR4LegacyStyleData[piece=one date of 2e6 stocks]", "a style file of one date of 2e6 stocks",
     "zembra.RedoR4LegacyStyleData(path)",
     EXACT.replace("b.D, b.N = 300, 5000", "b.D, b.N = 1, 2_000_000").replace(
         "block = rng.normal(size=(b.D, b.N, 20)).astype(np.float32)", "pass"))

# text: two long words, one word of 1e8 characters
road("check_string_proximity_matrix[piece=two words of 120,000 characters]", "two words of 120,000 characters",
     "zembra.check_string_proximity_matrix([a, b])", LONGW.format(n="120_000"))
road("check_string_proximity_matrix_with_tolerance[piece=two words of 8e7 characters]", "two words of 8e7 characters",
     "zembra.check_string_proximity_matrix_with_tolerance([a, b], 2)", LONGW.format(n="80_000_000"))
for _n in ("vectorize_sentences", "jaccard_similarity", "min_word_edit_distance"):
    road(f"{_n}[piece=one word of 1e8 characters]", "two sentences of one word of 1e8 characters each",
         f"zembra.{_n}(s1, s2)", "s1 = 'a' * 100_000_000; s2 = 'b' * 100_000_000")

# One piece of the series functions: one regression row of 2,000 past periods (its normal equations), one
# window as long as the input, a profile window of most of the series, a window of the whole day.
for _s in ("", "_ridge", "_ridge_fast", "_ridge_simd"):
    road(f"rolling_lagged_regression{_s}[piece=rows of 2,000 past periods]", "2,012 values, 2,000 / 10",
         f"zembra.rolling_lagged_regression{_s}(x, 2000, 10)", setup="x = rng.standard_normal(2_012)")
# the incremental form keeps the sums of every order (some p³ / 3 values: 600 past periods are 550 MB), and
# its first row builds them all
road("rolling_lagged_regression_ridge_incremental[piece=rows of 600 past periods]", "3,000 values, 600 / 10",
     "zembra.rolling_lagged_regression_ridge_incremental(x, 600, 10)", setup="x = rng.standard_normal(3_000)")
for _s in ("", "_optimized", "_simd", "_ultra"):
    road(f"rolling_window_core_feature{_s}[piece=a window of 3,000 of 4,000 values]", "4,000 values, window 3,000",
         f"zembra.rolling_window_core_feature{_s}(x, 3000)", setup="x = rng.standard_normal(4_000)")
for _n in ("rolling_effective_memory_length", "rolling_information_gain", "rolling_information_gain_fast"):
    road(f"{_n}[piece=a window of 1e6 of 2e6 values]", "2e6 values, window 1e6, 32 lags",
         f"zembra.{_n}(v, 1_000_000, 32)", setup="v = rng.standard_normal(2_000_000)")
road("hmm_trend_prediction[piece=a window of 1e6 prices]", "1.2e7 prices, window 1e6",
     "zembra.hmm_trend_prediction(p, window=1_000_000)")
road("calculate_shannon_entropy_change[piece=a window of the whole day]", "2e6 orders, a window of 1e6 s",
     "zembra.calculate_shannon_entropy_change(tm, o, v, p, 1e6)")
road("rolling_dtw_distance[piece=a window of the whole input]", "1e6 ticks against 100 points, 1e9 minutes back",
     "zembra.rolling_dtw_distance(son, dragon, tm, 1e9)")
# one column is one eigen solve of its 3,000 x 3,000 difference matrix (the other forms take 237 rows only,
# or no such solve)
road("matrix_eigenvalue_analysis_modified[piece=columns of 3,000 rows]", "3,000 x 4",
     "zembra.matrix_eigenvalue_analysis_modified(m)", setup="m = rng.standard_normal((3_000, 4))")
road("trend_2d[piece=one row of 5e7]", "1 x 5e7, by rows", "zembra.trend_2d(m, 1)",
     setup="m = rng.standard_normal((1, 50_000_000))")
