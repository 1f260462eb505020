"""Rolling lagged autoregressions: ordinary, ridge, fast, vectorised and incremental forms."""
import math

import numpy as np
import pytest

import _zembra_testing as zt
import zembra
from memory_child import call_under_limit, size_pattern
from roads import run_with_scalar_roads

ORDINARY = zembra.rolling_lagged_regression
RIDGE = zembra.rolling_lagged_regression_ridge
FAST = zembra.rolling_lagged_regression_ridge_fast
SIMD = zembra.rolling_lagged_regression_ridge_simd
INCR = zembra.rolling_lagged_regression_ridge_incremental
ALL_FORMS = [ORDINARY, RIDGE, FAST, SIMD, INCR]
RIDGE_FORMS = [RIDGE, FAST, SIMD, INCR]
CHOLESKY_FORMS = [FAST, SIMD, INCR]
KEYED = {FAST, INCR}  # the forms whose default penalty uses the quantised variance key
NAN = float("nan")


def has_avx2():
    try:
        zt.lagged_dot_avx2(np.ones(1), np.ones(1))
        return True
    except RuntimeError:
        return False


# ---------------------------------------------------------------- references written from the definition

def py_r2(actual, pred):
    actual, pred = list(actual), list(pred)
    if not actual or not all(map(math.isfinite, pred)) or not all(map(math.isfinite, actual)):
        return NAN
    s = 0.0
    for a in actual:
        s += a
    mean = s / len(actual)
    sst = ssr = 0.0
    for a, p in zip(actual, pred):
        sst += (a - mean) ** 2
        ssr += (a - p) ** 2
    if sst < 1e-15:
        return 1.0 if ssr < 1e-15 else NAN
    r = 1.0 - ssr / sst
    return NAN if not math.isfinite(r) or r < -100 else r


def py_var(y):
    s = 0.0
    for v in y:
        s += v
    mean = s / len(y)
    ss = 0.0
    for v in y:
        ss += (v - mean) ** 2
    return ss / (len(y) - 1) if len(y) > 1 else NAN


def py_alpha(y, m, q, keyed):
    var = py_var(y)
    if keyed:
        key = 0 if not var == var or var < 0 else min(math.floor(var * 1000 + 0.5), 2**64 - 1)
        var = key / 1000
    vf = 2.0 if var > 1e6 else (1.0 if var > 1e3 else 0.5)
    sf = 2.0 if m < 50 else (1.0 if m < 100 else 0.5)
    return vf * sf * math.sqrt(q)


def lagged_design(w, k):
    m = len(w) - k
    X = np.column_stack([np.ones(m)] + [w[k - l:k - l + m] for l in range(1, k + 1)])
    return X, w[k:]


def reference(s, p, f, solve, all_orders=False):
    """All cells of a rolling form whose solver is `solve(X, y, k)` (None: no fit)."""
    s = np.asarray(s, dtype=float)
    n, x = len(s), p - f + 1
    out = np.full((n, 2 * x), NAN)
    for t in range(p + f - 1, n):
        v = s[t - p - f + 1:t + 1]
        w, u = v[:p], v[p:]
        for k in range(1, x + 1):
            if k >= p or (not all_orders and p - k < k + 1):
                continue
            X, y = lagged_design(w, k)
            beta = solve(X, y, k)
            if beta is None:
                continue
            out[t, k - 1] = py_r2(y, X @ beta)
            if f >= 1:
                pred = [beta[0] + sum(beta[l] * v[p + i - l] for l in range(1, k + 1)) for i in range(f)]
                out[t, x + k - 1] = py_r2(u, pred)
    return out


def lstsq_solver(X, y, k):
    return np.linalg.lstsq(X, y, rcond=None)[0]


