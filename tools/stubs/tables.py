"""Types and defaults of the DataFrame-like joins, row ranks, time-window statistics and groups.

Names, order and kinds of the parameters come from the module (see tools/gen_stubs.py)."""

# (index of the left table or None, index of the right table or None) per merged row, and the rows.
_MERGED = "tuple[tuple[list[int | None], list[int | None]], list[list[Any]]]"

FUNCTIONS = {
    "identify_segments": "(arr: ndarray) -> ndarray",
    "rolling_window_stat": """(
        times: ndarray | Sequence[float], values: ndarray | Sequence[float], window: float, stat_type: str,
        include_current: bool,
    ) -> ndarray""",
    "rolling_window_stat_backward": """(
        times: ndarray | Sequence[float], values: ndarray | Sequence[float], window: float, stat_type: str,
        include_current: bool,
    ) -> ndarray""",
    "test_function": "() -> str",
    "rank_axis1": "(data: ndarray, method: str = 'average', ascending: bool = True, na_option: str = 'keep') -> ndarray",
    "fast_merge": f"""(
        left_data: ndarray, right_data: ndarray, left_keys: Sequence[int], right_keys: Sequence[int],
        how: str = 'inner',
    ) -> {_MERGED}""",
    "fast_merge_mixed": f"""(
        left_data: Any, right_data: Any, left_keys: Sequence[int], right_keys: Sequence[int], how: str = 'inner',
    ) -> {_MERGED}""",
    "fast_inner_join_dataframes": """(
        left_df: Any, right_df: Any, left_keys: Sequence[int], right_keys: Sequence[int],
    ) -> list[list[float]]""",
    "factor_grouping": "(dates: ndarray, factors: ndarray, groups_num: int = 10) -> ndarray",
    "factor_correlation_by_date": "(dates: ndarray, ret: ndarray, fac: ndarray) -> tuple[ndarray, ndarray, ndarray, ndarray]",
}
