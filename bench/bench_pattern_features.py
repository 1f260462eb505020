"""Trade-sequence pattern features (first generation) on synthetic trade days.

The peer is a NumPy implementation of the same definitions, row by row, as a researcher would
write it: prefix sums and NumPy reductions for the numeric windows, stored per-position
histograms summed with NumPy, rank windows from a stable argsort, and Levenshtein rows. The
full-table DTW columns are too slow for that peer at these sizes (an anti-diagonal NumPy
programme per row), so they run as their own case on a smaller day.

Run as a script for the peak resident memory and the growth exponent of zembra's call
(ZEMBRA_BENCH_LARGE=1 adds n = 3,000).
"""
import math
import os

import numpy as np

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
LARGE = os.environ.get("ZEMBRA_BENCH_LARGE") == "1"
W, BINS, M = 100, 10, 50


def day(n, seed=0):
    rng = np.random.default_rng(seed)
    times = np.cumsum(rng.integers(1, 2 * 10**9, n)).astype(np.int64)
    prices = np.round(10 + np.cumsum(rng.normal(0, 0.01, n)), 2)
    vols = rng.integers(1, 50, n) * 100.0
    flags = rng.choice(np.array([66, 83], np.int32), n)
    bid = rng.integers(0, 10**6, n).astype(np.int64)
    ask = rng.integers(0, 10**6, n).astype(np.int64)
    return times, prices, vols, flags, bid, ask


def _hist(x, w, bins):
    h = np.zeros((len(x), bins))
    for j in range(len(x)):
        win = x[max(0, j + 1 - w):j + 1]
        if len(win) < 2:
            continue
        lo, hi = np.nanmin(win), np.nanmax(win)
        if abs(hi - lo) < 1e-10:
            h[j] = 1.0 / bins
            continue
        b = np.minimum(np.floor((win - lo) / ((hi - lo) / bins)), bins - 1).astype(int)
        h[j] = np.bincount(b, minlength=bins) / len(win)
    return h


def _hd(p, q):
    cp, cq = np.cumsum(p), np.cumsum(q)
    m = (p + q) * 0.5
    with np.errstate(divide="ignore", invalid="ignore"):
        js = np.where(p > 1e-10, 0.5 * p * np.log(p / m), 0).sum() + np.where(q > 1e-10, 0.5 * q * np.log(q / m), 0).sum()
    return np.abs(np.cumsum(p - q)).sum(), js, max(0.0, np.abs(cp - cq).max())


def _norm(v):
    t = v.sum()
    return v / t if t > 0 else v


def _lev(a, b):
    row = np.arange(len(b) + 1)
    for i, x in enumerate(a, 1):
        new = np.empty_like(row)
        new[0] = i
        sub = row[:-1] + (np.asarray(b) != x)
        for j in range(1, len(b) + 1):
            new[j] = min(sub[j - 1], new[j - 1] + 1, row[j] + 1)
        row = new
    return float(row[-1])


def _ranks(x, j, w):
    win = x[max(0, j + 1 - w):j + 1]
    r = np.empty(len(win), int)
    r[np.argsort(win, kind="stable")] = np.arange(1, len(win) + 1)
    return r


