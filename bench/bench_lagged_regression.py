"""Rolling lagged autoregressions on minute returns against NumPy (sliding windows, batched solves).

    python bench/run.py lagged_regression          # the table (10^4 rows; 10^5 with ZEMBRA_BENCH_LARGE=1)
    python bench/bench_lagged_regression.py --memory   # peak resident memory of each form, one child each
"""
import math
import os
import subprocess
import sys

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

import zembra

P, F = 40, 10
SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
CHUNK = 4096  # rows per batch of the NumPy version


def minute_returns(n, seed=0):
    rng = np.random.default_rng(seed)
    return rng.standard_normal(n) * 1e-3 + 0.05 * np.sin(np.arange(n) / 30.0) * 1e-3


def _r2(actual, pred):
    n = actual.shape[1]
    mean = actual.sum(axis=1, keepdims=True) / n
    sst = ((actual - mean) ** 2).sum(axis=1)
    ssr = ((actual - pred) ** 2).sum(axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        r = 1.0 - ssr / sst
    out = np.where(sst < 1e-15, np.where(ssr < 1e-15, 1.0, np.nan), np.where(np.isfinite(r) & (r >= -100), r, np.nan))
    bad = ~(np.isfinite(actual).all(axis=1) & np.isfinite(pred).all(axis=1))
    out[bad] = np.nan
    return out


def numpy_rolling(s, p, f, penalty, every_order):
    """penalty: 0.0 (ordinary), a number, or "default" (the adaptive rule on each fit's targets)."""
    n, x = len(s), p - f + 1
    out = np.full((n, 2 * x), np.nan)
    if n < p + f:
        return out
    windows = sliding_window_view(s, p + f)
    for lo in range(0, len(windows), CHUNK):
        v = windows[lo:lo + CHUNK]
        rows = slice(p + f - 1 + lo, p + f - 1 + lo + len(v))
        w = v[:, :p]
        for k in range(1, x + 1):
            m, q = p - k, k + 1
            if k >= p or (not every_order and m < q):
                continue
            lagged = sliding_window_view(w, q, axis=1)[:, :m, ::-1]  # (w[k+j], w[k+j-1], ..., w[j])
            y = lagged[..., 0]
            X = np.concatenate([np.ones(y.shape + (1,)), lagged[..., 1:]], axis=2)
            A = np.einsum("rji,rjl->ril", X, X)
            if penalty == "default":
                var = y.var(axis=1, ddof=1) if m > 1 else np.full(len(y), np.nan)
                vf = np.where(var > 1e6, 2.0, np.where(var > 1e3, 1.0, 0.5))
                sf = 2.0 if m < 50 else (1.0 if m < 100 else 0.5)
                A += (vf * sf * math.sqrt(q))[:, None, None] * np.eye(q)
            elif penalty:
                A += penalty * np.eye(q)
            beta = np.linalg.solve(A, np.einsum("rji,rj->ri", X, y)[..., None])[..., 0]
            out[rows, k - 1] = _r2(y, np.einsum("rji,ri->rj", X, beta))
            if f:
                fut = sliding_window_view(v[:, p - k:p + f - 1], k, axis=1)[:, :, ::-1]  # (v[p+i-1], ..., v[p+i-k])
                pred = beta[:, :1] + np.einsum("rik,rk->ri", fut, beta[:, 1:])
                out[rows, x + k - 1] = _r2(v[:, p:], pred)
    return out


FORMS = [
    ("rolling_lagged_regression", zembra.rolling_lagged_regression, 0.0, False),
    ("rolling_lagged_regression_ridge", zembra.rolling_lagged_regression_ridge, "default", False),
    ("rolling_lagged_regression_ridge_fast", zembra.rolling_lagged_regression_ridge_fast, "default", True),
    ("rolling_lagged_regression_ridge_simd", zembra.rolling_lagged_regression_ridge_simd, "default", True),
    ("rolling_lagged_regression_ridge_incremental", zembra.rolling_lagged_regression_ridge_incremental, "default",
     True),
]


def cases():
    sizes = [300] if SMOKE else [10_000] + ([100_000] if os.environ.get("ZEMBRA_BENCH_LARGE") == "1" else [])
    for n in sizes:
        s = minute_returns(n)
        tag = f"n={n}, p={P}, f={F}"
        for name, fn, penalty, every in FORMS:
            yield (f"{name.replace('rolling_lagged_regression', 'lagged')} {tag}", lambda fn=fn, s=s: fn(s, P, F),
                   "numpy sliding windows + batched solve",
                   lambda s=s, penalty=penalty, every=every: numpy_rolling(s, P, F, penalty, every))
        yield (f"lagged_ridge_incremental {tag}", lambda s=s: zembra.rolling_lagged_regression_ridge_incremental(s, P, F),
               "zembra ridge_fast", lambda s=s: zembra.rolling_lagged_regression_ridge_fast(s, P, F))


_CHILD = """
import resource, sys, numpy as np, zembra
sys.path.insert(0, {here!r})
import bench_lagged_regression as b
s = b.minute_returns({n})
fn = {call}
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
fn()
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print((after - before) / 1024.0)
"""


def peak_memory(n=100_000):
    here = os.path.dirname(os.path.abspath(__file__))
    calls = [(name, f"lambda: zembra.{name}(s, {P}, {F})") for name, *_ in FORMS]
    calls.append(("numpy ridge (default penalty)", f"lambda: b.numpy_rolling(s, {P}, {F}, 'default', True)"))
    print(f"peak memory above the loaded interpreter, n={n}, p={P}, f={F} (result: {n * 2 * (P - F + 1) * 8 / 2**20:.1f} MiB)")
    for name, call in calls:
        out = subprocess.run([sys.executable, "-c", _CHILD.format(here=here, n=n, call=call)], capture_output=True,
                             text=True, check=True)
        print(f"  {name:45s} {float(out.stdout.strip()):8.1f} MiB")


if __name__ == "__main__":
    if "--memory" in sys.argv:
        peak_memory(int(sys.argv[sys.argv.index("--memory") + 1]) if len(sys.argv) > sys.argv.index("--memory") + 1
                    else 100_000)
