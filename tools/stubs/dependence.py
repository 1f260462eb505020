"""Types and defaults of the correlation, information and copula functions.

Names, order and kinds of the parameters come from the module (see tools/gen_stubs.py)."""

_MEMORY = "(data: ndarray, window_size: int, max_lag: int, "
_GP_OPTIONS = """(
    ami_max_lag: int = 200, ami_n_bins: int = 32, ami_quantile_bins: bool = True, tau_override: int | None = None,
    fnn_m_max: int = 12, fnn_rtol: float = 10.0, fnn_atol: float = 2.0, fnn_threshold: float = 0.02,
    m_override: int | None = None, theiler_override: int | None = None, n_r: int = 48, r_percentile_lo: float = 5.0,
    r_percentile_hi: float = 90.0, fit_min_len: int = 6, fit_max_len: int = 14, c_lo: float = 0.0001,
    c_hi: float = 0.999, stability_alpha: float = 0.05,
) -> GpOptions"""
_SAMPLE = "tuple[list[float], list[float]]"  # the sampled U1 and U2

FUNCTIONS = {
    "dataframe_corrwith": "(df1: ndarray, df2: ndarray, axis: int | None = 0, drop_na: bool | None = True) -> ndarray",
    "dataframe_corrwith_single_thread": "(df1: ndarray, df2: ndarray, axis: int | None = 0, drop_na: bool | None = True) -> ndarray",
    "local_correlation": "(prices: ndarray, volumes: ndarray, window_size: int) -> tuple[ndarray, list[str]]",
    "matrix_eigenvalue_analysis": "(matrix: ndarray) -> ndarray",
    "matrix_eigenvalue_analysis_optimized": "(matrix: ndarray) -> ndarray",
    "matrix_eigenvalue_analysis_modified": "(matrix: ndarray) -> ndarray",
    "matrix_eigenvalue_analysis_modified_ultra": "(matrix: ndarray, print_stats: bool = False) -> ndarray",
    "fast_correlation_matrix": """(
        data: ndarray, method: str | None = 'pearson', min_periods: int | None = 1, max_workers: int | None = 10,
    ) -> ndarray""",
    "fast_correlation_matrix_v2": """(
        data: ndarray, method: str | None = 'pearson', min_periods: int | None = 1, max_workers: int | None = 10,
    ) -> ndarray""",
    "rolling_correlation_mean": """(
        data: ndarray, window_size: int, min_periods: int | None = None, max_workers: int | None = 10,
    ) -> ndarray""",
    "rolling_correlation_skew": """(
        data: ndarray, window_size: int, min_periods: int | None = None, max_workers: int | None = 10,
    ) -> ndarray""",
    # One row of correlations per percentile, and the column names.
    "price_volume_orderbook_correlation": """(
        exchtime_trade: Sequence[float], price_trade: Sequence[float], volume_trade: Sequence[float],
        exchtime_ask: Sequence[float], price_ask: Sequence[float], volume_ask: Sequence[float],
        exchtime_bid: Sequence[float], price_bid: Sequence[float], volume_bid: Sequence[float],
        mode: str = 'full_day', percentile_count: int = 100,
    ) -> tuple[list[list[float]], list[str]]""",
    "calculate_entropy_1d": "(data: ndarray) -> float",
    "calculate_entropy_2d": "(data: ndarray, axis: int | None = None) -> float | ndarray",
    "calculate_entropy_discrete_1d": "(data: ndarray) -> float",
    "calculate_entropy_discrete_2d": "(data: ndarray, axis: int | None = None) -> float | ndarray",
    "calculate_binned_entropy_1d": "(data: ndarray, n_bins: int, bin_method: str | None = None) -> float",
    "calculate_binned_entropy_2d": """(
        data: ndarray, n_bins: int, bin_method: str | None = None, axis: int | None = None,
    ) -> float | ndarray""",
    "analyze_sequence_permutations_v0816_fixed": """(
        sequence: ndarray, window_size: int | None = 5, n_clusters: int | None = 3,
    ) -> tuple[ndarray, list[str]]""",
    "time_irreversibility_static_simple": "(data: ndarray, m: int = 5) -> float",
    "time_irreversibility_static_detailed": "(data: ndarray, m: int = 5) -> dict[str, Any]",
    "time_irreversibility_transfer_simple": "(data: ndarray, m: int = 5) -> float",
    "time_irreversibility_transfer_detailed": "(data: ndarray, m: int = 5) -> dict[str, Any]",
    "lz_complexity": "(seq: ndarray, quantiles: Sequence[float] | None = None, normalize: bool = True) -> float",
    "lz_complexity_detailed": """(
        seq: ndarray, quantiles: Sequence[float] | None = None, normalize: bool = True,
    ) -> dict[str, Any]""",
    "gp_correlation_dimension_auto": "(x: ndarray) -> GpResult",
    "gp_correlation_dimension": "(x: ndarray, opts: GpOptions | None = None) -> GpResult",
    "gp_create_default_options": "() -> GpOptions",
    "gp_create_options": _GP_OPTIONS,
    "mutual_information_knn": "(x: ndarray, y: ndarray, k: int | None = 3) -> float",
    "mutual_information_knn_chebyshev": "(x: ndarray, y: ndarray, k: int | None = 3) -> float",
    "mutual_information_2d_knn": "(a: ndarray, b: ndarray, k: int | None = 3) -> ndarray",
    "mutual_information_2d_knn_chebyshev": "(a: ndarray, b: ndarray, k: int | None = 3) -> ndarray",
    "mutual_information_2d_knn_fixed": "(a: ndarray, b: ndarray, k: int | None = 3) -> ndarray",
    "mutual_information_2d_knn_final": "(a: ndarray, b: ndarray, k: int | None = 3) -> ndarray",
    "calculate_effective_memory_length": _MEMORY + "threshold_ratio: float = 0.9, quantile: float = 0.5) -> float",
    "rolling_effective_memory_length": _MEMORY + "threshold_ratio: float = 0.9, quantile: float = 0.5, step: int = 1) -> ndarray",
    "rolling_information_gain": _MEMORY + "quantile: float = 0.5, step: int = 1) -> ndarray",
    "rolling_information_gain_fast": _MEMORY + "quantile: float = 0.5, step: int = 1) -> ndarray",
    "gaussian_copula_cdf_py": "(u1: float, u2: float, rho: float) -> float",
    "gaussian_copula_pdf_py": "(u1: float, u2: float, rho: float) -> float",
    "gaussian_copula_cdf_batch": "(u1: ndarray, u2: ndarray, rho: float) -> ndarray",
    "gaussian_copula_pdf_batch": "(u1: ndarray, u2: ndarray, rho: float) -> ndarray",
    "gaussian_copula_sample_py": f"(rho: float, n: int) -> {_SAMPLE}",
    "gaussian_copula_estimate": "(x: ndarray, y: ndarray) -> float",
    "t_copula_cdf_py": "(u1: float, u2: float, rho: float, df: float) -> float",
    "t_copula_pdf_py": "(u1: float, u2: float, rho: float, df: float) -> float",
    "t_copula_cdf_batch": "(u1: ndarray, u2: ndarray, rho: float, df: float) -> ndarray",
    "t_copula_sample_py": f"(rho: float, df: float, n: int) -> {_SAMPLE}",
    "t_copula_estimate": "(x: ndarray, y: ndarray) -> float",
    "clayton_copula_cdf_py": "(u1: float, u2: float, theta: float) -> float",
    "clayton_copula_pdf_py": "(u1: float, u2: float, theta: float) -> float",
    "clayton_copula_cdf_batch": "(u1: ndarray, u2: ndarray, theta: float) -> ndarray",
    "clayton_copula_sample_py": f"(theta: float, n: int) -> {_SAMPLE}",
    "clayton_copula_estimate": "(x: ndarray, y: ndarray) -> float",
    "clayton_lower_tail_dependence_py": "(theta: float) -> float",
    "gumbel_copula_cdf_py": "(u1: float, u2: float, theta: float) -> float",
    "gumbel_copula_pdf_py": "(u1: float, u2: float, theta: float) -> float",
    "gumbel_copula_cdf_batch": "(u1: ndarray, u2: ndarray, theta: float) -> ndarray",
    "gumbel_copula_sample_py": f"(theta: float, n: int) -> {_SAMPLE}",
    "gumbel_copula_estimate": "(x: ndarray, y: ndarray) -> float",
    "gumbel_upper_tail_dependence_py": "(theta: float) -> float",
    "copula_kendall_tau": "(x: ndarray, y: ndarray) -> float",
    "to_uniform": "(data: ndarray) -> ndarray",
    "estimate_all_copulas": "(x: ndarray, y: ndarray, q: float = 0.1) -> dict[str, float]",
    "empirical_tail_dependence": "(x: ndarray, y: ndarray, q: float = 0.1) -> dict[str, float]",
    "copula_analysis": "(x: ndarray, y: ndarray, q: float = 0.1, df: float | None = None) -> dict[str, Any]",
    # Mean correlation, mean of the top n, and skewness, per stock and minute.
    "topk_corr_matrix": """(
        select_matrix: ndarray, corr_matrix: ndarray, rank_start: int, rank_end: int, window: int, top_n: int,
        select_largest: bool,
    ) -> tuple[ndarray, ndarray, ndarray]""",
}
