"""Abnormal ask intervals on one synthetic stock-day: 4,800 snapshots x 10 levels = 48,000 rows
with a dozen large resting orders injected, plain and ratio mode.

The peer is what a researcher writes with pandas: the abnormal row of each snapshot from
`groupby('exchtime')`, the interval walk in Python, the book pivoted to (time, level) once and
each interval's features from NumPy slices of it.
Run as a script for the peak resident memory of each case (one child process per case)."""
import os
import resource
import subprocess
import sys

import numpy as np
import pandas as pd

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
SNAPS = 60 if SMOKE else 4800
PCT = 0.995  # the injected orders hold the top half percent of all volumes
EPS = 2.220446049250313e-16


def _day(seed=0):
    rng = np.random.default_rng(seed)
    times = (9.5 * 3600 + 3.0 * np.arange(SNAPS)) * 1e9
    t = np.repeat(times, 10)
    num = np.tile(np.arange(1, 11, dtype=np.int32), SNAPS)
    mid = np.repeat(np.round(10 + np.cumsum(rng.normal(0, 0.002, SNAPS)), 2), 10)
    pr = np.round(mid + 0.01 * num, 2)
    vol = rng.integers(1, 60, SNAPS * 10) * 100.0
    for _ in range(12):  # large orders resting for 5 to 60 snapshots at one level and price
        s0 = int(rng.integers(0, max(SNAPS - 60, 1)))
        lv = int(rng.integers(3, 10))
        span = range(s0, min(s0 + int(rng.integers(5, 61)), SNAPS))
        rows = np.array([s * 10 + lv - 1 for s in span])
        vol[rows] = 50000.0
        pr[rows] = pr[rows[0]]
    return t, num, pr, vol


