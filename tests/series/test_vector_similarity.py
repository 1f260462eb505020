"""Cosine-similarity and length-product matrices of three-dimensional vectors."""
import numpy as np
import pytest

import zembra


def cos_of(a, b, c):
    out = zembra.cosine_similarity_matrix(a, b, c)
    P, C = zembra.vector_similarity_matrices(a, b, c)
    assert C.tobytes() == out.tobytes()  # both functions agree bit for bit
    return P, C


def numpy_reference(a, b, c):
    V = np.stack([a, b, c], axis=1)
    norms = np.sqrt((a * a + b * b) + c * c)
    P = np.outer(norms, norms)
    with np.errstate(divide="ignore", invalid="ignore"):
        C = (V @ V.T) / P
    small = norms < np.finfo(np.float64).eps
    C[small, :] = 0.0
    C[:, small] = 0.0
    return P, C


def test_hand_case():
    a, b, c = np.array([1.0, 0.0, 1.0]), np.array([0.0, 1.0, 1.0]), np.zeros(3)
    P, C = cos_of(a, b, c)
    r = 1 / np.sqrt(2)
    np.testing.assert_allclose(C, [[1, 0, r], [0, 1, r], [r, r, 1]], rtol=0, atol=1e-15)
    np.testing.assert_allclose(P[2, 2], 2.0, rtol=1e-15)
    np.testing.assert_allclose(P, [[1, 1, np.sqrt(2)], [1, 1, np.sqrt(2)], [np.sqrt(2), np.sqrt(2), 2]], rtol=1e-15)
    assert C.dtype == P.dtype == np.float64 and C.shape == P.shape == (3, 3)


@pytest.mark.parametrize("k", [0, 2, 4])
def test_zero_vector_row_column_and_diagonal(k):
    rng = np.random.default_rng(k)
    a, b, c = (rng.standard_normal(5) for _ in range(3))
    a[k] = b[k] = c[k] = 0.0
    P, C = cos_of(a, b, c)
    for M in (C, P):
        assert not M[k, :].any() and not M[:, k].any()
    others = [i for i in range(5) if i != k]
    np.testing.assert_allclose(np.diag(C)[others], 1.0, rtol=0, atol=1e-15)


def test_tiny_but_nonzero_vector_counts_as_zero():
    # |v| = 1e-16 < eps: cosine 0 everywhere, length products still written
    a, b, c = np.array([1e-16, 1.0]), np.array([0.0, 1.0]), np.array([0.0, 0.0])
    P, C = cos_of(a, b, c)
    assert C[0, 0] == 0.0 and C[0, 1] == 0.0 and C[1, 1] == pytest.approx(1.0)
    assert P[0, 1] == P[1, 0] == 1e-16 * np.sqrt(2)


def test_agrees_with_numpy_formula_and_is_symmetric():
    rng = np.random.default_rng(5)
    a, b, c = (rng.standard_normal(400) * s for s in (1.0, 10.0, 0.1))
    P, C = cos_of(a, b, c)
    Pr, Cr = numpy_reference(a, b, c)
    np.testing.assert_allclose(C, Cr, rtol=0, atol=1e-12)
    np.testing.assert_allclose(P, Pr, rtol=1e-14)
    assert (C == C.T).all() and (P == P.T).all()


def test_exact_summation_order():
    # dot = (x_i x_j + y_i y_j) + z_i z_j and |v| = sqrt((x^2 + y^2) + z^2), in that order
    rng = np.random.default_rng(9)
    a, b, c = (rng.standard_normal(30) for _ in range(3))
    P, C = cos_of(a, b, c)
    norms = np.sqrt((a * a + b * b) + c * c)
    dot = (np.outer(a, a) + np.outer(b, b)) + np.outer(c, c)
    P_ref = np.outer(norms, norms)
    iu = np.triu_indices(30)
    assert (C[iu] == (dot / P_ref)[iu]).all()
    assert (P[iu] == P_ref[iu]).all()


def test_strided_inputs_read_through_strides():
    rng = np.random.default_rng(2)
    base = rng.standard_normal((3, 40))
    views = (base[0, ::-2], base[1, 1::2], base[2, ::2])
    copies = tuple(np.ascontiguousarray(v) for v in views)
    assert zembra.cosine_similarity_matrix(*views).tobytes() == zembra.cosine_similarity_matrix(*copies).tobytes()


def test_empty_inputs():
    P, C = cos_of(np.zeros(0), np.zeros(0), np.zeros(0))
    assert P.shape == C.shape == (0, 0)


@pytest.mark.parametrize("f", [zembra.cosine_similarity_matrix, zembra.vector_similarity_matrices])
def test_length_mismatch_message(f):
    with pytest.raises(ValueError) as e:
        f(np.zeros(3), np.zeros(3), np.zeros(2))
    assert str(e.value) == "输入数组长度不相等: arr1=3, arr2=3, arr3=2"
    with pytest.raises(ValueError, match=r"arr1=1, arr2=4, arr3=1$"):
        f(np.zeros(1), np.zeros(4), np.zeros(1))
    with pytest.raises(TypeError, match="argument 'arr3'"):
        f(np.zeros(3), np.zeros(3), np.zeros((3, 1)))


@pytest.mark.parametrize("f", [zembra.cosine_similarity_matrix, zembra.vector_similarity_matrices])
def test_impossible_size_is_memory_error(f):
    x = np.broadcast_to(np.float64(1.0), (2**33,))
    with pytest.raises(MemoryError):
        f(x, x, x)
