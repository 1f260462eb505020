"""Float64 hash join: the default road (word-key index with hashes in its slots, keys hashed once,
pairs counted before they are written) against the KeyIndex reference road, bit for bit: the same
index lists and the same merged rows in the same order."""
import numpy as np
import pytest

import zembra

zt = pytest.importorskip("_zembra_testing")
HOWS = ["inner", "left", "right", "outer"]


def rows_bits(rows, width):
    a = np.array(rows, dtype=np.float64).reshape(len(rows), width)
    return a.view(np.uint64)


def tables(nl, nr, seed, keyspace, special):
    rng = np.random.default_rng(seed)
    left = rng.normal(size=(nl, 4))
    right = rng.normal(size=(nr, 3))
    left[:, :2] = rng.integers(0, keyspace, (nl, 2))
    right[:, :2] = rng.integers(0, keyspace, (nr, 2))
    if special and nl and nr:
        for t in (left, right):
            k = rng.integers(0, len(t), max(1, len(t) // 5))
            t[k, rng.integers(0, 2, len(k))] = rng.choice([np.nan, -0.0, 0.0, np.inf, -np.inf], len(k))
            t[k[:1], 0] = np.frombuffer(np.uint64(0x7FF8_0000_0000_0ABC).tobytes(), np.float64)[0]
            t[::7, 3 if t.shape[1] > 3 else 2] = np.nan
    return left, right


def same(left, right, lk, rk, how):
    new = zembra.fast_merge(left, right, lk, rk, how)
    old = zt.fast_merge_reference(left, right, lk, rk, how)
    assert new[0] == old[0]
    width = left.shape[1] + right.shape[1]
    assert len(new[1]) == len(old[1])
    assert np.array_equal(rows_bits(new[1], width), rows_bits(old[1], width))


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("nl,nr,keyspace,special", [
    (0, 0, 3, False), (1, 0, 3, False), (0, 5, 3, False), (1, 1, 1, False), (200, 50, 4, True),
    (3000, 700, 40, True), (2000, 2000, 10**6, False),
])
def test_default_road_matches_reference(how, nl, nr, keyspace, special):
    left, right = tables(nl, nr, nl * 7 + nr, keyspace, special)
    same(left, right, [0, 1], [0, 1], how)
    same(left, right, [1], [0], how)


@pytest.mark.parametrize("how", HOWS)
def test_no_keys_strided_and_fortran(how):
    left, right = tables(30, 12, 3, 5, True)
    same(left, right, [], [], how)  # the cross product
    same(np.asfortranarray(left), right[::-1], [0, 1], [1, 0], how)
    big_l, big_r = tables(400, 100, 4, 6, True)
    same(big_l[::3], big_r[::2, ::-1], [1, 0], [2, 1], how)
