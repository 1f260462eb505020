"""Clayton and Gumbel copulas, empirical tail dependence and the five-family model comparison."""
import decimal
import math
import struct

import numpy as np
import pytest
from scipy import integrate, stats

import _zembra_testing as zt
import copula_ref as ref
import zembra
from memory_child import call_under_limit, size_pattern

nan = math.nan


def same_bits(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


def ulps(a, b):
    """Units in the last place between two non-negative finite floats."""
    ia, ib = (struct.unpack("<q", struct.pack("<d", v))[0] for v in (a, b))
    return abs(ia - ib)


def frechet(u1, u2):
    """The Fréchet bounds, the lower one rounded once ((max - 1) is exact where it is above 0)."""
    lo, hi = min(u1, u2), max(u1, u2)
    return max((hi - 1.0) + lo, 0.0), lo


def exact_value(name, u1, u2, theta):
    """A distribution function or the Clayton density in decimals with 60 digits more than a tiny
    theta's exponent needs (no overflow for these exponents)."""
    with decimal.localcontext() as ctx:
        ctx.prec = 60 + (int(-math.log10(theta)) if theta < 1 else 0)
        ctx.Emax, ctx.Emin = 10**9, -10**9
        a, b, t = decimal.Decimal(u1), decimal.Decimal(u2), decimal.Decimal(theta)
        if name == "clayton_copula_cdf":
            return float((a ** -t + b ** -t - 1) ** (-1 / t))
        if name == "clayton_copula_pdf":
            s = a ** -t + b ** -t - 1
            return float((1 + t) * a ** (-1 - t) * b ** (-1 - t) * s ** (-1 / t - 2))
        x, y = -a.ln(), -b.ln()
        return float((-((x ** t + y ** t) ** (1 / t))).exp())


# ---------------------------------------------------------------------------------------------
# Samples built with NumPy (seeded), by conditional inversion or Marshall–Olkin
# ---------------------------------------------------------------------------------------------

def clayton_sample(rng, theta, n):
    u, w = rng.uniform(size=(2, n))
    v = ((w ** (-theta / (1 + theta)) - 1) * u ** -theta + 1) ** (-1 / theta)
    return u, v


def gumbel_sample(rng, theta, n):
    a = 1 / theta
    t = np.pi * rng.uniform(size=n)
    w = rng.exponential(size=n)
    s = np.sin(a * t) / np.sin(t) ** (1 / a) * (np.sin((1 - a) * t) / w) ** ((1 - a) / a)
    e = rng.exponential(size=(2, n))
    return np.exp(-(e / s) ** a)


def frank_sample(rng, theta, n):
    u, w = rng.uniform(size=(2, n))
    v = -np.log1p(w * np.expm1(-theta) / (w + (1 - w) * np.exp(-theta * u))) / theta
    return u, v


def normal_sample(rng, rho, n):
    return stats.norm.cdf(rng.multivariate_normal([0, 0], [[1, rho], [rho, 1]], size=n)).T


def t_sample(rng, rho, df, n):
    z = rng.multivariate_normal([0, 0], [[1, rho], [rho, 1]], size=n)
    return stats.t.cdf(z * np.sqrt(df / rng.chisquare(df, n))[:, None], df).T


# ---------------------------------------------------------------------------------------------
# Closed forms
# ---------------------------------------------------------------------------------------------

U_GRID = [0.003, 0.07, 0.3, 0.5, 0.81, 0.999]


@pytest.mark.parametrize("name", ["clayton_copula_cdf", "clayton_copula_pdf", "gumbel_copula_cdf", "gumbel_copula_pdf"])
@pytest.mark.parametrize("theta", [-2.0, 0.0, 0.4, 0.5, 1.0, 1.0 + 1e-12, 2.5, 9.0, 40.0])
def test_closed_forms_bit_for_bit(name, theta):
    # The closed form's bits wherever it holds its value to 4 ulps (within the bounds, for the
    # distribution functions); where its rounding costs more,
    # a form that keeps the digits (the distribution functions, and the Clayton density at a small
    # theta) is closer to the exact value.
    fn = getattr(zembra, name + "_py")
    for u1 in U_GRID:
        for u2 in U_GRID:
            got, plain = fn(u1, u2, theta), getattr(ref, name)(u1, u2, theta)
            if same_bits(got, plain):
                continue
            assert name != "gumbel_copula_pdf" and theta > 0.0, (u1, u2, got, plain)
            exact = exact_value(name, u1, u2, theta)
            outside = not frechet(u1, u2)[0] <= plain <= frechet(u1, u2)[1]  # the distribution functions' bounds
            assert (outside or ulps(plain, exact) > 4) and ulps(got, exact) <= ulps(plain, exact), (u1, u2, got, plain)


def mixed_derivative(cdf, u1, u2, theta, h=1e-4):
    return (cdf(u1 + h, u2 + h, theta) - cdf(u1 + h, u2 - h, theta) - cdf(u1 - h, u2 + h, theta)
            + cdf(u1 - h, u2 - h, theta)) / (4 * h * h)


@pytest.mark.parametrize("pdf, cdf, theta", [
    (zembra.clayton_copula_pdf_py, zembra.clayton_copula_cdf_py, 0.7),
    (zembra.clayton_copula_pdf_py, zembra.clayton_copula_cdf_py, 4.0),
    (zembra.gumbel_copula_pdf_py, zembra.gumbel_copula_cdf_py, 1.3),
    (zembra.gumbel_copula_pdf_py, zembra.gumbel_copula_cdf_py, 3.5),
])
def test_density_is_mixed_derivative(pdf, cdf, theta):
    for u1 in (0.1, 0.35, 0.6, 0.9):
        for u2 in (0.15, 0.5, 0.85):
            assert pdf(u1, u2, theta) == pytest.approx(mixed_derivative(cdf, u1, u2, theta), rel=2e-5)


def test_archimedean_edges():
    assert zembra.clayton_copula_cdf_py(0.3, 0.6, 0.0) == 0.3 * 0.6
    assert zembra.gumbel_copula_cdf_py(0.3, 0.6, 0.5) == 0.3 * 0.6
    assert zembra.gumbel_copula_cdf_py(0.3, 0.6, 1.0) == pytest.approx(0.18, rel=1e-14)
    for u1, u2 in [(0.2, 0.9), (0.5, 0.5), (1e-6, 0.3)]:
        assert zembra.clayton_copula_pdf_py(u1, u2, 0.0) == 1.0 and zembra.clayton_copula_pdf_py(u1, u2, -2.0) == 1.0
        assert zembra.gumbel_copula_pdf_py(u1, u2, 0.5) == 0.0
        assert zembra.gumbel_copula_pdf_py(u1, u2, 1.0) == pytest.approx(1.0, rel=1e-12)
    assert zembra.gumbel_copula_pdf_py(0.5, 0.5, 1.5) == pytest.approx(1.2196, abs=1e-4)
    assert zembra.gumbel_copula_pdf_py(0.5, 0.5, 3.0) == pytest.approx(2.1809, abs=1e-4)
    for u1, u2 in [(0.0, 0.5), (1.0, 0.5), (0.5, 0.0), (0.5, 1.0)]:
        assert zembra.gumbel_copula_pdf_py(u1, u2, 2.0) == 0.0
    assert zembra.gumbel_copula_pdf_py(1e-50, 1e-50, 1.5) == 0.0  # A = h^(1/theta) above 100
    grid = np.linspace(0.001, 0.999, 40)
    assert max(zembra.gumbel_copula_pdf_py(a, b, 30.0) for a in grid for b in grid) == 100.0
    # a NaN u gives NaN, not +inf
    assert math.isnan(zembra.clayton_copula_cdf_py(nan, 0.5, 2.0))
    assert math.isnan(zembra.clayton_copula_cdf_batch(np.array([nan]), np.array([0.5]), 2.0)[0])


def test_tail_coefficients_and_estimates():
    assert zembra.clayton_lower_tail_dependence_py(1.0) == 0.5
    assert zembra.clayton_lower_tail_dependence_py(0.0) == 0.0
    assert zembra.gumbel_upper_tail_dependence_py(2.0) == pytest.approx(2 - math.sqrt(2), rel=1e-15)
    assert zembra.gumbel_upper_tail_dependence_py(1.0) == 0.0 and zembra.gumbel_upper_tail_dependence_py(0.9) == 0.0
    x = np.arange(10.0)
    rng = np.random.default_rng(2)
    for y in (x[::-1].copy(), rng.permutation(x)):
        if zembra.copula_kendall_tau(x, y) <= 0:
            assert zembra.clayton_copula_estimate(x, y) == 0.1 and zembra.gumbel_copula_estimate(x, y) == 1.0
    half = np.array([8.0, 1, 2, 3, 4, 5, 6, 7])  # tau = 0.5 against 0..7
    assert zembra.clayton_copula_estimate(np.arange(8.0), half) == 2.0
    assert zembra.gumbel_copula_estimate(np.arange(8.0), half) == 2.0
    assert zembra.clayton_copula_estimate(x, x) == math.inf and zembra.gumbel_copula_estimate(x, x) == math.inf


@pytest.mark.parametrize("batch, scalar", [(zembra.clayton_copula_cdf_batch, zembra.clayton_copula_cdf_py),
                                           (zembra.gumbel_copula_cdf_batch, zembra.gumbel_copula_cdf_py)])
def test_batches(batch, scalar):
    u1 = np.array([0.1, 0.4, 0.6, 0.95])
    u2 = np.array([0.3, 0.2, 0.7, 0.5, 0.8, 0.9])
    out = batch(u1, u2, 2.5)
    assert out.shape == (4,) and out.tolist() == [scalar(a, b, 2.5) for a, b in zip(u1, u2)]
    assert batch(np.array([]), u2, 2.5).shape == (0,)


# Large theta: the plain forms' powers overflow (Clayton from about 600 on) or underflow; the
# distribution functions tend to min(u1, u2), which theta = inf gives exactly.

LARGE_THETAS = [60.0, 300.0, 599.0, 600.0, 700.0, 1500.0, 1e4, 1e6, 1e300, math.inf]
EDGE_U = [1e-300, 0.003, 0.3, 0.3000000000000001, 0.5, 0.6, 0.999, 1.0]


def bits(v):
    return struct.pack("<d", v)


def plain_value(name, u1, u2, theta):
    """The closed form evaluated as written, None where Python's powers overflow."""
    try:
        return getattr(ref, name)(u1, u2, theta)
    except (OverflowError, ZeroDivisionError):
        return None




@pytest.mark.parametrize("name", ["clayton_copula_cdf", "gumbel_copula_cdf"])
@pytest.mark.parametrize("theta", LARGE_THETAS)
def test_cdfs_at_a_large_theta_keep_their_values_and_reach_the_limit(name, theta):
    fn, batch = getattr(zembra, name + "_py"), getattr(zembra, name.replace("_cdf", "_cdf_batch"))
    pairs = [(a, b) for a in EDGE_U for b in EDGE_U]
    for u1, u2 in pairs:
        got, old = fn(u1, u2, theta), plain_value(name, u1, u2, theta)
        exact = exact_value(name, u1, u2, theta) if theta <= 1e4 else None
        if math.isinf(theta):  # the plain Gumbel form gives e^-1 here (inf^0 = 1)
            assert got == min(u1, u2), (u1, u2, got)
        elif exact is not None and exact > 1e-290:
            if old is not None and frechet(u1, u2)[0] <= old <= frechet(u1, u2)[1] and ulps(old, exact) <= 4:
                assert bits(got) == bits(old), (u1, u2, old, got)  # a value the plain form holds stays as it was
            assert ulps(got, exact) <= 16, (u1, u2, got, exact)
        elif exact is not None:
            assert got == pytest.approx(exact, rel=1e-12, abs=1e-300), (u1, u2)
        else:  # within ln 2 / theta of the limit
            assert got == pytest.approx(min(u1, u2), rel=1e-5), (u1, u2)
        assert frechet(u1, u2)[0] <= got <= frechet(u1, u2)[1], (u1, u2, got)
    a, b = np.array([p[0] for p in pairs]), np.array([p[1] for p in pairs])
    np.testing.assert_array_equal(batch(a, b, theta).view(np.uint64),
                                  np.array([fn(u1, u2, theta) for u1, u2 in pairs]).view(np.uint64))


FRECHET_U = np.concatenate([[0.0, 1e-300, 1e-20, 0.001], np.linspace(0.01, 0.99, 23), [0.999, 1 - 1e-12, 1.0]])


@pytest.mark.parametrize("batch", [zembra.clayton_copula_cdf_batch, zembra.gumbel_copula_cdf_batch])
@pytest.mark.parametrize("theta", [1e-300, 1e-6, 0.3, 1.0, 2.0, 40.0, 299.0, 300.0, 710.0, 1000.0, 5e3, 1e5, 1e300, math.inf])
def test_cdfs_lie_within_the_frechet_bounds(batch, theta):
    u1, u2 = (g.ravel() for g in np.meshgrid(FRECHET_U, FRECHET_U))
    got = batch(u1, u2, theta)
    lo, hi = np.minimum(u1, u2), np.maximum(u1, u2)
    assert np.all(got >= np.maximum((hi - 1.0) + lo, 0.0)) and np.all(got <= lo)


@pytest.mark.parametrize("fn, args, want", [
    (zembra.gumbel_copula_cdf_py, (0.001, 0.9, 1000.0), 0.001),   # the closed form rounded above min(u1, u2)
    (zembra.gumbel_copula_cdf_py, (0.0, 0.5, math.inf), 0.0),     # not e^-1 through inf^0
    (zembra.gumbel_copula_cdf_py, (0.5, 0.0, 3.0), 0.0),
    (zembra.clayton_copula_cdf_py, (0.3, 0.6, 1e-300), 0.18),     # not 1.0: u^-theta rounds to 1
    (zembra.clayton_copula_pdf_py, (1e-300, 0.5, 1e-300), 1.0),   # not 2e300
    (zembra.clayton_copula_pdf_py, (0.3, 0.6, 1e-300), 1.0),
])
def test_limit_values_by_hand(fn, args, want):
    assert fn(*args) == pytest.approx(want, rel=4e-16, abs=0.0)


@pytest.mark.parametrize("name, theta", [(n, t) for n in ("clayton_copula_cdf", "clayton_copula_pdf")
                                         for t in (1e-300, 1e-12, 1e-6, 1e-3, 0.05)]
                         + [("gumbel_copula_cdf", t) for t in (1.0 + 1e-9, 300.0, 710.0, 1000.0)])
def test_forms_that_keep_their_digits(name, theta):
    # A tiny theta (Clayton: u^-theta + u^-theta - 1 cancels) and a large one (Gumbel: the powers
    # underflow), against the exact value.
    fn = getattr(zembra, name + "_py")
    grid = [1e-20, 0.003, 0.07, 0.3, 0.6, 0.81, 0.999]
    worst = max(ulps(fn(a, b, theta), exact_value(name, a, b, theta)) for a in grid for b in grid)
    assert worst <= 16, worst


# On the diagonal u1 = u2 = u: Clayton u·(2 - u^θ)^(-1/θ), Gumbel u^(2^(1/θ)).
ON_DIAGONAL = {"clayton_copula_cdf_py": lambda u, t: u * (2.0 - u ** t) ** (-1.0 / t),
               "gumbel_copula_cdf_py": lambda u, t: u ** (2.0 ** (1.0 / t))}


@pytest.mark.parametrize("name", sorted(ON_DIAGONAL))
def test_cdf_limit_cases_by_hand(name):
    fn = getattr(zembra, name)
    assert fn(0.3, 0.6, math.inf) == 0.3 and fn(0.6, 0.3, math.inf) == 0.3
    assert 0.3 * (1 - 2e-3) < fn(0.3, 0.6, 700.0) <= 0.3 and 0.3 * (1 - 1e-4) < fn(0.3, 0.6, 1e4) <= 0.3
    assert fn(0.5, 0.5, 1e4) == pytest.approx(ON_DIAGONAL[name](0.5, 1e4), rel=1e-13)
    for bad in ((nan, 0.5, 1e4), (0.5, 0.5, nan), (nan, 0.5, math.inf)):
        assert math.isnan(fn(*bad))


def exact_clayton_pdf(u1, u2, theta):
    with decimal.localcontext() as ctx:
        ctx.prec, ctx.Emax, ctx.Emin = 60, 10**9, -10**9
        a, b, t = decimal.Decimal(u1), decimal.Decimal(u2), decimal.Decimal(theta)
        s = a ** -t + b ** -t - 1
        return float((1 + t) * a ** (-1 - t) * b ** (-1 - t) * s ** (-1 / t - 2))


@pytest.mark.parametrize("theta", [300.0, 700.0, 1500.0, 1e4])
def test_clayton_density_at_a_large_theta(theta):
    # Where the plain product overflows it was NaN or 0; its logarithm gives the value.
    for u1 in EDGE_U[1:]:
        for u2 in EDGE_U[1:]:
            got, old = zembra.clayton_copula_pdf_py(u1, u2, theta), plain_value("clayton_copula_pdf", u1, u2, theta)
            if old is not None and math.isfinite(old) and old > 0.0:
                assert bits(got) == bits(old), (u1, u2)
            else:
                assert got == pytest.approx(exact_clayton_pdf(u1, u2, theta), rel=1e-9, abs=1e-300), (u1, u2)


def test_densities_at_theta_inf():
    # Clayton: 0 off the diagonal, +inf on it (the limit is singular); Gumbel: 0, its guards' value.
    assert zembra.clayton_copula_pdf_py(0.3, 0.6, math.inf) == 0.0
    assert zembra.clayton_copula_pdf_py(0.4, 0.4, math.inf) == math.inf
    assert zembra.clayton_copula_pdf_py(0.0, 0.4, 1e4) == 0.0
    assert zembra.gumbel_copula_pdf_py(0.3, 0.6, math.inf) == 0.0 and zembra.gumbel_copula_pdf_py(0.4, 0.4, 1e4) == 0.0


# ---------------------------------------------------------------------------------------------
# Samplers
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("sample, theta, tau", [
    (zembra.clayton_copula_sample_py, 2.0, 0.5), (zembra.clayton_copula_sample_py, 0.5, 0.2),
    (zembra.gumbel_copula_sample_py, 2.0, 0.5), (zembra.gumbel_copula_sample_py, 4.0, 0.75),
    # below the family range: independent pairs
    (zembra.clayton_copula_sample_py, 0.0, 0.0), (zembra.clayton_copula_sample_py, -1.0, 0.0),
    (zembra.gumbel_copula_sample_py, 1.0, 0.0), (zembra.gumbel_copula_sample_py, 0.5, 0.0),
    (zembra.gumbel_copula_sample_py, -3.0, 0.0),
])
def test_sampler_margins_and_tau(sample, theta, tau):
    u1, u2 = sample(theta, 20000)
    a, b = np.array(u1), np.array(u2)
    assert stats.kstest(a, "uniform").pvalue > 1e-6 and stats.kstest(b, "uniform").pvalue > 1e-6
    assert stats.kendalltau(a, b).statistic == pytest.approx(tau, abs=0.035)
    if sample is zembra.gumbel_copula_sample_py:
        assert a.min() >= 1e-15 and b.max() <= 0.999999999999999
    assert sample(theta, 50) != sample(theta, 50)


@pytest.mark.parametrize("name, params", [("clayton_copula_sample_py", "2.0"), ("gumbel_copula_sample_py", "2.0"),
                                          ("gaussian_copula_sample_py", "0.5"), ("t_copula_sample_py", "0.3, 5.0")])
def test_sampler_beyond_the_memory_left_is_refused_before_drawing(name, params):
    # 10^8 pairs and their result lists need 7.5 GiB; 256 MiB are left.
    out, grown_kib = call_under_limit("None", f"zembra.{name}({params}, 10**8)")
    assert size_pattern(name).fullmatch(out) and "（n = 100000000）：需要 7.5 GiB" in out, out
    assert grown_kib < 64 * 1024


def test_sampler_sizes():
    for fn in (zembra.clayton_copula_sample_py, zembra.gumbel_copula_sample_py):
        assert fn(2.0, 0) == ([], [])
        with pytest.raises(OverflowError):
            fn(2.0, -1)
        with pytest.raises(MemoryError):
            fn(2.0, 2 ** 62)
    u1, u2 = zembra.gumbel_copula_sample_py(1e9, 2000)  # theta huge: values stay inside the clamp
    assert min(u1 + u2) >= 1e-15 and max(u1 + u2) <= 0.999999999999999 or any(map(math.isnan, u1 + u2))


# ---------------------------------------------------------------------------------------------
# Empirical tails and the batch estimate
# ---------------------------------------------------------------------------------------------

def tails_ref(x, y, q):
    m = min(len(x), len(y))
    if m == 0:
        return nan, nan, nan, nan
    x, y = x[:m], y[:m]
    sx, sy = np.sort(x), np.sort(y)  # NaN last

    def idx(p):
        k = 0 if (math.isnan(p) or p < 0) else math.floor(p)
        return min(k, m - 1)

    lo, hi = idx(q * m), idx(m * (1 - q))

    def share(mx, my):
        a = mx.sum()
        return (mx & my).sum() / a if a else 0.0

    return (share(x <= sx[lo], y <= sy[lo]), share(x >= sx[hi], y >= sy[hi]),
            share(x >= sx[hi], y <= sy[lo]), share(x <= sx[lo], y >= sy[hi]))


@pytest.mark.parametrize("q", [0.1, 0.25, 0.03, 0.5, 1.0, 1.5, 0.0, -0.5, 1e-20, nan])
@pytest.mark.parametrize("case", ["ties", "nan", "short_y", "long_y"])
def test_tails_against_reference(case, q):
    rng = np.random.default_rng(4)
    x = np.floor(rng.normal(size=500) * 3)
    y = np.floor(x + rng.normal(size=500) * 2)
    if case == "nan":
        x[::13] = nan
        y[::7] = nan
    if case == "short_y":
        y = y[:321].copy()
    if case == "long_y":
        x = x[:300].copy()
    lo, up, cl, cu = tails_ref(x, y, q)
    got = zembra.empirical_tail_dependence(x, y, q)
    assert list(got) == ["lower_tail", "upper_tail", "quantile"]
    assert got["lower_tail"] == lo and got["upper_tail"] == up and same_bits(got["quantile"], q)
    est = zembra.copula_analysis(x, y, q, 5.0)["estimates"]
    assert est["empirical_lower_tail"] == lo and est["empirical_upper_tail"] == up
    assert est["empirical_cross_lower_tail"] == cl and est["empirical_cross_upper_tail"] == cu


def test_tail_edges():
    a = np.arange(1.0, 11.0)
    assert zembra.empirical_tail_dependence(a, a, 0.1) == {"lower_tail": 1.0, "upper_tail": 1.0, "quantile": 0.1}
    r = zembra.empirical_tail_dependence(a, a[::-1].copy())
    assert r["lower_tail"] == 0.0 and r["upper_tail"] == 0.0 and r["quantile"] == 0.1
    r = zembra.empirical_tail_dependence(np.array([1.0, 1, 1, 2]), np.array([1.0, 2, 3, 4]), 0.25)
    assert r["lower_tail"] == 2 / 3  # tx = 1 counts all three ones; ty = 2
    e = zembra.empirical_tail_dependence(np.array([]), np.array([]))
    assert math.isnan(e["lower_tail"]) and math.isnan(e["upper_tail"])


def test_estimate_all_copulas():
    e = zembra.estimate_all_copulas(np.array([]), np.array([]))
    assert list(e) == ["kendall_tau", "gaussian_rho", "t_rho", "clayton_theta", "gumbel_theta",
                       "clayton_lower_tail_param", "gumbel_upper_tail_param", "empirical_lower_tail",
                       "empirical_upper_tail", "quantile"]
    assert (e["kendall_tau"], e["gaussian_rho"], e["clayton_theta"], e["gumbel_theta"]) == (0.0, 0.0, 0.1, 1.0)
    assert e["clayton_lower_tail_param"] == 0.0009765625 and e["gumbel_upper_tail_param"] == 0.0
    assert math.isnan(e["empirical_lower_tail"]) and math.isnan(e["empirical_upper_tail"])
    a = np.arange(10.0)
    c = zembra.estimate_all_copulas(a, a)
    assert c["gaussian_rho"] == 0.9999 and c["clayton_theta"] == math.inf and c["gumbel_theta"] == math.inf
    assert c["clayton_lower_tail_param"] == 1.0 and c["gumbel_upper_tail_param"] == 1.0
    rng = np.random.default_rng(5)
    x, y = rng.normal(size=(2, 400))
    y = x + y
    s = zembra.estimate_all_copulas(np.concatenate([x, [9.0, 9.0]]), y, 0.2)
    assert s["kendall_tau"] == zembra.copula_kendall_tau(x, y)
    assert s["gaussian_rho"] == s["t_rho"] == zembra.gaussian_copula_estimate(x, y) == zembra.t_copula_estimate(x, y)
    assert s["clayton_theta"] == zembra.clayton_copula_estimate(x, y)
    assert s["gumbel_theta"] == zembra.gumbel_copula_estimate(x, y)
    assert s["clayton_lower_tail_param"] == zembra.clayton_lower_tail_dependence_py(s["clayton_theta"])
    assert s["gumbel_upper_tail_param"] == zembra.gumbel_upper_tail_dependence_py(s["gumbel_theta"])
    t = zembra.empirical_tail_dependence(x, y, 0.2)
    assert (s["empirical_lower_tail"], s["empirical_upper_tail"], s["quantile"]) == (t["lower_tail"], t["upper_tail"], 0.2)


# ---------------------------------------------------------------------------------------------
# Frank
# ---------------------------------------------------------------------------------------------

def test_frank_tau():
    for theta, want in [(1, 0.110019), (5, 0.456701), (10, 0.665777), (100, 0.960658)]:
        got = zt.copula_frank_tau(float(theta))
        assert got == pytest.approx(want, abs=1e-6) and zt.copula_frank_tau(-float(theta)) == pytest.approx(-got, abs=1e-12)
        debye = integrate.quad(lambda t: t / math.expm1(t) if t else 1.0, 0, theta)[0] / theta
        assert got == pytest.approx(1 - 4 / theta * (1 - debye), abs=1e-9)
    for theta in (0.3, -2.0, 7.7, 250.0, -600.0, 1e-11):
        assert same_bits(zt.copula_frank_tau(theta), ref.frank_tau_of_theta(theta))


def bisect_ref(tau):
    if abs(tau) < 1e-10:
        return 0.0, 0
    lo, hi = (0.01, 100.0) if tau > 0 else (-100.0, -0.01)
    for k in range(1, 101):
        mid = (lo + hi) * 0.5
        t = zt.copula_frank_tau(mid)
        if abs(t - tau) < 1e-8:
            return mid, k
        lo, hi = (mid, hi) if t < tau else (lo, mid)
    return (lo + hi) * 0.5, 101


def test_fit_frank():
    assert zt.copula_fit_frank(0.5) == pytest.approx(5.7363, abs=1e-4) and bisect_ref(0.5) == (zt.copula_fit_frank(0.5), 27)
    assert zt.copula_fit_frank(-0.3) == pytest.approx(-2.9174, abs=1e-4)
    assert zt.copula_fit_frank(0.99) == pytest.approx(100, abs=1e-6) and bisect_ref(0.99)[1] == 101
    assert zt.copula_fit_frank(1e-11) == 0.0 and zt.copula_fit_frank(0.0005) == pytest.approx(0.01, abs=1e-6)
    for tau in (0.001, 0.2, -0.7, 0.9):
        assert zt.copula_fit_frank(tau) == bisect_ref(tau)[0]
    assert zt.copula_frank_density(1.0, 0.5, 3.0) is None and zt.copula_frank_density(0.5, 0.0, 3.0) is None
    assert same_bits(zt.copula_frank_density(0.2, 0.7, 3.0), ref.frank_copula_density(0.2, 0.7, 3.0))


# ---------------------------------------------------------------------------------------------
# The model comparison
# ---------------------------------------------------------------------------------------------

def fits_ref(x, y, df=None):
    """The five log-likelihoods from the module's own densities with the clamped sum."""
    tau = zembra.copula_kendall_tau(x, y)
    u, v = zembra.to_uniform(x), zembra.to_uniform(y)
    n = min(len(u), len(v))
    pairs = list(zip(u[:n], v[:n]))
    rho = ref.rho_from_tau(tau)
    out = {"gaussian": ref.clamped_log_likelihood(zembra.gaussian_copula_pdf_py(a, b, rho) for a, b in pairs)}
    tll = lambda d: ref.clamped_log_likelihood(zembra.t_copula_pdf_py(a, b, rho, d) for a, b in pairs)  # noqa: E731
    if df is None:
        best = (math.inf, -math.inf, 4.0)
        for d in (3.0, 5.0, 10.0, 20.0, 50.0):
            ll = tll(d)
            if math.isfinite(ll) and 4 - 2 * ll < best[0]:
                best = (4 - 2 * ll, ll, d)
        out["t"], out["df"] = best[1], best[2]
    else:
        out["t"], out["df"] = (tll(df) if df > 0 else -math.inf), df
    th = zt.copula_fit_frank(tau)
    out["frank"] = 0.0 if abs(th) < 1e-10 else ref.clamped_log_likelihood(
        ref.frank_copula_density(a, b, th) for a, b in pairs)
    a_ = max(abs(tau), 0.01)
    if tau > 0:
        tc, tg = max(2 * tau / (1 - tau), 0.01), max(1 / (1 - tau), 1.0)
        cp, gp = pairs, pairs
    else:
        tc, tg = max((a_ + a_) / (1 - a_), 0.01), max(1 / (1 - a_), 1.0)
        cp = gp = [(1 - a, b) for a, b in pairs]
    out["clayton"] = ref.clamped_log_likelihood(zembra.clayton_copula_pdf_py(a, b, tc) for a, b in cp)
    out["gumbel"] = ref.clamped_log_likelihood(zembra.gumbel_copula_pdf_py(a, b, tg) for a, b in gp)
    out.update(rho=rho, tc=tc, tg=tg, theta_f=th)
    return out


@pytest.mark.parametrize("case", ["positive", "negative", "short_y", "long_y", "fixed_df", "zero_df"])
def test_analysis_against_reference(case):
    rng = np.random.default_rng(6)
    x, y = rng.normal(size=(2, 300))
    y = x + y if case != "negative" else -x + 2 * y
    df = {"fixed_df": 7.0, "zero_df": 0.0}.get(case)
    if case == "short_y":
        y = y[:200].copy()
    if case == "long_y":
        x = x[:250].copy()
    r = zembra.copula_analysis(x, y, 0.1, df) if df is not None else zembra.copula_analysis(x, y)
    want = fits_ref(x, y, df)
    p, e, ev = r["params"], r["estimates"], r["evaluation"]
    assert list(r) == ["params", "estimates", "evaluation"]
    assert list(p) == ["quantile", "t_df_auto", "t_df", "n_samples"]
    assert list(e) == ["gaussian_rho", "gaussian_log_likelihood", "t_rho", "t_log_likelihood", "frank_theta",
                       "frank_log_likelihood", "clayton_type", "clayton_theta", "clayton_log_likelihood",
                       "clayton_tail_dependence", "gumbel_type", "gumbel_theta", "gumbel_log_likelihood",
                       "gumbel_tail_dependence", "empirical_lower_tail", "empirical_upper_tail",
                       "empirical_cross_lower_tail", "empirical_cross_upper_tail"]
    assert list(ev) == ["gaussian_aic", "t_aic", "frank_aic", "clayton_aic", "gumbel_aic", "best_copula", "best_aic",
                        "best_avg_loglik", "tail_asymmetry", "tail_type"]
    n = min(len(x), len(y))
    assert p == {"quantile": 0.1, "t_df_auto": df is None, "t_df": want["df"], "n_samples": n}
    for fam, k in (("gaussian", 1), ("t", 2), ("frank", 1), ("clayton", 1), ("gumbel", 1)):
        assert e[f"{fam}_log_likelihood"] == want[fam]
        assert ev[f"{fam}_aic"] == 2 * k - 2 * want[fam]
    assert e["gaussian_rho"] == e["t_rho"] == want["rho"] and e["frank_theta"] == want["theta_f"]
    assert e["clayton_theta"] == want["tc"] and e["gumbel_theta"] == want["tg"]
    rotated = e["gaussian_rho"] <= 0
    assert e["clayton_type"] == ("Rotated-Clayton-90" if rotated else "Clayton")
    assert e["gumbel_type"] == ("Rotated-Gumbel-90" if rotated else "Gumbel")
    assert e["clayton_tail_dependence"] == 2 ** (-1 / want["tc"])
    assert e["gumbel_tail_dependence"] == 2 - 2 ** (1 / want["tg"])
    aics = [ev[k] for k in ("gaussian_aic", "t_aic", "frank_aic", "clayton_aic", "gumbel_aic")]
    assert ev["best_aic"] == min(aics)
    names = ["Gaussian", "t-Copula", "Frank", e["clayton_type"], e["gumbel_type"]]
    best = names.index(ev["best_copula"])
    assert aics[best] == min(aics)
    lls = [e[k] for k in ("gaussian_log_likelihood", "t_log_likelihood", "frank_log_likelihood",
                          "clayton_log_likelihood", "gumbel_log_likelihood")]
    assert ev["best_avg_loglik"] == lls[best] / n
    if case == "zero_df":
        assert e["t_log_likelihood"] == -math.inf and ev["t_aic"] == math.inf and p["t_df"] == 0.0


def test_analysis_empty_and_single():
    r = zembra.copula_analysis(np.array([]), np.array([]))
    p, e, ev = r["params"], r["estimates"], r["evaluation"]
    assert p == {"quantile": 0.1, "t_df_auto": True, "t_df": 4.0, "n_samples": 0}
    for fam in ("gaussian", "t", "clayton", "gumbel"):
        assert e[f"{fam}_log_likelihood"] == -math.inf and ev[f"{fam}_aic"] == math.inf
    assert e["frank_theta"] == 0.0 and e["frank_log_likelihood"] == 0.0 and ev["frank_aic"] == 2.0
    assert e["clayton_type"] == "Rotated-Clayton-90" and e["clayton_theta"] == pytest.approx(0.020202, abs=1e-6)
    assert e["clayton_tail_dependence"] == pytest.approx(1.256e-15, rel=1e-3)
    assert e["gumbel_type"] == "Rotated-Gumbel-90" and e["gumbel_theta"] == 1 / 0.99
    assert e["gumbel_tail_dependence"] == pytest.approx(0.013815, abs=1e-6)
    assert all(math.isnan(e[k]) for k in e if k.startswith("empirical"))
    assert ev["best_copula"] == "Frank" and ev["best_aic"] == 2.0 and math.isnan(ev["best_avg_loglik"])
    assert math.isnan(ev["tail_asymmetry"]) and ev["tail_type"] == "负相关-弱联动（极端行情反向性不显著）"
    assert repr(zembra.copula_analysis(np.array([]), np.array([]), df=None)) == repr(r)
    one = zembra.copula_analysis(np.array([1.0]), np.array([2.0]), 0.1)
    e1 = one["estimates"]
    assert [e1[k] for k in e1 if k.startswith("empirical")] == [1.0] * 4
    assert one["evaluation"]["tail_asymmetry"] == 0.0 and one["evaluation"]["tail_type"] == "负相关-对称反向联动"


def test_best_family_rule():
    inf = math.inf
    assert zt.copula_best_family([2.0, 3.0, 2.0, 2.5, 9.0]) == (2.0, 0)
    assert zt.copula_best_family([5.0, 1.0, 1.0 + 1e-12, 1.0, 9.0]) == (1.0, 1)
    assert zt.copula_best_family([5.0, 4.0, 3.0, 1.0, 1.0]) == (1.0, 3)
    assert zt.copula_best_family([5.0, 4.0, 3.0, 2.0, 1.0]) == (1.0, 4)
    assert zt.copula_best_family([inf] * 5) == (inf, 4)


TAIL_TEXTS = [
    "共跌型（熊市联动更强）", "共涨型（牛市联动更强）", "对称尾部依赖", "近独立（极端行情不联动）",
    "负相关-反向下尾型（X涨时Y跌联动更强）", "负相关-反向上尾型（X跌时Y涨联动更强）", "负相关-对称反向联动",
    "负相关-弱联动（极端行情反向性不显著）",
]


def tail_data(kind, rng, n=4000):
    if kind == 0:
        return clayton_sample(rng, 4.0, n)
    if kind == 1:
        return tuple(gumbel_sample(rng, 4.0, n))
    if kind == 2:
        x = rng.normal(size=n)
        return x, x.copy()
    if kind == 3:
        x = rng.normal(size=n)
        return x, 0.1 * x + rng.normal(size=n)
    if kind == 4:
        u, v = clayton_sample(rng, 4.0, n)
        return -u, v
    if kind == 5:
        u, v = gumbel_sample(rng, 4.0, n)
        return -u, v
    if kind == 6:
        x = rng.normal(size=n)
        return x, -x
    x = rng.normal(size=n)
    return x, -0.1 * x + rng.normal(size=n)


@pytest.mark.parametrize("kind", range(8))
def test_tail_types_on_built_data(kind):
    x, y = tail_data(kind, np.random.default_rng(10 + kind))
    ev = zembra.copula_analysis(np.ascontiguousarray(x), np.ascontiguousarray(y), df=5.0)["evaluation"]
    assert ev["tail_type"] == TAIL_TEXTS[kind]


@pytest.mark.parametrize("args, text", [
    ((0.3, 0.5, 0.2, 0, 0), TAIL_TEXTS[0]), ((0.3, 0.35, 0.3, 0, 0), TAIL_TEXTS[2]),
    ((0.3, 0.2, 0.25, 0, 0), TAIL_TEXTS[3]), ((0.3, nan, 0.2, 0, 0), TAIL_TEXTS[3]), ((0.3, nan, 0.5, 0, 0), TAIL_TEXTS[2]),
    ((0.0, 0.9, 0.9, 0.1, 0.3), TAIL_TEXTS[5]), ((-0.2, 0, 0, nan, 0.2), TAIL_TEXTS[7]), ((0.0, 0, 0, 0.5, 0.45), TAIL_TEXTS[6]),
    ((-0.1, 0, 0, 0.5, 0.3), TAIL_TEXTS[4]), ((0.2, 0.1, 0.4, 0, 0), TAIL_TEXTS[1]),
])
def test_classify_rule(args, text):
    asym, got = zt.copula_classify(*args)
    assert got == text
    assert same_bits(asym, args[1] - args[2] if args[0] > 0 else args[3] - args[4])


@pytest.mark.parametrize("family, want", [("gaussian", "Gaussian"), ("t", "t-Copula"), ("frank", "Frank"),
                                          ("clayton", "Clayton"), ("gumbel", "Gumbel"),
                                          ("rot_clayton", "Rotated-Clayton-90"), ("rot_gumbel", "Rotated-Gumbel-90")])
def test_best_family_on_family_samples(family, want):
    rng = np.random.default_rng(20)
    n = 3000
    u, v = {"gaussian": lambda: normal_sample(rng, 0.6, n), "t": lambda: t_sample(rng, 0.6, 3.0, n),
            "frank": lambda: frank_sample(rng, 8.0, n), "clayton": lambda: clayton_sample(rng, 3.0, n),
            "gumbel": lambda: tuple(gumbel_sample(rng, 2.5, n)),
            "rot_clayton": lambda: (lambda a, b: (1 - a, b))(*clayton_sample(rng, 3.0, n)),
            "rot_gumbel": lambda: (lambda a, b: (1 - a, b))(*gumbel_sample(rng, 2.5, n))}[family]()
    r = zembra.copula_analysis(np.ascontiguousarray(u), np.ascontiguousarray(v))
    assert r["evaluation"]["best_copula"] == want


# ---------------------------------------------------------------------------------------------
# Arguments
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("fn, names, rest", [
    (zembra.clayton_copula_cdf_batch, ("u1", "u2"), (2.0,)),
    (zembra.gumbel_copula_cdf_batch, ("u1", "u2"), (2.0,)),
    (zembra.clayton_copula_estimate, ("x", "y"), ()),
    (zembra.gumbel_copula_estimate, ("x", "y"), ()),
    (zembra.empirical_tail_dependence, ("x", "y"), (0.1,)),
    (zembra.estimate_all_copulas, ("x", "y"), (0.1,)),
    (zembra.copula_analysis, ("x", "y"), (0.1, 5.0)),
])
def test_array_argument_errors(fn, names, rest):
    good = np.linspace(0.1, 0.9, 8)
    strided = np.linspace(0.1, 0.9, 16)[::2]
    for pos, name in enumerate(names):
        for bad in ([0.1, 0.2], good.astype(np.int64), good.reshape(2, 4)):
            args = [good, good, *rest]
            args[pos] = bad
            with pytest.raises(TypeError, match=f"^argument '{name}': "):
                fn(*args)
        args = [good, good, *rest]
        args[pos] = strided
        with pytest.raises(TypeError, match="^The given array is not contiguous$"):
            fn(*args)
    if rest:  # every argument is converted before the contiguity test
        with pytest.raises(TypeError, match=f"^argument '{'theta' if 'batch' in fn.__name__ else 'q'}': "):
            fn(strided, strided, "bad", *rest[1:])


def test_optional_arguments():
    x = np.linspace(0.0, 1.0, 30)
    y = np.sin(7 * x)
    for fn in (zembra.empirical_tail_dependence, zembra.estimate_all_copulas, zembra.copula_analysis):
        with pytest.raises(TypeError, match="^argument 'q': "):
            fn(x, y, None)
        assert fn(x, y) == fn(x, y, 0.1) == fn(x=x, y=y, q=0.1)
    with pytest.raises(TypeError, match="^argument 'df': "):
        zembra.copula_analysis(x, y, 0.1, "5")
    assert zembra.copula_analysis(x, y, df=None) == zembra.copula_analysis(x, y)
    fixed = zembra.copula_analysis(x, y, df=10)["params"]
    assert fixed["t_df_auto"] is False and fixed["t_df"] == 10.0
    with pytest.raises(TypeError, match="^argument 'theta': "):
        zembra.clayton_lower_tail_dependence_py("1")
    with pytest.raises(TypeError, match="^argument 'n': "):
        zembra.gumbel_copula_sample_py(2.0, 1.5)
