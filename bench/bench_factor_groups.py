"""Per-date factor groups and rank correlations on a long panel of stocks x dates.

5,000 stocks x 200 dates by default (ZEMBRA_BENCH_LARGE=1: x 2,000 dates, 10^7 rows), against
pandas groupby('date'): the rank(method='first') arithmetic of the groups, and a Spearman
correlation per date. `python bench/bench_factor_groups.py` prints the time and peak memory of
one call with 1 and 4 threads in the default pool, each in a child process.
"""
import os
import subprocess
import sys

import numpy as np
import pandas as pd

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
G = 10


def panel(stocks, dates, seed=0):
    rng = np.random.default_rng(seed)
    d = np.repeat(20200101 + np.arange(dates, dtype=np.int64), stocks)
    fac = rng.normal(0, 1, d.size)
    ret = 0.1 * fac + rng.normal(0, 1, d.size)
    fac[rng.random(d.size) < 0.03] = np.nan
    return d, ret, fac


def pandas_groups(df):
    g = df.groupby("date")["fac"]
    p = g.rank(method="first") - 1
    size = np.maximum(1, np.floor(g.transform("count") / G + 0.5))
    return np.where(p < G * size, p // size + 1, G)


def pandas_corr(df):
    return df.dropna().groupby("date").apply(lambda x: x["ret"].corr(x["fac"], method="spearman"))


def sizes():
    if SMOKE:
        return [(50, 5)]
    return [(5_000, 200)] + ([(5_000, 2_000)] if os.environ.get("ZEMBRA_BENCH_LARGE") else [])


def cases():
    for stocks, dates in sizes():
        d, r, f = panel(stocks, dates)
        df = pd.DataFrame({"date": d, "ret": r, "fac": f})
        label = f"{stocks} stocks x {dates} dates"
        yield (f"factor_grouping, {label}", lambda d=d, f=f: zembra.factor_grouping(d, f, G),
               "pandas groupby rank(first)", lambda df=df: pandas_groups(df))
        yield (f"factor_correlation_by_date, {label}", lambda d=d, r=r, f=f: zembra.factor_correlation_by_date(d, r, f),
               "pandas groupby spearman", lambda df=df: pandas_corr(df))


_CHILD = """
import resource, sys, time
sys.path.insert(0, {here!r})
import bench_factor_groups as b, zembra
d, r, f = b.panel({stocks}, {dates})
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
zembra.{fn}(d, {args})
dt = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(f"{{dt:.3f}} {{peak / 1024:.0f}} {{(peak - base) / 1024:.0f}}")
"""


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    print(f"{'function':<28} {'rows':>9} {'threads':>7} {'seconds':>8} {'peak MB':>8} {'+MB':>6}")
    for stocks, dates in sizes() + [(5_000, 2_000)]:
        for fn, args in (("factor_grouping", "f, 10"), ("factor_correlation_by_date", "r, f")):
            for threads in ("1", "4"):
                env = dict(os.environ, ZEMBRA_NUM_THREADS=threads)
                src = _CHILD.format(here=here, stocks=stocks, dates=dates, fn=fn, args=args)
                out = subprocess.run([sys.executable, "-c", src], env=env, capture_output=True, text=True,
                                     check=True).stdout.split()
                print(f"{fn:<28} {stocks * dates:>9} {threads:>7} {out[0]:>8} {out[1]:>8} {out[2]:>6}", flush=True)


if __name__ == "__main__":
    main()
