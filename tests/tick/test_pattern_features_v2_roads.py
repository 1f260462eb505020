"""Second-generation pattern features: the default road (window sums many at a time, shared
split-mean difference, running volume sums) against the one-window-at-a-time reference, bit for
bit, on the vector road and with ZEMBRA_SCALAR=1 in a child process."""
import numpy as np
import pytest

import zembra
from roads import bits, run_with_scalar_roads

zt = pytest.importorskip("_zembra_testing")
fn = zembra.calculate_microstructure_pattern_features_v2


def special_values(n, seed):
    rng = np.random.default_rng(seed)
    v = rng.normal(0, 1e3, n)
    if n:
        k = rng.integers(0, n, max(1, n // 17))
        v[k] = rng.choice([np.nan, np.inf, -np.inf, -0.0, 1e300, -1e300], len(k))
        v[0] = np.frombuffer(np.uint64(0x7FF8_0000_0000_0ABC).tobytes(), np.float64)[0]  # a NaN payload
    return v


def check_window_sums():
    for n in (0, 1, 7, 9, 63, 64, 65, 130, 1001):
        v = special_values(n, n)
        for length in (0, 1, 3, 8, 50, 1000, 2000):
            for a in sorted({0, min(n, 5)}):
                count = n - a
                one, *roads = zt.window_sums_roads(v, a, count, length)
                for r, got in enumerate(roads):
                    if got is not None:
                        assert np.array_equal(bits(got), bits(one)), (n, length, a, r)
    # a strided view is read as its own values
    v = special_values(300, 3)[::3]
    one, *roads = zt.window_sums_roads(v, 0, len(v), 20)
    assert all(r is None or np.array_equal(bits(r), bits(one)) for r in roads)


def trades(n, seed, volumes_special=False, cut=0):
    rng = np.random.default_rng(seed)
    t = (34_200 * 10**9 + np.cumsum(rng.choice([0, 10**6, 3 * 10**8, 10**9 + 1], n))).astype(np.int64)
    vol = special_values(n, seed + 1) if volumes_special else rng.integers(1, 500, n).astype(float)
    flags = rng.choice(np.array([66, 83], np.int32), n)
    pool = max(2, n // 5)
    bid = rng.integers(-pool, pool, n).astype(np.int64)
    ask = rng.integers(-pool, pool, n).astype(np.int64)
    price = 10 + rng.normal(0, 0.01, n).cumsum()
    return t, price, vol[:n - cut], flags[:n - cut], bid, ask[:n - cut]


def check_features():
    cases = [(n, w, m, sp, cut) for n in (0, 1, 11, 12, 203, 2501) for (w, m) in ((100, 50), (10, 1), (31, 7))
             for sp in (False, True) for cut in (0, 3) if cut < max(n, 1)]
    for n, w, m, sp, cut in cases:
        args = trades(n, n + w, sp, cut)
        new = fn(*args, window_size=w, marginal_window=m)
        old = zt.pattern_v2_reference(*args, window_size=w, marginal_window=m)
        assert new[1] == old[1] and new[3] == old[3]
        assert np.array_equal(bits(new[0]), bits(old[0])), (n, w, m, sp, cut)
        assert np.array_equal(bits(new[2]), bits(old[2])), (n, w, m, sp, cut)


def test_window_sums_roads_match_one_window_at_a_time():
    check_window_sums()


def test_features_match_the_reference_road_bitwise():
    check_features()


def test_forced_scalar_roads_match_too():
    code = ("import tests.tick.test_pattern_features_v2_roads as t, _zembra_testing as zt; "
            "import numpy as np; assert zt.window_sums_roads(np.ones(20), 0, 20, 4)[3] is None; t.check_window_sums(); t.check_features()")
    run_with_scalar_roads(code)
