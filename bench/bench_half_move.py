"""Half-move timing against a plain Python loop of the same rules and a pandas forward-rolling
version of the extreme target.

The day: 10^6 trades over four trading hours (about 70 trades a second, so a 5 s window holds
about 350 trades), prices on a 0.01 grid. In the runner table each member on the full day is set
against pandas (time-based rolling max/min over the reversed series, which gives the forward
window's rise and fall), and against the plain Python loop on a 5,000-trade slice of the same day.

`python bench/bench_half_move.py [trades]` prints the full report: each member on the day (time
and peak memory of one call in a child process), the Python loop on a tenth of the day with its
time scaled by 10, and the parallel member on 1, 2, 4 and 8 threads.
"""
import math
import os
import subprocess
import sys
import time

import numpy as np
import pandas as pd

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
TW = 5.0
NAMES = ["find_half_energy_time", "find_half_extreme_time", "fast_find_half_extreme_time",
         "super_find_half_extreme_time"]


def day(n, seed=1, jitter=False):
    rng = np.random.default_rng(seed)
    t = np.sort(rng.uniform(34_200, 34_200 + 14_400 * n / 1_000_000, n)) * 1e9
    if jitter:  # out-of-order stamps: every trade walks its own window
        t = t + rng.normal(0, 1e6, n)
    p = np.round(10 + np.cumsum(rng.choice([-0.01, 0.0, 0.01], n, p=[0.3, 0.4, 0.3])), 2)
    return t, p


# ---- plain Python loops of the same rules (lists in, list out) ------------------------------

def _target(rs, d):
    rise = fall = 0.0
    for r in rs:
        if r > rise:
            rise = r
        if -r > fall:
            fall = -r
    if d == 1:
        return (None, 0, 0) if rise <= 0 else ("s", 1, rise * 0.5)
    if d == -1:
        return (None, 0, 0) if fall <= 0 else ("s", -1, -fall * 0.5)
    sign = 1 if rise > fall else -1
    ext = max(rise, fall)
    return ("t", 0, 0) if ext <= 0 else ("s", sign, ext * 0.5 * sign)


def py_energy(t, p, tw):
    n = len(t)
    out = [tw] * n
    for i in range(n):
        p0 = p[i]
        if i == n - 1:
            out[i] = 0.0
            continue
        end = next((k for k in range(i + 1, n) if not (t[k] - t[i] < tw)), None)
        if end is None:
            out[i] = 0.0
            continue
        e = abs(p[end] - p0) / p0
        if e <= 0:
            out[i] = 0.0
            continue
        for k in range(i + 1, n):
            if t[k] - t[i] > tw:
                break
            if abs(p[k] - p0) / p0 >= e * 0.5:
                out[i] = t[k] - t[i]
                break
    return out


def py_extreme(t, p, tw, fast=False, super_=False):
    n = len(t)
    out = [tw] * n
    for i in range(n):
        p0 = p[i]
        e = i + 1 if (fast or super_) else i
        while e < n and t[e] - t[i] <= tw:
            e += 1
        first = i + 1 if (fast or super_) else i
        if (fast or super_) and e <= i + 1:
            continue
        u = 1.0 / p0
        rs = [(p[k] - p0) * u for k in range(first, e)]
        kind, sign, h = _target(rs, 0)
        if kind != "s":
            continue
        hit = None
        if fast or super_:
            lo, hi = i + 1, e - 1
            while lo <= hi:
                mid = (lo + hi) // 2
                r = (p[mid] - p0) * u
                if (r >= h) if sign > 0 else (r <= h):
                    hit, hi = mid, mid - 1
                else:
                    lo = mid + 1
        if hit is None and not fast:
            hit = next((k for k in range(first, e) if ((rs[k - first] >= h) if sign > 0 else (rs[k - first] <= h))),
                       None)
        if hit is not None:
            out[i] = t[hit] - t[i]
    return out


