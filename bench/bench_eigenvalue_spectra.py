"""Eigenvalue spectra of per-column difference matrices against a loop of numpy.linalg.eigvals,
and the guarded variant on many short columns. The pool has min(CPUs, 10) threads; start the run
under `taskset -c 0` for the one-thread figures."""
import os

import numpy as np

import zembra
from _threads import on_threads

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
LARGE = os.environ.get("ZEMBRA_BENCH_LARGE") == "1"
# The peer's loop takes about a second per 237-row column; the 237 x 5,000 table takes about a
# minute on 8 cores.
COLS = 4 if SMOKE else (100 if LARGE else 20)
ULTRA = [(20, 50), (8, 100)] if SMOKE else [(100, 5000), (8, 100_000)]


def numpy_plain(x):
    out = np.empty_like(x)
    for c in range(x.shape[1]):
        v = x[:, c]
        out[:, c] = np.sort(np.abs(np.linalg.eigvals(v[:, None] - v[None, :])))[::-1]
    return out


def numpy_modified(x):
    out = np.empty_like(x)
    for c in range(x.shape[1]):
        v = x[:, c]
        d = v[:, None] - v[None, :]
        ev = np.linalg.eigvals(np.triu(d, 1) + np.tril(np.abs(d), -1))
        val = np.where(np.abs(ev.imag) < 1e-10, ev.real, np.abs(ev))
        val = np.where(np.isfinite(val) & (np.abs(val) < 1e15), val, 0.0)
        out[:, c] = val[np.argsort(-np.abs(val), kind="stable")]
    return out


def cases():
    rng = np.random.default_rng(0)
    volumes = rng.lognormal(8.0, 1.0, (237, COLS))
    yield (f"matrix_eigenvalue_analysis 237x{COLS}", lambda: zembra.matrix_eigenvalue_analysis(volumes),
           "numpy.linalg.eigvals loop", lambda: numpy_plain(volumes))
    yield (f"matrix_eigenvalue_analysis_modified 237x{COLS}",
           lambda: zembra.matrix_eigenvalue_analysis_modified(volumes),
           "numpy.linalg.eigvals loop", lambda: numpy_modified(volumes))
    big = rng.standard_normal((50 if SMOKE else 2000, 1))
    yield (f"matrix_eigenvalue_analysis_modified one {big.shape[0]}-row column",
           lambda: zembra.matrix_eigenvalue_analysis_modified(big),
           "numpy.linalg.eigvals, 1 thread", on_threads(1, lambda: numpy_modified(big)))
    for rows, cols in ULTRA:
        x = rng.standard_normal((rows, cols))
        peer = (lambda x=x: numpy_modified(x)) if rows * cols <= 100_000 else None
        yield (f"matrix_eigenvalue_analysis_modified_ultra {rows}x{cols}",
               lambda x=x: zembra.matrix_eigenvalue_analysis_modified_ultra(x),
               "numpy.linalg.eigvals loop" if peer else "-", peer)
