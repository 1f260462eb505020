"""Least squares and the array layer behind it."""
import sys

import numpy as np
import pytest

import zembra
import _zembra_testing as zt


def test_hand_case():
    x = np.array([[1.0], [2.0], [3.0]])
    y = np.array([2.0, 4.0, 6.0])
    np.testing.assert_allclose(zembra.ols(x, y), [0, 2, 1], atol=1e-12)
    np.testing.assert_allclose(zembra.ols(x, y, False), [0, 2], atol=1e-12)
    np.testing.assert_allclose(zembra.ols(x, y, None), [0, 2, 1], atol=1e-12)
    np.testing.assert_allclose(zembra.ols_predict(x, y, np.array([[4.0], [0.5]])), [8, 1], atol=1e-12)
    assert zembra.ols_predict(x, y, np.zeros((0, 1))).shape == (0,)


def test_duplicated_ones_column_gives_nan():
    x = np.array([[1.0, 1.0], [1.0, 2.0], [1.0, 3.0]])
    beta = zembra.ols(x, np.array([2.0, 4.0, 6.0]), False)
    assert np.isnan(beta).all()


def test_constant_y_r2():
    x = np.array([[1.0], [2.0], [3.0]])
    assert np.isnan(zembra.ols(x, np.array([5.0, 5.0, 5.0]))[-1])


def test_against_lstsq():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(200, 5))
    y = 0.3 + x @ rng.normal(size=5) + rng.normal(scale=0.5, size=200)
    d = np.column_stack([np.ones(200), x])
    ref, *_ = np.linalg.lstsq(d, y, rcond=None)
    out = zembra.ols(x, y)
    np.testing.assert_allclose(out[:-1], ref, atol=1e-9)
    fitted = d @ ref
    r2 = 1 - ((y - fitted) ** 2).sum() / ((y - y.mean()) ** 2).sum()
    assert abs(out[-1] - r2) < 1e-9
    np.testing.assert_allclose(zembra.ols_residuals(x, y), y - fitted, atol=1e-9)
    xp = rng.normal(size=(7, 5))
    np.testing.assert_allclose(zembra.ols_predict(x, y, xp), np.column_stack([np.ones(7), xp]) @ ref, atol=1e-9)


def test_residuals_skip_incomplete_rows():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(30, 2))
    y = x @ [1.0, -1.0] + rng.normal(size=30)
    x[2, 0] = np.nan
    y[7] = np.nan
    res = zembra.ols_residuals(x, y)
    keep = np.ones(30, bool)
    keep[[2, 7]] = False
    d = np.column_stack([np.ones(keep.sum()), x[keep]])
    ref, *_ = np.linalg.lstsq(d, y[keep], rcond=None)
    assert np.isnan(res[[2, 7]]).all()
    np.testing.assert_allclose(res[keep], y[keep] - d @ ref, atol=1e-9)
    assert np.isnan(zembra.ols_residuals(np.full((4, 2), np.nan), np.ones(4))).all()
    assert zembra.ols_residuals(np.zeros((0, 2)), np.zeros(0)).shape == (0,)
    # only the first n values of y are read
    np.testing.assert_allclose(zembra.ols_residuals(x, np.append(y, 99.0)), res, equal_nan=True)


def test_strided_views_agree_with_contiguous_copy():
    rng = np.random.default_rng(11)
    big = rng.normal(size=(60, 8))
    y = rng.normal(size=60)
    views = {
        "reversed": (big[::-1, ::-1][:, :3], y[::-1]),
        "fortran": (np.asfortranarray(big[:, :3]), y),
        "column-sliced": (big[:, ::2], y),
    }
    for name, (xv, yv) in views.items():
        xc, yc = np.ascontiguousarray(xv), np.ascontiguousarray(yv)
        np.testing.assert_array_equal(zembra.ols(xv, yv), zembra.ols(xc, yc), err_msg=name)
        np.testing.assert_array_equal(zembra.ols_residuals(xv, yv), zembra.ols_residuals(xc, yc), err_msg=name)


def test_results_are_writeable_and_independent():
    x = np.array([[1.0], [2.0], [3.0]])
    y = np.array([2.0, 4.0, 6.0])
    a = zembra.ols(x, y)
    b = zembra.ols(x, y)
    assert a.flags.writeable and a.flags.owndata is False and a.base is not None
    a[:] = 0
    assert b[1] == pytest.approx(2.0) and y[0] == 2.0


@pytest.mark.parametrize(
    "args, message",
    [
        (([[1.0]], np.ones(1)), "argument 'x': 'list' object cannot be converted to 'ndarray'"),
        ((np.ones(3), np.ones(3)), "argument 'x': dimensionality mismatch:\n from=1, to=2"),
        ((np.ones((3, 1), np.int32), np.ones(3)), "argument 'x': type mismatch:\n from=int32, to=float64"),
        ((np.ones((3, 1), ">f8"), np.ones(3)), "argument 'x': type mismatch:\n from=>f8, to=float64"),
        ((np.ones((3, 1)), np.ones((3, 1))), "argument 'y': dimensionality mismatch:\n from=2, to=1"),
    ],
)
def test_array_errors(args, message):
    with pytest.raises(TypeError) as e:
        zembra.ols(*args)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda: zembra.ols(np.ones((3, 1)), np.ones(4)),
        lambda: zembra.ols(np.ones((3, 1)), np.ones(2), False),
        lambda: zembra.ols(np.ones((0, 1)), np.ones(0)),
        lambda: zembra.ols_predict(np.ones((3, 1)), np.ones(2), np.ones((1, 1))),
        lambda: zembra.ols_predict(np.ones((3, 1)), np.ones(3), np.ones((1, 2))),
        lambda: zembra.ols_residuals(np.ones((3, 1)), np.ones(2)),
    ],
)
def test_shape_gaps_raise_value_error(call):
    with pytest.raises(ValueError):
        call()


def test_any_rank_and_zero_d_arrays():
    a = np.arange(24.0).reshape(2, 3, 4)[:, ::-1, ::2]
    np.testing.assert_array_equal(zt.array_echo(a), a)
    np.testing.assert_array_equal(zt.array_echo(np.array(3.5)), np.array(3.5))
    unaligned = np.frombuffer(b"\0" + np.arange(5.0).tobytes(), dtype=np.float64, offset=1)
    np.testing.assert_array_equal(zt.array_echo(unaligned), np.arange(5.0))


def test_reference_counts_unchanged():
    x = np.array([[1.0], [2.0], [3.0]])
    y = np.array([2.0, 4.0, 6.0])
    bad = np.ones(3, np.int32)
    before = (sys.getrefcount(x), sys.getrefcount(y), sys.getrefcount(bad))
    for _ in range(1000):
        zembra.ols(x, y)
    for _ in range(1000):
        with pytest.raises(TypeError):
            zembra.ols(x, bad)
    assert (sys.getrefcount(x), sys.getrefcount(y), sys.getrefcount(bad)) == before


def test_borrows_are_released_on_every_path():
    x = np.arange(5.0)
    assert zt.borrow_registry_size() == 0
    zt.array_echo(x)
    with pytest.raises(TypeError, match="^argument 'y': "):
        zt.borrow_then_fail(x, x)
    zt.array_echo(x[::-1])
    assert zt.borrow_registry_size() == 0


def test_misaligned_strided_array_is_not_contiguous():
    u = np.frombuffer(b"\0" + np.arange(8.0).tobytes(), dtype=np.float64, offset=1)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        zembra.difference_matrix(u[::2])
    assert zembra.difference_matrix(u).shape == (8, 8)
