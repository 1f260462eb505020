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
    **{n: "a fixed handful of operations, or a small object or string: no loop over the input" for n in (
        "sum_as_string", "test_function", "gp_create_default_options", "gp_create_options",
        *(f"{c}_copula_{k}_py" for c in ("gaussian", "t", "clayton", "gumbel") for k in ("cdf", "pdf")),
        "clayton_lower_tail_dependence_py", "gumbel_upper_tail_dependence_py")},
    # one pass (or a few) over the whole input, watched per block of values
    **{n: "passes over the whole input in blocks of a fixed number of values, a look at Ctrl-C per block; its plain "
          "case is the one piece" for n in (
        "min_range_loop", "max_range_loop", "trend", "trend_fast", "find_max_range_product", "identify_segments",
        "calculate_lyapunov_exponent", "find_local_peaks_within_window",
        "calculate_entropy_1d", "calculate_entropy_discrete_1d", "calculate_binned_entropy_1d", "lz_complexity",
        "lz_complexity_detailed", "to_uniform", "copula_kendall_tau", "empirical_tail_dependence", "skew_numba",
        "segment_and_correlate", "local_correlation")},
    "hurst_exponent_rs": "one series, two passes over its returns in blocks of 2^16, a look per block: `hurst_exponent_rs` "
                         "runs 2.4e8 prices",
    **{n: "the rows of the normal equations in blocks of a fixed number of rows, a look per block; the solve is "
          "of the columns' size" for n in ("ols", "ols_predict", "ols_residuals")},
    **{n: "draws or points in blocks of a fixed number, a look per block; the fits are a handful of passes over "
          "the same points" for n in (
        "gaussian_copula_cdf_batch", "gaussian_copula_pdf_batch", "t_copula_cdf_batch", "clayton_copula_cdf_batch",
        "gumbel_copula_cdf_batch", "gaussian_copula_sample_py", "t_copula_sample_py", "clayton_copula_sample_py",
        "gumbel_copula_sample_py", "gaussian_copula_estimate", "t_copula_estimate", "clayton_copula_estimate",
        "gumbel_copula_estimate", "estimate_all_copulas", "copula_analysis")},
    # work cut into axis slices: one slice as long as the input is a road of its own
    **{n: f"one slice per row or column: `{n}[axis=0]` runs one column of 1.44e8 (the slice's passes look at Ctrl-C "
          "per block of values)" for n in (
        "calculate_entropy_2d", "calculate_entropy_discrete_2d", "calculate_binned_entropy_2d")},
    "trend_2d": "one slice per row or column, each watched in blocks of values as in `trend`",
    **{n: "a row is ranked with the sort that looks at Ctrl-C between its pieces (core/stoppable_sort.hpp) and "
          "a few linear passes; one series of 1e7 is `pandas_series_rank`" for n in ("rank_axis1", "pandas_series_rank")},
    # dynamic programs and pairs: a row of the table is one series' length
    **{n: "a look per row of the cost table: a row is as long as the second series at a few ns a cell, so a row "
          "of a second needs a second series of some 3e8 (2.4 GB) with its 4.8 GB of rows or more of table; "
          "`dtw_distance[s1=list 25,000]` and the plain cases run the rows" for n in (
        "dtw_distance", "fast_dtw_distance", "super_dtw_distance")},
    "rolling_dtw_distance": "a look per window and per row of its DTW table: a window as long as the input is walked "
                            "one row of the pattern's length at a time (and stops at its own 1 s limit)",
    "check_string_proximity": "one word pair is the whole input: tried two words of 120,000 characters (its case): "
                              "KeyboardInterrupt 0.81 s after the signal (1 thread, call 1.8 s)",
    "check_string_proximity_with_tolerance": "one word pair is the whole input: tried two words of 8e7 characters "
                                             "(its case): KeyboardInterrupt 0.13 s after the signal (1 thread, call 4.2 s)",
    # rolling windows whose size is an argument
    **{n: "a look per row and per bounded run of window points (the slide adds and removes points in runs): "
          "`rolling_window_stat[stat_type=median]` runs a window of 2.5e5 ticks" for n in (
        "rolling_window_stat", "rolling_window_stat_backward")},
    **{n: "a look every fixed number of ticks of the scan; a tick's forward search is bounded by the time limit "
          "of the call, which it also checks" for n in (
        "find_half_energy_time", "find_half_extreme_time", "fast_find_half_extreme_time",
        "super_find_half_extreme_time")},
    **{n: "a look per regression row; a row's work is the window and lag (the caller's small numbers), not the "
          "series" for n in (
        "rolling_lagged_regression", "rolling_lagged_regression_ridge", "rolling_lagged_regression_ridge_fast",
        "rolling_lagged_regression_ridge_simd", "rolling_lagged_regression_ridge_incremental")},
    **{n: "a look per position; one position is a profile against every other (positions times the window), so "
          "a second per position would need some 1e7 positions and a call of months" for n in (
        "rolling_window_core_feature", "rolling_window_core_feature_optimized", "rolling_window_core_feature_simd",
        "rolling_window_core_feature_ultra")},
    **{n: "a look per block of rows of the entropy curves; a row's work is the window of the curve, not the input"
       for n in ("calculate_base_entropy", "calculate_window_entropy", "calculate_shannon_entropy_change",
                 "calculate_shannon_entropy_change_at_low")},
    "hmm_trend_prediction": "a look every fixed number of training labels or prediction steps; a step's work is the "
                            "window (the caller's small number)",
    **{n: "a look every 10 points of the curve; a point is a fixed handful of operations" for n in (
        "brachistochrone_curve", "brachistochrone_curve_v2")},
    **{n: "a look per row of the result or per tile of rows; a row is n dot products of the vectors' length, "
          "well under a second at any size whose n x n result fits in memory" for n in (
        "cosine_similarity_matrix", "vector_similarity_matrices", "difference_matrix",
        "difference_matrix_memory_efficient")},
    **{n: "a look per coefficient or per strip of columns; one coefficient is one pass over a series" for n in (
        "dct_1d", "dct_2d")},
    "compute_max_eigenvalue": "power iteration, a look per round; a round is one product of the matrix with a "
                              "vector (the matrix fits in memory, so well under a second)",
    "distances_to_frontier": "a look per block of the covariance and per attempt of its factorisation; a block is the "
                             "group size (the caller's small number)",
    **{n: "square inputs, a look per group of 8 columns (or per column): a group is 8 columns of n rows, n under "
          "some 40,000 for two inputs that fit in memory" for n in ("column_correlation_batch", "column_correlation_fast")},
    **{n: "a look per column pair; one pair is one pass over the two columns' rows" for n in (
        "dataframe_corrwith", "dataframe_corrwith_single_thread")},
    **{n: "a look per column (or per chunk of columns); a column is one eigen solve of its m x m difference "
          "matrix inside the linear-algebra library, which cannot be entered; m is the row count" for n in (
        "matrix_eigenvalue_analysis", "matrix_eigenvalue_analysis_optimized", "matrix_eigenvalue_analysis_modified",
        "matrix_eigenvalue_analysis_modified_ultra")},
    **{n: "a look every 2^16 positions of a lag's pass and per row of the rolling forms (a row is the caller's "
          "window); `calculate_effective_memory_length` runs a window of 1.4e6" for n in (
        "calculate_effective_memory_length", "rolling_effective_memory_length", "rolling_information_gain",
        "rolling_information_gain_fast")},
    **{n: "a look every 4,096 or 16,384 windows and inside the sort of their patterns; a window is the embedding "
          "dimension (at most 15)" for n in (
        "time_irreversibility_static_simple", "time_irreversibility_static_detailed",
        "time_irreversibility_transfer_simple", "time_irreversibility_transfer_detailed")},
    "analyze_sequence_permutations_v0816_fixed": "a look per window; a window is the caller's small length (its "
                                                 "permutations, not the series, set the cost)",
    **{n: "a look every 64 reference points of the pair counting; a point is one pass over the embedded series" for n in (
        "gp_correlation_dimension", "gp_correlation_dimension_auto")},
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