def ridge_solver(alpha=None, keyed=False):
    def solve(X, y, k):
        a = py_alpha(y, len(y), k + 1, keyed) if alpha is None else alpha
        A = X.T @ X + a * np.eye(k + 1)
        try:
            np.linalg.cholesky(A)
        except np.linalg.LinAlgError:
            return None
        return np.linalg.solve(A, X.T @ y)
    return solve


def assert_cells(got, ref, atol, rtol=1e-9):
    assert got.shape == ref.shape
    np.testing.assert_array_equal(np.isnan(got), np.isnan(ref))
    np.testing.assert_allclose(got, ref, rtol=rtol, atol=atol, equal_nan=True)


def returns(n, seed=0, scale=0.01):
    return np.random.default_rng(seed).standard_normal(n) * scale


# ---------------------------------------------------------------- the ordinary form and the shared contract

@pytest.mark.parametrize("p,f", [(12, 3), (9, 0), (6, 6), (10, 1), (5, 2)])
def test_ordinary_matches_least_squares(p, f):
    s = returns(90, seed=p * 10 + f) + 0.3 * np.sin(np.arange(90) / 3.0)
    got = ORDINARY(s, p, f)
    ref = reference(s, p, f, lstsq_solver)
    x = p - f + 1
    assert_cells(got[:, :x], ref[:, :x], atol=1e-9, rtol=0)  # past R²
    assert_cells(got[:, x:], ref[:, x:], atol=1e-9)  # future R², whose values can lie far below 0
    assert np.isnan(got[:p + f - 1]).all()
    fitted = [k for k in range(1, x + 1) if k < p and p - k >= k + 1]
    assert np.isfinite(got[p + f - 1:, [k - 1 for k in fitted]]).any(axis=0).all()
    if f == 0:
        assert np.isnan(got[:, x:]).all() and np.isnan(got[:, [p - 1, p]]).all()
    if f == 1:  # one future value: 1.0 only for an exact prediction
        assert np.isnan(got[:, x:]).all()


def test_exact_fits_and_constant_targets():
    # An exact AR(1): the past R² is 1, the one-step predictions are exact.
    s = np.empty(30)
    s[0] = 1.0
    for i in range(1, 30):
        s[i] = 0.5 * s[i - 1] + 1.0
    s += 0.01 * np.sin(np.arange(30))  # not constant, still close to the recursion
    ar = np.empty(30)
    ar[0] = 3.0
    for i in range(1, 30):
        ar[i] = 0.9 - 0.7 * ar[i - 1]
    r = ORDINARY(ar, 8, 1)
    assert np.allclose(r[8:, 0], 1.0) and np.allclose(r[8:, 8], 1.0)
    const = np.full(20, 2.5)  # XᵀX singular for every order: no fit
    assert np.isnan(ORDINARY(const, 6, 2)).all()


@pytest.mark.parametrize("fn", ALL_FORMS)
def test_shapes_short_empty_and_sizes(fn):
    s = returns(7)
    r = fn(s, 5, 3)
    assert r.shape == (7, 6) and np.isnan(r).all()  # n < p + f
    assert fn(np.empty(0), 5, 2).shape == (0, 0)
    assert fn(np.empty(0), 2**64 - 1, 0).shape == (0, 0)
    r = fn(s, 0, 0)  # no first row
    assert r.shape == (7, 2) and np.isnan(r).all()
    for p in (2**63, 2**64 - 1):  # p + f wraps: no row is computed
        r = fn(s, p, p)
        assert r.shape == (7, 2) and np.isnan(r).all()
    with pytest.raises(MemoryError):
        fn(s, 2**64 - 1, 0)  # 2^64 orders cannot be represented
    with pytest.raises(MemoryError):
        fn(s, 2**61, 0)  # n x 2x values cannot be addressed
    r = fn(s, 1, 1)  # the only order has no observation
    assert r.shape == (7, 2) and np.isnan(r).all()


