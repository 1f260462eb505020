"""Correlation matrices of the columns of a matrix with pairwise deletion of NaN values."""
import math

import numpy as np
import pandas as pd
import pytest

import zembra

FUNCS = [zembra.fast_correlation_matrix, zembra.fast_correlation_matrix_v2]
nan = np.nan


def reference(data, min_periods=1):
    """Pairwise-complete Pearson matrix written from the definition (plain float sums)."""
    m, n = data.shape
    out = np.full((n, n), nan)
    np.fill_diagonal(out, 1.0)
    for i in range(n):
        for j in range(i + 1, n):
            rows = [r for r in range(m) if not (math.isnan(data[r, i]) or math.isnan(data[r, j]))]
            c = len(rows)
            if c < max(min_periods, 2):
                continue
            x = [data[r, i] for r in rows]
            y = [data[r, j] for r in rows]
            mx, my = math.fsum(x) / c, math.fsum(y) / c
            sxy = math.fsum((a - mx) * (b - my) for a, b in zip(x, y))
            sxx = math.fsum((a - mx) ** 2 for a in x)
            syy = math.fsum((b - my) ** 2 for b in y)
            if abs(sxx) < 2.220446049250313e-16 or abs(syy) < 2.220446049250313e-16:
                continue
            out[i, j] = out[j, i] = sxy / (math.sqrt(sxx) * math.sqrt(syy))
    return out


@pytest.fixture(scope="module")
def nan_panel():
    """Columns with scattered NaN, NaN runs, an all-NaN column and a constant column."""
    rng = np.random.default_rng(11)
    x = rng.standard_normal((400, 12)) @ rng.standard_normal((12, 12))
    x[rng.random(x.shape) < 0.06] = nan
    x[50:120, 3] = nan
    x[300:390, 7] = nan
    x[:, 9] = nan
    x[:, 10] = 4.25
    return x


@pytest.mark.parametrize("f", FUNCS)
def test_agrees_with_pandas_and_the_definition_on_nan_panel(f, nan_panel):
    out = f(nan_panel)
    assert out.dtype == np.float64 and out.shape == (12, 12)
    ref = pd.DataFrame(nan_panel).corr().to_numpy()
    off = ~np.eye(12, dtype=bool)
    np.testing.assert_allclose(out[off], ref[off], rtol=0, atol=1e-12)
    np.testing.assert_allclose(out, reference(nan_panel), rtol=0, atol=1e-13)
    # All-NaN and constant columns: NaN row and column, 1.0 on the diagonal.
    for c in (9, 10):
        assert out[c, c] == 1.0
        assert np.isnan(np.delete(out[c], c)).all() and np.isnan(np.delete(out[:, c], c)).all()
    assert (out == out.T)[~np.isnan(out)].all()


@pytest.mark.parametrize("f", FUNCS)
def test_nan_free_matches_numpy_corrcoef(f):
    x = np.random.default_rng(2).standard_normal((3000, 9))  # > 1024 rows per pair
    x[:, 1] += 0.5 * x[:, 0]
    np.testing.assert_allclose(f(x), np.corrcoef(x, rowvar=False), rtol=0, atol=1e-13)


@pytest.mark.parametrize("f", FUNCS)
def test_long_pairs_with_nan_use_complete_rows(f):
    rng = np.random.default_rng(5)
    x = rng.standard_normal((2600, 4))
    x[:, 2] = x[:, 0] * 0.3 + rng.standard_normal(2600)
    x[rng.random(x.shape) < 0.1] = nan
    np.testing.assert_allclose(f(x), reference(x), rtol=0, atol=1e-13)


@pytest.mark.parametrize("f", FUNCS)
def test_same_bits_for_every_worker_count_and_layout(f, nan_panel):
    rng = np.random.default_rng(8)
    big = rng.standard_normal((1500, 30))
    big[rng.random(big.shape) < 0.03] = nan
    for data in (nan_panel, big):
        base = f(data)
        for w in (0, 1, 2, 64):
            assert f(data, max_workers=w).tobytes() == base.tobytes()
        assert f(np.asfortranarray(data)).tobytes() == base.tobytes()
        wide = np.zeros((data.shape[0] * 2, data.shape[1] * 3))
        wide[::2, ::3] = data
        assert f(wide[::2, ::3]).tobytes() == base.tobytes()
        assert f(data[::-1, ::-1]).tobytes() == f(np.ascontiguousarray(data[::-1, ::-1])).tobytes()


@pytest.mark.parametrize("f", FUNCS)
@pytest.mark.parametrize("method", ["Pearson", "spearman", "kendall", ""])
def test_other_methods_refused(f, method):
    with pytest.raises(ValueError) as e:
        f(np.ones((3, 2)), method)
    assert str(e.value) == "目前只支持'pearson'相关系数计算方法"


