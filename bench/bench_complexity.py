"""Lempel-Ziv complexity and ordinal-pattern time irreversibility against Python/NumPy.

LZ: a pure-Python LZ76 parse (the classic Kaspar-Schuster loop, which allows overlapping matches at
any length, so its counts differ beyond 64 symbols: a timing peer) at 10^4 symbols (10^5 with
ZEMBRA_BENCH_LARGE=1), binary and quantile-coded; zembra also on 10^5 and 10^6. Irreversibility: NumPy with `sliding_window_view`, a
stable `argsort`, `np.unique` and `np.add.at`, on 10^6 prices with m = 3, 5 and 6.
`python bench/bench_complexity.py` prints the time and the peak memory of one call of every case,
each in a child process.
"""
import math
import os
import sys

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
# The pure-Python loop is quadratic (about 1.5 s at 10^4 symbols, minutes at 10^5): its 10^5 rows
# run only with ZEMBRA_BENCH_LARGE=1.
LARGE = os.environ.get("ZEMBRA_BENCH_LARGE") == "1"


def kaspar_schuster(s):
    """LZ76 phrase count of a symbol list (Kaspar and Schuster's loop)."""
    n = len(s)
    if n < 2:
        return n
    c, l, i, k, k_max = 1, 1, 0, 1, 1
    while True:
        if s[i + k - 1] == s[l + k - 1]:
            k += 1
            if l + k > n:
                c += 1
                break
        else:
            k_max = max(k, k_max)
            i += 1
            if i == l:
                c += 1
                l += k_max
                if l + 1 > n:
                    break
                i, k, k_max = 0, 1, 1
            else:
                k = 1
    return c


def quantile_codes(x, q):
    thr = np.sort(x)[np.floor(np.array(q) * (len(x) - 1)).astype(int)]
    return (np.searchsorted(thr, x, "left") + 1).tolist()


def np_codes(x, m):
    pats = np.argsort(sliding_window_view(x, m), axis=1, kind="stable")
    # lexicographic index of each pattern by its Lehmer code
    idx = np.zeros(len(pats), dtype=np.int64)
    for i in range(m):
        smaller = (pats[:, i + 1:] < pats[:, i:i + 1]).sum(axis=1)
        idx = idx * (m - i) + smaller
    return idx


def np_static(x, m):
    idx = np_codes(x, m)
    k = math.factorial(m)
    f = np.bincount(idx, minlength=k) / len(idx)
    return 0.5 * np.abs(f - f[::-1]).sum()


def np_transfer(x, m):
    idx = np_codes(x, m)
    k = math.factorial(m)
    C = np.zeros((k, k))
    np.add.at(C, (idx[:-1], idx[1:]), 1)
    r = C.sum(axis=1)
    P = np.divide(C, r[:, None], out=np.zeros_like(C), where=r[:, None] > 0)
    pi = r / r.sum()
    F = pi[:, None] * P
    return 0.5 * np.abs(F - F.T).sum()


def cases():
    rng = np.random.default_rng(1)
    q = [0.25, 0.5, 0.75]
    for n in ([2_000] if SMOKE else [10_000, 100_000, 1_000_000]):
        bits = (rng.random(n) < 0.5).astype(float)
        rets = rng.normal(size=n)
        peer_ok = n <= (100_000 if LARGE else 10_000)
        sb, sq = bits.astype(int).tolist(), quantile_codes(rets, q)
        yield (f"lz_complexity binary n={n}", lambda b=bits: zembra.lz_complexity(b, None, False),
               "python Kaspar-Schuster", (lambda s=sb: kaspar_schuster(s)) if peer_ok else None)
        yield (f"lz_complexity quartile codes n={n}", lambda r=rets: zembra.lz_complexity(r, q, False),
               "numpy codes + python Kaspar-Schuster",
               (lambda r=rets: kaspar_schuster(quantile_codes(r, q))) if peer_ok else None)
        yield (f"lz_complexity_detailed binary n={n}", lambda b=bits: zembra.lz_complexity_detailed(b),
               "python Kaspar-Schuster", (lambda s=sb: kaspar_schuster(s)) if peer_ok else None)
    n = 20_000 if SMOKE else 1_000_000
    prices = np.round(100 * np.exp(np.cumsum(rng.normal(0, 1e-3, n))), 2)
    for m in (3, 5, 6):
        yield (f"time_irreversibility_static_simple n={n} m={m}",
               lambda m=m: zembra.time_irreversibility_static_simple(prices, m),
               "numpy argsort + bincount", lambda m=m: np_static(prices, m))
        yield (f"time_irreversibility_static_detailed n={n} m={m}",
               lambda m=m: zembra.time_irreversibility_static_detailed(prices, m),
               "numpy argsort + bincount", lambda m=m: np_static(prices, m))
        yield (f"time_irreversibility_transfer_simple n={n} m={m}",
               lambda m=m: zembra.time_irreversibility_transfer_simple(prices, m),
               "numpy argsort + np.add.at", lambda m=m: np_transfer(prices, m))
        yield (f"time_irreversibility_transfer_detailed n={n} m={m}",
               lambda m=m: zembra.time_irreversibility_transfer_detailed(prices, m),
               "numpy argsort + np.add.at", lambda m=m: np_transfer(prices, m))


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import _peak

    _peak.main(os.path.abspath(__file__), cases)
