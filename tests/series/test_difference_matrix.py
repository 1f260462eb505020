"""Pairwise difference matrices and the four-lane helpers."""
import numpy as np
import pytest

import zembra

FUNCS = [zembra.difference_matrix, zembra.difference_matrix_memory_efficient]

try:
    import _zembra_testing as t
except ImportError:  # pragma: no cover
    t = None

needs_testing = pytest.mark.skipif(t is None, reason="test-only extension not built")


@pytest.mark.parametrize("f", FUNCS)
def test_hand_case(f):
    out = f(np.array([1.0, 2.0, 4.0]))
    assert out.dtype == np.float64 and out.shape == (3, 3) and out.flags.c_contiguous
    np.testing.assert_array_equal(out, [[0, -1, -3], [1, 0, -2], [3, 2, 0]])


@pytest.mark.parametrize("n", [0, 1, 4, 5, 257, 600])
@pytest.mark.parametrize("f", FUNCS)
def test_bitwise_equal_to_subtract_outer(f, n):
    x = np.random.default_rng(n).standard_normal(n) * 1e3
    out = f(x)
    assert out.shape == (n, n)
    ref = np.subtract.outer(x, x)
    assert out.tobytes() == ref.tobytes()


@pytest.mark.parametrize("f", FUNCS)
def test_non_finite_values_follow_ieee(f):
    x = np.array([1.0, np.inf, np.nan, -np.inf, 2.0])
    with np.errstate(invalid="ignore"):
        ref = np.subtract.outer(x, x)
    out = f(x)
    np.testing.assert_array_equal(out, ref)  # NaN positions must agree too
    assert np.isnan(out[1, 1]) and np.isnan(out[3, 3])


@pytest.mark.parametrize("f", FUNCS)
def test_fortran_ordered_and_read_only_inputs_are_accepted(f):
    x = np.asfortranarray(np.arange(6.0))
    x.flags.writeable = False
    assert f(x).tobytes() == np.subtract.outer(x, x).tobytes()


@pytest.mark.parametrize("f", FUNCS)
@pytest.mark.parametrize("view", [lambda a: a[::2], lambda a: a[::-1]])
def test_strided_view_is_refused(f, view):
    with pytest.raises(TypeError) as e:
        f(view(np.arange(10.0)))
    assert str(e.value) == "The given array is not contiguous"


@pytest.mark.parametrize("f", FUNCS)
def test_wrong_rank_and_dtype(f):
    with pytest.raises(TypeError) as e:
        f(np.zeros((2, 2)))
    assert str(e.value).startswith("argument 'data': dimensionality mismatch")
    with pytest.raises(TypeError, match="argument 'data'"):
        f(np.arange(3))


@pytest.mark.parametrize("f", FUNCS)
def test_impossible_size_is_memory_error(f):
    # A contiguous-looking view of 2**32 elements over 8 bytes: refused before any element is read.
    x = np.lib.stride_tricks.as_strided(np.zeros(1), shape=(2**32,), strides=(8,))
    with pytest.raises(MemoryError):
        f(x)


@needs_testing
@pytest.mark.parametrize("n", [0, 1, 3, 4, 5, 7, 8, 255, 256, 257, 513, 600])
def test_scalar_and_vector_kernels_agree_bit_for_bit(n):
    x = np.random.default_rng(100 + n).standard_normal(n)
    x[::7] *= 1e-300  # subnormal differences too
    ref = np.subtract.outer(x, x).tobytes()
    paths = [False, True] if t.cpu_has_avx2() else [False]
    for tiled in (False, True):
        for avx2 in paths:
            assert t.difference_kernel(x, tiled, avx2).tobytes() == ref, (tiled, avx2)


@needs_testing
@pytest.mark.skipif(t is None or not t.cpu_has_avx2(), reason="no AVX2")
def test_four_lane_helpers_unaligned():
    a = np.array([0.5, 1.5, -2.0, 3.0, np.inf, 7.0])
    b = np.array([2.0, -0.0, 4.0, 1e308])
    for off in (0, 1, 2):  # 8-byte but not 32-byte aligned loads
        out = t.f64x4_probe(a, b, off)
        x = a[off:off + 4]
        with np.errstate(all="ignore"):
            expect = np.concatenate([x, x * b, x - b, np.full(4, x[0])])
        np.testing.assert_array_equal(out, expect)
