"""Copulas: ranks and Kendall's tau, the Gaussian and Student-t families against SciPy/NumPy."""
import math
import os

import numpy as np
from scipy import integrate, stats

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"


def _size(n, smoke=200):
    return smoke if SMOKE else n


def _t_cdf_quad(u1, u2, rho, df):
    """The same conditional integrand as the Student-t copula, integrated by quad from -15."""
    x1, x2 = stats.t.ppf(u1, df), stats.t.ppf(u2, df)
    r = math.sqrt(1 - rho * rho)
    tpdf, tcdf = stats.t(df).pdf, stats.t(df + 1).cdf
    out = np.empty(len(u1))
    for i in range(len(u1)):
        a, b = x1[i], x2[i]
        g = lambda s: tpdf(s) * tcdf(math.sqrt((df + 1) / (df + s * s)) * (b - rho * s) / r)  # noqa: E731
        out[i] = integrate.quad(g, -15.0, a)[0]
    return out


def _gauss_pdf_scipy(u1, u2, rho):
    x = stats.norm.ppf(np.column_stack([u1, u2]))
    mvn = stats.multivariate_normal([0.0, 0.0], [[1.0, rho], [rho, 1.0]])
    return mvn.pdf(x) / (stats.norm.pdf(x[:, 0]) * stats.norm.pdf(x[:, 1]))


def _gauss_sample_numpy(rng, rho, n):
    z = rng.multivariate_normal([0.0, 0.0], [[1.0, rho], [rho, 1.0]], size=n)
    return stats.norm.cdf(z)


def _t_sample_numpy(rng, rho, df, n):
    z = rng.multivariate_normal([0.0, 0.0], [[1.0, rho], [rho, 1.0]], size=n)
    w = rng.chisquare(df, size=n)
    return stats.t.cdf(z * np.sqrt(df / w)[:, None], df)


def cases():
    rng = np.random.default_rng(7)

    n_q = _size(50, 3)
    uq = rng.uniform(0.01, 0.99, (2, n_q))
    yield (f"t_copula_cdf_batch {n_q} points", lambda: zembra.t_copula_cdf_batch(uq[0], uq[1], 0.5, 4.0),
           "scipy quad of the same integrand", lambda: _t_cdf_quad(uq[0], uq[1], 0.5, 4.0))
    n_t = _size(10_000)
    ut = rng.uniform(0.01, 0.99, (2, n_t))
    yield (f"t_copula_cdf_batch {n_t} points", lambda: zembra.t_copula_cdf_batch(ut[0], ut[1], 0.5, 4.0),
           "-", None)

    n = _size(1_000_000)
    u = rng.uniform(0.001, 0.999, (2, n))
    u1, u2 = u[0].copy(), u[1].copy()
    yield (f"gaussian_copula_pdf_batch {n}", lambda: zembra.gaussian_copula_pdf_batch(u1, u2, 0.6),
           "multivariate_normal.pdf / norm.pdf", lambda: _gauss_pdf_scipy(u1, u2, 0.6))

    z = rng.normal(size=n)
    x = np.floor(3 * (z + rng.normal(size=n)))
    y = np.floor(3 * (z + rng.normal(size=n)))
    yield (f"copula_kendall_tau {n} tied pairs", lambda: zembra.copula_kendall_tau(x, y),
           "scipy.stats.kendalltau", lambda: stats.kendalltau(x, y))
    xr = rng.normal(size=n)
    yield (f"to_uniform {n}", lambda: zembra.to_uniform(xr),
           "rankdata(ordinal) / (n + 1)", lambda: stats.rankdata(xr, method="ordinal") / (n + 1))

    yield (f"gaussian_copula_sample_py {n}", lambda: zembra.gaussian_copula_sample_py(0.6, n),
           "numpy multivariate_normal + norm.cdf", lambda: _gauss_sample_numpy(rng, 0.6, n))
    yield (f"t_copula_sample_py {n}", lambda: zembra.t_copula_sample_py(0.6, 4.0, n),
           "numpy normal/chisquare + t.cdf", lambda: _t_sample_numpy(rng, 0.6, 4.0, n))
    yield from tail_cases()


# Tail dependence and the five-family comparison --------------------------------------------

def _clamped_sum(d):
    d = d[np.isfinite(d) & (d > 0)]
    return np.clip(np.log(d), -100, 100).sum() if d.size else -np.inf


