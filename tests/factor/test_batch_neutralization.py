"""Batch rank neutralization of a directory of Parquet factor files against a style file: real
files in tmp_path, residuals checked against numpy least squares on the ordinal ranks."""
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from scipy.stats import rankdata

import _zembra_testing as zt
import zembra

F = zembra.batch_factor_neutralization_io_optimized
STYLES = [f"style_{k}" for k in range(11)]


# ----------------------------------------------------------------------------------------------
# fixtures: a style file and factor files, and the reference computation
# ----------------------------------------------------------------------------------------------


def write_style(path, style):
    """style: {date: (codes, X n x 11)} -> Parquet with date, code and the 11 exposures."""
    dates, codes, rows = [], [], []
    for d, (cs, x) in style.items():
        dates += [d] * len(cs)
        codes += list(cs)
        rows.append(np.asarray(x, dtype=float))
    x = np.vstack(rows)
    cols = {"date": pa.array(dates, pa.int64()), "code": pa.array(codes)}
    for k, name in enumerate(STYLES):
        cols[name] = pa.array(x[:, k])
    pq.write_table(pa.table(cols), path)
    return str(path)


def write_factor(path, dates, names, values, date_type=pa.int64()):
    arrays = [pa.array(dates, date_type)] + [pa.array(values[:, j], from_pandas=True) for j in range(len(names))]
    pq.write_table(pa.Table.from_arrays(arrays, names=["date"] + list(names)), path)
    return str(path)


def random_style(rng, dates, universe, n_per_date):
    out = {}
    for d in dates:
        cs = list(rng.choice(universe, size=n_per_date, replace=False))
        out[d] = (cs, rng.normal(size=(n_per_date, 11)))
    return out


def reference(style, dates, names, values):
    """Common stocks in byte order and the residual matrix, from the definition."""
    universe = {c for cs, _ in style.values() for c in cs}
    last = {}
    for j, n in enumerate(names):
        if n in universe:
            last[n] = j
    common = sorted(last, key=lambda s: s.encode())
    r = np.full((len(dates), len(common)), np.nan)
    for t, d in enumerate(dates):
        if d not in style:
            continue
        cs, x = style[d]
        design = np.column_stack([x, np.ones(len(cs))])
        row_of = {c: i for i, c in enumerate(cs)}
        proj = np.linalg.inv(design.T @ design) @ design.T
        valid = [(k, row_of[c], values[t, last[c]]) for k, c in enumerate(common)
                 if c in row_of and not np.isnan(values[t, last[c]])]
        if len(valid) < 12:
            continue
        ks = [v[0] for v in valid]
        rows = [v[1] for v in valid]
        ranks = rankdata([v[2] for v in valid], method="ordinal").astype(float)  # ties: list order
        beta = proj[:, rows] @ ranks
        r[t, ks] = ranks - design[rows] @ beta
    return common, r


def read_output(path):
    t = pq.read_table(path)
    names = t.column_names[1:]
    m = np.column_stack([t.column(n).to_numpy(zero_copy_only=False).astype(float) for n in names]) if names else \
        np.empty((t.num_rows, 0))
    return t.column("date").to_pylist(), names, m, t


def parquet_footer(path):
    """The file's FileMetaData, decoded from the Thrift compact protocol: {field id: value}."""
    with open(path, "rb") as fh:
        data = fh.read()
    assert data[-4:] == b"PAR1"
    n = int.from_bytes(data[-8:-4], "little")
    buf, pos = data[-8 - n:-8], 0

    def varint():
        nonlocal pos
        shift = out = 0
        while True:
            b = buf[pos]
            pos += 1
            out |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                return out

    def zigzag():
        v = varint()
        return (v >> 1) ^ -(v & 1)

    def value(kind):
        nonlocal pos
        if kind in (1, 2):
            return kind == 1
        if kind == 3:
            pos += 1
            return buf[pos - 1]
        if kind in (4, 5, 6):
            return zigzag()
        if kind == 7:
            pos += 8
            return None
        if kind == 8:
            size = varint()
            pos += size
            return buf[pos - size:pos]
        if kind in (9, 10):
            head = buf[pos]
            pos += 1
            size = head >> 4 if head >> 4 != 15 else varint()
            return [value(head & 15) for _ in range(size)]
        if kind == 11:
            size = varint()
            if size == 0:
                return {}
            kv = buf[pos]
            pos += 1
            return {value(kv >> 4): value(kv & 15) for _ in range(size)}
        if kind == 12:
            fields, last = {}, 0
            while True:
                head = buf[pos]
                pos += 1
                if head == 0:
                    return fields
                last = last + (head >> 4) if head >> 4 else zigzag()
                fields[last] = value(head & 15)
        raise AssertionError(f"thrift type {kind}")

    return value(12)


