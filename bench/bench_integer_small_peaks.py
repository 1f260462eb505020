"""Integer small-peak features against a pandas formulation of part of the columns."""
import os

import numpy as np
import pandas as pd

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
SEC = 1_000_000_000


def _day(n, m):
    rng = np.random.default_rng(0)
    mt = np.arange(n, dtype=np.int64) * 3 * SEC
    last = np.round(10 + np.cumsum(rng.integers(-1, 2, n)) * 0.01, 2)
    tt = np.sort(rng.integers(0, n * 3 * SEC, m)).astype(np.int64)
    tp = np.round(10 + rng.integers(-30, 30, m) * 0.01, 2)
    tv = rng.integers(1, 20, m) * 100.0
    tf = rng.choice([66, 83], m).astype(np.int32)
    ap = last[:, None] + 0.01 * np.arange(1, 11)
    bp = last[:, None] - 0.01 * np.arange(0, 10)
    av = rng.integers(0, 50, (n, 10)) * 100.0
    bv = rng.integers(0, 50, (n, 10)) * 100.0
    return tt, tp, tv, tp * tv, tf, mt, last, ap, av, bp, bv


def _pandas(tt, tp, tv, tu, tf, mt, last, ap, av, bp, bv):
    trades = pd.DataFrame({"t": tt, "v": tv, "u": tu, "buy": np.where(tf == 66, tv, 0.0)})
    snaps = pd.DataFrame({"t": mt, "snap": np.arange(len(mt))})
    joined = pd.merge_asof(trades, snaps, on="t", direction="backward", tolerance=3 * SEC)
    sums = joined.groupby("snap")[["v", "buy"]].sum().reindex(range(len(mt)), fill_value=0.0)
    buy_ratio = (sums["buy"] + 1000) / (sums["v"] + 2000)
    p = pd.Series(last)
    local_max = p.rolling(5, center=True).max()
    fwd_min = p[::-1].rolling(10, min_periods=1).min().shift(1)[::-1]
    peak = ((p == local_max) & ((p - fwd_min) / 0.01 >= 2)).astype(float)
    tot = av.sum(1)
    near = pd.Series(av[:, :3].sum(1) / tot)
    return pd.DataFrame({"buy": buy_ratio.ewm(alpha=0.2, adjust=False).mean(),
                         "peak": peak.ewm(alpha=0.2, adjust=False).mean(), "near": near})


def cases():
    for m in ((2000,) if SMOKE else (100_000, 1_000_000)):
        n = 200 if SMOKE else 4800
        data = _day(n, m)
        yield (f"compute_integer_small_peak_features {n} snapshots, {m} trades",
               lambda d=data: zembra.compute_integer_small_peak_features(*d),
               "pandas merge_asof + rolling + ewm (3 of 91 columns)", lambda d=data: _pandas(*d))
