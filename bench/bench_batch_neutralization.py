"""Batch rank neutralization of a directory of Parquet factor files against one style file.

Peer: the pandas road a researcher would take, one file per process under multiprocessing.Pool:
pyarrow.parquet.read_table, per date rank(method="first") and numpy.linalg.lstsq with an
intercept, DataFrame.to_parquet(compression="lz4").

    python bench/bench_batch_neutralization.py   # seconds, files per minute and peak memory per case

The first case reads one factor file into a panel through the test extension (when it is built)
against pyarrow.parquet.read_table.

Default sizes are modest (a few seconds per zembra call, about a minute per peer call, 8 threads).
ZEMBRA_BENCH_LARGE=1 uses the research sizes on 4 and 8 threads: 8 files of 2,500 dates x 5,000
stocks and 200 small files against a style file of 2,500 x 5,000 rows (several GB of memory,
minutes per case).
"""
import atexit
import multiprocessing
import os
import shutil
import sys
import tempfile

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import zembra

try:
    import _zembra_testing as zt  # the factor panel reader has no Python entry of its own
except ImportError:
    zt = None

try:
    import pandas as pd
except ImportError:  # the peer needs pandas; without it only zembra is measured
    pd = None

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
LARGE = os.environ.get("ZEMBRA_BENCH_LARGE") == "1"
if SMOKE:
    T, N, BIG, SMALL, SMALL_T, SMALL_N, THREADS = 20, 40, 1, 2, 15, 20, (2,)
elif LARGE:
    T, N, BIG, SMALL, SMALL_T, SMALL_N, THREADS = 2_500, 5_000, 8, 200, 250, 500, (4, 8)
else:
    T, N, BIG, SMALL, SMALL_T, SMALL_N, THREADS = 250, 1_000, 4, 24, 60, 200, (8,)

_DATA = {}


def _data():
    if _DATA:
        return _DATA
    shared = os.environ.get("ZEMBRA_BENCH_NEUT_ROOT")  # files already written by the parent
    if shared and os.path.isdir(shared):
        _DATA.update(root=shared, style=os.path.join(shared, "style.parquet"), big=os.path.join(shared, "big"),
                     small=os.path.join(shared, "small"))
        return _DATA
    root = tempfile.mkdtemp(prefix="zembra-bench-neut-")
    atexit.register(shutil.rmtree, root, True)
    rng = np.random.default_rng(0)
    codes = np.array([f"{i:06d}" for i in range(N)])
    dates = np.arange(20100101, 20100101 + T, dtype=np.int64)
    style = {"date": pa.array(np.repeat(dates, N)), "code": pa.array(np.tile(codes, T))}
    for k in range(11):
        style[f"s{k}"] = pa.array(rng.normal(size=T * N))
    style_path = os.path.join(root, "style.parquet")
    pq.write_table(pa.table(style), style_path)

    def factor_dir(name, count, t, n):
        d = os.path.join(root, name)
        os.makedirs(d)
        for i in range(count):
            v = rng.normal(size=(t, n))
            v[rng.random(v.shape) < 0.05] = np.nan
            cols = {"date": pa.array(dates[:t])}
            for j in range(n):
                cols[codes[j]] = pa.array(v[:, j], from_pandas=True)
            pq.write_table(pa.table(cols), os.path.join(d, f"factor_{i:03d}.parquet"))
        return d

    _DATA.update(root=root, style=style_path, big=factor_dir("big", BIG, T, N),
                 small=factor_dir("small", SMALL, SMALL_T, SMALL_N))
    return _DATA


# ---------------------------------------------------------------- pandas peer (one process per file)

_STYLE = None


def _peer_init(style_path):
    global _STYLE
    t = pq.read_table(style_path).to_pandas()
    styles = [c for c in t.columns[2:13]]
    _STYLE = {}
    for d, g in t.groupby(t.columns[0], sort=False):
        x = np.column_stack([g[styles].to_numpy(), np.ones(len(g))])
        _STYLE[d] = ({c: i for i, c in enumerate(g[t.columns[1]].to_numpy())}, x)


