"""Factor evaluation kernels: rank-roll layers, the block backtest and the IC-correlation filter."""
import math
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import zembra

try:
    import _zembra_testing as zt
except ImportError:  # the test-only extension is optional
    zt = None

NAN = np.nan


# ------------------------------------------------------------------------------------------------
# rank-roll
# ------------------------------------------------------------------------------------------------

def pandas_layers(x, windows):
    r = pd.DataFrame(x.astype(np.float64)).rank(axis=1, method="average").to_numpy().astype(np.float32)
    out = [r]
    rd = pd.DataFrame(r.astype(np.float64))
    for w in windows:
        roll = rd.rolling(w, min_periods=max(w // 2, 1))
        std = np.array(roll.std(), dtype=np.float64)
        cnt = np.array(roll.count())
        std[cnt < 2] = NAN
        out += [roll.mean().to_numpy(), roll.max().to_numpy(), roll.min().to_numpy(), std]
    return out


def both_forms(x, windows):
    block = zembra.tail_v3_rank_roll_block_f32(x, windows)
    layers = zembra.tail_v2_rank_roll_factor_f32(x, windows)
    return block, layers


def test_row_ranks_ties_and_nan():
    x = np.array([[5, NAN, 5, 7]], dtype=np.float32)
    block, layers = both_forms(x, [])
    assert block.shape == (1, 4, 1) and len(layers) == 1
    np.testing.assert_array_equal(block[0, :, 0], [1.5, NAN, 1.5, 3])
    np.testing.assert_array_equal(layers[0][0], [1.5, NAN, 1.5, 3])


@pytest.mark.parametrize("windows", [[1], [4], [2, 3], [5, 5], [50], [2**64 - 1]])
def test_against_pandas(windows):
    rng = np.random.default_rng(len(windows) * 7 + windows[0] % 97)
    x = rng.normal(size=(37, 23)).astype(np.float32)
    x[rng.random(x.shape) < 0.2] = NAN
    x[:, 3] = NAN  # a stock with no values at all
    x[5, :] = 1.0  # a date of ties
    x[:, 4] = np.round(x[:, 4])  # ties within a column of ranks
    block, layers = both_forms(x, windows)
    # pandas cannot take a window of 2**64 - 1; any window longer than D acts the same
    ref = pandas_layers(x, [min(w, 10**6) for w in windows])
    assert block.shape == (37, 23, 1 + 4 * len(windows)) and block.dtype == np.float32
    assert len(layers) == block.shape[2]
    for k, want in enumerate(ref):
        lay = layers[k]
        assert lay.shape == (37, 23) and lay.dtype == np.float32 and lay.flags.c_contiguous and lay.flags.writeable
        np.testing.assert_array_equal(lay, block[:, :, k])
        if k % 4 in (2, 3) or k == 0:  # ranks, maxima and minima are exact
            np.testing.assert_array_equal(lay, want.astype(np.float32))
        else:
            np.testing.assert_allclose(lay, want, rtol=1e-5, atol=1e-5)


def test_small_window_rules():
    x = np.arange(12, dtype=np.float32).reshape(6, 2)
    block, _ = both_forms(x, [1, 4])
    r = block[:, :, 0]
    np.testing.assert_array_equal(block[:, :, 1], r)
    np.testing.assert_array_equal(block[:, :, 2], r)
    np.testing.assert_array_equal(block[:, :, 3], r)
    assert np.isnan(block[:, :, 4]).all()
    assert np.isnan(block[0, :, 5:9]).all()  # w = 4 needs two ranks
    assert not np.isnan(block[1:, :, 5:9]).any()


def test_nan_gap_inside_the_series():
    x = np.ones((8, 1), dtype=np.float32)
    x[2:6, 0] = NAN
    block, _ = both_forms(x, [4])
    mean = block[:, 0, 1]
    # windows ending at dates 4, 5, 6 hold fewer than two ranks
    assert np.isnan(mean[[0, 4, 5, 6]]).all() and not np.isnan(mean[[1, 2, 3, 7]]).any()


@pytest.mark.parametrize("shape", [(0, 4), (5, 0), (0, 0)])
def test_empty_shapes(shape):
    x = np.zeros(shape, dtype=np.float32)
    block, layers = both_forms(x, [3, 2])
    assert block.shape == shape + (9,)
    assert len(layers) == 9 and all(a.shape == shape for a in layers)


def test_zero_window_and_argument_errors():
    x = np.ones((3, 3), dtype=np.float32)
    for f in (zembra.tail_v3_rank_roll_block_f32, zembra.tail_v2_rank_roll_factor_f32):
        with pytest.raises(ValueError, match="^window 必须大于 0$"):
            f(x, [5, 0, 10])
        with pytest.raises(TypeError, match="data"):
            f(x.astype(np.float64), [1])
        with pytest.raises(TypeError, match="windows"):
            f(x, "12")
        with pytest.raises(OverflowError):
            f(x, [-1])


def test_strided_input_is_read_logically():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(20, 30)).astype(np.float32)
    view = x[::-2, 1::3]
    np.testing.assert_array_equal(zembra.tail_v3_rank_roll_block_f32(view, [3]),
                                  zembra.tail_v3_rank_roll_block_f32(np.ascontiguousarray(view), [3]))
    np.testing.assert_array_equal(zembra.tail_v3_rank_roll_block_f32(np.asfortranarray(x), [3]),
                                  zembra.tail_v3_rank_roll_block_f32(x, [3]))


@pytest.mark.skipif(zt is None, reason="test-only extension not built")
def test_serial_and_parallel_modes_agree():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(60, 300)).astype(np.float32)
    x[rng.random(x.shape) < 0.1] = NAN
    serial = zt.rank_roll_block(x, [5, 20, 3], False)
    parallel = zt.rank_roll_block(x, [5, 20, 3], True)
    assert serial.tobytes() == parallel.tobytes()
    assert serial.tobytes() == zembra.tail_v3_rank_roll_block_f32(x, [5, 20, 3]).tobytes()
    with pytest.raises(ValueError, match="^window 必须大于 0$"):
        zt.rank_roll_block(x, [0], False)
    view = x[::-3, ::2]  # the kernel also reads strided matrices
    assert zt.rank_roll_block(view, [4], False).tobytes() == \
        zembra.tail_v3_rank_roll_block_f32(np.ascontiguousarray(view), [4]).tobytes()