def numpy_without_dtw(times, prices, vols, flags, bid, ask, w=W, bins=BINS, m=M):
    """The 66 columns other than dtw, row by row."""
    n = len(times)
    gap = np.abs(bid - ask).astype(float)
    buy = (flags == 66).astype(float)
    dp = np.concatenate([[0.0], np.diff(prices)])
    out = {}
    for name, x in (("gap", gap), ("vol", vols), ("dp", dp), ("buy", buy)):
        c = np.full((n, 6), np.nan)
        for i in range(n):
            pairs = [(0, x[:i], x[i:]) if i >= w else None, (1, x[i - 2 * w:i - w], x[i - w:i]) if i >= 2 * w else None,
                     (2, x[:i], x[i - m:i]) if i >= m else None]
            for k, a, b in filter(None, pairs):
                if len(a) and len(b):
                    c[i, k] = a.mean() - b.mean()
                if len(a) > 1 and len(b) > 1:
                    vb = b.var(ddof=1)
                    c[i, 3 + k] = np.nan if abs(vb) < 1e-10 else a.var(ddof=1) / vb
        out[name] = c
    for name, x in (("vol_hist", vols), ("gap_hist", gap)):
        h = _hist(x, w, bins)
        cs = np.vstack([np.zeros(bins), np.cumsum(h, axis=0)])
        c = np.full((n, 9), np.nan)
        for i in range(n):
            for k, ok, (s0, e0), (s1, e1) in ((0, i >= w, (0, i), (i, n)), (1, i >= 2 * w, (i - 2 * w, i - w), (i - w, i)),
                                              (2, i >= m, (0, i), (i - m, i))):
                if ok:
                    c[i, [k, 3 + k, 6 + k]] = _hd(_norm(cs[e0] - cs[s0]), _norm(cs[e1] - cs[s1]))
        out[name] = c
    for name, x in (("vol_rank", vols), ("gap_rank", gap)):
        c = np.full((n, 6), np.nan)
        for i in range(n):
            cur = _ranks(x, i, w)
            if i >= min(w, m):
                half = _ranks(x, i // 2, w)
                c[i, [0, 3]] = _lev(half, cur), 1 - len(set(half) & set(cur)) / len(set(half) | set(cur))
            if i >= 2 * w:
                back = _ranks(x, i - w, w)
                c[i, [1, 4]] = _lev(back, cur), 1 - len(set(back) & set(cur)) / len(set(back) | set(cur))
        out[name] = c
    return out


def np_dtw(a, b):
    """Full-table DTW by anti-diagonals (NaN-skipping minimum)."""
    n, m = len(a), len(b)
    d = np.full((n + 1, m + 1), np.inf)
    d[0, 0] = 0.0
    for k in range(2, n + m + 1):
        i = np.arange(max(1, k - m), min(n, k - 1) + 1)
        j = k - i
        d[i, j] = np.abs(a[i - 1] - b[j - 1]) + np.fmin(np.fmin(d[i - 1, j - 1], d[i, j - 1]), d[i - 1, j])
    return d[n, m]


def numpy_dtw_columns(times, prices, vols, flags, bid, ask, w=W, m=M):
    """The dtw columns of order_id_gap, volume, price_change and is_buy_flag."""
    n = len(times)
    gap = np.abs(bid - ask).astype(float)
    dp = np.concatenate([[0.0], np.diff(prices)])
    cols = []
    for x in (gap, vols, dp, (flags == 66).astype(float)):
        c = np.full((n, 3), np.nan)
        for i in range(n):
            if i >= w:
                c[i, 0] = np_dtw(x[:i], x[i:])
            if i >= 2 * w:
                c[i, 1] = np_dtw(x[i - 2 * w:i - w], x[i - w:i])
            if i >= m:
                c[i, 2] = np_dtw(x[:i], x[i - m:i])
        cols.append(c)
    return cols


def cases():
    # The row-by-row NumPy peer takes about 16 s at n = 1,000: by default it runs beside zembra on
    # 300 trades, and zembra alone on 1,000; ZEMBRA_BENCH_LARGE=1 pairs them at 1,000 and adds
    # zembra at 3,000.
    if SMOKE:
        sizes = [(60, True)]
    else:
        sizes = [(300, True), (1000, LARGE)] + ([(3000, False)] if LARGE else [])
    for n, with_peer in sizes:
        d = day(n)
        yield (f"pattern features n={n} (81 columns)", lambda d=d: zembra.calculate_microstructure_pattern_features(*d),
               "numpy, the 66 columns without dtw", (lambda d=d: numpy_without_dtw(*d)) if with_peer else None)
    n = 40 if SMOKE else 150
    d = day(n, 1)
    yield (f"pattern features n={n} (81 columns)", lambda d=d: zembra.calculate_microstructure_pattern_features(*d),
           "numpy anti-diagonal dtw, the 12 dtw columns", lambda d=d: numpy_dtw_columns(*d))


def _peak_child(n):
    import resource
    import subprocess
    import sys
    code = (f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r});"
            "import bench_pattern_features as b, zembra, time, resource;"
            f"d = b.day({n}); t = time.perf_counter(); zembra.calculate_microstructure_pattern_features(*d);"
            "print(time.perf_counter() - t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    return float(out[0]), int(out[1]) / 1024.0


if __name__ == "__main__":
    rows = []
    for n in [500, 1000] + ([2000, 3000] if LARGE else []):
        secs, mib = _peak_child(n)
        rows.append((n, secs))
        print(f"n={n}: {secs:.3f} s, peak RSS {mib:.1f} MiB", flush=True)
    (n0, t0), (n1, t1) = rows[0], rows[-1]
    print(f"growth exponent {math.log(t1 / t0) / math.log(n1 / n0):.2f}")
