"""k-nearest-neighbour (KSG) mutual information of two series and row by row over two matrices."""
import inspect
import math

import numpy as np
import pytest

import zembra

NAN = float("nan")
SERIES = [zembra.mutual_information_knn, zembra.mutual_information_knn_chebyshev]
ROWWISE = [
    zembra.mutual_information_2d_knn,
    zembra.mutual_information_2d_knn_chebyshev,
    zembra.mutual_information_2d_knn_fixed,
    zembra.mutual_information_2d_knn_final,
]
IDENTICAL_TEN = -1.3412771709213736


# ---------------------------------------------------------------------------------------------
# Slow transliteration: brute-force neighbours and the estimators' digamma approximation
# ---------------------------------------------------------------------------------------------

def D(m):
    if m == 0:
        return 0.0
    s = 0.0
    if m <= 7:
        for j in range(m, 8):
            s -= 1.0 / j
        t = 8.0
    else:
        t = float(m)
    return s + ((math.log(t - 0.5) - 0.5 / t) + ((1.0 / t) * (1.0 / t)) * 0.08333333333333333)


def joint_distances(x, y, i, metric):
    dx, dy = x - x[i], y - y[i]
    if metric == "euclid":
        ss = dx * dx + dy * dy
        return np.sqrt(ss[ss > 0.0])
    d = np.maximum(np.abs(dx), np.abs(dy))
    return d[d > 0.0]


def kth_or_largest(pos, k):
    """The k-th smallest positive distance, the largest one when fewer than k, None when none."""
    if len(pos) == 0:
        return None
    pos = np.sort(pos)
    return pos[min(k, len(pos)) - 1]


def closed_count(sorted_v, lo, hi):
    return int(np.searchsorted(sorted_v, hi, "right") - np.searchsorted(sorted_v, lo, "left"))


def ref_series_euclid(x, y, k):
    n = len(x)
    if n == 0:
        return 0.0
    if not (np.isfinite(x).all() and np.isfinite(y).all()):
        return NAN
    sx, sy = np.sort(x), np.sort(y)
    s = 0.0
    for i in range(n):
        d = kth_or_largest(joint_distances(x, y, i, "euclid"), k)
        e = max(0.0 if d is None else d, 1e-10)
        nx = closed_count(sx, x[i] - e, x[i] + e)
        ny = closed_count(sy, y[i] - e, y[i] + e)
        s += ((D(n) + D(k)) - D(nx)) - D(ny)
    return s / n


def ref_series_chebyshev(x, y, k):
    n = len(x)
    if n == 0:
        return 0.0
    if not (np.isfinite(x).all() and np.isfinite(y).all()):
        return NAN
    s = 0.0
    idx = np.arange(n)
    for i in range(n):
        pos = joint_distances(x, y, i, "cheb")
        if len(pos) >= k:
            e = np.sort(pos)[k - 1]
        else:
            others = idx != i
            e = np.sort(np.maximum(np.abs(x[others] - x[i]), np.abs(y[others] - y[i])))[k - 1]
        e = max(e, 1e-10)
        others = idx != i
        nx = int(np.sum(np.abs(x[i] - x[others]) < e))
        ny = int(np.sum(np.abs(y[i] - y[others]) < e))
        s += ((D(n) + D(k)) - D(nx + 1)) - D(ny + 1)
    return s / n


def ref_row(xr, yr, k, variant):
    if len(xr) == 0 or len(xr) != len(yr):
        return NAN
    ok = np.isfinite(xr) & np.isfinite(yr)
    x, y = xr[ok], yr[ok]
    q = len(x)
    if q <= k:
        return NAN
    metric = "euclid" if variant == 0 else "cheb"
    sx, sy = np.sort(x), np.sort(y)
    s = 0.0
    for i in range(q):
        d = kth_or_largest(joint_distances(x, y, i, metric), k)
        if d is None:
            e = 1e-10
            h = e if variant >= 2 else e - 1e-12
        elif variant >= 2:
            e = max(d - 1e-12, 1e-10)
            h = e
        else:
            e = max(d, 1e-10)
            h = e - 1e-12
        nx = closed_count(sx, x[i] - h, x[i] + h)
        ny = closed_count(sy, y[i] - h, y[i] + h)
        s += ((D(k) + D(q)) - D(nx)) - D(ny)
    mean = s / q
    return max(mean, 0.0) if variant == 3 else mean


