"""Types and defaults of the worker pools and the backup store queries.

Names, order and kinds of the parameters come from the module (see tools/gen_stubs.py)."""

FUNCTIONS = {
    "run_pools_queue": """(
        python_function: Callable[..., Any], args: list[Any], n_jobs: int, backup_file: str,
        expected_result_length: int, restart_interval: int | None = 200, update_mode: bool | None = False,
        return_results: bool | None = True, task_timeout: int | None = 120, health_check_interval: int | None = 300,
        debug_monitor: bool | None = False, backup_batch_size: int | None = 5000, debug_log: bool | None = False,
    ) -> ndarray | dict[str, Any] | None""",
    "run_pools_queue_date_only": """(
        python_function: Callable[..., Any], dates: list[int], n_jobs: int, backup_file: str,
        expected_result_length: int, restart_interval: int | None = 200, update_mode: bool | None = False,
        task_timeout: int | None = 120, health_check_interval: int | None = 300, debug_monitor: bool | None = False,
        backup_batch_size: int | None = 5000, debug_log: bool | None = False,
    ) -> None""",
    "run_pools_simple": """(
        python_function: Callable[..., Any], args: list[Any], n_jobs: int, log_path: str = 'run_pools_simple.log',
    ) -> None""",
    "query_backup": "(backup_file: str) -> ndarray | dict[str, Any] | None",
    "query_backup_fast": """(
        backup_file: str, num_threads: int | None = None, dates: Sequence[int] | None = None,
        codes: Sequence[str] | None = None,
    ) -> dict[str, Any]""",
    "query_backup_single_column": """(
        backup_file: str, column_index: int, use_single_thread: bool = False,
    ) -> dict[str, ndarray]""",
    "query_backup_single_column_with_filter": """(
        backup_file: str, column_index: int, dates: Sequence[int] | None = None,
        codes: Sequence[str] | None = None,
    ) -> dict[str, ndarray]""",
    "query_backup_columns_range_with_filter": """(
        backup_file: str, column_start: int, column_end: int, dates: Sequence[int] | None = None,
        codes: Sequence[str] | None = None,
    ) -> dict[str, ndarray]""",
    "query_backup_factor_only": "(backup_file: str, column_index: int) -> ndarray",
    "query_backup_factor_only_with_filter": """(
        backup_file: str, column_index: int, dates: Sequence[int] | None = None,
        codes: Sequence[str] | None = None,
    ) -> ndarray""",
    "query_backup_factor_only_ultra_fast": "(backup_file: str, column_index: int) -> ndarray",
    "build_backup_column_block_cache_single_thread": """(
        backup_file: str, block_cols: int = 32, force_rebuild: bool = False,
    ) -> dict[str, Any]""",
    "query_backup_single_column_compact_cached": """(
        backup_file: str, column_index: int, build_if_missing: bool = True,
    ) -> dict[str, ndarray]""",
    "query_backup_single_column_compact_cached_from_cache_dir": "(cache_dir: str, column_index: int) -> dict[str, ndarray]",
    "query_backup_codebook_cached": "(backup_file: str) -> dict[int, str]",
    "query_backup_codebook_cached_from_cache_dir": "(cache_dir: str) -> dict[int, str]",
}
