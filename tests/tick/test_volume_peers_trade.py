"""Volume-peer price statistics over trades: plain, optimized, ultra-fast, v3 and bucketed."""
import math

import numpy as np
import pytest

import zembra

LEVELS = [0.01, 0.02, 0.03, 0.04, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5]
LABELS = ["1%", "2%", "3%", "4%", "5%", "10%", "20%", "30%", "40%", "50%"]
NAMES = ["价格均值_" + s for s in LABELS] + ["价格标准差_" + s for s in LABELS]

plain = zembra.calculate_trade_price_statistics_by_volume
optimized = zembra.calculate_trade_price_statistics_by_volume_optimized
ultra = zembra.calculate_trade_price_statistics_by_volume_ultra_fast
v3 = zembra.calculate_trade_price_statistics_by_volume_v3
bucketed = zembra.calculate_trade_price_statistics_by_volume_bucketed
bucketed_v3 = zembra.calculate_trade_price_statistics_by_volume_bucketed_v3


def k_count(p, n):
    x = math.ceil(p * n)
    return min(n, max(1, x))


def ref_record(dist, prices, min_count, one_pass):
    """Statistics of one record from its peers' distances and prices (stable full sort)."""
    n = len(dist)
    order = np.argsort(dist, kind="stable")
    x = prices[order]
    mean = np.full(10, np.nan)
    std = np.full(10, np.nan)
    cs = np.cumsum(x)
    cq = np.cumsum(x * x)
    for j, p in enumerate(LEVELS):
        k = k_count(p, n)
        if k < min_count:
            continue
        s = cs[k - 1] if k else 0.0
        with np.errstate(invalid="ignore", divide="ignore"):
            m = np.float64(s) / np.float64(k)
            mean[j] = m
            if one_pass:
                v = (cq[k - 1] if k else 0.0) / np.float64(k) - m * m
                std[j] = math.sqrt(v) if v > 0 else 0.0
            else:
                d = x[:k] - m
                std[j] = np.sqrt((np.cumsum(d * d)[-1] if k else np.float64(0.0)) / np.float64(k))
    return mean, std


def ref_groups_runs(volume):
    groups, start = [], 0
    for i in range(1, len(volume)):
        if not volume[i] == volume[start]:
            groups.append(list(range(start, i)))
            start = i
    groups.append(list(range(start, len(volume))))
    return groups


def ref_plain(volume, exchtime, price, flag, min_count, mode, groups=None, one_pass=False, list_gate=False,
              scale="div"):
    """Part-literal reference: peers by filter, all pairs sorted by distance."""
    n = len(volume)
    t = exchtime.astype(np.float64) / 1e9 if scale == "div" else exchtime.astype(np.float64) * 1e-9
    means = np.full((n, 10), np.nan)
    stds = np.full((n, 10), np.nan)
    if mode is None:
        return means, stds
    for g in groups if groups is not None else ref_groups_runs(volume):
        if len(g) < min_count:
            continue
        buys = [i for i in g if flag[i] == 66]
        sells = [i for i in g if flag[i] == 83]
        for r in g:
            if mode == "all":
                cand = g
            else:
                own = buys if flag[r] == 66 else sells
                other = sells if flag[r] == 66 else buys
                cand = own if mode == "same" else other
            if list_gate and not len(cand) > min_count:
                continue
            peers = [q for q in cand if q != r]
            if len(peers) < min_count:
                continue
            peers = np.array(peers, dtype=np.int64)
            m, s = ref_record(np.abs(t[r] - t[peers]), price[peers], min_count, one_pass)
            means[r], stds[r] = m, s
    return means, stds


def fixture(n=2000, seed=11, sort=True):
    rng = np.random.default_rng(seed)
    volume = rng.choice([100.0, 200.0, 300.0, 500.0, 1000.0, 1500.0], p=[0.4, 0.25, 0.15, 0.1, 0.06, 0.04], size=n)
    exchtime = (34_200 * 10**9 + 7919 * rng.choice(2_500_000_000, size=n, replace=False)).astype(np.int64)
    price = np.round(rng.uniform(9.5, 10.5, size=n), 2)
    flag = rng.choice([66, 83, 0], p=[0.48, 0.48, 0.04], size=n).astype(np.int32)
    if sort:
        o = np.lexsort((exchtime, volume))
        volume, exchtime, price, flag = volume[o], exchtime[o], price[o], flag[o]
    return volume, exchtime, price, flag


@pytest.fixture(scope="module")
def data():
    return fixture()


def same_bits(a, b):
    np.testing.assert_array_equal(a, b)  # NaN equals NaN here; values compared exactly


