"""Order neighbourhoods and contamination against pandas/NumPy formulations.

`python bench/bench_nearby_orders.py` runs each case once in a child process and prints its time and
how far it raised the peak resident size: the 130,000-trade percentage case, whose windows hold
tens of thousands of orders each, stays near 100 MB.
"""
import os
import sys

import numpy as np
import pandas as pd

import zembra
from _threads import on_threads

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"


def _trades(n, seed=0):
    rng = np.random.default_rng(seed)
    # order ids of one stock are spread over the exchange's id range (about one in fifty)
    ask = rng.integers(1, n * 50, n).astype(np.int64)
    bid = rng.integers(1, n * 50, n).astype(np.int64)
    t = np.sort(rng.integers(0, 4 * 3600 * 10**9, n)).astype(np.int64)
    return ask, bid, rng.integers(1, 1000, n).astype(float), t


def _pandas_neighbors(ask, bid, vol, t, r):
    df = pd.concat([pd.DataFrame({"id": ask, "v": vol, "t": t, "side": 1}),
                    pd.DataFrame({"id": bid, "v": vol, "t": t, "side": 0})])
    g = df[df["id"] != 0].groupby("id").agg(v=("v", "sum"), t=("t", "max"), side=("side", "first"))
    ids = g.index.to_numpy()
    lo = np.searchsorted(ids, ids - r)
    hi = np.searchsorted(ids, ids + r, side="right")
    csum = np.concatenate([[0.0], np.cumsum(g["v"].to_numpy())])
    return (csum[hi] - csum[lo] - g["v"].to_numpy()) / g["v"].to_numpy(), hi - lo - 1


def _numpy_contamination(t, o, v, pct=10.0, w=10**9):
    uniq, inv = np.unique(o, return_inverse=True)
    totals = np.bincount(inv, weights=v)
    k = max(1, int(np.ceil(len(uniq) * max(min(pct / 100, 1.0), 0.01))))
    thr = np.partition(totals, len(totals) - k)[len(totals) - k]
    big = totals[inv] >= thr
    bt, bo = t[big], o[big]
    j = np.searchsorted(bt, t)
    left = np.clip(j - 1, 0, len(bt) - 1)
    right = np.clip(j, 0, len(bt) - 1)
    dl, dr = np.abs(t - bt[left]), np.abs(bt[right] - t)
    pick = np.where(dl <= dr, left, right)
    ok = ~big & (np.minimum(dl, dr) <= w)
    out = o.copy()
    out[ok] = bo[pick[ok]]
    return out


def cases():
    n = 2000 if SMOKE else 130_000
    ask, bid, vol, t = _trades(n)
    for threads in (1, 2, 8):
        yield (f"order_neighborhood_analysis {n} fixed 1000, {threads} threads",
               lambda th=threads: zembra.order_neighborhood_analysis(ask, bid, vol, t, "fixed", 1000, 10.0, th),
               f"pandas groupby + searchsorted, {threads} threads",
               on_threads(threads, lambda: _pandas_neighbors(ask, bid, vol, t, 1000)))
    yield (f"order_neighborhood_analysis {n} percentage 10, 8 threads",
           lambda: zembra.order_neighborhood_analysis(ask, bid, vol, t, "percentage", 1000, 10.0, 8), "-", None)
    m = 5000 if SMOKE else 1_000_000
    rng = np.random.default_rng(1)
    tt = np.sort(rng.integers(0, 4 * 3600 * 10**9, m)).astype(np.int64)
    oo = rng.integers(0, m // 20, m).astype(np.int64)
    vv = (rng.integers(1, 10, m) * rng.choice([1, 100], m, p=[0.95, 0.05])).astype(np.int64)
    peer = lambda: _numpy_contamination(tt, oo, vv)
    yield (f"order_contamination {m}", lambda: zembra.order_contamination(tt, oo, vv), "NumPy bincount/partition/searchsorted", peer)
    yield (f"order_contamination_parallel {m}", lambda: zembra.order_contamination_parallel(tt, oo, vv),
           "NumPy bincount/partition/searchsorted", peer)
    yield (f"order_contamination_bilateral {m}", lambda: zembra.order_contamination_bilateral(tt, oo, oo[::-1].copy(), vv),
           "NumPy bincount/partition/searchsorted x2", lambda: (peer(), peer()))


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(__file__))
    import _peak

    _peak.main(__file__, cases)
