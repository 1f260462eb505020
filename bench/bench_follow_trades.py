"""Follow trades and the large-order time gap on a synthetic day.

Follow functions: 10^6 trades (about 7 trades per 0.1 s window) against pandas, which groups by
price and volume and adds the volumes of the k-th later member of each group while it is inside
the window (one shift per lag), and 10^5 trades against a plain Python loop of the definition.
Gap function: 10^6 records with 1 % large orders against a NumPy loop over the large orders with
`searchsorted` into the candidate indices.

`python bench/bench_follow_trades.py` prints the time and the peak memory of one call of each
function, each in a child process.
"""
import math
import os
import subprocess
import sys

import numpy as np
import pandas as pd

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
N_BIG = 2_000 if SMOKE else 1_000_000
N_SMALL = 500 if SMOKE else 100_000
WINDOW = 0.1
LOTS = np.array([100.0, 200.0, 300.0, 500.0, 1000.0, 2000.0])
LOT_P = np.array([40, 20, 15, 12, 8, 5], dtype=float) / 100


def trade_day(n, seed=3):
    rng = np.random.default_rng(seed)
    t = np.sort(rng.uniform(34_200, 48_600, n)).round(3) * 1e9  # four hours, ms stamps
    p = np.round(10 + np.cumsum(rng.normal(0, 0.003, n)), 2)
    v = rng.choice(LOTS, p=LOT_P, size=n)
    f = rng.choice([66, 83], size=n).astype(np.int64)
    return t, p, v, f


