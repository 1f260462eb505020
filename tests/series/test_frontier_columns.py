"""Column-wise correlation of two square matrices and distances to the efficient frontier."""
import numpy as np
import pandas as pd
import pytest
from scipy.optimize import minimize_scalar

import zembra

COLUMN_FUNCS = [zembra.column_correlation_fast, zembra.column_correlation_batch]


# ---------------------------------------------------------------- column correlation

@pytest.mark.parametrize("fn", COLUMN_FUNCS)
def test_column_correlation_against_pandas(fn):
    rng = np.random.default_rng(0)
    a = rng.normal(size=(50, 50))
    b = 0.5 * a + rng.normal(size=(50, 50))
    a[rng.random(a.shape) < 0.1] = np.nan
    b[rng.random(b.shape) < 0.1] = np.nan
    ref = pd.DataFrame(a).corrwith(pd.DataFrame(b), axis=0).to_numpy()
    np.testing.assert_allclose(fn(a, b), ref, rtol=1e-12, atol=1e-14)


def test_fast_equals_batch_and_views():
    rng = np.random.default_rng(1)
    a = rng.normal(size=(13, 13))
    b = rng.normal(size=(13, 13)) + a
    a[3, 5] = np.nan
    fast = zembra.column_correlation_fast(a, b)
    np.testing.assert_array_equal(fast, zembra.column_correlation_batch(a, b))
    np.testing.assert_array_equal(zembra.column_correlation_fast(np.asfortranarray(a), b), fast)
    at, bt = a.T.copy(), b.T.copy()
    np.testing.assert_array_equal(zembra.column_correlation_batch(at.T, bt.T), fast)
    big_a, big_b = np.zeros((26, 39)), np.zeros((26, 39))
    big_a[::2, ::3], big_b[::2, ::3] = a, b
    np.testing.assert_array_equal(zembra.column_correlation_fast(big_a[::2, ::3], big_b[::2, ::3]), fast)
    np.testing.assert_array_equal(zembra.column_correlation_fast(a[:, ::-1], b[:, ::-1]), fast[::-1])
    ra, rb = a[::-1, ::-1], b[::-1, ::-1]
    np.testing.assert_array_equal(zembra.column_correlation_batch(ra, rb),
                                  zembra.column_correlation_fast(ra.copy(), rb.copy()))


def test_column_correlation_edges():
    for fn in COLUMN_FUNCS:
        assert fn(np.zeros((0, 0)), np.zeros((0, 0))).shape == (0,)
        assert np.isnan(fn(np.ones((1, 1)), np.ones((1, 1)))).all()
    x = np.array([[1.0, 1.0, np.nan, 1.0], [2.0, 1.0, np.nan, 2.0], [3.0, 1.0, 1.0, np.inf], [4.0, 1.0, np.nan, 4.0]])
    r = zembra.column_correlation_fast(x, x.copy())
    assert r[0] == pytest.approx(1.0) and np.isnan(r[1:]).all()  # constant, one valid pair, an infinity
    neg = zembra.column_correlation_fast(x, -x)
    assert neg[0] == pytest.approx(-1.0)
    rng = np.random.default_rng(2)
    y = rng.normal(size=(30, 30)) * 1e-3 + 5.0
    r = zembra.column_correlation_batch(y, y)
    assert (np.abs(r) <= 1.0).all()


def test_column_correlation_messages():
    with pytest.raises(ValueError, match=r"^输入数组形状必须相同，got \[3, 3\] and \[4, 4\]$"):
        zembra.column_correlation_fast(np.zeros((3, 3)), np.zeros((4, 4)))
    with pytest.raises(ValueError, match=r"^输入数组必须是n×n的二维数组，got shape \[3, 4\]$"):
        zembra.column_correlation_batch(np.zeros((3, 4)), np.zeros((3, 4)))
    with pytest.raises(TypeError, match="argument 'array2'"):
        zembra.column_correlation_fast(np.zeros((2, 2)), np.zeros(4))


# ---------------------------------------------------------------- frontier distances