def ref_rows(a, b, k, variant):
    if a.shape[1] == 0 or a.shape[1] != b.shape[1]:
        return np.full(a.shape[0], NAN)
    return np.array([ref_row(a[r], b[r], k, variant) for r in range(a.shape[0])])


def same_bits(a, b):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    return a.shape == b.shape and np.array_equal(a.view(np.int64), b.view(np.int64))


# ---------------------------------------------------------------------------------------------
# Data
# ---------------------------------------------------------------------------------------------

def correlated(n, rho, seed, grid=None):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    y = rho * x + math.sqrt(1 - rho * rho) * rng.normal(size=n)
    if grid is not None:  # prices on a tick grid: many exact duplicates
        x = np.round(x / grid) * grid
        y = np.round(y / grid) * grid
    return x, y


def clustered(n, seed):
    # Half the samples on a few locations, so some samples see fewer than k positive distances.
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    y = rng.normal(size=n)
    x[: n // 2] = 1.0
    y[: n // 2] = 2.0
    x[n // 2 : n // 2 + 3] = 1.0
    return x, y


# ---------------------------------------------------------------------------------------------
# approx_digamma through the estimators' closed form
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("m,value", [(1, -0.6391520389815446), (3, 0.8608479610184552), (8, 1.953705103875598),
                                     (10, 2.202125131939829), (100, 4.595165977497881)])
def test_digamma_reference_values(m, value):
    assert D(m) == value


@pytest.mark.parametrize("fn", SERIES)
def test_ten_identical_samples(fn):
    x = np.full(10, 0.25)
    assert fn(x, x.copy(), 3) == IDENTICAL_TEN
    term = ((D(10) + D(3)) - D(10)) - D(10)
    s = 0.0
    for _ in range(10):
        s += term
    assert s / 10 == IDENTICAL_TEN


@pytest.mark.parametrize("fn", ROWWISE)
def test_ten_identical_pairs_in_a_row(fn):
    a = np.vstack([np.full(10, 3.0), np.arange(10.0)])
    b = np.vstack([np.full(10, -1.0), np.arange(10.0) ** 2])
    out = fn(a, b, 3)
    assert out[0] == (0.0 if fn is zembra.mutual_information_2d_knn_final else IDENTICAL_TEN)


# ---------------------------------------------------------------------------------------------
# Bit-for-bit agreement with the transliteration
# ---------------------------------------------------------------------------------------------

SERIES_DATA = {
    "gaussian": lambda: correlated(300, 0.6, 1),
    "grid": lambda: correlated(300, 0.5, 2, grid=0.1),
    "coarse_grid": lambda: correlated(200, 0.3, 3, grid=0.5),
    "clustered": lambda: clustered(60, 4),
    "crowded": lambda: (np.array([0.0] * 8 + [1.0, 3.0]), np.array([0.0] * 8 + [2.0, -1.0])),
    "tiny": lambda: (np.array([0.0, 1.0, 1.0, 2.0]), np.array([1.0, 1.0, 1.0, -1.0])),
    "signed_zero": lambda: (np.array([0.0, -0.0, 0.0, 1.0, -1.0, 0.5]), np.array([-0.0, 0.0, 1.0, 1.0, 0.0, 0.5])),
}


@pytest.mark.parametrize("data", sorted(SERIES_DATA))
@pytest.mark.parametrize("k", [1, 3, 5])
def test_series_match_transliteration(data, k):
    x, y = SERIES_DATA[data]()
    if k >= len(x):
        k = len(x) - 1
    assert same_bits(zembra.mutual_information_knn(x, y, k), ref_series_euclid(x, y, k))
    assert same_bits(zembra.mutual_information_knn_chebyshev(x, y, k), ref_series_chebyshev(x, y, k))


def panel(rows, cols, seed, nan_frac=0.0, grid=None):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=(rows, cols))
    b = 0.7 * a + rng.normal(size=(rows, cols))
    if grid is not None:
        a, b = np.round(a / grid) * grid, np.round(b / grid) * grid
    if nan_frac:
        a[rng.random(a.shape) < nan_frac] = np.nan
        b[rng.random(b.shape) < nan_frac / 2] = np.inf
    return a, b


@pytest.mark.parametrize("variant", range(4))
@pytest.mark.parametrize("k", [1, 3, 4])
def test_rowwise_match_transliteration(variant, k):
    fn = ROWWISE[variant]
    a, b = panel(6, 60, 10 + k, nan_frac=0.1)
    ga, gb = panel(4, 60, 20 + k, nan_frac=0.05, grid=0.25)
    ca, cb = clustered(60, 5)
    crowd_a, crowd_b = np.zeros(60), np.zeros(60)  # 58 pairs at one location: fewer than k others
    crowd_a[[7, 40]], crowd_b[[7, 40]] = [1.0, 3.0], [2.0, -1.0]
    a = np.vstack([a, ga, ca[None], crowd_a[None]])
    b = np.vstack([b, gb, cb[None], crowd_b[None]])
    a[0, :] = np.nan  # no valid pair
    a[1, 4:] = np.nan  # four valid pairs
    out = fn(a, b, k)
    assert same_bits(out, ref_rows(a, b, k, variant))


def test_duplicates_count_in_marginals_not_in_joint():
    # Sample 0 has an exact duplicate (sample 1): the duplicate is not a joint neighbour but
    # counts in the closed marginal intervals.
    x = np.array([0.0, 0.0, 1.0, 3.0, 7.0])
    y = np.array([0.0, 0.0, 1.0, 2.0, 5.0])
    assert same_bits(zembra.mutual_information_knn(x, y, 1), ref_series_euclid(x, y, 1))
    assert same_bits(zembra.mutual_information_knn_chebyshev(x, y, 1), ref_series_chebyshev(x, y, 1))


# ---------------------------------------------------------------------------------------------
# Estimates on Gaussian data
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("rho", [0.0, 0.6, 0.9])
def test_chebyshev_near_gaussian_closed_form(rho):
    # I = -ln(1 - rho^2) / 2; the digamma approximation puts the estimate about 0.06 nats low.
    x, y = correlated(4000, rho, 7)
    est = zembra.mutual_information_knn_chebyshev(x, y, 3)
    assert abs(est - (-0.5 * math.log(1 - rho * rho) - 0.062)) < 0.04


def test_variants_agree_on_gaussian_panel():
    a, b = panel(5, 500, 3)
    rho = 0.7 / math.sqrt(1.49)
    truth = -0.5 * math.log(1 - rho * rho)
    cheb = zembra.mutual_information_2d_knn_chebyshev(a, b)
    fixed = zembra.mutual_information_2d_knn_fixed(a, b)
    final = zembra.mutual_information_2d_knn_final(a, b)
    # Continuous data: narrowing by 1e-12 on either side changes no count.
    assert np.array_equal(cheb, fixed) and np.array_equal(fixed, final)
    assert np.all(np.abs(cheb - (truth - 0.062)) < 0.08)
    series = [zembra.mutual_information_knn_chebyshev(a[r], b[r]) for r in range(5)]
    assert np.all(np.abs(cheb - series) < 0.02)


def test_final_truncates_negative_rows():
    a, b = panel(12, 40, 9)
    b = np.random.default_rng(1).normal(size=b.shape)  # independent: many negative estimates
    fixed = zembra.mutual_information_2d_knn_fixed(a, b)
    final = zembra.mutual_information_2d_knn_final(a, b)
    assert (fixed < 0).any()
    assert np.array_equal(final, np.where(fixed < 0, 0.0, fixed))


# ---------------------------------------------------------------------------------------------
# Arguments, errors and their order
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("fn", SERIES)
def test_series_errors_in_order(fn):
    long = np.arange(20.0)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        fn(long[::2], long[:3], 0)  # contiguity before lengths and k
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        fn(long[:10], long[::-2], 3)
    for nx, ny in [(3, 4), (0, 4)]:
        with pytest.raises(ValueError, match="^x and y must have the same length$"):
            fn(np.ones(nx), np.ones(ny), 0)
    assert fn(np.array([]), np.array([])) == 0.0
    assert fn(np.array([]), np.array([]), 100) == 0.0
    assert fn(np.array([]), np.array([]), 0) == 0.0
    five = np.arange(5.0)
    with pytest.raises(ValueError, match="^k must be positive$"):
        fn(five, five, 0)
    with pytest.raises(ValueError, match="^k must be less than the length of the arrays$"):
        fn(five, five, 5)
    assert math.isfinite(fn(five, five ** 2, 4))
    with pytest.raises(OverflowError):
        fn(five, five, -1)
    with pytest.raises(TypeError, match="argument 'x'"):
        fn(five.astype(np.float32), five)


@pytest.mark.parametrize("fn", SERIES)
def test_series_k_default_and_fortran(fn):
    x, y = correlated(50, 0.5, 11)
    assert fn(x, y) == fn(x, y, None) == fn(x, y, 3) == fn(x=x, y=y, k=3)
    assert fn.__text_signature__ == "(x, y, k=...)"


@pytest.mark.parametrize("fn", SERIES)
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_series_non_finite_gives_nan(fn, bad):
    x, y = correlated(30, 0.5, 12)
    x[7] = bad
    assert math.isnan(fn(x, y, 3))
    assert math.isnan(fn(y, x, 3))
    with pytest.raises(ValueError, match="^k must be less than the length of the arrays$"):
        fn(x, y, 30)  # errors still come first


@pytest.mark.parametrize("fn", ROWWISE)
def test_rowwise_errors_in_order(fn):
    with pytest.raises(ValueError, match="^a and b must have the same number of rows$"):
        fn(np.ones((3, 5)), np.ones((4, 5)), 0)
    with pytest.raises(ValueError, match="^a and b must have the same number of rows$"):
        fn(np.ones((0, 5)), np.ones((4, 5)))
    with pytest.raises(ValueError, match="^arrays must not be empty$"):
        fn(np.ones((0, 5)), np.ones((0, 5)), 0)
    with pytest.raises(ValueError, match="^k must be positive$"):
        fn(np.ones((2, 5)), np.ones((2, 5)), 0)
    with pytest.raises(TypeError, match="argument 'b'"):
        fn(np.ones((2, 5)), np.ones(5))


@pytest.mark.parametrize("fn", ROWWISE)
def test_rowwise_nan_rows(fn):
    for a, b in [(np.ones((2, 5)), np.ones((2, 6))), (np.ones((3, 0)), np.ones((3, 0)))]:
        out = fn(a, b)
        assert out.shape == (a.shape[0],) and np.isnan(out).all()
    a, b = panel(3, 30, 4)
    a[0, 3:] = np.nan  # three valid pairs, k = 3
    b[1, :] = np.inf
    out = fn(a, b, 3)
    assert np.isnan(out[:2]).all() and np.isfinite(out[2])
    # k beyond any row is NaN everywhere, never an allocation of that size
    assert np.isnan(fn(a, b, 2 ** 63)).all()


@pytest.mark.parametrize("fn", ROWWISE)
def test_rowwise_layouts_and_default_k(fn):
    a, b = panel(7, 40, 5, nan_frac=0.05, grid=0.5)
    want = fn(a, b, 3)
    assert same_bits(fn(a, b), want) and same_bits(fn(a, b, None), want)
    assert same_bits(fn(np.asfortranarray(a), np.asfortranarray(b)), want)
    assert same_bits(fn(a[::-1], b[::-1]), want[::-1])
    wide_a, wide_b = np.repeat(a, 2, axis=1), np.repeat(b, 2, axis=1)
    assert same_bits(fn(wide_a[:, ::2], wide_b[:, ::2]), want)
    assert same_bits(fn(a[:, ::-1], b[:, ::-1]), fn(a[:, ::-1].copy(), b[:, ::-1].copy()))


def test_mended_radius_with_few_positive_neighbours():
    # Eight samples share one location and two lie elsewhere: with k = 3 each shared sample sees
    # two positive distances, and its radius is the larger of them (sqrt(10), not sqrt(5)), so
    # it counts all ten samples on both axes.
    x = np.array([0.0] * 8 + [1.0, 3.0])
    y = np.array([0.0] * 8 + [2.0, -1.0])
    got = zembra.mutual_information_knn(x, y, 3)
    head = D(10) + D(3)
    # shared samples: 10 and 10; (1, 2): radius sqrt(5), 10 and 9; (3, -1): radius sqrt(10), 10 and 10
    terms = [(head - D(10)) - D(10)] * 8 + [(head - D(10)) - D(9), (head - D(10)) - D(10)]
    s = 0.0
    for t in terms:
        s += t
    assert same_bits(got, s / 10)
    assert same_bits(got, ref_series_euclid(x, y, 3))
