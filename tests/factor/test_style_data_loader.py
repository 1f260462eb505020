"""Style data loader: Parquet style file -> per-date design and projection (through the test extension)."""
import re

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import _zembra_testing as zt

STYLE_NAMES = [f"s{k}" for k in range(11)]


def style_table(dates, codes, values, date_type=pa.int64(), code_type=pa.string(), names=None, extra=False):
    values = np.asarray(values, dtype=np.float64)
    names = names or ["date", "code"] + STYLE_NAMES
    cols = [pa.array(dates, date_type), pa.array(codes, code_type)]
    cols += [pa.array(values[:, k], pa.float64(), from_pandas=True) for k in range(11)]
    if extra:
        cols.append(pa.array(["x"] * len(dates)))
        names = names + ["extra"]
    return pa.table(cols, names=names)


def random_panel(rng, per_date, n_codes=40):
    """Rows of several dates, shuffled so that a date's rows are not adjacent."""
    dates, codes = [], []
    for d, n in per_date.items():
        picked = rng.choice(n_codes, size=n, replace=False)
        dates += [d] * n
        codes += [f"{c:06d}" for c in picked]
    order = rng.permutation(len(dates))
    values = rng.normal(size=(len(dates), 11))
    return [dates[i] for i in order], [codes[i] for i in order], values[order]


def write(tmp_path, table, name="style.parquet", **kw):
    path = str(tmp_path / name)
    pq.write_table(table, path, **kw)
    return path


def reference_blocks(dates, codes, values):
    out = {}
    for d in sorted(set(dates)):
        rows = [i for i, x in enumerate(dates) if x == d]
        vals = np.asarray(values)[rows]
        keep = np.isfinite(vals).all(axis=1)
        rows = [r for r, k in zip(rows, keep) if k]
        if len(rows) < 12:
            continue
        X = np.column_stack([np.asarray(values)[rows], np.ones(len(rows))])
        out[d] = ([codes[r] for r in rows], X, np.linalg.solve(X.T @ X, X.T))
    return out


