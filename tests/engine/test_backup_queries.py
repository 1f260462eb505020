"""Queries over backup files: full-record queries first, then column queries."""
import math
import os
import struct

import numpy as np
import pytest

import zembra
import backup_format_ref as ref

NAN = float("nan")


def rows_file(tmp_path, rows, nf, name="b.bin"):
    return ref.write(tmp_path / name, ref.backup_bytes(rows, nf))


@pytest.fixture
def small(tmp_path):
    rows = [
        (20240101, "000001", 11, [1.0, 2.0]),
        (20240101, "ABC", 12, [3.0, 4.0]),
        (20240102, "000001", 13, [5.0, 6.0]),
        (20240103, "X" * 40, 14, [NAN, 8.0]),
        (20240102, "a" + "é" * 16, 15, [9.0, 10.0]),
    ]
    return rows_file(tmp_path, rows, 2), rows


def stored_code(code):
    return code.encode()[:32].decode("utf-8", "replace")


# ---------------------------------------------------------------- query_backup


def test_query_backup_matrix(tmp_path):
    codes = ["000001", "12.5", "1e2", "ABC", "000001.SZ"]
    rows = [(20240101 + i, c, 1000 + i, [float(i), -float(i)]) for i, c in enumerate(codes)]
    got = zembra.query_backup(rows_file(tmp_path, rows, 2))
    assert got.dtype == np.float64 and got.shape == (5, 5)
    want = np.array([[d, n, t, *f] for (d, _, t, f), n in zip(rows, [1.0, 12.5, 100.0, NAN, NAN])])
    np.testing.assert_array_equal(got, want)


def test_query_backup_errors(tmp_path):
    assert zembra.query_backup(str(tmp_path / "missing.bin")) is None
    with pytest.raises(ValueError, match="^No records found in backup file$"):
        zembra.query_backup(ref.write(tmp_path / "h.bin", ref.header(0, 2)))
    full = ref.backup_bytes([(1, "A", 2, [1.0, 2.0])] * 3, 2)
    with pytest.raises(ValueError, match="^Backup file appears to be truncated$"):
        zembra.query_backup(ref.write(tmp_path / "t.bin", full[:-1]))
    corrupt = full[:12] + struct.pack("<Q", 2**61) + full[20:]
    with pytest.raises(ValueError, match="^Backup file appears to be truncated$"):
        zembra.query_backup(ref.write(tmp_path / "c.bin", corrupt))
    # bytes after the committed count are not content
    got = zembra.query_backup(ref.write(tmp_path / "x.bin", full + b"\x01" * 50))
    assert got.shape == (3, 5)


def test_query_backup_out_of_memory_gives_its_docstring_text(tmp_path):
    import _zembra_testing as zt
    from memory_child import under_address_limit

    # The file (87 MB) maps within the cap; its rows (100,000 x 103 float64, 82 MB) do not fit beside it.
    n, nf = 100_000, 100
    i = np.arange(n)
    p = str(tmp_path / "big.bin")
    zt.store_append_columns(p, 20200101 + i % 50, [f"{j:06d}" for j in (i % 3000).tolist()], i,
                            np.tile(np.arange(nf, dtype=float), (n, 1)), n)
    out = under_address_limit(tmp_path, f"zembra.query_backup_fast({p!r}, dates=[1])",
                              f"zembra.query_backup({p!r}).shape", os.path.getsize(p) + (20 << 20))
    assert out == {"error": "MemoryError", "message": "query_backup(): 结果过大，无法分配内存"}
    assert 'MemoryError "结果过大，无法分配内存"' in zembra.query_backup.__doc__
    # A file that cannot even be mapped is a MemoryError too, with the map's own text.
    out = under_address_limit(tmp_path, "", f"zembra.query_backup({p!r}).shape", 16 << 20)
    assert out["error"] == "MemoryError" and "Failed to memory map file: Cannot allocate memory" in out["message"]