@pytest.fixture
def setup(tmp_path):
    """A style file of 4 dates and a factor directory of one file exercising most rules."""
    rng = np.random.default_rng(20240611)
    universe = [f"{600000 + i:06d}" for i in range(40)]
    dates = [20240102, 20240103, 20240104, 20240105]
    style = random_style(rng, dates, universe, 30)
    # 20240105: exactly 12 style rows, so a single NaN among them leaves 11 valid stocks
    style[20240105] = (universe[:12], rng.normal(size=(12, 11)))
    style_path = write_style(tmp_path / "style.parquet", style)

    fdates = [20240103, 20240102, 20991231, 20240104, 20240105, 20240105]  # unsorted, absent, repeated
    names = list(reversed(universe)) + ["999999", "ABC"]  # two stocks no style date knows
    values = rng.normal(size=(len(fdates), len(names)))
    values[rng.random(values.shape) < 0.15] = np.nan
    values[4, :] = 1.0  # date with 12 rows, all valid, all tied
    values[5, names.index(universe[3])] = np.nan  # same date again with 11 valid
    fdir = tmp_path / "factors"
    fdir.mkdir()
    fpath = write_factor(fdir / "alpha.parquet", fdates, names, values)
    return dict(style=style, style_path=style_path, fdir=str(fdir), fpath=fpath, dates=fdates, names=names,
                values=values, out=str(tmp_path / "out" / "nested"))


# ----------------------------------------------------------------------------------------------
# results
# ----------------------------------------------------------------------------------------------


def test_residuals_match_the_definition(setup, capfd):
    assert F(setup["style_path"], setup["fdir"], setup["out"]) is None
    dates, names, m, _ = read_output(os.path.join(setup["out"], "alpha.parquet"))
    common, r = reference(setup["style"], setup["dates"], setup["names"], setup["values"])
    assert dates == setup["dates"]
    assert names == common and "999999" not in names and "ABC" not in names
    np.testing.assert_allclose(m, r, rtol=0, atol=1e-9)
    assert np.array_equal(np.isnan(m), np.isnan(r))
    assert np.isnan(m[2]).all()  # date without style data
    assert np.isfinite(m[4]).sum() == 12  # 12 valid stocks, all with residuals
    assert np.isnan(m[5]).all()  # 11 valid stocks
    for t in (0, 1, 3):
        assert 12 <= np.isfinite(m[t]).sum() < 30  # a stock missing on a date stays null there
    capfd.readouterr()


def test_complete_date_equals_lstsq_with_intercept_and_ties(tmp_path):
    rng = np.random.default_rng(3)
    codes = [f"S{i:03d}" for i in range(25)]
    x = rng.normal(size=(25, 11))
    style_path = write_style(tmp_path / "style.parquet", {7: (codes, x)})
    vals = np.round(rng.normal(size=25), 0)  # many ties
    order = rng.permutation(25)  # column order of the input file does not matter
    fdir = tmp_path / "f"
    fdir.mkdir()
    write_factor(fdir / "t.parquet", [7], [codes[i] for i in order], vals[order][None, :])
    F(style_path, str(fdir), str(tmp_path / "o"))
    _, names, m, _ = read_output(tmp_path / "o" / "t.parquet")
    assert names == codes  # ascending code order
    ranks = rankdata(vals, method="ordinal")  # ties take their ranks in code order
    assert sorted(ranks) == list(range(1, 26))
    design = np.column_stack([x, np.ones(25)])
    beta, *_ = np.linalg.lstsq(design, ranks.astype(float), rcond=None)
    np.testing.assert_allclose(m[0], ranks - design @ beta, rtol=0, atol=1e-9)
    assert abs(m[0].sum()) < 1e-9