def reference_distances(r, g, ddof=1, ridge=1e-6):
    """Frontier from NumPy and each distance by a direct minimisation along the frontier."""
    x = r[: len(r) // g * g].reshape(-1, g)
    mu = x.mean(axis=1)
    s = np.atleast_2d(np.cov(x, ddof=ddof))
    scale = np.mean(np.diag(s))
    rho = max(ridge, ridge * scale) if ridge > 0 else 0.0
    sig = s + rho * np.eye(len(mu))
    inv = np.linalg.inv(sig)
    one = np.ones(len(mu))
    a, b, c = one @ inv @ one, one @ inv @ mu, mu @ inv @ mu
    d = a * c - b * b
    sd = np.sqrt(np.diag(sig))
    out = []
    for m_i, s_i in zip(mu, sd):
        f = lambda p: (np.sqrt((a * p * p - 2 * b * p + c) / d) - s_i) ** 2 + (p - m_i) ** 2
        span = 10 * (np.abs(mu).max() + sd.max())
        grid = np.linspace(-span, span, 40001)
        k = int(np.argmin(f(grid)))
        res = minimize_scalar(f, bracket=(grid[k - 1], grid[k], grid[k + 1]), tol=1e-15)
        out.append(np.sqrt(res.fun))
    return np.array(out)


@pytest.mark.parametrize("g, ddof, ridge", [(100, 1, 1e-6), (48, 1, 1e-8), (240, 0, 0.0), (20, 1, 1e-4)])
def test_distances_match_independent_minimisation(g, ddof, ridge):
    rng = np.random.default_rng(g)
    r = rng.normal(0.0, 1e-3, 4800) + rng.normal(0, 2e-4, 4800 // g).repeat(g)
    ts, d = zembra.distances_to_frontier(r, g, ddof=ddof, ridge=ridge)
    np.testing.assert_array_equal(ts, np.arange(4800 // g))
    np.testing.assert_allclose(d, reference_distances(r, g, ddof, ridge), rtol=1e-7)


@pytest.mark.parametrize("n, g, ddof, ridge", [(1500, 3, 1, 1e-6), (1500, 3, 0, 1e-10), (2400, 4, 1, 1e-4),
                                           (4800, 20, 1, 1e-6), (4800, 48, 1, 1e-8), (700, 7, 1, 1e-12)])
def test_low_rank_factor_agrees_with_dense_factor(n, g, ddof, ridge):
    # With fewer positions than blocks the factor comes from the blocks' g-column form; it is the
    # same Cholesky factor up to rounding; the distances agree with the dense road as closely as
    # either agrees with the independent minimisation (the quartic's roots amplify rounding).
    T = pytest.importorskip("_zembra_testing")
    rng = np.random.default_rng(n + g)
    r = rng.normal(0.0, 1e-3, n) + rng.normal(0, 2e-4, n // g).repeat(g)
    low, dense = T.frontier_roads(r, g, ddof, ridge, True), T.frontier_roads(r, g, ddof, ridge, False)
    np.testing.assert_allclose(low, dense, rtol=1e-7)
    np.testing.assert_array_equal(low, zembra.distances_to_frontier(r, g, ddof=ddof, ridge=ridge)[1])


def test_low_rank_factor_matches_independent_minimisation():
    rng = np.random.default_rng(11)
    r = rng.normal(0.0, 1e-3, 900)
    np.testing.assert_allclose(zembra.distances_to_frontier(r, 3)[1], reference_distances(r, 3), rtol=1e-7)


def test_block_stamps_and_dropped_tail():
    rng = np.random.default_rng(3)
    r = rng.normal(size=130)
    stamps = np.arange(100, 230, dtype=np.int64)
    ts, d = zembra.distances_to_frontier(r, 20, timestamps=stamps)
    np.testing.assert_array_equal(ts, [100, 120, 140, 160, 180, 200])
    assert ts.dtype == np.int64 and d.shape == (6,)
    r[125] = np.nan  # in the dropped tail: never examined
    np.testing.assert_array_equal(zembra.distances_to_frontier(r, 20, timestamps=stamps)[1], d)
    ts, _ = zembra.distances_to_frontier(r[:10] if False else rng.normal(size=10), 3)
    np.testing.assert_array_equal(ts, [0, 1, 2])


def test_ridge_zero_retries_on_singular_covariance():
    rng = np.random.default_rng(4)
    r = rng.normal(size=60)  # m = 12 blocks of 5 values: S has rank 4
    _, d = zembra.distances_to_frontier(r, 5, ridge=0.0)
    assert np.isfinite(d).all()


@pytest.mark.parametrize(
    "r, g, kw, message",
    [
        (np.ones(5), 0, {}, "输入参数错误: group_size必须大于0"),
        (np.ones(0), 0, {}, "输入参数错误: group_size必须大于0"),
        (np.ones(0), 3, {}, "输入参数错误: 输入序列不能为空"),
        (np.ones(6), 3, {"timestamps": np.arange(5)}, "输入参数错误: 时间戳长度5与输入序列长度6不一致"),
        (np.ones(10), 3, {"drop_last": False}, "输入参数错误: 输入长度10不能被group_size=3整除"),
        (np.ones(4), 5, {"drop_last": False}, "输入参数错误: 输入长度4不能被group_size=5整除"),
        (np.ones(4), 5, {}, "输入参数错误: 分块后没有完整的数据块"),
        (np.array([np.nan, 1, np.inf, 2, 3, np.nan, 0.0]), 3, {"ddof": 5},
         "输入参数错误: 聚合数据中包含3个非有限值(NaN/Inf)，请先清理或填补输入序列"),
        (np.arange(9.0), 3, {"ddof": 3}, "输入参数错误: 块大小3必须大于自由度调整3"),
        (np.tile([1e6, -1e6, 3e6, -2e6], 3), 4, {"ridge": 0.0},
         "线性代数计算失败: 协方差矩阵不是正定的，即使在岭化系数增大到0.000009999999999999997后仍然失败，建议检查输入数据或增大ridge参数"),
        (np.array([1.0, -1.0, 2.0, -2.0]), 4, {}, "数值计算错误: Δ <= 0 (Δ = 0)，数据可能病态，建议增大ridge"),
    ],
)
def test_frontier_errors(r, g, kw, message):
    if "timestamps" in kw:
        kw = {**kw, "timestamps": kw["timestamps"].astype(np.int64)}
    with pytest.raises(ValueError) as info:
        zembra.distances_to_frontier(r, g, **kw)
    assert str(info.value) == message


def test_frontier_argument_conversion():
    r = np.ones(6)
    for name, value in [("drop_last", 1), ("drop_last", None), ("ddof", None), ("ridge", None), ("group_size", 2.0)]:
        kw = {"group_size": 3, name: value}
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            zembra.distances_to_frontier(r, **kw)
    for kw in ({"group_size": -1}, {"group_size": 3, "ddof": -1}):
        with pytest.raises(OverflowError):
            zembra.distances_to_frontier(r, **kw)
    ts, _ = zembra.distances_to_frontier(np.random.default_rng(0).normal(size=6), 3, timestamps=None)
    np.testing.assert_array_equal(ts, [0, 1])
