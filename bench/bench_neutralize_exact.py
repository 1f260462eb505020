"""Exact legacy neutralization of float32 factor blocks against NumPy, the function against the class.

    python bench/bench_neutralize_exact.py    # time and peak memory per case

Default: 100 dates x 5,000 stocks x 20 factors. ZEMBRA_BENCH_LARGE=1 uses the research size
2,500 x 5,000 x 20 (1 GB per float32 block; the NumPy peer then takes minutes).
"""
import os
import tempfile

import numpy as np

from _style import quiet_stdout, write_style_file

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
LARGE = os.environ.get("ZEMBRA_BENCH_LARGE") == "1"
D, N, F = (3, 30, 2) if SMOKE else ((2_500, 5_000, 20) if LARGE else (100, 5_000, 20))
DATES = list(range(20100101, 20100101 + D))
STOCKS = [f"{i:06d}.SZ" for i in range(N)]


def style_file():
    """Style file of D dates x N stocks, and the exposures X (D, N, 12) it holds."""
    rng = np.random.default_rng(0)
    vals = rng.normal(size=(D, N, 11))
    path = os.path.join(tempfile.gettempdir(), f"zembra_bench_neutralize_style_{D}x{N}.parquet")
    if not os.path.exists(path):
        write_style_file(path, DATES, N, vals.reshape(D * N, 11))
    return path, np.concatenate([vals, np.ones((D, N, 1))], axis=2)


def numpy_projection_loop(X, P, block):
    """Per date and factor: ordinal ranks of the finite values, P[:, rows] @ y, residuals."""
    out = np.full(block.shape, np.nan, np.float32)
    for d in range(block.shape[0]):
        for f in range(block.shape[2]):
            v = block[d, :, f]
            rows = np.flatnonzero(np.isfinite(v))
            if len(rows) < 12:
                continue
            y = np.empty(len(rows))
            y[np.argsort(v[rows], kind="stable")] = np.arange(1, len(rows) + 1)
            beta = P[d][:, rows] @ y
            out[d, rows, f] = y - X[d][rows] @ beta
    return out


def numpy_lstsq_per_date(X, block):
    """Every style stock has a value: one least-squares fit per date for all factors."""
    out = np.empty(block.shape, np.float32)
    for d in range(block.shape[0]):
        Y = block[d].astype(np.float64)
        out[d] = Y - X[d] @ np.linalg.lstsq(X[d], Y, rcond=None)[0]
    return out


def cases():
    path, X = style_file()
    with quiet_stdout():
        legacy = zembra.RedoR4LegacyStyleData(path)
    rng = np.random.default_rng(1)
    block = rng.normal(size=(D, N, F)).astype(np.float32)
    full = block.copy()
    block[rng.random(block.shape) < 0.05] = np.nan
    P = [np.linalg.solve(X[d].T @ X[d], X[d].T) for d in range(D)]
    size = f"{D}x{N}x{F}"

    def function_call():
        with quiet_stdout():
            return zembra.redo_r4_neutralize_block_exact(path, DATES, STOCKS, block)

    yield (f"method ranks, 5% NaN {size}", lambda: legacy.neutralize_block_exact(DATES, STOCKS, block),
           "numpy P[:, rows] @ y per date and factor", lambda: numpy_projection_loop(X, P, block))
    yield (f"method values, full {size}",
           lambda: legacy.neutralize_block_exact(DATES, STOCKS, full, rank_before=False),
           "numpy lstsq per date, all factors", lambda: numpy_lstsq_per_date(X, full))
    yield (f"function (loads style each call) {size}", function_call,
           "method (style loaded once)", lambda: legacy.neutralize_block_exact(DATES, STOCKS, block))


if __name__ == "__main__":
    import sys

    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    import _peak

    _peak.main(os.path.abspath(__file__), cases)
