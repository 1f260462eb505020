"""Block neutralization: per-date residuals of a factor block regressed on a style cube."""
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import zembra

NAN = float("nan")

EXACT = {
    "tail_v2_neutralize_block": (np.float64, np.float64),
    "tail_v2_neutralize_block_f32": (np.float32, np.float64),
    "tail_v2_neutralize_block_f32_out": (np.float32, np.float32),
}
LEGACY = {
    "redo_r4_neutralize_block_f32_out_legacy": (np.float32, np.float32),
    "redo_r4_neutralize_block_f64_out_legacy": (np.float64, np.float64),
}
ALL = {**EXACT, **LEGACY}


def call(name, style, factor, *args, **kw):
    fin = ALL[name][0]
    return getattr(zembra, name)(np.asarray(style, dtype=fin), np.asarray(factor, dtype=fin), *args, **kw)


def ordinal(v):
    r = np.empty(len(v))
    r[np.argsort(v, kind="stable")] = np.arange(1, len(v) + 1)
    return r


def reference(style, factor, rank_before=True, min_valid=12, legacy=False):
    """Per (date, factor) least squares without intercept, with NumPy."""
    style = np.asarray(style, dtype=np.float64)
    factor = np.asarray(factor, dtype=np.float64)
    D, N, P = style.shape
    F = factor.shape[2]
    out = np.full((D, N, F), NAN)
    for d in range(D):
        ok = ~np.isnan(style[d]).any(axis=1)
        if ok.sum() < min_valid:
            continue
        X = style[d][ok]
        idx = np.flatnonzero(ok)
        for f in range(F):
            v = factor[d, idx, f]
            has = ~np.isnan(v)
            if has.sum() < min_valid:
                continue
            y = ordinal(v[has]) if rank_before else v[has]
            if legacy:
                yy = np.zeros(len(idx))
                yy[has] = y
                beta = np.linalg.lstsq(X, yy, rcond=None)[0] if P else np.zeros(0)
            else:
                beta = np.linalg.lstsq(X[has], y, rcond=None)[0] if P else np.zeros(0)
            out[d, idx[has], f] = y - X[has] @ beta
    return out


def random_block(rng, D=3, N=40, P=3, F=4, nan_style=0.05, nan_factor=0.1, ties=False):
    style = rng.normal(size=(D, N, P))
    style[rng.random(style.shape) < nan_style] = NAN
    factor = rng.integers(0, 5, size=(D, N, F)).astype(float) if ties else rng.normal(size=(D, N, F))
    factor[rng.random(factor.shape) < nan_factor] = NAN
    return style, factor


@pytest.mark.parametrize("name", list(EXACT))
@pytest.mark.parametrize("rank_before", [True, False])
@pytest.mark.parametrize("ties", [False, True])
def test_exact_against_lstsq(name, rank_before, ties):
    rng = np.random.default_rng(7)
    style, factor = random_block(rng, ties=ties)
    fin, fout = EXACT[name]
    style, factor = style.astype(fin), factor.astype(fin)
    got = call(name, style, factor, rank_before, 12)
    assert got.dtype == fout and got.shape == factor.shape and got.flags.c_contiguous
    ref = reference(style, factor, rank_before, 12)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(ref))
    scale = 1e-4 if fout == np.float32 else 1e-9
    np.testing.assert_allclose(got[~np.isnan(got)], ref[~np.isnan(ref)], rtol=scale, atol=scale)


@pytest.mark.parametrize("name", list(LEGACY))
@pytest.mark.parametrize("rank_before", [True, False])
def test_legacy_against_lstsq_with_missing_as_zero(name, rank_before):
    rng = np.random.default_rng(11)
    style, factor = random_block(rng)
    fin, fout = LEGACY[name]
    style, factor = style.astype(fin), factor.astype(fin)
    got = call(name, style, factor, rank_before, 12)
    assert got.dtype == fout
    ref = reference(style, factor, rank_before, 12, legacy=True)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(ref))
    scale = 1e-3 if fout == np.float32 else 1e-9
    np.testing.assert_allclose(got[~np.isnan(got)], ref[~np.isnan(ref)], rtol=scale, atol=scale)