@pytest.mark.parametrize("fn", ALL_FORMS)
def test_non_finite_windows(fn):
    s = returns(60, seed=3)
    s[30] = np.nan
    s[45] = np.inf
    p, f = 8, 3
    x = p - f + 1
    r = fn(s, p, f)
    for t in range(p + f - 1, 60):
        start = t - p - f + 1
        past = range(start, start + p)
        future = range(start + p, t + 1)
        if any(b in past for b in (30, 45)):
            assert np.isnan(r[t]).all()
        else:
            assert not np.isnan(r[t, :x]).all()  # values again once the value has left the window
            if any(b in future for b in (30, 45)):
                assert np.isnan(r[t, x:]).all()
    clean = s.copy()
    clean[[30, 45]] = 0.0
    r_clean = fn(clean, p, f)
    # A non-finite value in the future window leaves the past half of its rows unchanged.
    rows = [45, 46, 47]  # 45 is in their future windows only
    if fn is INCR:
        np.testing.assert_allclose(r[rows, :x], r_clean[rows, :x], atol=1e-9)
    else:
        np.testing.assert_array_equal(r[rows, :x], r_clean[rows, :x])


def test_window_r2_thresholds():
    # SST = 2, SSR = 202: exactly -100 is kept; a little worse is NaN.
    assert zt.lagged_window_r2_plain(np.array([0.0, 2.0]), np.array([11.0, -7.0])) == -100.0
    assert np.isnan(zt.lagged_window_r2_plain(np.array([0.0, 2.0]), np.array([11.0, -7.001])))
    assert zt.lagged_window_r2_plain(np.array([3.0]), np.array([3.0 + 3e-8])) == 1.0  # squared error < 1e-15
    assert np.isnan(zt.lagged_window_r2_plain(np.array([3.0]), np.array([3.0 + 4e-8])))
    assert np.isnan(zt.lagged_window_r2_plain(np.empty(0), np.empty(0)))
    assert np.isnan(zt.lagged_window_r2_plain(np.array([1.0, 2.0]), np.array([1.0, np.inf])))


# ---------------------------------------------------------------- ridge penalty

def test_ridge_zero_alpha_is_ordinary_and_given_alpha_matches_solve():
    s = returns(80, seed=5) + 0.2
    for p, f in [(12, 3), (9, 0), (4, 4)]:
        np.testing.assert_array_equal(RIDGE(s, p, f, 0.0), ORDINARY(s, p, f))
        np.testing.assert_array_equal(RIDGE(s, p, f, alpha=None), RIDGE(s, p, f))
        assert_cells(RIDGE(s, p, f, 0.37), reference(s, p, f, ridge_solver(0.37)), atol=1e-9)
    assert_cells(RIDGE(s, 12, 3), reference(s, 12, 3, ridge_solver()), atol=1e-9)
    # A huge penalty pulls the fit to the zero model: R² far below -100 is NaN.
    big = RIDGE(s + 5.0, 12, 3, 1e12)
    assert np.isnan(big).all()
    # A negative penalty is used as given; where it makes the matrix singular the cell is NaN.
    neg = RIDGE(s, 12, 3, -0.01)
    assert_cells(neg, reference(s, 12, 3, lambda X, y, k: np.linalg.solve(X.T @ X - 0.01 * np.eye(k + 1), X.T @ y)),
                 atol=1e-7)


def one_row(w, u=()):
    return np.concatenate([np.asarray(w, float), np.asarray(u, float)])


def ridge_r2(w, k, alpha):
    X, y = lagged_design(np.asarray(w, float), k)
    beta = np.linalg.solve(X.T @ X + alpha * np.eye(k + 1), X.T @ y)
    return py_r2(y, X @ beta)


