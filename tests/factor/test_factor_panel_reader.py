"""Factor panel reader: wide Parquet factor files (one date column, one column per stock) read
into a dates x stocks float64 matrix, checked against pyarrow's own reading of the same files."""
import hashlib
import json
import re

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import _zembra_testing as zt
from memory_child import run_limited


def write(path, columns, **kw):
    pq.write_table(pa.table(columns) if isinstance(columns, dict) else columns, path, **kw)
    return str(path)


def reference(path, date_name):
    """Dates, stock names and matrix straight from pyarrow (Float64 columns only)."""
    t = pq.read_table(path)
    names = [n for n in t.column_names if n != date_name]
    dates = t.column(date_name).to_pylist()
    m = np.column_stack([t.column(n).to_numpy(zero_copy_only=False).astype(float) for n in names])
    return dates, names, m


@pytest.mark.parametrize(
    "names, date_at, stocks",
    [
        (["dt", "000001", "000002"], 0, ["000001", "000002"]),  # last column not "date": the first is
        (["000001", "000002", "date"], 2, ["000001", "000002"]),
        (["trade_date", "000001", "date"], 2, ["trade_date", "000001"]),  # "date" at the end wins
    ],
)
def test_date_column_layouts(tmp_path, names, date_at, stocks):
    cols = {}
    for i, n in enumerate(names):
        cols[n] = pa.array([20240102, 20240103, 20240104]) if i == date_at else pa.array([1.0 + i, None, 3.5 * i])
    p = write(tmp_path / "f.parquet", cols)
    dates, got_names, m, size = zt.factor_panel_read(p)
    assert dates == [20240102, 20240103, 20240104]
    assert got_names == stocks
    ref = np.column_stack([np.array(cols[n].to_pylist(), dtype=float) for n in stocks])
    np.testing.assert_array_equal(m, ref)
    assert size == (tmp_path / "f.parquet").stat().st_size


def test_int32_dates_and_widened_stock_columns(tmp_path):
    dates = [20240102, 20240103, 20240105]
    cols = {
        "f64": pa.array([1.5, None, -2.0]),
        "f32": pa.array([0.25, 1.5, None], pa.float32()),
        "i16": pa.array([3, None, -7], pa.int16()),
        "u64": pa.array([1, 2, 2**40], pa.uint64()),
        "txt": pa.array(["a", "b", "c"]),  # not numeric: all NaN, no error
    }
    p64 = write(tmp_path / "a.parquet", {"date": pa.array(dates, pa.int64()), **cols})
    p32 = write(tmp_path / "b.parquet", {"date": pa.array(dates, pa.int32()), **cols})
    d64, n64, m64, _ = zt.factor_panel_read(p64)
    d32, n32, m32, _ = zt.factor_panel_read(p32)
    assert d64 == d32 == dates
    # "date" is the first column, not the last, so it is the date column only as the first one
    assert n64 == n32 == list(cols)
    expected = np.array(
        [[1.5, 0.25, 3, 1, np.nan], [np.nan, 1.5, np.nan, 2, np.nan], [-2.0, np.nan, -7, 2.0**40, np.nan]]
    )
    np.testing.assert_array_equal(m64, expected)
    np.testing.assert_array_equal(m32, expected)


def test_many_batches_match_pyarrow(tmp_path):
    # 41,000 rows make six record batches of 8,192 rows, which are extracted in parallel.
    rng = np.random.default_rng(7)
    t = 41_000
    vals = rng.normal(size=(t, 3))
    vals[rng.random(vals.shape) < 0.1] = np.nan
    cols = {"date": pa.array(np.arange(t, dtype=np.int64) + 20000000)}
    for j, n in enumerate(["600000", "000001", "300750"]):
        cols[n] = pa.array(vals[:, j], from_pandas=True)
    big = write(tmp_path / "big.parquet", cols)
    small = write(tmp_path / "small.parquet", {k: v[:100] for k, v in cols.items()})
    for p, rows in ((big, t), (small, 100)):
        dates, names, m, _ = zt.factor_panel_read(p)
        rdates, rnames, rm = reference(p, "date")
        assert len(dates) == rows and dates == rdates and names == rnames
        np.testing.assert_array_equal(m, rm)


def test_repeated_stock_names_read_the_first_column(tmp_path):
    t = pa.Table.from_arrays(
        [pa.array([1.0, 2.0]), pa.array([9.0, 8.0]), pa.array([5, 6])], names=["x", "x", "date"]
    )
    p = write(tmp_path / "dup.parquet", t)
    dates, names, m, _ = zt.factor_panel_read(p)
    assert names == ["x", "x"]
    np.testing.assert_array_equal(m, [[1.0, 1.0], [2.0, 2.0]])
    assert zt.factor_panel_map_stock_columns(["x", "a", "x", "date"], ["x", "a", "x"]) == [0, 1, 0]


