"""Column-wise correlations against pandas corrwith, frontier distances against a NumPy version
(one thread, as the frontier runs on the calling thread): the dense covariance of the blocks, its
Cholesky factor and triangular solves, and the quartic's roots per block."""
import os

import numpy as np
import pandas as pd
import scipy.linalg

import zembra
from _threads import on_threads

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"


def _numpy_frontier(r, g, ridge=1e-6):
    x = r[: len(r) // g * g].reshape(-1, g)
    mu = x.mean(axis=1)
    s = np.cov(x, ddof=1)
    scale = np.mean(np.diag(s))
    sig = s + max(ridge, ridge * scale) * np.eye(len(mu))
    chol = scipy.linalg.cho_factor(sig, lower=True)
    solve = lambda v: scipy.linalg.cho_solve(chol, v)
    one = np.ones(len(mu))
    x1, x2 = solve(one), solve(mu)
    a, b, c = one @ x1, one @ x2, mu @ x2
    d = a * c - b * b
    out = []
    for m_i, s_i in zip(mu, np.sqrt(np.diag(sig))):
        k = a * m_i * m_i - 2 * b * m_i + c
        q = d * s_i * s_i
        aa = a / d
        best = np.inf
        for t in np.roots([aa, 2 * aa - 2, aa - 4 + k - q * aa * aa, 2 * k - 2 + 2 * aa * q, k - q]):
            if abs(t.imag) < 1e-8:
                t = t.real
                s = s_i / (1 + t)
                p = (m_i - b / d * t) / (1 - aa * t)
                best = min(best, np.hypot(s - s_i, p - m_i))
        out.append(best)
    return np.array(out)


def cases():
    rng = np.random.default_rng(0)
    n = 40 if SMOKE else 2000
    a = rng.normal(size=(n, n))
    b = a + rng.normal(size=(n, n))
    a[rng.random(a.shape) < 0.05] = np.nan
    b[rng.random(b.shape) < 0.05] = np.nan
    da, db = pd.DataFrame(a), pd.DataFrame(b)
    yield (f"column_correlation_fast {n}x{n} 5% NaN", lambda: zembra.column_correlation_fast(a, b),
           "pandas corrwith(axis=0)", lambda: da.corrwith(db, axis=0))
    yield (f"column_correlation_batch {n}x{n} 5% NaN", lambda: zembra.column_correlation_batch(a, b),
           "pandas corrwith(axis=0)", lambda: da.corrwith(db, axis=0))
    r = rng.normal(0, 1e-3, 480 if SMOKE else 4800)
    for g in (20, 48, 100):
        yield (f"distances_to_frontier {len(r)} returns g={g}", lambda g=g: zembra.distances_to_frontier(r, g),
               "numpy cov/cholesky/roots, 1 thread", on_threads(1, lambda g=g: _numpy_frontier(r, g)), {"threads": 1})
    # Many short blocks (a day of 3-second returns in blocks of 3 is about 12,700 blocks).
    r3 = rng.normal(0, 1e-3, 120 if SMOKE else 12_000)
    yield (f"distances_to_frontier {len(r3)} returns g=3", lambda: zembra.distances_to_frontier(r3, 3),
           "numpy cov/cholesky/roots, 1 thread", on_threads(1, lambda: _numpy_frontier(r3, 3)), {"threads": 1})