def test_names_shapes_and_hand_case():
    v = np.array([5.0, 5.0, 7.0, 5.0])
    t = np.arange(4, dtype=np.int64) * 10**9
    p = np.array([1.0, 2.0, 3.0, 4.0])
    f = np.array([66, 83, 66, 83], dtype=np.int32)
    for fn in (plain, optimized, ultra, v3, bucketed, bucketed_v3):
        means, stds, names = fn(v, t, p, f, 1, "same")
        assert names == NAMES
        assert means.shape == stds.shape == (4, 10) and means.dtype == np.float64
    means, stds, _ = plain(v, t, p, f, 1, "ignore")
    assert (means[0] == 2.0).all() and (means[1] == 1.0).all()
    assert (stds[:2] == 0.0).all()
    assert np.isnan(means[2:]).all() and np.isnan(stds[2:]).all()


@pytest.mark.parametrize("use_flag,mode", [("same", "same"), ("diff", "diff"), ("ignore", "all"),
                                           ("Same", "all"), ("both", "all"), ("", "all")])
@pytest.mark.parametrize("min_count", [0, 1, 3, 10])
def test_plain_matches_reference(data, use_flag, mode, min_count):
    volume, exchtime, price, flag = data
    m, s, _ = plain(volume, exchtime, price, flag, min_count, use_flag)
    rm, rs = ref_plain(volume, exchtime, price, flag, min_count, mode)
    same_bits(m, rm)
    same_bits(s, rs)


def test_plain_use_flag_on_two_buys():
    v = np.array([10.0, 10.0])
    t = np.array([0, 10**9], dtype=np.int64)
    p = np.array([3.0, 4.0])
    f = np.array([66, 66], dtype=np.int32)
    m, s, _ = plain(v, t, p, f, 1, "same")
    assert (m[0] == 4.0).all() and (m[1] == 3.0).all() and (s == 0.0).all()
    m, s, _ = plain(v, t, p, f, 1, "diff")
    assert np.isnan(m).all() and np.isnan(s).all()


def test_plain_level_gates_and_nan_price():
    # a group of 101 trades under All with min_count 10: columns 10%..50% filled, 1%..5% NaN
    n = 101
    v = np.full(n, 1.0)
    t = np.arange(n, dtype=np.int64) * 10**9
    p = np.arange(n, dtype=np.float64)
    f = np.full(n, 66, dtype=np.int32)
    m, s, _ = plain(v, t, p, f, 10, "ignore")
    assert np.isnan(m[:, :5]).all() and not np.isnan(m[:, 5:]).any()
    # record 0's nearest 10 peers are 1..10
    assert m[0, 5] == np.mean(np.arange(1, 11.0))
    # a NaN price at record 1 poisons the levels of record 0 that include it
    p2 = p.copy()
    p2[1] = np.nan
    m2, s2, _ = plain(v, t, p2, f, 10, "ignore")
    assert np.isnan(m2[0, 5:]).all() and np.isnan(s2[0, 5:]).all()
    # record 100's nearest 50 peers are 50..99: record 1 is not among them
    same_bits(m2[100], m[100])


@pytest.mark.parametrize("use_flag", ["same", "diff", "ignore"])
@pytest.mark.parametrize("min_count", [1, 10])
def test_optimized_and_ultra_equal_plain(data, use_flag, min_count):
    m, s, _ = plain(*data, min_count, use_flag)
    for fn in (optimized, ultra):
        m2, s2, names = fn(*data, min_count, use_flag)
        same_bits(m2, m)
        same_bits(s2, s)
        assert names == NAMES


@pytest.mark.parametrize("use_flag", ["both", "Same", "", "ignore "])
def test_optimized_unknown_text_is_all_nan(data, use_flag):
    for fn in (optimized, ultra):
        m, s, _ = fn(*data, 1, use_flag)
        assert m.shape == (2000, 10) and np.isnan(m).all() and np.isnan(s).all()


@pytest.mark.parametrize("use_flag", ["same", "diff"])
@pytest.mark.parametrize("min_count", [0, 1, 2, 10])
def test_v3_matches_reference(data, use_flag, min_count):
    volume, exchtime, price, flag = data
    m, s, _ = v3(volume, exchtime, price, flag, min_count, use_flag)
    rm, rs = ref_plain(volume, exchtime, price, flag, min_count, use_flag, one_pass=True, list_gate=True,
                       scale="mul")
    same_bits(m, rm)
    same_bits(s, rs)
    if min_count >= 2:  # the list gate and the peer gate then agree: means equal plain's bit for bit
        pm, ps, _ = plain(volume, exchtime, price, flag, min_count, use_flag)
        same_bits(m, pm)
        np.testing.assert_allclose(s, ps, rtol=1e-6, atol=1e-9)