@pytest.mark.parametrize("p,k,m,size", [(51, 1, 50, 1.0), (51, 2, 49, 2.0), (101, 1, 100, 0.5), (101, 2, 99, 1.0)])
@pytest.mark.parametrize("fn", RIDGE_FORMS)
def test_default_penalty_size_thresholds(fn, p, k, m, size):
    w = 5.0 + returns(p, seed=p + k, scale=1.0)
    got = fn(one_row(w), p, 0)[p - 1, k - 1]
    want = ridge_r2(w, k, 0.5 * size * math.sqrt(k + 1))
    other = ridge_r2(w, k, 0.5 * (3.0 - size if size != 0.5 else 1.0) * math.sqrt(k + 1))
    assert got == pytest.approx(want, abs=1e-10) and abs(got - other) > 1e-7


@pytest.mark.parametrize("targets,factor", [
    ([-40.0, -20.0, 0.0, 20.0, 40.0], {"exact": 0.5, "keyed": 0.5}),          # variance exactly 1,000
    ([-1400.0, -200.0, 0.0, 200.0, 1400.0], {"exact": 1.0, "keyed": 1.0}),    # exactly 1,000,000
    ([-math.sqrt(1600.0004), -20.0, 0.0, 20.0, math.sqrt(1600.0004)], {"exact": 1.0, "keyed": 0.5}),
])
@pytest.mark.parametrize("fn", RIDGE_FORMS)
def test_default_penalty_variance_thresholds(fn, targets, factor):
    var = py_var(targets)
    if factor["exact"] != factor["keyed"]:  # just above 1,000, its key rounds to 1,000,000
        assert 1000 < var < 1000.0005 and round(var * 1000) == 1_000_000
    w = [3.0] + targets
    rule = "keyed" if fn in KEYED else "exact"
    got = fn(one_row(w), 6, 0)[5, 0]  # order 1: m = 5 (size factor 2), q = 2
    assert got == pytest.approx(ridge_r2(w, 1, factor[rule] * 2.0 * math.sqrt(2)), abs=1e-12)


@pytest.mark.parametrize("fn", CHOLESKY_FORMS)
@pytest.mark.parametrize("p,f", [(10, 2), (10, 1), (7, 0), (12, 5)])
def test_cholesky_forms_fit_every_order(fn, p, f):
    s = returns(70, seed=p + f) + 0.1 * np.cos(np.arange(70))
    got = fn(s, p, f)
    ref = reference(s, p, f, ridge_solver(keyed=fn in KEYED), all_orders=True)
    assert_cells(got, ref, atol=1e-6 if fn is INCR else 1e-9)
    x = p - f + 1
    few = [k for k in range(1, x + 1) if k < p and p - k < k + 1]  # fewer observations than coefficients
    # (with one observation, k = p - 1, the past SST is 0 and the R² mostly NaN)
    assert np.isfinite(got[p + f - 1:, [k - 1 for k in few if p - k >= 2]]).any(axis=0).all()
    assert np.isnan(RIDGE(s, p, f)[:, [k - 1 for k in few]]).all()
    if x >= p:
        assert np.isnan(got[:, p - 1:x]).all()  # orders k >= p


@pytest.mark.parametrize("p,f", [(10, 2), (6, 0), (5, 5)])
def test_series_of_zeros(p, f):
    z = np.zeros(25)
    x = p - f + 1
    assert np.isnan(ORDINARY(z, p, f)).all()
    ridge = RIDGE(z, p, f)
    fit = [k for k in range(1, x + 1) if k < p and p - k >= k + 1]
    want = np.full(2 * x, NAN)
    want[[k - 1 for k in fit]] = 1.0
    if f >= 1:
        want[[x + k - 1 for k in fit]] = 1.0
    np.testing.assert_array_equal(ridge[p + f - 1:], np.tile(want, (25 - p - f + 1, 1)))
    for fn in CHOLESKY_FORMS:
        r = fn(z, p, f)
        want = np.full(2 * x, NAN)
        orders = [k for k in range(1, x + 1) if k < p]
        want[[k - 1 for k in orders]] = 1.0
        if f >= 1:
            want[[x + k - 1 for k in orders]] = 1.0
        np.testing.assert_array_equal(r[p + f - 1:], np.tile(want, (25 - p - f + 1, 1)))
        assert np.isnan(r[:p + f - 1]).all()
        assert np.isnan(fn(z, p, f, 0.0)).all()  # the lag rows of XᵀX are zero: no factorisation