@pytest.mark.parametrize("legacy_name,exact_name", [
    ("redo_r4_neutralize_block_f64_out_legacy", "tail_v2_neutralize_block"),
    ("redo_r4_neutralize_block_f32_out_legacy", "tail_v2_neutralize_block_f32_out"),
])
def test_legacy_agrees_with_exact_only_where_the_factor_is_complete(legacy_name, exact_name):
    rng = np.random.default_rng(3)
    style = rng.normal(size=(1, 30, 3))
    factor = rng.normal(size=(1, 30, 2))
    factor[0, 5, 1] = NAN  # factor 1 lacks one complete-style stock
    ex = call(exact_name, style, factor, False, 12)
    lg = call(legacy_name, style, factor, False, 12)
    tol = 1e-4 if ex.dtype == np.float32 else 1e-12
    np.testing.assert_allclose(lg[..., 0], ex[..., 0], rtol=tol, atol=tol)
    both = ~np.isnan(ex[..., 1])
    assert np.isnan(lg[0, 5, 1]) and np.isnan(ex[0, 5, 1])
    assert np.abs(lg[..., 1][both] - ex[..., 1][both]).max() > 1e-3


def test_float32_variants_equal_float64_on_widened_inputs():
    rng = np.random.default_rng(5)
    style, factor = random_block(rng, D=4, N=50, P=4, F=3)
    s32, f32 = style.astype(np.float32), factor.astype(np.float32)
    s64, f64 = s32.astype(np.float64), f32.astype(np.float64)
    for rb in (True, False):
        base = zembra.tail_v2_neutralize_block(s64, f64, rb, 12)
        np.testing.assert_array_equal(zembra.tail_v2_neutralize_block_f32(s32, f32, rb, 12), base)
        np.testing.assert_array_equal(zembra.tail_v2_neutralize_block_f32_out(s32, f32, rb, 12),
                                      base.astype(np.float32))
        lbase = zembra.redo_r4_neutralize_block_f64_out_legacy(s64, f64, rb, 12)
        np.testing.assert_array_equal(zembra.redo_r4_neutralize_block_f32_out_legacy(s32, f32, rb, 12),
                                      lbase.astype(np.float32))


@pytest.mark.parametrize("name", list(ALL))
def test_ties_rank_in_stock_order_and_p0_returns_factor_or_ranks(name):
    style = np.zeros((1, 3, 0))
    factor = np.array([[[3.0], [1.0], [3.0]]])
    np.testing.assert_array_equal(call(name, style, factor, True, 0)[0, :, 0], [2.0, 1.0, 3.0])
    np.testing.assert_array_equal(call(name, style, factor, False, 0)[0, :, 0], [3.0, 1.0, 3.0])
    # below min_valid stays NaN
    assert np.isnan(call(name, style, factor, True, 4)).all()


@pytest.mark.parametrize("name", list(ALL))
def test_nan_rules_per_stock_factor_and_date(name):
    rng = np.random.default_rng(1)
    style = rng.normal(size=(3, 20, 2))
    factor = rng.normal(size=(3, 20, 3))
    style[0, 4, 1] = NAN              # stock 4 out on date 0 for every factor
    factor[0, 6, 0] = np.inf          # an infinite factor value is an observation (top rank)
    factor[0, :12, 2] = NAN           # factor 2 has 8 < 12 observations on date 0
    style[1, :, 1] = 0.0              # singular date 1 (zero style column)
    style[2, :10, 0] = NAN            # date 2 has 10 complete-style stocks
    got = call(name, style, factor, True, 12)
    assert np.isnan(got[0, 4]).all()
    assert np.isnan(got[0, :, 2]).all()
    assert not np.isnan(np.delete(got[0, :, :2], 4, axis=0)).any()
    assert np.isnan(got[1]).all()
    assert np.isnan(got[2]).all()


@pytest.mark.parametrize("name", list(ALL))
def test_min_valid_zero_without_complete_style_stays_nan(name):
    style = np.full((2, 5, 2), NAN)
    factor = np.ones((2, 5, 2))
    assert np.isnan(call(name, style, factor, True, 0)).all()


@pytest.mark.parametrize("name", list(ALL))
@pytest.mark.parametrize("shape", [(0, 4, 2), (3, 0, 2), (3, 4, 0)])
def test_empty_blocks(name, shape):
    D, N, F = shape
    got = call(name, np.zeros((D, N, 2)), np.zeros(shape))
    assert got.shape == shape and got.dtype == ALL[name][1]


