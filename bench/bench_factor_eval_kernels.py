"""Factor evaluation kernels: rank-roll layers of a dates x stocks panel, the block quantile
backtest and the greedy IC-correlation filter.

Peers: pandas `rank(axis=1)` + `rolling(w, min_periods=max(w // 2, 1))` mean/max/min/std; a
pandas/SciPy loop (per period `qcut` of the factor and `spearmanr` against the period target);
a greedy loop over masked `numpy.corrcoef` rows.
Run as a script for the time and peak memory of each case (one child process per case)."""
import os
import sys

import numpy as np
import pandas as pd
from scipy import stats

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
D, N = (40, 60) if SMOKE else (500, 1000)
WINDOWS = [5, 10, 20, 60, 120]
BD, BS, BF, GAP = (30, 50, 3, 5) if SMOKE else (250, 1000, 10, 5)
FF, FN = (50, 30) if SMOKE else (1000, 250)


def _panel():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(D, N)).astype(np.float32)
    x[rng.random(x.shape) < 0.05] = np.nan
    return x


def pandas_rank_roll(x):
    r = pd.DataFrame(x).rank(axis=1)
    out = [r]
    for w in WINDOWS:
        roll = r.rolling(w, min_periods=max(w // 2, 1))
        out += [roll.mean(), roll.max(), roll.min(), roll.std()]
    return out


def _backtest_inputs():
    rng = np.random.default_rng(1)
    fb = rng.normal(size=(BD, BS, BF))
    ret = rng.normal(scale=0.02, size=(BD, BS))
    ret_sum = rng.normal(size=(BD, BS))
    restrict = (rng.random((BD, BS)) < 0.05).astype(np.float64)
    return fb, ret, ret_sum, restrict, rng.normal(scale=0.01, size=BD)


def pandas_backtest(fb, ret, ret_sum, restrict, index_ret, gap, groups=10):
    out = []
    for f in range(fb.shape[2]):
        ls, ics = [], []
        for a in range(0, fb.shape[0], gap):
            v = pd.Series(fb[a, :, f])
            ok = (restrict[a] == 0) & v.notna().to_numpy()
            g = pd.qcut(v[ok].rank(), groups, labels=False)
            for d in range(a, min(a + gap, fb.shape[0])):
                r = pd.Series(ret[d][ok]).groupby(g.to_numpy()).mean()
                ls.append(r.iloc[-1] - r.iloc[0])
            e = a + gap - 1
            if e < fb.shape[0]:
                ics.append(stats.spearmanr(v[ok], ret_sum[e][ok], nan_policy="omit").statistic)
        out.append((np.nanmean(ls) * 250, np.nanmean(ics)))
    return out


def numpy_select(ic, thr):
    sel = [0]
    finite = np.isfinite(ic)
    for i in range(1, ic.shape[0]):
        ok = True
        for k in sel:
            m = finite[i] & finite[k]
            if m.sum() >= 2 and abs(np.corrcoef(ic[i, m], ic[k, m])[0, 1]) >= thr:
                ok = False
                break
        if ok:
            sel.append(i)
    return sel


def cases():
    x = _panel()
    yield (f"tail_v3_rank_roll_block_f32 {D}x{N}, 5 windows", lambda: zembra.tail_v3_rank_roll_block_f32(x, WINDOWS),
           "pandas rank(axis=1) + rolling", lambda: pandas_rank_roll(x))
    yield (f"tail_v2_rank_roll_factor_f32 {D}x{N}, 5 windows", lambda: zembra.tail_v2_rank_roll_factor_f32(x, WINDOWS),
           "pandas rank(axis=1) + rolling", lambda: pandas_rank_roll(x))
    args = _backtest_inputs()
    yield (f"tail_v2_backtest_block {BD}x{BS}x{BF}, gap {GAP}", lambda: zembra.tail_v2_backtest_block(*args, GAP, 10),
           "pandas qcut + scipy spearmanr loop", lambda: pandas_backtest(*args, GAP))
    a32 = [a.astype(np.float32) for a in args]
    yield (f"tail_v2_backtest_block_f32 {BD}x{BS}x{BF}, gap {GAP}",
           lambda: zembra.tail_v2_backtest_block_f32(*a32, GAP, 10), "pandas qcut + scipy spearmanr loop",
           lambda: pandas_backtest(*args, GAP))
    rng = np.random.default_rng(2)
    # redundant candidates: 100 families of IC series with noise around each family's series
    base = rng.normal(size=(100, FN))
    ic = (base[rng.integers(0, 100, FF)] + 0.5 * rng.normal(size=(FF, FN))).astype(np.float32)
    ic[rng.random(ic.shape) < 0.05] = np.nan
    yield (f"tail_v2_select_by_ic_corr_abs_f32 {FF}x{FN}", lambda: zembra.tail_v2_select_by_ic_corr_abs_f32(ic, 0.5),
           "greedy masked numpy.corrcoef", lambda: numpy_select(ic, 0.5))


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import _peak

    _peak.main(os.path.abspath(__file__), cases)
