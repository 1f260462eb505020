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
        "transfer_entropy", "transfer_entropy_safe", "calculate_lyapunov_exponent", "find_local_peaks_within_window",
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
    **{n: "a look per word pair; one pair's distance looks at Ctrl-C every fixed number of characters, so a "
          "huge word is watched too" for n in (
        "check_string_proximity", "check_string_proximity_with_tolerance", "check_string_proximity_matrix",
        "check_string_proximity_matrix_with_tolerance")},
    **{n: "the texts are scanned in blocks of code points and the word sets in blocks of words, a look per "
          "block: `min_word_edit_distance[texts=3e6 words]` runs two texts of 3e6 words" for n in (
        "vectorize_sentences", "jaccard_similarity", "min_word_edit_distance")},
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
    "topk_corr_matrix": "a look per time row; a row's work is its stocks times the window (the caller's small number)",
    **{n: "one k-nearest-neighbour estimate over the pairs; its tree build and searches look at Ctrl-C per block "
          "of points" for n in ("mutual_information_knn", "mutual_information_knn_chebyshev")},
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
    # tables
    **{n: "the key index and the matched pairs are a few ns a row or pair; every result row then becomes a Python "
          "list with a look at Ctrl-C every 2^14 rows, so a key group whose pairs took a second to list would make "
          "a result of tens of GB" for n in (
        "fast_merge", "fast_merge_mixed", "fast_inner_join_dataframes")},
    # engine: pools and backups
    **{n: "the tasks go to child processes and the parent waits in slices of about 50 ms; its lists are read in "
          "blocks (`run_pools_queue[args=3e5]`)" for n in ("run_pools_queue", "run_pools_queue_date_only",
                                                           "run_pools_simple")},
    **{n: "reads the memory-mapped backup in blocks of records, a look per block; the filters' lists are inserted "
          "in blocks: `query_backup_fast[codes=3e6]`" for n in (
        "query_backup", "query_backup_fast", "query_backup_single_column", "query_backup_single_column_with_filter",
        "query_backup_columns_range_with_filter", "query_backup_factor_only", "query_backup_factor_only_with_filter",
        "query_backup_factor_only_ultra_fast")},
    **{n: "reads or builds the column cache in blocks of records, a look per block; the code list is the codes, "
          "not the records" for n in (
        "build_backup_column_block_cache_single_thread", "query_backup_single_column_compact_cached",
        "query_backup_single_column_compact_cached_from_cache_dir", "query_backup_codebook_cached",
        "query_backup_codebook_cached_from_cache_dir")},

    # ---- tick, orderbook, factor, agents ----

}
