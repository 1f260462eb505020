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


def _numpy_window(day, k):
    close, op, amt = day[..., 1], day[..., 0], np.clip(day[..., 4], 0, None)
    ret = close[-1] / op[0] - 1
    total = amt.sum(0)
    nf = (np.clip(day[..., 6], 0, None).sum(0) - np.clip(day[..., 7], 0, None).sum(0)) / total
    c = np.stack([ret, np.log(total), nf, np.log(close).std(0), day[..., 2].max(0) / day[..., 3].min(0) - 1], 1)
    z = (c - c.mean(0)) / np.maximum(c.std(0), 1e-12)
    _, labels = kmeans2(z, k, minit="++", seed=42)
    means = np.stack([np.bincount(labels, c[:, j], k) / np.maximum(np.bincount(labels, None, k), 1)
                      for j in range(c.shape[1])], 1)
    return c - means[labels]


def _numpy_expansion(x, k):
    out = []
    for day in x[-2:]:
        n = day.shape[0]
        out += [_numpy_window(day, k), _numpy_window(day[:min(n, 30)], k), _numpy_window(day[max(n - 30, 0):], k)]
    return out


def cases():
    x = _data()
    for threads in (1, 8):
        yield (f"theme_scatter_3d k=30 threads={threads} {x.shape}",
               lambda t=threads: zembra.get_theme_cluster_scatter_3d(x, k=30, n_threads=t),
               "numpy features + scipy kmeans2", lambda: _numpy_scatter(x, 30), {"threads": threads})
    for threads in (1, 8):
        yield (f"theme_feature_expansion k=30 threads={threads} {x.shape}",
               lambda t=threads: zembra.compute_theme_feature_expansion_from_minute(x, k=30, n_threads=t),
               "numpy window features + scipy kmeans2 x6", lambda: _numpy_expansion(x, 30), {"threads": threads})