def _peer_file(args):
    path, out_dir = args
    df = pq.read_table(path).to_pandas()
    universe = set().union(*(idx.keys() for idx, _ in _STYLE.values()))
    common = sorted(c for c in df.columns if c != "date" and c in universe)
    vals = df[common].to_numpy()
    out = np.full(vals.shape, np.nan)
    for t, d in enumerate(df["date"].to_numpy()):
        if d not in _STYLE:
            continue
        index, x = _STYLE[d]
        s = pd.Series(vals[t], index=common).dropna()
        s = s[[c in index for c in s.index]]
        if len(s) < 12:
            continue
        r = s.rank(method="first").to_numpy()
        xs = x[[index[c] for c in s.index]]
        beta = np.linalg.lstsq(xs, r, rcond=None)[0]
        out[t, [common.index(c) for c in s.index]] = r - xs @ beta
    res = pd.DataFrame(out, columns=common)
    res.insert(0, "date", df["date"].to_numpy())
    res.to_parquet(os.path.join(out_dir, os.path.basename(path)), compression="lz4")


def pandas_pool(style_path, factor_dir, out_dir, processes):
    os.makedirs(out_dir, exist_ok=True)
    files = sorted((os.path.join(factor_dir, f) for f in os.listdir(factor_dir) if f.endswith(".parquet")),
                   key=os.path.getsize, reverse=True)
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(processes, initializer=_peer_init, initargs=(style_path,)) as pool:
        pool.map(_peer_file, [(f, out_dir) for f in files], chunksize=1)


def pyarrow_panel(path):
    t = pq.read_table(path)
    names = [n for n in t.column_names if n != "date"]
    return t.column("date").to_numpy(), np.column_stack([t.column(n).to_numpy(zero_copy_only=False) for n in names])


def cases():
    d = _data()
    if zt is not None:
        first = os.path.join(d["big"], "factor_000.parquet")
        yield (f"read_factor_panel {T}x{N} (test extension)", lambda: zt.factor_panel_read(first),
               "pyarrow read_table + column_stack", lambda: pyarrow_panel(first))
    for label, fdir, count, t, n in (("big", d["big"], BIG, T, N), ("small", d["small"], SMALL, SMALL_T, SMALL_N)):
        for threads in THREADS:
            out_z = os.path.join(d["root"], f"out_z_{label}_{threads}")
            out_p = os.path.join(d["root"], f"out_p_{label}_{threads}")
            name = f"batch_neutralization {count} files {t}x{n} threads={threads}"
            zfn = (lambda fdir=fdir, out=out_z, th=threads:
                   zembra.batch_factor_neutralization_io_optimized(d["style"], fdir, out, th))
            pfn = None if pd is None else (lambda fdir=fdir, out=out_p, th=threads:
                                           pandas_pool(d["style"], fdir, out, th))
            yield name, zfn, f"pandas road, Pool({threads})", pfn, {"threads": threads}


if __name__ == "__main__":
    import resource
    import subprocess
    import time

    child = """
import os, resource, sys, time
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import bench_batch_neutralization as b
for i, case in enumerate(b.cases()):
    if i == int(sys.argv[2]):
        fn = case[1] if sys.argv[3] == "zembra" else case[3]
        break
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter(); fn(); dt = time.perf_counter() - t0
peak = max(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
print(dt, (peak - base) / 1024, file=sys.stderr)
"""
    here = os.path.abspath(__file__)
    os.environ["ZEMBRA_BENCH_NEUT_ROOT"] = _data()["root"]
    print(f"{'case':<52} {'zembra s':>9} {'files/min':>10} {'+MB':>8} | {'peer':<22} {'peer s':>8} {'files/min':>10} {'+MB':>8}")
    for i, (name, _, peer_name, peer, *_) in enumerate(cases()):
        files = int(name.split()[1]) if name.startswith("batch_") else 1
        row = []
        for side in ("zembra", "peer"):
            if side == "peer" and peer is None:
                row.append("-" * 3)
                continue
            r = subprocess.run([sys.executable, "-c", child, here, str(i), side], capture_output=True, text=True,
                               check=True)
            dt, mb = map(float, r.stderr.split()[-2:])
            row.append(f"{dt:>9.2f} {files / (dt / 60):>10.1f} {mb:>8.0f}")
        print(f"{name:<52} {row[0]} | {peer_name:<22} {row[1]}", flush=True)
