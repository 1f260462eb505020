"""The Parquet layer: reading through its batch reader and typed columns, writing through its writer."""
import math

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import _zembra_testing as zt


def test_typed_columns_and_batches(tmp_path):
    path = str(tmp_path / "t.parquet")
    n = 25
    table = pa.table({
        "d32": pa.array(np.arange(n, dtype=np.int32) + 20200101, pa.int32()),
        "d64": pa.array(np.arange(n, dtype=np.int64) - 5, pa.int64()),
        "s": pa.array([f"c{i}" for i in range(n)], pa.string()),
        "ls": pa.array([f"é{i}" for i in range(n)], pa.large_string()),
        "f64": pa.array([None if i % 4 == 0 else i * 0.5 for i in range(n)], pa.float64()),
        "f32": pa.array([None if i == 3 else i * 0.25 for i in range(n)], pa.float32()),
        "u16": pa.array([i for i in range(n)], pa.uint16()),
        "b": pa.array([i % 2 == 0 for i in range(n)], pa.bool_()),
    })
    pq.write_table(table, path, row_group_size=10)
    size, rows, names, counts, types, cols = zt.pq_read_file(path, 7)
    assert size == (tmp_path / "t.parquet").stat().st_size
    assert rows == n and names == table.column_names
    assert sum(counts) == n and max(counts) <= 7 and len(counts) >= 4
    assert types == ["int32", "int64", "utf8", "large_utf8", "float64", "float32", "uint16", "other"]
    assert cols[0] == list(range(20200101, 20200101 + n))
    assert cols[1] == list(range(-5, n - 5))
    assert cols[2] == table.column("s").to_pylist() and cols[3] == table.column("ls").to_pylist()
    for got, col in zip(cols[4:7], ["f64", "f32", "u16"]):
        want = table.column(col).to_pylist()
        assert [math.isnan(g) if w is None else g == w for g, w in zip(got, want)] == [True] * n
    assert cols[7] is None


@pytest.mark.parametrize("batch_rows", [0, -3, 1 << 40])
def test_batch_size_is_capped_and_never_zero(tmp_path, batch_rows):
    path = str(tmp_path / "t.parquet")
    pq.write_table(pa.table({"a": pa.array([1, 2, 3], pa.int64())}), path)
    _, rows, _, counts, _, cols = zt.pq_read_file(path, batch_rows)
    assert rows == 3 and sum(counts) == 3 and cols[0] == [1, 2, 3]
    assert counts == ([1, 1, 1] if batch_rows <= 0 else [3])


def test_file_without_rows_reads_no_batch(tmp_path):
    path = str(tmp_path / "e.parquet")
    pq.write_table(pa.table({"a": pa.array([], pa.int64())}), path)
    _, rows, names, counts, _, _ = zt.pq_read_file(path, 8192)
    assert rows == 0 and names == ["a"] and sum(counts) == 0


def test_errors_name_the_failing_step(tmp_path):
    with pytest.raises(RuntimeError, match="^metadata: No such file or directory$"):
        zt.pq_read_file(str(tmp_path / "missing.parquet"), 10)
    with pytest.raises(RuntimeError, match="^metadata: Is a directory$"):
        zt.pq_read_file(str(tmp_path), 10)
    bad = tmp_path / "bad.parquet"
    bad.write_bytes(b"not a parquet file at all")
    with pytest.raises(RuntimeError, match="^reader: Invalid: .*Parquet"):
        zt.pq_read_file(str(bad), 10)
    with pytest.raises(RuntimeError, match="^stage 0: IOError: "):
        zt.pq_write_date_columns(str(tmp_path / "no" / "dir.parquet"), [1], [], [])


def test_writer_output(tmp_path):
    path = str(tmp_path / "w.parquet")
    (tmp_path / "w.parquet").write_bytes(b"old contents")  # replaced
    n = 450_000
    dates = list(range(n))
    col = np.arange(n, dtype=np.float64)
    col[::7] = np.nan
    zt.pq_write_date_columns(path, dates, ["000001", "b"], [col.tolist(), [1.5] * n])
    meta = pq.ParquetFile(path).metadata
    assert meta.format_version == "1.0"
    assert [meta.row_group(i).num_rows for i in range(meta.num_row_groups)] == [200_000, 200_000, 50_000]
    assert zt.pq_column_codecs(path) == ["lz4_hadoop"] * 3  # Parquet codec 5, not LZ4_RAW
    assert b"ARROW:schema" in meta.metadata
    t = pq.read_table(path)
    assert t.schema.field("date").type == pa.int64() and not t.schema.field("date").nullable
    assert t.schema.field("000001").type == pa.float64() and t.schema.field("000001").nullable
    assert t.column("date").to_pylist() == dates
    got = t.column("000001")
    assert got.null_count == len(col[::7])
    np.testing.assert_array_equal(got.to_numpy(zero_copy_only=False), col)
