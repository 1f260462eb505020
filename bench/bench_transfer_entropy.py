"""Transfer entropy on 10^5 samples.

Peer: the same measure in pandas, with `rank(method="first")` for the stable rank levels and
`value_counts` for the pair and level counts.
"""
import os

import numpy as np
import pandas as pd

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
K, C = 2, 5


def _levels(s, c):
    m = len(s)
    w = m // c
    if w == 0:
        return pd.Series(np.full(m, c), index=s.index)
    r = s.rank(method="first").astype(np.int64) - 1
    return np.minimum(r // w + 1, c)


def _counts(xl, yl, k):
    a = xl.iloc[: len(xl) - k].to_numpy()
    b = yl.iloc[k: len(xl)].to_numpy()
    pairs = pd.DataFrame({"a": a, "b": b}).value_counts(sort=False)
    return a, b, pairs, pd.Series(b).value_counts(), pd.Series(a).value_counts()


def pd_transfer_entropy(x, y, k, c):
    xs, ys = pd.Series(x), pd.Series(y)
    a, b, pairs, ny, _ = _counts(_levels(xs, c), _levels(ys, c), k)
    s = len(a)
    n_ab = pairs.to_numpy()
    pa = pairs.index.get_level_values(0).to_numpy()
    pb = pairs.index.get_level_values(1).to_numpy()
    ny_a = ny.reindex(pa).fillna(0).to_numpy()
    q = np.where(ny_a > 0, n_ab * n_ab / np.where(ny_a > 0, ny_a, 1), 0.0)
    with np.errstate(divide="ignore"):
        return float(np.sum(n_ab / s * np.log2(q / ny.reindex(pb).to_numpy())))


def pd_transfer_entropy_safe(x, y, k, c):
    df = pd.DataFrame({"x": x[: min(len(x), len(y))], "y": y[: min(len(x), len(y))]}).dropna()
    a, b, pairs, ny, nx = _counts(_levels(df["x"].reset_index(drop=True), c),
                                  _levels(df["y"].reset_index(drop=True), c), k)
    s = len(a)
    n_ab = pairs.to_numpy()
    pa = pairs.index.get_level_values(0).to_numpy()
    pb = pairs.index.get_level_values(1).to_numpy()
    q = n_ab * n_ab / nx.reindex(pa).to_numpy()
    return float(np.sum(n_ab / s * np.log2(q / (ny.reindex(pb).to_numpy() / s))))


def cases():
    n = 2_000 if SMOKE else 100_000
    rng = np.random.default_rng(3)
    x = rng.normal(size=n).cumsum()
    y = np.roll(x, K) + rng.normal(size=n)
    yn = y.copy()
    yn[rng.random(n) < 0.01] = np.nan
    yield (f"transfer_entropy {n} (k={K}, c={C})", lambda: zembra.transfer_entropy(x, y, K, C),
           "pandas rank + value_counts", lambda: pd_transfer_entropy(x, y, K, C))
    yield (f"transfer_entropy_safe {n}, 1% NaN", lambda: zembra.transfer_entropy_safe(x, yn, K, C),
           "pandas dropna + rank + value_counts", lambda: pd_transfer_entropy_safe(x, yn, K, C))
