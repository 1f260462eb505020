"""Ghost market-maker factor: bid-ask coupling of the log-volume changes over the last window."""
import inspect

import numpy as np
import pytest

import zembra

ghost = zembra.calculate_ghost_market_maker_factor_native
NAN = float("nan")
DOC = (
    "计算幽灵做市商因子（Ghost Market Maker's Regret）\n\n"
    "核心逻辑：强制割裂买卖两侧的联动，测量盘口僵硬度\n"
    "通过计算买卖盘口之间的\"量子纠缠程度\"来识别变盘信号\n\n"
    "参数:\n"
    "    bid_ask_volumes: 买卖盘量矩阵 (n_samples, 20)\n"
    + " " * 21 + "前10列为买方量(bid_vol1-10)，后10列为卖方量(ask_vol1-10)\n"
    "    window: 计算协方差的窗口大小\n\n"
    "返回:\n"
    "    因子值，衡量买卖盘口的量子纠缠程度"
)


def logdet(m):
    ev = np.linalg.eigvalsh(m)
    return float(np.log(ev[ev > 1e-10]).sum())


def ref_ghost(v, window):
    """The factor written from its definition with NumPy."""
    n = len(v)
    if n <= window:
        return 0.0
    d = np.diff(np.log(v + 1.0), axis=0)[n - 1 - window:]
    c = (d - d.mean(axis=0)).T @ (d - d.mean(axis=0)) / (window - 1)
    if (np.linalg.eigvalsh(c) <= 1e-10).any():
        c = c + 1e-8 * np.eye(20)
    g = np.zeros_like(c)
    g[:10, :10], g[10:, 10:] = c[:10, :10], c[10:, 10:]
    return logdet(g) - logdet(c)


def volumes(n, seed=0):
    rng = np.random.default_rng(seed)
    return rng.integers(100, 10_000, (n, 20)).astype(np.float64)


def test_docstring_and_signature():
    assert ghost.__doc__.startswith(DOC + "\n")
    assert list(inspect.signature(ghost).parameters) == ["bid_ask_volumes", "window"]


@pytest.mark.parametrize("cols", [19, 21])
@pytest.mark.parametrize("rows", [0, 30])
def test_column_count(cols, rows):
    with pytest.raises(ValueError) as e:
        ghost(np.ones((rows, cols)), 10)
    assert str(e.value) == f"输入数据必须是20列（10档买量+10档卖量），当前为{cols}列"


@pytest.mark.parametrize("v, window", [
    (np.zeros((0, 20)), 5),
    (volumes(10), 10),             # n = window: too little data
    (np.full((50, 20), 300.0), 20),  # W all zero: C = 0, regularised to 1e-8 I
    (volumes(50), 0),              # empty window: every entry 0
])
def test_zero_cases(v, window):
    assert ghost(v, window) == 0.0


def test_against_slogdet_and_reference():
    v = volumes(400, seed=3)
    for window in (40, 100, 399):
        d = np.diff(np.log1p(v), axis=0)[-window:]
        c = np.cov(d, rowvar=False)
        mi = np.linalg.slogdet(c[:10, :10])[1] + np.linalg.slogdet(c[10:, 10:])[1] - np.linalg.slogdet(c)[1]
        got = ghost(v, window)
        assert got == pytest.approx(mi, rel=1e-9, abs=1e-9)
        assert got == pytest.approx(ref_ghost(v, window), rel=1e-10, abs=1e-10)
    # n = 11 with window 10 uses all ten differences; earlier rows never matter. Ten differences
    # of 20 columns leave C singular: the regularised eigenvalues near 1e-8 carry fewer digits.
    w = v[:11].copy()
    assert ghost(w, 10) == pytest.approx(ref_ghost(w, 10), rel=1e-7)
    longer = np.vstack([np.full((5, 20), 7.0), w])
    assert ghost(longer, 10) == ghost(w, 10)


def test_copied_and_independent_sides():
    v = volumes(2000, seed=5)
    copied = v.copy()
    copied[:, 10:] = copied[:, :10]
    big = ghost(copied, 500)
    assert big > 50.0 and big == pytest.approx(ref_ghost(copied, 500), rel=1e-6)
    small = ghost(v, 1500)
    assert 0.0 <= small < 0.2


def test_strided_array_reads_in_place():
    v = volumes(300, seed=8)
    buf = np.zeros((300, 40))
    buf[:, ::2] = v
    assert ghost(buf[:, ::2], 120) == ghost(v, 120)
    assert ghost(np.asfortranarray(v), 120) == ghost(v, 120)
    assert ghost(v[::-1][::-1], 120) == ghost(v, 120)


@pytest.mark.parametrize("row, value", [(-1, NAN), (-3, np.inf), (-2, -1.0), (-2, -5.0)])
def test_non_finite_covariance_is_nan(row, value):
    v = volumes(100, seed=9)
    v[row, 4] = value
    assert np.isnan(ghost(v, 30))
    # Outside the last window + 1 rows it does not matter.
    w = volumes(100, seed=9)
    w[10, 4] = value
    assert ghost(w, 30) == ghost(volumes(100, seed=9), 30)


def test_window_one_is_nan():
    assert np.isnan(ghost(volumes(20), 1))


def test_argument_errors():
    v = volumes(20)
    with pytest.raises(OverflowError):
        ghost(v, -1)
    with pytest.raises(TypeError, match="argument 'window'"):
        ghost(v, 2.0)
    with pytest.raises(TypeError, match="argument 'bid_ask_volumes'"):
        ghost(v.astype(np.float32), 5)
    with pytest.raises(TypeError, match="argument 'bid_ask_volumes'"):
        ghost(v[:, 0], 5)
