"""Copula core: the scalar routines, ranks and Kendall's tau, Gaussian and Student-t copulas."""
import inspect
import math

import numpy as np
import pytest
from scipy import special, stats

import _zembra_testing as zt
import copula_ref as ref
import zembra

nan = math.nan


def sf(name, *args):
    return zt.copula_special(name, list(args))


def same_bits(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b and math.copysign(1, a) == math.copysign(1, b)


# ---------------------------------------------------------------------------------------------
# Scalar routines: bit for bit against the Python transcription, close to SciPy
# ---------------------------------------------------------------------------------------------

P_GRID = [1e-300, 1e-12, 1e-5, 0.001, 0.02, 0.02425, 0.0243, 0.1, 0.3, 0.5, 0.5 + 1e-16, 0.7, 0.97575,
          0.9758, 0.999, 1 - 1e-9]
DF_GRID = [0.3, 1.0, 2.5, 3.0, 4.0, 7.5, 30.0, 1000.0]


@pytest.mark.parametrize("name, args", [
    *[("normal_quantile", (p,)) for p in P_GRID + [0.0, 1.0, -1.0, 2.0, nan]],
    *[("approx_erf", (x,)) for x in (-6.0, -1.3, -0.0, 0.0, 1e-8, 0.7, 3.5, 30.0)],
    *[("normal_cdf", (x,)) for x in (-9.0, -2.0, 0.0, 0.4, 5.0)],
    *[("normal_pdf", (x,)) for x in (-8.0, -1.0, 0.0, 2.5, 40.0)],
    *[("log_gamma", (x,)) for x in (1e-8, 0.5, 1.0, 2.0, 3.7, 50.0, 1e6)],
    *[("log_beta_half", (a,)) for a in (0.15, 0.5, 1.5, 3.0, 500.0)],
    *[("incomplete_beta_half", (x, a)) for x in (1e-9, 0.05, 0.4, 0.66, 0.9, 0.999999) for a in (0.2, 1.5, 2.0, 15.0, 400.0)],
    *[("student_t_cdf", (t, df)) for t in (-40.0, -2.0, -0.1, 0.0, 0.3, 1.9, 12.0) for df in DF_GRID],
    *[("student_t_pdf", (t, df)) for t in (-7.0, 0.0, 0.5, 25.0) for df in DF_GRID],
    *[("student_t_quantile", (p, df)) for p in (1e-10, 1e-4, 0.02, 0.3, 0.5, 0.51, 0.9, 0.999) for df in DF_GRID],
])
def test_routines_bit_for_bit(name, args):
    assert same_bits(sf(name, *args), getattr(ref, name)(*args))


def test_routine_edges():
    assert sf("normal_quantile", 0.5) == 0.0
    assert sf("normal_quantile", 0.0) == -math.inf and sf("normal_quantile", 1.0) == math.inf
    assert math.isnan(sf("normal_quantile", nan))
    # both branch edges use the central rational function
    for p in (0.02425, 0.97575):
        q = p - 0.5
        assert abs(sf("normal_quantile", p) - stats.norm.ppf(p)) < 5e-9 and q * sf("normal_quantile", p) > 0
    erf0 = 1 - (0.254829592 - 0.284496736 + 1.421413741 - 1.453152027 + 1.061405429)
    assert sf("approx_erf", 0.0) == pytest.approx(erf0, rel=1e-6) and sf("approx_erf", 0.0) > 0
    assert sf("normal_cdf", 0.0) > 0.5
    assert sf("normal_pdf", -8.0) == 5.052271083536893e-15
    assert abs(sf("log_gamma", 1.0)) < 1e-10 and abs(sf("log_gamma", 2.0)) < 1e-10
    assert math.isnan(sf("log_gamma", 0.0)) and math.isnan(sf("log_gamma", -1.0))
    for a in (0.3, 2.0, 50.0):
        assert sf("incomplete_beta_half", 0.0, a) == 0.0 and sf("incomplete_beta_half", 1.0, a) == 1.0
        assert sf("student_t_cdf", 0.0, a) == 0.5
    for df in (1.0, 3.0, 30.0):
        assert sf("student_t_quantile", 0.5, df) == 0.0
    assert sf("student_t_quantile", 0.975, 1000) == pytest.approx(1.9623, abs=1e-4)
    assert sf("student_t_quantile", 0.975, 5) == pytest.approx(2.5706, abs=1e-4)
    assert sf("student_t_quantile", 0.1, 3) == pytest.approx(-1.6377, abs=1e-4)
    assert sf("student_t_quantile", 0.9, 3) == pytest.approx(1.6377, abs=1e-4)
    assert sf("student_t_quantile", 0.0001, 3) == pytest.approx(-22.2, abs=0.01)
    for df in (0.0, -2.0):
        assert math.isnan(sf("student_t_quantile", 0.3, df)) and math.isnan(sf("student_t_cdf", 1.0, df))
        assert math.isnan(sf("student_t_pdf", 1.0, df))
        assert sf("student_t_quantile", 0.5, df) == 0.0


def test_against_scipy():
    p = np.concatenate([np.logspace(-14, -1, 60), np.linspace(0.01, 0.99, 197)])
    p = np.concatenate([p, 1 - p])
    q = np.array([sf("normal_quantile", v) for v in p])
    e = stats.norm.ppf(p)
    nz = e != 0
    assert np.all(np.abs(q[nz] - e[nz]) <= 1.2e-9 * np.abs(e[nz]))
    z = np.linspace(-7, 7, 141)
    assert np.max(np.abs([sf("normal_cdf", v) for v in z] - stats.norm.cdf(z))) < 1.5e-7
    assert np.allclose([sf("normal_pdf", v) for v in z], stats.norm.pdf(z), rtol=1e-14, atol=0)
    for a in (0.05, 0.5, 1.0, 2.5, 20.0, 500.0):
        x = np.array([1e-8, 0.01, 0.2, 0.5, 0.7, 0.9, 0.99, 1 - 1e-7])
        got = np.array([sf("incomplete_beta_half", v, a) for v in x])
        assert np.allclose(got, special.betainc(a, 0.5, x), rtol=1e-10, atol=0)
    t = np.linspace(-30, 30, 61)
    for df in (0.5, 1.0, 3.0, 4.5, 30.0, 300.0):
        assert np.allclose([sf("student_t_cdf", v, df) for v in t], stats.t.cdf(t, df), rtol=1e-10, atol=1e-13)
        assert np.allclose([sf("student_t_pdf", v, df) for v in t], stats.t.pdf(t, df), rtol=1e-9, atol=0)
    for df in (1.0, 3.0, 4.5, 30.0, 300.0):  # tails whose beta argument stays above the 1e-15 clamp
        pp = np.array([1e-6, 1e-3, 0.05, 0.3, 0.49, 0.51, 0.8, 0.99, 1 - 1e-6])
        assert np.allclose([sf("student_t_quantile", v, df) for v in pp], stats.t.ppf(pp, df), rtol=1e-9, atol=0)


def test_gamma_variate():
    zt.copula_seed_thread(12345)
    for k in (0.5, 1.0, 3.5):
        d = zt.copula_gamma_draws(k, 40000)
        assert np.all(d >= 0)
        assert d.mean() == pytest.approx(2 * k, rel=0.03)
        # a chi-square variate with 2k degrees of freedom
        assert stats.kstest(d, stats.chi2(2 * k).cdf).pvalue > 1e-6
    for k in (nan, -math.inf, -1e300, -1e6):
        assert math.isnan(sf("gamma_scale2_variate", k))
    assert np.all(np.isfinite(zt.copula_gamma_draws(-2.5, 50)))  # the k < 1 chain, as written


def test_uniform_draws_and_seed_hook():
    zt.copula_seed_thread(7)
    a = [sf("next_uniform") for _ in range(5)]
    zt.copula_seed_thread(7)
    assert a == [sf("next_uniform") for _ in range(5)]
    assert all(0 <= v < 1 and (v * 2 ** 53).is_integer() for v in a)


# ---------------------------------------------------------------------------------------------
# Copula distribution functions
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("u1, u2, rho", [(0.5, 0.5, 0.5), (0.5, 0.5, -0.3), (0.2, 0.9, 0.7), (0.03, 0.6, -0.95),
                                          (0.999, 0.4, 0.2), (1e-9, 0.5, 0.5), (0.4, 0.4, 0.0)])
def test_gaussian_cdf_bits_and_mvn(u1, u2, rho):
    got = zembra.gaussian_copula_cdf_py(u1, u2, rho)
    assert same_bits(got, ref.gaussian_copula_cdf(u1, u2, rho))
    mvn = stats.multivariate_normal([0, 0], [[1, rho], [rho, 1]])
    assert got == pytest.approx(mvn.cdf(stats.norm.ppf([u1, u2])), abs=2e-6)


@pytest.mark.parametrize("u1, u2, rho, df", [(0.5, 0.5, 0.5, 4.0), (0.2, 0.7, -0.4, 3.0), (0.9, 0.85, 0.8, 10.0),
                                              (0.3, 0.6, 0.0, 1.5)])
def test_t_cdf_bits_and_scipy(u1, u2, rho, df):
    got = zembra.t_copula_cdf_py(u1, u2, rho, df)
    assert same_bits(got, ref.t_copula_cdf(u1, u2, rho, df))
    if df < 3:
        return  # the grid's start at -15 cuts off visible mass of such heavy tails
    mvt = stats.multivariate_t([0, 0], [[1, rho], [rho, 1]], df=df)
    assert got == pytest.approx(mvt.cdf(stats.t.ppf([u1, u2], df)), abs=5e-4)


def test_cdf_edges():
    g, t = zembra.gaussian_copula_cdf_py, zembra.t_copula_cdf_py
    assert g(0.5, 0.5, 0.5) == pytest.approx(1 / 4 + math.asin(0.5) / (2 * math.pi), abs=1e-5)
    assert g(0.5, 0.5, -0.3) == pytest.approx(0.20151, abs=1e-5)
    assert t(0.5, 0.5, 0.5, 4) == pytest.approx(0.33328, abs=1e-5) and t(0.5, 0.5, 0.5, 4) < 1 / 3
    for rho in (1.0, -1.0, 3.0):
        assert g(0.2, 0.7, rho) == 0.2 and t(0.2, 0.7, rho, -5.0) == 0.2
    assert g(nan, 0.3, 1.0) == 0.3 and t(0.3, nan, -1.0, 4.0) == 0.3
    assert g(1e-16, 0.5, 0.3) == 0.0  # x1 below -8
    assert t(0.0001, 0.5, 0.3, 3.0) == 0.0  # x1 ≈ -22.2 below -15
    assert math.isnan(t(0.3, 0.4, 0.2, 0.0)) and math.isnan(t(0.3, 0.4, 0.2, -3.0))
    # outside (0, 1): IEEE results, no crash
    for u in (0.0, 1.0, -0.5, 2.0, nan, math.inf):
        for fn in (lambda: g(u, 0.4, 0.3), lambda: t(0.4, u, 0.3, 5.0), lambda: zembra.gaussian_copula_pdf_py(u, 0.4, 0.3)):
            v = fn()
            assert isinstance(v, float)


# ---------------------------------------------------------------------------------------------
# Densities
# ---------------------------------------------------------------------------------------------

def test_densities_against_scipy():
    rng = np.random.default_rng(3)
    u = rng.uniform(0.002, 0.998, size=(60, 2))
    for rho in (-0.8, -0.2, 0.0, 0.45, 0.9):
        x = stats.norm.ppf(u)
        mvn = stats.multivariate_normal([0, 0], [[1, rho], [rho, 1]])
        want = mvn.pdf(x) / stats.norm.pdf(x).prod(axis=1)
        got = zembra.gaussian_copula_pdf_batch(u[:, 0].copy(), u[:, 1].copy(), rho)
        assert np.allclose(got, want, rtol=1e-7)
        for df in (2.5, 4.0, 12.0):
            xt = stats.t.ppf(u, df)
            mvt = stats.multivariate_t([0, 0], [[1, rho], [rho, 1]], df=df)
            want_t = np.minimum(mvt.pdf(xt) / stats.t.pdf(xt, df).prod(axis=1), 1000)
            got_t = [zembra.t_copula_pdf_py(a, b, rho, df) for a, b in u]
            assert np.allclose(got_t, want_t, rtol=1e-7)


@pytest.mark.parametrize("args", [(0.2, 0.7, 0.4, 3.0), (0.01, 0.99, -0.6, 5.0), (0.001, 0.001, 0.9, 3.0),
                                  (0.6, 0.6, 0.1, 0.7), (0.5, 0.5, 0.0, 4.0)])
def test_t_pdf_bits(args):
    assert same_bits(zembra.t_copula_pdf_py(*args), ref.t_copula_pdf(*args))
    assert same_bits(zembra.gaussian_copula_pdf_py(*args[:3]), ref.gaussian_copula_pdf(*args[:3]))


def test_density_edges():
    gp, tp = zembra.gaussian_copula_pdf_py, zembra.t_copula_pdf_py
    assert gp(0.5, 0.5, 0.0) == 1.0
    assert gp(0.5, 0.5, 0.5) == pytest.approx(1 / math.sqrt(0.75), rel=1e-15)
    assert math.isnan(gp(0.3, 0.6, 1.0)) and math.isnan(gp(0.3, 0.6, -1.0))
    assert zembra.gaussian_copula_cdf_py(0.2, 0.7, -1.0) == 0.2
    t0 = stats.t.pdf(0, 4)
    assert tp(0.5, 0.5, 0.0, 4.0) == pytest.approx(1 / (2 * math.pi) / t0 ** 2, rel=1e-9)
    assert tp(0.5, 0.5, 0.0, 4.0) == pytest.approx(1.1318, abs=1e-4)
    for u1, u2, rho in [(0.0, 0.5, 0.3), (1.0, 0.5, 0.3), (0.5, 0.0, 0.3), (0.5, 1.0, 0.3), (0.4, 0.5, 1.0),
                        (0.4, 0.5, -1.0), (nan, 0.5, 0.3)]:
        assert tp(u1, u2, rho, 4.0) == 0.0
    assert tp(0.001, 0.001, 0.99, 3.0) == 1000.0
    assert tp(0.001, 0.001, 0.9, 3.0) == pytest.approx(510.6, abs=0.05)
    assert tp(0.4, 0.5, 0.3, 0.0) == 0.0 and tp(0.4, 0.5, 0.3, -2.0) == 0.0


# ---------------------------------------------------------------------------------------------
# Batches and estimates
# ---------------------------------------------------------------------------------------------

BATCHES = [
    (zembra.gaussian_copula_cdf_batch, zembra.gaussian_copula_cdf_py, (0.35,)),
    (zembra.gaussian_copula_pdf_batch, zembra.gaussian_copula_pdf_py, (-0.6,)),
    (zembra.t_copula_cdf_batch, zembra.t_copula_cdf_py, (0.5, 4.0)),
]


@pytest.mark.parametrize("batch, scalar, params", BATCHES)
def test_batch_matches_scalar(batch, scalar, params):
    u1 = np.array([0.1, 0.25, 0.5, 0.8, 0.97])
    u2 = np.array([0.6, 0.2, 0.9])
    out = batch(u1, u2, *params)
    assert out.dtype == np.float64 and out.shape == (3,)
    assert [float(v) for v in out] == [scalar(a, b, *params) for a, b in zip(u1, u2)]
    assert batch(u2[::-1].copy(), u1, *params).shape == (3,)
    assert batch(np.array([]), u1, *params).shape == (0,)


def test_pdf_batch_rho_one_is_nan():
    assert np.isnan(zembra.gaussian_copula_pdf_batch(np.array([0.2, 0.5]), np.array([0.3, 0.4]), 1.0)).all()


@pytest.mark.parametrize("est", [zembra.gaussian_copula_estimate, zembra.t_copula_estimate])
def test_estimates(est):
    x = np.arange(10.0)
    assert est(x, x) == 0.9999 and est(x, x[::-1].copy()) == -0.9999
    a = np.array([1.0, 2.0, 3.0, 4.0])
    assert est(a, np.array([1.0, 3.0, 2.0, 4.0])) == ref.rho_from_tau(4 / 6)  # one discordant pair of six
    # seven discordant pairs of 28: tau = 0.5 exactly
    assert est(np.arange(8.0), np.array([8.0, 1, 2, 3, 4, 5, 6, 7])) == math.sin(math.pi * 0.5 * 0.5)
    assert est(np.arange(8.0), np.array([8.0, 1, 2, 3, 4, 5, 6, 7])) == pytest.approx(0.70711, abs=1e-5)
    assert est(np.array([1.0]), np.array([2.0])) == 0.0
    assert est(np.arange(5.0), np.arange(3.0)) == 0.9999


def test_rho_from_tau_half():
    assert sf("rho_from_tau", 0.5) == pytest.approx(math.sqrt(0.5), rel=1e-15)
    assert math.isnan(sf("rho_from_tau", nan))


# ---------------------------------------------------------------------------------------------
# Ranks and Kendall's tau
# ---------------------------------------------------------------------------------------------

def test_to_uniform_cases():
    assert zembra.to_uniform(np.array([3.0, 1.0, 2.0])).tolist() == [0.75, 0.25, 0.5]
    assert zembra.to_uniform(np.array([5.0, 5.0])).tolist() == [1 / 3, 2 / 3]
    e = zembra.to_uniform(np.array([], dtype=np.float64))
    assert e.dtype == np.float64 and e.shape == (0,)


@pytest.mark.parametrize("seed, n, levels", [(1, 1, 0), (2, 57, 0), (3, 2000, 5), (4, 5000, 0), (5, 300, 2)])
def test_to_uniform_against_rankdata(seed, n, levels):
    rng = np.random.default_rng(seed)
    x = rng.integers(0, levels, n).astype(float) if levels else rng.normal(size=n)
    if n > 10:
        x[rng.integers(0, n, n // 10)] = nan
    got = zembra.to_uniform(x)
    # NaN ranks after every number, ties in input order: ordinal ranks of NaN -> +inf
    want = stats.rankdata(np.where(np.isnan(x), np.inf, x), method="ordinal") / (n + 1)
    assert np.array_equal(got, want)


def brute_swaps(v):
    return sum(1 for i in range(len(v)) for j in range(i + 1, len(v)) if v[i] > v[j])


@pytest.mark.parametrize("v", [[], [1.0], [3.0, 1.0, 2.0, 2.0, 0.0, 3.0], list(np.random.default_rng(8).integers(0, 6, 300) * 1.0)])
def test_count_merge_swaps(v):
    out, s = zt.copula_merge_swaps(v)
    assert out == sorted(v) and s == brute_swaps(v)


def test_kendall_hand_cases():
    k = zembra.copula_kendall_tau
    assert k(np.array([1.0]), np.array([2.0])) == 0.0 and k(np.array([]), np.array([])) == 0.0
    assert k(np.arange(6.0), np.arange(6.0)) == 1.0 and k(np.arange(6.0), np.arange(6.0)[::-1].copy()) == -1.0
    assert k(np.array([1.0, 1, 2]), np.array([1.0, 2, 3])) == 2 / math.sqrt(6)
    assert k(np.full(5, 2.0), np.arange(5.0)) == 0.0 and k(np.arange(5.0), np.full(5, 2.0)) == 0.0
    assert k(np.array([1.0, 3, 2, 5, 4]), np.array([2.0, 1, 3])) == k(np.array([1.0, 3, 2]), np.array([2.0, 1, 3]))


@pytest.mark.parametrize("seed, n, lx, ly", [(1, 500, 3, 4), (2, 2000, 2, 50), (3, 3000, 0, 0), (4, 4000, 7, 0),
                                             (5, 60, 1000, 2)])
def test_kendall_against_scipy(seed, n, lx, ly):
    rng = np.random.default_rng(seed)
    z = rng.normal(size=n)
    x = z + rng.normal(size=n)
    y = z + rng.normal(size=n)
    if lx:
        x = np.floor(x * lx / 3)
    if ly:
        y = np.floor(y * ly / 3)
    got = zembra.copula_kendall_tau(x, y)
    assert got == pytest.approx(stats.kendalltau(x, y, variant="b").statistic, abs=1e-12)


def test_kendall_nan_is_one_value_above_numbers():
    rng = np.random.default_rng(9)
    x = np.floor(rng.normal(size=400) * 2)
    y = np.floor(x + rng.normal(size=400))
    x[::17] = nan
    y[::11] = nan
    got = zembra.copula_kendall_tau(x, y)
    want = stats.kendalltau(np.nan_to_num(x, nan=np.inf), np.nan_to_num(y, nan=np.inf)).statistic
    assert got == pytest.approx(want, abs=1e-12)


# ---------------------------------------------------------------------------------------------
# Samplers
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("sample, params", [(zembra.gaussian_copula_sample_py, (0.6,)),
                                            (zembra.gaussian_copula_sample_py, (-0.4,)),
                                            (zembra.t_copula_sample_py, (0.6, 4.0)),
                                            (zembra.t_copula_sample_py, (-0.3, 1.5))])
def test_sampler_margins_and_tau(sample, params):
    n = 20000
    u1, u2 = sample(*params, n)
    assert isinstance(u1, list) and len(u1) == len(u2) == n
    a, b = np.array(u1), np.array(u2)
    for m in (a, b):
        assert stats.kstest(m, "uniform").pvalue > 1e-6
    tau = stats.kendalltau(a, b).statistic
    assert tau == pytest.approx(2 / math.pi * math.asin(params[0]), abs=0.035)
    again = sample(*params, n)
    assert again[0] != u1


def test_sampler_edges():
    assert zembra.gaussian_copula_sample_py(0.5, 0) == ([], [])
    assert zembra.t_copula_sample_py(0.5, 4.0, 0) == ([], [])
    u1, u2 = zembra.t_copula_sample_py(0.3, -1.0, 3)
    assert len(u1) == 3 and all(math.isnan(v) for v in u1 + u2)
    for df in (nan, -math.inf, -1e300):
        u1, u2 = zembra.t_copula_sample_py(0.3, df, 1000)  # returns at once: no chi-square loop
        assert all(math.isnan(v) for v in u1 + u2)
    u1, u2 = zembra.gaussian_copula_sample_py(1.5, 4)
    assert all(math.isnan(v) for v in u2) and all(0 <= v <= 1 for v in u1)
    for fn, pre in ((zembra.gaussian_copula_sample_py, (0.5,)), (zembra.t_copula_sample_py, (0.5, 4.0))):
        with pytest.raises(OverflowError):
            fn(*pre, -1)
        with pytest.raises(OverflowError):
            fn(*pre, 2 ** 64)
        for n in (2 ** 62, 2 ** 64 - 1):
            with pytest.raises(MemoryError):
                fn(*pre, n)


# ---------------------------------------------------------------------------------------------
# Argument errors
# ---------------------------------------------------------------------------------------------

ARRAY_FUNCS = [
    (zembra.gaussian_copula_cdf_batch, ("u1", "u2"), (0.3,)),
    (zembra.gaussian_copula_pdf_batch, ("u1", "u2"), (0.3,)),
    (zembra.t_copula_cdf_batch, ("u1", "u2"), (0.3, 4.0)),
    (zembra.gaussian_copula_estimate, ("x", "y"), ()),
    (zembra.t_copula_estimate, ("x", "y"), ()),
    (zembra.copula_kendall_tau, ("x", "y"), ()),
    (zembra.to_uniform, ("data",), ()),
]


@pytest.mark.parametrize("fn, names, rest", ARRAY_FUNCS)
def test_array_argument_errors(fn, names, rest):
    good = np.linspace(0.1, 0.9, 8)
    strided = np.linspace(0.1, 0.9, 16)[::2]
    for pos, name in enumerate(names):
        for bad in ([0.1, 0.2], good.astype(np.float32), good.reshape(2, 4), "x"):
            args = [good] * len(names) + list(rest)
            args[pos] = bad
            with pytest.raises(TypeError, match=f"^argument '{name}': "):
                fn(*args)
        args = [good] * len(names) + list(rest)
        args[pos] = strided
        with pytest.raises(TypeError, match="^The given array is not contiguous$"):
            fn(*args)
    if rest:  # conversion of every argument comes before the contiguity test
        with pytest.raises(TypeError, match="^argument 'rho': "):
            fn(strided, strided, "r", *rest[1:])


@pytest.mark.parametrize("fn, args, name", [
    (zembra.gaussian_copula_cdf_py, ("a", 0.5, 0.3), "u1"),
    (zembra.gaussian_copula_pdf_py, (0.5, None, 0.3), "u2"),
    (zembra.t_copula_cdf_py, (0.5, 0.5, 0.3, "4"), "df"),
    (zembra.t_copula_pdf_py, (0.5, 0.5, [0.3], 4.0), "rho"),
    (zembra.gaussian_copula_sample_py, (0.5, 2.5), "n"),
    (zembra.t_copula_sample_py, (0.5, 4.0, "3"), "n"),
])
def test_scalar_argument_errors(fn, args, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        fn(*args)


def test_signatures_and_keywords():
    assert str(inspect.signature(zembra.t_copula_cdf_py)) == "(u1, u2, rho, df)"
    assert str(inspect.signature(zembra.to_uniform)) == "(data)"
    assert str(inspect.signature(zembra.t_copula_sample_py)) == "(rho, df, n)"
    assert zembra.gaussian_copula_cdf_py(u2=0.7, u1=0.2, rho=-1.0) == 0.2
    assert zembra.t_copula_sample_py(rho=0.1, df=3.0, n=2)[0].__len__() == 2
