"""Block neutralization against NumPy: per (date, factor) lstsq on ordinal ranks, and one lstsq per date.

    python bench/bench_block_neutralization.py   # time and peak memory per case, then 1..8 thread scaling

Default: D = 20 dates of N = 5,000 stocks, P = 11 styles, F = 50 factors. ZEMBRA_BENCH_LARGE=1 (or
ZEMBRA_BENCH_FULL=1) uses the research size D = 2,500 (about 5 GB per float64 block; minutes per peer,
so give run.py a longer --file-timeout).
"""
import os
import subprocess
import sys
import time

import numpy as np
from scipy.stats import rankdata

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"  # tiny inputs for the smoke pass
FULL = os.environ.get("ZEMBRA_BENCH_LARGE") == "1" or os.environ.get("ZEMBRA_BENCH_FULL") == "1"
D, N, P, F = (2, 60, 11, 3) if SMOKE else ((2_500, 5_000, 11, 50) if FULL else (20, 5_000, 11, 50))


def block(dtype):
    rng = np.random.default_rng(0)
    style = rng.normal(size=(D, N, P)).astype(dtype)
    style[rng.random((D, N)) < 0.02, 0] = np.nan
    factor = rng.normal(size=(D, N, F)).astype(dtype)
    factor[rng.random((D, N, F)) < 0.05] = np.nan
    return style, factor


def numpy_per_factor(style, factor, legacy=False):
    out = np.full(factor.shape, np.nan)
    for d in range(style.shape[0]):
        ok = ~np.isnan(style[d]).any(axis=1)
        X = style[d][ok].astype(np.float64)
        idx = np.flatnonzero(ok)
        for f in range(factor.shape[2]):
            v = factor[d, idx, f].astype(np.float64)
            has = ~np.isnan(v)
            if has.sum() < 12:
                continue
            y = rankdata(v[has], method="ordinal").astype(np.float64)
            if legacy:
                yy = np.zeros(len(idx))
                yy[has] = y
                beta = np.linalg.lstsq(X, yy, rcond=None)[0]
            else:
                beta = np.linalg.lstsq(X[has], y, rcond=None)[0]
            out[d, idx[has], f] = y - X[has] @ beta
    return out


def numpy_per_date(style, factor):
    """One lstsq per date on every factor at once (stocks complete in styles and all factors)."""
    out = np.full(factor.shape, np.nan)
    for d in range(style.shape[0]):
        ok = ~(np.isnan(style[d]).any(axis=1) | np.isnan(factor[d]).any(axis=1))
        X = style[d][ok].astype(np.float64)
        Y = np.apply_along_axis(rankdata, 0, factor[d][ok].astype(np.float64), method="ordinal")
        beta = np.linalg.lstsq(X, Y, rcond=None)[0]
        out[d][ok] = Y - X @ beta
    return out


def cases():
    s64, f64 = block(np.float64)
    s32, f32 = block(np.float32)
    size = f"D={D} N={N} P={P} F={F}"
    f64_block = lambda: zembra.tail_v2_neutralize_block(s64, f64)  # noqa: E731 - timed once, shown against two peers
    yield (f"neutralize_block f64 {size}", f64_block, "numpy lstsq per (date, factor)",
           lambda: numpy_per_factor(s64, f64))
    yield (f"neutralize_block f64 {size}", f64_block, "numpy lstsq per date, all factors",
           lambda: numpy_per_date(s64, f64))
    yield (f"neutralize_block_f32_out {size}", lambda: zembra.tail_v2_neutralize_block_f32_out(s32, f32),
           "numpy lstsq per (date, factor)", lambda: numpy_per_factor(s32, f32))
    yield (f"legacy f64_out {size}", lambda: zembra.redo_r4_neutralize_block_f64_out_legacy(s64, f64),
           "numpy lstsq per (date, factor), NaN as 0", lambda: numpy_per_factor(s64, f64, legacy=True))
    yield (f"legacy f32_out {size}", lambda: zembra.redo_r4_neutralize_block_f32_out_legacy(s32, f32),
           "numpy lstsq per (date, factor), NaN as 0", lambda: numpy_per_factor(s32, f32, legacy=True))


_SCALING = """
import time, sys
sys.path.insert(0, sys.argv[1])
import bench_block_neutralization as b, zembra
s, f = b.block(b.np.float64)
for name in ("tail_v2_neutralize_block", "redo_r4_neutralize_block_f64_out_legacy"):
    fn = getattr(zembra, name); fn(s, f)
    t0 = time.perf_counter(); fn(s, f); print(name, f"{time.perf_counter() - t0:.3f}")
"""

if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    import _peak

    _peak.main(os.path.abspath(__file__), cases)
    for threads in (1, 2, 4, 8):
        env = dict(os.environ, ZEMBRA_NUM_THREADS=str(threads))
        out = subprocess.run([sys.executable, "-c", _SCALING, here], env=env, capture_output=True, text=True,
                             check=True).stdout
        print(f"threads={threads}: " + "; ".join(out.split("\n")[:-1]), flush=True)
