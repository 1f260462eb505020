"""Local peaks within a forward window on 10^6 ticks.

Peer: pandas' time-based rolling maximum over the reversed series (a point is a peak when the
maximum of itself and the later points within the window is not above its own price).
"""
import os

import numpy as np
import pandas as pd

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
WINDOW = 30.0


def pd_peaks(times, prices, window):
    rev_t = pd.to_datetime(-times[::-1], unit="ns")
    s = pd.Series(prices[::-1], index=rev_t)
    top = s.rolling(pd.Timedelta(seconds=window), closed="both").max().to_numpy()[::-1]
    return (~(top > prices)).tolist()


def cases():
    n = 5_000 if SMOKE else 1_000_000
    rng = np.random.default_rng(6)
    times = np.cumsum(rng.integers(0, 40, size=n)).astype(np.float64) * 1e6  # about 50 ticks a second
    prices = np.round(10 + np.cumsum(rng.normal(0, 0.01, size=n)), 2)
    yield (f"find_local_peaks_within_window {n} ticks, {WINDOW:.0f} s",
           lambda: zembra.find_local_peaks_within_window(times, prices, WINDOW),
           "pandas reversed time rolling max", lambda: pd_peaks(times, prices, WINDOW))
