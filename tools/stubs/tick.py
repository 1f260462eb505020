"""Types and defaults of the trade-level features.

Names, order and kinds of the parameters come from the module (see tools/gen_stubs.py)."""

_NAMED = "tuple[ndarray, list[str]]"  # a matrix and the names of its columns
_PEERS = "tuple[ndarray, ndarray, list[str]]"  # means, standard deviations and their 20 names
_GAPS = "(volume: ndarray, exchtime: ndarray, price: ndarray, flag: ndarray, ask_order: ndarray, bid_order: ndarray, "
_TRADES = "(volume: ndarray, exchtime: ndarray, price: ndarray, flag: ndarray, "
_PATTERN = "tuple[ndarray, list[str], list[float], list[str]]"  # features, names, summary values, labels
_PATTERN_IN = ("(trade_times: ndarray, trade_prices: ndarray, trade_volumes: ndarray, trade_flags: ndarray, "
               "trade_bid_orders: ndarray, trade_ask_orders: ndarray, ")
_HAWKES_OPTS = ("initial_guess: tuple[float, float, float] | None = None, max_iterations: int = 1000, "
                "tolerance: float = 1e-06, cluster_merge_threshold: float = 0.8, max_parent_search_window: int = 200, "
                "parent_time_threshold_factor: float = 10.0, merge_search_window: int = 500, "
                "merge_time_threshold_factor: float = 20.0, relax_factor_multiplier: float = 3.0")
_PAIRS = "(today_trades: ndarray, yesterday_trades: ndarray, tolerance: float = 0.001) -> " + _NAMED
_RETREAT_IN = ("(trade_times: ndarray | Sequence[float], trade_prices: ndarray | Sequence[float], "
               "trade_volumes: ndarray | Sequence[float], trade_flags: ndarray | Sequence[float], "
               "orderbook_times: ndarray | Sequence[float], orderbook_prices: ndarray | Sequence[float], "
               "orderbook_volumes: ndarray | Sequence[float], ")
# analyze_retreat_advance reads float64 arrays only (v2 takes any sequence of numbers)
_RETREAT_ARRAYS = ("(trade_times: ndarray, trade_prices: ndarray, trade_volumes: ndarray, trade_flags: ndarray, "
                   "orderbook_times: ndarray, orderbook_prices: ndarray, orderbook_volumes: ndarray, ")