def gap_day(n, seed=4):
    rng = np.random.default_rng(seed)
    t = np.sort(rng.uniform(34_200, 48_600, n)).round(3) * 1e9
    v = rng.choice(LOTS, p=LOT_P, size=n)
    big = rng.choice(n, n // 100, replace=False)
    v[big] = rng.uniform(50_000, 100_000, big.size)  # 1 % large orders
    return v, t


# ---------------------------------------------------------------------------------------------
# Peers
# ---------------------------------------------------------------------------------------------

def pandas_follow_sums(t, p, v, f=None):
    """Own volume plus the later same-key members inside the window; NaN without a follower."""
    df = pd.DataFrame({"t": t / 1e9, "v": v, "p": p})
    keys = ["p", "v"] if f is None else ["p", "v", "f"]
    if f is not None:
        df["f"] = f
    g = df.groupby(keys, sort=False)
    total = df["v"].to_numpy().copy()
    found = np.zeros(len(df), bool)
    k = 1
    while True:
        dt = g["t"].shift(-k).to_numpy() - df["t"].to_numpy()
        inside = dt <= WINDOW
        if not inside.any():
            break
        total[inside] += df["v"].to_numpy()[inside]
        found |= inside
        k += 1
    if f is None:
        total[~found] = np.nan
    return total


def pandas_follow_groups(t, p, v, f=None):
    """Group starts jump to the first member beyond the start's window, per (price, volume) group."""
    df = pd.DataFrame({"t": t / 1e9, "v": v, "p": p})
    keys = ["p", "v"] if f is None else ["p", "v", "f"]
    if f is not None:
        df["f"] = f
    label = np.zeros(len(df), np.int64)
    starts = []
    for idx in df.groupby(keys, sort=False).indices.values():
        ts = df["t"].to_numpy()[idx]
        a = 0
        while a < len(idx):
            b = int(np.searchsorted(ts, ts[a] + WINDOW, "right"))
            starts.append((idx[a], idx[a:b]))
            a = b
    starts.sort(key=lambda s: s[0])
    for g, (_, members) in enumerate(starts, 1):
        label[members] = g
    return label


def python_follow_sums(t, p, v, f=None):
    s = (t / 1e9).tolist()
    p, v = p.tolist(), v.tolist()
    f = f.tolist() if f is not None else None
    n = len(s)
    out = [math.nan] * n
    for i in range(n):
        acc, hit = v[i], False
        for j in range(i + 1, n):
            if s[j] - s[i] > WINDOW:
                break
            if abs(v[j] - v[i]) < 1e-10 and abs(p[j] - p[i]) < 1e-10 and (f is None or f[j] == f[i]):
                acc += v[j]
                hit = True
        out[i] = acc if (hit or f is not None) else math.nan
    return out


def python_follow_groups(t, p, v, f=None):
    s = (t / 1e9).tolist()
    p, v = p.tolist(), v.tolist()
    f = f.tolist() if f is not None else None
    n = len(s)
    label, counter = [0] * n, 0
    for i in range(n):
        if label[i]:
            continue
        counter += 1
        label[i] = counter
        for j in range(i + 1, n):
            if s[j] - s[i] > WINDOW:
                break
            if abs(v[j] - v[i]) < 1e-10 and abs(p[j] - p[i]) < 1e-10 and (f is None or f[j] == f[i]):
                label[j] = counter
    return label


def numpy_gaps(v, t, lq=0.99, sq=0.5, near=5):
    n = len(v)
    s = np.sort(v)
    big = s[min(n - 1, math.ceil(lq * n))]
    small = s[min(n - 1, math.floor(sq * n))]
    ts = t / 1e9
    cand = np.flatnonzero(v <= small)
    out = np.full(n, np.nan)
    for i in np.flatnonzero(v >= big):
        pos = np.searchsorted(cand, i)
        nb = cand[max(0, pos - near):pos + near]
        if nb.size:
            out[i] = np.sort(np.abs(ts[nb] - ts[i]))[:near].mean()
    return out


# ---------------------------------------------------------------------------------------------
# Cases
# ---------------------------------------------------------------------------------------------

FOLLOW = [
    ("mark_follow_groups", False, pandas_follow_groups, python_follow_groups),
    ("mark_follow_groups_with_flag", True, pandas_follow_groups, python_follow_groups),
    ("find_follow_volume_sum_same_price", False, pandas_follow_sums, python_follow_sums),
    ("find_follow_volume_sum_same_price_and_flag", True, pandas_follow_sums, python_follow_sums),
]


def _call(name, day, flag):
    t, p, v, f = day
    fn = getattr(zembra, name)
    return (lambda: fn(t, p, v, f)) if flag else (lambda: fn(t, p, v))


def cases():
    big, small = trade_day(N_BIG), trade_day(N_SMALL)
    for name, flag, pandas_peer, python_peer in FOLLOW:
        fb = big[3] if flag else None
        fs = small[3] if flag else None
        yield (f"{name}, {N_BIG} trades", _call(name, big, flag), "pandas groupby + shift per lag"
               if "sum" in name else "pandas groupby + window jumps",
               (lambda pp: lambda: pp(*big[:3], fb))(pandas_peer))
        yield (f"{name}, {N_SMALL} trades", _call(name, small, flag), "plain Python loop",
               (lambda pp: lambda: pp(*small[:3], fs))(python_peer))
    v, t = gap_day(N_BIG)
    gap = zembra.calculate_large_order_nearby_small_order_time_gap
    yield (f"large_order_nearby_small_order_time_gap, {N_BIG} records, 1 % large",
           lambda: gap(v, t, 0.99, 0.5, 5), "numpy loop over large orders + searchsorted",
           lambda: numpy_gaps(v, t))


_CHILD = """
import resource, sys, time
sys.path.insert(0, {here!r})
import bench_follow_trades as b
import zembra
name, n = sys.argv[1], int(sys.argv[2])
if name == "gap":
    v, t = b.gap_day(n)
    run = lambda: zembra.calculate_large_order_nearby_small_order_time_gap(v, t, 0.99, 0.5, 5)
else:
    t, p, v, f = b.trade_day(n)
    fn = getattr(zembra, name)
    run = (lambda: fn(t, p, v, f)) if name.endswith("flag") else (lambda: fn(t, p, v))
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
run()
dt = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(f"{{dt:.3f}} {{peak / 1024:.0f}} {{(peak - base) / 1024:.0f}}")
"""


def main(argv):
    n = int(argv[0]) if argv else N_BIG
    here = os.path.dirname(os.path.abspath(__file__))
    print(f"{'function':<52} {'rows':>9} {'seconds':>9} {'peak MB':>8} {'+MB':>6}")
    for name in [f[0] for f in FOLLOW] + ["gap"]:
        out = subprocess.run([sys.executable, "-c", _CHILD.format(here=here), name, str(n)], capture_output=True,
                             text=True, check=True).stdout.split()
        print(f"{name:<52} {n:>9} {out[0]:>9} {out[1]:>8} {out[2]:>6}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
