"""Candidate stage over several sources against pandas/NumPy per source driven by multiprocessing.Pool.

    python bench/bench_candidate_stage.py   # time and peak memory per case (each call in a child)

The peer does per source what a researcher would write instead: read the Parquet panel with
pandas, rank each date, roll the ranks (mean, max, min, std), take each layer's IC against the
gap-1 and gap-5 returns per date, neutralize each layer per date with the style projection
(P @ y) and take the ICs again; the sources go to a multiprocessing.Pool of the same size as
the stage's `n_jobs`. Every zembra call starts from an empty cache_root (a rerun would restore).

Default: 4 sources of 120 dates x 300 stocks. ZEMBRA_BENCH_LARGE=1: 20 sources of 1,000 x 2,000 on
1, 4 and 8 threads (minutes per case). ZEMBRA_BENCH_SMOKE=1: 2 sources of 30 x 20.
"""
import atexit
import multiprocessing
import os
import shutil
import sys
import tempfile

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
LARGE = os.environ.get("ZEMBRA_BENCH_LARGE") == "1"
if SMOKE:
    S, D, N, THREADS = 2, 30, 20, (1, 2)
elif LARGE:
    S, D, N, THREADS = 20, 1_000, 2_000, (1, 4, 8)
else:
    S, D, N, THREADS = 4, 120, 300, (1, 4)
WINDOWS = [5, 20]

_DIR = None


def fixture():
    """Writes the style file, the panels and the six arrays once per process."""
    global _DIR
    if _DIR is not None:
        return _DIR
    _DIR = tempfile.mkdtemp(prefix="zb_bench_cand_")
    atexit.register(shutil.rmtree, _DIR, True)
    rng = np.random.default_rng(0)
    dates = np.array([20200101 + i for i in range(D)], dtype=np.int32)
    stocks = [f"{i:06d}" for i in range(N)]
    style = {"date": np.repeat(dates.astype(np.int64), N), "code": stocks * D}
    for k in range(11):
        style[f"s{k}"] = rng.standard_normal(D * N)
    pq.write_table(pa.table(style), os.path.join(_DIR, "style.parquet"))
    for s in range(S):
        panel = rng.standard_normal((D, N))
        panel[rng.random((D, N)) < 0.03] = np.nan
        cols = {"date": dates}
        cols.update({c: panel[:, j] for j, c in enumerate(stocks)})
        pq.write_table(pa.table(cols), os.path.join(_DIR, f"src{s}.parquet"))
    for name in ["ret_gap1", "ret_sum_gap1", "ret_gap5", "ret_sum_gap5"]:
        np.save(os.path.join(_DIR, name + ".npy"), (rng.standard_normal((D, N)) * 0.02).astype(np.float32))
    np.save(os.path.join(_DIR, "restrict.npy"), np.zeros((D, N), np.float32))
    np.save(os.path.join(_DIR, "index_ret.npy"), (rng.standard_normal(D) * 0.01).astype(np.float32))
    return _DIR


def run_zembra(n_jobs):
    d = fixture()
    cache = tempfile.mkdtemp(dir=d, prefix="cache_")
    # the stage's console lines go to fd 1; keep them out of the timing table
    sys.stdout.flush()
    saved, null = os.dup(1), os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    try:
        zembra.redo_r4_run_candidates(
            [f"src{s}" for s in range(S)], [os.path.join(d, f"src{s}.parquet") for s in range(S)],
            [20200101 + i for i in range(D)], [f"{i:06d}" for i in range(N)], WINDOWS, False, n_jobs, 12, cache,
            os.path.join(d, "style.parquet"), *[os.path.join(d, n + ".npy") for n in
                                                ["ret_gap1", "ret_sum_gap1", "ret_gap5", "ret_sum_gap5",
                                                 "restrict", "index_ret"]],
            20200101)
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(null)
        shutil.rmtree(cache, ignore_errors=True)


# ---- peer ----------------------------------------------------------------------------------

_P = {}


def _peer_init(d):
    stocks = [f"{i:06d}" for i in range(N)]
    style = pd.read_parquet(os.path.join(d, "style.parquet"))
    proj = []
    for _, g in style.groupby("date", sort=True):
        X = np.column_stack([g[[f"s{k}" for k in range(11)]].to_numpy(), np.ones(len(g))])
        proj.append((X, np.linalg.pinv(X)))
    _P.update(stocks=stocks, proj=proj, ret1=np.load(os.path.join(d, "ret_gap1.npy")),
              ret5=np.load(os.path.join(d, "ret_gap5.npy")))


def _ic_per_date(layer, ret):
    a = pd.DataFrame(layer).rank(axis=1)
    b = pd.DataFrame(ret).rank(axis=1)
    return a.corrwith(b, axis=1).to_numpy()


def _peer_source(path):
    df = pd.read_parquet(path).set_index("date")
    panel = df[_P["stocks"]].to_numpy(np.float32)
    ranks = pd.DataFrame(panel).rank(axis=1)
    layers = [ranks.to_numpy()]
    for w in WINDOWS:
        r = ranks.rolling(w, min_periods=max(1, w // 2))
        layers += [r.mean().to_numpy(), r.max().to_numpy(), r.min().to_numpy(), r.std().to_numpy()]
    out = []
    for layer in layers:
        neu = np.full_like(layer, np.nan)
        for t, (X, P) in enumerate(_P["proj"]):
            y = pd.Series(layer[t]).rank().to_numpy()
            ok = ~np.isnan(y)
            if ok.sum() >= 12:
                yy = np.where(ok, y, 0.0)
                neu[t, ok] = (yy - X @ (P @ yy))[ok]
        out.append([np.nanmean(_ic_per_date(x, _P[r])) for x in (layer, neu) for r in ("ret1", "ret5")])
    return out


def _importable():
    """This file imported by name (the bench folder is on the path), so that Pool can pickle its
    functions by name even when the file was loaded by path (runpy)."""
    import importlib

    here = os.path.dirname(os.path.abspath(__file__))
    if here not in sys.path:
        sys.path.insert(0, here)
    return importlib.import_module("bench_candidate_stage")


def run_peer(n_jobs):
    d = fixture()
    mod = _importable()
    with multiprocessing.get_context("fork").Pool(n_jobs, initializer=mod._peer_init, initargs=(d,)) as pool:
        pool.map(mod._peer_source, [os.path.join(d, f"src{s}.parquet") for s in range(S)], chunksize=1)


def cases():
    fixture()
    size = f"{S} sources {D}x{N} windows {WINDOWS}"
    for n in THREADS:
        yield (f"redo_r4_run_candidates {size} n_jobs={n}", lambda n=n: run_zembra(n),
               f"pandas per source, Pool({n})", lambda n=n: run_peer(n), {"threads": n})


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    import _peak

    _peak.main(os.path.abspath(__file__), cases)