FUNCTIONS = {
    "find_follow_volume_sum_same_price": """(
        times: ndarray, prices: ndarray, volumes: ndarray, time_window: float = 0.1, check_price: bool = True,
        filter_ratio: float = 0.0, timeout_seconds: float | None = None,
    ) -> list[float]""",
    "find_follow_volume_sum_same_price_and_flag": """(
        times: ndarray, prices: ndarray, volumes: ndarray, flags: ndarray, time_window: float = 0.1,
    ) -> list[float]""",
    "mark_follow_groups": "(times: ndarray, prices: ndarray, volumes: ndarray, time_window: float = 0.1) -> list[int]",
    "mark_follow_groups_with_flag": """(
        times: ndarray, prices: ndarray, volumes: ndarray, flags: ndarray, time_window: float = 0.1,
    ) -> list[int]""",
    "calculate_large_order_nearby_small_order_time_gap": """(
        volumes: ndarray, exchtimes: ndarray, large_quantile: float, small_quantile: float, near_number: int,
        exclude_same_time: bool = False, order_type: str = 'small', flags: ndarray | None = None,
        flag_filter: str = 'ignore', only_after: bool = False, large_to_large: bool = False,
    ) -> list[float]""",
    "analyze_retreat_advance": _RETREAT_ARRAYS + """
        volume_percentile: float | None = 99.0, time_window_minutes: float | None = None,
    ) -> tuple[ndarray, ndarray, ndarray, ndarray, ndarray, ndarray]""",
    "analyze_retreat_advance_v2": _RETREAT_IN + """
        volume_percentile: float | None = 99.0, time_window_minutes: float | None = 1.0, breakthrough_threshold: float | None = 0.0,
        dedup_time_seconds: float | None = 30.0, find_local_lows: bool | None = False, interval_mode: str | None = 'full',
    ) -> tuple[list[float], list[float], list[float], list[float], list[float], list[float], list[float],
               list[float], list[float]]""",
    "order_contamination": """(
        exchtime: ndarray, order: ndarray, volume: ndarray, top_percentile: float = 10.0,
        time_window_seconds: float = 1.0,
    ) -> ndarray""",
    "order_contamination_parallel": """(
        exchtime: ndarray, order: ndarray, volume: ndarray, top_percentile: float = 10.0,
        time_window_seconds: float = 1.0,
    ) -> ndarray""",
    "order_contamination_bilateral": """(
        exchtime: ndarray, bid_order: ndarray, ask_order: ndarray, volume: ndarray, top_percentile: float = 10.0,
        time_window_seconds: float = 1.0,
    ) -> tuple[ndarray, ndarray]""",
    "trade_peak_analysis": f"""(
        exchtime: ndarray, volume: ndarray, flag: ndarray, top_tier1: float, top_tier2: float, time_window: float,
        flag_different: bool, with_forth: bool,
    ) -> {_NAMED}""",
    "order_neighborhood_analysis": f"""(
        ask_order: ndarray, bid_order: ndarray, volume: ndarray, exchtime: ndarray, neighborhood_type: str = 'fixed',
        fixed_range: int = 1000, percentage_range: float = 10.0, num_threads: int = 8, timeout_ms: int | None = None,
    ) -> {_NAMED}""",
    "calculate_trade_time_gap_and_price_percentile_ultra_sorted": _TRADES + "min_count: int = 100, use_flag: str = 'ignore') -> " + _NAMED,
    "calculate_order_time_gap_and_price_percentile_ultra_sorted": _GAPS + "min_count: int = 100, use_flag: str = 'ignore') -> " + _NAMED,
    "calculate_order_time_gap_and_price_percentile_ultra_sorted_v6": _GAPS + "min_count: int = 100, use_flag: str = 'ignore') -> " + _NAMED,
    "calculate_order_time_gap_and_price_percentile_ultra_sorted_v3": _GAPS + "min_count: int = 100, use_flag: str = 'ignore') -> " + _NAMED,
    "calculate_order_time_gap_and_price_percentile_ultra_sorted_bucketed": _GAPS + "min_count: int = 100, use_flag: str = 'ignore', num_buckets: int = 20) -> " + _NAMED,
    "calculate_order_time_gap_and_price_percentile_ultra_sorted_v2_bucketed": _GAPS + "min_count: int = 100, use_flag: str = 'ignore', num_buckets: int = 20) -> " + _NAMED,
    "calculate_order_time_gap_and_price_percentile_ultra_sorted_v2": _GAPS + "min_count: int = 100, use_flag: str = 'ignore') -> " + _NAMED,
    "calculate_trade_price_statistics_by_volume": _TRADES + "min_count: int = 10, use_flag: str = 'same') -> " + _PEERS,
    # Buy means, sell means, buy standard deviations, sell standard deviations, the 20 names.
    "calculate_trade_price_statistics_by_volume_v2": _GAPS + "min_count: int = 10, use_flag: str = 'same') -> tuple[ndarray, ndarray, ndarray, ndarray, list[str]]",
    "calculate_trade_price_statistics_by_volume_order_level": _GAPS + "min_count: int = 10, use_flag: str = 'same') -> " + _PEERS,
    "calculate_trade_price_statistics_by_volume_optimized": _TRADES + "min_count: int = 10, use_flag: str = 'same') -> " + _PEERS,
    "calculate_trade_price_statistics_by_volume_ultra_fast": _TRADES + "min_count: int = 10, use_flag: str = 'same') -> " + _PEERS,
    "calculate_trade_price_statistics_by_volume_v3": _TRADES + "min_count: int = 10, use_flag: str = 'same') -> " + _PEERS,
    "calculate_trade_price_statistics_by_volume_bucketed": _TRADES + "min_count: int = 10, use_flag: str = 'same', num_buckets: int = 20) -> " + _PEERS,
    "calculate_trade_price_statistics_by_volume_v2_bucketed": _GAPS + "min_count: int = 10, use_flag: str = 'same', num_buckets: int = 20) -> " + _PEERS,
    "calculate_trade_price_statistics_by_volume_bucketed_v3": _TRADES + "min_count: int = 10, use_flag: str = 'same', num_buckets: int = 20) -> " + _PEERS,
    "compute_non_breakthrough_stats": f"(exchtime: ndarray, volume: ndarray, price: ndarray, flag: ndarray) -> {_NAMED}",
    "compute_price_cycle_features_b_segments_enhanced": """(
        exchtime_trade: ndarray, price_trade: ndarray, volume_trade: ndarray, flag_trade: ndarray,
        ask_exchtime: ndarray, bid_exchtime: ndarray, bid_price: ndarray, bid_volume: ndarray, bid_number: ndarray,
        ask_price: ndarray, ask_volume: ndarray, ask_number: ndarray, tick: float, drop_threshold: float,
        rise_threshold: float, use_trade_prices_as_grid: bool, price_grid_opt: ndarray | None = None,
        side: str | None = None,
    ) -> dict[str, Any]""",
    # Per-group series and totals of the three order groups.
    "analyze_long_orders": """(
        exchtime: ndarray, order: ndarray, volume: ndarray, top_ratio: float | None = 1.0,
    ) -> tuple[ndarray, ndarray, ndarray, ndarray, ndarray, ndarray]""",
    "analyze_long_orders_python": """(
        exchtime: ndarray, order: ndarray, volume: ndarray, top_ratio: float | None = 1.0,
    ) -> tuple[ndarray, ndarray, ndarray, ndarray, ndarray, ndarray]""",
    "reconstruct_limit_order_lifecycle": "(ticks_array: ndarray, snaps_array: ndarray) -> ndarray",
    "reconstruct_limit_order_lifecycle_v2": "(ticks_array: ndarray, snaps_array: ndarray) -> ndarray",
    "fit_hawkes_process": f"(event_times: ndarray, event_volumes: ndarray, {_HAWKES_OPTS}) -> dict[str, Any]",
    "hawkes_event_indicators": f"(event_times: ndarray, event_volumes: ndarray, event_prices: ndarray, {_HAWKES_OPTS}) -> dict[str, Any]",
    "analyze_hawkes_indicators": """(
        mu: float, _alpha: float, beta: float, branching_ratio: float, _mean_intensity: float,
        expected_cluster_size: float, half_life: float, cluster_sizes: ndarray,
    ) -> dict[str, Any]""",
    "calculate_passive_order_features": f"""(
        trade_times: ndarray | Sequence[int], trade_flags: ndarray | Sequence[int],
        trade_bid_orders: ndarray | Sequence[int], trade_ask_orders: ndarray | Sequence[int],
        trade_volumes: ndarray | Sequence[int], market_times: ndarray | Sequence[int],
        compute_direction_ratio: bool = True, compute_flag_ratio: bool = True,
    ) -> {_NAMED}""",
    "calculate_microstructure_pattern_features": _PATTERN_IN + "window_size: int = 100, histogram_bins: int = 10, marginal_window: int = 50) -> " + _PATTERN,
    "calculate_microstructure_pattern_features_optimized": _PATTERN_IN + "window_size: int = 100, histogram_bins: int = 10, marginal_window: int = 50, dtw_band_width: int = 0) -> " + _PATTERN,
    # histogram_bins is converted and never used: it has no default of its own.
    "calculate_microstructure_pattern_features_v2": _PATTERN_IN + "window_size: int = 100, histogram_bins: int = ..., marginal_window: int = 50) -> " + _PATTERN,
    "calculate_order_pair_metrics": _PAIRS,
    "calculate_order_pair_metrics_more": _PAIRS,
    "calculate_order_pair_metrics_more_v2": _PAIRS,
    "calculate_order_pair_metrics_more_v2_faster": _PAIRS,
    "fractal_dimension_boxcount": "(prices: ndarray, times: ndarray, levels: Sequence[int] = [2, 3, 4, 5, 6, 7, 8]) -> tuple[float, list[float]]",
    "hurst_exponent_rs": "(prices: ndarray) -> float",
    # Names of the scalar features and of the vector features.
    "personalized_meeting_feature_names": "() -> tuple[list[str], list[str]]",
    # Scalar values, their names, vector values, their names.
    "personalized_meeting_features": """(
        date: int, symbol: str, universe_size: int = 100, selection_method: str = 'code',
    ) -> tuple[list[float], list[str], list[list[float]], list[str]]""",
    "illusion_liquidity_distance_factors": """(
        price: ndarray, volume: ndarray, turnover: ndarray, timestamps_ns: ndarray, window: int,
    ) -> tuple[list[str], ndarray]""",
}
