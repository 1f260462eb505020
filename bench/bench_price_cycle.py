"""Price-cycle features against a NumPy crossing scan with per-segment sums."""
import os

import numpy as np

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"


def _day(n, snaps):
    rng = np.random.default_rng(0)
    t = np.sort(rng.integers(0, 4 * 3600 * 10**9, n)).astype(np.int64)
    p = 10 + np.cumsum(rng.integers(-1, 2, n)) / 100
    v = rng.integers(1, 50, n) * 100.0
    f = rng.choice([66, 83], n).astype(np.int32)
    st = np.sort(rng.choice(t, snaps, replace=False))
    mid = np.interp(st, t, p)
    lv = np.arange(1, 11)
    bt = np.repeat(st, 10)
    bp = (np.round(mid * 100)[:, None] / 100 - (lv - 1) / 100).ravel()
    ap = (np.round(mid * 100)[:, None] / 100 + lv / 100).ravel()
    num = np.tile(lv, snaps).astype(np.int32)
    vol = rng.integers(1, 100, snaps * 10) * 100.0
    return t, p, v, f, bt, bp, vol, num, ap


def _numpy_peer(t, p, v, grid, eps, thr):
    out = []
    for g in grid:
        band = np.where(p > g + eps, 1, np.where(p < g - eps, -1, 0))
        prev = np.concatenate([[0], band[:-1]])
        down = np.flatnonzero((band == -1) & (prev != -1) & (p <= g - thr + eps))
        if len(down) < 2:
            out.append(None)
            continue
        cv = np.concatenate([[0.0], np.cumsum(v)])
        cpv = np.concatenate([[0.0], np.cumsum(p * v)])
        tot = cv[down[1:] + 1] - cv[down[:-1]]
        vwap = (cpv[down[1:] + 1] - cpv[down[:-1]]) / tot
        dur = (t[down[1:]] - t[down[:-1]]) / 1e6
        out.append((tot.mean(), vwap.mean(), dur.mean(), np.corrcoef(np.arange(len(dur)), dur)[0, 1] if len(dur) > 1 else 0))
    return out


def cases():
    n, snaps, levels = (2000, 100, 20) if SMOKE else (100_000, 5000, 200)
    t, p, v, f, bt, bp, vol, num, ap = _day(n, snaps)
    lo = np.floor(p.min() * 100) / 100
    grid = lo + np.arange(levels) * 0.01
    args = (t, p, v, f, bt, bt, bp, vol, num, ap, vol, num, 0.01, 0.01, 0.01, False, grid)
    yield (f"price cycle features {n} trades, {levels} prices, {snaps} snapshots",
           lambda: zembra.compute_price_cycle_features_b_segments_enhanced(*args),
           "NumPy crossing scan + segment sums (buy side, 4 features)",
           lambda: _numpy_peer(t, p, v, grid, 0.001, 0.01))
