"""Passive-order features against a pandas groupby formulation."""
import os

import numpy as np
import pandas as pd
import scipy.stats

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"


def _lz(s):
    n, c, p = len(s), 1, 1
    while p <= n - 1:
        c += 1
        L = 1
        while True:
            if s[p:p + L] not in s[:p + L - 1]:
                p += L
                break
            if p + L < n:
                L += 1
            else:
                return c
    return c


def _stats(x):
    x = np.asarray(x, dtype=float)
    if len(x) == 0:
        return [np.nan] * 7
    thr = np.sort(x)[len(x) // 2]
    sym = "".join("1" if v >= thr else "0" for v in x)
    slope = np.polyfit(np.arange(len(x)), x, 1)[0] if len(x) > 1 else 0.0
    return [x.mean(), x.std(), scipy.stats.skew(x), scipy.stats.kurtosis(x), np.nan, slope, _lz(sym) / len(x)]


def _pandas(times, flags, bid, ask, vol, market):
    passive = np.where(flags == 66, ask, np.where(flags == 83, bid, 0))
    df = pd.DataFrame({"bin": pd.cut(times, market, right=True, labels=False), "id": passive, "v": vol, "f": flags})
    df = df[(df["f"] == 66) | (df["f"] == 83)]
    return df.groupby("bin").apply(lambda g: _stats(g["id"].to_numpy()) + _stats(g.groupby("id")["v"].sum().to_numpy()))


def cases():
    n, k = (5000, 50) if SMOKE else (1_000_000, 4800)
    rng = np.random.default_rng(0)
    times = np.sort(rng.integers(0, k * 3000, n)).astype(np.int64)
    flags = rng.choice([66, 83, 32], n, p=[0.48, 0.48, 0.04]).astype(np.int32)
    bid = rng.integers(1, n // 4, n).astype(np.int64)
    ask = rng.integers(1, n // 4, n).astype(np.int64)
    vol = rng.integers(1, 100, n).astype(np.int64) * 100
    market = np.arange(0, k * 3000 + 1, 3000, dtype=np.int64)
    yield (f"calculate_passive_order_features {n} trades, {k} intervals, 105 columns",
           lambda: zembra.calculate_passive_order_features(times, flags, bid, ask, vol, market),
           "pandas cut + groupby.apply (2 of 15 series)", lambda: _pandas(times, flags, bid, ask, vol, market))