def check_against_reference(got, ref):
    assert sorted(got) == sorted(ref)
    for d, (codes, X, P) in ref.items():
        gcodes, gindex, gX, gP = got[d]
        assert gcodes == codes
        assert gindex == {c: max(i for i, x in enumerate(codes) if x == c) for c in codes}
        np.testing.assert_array_equal(gX, X)
        np.testing.assert_allclose(gP, P, rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(gP @ gX, np.eye(12), atol=1e-10)


@pytest.mark.parametrize("n_dates", [3, 14])  # the sequential and the parallel stage
def test_blocks_match_least_squares(tmp_path, capfd, n_dates):
    rng = np.random.default_rng(n_dates)
    per_date = {20240100 + d: int(rng.integers(12, 30)) for d in range(n_dates)}
    dates, codes, values = random_panel(rng, per_date)
    path = write(tmp_path, style_table(dates, codes, values))
    got = zt.style_load(path)
    check_against_reference(got, reference_blocks(dates, codes, values))
    out = capfd.readouterr().out
    size_mb = (tmp_path / "style.parquet").stat().st_size / 1048576
    pattern = (
        r"🔄 开始I/O优化版风格数据加载\.\.\.\n"
        rf"📁 文件大小: {size_mb:.2f}MB\n"
        rf"📊 读取完成: {len(dates)}行数据, 1个批次\n"
        r"⚡ 数据解析耗时: \d+\.\d{3}s\n"
        r"🔄 数据转换耗时: \d+\.\d{3}s\n"
        r"✅ I/O优化版风格数据加载完成!\n"
        rf"   📊 统计: {n_dates}个交易日, {len(dates)}只股票\n"
        r"   ⏱️  总耗时: \d+\.\d{3}s\n"
        r"   🚀 I/O速度: (\d+\.\d|inf)MB/s\n"
    )
    assert re.fullmatch(pattern, out), out


def test_batches_and_layout_variants_give_the_same_data(tmp_path, capfd):
    rng = np.random.default_rng(7)
    dates, codes, values = random_panel(rng, {20230101: 5000, 20230102: 5000, 20230103: 11}, n_codes=6000)
    base = zt.style_load(write(tmp_path, style_table(dates, codes, values), row_group_size=3000))
    assert "📊 读取完成: 10011行数据, 2个批次\n" in capfd.readouterr().out
    assert sorted(base) == [20230101, 20230102]
    variants = [
        style_table(dates, codes, values, date_type=pa.int32()),
        style_table(dates, codes, values, code_type=pa.large_string()),
        style_table(dates, codes, values, names=[f"renamed{i}" for i in range(13)], extra=True),
    ]
    for i, t in enumerate(variants):
        got = zt.style_load(write(tmp_path, t, name=f"v{i}.parquet"))
        assert sorted(got) == sorted(base)
        for d in base:
            assert got[d][0] == base[d][0]
            np.testing.assert_array_equal(got[d][2], base[d][2])
            np.testing.assert_array_equal(got[d][3], base[d][3])


def test_row_rules(tmp_path, capfd):
    rng = np.random.default_rng(3)
    per_date = {1: 11, 2: 12, 3: 13, 4: 13, 5: 12}
    dates, codes, values = [], [], []
    for d, n in per_date.items():
        dates += [d] * n
        codes += [f"{i:06d}" for i in range(n)]
        values.append(rng.normal(size=(n, 11)))
    values = np.vstack(values)
    codes[dates.index(4) + 5] = codes[dates.index(4) + 2]  # a repeated code on date 4
    values[dates.index(3), 4] = np.nan  # date 3 keeps 12 finite rows
    values[dates.index(5) + 1, 0] = np.inf  # date 5 keeps only 11
    got = zt.style_load(write(tmp_path, style_table(dates, codes, values)))
    assert sorted(got) == [2, 3, 4]
    check_against_reference(got, reference_blocks(dates, codes, values))
    c4 = got[4][0]
    assert len(c4) == 13 and c4[2] == c4[5] and got[4][1][c4[2]] == 5
    assert len(got[3][0]) == 12 and codes[dates.index(3)] not in got[3][1]
    assert "   📊 统计: 3个交易日, 37只股票\n" in capfd.readouterr().out


@pytest.mark.parametrize("n_dates", [4, 12])
def test_all_zero_column_drops_the_date_with_a_warning(tmp_path, capfd, n_dates):
    rng = np.random.default_rng(11)
    dates, codes, values = random_panel(rng, {20200100 + d: 15 for d in range(n_dates)})
    bad = [20200101, 20200102]
    for i, d in enumerate(dates):
        if d in bad:
            values[i, 6] = 0.0
    got = zt.style_load(write(tmp_path, style_table(dates, codes, values)))
    assert sorted(got) == [d for d in range(20200100, 20200100 + n_dates) if d not in bad]
    out = capfd.readouterr().out
    warnings = re.findall(r"警告: 日期(\d+)数据转换失败\n", out)
    assert warnings == [str(d) for d in bad]
    assert out.index("警告") > out.index("⚡ 数据解析耗时") and out.index("警告") < out.index("🔄 数据转换耗时")


def test_empty_results(tmp_path):
    rng = np.random.default_rng(1)
    dates, codes, values = random_panel(rng, {1: 11, 2: 5})
    for t in [style_table(dates, codes, values), style_table([], [], np.zeros((0, 11)))]:
        with pytest.raises(RuntimeError, match="^风格数据为空或所有日期的股票数量都少于12只$"):
            zt.style_load(write(tmp_path, t))


def test_type_errors_in_the_order_of_checks(tmp_path):
    rng = np.random.default_rng(2)
    dates, codes, values = random_panel(rng, {1: 12})
    good = style_table(dates, codes, values)

    def with_column(t, i, arr):
        return t.set_column(i, t.schema.field(i).name, arr)

    f32_at_4 = with_column(good, 4, pa.array(values[:, 2], pa.float32()))
    float_dates = with_column(good, 0, pa.array(np.asarray(dates, float)))
    int_codes = with_column(good, 1, pa.array(np.arange(len(dates))))
    cases = [
        (f32_at_4, "风格因子列2类型错误"),
        (with_column(good, 12, pa.array(values[:, 10].astype(np.int64))), "风格因子列10类型错误"),
        (float_dates, "日期列类型错误：期望Int64或Int32类型"),
        (int_codes, "股票代码列类型错误：期望StringArray或LargeStringArray类型"),
        # the date column is checked before the styles, the styles before the codes
        (with_column(f32_at_4, 0, float_dates.column(0)), "日期列类型错误：期望Int64或Int32类型"),
        (with_column(f32_at_4, 1, int_codes.column(1)), "风格因子列2类型错误"),
        (good.select(list(range(12))), "风格数据文件至少需要13列，实际为12列"),
    ]
    for i, (t, msg) in enumerate(cases):
        with pytest.raises(RuntimeError) as e:
            zt.style_load(write(tmp_path, t, name=f"c{i}.parquet"))
        assert str(e.value) == msg


def test_open_and_reader_errors(tmp_path):
    missing = str(tmp_path / "missing.parquet")
    with pytest.raises(RuntimeError) as e:
        zt.style_load(missing)
    assert str(e.value) == f"获取文件元数据失败: No such file or directory (文件: {missing})"
    bad = tmp_path / "bad.parquet"
    bad.write_bytes(b"PAR1 but not really a parquet file")
    with pytest.raises(RuntimeError, match="^创建parquet读取器失败: Invalid: .*Parquet") as e:
        zt.style_load(str(bad))
    assert str(e.value).endswith(f" (文件: {bad})")


def test_lu_inverse_rules():
    rng = np.random.default_rng(9)
    a = rng.normal(size=(12, 12))
    np.testing.assert_allclose(zt.style_invert_12(a), np.linalg.inv(a), rtol=1e-9, atol=1e-10)
    perm = np.eye(12)[rng.permutation(12)]  # every pivot needs a row swap; ties among zeros
    np.testing.assert_array_equal(zt.style_invert_12(perm), perm.T)
    near = np.eye(12)
    near[11, 11] = 1e-300
    assert zt.style_invert_12(near)[11, 11] == pytest.approx(1e300)
    zero_col = a.copy()
    zero_col[:, 4] = 0.0
    assert zt.style_invert_12(zero_col) is None
    with_nan = a.copy()
    with_nan[0, 0] = np.nan
    assert np.isnan(zt.style_invert_12(with_nan)).any()


def test_build_block_singular_message():
    rng = np.random.default_rng(4)
    vals = rng.normal(size=(12, 11))
    vals[:, 3] = vals[:, 2]  # exactly collinear columns meet an exact zero pivot
    codes = [str(i) for i in range(12)]
    ok = zt.style_build_block(1, codes, rng.normal(size=(12, 11)))
    np.testing.assert_allclose(ok[3] @ ok[2], np.eye(12), atol=1e-9)
    vals[:, 3] = 0.0
    with pytest.raises(RuntimeError, match="^风格因子矩阵不可逆，可能存在多重共线性$"):
        zt.style_build_block(1, codes, vals)
