"""local_correlation against a slow transliteration of its definition."""
import math

import numpy as np
import pytest

import zembra

NAMES = [
    "向后corr最大处间隔行数",
    "向后corr最大处间隔volume总和",
    "向后corr最小处间隔行数",
    "向后corr最小处间隔volume总和",
    "向后与corr最大处之间的corr最小处间隔行数",
    "向后与corr最大处之间的corr最小处间隔volume总和",
    "向前corr最大处间隔行数",
    "向前corr最大处间隔volume总和",
    "向前corr最小处间隔行数",
    "向前corr最小处间隔volume总和",
    "向前与corr最大处之间的corr最小处间隔行数",
    "向前与corr最大处之间的corr最小处间隔volume总和",
]
EPS = 2.220446049250313e-16


def slow_local_correlation(prices, volumes, w):
    p = [float(v) for v in prices]
    vol = [float(v) for v in volumes]
    n = len(p)
    out = [[math.nan] * 12 for _ in range(n)]
    win = {}
    for e in range(w - 1, n):
        x = p[e - w + 1:e + 1]
        if any(math.isnan(v) for v in x):
            continue
        s = 0.0
        for v in x:
            s += v
        mean = s / w
        ss = 0.0
        for v in x:
            ss += (v - mean) * (v - mean)
        dev = math.sqrt(ss / w)
        if dev > EPS:
            win[e] = (x, s, dev)

    def c(a, j):
        x, sx, dx = win[a]
        y, sy, dy = win[j]
        sxy = 0.0
        for u, v in zip(x, y):
            sxy += u * v
        return (w * sxy - sx * sy) / (w * dx * dy)

    def vsum(lo, hi):  # volumes[lo] + ... + volumes[hi]
        s = 0.0
        for i in range(lo, hi + 1):
            s += vol[i]
        return s

    def search(a, js):
        jmax = jmin = None
        bmax, bmin = -math.inf, math.inf
        for j in js:
            if j not in win:
                continue
            v = c(a, j)
            if v > bmax:
                bmax, jmax = v, j
            if v < bmin:
                bmin, jmin = v, j
        return jmax, jmin

    def first_min(a, js):
        jb, best = None, math.inf
        for j in js:
            if j in win and c(a, j) < best:
                best, jb = c(a, j), j
        return jb

    for a in range(w, n):
        if a not in win:
            continue
        row = out[a]
        if a + w <= n - 1:
            jmax, jmin = search(a, range(a + w, n))
            if jmax is not None:
                row[0:4] = [jmax - a, vsum(a + 1, jmax), jmin - a, vsum(a + 1, jmin)]
                jb = first_min(a, range(a + w, jmax - w + 1)) if jmax - a >= 2 * w else None
                row[4:6] = [0.0, math.nan] if jb is None else [jb - a, vsum(a + 1, jb)]
        jmax, jmin = search(a, range(a - w, -1, -1))
        if jmax is not None:
            row[6:10] = [a - jmax, vsum(jmax, a - 1), a - jmin, vsum(jmin, a - 1)]
            jb = first_min(a, range(jmax + w, a - w + 1)) if a - jmax >= 2 * w else None
            row[10:12] = [0.0, math.nan] if jb is None else [a - jb, vsum(jb, a - 1)]
    return np.array(out, dtype=float).reshape(n, 12)


def assert_matches(got, want):
    assert got.shape == want.shape
    assert np.array_equal(np.isnan(got), np.isnan(want))
    counts = [0, 2, 4, 6, 8, 10]
    sums = [1, 3, 5, 7, 9, 11]
    np.testing.assert_array_equal(got[:, counts], want[:, counts])
    np.testing.assert_allclose(got[:, sums], want[:, sums], rtol=1e-12, atol=1e-9)


@pytest.fixture
def series():
    rng = np.random.default_rng(20240611)
    prices = 10.0 + np.cumsum(rng.normal(0.0, 0.05, 300))
    prices[137] = np.nan
    volumes = rng.integers(100, 5000, 300).astype(float)
    return prices, volumes


