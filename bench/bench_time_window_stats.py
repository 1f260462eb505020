"""Forward and backward time-window statistics on 10^5 ticks (24 minutes of a busy session, repeated
stamps) with a 60 s window. ZEMBRA_BENCH_LARGE=1 runs the whole 4-hour session of 10^6 ticks instead,
with 5 s windows too.

Peers: pandas time-based rolling, on the series reversed in time for the forward direction
(closed "both" for windows that include the current point, "left" otherwise), and a plain Python
loop over the windows where pandas has nothing equivalent ("rank", "trend_oneton", skew's window),
run on 5,000 ticks (10^4 with ZEMBRA_BENCH_LARGE=1). The backward scan statistics also run at that
size (and, with ZEMBRA_BENCH_LARGE=1, at 10^5 ticks without a peer).
`python bench/bench_time_window_stats.py` prints the time and peak memory of one call per case,
each in a child process.
"""
import math
import os
import subprocess
import sys

import numpy as np
import pandas as pd

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
LARGE = os.environ.get("ZEMBRA_BENCH_LARGE") == "1"
N = 2_000 if SMOKE else (1_000_000 if LARGE else 100_000)
SESSION = 4 * 3600.0
PANDAS = ["sum", "mean", "count", "max", "min", "std", "median", "skew"]
SCANS = ["max", "min", "median", "rank", "skew", "trend_time", "trend_oneton"]


def session(n, seed=0):
    rng = np.random.default_rng(seed)
    t = np.sort(rng.uniform(0, SESSION * n / 1_000_000, n)).round(2)
    v = 10 + np.cumsum(rng.normal(0, 0.01, n))
    return t, v


def _pandas_roll(t, v, w, stat, forward, include):
    if forward:  # reversed time: a forward window becomes a backward one
        idx = pd.to_datetime((t[-1] - t[::-1]) * 1e9)
        s = pd.Series(v[::-1], index=idx)
    else:
        s = pd.Series(v, index=pd.to_datetime(t * 1e9))
    r = getattr(s.rolling(pd.Timedelta(seconds=w), closed="both" if include else "left"), stat)()
    return r.to_numpy()[::-1] if forward else r.to_numpy()


def _loop(t, v, w, stat, forward):
    """Per-window Python loop (the peer where pandas has no time-based equivalent)."""
    n = len(t)
    out = np.full(n, np.nan)
    if forward:
        e = 0
        for i in range(n):
            e = max(e, i)
            while e < n and t[e] - t[i] <= w:
                e += 1
            x = v[i:e]
            out[i] = _loop_stat(x, v[i], stat, t[i:e])
    else:
        s = 0
        for j in range(n):
            while t[s] < t[j] - w:
                s += 1
            out[j] = _loop_stat(v[s:j + 1], v[j], stat, t[s:j + 1])
    return out


def _loop_stat(x, cur, stat, tw):
    m = len(x)
    if stat == "rank":
        if m <= 1:
            return math.nan
        b = np.sort(x)
        return (np.searchsorted(b, cur, "left") + np.searchsorted(b, cur, "right") - 1) * 0.5 / (m - 1)
    if stat == "trend_oneton":
        return np.corrcoef(x, np.arange(1, m + 1))[0, 1] * math.sqrt(m) if m > 1 else math.nan
    if stat == "skew":
        d = x - x.mean()
        return (d ** 3).mean() / (d ** 2).mean() ** 1.5 if m > 2 else math.nan
    if stat == "trend_time":
        return np.corrcoef(tw, x)[0, 1] if m > 1 else math.nan
    return getattr(np, stat)(x)


def cases():
    t, v = session(N)
    tl, vl = t.tolist(), v.tolist()
    for w in (5.0, 60.0) if LARGE or SMOKE else (60.0,):
        for stat in PANDAS:
            for fn, forward in ((zembra.rolling_window_stat, True), (zembra.rolling_window_stat_backward, False)):
                direction = "forward" if forward else "backward"
                if not forward and stat in SCANS:
                    continue  # the scans below
                yield (f"{direction} {stat}, {N} ticks, {w:g} s", (lambda fn, s, w: lambda: fn(t, v, w, s, True))(
                    fn, stat, w), "pandas rolling (time)", (lambda s, w, f: lambda: _pandas_roll(t, v, w, s, f, True))(
                    stat, w, forward))
        yield (f"forward sum from lists, {N} ticks, {w:g} s",
               (lambda w: lambda: zembra.rolling_window_stat(tl, vl, w, "sum", True))(w), "pandas rolling (time)",
               (lambda w: lambda: _pandas_roll(t, v, w, "sum", True, True))(w))
        for stat in ("rank", "last", "trend_time"):
            yield (f"forward {stat}, {N} ticks, {w:g} s",
                   (lambda s, w: lambda: zembra.rolling_window_stat(t, v, w, s, True))(stat, w), "-", None)
    # Python-loop peers and the backward scans at smaller sizes.
    loop_max = 10_000 if LARGE else 5_000  # the largest size with a Python-loop peer
    for n in ([500] if SMOKE else [10_000, 100_000] if LARGE else [5_000]):
        ts, vs = session(n, 1)
        for stat in SCANS:
            yield (f"backward {stat}, {n} ticks, 60 s",
                   (lambda s, ts=ts, vs=vs: lambda: zembra.rolling_window_stat_backward(ts, vs, 60.0, s, True))(stat),
                   "python loop" if n <= loop_max else "-",
                   (lambda s, ts=ts, vs=vs: lambda: _loop(ts, vs, 60.0, s, False))(stat) if n <= loop_max else None)
        for stat in ("rank", "trend_oneton", "skew"):
            yield (f"forward {stat}, {n} ticks, 60 s",
                   (lambda s, ts=ts, vs=vs: lambda: zembra.rolling_window_stat(ts, vs, 60.0, s, True))(stat),
                   "python loop" if n <= loop_max else "-",
                   (lambda s, ts=ts, vs=vs: lambda: _loop(ts, vs, 60.0, s, True))(stat) if n <= loop_max else None)
    tu, vu = session(2_000 if SMOKE else 5_000, 2)
    tu = np.random.default_rng(3).permutation(tu)  # unsorted times: every earlier point is tested
    yield (f"backward median, {len(tu)} unsorted ticks, 60 s",
           lambda: zembra.rolling_window_stat_backward(tu, vu, 60.0, "median", True), "-", None)


_CHILD = """
import resource, sys, time
sys.path.insert(0, {here!r})
import bench_time_window_stats as b
k = int(sys.argv[1])
case = list(b.cases())[k]
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
case[1]()
dt = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(f"{{dt:.3f}} {{peak / 1024:.0f}} {{(peak - base) / 1024:.0f}}")
"""


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    names = [c[0] for c in cases()]
    print(f"{'case':<52} {'seconds':>8} {'peak MB':>8} {'+MB':>6}")
    for k, name in enumerate(names):
        out = subprocess.run([sys.executable, "-c", _CHILD.format(here=here), str(k)], capture_output=True, text=True,
                             check=True).stdout.split()
        print(f"{name:<52} {out[0]:>8} {out[1]:>8} {out[2]:>6}", flush=True)


if __name__ == "__main__":
    main()