def test_load_line_then_empty_stock_error(tmp_path, capfd):
    p = write(tmp_path / "only_date.parquet", {"date": pa.array([1, 2, 3])})
    with pytest.raises(RuntimeError, match="^因子数据为空：没有股票数据$"):
        zt.factor_panel_read(p, True)
    out = capfd.readouterr().out
    assert re.fullmatch(r"✅ I/O优化因子文件加载: only_date\.parquet, 3行x0列, \d+\.\d{3}s, \d+\.\d(MB/s)\n", out), out
    # without log_detailed the reader is silent
    with pytest.raises(RuntimeError, match="^因子数据为空：没有股票数据$"):
        zt.factor_panel_read(p, False)
    assert capfd.readouterr().out == ""


def test_load_line_of_a_good_file(tmp_path, capfd):
    p = write(tmp_path / "ok.parquet", {"date": pa.array([1, 2]), "a": pa.array([1.0, 2.0]), "b": pa.array([3.0, 4.0])})
    zt.factor_panel_read(p, True)
    assert re.fullmatch(r"✅ I/O优化因子文件加载: ok\.parquet, 2行x2列, \d+\.\d{3}s, \d+\.\dMB/s\n", capfd.readouterr().out)


def test_errors(tmp_path):
    no_rows = write(tmp_path / "norows.parquet", {"date": pa.array([], pa.int64()), "a": pa.array([], pa.float64())})
    bad_date = write(tmp_path / "bad_date.parquet", {"date": pa.array([1.0]), "a": pa.array([1.0])})
    text_date = write(tmp_path / "text_date.parquet", {"d": pa.array(["20240101"]), "a": pa.array([1.0])})
    not_parquet = tmp_path / "junk.parquet"
    not_parquet.write_bytes(b"PAR1 but not really a parquet file at all")
    directory = tmp_path / "dir.parquet"
    directory.mkdir()
    missing = tmp_path / "missing.parquet"
    no_columns = write(tmp_path / "nocols.parquet", pa.table({}))
    cases = [
        (no_rows, "因子文件为空"),
        (no_columns, "因子文件为空"),
        (bad_date, "日期列类型错误：期望Int64或Int32类型"),
        (text_date, "日期列类型错误：期望Int64或Int32类型"),
        (missing, "获取文件元数据失败: No such file or directory"),
    ]
    for path, msg in cases:
        with pytest.raises(RuntimeError) as e:
            zt.factor_panel_read(str(path))
        assert str(e.value) == msg, (path, str(e.value))
    with pytest.raises(RuntimeError, match="^创建parquet读取器失败: "):
        zt.factor_panel_read(str(not_parquet))
    with pytest.raises(RuntimeError) as e:
        zt.factor_panel_read(str(directory))
    assert str(e.value).startswith(f"打开因子文件失败 {directory}: ")


READ_UNDER_LIMITS = r'''
import hashlib, numpy as np, _zembra_testing as zt
kind, path, want = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
read = {"factor": lambda: zt.factor_panel_read(path), "style": lambda: zt.style_load(path)}[kind]
def digest(r):
    if kind == "factor":
        return [len(r[0]), len(r[1]), float(r[2].sum())]
    return hashlib.sha256(repr(r).encode()).hexdigest()
seen = []
for margin in (16 << 20, 48 << 20, 128 << 20, 320 << 20, 1 << 30):
    lower_limit(margin)
    try:
        got, error = read(), None  # the read runs short of memory, the comparison does not
    except MemoryError as e:
        got, error = None, "MemoryError: " + str(e)
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    seen.append(error or ("right" if digest(got) == want else "WRONG"))
    del got
    seen.append("after: " + ("right" if digest(read()) == want else "WRONG"))
print(json.dumps(seen))
'''


def test_reads_short_of_memory_are_memory_errors_naming_the_call(tmp_path):
    # A wide factor file (96 MB of values) and a long style file, read under address-space limits
    # from 16 MiB to 1 GiB above what the child maps: a read that runs out of memory, inside the
    # Parquet reader or in the panel, is a MemoryError naming the call, never a RuntimeError; a
    # read with the memory back is right.
    n = 40000
    col = pa.array(np.full(n, 1.5))
    factor = write(tmp_path / "wide.parquet", pa.table([pa.array(np.arange(n) + 20200101)] + [col] * 300,
                                                       names=["date"] + [f"{i:06d}" for i in range(300)]))
    rng = np.random.default_rng(5)
    m = 200000
    style = write(tmp_path / "style.parquet", pa.table(
        [pa.array(np.repeat(np.arange(20240101, 20240101 + m // 2000), 2000)),
         pa.array([f"{i % 2000:06d}" for i in range(m)])] + [pa.array(rng.normal(size=m)) for _ in range(11)],
        names=["date", "code"] + [f"s{k}" for k in range(11)]))
    # what the reads give with the memory they need, from this process
    r = zt.factor_panel_read(factor)
    want_factor = [len(r[0]), len(r[1]), float(r[2].sum())]
    want_style = hashlib.sha256(repr(zt.style_load(style)).encode()).hexdigest()
    for kind, path, name, want in (("factor", factor, "factor_panel_read", want_factor),
                                   ("style", style, "style_load", want_style)):
        seen = run_limited(READ_UNDER_LIMITS, kind, path, json.dumps(want), timeout=300)
        assert all(s == "after: right" for s in seen[1::2]), seen
        for s in seen[0::2]:
            assert s == "right" or s.startswith(f"MemoryError: {name}(): "), seen
        assert seen[0] != "right" and seen[-2] == "right", seen
