"""Least squares against numpy.linalg.lstsq."""
import numpy as np

import zembra


def cases():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(5000, 20))
    y = x @ rng.normal(size=20) + rng.normal(size=5000)
    d = np.column_stack([np.ones(len(y)), x])
    yield ("ols 5000x20", lambda: zembra.ols(x, y), "numpy lstsq", lambda: np.linalg.lstsq(d, y, rcond=None))

    xb = rng.normal(size=(1_000_000, 10))
    yb = xb @ rng.normal(size=10) + rng.normal(size=1_000_000)
    xb[rng.random(1_000_000) < 0.01, 3] = np.nan

    def numpy_residuals():
        keep = ~(np.isnan(xb).any(axis=1) | np.isnan(yb))
        dk = np.column_stack([np.ones(keep.sum()), xb[keep]])
        beta, *_ = np.linalg.lstsq(dk, yb[keep], rcond=None)
        out = np.full(len(yb), np.nan)
        out[keep] = yb[keep] - dk @ beta
        return out

    yield ("ols_residuals 1e6x10, 1% NaN rows", lambda: zembra.ols_residuals(xb, yb), "numpy mask + lstsq",
           numpy_residuals)
