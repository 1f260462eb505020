"""Retreat-advance episodes on a synthetic day: 10^5 trades, 5 x 10^5 order-book rows (ten levels
a side per snapshot) and a few dozen planted episodes (a local high with a large resting order at
its price, a pull-back and a breakthrough within 1/15 s).

The peer is a plain Python loop of the same rules, with one NumPy mask over the book per local
high, on a tenth of the day (10^4 trades, 5 x 10^4 rows); zembra runs on that tenth too, and on the
whole day without a peer (the peer's cost grows with highs x book rows, about 100 times the
tenth's). The first generation gets times in seconds, the second in nanoseconds.

`python bench/bench_retreat_advance.py` prints the time and the peak memory of one call of each
generation on the whole day, each in a child process.
"""
import math
import os
import subprocess
import sys

import numpy as np

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
N = 2_000 if SMOKE else 100_000
M = 10_000 if SMOKE else 500_000
PLANTED = 4 if SMOKE else 40


def day(n=N, m=M, planted=PLANTED, seed=5):
    rng = np.random.default_rng(seed)
    tt = np.sort(rng.uniform(34_200, 48_600, n))
    tp = np.round(10 + np.cumsum(rng.choice([-0.01, 0.0, 0.0, 0.01], n)), 2)
    tv = rng.choice([100.0, 200.0, 500.0, 1000.0], n)
    tf = rng.choice([66.0, 83.0], n)
    snaps = m // 20
    st = np.sort(rng.uniform(34_200, 48_600, snaps))
    mid = tp[np.clip(np.searchsorted(tt, st), 0, n - 1)]
    lv = np.arange(1, 11) * 0.01
    ot = np.repeat(st, 20)
    op = (mid[:, None] + np.concatenate([lv, -lv])[None, :]).ravel()
    ov = np.round(rng.lognormal(7, 1, snaps * 20))
    hs = np.sort(rng.choice(np.arange(10, n - 10), planted, replace=False))
    for h in hs:
        tp[h] = max(tp[h - 1], tp[h + 1]) + 0.02
        tp[h + 1] = tp[h] - 0.01
        tp[h + 2] = tp[h] + 0.02
        tt[h + 1] = tt[h] + 0.01
        tt[h + 2] = tt[h] + 0.02
    tt = np.maximum.accumulate(tt)
    s = np.searchsorted(ot, tt[hs])
    s = np.clip(s, 0, len(ot) - 1)
    op[s] = tp[hs]
    ot[s] = tt[hs]
    ov[s] = 1e7
    return tt, tp, tv, tf, ot, op, ov


