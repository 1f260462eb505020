"""A call in which one allocation fails ends with MemoryError or its usual result, and the
process goes on: the N-th allocation of the call is made to fail for N = 1, 2, ... in one child
per function, after a first call has set up what lasts (pools, caches)."""
import pathlib

import pytest

from failed_allocation import failing_allocator, sweep_failures  # noqa: F401

STYLE = r'''
import pyarrow as pa, pyarrow.parquet as pq
rng = np.random.default_rng(0)
codes = [f"{i:06d}" for i in range(40)]
dates = [20240102, 20240103]
vals = rng.normal(size=(80, 11))
cols = [pa.array([d for d in dates for _ in codes], pa.int64()), pa.array(codes * 2)]
cols += [pa.array(vals[:, k]) for k in range(11)]
path = "style.parquet"
pq.write_table(pa.table(cols, names=["date", "code"] + [f"s{k}" for k in range(11)]), path)
stocks = [c + ".SZ" for c in codes]
block = rng.normal(size=(2, 40, 3)).astype(np.float32)
import os
os.makedirs("factors", exist_ok=True)
f = rng.normal(size=(2, 40))
pq.write_table(pa.Table.from_arrays([pa.array(dates, pa.int64())] + [pa.array(f[:, j]) for j in range(40)],
                                    names=["date"] + codes), "factors/alpha.parquet")
'''

MINUTES = r'''
rng = np.random.default_rng(11)
x = np.full((3, 40, 15, 34), np.nan)
px = 10 * np.exp(np.cumsum(rng.normal(0, 0.01, (3, 40, 15)), axis=1))
x[..., 0], x[..., 1], x[..., 2], x[..., 3] = px * (1 + rng.normal(0, 0.001, px.shape)), px, px * 1.01, px * 0.99
x[..., 4] = rng.uniform(0, 100, px.shape)
x[..., 6] = x[..., 4] * rng.uniform(0, 1, px.shape)
x[..., 7] = x[..., 4] - x[..., 6]
x[..., 5] = rng.uniform(1, 5, px.shape)
x[..., 10:34] = rng.uniform(1, 5, px.shape + (24,))
'''

BACKUP = r'''
import sys, pathlib
sys.path.insert(0, ENGINE_TESTS)
import backup_format_ref as ref
rows = [(20240101 + i % 5, f"{i:06d}", i, [float(i), float(-i)]) for i in range(3000)]
ref.write(pathlib.Path("b.bin"), ref.backup_bytes(rows, 2))
'''.replace("ENGINE_TESTS", repr(str(pathlib.Path(__file__).resolve().parent.parent / "engine")))

CASES = [
    # The parquet readers, over the opening of the file, its footer, metadata and column reads.
    # (Past these the reader library's own assembly of the columns still ends the process when
    # one of its allocations fails: N is bounded to the part this module's reads control.)
    ("redo_r4_neutralize_block_exact", STYLE, "zembra.redo_r4_neutralize_block_exact(path, dates, stocks, block)", 300),
    ("RedoR4LegacyStyleData", STYLE, "zembra.RedoR4LegacyStyleData(path).neutralize_block_exact(dates, stocks, block)", 300),
    ("batch_factor_neutralization_io_optimized", STYLE,
     "(zembra.batch_factor_neutralization_io_optimized(path, 'factors', 'out'), open('out/alpha.parquet', 'rb').read())[1]", 300),
    # Parallel kernels, the whole call.
    ("rolling_correlation_mean", "data = np.random.default_rng(0).normal(size=(30, 8))",
     "zembra.rolling_correlation_mean(data, 5)", None),
    ("dataframe_corrwith", "a, b = np.random.default_rng(0).normal(size=(2, 50, 12))", "zembra.dataframe_corrwith(a, b)", None),
    ("tail_v2_neutralize_block_f32",
     "rng = np.random.default_rng(5)\ns = rng.normal(size=(4, 50, 4)).astype(np.float32)\n"
     "f = rng.normal(size=(4, 50, 3)).astype(np.float32)",
     "zembra.tail_v2_neutralize_block_f32(s, f, True, 12)", None),
    ("compute_theme_feature_expansion_from_minute", MINUTES,
     "zembra.compute_theme_feature_expansion_from_minute(x, k=3, summary_dim=7)", None),
    ("query_backup_factor_only_ultra_fast", BACKUP, "zembra.query_backup_factor_only_ultra_fast('b.bin', 1)", None),
]


@pytest.mark.parametrize("name, setup, call, last", CASES, ids=[c[0] for c in CASES])
def test_one_failed_allocation_is_a_memory_error(failing_allocator, tmp_path, name, setup, call, last):
    out = sweep_failures(failing_allocator, str(tmp_path), setup, call, last=last or 100_000)
    assert out["wrong"] == [], out["wrong"][:5]
    assert out["after"]
    assert out["memory_errors"] > 0  # the failures did reach the call
    if last:
        assert out["reached"] == last
