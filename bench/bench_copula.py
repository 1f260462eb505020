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
