"""Hash joins: 10^6 x 4 trades against 2 x 10^5 x 3 quotes (float keys), and 10^5 rows keyed by
(code, Timestamp) held as Python objects.

Peers: `pandas.merge` followed by `.to_numpy().tolist()` (the same merged rows as lists), and
`pandas.merge` producing only the two row-index lists. `python bench/bench_table_joins.py` prints
the time, peak memory and the number of Python objects alive in the result of one call per case,
each in a child process. The joins run on one thread, and so do the pandas peers of `fast_merge`.
"""
import os
import subprocess
import sys

import numpy as np
import pandas as pd

import zembra
from _threads import on_threads

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
NL, NR = (2_000, 400) if SMOKE else (1_000_000, 200_000)
NM = 500 if SMOKE else 100_000


def float_tables(nl=NL, nr=NR, seed=0):
    rng = np.random.default_rng(seed)
    # key (second, venue): every quote key is distinct; 60 % of the trades find one
    qkeys = rng.permutation(nr * 2)[:nr]
    left = np.column_stack([rng.integers(0, nr * 2, nl) // 2, rng.integers(0, 2, nl), rng.normal(10, 1, (nl, 2))])
    right = np.column_stack([qkeys // 2, qkeys % 2, rng.normal(10, 1, nr)])
    return left.astype(float), right.astype(float)


def mixed_tables(n=NM, seed=0):
    rng = np.random.default_rng(seed)
    codes = [f"{c:06d}.SH" for c in range(500)]
    days = list(pd.date_range("2024-01-02", periods=max(n // 500, 1), freq="D"))
    left = [[codes[rng.integers(500)], days[rng.integers(len(days))], float(rng.normal())] for _ in range(n)]
    right = [[codes[c], d, float(rng.normal())] for c in range(500) for d in days]
    return left, right


def _pandas_rows(L, R, how):
    m = pd.merge(L, R, how=how, left_on=["l0", "l1"], right_on=["r0", "r1"])
    return m.to_numpy().tolist()


def _pandas_index(L, R, how):
    m = pd.merge(L[["l0", "l1"]].reset_index(names="li"), R[["r0", "r1"]].reset_index(names="ri"), how=how,
                 left_on=["l0", "l1"], right_on=["r0", "r1"])
    return m["li"].tolist(), m["ri"].tolist()


def cases():
    left, right = float_tables()
    L = pd.DataFrame(left, columns=["l0", "l1", "l2", "l3"])
    R = pd.DataFrame(right, columns=["r0", "r1", "r2"])
    for how in ("inner", "left", "right", "outer"):
        z = (lambda h: lambda: zembra.fast_merge(left, right, [0, 1], [0, 1], h))(how)
        yield (f"fast_merge {how}, {NL}x4 / {NR}x3", z, "pandas.merge + tolist, 1 thread",
               on_threads(1, (lambda h: lambda: _pandas_rows(L, R, h))(how)))
        yield (f"fast_merge {how} (vs index lists only)", z, "pandas.merge index lists, 1 thread",
               on_threads(1, (lambda h: lambda: _pandas_index(L, R, h))(how)))
    yield (f"fast_inner_join_dataframes, {NL}x4 / {NR}x3", lambda: zembra.fast_inner_join_dataframes(L, R, [0, 1], [0, 1]),
           "pandas.merge + tolist", lambda: pd.merge(L, R, left_on=["l0", "l1"], right_on=["r0", "r1"]).drop(
               columns=["r0", "r1"]).to_numpy().tolist())
    ml, mr = mixed_tables()
    ML = pd.DataFrame(ml, columns=["code", "day", "x"], dtype=object)
    MR = pd.DataFrame(mr, columns=["rcode", "rday", "y"], dtype=object)
    for how in ("inner", "left"):
        yield (f"fast_merge_mixed {how}, {NM} rows (code, Timestamp)",
               (lambda h: lambda: zembra.fast_merge_mixed(ml, mr, [0, 1], [0, 1], h))(how),
               "pandas.merge (object) + tolist",
               (lambda h: lambda: pd.merge(ML, MR, how=h, left_on=["code", "day"],
                                           right_on=["rcode", "rday"]).to_numpy().tolist())(how))
    yield (f"fast_merge_mixed inner, {NM} rows from DataFrames", lambda: zembra.fast_merge_mixed(ML, MR, [0, 1], [0, 1]),
           "pandas.merge (object) + tolist",
           lambda: pd.merge(ML, MR, left_on=["code", "day"], right_on=["rcode", "rday"]).to_numpy().tolist())


_CHILD = """
import gc, resource, sys, time
sys.path.insert(0, {here!r})
import bench_table_joins as b
k, side = int(sys.argv[1]), sys.argv[2]
case = list(b.cases())[k]
fn = case[1] if side == "zembra" else case[3]
gc.collect()
objects = len(gc.get_objects())
blocks = sys.getallocatedblocks()
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
out = fn()
dt = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(f"{{dt:.3f}} {{peak / 1024:.0f}} {{(peak - base) / 1024:.0f}} {{sys.getallocatedblocks() - blocks}}")
"""


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    names = [(c[0], c[2]) for c in cases()]
    print(f"{'case':<52} {'side':<32} {'seconds':>8} {'peak MB':>8} {'+MB':>6} {'new objects':>12}")
    for k, (name, peer) in enumerate(names):
        for side in ("zembra", "peer"):
            out = subprocess.run([sys.executable, "-c", _CHILD.format(here=here), str(k), side], capture_output=True,
                                 text=True, check=True).stdout.split()
            print(f"{name:<52} {('zembra' if side == 'zembra' else peer):<32} {out[0]:>8} {out[1]:>8} {out[2]:>6} "
                  f"{out[3]:>12}", flush=True)


if __name__ == "__main__":
    main()