def _cv(a, axis=None):
    m = a.mean(axis=axis)
    sd = a.std(axis=axis, ddof=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(np.abs(m) > EPS, sd / m, 0.0)


def _corr_rows(A, B):
    da = A - A.mean(axis=1, keepdims=True)
    db = B - B.mean(axis=1, keepdims=True)
    den = np.sqrt((da * da).sum(axis=1) * (db * db).sum(axis=1))
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(np.abs(den) < EPS, 0.0, (da * db).sum(axis=1) / den)


def _plain(x, iv, V, P):
    f = np.zeros(24)
    f[7], f[8] = (iv[3] - iv[2]) / 1e9, iv[4]
    n = len(V)
    if n == 0:
        return f
    c = x - 1
    T = V.sum(axis=1)
    pos = T > 0
    f[9] = (V[pos, c] / T[pos]).mean() if pos.any() else 0.0
    f[10] = T.mean()
    sd = V.std(axis=1, ddof=1)
    f[14] = sd.mean()
    ok = ~(sd < EPS)
    z = (V[ok] - V[ok].mean(axis=1, keepdims=True)) / sd[ok, None]
    f[15] = ((z ** 3).mean(axis=1) * np.sqrt(90) / 8).sum() / n
    f[16] = (((z ** 4).mean(axis=1) * 11 - 27) * 9 / 56).sum() / n
    f[18] = _cv(V[:, :x], axis=1).mean()
    f[19] = _cv(V[:, c:], axis=1).mean()
    if n < 2:
        return f
    D = np.diff(V, axis=0)
    f[0], f[1], f[2] = D[:, c].mean(), D[:, c - 1].mean(), D[:, c + 1].mean()
    f[3], f[4] = D[:, :c].mean(axis=0).mean(), D[:, c + 1:].mean(axis=0).mean()
    f[5], f[6] = D[:, :c].sum(axis=1).mean(), D[:, c + 1:].sum(axis=1).mean()
    lv = np.broadcast_to(np.arange(1.0, 11.0), V.shape)
    f[11] = _corr_rows(V, lv).mean()
    f[12] = _corr_rows(V[:, :x], lv[:, :x]).mean()
    f[13] = _corr_rows(V[:, c:], lv[:, c:]).mean()
    f[17] = _corr_rows(V[:-1].T, V[1:].T).mean()
    f[20] = (P[-1, c] - P[0, c]) / P[0, c] if abs(P[0, c]) > EPS else 0.0
    f[21], f[22], f[23] = _cv(V[:, c]), _cv(V[:, c - 1]), _cv(V[:, c + 1])
    return f


def _ratio(x, V):
    f = np.zeros(14)
    if len(V) < 2:
        return f
    c = x - 1
    D = np.diff(V, axis=0)
    prev = V[:-1]
    with np.errstate(divide="ignore", invalid="ignore"):
        R = np.where(np.abs(prev) > EPS, D / prev, np.nan)
    rate = np.nan_to_num(np.nanmean(np.where(np.isnan(R).all(axis=0), 0.0, R), axis=0))
    tb, bb, ab = V.sum(axis=1).mean(), V[:, :c].sum(axis=1).mean(), V[:, c + 1:].sum(axis=1).mean()
    over = lambda v, b: 0.0 if abs(b) <= EPS else v / b  # noqa: E731
    dm = D.mean(axis=0)
    f[0], f[1], f[2] = over(dm[c], tb), over(dm[c - 1], tb), over(dm[c + 1], tb)
    f[3], f[4] = over(dm[:c].mean(), bb), over(dm[c + 1:].mean(), ab)
    f[5], f[6] = over(D[:, :c].sum(axis=1).mean(), bb), over(D[:, c + 1:].sum(axis=1).mean(), ab)
    f[7], f[8], f[9] = rate[c], rate[c - 1], rate[c + 1]
    f[10], f[11] = rate[:c].mean(), rate[c + 1:].mean()
    for j, (lo, hi) in ((12, (0, c)), (13, (c + 1, 10))):
        base = prev[:, lo:hi].sum(axis=1)
        ok = np.abs(base) > EPS
        f[j] = (D[ok, lo:hi].sum(axis=1) / base[ok]).mean() if ok.any() else 0.0
    return f


def pandas_analyze(t, num, pr, vol, p=0.9, min_duration=1, ratio=False):
    n = len(t)
    thr = np.sort(vol)[min(int(p * n), n - 1)]
    df = pd.DataFrame({"exchtime": t, "number": num, "price": pr, "volume": vol})
    cand = df[(df.number >= 3) & (df.number <= 9) & (df.volume >= thr) & (df.volume > 0)]
    best = cand.loc[cand.groupby("exchtime").volume.idxmax()]
    best = dict(zip(best.exchtime, zip(best.price, best.number)))
    open_, closed = {}, []
    for time in np.sort(df.exchtime.unique()):
        if time not in best:
            closed += [iv for iv in sorted(open_.values(), key=lambda v: v[2]) if iv[4] >= min_duration]
            open_.clear()
            continue
        P, L = float(best[time][0]), int(best[time][1])
        key = f"{P:.6f}"
        iv = open_.get(key)
        if iv is not None and abs(L - iv[1]) <= 1 and abs(P - iv[0]) < EPS:
            iv[3], iv[4] = time, iv[4] + 1
            continue
        if iv is not None and iv[4] >= min_duration:
            closed.append(iv)
        open_[key] = [P, L, time, time, 1]
    closed += [iv for iv in sorted(open_.values(), key=lambda v: v[2]) if iv[4] >= min_duration]
    Vt = df.pivot_table(index="exchtime", columns="number", values="volume", aggfunc="last").reindex(
        columns=range(1, 11)).fillna(0.0)
    Pt = df.pivot_table(index="exchtime", columns="number", values="price", aggfunc="last").reindex(
        columns=range(1, 11)).fillna(0.0)
    times, V, P = Vt.index.to_numpy(), Vt.to_numpy(), Pt.to_numpy()
    rows = []
    for iv in closed:
        a, b = np.searchsorted(times, iv[2], "left"), np.searchsorted(times, iv[3], "right")
        rows.append(_ratio(iv[1], V[a:b]) if ratio else _plain(iv[1], iv, V[a:b], P[a:b]))
    return np.array(rows).reshape(-1, 14 if ratio else 24)


def cases():
    t, num, pr, vol = _day()
    for ratio in (False, True):
        mode = "ratio" if ratio else "plain"
        yield (f"analyze_asks {SNAPS}x10 rows, {mode}",
               lambda r=ratio: zembra.analyze_asks(t, num, pr, vol, PCT, ratio_mode=r),
               "pandas groupby('exchtime') + numpy", lambda r=ratio: pandas_analyze(t, num, pr, vol, PCT, ratio=r))


def _check():
    t, num, pr, vol = _day()
    for ratio in (False, True):
        for p in (0.9, PCT):
            m = zembra.analyze_asks(t, num, pr, vol, p, ratio_mode=ratio)[0]
            np.testing.assert_allclose(m, pandas_analyze(t, num, pr, vol, p, ratio=ratio), rtol=1e-9, atol=1e-12)
    return m.shape[0]


def _vm(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])  # KiB
    return 0


def _peak_of(index, peer):
    name, zfn, _, pfn = list(cases())[index]
    fn = pfn if peer else zfn
    fn()  # imports and first-use set-up happen before the measurement
    before = _vm("VmRSS")
    try:  # reset the peak mark to the present resident size
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    fn()
    print(f"{name} [{'peer' if peer else 'zembra'}]: peak RSS above the inputs {max(0, _vm('VmHWM') - before)} KiB")


if __name__ == "__main__":
    if len(sys.argv) == 3:
        _peak_of(int(sys.argv[1]), sys.argv[2] == "peer")
    else:
        print(f"{_check()} intervals; zembra and the pandas peer agree")
        for i in range(len(list(cases()))):
            for side in ("zembra", "peer"):
                subprocess.run([sys.executable, __file__, str(i), side], check=True)