@pytest.mark.parametrize("slots,nf,want", [(3, 5, [1, 2, 3, NAN, NAN]), (300, 3, [1, 2, 3])])
def test_query_backup_fixed_form(tmp_path, slots, nf, want):
    data = ref.header(2, nf, version=1, record_size=12345)
    data += ref.fixed_record(20240101, "000001", 7, slots, [1, 2, 3])
    data += ref.fixed_record(20240102, "000001.SZ", 8, slots, [1, 2, 3])
    got = zembra.query_backup(ref.write(tmp_path / "f.bin", data))
    assert got.shape == (2, nf + 3)
    np.testing.assert_array_equal(got[0], [20240101, 1.0, 7, *want])
    assert got[1, 1] == float(ref.code_hash(b"000001.SZ"))


def test_query_backup_legacy(tmp_path):
    a = [(1, "A", 10, [1.0, 2.0]), (2, "X" * 40, 11, [3.0, 4.0])]
    b = [(3, "C", 12, [5.0, 6.0])]
    tail = [(4, "D", 13, [7.0, 8.0])]
    data = ref.legacy_chunk(a) + ref.legacy_chunk(b) + ref.legacy_list(tail) + b"garbage!!!"
    got = zembra.query_backup(ref.write(tmp_path / "l.bin", data))
    assert list(got) == ["date", "code", "timestamp", "factors"]
    assert got["date"].tolist() == [1, 2, 3, 4] and got["code"].tolist() == ["A", "X" * 40, "C", "D"]
    np.testing.assert_array_equal(got["factors"], [[1, 2], [3, 4], [5, 6], [7, 8]])
    # garbage after the last chunk is skipped
    g = zembra.query_backup(ref.write(tmp_path / "g.bin", ref.legacy_chunk(a) + ref.legacy_chunk(b) + b"0123456789"))
    assert g["date"].tolist() == [1, 2, 3]
    with pytest.raises(ValueError, match="^Backup file is empty$"):
        zembra.query_backup(ref.write(tmp_path / "e.bin", b""))
    with pytest.raises(ValueError, match="^No valid results found in backup file$"):
        zembra.query_backup(ref.write(tmp_path / "n.bin", b"\xff" * 30))
    uneven = ref.legacy_chunk([(1, "A", 0, [1.0, 2.0, 3.0]), (2, "B", 0, [1.0, 2.0, 3.0, 4.0])])
    with pytest.raises(ValueError, match="reshape"):
        zembra.query_backup(ref.write(tmp_path / "u.bin", uneven))


# ---------------------------------------------------------------- query_backup_fast


def reference_fast(rows, dates=None, codes=None):
    # A record keeps the first 32 bytes of its code: a listed code finds the records that keep
    # the bytes the store would keep of it.
    kept = None if codes is None else {c.encode()[:32] for c in codes}
    keep = [r for r in rows if (dates is None or r[0] in dates) and (kept is None or r[1].encode()[:32] in kept)]
    return keep


# Codes longer than a record keeps: 40 ASCII bytes, the same 32 bytes with another tail, a
# 33-byte code whose 32nd byte is the first of a two-byte character, and the text that code reads
# back as (U+FFFD for the cut character), which other bytes store.
LONG_CODES = [["X" * 40], ["X" * 32 + "tail of 8"], ["a" + "é" * 16], [stored_code("a" + "é" * 16)]]


@pytest.mark.parametrize("dates,codes", [
    (None, None), ([20240102], None), (None, ["000001"]), ([20240101, 20240103], ["ABC", "X" * 32]),
    *[(None, c) for c in LONG_CODES], ([20240102], ["a" + "é" * 16, "X" * 40]), ([], None), (None, []),
])
@pytest.mark.parametrize("threads", [None, 0, 1, 3])
def test_query_backup_fast_filters(small, dates, codes, threads):
    path, rows = small
    got = zembra.query_backup_fast(path, num_threads=threads, dates=dates, codes=codes)
    want = reference_fast(rows, dates, codes)
    assert list(got) == ["date", "code", "timestamp", "factors"]
    if not want:
        for k in got:
            assert got[k].dtype == np.float64 and got[k].shape == (0,)
        return
    assert got["date"].dtype == np.int64 and got["timestamp"].dtype == np.int64
    assert got["date"].tolist() == [r[0] for r in want]
    assert got["code"].tolist() == [stored_code(r[1]) for r in want]
    assert got["code"].dtype == np.array([stored_code(r[1]) for r in want]).dtype
    assert got["timestamp"].tolist() == [r[2] for r in want]
    np.testing.assert_array_equal(got["factors"], np.array([r[3] for r in want]))


