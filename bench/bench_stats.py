"""Core series statistics: rolling volatility, DCT, ranking and rolling core features."""
import numpy as np
import pandas as pd
import scipy.fft
from numpy.lib.stride_tricks import sliding_window_view

import zembra

LOOKBACK, INTERVAL = 1000, 10


def _ticks(n=1_000_000):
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
    yield ("rolling_volatility 1e6 (1000, 10)", lambda: zembra.rolling_volatility(p, LOOKBACK, INTERVAL),
           "numpy sliding_window_view std", lambda: _np_volatility(p))
    cls = _pd_classes(p)
    yield ("rolling_volatility 1e6 (1000, 10)", lambda: zembra.rolling_volatility(p, LOOKBACK, INTERVAL),
           "pandas rolling std(ddof=0) per sampling class", lambda: _pd_volatility(cls, m))
    yield ("rolling_qcv 1e6 (1000, 10)", lambda: zembra.rolling_qcv(p, LOOKBACK, INTERVAL),
           "numpy sliding_window_view sort + quartiles", lambda: _np_qcv(p))
    yield ("rolling_qcv 1e6 (1000, 10)", lambda: zembra.rolling_qcv(p, LOOKBACK, INTERVAL),
           "pandas rolling quantiles per sampling class", lambda: _pd_qcv(cls, m))

    mat = np.random.default_rng(2).normal(size=(240, 5000))
    yield ("dct_2d 240x5000 k=20", lambda: zembra.dct_2d(mat, 20),
           "scipy.fft.dct(axis=0)[:20] / 2", lambda: scipy.fft.dct(mat, type=2, axis=0)[:20] / 2)

    x = np.random.default_rng(3).normal(size=1_000_000)
    ser = pd.Series(x)
    yield ("pandas_series_rank 1e6", lambda: zembra.pandas_series_rank(x),
           "pandas.Series.rank", lambda: ser.rank())
