"""Eigenvalue spectra of the per-column difference matrices: plain, modified and guarded."""
import numpy as np
import pytest

import zembra

nan = np.nan
PLAIN = [zembra.matrix_eigenvalue_analysis, zembra.matrix_eigenvalue_analysis_optimized]
MODIFIED = [zembra.matrix_eigenvalue_analysis_modified, zembra.matrix_eigenvalue_analysis_modified_ultra]


def modified_matrix(x):
    d = x[:, None] - x[None, :]
    return np.triu(d, 1) + np.tril(np.abs(d), -1)


def value_rule(ev):
    out = []
    for z in ev:
        if abs(z.imag) < 1e-10:
            out.append(z.real if np.isfinite(z.real) and abs(z.real) < 1e15 else 0.0)
        else:
            r = abs(z)
            out.append(r if np.isfinite(r) and r < 1e15 else 0.0)
    out = np.array(out)
    return out[np.argsort(-np.abs(out), kind="stable")]


def reference_modified(x):
    return value_rule(np.linalg.eigvals(modified_matrix(x)))


def assert_spectrum_close(got, ref):
    """The leading values (at least 10 % of the largest magnitude) agree; the small eigenvalues of
    these non-normal matrices are ill-conditioned and differ between routines."""
    scale = np.abs(ref).max()
    k = int((np.abs(ref) >= 0.1 * scale).sum())
    np.testing.assert_allclose(np.abs(got[:k]), np.abs(ref[:k]), rtol=1e-7, atol=0)
    np.testing.assert_allclose(np.sort(got[:k]), np.sort(ref[:k]), rtol=1e-7, atol=1e-12 * scale)
    assert (np.abs(got[k:]) <= np.abs(got[k - 1])).all()


# ---------------------------------------------------------------------------------------------
# 237-row spectra
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("f", PLAIN)
@pytest.mark.parametrize("rows", [236, 238, 0])
def test_plain_needs_237_rows(f, rows):
    with pytest.raises(ValueError) as e:
        f(np.ones((rows, 2)))
    assert str(e.value) == f"输入矩阵必须有237行，但得到了{rows}行"


@pytest.mark.parametrize("f", PLAIN)
def test_plain_zero_columns(f):
    out = f(np.empty((237, 0)))
    assert out.shape == (237, 0) and out.dtype == np.float64


def test_plain_closed_form_and_the_two_variants_agree():
    rng = np.random.default_rng(0)
    x = rng.uniform(1e3, 1e5, (237, 6))
    x[:, 2] = 7.5  # constant column: all moduli zero
    a = zembra.matrix_eigenvalue_analysis(x)
    b = zembra.matrix_eigenvalue_analysis_optimized(x)
    assert a.shape == (237, 6) and a.tobytes() == b.tobytes()
    assert (a >= 0).all() and (np.diff(a, axis=0) <= 0).all()
    lead = np.sqrt(237 * (x * x).sum(0) - x.sum(0) ** 2)
    for c in range(6):
        if c == 2:
            assert (a[:, c] == 0).all()
            continue
        np.testing.assert_allclose(a[:2, c], lead[c], rtol=1e-9)
        assert (a[2:, c] < 1e-9 * lead[c]).all()


def test_plain_non_finite_column_is_nan_and_others_unaffected():
    x = np.random.default_rng(1).standard_normal((237, 3))
    ref = zembra.matrix_eigenvalue_analysis(x)
    x[10, 1] = nan
    x[5, 2] = np.inf
    out = zembra.matrix_eigenvalue_analysis_optimized(x)
    assert np.isnan(out[:, 1:]).all()
    assert out[:, 0].tobytes() == ref[:, 0].tobytes()


# ---------------------------------------------------------------------------------------------
# Modified spectra (both functions agree with each other up to 200 rows)
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("f", MODIFIED)
@pytest.mark.parametrize("shape", [(0, 5), (5, 0), (0, 0)])
def test_empty_matrix_refused(f, shape):
    with pytest.raises(ValueError) as e:
        f(np.empty(shape))
    assert str(e.value) == f"输入矩阵不能为空，得到形状({shape[0]}, {shape[1]})"


@pytest.mark.parametrize("f", MODIFIED)
def test_screened_columns(f):
    rng = np.random.default_rng(2)
    x = rng.standard_normal((12, 5))
    x[3, 1] = nan
    x[0, 2] = np.inf
    x[:, 3] = 2.0 + np.arange(12) * 1e-17  # range below 1e-15
    out = f(x)
    assert np.isnan(out[:, 1]).all() and np.isnan(out[:, 2]).all()
    assert (out[:, 3] == 0).all()
    assert_spectrum_close(out[:, 0], reference_modified(x[:, 0]))
    assert_spectrum_close(out[:, 4], reference_modified(x[:, 4]))
    np.testing.assert_array_equal(f(np.array([[3.0, -1.0]])), [[0.0, 0.0]])  # one row: flat


@pytest.mark.parametrize("rows", [3, 7, 40, 100, 150, 200])
def test_modified_against_numpy_and_ultra_equal_to_it(rows):
    x = np.random.default_rng(rows).standard_normal((rows, 4))
    out = zembra.matrix_eigenvalue_analysis_modified(x)
    assert out.shape == (rows, 4)
    for c in range(4):
        assert (np.diff(np.abs(out[:, c])) <= 0).all()
        assert_spectrum_close(out[:, c], reference_modified(x[:, c]))
    assert zembra.matrix_eigenvalue_analysis_modified_ultra(x).tobytes() == out.tobytes()