@pytest.mark.parametrize("f", FUNCS)
def test_none_means_the_defaults(f, nan_panel):
    base = f(nan_panel)
    for kw in ({"method": None}, {"min_periods": None}, {"max_workers": None}):
        assert f(nan_panel, **kw).tobytes() == base.tobytes()
    assert f(nan_panel, "pearson", 1, 10).tobytes() == base.tobytes()


@pytest.mark.parametrize("f", FUNCS)
def test_min_periods_against_row_count(f):
    x = np.random.default_rng(1).standard_normal((6, 3))
    np.testing.assert_allclose(f(x, min_periods=6), np.corrcoef(x, rowvar=False), rtol=0, atol=1e-14)
    with pytest.raises(ValueError) as e:
        f(x, min_periods=7)
    assert str(e.value) == "样本数量少于最小需求"


@pytest.mark.parametrize("f", FUNCS)
def test_min_periods_drops_short_pairs(f):
    x = np.array([[1.0, 2.0, 1.0], [2.0, nan, 3.0], [3.0, 5.0, 2.0], [4.0, nan, 7.0], [5.0, 1.0, nan]])
    out = f(x, min_periods=4)
    assert np.isnan(out[0, 1]) and np.isnan(out[1, 2])  # column 1 has 3 values
    np.testing.assert_allclose(out[0, 2], reference(x)[0, 2], rtol=0, atol=1e-15)
    np.testing.assert_allclose(f(x, min_periods=3), reference(x, 3), rtol=0, atol=1e-15)


@pytest.mark.parametrize("f", FUNCS)
def test_min_periods_zero_with_zero_and_one_common_rows(f):
    x = np.array([[1.0, nan, 5.0], [nan, 2.0, 6.0], [3.0, nan, nan]])
    out = f(x, min_periods=0)
    assert np.isnan(out[0, 1])  # no common row
    assert np.isnan(out[1, 2])  # one common row
    assert np.isnan(out[0, 2]) and np.isnan(out[2, 0])  # one common row as well
    np.testing.assert_array_equal(np.diag(out), [1.0, 1.0, 1.0])
    empty = f(np.empty((0, 3)), min_periods=0)
    assert np.isnan(empty[~np.eye(3, dtype=bool)]).all() and (np.diag(empty) == 1.0).all()


@pytest.mark.parametrize("f", FUNCS)
def test_tiny_shapes(f):
    assert f(np.empty((5, 0))).shape == (0, 0)
    np.testing.assert_array_equal(f(np.arange(5.0).reshape(5, 1)), [[1.0]])
    np.testing.assert_array_equal(f(np.full((5, 1), nan)), [[1.0]])
    one_row = f(np.array([[1.0, 2.0]]))  # a NaN-free pair of one row
    assert np.isnan(one_row[0, 1]) and one_row[0, 0] == 1.0


@pytest.mark.parametrize("f", FUNCS)
def test_infinite_values_count_as_present_and_give_nan(f):
    x = np.random.default_rng(4).standard_normal((20, 3))
    x[3, 0] = np.inf
    out = f(x, min_periods=20)  # the inf row still counts towards min_periods
    assert np.isnan(out[0, 1]) and np.isnan(out[0, 2])
    np.testing.assert_allclose(out[1, 2], np.corrcoef(x[:, 1], x[:, 2])[0, 1], rtol=0, atol=1e-14)


@pytest.mark.parametrize("f", FUNCS)
@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"data": np.ones((3, 2), dtype=np.float32)}, TypeError, "argument 'data'"),
        ({"data": np.ones(3)}, TypeError, "argument 'data'"),
        ({"method": 1}, TypeError, "argument 'method'"),
        ({"min_periods": 1.5}, TypeError, "argument 'min_periods'"),
        ({"min_periods": -1}, OverflowError, None),
        ({"max_workers": -2}, OverflowError, None),
        ({"max_workers": "4"}, TypeError, "argument 'max_workers'"),
    ],
)
def test_conversion_errors(f, kwargs, exc, text):
    args = {"data": np.ones((3, 2)), **kwargs}
    with pytest.raises(exc) as e:
        f(**args)
    if text:
        assert str(e.value).startswith(text)


@pytest.mark.parametrize("f", FUNCS)
def test_conversion_before_method_before_min_periods(f):
    with pytest.raises(TypeError):
        f(np.ones((3, 2)), "Pearson", "x")
    with pytest.raises(ValueError, match="pearson"):
        f(np.ones((3, 2)), "Pearson", 99)


@pytest.mark.parametrize("which", ["matrix", "matrix_v2", "rolling_mean"])
def test_failed_pool_build_is_runtime_error(which):
    t = pytest.importorskip("_zembra_testing")
    if t.pool_sizes()[0] < 2:
        pytest.skip("max_workers 1 builds no pool when the default pool has one thread")
    with pytest.raises(RuntimeError) as e:
        t.correlation_failing_pool(which, np.ones((4, 3)), 1, "Resource temporarily unavailable (os error 11)")
    assert str(e.value) == "创建线程池失败: Resource temporarily unavailable (os error 11)"
