"""The roads of the Ctrl-C sweep: for every name, the argument values that take another computation.

A name's plain case (bench/_sweep_cases.py, keyed by the name) runs its default road. ROADS lists, for each
name, the parameters whose value selects another computation (a method, a statistic, a mode, an axis with its
None, the whole-window form, a bool that switches the algorithm) with every value they take; the arguments that
take a list or a backup path with a "long" road (a list of millions, a backup of some GB); and each pool's resume
over a large backup. Sizes and situations are written as the value ("codes=3e6", "resume 1.2e7").

A road is keyed "name[param=value]" ("rolling_window_stat[stat_type=median]", "calculate_entropy_2d[axis=None]",
"query_backup_fast[codes=3e6]"); a resume is keyed "name[resume SIZE]" ("run_pools_queue[resume 1.2e7]"). Every
road has a case under its key or a line in ROAD_REASONS that says why the road cannot run long, or which other
case runs the same computation (named in backquotes). PENDING holds the roads whose cases come with the mending
of their kernels, on the branches that mend them; tests/bench/test_ctrl_c_sweep_cover.py checks all of this.

ROADS = {name: {param: [value, ...]}}; a param is one of the function's parameters, or one of PSEUDO (a
situation rather than an argument: "resume" over a backup, "texts" for both text arguments, "cache" for the
column cache's state, "piece" for an input made of one huge piece of the unit the function cuts its work into,
with what that piece is as the value: "analyze_long_orders": {"piece": ["one order of 8.4e6 trades"]}). The
names without a "piece" road say why in bench/_sweep_pieces.py.
"""

PSEUDO = ("resume", "texts", "cache", "piece")

TRADE_FLAG_USE = ["ignore", "same", "diff"]
RANK = {"method": ["average", "min", "max", "first", "dense"], "ascending": [True, False],
        "na_option": ["keep", "top", "bottom"]}
NEUTRALIZE = {"rank_before": [True, False]}
CRITERIA = ["co_move", "granger", "ret_corr", "vol_corr", "co_burst", "multidim", "turnover_corr", "amplitude_corr",
            "book_tilt_corr", "buy_ratio_corr"]
PV_MODES = ["full_day", "per_minute", "high_low_range", "new_highs", "new_lows", "local_highs", "local_lows",
            "high_to_low", "low_to_high", "volume_percentile"]
HALF = ("find_half_energy_time", "find_half_extreme_time", "fast_find_half_extreme_time", "super_find_half_extreme_time")
GAP = ["calculate_trade_time_gap_and_price_percentile_ultra_sorted"] + [
    f"calculate_order_time_gap_and_price_percentile_ultra_sorted{s}"
    for s in ("", "_v6", "_v3", "_bucketed", "_v2_bucketed", "_v2")]
PRICE_STATS = [f"calculate_trade_price_statistics_by_volume{s}" for s in (
    "", "_optimized", "_ultra_fast", "_bucketed", "_bucketed_v3", "_v2", "_order_level", "_v2_bucketed")]
AGENTS = ("simulate_momentum_agents_py", "simulate_buy_ratio_agents_py", "simulate_bottom_fishing_agents_py",
          "simulate_follow_flow_agents_py", "simulate_acceleration_follow_agents_py",
          "simulate_exhaustion_reversal_agents_py", "simulate_thematic_agents_py")
RIDGE = ("rolling_lagged_regression_ridge", "rolling_lagged_regression_ridge_fast", "rolling_lagged_regression_ridge_simd",
         "rolling_lagged_regression_ridge_incremental")
BACKUP_READS = ("query_backup", "query_backup_single_column", "query_backup_factor_only",
                "query_backup_factor_only_ultra_fast", "build_backup_column_block_cache_single_thread",
                "query_backup_single_column_compact_cached", "query_backup_codebook_cached")
BACKUP_FILTERS = ("query_backup_fast", "query_backup_single_column_with_filter", "query_backup_columns_range_with_filter",
                  "query_backup_factor_only_with_filter")
ALLO = ("compute_allo_microstructure_features", "compute_allo_microstructure_features_tris_expanded",
        "compute_allo_microstructure_features_tris_expanded_v2", "compute_allo_microstructure_features_tris_expanded_v3")

