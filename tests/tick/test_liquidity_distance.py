"""Liquidity distance factors and their windowed moment distances."""
import math

import numpy as np
import pytest

import zembra

FN = zembra.illusion_liquidity_distance_factors
GROUPS = ["cum_T", "cum_F", "rol_T", "rol_F"]


def expected_names():
    out = []
    for prefix in ("", "log_"):
        for g in GROUPS:
            out += [f"{prefix}factor_{g}_m2", f"{prefix}full_{g}_m2", f"{prefix}factor_{g}_m3", f"{prefix}full_{g}_m3"]
    return out


def day(n, seed=0):
    rng = np.random.default_rng(seed)
    price = 10 * np.exp(np.cumsum(rng.normal(0, 1e-3, n)))
    volume = rng.integers(1, 100, n) * 100.0
    turnover = price * volume
    ts = np.cumsum(rng.integers(0, 3_000_000_000, n)).astype(np.int64)
    return price, volume, turnover, ts


def distances(d, a):
    det = np.linalg.det(a)
    det = a[0, 0] * (a[1, 1] * a[2, 2] - a[1, 2] * a[2, 1]) - a[0, 1] * (a[1, 0] * a[2, 2] - a[1, 2] * a[2, 0]) + \
        a[0, 2] * (a[1, 0] * a[2, 1] - a[1, 1] * a[2, 0])
    b = np.linalg.inv(a) if abs(det) >= 1e-15 else np.diag(1 / (np.diag(a) + 1e-15))
    q = d @ b @ d
    full = math.sqrt(q) if q >= 0 else math.nan
    factor = full - math.sqrt((d * d / (np.diag(a) + 1e-15)).sum())
    return factor, full


def skew_matrix(c, k, delta):
    a = c.copy()
    a[np.diag_indices(3)] += delta
    for r, s in [(0, 1), (0, 2), (1, 0), (1, 2), (2, 0), (2, 1)]:
        a[r, s] = c[r, s] * (1 + 0.5 * k[r, r, s])
    return a


def ref_engine(p, w, standardised):
    """Per-window recomputation with NumPy (no prefix sums)."""
    p = np.asarray(p)
    N = len(p)
    if N < w:
        return [], []
    cov = lambda x: np.cov(x.T, bias=True).reshape(3, 3)
    n = N - w
    pts = p
    if standardised:
        u = np.array([(p[i + w] - p[i:i + w].mean(0)) / np.sqrt(np.diag(cov(p[i:i + w])) + 1e-8) for i in range(n)])
        pts = u.reshape(-1, 3)
        n = len(pts) - w
        if n < 0:
            return [], []
    m2, e, covs = [], [], []
    for i in range(n):
        win = pts[i:i + w]
        c = cov(win) + (1e-8 * np.eye(3) if standardised else 0)
        covs.append(c)
        d = pts[i + w] - win.mean(0)
        e.append(d)
        m2.append(distances(d, c if standardised else c + 1e-8 * np.eye(3)))
    m3 = []
    e = np.array(e).reshape(-1, 3)
    for j in range(n - w if w < n else 0):
        k = np.einsum("ia,ib,ic->abc", e[j:j + w], e[j:j + w], e[j:j + w]) / w
        m3.append(distances(e[j + w], skew_matrix(covs[j + w], k, 1e-8)))
    return m2, m3


def test_names_shape_and_counts():
    price, volume, turnover, ts = day(1000)
    names, m = FN(price, volume, turnover, ts, 50)
    assert names == expected_names() and m.shape == (849, 32)
    for args in [(price[:2], volume[:2], turnover[:2], ts[:2], 5), (price, volume, turnover, ts, 0),
                 (price[:100], volume[:100], turnover[:100], ts[:100], 40)]:
        names, m = FN(*args)
        assert names == expected_names() and m.shape == (0, 32)


