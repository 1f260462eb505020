"""KSG mutual information against a researcher's SciPy version of the same estimator.

The peer takes the joint radii from `cKDTree.query` (k + 1 neighbours, the sample itself first)
and the marginal counts from sorted copies with `np.searchsorted`. Series: two correlated return
series, one rounded to a 0.01 grid. Panels: 5,000 x 240 with 3% NaN, the peer looping over rows.
`python bench/bench_mutual_information.py` prints the time and the peak memory of one call of
every case, each in a child process.
"""
import os
import sys

import numpy as np
from scipy.spatial import cKDTree
from scipy.special import digamma

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
K = 3


def _series(n, seed=1):
    # Returns in percent; the second series on a 0.01 grid (many exact duplicates).
    rng = np.random.default_rng(seed)
    x = rng.normal(0, 1, n)
    y = 0.6 * x + 0.8 * rng.normal(size=n)
    return x, np.round(y, 2)


def scipy_ksg(x, y, k=K, chebyshev=True):
    pts = np.column_stack([x, y])
    d, _ = cKDTree(pts).query(pts, k + 1, p=np.inf if chebyshev else 2)
    eps = np.maximum(d[:, -1], 1e-10)
    sx, sy = np.sort(x), np.sort(y)
    if chebyshev:  # strict counts, the sample itself excluded, then + 1
        nx = np.searchsorted(sx, x + eps, "left") - np.searchsorted(sx, x - eps, "right")
        ny = np.searchsorted(sy, y + eps, "left") - np.searchsorted(sy, y - eps, "right")
    else:  # closed counts, the sample itself included
        nx = np.searchsorted(sx, x + eps, "right") - np.searchsorted(sx, x - eps, "left")
        ny = np.searchsorted(sy, y + eps, "right") - np.searchsorted(sy, y - eps, "left")
    n = len(x)
    return float(np.mean(digamma(n) + digamma(k) - digamma(nx) - digamma(ny)))


def scipy_rows(a, b, k=K):
    out = np.full(a.shape[0], np.nan)
    for r in range(a.shape[0]):
        ok = np.isfinite(a[r]) & np.isfinite(b[r])
        if ok.sum() > k:
            out[r] = scipy_ksg(a[r, ok], b[r, ok], k)
    return out


def _panel(rows, cols, seed=2):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=(rows, cols))
    b = 0.5 * a + rng.normal(size=(rows, cols))
    a[rng.random(a.shape) < 0.03] = np.nan
    b[rng.random(b.shape) < 0.03] = np.nan
    return a, b


def cases():
    for n in ([2_000] if SMOKE else [10_000, 100_000]):
        x, y = _series(n)
        yield (f"mutual_information_knn n={n}", lambda x=x, y=y: zembra.mutual_information_knn(x, y, K),
               "scipy cKDTree p=2 + searchsorted", lambda x=x, y=y: scipy_ksg(x, y, K, chebyshev=False))
        yield (f"mutual_information_knn_chebyshev n={n}",
               lambda x=x, y=y: zembra.mutual_information_knn_chebyshev(x, y, K),
               "scipy cKDTree p=inf + searchsorted", lambda x=x, y=y: scipy_ksg(x, y, K))
    rows, cols = (50, 240) if SMOKE else (5_000, 240)
    a, b = _panel(rows, cols)
    for suffix in ("", "_chebyshev", "_fixed", "_final"):
        fn = getattr(zembra, "mutual_information_2d_knn" + suffix)
        yield (f"mutual_information_2d_knn{suffix} {rows}x{cols} 3% NaN", lambda fn=fn: fn(a, b, K),
               "per-row loop of the scipy version", lambda: scipy_rows(a, b))


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import _peak

    _peak.main(os.path.abspath(__file__), cases)
