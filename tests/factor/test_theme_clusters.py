"""Daily theme cluster factors against a plain-Python reference of the whole pipeline."""
import math

import numpy as np
import pytest

import zembra

MAXF = 1.7976931348623157e308
NAN = float("nan")


# ----------------------------------------------------------------------------- reference
class Lcg:
    def __init__(self, seed):
        self.s = seed

    def next(self):
        self.s = (self.s * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        return (self.s >> 33) * 2.0**-31


def zscore(x):
    n, m = len(x), len(x[0]) if x else 0
    z = [[NAN] * m for _ in range(n)]
    for j in range(m):
        vals = [x[i][j] for i in range(n) if math.isfinite(x[i][j])]
        if not vals:
            continue
        s = 0.0
        for v in vals:
            s += v
        mean = s / len(vals)
        ss = 0.0
        for v in vals:
            ss += (v - mean) * (v - mean)
        div = max(math.sqrt(ss / len(vals)), 1e-15)
        for i in range(n):
            if math.isfinite(x[i][j]):
                z[i][j] = (x[i][j] - mean) / div
    return z


def sqd(a, b):
    s = 0.0
    for x, y in zip(a, b):
        s += (x - y) * (x - y)
    return s


def seed_pp(z, K, seed):
    g = Lcg(seed)
    m = len(z)
    chosen = [int(m * g.next()) % m]
    w = [MAXF] * m
    for _ in range(1, K):
        last = z[chosen[-1]]
        for p in range(m):
            e = sqd(z[p], last)
            if e < w[p] or math.isnan(w[p]):
                w[p] = e
        total = 0.0
        for v in w:
            total += v
        pick = 0
        if not total < 1e-15:
            t = g.next() * total
            run = 0.0
            for p in range(m):
                run += w[p]
                if run >= t:
                    pick = p
                    break
        chosen.append(pick)
    return [list(z[c]) for c in chosen]


def lloyd(z, cen):
    m, d, K = len(z), len(z[0]), len(cen)
    lab = [0] * m
    for _ in range(300):
        changed = False
        for p in range(m):
            best, b = MAXF, 0
            for c in range(K):
                e = sqd(z[p], cen[c])
                if e < best:
                    best, b = e, c
            if b != lab[p]:
                lab[p], changed = b, True
        cen = [[0.0] * d for _ in range(K)]
        cnt = [0] * K
        for p in range(m):
            for j in range(d):
                cen[lab[p]][j] += z[p][j]
            cnt[lab[p]] += 1
        for c in range(K):
            if cnt[c]:
                cen[c] = [v / cnt[c] for v in cen[c]]
        if not changed:
            break
    inertia = 0.0
    for p in range(m):
        inertia += sqd(z[p], cen[lab[p]])
    return lab, cen, inertia


def cluster_day(x, k):
    n, d = len(x), len(x[0])
    valid = [i for i in range(n) if all(math.isfinite(v) for v in x[i])]
    labels = [-1] * n
    if not valid:
        return dict(labels=labels, centres=[[0.0] * d], K=0, valid=valid, feats=[])
    K = max(min(k, len(valid)), 1)
    feats = [list(x[i]) for i in valid]
    z = zscore(feats)
    best, bl, bc = MAXF, [0] * len(valid), [[0.0] * d for _ in range(K)]
    for r in range(10):
        lab, cen, inert = lloyd(z, seed_pp(z, K, 42 + 1000 * r))
        if inert < best:
            best, bl, bc = inert, lab, cen
    for p, i in enumerate(valid):
        labels[i] = bl[p]
    return dict(labels=labels, centres=bc, K=K, valid=valid, feats=feats)


def dist_matrix(A, B, metric):
    if metric == "cosine":
        D = [[1.0] * len(B) for _ in A]
        for i, a in enumerate(A):
            for j, b in enumerate(B):
                dot = aa = bb = 0.0
                for x, y in zip(a, b):
                    dot += x * y
                    aa += x * x
                    bb += y * y
                s = math.sqrt(aa * bb)
                if not s < 1e-15:
                    D[i][j] = 1.0 - dot / s
        return D
    if metric == "mahalanobis":
        rows = [np.asarray(r) for r in list(A) + list(B)]
        C = np.cov(np.array(rows).T, ddof=1 if len(rows) > 1 else 0) if len(rows) > 1 else np.zeros((len(A[0]),) * 2)
        C = C + 1e-6 * np.eye(C.shape[0])
        inv = np.linalg.inv(C)
        return [[math.sqrt(max(float((np.asarray(a) - b) @ inv @ (np.asarray(a) - b)), 0.0)) for b in B] for a in A]
    return [[math.sqrt(sqd(a, b)) for b in B] for a in A]


def hungarian(D, p, q):
    from scipy.optimize import linear_sum_assignment

    n = max(p, q)
    a = np.zeros((n, n))
    a[:p, :q] = np.asarray(D).reshape(p, q)
    r, c = linear_sum_assignment(a)
    return [(i, j) for i, j in zip(r, c) if i < p and j < q]


def align(today, yday, method, metric, thr, n):
    K = today["K"]
    m = [0] * K
    if method == "overlap":
        taken = set()
        for c in range(K):
            S = {i for i in range(n) if today["labels"][i] == c}
            best, bp = -1.0, None
            for p in range(K):
                if p in taken:
                    continue
                Sp = {i for i in range(n) if yday["labels"][i] == p}
                J = len(S & Sp) / (len(S | Sp) + 1e-10)
                if J > best:
                    best, bp = J, p
            m[c] = bp
            taken.add(bp)
        return m
    D = dist_matrix(today["centres"], yday["centres"], metric)
    for r, c in hungarian(D, len(today["centres"]), len(yday["centres"])):
        if r < K:
            m[r] = c
    if thr > 0 and K >= 1:
        C = np.asarray(today["centres"])
        spread = float(np.sum(C.std(axis=0)))
        scale = thr * ((1.0 / C.shape[1]) * spread)
        nxt = max(m) + 1
        for r in range(K):
            dmin = min([v for v in D[r] if not math.isnan(v)], default=MAXF)
            if dmin > scale:
                m[r] = nxt
                nxt += 1
    return m


def reference(features, micro, k, method, metric, thr, lookback):
    T, n = len(features), features[0].shape[0]
    fl = [f.tolist() for f in features]
    days = [cluster_day(f, k) for f in fl]
    A = [[-1] * T for _ in range(n)]
    for i in range(n):
        A[i][0] = days[0]["labels"][i]
    for t in range(1, T):
        m = align(days[t], days[t - 1], method, metric, thr, n)
        for i in range(n):
            r = days[t]["labels"][i]
            A[i][t] = m[r] if 0 <= r < days[t]["K"] else -1
    Kp = [max([A[i][t] for i in range(n)] + [-1]) + 1 or 1 for t in range(T)]
    st = []
    for t in range(T):
        K = Kp[t]
        N, R, V, B = [0.0] * K, [0.0] * K, [0.0] * K, [0.0] * K
        for i, row in zip(days[t]["valid"], days[t]["feats"]):
            g = A[i][t]
            if g < 0 or g >= K:
                continue
            N[g] += 1
            if math.isfinite(row[0]):
                R[g] += row[0]
            if math.isfinite(row[2]):
                V[g] += row[2]
            if math.isfinite(row[3]):
                B[g] += row[3]
        for g in range(K):
            if N[g]:
                R[g] /= N[g]
                B[g] /= N[g]
        st.append((N, R, V, B))
    known = lambda g, t: 0 <= g < Kp[t]
    L, P = T - 1, T - 2
    s = max(T - lookback, 0)
    mm = min(lookback, T - 1)
    nm = micro[0].shape[1] if micro else 0
    out = np.full((n, 16 + 2 * nm), NAN)
    Z = zscore(fl[L])
    for i in range(n):
        pairs = [(d - s, st[d][1][A[i][d]]) for d in range(s, T) if known(A[i][d], d)]
        if pairs:
            sy = 0.0
            for _, y in pairs:
                sy += y
            out[i, 0] = sy / len(pairs)
        if len(pairs) >= 2:
            sx = sxy = sxx = 0.0
            for x, y in pairs:
                sx += x
                sxy += x * y
                sxx += x * x
            nn = len(pairs)
            den = nn * sxx - sx * sx
            out[i, 2] = NAN if abs(den) < 1e-15 else (nn * sxy - sx * sy) / den
        if T >= 2 and P >= s and known(A[i][P], P):
            out[i, 1] = st[P][1][A[i][P]]
        g = A[i][L]
        if known(g, L):
            out[i, 3:7] = [st[L][0][g], st[L][2][g], st[L][1][g], st[L][3][g]]
            a = [st[d][2][g] for d in range(L - mm, L) if g < Kp[d]]
            am = 0.0
            for v in a:
                am += v
            am = am / len(a) if a else 0.0
            out[i, 12] = st[L][2][g] / (am + 1e-10) if a else 1.0
            out[i, 13] = 0.0
            if len(a) >= 3:
                num = den = 0.0
                for j in range(len(a) - 1):
                    num += (a[j] - am) * (a[j + 1] - am)
                for v in a:
                    den += (v - am) * (v - am)
                out[i, 13] = 0.0 if abs(den) < 1e-15 else num / den
            out[i, 14] = (st[L][0][g] - st[P][0][g]) / (st[P][0][g] + 1e-10) if T >= 2 and g < Kp[P] else 0.0
            out[i, 15] = st[L][0][g] / 4000.0
        if 0 <= g < min(Kp[L], days[L]["K"]) and all(math.isfinite(v) for v in Z[i]):
            out[i, 8] = math.sqrt(sqd(Z[i], days[L]["centres"][g]))
        if T >= 2 and A[i][L] != -1 and A[i][P] != -1:
            c, p = A[i][L], A[i][P]
            if c == p:
                out[i, 9:11] = 0.0
            elif c < Kp[L] and p < Kp[P]:
                out[i, 9] = st[L][1][c] - st[P][1][p]
                out[i, 10] = st[L][2][c] - st[P][2][p]
        labs = [A[i][d] for d in range(s, T) if A[i][d] != -1]
        if labs:
            e = 0.0
            for h in sorted(set(labs)):
                q = labs.count(h) / len(labs)
                e += q * math.log(q + 1e-10)
            out[i, 11] = -e
    for g in range(Kp[L]):
        mem = [i for i in range(n) if A[i][L] == g]
        if len(mem) == 1:
            out[mem[0], 7] = 0.5
        elif len(mem) >= 2:
            fin = sorted([i for i in mem if math.isfinite(fl[L][i][0])], key=lambda i: fl[L][i][0])
            for q, i in enumerate(fin):
                out[i, 7] = 0.0 if len(fin) == 1 else q / (len(fin) - 1)
    for j in range(nm):
        x = micro[L][:, j]
        xp = micro[P][:, j] if T >= 2 else None

        def gmean(vals):
            vals = [v for v in vals if math.isfinite(v)]
            if not vals:
                return NAN
            s_ = 0.0
            for v in vals:
                s_ += v
            return s_ / len(vals)

        ML = [gmean([x[i] for i in range(n) if A[i][L] == g]) for g in range(Kp[L])]
        MP = [gmean([xp[i] for i in range(n) if A[i][P] == g]) if xp is not None else NAN for g in range(Kp[L])]
        for i in range(n):
            g = A[i][L]
            if g == -1 or not (math.isfinite(x[i]) and math.isfinite(ML[g])):
                continue
            out[i, 16 + 2 * j] = x[i] - ML[g]
            h = A[i][P] if T >= 2 else -1
            if xp is not None and h != -1 and h < Kp[L] and math.isfinite(xp[i]) and math.isfinite(MP[h]):
                out[i, 17 + 2 * j] = (x[i] - ML[g]) - (xp[i] - MP[h])
    return out


# ----------------------------------------------------------------------------- fixtures
def make_days(T=4, n=40, d=12, seed=0, nan_rows=True):
    r = np.random.default_rng(seed)
    base = r.normal(size=(n, d))
    days = []
    for t in range(T):
        f = base + 0.3 * r.normal(size=(n, d))
        if nan_rows:
            f[(3 * t) % n, t % d] = np.nan
        days.append(f)
    return days


def same(a, b):
    return np.array_equal(np.isnan(a), np.isnan(b)) and np.allclose(np.nan_to_num(a), np.nan_to_num(b), rtol=1e-9, atol=1e-12)


# ----------------------------------------------------------------------------- tests
def test_lcg_first_draws():
    g = Lcg(42)
    assert g.next() == 0.5682303262874484
    assert g.next() == 0.22546342853456736
    assert int(10 * 0.5682303262874484) % 10 == 5


@pytest.mark.parametrize(
    "method,metric,thr,lookback",
    [
        ("hungarian", "euclidean", -1.0, 3),
        ("hungarian", "cosine", 0.0, 5),
        ("hungarian", "mahalanobis", -1.0, 2),
        ("hungarian", "euclidean", 0.5, 4),
        ("overlap", "cosine", 0.5, 4),
        ("Overlap", "", -1.0, 1),
        ("", "Cosine", -1.0, 0),
    ],
)
def test_matches_reference(method, metric, thr, lookback):
    days = make_days()
    r = np.random.default_rng(1)
    micro = [r.normal(size=(40, 3)) for _ in days]
    micro[-1][2, 1] = np.nan
    got = zembra.theme_cluster_factors(days, micro, 4, method, metric, thr, lookback)
    want = reference(days, micro, 4, method, metric, thr, lookback)
    assert got.shape == (40, 22)
    assert same(got, want)


def test_fallback_names_equal_defaults():
    days = make_days(T=3)
    base = zembra.theme_cluster_factors(days, [], 4, "hungarian", "euclidean", -1.0, 3)
    for m, dm in [("Overlap", "euclidean"), ("", "euclidean"), ("hungarian", ""), ("hungarian", "Cosine")]:
        assert np.array_equal(zembra.theme_cluster_factors(days, [], 4, m, dm, -1.0, 3), base, equal_nan=True)
    ov = zembra.theme_cluster_factors(days, [], 4, "overlap", "euclidean", -1.0, 3)
    for dm, thr in [("cosine", 0.5), ("mahalanobis", 2.0)]:
        assert np.array_equal(zembra.theme_cluster_factors(days, [], 4, "overlap", dm, thr, 3), ov, equal_nan=True)


def test_fresh_labels_and_overlap_permutation():
    # Three tight groups that move far away on day 1: a tiny threshold gives every cluster a fresh label.
    r = np.random.default_rng(5)
    centres = np.array([[0.0] * 12, [10.0] * 12, [-10.0] + [10.0] * 11])
    day0 = np.repeat(centres, 5, axis=0) + 0.01 * r.normal(size=(15, 12))
    day1 = day0.copy()
    day1[:, 4:] = -day1[:, 4:]
    got = zembra.theme_cluster_factors([day0, day1], [], 3, "hungarian", "euclidean", 1e-9, 2)
    want = reference([day0, day1], [], 3, "hungarian", "euclidean", 1e-9, 2)
    assert same(got, want)
    ov = zembra.theme_cluster_factors([day0, day1], [], 3, "overlap", "euclidean", 1e-9, 2)
    assert set(np.unique(ov[:, 3])) <= {5.0}  # every theme keeps its five members


def test_one_day_and_lookback_edges():
    days = make_days(T=1)
    a = zembra.theme_cluster_factors(days, [np.ones((40, 2))], 4, "hungarian", "euclidean", -1.0, 5)
    lab = ~np.isnan(a[:, 3])
    assert np.isnan(a[:, [1, 2, 9, 10]]).all()
    assert (a[lab, 12] == 1.0).all() and (a[lab, 13] == 0).all() and (a[lab, 14] == 0).all()
    assert np.isnan(a[:, 17::2]).all()
    days = make_days(T=4)
    z = zembra.theme_cluster_factors(days, [], 4, "hungarian", "euclidean", -1.0, 0)
    assert np.isnan(z[:, [0, 1, 2, 11]]).all()
    lab = ~np.isnan(z[:, 3])
    assert (z[lab, 12] == 1.0).all() and (z[lab, 13] == 0).all()
    one = zembra.theme_cluster_factors(days, [], 4, "hungarian", "euclidean", -1.0, 1)
    assert np.isnan(one[:, 1]).all()
    has = ~np.isnan(one[:, 3])
    assert np.isnan(one[~has, 11]).all()
    assert np.allclose(one[has, 11], -math.log(1 + 1e-10), rtol=0, atol=1e-24)


def test_excluded_stock_single_member_equal_returns():
    days = make_days(T=3, nan_rows=False)
    days[-1][7, 5] = np.nan
    a = zembra.theme_cluster_factors(days, [np.ones((40, 1))] * 3, 4, "hungarian", "euclidean", -1.0, 3)
    assert np.isnan(a[7, [3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15, 16]]).all()
    assert not np.isnan(a[7, 0]) and not np.isnan(a[7, 11])
    # a lone outlier forms a theme of one (rank 0.5); two identical rows rank 0 and 1 in stock order
    r = np.random.default_rng(3)
    d = np.vstack([0.1 * r.normal(size=(3, 12)), np.full((1, 12), 50.0), np.full((2, 12), -50.0)])
    a = zembra.theme_cluster_factors([d], [], 3, "hungarian", "euclidean", -1.0, 1)
    assert a[3, 3] == 1.0 and a[3, 7] == 0.5
    assert a[4, 3] == 2.0 and a[4, 7] == 0.0 and a[5, 7] == 1.0


def test_unchanged_themes_give_zero_switch():
    days = make_days(T=1)
    a = zembra.theme_cluster_factors(days * 3, [], 4, "hungarian", "euclidean", -1.0, 3)
    assert (a[~np.isnan(a[:, 3]), 9:11] == 0.0).all()
    assert np.allclose(a[~np.isnan(a[:, 3]), 11], -math.log(1 + 1e-10), rtol=0, atol=1e-24)


def test_identical_rows_single_cluster_and_k_zero():
    same_rows = [np.tile(np.arange(12.0), (10, 1))]
    a = zembra.theme_cluster_factors(same_rows, [], 3, "hungarian", "euclidean", -1.0, 1)
    assert (a[:, 3] == 10).all() and (a[:, 8] == 0).all()
    days = make_days(T=3)
    k0 = zembra.theme_cluster_factors(days, [], 0, "hungarian", "cosine", 0.5, 3)
    k1 = zembra.theme_cluster_factors(days, [], 1, "hungarian", "cosine", 0.5, 3)
    assert np.array_equal(k0, k1, equal_nan=True)
    big = zembra.theme_cluster_factors(days, [], 1000, "hungarian", "euclidean", -1.0, 3)
    assert same(big, reference(days, [], 1000, "hungarian", "euclidean", -1.0, 3))


def test_all_nan_day_leaves_other_days():
    days = make_days(T=3)
    days[1][:, 0] = np.nan
    for method in ["hungarian", "overlap"]:
        got = zembra.theme_cluster_factors(days, [], 4, method, "mahalanobis", 0.3, 3)
        assert same(got, reference(days, [], 4, method, "mahalanobis", 0.3, 3))
    last = [days[0], np.full((40, 12), np.nan)]
    a = zembra.theme_cluster_factors(last, [np.ones((40, 2))] * 2, 4, "hungarian", "euclidean", 1.0, 2)
    assert np.isnan(a[:, 3:11]).all() and np.isnan(a[:, 12:]).all()
    assert np.isnan(a[:, 2]).all() and (~np.isnan(a[:, [0, 11]])).sum() >= 2 * 39


def test_bitwise_repeatable():
    days = make_days(T=5, n=120)
    a = zembra.theme_cluster_factors(days, [], 6, "hungarian", "cosine", 0.4, 4)
    b = zembra.theme_cluster_factors(days, [], 6, "hungarian", "cosine", 0.4, 4)
    assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize(
    "features,micro,msg",
    [
        ([], [], "features_list不能为空"),
        ([np.zeros((5, 12)), np.zeros((4, 12))], [], "股票数不一致: 5 vs 4"),
        ([np.zeros((5, 12)), np.zeros((5, 11))], [], None),
        ([np.zeros((5, 3))], [], None),
        ([np.zeros((5, 12))] * 2, [np.zeros((5, 2))], None),
        ([np.zeros((5, 12))] * 2, [np.zeros((5, 2)), np.zeros((4, 2))], None),
        ([np.zeros((5, 12))] * 2, [np.zeros((5, 2)), np.zeros((5, 1))], None),
    ],
)
def test_bad_shapes_raise(features, micro, msg):
    with pytest.raises(ValueError) as e:
        zembra.theme_cluster_factors(features, micro, 3, "hungarian", "euclidean", -1.0, 2)
    if msg:
        assert str(e.value) == msg


def test_argument_errors():
    d = [np.zeros((5, 12))]
    with pytest.raises(OverflowError):
        zembra.theme_cluster_factors(d, [], -1, "hungarian", "euclidean", -1.0, 2)
    with pytest.raises(OverflowError):
        zembra.theme_cluster_factors(d, [], 1, "hungarian", "euclidean", -1.0, -2)
    with pytest.raises(TypeError, match="features_list"):
        zembra.theme_cluster_factors([np.zeros(5)], [], 1, "hungarian", "euclidean", -1.0, 2)
    with pytest.raises(TypeError):
        zembra.theme_cluster_factors(d, [], 1, "hungarian", "euclidean", -1.0)
    # strided input reads the same values
    big = make_days(T=2, n=40)
    s = [np.asfortranarray(x) for x in big]
    assert np.array_equal(
        zembra.theme_cluster_factors(s, [], 3, "hungarian", "euclidean", -1.0, 2),
        zembra.theme_cluster_factors(big, [], 3, "hungarian", "euclidean", -1.0, 2),
        equal_nan=True,
    )


# ----------------------------------------------------------------------------- primitives
zt = pytest.importorskip("_zembra_testing")


def lane_sq(a, b, lane4):
    t, total, d = 0, 0.0, len(a)
    if lane4 and d >= 4:
        while t + 4 <= d:
            s = [(a[t + l] - b[t + l]) * (a[t + l] - b[t + l]) for l in range(4)]
            total += ((s[0] + s[1]) + s[2]) + s[3]
            t += 4
    while t < d:
        total += (a[t] - b[t]) * (a[t] - b[t])
        t += 1
    return math.sqrt(total)


@pytest.mark.parametrize("d", [3, 4, 7, 12])
@pytest.mark.parametrize("lane4", [False, True])
def test_euclidean_summation_order(d, lane4):
    r = np.random.default_rng(d)
    A, B = r.normal(size=(4, d)) * 1e3, r.normal(size=(3, d))
    got = zt.theme_centre_distances(A, B, "euclidean", lane4, False)
    want = [[lane_sq(list(a), list(b), lane4) for b in B] for a in A]
    assert got.tolist() == want
    assert np.array_equal(zt.theme_centre_distances(A, B, "Cosine", lane4, False), got)


def test_cosine_and_mahalanobis():
    A = np.array([[1.0, 2.0, 0.0, 1.0], [0.0, 0.0, 0.0, 0.0]])
    B = np.array([[2.0, 1.0, 1.0, 0.0], [1.0, 2.0, 0.0, 1.0]])
    c = zt.theme_centre_distances(A, B, "cosine", False, False)
    assert c[1].tolist() == [1.0, 1.0]
    assert c[0, 1] == pytest.approx(0.0, abs=1e-15)
    assert c[0, 0] == pytest.approx(1 - A[0] @ B[0] / np.linalg.norm(A[0]) / np.linalg.norm(B[0]), rel=1e-14)
    m = zt.theme_centre_distances(A, B, "mahalanobis", False, False)
    S = np.cov(np.vstack([A, B]).T) + 1e-6 * np.eye(4)
    inv = np.linalg.inv(S)
    want = [[math.sqrt(max((a - b) @ inv @ (a - b), 0)) for b in B] for a in A]
    assert np.allclose(m, want, rtol=1e-8)
    assert m[0, 1] == 0.0
    one = zt.theme_centre_distances(A[:1], np.zeros((0, 4)), "mahalanobis", False, False)
    assert one.shape == (1, 0)


def test_fresh_label_map_from_matched():
    # Hungarian maps [2, 0, 1]; clusters 0 and 2 lie beyond the threshold and become 3 and 4.
    tc = np.array([[100.0, 0, 0, 0], [0, 1, 0, 0], [0, 0, -100, 0]])
    yc = np.array([[0.0, 1, 0, 0], [0, 0, -50, 0], [50, 0, 0, 0]])
    lab = np.array([0, 1, 2, 0, 1, 2], dtype=np.int64)
    for batch in (False, True):
        assert zt.theme_label_map(lab, tc, lab, yc, "hungarian", "euclidean", -1.0, batch).tolist() == [2, 0, 1]
        assert zt.theme_label_map(lab, tc, lab, yc, "hungarian", "euclidean", 1.0, batch).tolist() == [3, 0, 4]
        assert zt.theme_label_map(lab, tc, lab, yc, "overlap", "euclidean", 1.0, batch).tolist() == [0, 1, 2]
    # three clusters today, two yesterday: the unpaired one gets 0
    m = zt.theme_label_map(lab, tc, np.array([0, 1, 1, 0, 1, 1]), yc[:2], "hungarian", "euclidean", 0.0, False)
    assert sorted(m.tolist()) == [0, 0, 1]
    # overlap with disjoint memberships still hands out the lowest free candidates in order
    m = zt.theme_label_map(lab, tc, np.full(6, -1, dtype=np.int64), yc, "overlap", "cosine", 5.0, False)
    assert m.tolist() == [0, 1, 2]


def test_cluster_day_primitives():
    r = np.random.default_rng(2)
    x = r.normal(size=(10, 12))
    lab, cen, K = zt.theme_cluster_one_day(x, 3, None)
    ref = cluster_day(x.tolist(), 3)
    assert lab.tolist() == ref["labels"] and K == 3
    assert np.allclose(cen, ref["centres"], rtol=1e-12, atol=1e-14)
    assert seed_pp(zscore(x.tolist()), 1, 42)[0] == zscore(x.tolist())[5]
    # a warm start of the wrong length is ignored; the right length adds an eleventh run
    assert np.array_equal(zt.theme_cluster_one_day(x, 3, np.zeros(5))[0], lab)
    wl, wc, _ = zt.theme_cluster_one_day(x, 3, cen.ravel().copy())
    assert np.allclose(((zscore(x.tolist()) - wc[wl]) ** 2).sum(), ((np.array(zscore(x.tolist())) - cen[lab]) ** 2).sum())
    same_lab, same_cen, K = zt.theme_cluster_one_day(np.tile(np.arange(12.0), (6, 1)), 3, None)
    assert (same_lab == 0).all() and (same_cen == 0).all() and K == 3
    e_lab, e_cen, K = zt.theme_cluster_one_day(np.full((4, 12), np.nan), 3, None)
    assert (e_lab == -1).all() and e_cen.shape == (1, 12) and (e_cen == 0).all() and K == 0
    assert zt.theme_cluster_one_day(x, 0, None)[2] == 1 and zt.theme_cluster_one_day(x, 99, None)[2] == 10


@pytest.mark.parametrize("metric", ["euclidean", "cosine", "mahalanobis"])
def test_overflowing_features_finish(metric):
    # z-scores overflow to NaN/inf, so centre distances are NaN: the alignment must still end
    r = np.random.default_rng(0)
    days = [r.normal(size=(30, 12)) * 1e308 for _ in range(3)]
    days[1][:, 3] = np.inf
    for method in ["hungarian", "overlap"]:
        assert zembra.theme_cluster_factors(days, [], 5, method, metric, 0.1, 3).shape == (30, 16)