ROADS = {
    # series, text, tables
    "dtw_distance": {"radius": [None, 10000], "s1": ["list 25,000"]},
    "fast_dtw_distance": {"radius": [None, 1000], "s1": ["list 1e6"]},
    "super_dtw_distance": {"radius": [None, 1000], "s1": ["list 1e6"], "lower_bound_pruning": [True, False],
                           "early_termination_threshold": [None, "1e18"]},
    "ols": {"calculate_r2": [True, False]},
    "min_range_loop": {"allow_equal": [True, False], "s": ["list 4e7"]},
    "max_range_loop": {"allow_equal": [True, False], "s": ["list 4e7"]},
    "vectorize_sentences_list": {"sentences": ["1.5e6"], "piece": ["one sentence of 4e6 distinct words"]},
    **{n: {"piece": ["one window of 3e7 returns"]} for n in ("rolling_volatility", "rolling_cv")},
    "rolling_qcv": {"piece": ["one window of 2e7 returns"]},
    "trend": {"arr": ["list 4e7", "array"]},
    "trend_2d": {"axis": [0, 1]},
    "find_max_range_product": {"arr": ["list 1e5"]},
    "min_word_edit_distance": {"texts": ["3e6 words"]},
    "check_string_proximity_matrix": {"words": ["2500"]},
    "check_string_proximity_matrix_with_tolerance": {"words": ["2500"]},
    "rolling_window_stat": {"stat_type": ["sum", "mean", "count", "max", "min", "std", "median", "rank", "skew", "last",
                                          "trend_time", "trend_oneton"], "include_current": [True, False]},
    "rolling_window_stat_backward": {"stat_type": ["sum", "mean", "count", "max", "min", "std", "median", "rank", "skew",
                                                   "first", "last", "trend_time", "trend_oneton"],
                                     "include_current": [True, False]},
    "find_follow_volume_sum_same_price": {"check_price": [True, False], "filter_ratio": [0.0, 0.1]},
    **{n: {"direction": ["ignore", "pos", "neg"]} for n in HALF},
    "calculate_large_order_nearby_small_order_time_gap": {
        "order_type": ["small", "mid", "full"], "flag_filter": ["ignore", "same", "diff"], "only_after": [False, True],
        "large_to_large": [False, True], "exclude_same_time": [False, True]},
    "calculate_shannon_entropy_change": {"top_k": [None, 10]},
    "calculate_shannon_entropy_change_at_low": {"bottom_k": [None, 10]},
    "dataframe_corrwith": {"drop_na": [True, False]},
    "dataframe_corrwith_single_thread": {"drop_na": [True, False]},
    "analyze_retreat_advance": {"piece": ["one episode of 3e7 trades"]},
    "analyze_retreat_advance_v2": {"interval_mode": ["full", "retreat", "advance"], "find_local_lows": [False, True],
                                   "piece": ["one episode of 3e7 trades"]},
    "factor_grouping": {"piece": ["6e6 dates of 10 stocks", "one date of 4e7 stocks"]},
    "factor_correlation_by_date": {"piece": ["6e6 dates of 10 stocks", "one date of 2e7 stocks"]},
    "rank_axis1": RANK,
    "pandas_series_rank": RANK,
    "fast_merge": {"how": ["inner", "left", "right", "outer"], "left_keys": ["all columns"]},
    "fast_merge_mixed": {"how": ["inner", "left", "right", "outer"], "left_keys": ["all columns"]},
    "fast_inner_join_dataframes": {"left_keys": ["all columns"]},
    # pools and backups
    "run_pools_queue": {"resume": ["1.2e7", "1.2e7, 1.25e6 tasks"], "update_mode": [False, True], "return_results": [False, True],
                        "args": ["3e5"]},
    "run_pools_queue_date_only": {"resume": ["1.2e7"], "update_mode": [False, True], "dates": ["3e5"]},
    "run_pools_simple": {"resume": ["1.2e7"], "args": ["1e5"]},
    **{n: {"backup_file": ["1.2e7"]} for n in BACKUP_READS},
    "query_backup_single_column": {"backup_file": ["1.2e7"], "use_single_thread": [False, True]},
    "build_backup_column_block_cache_single_thread": {"backup_file": ["1.2e7"], "force_rebuild": [False, True]},
    "query_backup_single_column_compact_cached": {"backup_file": ["1.2e7"], "build_if_missing": [True, False],
                                                  "cache": ["missing"]},
    "query_backup_codebook_cached": {"backup_file": ["1.2e7"], "cache": ["missing"]},
    **{n: {"backup_file": ["1.2e7"], "dates": ["25", "3e6"], "codes": ["500", "1e6"]} for n in BACKUP_FILTERS},
    "query_backup_fast": {"backup_file": ["1.2e7"], "dates": ["25", "3e6", "1e7"], "codes": ["500", "1e6", "3e6"],
                          "num_threads": [None, 1]},
    "query_backup_single_column_compact_cached_from_cache_dir": {"cache_dir": ["1.2e7"]},
    "query_backup_codebook_cached_from_cache_dir": {"cache_dir": ["1.2e7"]},
    # tick data
    "trade_peak_analysis": {"flag_different": [False, True], "with_forth": [True, False],
                            "piece": ["20 peaks, each a window of all 3e7 trades"]},
    "analyze_long_orders": {"piece": ["one order of 8.4e6 trades"]},
    "analyze_long_orders_python": {"piece": ["one order of 8.4e6 trades"]},
    "compute_non_breakthrough_stats": {"piece": ["3 minutes of 1e7 trades"]},
    "reconstruct_limit_order_lifecycle": {"piece": ["3 snapshots, each scanning 1.6e7 ticks"]},
    "orderbook_volume_cov_factors": {"piece": ["one window of 8e6 rows"]},
    "calculate_microstructure_pattern_features": {"piece": ["rows warping 2.5e4 x 2.5e4 trades"]},
    "calculate_microstructure_pattern_features_v2": {"piece": ["windows of half of 2e5 trades"]},
    "order_neighborhood_analysis": {"neighborhood_type": ["fixed", "percentage", "other"]},
    **{n: {"use_flag": TRADE_FLAG_USE} for n in GAP},
    **{n: {"use_flag": TRADE_FLAG_USE} for n in PRICE_STATS},
    "calculate_trade_price_statistics_by_volume_v3": {"use_flag": TRADE_FLAG_USE},
    **{f"calculate_order_pair_metrics{s}": {"piece": ["orders whose windows hold the day"]}
       for s in ("_more", "_more_v2", "_more_v2_faster")},
    "calculate_passive_order_features": {"compute_direction_ratio": [True, False], "compute_flag_ratio": [True, False],
                                         "trade_times": ["list 3e6"], "piece": ["one interval of 1e5 trades"]},
    **{n: {"detection_mode": ["horizontal", "vertical", "both", "tris"], "side_filter": ["bid", "ask", "both", "tris"],
           "piece": ["one event of 20,000 snapshots"], "window_size": [15000]}
       for n in ALLO[:1]},
    "compute_allo_microstructure_features_tris_expanded": {"piece": ["one event of 20,000 snapshots"],
                                                           "window_size": [15000]},
    **{n: {"piece": ["one event of 20,000 snapshots"]} for n in ALLO[2:]},
    "calculate_microstructure_pattern_features_optimized": {"dtw_band_width": [3]},
    "price_volume_orderbook_correlation": {"mode": PV_MODES, "piece": ["the whole day in one bucket"]},
    "compute_price_cycle_features_b_segments_enhanced": {"side": [None, "buy", "sell"],
                                                         "price_grid_opt": ["array", None],
                                                         "use_trade_prices_as_grid": [False, True],
                                                         "piece": ["a grid of 4e7 trade prices"]},
    "analyze_asks": {"ratio_mode": [False, True]},
    "hmm_trend_prediction": {"prices": ["list 1.2e7"]},
    "calculate_ghost_market_maker_factor_native": {"window": ["all"]},
    "fractal_dimension_boxcount": {"levels": ["200 levels"]},
    # agents
    **{n: {"agent_names": ["2000 agents"]} for n in AGENTS[:1]},
    **{n: {"agent_names": ["2000 agents"], "piece": ["a window of the day, 2e6 ticks"]} for n in AGENTS[1:-1]},
    "simulate_thematic_agents_py": {"agent_names": ["2000 agents"],
                                    "agent_types": ["exhaustion", "accel_follow", "bottom", "follow"],
                                    "piece": ["a window of the day, 2e6 ticks"]},
    "compute_agent_trading_features": {"piece": ["a window of the day, 8e6 ticks"]},
    "compute_agent_trading_features_multi": {"all_agent_market_indices": ["80 agents"], "all_agent_params": [None, "list"],
                                             "piece": ["a window of the day, 8e6 ticks"]},
    # dependence
    "calculate_lyapunov_exponent": {"method": ["auto", "manual", "mutual_info", "autocorrelation"]},
    **{f"mutual_information_2d_knn{s}": {"piece": ["one row of 1e6 points", "one row of 2e6 equal points"]}
       for s in ("", "_chebyshev", "_fixed", "_final")},
    **{n: {"piece": ["2e6 equal points"]} for n in ("mutual_information_knn", "mutual_information_knn_chebyshev")},
    "fast_correlation_matrix": {"method": ["pearson"], "piece": ["one group of 50 columns, 4e6 rows",
                                                                 "one group of 50 columns, 4e6 rows, NaN"]},
    "fast_correlation_matrix_v2": {"method": ["pearson"], "piece": ["one group of 50 columns, 4e6 rows",
                                                                    "one group of 50 columns, 4e6 rows, NaN"]},
    "rolling_correlation_mean": {"piece": ["one window of 70,000 rows x 300"]},
    "rolling_correlation_skew": {"piece": ["one window of 70,000 rows x 300"]},
    "matrix_eigenvalue_analysis_modified_ultra": {"print_stats": [False, True]},
    "calculate_entropy_2d": {"axis": [None, 0, 1]},
    "calculate_entropy_discrete_2d": {"axis": [None, 0, 1]},
    "calculate_binned_entropy_1d": {"bin_method": ["equal_width", "equal_frequency"]},
    "calculate_binned_entropy_2d": {"axis": [None, 0, 1], "bin_method": ["equal_width", "equal_frequency"]},
    **{n: {"alpha": [None, 1.0]} for n in RIDGE},
    "lz_complexity": {"quantiles": ["3 cuts", None, "None 200 symbols"], "normalize": [True, False]},
    "lz_complexity_detailed": {"quantiles": ["3 cuts", None, "None 200 symbols"], "normalize": [True, False]},
    "gp_correlation_dimension": {"opts": [None, "overrides"]},
    "distances_to_frontier": {"ridge": ["1e-6", 0], "drop_last": [True, False], "timestamps": [None, "array"]},
    "fit_hawkes_process": {"initial_guess": [None, "given"], "piece": ["1.5e6 equal times", "2e7 trades"]},
    "hawkes_event_indicators": {"initial_guess": [None, "given"], "piece": ["1.5e6 equal times"]},
    "copula_analysis": {"df": [None, 5]},
    "topk_corr_matrix": {"select_largest": [True, False], "piece": ["one window of 20,000 rows"]},
    **{n: {"piece": ["5e7 values"]} for n in ("transfer_entropy", "transfer_entropy_safe")},
    # factors
    "batch_factor_neutralization_io_optimized": {"factor_files_dir": ["10 files"], "log_detailed": [None, True]},
    **{n: {**NEUTRALIZE, "stocks": ["5000"]} for n in ("redo_r4_neutralize_block_exact",
                                                       "RedoR4LegacyStyleData.neutralize_block_exact")},
    **{n: {**NEUTRALIZE, "piece": ["one date of 2e6 stocks"]} for n in (
        "tail_v2_neutralize_block", "tail_v2_neutralize_block_f32", "tail_v2_neutralize_block_f32_out",
        "redo_r4_neutralize_block_f32_out_legacy", "redo_r4_neutralize_block_f64_out_legacy")},
    "tail_v2_rank_roll_factor_f32": {"windows": ["30 windows"], "piece": ["one date of 4e7 stocks"]},
    **{n: {"piece": ["2 dates of 2e7 stocks"]} for n in ("tail_v2_backtest_block_f32", "tail_v2_backtest_block")},
    "tail_v3_rank_roll_block_f32": {"windows": ["30 windows"], "piece": ["one date of 4e7 stocks"]},
    "redo_r4_run_candidates": {"fold": [False, True], "factor_names": ["4 sources"], "resume": ["4 sources"]},
    "redo_r4_run_fulltest_queue": {"resume": [False, True], "gap5_selected": ["1600"]},
    # themes, peers
    "theme_cluster_factors": {"features_list": ["8 days"], "align_method": ["hungarian", "overlap"],
                              "distance_metric": ["euclidean", "cosine", "mahalanobis"],
                              "piece": ["one day of 1e5 stocks", "2 days of 1,800 clusters"]},
    "theme_cluster_factors_batch": {"k_values": ["180 combinations"]},
    "theme_cluster_factors_batch_multi_segments": {"k_values": ["2 x 12 combinations"]},
    "theme_cluster_factors_from_minute": {"k_values": ["2 x 12 combinations"]},
    "get_theme_cluster_factor_names": {"k_values": ["30,720,000 names"]},
    "personalized_meeting_features": {"selection_method": ["code"] + CRITERIA + ["code_" + c for c in CRITERIA]},
}


