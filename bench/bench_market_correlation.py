"""price_volume_orderbook_correlation on a day of 10^5 trades and 5*10^4 ask and bid records
against pandas masks and groupby per bucket."""
import os

import numpy as np
import pandas as pd

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
NT, NB = (500, 250) if SMOKE else (100_000, 50_000)
MODES = ["full_day", "per_minute", "local_highs", "volume_percentile"]


def _day():
    rng = np.random.default_rng(0)
    t0 = 34_200e9
    tt = np.sort(rng.uniform(t0, t0 + 4 * 3600e9, NT))
    pt = np.round(10 + np.cumsum(rng.choice([-0.01, 0.0, 0.01], NT, p=[0.3, 0.4, 0.3])), 2)
    vt = rng.integers(1, 100, NT) * 100.0
    books = []
    for _ in range(2):
        tb = np.sort(rng.uniform(t0, t0 + 4 * 3600e9, NB))
        books.append((tb, rng.choice(pt, NB), rng.integers(1, 200, NB) * 100.0))
    return (tt, pt, vt), books[0], books[1]


def _corr(x, y):
    dx, dy = x - x.mean(), y - y.mean()
    p = (dx * dx).sum() * (dy * dy).sum()
    return 0.0 if p == 0 else float((dx * dy).sum() / np.sqrt(p))


def pandas_peer(trade, ask, bid, buckets):
    frames = [pd.DataFrame({"t": a[0] / 1e9, "key": np.round(a[1] * 1000).astype(np.int64), "v": a[2]})
              for a in (trade, ask, bid)]
    rows = []
    for s, e in buckets:
        g = [f[(f.t >= s) & (f.t <= e)].groupby("key").v for f in frames]
        x, a, b = g[0].sum(), g[1].mean(), g[2].mean()
        j = pd.concat([x, a, b], axis=1, join="inner").sort_index().to_numpy()
        if len(j) < 2:
            rows.append([0.0] * 4)
            continue
        d = j[:, 1] - j[:, 2]
        rows.append([_corr(j[:, 0], j[:, 1]), _corr(j[:, 0], j[:, 2]), _corr(j[:, 0], d), _corr(j[:, 0], np.abs(d))])
    return rows


def _buckets(trade, mode):
    """The bucket bounds the module uses, rebuilt in NumPy for the peer."""
    t, p, v = trade[0] / 1e9, trade[1], trade[2]
    if mode == "full_day":
        return [(t[0], t[-1])]
    if mode == "per_minute":
        a, b = np.floor(t[0]), np.ceil(t[-1])
        n = max(1, int(np.ceil((b - a) / 60)))
        return [(a + 60 * k, a + 60 * (k + 1)) for k in range(n)]
    if mode == "volume_percentile":
        th = v.sum() / 100
        out, run, s = [], 0.0, 0
        for k in range(len(v)):
            run += v[k]
            if run >= th:
                out.append((t[s], t[k]))
                s, run = k + 1, 0.0
        if s < len(v):
            out.append((t[s], t[-1]))
        return out
    change = np.flatnonzero(np.diff(p) != 0) + 1  # first index of each run of equal prices
    runs = np.r_[0, change]
    hi = [runs[i] for i in range(1, len(runs) - 1) if p[runs[i]] > p[runs[i] - 1] and p[runs[i + 1]] < p[runs[i]]]
    return [(t[a], t[b]) for a, b in zip(hi, hi[1:])]


def cases():
    trade, ask, bid = _day()
    for mode in MODES:
        b = _buckets(trade, mode)
        peer = (lambda b=b: pandas_peer(trade, ask, bid, b[:200])) if len(b) > 200 else (lambda b=b: pandas_peer(trade, ask, bid, b))
        label = "pandas masks + groupby" + (f" (first 200 of {len(b)} buckets)" if len(b) > 200 else "")
        yield (f"price_volume_orderbook_correlation {mode} ({len(b)} buckets)",
               lambda mode=mode: zembra.price_volume_orderbook_correlation(*trade, *ask, *bid, mode),
               label, peer)