PY = {
    "find_half_energy_time": py_energy,
    "find_half_extreme_time": py_extreme,
    "fast_find_half_extreme_time": lambda t, p, tw: py_extreme(t, p, tw, fast=True),
    "super_find_half_extreme_time": lambda t, p, tw: py_extreme(t, p, tw, super_=True),
}


def pandas_extreme_target(t, p, tw):
    """Forward-window rise, fall and target of every trade by pandas time-based rolling."""
    u = pd.to_datetime((t[-1] - t[::-1]).astype(np.int64))
    s = pd.Series(p[::-1], index=u)
    r = s.rolling(pd.Timedelta(seconds=tw), closed="both")
    hi = r.max().to_numpy()[::-1]
    lo = r.min().to_numpy()[::-1]
    rise = np.maximum((hi - p) / p, 0.0)
    fall = np.maximum((p - lo) / p, 0.0)
    return np.where(rise > fall, rise, -fall) * 0.5


def cases():
    n = 2_000 if SMOKE else 1_000_000
    small = 200 if SMOKE else 5_000
    t, p = day(n)
    ts, ps = t[:small], p[:small]
    tl, pl = list(ts / 1e9), list(ps)
    for name in NAMES:
        fn = getattr(zembra, name)
        yield (f"{name} {n} trades, 5 s", (lambda fn: lambda: fn(t, p, TW))(fn),
               "pandas forward-rolling extreme target", lambda: pandas_extreme_target(t, p, TW))
        yield (f"{name} {small} trades, 5 s", (lambda fn: lambda: fn(ts, ps, TW))(fn),
               "plain Python loop, same rule", (lambda f: lambda: f(tl, pl, TW))(PY[name]))


_CHILD = """
import resource, sys, time
sys.path.insert(0, {here!r})
import bench_half_move as b, zembra
n, name, jitter = int(sys.argv[1]), sys.argv[2], sys.argv[3] == "1"
t, p = b.day(n, jitter=jitter)
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
fn = getattr(zembra, name)
best = float("inf")
for _ in range(3):
    t0 = time.perf_counter(); fn(t, p, b.TW); best = min(best, time.perf_counter() - t0)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(f"{{best:.4f}} {{peak / 1024:.0f}} {{(peak - base) / 1024:.0f}}")
"""


def _child(n, name, threads=None, jitter=False):
    env = dict(os.environ)
    if threads:
        env["ZEMBRA_NUM_THREADS"] = str(threads)
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", _CHILD.format(here=here), str(n), name, "1" if jitter else "0"],
                         capture_output=True,
                         text=True, check=True, env=env).stdout.split()
    return float(out[0]), out[1], out[2]


def main(argv):
    n = int(argv[0]) if argv else 1_000_000
    t, p = day(n)
    m = n // 10
    tl, pl = list(t[:m] / 1e9), list(p[:m])
    print(f"{'function':<30} {'trades':>8} {'seconds':>8} {'peak MB':>8} {'+MB':>6} {'Python x10 s':>12} {'ratio':>8}",
          flush=True)
    for name in NAMES:
        sec, peak, extra = _child(n, name)
        t0 = time.perf_counter()
        PY[name](tl, pl, TW)
        py = (time.perf_counter() - t0) * (n / m)
        print(f"{name:<30} {n:>8} {sec:>8.3f} {peak:>8} {extra:>6} {py:>12.1f} {py / sec:>7.0f}x", flush=True)
    t0 = time.perf_counter()
    pandas_extreme_target(t, p, TW)
    print(f"{'pandas forward-rolling target':<30} {n:>8} {time.perf_counter() - t0:>8.3f}", flush=True)
    for jitter in (False, True):
        base = None
        for threads in (1, 2, 4, 8):
            sec, peak, _ = _child(n, "super_find_half_extreme_time", threads, jitter)
            base = base or sec
            print(f"super_find_half_extreme_time, {'unsorted' if jitter else 'sorted'} times, {threads} threads: "
                  f"{sec:.3f} s, speed-up {base / sec:.2f}x, peak {peak} MB", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
