"""Correlation dimension (both entry points) on series of 45 to 2,000 points against a NumPy/SciPy
version: np.histogram2d mutual information, cKDTree false neighbours, pdist + np.searchsorted sums.

Run as a script for one timing and the peak resident memory per case, 20,000 points included
(one child process per case): python bench/bench_gp_correlation_dimension.py"""
import os
import resource
import subprocess
import sys
import time

import numpy as np
from scipy.spatial import cKDTree
from scipy.spatial.distance import pdist

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
SIZES = (45, 120) if SMOKE else (45, 500, 2000)
SCRIPT_SIZES = (45, 500, 2000, 20000)


def _series(n, kind):
    g = np.random.default_rng(n)
    return np.cumsum(g.normal(size=n)) if kind == "walk" else g.normal(size=n)


def numpy_gp(x, max_lag=200, bins=32, m_max=12, n_r=32):
    """What a researcher would write: AMI first minimum, FNN ratio by k-d tree, log-log fit."""
    z = (x - x.mean()) / x.std()
    n = len(z)
    ranks = np.argsort(np.argsort(z)) / n
    ami = []
    for lag in range(1, min(max_lag, n - 1) + 1):
        h, _, _ = np.histogram2d(ranks[:-lag], ranks[lag:], bins=bins)
        p = h / h.sum()
        pa, pb = p.sum(1), p.sum(0)
        nz = p > 0
        ami.append(np.sum(p[nz] * np.log(p[nz] / np.outer(pa, pb)[nz])))
    ami = np.array(ami)
    mins = np.flatnonzero((ami[1:-1] < ami[:-2]) & (ami[1:-1] < ami[2:]))
    tau = int(mins[0]) + 2 if len(mins) else 1
    m = m_max
    for mm in range(2, m_max + 1):
        N1 = n - mm * tau
        if N1 < 2:
            break
        X = np.stack([z[k * tau:k * tau + n - (mm - 1) * tau] for k in range(mm)], 1)
        d, j = cKDTree(X).query(X[:N1], k=2)
        d, j = d[:, 1], j[:, 1]
        ok = j < N1
        last = np.abs(z[np.arange(N1)[ok] + mm * tau] - z[j[ok] + mm * tau])
        false = (last / np.maximum(d[ok], 1e-12) > 10.0) | (last > 2.0)
        if ok.sum() and false.mean() <= 0.02:
            m = mm
            break
    if n <= 60:
        m, tau = 10, 1
    while (m - 1) * tau + 1 > n:
        m -= 1
    X = np.stack([z[k * tau:k * tau + n - (m - 1) * tau] for k in range(m)], 1)
    d = np.sort(pdist(X))
    r = np.geomspace(max(0.5 * np.percentile(d, 5), 1e-12), np.percentile(d, 90), n_r)
    c = np.searchsorted(d, r, side="right") / len(d)
    lo, hi = n_r // 4, 3 * n_r // 4
    return np.polyfit(np.log(r[lo:hi]), np.log(np.maximum(c[lo:hi], 1e-300)), 1)[0]


def cases():
    for n in SIZES:
        for kind in ("walk", "noise"):
            x = _series(n, kind)
            yield (f"gp_correlation_dimension_auto {kind} n={n}", lambda x=x: zembra.gp_correlation_dimension_auto(x),
                   "numpy/scipy (histogram2d, cKDTree, pdist)", lambda x=x: numpy_gp(x))
        x = _series(n, "walk")
        o = zembra.gp_create_options(tau_override=2, m_override=4)
        yield (f"gp_correlation_dimension tau 2, m 4 walk n={n}", lambda x=x, o=o: zembra.gp_correlation_dimension(x, o),
               "numpy/scipy (histogram2d, cKDTree, pdist)", lambda x=x: numpy_gp(x))


def _one(n, kind, peer):
    x = _series(n, kind)
    with open("/proc/self/statm") as f:
        before = int(f.read().split()[1]) * resource.getpagesize() / 1024
    t = time.perf_counter()
    (numpy_gp if peer else zembra.gp_correlation_dimension_auto)(x)
    dt = time.perf_counter() - t
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    who = "numpy/scipy" if peer else "zembra auto"
    print(f"n={n:6d} {kind:5s} {who:12s} {dt:8.3f} s  peak RSS above inputs {max(0, after - before) / 1024:7.0f} MiB",
          flush=True)


if __name__ == "__main__":
    if len(sys.argv) == 4:
        _one(int(sys.argv[1]), sys.argv[2], sys.argv[3] == "peer")
    else:
        for n in SCRIPT_SIZES:
            for kind in ("walk", "noise"):
                for peer in (False, True):
                    subprocess.run([sys.executable, __file__, str(n), kind, "peer" if peer else "zembra"], check=False)