def test_v3_gates_and_texts():
    t = np.array([0, 10**9], dtype=np.int64)
    p = np.array([3.0, 4.0])
    v = np.array([10.0, 10.0])
    # one buy and one sell under diff: each candidate list has one entry, fewer than min_count + 1
    m, _, _ = v3(v, t, p, np.array([66, 83], dtype=np.int32), 1, "diff")
    assert np.isnan(m).all()
    m, _, _ = plain(v, t, p, np.array([66, 83], dtype=np.int32), 1, "diff")
    assert (m[0] == 4.0).all()
    # two buys under same: own entry counts, one pair remains
    m, s, _ = v3(v, t, p, np.array([66, 66], dtype=np.int32), 1, "same")
    assert (m[0] == 4.0).all() and (s == 0.0).all()
    # min_count 0, a lone buy under same: k = 0 -> NaN mean, deviation 0
    m, s, _ = v3(v, t, p, np.array([66, 83], dtype=np.int32), 0, "same")
    assert np.isnan(m).all() and (s == 0.0).all()
    # "ignore" computes nothing in v3
    m, s, _ = v3(v, t, p, np.array([66, 66], dtype=np.int32), 1, "ignore")
    assert np.isnan(m).all() and np.isnan(s).all()
    # equal prices: rounding never makes the deviation NaN
    pe = np.full(50, 0.1)
    m, s, _ = v3(np.ones(50), np.arange(50, dtype=np.int64), pe, np.full(50, 66, np.int32), 2, "same")
    assert not np.isnan(s[:, 5:]).any() and (s[:, 5:] >= 0).all()


def ref_bucket(values, nb):
    d = sorted(set(float(x) for x in values))
    if len(d) <= nb or d[-1] == d[0]:
        return np.array(values, dtype=np.float64)
    lo, hi = d[0], d[-1]
    with np.errstate(divide="ignore"):
        w = np.float64(hi - lo) / np.float64(nb)  # num_buckets 0 gives an infinite width
    last = nb - 1 if nb else 2**64 - 1
    out = []
    for v in values:
        q = np.floor((v - lo) / w)
        b = 0 if not q > 0 else min(int(q), 2**64 - 1)
        b = min(b, last)
        out.append((float(b) + 0.5) * w + lo)
    return np.array(out)


@pytest.mark.parametrize("use_flag", ["same", "diff", "ignore"])
def test_bucketed_equals_plain_on_sorted_rows(data, use_flag):
    volume, exchtime, price, flag = data  # sorted by (volume, time); 6 distinct volumes <= 20
    m, s, _ = bucketed(volume, exchtime, price, flag, 3, use_flag)
    pm, ps, _ = plain(volume, exchtime, price, flag, 3, use_flag)
    same_bits(m, pm)
    same_bits(s, ps)
    if use_flag != "ignore":
        m, s, _ = bucketed_v3(volume, exchtime, price, flag, 3, use_flag)
        vm, vs, _ = v3(volume, exchtime, price, flag, 3, use_flag)
        same_bits(m, vm)
        same_bits(s, vs)
    else:
        m, s, _ = bucketed_v3(volume, exchtime, price, flag, 3, use_flag)
        assert np.isnan(m).all() and np.isnan(s).all()


def test_bucketed_rows_follow_input_order(data):
    volume, exchtime, price, flag = data
    perm = np.random.default_rng(3).permutation(len(volume))
    for fn in (bucketed, bucketed_v3):
        m, s, _ = fn(volume, exchtime, price, flag, 2, "same")
        m2, s2, _ = fn(volume[perm], exchtime[perm], price[perm], flag[perm], 2, "same")
        same_bits(m2, m[perm])
        same_bits(s2, s[perm])


@pytest.mark.parametrize("nb", [0, 1, 3, 20])
def test_bucketed_matches_reference_buckets(nb):
    rng = np.random.default_rng(5)
    n = 600
    volume = rng.choice(np.arange(1, 41) * 100.0, size=n)  # 40 distinct volumes
    exchtime = (1009 * rng.choice(9_000_000_000, size=n, replace=False)).astype(np.int64)
    price = np.round(rng.uniform(10, 11, n), 2)
    flag = rng.choice([66, 83], size=n).astype(np.int32)
    bv = ref_bucket(volume, nb)
    o = np.lexsort((exchtime, bv))
    groups, start = [], 0
    for j in range(1, n):
        with np.errstate(invalid="ignore"):
            cut = abs(bv[o[j]] - bv[o[start]]) > 2.220446049250313e-16
        if cut:
            groups.append(list(o[start:j]))
            start = j
    groups.append(list(o[start:]))
    if nb in (0, 1):
        assert len(groups) == 1
    m, s, _ = bucketed(volume, exchtime, price, flag, 5, "same", nb)
    rm, rs = ref_plain(volume, exchtime, price, flag, 5, "same", groups=groups)
    same_bits(m, rm)
    same_bits(s, rs)


