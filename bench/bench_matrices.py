"""Column-wise correlation, difference matrices and similarity matrices against pandas/NumPy."""
import os

import numpy as np
import pandas as pd

import zembra
from _threads import on_threads

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"  # tiny inputs for the smoke pass
ROWS, COLS, N_DIFF, N_SIM = (60, 40, 200, 100) if SMOKE else (2500, 5000, 10_000, 5000)


def _masked_corrwith(a, b):
    mask = ~(np.isnan(a) | np.isnan(b))
    k = mask.sum(axis=0)
    a0 = np.where(mask, a, 0.0)
    b0 = np.where(mask, b, 0.0)
    da = np.where(mask, a0 - a0.sum(axis=0) / k, 0.0)
    db = np.where(mask, b0 - b0.sum(axis=0) / k, 0.0)
    return (da * db).sum(axis=0) / (np.sqrt((da * da).sum(axis=0)) * np.sqrt((db * db).sum(axis=0)))


def _cosine_numpy(a, b, c):
    V = np.stack([a, b, c], axis=1)
    norms = np.sqrt((a * a + b * b) + c * c)
    return (V @ V.T) / np.outer(norms, norms)


def cases():
    rng = np.random.default_rng(0)
    factors = rng.standard_normal((ROWS, COLS))
    returns = 0.05 * factors + rng.standard_normal((ROWS, COLS))
    returns[rng.random(returns.shape) < 0.05] = np.nan
    f_df, r_df = pd.DataFrame(factors), pd.DataFrame(returns)
    corrwith = lambda: zembra.dataframe_corrwith(factors, returns)  # noqa: E731
    yield (f"dataframe_corrwith {ROWS}x{COLS}, 5% NaN", corrwith,
           "pandas DataFrame.corrwith", lambda: f_df.corrwith(r_df))
    masked = lambda: _masked_corrwith(factors, returns)  # noqa: E731
    yield (f"dataframe_corrwith {ROWS}x{COLS}, 5% NaN", corrwith, "masked NumPy formula", masked)
    yield (f"dataframe_corrwith_single_thread {ROWS}x{COLS}",
           lambda: zembra.dataframe_corrwith_single_thread(factors, returns), "masked NumPy formula", masked)

    x = rng.standard_normal(N_DIFF)
    outer = on_threads(1, lambda: np.subtract.outer(x, x))  # the kernels run on the calling thread
    yield (f"difference_matrix n={N_DIFF}", lambda: zembra.difference_matrix(x), "numpy.subtract.outer", outer)
    yield (f"difference_matrix_memory_efficient n={N_DIFF}", lambda: zembra.difference_matrix_memory_efficient(x),
           "numpy.subtract.outer", outer)

    # The similarity kernels run on the calling thread: the peer's BLAS on one thread too.
    a, b, c = (rng.standard_normal(N_SIM) for _ in range(3))
    cosine = on_threads(1, lambda: _cosine_numpy(a, b, c))
    yield (f"cosine_similarity_matrix n={N_SIM}", lambda: zembra.cosine_similarity_matrix(a, b, c),
           "NumPy V @ V.T / outer(norms), 1 thread", cosine)
    yield (f"vector_similarity_matrices n={N_SIM}", lambda: zembra.vector_similarity_matrices(a, b, c),
           "NumPy V @ V.T / outer(norms), 1 thread", cosine)