def test_matches_slow_definition(series):
    prices, volumes = series
    mat, names = zembra.local_correlation(prices, volumes, 8)
    assert names == NAMES
    assert mat.dtype == np.float64 and mat.flags.writeable
    want = slow_local_correlation(prices, volumes, 8)
    assert_matches(mat, want)
    # the NaN price makes rows 137..144 unusable; rows below w stay NaN
    assert np.isnan(mat[137:145]).all() and np.isnan(mat[:8]).all()
    assert not np.isnan(mat[8, :4]).any()


def test_strided_inputs_read_in_logical_order(series):
    prices, volumes = series
    p2 = np.repeat(prices[::-1], 2)[::-2]  # reversed, stride -2 view of the same values
    v2 = np.repeat(volumes[::-1], 2)[::-2]
    assert np.array_equal(p2, prices, equal_nan=True)
    a, _ = zembra.local_correlation(p2, v2, 8)
    b, _ = zembra.local_correlation(np.ascontiguousarray(prices), np.ascontiguousarray(volumes), 8)
    assert np.array_equal(a, b, equal_nan=True)


@pytest.mark.parametrize("seed,w,n", [(1, 1, 40), (2, 3, 61), (3, 5, 25), (4, 2, 130)])
def test_small_cases(seed, w, n):
    rng = np.random.default_rng(seed)
    # coarse prices give ties and constant stretches
    prices = np.round(rng.normal(0, 1, n).cumsum(), 0)
    prices[n // 3:n // 3 + w + 2] = 4.0
    volumes = rng.random(n)
    volumes[n // 2] = np.nan
    mat, _ = zembra.local_correlation(prices, volumes, w)
    assert_matches(mat, slow_local_correlation(prices, volumes, w))


def test_window_larger_than_series_and_empty():
    mat, names = zembra.local_correlation(np.arange(5.0), np.ones(5), 6)
    assert mat.shape == (5, 12) and np.isnan(mat).all()
    assert names == NAMES
    mat, names = zembra.local_correlation(np.empty(0), np.empty(0), 3)
    assert mat.shape == (0, 12) and names == NAMES


def test_between_search_gives_zero_and_nan_when_too_close():
    # n = 3w: every later candidate of row w lies within 2w rows of it
    rng = np.random.default_rng(7)
    w = 4
    prices = rng.normal(0, 1, 3 * w)
    mat, _ = zembra.local_correlation(prices, np.ones(3 * w), w)
    row = mat[w]
    assert not np.isnan(row[:4]).any()
    assert row[4] == 0.0 and np.isnan(row[5])


def test_ties_go_to_the_nearest_window():
    # period-3 prices: the windows 3 rows apart are identical, so their correlations are equal
    prices = np.tile([1.0, 2.0, 4.0], 12)
    volumes = np.arange(36.0)
    mat, _ = zembra.local_correlation(prices, volumes, 3)
    assert_matches(mat, slow_local_correlation(prices, volumes, 3))
    a = 10
    assert mat[a, 0] == 3 and mat[a, 1] == 11 + 12 + 13
    assert mat[a, 6] == 3 and mat[a, 7] == 7 + 8 + 9


def test_errors():
    with pytest.raises(ValueError, match="^价格序列和成交量序列长度必须相同$"):
        zembra.local_correlation(np.ones(5), np.ones(4), 0)  # length checked before the window
    with pytest.raises(ValueError, match="^窗口大小必须大于0$"):
        zembra.local_correlation(np.ones(5), np.ones(5), 0)
    with pytest.raises(OverflowError):
        zembra.local_correlation(np.ones(5), np.ones(5), -1)
    with pytest.raises(TypeError, match="^argument 'volumes': "):
        zembra.local_correlation(np.ones(5), [1.0] * 5, 2)
    with pytest.raises(TypeError, match="^argument 'prices': "):
        zembra.local_correlation(np.ones(5, dtype=np.float32), np.ones(5), 2)


def test_huge_window_is_all_nan():
    mat, _ = zembra.local_correlation(np.arange(10.0), np.ones(10), 2**64 - 1)
    assert mat.shape == (10, 12) and np.isnan(mat).all()