def road_key(name, param, value):
    """The sweep key of a road: "name[param=value]", or "name[resume SIZE]" for a pool's resume."""
    if param == "resume" and isinstance(value, str):
        return f"{name}[resume {value}]"
    return f"{name}[{param}={value}]"


def split_key(key):
    """("name", "road") of a sweep key; the road is "" for a name's plain case."""
    name, _, road = key.partition("[")
    return name, road[:-1] if road.endswith("]") else road


def road_keys():
    """{key: (name, param, value)} over the whole table."""
    return {road_key(n, p, v): (n, p, v) for n, params in ROADS.items() for p, vals in params.items() for v in vals}


# The roads whose cases come with the mending of their kernels (their branches add them to the end of
# bench/_sweep_cases.py under these keys).
PENDING = set()


def _default(name):
    return f"the default: the case `{name}` takes it"


def _like(key, how):
    return f"{how}; the same loops as `{key}`"


ROAD_REASONS = {}


def _why(key, text):
    assert key not in ROAD_REASONS, key
    ROAD_REASONS[key] = text


# the defaults that the plain cases take
for _k in ("dtw_distance[radius=None]", "fast_dtw_distance[radius=None]", "super_dtw_distance[radius=None]",
           "super_dtw_distance[lower_bound_pruning=True]", "super_dtw_distance[early_termination_threshold=None]",
           "ols[calculate_r2=True]", "min_range_loop[allow_equal=True]", "max_range_loop[allow_equal=True]",
           "vectorize_sentences_list[sentences=1.5e6]", "trend[arr=list 4e7]", "find_max_range_product[arr=list 1e5]",
           "check_string_proximity_matrix[words=2500]", "check_string_proximity_matrix_with_tolerance[words=2500]",
           "rolling_window_stat[stat_type=skew]", "rolling_window_stat[include_current=True]",
           "rolling_window_stat_backward[stat_type=skew]", "rolling_window_stat_backward[include_current=True]",
           "find_follow_volume_sum_same_price[check_price=True]", "find_follow_volume_sum_same_price[filter_ratio=0.0]",
           *(f"{n}[direction=ignore]" for n in HALF),
           "calculate_large_order_nearby_small_order_time_gap[order_type=small]",
           "calculate_large_order_nearby_small_order_time_gap[flag_filter=ignore]",
           "calculate_large_order_nearby_small_order_time_gap[only_after=False]",
           "calculate_large_order_nearby_small_order_time_gap[large_to_large=False]",
           "calculate_large_order_nearby_small_order_time_gap[exclude_same_time=False]",
           "calculate_shannon_entropy_change[top_k=None]", "calculate_shannon_entropy_change_at_low[bottom_k=None]",
           "dataframe_corrwith_single_thread[drop_na=True]",
           "analyze_retreat_advance_v2[interval_mode=full]", "analyze_retreat_advance_v2[find_local_lows=False]",
           *(f"{n}[{p}={v}]" for n in ("rank_axis1", "pandas_series_rank")
             for p, v in (("method", "average"), ("ascending", True), ("na_option", "keep"))),
           "fast_merge[how=outer]", "fast_merge_mixed[how=left]",
           "run_pools_queue[update_mode=False]", "run_pools_queue[return_results=False]",
           "run_pools_queue_date_only[update_mode=False]",
           *(f"{n}[backup_file=1.2e7]" for n in ("query_backup", "query_backup_fast",
                                                  "build_backup_column_block_cache_single_thread")),
           "build_backup_column_block_cache_single_thread[force_rebuild=True]",
           "trade_peak_analysis[flag_different=False]", "trade_peak_analysis[with_forth=True]",
           "order_neighborhood_analysis[neighborhood_type=percentage]",
           *(f"{n}[use_flag=ignore]" for n in GAP),
           *(f"{n}[use_flag=same]" for n in PRICE_STATS + ["calculate_trade_price_statistics_by_volume_v3"]),
           "calculate_passive_order_features[compute_direction_ratio=True]",
           "calculate_passive_order_features[compute_flag_ratio=True]",
           "compute_allo_microstructure_features[detection_mode=both]",
           "compute_allo_microstructure_features[side_filter=both]",
           "price_volume_orderbook_correlation[mode=per_minute]",
           "compute_price_cycle_features_b_segments_enhanced[side=None]",
           "compute_price_cycle_features_b_segments_enhanced[price_grid_opt=array]",
           "compute_price_cycle_features_b_segments_enhanced[use_trade_prices_as_grid=False]",
           "analyze_asks[ratio_mode=False]", "query_backup_fast[num_threads=None]",
           "compute_agent_trading_features_multi[all_agent_market_indices=80 agents]",
           "compute_agent_trading_features_multi[all_agent_params=None]",
           "calculate_lyapunov_exponent[method=auto]", "fast_correlation_matrix[method=pearson]",
           "fast_correlation_matrix_v2[method=pearson]", "matrix_eigenvalue_analysis_modified_ultra[print_stats=False]",
           "calculate_binned_entropy_1d[bin_method=equal_width]",
           "calculate_binned_entropy_2d[bin_method=equal_width]",
           *(f"{n}[alpha=None]" for n in RIDGE),
           "lz_complexity[quantiles=3 cuts]", "lz_complexity[normalize=True]",
           "lz_complexity_detailed[quantiles=3 cuts]", "lz_complexity_detailed[normalize=True]",
           "gp_correlation_dimension[opts=None]", "distances_to_frontier[ridge=1e-6]",
           "distances_to_frontier[drop_last=True]", "distances_to_frontier[timestamps=None]",
           "fit_hawkes_process[initial_guess=None]", "hawkes_event_indicators[initial_guess=None]",
           "copula_analysis[df=None]", "topk_corr_matrix[select_largest=True]",
           "batch_factor_neutralization_io_optimized[factor_files_dir=10 files]",
           "batch_factor_neutralization_io_optimized[log_detailed=None]",
           *(f"{n}[rank_before=True]" for n in ("tail_v2_neutralize_block", "tail_v2_neutralize_block_f32",
                                                "tail_v2_neutralize_block_f32_out",
                                                "redo_r4_neutralize_block_f32_out_legacy",
                                                "redo_r4_neutralize_block_f64_out_legacy",
                                                "redo_r4_neutralize_block_exact",
                                                "RedoR4LegacyStyleData.neutralize_block_exact")),
           "redo_r4_run_candidates[fold=False]", "redo_r4_run_candidates[factor_names=4 sources]",
           "redo_r4_run_fulltest_queue[resume=False]", "redo_r4_run_fulltest_queue[gap5_selected=1600]",
           "theme_cluster_factors[align_method=hungarian]", "theme_cluster_factors[distance_metric=euclidean]",
           "theme_cluster_factors_batch[k_values=180 combinations]",
           "theme_cluster_factors_batch_multi_segments[k_values=2 x 12 combinations]",
           "theme_cluster_factors_from_minute[k_values=2 x 12 combinations]",
           "get_theme_cluster_factor_names[k_values=30,720,000 names]",
           "personalized_meeting_features[selection_method=code]",
           "simulate_thematic_agents_py[agent_types=exhaustion]", "simulate_thematic_agents_py[agent_types=accel_follow]",
           "simulate_thematic_agents_py[agent_types=bottom]", "simulate_thematic_agents_py[agent_types=follow]"):
    _why(_k, _default(_k.partition("[")[0]) + (
        " (its agents are of the four kinds, five each)" if "agent_types" in _k else ""))

