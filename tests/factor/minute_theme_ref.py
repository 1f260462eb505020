"""NumPy derivation of the per-segment day features and micro metrics from 20-field minute bars."""
import numpy as np


def _fsum(x):
    return x[np.isfinite(x)].sum()


def stock_features(day, s0, e0, s):
    x = day[s0:e0, s, :]
    n = e0 - s0
    out = np.zeros(12)
    p = x[:, 1]
    fin = np.flatnonzero(np.isfinite(p))
    o = x[0, 0]
    out[0] = p[fin[-1]] / o - 1 if len(fin) and o > 0 else np.nan
    r = np.array([np.log(p[m + 1] / p[m]) for m in range(n - 1) if p[m] > 0 and p[m + 1] > 0])
    if n > 1 and len(r) >= 2:
        out[1] = r.std()
    if n > 2 and len(r) >= 3 and r.std() > 1e-10:
        out[5] = (((r - r.mean()) / r.std()) ** 3).mean()
    A = _fsum(x[:, 2])
    out[2] = np.log(A) if A > 0 else np.nan
    out[3] = _fsum(x[:, 4]) / (A + 1e-10)
    N = _fsum(x[:, 6]) + _fsum(x[:, 7])
    out[4] = np.log(A / N) if A > 0 and N > 0 else np.nan
    U, D = _fsum(x[:, 10]), _fsum(x[:, 11])
    out[6] = U / (U + D) if U + D > 0 else 0.5

    def fmean(f):
        v = x[:, f][np.isfinite(x[:, f])]
        return v.mean() if len(v) else np.nan

    out[7], out[8] = fmean(12), fmean(13)
    out[9] = fmean(16) - fmean(17)
    f18 = np.flatnonzero(np.isfinite(x[:, 18]))
    b = f18[-1] if len(f18) else n - 1
    out[10], out[11] = x[b, 18], x[b, 19]
    return out


def stock_micro(day, s0, e0, s):
    x = day[s0:e0, s, :]
    n = e0 - s0
    S = x.sum(axis=0)
    out = np.empty(8)
    out[0] = S[4] / (S[2] + 1e-10)
    out[1] = (S[4] - S[5]) / (S[2] + 1e-10)
    out[2] = np.log((S[8] + S[9]) / (S[6] + S[7])) if S[8] + S[9] > 0 and S[6] + S[7] > 0 else np.nan
    out[3] = (S[13] - S[12]) / (S[12] + S[13] + 1e-10)
    out[4] = (S[14] - S[15]) / (S[14] + S[15] + 1e-10)
    out[5] = S[16] / n - S[17] / n
    out[6] = S[8] / (S[8] + S[9] + 1e-10)
    a = x[:, 2]
    t = np.sort(a)[n // 2]  # np.sort puts NaN last
    out[7] = a[a > t].sum() / (S[2] + 1e-10)
    return out


def segment_tables(minute_data, s0, e0):
    nd, _, ns, _ = minute_data.shape
    feats = [np.array([stock_features(minute_data[d], s0, e0, s) for s in range(ns)]).reshape(ns, 12)
             for d in range(nd)]
    micro = [np.array([stock_micro(minute_data[d], s0, e0, s) for s in range(ns)]).reshape(ns, 8)
             for d in range(nd)]
    return feats, micro


def minute_data(seed, days=3, minutes=12, stocks=25, fields=20):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.5, 2.0, size=(days, minutes, stocks, fields))
    x[..., 0] = 10 * rng.uniform(0.9, 1.1, size=(days, minutes, stocks))
    x[..., 1] = x[..., 0] * rng.uniform(0.98, 1.02, size=(days, minutes, stocks))
    x[..., 2] = rng.lognormal(10, 1, size=(days, minutes, stocks))
    x[..., 4] = x[..., 2] * rng.uniform(0.2, 0.8, size=(days, minutes, stocks))
    x[..., 5] = x[..., 2] - x[..., 4]
    return x