def test_huge_eigenvalues_come_back_as_zero():
    x = np.array([[0.0], [3e15], [1e15], [2e15]])
    out = zembra.matrix_eigenvalue_analysis_modified(x)[:, 0]
    raw = np.abs(np.linalg.eigvals(modified_matrix(x[:, 0])))
    huge = int((raw >= 1.5e15).sum())
    assert huge >= 2
    assert (np.abs(out) < 1e15).all() and (out == 0).sum() >= huge
    # Scaled down by 1e-3 nothing is huge and the same values come back.
    small = zembra.matrix_eigenvalue_analysis_modified(x * 1e-3)[:, 0]
    assert (small != 0).sum() >= huge
    assert_spectrum_close(small, reference_modified(x[:, 0] * 1e-3))


# ---------------------------------------------------------------------------------------------
# Guarded spectra
# ---------------------------------------------------------------------------------------------

ULTRA = zembra.matrix_eigenvalue_analysis_modified_ultra


def test_more_than_250_rows_all_nan_and_counted(capsys):
    out = ULTRA(np.random.default_rng(3).standard_normal((251, 4)), True)
    assert np.isnan(out).all()
    text = capsys.readouterr().out
    assert "  - 计算超时或跳过: 4 (100.0%)\n" in text and "成功计算: 0 (0.0%)\n" in text


def test_change_count_rule():
    x = np.array([[1.0, 1.0], [1.0, 1.0], [2.0, 2.0], [2.0, 2.0], [2.0, 1.0]])
    out = ULTRA(x)
    assert (out[:, 0] == 0).all()  # k = 2: flat
    assert_spectrum_close(out[:, 1], reference_modified(x[:, 1]))
    assert np.abs(out[:, 1]).max() > 0


def test_sampled_tier_uses_45_rows():
    m = 220
    x = np.random.default_rng(4).standard_normal((m, 3))
    out = ULTRA(x)
    assert (out[45:] == 0).all() and (out[:45] != 0).any(axis=0).all()
    mid = (m - 15) // 2
    rows = np.r_[0:15, mid:mid + 15, m - 15:m]
    for c in range(3):
        assert_spectrum_close(out[:45, c], reference_modified(x[rows, c]))


def test_statistics_block_with_every_reason(capsys):
    x = np.random.default_rng(5).standard_normal((6, 5))
    x[2, 1] = nan
    x[:, 2] = [0.0, 2e15, 0.0, 2e15, 0.0, 1.0]  # element above 1e15: other error
    out = ULTRA(x, print_stats=True)
    assert np.isnan(out[:, 1]).all() and np.isnan(out[:, 2]).all()
    assert capsys.readouterr().out == (
        "\n=== 矩阵特征值计算统计 ===\n"
        "总列数: 5\n"
        "成功计算: 3 (60.0%)\n"
        "过滤原因统计:\n"
        "  - 包含NaN/Inf值: 1 (20.0%)\n"
        "  - 其他错误: 1 (20.0%)\n"
        "总过滤列数: 2 (40.0%)\n"
        "========================\n\n"
    )


def test_statistics_block_without_reasons_and_quiet_by_default(capsys):
    x = np.random.default_rng(6).standard_normal((8, 3))
    ULTRA(x)
    assert capsys.readouterr().out == ""
    ULTRA(x, True)
    assert capsys.readouterr().out == (
        "\n=== 矩阵特征值计算统计 ===\n总列数: 3\n成功计算: 3 (100.0%)\n过滤原因统计:\n"
        "总过滤列数: 0 (0.0%)\n========================\n\n"
    )


@pytest.mark.parametrize("bad", [None, 1, "True"])
def test_print_stats_must_be_bool(bad):
    with pytest.raises(TypeError, match="argument 'print_stats'"):
        ULTRA(np.ones((3, 2)), bad)


def test_many_small_columns_in_one_call():
    x = np.random.default_rng(7).standard_normal((6, 100_000))
    out = ULTRA(x)
    assert out.shape == (6, 100_000) and np.isfinite(out).all()
    ref = zembra.matrix_eigenvalue_analysis_modified(x[:, :50])
    assert out[:, :50].tobytes() == ref.tobytes()


@pytest.mark.parametrize("f", PLAIN + MODIFIED)
def test_strided_and_fortran_inputs(f):
    x = np.random.default_rng(8).standard_normal((237, 4))
    base = f(x)
    assert f(np.asfortranarray(x)).tobytes() == base.tobytes()
    wide = np.zeros((237, 8))
    wide[:, ::2] = x
    assert f(wide[:, ::2]).tobytes() == base.tobytes()


@pytest.mark.parametrize("f", PLAIN + MODIFIED)
def test_wrong_array_type(f):
    with pytest.raises(TypeError, match="argument 'matrix'"):
        f(np.ones((237, 2), dtype=np.float32))


@pytest.mark.parametrize("which, rows", [("plain", 237), ("modified", 5), ("ultra", 5)])
def test_failed_pool_build(which, rows):
    t = pytest.importorskip("_zembra_testing")
    with pytest.raises(RuntimeError) as e:
        t.eigen_failing_pool(which, np.random.default_rng(0).standard_normal((rows, 2)), "no threads")
    assert str(e.value) == "线程池创建失败: no threads"


@pytest.mark.parametrize("f", PLAIN + MODIFIED[:1])
def test_differences_that_overflow_give_a_nan_column(f):
    # Finite values whose differences reach inf: the eigenvalue routine has no result for such a
    # matrix, so that column is NaN and the next one is computed as usual.
    rows = 237
    x = np.ones((rows, 2))
    x[::2, 0] = 1e308
    x[1::2, 0] = -1e308
    x[:, 1] = np.arange(rows, dtype=np.float64)
    out = f(x)
    assert np.isnan(out[:, 0]).all()
    assert np.isfinite(out[:, 1]).all() and np.abs(out[:, 1]).max() > 1.0