# the defaults of names that have a reason and no case: the name's reason holds for its default road
for _k in ("trend_2d[axis=0]", "trend_2d[axis=1]", "dataframe_corrwith[drop_na=True]"):
    _why(_k, "the name's own reason (bench/_sweep_cases.py REASONS) is measured on this road")
for _k in (*(f"{n}[backup_file=1.2e7]" for n in ("query_backup_single_column", "query_backup_factor_only",
                                                  "query_backup_factor_only_ultra_fast",
                                                  "query_backup_single_column_compact_cached",
                                                  "query_backup_codebook_cached",
                                                  "query_backup_single_column_with_filter",
                                                  "query_backup_columns_range_with_filter",
                                                  "query_backup_factor_only_with_filter")),
           "query_backup_single_column[use_single_thread=False]",
           "query_backup_single_column_compact_cached_from_cache_dir[cache_dir=1.2e7]",
           "query_backup_codebook_cached_from_cache_dir[cache_dir=1.2e7]",
           *(f"{n}[dates=25]" for n in BACKUP_FILTERS[1:])):
    _why(_k, "the name's own reason (bench/_sweep_cases.py REASONS) is measured on this road, over 1.2e7 records "
             "where a backup is read")

_why("dtw_distance[s1=list 25,000]", "the full matrix bounds the walks at some 25,000 values: converting a list "
                                     "of them takes milliseconds")
