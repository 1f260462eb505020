"""Order neighbourhood analysis: the default road (open-addressing table build, neighbours read
once into per-thread buffers, shared correlation sums) against the hash-map and index-list
reference, bit for bit."""
import numpy as np
import pytest

import zembra

zt = pytest.importorskip("_zembra_testing")


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def trades(n, seed, span, special=False):
    rng = np.random.default_rng(seed)
    ask = rng.integers(-span // 10, span, n).astype(np.int64)
    bid = rng.integers(-span // 10, span, n).astype(np.int64)
    ask[rng.random(n) < 0.1] = 0  # no order on that side
    bid[:: 7] = ask[:: 7]  # one id on both sides of a trade
    vol = rng.integers(0, 1000, n).astype(float)
    if special and n:
        k = rng.integers(0, n, max(1, n // 13))
        vol[k] = rng.choice([np.nan, np.inf, -np.inf, 0.0, -5.0, 1e40], len(k))
    t = np.sort(rng.integers(-10**12, 4 * 3600 * 10**9, n)).astype(np.int64)
    return ask, bid, vol, t


CASES = [  # n, id span, window kind, fixed range
    (1, 10, "fixed", 1000), (2, 3, "fixed", 1), (40, 20, "fixed", 5), (3000, 150_000, "fixed", 1000),
    (3000, 600, "fixed", 200),  # windows of several hundred orders: buffers past 128 entries
    (2000, 100_000, "percentage", 1000), (500, 1000, "none", 1000), (2500, 2**62, "fixed", 2**62),
]


@pytest.mark.parametrize("n,span,kind,fixed", CASES)
@pytest.mark.parametrize("special", [False, True])
def test_default_road_matches_reference_bitwise(n, span, kind, fixed, special):
    ask, bid, vol, t = trades(n, n + span % 97, span, special)
    for threads in (1, 3):
        new = zembra.order_neighborhood_analysis(ask, bid, vol, t, kind, fixed, 10.0, threads)
        old = zt.order_neighborhood_reference(ask, bid, vol, t, kind, fixed, 10.0, threads)
        assert new[1] == old[1]
        assert np.array_equal(bits(new[0]), bits(old[0])), (n, span, kind, threads)


def test_strided_inputs_match_reference():
    ask, bid, vol, t = trades(4000, 5, 20_000, True)
    args = (ask[::2], bid[::2], vol[::2], t[::2])
    new = zembra.order_neighborhood_analysis(*args, "fixed", 300, 10.0, 2)
    old = zt.order_neighborhood_reference(*(np.ascontiguousarray(a) for a in args), "fixed", 300, 10.0, 1)
    assert np.array_equal(bits(new[0]), bits(old[0]))
