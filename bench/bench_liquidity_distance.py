"""Liquidity distance factors against a NumPy sliding-window formulation."""
import os

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
LARGE = os.environ.get("ZEMBRA_BENCH_LARGE") == "1"


def _day(n):
    rng = np.random.default_rng(0)
    price = 10 * np.exp(np.cumsum(rng.normal(0, 1e-3, n)))
    volume = rng.integers(1, 100, n) * 100.0
    return price, volume, price * volume, np.cumsum(rng.integers(1, 3_000_000_000, n)).astype(np.int64)


def _numpy_raw_m2(price, volume, turnover, ts, w):
    """One group (cumulative reference, raw mode, m2 distances) with sliding windows and batched inverses."""
    cv = np.cumsum(volume)[:-1]
    ref = np.concatenate([[np.nan], np.cumsum(turnover)[:-1] / cv])
    gaps = np.maximum(np.diff(ts, prepend=ts[0]) / 1e9, 1e-9)
    p = np.column_stack([np.log(price / ref), np.log(volume), np.log(gaps)])[1:]
    win = sliding_window_view(p, w, axis=0)[:-1]  # (n, 3, w)
    mu = win.mean(axis=2)
    dev = win - mu[:, :, None]
    cov = np.einsum("nij,nkj->nik", dev, dev) / w + 1e-8 * np.eye(3)
    d = p[w:] - mu
    inv = np.linalg.inv(cov)
    full = np.sqrt(np.einsum("ni,nij,nj->n", d, inv, d))
    diag = np.sqrt((d * d / (np.diagonal(cov, axis1=1, axis2=2) + 1e-15)).sum(1))
    return full - diag, full


def cases():
    sizes = (2000,) if SMOKE else ((100_000, 1_000_000) if LARGE else (100_000,))
    for n in sizes:
        data = _day(n)
        for w in (50, 500):
            yield (f"illusion_liquidity_distance_factors {n} trades w={w}", lambda d=data, w=w:
                   zembra.illusion_liquidity_distance_factors(*d, w),
                   "NumPy sliding windows + batched inv (1 of 4 groups, m2 only)", lambda d=data, w=w: _numpy_raw_m2(*d, w))
