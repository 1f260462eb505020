"""Trade-sequence pattern features (second generation) on synthetic trade days.

The peer is what a researcher would write with pandas: the eight series from searchsorted,
rolling means and `groupby` counts, the window comparisons from rolling means, the exponential
past from `ewm` and the forward mean from a NumPy prefix sum, the AR residual from rolling sums of
products. It leaves out `order_concentration` (a rolling distinct count, which pandas has only as a
per-window Python call), so it builds 39 of the 43 columns. zembra runs on one thread, and so does the peer.

Run as a script for the time and peak memory of each case, each call in its own process.
"""
import os

import numpy as np
import pandas as pd

import zembra
from _threads import on_threads

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
W, M = 100, 50


def day(n, seed=0):
    rng = np.random.default_rng(seed)
    times = (34_200 * 10**9 + np.cumsum(rng.integers(0, 50_000_000, n))).astype(np.int64)
    prices = np.round(10 + np.cumsum(rng.normal(0, 0.01, n)), 2)
    vols = rng.integers(1, 50, n) * 100.0
    flags = rng.choice(np.array([66, 83], np.int32), n)
    bid = rng.integers(0, max(2, n // 4), n).astype(np.int64)
    ask = rng.integers(0, max(2, n // 4), n).astype(np.int64)
    return times, prices, vols, flags, bid, ask


def _cvi(v):
    s = pd.Series(v)
    run = (s.shift(1).cumsum() - (s.iloc[M - 2::-1].sum() if M >= 2 else 0.0)) / (s.index - M + 1)
    return (run - s.rolling(M).mean().shift(1)).where(s.index >= M).to_numpy()


def _sym(v):
    h = W // 2
    s = pd.Series(v)
    m = s.rolling(h).mean()
    out = (m.shift(1) - m.shift(-(h - 1))).to_numpy().copy()
    out[len(v) - h:] = np.nan
    return out


def _ew(v):
    n = len(v)
    s = pd.Series(v).shift(1)
    s[:10] = np.nan
    past = s.ewm(alpha=0.05, ignore_na=True).mean().to_numpy()
    P = min(n, 1000)
    c = np.concatenate([[0.0], np.cumsum(v)])
    i = np.arange(n)
    end = np.minimum(n, i + P)
    out = past - (c[end] - c[i]) / (end - i)
    out[:10] = np.nan
    return out


def _split(v, w):
    s = pd.Series(v)
    fwd = s[::-1].rolling(w, min_periods=1).mean()[::-1]
    d = (s.rolling(w).mean().shift(1) - fwd).fillna(0.0)
    return d.to_numpy()


def pandas_features(times, prices, vols, flags, bid, ask):
    t = times
    density = (np.arange(len(t)) - np.searchsorted(t, t - 10**9, "left") + 1).astype(float)
    g = np.maximum(1.0, np.diff(t, prepend=t[:1]) / 1e6)
    g[0] = g[1] if len(g) > 1 else 1.0
    ratio = g / np.roll(g, 1)
    rhythm = np.select([ratio < 0.5, ratio >= 2.0], [0.0, 2.0], 1.0)
    rhythm[:2] = 1.0
    parity = (2 * (np.abs(bid) % 2) + np.abs(ask) % 2).astype(float)
    tail = (np.abs(bid) % 10 + np.abs(ask) % 10).astype(float)
    q = pd.Series(flags == 66).rolling(10, min_periods=1).mean().to_numpy()
    buy = np.select([q < 0.3, q < 0.5, q < 0.7], [0.0, 1.0, 2.0], 3.0)
    sb, sa = pd.Series(bid), pd.Series(ask)
    m = np.maximum(sb.groupby(sb).transform("count"), sa.groupby(sa).transform("count")).to_numpy()
    frag = np.select([m == 1, m < 6, m < 21], [0.0, 1.0, 2.0], 3.0)
    cols = []
    for v in (density, rhythm, parity, tail, buy):
        a, b, c = _cvi(v), _sym(v), _ew(v)
        cols += [a, b, c, np.abs(a), np.abs(b), np.abs(c)]
    a, b = _cvi(frag), _sym(frag)
    cols += [a, b, np.abs(a), np.abs(b)]
    D = pd.Series(_split(density, W))
    idx = np.arange(len(t))
    cols.append(np.where(idx > W, np.abs(D.shift(-1) - 2 * D + D.shift(1)).to_numpy(), np.nan))
    Dl = D.shift(1)
    sxx = (Dl * Dl).rolling(9).sum().shift(1)
    sxy = (Dl * D).rolling(9).sum().shift(1)
    phi = (sxy / sxx).where(sxx > 1e-10, 0.0)
    cols.append(np.where(idx >= W + 10, (D - phi * Dl).to_numpy(), np.nan))
    dod = (D.rolling(W).mean().shift(1) - D[::-1].rolling(W, min_periods=1).mean()[::-1]).to_numpy()
    cols.append(np.where(idx >= 2 * W, dod, np.nan))
    flow = np.minimum(np.arange(len(t)) + 1, 5).astype(float)
    flow = (flow + 1) / 2
    cols += [_cvi(flow), _sym(flow)]
    return np.column_stack(cols)


def cases():
    for n in ([300] if SMOKE else [10**5, 10**6]):
        d = day(n)
        yield (f"pattern features v2 n={n} (43 columns)",
               lambda d=d: zembra.calculate_microstructure_pattern_features_v2(*d),
               "pandas rolling/ewm/groupby (39 columns), 1 thread", on_threads(1, lambda d=d: pandas_features(*d)))


if __name__ == "__main__":
    import sys
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import _peak
    _peak.main(os.path.abspath(__file__), cases)
