"""Least squares against numpy.linalg.lstsq."""
import os

import numpy as np

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"  # tiny inputs for the smoke pass
N_SMALL, N_BIG = (200, 2_000) if SMOKE else (5000, 1_000_000)


def cases():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(N_SMALL, 20))
    y = x @ rng.normal(size=20) + rng.normal(size=N_SMALL)
    d = np.column_stack([np.ones(len(y)), x])
    yield (f"ols {N_SMALL}x20", lambda: zembra.ols(x, y), "numpy lstsq", lambda: np.linalg.lstsq(d, y, rcond=None))

    xb = rng.normal(size=(N_BIG, 10))
    yb = xb @ rng.normal(size=10) + rng.normal(size=N_BIG)
    xb[rng.random(N_BIG) < 0.01, 3] = np.nan

    def numpy_residuals():
        keep = ~(np.isnan(xb).any(axis=1) | np.isnan(yb))
        dk = np.column_stack([np.ones(keep.sum()), xb[keep]])
        beta, *_ = np.linalg.lstsq(dk, yb[keep], rcond=None)
        out = np.full(len(yb), np.nan)
        out[keep] = yb[keep] - dk @ beta
        return out

    yield (f"ols_residuals {N_BIG}x10, 1% NaN rows", lambda: zembra.ols_residuals(xb, yb), "numpy mask + lstsq",
           numpy_residuals)