# ------------------------------------------------------------------------------------------------
# block backtest
# ------------------------------------------------------------------------------------------------

def ref_backtest(fb, ret, ret_sum, restrict, index_ret, gap, pn):
    """Plain Python transcription of the per-factor rules, for one factor at a time."""
    D, S, F = fb.shape
    P = D // gap
    T = restrict == 0
    V = ~np.isnan(ret)
    U = (T & V).sum(axis=1)
    metrics, ics = [], []
    for f in range(F):
        ls, h, rr, ic = np.zeros(D), np.zeros(D), np.full(D, NAN), np.full(P, NAN)
        A = G = 0
        for d in range(D):
            p, a = d // gap, d - d % gap
            end = (d + 1) % gap == 0
            v = fb[a, :, f]
            elig = [s for s in range(S) if not np.isnan(v[s]) and T[a, s] and V[d, s]]
            n = len(elig)
            if n < pn:
                continue
            ranks = stats.rankdata(v[elig])
            groups = {}
            for s, r in zip(elig, ranks):
                g = min(max(math.ceil(r / n * pn), 1), pn)
                groups.setdefault(g, []).append(ret[d, s])
            if end:
                sel = [i for i, s in enumerate(elig) if not np.isnan(ret_sum[d, s])]
                x = ranks[sel]
                y = stats.rankdata(ret_sum[d, [elig[i] for i in sel]])
                val = NAN
                if len(sel) >= 2:
                    dx, dy = x - x.mean(), y - y.mean()
                    sxx, syy = (dx * dx).sum(), (dy * dy).sum()
                    if sxx > 1e-12 and syy > 1e-12:
                        val = (dx * dy).sum() / (math.sqrt(syy) * math.sqrt(sxx))
                ic[p] = val
                if not np.isnan(val):
                    A += val
                    G += 1
            lg, sg = (1, pn) if G > 0 and A / G < 0 else (pn, 1)
            lm = float(np.mean(groups[lg])) if lg in groups else 0.0
            sm = float(np.mean(groups[sg])) if sg in groups else 0.0
            ls[d], h[d] = lm - sm, lm - index_ret[d]
            rr[d] = n / U[d] if U[d] else NAN

        def mean_sigma(z):
            z = z[~np.isnan(z)]
            return (z.mean(), z.std()) if z.size else (NAN, NAN)

        def dd(z):
            c, peak, best = 0.0, -np.inf, 0.0
            for q in z:
                c += 0.0 if np.isnan(q) else q
                peak = max(peak, c)
                best = max(best, peak - c)
            return best

        icm, ics_ = mean_sigma(ic)
        lsm, lss = mean_sigma(ls)
        hm, hs = mean_sigma(h)
        row = [icm, math.sqrt(250 / gap) * abs(icm) / ics_ if ics_ > 1e-12 else NAN,
               lsm * 250, lsm / lss * math.sqrt(250) if lss > 1e-12 else NAN, dd(ls), D,
               mean_sigma(rr)[0], hm * 250, hm / hs * math.sqrt(250) if hs > 1e-12 else NAN, dd(h)]
        metrics.append(row)
        ics.append(ic)
    return np.array(metrics).reshape(F, 10), np.array(ics).reshape(F, P).T