for _n in ("fast_dtw_distance", "super_dtw_distance"):
    _why(f"{_n}[s1=list 1e6]", f"converting a list of 1e6 floats takes some 10 ms; the band's work is `{_n}[radius=1000]`")
for _n in ("fast_merge", "fast_merge_mixed", "fast_inner_join_dataframes"):
    _why(f"{_n}[left_keys=all columns]", "a key list holds at most the table's width of column numbers: the join's "
                                         f"work grows with the rows, as in `{_n}`")
_why("theme_cluster_factors[features_list=8 days]", _default("theme_cluster_factors") + " (one matrix a day)")
for _n in ("redo_r4_neutralize_block_exact", "RedoR4LegacyStyleData.neutralize_block_exact"):
    _why(f"{_n}[stocks=5000]", _default(_n) + " (a list of 5,000 codes and one of its dates)")
_why("ols[calculate_r2=False]", _like("ols", "leaves out one pass over the residuals after the same solve"))
for _n in ("min_range_loop", "max_range_loop"):
    _why(f"{_n}[allow_equal=False]", _like(_n, "turns one comparison strict in the same stack walk"))
_why("rolling_window_stat[include_current=False]",
     _like("rolling_window_stat", "starts each window one point later"))
_why("rolling_window_stat_backward[include_current=False]",
     _like("rolling_window_stat_backward", "ends each window one point earlier"))