def test_query_backup_fast_thread_counts_agree(tmp_path):
    rng = np.random.default_rng(5)
    rows = [(int(20240101 + rng.integers(0, 30)), f"{int(rng.integers(0, 5000)):06d}", i,
             rng.normal(size=3).tolist()) for i in range(20000)]
    p = rows_file(tmp_path, rows, 3)
    dates = list(range(20240101, 20240111))
    base = zembra.query_backup_fast(p, dates=dates)
    assert len(base["date"]) == len(reference_fast(rows, set(dates)))
    for n in (0, 1, 2, 5, 16):
        got = zembra.query_backup_fast(p, num_threads=n, dates=dates)
        for k in base:
            np.testing.assert_array_equal(got[k], base[k])


def test_query_backup_fast_file_cases(tmp_path):
    with pytest.raises(FileNotFoundError, match="^Backup file not found$"):
        zembra.query_backup_fast(str(tmp_path / "missing.bin"))
    assert zembra.query_backup_fast(ref.write(tmp_path / "h.bin", ref.header(0, 2))) == {}
    bad = ref.header(1, 4, record_size=101) + ref.record(1, "A", 2, [0.0] * 4)
    with pytest.raises(ValueError, match=r"^Record size mismatch: header says 101, calculated 100\. File may be corrupt\.$"):
        zembra.query_backup_fast(ref.write(tmp_path / "r.bin", bad))
    full = ref.backup_bytes([(1, "A", 2, [1.0])] * 2, 1)
    with pytest.raises(ValueError, match="^Backup file appears to be truncated$"):
        zembra.query_backup_fast(ref.write(tmp_path / "t.bin", full[:-3]))
    # version not examined: a version-7 header with a consistent record size reads as records
    v7 = ref.header(2, 1, version=7) + full[64:]
    assert zembra.query_backup_fast(ref.write(tmp_path / "v.bin", v7))["date"].tolist() == [1, 1]
    zero = ref.backup_bytes([(1, "A", 2, []), (2, "B", 3, [])], 0)
    got = zembra.query_backup_fast(ref.write(tmp_path / "z.bin", zero))
    assert got["factors"].shape == (0,) and got["date"].tolist() == [1, 2]


def test_query_backup_fast_legacy(tmp_path):
    items = [(1, "A", 10, [1.0]), (2, "B", 11, [2.0]), (3, "A", 12, [3.0])]
    p = ref.write(tmp_path / "l.bin", ref.legacy_chunk(items))
    got = zembra.query_backup_fast(p, codes=["A"])
    assert list(got) == ["date", "code", "timestamp", "factors"]
    assert got["date"].tolist() == [1, 3] and got["factors"].tolist() == [[1.0], [3.0]]
    with pytest.raises(ValueError, match="^No valid results found in backup file$"):
        zembra.query_backup_fast(p, dates=[])


FILTERED = {
    "query_backup_fast": lambda p, codes: zembra.query_backup_fast(p, codes=codes)["code"].tolist(),
    "single_column_with_filter":
        lambda p, codes: zembra.query_backup_single_column_with_filter(p, 0, codes=codes)["code"].tolist(),
    "columns_range_with_filter":
        lambda p, codes: zembra.query_backup_columns_range_with_filter(p, 0, 0, codes=codes)["code"].tolist(),
    "factor_only_with_filter":
        lambda p, codes: zembra.query_backup_factor_only_with_filter(p, 0, codes=codes).tolist(),
}