def _np_tails(x, y, q):
    m = min(len(x), len(y))
    x, y = x[:m], y[:m]
    sx, sy = np.sort(x), np.sort(y)
    lo, hi = min(int(q * m), m - 1), min(int(m * (1 - q)), m - 1)
    share = lambda a, b: (a & b).sum() / max(a.sum(), 1)  # noqa: E731
    return (share(x <= sx[lo], y <= sy[lo]), share(x >= sx[hi], y >= sy[hi]),
            share(x >= sx[hi], y <= sy[lo]), share(x <= sx[lo], y >= sy[hi]))


def _frank_tau(theta):
    d = integrate.quad(lambda t: t / math.expm1(t) if t else 1.0, 0, theta)[0] / theta
    return 1 - 4 / theta * (1 - d)


def _scipy_analysis(x, y, q=0.1):
    """What a researcher writes with SciPy: the same families, rotations, df grid and clamped sum."""
    from scipy import optimize
    n = min(len(x), len(y))
    tau = stats.kendalltau(x[:n], y[:n]).statistic
    u = stats.rankdata(x, method="ordinal")[:n] / (len(x) + 1)
    v = stats.rankdata(y, method="ordinal")[:n] / (len(y) + 1)
    rho = float(np.clip(np.sin(np.pi * tau / 2), -0.9999, 0.9999))
    z1, z2 = stats.norm.ppf(u), stats.norm.ppf(v)
    ll = {"gaussian": _clamped_sum(np.exp((2 * rho * z1 * z2 - rho ** 2 * (z1 ** 2 + z2 ** 2)) / (2 * (1 - rho ** 2)))
                                   / np.sqrt(1 - rho ** 2))}
    best = (np.inf, -np.inf, 4.0)
    for df in (3, 5, 10, 20, 50):
        t1, t2 = stats.t.ppf(u, df), stats.t.ppf(v, df)
        mvt = stats.multivariate_t([0, 0], [[1, rho], [rho, 1]], df=df)
        d = np.minimum(np.exp(mvt.logpdf(np.column_stack([t1, t2])) - stats.t.logpdf(t1, df) - stats.t.logpdf(t2, df)),
                       1000)
        s = _clamped_sum(d)
        if np.isfinite(s) and 4 - 2 * s < best[0]:
            best = (4 - 2 * s, s, df)
    ll["t"] = best[1]
    theta = 0.0 if abs(tau) < 1e-10 else optimize.brentq(lambda th: _frank_tau(th) - tau, *((0.01, 100) if tau > 0 else (-100, -0.01)))
    if theta:
        a, b, g = np.exp(-theta * u), np.exp(-theta * v), np.exp(-theta)
        ll["frank"] = _clamped_sum(b * a * (-theta) * (g - 1) / ((b - 1) * (a - 1) + (g - 1)) ** 2)
    ua = u if tau > 0 else 1 - u
    at = max(abs(tau), 0.01)
    tc = max(2 * tau / (1 - tau), 0.01) if tau > 0 else max(2 * at / (1 - at), 0.01)
    s = ua ** -tc + v ** -tc - 1
    ll["clayton"] = _clamped_sum((1 + tc) * (ua * v) ** (-1 - tc) * s ** (-1 / tc - 2))
    tg = max(1 / (1 - tau), 1.0) if tau > 0 else max(1 / (1 - at), 1.0)
    lx, ly = -np.log(ua), -np.log(v)
    h = lx ** tg + ly ** tg
    A = h ** (1 / tg)
    ll["gumbel"] = _clamped_sum(np.exp(-A + lx + ly + (tg - 1) * np.log(lx * ly) + (2 / tg - 2) * np.log(h)
                                       + np.log(tg + A - 1) - np.log(A)))
    return ll, _np_tails(x, y, q)


def _np_estimate_all(x, y, q=0.1):
    tau = stats.kendalltau(x, y).statistic
    return tau, _np_tails(x, y, q)


def tail_cases():
    rng = np.random.default_rng(11)
    for n in ((50,) if SMOKE else (250, 2500, 100_000)):
        z = rng.normal(size=n)
        x, y = z + rng.normal(size=n), z + rng.normal(size=n)
        yield (f"copula_analysis {n} pairs", lambda x=x, y=y: zembra.copula_analysis(x, y),
               "scipy five families + df grid", lambda x=x, y=y: _scipy_analysis(x, y))
    n = _size(1_000_000)
    z = rng.normal(size=n)
    x, y = z + rng.normal(size=n), z + rng.normal(size=n)
    yield (f"estimate_all_copulas {n}", lambda: zembra.estimate_all_copulas(x, y),
           "kendalltau + numpy sort tails", lambda: _np_estimate_all(x, y))
    yield (f"empirical_tail_dependence {n}", lambda: zembra.empirical_tail_dependence(x, y),
           "numpy sort tails", lambda: _np_tails(x, y, 0.1))