def tenth(cols, n=N // 10, m=M // 10):
    tt, tp, tv, tf, ot, op, ov = cols
    return tt[:n], tp[:n], tv[:n], tf[:n], ot[:m], op[:m], ov[:m]


def ns(cols):
    tt, tp, tv, tf, ot, op, ov = cols
    return tt * 1e9, tp, tv, tf, ot * 1e9, op, ov


# ---------------------------------------------------------------------------------------------
# Peers: plain Python loops of the same rules, one NumPy mask over the book per extreme
# ---------------------------------------------------------------------------------------------

def py_highs(p):
    out = []
    n = len(p)
    for k in range(1, n - 1):
        a = k - 1
        while a >= 0 and abs(p[a] - p[k]) < 2.0 ** -52:
            a -= 1
        b = k + 1
        while b < n and abs(p[b] - p[k]) < 2.0 ** -52:
            b += 1
        if a >= 0 and b < n and p[a] < p[k] and p[b] < p[k]:
            out.append(k)
    return out


def _key(x):
    return int(math.floor(abs(x * 1000) + 0.5)) * (1 if x >= 0 else -1)


def py_v1(tt, tp, tv, tf, ot, op, ov, pct=99.0):
    thr = np.sort(ov)[min(int(pct * len(ov) / 100), len(ov) - 1)]
    tl, pl, vl, fl = tt.tolist(), tp.tolist(), tv.tolist(), tf.tolist()
    out = [[] for _ in range(6)]
    for h in py_highs(pl):
        P, T = pl[h], tl[h]
        if not ((np.abs(ot - T) <= 1 / 60) & (np.abs(op - P) < 0.001 * P) & (ov >= thr)).any():
            continue
        e = None
        for l in range(h + 1, len(tl)):
            if pl[l] > P * 1.001:
                e = l
                break
            if tl[l] - T > 1 / 15:
                break
        if e is None:
            continue
        hit = np.flatnonzero((ot >= T) & (ot <= tl[e]) & (np.abs(op - P) < 0.001 * P))
        total = sum(vl[h:e + 1])
        w, j = 0.0, h
        while j < len(tl) and tl[j] - T <= 1 / 60:
            w += vl[j]
            j += 1
        vals = [total, ov[hit[0]] if hit.size else 0.0, w,
                sum(vl[j] for j in range(h, e + 1) if fl[j] > 0) / total if total > 0 else 0.0,
                float(len({_key(x) for x in pl[h:e + 1]})), max([0.0] + [(P - x) / P for x in pl[h:e + 1]])]
        for r, v in zip(out, vals):
            r.append(v)
    return out


def py_v2(tt, tp, tv, tf, ot, op, ov, pct=99.0, minutes=1.0, dedup=30.0):
    W, D = 60 * minutes * 1e9, dedup * 1e9
    thr = np.sort(ov)[min(int(pct * len(ov) / 100), len(ov) - 1)]
    tl, pl, vl, fl = tt.tolist(), tp.tolist(), tv.tolist(), tf.tolist()
    groups = {}
    for k in py_highs(pl):
        groups.setdefault(_key(pl[k]), []).append(k)
    kept = []
    for g in groups.values():
        g.sort(key=lambda k: tl[k])
        kept += [g[0]] + [g[q] for q in range(1, len(g)) if not tl[g[q]] - tl[g[q - 1]] <= D]
    out = [[] for _ in range(9)]
    for h in sorted(kept):
        X, T = pl[h], tl[h]
        if not ((np.abs(ot - T) <= W) & (np.abs(op - X) < 0.001) & (ov >= thr)).any():
            continue
        e = None
        for l in range(h + 1, len(tl)):
            if pl[l] > X:
                e = l
                break
            if tl[l] - T > 1.44e13:
                break
        if e is None:
            continue
        at = np.flatnonzero(np.abs(op - X) < 0.001 * X)
        large = ov[at[np.argmin(np.abs(ot[at] - T))]] if at.size else 0.0
        total = sum(vl[h:e + 1])
        w, j = 0.0, h
        while j < len(tl) and tl[j] - T <= W:
            w += vl[j]
            j += 1
        vals = [total, large, w, sum(vl[j] for j in range(h, e + 1) if int(fl[j]) == 66) / total if total > 0 else 0.0,
                float(len({_key(x) for x in pl[h:e + 1]})), max([0.0] + [(X - x) / X for x in pl[h:e + 1]]),
                (tl[e] - T) / 1e9, T, X]
        for r, v in zip(out, vals):
            r.append(v)
    return out


def cases():
    whole = day()
    part = tenth(whole)
    whole_ns, part_ns = ns(whole), ns(part)
    n, m = len(part[0]), len(part[4])
    yield (f"analyze_retreat_advance, {n} trades / {m} book rows", lambda: zembra.analyze_retreat_advance(*part),
           "Python loop + numpy book mask", lambda: py_v1(*part))
    yield (f"analyze_retreat_advance_v2, {n} trades / {m} book rows",
           lambda: zembra.analyze_retreat_advance_v2(*part_ns), "Python loop + numpy book mask",
           lambda: py_v2(*part_ns))
    yield (f"analyze_retreat_advance, {N} trades / {M} book rows", lambda: zembra.analyze_retreat_advance(*whole),
           "-", None)
    yield (f"analyze_retreat_advance_v2, {N} trades / {M} book rows",
           lambda: zembra.analyze_retreat_advance_v2(*whole_ns), "-", None)
    yield (f"analyze_retreat_advance_v2 retreat, {N} trades / {M} book rows",
           lambda: zembra.analyze_retreat_advance_v2(*whole_ns, interval_mode="retreat"), "-", None)


_CHILD = """
import resource, sys, time
sys.path.insert(0, {here!r})
import bench_retreat_advance as b
import zembra
cols = b.day()
if sys.argv[1] == "v2":
    cols = b.ns(cols)
fn = zembra.analyze_retreat_advance_v2 if sys.argv[1] == "v2" else zembra.analyze_retreat_advance
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
out = fn(*cols)
dt = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(f"{{dt:.3f}} {{peak / 1024:.0f}} {{(peak - base) / 1024:.0f}} {{len(out[0])}}")
"""


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    print(f"{'function':<30} {'trades':>8} {'rows':>8} {'seconds':>9} {'peak MB':>8} {'+MB':>6} {'episodes':>9}")
    for gen in ("v1", "v2"):
        out = subprocess.run([sys.executable, "-c", _CHILD.format(here=here), gen], capture_output=True, text=True,
                             check=True).stdout.split()
        name = "analyze_retreat_advance" + ("_v2" if gen == "v2" else "")
        print(f"{name:<30} {N:>8} {M:>8} {out[0]:>9} {out[1]:>8} {out[2]:>6} {out[3]:>9}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