@pytest.mark.parametrize("name", sorted(FILTERED))
def test_code_filters_find_what_the_writer_kept_of_long_codes(tmp_path, name):
    import _zembra_testing as zt

    # Cut inside a character at byte 32: "长" * 11 and "长" * 10 + "短" keep other bytes (e9 95 and
    # e7 9f after 30 shared ones), as do "中" * 10 + "文" and + "字" (e6 96, e5 ad), and all read
    # back as the same text, ending in U+FFFD; so does the code that holds that text itself.
    codes = ["X" * 40, "X" * 32 + "another tail", "a" + "é" * 16, "长" * 11, "长" * 10 + "短", "000001",
             "中" * 10 + "文", "中" * 10 + "字", "中" * 10 + "文字", "中" * 10 + "\ufffd", "a" * 29 + "😀", "a" * 29 + "🚀"]
    n = len(codes)
    p = str(tmp_path / "b.bin")
    zt.store_append_columns(p, np.full(n, 20240101), codes, np.arange(n), np.arange(n, dtype=float)[:, None], n)
    stored = zembra.query_backup_fast(p)["code"].tolist()   # what the records keep, read unfiltered
    assert stored == [c.encode()[:32].decode("utf-8", "replace") for c in codes]
    assert stored[6] == stored[7] == stored[8] == stored[9]
    kept = [c.encode()[:32] for c in codes]
    query = FILTERED[name]
    for i, code in enumerate(codes):
        rows = [k for k in range(n) if kept[k] == kept[i]]
        want = [float(k) for k in rows] if name == "factor_only_with_filter" else [stored[k] for k in rows]
        assert query(p, [code]) == want, code
    # "中" * 10 + "文" and its longer form "中" * 10 + "文字" keep the same bytes; "字" others
    assert query(p, ["中" * 10 + "文"]) == ([6.0, 8.0] if name == "factor_only_with_filter" else [stored[6]] * 2)
    # a legacy file keeps whole codes, and is filtered by them
    legacy = ref.write(tmp_path / "l.bin", ref.legacy_chunk([(1, c, 0, [float(k)]) for k, c in enumerate(codes)]))
    assert query(legacy, ["X" * 32 + "another tail"]) in (["X" * 32 + "another tail"], [1.0])


def test_query_backup_fast_arguments(small):
    path, _ = small
    with pytest.raises(OverflowError):
        zembra.query_backup_fast(path, num_threads=-1)
    assert zembra.query_backup_fast(path, num_threads=2**64 - 1)["date"].tolist() == [r[0] for r in small[1]]
    with pytest.raises(TypeError, match="argument 'dates'"):
        zembra.query_backup_fast(path, dates=["x"])
    with pytest.raises(TypeError, match="argument 'codes'"):
        zembra.query_backup_fast(path, codes=[1])
    assert zembra.query_backup_fast(path, dates=(20240101, 20240101))["date"].tolist() == [20240101, 20240101]


# ---------------------------------------------------------------- column queries

import _zembra_testing as zt  # noqa: E402


def ref_column(rows, col, dates=None, codes=None):
    keep = reference_fast(rows, dates, codes)
    return [r[0] for r in keep], [stored_code(r[1]) for r in keep], [r[3][col] for r in keep]


def check_single(got, want):
    assert list(got) == ["date", "code", "factor"]
    d, c, v = want
    if not d:
        assert all(got[k].dtype == np.float64 and got[k].shape == (0,) for k in got)
        return
    assert got["date"].dtype == np.int64 and got["date"].tolist() == d
    assert got["code"].tolist() == c and got["code"].dtype == np.array(c).dtype
    np.testing.assert_array_equal(got["factor"], np.array(v))


FILTERS = [(None, None), ([20240102], None), (None, ["000001"]), ([20240101], ["ABC"]), ([], None), (None, []),
           (None, ["X" * 32]), *[(None, c) for c in LONG_CODES]]


@pytest.mark.parametrize("dates,codes", FILTERS)
@pytest.mark.parametrize("col", [0, 1])
def test_single_column_queries_match_reference(small, dates, codes, col):
    path, rows = small
    want = ref_column(rows, col, dates, codes)
    check_single(zembra.query_backup_single_column_with_filter(path, col, dates=dates, codes=codes), want)
    np.testing.assert_array_equal(
        zembra.query_backup_factor_only_with_filter(path, col, dates=dates, codes=codes), np.array(want[2], float))
    c0 = col
    r = zembra.query_backup_columns_range_with_filter(path, c0, 1, dates=dates, codes=codes)
    assert list(r) == ["date", "code", "factors"]
    keep = reference_fast(rows, dates, codes)
    if keep:
        np.testing.assert_array_equal(r["factors"], np.array([k[3][c0:2] for k in keep]))
        assert r["date"].tolist() == [k[0] for k in keep]
        assert r["code"].tolist() == [stored_code(k[1]) for k in keep]
    else:
        assert all(r[k].shape == (0,) and r[k].dtype == np.float64 for k in r)
    if dates is None and codes is None:
        for single in (True, False):
            check_single(zembra.query_backup_single_column(path, col, single), want)
        np.testing.assert_array_equal(zembra.query_backup_factor_only(path, col), np.array(want[2]))
        np.testing.assert_array_equal(zembra.query_backup_factor_only_ultra_fast(path, col), np.array(want[2]))


