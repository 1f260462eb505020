"""analyze_sequence_permutations_v0816_fixed: swap-order reorderings of each window, their
correlation moments, the seeded k-means and the cluster indicators, against SciPy and a slow Python
transliteration."""
import math

import numpy as np
import pytest
import scipy.stats

import zembra

zt = pytest.importorskip("_zembra_testing")

f = zembra.analyze_sequence_permutations_v0816_fixed
NAMES = ["相关性矩阵偏度", "相关性矩阵峰度", "轮廓系数", "聚类大小熵", "最大聚类大小", "簇内平均距离熵",
         "簇内平均距离最大值", "簇内平均距离最小值", "聚类中心相关性均值"]
KEY = b"zembra permutation k-means key!!"
M32 = 0xFFFFFFFF


# --- slow transliteration -----------------------------------------------------------------------

def rotl(v, c):
    return ((v << c) | (v >> (32 - c))) & M32


def block(state, rounds):
    x = list(state)

    def qr(a, b, c, d):
        x[a] = (x[a] + x[b]) & M32; x[d] = rotl(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & M32; x[b] = rotl(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & M32; x[d] = rotl(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & M32; x[b] = rotl(x[b] ^ x[c], 7)

    for _ in range(rounds // 2):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)
    return [(a + b) & M32 for a, b in zip(x, state)]


def draws():
    """64-bit draws of ChaCha12 under the key, counter from 0, zero nonce, low word first."""
    key = [int.from_bytes(KEY[4 * i:4 * i + 4], "little") for i in range(8)]
    counter = 0
    while True:
        st = [0x61707865, 0x3320646e, 0x79622d32, 0x6b206574] + key + [counter & M32, counter >> 32, 0, 0]
        words = block(st, 12)
        for i in range(0, 16, 2):
            yield words[i] | (words[i + 1] << 32)
        counter += 1


def index_draws(n):
    zone = ((n << (64 - n.bit_length())) & ((1 << 64) - 1)) - 1
    for v in draws():
        p = v * n
        if p & ((1 << 64) - 1) <= zone:
            yield p >> 64


def swap_order(w):
    a, out = list(range(w)), []

    def rec(d):
        if d == w:
            out.append(tuple(a))
            return
        for i in range(d, w):
            a[d], a[i] = a[i], a[d]
            rec(d + 1)
            a[d], a[i] = a[i], a[d]

    rec(0)
    return out


def dist(a, b):
    s = 0.0
    for x, y in zip(a, b):
        s += (x - y) * (x - y)
    return math.sqrt(s)


def kmeans(X, init):
    k, w = len(init), len(X[0])
    cent = [list(X[i]) for i in init]
    prev = [0] * len(X)
    for _ in range(300):
        cur = []
        for row in X:
            best, bd = 0, math.inf
            for c in range(k):
                d = dist(row, cent[c])
                if d < bd:
                    best, bd = c, d
            cur.append(best)
        if cur == prev:
            break
        for c in range(k):
            members = [X[r] for r in range(len(X)) if cur[r] == c]
            if members:
                sums = [0.0] * w
                for m in members:
                    for j in range(w):
                        sums[j] += m[j]
                cent[c] = [s / len(members) for s in sums]
        prev = cur
    return cur, cent


def cluster_columns(X, k, labels, cent):
    N, w = len(X), len(X[0])
    L = max(labels) + 1
    cnt = [labels.count(h) for h in range(L)]
    ssum = 0.0
    for r in range(N):
        dsum = [0.0] * L
        for s in range(N):
            if s != r:
                dsum[labels[s]] += dist(X[r], X[s])
        g = labels[r]
        a = dsum[g] / (cnt[g] - 1) if cnt[g] > 1 else 0.0
        b = math.inf
        for h in range(L):
            if h != g and cnt[h] and dsum[h] / cnt[h] < b:
                b = dsum[h] / cnt[h]
        top = b if math.isnan(a) else (b if b > a else a)
        ssum += (b - a) / top if top != 0 else 0.0
    size = [float(labels.count(c)) for c in range(k)]
    total = sum(size)
    ent = 0.0 if total <= 0 else -sum((s / total) * math.log(s / total) for s in size if s)
    d, pairs = [0.0] * L, [0] * L
    for r in range(N):
        for s in range(r + 1, N):
            if labels[r] == labels[s]:
                d[labels[r]] += dist(X[r], X[s]); pairs[labels[r]] += 1
    d = [d[h] / pairs[h] if cnt[h] >= 2 else 0.0 for h in range(L)]
    dt = sum(d)
    de = 0.0 if dt <= 0 else -sum((v / dt) * math.log(v / dt) for v in d if v > 0)
    dmax, dmin = -math.inf, math.inf
    for v in d:
        if v > dmax:
            dmax = v
        if v < dmin:
            dmin = v
    vals = []
    for i in range(k):
        for j in range(i + 1, k):
            x, y = cent[i], cent[j]
            sx, sy = sum(x), sum(y)
            sxx, syy = sum(t * t for t in x), sum(t * t for t in y)
            sxy = sum(a * b for a, b in zip(x, y))
            num = w * sxy - sx * sy
            den = math.sqrt((w * sxx - sx * sx) * (w * syy - sy * sy))
            if den > 1e-12:
                vals.append(num / den)
    c8 = sum(vals) / len(vals) if k >= 2 and vals else math.nan
    return [ssum / N, ent, max(size, default=0.0), de, dmax, dmin, c8]


def reference_window(win, k):
    X = [[win[p] for p in perm] for perm in swap_order(len(win))]
    gen = index_draws(len(X))
    init = [next(gen) for _ in range(k)]
    labels, cent = kmeans(X, init)
    return cluster_columns(X, k, labels, cent)


def same(a, b):
    return all((math.isnan(x) and math.isnan(y)) or x == y for x, y in zip(a, b)) and len(a) == len(b)


# --- tests ----------------------------------------------------------------------------------------

def test_chacha_block_rfc8439_vector():
    state = [0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
             0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c, 0x00000001, 0x09000000, 0x4a000000, 0x00000000]
    want = [0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
            0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9, 0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2]
    assert zt.perm_chacha_block(state, 20) == want
    assert zt.perm_chacha_block(state, 12) == block(state, 12)


@pytest.mark.parametrize("n", [1, 6, 120, 5040, 2**63 + 5])
def test_keyed_draws_match_transliteration(n):
    u, idx = zt.perm_draws(20, n)  # 20 draws cross a block boundary
    g = draws()
    assert u == [next(g) for _ in range(20)]
    gi = index_draws(n)
    assert idx == [next(gi) for _ in range(20)] and all(i < n for i in idx)


def test_swap_order():
    assert swap_order(3) == [(0, 1, 2), (0, 2, 1), (1, 0, 2), (1, 2, 0), (2, 1, 0), (2, 0, 1)]


def test_shape_names_and_nan_rows():
    x = np.random.default_rng(0).normal(size=12)
    m, names = f(x)
    assert m.shape == (8, 9) and names == NAMES
    assert np.isnan(m[:4]).all() and not np.isnan(m[4:, [0, 1, 3, 4]]).any()
    assert f(x, None, None)[0].tobytes() == m.tobytes()
    assert f(x[:5])[0].shape == (1, 9) and np.isnan(f(x[:5])[0]).all()
    y = x.copy()
    y[6:11] = [1, 1, 2, 2, 2]  # two distinct values
    assert np.isnan(f(y)[0][6]).all()
    for w in (0, 1, 2):
        r = f(x, w)[0]
        assert r.shape == (len(x) - w + 1, 9) and np.isnan(r).all()


@pytest.mark.parametrize("n,w,msg", [(4, 5, "序列长度不能小于窗口大小"), (20, 8, "窗口大小不能大于7"),
                                     (3, 8, "序列长度不能小于窗口大小")])
def test_refusals(n, w, msg):
    with pytest.raises(ValueError, match=f"^{msg}$"):
        f(np.arange(float(n)), w)


def test_conversion_errors():
    with pytest.raises(TypeError, match="^argument 'sequence': "):
        f([1.0, 2.0, 3.0])
    with pytest.raises(OverflowError):
        f(np.arange(10.0), -1)


def test_moments_match_scipy():
    x = np.random.default_rng(1).normal(size=9)
    m, _ = f(x)
    perms = swap_order(5)
    for i in range(4, len(m)):
        win = x[i:i + 5]
        R = np.corrcoef(np.array([[win[p] for p in perm] for perm in perms]))
        off = R[~np.eye(len(R), dtype=bool)]
        assert m[i, 0] == pytest.approx(scipy.stats.skew(off, bias=True), abs=1e-12)
        assert m[i, 1] == pytest.approx(scipy.stats.kurtosis(off, bias=True), abs=1e-12)


@pytest.mark.parametrize("w,k", [(4, 3), (5, 3), (5, 1), (5, 0), (5, 7), (3, 2)])
def test_cluster_columns_match_transliteration(w, k):
    x = np.round(np.random.default_rng(w * 10 + k).normal(size=w + 5), 3)
    m, _ = f(x, w, k)
    for i in range(4, len(m)):
        assert same(list(m[i, 2:]), reference_window(list(x[i:i + w]), k)), i
        if not math.isnan(m[i, 2]):
            assert -1.0 <= m[i, 2] <= 1.0


def test_kmeans_from_given_rows_matches_transliteration():
    g = np.random.default_rng(7)
    X = [list(r) for r in np.round(g.normal(size=(40, 3)), 1)]  # ties between distances
    for init in ([0, 0, 5], [3, 17, 29, 8], [11]):
        labels, cent, cols = zt.perm_kmeans(X, init, len(init))
        ref_l, ref_c = kmeans(X, init)
        assert labels == ref_l and cent == [v for c in ref_c for v in c]
        assert same(cols, cluster_columns(X, len(init), ref_l, ref_c))


def test_nan_rows_join_cluster_zero_and_make_the_distance_total_nan():
    X = [[0.0, 0.0], [0.1, 0.0], [5.0, 5.0], [5.0, 5.2], [math.nan, 1.0], [2.0, math.nan]]
    labels, cent, cols = zt.perm_kmeans(X, [0, 2], 2)
    assert labels == [1, 1, 1, 1, 0, 0]  # the NaN rows turn centre 0 into NaN after one pass
    ref_l, ref_c = kmeans(X, [0, 2])
    assert labels == ref_l and same(cent, [v for c in ref_c for v in c])
    assert same(cols, cluster_columns(X, 2, ref_l, ref_c))
    assert math.isnan(cols[3])  # the entropy over a NaN total
    d1 = np.mean([dist(X[a], X[b]) for a in range(4) for b in range(a + 1, 4)])
    assert cols[4] == cols[5] == pytest.approx(d1, rel=1e-15)  # the NaN mean of cluster 0 is passed over


def test_one_and_zero_clusters():
    x = np.random.default_rng(3).normal(size=10)
    for k in (1, 0):
        m, _ = f(x, 5, k)
        r = m[5]
        X = [[x[5 + p] for p in perm] for perm in swap_order(5)]
        mean_pair = np.mean([dist(X[a], X[b]) for a in range(120) for b in range(a + 1, 120)])
        assert math.isnan(r[2]) and math.isnan(r[8]) and r[5] == 0.0
        assert r[3] == 0.0 and r[4] == (120.0 if k == 1 else 0.0)
        assert r[6] == r[7] == pytest.approx(mean_pair, rel=1e-12)


def test_reproducible_and_equal_windows():
    x = np.random.default_rng(4).normal(size=30)
    x[20:25] = x[5:10]
    a, _ = f(x)
    b, _ = f(x[::-1].copy()[::-1])  # a strided view reads the same values
    assert a.tobytes() == b.tobytes()
    assert a[5].tobytes() == a[20].tobytes()


@pytest.mark.parametrize("win", [[1.0, math.nan, 2.0, 3.0, 2.0], [math.inf, -math.inf, 1.0, 2.0, 3.0],
                                 [math.inf, 1.0, 1.0, 2.0, -math.inf], [0.0, -0.0, 1.0, 2.0, 2.0]])
def test_non_finite_windows_follow_the_nan_rules(win):
    """NaN distances never win an assignment nor a minimum and are passed over by the maximum;
    a NaN total of the within-cluster distances is not <= 0."""
    x = np.array([0.5, 1.5, -2.0, 3.0] + win)
    m, _ = f(x)
    assert same(list(m[4, 2:]), reference_window(win, 3))
    if any(math.isnan(v) for v in win):
        assert np.isnan(m[4, [0, 1, 2, 8]]).all()
        assert list(m[4, 3:8]) == [0.0, 120.0, 0.0, -math.inf, math.inf]


@pytest.mark.parametrize("win", [[math.nan, math.nan, 1.0, 1.0, 1.0], [0.0, -0.0, 1.0, 1.0, 0.0],
                                 [math.nan, 1.0, math.nan, 1.0, 1.0]])
def test_two_distinct_values_with_nan_and_signed_zero(win):
    x = np.array([0.5, 1.5, -2.0, 3.0] + win)
    assert np.isnan(f(x)[0][4]).all()


def test_baseline_and_avx2_builds_agree_bit_for_bit():
    g = np.random.default_rng(11)
    cases = [(list(np.round(g.normal(size=w), r)), k) for w, r, k in
             [(3, 1, 2), (4, 1, 3), (5, 2, 3), (5, 1, 4), (5, 3, 1), (6, 1, 3), (6, 3, 5)]]
    cases.append(([1.0, math.nan, 2.0, 3.0, 2.0], 3))
    try:
        rows = [[zt.perm_window_row(win, k) for win, k in cases] for flag in (False, True)
                if zt.perm_force_baseline(flag) is None]
    finally:
        zt.perm_force_baseline(False)
    assert all(len(set(win)) >= 3 for win, _ in cases)
    for (win, k), a, b in zip(cases, *rows):
        x = np.array([0.0, 1.0, 2.0, 3.0] + win)
        z = f(x, len(win), k)[0][4]
        assert np.array(a).tobytes() == np.array(b).tobytes() == z.tobytes(), (win, k)
