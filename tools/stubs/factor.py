"""Types and defaults of the factor neutralization, block kernels, themes and the pipeline.

Names, order and kinds of the parameters come from the module (see tools/gen_stubs.py)."""

_BACKTEST = """(
    factor_block: ndarray, ret_array: ndarray, ret_sum_array: ndarray, restrict_array: ndarray, index_ret: ndarray,
    gap: int, portf_num: int = 10,
) -> tuple[ndarray, ndarray]"""  # the metrics per factor and the IC per period and factor
_NEUTRALIZE = "(style_cube: ndarray, factor_block: ndarray, rank_before: bool = True, min_valid: int = 12) -> ndarray"
_GRID = ("k_values: Sequence[int], align_methods: Sequence[str], distance_metrics: Sequence[str], "
         "distance_thresholds: Sequence[float], lookback_values: Sequence[int]")

FUNCTIONS = {
    "batch_factor_neutralization_io_optimized": """(
        style_data_path: str, factor_files_dir: str, output_dir: str, num_threads: int | None = None,
        log_detailed: bool | None = False,
    ) -> None""",
    "tail_v2_backtest_block": _BACKTEST,
    "tail_v2_backtest_block_f32": _BACKTEST,
    "tail_v2_neutralize_block": _NEUTRALIZE,
    "tail_v2_neutralize_block_f32": _NEUTRALIZE,
    "tail_v2_neutralize_block_f32_out": _NEUTRALIZE,
    "redo_r4_neutralize_block_f32_out_legacy": _NEUTRALIZE,
    "redo_r4_neutralize_block_f64_out_legacy": _NEUTRALIZE,
    "tail_v2_rank_roll_factor_f32": "(data: ndarray, windows: Sequence[int]) -> list[ndarray]",
    "tail_v3_rank_roll_block_f32": "(data: ndarray, windows: Sequence[int]) -> ndarray",
    "tail_v2_select_by_ic_corr_abs_f32": "(ic_by_factor: ndarray, threshold: float) -> list[int]",
    "redo_r4_run_candidates": """(
        factor_names: Sequence[str], factor_paths: Sequence[str], dates: Sequence[int], stocks: Sequence[str],
        windows: Sequence[int], fold: bool, n_jobs: int, min_valid: int, cache_root: str, style_data_path: str,
        ret_gap1_path: str, ret_sum_gap1_path: str, ret_gap5_path: str, ret_sum_gap5_path: str, restrict_path: str,
        index_ret_path: str, backtest_start: int, cover_rate: float = 0.97, ret_point_neu_gap5: float = 0.055,
        ret_point_neu_gap1: float = 0.08, ic_point_neu_gap5: float = 0.01, ic_point_neu_gap1: float = 0.006,
        ret_point_gap5: float = 0.1, ret_point_gap1: float = 0.13, ic_point_gap5: float = 0.03,
        ic_point_gap1: float = 0.02, ic_more_important_gap5: float | None = 0.01,
        ic_more_important_gap1: float | None = 0.006,
    ) -> dict[str, Any]""",
    # The interpreter of the workers defaults to the module's own choice, so python_path shows none.
    "redo_r4_run_fulltest_queue": """(
        ver: str, gap5_selected: Sequence[str], gap1_selected: Sequence[str], cache_root: str, temp_root: str,
        source_dir: str, style_data_path: str, min_valid: int = 12, start_date: str = '2016-01-01',
        backtest_start_date: str = '2016-02-01', end_date: str = '2024-12-31', fulltest_jobs: int = 32,
        python_path: str = ..., resume: bool = True, index_name: str = '000905', verbose: bool = False,
    ) -> dict[str, Any]""",
    "redo_r4_neutralize_block_exact": """(
        style_data_path: str, dates: Sequence[int], stocks: Sequence[str], factor_block: ndarray,
        rank_before: bool = True, min_valid: int = 12,
    ) -> ndarray""",
    "theme_cluster_factors": """(
        features_list: Sequence[ndarray], micro_metrics_list: Sequence[ndarray], k: int, align_method: str,
        distance_metric: str, distance_threshold: float, lookback: int,
    ) -> ndarray""",
    "theme_cluster_factors_batch": f"""(
        features_list: Sequence[ndarray], micro_metrics_list: Sequence[ndarray], {_GRID}, n_threads: int,
    ) -> tuple[ndarray, list[str]]""",
    # segments_data: (name, features per day, micro metrics per day) per segment.
    "theme_cluster_factors_batch_multi_segments": f"""(
        segments_data: Sequence[tuple[str, Sequence[ndarray], Sequence[ndarray]]], {_GRID}, n_threads: int,
    ) -> tuple[ndarray, list[str]]""",
    "theme_cluster_factors_from_minute": f"""(
        minute_data: ndarray, segments: Sequence[str], segment_bounds: Sequence[tuple[int, int]], {_GRID},
        n_threads: int,
    ) -> tuple[ndarray, list[str]]""",
    "get_theme_cluster_factor_names": f"(segments: Sequence[str], {_GRID}) -> list[str]",
    "clear_theme_cluster_cache": "() -> None",
    # Block matrices, feature arrays, block names, feature names.
    "compute_theme_feature_expansion_from_minute": """(
        minute_data: ndarray, k: int | None = 30, summary_dim: int | None = 17, n_threads: int | None = 8,
    ) -> tuple[list[ndarray], list[ndarray], list[str], list[str]]""",
    # Coordinates, labels, centres, number of clusters.
    "get_theme_cluster_scatter_3d": """(
        minute_data: ndarray, k: int | None = 30, n_threads: int | None = 8,
    ) -> tuple[ndarray, ndarray, ndarray, int]""",
}