def test_byte_order_int32_dates_and_stocks_outside_the_style(tmp_path):
    codes = ["é", "aa", "a", "Z1", "B", "000001", "b", "AB", "A", "_", "~", "0", "ab"]
    rng = np.random.default_rng(5)
    style_path = write_style(tmp_path / "style.parquet", {20240102: (codes, rng.normal(size=(13, 11)))})
    fdir = tmp_path / "f"
    fdir.mkdir()
    write_factor(fdir / "x.parquet", [20240102, 20240103], codes, rng.normal(size=(2, 13)), pa.int32())
    write_factor(fdir / "none.parquet", [20240102, 20240103], ["nobody", "else"], rng.normal(size=(2, 2)))
    F(style_path, str(fdir), str(tmp_path / "o"))
    dates, names, m, t = read_output(tmp_path / "o" / "x.parquet")
    assert names == sorted(codes, key=lambda s: s.encode())
    assert t.schema.field("date").type == pa.int64() and dates == [20240102, 20240103]
    assert np.isfinite(m[0]).all() and np.isnan(m[1]).all()
    dates, names, m, t = read_output(tmp_path / "o" / "none.parquet")
    assert t.column_names == ["date"] and dates == [20240102, 20240103]


def test_output_file_format(setup, tmp_path, capfd):
    # more than one row group: 200,001 rows of one stock
    rows = 200_001
    fdir = tmp_path / "big"
    fdir.mkdir()
    d = np.full(rows, 20991231, dtype=np.int64)
    d[:4] = [20240102, 20240103, 20240104, 20240105]
    universe = sorted({c for cs, _ in setup["style"].values() for c in cs})
    write_factor(fdir / "long.parquet", d, [universe[0]], np.arange(rows, dtype=float)[:, None])
    F(setup["style_path"], str(fdir), str(tmp_path / "o"))
    F(setup["style_path"], setup["fdir"], str(tmp_path / "o"))
    for name, groups in (("long.parquet", [200_000, 1]), ("alpha.parquet", [6])):
        p = str(tmp_path / "o" / name)
        f = pq.ParquetFile(p)
        md = f.metadata
        assert md.format_version == "1.0"
        assert [md.row_group(i).num_rows for i in range(md.num_row_groups)] == groups
        footer = parquet_footer(p)
        assert footer[1] == 1  # FileMetaData.version: format 1.0
        codecs = {chunk[3][4] for group in footer[4] for chunk in group[1]}  # ColumnMetaData.codec
        assert codecs == {5}  # LZ4 in the Hadoop framing (LZ4_RAW would be 7)
        assert md.row_group(0).column(0).compression != "LZ4"  # pyarrow's name for LZ4_RAW
        assert b"ARROW:schema" in md.metadata
        schema = pq.read_schema(p)
        assert not schema.field("date").nullable
        assert all(schema.field(n).nullable and schema.field(n).type == pa.float64() for n in schema.names[1:])
        assert f.schema.column(0).max_definition_level == 0  # REQUIRED in the Parquet schema
    capfd.readouterr()


def test_existing_output_is_replaced(setup, capfd):
    os.makedirs(setup["out"])
    target = os.path.join(setup["out"], "alpha.parquet")
    with open(target, "wb") as fh:
        fh.write(b"old contents")
    F(setup["style_path"], setup["fdir"], setup["out"])
    assert read_output(target)[0] == setup["dates"]
    assert sorted(os.listdir(setup["out"])) == ["alpha.parquet"]
    capfd.readouterr()


# ----------------------------------------------------------------------------------------------
# the driver: listing, console lines, failures
# ----------------------------------------------------------------------------------------------


def test_listing_keeps_exact_parquet_extension_largest_first(tmp_path):
    for name, size in (("a.parquet", 10), ("b.PARQUET", 10), ("c.parquet.bak", 10), (".parquet", 10),
                       ("big.parquet", 300), ("mid.parquet", 100), ("noext", 5)):
        (tmp_path / name).write_bytes(b"x" * size)
    (tmp_path / "sub.parquet").mkdir()  # listed too; it fails later, at reading
    got = zt.batch_list_parquet_factor_files(str(tmp_path))
    names = [os.path.basename(p) for p, _ in got]
    assert sorted(names) == ["a.parquet", "big.parquet", "mid.parquet", "sub.parquet"]
    sizes = [s for _, s in got]
    assert sizes == sorted(sizes, reverse=True)
    files = [n for n in names if n != "sub.parquet"]
    assert files == ["big.parquet", "mid.parquet", "a.parquet"]
    assert all(p == os.path.join(str(tmp_path), n) for (p, _), n in zip(got, names))
    with pytest.raises(RuntimeError, match="^读取因子目录失败: "):
        zt.batch_list_parquet_factor_files(str(tmp_path / "missing"))