for _s in ("sum", "mean", "std", "last"):
    _why(f"rolling_window_stat_backward[stat_type={_s}]",
         "running sums (or the last point) at about 10 ns a tick: 1 ms at 1e5 ticks, 3 s would need some 3e8 ticks "
         "(5 GB of input)")
_why("find_follow_volume_sum_same_price[check_price=False]",
     _like("find_follow_volume_sum_same_price", "drops the price test from the same scan of each window"))
for _n in HALF:
    _why(f"{_n}[direction=neg]", _like(f"{_n}[direction=pos]", "the mirror of the rises, with the sign turned"))
_G = "calculate_large_order_nearby_small_order_time_gap"
_why(f"{_G}[order_type=mid]", _like(f"{_G}[order_type=full]", "candidates between the two quantiles, a subset of the non-large ones"))
for _v in ("same", "diff"):
    _why(f"{_G}[flag_filter={_v}]", _like(_G, "keeps the candidates of one flag in the same walk"))
_why(f"{_G}[only_after=True]", _like(_G, "walks forward only, half of the walk"))
_why(f"{_G}[exclude_same_time=True]", _like(_G, "skips candidates at the large order's time in the same walk"))
_why("calculate_shannon_entropy_change[top_k=10]",
     _like("calculate_shannon_entropy_change", "computes the ten highest of the new highs only"))
_why("calculate_shannon_entropy_change_at_low[bottom_k=10]",
     _like("calculate_shannon_entropy_change_at_low", "computes the ten lowest of the new lows only"))
_why("dataframe_corrwith[drop_na=False]", "one pass over both frames on every core, as the name's reason says: "
                                          "keeping NaN only skips the pair masks")
for _n in ("rank_axis1", "pandas_series_rank"):
    for _v in ("min", "max", "first"):
        _why(f"{_n}[method={_v}]", _like(f"{_n}[method=dense]", "numbers the ties otherwise after the same sort"))
    _why(f"{_n}[ascending=False]", _like(_n, "sorts the other way"))
    _why(f"{_n}[na_option=bottom]", _like(f"{_n}[na_option=top]", "puts the NaN at the other end"))
_why("run_pools_queue[return_results=True]",
     "reads the finished backup back with the reader of `query_backup` (1.2e7 records in its case); over a large "
     "backup the pool's own part is its resume road")