def test_negative_and_nan_penalty_in_cholesky_forms():
    s = returns(40, seed=9)
    for fn in CHOLESKY_FORMS:
        assert np.isnan(fn(s, 8, 2, -1e3)).all()  # indefinite: no fit, no error
        assert np.isnan(fn(s, 8, 2, NAN)).all()


def test_fast_memo_beyond_its_bound():
    # A random walk in price units: almost every row and order has its own variance key.
    rng = np.random.default_rng(11)
    s = 1000.0 + np.cumsum(rng.standard_normal(800) * 20.0)
    fast, simd = FAST(s, 4, 1), SIMD(s, 4, 1)
    assert_cells(fast, simd, atol=1e-9)
    assert_cells(fast[:80], reference(s[:80], 4, 1, ridge_solver(keyed=True), all_orders=True), atol=1e-9)


# ---------------------------------------------------------------- vector kernels, variants agreeing

def lanes_dot(a, b):
    lanes = [0.0] * 4
    full = len(a) // 4 * 4
    for i in range(full):
        lanes[i % 4] += a[i] * b[i]
    s = (lanes[0] + lanes[2]) + (lanes[1] + lanes[3])
    for i in range(full, len(a)):
        s += a[i] * b[i]
    return s


def lanes_r2(a, p):
    n, full = len(a), len(a) // 4 * 4
    lanes = [0.0] * 4
    for i in range(full):
        lanes[i % 4] += a[i]
    total = (lanes[0] + lanes[2]) + (lanes[1] + lanes[3])
    for i in range(full, n):
        total += a[i]
    mean = total / n
    r, t = [0.0] * 4, [0.0] * 4
    for i in range(full):
        r[i % 4] += (a[i] - p[i]) ** 2
        t[i % 4] += (a[i] - mean) ** 2
    ssr, sst = (r[0] + r[2]) + (r[1] + r[3]), (t[0] + t[2]) + (t[1] + t[3])
    for i in range(full, n):
        ssr += (a[i] - p[i]) ** 2
        sst += (a[i] - mean) ** 2
    if sst < 1e-15:
        return 1.0 if ssr < 1e-15 else NAN
    v = 1.0 - ssr / sst
    return NAN if not math.isfinite(v) or v < -100 else v


@pytest.mark.parametrize("n", [1, 3, 4, 7, 15, 16, 17, 33, 64])
def test_kernels_bit_for_bit(n):
    rng = np.random.default_rng(n)
    a, b = rng.standard_normal(n) * 1e3, rng.standard_normal(n)
    plain = 0.0 * -1.0
    for x, y in zip(a, b):
        plain += x * y
    assert zt.lagged_dot_plain(a, b) == plain
    actual = rng.standard_normal(n)
    pred = actual * 0.8 + rng.standard_normal(n) * 0.03
    same = lambda u, v: u == v or (math.isnan(u) and math.isnan(v))  # noqa: E731
    assert same(zt.lagged_window_r2_plain(actual, pred), py_r2(actual, pred))
    # The scalar twins of the four-lane kernels keep their lanes, on every processor.
    assert zt.lagged_dot_lanes_scalar(a, b) == lanes_dot(list(a), list(b))
    assert same(zt.lagged_window_r2_lanes_scalar(actual, pred), lanes_r2(list(actual), list(pred)))
    if not has_avx2():
        pytest.skip("no AVX2")
    assert zt.lagged_dot_avx2(a, b) == lanes_dot(list(a), list(b))
    want = lanes_r2(list(actual), list(pred)) if n > 15 else py_r2(actual, pred)
    assert same(zt.lagged_window_r2_avx2(actual, pred), want)