@pytest.mark.parametrize("seconds, text", [(0, "0秒"), (42, "42秒"), (59, "59秒"), (60, "1分钟0秒"),
                                           (3599, "59分钟59秒"), (3600, "1小时0分钟0秒"), (3725, "1小时2分钟5秒"),
                                           (90061, "25小时1分钟1秒")])
def test_format_duration_text(seconds, text):
    assert zt.batch_format_duration_text(seconds) == text


def test_progress_line_and_reporter(capfd):
    assert zt.batch_progress_line(0, 0, 4, 30.5) == (
        "\r[T] 📊 处理进度: 0/4 (0.0%) - 成功: 0, 失败: 0 - 已用时间: 30秒 - 预计剩余: 0秒")
    # a quarter done after 130 s: 8.67 minutes in all, 390 s to go
    assert zt.batch_progress_line(1, 1, 4, 130.0).endswith(
        "1/4 (25.0%) - 成功: 0, 失败: 1 - 已用时间: 2分钟10秒 - 预计剩余: 6分钟30秒")
    # with a short interval the reporter writes lines; a long wait ends at once when stopped
    zt.batch_progress_reporter_probe(4, 1, 0, 0.05, 0.3)
    out = capfd.readouterr().out
    lines = out.split("\r")[1:]
    assert len(lines) >= 2 and "\n" not in out
    assert all(re.fullmatch(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] 📊 处理进度: 1/4 \(25\.0%\) - 成功: 1, 失败: 0 - "
                            r"已用时间: \d+秒 - 预计剩余: \d+秒", line) for line in lines), lines
    assert zt.batch_progress_reporter_probe(4, 1, 0, 60.0, 0.05) < 0.5
    assert capfd.readouterr().out == ""
    # every file done: the reporter ends by itself without a line
    zt.batch_progress_reporter_probe(2, 2, 0, 0.02, 0.2)
    assert capfd.readouterr().out == ""


def test_named_pool():
    names = zt.batch_named_pool_probe(4, 200)
    workers = [n for n in names if n]
    assert workers and all(re.fullmatch(r"io-optimized-worker-[0-2]", n) for n in workers)


SUMMARY = re.compile(
    r"\n🎉 I/O优化版批量因子中性化处理完成!\n={60}\n📊 处理统计:\n   总文件数: (\d+)\n   成功处理: (\d+) \((\d+\.\d)%\)\n"
    r"   失败文件: (\d+)\n   总用时: \d+\.\d分钟 \(\d+\.\d秒\)\n   平均处理速度: \d+\.\d 文件/分钟\n"
    r"   平均单文件用时: \d+\.\d{3}秒\n   I/O优化效果: ⚡ 缓冲读取 \+ 🔄 批处理优化 \+ 📊 自适应配置\n"
    r"(⚠️  警告: (\d+)个文件处理失败，请检查错误日志\n)?$")


@pytest.mark.parametrize("log_detailed", [False, True])
def test_one_of_two_files_failing(setup, capfd, log_detailed):
    with open(os.path.join(setup["fdir"], "broken.parquet"), "wb") as fh:
        fh.write(b"not parquet")
    assert F(setup["style_path"], setup["fdir"], setup["out"], 3, log_detailed) is None
    cap = capfd.readouterr()
    out = cap.out
    assert out.startswith("🚀 开始I/O优化版批量因子中性化处理...\n📖 正在使用I/O优化加载风格数据...\n")
    assert "📁 找到2个因子文件（已按大小排序）\n⚡ 使用3个线程进行I/O优化并行处理\n" in out
    m = SUMMARY.search(out)
    assert m and m.group(1, 2, 3, 4, 6) == ("2", "1", "50.0", "1", "1"), out
    # the failure line goes to standard error even in a quiet run
    fail = re.findall(r"❌ I/O优化处理失败: broken\.parquet \(\d+\.\d{3}s\) - RuntimeError: 创建parquet读取器失败: .*\n",
                      cap.err)
    assert len(fail) == 1, cap.err
    ok_line = re.search(r"✅ I/O优化完成: alpha\.parquet \(\d+\.\d{3}s\)\n", out)
    load_line = re.search(r"✅ I/O优化因子文件加载: alpha\.parquet, 6行x\d+列, ", out)
    assert bool(ok_line) == log_detailed and bool(load_line) == log_detailed
    assert "处理进度" not in out  # a run within its first minute prints no progress line
    assert os.listdir(setup["out"]) == ["alpha.parquet"]