_why("run_pools_simple[resume 1.2e7]", "the simple pool keeps no backup: every run starts anew and rewrites its log")
_why("build_backup_column_block_cache_single_thread[force_rebuild=False]",
     "with a valid cache it checks the cache's manifest and returns; without one it builds, as its case does")
_why("query_backup_single_column_compact_cached[build_if_missing=True]",
     "with a cache it reads the column (the name's own reason); without one it builds it first, as "
     "`query_backup_single_column_compact_cached[cache=missing]`")
_why("query_backup_single_column_compact_cached[build_if_missing=False]",
     "reads the column of a cache that exists (the name's reason) or raises at once")
for _n in BACKUP_FILTERS:
    _why(f"{_n}[codes=500]",
         "a short code list is one hash set for the same filtered read: "
         + ("as `query_backup_fast[dates=25]`" if _n == "query_backup_fast" else "the name's own reason"))
_why("query_backup_fast[dates=25]", "the records of 25 dates at disk-cache speed: 0.8 s at 1.2e7 records x 20 "
                                    "factors (2.3 GB), a 4 GB backup would take under 2 s")
_why("trade_peak_analysis[flag_different=True]", _like("trade_peak_analysis", "adds one flag test per small peak"))
_why("trade_peak_analysis[with_forth=False]", _like("trade_peak_analysis", "looks after each peak only"))
_why("order_neighborhood_analysis[neighborhood_type=other]",
     "no order has neighbours: one pass over the orders, 0.03 s at 6e4 trades")
for _n in GAP:
    for _v in ("same", "diff"):
        _why(f"{_n}[use_flag={_v}]", _like(_n, "keeps the peers of one side, a part of the default's peers"))
for _n in PRICE_STATS:
    _why(f"{_n}[use_flag=diff]", _like(_n, "the peers of the other side instead of the same side"))
_why("calculate_trade_price_statistics_by_volume_v3[use_flag=diff]",
     _like("calculate_trade_price_statistics_by_volume_v3", "the peers of the other side instead of the same side"))
for _n, _t in (("_v3", "1.5e5 trades"), ("_bucketed_v3", "1.5e5 trades"), ("_v2", "1e6 trades"),
               ("_order_level", "1e6 trades")):
    _why(f"calculate_trade_price_statistics_by_volume{_n}[use_flag=ignore]",
         f"known values are \"same\" and \"diff\": any other gives NaN rows without a search (under 0.6 s at {_t})")
for _p in ("compute_direction_ratio", "compute_flag_ratio"):
    _why(f"calculate_passive_order_features[{_p}=False]",
         _like("calculate_passive_order_features", "leaves out 21 columns of the same pass"))
for _v in ("bid", "ask"):
    _why(f"compute_allo_microstructure_features[side_filter={_v}]",
         _like("compute_allo_microstructure_features", "tracks one side of the book instead of both"))
_why("calculate_microstructure_pattern_features_optimized[dtw_band_width=3]",
     "the value is converted and ignored: the same computation as `calculate_microstructure_pattern_features_optimized`")
_why("price_volume_orderbook_correlation[mode=new_lows]",
     _like("price_volume_orderbook_correlation[mode=new_highs]", "the mirror of the new highs"))
_why("price_volume_orderbook_correlation[mode=local_lows]",
     _like("price_volume_orderbook_correlation[mode=local_highs]", "the mirror of the local highs"))
_why("price_volume_orderbook_correlation[mode=low_to_high]",
     _like("price_volume_orderbook_correlation[mode=high_to_low]", "the mirror of high to low"))
_why("compute_price_cycle_features_b_segments_enhanced[side=sell]",
     _like("compute_price_cycle_features_b_segments_enhanced[side=buy]", "the other side of the book"))
_why("matrix_eigenvalue_analysis_modified_ultra[print_stats=True]",
     _like("matrix_eigenvalue_analysis_modified_ultra", "prints a few counts after the same analysis"))
for _n in RIDGE:
    _why(f"{_n}[alpha=1.0]", _like(_n, "a given penalty skips its choice before the same fits"))
for _n in ("lz_complexity", "lz_complexity_detailed"):
    _why(f"{_n}[normalize=False]", _like(_n, "leaves out one division at the end"))
_why("gp_correlation_dimension[opts=overrides]",
     _like("gp_correlation_dimension", "a fixed delay and dimension skip the two scans before the same counting"))
_why("distances_to_frontier[ridge=0]", "one Cholesky factorisation inside the library call, which cannot be entered "
                                       "(the README's exception): about a second at 2,500 blocks")
_why("distances_to_frontier[drop_last=False]", _like("distances_to_frontier", "keeps the same blocks (the length must divide)"))
_why("distances_to_frontier[timestamps=array]", _like("distances_to_frontier", "takes each block's first timestamp"))
for _n in ("fit_hawkes_process", "hawkes_event_indicators"):
    _why(f"{_n}[initial_guess=given]", _like(_n, "skips the starting estimate before the same iterations"))
_why("copula_analysis[df=5]", _like("copula_analysis", "fits one Student-t instead of five"))
_why("topk_corr_matrix[select_largest=False]", _like("topk_corr_matrix", "ranks the other way"))
_why("batch_factor_neutralization_io_optimized[log_detailed=True]",
     _like("batch_factor_neutralization_io_optimized", "prints a line a file"))
