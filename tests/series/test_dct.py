"""Discrete cosine transform (first k unnormalised DCT-II coefficients)."""
import numpy as np
import pytest
import scipy.fft

import zembra
from memory_child import call_under_limit, size_pattern


@pytest.mark.parametrize("n,k", [(1, 1), (7, 3), (64, 64), (250, 20), (33, 1)])
def test_dct_1d_against_scipy(n, k):
    x = np.random.default_rng(n).normal(size=n)
    ref = scipy.fft.dct(x, type=2)[:k] / 2
    np.testing.assert_allclose(zembra.dct_1d(x, k), ref, rtol=1e-9, atol=1e-9 * np.abs(ref).max())


def test_hand_cases():
    out = zembra.dct_1d(np.array([1.0, 1.0, 1.0, 1.0]), 2)
    assert out[0] == 4.0 and abs(out[1]) < 1e-12
    assert zembra.dct_1d(np.array([1.0, np.nan, 1.0]), 1)[0] == 2.0
    assert zembra.dct_1d(np.array([1.0, np.inf, -np.inf, 1.0]), 1)[0] == 2.0


def test_k_larger_than_n_and_empty():
    x = np.array([1.0, 2.0, 3.0])
    out = zembra.dct_1d(x, 8)
    assert out.shape == (8,)
    j = np.arange(3)
    ref = [np.sum(x * np.cos(((j + 0.5) * np.pi) * i / 3)) for i in range(8)]
    np.testing.assert_allclose(out, ref, atol=1e-12)
    assert zembra.dct_1d(x, 0).shape == (0,)
    np.testing.assert_array_equal(zembra.dct_1d(np.zeros(0), 3), [0.0, 0.0, 0.0])


def test_dct_1d_flattens_row_major():
    a = np.arange(6.0).reshape(2, 3) ** 1.5
    np.testing.assert_array_equal(zembra.dct_1d(a, 4), zembra.dct_1d(a.ravel(), 4))
    np.testing.assert_array_equal(zembra.dct_1d(a.T, 4), zembra.dct_1d(a.T.ravel(), 4))
    np.testing.assert_array_equal(zembra.dct_1d(np.array(2.5), 2), zembra.dct_1d(np.array([2.5]), 2))


def test_dct_2d_columns_match_dct_1d_bitwise():
    rng = np.random.default_rng(4)
    m = rng.normal(size=(37, 9))
    m[3, 2] = np.nan
    m[10, 5] = np.inf
    for mat in (m, np.asfortranarray(m), m[::-1, ::2]):
        out = zembra.dct_2d(mat, 12)
        assert out.shape == (12, mat.shape[1])
        for c in range(mat.shape[1]):
            np.testing.assert_array_equal(out[:, c], zembra.dct_1d(np.ascontiguousarray(mat[:, c]), 12))


def test_dct_2d_shapes_and_errors():
    assert zembra.dct_2d(np.ones((5, 3)), 0).shape == (0, 3)
    assert zembra.dct_2d(np.ones((5, 0)), 4).shape == (4, 0)
    np.testing.assert_array_equal(zembra.dct_2d(np.ones((0, 2)), 2), np.zeros((2, 2)))
    for bad in (np.ones(4), np.ones((2, 2, 2))):
        with pytest.raises(ValueError, match=r"^输入必须是二维矩阵 \(n, m\)$"):
            zembra.dct_2d(bad, 2)
    with pytest.raises(OverflowError):
        zembra.dct_1d(np.ones(3), -1)
    with pytest.raises(MemoryError):
        zembra.dct_2d(np.ones((2, 1 << 20)), 1 << 62)


@pytest.mark.parametrize("setup, call, asked", [
    ("np.ones(4)", "zembra.dct_1d(x, 10**9)", "（k = 1000000000）：需要 7.5 GiB"),
    ("np.ones((4, 2))", "zembra.dct_2d(x, 10**9)", "(k × m = 1000000000 × 2)，无法分配内存：需要 14.9 GiB"),
])
def test_coefficients_beyond_the_memory_left_are_refused_before_any_work(setup, call, asked):
    # 256 MiB of address space left: the gigabytes k asks for are refused, nothing filled.
    out, grown_kib = call_under_limit(setup, call)
    function = call.split("(")[0].split(".")[1]
    assert size_pattern(function).fullmatch(out) and asked in out, out
    assert grown_kib < 64 * 1024


@pytest.mark.parametrize("k, need", [(2**40, "需要 8.0 TiB"), (2**62, "需要 超过 16.0 EiB")])
def test_coefficients_beyond_any_machine_are_refused_here(k, need):
    with pytest.raises(MemoryError) as e:
        zembra.dct_1d(np.ones(3), k)
    assert size_pattern("dct_1d").fullmatch("MemoryError: " + str(e.value)) and f"（k = {k}）：{need}，" in str(e.value)
