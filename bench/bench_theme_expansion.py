"""Theme scatter of the last day of one-minute bars against NumPy features with SciPy kmeans2."""
import os

import numpy as np
import zembra
from scipy.cluster.vq import kmeans2


def _data():
    smoke = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
    n_days, n_minutes, n_stocks = (2, 20, 50) if smoke else (3, 240, 2000)
    rng = np.random.default_rng(0)
    x = rng.uniform(0.5, 2.0, (n_days, n_minutes, n_stocks, 34))
    x[..., 1] = 10 * np.exp(np.cumsum(rng.normal(0, 0.002, (n_days, n_minutes, n_stocks)), axis=1))
    x[..., 0] = x[..., 1]
    return x


def _numpy_scatter(x, k):
    day = x[-1]
    close, op, amt = day[..., 1], day[..., 0], np.clip(day[..., 4], 0, None)
    ret = close[-1] / op[0] - 1
    total = amt.sum(0)
    la = np.log(total)
    nf = (np.clip(day[..., 6], 0, None).sum(0) - np.clip(day[..., 7], 0, None).sum(0)) / total
    c = np.stack([ret, la, nf], 1)
    z = (c - c.mean(0)) / np.maximum(c.std(0), 1e-12)
    _, labels = kmeans2(z, k, minit="++", seed=42)
    return c, labels


def cases():
    x = _data()
    for threads in (1, 8):
        yield (f"theme_scatter_3d k=30 threads={threads} {x.shape}",
               lambda t=threads: zembra.get_theme_cluster_scatter_3d(x, k=30, n_threads=t),
               "numpy features + scipy kmeans2", lambda: _numpy_scatter(x, 30))
