"""Minute non-breakthrough statistics and trade peaks against pandas formulations."""
import os

import numpy as np
import pandas as pd

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
MIN = 60_000_000_000
SEC = 1_000_000_000


def _day(n, span=4 * 3600 * SEC):
    rng = np.random.default_rng(0)
    t = np.sort(1_700_000_000 * SEC + rng.integers(0, span, n)).astype(np.int64)
    v = rng.lognormal(5, 1, n).round()
    p = 10 + np.cumsum(rng.integers(-1, 2, n)) / 100
    f = rng.choice([66, 83], n)
    return t, v, p, f


def _pandas_minutes(t, v, p, f):
    df = pd.DataFrame({"m": t // MIN, "v": v, "p": p, "buy": (f == 66).astype(float),
                       "s": (t % MIN) // SEC})
    keys = df["m"].unique()
    prev_prices = df.groupby("m")["p"].agg(set)
    prev_of = dict(zip(keys[1:], keys[:-1]))
    df["prev"] = df["m"].map(prev_of)
    mask = [prev == prev and price in prev_prices[prev] for prev, price in zip(df["prev"], df["p"])]
    q = df[mask]
    return q.groupby("m").agg(vol=("v", "sum"), k=("v", "size"), buys=("buy", "sum"), s_mean=("s", "mean"),
                              s_std=("s", "std"), s_skew=("s", "skew"))


def _pandas_peaks(t, v, window):
    s = pd.Series(v, index=pd.to_datetime(t))
    thr1 = np.sort(v)[::-1][int(0.01 * len(v))]
    thr2 = np.sort(v)[::-1][int(0.1 * len(v))]
    # Centred time window: forward max of the reversed series joined with the backward max.
    back = s.rolling(f"{int(window)}s").max().to_numpy()
    rev = pd.Series(v[::-1], index=pd.to_datetime(t[-1] - t[::-1]))
    fwd = rev.rolling(f"{int(window)}s").max().to_numpy()[::-1]
    peaks = np.flatnonzero((v >= thr1) & (v >= back) & (v >= fwd))
    lo = np.searchsorted(t, t[peaks] - int(window * SEC))
    hi = np.searchsorted(t, t[peaks] + int(window * SEC), side="right")
    return [(v[a:b][v[a:b] >= thr2]).sum() / v[p] for p, a, b in zip(peaks, lo, hi)]


def cases():
    for n in ((2000,) if SMOKE else (100_000, 1_000_000)):
        t, v, p, f = _day(n)
        fi = f.astype(np.int64)
        f32 = f.astype(np.int32)
        yield (f"compute_non_breakthrough_stats {n}", lambda t=t, v=v, p=p, fi=fi:
               zembra.compute_non_breakthrough_stats(t, v, p, fi), "pandas groupby/isin/agg",
               lambda t=t, v=v, p=p, f=f: _pandas_minutes(t, v, p, f))
        yield (f"trade_peak_analysis {n} window 30 s", lambda t=t, v=v, f32=f32:
               zembra.trade_peak_analysis(t, v, f32, 0.01, 0.1, 30.0, False, True),
               "pandas time rolling max + numpy", lambda t=t, v=v: _pandas_peaks(t, v, 30.0))
    # a burst: every trade within three minutes, so each minute's passes run over a third of them
    n = 2000 if SMOKE else 1_000_000
    t, v, p, f = _day(n, 3 * MIN)
    fi = f.astype(np.int64)
    yield (f"compute_non_breakthrough_stats {n} in three minutes", lambda t=t, v=v, p=p, fi=fi:
           zembra.compute_non_breakthrough_stats(t, v, p, fi), "pandas groupby/isin/agg",
           lambda t=t, v=v, p=p, f=f: _pandas_minutes(t, v, p, f))
