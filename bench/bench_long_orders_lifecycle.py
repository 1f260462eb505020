"""Long orders against pandas groupby; lifecycle reconstruction against a plain-Python loop."""
import os
import pathlib
import threading

import numpy as np
import pandas as pd

import zembra
from _load import load_file

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
_TESTS = pathlib.Path(__file__).resolve().parent.parent / "tests" / "tick" / "test_long_orders_lifecycle.py"


def _reference():
    return load_file(_TESTS)


def _pandas_long_orders(t, o, v):
    df = pd.DataFrame({"t": t, "o": o, "v": v, "row": np.arange(len(t))})
    g = df.groupby("o").agg(first=("row", "min"), last=("row", "max"), c=("row", "size"), own=("v", "sum"),
                            nt=("t", "nunique"))
    g = g[g["c"] >= 2]
    long_ = g[(g["nt"] >= 2) | (g["last"] - g["first"] > g["c"] - 1)]
    csum = np.concatenate([[0.0], np.cumsum(v)])
    span = csum[long_["last"].to_numpy() + 1] - csum[long_["first"].to_numpy()]
    other = span - long_["own"].to_numpy()
    return np.where(long_["own"] > 0, other / long_["own"].where(long_["own"] > 0, 1), 0.0)


def _day(n_ticks, n_snaps, seed=0):
    rng = np.random.default_rng(seed)
    tt = np.sort(rng.integers(0, 14_400_000, n_ticks)).astype(float)
    price = 10 + np.cumsum(rng.integers(-1, 2, n_ticks)) / 100
    ticks = np.column_stack([tt, price, rng.integers(1, 10, n_ticks) * 100.0, np.zeros(n_ticks),
                             rng.choice([66.0, 83.0], n_ticks), np.arange(n_ticks, dtype=float),
                             np.arange(n_ticks, dtype=float)])
    idx = np.sort(rng.choice(n_ticks, n_snaps, replace=False))
    mid = price[idx]
    snaps = np.column_stack([tt[idx], mid[:, None] - np.arange(10) / 100, np.ones((n_snaps, 10)),
                             mid[:, None] + 0.01 + np.arange(10) / 100, np.ones((n_snaps, 10))])
    return ticks, snaps


def cases():
    rng = np.random.default_rng(0)
    n = 5000 if SMOKE else 1_000_000
    t = np.sort(rng.integers(0, 14_400_000_000_000, n)).astype(np.int64)
    o = rng.integers(0, n // 5, n).astype(np.int64)
    o = np.sort(o) if not SMOKE else o  # orders clustered in time, as in a real day
    v = rng.integers(1, 100, n) * 100.0
    yield (f"analyze_long_orders {n}", lambda: zembra.analyze_long_orders(t, o, v), "pandas groupby + cumsum",
           lambda: _pandas_long_orders(t, o, v))
    ticks, snaps = _day(2000 if SMOKE else 100_000, 40 if SMOKE else 4800)
    yield (f"reconstruct_limit_order_lifecycle {len(snaps)} snapshots", lambda:
           zembra.reconstruct_limit_order_lifecycle(ticks, snaps), "-", None)

    def two_threads():
        ths = [threading.Thread(target=zembra.reconstruct_limit_order_lifecycle, args=(ticks, snaps)) for _ in range(2)]
        for th in ths:
            th.start()
        for th in ths:
            th.join()

    yield ("reconstruct_limit_order_lifecycle, two Python threads at once", two_threads, "-", None)
    small_t, small_s = _day(2000 if SMOKE else 20_000, 20 if SMOKE else 200, seed=1)
    ref = _reference()
    yield (f"reconstruct_limit_order_lifecycle {len(small_s)} snapshots", lambda:
           zembra.reconstruct_limit_order_lifecycle(small_t, small_s), "plain-Python loop",
           lambda: ref.ref_lifecycle(small_t, small_s))
