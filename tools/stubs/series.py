"""Types and defaults of the series statistics, time-series tools, lagged regression and frontier.

Names, order and kinds of the parameters come from the module (see tools/gen_stubs.py)."""

FUNCTIONS = {
    "sum_as_string": "(a: int, b: int) -> str",
    "dtw_distance": """(
        s1: ndarray | Sequence[float], s2: ndarray | Sequence[float],
        radius: int | None = None, timeout_seconds: float | None = None,
    ) -> float""",
    "fast_dtw_distance": """(
        s1: ndarray | Sequence[float], s2: ndarray | Sequence[float],
        radius: int | None = None, timeout_seconds: float | None = None,
    ) -> float""",
    "super_dtw_distance": """(
        s1: ndarray | Sequence[float], s2: ndarray | Sequence[float],
        radius: int | None = None, timeout_seconds: float | None = None,
        lower_bound_pruning: bool = True, early_termination_threshold: float | None = None,
    ) -> float""",
    "transfer_entropy": "(x_: ndarray | Sequence[float], y_: ndarray | Sequence[float], k: int, c: int) -> float",
    "transfer_entropy_safe": "(x_: ndarray | Sequence[float], y_: ndarray | Sequence[float], k: int, c: int) -> float",
    "ols": "(x: ndarray, y: ndarray, calculate_r2: bool | None = True) -> ndarray",
    "ols_predict": "(x: ndarray, y: ndarray, x_pred: ndarray) -> ndarray",
    "ols_residuals": "(x: ndarray, y: ndarray) -> ndarray",
    "min_range_loop": "(s: Sequence[float], allow_equal: bool = True) -> list[int]",
    "max_range_loop": "(s: Sequence[float], allow_equal: bool = True) -> list[int]",
    "rolling_volatility": "(prices: ndarray, lookback: int, interval: int, min_periods: int | None = 2) -> ndarray",
    "rolling_cv": "(values: ndarray, lookback: int, interval: int, min_periods: int | None = 2) -> ndarray",
    "rolling_qcv": "(values: ndarray, lookback: int, interval: int, min_periods: int | None = 3) -> ndarray",
    "trend": "(arr: ndarray | Sequence[float]) -> float",
    "trend_fast": "(arr: ndarray) -> float",
    "trend_2d": "(arr: ndarray, axis: int) -> list[float]",
    "find_max_range_product": "(arr: Sequence[float]) -> tuple[int, int, float]",
    "find_local_peaks_within_window": "(times: ndarray, prices: ndarray, window: float) -> list[bool]",
    "compute_max_eigenvalue": "(matrix: ndarray) -> tuple[float, ndarray]",
    "find_half_energy_time": """(
        times: ndarray, prices: ndarray, time_window: float = 5.0, direction: str = 'ignore',
        timeout_seconds: float | None = None,
    ) -> list[float]""",
    "find_half_extreme_time": """(
        times: ndarray, prices: ndarray, time_window: float = 5.0, direction: str = 'ignore',
        timeout_seconds: float | None = None,
    ) -> list[float]""",
    "fast_find_half_extreme_time": """(
        times: ndarray, prices: ndarray, time_window: float = 5.0, direction: str = 'ignore',
        timeout_seconds: float | None = None,
    ) -> list[float]""",
    "super_find_half_extreme_time": """(
        times: ndarray, prices: ndarray, time_window: float = 5.0, direction: str = 'ignore',
        timeout_seconds: float | None = None,
    ) -> list[float]""",
    "calculate_shannon_entropy_change": """(
        exchtime: ndarray, order: ndarray, volume: ndarray, price: ndarray, window_seconds: float,
        top_k: int | None = None,
    ) -> ndarray""",
    "calculate_shannon_entropy_change_at_low": """(
        exchtime: ndarray, order: ndarray, volume: ndarray, price: ndarray, window_seconds: float,
        bottom_k: int | None = None,
    ) -> ndarray""",
    "calculate_base_entropy": "(exchtime: ndarray, order: ndarray, volume: ndarray, index: int) -> float",
    "calculate_window_entropy": """(
        exchtime: ndarray, order: ndarray, volume: ndarray, index: int, window_seconds: float,
    ) -> float""",
    "brachistochrone_curve": """(
        x1: float, y1: float, x2: float, y2: float, x_series: ndarray, timeout_seconds: float | None = None,
    ) -> ndarray""",
    "brachistochrone_curve_v2": """(
        x1: float, y1: float, x2: float, y2: float, x_series: ndarray, timeout_seconds: float | None = None,
    ) -> ndarray""",
    "rolling_dtw_distance": "(son: ndarray, dragon: ndarray, exchtime: ndarray, minute_back: float) -> ndarray",
    "segment_and_correlate": "(a: ndarray, b: ndarray, min_length: int = 10) -> tuple[list[float], list[float]]",
    "calculate_lyapunov_exponent": """(
        data: ndarray, method: str = 'auto', m: int | None = None, tau: int | None = None, max_t: int = 30,
        max_tau: int = 20, max_m: int = 10, mi_bins: int = 20, _fnn_rtol: float | None = None,
        _fnn_atol: float | None = None,
    ) -> dict[str, Any]""",
    "rolling_window_core_feature": "(values: ndarray, window_size: int | None = 5) -> tuple[ndarray, ndarray]",
    "rolling_window_core_feature_optimized": "(values: ndarray, window_size: int | None = 5) -> tuple[ndarray, ndarray]",
    "rolling_window_core_feature_simd": "(values: ndarray, window_size: int | None = 5) -> tuple[ndarray, ndarray]",
    "rolling_window_core_feature_ultra": "(values: ndarray, window_size: int | None = 5) -> tuple[ndarray, ndarray]",
    "hmm_trend_prediction": """(
        prices: Sequence[float], window: int = 30, slope_threshold: float = 0.0003, r2_threshold: float = 0.4,
        learning_rate: float = 0.1,
    ) -> HMMPredictionResult""",
    "pandas_series_rank": """(
        data: ndarray, method: str | None = 'average', ascending: bool | None = True, na_option: str | None = 'keep',
    ) -> ndarray""",
    "rolling_lagged_regression": "(series: ndarray, past_periods: int, future_periods: int) -> ndarray",
    "rolling_lagged_regression_ridge": """(
        series: ndarray, past_periods: int, future_periods: int, alpha: float | None = None,
    ) -> ndarray""",
    "rolling_lagged_regression_ridge_fast": """(
        series: ndarray, past_periods: int, future_periods: int, alpha: float | None = None,
    ) -> ndarray""",
    "rolling_lagged_regression_ridge_simd": """(
        series: ndarray, past_periods: int, future_periods: int, alpha: float | None = None,
    ) -> ndarray""",
    "rolling_lagged_regression_ridge_incremental": """(
        series: ndarray, past_periods: int, future_periods: int, alpha: float | None = None,
    ) -> ndarray""",
    "vector_similarity_matrices": "(arr1: ndarray, arr2: ndarray, arr3: ndarray) -> tuple[ndarray, ndarray]",
    "cosine_similarity_matrix": "(arr1: ndarray, arr2: ndarray, arr3: ndarray) -> ndarray",
    "column_correlation_fast": "(array1: ndarray, array2: ndarray) -> ndarray",
    "column_correlation_batch": "(array1: ndarray, array2: ndarray) -> ndarray",
    "difference_matrix": "(data: ndarray) -> ndarray",
    "difference_matrix_memory_efficient": "(data: ndarray) -> ndarray",
    "distances_to_frontier": """(
        r: ndarray, group_size: int, drop_last: bool = True, ddof: int = 1, ridge: float = 1e-06,
        timestamps: ndarray | None = None,
    ) -> tuple[ndarray, ndarray]""",
    "skew_numba": "(arr: ndarray) -> ndarray",
    "dct_1d": "(values: ndarray, k: int) -> ndarray",
    "dct_2d": "(matrix: ndarray, k: int) -> ndarray",
}
