"""Largest Lyapunov exponent against a NumPy implementation of the same rules (vectorised
distances, numpy.histogram2d for the mutual information) and, on the smallest series, the plain
Python reference of tests/series/test_lyapunov.py.

Series of 500, 5,000 and 50,000 values (a noisy logistic map). The longest falls back to
(m, tau) = (2, 1) and a windowed neighbour search. `python bench/bench_lyapunov.py` also prints
the peak memory of one call per size, each in a child process.
"""
import functools
import math
import os
import pathlib
import subprocess
import sys

import numpy as np

import zembra
from _load import load_file

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
HERE = pathlib.Path(__file__).resolve().parent


def series(n, seed=0):
    x = np.empty(n)
    x[0] = 0.3
    for i in range(1, n):
        x[i] = 3.9 * x[i - 1] * (1 - x[i - 1])
    return x + 1e-3 * np.random.default_rng(seed).normal(size=n)


# ---- NumPy implementation -------------------------------------------------------------------

def _lag_limit(n, max_tau):
    if n < 20:
        return 1
    if n < 50:
        return max(1, min(max_tau, (n - 10) // 10))
    if n < 100:
        return max(1, min(max_tau, (n - 10) // 5))
    return max_tau


def _bins(v, bins):
    lo, hi = np.nanmin(v), np.nanmax(v)
    q = np.floor((v - lo) / (hi - lo) * (bins - 1))
    q = np.where(q >= 0, q, 0)
    return np.minimum(q, bins - 1), hi - lo


def _mi(x, lag, bins):
    a, b = x[: len(x) - lag], x[lag:]
    ia, ra = _bins(a, bins)
    ib, rb = _bins(b, bins)
    if ra == 0 or rb == 0:
        return 0.0
    edges = np.arange(bins + 1) - 0.5
    h = np.histogram2d(ia, ib, bins=[edges, edges])[0] / len(a)
    pa, pb = h.sum(axis=1), h.sum(axis=0)
    nz = h > 0
    return float(np.sum(h[nz] * np.log(h[nz] / np.outer(pa, pb)[nz])))


def _tau_mi(x, max_tau, bins):
    n = len(x)
    k = _lag_limit(n, max_tau)
    if n <= 3 or k == 0:
        return 1
    mi = [_mi(x, lag, bins) for lag in range(1, min(k, n // 2 - 1) + 1)]
    L = len(mi)
    if L == 1:
        return 1
    for l in range(2, L):
        if mi[l - 2] > mi[l - 1] < mi[l]:
            return l
    drops = np.diff(-np.array(mi))
    return int(np.argmax(drops)) + 2 if drops.max() > 0 else 1


def _tau_ac(x, max_tau):
    n = len(x)
    if n >= 100 and max_tau == 0:
        return 1
    k = _lag_limit(n, max_tau)
    xm = x - x.mean()
    var = x.var()
    for lag in range(1, min(k, n // 2 - 1) + 1):
        if var != 0 and np.dot(xm[:-lag], xm[lag:]) / (n - lag) / var <= math.exp(-1):
            return lag
    return min(k, 3)


def _choose(x, max_tau, max_m, bins):
    """Delay from the vectorised estimators; dimension and size limits by the reference's own rules."""
    ref = _reference_module()
    n = len(x)
    tau = (_tau_mi(x, max_tau, bins) + _tau_ac(x, max_tau)) // 2
    return ref.adjust(n, ref.dim_rule(n, tau, max_m), tau)


def numpy_lyapunov(data, max_t=30, max_tau=20, max_m=10, bins=20):
    x = np.asarray(data, dtype=float).copy()
    lo, hi = np.nanmin(x), np.nanmax(x)
    if hi - lo > 0:
        x = (x - lo) / (hi - lo)
    n = len(x)
    m, tau = _choose(x, max_tau, max_m, bins)
    nv = _reference_module().nvec(n, m, tau)
    if nv < 5 or nv * m > 1_000_000:
        m, tau, nv = 2, 1, n - 1
    E = np.stack([x[c * tau: c * tau + nv] for c in range(m)], axis=1)
    if nv <= 200:
        d = ((E[:, None, :] - E[None, :, :]) ** 2).sum(axis=2)
        np.fill_diagonal(d, np.inf)
        nn = np.argmin(d, axis=1)
    else:
        w = min(nv // 10, 100)
        offs = np.array([o for o in range(-w, w) if o != 0])
        d = np.full((len(offs), nv), np.inf)
        for r, o in enumerate(offs):
            i = np.arange(max(0, -o), min(nv, nv - o))
            d[r, i] = ((E[i] - E[i + o]) ** 2).sum(axis=1)
        nn = np.arange(nv) + offs[np.argmin(d, axis=0)]
    curve = []
    for k in range(1, min(nv // 2, max_t)):
        i = np.arange(nv - k)
        i = i[nn[i] + k < nv]
        d2 = ((E[i + k] - E[nn[i] + k]) ** 2).sum(axis=1)
        d2 = d2[d2 > 1e-24]
        if not len(d2):
            break
        curve.append(np.mean(np.log(d2) * 0.5))
    if len(curve) < 2:
        return math.nan
    ks = np.arange(1, len(curve) + 1)
    return np.polyfit(ks, np.array(curve), 1)[0]


@functools.lru_cache(maxsize=None)
def _reference_module():
    return load_file(HERE.parent / "tests" / "series" / "test_lyapunov.py")


def _reference():
    return _reference_module().ref


def cases():
    sizes = [60, 300] if SMOKE else [500, 5_000, 50_000]
    ref = _reference()
    for i, n in enumerate(sizes):
        x = series(n)
        yield (f"calculate_lyapunov_exponent n={n}", lambda x=x: zembra.calculate_lyapunov_exponent(x),
               "NumPy, same rules (histogram2d MI)", lambda x=x: numpy_lyapunov(x))
        if i == 0:
            yield (f"calculate_lyapunov_exponent n={n}", lambda x=x: zembra.calculate_lyapunov_exponent(x),
                   "plain Python loop (test reference)", lambda x=x: ref(x))


_CHILD = """
import resource, sys
sys.path.insert(0, {here!r})
import bench_lyapunov as b, zembra
x = b.series(int(sys.argv[1]))
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
r = zembra.calculate_lyapunov_exponent(x)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(r["optimal_m"], r["optimal_tau"], r["phase_space_size"], peak // 1024, (peak - base) // 1024)
"""


def main(argv):
    print(f"{'n':>8} {'(m, tau)':>9} {'points':>8} {'peak MB':>8} {'+MB':>6}")
    for n in [int(a) for a in argv] or [500, 5_000, 50_000]:
        out = subprocess.run([sys.executable, "-c", _CHILD.format(here=str(HERE)), str(n)], capture_output=True,
                             text=True, check=True).stdout.split()
        print(f"{n:>8} {'(' + out[0] + ', ' + out[1] + ')':>9} {out[2]:>8} {out[3]:>8} {out[4]:>6}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