def panel(D=23, S=40, F=3, seed=0, holes=True):
    rng = np.random.default_rng(seed)
    fb = rng.normal(size=(D, S, F))
    fb[:, :, 1] = np.round(fb[:, :, 1])  # ties
    ret = rng.normal(scale=0.02, size=(D, S))
    ret_sum = rng.normal(size=(D, S))
    restrict = np.zeros((D, S))
    index_ret = rng.normal(scale=0.01, size=D)
    if holes:
        fb[rng.random(fb.shape) < 0.1] = NAN
        ret[rng.random(ret.shape) < 0.05] = NAN
        ret_sum[rng.random(ret_sum.shape) < 0.1] = NAN
        ret_sum[:, :5] = np.round(ret_sum[:, :5])
        restrict[rng.random(restrict.shape) < 0.1] = 1.0
        restrict[rng.random(restrict.shape) < 0.05] = NAN
        restrict[0, :3] = -0.0
    return fb, ret, ret_sum, restrict, index_ret


@pytest.mark.parametrize("gap,pn,holes", [(5, 10, True), (1, 3, True), (4, 1, True), (50, 5, True),
                                          (3, 4, False), (7, 41, True)])
def test_backtest_against_reference(gap, pn, holes):
    args = panel(holes=holes)
    m, ic = zembra.tail_v2_backtest_block(*args, gap, pn)
    rm, ric = ref_backtest(*args, gap, pn)
    assert m.shape == (3, 10) and ic.shape == (23 // gap, 3) and m.dtype == ic.dtype == np.float64
    np.testing.assert_allclose(ic, ric, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(m, rm, rtol=1e-9, atol=1e-12)


def test_ic_equals_spearman_without_restrictions():
    fb, ret, ret_sum, restrict, index_ret = panel(D=20, S=30, F=2, seed=4, holes=False)
    _, ic = zembra.tail_v2_backtest_block(fb, ret, ret_sum, restrict, index_ret, 4, 5)
    for p in range(5):
        for f in range(2):
            want = stats.spearmanr(fb[4 * p, :, f], ret_sum[4 * p + 3]).statistic
            assert ic[p, f] == pytest.approx(want, abs=1e-12)


def test_float32_matches_widened_float64_bitwise():
    args32 = [a.astype(np.float32) for a in panel(seed=9)]
    m32, ic32 = zembra.tail_v2_backtest_block_f32(*args32, 3)
    m64, ic64 = zembra.tail_v2_backtest_block(*[a.astype(np.float64) for a in args32], 3)
    assert m32.tobytes() == m64.tobytes() and ic32.tobytes() == ic64.tobytes()


def test_degenerate_cases():
    fb, ret, ret_sum, restrict, index_ret = panel(seed=2)
    # more groups than stocks: nothing records, no allocation for the huge group count
    m, ic = zembra.tail_v2_backtest_block(fb, ret, ret_sum, restrict, index_ret, 5, 2**64 - 1)
    assert np.isnan(ic).all() and np.isnan(m[:, [0, 1, 3, 6, 8]]).all()
    np.testing.assert_array_equal(m[:, [2, 4, 7, 9]], 0.0)
    assert (m[:, 5] == 23).all()
    # portf_num = 1: long and short coincide
    m, _ = zembra.tail_v2_backtest_block(fb, ret, ret_sum, restrict, index_ret, 5, 1)
    assert (m[:, 2] == 0).all() and (m[:, 4] == 0).all() and np.isnan(m[:, 3]).all()
    # gap beyond D: no complete period
    m, ic = zembra.tail_v2_backtest_block(fb, ret, ret_sum, restrict, index_ret, 100)
    assert ic.shape == (0, 3) and np.isnan(m[:, :2]).all() and not np.isnan(m[:, 2]).any()
    # F = 0 and D = 0
    m, ic = zembra.tail_v2_backtest_block(fb[:, :, :0], ret, ret_sum, restrict, index_ret, 5)
    assert m.shape == (0, 10) and ic.shape == (4, 0)
    e = np.zeros((0, 40))
    m, ic = zembra.tail_v2_backtest_block(np.zeros((0, 40, 2)), e, e, e, np.zeros(0), 5)
    assert ic.shape == (0, 2) and (m[:, 5] == 0).all() and np.isnan(np.delete(m, 5, axis=1)).all()
    # a factor all NaN on the formation dates records nothing
    fb2 = fb.copy()
    fb2[:, :, 0] = NAN
    m, ic = zembra.tail_v2_backtest_block(fb2, ret, ret_sum, restrict, index_ret, 5)
    assert np.isnan(ic[:, 0]).all() and m[0, 2] == 0


def test_backtest_validation_order():
    fb, ret, ret_sum, restrict, index_ret = panel()
    bad = ret[:, :-1]
    f = zembra.tail_v2_backtest_block
    with pytest.raises(ValueError, match="^gap 必须大于 0$"):
        f(fb, bad, ret_sum, restrict, index_ret, 0, 0)
    with pytest.raises(ValueError, match="^portf_num 必须大于 0$"):
        f(fb, bad, ret_sum, restrict, index_ret, 1, 0)
    with pytest.raises(ValueError, match="^factor_block, ret_array, ret_sum_array, restrict_array, index_ret 的形状不匹配$"):
        f(fb, bad, ret_sum, restrict, index_ret, 1)
    with pytest.raises(ValueError, match="形状不匹配"):
        f(fb, ret, ret_sum, restrict, index_ret[:-1], 1)
    with pytest.raises(TypeError, match="portf_num"):
        f(fb, ret, ret_sum, restrict, index_ret, 1, None)
    with pytest.raises(OverflowError):
        f(fb, ret, ret_sum, restrict, index_ret, -1)
    with pytest.raises(TypeError, match="factor_block"):
        zembra.tail_v2_backtest_block_f32(fb, ret, ret_sum, restrict, index_ret, 1)
    assert f.__text_signature__ == "(factor_block, ret_array, ret_sum_array, restrict_array, index_ret, gap, portf_num=...)"
    assert "portf_num" in f.__doc__


def test_strided_block_equals_contiguous():
    fb, ret, ret_sum, restrict, index_ret = panel(seed=6)
    fbt = np.ascontiguousarray(fb.transpose(2, 0, 1)).transpose(1, 2, 0)[::-1]
    args = [fbt, ret[::-1], ret_sum[::-1], restrict[::-1], index_ret[::-1]]
    got = zembra.tail_v2_backtest_block(*args, 4)
    want = zembra.tail_v2_backtest_block(*[np.ascontiguousarray(a) for a in args], 4)
    assert got[0].tobytes() == want[0].tobytes() and got[1].tobytes() == want[1].tobytes()


# ------------------------------------------------------------------------------------------------
# IC-correlation filter
# ------------------------------------------------------------------------------------------------

def ref_select(ic, thr):
    with np.errstate(over="ignore"):
        thr = float(np.float32(thr))
    sel = [0]
    for i in range(1, ic.shape[0]):
        ok = True
        for k in sel:
            mask = np.isfinite(ic[i]) & np.isfinite(ic[k])
            if mask.sum() < 2:
                continue
            x, y = ic[i, mask].astype(np.float64), ic[k, mask].astype(np.float64)
            sxx = (x * x).sum() - x.sum() ** 2 / x.size
            syy = (y * y).sum() - y.sum() ** 2 / y.size
            if sxx <= 1e-12 or syy <= 1e-12:
                continue
            c = ((x * y).sum() - x.sum() * y.sum() / x.size) / (math.sqrt(sxx) * math.sqrt(syy))
            if math.isfinite(c) and abs(c) >= thr:
                ok = False
                break
        if ok:
            sel.append(i)
    return sel


@pytest.mark.parametrize("thr", [0.3, 0.7, 0.0, -1.0, np.inf, 1e300])
def test_filter_against_reference(thr):
    rng = np.random.default_rng(11)
    base = rng.normal(size=(5, 40))
    ic = np.concatenate([base, base + rng.normal(scale=0.5, size=(5, 40)), -base[:2],
                         np.full((1, 40), 0.25), rng.normal(size=(6, 40))]).astype(np.float32)
    ic[rng.random(ic.shape) < 0.1] = NAN
    ic[3, 5] = np.inf
    got = zembra.tail_v2_select_by_ic_corr_abs_f32(ic, thr)
    assert got == ref_select(ic, thr)
    if thr in (np.inf, 1e300):
        assert got == list(range(ic.shape[0]))


def test_filter_threshold_is_float32():
    # a pair whose |c| lies between the float32 threshold and the float64 value it came from
    rng = np.random.default_rng(0)
    while True:
        y = rng.normal(size=(2, 6)).astype(np.float32)
        c = abs(np.corrcoef(y.astype(np.float64))[0, 1])
        t = float(np.nextafter(c, np.inf))
        if float(np.float32(t)) <= c:
            break
    assert zembra.tail_v2_select_by_ic_corr_abs_f32(y, t) == [0]
    assert zembra.tail_v2_select_by_ic_corr_abs_f32(y, float(np.float32(c)) * 1.0001) == [0, 1]
    x = np.tile(np.arange(5, dtype=np.float32), (2, 1))
    assert zembra.tail_v2_select_by_ic_corr_abs_f32(x, 0.999) == [0]
    x[1] *= -1  # anti-correlated rows conflict too
    assert zembra.tail_v2_select_by_ic_corr_abs_f32(x, 0.999) == [0]
    assert zembra.tail_v2_select_by_ic_corr_abs_f32(x[:, :1].copy(), -1.0) == [0, 1]  # one observation


def test_filter_edges_and_errors():
    f = zembra.tail_v2_select_by_ic_corr_abs_f32
    with pytest.raises(ValueError, match="^threshold 不能是 NaN$"):
        f(np.zeros((0, 3), dtype=np.float32), NAN)
    assert f(np.zeros((0, 3), dtype=np.float32), 0.5) == []
    assert f(np.zeros((4, 0), dtype=np.float32), 0.5) == [0, 1, 2, 3]
    a = np.random.default_rng(1).normal(size=(4, 6)).astype(np.float32)
    msg = "^ic_by_factor 必须是 C contiguous；请在 Python 侧先做 np.ascontiguousarray$"
    for bad in (np.asfortranarray(a), a[::-1], a[:, ::2], a[:1, ::2], a[:, :1]):
        with pytest.raises(ValueError, match=msg):
            f(bad, 0.5)
        assert f(np.ascontiguousarray(bad), 0.5) == ref_select(np.ascontiguousarray(bad), 0.5)
    assert f(a[:1], 0.5) == [0] and f(a[1:2, :1], 0.5) == [0]
    with pytest.raises(TypeError, match="ic_by_factor"):
        f(a.astype(np.float64), 0.5)
    assert f.__text_signature__ == "(ic_by_factor, threshold)" and "threshold" in f.__doc__


# ------------------------------------------------------------------------------------------------
# pools and the interpreter lock
# ------------------------------------------------------------------------------------------------

POOL_SCRIPT = r"""
import hashlib, numpy as np, zembra
rng = np.random.default_rng(0)
x = rng.normal(size=(120, 400)).astype(np.float32)
x[rng.random(x.shape) < 0.1] = np.nan
fb = rng.normal(size=(60, 200, 8)); ret = rng.normal(size=(60, 200))
rs = rng.normal(size=(60, 200)); rest = (rng.random((60, 200)) < 0.1).astype(float)
h = hashlib.sha256(zembra.tail_v3_rank_roll_block_f32(x, [5, 20]).tobytes())
for a in zembra.tail_v2_rank_roll_factor_f32(x, [7]):
    h.update(a.tobytes())
for a in zembra.tail_v2_backtest_block(fb, ret, rs, rest, rng.normal(size=60), 5, 10):
    h.update(a.tobytes())
print(h.hexdigest())
"""


def test_same_bits_for_every_pool_size():
    outs = set()
    for n in ("1", "2", "5"):
        env = dict(os.environ, ZEMBRA_NUM_THREADS=n)
        outs.add(subprocess.run([sys.executable, "-c", POOL_SCRIPT], env=env, check=True,
                                capture_output=True, text=True).stdout)
    assert len(outs) == 1


@pytest.mark.timed
def test_other_threads_run_while_computing():
    x = np.random.default_rng(0).normal(size=(400, 2000)).astype(np.float32)
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        time.sleep(0.01)
        start = len(ticks)
        zembra.tail_v3_rank_roll_block_f32(x, [5, 20, 60])
        during = len(ticks) - start
    finally:
        stop.set()
        t.join()
    assert during >= 2
