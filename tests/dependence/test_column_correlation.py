"""Column-wise correlation of two matrices (parallel and single-thread)."""
import numpy as np
import pandas as pd
import pytest

import zembra

FUNCS = [zembra.dataframe_corrwith, zembra.dataframe_corrwith_single_thread]
nan = np.nan


@pytest.fixture(scope="module")
def panel():
    rng = np.random.default_rng(7)
    a = rng.standard_normal((300, 57))
    b = 0.3 * a + rng.standard_normal((300, 57))
    b[rng.random(b.shape) < 0.05] = nan
    a[rng.random(a.shape) < 0.02] = nan
    return a, b


@pytest.mark.parametrize("f", FUNCS)
def test_hand_case(f):
    a = np.array([[1.0, 4.0], [2.0, 5.0], [3.0, 6.0]])
    b = np.array([[2.0, 6.0], [4.0, 5.0], [6.0, 4.0]])
    out = f(a, b)
    assert out.dtype == np.float64 and out.shape == (2,)
    np.testing.assert_allclose(out, [1.0, -1.0], rtol=0, atol=1e-15)


def test_parallel_and_single_thread_identical(panel):
    a, b = panel
    for drop_na in (True, False):
        p = zembra.dataframe_corrwith(a, b, drop_na=drop_na)
        s = zembra.dataframe_corrwith_single_thread(a, b, drop_na=drop_na)
        assert p.tobytes() == s.tobytes()


@pytest.mark.parametrize("f", FUNCS)
def test_agrees_with_pandas_without_nan(f):
    rng = np.random.default_rng(3)
    a = rng.standard_normal((500, 40))
    b = a * rng.standard_normal(40) + rng.standard_normal((500, 40))
    ref = pd.DataFrame(a).corrwith(pd.DataFrame(b)).to_numpy()
    np.testing.assert_allclose(f(a, b), ref, rtol=0, atol=1e-12)


@pytest.mark.parametrize("f", FUNCS)
def test_nan_rows_dropped_pairwise_like_a_masked_formula(f, panel):
    a, b = panel
    out = f(a, b)
    ref = np.empty(a.shape[1])
    for j in range(a.shape[1]):
        keep = ~(np.isnan(a[:, j]) | np.isnan(b[:, j]))
        ref[j] = np.corrcoef(a[keep, j], b[keep, j])[0, 1]
    np.testing.assert_allclose(out, ref, rtol=0, atol=1e-12)
    # pandas drops the same rows
    np.testing.assert_allclose(out, pd.DataFrame(a).corrwith(pd.DataFrame(b)).to_numpy(), rtol=0, atol=1e-12)


@pytest.mark.parametrize("f", FUNCS)
def test_drop_na_false_only_affects_columns_with_nan(f):
    a = np.array([[nan, 1.0], [2.0, 2.0], [3.0, 3.0], [5.0, 4.0]])
    b = np.array([[1.0, 2.0], [2.0, 1.0], [4.0, 5.0], [3.0, 4.0]])
    with_drop = f(a, b)
    np.testing.assert_allclose(with_drop[0], np.corrcoef(a[1:, 0], b[1:, 0])[0, 1], atol=1e-15)
    no_drop = f(a, b, drop_na=False)
    assert np.isnan(no_drop[0])
    assert no_drop[1] == with_drop[1]
    # None means the default (True); a NaN in the other matrix counts as well
    assert f(a, b, None, None).tobytes() == with_drop.tobytes()
    assert np.isnan(f(b, a, drop_na=False)[0])


@pytest.mark.parametrize("f", FUNCS)
@pytest.mark.parametrize(
    "a, b",
    [
        (np.array([[1.0, 1.0], [1.0, 2.0], [1.0, 3.0]]), np.array([[1.0, 3.0], [2.0, 2.0], [3.0, 1.0]])),  # constant col
        (np.array([[1.0]]), np.array([[2.0]])),  # one row
        (np.array([[1.0], [nan]]), np.array([[2.0], [3.0]])),  # two rows, one dropped
        (np.array([[nan], [nan], [nan]]), np.array([[1.0], [2.0], [3.0]])),  # all NaN
    ],
)
def test_undefined_columns_are_nan(f, a, b):
    out = f(a, b)
    assert np.isnan(out[0])
    if a.shape[1] > 1:
        np.testing.assert_allclose(out[1], -1.0, atol=1e-15)


@pytest.mark.parametrize("f", FUNCS)
def test_extra_columns_ignored_and_strided_input(f):
    rng = np.random.default_rng(11)
    a = rng.standard_normal((50, 3))
    b = rng.standard_normal((50, 5))
    out = f(a, b)
    assert out.shape == (3,)
    np.testing.assert_allclose(out, pd.DataFrame(a).corrwith(pd.DataFrame(b[:, :3])).to_numpy(), atol=1e-12)
    assert f(b, a).shape == (3,)
    # Fortran order and a reversed, strided view read through their strides
    big = np.asfortranarray(rng.standard_normal((100, 8)))
    v1, v2 = big[::-2, ::2], big[::2, 1::2]
    assert f(v1, v2).tobytes() == f(np.ascontiguousarray(v1), np.ascontiguousarray(v2)).tobytes()
    assert f(np.zeros((4, 0)), np.zeros((4, 2))).shape == (0,)


@pytest.mark.parametrize("f", FUNCS)
def test_axis_and_row_count_errors(f):
    a, b = np.zeros((3, 2)), np.zeros((4, 2))
    for axis in (1, -1):
        with pytest.raises(ValueError) as e:
            f(a, a, axis)
        assert str(e.value) == "当前仅支持按列计算相关系数(axis=0)"
    # axis is checked before the row counts
    with pytest.raises(ValueError, match=r"axis=0"):
        f(a, b, axis=1)
    with pytest.raises(ValueError) as e:
        f(a, b)
    assert str(e.value) == "两个数据框的行数必须相同"
    with pytest.raises(ValueError, match="两个数据框的行数必须相同"):
        f(a, b, axis=None)
    with pytest.raises(TypeError, match="argument 'drop_na'"):
        f(a, a, 0, 1)
    with pytest.raises(TypeError, match="argument 'df2'"):
        f(a, np.zeros(3))


def test_pool_build_failure_message():
    t = pytest.importorskip("_zembra_testing")
    a = np.arange(6.0).reshape(3, 2)
    with pytest.raises(RuntimeError) as e:
        t.corrwith_failing_pool(a, a, "Resource temporarily unavailable (os error 11)")
    assert str(e.value) == "线程池创建失败: Resource temporarily unavailable (os error 11)"
