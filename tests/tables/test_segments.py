"""Run ids of equal consecutive values and the import check."""
import inspect

import numpy as np
import pytest

import zembra

NAN = np.nan


@pytest.mark.parametrize("arr, ids", [
    ([1.0, 1.0, 2.0, 2.0, 2.0, 1.0], [1, 1, 2, 2, 2, 3]),
    ([5.0], [1]),
    ([NAN, NAN, 1.0], [1, 2, 3]),
    ([1.0, NAN, 1.0, 1.0], [1, 2, 3, 3]),
    ([0.0, -0.0], [1, 1]),
    ([np.inf, np.inf, -np.inf], [1, 1, 2]),
    ([], []),
])
def test_segments(arr, ids):
    got = zembra.identify_segments(np.array(arr, float))
    assert got.dtype == np.int32
    np.testing.assert_array_equal(got, ids)


def test_segments_match_a_reference_on_views():
    rng = np.random.default_rng(1)
    x = rng.integers(0, 3, 1000).astype(float)
    x[rng.random(1000) < 0.05] = NAN
    for view in (x[::2], x[::-3], x):
        ref = np.concatenate([[1], 1 + np.cumsum(view[1:] != view[:-1])]) if len(view) else []
        np.testing.assert_array_equal(zembra.identify_segments(view), ref)


@pytest.mark.parametrize("bad", [np.array([1, 2]), np.ones((2, 2)), [1.0, 2.0]])
def test_segments_refuse_other_input(bad):
    with pytest.raises(TypeError, match="argument 'arr'"):
        zembra.identify_segments(bad)


def test_test_function():
    s = zembra.test_function()
    assert isinstance(s, str) and len(s) == 16 and s.isascii() and s == zembra.test_function()
    assert str(inspect.signature(zembra.test_function)) == "()"
    assert "简单测试函数，确保模块导出正常工作" in zembra.test_function.__doc__
    with pytest.raises(TypeError):
        zembra.test_function(1)


def _segments_ref(x):
    return np.concatenate([[1], 1 + np.cumsum(x[1:] != x[:-1])]) if len(x) else np.array([], int)


@pytest.mark.parametrize("arr, limit, count", [
    ([1.0, 2.0, 3.0], 2, 3),
    ([1.0, 1.0, 2.0, 2.0, 3.0, 3.0, 4.0], 2, 4),
    ([NAN, NAN, NAN, NAN], 3, 4),
    ([1.0, 2.0], 1, 2),
])
def test_segments_refuse_ids_beyond_the_limit(arr, limit, count):
    # The kernel of identify_segments with its int32 bound lowered: one segment more than the bound
    # is an OverflowError naming the count of segments, never ids that stop growing.
    zt = pytest.importorskip("_zembra_testing")
    x = np.array(arr)
    with pytest.raises(OverflowError, match=rf"^段数 {count} 超出 int32 段号的上限 {limit}$"):
        zt.segment_ids_limited(x, limit)
    np.testing.assert_array_equal(zt.segment_ids_limited(x, count), _segments_ref(x))


def test_segments_at_the_limit_match_the_entry():
    # Exactly as many segments as the bound allows: the result of the entry, bit for bit.
    zt = pytest.importorskip("_zembra_testing")
    rng = np.random.default_rng(4)
    x = rng.integers(0, 4, 5000).astype(float)[::-1]
    ref = zembra.identify_segments(x)
    got = zt.segment_ids_limited(x, int(ref[-1]))
    assert got.dtype == np.int32
    np.testing.assert_array_equal(got, ref)
    np.testing.assert_array_equal(ref, _segments_ref(x))
    with pytest.raises(OverflowError, match=rf"段数 {ref[-1]} "):
        zt.segment_ids_limited(x, int(ref[-1]) - 1)