def test_num_threads_announced_unchanged_and_all_failed_raises(setup, tmp_path, capfd):
    fdir = tmp_path / "bad"
    fdir.mkdir()
    (fdir / "x.parquet").write_bytes(b"junk")
    (fdir / "y.parquet").mkdir()
    with pytest.raises(RuntimeError, match="^全部2个因子文件处理失败$"):
        F(setup["style_path"], str(fdir), str(tmp_path / "o"), num_threads=7)
    cap = capfd.readouterr()
    assert "⚡ 使用7个线程进行I/O优化并行处理\n" in cap.out
    m = SUMMARY.search(cap.out)
    assert m and m.group(1, 2, 3, 4, 6) == ("2", "0", "0.0", "2", "2")
    assert cap.err.count("❌ I/O优化处理失败: ") == 2
    assert os.listdir(tmp_path / "o") == []


def test_empty_directory_and_directory_errors(setup, tmp_path, capfd):
    empty = tmp_path / "empty"
    empty.mkdir()
    (empty / "notes.txt").write_text("x")
    with pytest.raises(RuntimeError, match="^未找到任何parquet因子文件$"):
        F(setup["style_path"], str(empty), str(tmp_path / "o"))
    assert capfd.readouterr().out.endswith("📁 找到0个因子文件（已按大小排序）\n")
    with pytest.raises(RuntimeError, match="^读取因子目录失败: "):
        F(setup["style_path"], str(tmp_path / "missing"), str(tmp_path / "o"))
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(RuntimeError) as e:
        F(setup["style_path"], setup["fdir"], str(blocker / "out"))
    assert str(e.value) == f"创建输出目录失败: Not a directory (目录: {blocker / 'out'})"
    dangling = tmp_path / "dangling"
    dangling.symlink_to(tmp_path / "nowhere")
    with pytest.raises(RuntimeError) as e:
        F(setup["style_path"], setup["fdir"], str(dangling))
    assert str(e.value) == (f"创建输出目录失败: File exists (目录: {dangling}，是指向不存在目标的符号链接 -> "
                            f"{tmp_path / 'nowhere'})")
    # the style file is loaded before the directory is read
    with pytest.raises(RuntimeError, match="^获取文件元数据失败: "):
        F(str(tmp_path / "nostyle.parquet"), str(tmp_path / "missing"), str(tmp_path / "o"))
    capfd.readouterr()


def test_pool_failure_joins_the_reporter(setup, tmp_path, capfd):
    with pytest.raises(RuntimeError, match="^创建线程池失败: no threads today$"):
        zt.batch_run_with_pool_failure(setup["style_path"], setup["fdir"], str(tmp_path / "o"), "no threads today")
    assert "⚡ 使用" in capfd.readouterr().out


