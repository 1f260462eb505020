"""The "one piece" roads of the Ctrl-C sweep: inputs made of one huge piece of the unit a function cuts its
work into (one column group, one window as long as the input, one date, one order, one sentence, one run of
equal values), where a look at Ctrl-C once per piece would come only at the end.

A name whose work is cut in pieces has the pseudo-parameter "piece" in the roads table (bench/_sweep_roads.py),
with what its one piece is as the value ("analyze_long_orders": {"piece": ["one order of 8.4e6 trades"]}), and a
case under that road's key in bench/_sweep_cases.py. Every other name has a line here that says why its work has
no piece that can grow with the input, or which case or road (in backquotes) runs the same loop on one piece.
tests/bench/test_ctrl_c_sweep_cover.py checks that every name has one or the other.
"""

PIECE_REASONS = {
    # ---- series, dependence, tables, text, io, engine, module frame ----

    # ---- tick, orderbook, factor, agents ----
    **{n: "a piece is one row's follow window, looked at before each window: a window of every trade is one "
          "pass over them (some 0.05 s at 2e7 trades), 1.5 s would need some 6e8 trades (20 GB)"
       for n in ("mark_follow_groups", "mark_follow_groups_with_flag", "find_follow_volume_sum_same_price",
                 "find_follow_volume_sum_same_price_and_flag")},
    "calculate_large_order_nearby_small_order_time_gap": "looks every 1,024 rows of its walk; a large order reads "
                                                         "at most near_number neighbours (an argument), no piece "
                                                         "of the input",
    **{n: "the members of one volume group look every 64 members, each reading the group's candidate lists once: "
          "one group of all trades is watched as a day of many groups"
       for n in ("calculate_trade_time_gap_and_price_percentile_ultra_sorted",
                 "calculate_order_time_gap_and_price_percentile_ultra_sorted",
                 "calculate_order_time_gap_and_price_percentile_ultra_sorted_v6",
                 "calculate_order_time_gap_and_price_percentile_ultra_sorted_v3",
                 "calculate_order_time_gap_and_price_percentile_ultra_sorted_bucketed",
                 "calculate_order_time_gap_and_price_percentile_ultra_sorted_v2_bucketed",
                 "calculate_order_time_gap_and_price_percentile_ultra_sorted_v2")},
    **{n: "the members of one volume group look every 256 members, each gathering its nearest peers: one group "
          "of all trades is watched as a day of many groups"
       for n in ("calculate_trade_price_statistics_by_volume", "calculate_trade_price_statistics_by_volume_optimized",
                 "calculate_trade_price_statistics_by_volume_ultra_fast", "calculate_trade_price_statistics_by_volume_v3",
                 "calculate_trade_price_statistics_by_volume_bucketed",
                 "calculate_trade_price_statistics_by_volume_bucketed_v3",
                 "calculate_trade_price_statistics_by_volume_v2", "calculate_trade_price_statistics_by_volume_order_level",
                 "calculate_trade_price_statistics_by_volume_v2_bucketed")},
    **{n: "iterations over all events, each pass looking every 256 events: no piece" for n in (
        "fit_hawkes_process", "hawkes_event_indicators")},
    "analyze_hawkes_indicators": "one pass over a fitted model's clusters, looking every 4,096: no piece",
    "illusion_liquidity_distance_factors": "looks every 1,024 trades, the moments of its windows every 4,096 "
                                           "positions: no piece",
    **{n: "one walk over the trades, looking every 1,024 trades: no piece" for n in (
        "order_contamination", "order_contamination_parallel", "order_contamination_bilateral")},
    "order_neighborhood_analysis": "the neighbourhood scans look every 100 trades: one neighbourhood of every "
                                   "trade is watched",
    "hurst_exponent_rs": "two passes over the series' returns, looking every 65,536 returns: no piece",
    "fractal_dimension_boxcount": "passes over the points per block of 2^20 points, one pass a level: no piece",
    "reconstruct_limit_order_lifecycle_v2": "the kernel of `reconstruct_limit_order_lifecycle[piece=3 snapshots, "
                                            "each scanning 1.6e7 ticks]`",
    "calculate_microstructure_pattern_features_optimized": "looks every 256 rows; a row reads windows of "
                                                           "window_size values with lock-step distances, no "
                                                           "warping table: at most one pass over the day a row",
    "calculate_order_pair_metrics": "no market measures: the order tables look every 4,096 records, the pairs every "
                                    "256 pairs, and a pair reads its two order summaries only; the forms with the "
                                    "market windows have `calculate_order_pair_metrics_more[piece=orders whose "
                                    "windows hold the day]`",
    "compute_price_cycle_features_b_segments_enhanced": "looks per grid price and per segment: a price's crossing "
                                                        "scan is one pass over the trades, a segment's features one "
                                                        "pass over its trades and snapshots",
    "compute_integer_small_peak_features": "passes over the rows look every 65,536 rows: no piece",
    "calculate_ghost_market_maker_factor_native": "the covariance of one window looks every 16,384 rows: its one "
                                                  "piece is `calculate_ghost_market_maker_factor_native[window=all]`",
    "analyze_asks": "the time sort, the groups and the intervals look between pieces of work of bounded size: a day "
                    "of one group runs as `analyze_asks`",
    **{f"PriceTree.{m}": "build_tree walks the ticks in blocks of 2^16 (2^10 where a tick costs a search), the "
                         "walks of the tree look per block of nodes: no piece" for m in (
        "build_tree", "get_tree_statistics", "get_all_features", "get_tree_structure", "get_visualization_data")},
    "PriceTree": "the constructor makes an empty tree",
    **{f"PriceTree.{m}": "reads a value that build_tree computed" for m in (
        "avg_balance_factor", "avg_depth", "avg_path_length", "avg_subtree_nodes", "avg_volume_per_node",
        "completeness", "degree_one_nodes", "degree_ratio", "degree_two_nodes", "density", "internal_nodes",
        "leaf_internal_ratio", "leaf_nodes", "max_balance_factor", "max_depth", "max_path_length",
        "max_subtree_nodes", "min_depth", "price_range", "time_range", "total_nodes", "total_volume")},
    **{f"PriceTree.{m}": "one walk of the tree that build_tree made: no piece" for m in (
        "asl", "avg_width", "max_width", "min_width", "wpl", "critical_nodes", "diameter", "skewness")},
    "personalized_meeting_features": "the tick files are read looking every 65,536 rows: a file of one huge "
                                     "stock-day is watched as many small ones",
    "personalized_meeting_feature_names": "returns a fixed list of names",
    # factors: a piece is one date's cross-section of stocks (thousands), or one task of a pool's workers
    **{n: "works date by date over blocks of dates x stocks, looking between dates and factors: one date of 5e6 "
          "stocks x 50 factors (the float32 neutralization) answered in 0.6 s" for n in (
        "tail_v2_neutralize_block",
        "tail_v2_neutralize_block_f32", "tail_v2_neutralize_block_f32_out", "redo_r4_neutralize_block_f32_out_legacy",
        "redo_r4_neutralize_block_f64_out_legacy", "redo_r4_neutralize_block_exact",
        "RedoR4LegacyStyleData.neutralize_block_exact")},
    "tail_v2_select_by_ic_corr_abs_f32": "looks once per candidate row, whose correlations with the kept rows read "
                                         "at most the whole block once",
    "RedoR4LegacyStyleData": "loads the style file date by date (its reader looks per date)",
    "batch_factor_neutralization_io_optimized": "file by file and date by date over the files' cross-sections: no "
                                                "piece grows with the input",
    **{n: "the pool's workers are child processes that Ctrl-C reaches; the driver looks every ~50 ms" for n in (
        "redo_r4_run_candidates", "redo_r4_run_fulltest_queue")},
    **{n: "one day's k-means looks per centre of its seeding and every ~2^16 distance terms of its Lloyd passes: "
          "loops of the kind that `theme_cluster_factors[piece=one day of 1e5 stocks]` runs"
       for n in ("theme_cluster_factors_batch", "theme_cluster_factors_batch_multi_segments",
                 "theme_cluster_factors_from_minute", "compute_theme_feature_expansion_from_minute",
                 "get_theme_cluster_scatter_3d")},
    "get_theme_cluster_factor_names": "writes the combinations' names, looking per block of names: its long road "
                                      "is `get_theme_cluster_factor_names[k_values=30,720,000 names]`",
    "clear_theme_cluster_cache": "drops a small cache",
    # agents
    **{n: "the agents' walk over the ticks looks every 1,024 ticks: no piece" for n in (
        "simulate_momentum_agents_py", "simulate_buy_ratio_agents_py", "simulate_thematic_agents_py",
        "simulate_bottom_fishing_agents_py", "simulate_follow_flow_agents_py",
        "simulate_acceleration_follow_agents_py", "simulate_exhaustion_reversal_agents_py")},
    **{n: "the features of each agent's trades look every 64 trade rows: one agent of 2e6 trades on 2e7 ticks "
          "answers in 0.5 s" for n in (
        "compute_agent_trading_features", "compute_agent_trading_features_multi")},
    **{n: "returns a fixed list of names" for n in (
        "get_agent_feature_names", "get_agent_time_grid_feature_names", "get_agent_param_axis_feature_names")},
}