def test_factor_only_hand_case(tmp_path):
    p = rows_file(tmp_path, [(1, "000001", 0, [1.0, 2.0]), (1, "000002", 0, [3.0, 4.0]), (2, "000003", 0, [5.0, 6.0])], 2)
    assert zembra.query_backup_factor_only(p, 1).tolist() == [2.0, 4.0, 6.0]
    assert zembra.query_backup_factor_only_with_filter(p, 1, codes=["000002"]).tolist() == [4.0]
    assert zembra.query_backup_factor_only_with_filter(p, 1, dates=[]).tolist() == []


def test_parallel_and_single_thread_agree_on_25001_records(tmp_path):
    rng = np.random.default_rng(3)
    n, nf = 25_001, 4
    facs = rng.normal(size=(n, nf))
    rows = [(20240101 + i % 7, f"{i % 997:06d}", i, facs[i].tolist()) for i in range(n)]
    p = rows_file(tmp_path, rows, nf)
    a = zembra.query_backup_single_column(p, 2, True)
    b = zembra.query_backup_single_column(p, 2)
    for k in a:
        np.testing.assert_array_equal(a[k], b[k])
    np.testing.assert_array_equal(a["factor"], facs[:, 2])
    assert a["date"].tolist() == [r[0] for r in rows]
    mm = np.memmap(p, dtype=np.dtype([("head", "V64"), ("f", "<f8", (nf,)), ("cs", "<u4")]), mode="r", offset=64)
    np.testing.assert_array_equal(zembra.query_backup_factor_only_ultra_fast(p, 3), mm["f"][:, 3])
    np.testing.assert_array_equal(zembra.query_backup_factor_only(p, 3), facs[:, 3])
    f = zembra.query_backup_single_column_with_filter(p, 1, dates=[20240103])
    np.testing.assert_array_equal(f["factor"], facs[2::7, 1])
    r = zembra.query_backup_columns_range_with_filter(p, 1, 3, codes=["000005"])
    np.testing.assert_array_equal(r["factors"], facs[5::997, 1:4])


def test_column_query_errors(tmp_path, small):
    path, _ = small
    missing = str(tmp_path / "missing.bin")
    for fn in (lambda p: zembra.query_backup_factor_only(p, 0), lambda p: zembra.query_backup_factor_only_with_filter(p, 0),
               lambda p: zembra.query_backup_single_column(p, 0), lambda p: zembra.query_backup_single_column_with_filter(p, 0),
               lambda p: zembra.query_backup_factor_only_ultra_fast(p, 0),
               lambda p: zembra.query_backup_columns_range_with_filter(p, 0, 0)):
        with pytest.raises(FileNotFoundError, match="^备份文件不存在$"):
            fn(missing)
    for fn in (zembra.query_backup_factor_only, zembra.query_backup_factor_only_with_filter,
               zembra.query_backup_single_column, zembra.query_backup_single_column_with_filter,
               zembra.query_backup_factor_only_ultra_fast):
        with pytest.raises(ValueError, match="^列索引 2 超出范围，因子列数为 2$"):
            fn(path, 2)
        with pytest.raises(OverflowError):
            fn(path, -1)
        fn(path, 1)
        bad = ref.header(1, 4, record_size=101) + ref.record(1, "A", 2, [0.0] * 4)
        with pytest.raises(ValueError, match=r"^记录大小不匹配: 文件头显示 101, 计算得到 100\. 文件可能损坏\.$"):
            fn(ref.write(tmp_path / "r.bin", bad), 0)
        cut = ref.backup_bytes([(1, "A", 2, [1.0, 2.0])] * 2, 2)[:-5]
        with pytest.raises(ValueError, match="^备份文件似乎被截断了$"):
            fn(ref.write(tmp_path / "t.bin", cut), 0)
        empty = ref.write(tmp_path / "h.bin", ref.header(0, 2))
        out = fn(empty, 99)
        arrays = out.values() if isinstance(out, dict) else [out]
        assert all(a.shape == (0,) and a.dtype == np.float64 for a in arrays)
    with pytest.raises(TypeError, match="argument 'use_single_thread'"):
        zembra.query_backup_single_column(path, 0, None)
    with pytest.raises(TypeError, match="argument 'use_single_thread'"):
        zembra.query_backup_single_column(path, 0, 1)


