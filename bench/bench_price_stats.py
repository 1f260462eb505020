"""Volume-peer price statistics against a NumPy/pandas implementation of the same definition.

Trade level: a synthetic day of 50,000 trades whose lot sizes follow a realistic mix (100 shares
hold about a quarter of the trades). The peer groups the trades with pandas, then ranks every
trade's same-side peers by time distance in NumPy blocks (full sort for the two-pass variants,
partition for the one-pass ones). Order level: a day of 130,000 trades grouped into about 40,000
orders; the peer aggregates the fills with a pandas groupby, then does the same per order.

Set ZEMBRA_BENCH_LARGE=1 to add trade days of 130,000 trades (its NumPy peers take 15-30 s per
call) and 10^6 trades (tens of seconds per call): the work grows with the square of the dominant
lot's size. `python bench/bench_price_stats.py` prints the time
and the peak memory of one call of every function, each in a child process.
"""
import math
import os
import subprocess
import sys

import numpy as np
import pandas as pd

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"  # tiny inputs for the smoke pass
LARGE = bool(os.environ.get("ZEMBRA_BENCH_LARGE")) and not SMOKE
TRADE_SIZES = [3_000] if SMOKE else [50_000] + ([130_000, 1_000_000] if LARGE else [])
DAY_TRADES, DAY_ORDERS = (3_000, 1_000) if SMOKE else (130_000, 40_000)  # the order-level day
LEVELS = np.array([0.01, 0.02, 0.03, 0.04, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5])
LOTS = np.array([100.0, 200.0, 300.0, 400.0, 500.0, 600.0, 800.0, 1000.0, 1500.0, 2000.0, 3000.0, 5000.0])
LOT_P = np.array([25, 15, 10, 8, 8, 5, 5, 8, 4, 5, 4, 3], dtype=float)
LOT_P /= LOT_P.sum()
TRADE_FNS = ["", "_optimized", "_ultra_fast", "_v3", "_bucketed", "_bucketed_v3"]
ORDER_FNS = ["_v2", "_order_level", "_v2_bucketed"]


def trade_day(n, seed=1):
    rng = np.random.default_rng(seed)
    v = rng.choice(LOTS, p=LOT_P, size=n)
    t = np.sort(rng.integers(34_200 * 10**9, 54_000 * 10**9, size=n)).astype(np.int64)
    p = np.round(10 + np.cumsum(rng.normal(0, 0.002, n)), 2)
    f = rng.choice([66, 83], size=n).astype(np.int32)
    o = np.lexsort((t, v))
    return v[o], t[o], p[o], f[o]