@pytest.mark.parametrize("name", list(ALL))
def test_memory_order_and_pool_size_give_the_same_bits(name):
    rng = np.random.default_rng(9)
    style, factor = random_block(rng, D=6, N=30, P=5, F=3)
    base = call(name, style, factor, True, 12)
    fin = ALL[name][0]
    sF = np.asfortranarray(style.astype(fin))
    fF = np.asfortranarray(factor.astype(fin))
    np.testing.assert_array_equal(getattr(zembra, name)(sF, fF, True, 12), base)
    srev = np.ascontiguousarray(style[::-1, ::-1, :].astype(fin))[::-1, ::-1, :]
    frev = np.ascontiguousarray(factor[::-1, ::-1, ::-1].astype(fin))[::-1, ::-1, ::-1]
    assert srev.strides[0] < 0 and frev.strides[2] < 0
    np.testing.assert_array_equal(getattr(zembra, name)(srev, frev, True, 12), base)
    code = (
        "import numpy as np, zembra, sys\n"
        f"rng = np.random.default_rng(9); fin = np.{np.dtype(fin).name}\n"
        "D, N, P, F = 6, 30, 5, 3\n"
        "s = rng.normal(size=(D, N, P)); s[rng.random(s.shape) < 0.05] = np.nan\n"
        "f = rng.normal(size=(D, N, F)); f[rng.random(f.shape) < 0.1] = np.nan\n"
        f"r = zembra.{name}(s.astype(fin), f.astype(fin), True, 12)\n"
        "sys.stdout.buffer.write(r.tobytes())\n"
    )
    for threads in ("1", "3"):
        env = dict(os.environ, ZEMBRA_NUM_THREADS=threads)
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, check=True).stdout
        assert out == base.tobytes()


def test_p_larger_than_four_and_collinear_styles():
    rng = np.random.default_rng(4)
    style = rng.normal(size=(2, 60, 7))
    factor = rng.normal(size=(2, 60, 2))
    style[1, :, 6] = style[1, :, 5]  # collinear on date 1: no solution, or a NaN date for legacy
    ex = zembra.tail_v2_neutralize_block(style, factor, False, 12)
    lg = zembra.redo_r4_neutralize_block_f64_out_legacy(style, factor, False, 12)
    ref = reference(style[:1], factor[:1], False, 12)
    np.testing.assert_allclose(ex[:1], ref, atol=1e-9)
    np.testing.assert_allclose(lg[:1], ref, atol=1e-9)


def test_errors_and_defaults():
    f = zembra.tail_v2_neutralize_block
    s, x = np.zeros((2, 3, 1)), np.zeros((2, 4, 1))
    with pytest.raises(ValueError, match="^style_cube 与 factor_block 的日期轴和股票轴长度必须一致$"):
        f(s, x)
    with pytest.raises(ValueError, match="^style_cube 与 factor_block 的日期轴和股票轴长度必须一致$"):
        f(np.zeros((3, 4, 1)), x)
    good = np.zeros((2, 4, 1))
    for args, word in [((np.zeros((2, 4)), good), "style_cube"), ((good, np.zeros((2, 4, 1, 1))), "factor_block"),
                       ((good.astype(np.float32), good), "style_cube"), ((good, [1.0]), "factor_block")]:
        with pytest.raises(TypeError, match=word):
            f(*args)
    with pytest.raises(TypeError, match="style_cube"):
        zembra.tail_v2_neutralize_block_f32(good, good)
    for bad in (None, 1):
        with pytest.raises(TypeError, match="rank_before"):
            f(good, good, bad)
    with pytest.raises(TypeError, match="min_valid"):
        f(good, good, True, None)
    with pytest.raises(OverflowError):
        f(good, good, True, -1)
    rng = np.random.default_rng(2)
    style, factor = rng.normal(size=(2, 20, 2)), rng.normal(size=(2, 20, 2))
    np.testing.assert_array_equal(f(style, factor), f(style, factor, True, 12))
    factor[:, 9:, 0] = NAN  # 9 observations: NaN with the default 12, filled with 9
    assert np.isnan(f(style, factor)[:, :, 0]).all()
    assert not np.isnan(f(style, factor, min_valid=9)[:, :9, 0]).any()
    assert f.__text_signature__ == "(style_cube, factor_block, rank_before=..., min_valid=...)"


@pytest.mark.parametrize("name", list(ALL))
@pytest.mark.parametrize("fshape,p", [((2 ** 20, 2 ** 20, 2 ** 10), 1), ((1, 2 ** 20, 1), 2 ** 20)])
def test_huge_broadcast_views_raise_memory_error(name, fshape, p):
    fin = ALL[name][0]
    factor = np.broadcast_to(np.zeros(1, dtype=fin), fshape)
    style = np.broadcast_to(np.zeros(1, dtype=fin), fshape[:2] + (p,))
    with pytest.raises(MemoryError):
        getattr(zembra, name)(style, factor)


@pytest.mark.timed
def test_other_threads_run_while_computing():
    rng = np.random.default_rng(0)
    style = rng.normal(size=(200, 1500, 10))
    factor = rng.normal(size=(200, 1500, 20))
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    time.sleep(0.01)
    start = len(ticks)
    t0 = time.perf_counter()
    zembra.tail_v2_neutralize_block(style, factor)
    t1 = time.perf_counter()
    during = [x for x in ticks[start:] if t0 < x < t1]
    stop.set()
    t.join()
    assert len(during) >= 3
