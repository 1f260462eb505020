"""topk_corr_matrix on 240 x 5,000 (ranks 0-100, window 10, top_n 10) against a per-minute NumPy
implementation (complete panels: z-scored windows and one matrix product per minute)."""
import os

import numpy as np

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
T, S, K, W, TOP = (20, 50, 10, 5, 3) if SMOKE else (240, 5000, 100, 10, 10)


def numpy_topk(sel, cor, rs, re, w, top_n):
    T, S = sel.shape
    out = [np.full((T, S), np.nan) for _ in range(3)]
    for t in range(w - 1, T):
        kept = np.argsort(-sel[t], kind="stable")[rs:re]
        win = cor[t - w + 1:t + 1]
        dev = win - win.mean(axis=0)
        ss = np.sqrt((dev * dev).sum(axis=0))
        r = np.clip((dev.T @ dev[:, kept]) / np.outer(ss, ss[kept]), -1.0, 1.0)  # (S, k)
        out[0][t] = r.mean(axis=1)
        out[1][t] = -np.sort(-r, axis=1)[:, :top_n].mean(axis=1)
        d = r - r.mean(axis=1, keepdims=True)
        m2, m3 = (d * d).mean(axis=1), (d ** 3).mean(axis=1)
        out[2][t] = np.where(m2 > 2.220446049250313e-16, m3 / np.sqrt(m2) ** 3, np.nan)
    return out


def cases():
    rng = np.random.default_rng(0)
    ret = rng.standard_normal((T, S)) * 0.001 + rng.standard_normal((T, 1)) * 0.0005
    yield (f"topk_corr_matrix {T}x{S} ranks 0-{K} w={W} top_n={TOP}",
           lambda: zembra.topk_corr_matrix(ret, ret, 0, K, W, TOP, True),
           "numpy per-minute matmul", lambda: numpy_topk(ret, ret, 0, K, W, TOP))