def order_day(n, n_orders, seed=2):
    rng = np.random.default_rng(seed)
    v = rng.choice(LOTS, p=LOT_P, size=n)
    t = np.sort(rng.integers(34_200 * 10**9, 54_000 * 10**9, size=n)).astype(np.int64)
    p = np.round(10 + np.cumsum(rng.normal(0, 0.002, n)), 2)
    f = rng.choice([66, 83], size=n).astype(np.int32)
    # each trade fills one active order (its flag's side) and one resting order of the other side
    active = rng.integers(1, n_orders // 2, size=n)
    resting = rng.integers(n_orders // 2, n_orders, size=n)
    bid = np.where(f == 66, active, resting).astype(np.int64)
    ask = np.where(f == 66, resting + n_orders, active + n_orders).astype(np.int64)
    return v, t, p, f, ask, bid


def _block_stats(times, prices, one_pass, min_count=10, block=64):
    """Nearest-peer statistics of every member of one side list, NumPy blocks of members."""
    m = len(times)
    means = np.full((m, 10), np.nan)
    stds = np.full((m, 10), np.nan)
    n = m - 1
    if m < min_count or n < min_count:
        return means, stds
    ks = np.minimum(n, np.maximum(1, np.ceil(LEVELS * n))).astype(np.int64)
    keep = ks >= min_count
    if not keep.any():
        return means, stds
    K = int(ks[keep].max())
    for s in range(0, m, block):
        e = min(m, s + block)
        d = np.abs(times[s:e, None] - times[None, :])
        d[np.arange(e - s), np.arange(s, e)] = np.inf  # not its own peer
        if one_pass:
            idx = np.argpartition(d, K, axis=1)[:, : K + 1]
            idx = np.take_along_axis(idx, np.argsort(np.take_along_axis(d, idx, 1), axis=1), 1)[:, :K]
        else:
            idx = np.argsort(d, axis=1, kind="stable")[:, :K]
        x = prices[idx]
        cs = np.cumsum(x, axis=1)
        for j in np.nonzero(keep)[0]:
            k = ks[j]
            mu = cs[:, k - 1] / k
            means[s:e, j] = mu
            if one_pass:
                q = np.cumsum(x[:, :k] ** 2, axis=1)[:, -1] / k - mu * mu
                stds[s:e, j] = np.sqrt(np.maximum(q, 0))
            else:
                stds[s:e, j] = np.sqrt(((x[:, :k] - mu[:, None]) ** 2).sum(axis=1) / k)
    return means, stds


def peer_trades(v, t, p, f, one_pass):
    df = pd.DataFrame({"v": v, "t": t / 1e9, "p": p, "f": f})
    means = np.full((len(v), 10), np.nan)
    stds = np.full((len(v), 10), np.nan)
    for _, g in df.groupby(["v", "f"], sort=False):
        mm, ss = _block_stats(g["t"].to_numpy(), g["p"].to_numpy(), one_pass)
        means[g.index.to_numpy()] = mm
        stds[g.index.to_numpy()] = ss
    return means, stds


def peer_orders(v, t, p, ask, bid):
    fills = pd.DataFrame({"v": np.concatenate([v, v]), "t": np.concatenate([t, t]) / 1e9,
                          "vp": np.concatenate([v * p, v * p]), "id": np.concatenate([ask, bid]),
                          "side": np.repeat([0, 1], len(v))})
    fills = fills[fills["id"] != 0]
    orders = fills.groupby("id").agg(v=("v", "sum"), vp=("vp", "sum"), t=("t", "max"), side=("side", "first"))
    orders["vwap"] = orders["vp"] / orders["v"]
    orders = orders.sort_values(["v", "t"]).reset_index(drop=True)
    means = np.full((len(orders), 10), np.nan)
    for _, g in orders.groupby(["v", "side"], sort=False):
        mm, _ = _block_stats(g["t"].to_numpy(), g["vwap"].to_numpy(), True)
        means[g.index.to_numpy()] = mm
    return means


def _fn(suffix):
    return getattr(zembra, "calculate_trade_price_statistics_by_volume" + suffix)


def cases():
    for n in TRADE_SIZES:
        d = trade_day(n)
        small = n <= 130_000
        for s in TRADE_FNS:
            fn = _fn(s)
            one_pass = s.endswith("v3")
            peer = None
            if small and s in ("", "_v3"):
                peer = (lambda op: lambda: peer_trades(*d, op))(one_pass)
            yield (f"volume peers{s or ' (plain)'}, {n} trades", (lambda fn: lambda: fn(*d, 10, "same"))(fn),
                   "numpy/pandas groupby " + ("partition" if one_pass else "full sort"), peer)
    od = order_day(DAY_TRADES, DAY_ORDERS)
    for s in ORDER_FNS:
        fn = _fn(s)
        peer = (lambda: peer_orders(od[0], od[1], od[2], od[4], od[5])) if s == "_order_level" else None
        yield (f"volume peers{s}, {DAY_TRADES} trades / {DAY_ORDERS} orders", (lambda fn: lambda: fn(*od, 10, "same"))(fn),
               "pandas groupby + nearest peers", peer)


_CHILD = """
import resource, sys, time
sys.path.insert(0, {here!r})
import bench_price_stats as b
n, suffix = int(sys.argv[1]), sys.argv[2]
d = b.order_day(n, 40_000 * n // 130_000) if suffix in b.ORDER_FNS else b.trade_day(n)
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
b._fn(suffix)(*d, 10, "same")
dt = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(f"{{dt:.3f}} {{peak / 1024:.0f}} {{(peak - base) / 1024:.0f}}")
"""


def main(argv):
    sizes = [int(a) for a in argv] or [130_000, 1_000_000]
    here = os.path.dirname(os.path.abspath(__file__))
    print(f"{'function':<58} {'trades':>9} {'seconds':>9} {'peak MB':>8} {'+MB':>6}")
    for n in sizes:
        for s in TRADE_FNS + ORDER_FNS:
            out = subprocess.run([sys.executable, "-c", _CHILD.format(here=here), str(n), s], capture_output=True,
                                 text=True, check=True).stdout.split()
            print(f"{'calculate_trade_price_statistics_by_volume' + s:<58} {n:>9} {out[0]:>9} {out[1]:>8} {out[2]:>6}",
                  flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
