"""Row ranks of a dates x stocks matrix (5 % NaN) against pandas DataFrame.rank(axis=1).

2,000 x 2,000 by default; ZEMBRA_BENCH_LARGE=1 adds 5,000 x 5,000.
"""
import os

import numpy as np
import pandas as pd

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"


def matrix(n, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(0, 1, (n, n)).round(2)  # some ties
    x[rng.random((n, n)) < 0.05] = np.nan
    return x


def cases():
    sizes = [60] if SMOKE else [2_000] + ([5_000] if os.environ.get("ZEMBRA_BENCH_LARGE") else [])
    for n in sizes:
        x = matrix(n)
        df = pd.DataFrame(x)
        for method in ("average", "min", "max", "first", "dense"):
            yield (f"rank_axis1 {method}, {n}x{n}", (lambda m, x=x: lambda: zembra.rank_axis1(x, m))(method),
                   "DataFrame.rank(axis=1)", (lambda m, df=df: lambda: df.rank(axis=1, method=m))(method))
        yield (f"rank_axis1 average bottom, {n}x{n}", lambda x=x: zembra.rank_axis1(x, "average", False, "bottom"),
               "DataFrame.rank(axis=1)", lambda df=df: df.rank(axis=1, ascending=False, na_option="bottom"))