def test_column_range_errors(tmp_path, small):
    path, _ = small
    with pytest.raises(ValueError, match="^column_start must be <= column_end$"):
        zembra.query_backup_columns_range_with_filter(str(tmp_path / "missing.bin"), 3, 2)
    with pytest.raises(ValueError, match="^结束列索引 2 超出范围，因子列数为 2$"):
        zembra.query_backup_columns_range_with_filter(path, 0, 2)
    with pytest.raises(ValueError, match="^起始列索引 5 超出范围，因子列数为 2$"):
        zembra.query_backup_columns_range_with_filter(path, 5, 7)
    with pytest.raises(OverflowError):
        zembra.query_backup_columns_range_with_filter(path, -1, 0)
    r = zembra.query_backup_columns_range_with_filter(path, 0, 0)
    assert r["factors"].shape == (5, 1)
    e = zembra.query_backup_columns_range_with_filter(ref.write(tmp_path / "h.bin", ref.header(0, 2)), 7, 9)
    assert all(e[k].shape == (0,) for k in ("date", "code", "factors"))


@pytest.mark.parametrize("which", [0, 1, 2, 3])
def test_pool_build_failure(small, which):
    path, _ = small
    with pytest.raises(RuntimeError, match="^创建线程池失败: no threads today$"):
        zt.store_column_query_pool_failure(path, which, "no threads today")


def test_legacy_column_paths(tmp_path):
    items = [(1, "A", 0, [1.0, 2.0, 3.0]), (2, "B" * 40, 0, [4.0]), (3, "C", 0, [5.0, 6.0, 7.0, 8.0])]
    p = ref.write(tmp_path / "l.bin", ref.legacy_chunk(items))
    assert np.array_equal(zembra.query_backup_factor_only(p, 1), [2.0, NAN, 6.0], equal_nan=True)
    np.testing.assert_array_equal(zembra.query_backup_factor_only_ultra_fast(p, 2), [3.0, NAN, 7.0])
    np.testing.assert_array_equal(zembra.query_backup_factor_only_with_filter(p, 0, dates=[2, 3]), [4.0, 5.0])
    s = zembra.query_backup_single_column_with_filter(p, 0, codes=["B" * 40])   # full text matches in legacy
    assert s["code"].tolist() == ["B" * 40] and s["factor"].tolist() == [4.0]
    assert zembra.query_backup_single_column(p, 2)["factor"].tolist()[::2] == [3.0, 7.0]
    with pytest.raises(ValueError, match="^列索引 3 超出范围，因子列数为 3$"):
        zembra.query_backup_factor_only(p, 3)
    r = zembra.query_backup_columns_range_with_filter(p, 1, 2, dates=[1, 3])
    np.testing.assert_array_equal(r["factors"], [[2.0, 3.0], [6.0, 7.0]])
    with pytest.raises(ValueError):      # rows of unequal length: NumPy's error
        zembra.query_backup_columns_range_with_filter(p, 0, 5)
    e = ref.write(tmp_path / "e.bin", b"")
    with pytest.raises(ValueError, match="^备份文件为空$"):
        zembra.query_backup_single_column(e, 0)
    assert all(v.shape == (0,) for v in zembra.query_backup_columns_range_with_filter(e, 0, 1).values())
    with pytest.raises(ValueError, match="^备份文件中没有找到有效结果$"):
        zembra.query_backup_factor_only_with_filter(p, 0, dates=[])