@pytest.mark.parametrize("alpha", [None, 0.5])
def test_vector_and_plain_paths_agree(alpha):
    s = returns(400, seed=12) + 0.05 * np.sin(np.arange(400) / 5.0)
    s[200] = np.nan
    vec, plain = SIMD(s, 40, 20, alpha), zt.lagged_ridge_simd_plain(s, 40, 20, alpha)
    np.testing.assert_array_equal(np.isnan(vec), np.isnan(plain))
    np.testing.assert_allclose(vec, plain, rtol=0, atol=1e-12, equal_nan=True)
    # Where both forms have values, the vectorised form agrees with the inverse ridge form.
    ridge = RIDGE(s, 40, 20, alpha)
    both = np.isfinite(ridge)
    np.testing.assert_allclose(vec[both], ridge[both], rtol=0, atol=1e-9)


def simd_cases():
    """(name, series, past, future, alpha) of the vectorised form: tails of every length past the
    groups of four, NaN and infinite values, short windows that take the plain sums."""
    s = returns(900, seed=21) + 0.03 * np.sin(np.arange(900) / 6.0)
    s[450] = np.nan
    s[700] = np.inf
    for p, f in [(20, 5), (20, 0), (41, 17), (9, 3), (64, 32)]:
        for alpha in (None, 0.4):
            yield f"p{p}-f{f}-a{alpha}", s, p, f, alpha


def check_simd_bits(path):
    """The vectorised form gives the bits stored at `path` (written by the vector road)."""
    want = np.load(path)
    for name, s, p, f, alpha in simd_cases():
        got = np.ascontiguousarray(SIMD(s, p, f, alpha)).view(np.uint64)
        assert np.array_equal(got, want[name]), name


def test_simd_form_gives_the_same_bits_with_the_scalar_roads(tmp_path):
    path = tmp_path / "simd_bits.npz"
    np.savez(path, **{name: np.ascontiguousarray(SIMD(s, p, f, alpha)).view(np.uint64)
                      for name, s, p, f, alpha in simd_cases()})
    run_with_scalar_roads("import _zembra_testing as zt, tests.series.test_lagged_regression as t; "
                          "assert not zt.cpu_has_avx2(); "
                          f"t.check_simd_bits({str(path)!r})")


@pytest.mark.parametrize("alpha", [None, 0.7])
def test_four_lane_loops_give_the_plain_bits(alpha):
    s = returns(600, seed=15) + 0.04 * np.cos(np.arange(600) / 4.0)
    s[300] = np.nan
    for p, f in [(40, 10), (9, 0), (23, 18)]:
        np.testing.assert_array_equal(FAST(s, p, f, alpha), zt.lagged_ridge_scalar_loops("fast", s, p, f, alpha))
        np.testing.assert_array_equal(INCR(s, p, f, alpha), zt.lagged_ridge_scalar_loops("incremental", s, p, f, alpha))
        np.testing.assert_array_equal(zt.lagged_ridge_simd_plain(s, p, f, alpha),
                                      zt.lagged_ridge_scalar_loops("simd", s, p, f, alpha))


@pytest.mark.parametrize("alpha", [0.3, 2.0])
def test_incremental_agrees_with_per_row_rebuild(alpha):
    s = returns(3000, seed=13) + 0.02 * np.sin(np.arange(3000) / 7.0)
    for p, f in [(40, 10), (12, 2), (20, 20)]:
        assert_cells(INCR(s, p, f, alpha), SIMD(s, p, f, alpha), atol=1e-6)
    s[1000] = np.nan
    s[2000] = -np.inf
    incr, simd = INCR(s, 40, 10, alpha), SIMD(s, 40, 10, alpha)
    assert_cells(incr, simd, atol=1e-6)
    assert np.isfinite(incr[1100:1900]).all() and np.isfinite(incr[2100:]).all()


