"""Core series statistics: rolling volatility, DCT, ranking and rolling core features."""
import os

import numpy as np
import pandas as pd
import scipy.fft
from numpy.lib.stride_tricks import sliding_window_view

import zembra
from _threads import on_threads

LOOKBACK, INTERVAL = 1000, 10
SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"  # tiny inputs for the smoke pass
N_TICKS, DCT_SHAPE, N_RANK = (3_000, (40, 60), 1_000) if SMOKE else (1_000_000, (240, 5000), 1_000_000)
# The rolling core feature grows with the square of the length (about 20 s per call at n=10^4);
# ZEMBRA_BENCH_LARGE=1 adds the long series.
CORE_SIZES = (((120, 20), (120, 10)) if SMOKE else ((1200, 20), (2500, 10))
              + (((2500, 20), (10_000, 10)) if os.environ.get("ZEMBRA_BENCH_LARGE") and not SMOKE else ()))


def _e(n):
    return f"{n:.0e}".replace("e+0", "e")  # 1000000 -> "1e6"


def _ticks(n=N_TICKS):
    rng = np.random.default_rng(1)
    return 100.0 * np.exp(np.cumsum(rng.normal(0, 1e-4, n)))


def _np_windows(p):
    # Sampled log returns of every full window: (positions, returns per window).
    w = sliding_window_view(p, LOOKBACK)[:, ::INTERVAL]
    return np.log(w[:, 1:] / w[:, :-1])


def _np_volatility(p):
    out = np.full(len(p), np.nan)
    out[LOOKBACK - 1:] = _np_windows(p).std(axis=1)
    return out