def test_bucketed_default_keeps_twenty_volumes():
    n = 400
    t = np.arange(n, dtype=np.int64) * 10**9
    p = np.linspace(10, 11, n)
    f = np.full(n, 66, np.int32)
    v20 = np.tile(np.arange(1, 21) * 100.0, 20)
    m, _, _ = bucketed(v20, t, p, f, 2, "same")
    o = np.lexsort((t, v20))
    pm, _, _ = plain(v20[o], t[o], p[o], f[o], 2, "same")
    same_bits(m[o], pm)
    v21 = np.tile(np.arange(1, 22) * 100.0, 20)[:n]
    m21, _, _ = bucketed(v21, t, p, f, 2, "same")
    # 21 distinct values are bucketed: the two largest volumes share the last bucket
    big = (v21 == 2000.0) | (v21 == 2100.0)
    mb, _, _ = plain(np.ones(big.sum()), t[big], p[big], f[big], 2, "same")
    same_bits(m21[big], mb)


ARGS = lambda n=3: (np.ones(n), np.arange(n, dtype=np.int64), np.ones(n), np.full(n, 66, np.int32))


@pytest.mark.parametrize("fn", [plain, optimized, ultra, v3, bucketed, bucketed_v3])
def test_validation_order_and_messages(fn):
    v, t, p, f = ARGS()
    long = np.ones(8)
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        fn(np.ones(0), t, long[::2], f)  # contiguity before emptiness
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        fn(v, np.arange(6, dtype=np.int64)[::2], long[::2], f)
    with pytest.raises(ValueError, match="输入数组不能为空"):
        fn(np.ones(0), t, p, f)
    with pytest.raises(ValueError, match="price"):
        fn(v, t, p[:2], f)
    with pytest.raises(ValueError, match="flag"):
        fn(v, t, p, f[:1])
    with pytest.raises(TypeError, match="flag"):
        fn(v, t, p, f.astype(np.int64))
    with pytest.raises(TypeError, match="exchtime"):
        fn(v, t.astype(np.float64), p, f)
    with pytest.raises(OverflowError):
        fn(v, t, p, f, -1)
    with pytest.raises(OverflowError):
        fn(v, t, p, f, 2**64)
    with pytest.raises(TypeError, match="min_count"):
        fn(v, t, p, f, None)
    with pytest.raises(TypeError, match="use_flag"):
        fn(v, t, p, f, 1, None)
    # longer arrays are accepted, their extra elements ignored
    m, _, _ = fn(v, np.arange(5, dtype=np.int64), np.ones(5), np.full(5, 66, np.int32), 1, "same")
    m0, _, _ = fn(v, t, p, f, 1, "same")
    same_bits(m, m0)
    # a min_count near 2**64 cannot wrap a gate
    m, s, _ = fn(v, t, p, f, 2**64 - 1, "same")
    assert np.isnan(m).all() and np.isnan(s).all()


@pytest.mark.parametrize("fn", [bucketed, bucketed_v3])
def test_bucketed_refuses_non_finite_volume(fn):
    v, t, p, f = ARGS()
    for bad in (np.nan, np.inf):
        v2 = v.copy()
        v2[1] = bad
        with pytest.raises(ValueError, match="volume"):
            fn(v2, t, p, f)
    with pytest.raises(TypeError, match="num_buckets"):
        fn(v, t, p, f, 1, "same", None)
    with pytest.raises(OverflowError):
        fn(v, t, p, f, 1, "same", -1)


def test_nan_volume_is_its_own_group():
    v = np.array([np.nan, np.nan, -0.0, 0.0])
    t = np.arange(4, dtype=np.int64)
    p = np.array([1.0, 2.0, 3.0, 4.0])
    f = np.full(4, 66, np.int32)
    m, _, _ = plain(v, t, p, f, 1, "ignore")
    assert np.isnan(m[:2]).all()
    assert (m[2] == 4.0).all() and (m[3] == 3.0).all()  # -0.0 and 0.0 share a run
