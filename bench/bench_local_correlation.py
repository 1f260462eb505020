"""local_correlation on 4,800 snapshots, window 20, against a NumPy version of its searches."""
import os

import numpy as np

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"  # tiny inputs for the smoke pass
N, W = (300, 20) if SMOKE else (4800, 20)


def _data():
    rng = np.random.default_rng(0)
    prices = 10.0 + np.cumsum(rng.normal(0.0, 0.01, N))
    volumes = rng.integers(100, 10000, N).astype(float)
    return prices, volumes


def numpy_local_correlation(prices, volumes, w, block=512):
    """Later and earlier max/min-correlation searches: z-scored windows, a block matrix product,
    masked argmax and argmin (nearest row on ties), volume sums from a cumulative sum."""
    n = len(prices)
    out = np.full((n, 12), np.nan)
    win = np.lib.stride_tricks.sliding_window_view(prices, w)  # row e - w + 1 -> window of e
    dev = win.std(axis=1)
    usable = np.isfinite(dev) & (dev > 2.220446049250313e-16)
    z = np.where(usable[:, None], (win - win.mean(axis=1, keepdims=True)) / np.where(usable, dev, 1.0)[:, None], 0.0)
    ends = np.arange(w - 1, n)
    cum = np.concatenate([[0.0], np.cumsum(volumes)])
    for b0 in range(0, len(ends), block):
        rows = ends[b0:b0 + block]
        corr = z[b0:b0 + block] @ z.T  # (rows, windows)
        for r, a in enumerate(rows):
            if a < w or not usable[a - w + 1]:
                continue
            c = corr[r]
            later = ends >= a + w
            earlier = ends <= a - w
            for mask, base, sign in ((later & usable, 0, 1), (earlier & usable, 6, -1)):
                if not mask.any():
                    continue
                cand = ends[mask][::sign]
                vals = c[mask][::sign]
                jmax, jmin = cand[np.argmax(vals)], cand[np.argmin(vals)]
                for col, j in ((base, jmax), (base + 2, jmin)):
                    out[a, col] = abs(j - a)
                    out[a, col + 1] = cum[j + 1] - cum[a + 1] if j > a else cum[a] - cum[j]
    return out


def cases():
    prices, volumes = _data()
    yield (
        f"local_correlation n={N} w={W}",
        lambda: zembra.local_correlation(prices, volumes, W),
        "numpy block matmul + argmax",
        lambda: numpy_local_correlation(prices, volumes, W),
    )