_why("compute_agent_trading_features_multi[all_agent_params=list]",
     _like("compute_agent_trading_features_multi", "takes the parameter axis from the list instead of the positions"))
_why("redo_r4_run_candidates[resume 4 sources]",
     "restoring reads each source's saved candidates, some milliseconds a source; what is not saved runs as in "
     "`redo_r4_run_candidates`")
_why("redo_r4_run_fulltest_queue[resume=True]",
     "skips each task that has its small marker file; the tasks left run as in `redo_r4_run_fulltest_queue`")
for _c in ("co_move", "granger", "amplitude_corr", "book_tilt_corr"):
    _why(f"personalized_meeting_features[selection_method={_c}]",
         _like("personalized_meeting_features[selection_method=ret_corr]",
               "reads the same book files of the group and scores another statistic of their series"))
for _c in ("co_burst", "turnover_corr", "buy_ratio_corr"):
    _why(f"personalized_meeting_features[selection_method={_c}]",
         _like("personalized_meeting_features[selection_method=vol_corr]",
               "reads the same trade files of the group and scores another statistic of their series"))
for _c in CRITERIA:
    _why(f"personalized_meeting_features[selection_method=code_{_c}]",
         "ranks a code window of at most 3 x universe_size codes by the criterion, a part of the group that "
         f"`personalized_meeting_features[selection_method={_c}]` ranks")


# The one-piece roads of the names above whose step can hold the whole input (bench/_sweep_pieces.py):
# one key group, one task, one window, one volume group, one word, one date of every stock.
for _n, _piece in (
        *((n, "one key of 3,000 x 3,000 rows") for n in ("fast_merge", "fast_merge_mixed", "fast_inner_join_dataframes")),
        ("run_pools_simple", "one task of 8 s"), ("run_pools_queue", "one task of 8 s"),
        ("run_pools_queue_date_only", "one date of 8 s"),
        *((n, "2,000 records of 1e5 factors") for n in ("query_backup", "query_backup_fast",
                                                          "build_backup_column_block_cache_single_thread")),
        *((n, "one window of 6e7 trades") for n in ("mark_follow_groups", "mark_follow_groups_with_flag")),
        *((n, "one window of 6e4 trades") for n in ("find_follow_volume_sum_same_price",
                                                    "find_follow_volume_sum_same_price_and_flag")),
        ("calculate_large_order_nearby_small_order_time_gap", "near_number of all 6e4 records"),
        *((n, "one volume group of all trades") for n in GAP + PRICE_STATS + ["calculate_trade_price_statistics_by_volume_v3"]),
        ("illusion_liquidity_distance_factors", "one window of all 9e4 ticks"),
        *((n, "a time window of the whole day") for n in ("order_contamination", "order_contamination_parallel",
                                                          "order_contamination_bilateral")),
        ("order_neighborhood_analysis", "a fixed range of the whole day"),
        ("calculate_microstructure_pattern_features_optimized", "windows of half of 2,000 trades"),
        ("reconstruct_limit_order_lifecycle_v2", "3 snapshots, each scanning 6e6 ticks"),
        ("calculate_order_pair_metrics", "orders whose spans hold the day"),
        ("PriceTree.build_tree", "a monotone day of 6e6 ticks"),
        ("tail_v2_select_by_ic_corr_abs_f32", "200 factors of 5,000 dates, all kept"),
        ("RedoR4LegacyStyleData", "one date of 2e6 stocks"),
        *((n, "one date of 1e6 stocks x 20 factors") for n in ("redo_r4_neutralize_block_exact",
                                                               "RedoR4LegacyStyleData.neutralize_block_exact")),
        ("personalized_meeting_features", "3 stocks of 3e6 trades"),
        ("check_string_proximity_matrix", "two words of 120,000 characters"),
        ("check_string_proximity_matrix_with_tolerance", "two words of 8e7 characters"),
        *((n, "one word of 1e8 characters") for n in ("vectorize_sentences", "jaccard_similarity", "min_word_edit_distance")),
        *((f"rolling_lagged_regression{s}", "rows of 2,000 past periods") for s in ("", "_ridge", "_ridge_fast",
                                                                                      "_ridge_simd")),
        ("rolling_lagged_regression_ridge_incremental", "rows of 600 past periods"),
        *((f"rolling_window_core_feature{s}", "a window of 3,000 of 4,000 values")
          for s in ("", "_optimized", "_simd", "_ultra")),
        *((n, "a window of 1e6 of 2e6 values") for n in ("rolling_effective_memory_length", "rolling_information_gain",
                                                         "rolling_information_gain_fast")),
        ("hmm_trend_prediction", "a window of 1e6 prices"),
        ("calculate_shannon_entropy_change", "a window of the whole day"),
        ("rolling_dtw_distance", "a window of the whole input"),
        ("matrix_eigenvalue_analysis_modified", "columns of 3,000 rows"), ("trend_2d", "one row of 5e7")):
    ROADS.setdefault(_n, {})["piece"] = [_piece]