def test_forms_agree_on_returns():
    s = returns(500, seed=14)
    p, f = 30, 5
    fast, simd, ridge = FAST(s, p, f), SIMD(s, p, f), RIDGE(s, p, f)
    # Minute returns: the variance key is 0 everywhere, so both default rules give the same penalty.
    assert_cells(fast, simd, atol=1e-11)
    both = np.isfinite(ridge)
    np.testing.assert_allclose(fast[both], ridge[both], rtol=0, atol=1e-9)


# ---------------------------------------------------------------- arguments and validation

@pytest.mark.parametrize("fn", RIDGE_FORMS)
def test_validation_order_and_messages(fn):
    s = returns(20)
    strided = np.arange(40.0)[::2]
    with pytest.raises(TypeError, match=r"^argument 'alpha': "):
        fn(strided, 3, 5, "x")  # alpha is converted before the other checks
    with pytest.raises(TypeError, match=r"^The given array is not contiguous$"):
        fn(strided, 3, 5)
    with pytest.raises(ValueError, match=r"^future_periods must be <= past_periods$"):
        fn(s, 3, 5)
    with pytest.raises(TypeError, match=r"^argument 'series': "):
        fn(s.astype(np.float32), 3, 1)
    with pytest.raises(TypeError, match=r"^argument 'series': "):
        fn(s.reshape(4, 5), 3, 1)
    with pytest.raises(OverflowError):
        fn(s, -1, 0)
    with pytest.raises(OverflowError):
        fn(s, 2**64, 0)
    with pytest.raises(TypeError, match=r"^argument 'future_periods': "):
        fn(s, 3, 1.5)

    class Half:
        def __float__(self):
            return 0.5

    want = fn(s, 4, 1, 0.5)
    for a in (np.float64(0.5), Half(), np.array(0.5)):
        np.testing.assert_array_equal(fn(series=s, past_periods=4, future_periods=1, alpha=a), want)
    np.testing.assert_array_equal(fn(s, 4, 1, 1), fn(s, 4, 1, 1.0))
    np.testing.assert_array_equal(fn(s[::1], 4, 1, None), fn(s, 4, 1))
    assert fn.__text_signature__ == "(series, past_periods, future_periods, alpha=...)"


def test_ordinary_signature_and_errors():
    assert ORDINARY.__text_signature__ == "(series, past_periods, future_periods)"
    s = returns(10)
    with pytest.raises(TypeError, match=r"^The given array is not contiguous$"):
        ORDINARY(np.arange(20.0)[::2], 5, 6)
    with pytest.raises(ValueError, match=r"^future_periods must be <= past_periods$"):
        ORDINARY(s, 5, 6)
    with pytest.raises(TypeError):
        ORDINARY(s, 5, 1, 0.5)
    with pytest.raises(TypeError, match=r"^argument 'past_periods': "):
        ORDINARY(s, None, 1)
    # A reversed view is not contiguous either; a copy of it is.
    with pytest.raises(TypeError, match=r"^The given array is not contiguous$"):
        ORDINARY(s[::-1], 3, 1)
    assert ORDINARY(s[::-1].copy(), 3, 1).shape == (10, 6)


@pytest.mark.parametrize("name", ["rolling_lagged_regression", "rolling_lagged_regression_ridge",
                                  "rolling_lagged_regression_ridge_fast", "rolling_lagged_regression_ridge_simd",
                                  "rolling_lagged_regression_ridge_incremental"])
def test_result_width_beyond_the_memory_left_is_refused_first(name):
    # past_periods 10^7 on 100 values: a 100 x 20,000,000 result (14.9 GiB) with 256 MiB left.
    out, grown_kib = call_under_limit("np.random.default_rng(0).random(100)", f"zembra.{name}(x, 10**7, 1)")
    assert size_pattern(name).fullmatch(out), out
    assert "结果矩阵过大（past_periods = 10000000：100 x 20000000）：需要 14.9 GiB" in out, out
    assert grown_kib < 64 * 1024
