"""The "one piece" roads of the Ctrl-C sweep: inputs made of one huge piece of the unit a function cuts its
work into (one column group, one window as long as the input, one date, one order, one sentence, one run of
equal values), where a look at Ctrl-C once per piece would come only at the end.

A name whose work is cut in pieces has the pseudo-parameter "piece" in the roads table (bench/_sweep_roads.py),
with what its one piece is as the value ("analyze_long_orders": {"piece": ["one order of 8.4e6 trades"]}), and a
case under that road's key in bench/_sweep_cases.py. Every other name has a line here that says why its work has
no piece that can grow with the input, or which case or road (in backquotes) runs the same loop on one piece.
tests/bench/test_ctrl_c_sweep_cover.py checks that every name has one or the other.
"""

def _tried(what, after, call, one=None):
    """what a measured input gave: the sweep's seconds from the signal to the KeyboardInterrupt"""
    if one is None:
        return f"tried {what}: KeyboardInterrupt {after} s after the signal (1 thread, call {call} s)"
    return f"tried {what}: KeyboardInterrupt {after} s after the signal, {one} s at 1 thread (call {call} s)"


PIECE_REASONS = {
    # ---- series, dependence, tables, text, io, engine, module frame ----
    **{n: "a fixed handful of operations, or a small object or string: no loop over the input" for n in (
        "sum_as_string", "test_function", "gp_create_default_options", "gp_create_options",
        *(f"{c}_copula_{k}_py" for c in ("gaussian", "t", "clayton", "gumbel") for k in ("cdf", "pdf")),
        "clayton_lower_tail_dependence_py", "gumbel_upper_tail_dependence_py")},
    # passes over the whole input in blocks of a fixed number of values: the plain case is the one piece
    **{n: _tried(*m) for n, m in (
        ("min_range_loop", ("3e7 values (its case)", "0.29", "5.2")),
        ("max_range_loop", ("3e7 values (its case)", "0.28", "5.5")),
        ("trend", ("a list of 4e7 floats (its case)", "0.05", "3.3")),
        ("find_max_range_product", ("a list of 100,000 with negatives, every pair (its case)", "0.01", "7.4", "0.01")),
        ("identify_segments", ("3e8 values in runs (its case)", "1.22", "2.6")),
        ("calculate_lyapunov_exponent", ("8e6 values (its case)", "0.10", "5.3")),
        ("find_local_peaks_within_window", ("6e7 ticks, a window of 30 s (its case)", "0.79", "3.1")),
        ("calculate_entropy_1d", ("2.5e8 values (its case)", "0.01", "4.1")),
        ("calculate_entropy_discrete_1d", ("2.5e8 values (its case)", "0.00", "3.8", "0.01")),
        ("calculate_binned_entropy_1d", ("1e8 values, 10 bins (its case)", "0.18", "2.7")),
        ("lz_complexity", ("2e6 values, quartiles (its case)", "0.01", "2.9")),
        ("lz_complexity_detailed", ("2e6 values, quartiles (its case)", "0.01", "2.8")),
        ("to_uniform", ("1.5e7 values (its case)", "0.32", "2.9", "0.28")),
        ("copula_kendall_tau", ("8e6 pairs (its case)", "0.09", "3.1")),
        ("empirical_tail_dependence", ("4e7 pairs (its case)", "0.08", "2.0")),
        ("local_correlation", ("12,000 ticks, window 50 (its case)", "0.01", "3.6", "0.02")),
        ("hurst_exponent_rs", ("one series of 2.4e8 prices (its case)", "0.06", "4.3", "0.12")))},
    "trend_fast": "one pass: tried 3e8 values (2.4 GB), the whole call 0.2 s",
    "skew_numba": "one pass over the array: tried 2,000 x 2,000 x 20 (640 MB), the whole call 0.4 s",
    "segment_and_correlate": "one pass over the two series: tried 2 x 3e7 (480 MB), the whole call 0.4 s",
    **{n: _tried(*m) + "; the solve is of the columns' size" for n, m in (
        ("ols", ("1e6 rows x 100 (its case)", "0.01", "7.0", "0.01")),
        ("ols_predict", ("1e6 rows x 100, predicting 1e6 (its case)", "0.00", "6.8", "0.01")),
        ("ols_residuals", ("1e6 rows x 100 (its case)", "0.01", "7.0", "0.01")))},
    # draws or points in blocks of a fixed number; the fits are a handful of passes over the same points
    **{n: _tried(*m) for n, m in (
        ("gaussian_copula_cdf_batch", ("1.5e6 points (its case)", "0.02", "10.8")),
        ("gaussian_copula_pdf_batch", ("6e7 points (its case)", "0.06", "3.3")),
        ("t_copula_cdf_batch", ("1.5e5 points (its case)", "0.01", "11.3")),
        ("clayton_copula_cdf_batch", ("3e7 points (its case)", "0.04", "3.6")),
        ("gumbel_copula_cdf_batch", ("2e7 points (its case)", "0.02", "5.1")),
        ("gaussian_copula_sample_py", ("1e7 pairs (its case)", "0.03", "2.6")),
        ("t_copula_sample_py", ("5e6 pairs (its case)", "0.04", "3.5")),
        ("clayton_copula_sample_py", ("1e7 pairs (its case)", "0.04", "2.4", "0.04")),
        ("gumbel_copula_sample_py", ("7e6 pairs (its case)", "0.01", "2.8", "0.02")),
        ("gaussian_copula_estimate", ("8e6 pairs (its case)", "0.08", "2.9")),
        ("t_copula_estimate", ("8e6 pairs (its case)", "0.04", "2.6")),
        ("clayton_copula_estimate", ("8e6 pairs (its case)", "0.07", "3.3")),
        ("gumbel_copula_estimate", ("8e6 pairs (its case)", "0.09", "2.9")),
        ("estimate_all_copulas", ("6e6 pairs (its case)", "0.07", "2.3")),
        ("copula_analysis", ("5e5 pairs (its case)", "0.02", "7.8")))},
    # work cut into axis slices: one slice as long as the input is a road of its own
    **{n: f"one slice per row or column, each in blocks of values: `{n}[axis=0]` runs one column of 1.44e8; "
          + _tried(*m) for n, m in (
        ("calculate_entropy_2d", ("3,000 x 3,000 by rows (its case)", "0.00", "2.8", "0.01")),
        ("calculate_entropy_discrete_2d", ("10,000 x 10,000 by rows (its case)", "0.00", "3.2", "0.01")),
        ("calculate_binned_entropy_2d", ("12,000 x 12,000, 10 bins (its case)", "0.01", "4.5")))},
    **{n: "a row is ranked with the sort that looks at Ctrl-C between its pieces and a few linear passes; "
          + _tried(*m) for n, m in (
        ("rank_axis1", ("3,000 x 10,000 (its case)", "0.05", "3.5", "0.04")),
        ("pandas_series_rank", ("one series of 1e7 (its case)", "0.05", "2.8", "0.06")))},
    # dynamic programs: a look per row of the cost table, a row as long as the second series
    **{n: "a row of the cost table is as long as the second series: " + _tried(*m) for n, m in (
        ("dtw_distance", ("two walks of 25,000 (its case)", "0.11", "8.0")),
        ("fast_dtw_distance", ("two walks of 40,000 (its case)", "0.01", "5.2", "0.01")),
        ("super_dtw_distance", ("two walks of 40,000 (its case)", "0.01", "8.0", "0.00")))},
    "check_string_proximity": "one word pair is the whole input: tried two words of 120,000 characters (its case): "
                              "KeyboardInterrupt 0.81 s after the signal (1 thread, call 1.8 s)",
    "check_string_proximity_with_tolerance": "one word pair is the whole input: tried two words of 8e7 characters "
                                             "(its case): KeyboardInterrupt 0.13 s after the signal (1 thread, call 4.2 s)",
    # rolling windows whose size is an argument
    "rolling_window_stat": "the slide adds and removes points in bounded runs: " + _tried(
        "3e7 ticks, a window of 1 h, skew (its case)", "0.14", "3.1", "0.14") + "; a window of 2.5e5 ticks is "
        "`rolling_window_stat[stat_type=median]`: 0.00 s (0.01 s at 1 thread, call 11.7 s)",
    "rolling_window_stat_backward": "the slide adds and removes points in bounded runs: " + _tried(
        "1e5 ticks, a window of 1 h, skew (its case)", "0.01", "13.4", "0.01"),
    # a tick's forward search: a window of the whole day ends early (the half is reached soon)
    **{n: _tried(*m) + f"; {day}" for n, m, day in (
        ("find_half_energy_time", ("4e5 trades, a window of 300 s (its case)", "0.00", "3.7"),
         "tried a window of 1e6 s over 4e5 trades: the whole call 0.06 s"),
        ("find_half_extreme_time", ("3.5e5 trades, a window of 300 s (its case)", "0.01", "5.6", "0.01"),
         "the search is that of `find_half_energy_time`"),
        ("fast_find_half_extreme_time", ("1.6e7 trades, a window of 300 s (its case)", "0.75", "4.6", "0.70"),
         "tried a window of 1e6 s over 4e5 trades: the whole call 0.09 s"),
        ("super_find_half_extreme_time", ("3e5 trades out of order, a window of 300 s (its case)", "0.02", "3.2",
                                          "0.01"), "the search is that of `fast_find_half_extreme_time`"))},
    # entropy curves: a row's work is the window of the curve
    **{n: _tried(*m) for n, m in (
        ("calculate_base_entropy", ("2e7 orders, the last index (its case)", "0.18", "7.1", "0.21")),
        ("calculate_window_entropy", ("2e7 orders, the last index, a window of the whole day (its case)", "0.18",
                                      "5.6", "0.19")),
        ("calculate_shannon_entropy_change_at_low", ("25,000 orders, every one a new low (its case)", "0.01",
                                                     "2.6", "0.00")))},
    **{n: "a point is a fixed handful of operations: " + _tried(*m) for n, m in (
        ("brachistochrone_curve", ("3e6 points (its case)", "0.01", "2.5")),
        ("brachistochrone_curve_v2", ("3e6 points (its case)", "0.01", "4.5", "0.01")))},
    # the vectors have three coordinates: a row of the result is n products of three terms
    "cosine_similarity_matrix": "a row is n products of three coordinates: tried n 8,000 (512 MB), the whole call 0.3 s",
    "vector_similarity_matrices": "a row is n products of three coordinates: tried n 8,000 (1 GB), the whole call 0.8 s",
    "difference_matrix": "a row is n differences: tried n 15,000 (1.8 GB), the whole call 0.3 s",
    "difference_matrix_memory_efficient": "a row is n differences: tried n 15,000 (1.8 GB), the whole call 0.8 s",
    **{n: "one coefficient is one pass over a series: " + _tried(*m) for n, m in (
        ("dct_1d", ("3e6 values, k 40 (its case)", "0.03", "3.1")),
        ("dct_2d", ("75,000 x 2,000, k 40 (its case)", "0.23", "18.6", "0.26")))},
    "compute_max_eigenvalue": "a round of the power iteration is one product of the matrix with a vector: "
                              + _tried("6,000 x 6,000 (its case)", "0.09", "3.4", "0.06"),
    "distances_to_frontier": _tried("2e6 returns, groups of 3 (its case)", "0.01", "5.5") + "; a group of 1e6 of "
                             "2e6 returns: the whole call 0.05 s",
    **{n: "square inputs only (12,000 x 12,000 is 2.3 GB for the two), a look per group of columns: " + _tried(*m)
       for n, m in (("column_correlation_batch", ("12,000 x 12,000 (its case)", "0.01", "14.3")),
                    ("column_correlation_fast", ("12,000 x 12,000 (its case)", "0.00", "20.3", "0.01")))},
    "dataframe_corrwith_single_thread": "a look per column pair; one pair is one pass over the two columns' rows: "
                                        + _tried("20,000 x 5,000 with 5 % NaN (its case)", "0.00", "12.7"),
    "dataframe_corrwith": "the pair loop of `dataframe_corrwith_single_thread` on every core: tried 30,000 x 5,000 "
                          "with 5 % NaN (2.4 GB), the whole call 0.6 s",
    **{n: "takes 237 rows only, so a column's eigen solve is 237 x 237: " + _tried(*m) for n, m in (
        ("matrix_eigenvalue_analysis", ("237 x 900 (its case)", "0.11", "7.9", "0.13")),
        ("matrix_eigenvalue_analysis_optimized", ("237 x 900 (its case)", "0.11", "7.8", "0.18")))},
    "matrix_eigenvalue_analysis_modified_ultra": _tried("200 x 1,000 (its case)", "0.03", "2.8", "0.06")
                                                 + "; 3,000 x 4: the whole call 0.03 s",
    "calculate_effective_memory_length": "one window, each lag's pass in blocks of 2^16 positions: " + _tried(
        "1.5e6 values, a window of 1.4e6, 32 lags (its case)", "0.13", "8.2", "0.11"),
    **{n: "a window is the embedding dimension (at most 15, or 7 for the transfer forms): " + _tried(*m)
       for n, m in (
        ("time_irreversibility_static_simple", ("1e7 values, m 15 (its case)", "0.02", "6.2")),
        ("time_irreversibility_static_detailed", ("1e7 values, m 10 (its case)", "0.02", "3.6")),
        ("time_irreversibility_transfer_simple", ("8e6 values, m 7 (its case)", "0.32", "2.2")))},
    "time_irreversibility_transfer_detailed": "m is at most 7: tried 1e6 values, m 7, the whole call 1.4 s (1 thread)",
    "analyze_sequence_permutations_v0816_fixed": "the window is at most 7 values: " + _tried(
        "30 values, window 7 (its case)", "0.64", "1.5", "0.40"),
    **{n: "a look every 64 reference points; a point is one pass over the embedded series: " + _tried(*m)
       for n, m in (("gp_correlation_dimension", ("a walk of 8,000, the default options (its case)", "0.00", "3.9")),
                    ("gp_correlation_dimension_auto", ("a walk of 8,000 (its case)", "0.01", "3.7")))},
    # backups and the column cache: one record may hold many factors (`query_backup[piece=2,000 records of 1e5
    # factors]`); the forms that read one factor or a column range of a filter read a part of each record
    **{n: f"tried 2,000 records of 1e5 factors (1.6 GB): {what}, the whole call {sec} (1 thread)"
       for n, what, sec in (
        ("query_backup_single_column", "one factor of each record", "0.05 s"),
        ("query_backup_single_column_with_filter", "one factor of the records of 25 dates", "0.05 s"),
        ("query_backup_columns_range_with_filter", "all 1e5 factors of the records of 25 dates", "0.24 s"),
        ("query_backup_factor_only", "one factor of each record", "0.03 s"),
        ("query_backup_factor_only_with_filter", "one factor of the records of 500 codes", "0.06 s"),
        ("query_backup_factor_only_ultra_fast", "one factor of each record", "0.06 s"))},
    **{n: f"tried the column cache of 2,000 records of 1e5 factors: {what}, the whole call 0.01 s (1 thread); the "
          "build is `build_backup_column_block_cache_single_thread[piece=2,000 records of 1e5 factors]`"
       for n, what in (("query_backup_single_column_compact_cached", "reads one column of 2,000 values"),
                       ("query_backup_single_column_compact_cached_from_cache_dir", "reads one column of 2,000 values"),
                       ("query_backup_codebook_cached", "reads the code list"),
                       ("query_backup_codebook_cached_from_cache_dir", "reads the code list"))},

    # ---- tick, orderbook, factor, agents ----
    # tick data: the follow windows, the volume groups, the time windows have piece roads
    "analyze_hawkes_indicators": "one pass over a fitted model's cluster sizes: tried 4e8 cluster sizes "
                                 "(1.6 GB), the whole call 0.68 s (1 thread)",
    "fractal_dimension_boxcount": "passes over the points per block of 2^20 points, one pass a level: tried 5e7 ticks "
                                  "(its case): KeyboardInterrupt 0.17 s after the signal (1 thread, call 3.9 s); "
                                  "200 levels are `fractal_dimension_boxcount[levels=200 levels]`",
    "compute_integer_small_peak_features": "passes over the rows looking every 65,536 rows: tried 480,000 snapshots "
                                           "and 1e6 trades (its case): KeyboardInterrupt 0.09 s after the signal "
                                           "(1 thread, call 4.0 s); a flat price all day is refused (no tick size)",
    "calculate_ghost_market_maker_factor_native": "one covariance window: tried a window of all 5e6 snapshots x 20 "
                                                  "(`calculate_ghost_market_maker_factor_native[window=all]`): "
                                                  "KeyboardInterrupt 0.07 s after the signal (1 thread, call 7.2 s)",
    "analyze_asks": "the time sort, the groups and the intervals look between pieces of bounded size: tried 3e6 "
                    "snapshots x 10 levels (its case): KeyboardInterrupt 0.46 s after the signal (1 thread, call 2.3 s)",
    # the price tree: a monotone day makes a chain of one node a tick (`PriceTree.build_tree[piece=a monotone day
    # of 6e6 ticks]`), the deepest tree there is; its walks and tables were tried on that chain
    **{f"PriceTree.{m}": f"tried the chain of a monotone day of {what}" for m, what in (
        ("get_tree_statistics", "1.5e7 ticks: KeyboardInterrupt 0.06 s after the signal (1 thread, call 1.8 s)"),
        ("get_all_features", "1.5e7 ticks: KeyboardInterrupt 0.00 s after the signal (1 thread, call 1.8 s)"),
        ("get_tree_structure", "6e6 ticks: KeyboardInterrupt 0.00 s after the signal (1 thread; the call builds 6e6 nodes' "
                               "dictionaries for over 60 s)"),
        ("get_visualization_data", "6e6 ticks: KeyboardInterrupt 0.47 s after the signal (1 thread; the call runs over 60 s)"))},
    "PriceTree": "the constructor makes an empty tree: no input",
    **{f"PriceTree.{m}": "reads a value that build_tree computed: tried the chain of a monotone day of 6e6 ticks, "
                         "max_depth in under 0.01 s (1 thread)" for m in (
        "avg_balance_factor", "avg_depth", "avg_path_length", "avg_subtree_nodes", "avg_volume_per_node",
        "completeness", "degree_one_nodes", "degree_ratio", "degree_two_nodes", "density", "internal_nodes",
        "leaf_internal_ratio", "leaf_nodes", "max_balance_factor", "max_depth", "max_path_length",
        "max_subtree_nodes", "min_depth", "price_range", "time_range", "total_nodes", "total_volume")},
    **{f"PriceTree.{m}": f"one walk of the tree, looking per block of nodes: tried the chain of a monotone day of "
                         f"6e6 ticks, the whole call {sec} (1 thread)" for m, sec in (
        ("asl", "0.10 s"), ("avg_width", "0.25 s"), ("max_width", "0.29 s"), ("min_width", "0.29 s"), ("wpl", "0.10 s"),
        ("critical_nodes", "0.27 s"), ("diameter", "0.22 s"), ("skewness", "0.23 s"))},
    "personalized_meeting_feature_names": "returns a fixed list of names: no input",
    # factors: a piece is one date's cross-section of stocks (thousands), or one task of a pool's workers
    "batch_factor_neutralization_io_optimized": "file by file and date by date over the files' cross-sections: "
                                                "tried one file of 60 dates x 50,000 stocks: KeyboardInterrupt 0.01 s after "
                                                "the signal (1 thread, call 12.4 s)",
    "redo_r4_run_candidates": "the pool's workers are child processes that Ctrl-C reaches, the driver looks every "
                              "~50 ms: tried 4 sources of 400 dates x 1,000 stocks, 4 jobs (its case): "
                              "KeyboardInterrupt 0.13 s after the signal (call 2.6 s)",
    "redo_r4_run_fulltest_queue": "the pool's workers are child processes that Ctrl-C reaches, the driver looks every "
                                  "~50 ms: tried 1,600 tasks of 20 ms, 8 workers (its case): KeyboardInterrupt 0.06 s "
                                  "after the signal (call 4.5 s)",
    **{n: "one day's k-means looks per centre of its seeding and every ~2^16 distance terms of its Lloyd passes: "
          "loops of the kind that `theme_cluster_factors[piece=one day of 1e5 stocks]` runs"
       for n in ("theme_cluster_factors_batch", "theme_cluster_factors_batch_multi_segments",
                 "theme_cluster_factors_from_minute", "compute_theme_feature_expansion_from_minute",
                 "get_theme_cluster_scatter_3d")},
    "get_theme_cluster_factor_names": "writes the combinations' names, looking per block of names: its long road "
                                      "is `get_theme_cluster_factor_names[k_values=30,720,000 names]`",
    "clear_theme_cluster_cache": "drops a small cache",
    # agents
    "simulate_momentum_agents_py": "its rule reads one reference price through a cursor that only moves forward, "
                                   "no window sum, and the replay counts ticks and cursor steps: one agent with a "
                                   "window of the day over 2e7 ticks (the other kinds' `simulate_buy_ratio_agents_py"
                                   "[piece=a window of the day, 2e6 ticks]` set-up) answered in 0.13 s at 3 threads, "
                                   "0.10 s at 1",
    **{n: "returns a fixed list of names" for n in (
        "get_agent_feature_names", "get_agent_time_grid_feature_names", "get_agent_param_axis_feature_names")},
}