def test_write_failure_keeps_the_older_file(setup, tmp_path):
    """The child may write at most 64 KiB per file, so the new output fails part-way."""
    out = tmp_path / "o"
    out.mkdir()
    old = pa.table({"date": pa.array([1], pa.int64()), "x": pa.array([1.0])})
    pq.write_table(old, out / "wide.parquet")
    before = (out / "wide.parquet").read_bytes()
    rng = np.random.default_rng(11)
    universe = [f"{i:06d}" for i in range(300)]
    dates = list(range(20240101, 20240141))
    style = {d: (universe, rng.normal(size=(300, 11))) for d in dates}
    style_path = write_style(tmp_path / "style_wide.parquet", style)
    fdir = tmp_path / "wide"
    fdir.mkdir()
    write_factor(fdir / "wide.parquet", dates, universe, rng.normal(size=(len(dates), 300)))
    script = textwrap.dedent(f"""
        import resource, signal, sys
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
        import zembra
        try:
            zembra.batch_factor_neutralization_io_optimized({style_path!r}, {str(fdir)!r}, {str(out)!r})
        except RuntimeError as e:
            print("RAISED", e)
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                       env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
    assert "RAISED 全部1个因子文件处理失败" in r.stdout, (r.stdout, r.stderr)
    assert re.search(r"❌ I/O优化处理失败: wide\.parquet \(\d+\.\d{3}s\) - RuntimeError: (写入数据失败|关闭写入器失败): ",
                     r.stderr), r.stderr
    assert (out / "wide.parquet").read_bytes() == before
    assert os.listdir(out) == ["wide.parquet"]  # no temporary file left behind


def test_target_that_is_a_directory(setup, capfd):
    os.makedirs(os.path.join(setup["out"], "alpha.parquet", "inside"))
    with pytest.raises(RuntimeError, match="^全部1个因子文件处理失败$"):
        F(setup["style_path"], setup["fdir"], setup["out"])
    err = capfd.readouterr().err
    assert re.search(r"❌ I/O优化处理失败: alpha\.parquet .* - RuntimeError: 创建输出文件失败: ", err), err
    assert os.listdir(setup["out"]) == ["alpha.parquet"]
    assert os.listdir(os.path.join(setup["out"], "alpha.parquet")) == ["inside"]


# ----------------------------------------------------------------------------------------------
# arguments
# ----------------------------------------------------------------------------------------------


def test_signature_and_argument_errors(tmp_path):
    assert F.__text_signature__ == "(style_data_path, factor_files_dir, output_dir, num_threads=..., log_detailed=...)"
    assert F.__doc__.startswith("I/O优化的批量因子中性化函数\n")
    cases = [
        ((1, "d", "o"), {}, TypeError, "argument 'style_data_path': "),
        (("s", b"d", "o"), {}, TypeError, "argument 'factor_files_dir': "),
        (("s", "d", None), {}, TypeError, "argument 'output_dir': "),
        (("s", "d", "o"), {"num_threads": 1.5}, TypeError, "argument 'num_threads': "),
        (("s", "d", "o"), {"num_threads": "2"}, TypeError, "argument 'num_threads': "),
        (("s", "d", "o"), {"log_detailed": 1}, TypeError, "argument 'log_detailed': "),
        (("s", "d", "o"), {"num_threads": -1}, OverflowError, ""),
        (("s", "d", "o"), {"num_threads": 2**64}, OverflowError, ""),
        (("s", "d"), {}, TypeError, ""),
    ]
    for args, kw, exc, prefix in cases:
        with pytest.raises(exc) as e:
            F(*args, **kw)
        assert str(e.value).startswith(prefix), (args, kw, str(e.value))
        if exc is OverflowError:
            assert "argument" not in str(e.value)
    # a path with an embedded NUL never reaches the file system truncated
    style = str(tmp_path / "style.parquet")
    write_style(style, {1: ([f"c{i}" for i in range(12)], np.random.default_rng(0).normal(size=(12, 11)))})
    with pytest.raises(RuntimeError, match="^获取文件元数据失败: "):
        F(style + "\0.txt", str(tmp_path), str(tmp_path / "o"))
    for args, msg in (((style, str(tmp_path) + "\0x", str(tmp_path / "o")), "^读取因子目录失败: "),):
        with pytest.raises(RuntimeError, match=msg):
            F(*args)
    # None counts as omitted for the two optional parameters; the failure is then the loader's
    with pytest.raises(RuntimeError, match="^获取文件元数据失败: "):
        F(str(tmp_path / "none.parquet"), str(tmp_path), str(tmp_path / "o"), None, None)


# ----------------------------------------------------------------------------------------------
# Ctrl-C
# ----------------------------------------------------------------------------------------------


def test_ctrl_c_keeps_finished_files_whole_and_a_rerun_completes(tmp_path):
    """SIGINT in the middle of a batch: the call raises KeyboardInterrupt, every output file left
    is whole and equal to an uninterrupted run's, no temporary file is left, and a rerun into the
    same directory gives the uninterrupted run's directory."""
    import signal
    import time

    rng = np.random.default_rng(7)
    universe = [f"{600000 + i:06d}" for i in range(1500)]
    dates = list(range(20200101, 20200401))
    style_path = write_style(tmp_path / "style.parquet", random_style(rng, dates, universe, 1200))
    fdir = tmp_path / "factors"
    fdir.mkdir()
    for k in range(14):
        write_factor(fdir / f"f{k:02d}.parquet", dates, universe, rng.normal(size=(len(dates), len(universe))))
    F(style_path, str(fdir), str(tmp_path / "full"), 2)
    full = {n: (tmp_path / "full" / n).read_bytes() for n in os.listdir(tmp_path / "full")}
    assert len(full) == 14

    # the interpreter's own Ctrl-C handler first, even when the suite inherited SIGINT as ignored
    child = textwrap.dedent(f"""
        import signal
        signal.signal(signal.SIGINT, signal.default_int_handler)
        import zembra
        print("calling", flush=True)
        try:
            zembra.batch_factor_neutralization_io_optimized({style_path!r}, {str(fdir)!r}, {str(tmp_path / "cut")!r}, 2)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        else:
            print("finished", flush=True)
    """)
    p = subprocess.Popen([sys.executable, "-c", child], cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    try:
        assert p.stdout.readline().strip() == "calling"
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if (tmp_path / "cut").is_dir() and any(n.endswith(".parquet") for n in os.listdir(tmp_path / "cut")):
                break
            time.sleep(0.02)
        p.send_signal(signal.SIGINT)  # the first file is written, the others are in hand or queued
        out, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert out.split()[-1] == "interrupted", (out, err)
    cut = sorted(os.listdir(tmp_path / "cut"))
    assert 0 < len(cut) < 14, cut  # stopped part-way, no temporary file among them
    for n in cut:
        assert (tmp_path / "cut" / n).read_bytes() == full[n]
    F(style_path, str(fdir), str(tmp_path / "cut"), 2)
    assert {n: (tmp_path / "cut" / n).read_bytes() for n in os.listdir(tmp_path / "cut")} == full


# ----------------------------------------------------------------------------------------------
# a killed run's temporary outputs; Ctrl-C inside a file's work
# ----------------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def long_batch(tmp_path_factory):
    """Three factor files of about a second's work each on one thread, and their outputs from an
    uninterrupted run."""
    root = tmp_path_factory.mktemp("long_batch")
    rng = np.random.default_rng(31)
    t, n = 1200, 3000
    codes = np.array([f"{600000 + i:06d}" for i in range(n)])
    dates = np.arange(20100101, 20100101 + t, dtype=np.int64)
    style = {"date": pa.array(np.repeat(dates, n)), "code": pa.array(np.tile(codes, t))}
    for k, name in enumerate(STYLES):
        style[name] = pa.array(rng.normal(size=t * n))
    style_path = str(root / "style.parquet")
    pq.write_table(pa.table(style), style_path)
    fdir = root / "factors"
    fdir.mkdir()
    for i in range(3):
        write_factor(fdir / f"f{i}.parquet", dates, codes, rng.normal(size=(t, n)))
    F(style_path, str(fdir), str(root / "full"), 1)
    full = {name: (root / "full" / name).read_bytes() for name in os.listdir(root / "full")}
    assert len(full) == 3
    return dict(root=root, style=style_path, fdir=str(fdir), full=full)


def temporaries(folder):
    return [n for n in os.listdir(folder) if n.endswith(".tmp")]


def test_a_killed_runs_temporary_outputs_are_removed_by_the_next_run(long_batch):
    import signal
    import time

    out = long_batch["root"] / "killed"
    child = (f"import zembra; zembra.batch_factor_neutralization_io_optimized({long_batch['style']!r}, "
             f"{long_batch['fdir']!r}, {str(out)!r}, 1)")
    left = []
    for attempt in range(3):  # a kill that misses every write is tried again
        p = subprocess.Popen([sys.executable, "-c", child], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and p.poll() is None:
                if out.is_dir() and temporaries(out):
                    break
                time.sleep(0.005)
            p.send_signal(signal.SIGKILL)
            p.wait(timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        left = temporaries(out)
        if left:
            break
    assert left, "the kill never met a file being written"
    F(long_batch["style"], long_batch["fdir"], str(out), 1)
    assert temporaries(out) == []
    assert {n: (out / n).read_bytes() for n in os.listdir(out)} == long_batch["full"]


TEMP_HOLDER = """
import fcntl, os, sys, time
f = open(sys.argv[1], "wb")
f.write(b"x" * 1000)
f.flush()
fcntl.flock(f, fcntl.LOCK_EX)
print("holding", flush=True)
time.sleep(120)
"""


def test_only_abandoned_temporary_outputs_are_removed(setup, tmp_path):
    """A live writer (a process holding its file's lock, or one that has not locked it yet) keeps
    its file; a gone writer's file goes, also when its id now names a process started later;
    names of another pattern are never touched."""
    out = tmp_path / "o"
    out.mkdir()
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True,
                          text=True).stdout.strip()
    holder = subprocess.Popen([sys.executable, "-c", TEMP_HOLDER, str(out / f".alpha.parquet.{0}-1.tmp")],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "holding"
        live = holder.pid
        # the holder's file, named for it (written only once its pid is known)
        os.rename(out / ".alpha.parquet.0-1.tmp", out / f".alpha.parquet.{live}-1.tmp")
        cases = {
            f".alpha.parquet.{live}-1.tmp": True,         # held by a live writer
            f".beta.parquet.{live}-2.tmp": True,          # a live writer that has not locked it yet
            f".gamma.parquet.{gone}-3.tmp": False,        # the writer is gone
            f".delta.parquet.{os.getpid()}-4.tmp": False,  # this id's process started after the last write
            ".alpha.parquet.tmp": True,                   # other names
            f"alpha.parquet.{gone}-5.tmp": True,
            f".alpha.csv.{gone}-6.tmp": True,
            f".alpha.parquet.{gone}-x.tmp": True,
        }
        for name in cases:
            if not (out / name).exists():
                (out / name).write_bytes(b"x" * 1000)
        os.utime(out / f".delta.parquet.{os.getpid()}-4.tmp", (1e6, 1e6))  # written in 1970
        F(setup["style_path"], setup["fdir"], str(out))
        kept = set(os.listdir(out)) - {"alpha.parquet"}
        assert kept == {name for name, keep in cases.items() if keep}
    finally:
        holder.kill()
        holder.wait()


@pytest.mark.timed
@pytest.mark.parametrize("moment", ["🔄 开始I/O优化版风格数据加载", "⚡ 使用"], ids=["style load", "files in hand"])
def test_ctrl_c_inside_files_answers_at_once_and_the_next_call_works(long_batch, moment):
    """SIGINT while the style data is loaded, or while files are being read, neutralized and
    written: KeyboardInterrupt within seconds, no temporary or partial output, and a call right after
    it in the same interpreter gives the uninterrupted run's files."""
    import signal
    import time

    tag = "load" if "风格" in moment else "files"
    cut, again = long_batch["root"] / f"cut_{tag}", long_batch["root"] / f"again_{tag}"
    child = textwrap.dedent(f"""
        import signal, sys, time
        signal.signal(signal.SIGINT, signal.default_int_handler)
        import zembra
        args = ({long_batch['style']!r}, {long_batch['fdir']!r})
        try:
            zembra.batch_factor_neutralization_io_optimized(*args, {str(cut)!r}, 2)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), file=sys.stderr, flush=True)
        zembra.batch_factor_neutralization_io_optimized(*args, {str(again)!r}, 2)
        print("again", file=sys.stderr, flush=True)
    """)
    p = subprocess.Popen([sys.executable, "-c", child], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for line in p.stdout:
            if line.startswith(moment):
                break
        time.sleep(0.1)
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    stamp = [float(line.split()[1]) for line in err.splitlines() if line.startswith("interrupted")]
    assert stamp, err
    assert stamp[0] - sent < 5.0
    assert err.splitlines()[-1] == "again", err
    assert not cut.exists() or temporaries(cut) == []
    for n in (os.listdir(cut) if cut.exists() else []):
        assert (cut / n).read_bytes() == long_batch["full"][n]
    assert {n: (again / n).read_bytes() for n in os.listdir(again)} == long_batch["full"]
