"""Types and defaults of the order-book level features.

Names, order and kinds of the parameters come from the module (see tools/gen_stubs.py)."""

# The 46 trade and ten-level book columns every resting-order function takes first.
_BOOK = ", ".join(f"{side}_{what}{level}: ndarray" for side in ("bid", "ask") for what in ("prc", "vol")
                  for level in range(1, 11))
_ARRAYS = ("trade_exchtime: ndarray, trade_price: ndarray, trade_volume: ndarray, trade_turnover: ndarray, "
           f"trade_flag: ndarray, snap_exchtime: ndarray, {_BOOK}")
_SCALARS = "k1_horizontal: float = 2.0, k2_vertical: float = 5.0, window_size: int = 100, decay_threshold: float = 0.5"
# One feature array per group and the names of its features.
_EXPANDED = f"({_ARRAYS}, {_SCALARS}) -> tuple[list[ndarray], list[list[str]]]"

FUNCTIONS = {
    "analyze_asks": """(
        exchtime: ndarray, number: ndarray, price: ndarray, volume: ndarray, volume_percentile: float = 0.9,
        min_duration: int = 1, ratio_mode: bool = False,
    ) -> tuple[ndarray, list[str]]""",
    "calculate_ghost_market_maker_factor_native": "(bid_ask_volumes: ndarray, window: int) -> float",
    "compute_allo_microstructure_features": f"""(
        {_ARRAYS}, detection_mode: str = 'both', side_filter: str = 'both', {_SCALARS},
    ) -> tuple[ndarray, list[str]]""",
    "compute_allo_microstructure_features_tris_expanded": _EXPANDED,
    "compute_allo_microstructure_features_tris_expanded_v2": _EXPANDED,
    "compute_allo_microstructure_features_tris_expanded_v3": _EXPANDED,
    "compute_integer_small_peak_features": """(
        trade_exchtime: ndarray, trade_price: ndarray, trade_volume: ndarray, trade_turnover: ndarray,
        trade_flag: ndarray, market_exchtime: ndarray, market_last_prc: ndarray, ask_prc: ndarray, ask_vol: ndarray,
        bid_prc: ndarray, bid_vol: ndarray,
    ) -> tuple[ndarray, list[str]]""",
    "orderbook_volume_cov_factors": "(bid_volumes: ndarray, ask_volumes: ndarray, window_size: int) -> tuple[list[str], ndarray]",
}