def _np_qcv(p):
    r = np.sort(_np_windows(p), axis=1)
    m = r.shape[1]
    med = r[:, m // 2] if m % 2 else (r[:, m // 2 - 1] + r[:, m // 2]) * 0.5
    a, b = m // 4, 3 * m // 4
    iqr = r[:, b] - r[:, a] if m % 4 else (r[:, b - 1] + r[:, b]) * 0.5 - (r[:, a - 1] + r[:, a]) * 0.5
    out = np.full(len(p), np.nan)
    out[LOOKBACK - 1:] = iqr / np.abs(med)
    return out


def _pd_classes(p):
    # Log returns over INTERVAL steps, one series per residue class of the window start: a
    # rolling window over class c holds exactly the sampled returns of the windows starting there.
    lr = np.log(p[INTERVAL:] / p[:-INTERVAL])
    return [pd.Series(lr[c::INTERVAL]) for c in range(INTERVAL)]


def _pd_volatility(classes, m):
    return [s.rolling(m).std(ddof=0) for s in classes]


def _pd_qcv(classes, m):
    out = []
    for s in classes:
        r = s.rolling(m)
        out.append((r.quantile(0.75) - r.quantile(0.25)) / r.median().abs())
    return out


def cases():
    p = _ticks()
    m = (LOOKBACK - 1) // INTERVAL
    vol = lambda: zembra.rolling_volatility(p, LOOKBACK, INTERVAL)  # noqa: E731
    qcv = lambda: zembra.rolling_qcv(p, LOOKBACK, INTERVAL)  # noqa: E731
    # The kernels run on the calling thread: the peers on one thread too.
    yield (f"rolling_volatility {_e(N_TICKS)} (1000, 10)", vol, "numpy sliding_window_view std, 1 thread",
           on_threads(1, lambda: _np_volatility(p)))
    cls = _pd_classes(p)
    yield (f"rolling_volatility {_e(N_TICKS)} (1000, 10)", vol, "pandas rolling std(ddof=0) per sampling class",
           on_threads(1, lambda: _pd_volatility(cls, m)))
    yield (f"rolling_qcv {_e(N_TICKS)} (1000, 10)", qcv, "numpy sliding_window_view sort + quartiles",
           lambda: _np_qcv(p))
    yield (f"rolling_qcv {_e(N_TICKS)} (1000, 10)", qcv, "pandas rolling quantiles per sampling class",
           lambda: _pd_qcv(cls, m))

    mat = np.random.default_rng(2).normal(size=DCT_SHAPE)
    yield (f"dct_2d {DCT_SHAPE[0]}x{DCT_SHAPE[1]} k=20", lambda: zembra.dct_2d(mat, 20),
           "scipy.fft.dct(axis=0)[:20] / 2, 1 thread",
           on_threads(1, lambda: scipy.fft.dct(mat, type=2, axis=0, workers=1)[:20] / 2))

    x = np.random.default_rng(3).normal(size=N_RANK)
    ser = pd.Series(x)
    yield (f"pandas_series_rank {_e(N_RANK)}", lambda: zembra.pandas_series_rank(x),
           "pandas.Series.rank", lambda: ser.rank())

    yield from core_feature_cases()


EPS = 2.220446049250313e-16


def np_core_feature(x, w, block=256):
    """Reference core feature for a series without NaN, with NumPy: pair sums of all windows
    through matrix products, the masked ones by removing position p's term."""
    X = sliding_window_view(x, w)
    W = X.shape[0]
    adm = X.std(axis=1) > EPS
    core = np.full(len(x), np.nan)
    minor = np.full(len(x), np.nan)
    s1, s2 = X.sum(axis=1), (X * X).sum(axis=1)
    Y, t1, t2 = X[adm], s1[adm], s2[adm]
    idx = np.flatnonzero(adm)

    def corr(l, sx, sxx, sy, syy, sxy):
        vx, vy = l * sxx - sx * sx, l * syy - sy * sy
        with np.errstate(invalid="ignore", divide="ignore"):
            r = (l * sxy - sx * sy) / (np.sqrt(vx) * np.sqrt(vy))
        r = np.where(np.isnan(r), -1.0, np.clip(r, -1.0, 1.0))
        return np.where((np.abs(vx) < EPS) | (np.abs(vy) < EPS), np.nan, r)

    for j0 in range(0, W, block):
        J = X[j0:j0 + block]
        G = J @ Y.T  # sum of x * y for every (j, k)
        base = corr(w, s1[j0:j0 + block, None], s2[j0:j0 + block, None], t1[None], t2[None], G)
        own = idx[None, :] == np.arange(j0, j0 + len(J))[:, None]
        base[own] = np.nan
        changes = np.empty((len(J), w))
        for p in range(w):
            xp, yp = J[:, p:p + 1], Y[None, :, p]
            m = corr(w - 1, s1[j0:j0 + block, None] - xp, s2[j0:j0 + block, None] - xp * xp,
                     t1[None] - yp, t2[None] - yp * yp, G - xp * yp)
            m[own] = np.nan
            same_len = (np.isnan(m) == np.isnan(base)).all(axis=1)
            d = np.where(np.isnan(base), 0.0, base - np.where(np.isnan(m), 0.0, m))
            cnt = (~np.isnan(base)).sum(axis=1)
            with np.errstate(invalid="ignore", divide="ignore"):
                changes[:, p] = np.where(same_len & (cnt > 0), np.sqrt((d * d).sum(axis=1) / cnt), np.nan)
        ok = ~np.isnan(changes).all(axis=1)
        cpos = np.argmin(np.where(np.isnan(changes), np.inf, changes), axis=1)
        mpos = np.argmax(np.where(np.isnan(changes), -np.inf, changes), axis=1)
        rows = np.arange(j0, j0 + len(J))
        core[rows[ok] + w - 1] = x[rows[ok] + cpos[ok]]
        minor[rows[ok] + w - 1] = x[rows[ok] + mpos[ok]]
    return core, minor


def core_feature_cases():
    # Each variant side by side on the same series; the peer is the NumPy version above.
    for n, w in CORE_SIZES:
        x = np.random.default_rng(n).standard_normal(n)
        peer = lambda x=x, w=w: np_core_feature(x, w)  # noqa: E731 - timed once for the four variants
        for suffix in ("", "_optimized", "_simd", "_ultra"):
            f = getattr(zembra, "rolling_window_core_feature" + suffix)
            yield (f"rolling_window_core_feature{suffix} n={n} w={w}", lambda f=f, x=x, w=w: f(x, w),
                   "numpy matrix-product version", peer)