@pytest.mark.parametrize("group, w", [(0, 10), (1, 10), (2, 7), (3, 12)])
def test_groups_against_per_window_reference(group, w):
    price, volume, turnover, ts = day(200, seed=group)
    _, m = FN(price, volume, turnover, ts, w)
    n = len(price)
    ref_price = []
    for k in range(n):
        if group < 2:
            sv, st = volume[:k].sum(), turnover[:k].sum()
        else:
            lo = max(0, k - w)
            sv, st = volume[lo:k].sum(), turnover[lo:k].sum()
        ref_price.append(st / sv if k > 0 and sv > 0 else math.nan)
    dev = np.log(price / np.array(ref_price))
    gaps = np.maximum(np.diff(ts, prepend=ts[0]) / 1e9, 1e-9)
    gaps[0] = 1e-9
    keep = np.isfinite(dev)
    pts = np.column_stack([dev, np.log(volume), np.log(gaps)])[keep]
    m2, m3 = ref_engine(pts, w, group in (0, 2))
    R = len(m)
    c = 4 * group
    np.testing.assert_allclose(m[:, c], [f for f, _ in m2[len(m2) - R:]], rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(m[:, c + 1], [f for _, f in m2[len(m2) - R:]], rtol=1e-8)
    np.testing.assert_allclose(m[:, c + 3], [f for _, f in m3[len(m3) - R:]], rtol=1e-8)
    np.testing.assert_allclose(m[:, 16 + c + 1], np.log(m[:, c + 1] + 1e-8), rtol=1e-12)


def test_equal_timestamps_zero_volume_and_bad_price():
    price, volume, turnover, ts = day(300, seed=5)
    ts[100:110] = ts[100]  # equal stamps: gap 1e-9 s, kept
    base = FN(price, volume, turnover, ts, 20)[1]
    volume2 = volume.copy()
    volume2[150] = 0.0  # dropped from every group
    price2 = price.copy()
    price2[160] = -1.0  # non-positive price: NaN deviations, dropped
    m = FN(price2, volume2, turnover, ts, 20)[1]
    assert base.shape[0] == 300 - 1 - 60 and m.shape[0] == base.shape[0] - 2


def test_errors():
    price, volume, turnover, ts = day(10)
    for n in (0, 1):
        with pytest.raises(ValueError) as info:
            FN(price[:n], volume[:n], turnover[:n], ts[:n], 3)
        assert str(info.value) == f"数据量不足: 需要≥2条数据, 当前只有{n}条"
    with pytest.raises(ValueError, match="^turnover 的长度"):
        FN(price, volume, turnover[:5], ts, 3)
    for i in range(4):
        args = [price, volume, turnover, ts]
        big = np.zeros(20, dtype=args[i].dtype)
        args[i] = big[::2]
        with pytest.raises(TypeError, match="^The given array is not contiguous$"):
            FN(*args, 3)
    with pytest.raises(OverflowError):
        FN(price, volume, turnover, ts, -1)
    with pytest.raises(TypeError, match="argument 'timestamps_ns'"):
        FN(price, volume, turnover, ts.astype(float), 3)


def test_engine_edges_through_constant_and_diagonal_windows():
    # A constant raw window: C = 0, the diagonal fallback applies and factor is exactly 0.
    n = 40
    price = np.full(n, 10.0)
    volume = np.full(n, 1.0)  # every coordinate exactly 0: the prefix sums stay exact
    turnover = price * volume
    ts = np.arange(n, dtype=np.int64) * 1_000_000_000
    _, m = FN(price, volume, turnover, ts, 5)
    assert (m[:, 4] == 0).all() and (m[:, 20] == math.log(1e-8)).all() and (m[:, 5] == 0).all()


# ---------------------------------------------------------------- the engine, through the test extension

def engine(p, w, standardised):
    import _zembra_testing
    p = np.asarray(p, dtype=float).reshape(-1, 3)
    return _zembra_testing.moment_distances_probe(p[:, 0].copy(), p[:, 1].copy(), p[:, 2].copy(), w, standardised)


@pytest.mark.parametrize("standardised", [False, True])
def test_engine_lengths(standardised):
    rng = np.random.default_rng(1)
    w = 6
    for N in (w, 2 * w + 1, 3 * w + 4):
        out = engine(rng.normal(size=(N, 3)), w, standardised)
        m2 = max(N - (2 if standardised else 1) * w, 0)
        m3 = max(N - (3 if standardised else 2) * w, 0)
        assert [len(v) for v in out] == [m2, m2, m3, m3, m2, m2, m3, m3]
    out = engine(rng.normal(size=(9, 3)), 0, standardised)
    assert all(len(v) == 9 and np.isnan(v).all() for v in out)


def test_engine_against_reference_and_fallbacks():
    rng = np.random.default_rng(2)
    p = rng.normal(size=(60, 3)) * [1e-3, 1.0, 2.0]
    out = engine(p, 8, False)
    m2, m3 = ref_engine(p, 8, False)
    np.testing.assert_allclose(out[1], [f for _, f in m2], rtol=1e-8)
    np.testing.assert_allclose(out[3], [f for _, f in m3], rtol=1e-8)
    # a constant window: diagonal fallback, factor exactly 0
    const = engine(np.zeros((12, 3)) + [0.0, 0.0, 0.0], 4, False)
    assert (const[0] == 0).all() and (const[4] == math.log(1e-8)).all()
    # a diagonal A with |det| >= 1e-15: factor is tiny but not forced to 0
    # (every window of four is one full period of orthogonal, zero-mean columns)
    q = np.column_stack([np.tile([1.0, -1.0, 1.0, -1.0], 10), np.tile([1.0, 1.0, -1.0, -1.0], 10),
                         np.tile([1.0, -1.0, -1.0, 1.0], 10)])
    diag = engine(q, 4, False)
    assert np.abs(diag[0]).max() < 1e-12 and (diag[1] > 0).all()
