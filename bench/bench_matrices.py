"""Column-wise correlation, difference matrices and similarity matrices against pandas/NumPy."""
import numpy as np
import pandas as pd

import zembra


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
    factors = rng.standard_normal((2500, 5000))
    returns = 0.05 * factors + rng.standard_normal((2500, 5000))
    returns[rng.random(returns.shape) < 0.05] = np.nan
    f_df, r_df = pd.DataFrame(factors), pd.DataFrame(returns)
    yield ("dataframe_corrwith 2500x5000, 5% NaN", lambda: zembra.dataframe_corrwith(factors, returns),
           "pandas DataFrame.corrwith", lambda: f_df.corrwith(r_df))
    yield ("dataframe_corrwith 2500x5000, 5% NaN", lambda: zembra.dataframe_corrwith(factors, returns),
           "masked NumPy formula", lambda: _masked_corrwith(factors, returns))
    yield ("dataframe_corrwith_single_thread 2500x5000",
           lambda: zembra.dataframe_corrwith_single_thread(factors, returns),
           "masked NumPy formula", lambda: _masked_corrwith(factors, returns))

    x = rng.standard_normal(10_000)
    yield ("difference_matrix n=10^4", lambda: zembra.difference_matrix(x),
           "numpy.subtract.outer", lambda: np.subtract.outer(x, x))
    yield ("difference_matrix_memory_efficient n=10^4", lambda: zembra.difference_matrix_memory_efficient(x),
           "numpy.subtract.outer", lambda: np.subtract.outer(x, x))

    a, b, c = (rng.standard_normal(5000) for _ in range(3))
    yield ("cosine_similarity_matrix n=5000", lambda: zembra.cosine_similarity_matrix(a, b, c),
           "NumPy V @ V.T / outer(norms)", lambda: _cosine_numpy(a, b, c))
    yield ("vector_similarity_matrices n=5000", lambda: zembra.vector_similarity_matrices(a, b, c),
           "NumPy V @ V.T / outer(norms)", lambda: _cosine_numpy(a, b, c))
