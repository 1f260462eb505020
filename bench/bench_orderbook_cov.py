"""Order-book volume covariance factors and the ghost market-maker factor on one synthetic
stock-day of 4,800 ten-level snapshots (20 volume columns), windows 100 and 600.

Peers are what a researcher writes with NumPy: `np.cov` plus `eigvalsh` for the ghost factor;
`sliding_window_view` covariance stacks of shape (windows, 20, 20) with batched `eigvalsh`
(masked copies) and `slogdet` (block couplings as ln det A + ln det B - ln det [A, B]) for the 23
factors. Run as a script for the peak resident memory of each case (one child process per case)."""
import os
import subprocess
import sys

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
T = 700 if SMOKE else 4800
WINDOWS = (100, 600)


def _day(seed=0):
    rng = np.random.default_rng(seed)
    common = rng.normal(0, 1, (T, 1))
    shocks = np.hstack([rng.normal(0, 50, (T, 10)) + 20 * common, rng.normal(0, 50, (T, 10)) + 10 * common])
    dev = np.zeros((T, 20))  # mean-reverting deviations keep the volumes positive
    for t in range(1, T):
        dev[t] = 0.98 * dev[t - 1] + shocks[t]
    v = 5000.0 + dev
    return np.ascontiguousarray(v[:, :10]), np.ascontiguousarray(v[:, 10:])


def _eig_ld(stack):
    ev = np.linalg.eigvalsh(stack)
    return np.where(ev > 1e-10, np.log(np.where(ev > 1e-10, ev, 1.0)), 0.0).sum(axis=-1)


def _slog(stack):
    return np.linalg.slogdet(stack)[1]


def _couple(c, a, b):
    ab = list(a) + list(b)
    return _slog(c[:, a][:, :, a]) + _slog(c[:, b][:, :, b]) - _slog(c[:, ab][:, :, ab])


def numpy_ghost(v, window):
    d = np.diff(np.log1p(v[-window - 1:]), axis=0)
    c = np.cov(d, rowvar=False)
    if (np.linalg.eigvalsh(c) <= 1e-10).any():
        c = c + 1e-8 * np.eye(20)
    ev = lambda m: np.log(np.linalg.eigvalsh(m)[np.linalg.eigvalsh(m) > 1e-10]).sum()  # noqa: E731
    return ev(c[:10, :10]) + ev(c[10:, 10:]) - ev(c)


def numpy_cov_factors(bid, ask, w):
    x = np.zeros((len(bid), 20))
    x[1:, :10], x[1:, 10:] = np.diff(bid, axis=0), np.diff(ask, axis=0)
    win = sliding_window_view(x, w, axis=0)  # (windows, 20, w), a view
    s = win.sum(axis=2)
    c = (np.einsum("nik,njk->nij", win, win) - s[:, :, None] * s[:, None, :] / w) / (w - 1)
    out = np.full((len(c), 23), np.nan)
    r10, even, odd = list(range(10)), list(range(0, 20, 2)), list(range(1, 20, 2))
    lo, hi = [0, 1, 2, 3, 4, 10, 11, 12, 13, 14], [5, 6, 7, 8, 9, 15, 16, 17, 18, 19]
    out[:, 0] = _couple(c, r10, list(range(10, 20)))
    out[:, 1] = _couple(c, even, odd)
    out[:, 2] = _couple(c, lo, hi)
    lc = _eig_ld(c)
    i = np.arange(20)
    m1, m2 = c.copy(), c.copy()
    for m, blocks in ((m1, [(5, 10, 10), (0, 10, 10), (5, 15, 10)]), (m2, [(0, 15, 10), (0, 10, 10), (5, 15, 10)])):
        for r, k, _ in blocks:
            m[:, r:r + 5, k:k + 5] = 0.0
            m[:, k:k + 5, r:r + 5] = 0.0
    band20 = np.abs(i[:, None] - i[None, :]) <= 1
    anti20 = i[:, None] + i[None, :] != 19
    out[:, 3], out[:, 4] = _eig_ld(m1) - lc, _eig_ld(m2) - lc
    out[:, 5], out[:, 6] = _eig_ld(c * band20) - lc, _eig_ld(c * anti20) - lc
    j = np.arange(10)
    band10, anti10 = np.abs(j[:, None] - j[None, :]) <= 1, j[:, None] + j[None, :] != 9
    for o, side in ((7, c[:, :10, :10]), (11, c[:, 10:, 10:])):
        ls = _eig_ld(side)
        out[:, o] = _couple(side, list(range(0, 10, 2)), list(range(1, 10, 2)))
        out[:, o + 1] = _couple(side, list(range(5)), list(range(5, 10)))
        out[:, o + 2], out[:, o + 3] = _eig_ld(side * band10) - ls, _eig_ld(side * anti10) - ls
    d = out[:, 7:11] - out[:, 11:15]
    out[:, 15::2], out[:, 16::2] = d, np.abs(d)
    return out


def cases():
    bid, ask = _day()
    both = np.ascontiguousarray(np.hstack([bid, ask]))
    for w in WINDOWS:
        yield (f"calculate_ghost_market_maker_factor_native {T}x20 w={w}",
               lambda w=w: zembra.calculate_ghost_market_maker_factor_native(both, w),
               "np.cov + eigvalsh", lambda w=w: numpy_ghost(both, w))
    for w in WINDOWS:
        yield (f"orderbook_volume_cov_factors {T}x20 w={w}",
               lambda w=w: zembra.orderbook_volume_cov_factors(bid, ask, w),
               "sliding_window_view + batched eigvalsh/slogdet", lambda w=w: numpy_cov_factors(bid, ask, w))


def _check():
    bid, ask = _day()
    both = np.hstack([bid, ask])
    for w in WINDOWS:
        assert abs(zembra.calculate_ghost_market_maker_factor_native(both, w) - numpy_ghost(both, w)) < 1e-8
        np.testing.assert_allclose(zembra.orderbook_volume_cov_factors(bid, ask, w)[1],
                                   numpy_cov_factors(bid, ask, w), rtol=1e-6, atol=1e-6)


def _vm(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])  # KiB
    return 0


def _peak_of(index, peer):
    name, zfn, _, pfn = list(cases())[index]
    fn = pfn if peer else zfn
    fn()  # first-use set-up happens before the measurement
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
        _check()
        print("zembra and the NumPy peers agree")
        for i in range(len(list(cases()))):
            for side in ("zembra", "peer"):
                subprocess.run([sys.executable, __file__, str(i), side], check=True)
