"""Large resting-order event features: level-anchored, price-anchored and indexed generations."""
import math

import numpy as np
import pytest

import zembra

V1 = zembra.compute_allo_microstructure_features
V1X = zembra.compute_allo_microstructure_features_tris_expanded
V2 = zembra.compute_allo_microstructure_features_tris_expanded_v2
V3 = zembra.compute_allo_microstructure_features_tris_expanded_v3

MODES = ["horizontal", "vertical", "both"]
SIDES = ["bid", "ask", "both"]
NAMES = [
    "M1_relative_prominence", "M3_flicker_frequency", "M7_queue_loitering_duration", "M8_frontrun_passive",
    "M9_frontrun_active", "M10_ally_retreat_rate", "M11a_attack_skewness_opponent",
    "M12a_peak_latency_ratio_opponent", "M13a_courage_acceleration_opponent", "M14a_rhythm_entropy_opponent",
    "M11b_attack_skewness_ally", "M12b_peak_latency_ratio_ally", "M13b_courage_acceleration_ally",
    "M14b_rhythm_entropy_ally", "M15_fox_tiger_index", "M16_shadow_projection_ratio",
    "M17_gravitational_redshift", "M19_shielding_thickness_ratio", "M20_oxygen_saturation",
    "M21_suffocation_integral", "M22_local_survivor_bias",
]
SEC = 10**9


# ---------------------------------------------------------------------------------------------
# Building the 46 arrays
# ---------------------------------------------------------------------------------------------

class Day:
    """Trades and a ten-level book as plain arrays; `args()` gives the 46 positional arrays."""

    def __init__(self, snap_t, bp, bv, ap, av, trades=()):
        self.st = np.asarray(snap_t, dtype=np.int64)
        self.bp, self.bv = np.asarray(bp, float).reshape(-1, 10), np.asarray(bv, float).reshape(-1, 10)
        self.ap, self.av = np.asarray(ap, float).reshape(-1, 10), np.asarray(av, float).reshape(-1, 10)
        tr = list(trades)
        self.tt = np.array([t[0] for t in tr], dtype=np.int64)
        self.tp = np.array([t[1] for t in tr], dtype=float)
        self.tv = np.array([t[2] for t in tr], dtype=float)
        self.tn = np.array([t[3] for t in tr], dtype=float)
        self.tf = np.array([t[4] for t in tr], dtype=np.int32)

    def args(self):
        cols = [self.tt, self.tp, self.tv, self.tn, self.tf, self.st]
        for m in (self.bp, self.bv, self.ap, self.av):
            cols += [np.ascontiguousarray(m[:, k]) for k in range(10)]
        return cols


def flat_book(n, big=None, dt=3):
    """n snapshots every `dt` s; bids 10.00 down to 9.91, asks 10.01 up to 10.10, all volumes 100.
    `big` maps (snapshot, side, level) to a volume."""
    bp = np.tile(np.round(10.00 - 0.01 * np.arange(10), 2), (n, 1))
    ap = np.tile(np.round(10.01 + 0.01 * np.arange(10), 2), (n, 1))
    bv = np.full((n, 10), 100.0)
    av = np.full((n, 10), 100.0)
    for (i, side, k), v in (big or {}).items():
        (bv if side == "bid" else av)[i, k] = v
    return np.arange(n, dtype=np.int64) * dt * SEC, bp, bv, ap, av


# ---------------------------------------------------------------------------------------------
# Independent reference: detection and features written out from the definitions
# ---------------------------------------------------------------------------------------------

def key(p):
    if math.isnan(p):
        return 0
    r = p * 10000.0
    return int(math.floor(r + 0.5)) if r >= 0 else -int(math.floor(-r + 0.5))


def ref_detect_v1(d, mode, side, k1=2.0, k2=5.0, w=100, decay=0.5):
    n = len(d.st)
    out = []
    if n < w + 1:
        return out
    sides = {"bid": [True], "ask": [False], "both": [True, False]}.get(side, [])
    slots = {}
    for i in range(w, n):
        for k in range(10):
            for b in [s for s in (True, False) if s in sides]:
                P, V = (d.bp, d.bv) if b else (d.ap, d.av)
                v, p = V[i, k], P[i, k]
                s = -0.0
                for j in range(10):
                    if j != k:
                        s += V[i, j]
                a = -0.0
                for q in range(i - w, i):
                    a += V[q, k]
                a = a / w if w else float("nan")
                h = v > k1 * s and s > 1e-9
                vt = v > k2 * a and a > 1e-9
                trig = h if mode == "horizontal" else vt if mode == "vertical" else (h or vt)
                sl = slots.get((b, k))
                if trig and sl is None:
                    slots[(b, k)] = [i, v, v, p]
                    continue
                if sl is None:
                    continue
                if v > sl[2]:
                    sl[2] = v
                present = any(not (abs(P[i, j] - sl[3]) > 1e-9) for j in range(10))
                sustained = not (sl[1] * decay > v)
                if not (present and sustained):
                    out.append(dict(start=sl[0], end=i, level=k, price=sl[3], peak=sl[2], bid=b))
                    del slots[(b, k)]
    for k in range(10):
        for b in (True, False):
            if (b, k) in slots and b in sides:
                sl = slots[(b, k)]
                out.append(dict(start=sl[0], end=n - 1, level=k, price=sl[3], peak=sl[2], bid=b))
    return out


def ref_detect_v2(d, k1=2.0, k2=5.0, w=100, decay=0.5):
    n = len(d.st)
    if n < w + 1:
        return []
    hist = {}
    for b in (True, False):
        P, V = (d.bp, d.bv) if b else (d.ap, d.av)
        for z in range(n):
            for i in range(10):
                if V[z, i] > 1e-9:
                    hist.setdefault((b, key(P[z, i])), []).append((z, V[z, i]))
    out = []
    for m in range(3):
        for s in range(3):
            act = {True: {}, False: {}}
            for z in range(w, n):
                for b in [x for x in (True, False) if (x and s in (0, 2)) or (not x and s in (1, 2))]:
                    P, V = (d.bp, d.bv) if b else (d.ap, d.av)
                    a = act[b]
                    for i in range(10):
                        kk, v = key(P[z, i]), V[z, i]
                        if kk in a:
                            e = a[kk]
                            if v > e[2]:
                                e[2] = v
                            if e[1] * decay > v:
                                out.append(dict(m=m, s=s, start=e[0], end=z, price=P[z, i], peak=e[2], bid=b))
                                del a[kk]
                            continue
                        S = -0.0
                        for j in range(10):
                            if j != i:
                                S += V[z, j]
                        H = S > 1e-9 and v > k1 * S
                        c, sv = 0, -0.0
                        for (q, vol) in hist.get((b, kk), []):
                            if q >= z:
                                break
                            if q >= z - w:
                                c += 1
                                sv += vol
                        Vt = c > 0 and sv / c > 1e-9 and v > k2 * (sv / c)
                        if (H if m == 0 else Vt if m == 1 else (H or Vt)):
                            a[kk] = [z, v, v]
                    gone = [kk for kk in a if not any(abs(P[z, j] - kk / 10000.0) < 1e-9 for j in range(10))]
                    for kk in gone:
                        e = a.pop(kk)
                        out.append(dict(m=m, s=s, start=e[0], end=z, price=kk / 10000.0, peak=e[2], bid=b))
            for b in (True, False):
                for kk, e in act[b].items():
                    out.append(dict(m=m, s=s, start=e[0], end=n - 1, price=kk / 10000.0, peak=e[2], bid=b))
    out.sort(key=lambda e: (e["m"], e["s"], e["start"], round_half_away(e["price"] * 10000.0)))
    return out


def round_half_away(x):
    return math.copysign(math.floor(abs(x) + 0.5), x)


def quartet(tr, ts, te):
    m = len(tr)
    if m == 0 or te - ts <= 0:
        return [0.0] * 4
    q = [0.0] * 4
    if m >= 3:
        x = [float(t[0] - ts) for t in tr]
        mu = -0.0
        for v in x:
            mu += v
        mu /= m
        s2 = s3 = -0.0
        for v in x:
            s2 += (v - mu) * (v - mu)
            s3 += (v - mu) * (v - mu) * (v - mu)
        m2, m3 = s2 / m, s3 / m
        q[0] = 0.0 if m2 < 1e-9 else m3 / math.pow(m2, 1.5)
    ct, cv = ts, 0.0
    for t in tr:
        if t[2] > cv:
            ct, cv = t[0], t[2]
    q[1] = float(ct - ts) / float(te - ts)
    if m >= 2:
        mp = mv = -0.0
        for j, t in enumerate(tr):
            mp += float(j)
            mv += t[2]
        mp /= m
        mv /= m
        sxy = sxx = syy = -0.0
        for j, t in enumerate(tr):
            dp, dv = j - mp, t[2] - mv
            sxy += dp * dv
            syy += dv * dv
            sxx += dp * dp
        q[2] = 0.0 if (syy < 1e-9 or sxx < 1e-9) else sxy / (math.sqrt(syy) * math.sqrt(sxx))
        g = [float(tr[j + 1][0] - tr[j][0]) for j in range(m - 1)]
        lo, hi = min(g), max(g)
        if not abs(hi - lo) < 1e-9:
            width = (hi - lo) / 10
            c = [0] * 10
            for v in g:
                c[min(9, max(0, math.floor((v - lo) / width)))] += 1
            s = 0.0
            for cb in c:
                if cb:
                    p = cb / (m - 1)
                    s += p * math.log(p)
            q[3] = -s
    return q


def ref_features(d, ev, gen):
    """gen: 1 level-anchored, 2 price-anchored, 3 indexed (by scans: the same on sorted times)."""
    st = d.st
    trades = list(zip(d.tt.tolist(), d.tp.tolist(), d.tv.tolist(), d.tn.tolist(), d.tf.tolist()))
    t0, t1 = int(st[ev["start"]]), int(st[ev["end"]])
    S = [j for j in range(len(st)) if t0 <= st[j] <= t1]
    if not S:
        return [0.0] * 21
    N, P, K, bid, k = len(S), ev["price"], ev["peak"], ev["bid"], ev.get("level", 0)
    SP, SV = (d.bp, d.bv) if bid else (d.ap, d.av)
    OV = d.av if bid else d.bv
    z0 = 0.0 if gen == 3 else -0.0
    D = float(t1 - t0) / 1e9
    T = [t for t in trades if t0 <= t[0] <= t1]
    ally = [t for t in T if t[4] == (66 if bid else 83)]
    opp = [t for t in T if t[4] == (83 if bid else 66)]
    row = [0.0] * 21

    def front(j):
        f = -0.0
        for lv in range(10):
            if gen == 1:
                if lv < k:
                    f += SV[j, lv]
            elif (SP[j, lv] > P + 1e-9) if bid else (SP[j, lv] < P - 1e-9):
                f += SV[j, lv]
        return f

    o = -0.0
    for j in S:
        t = -0.0
        for lv in range(5):
            t += OV[j, lv]
        o += t / 5.0
    row[0] = K / (o / N) if o / N > 1e-9 else 0.0
    if gen == 1:
        V = [SV[j, k] for j in S]
    else:
        V = []
        for j in S:
            for lv in range(10):
                if abs(SP[j, lv] - P) < 1e-9:
                    V.append(SV[j, lv])
                    break
    if len(V) >= 2:
        sm = -0.0
        for v in V:
            sm += v
        mean = sm / len(V)
        ss = -0.0
        for v in V:
            ss += (v - mean) * (v - mean)
        sd = math.sqrt(ss / (len(V) - 1))
        c = sum(1 for q in range(1, len(V)) if abs(V[q] - V[q - 1]) > 0.1 * mean)
        rate = c / D if D > 1e-9 else 0.0
        row[1] = rate if sd < 0.2 * mean else 0.5 * rate
    row[2] = D
    for j in S:
        if abs(SP[j, 0] - P) < 1e-9:
            row[2] = float(int(st[j]) - t0) / 1e9
            break
    A = z0
    for j in S:
        A += front(j)
    row[3] = row[17] = (A / N) / K if K > 1e-9 else 0.0
    s9 = z0
    for t in ally:
        s9 += t[2]
    row[4] = s9
    b0, b1 = -0.0, -0.0
    for lv in range(10):
        b0 += SV[ev["start"], lv]
        b1 += SV[ev["end"], lv]
    if b0 > 1e-9:
        row[5] = max(b0 - b1, 0.0) / b0
    row[6:10] = quartet(opp, t0, t1)
    row[10:14] = quartet(ally, t0, t1)
    base = ev["start"] - 100 if ev["start"] >= 100 else 0
    do16 = True
    if gen == 1:
        if k == 0:
            row[14] = row[15] = 1.0
            do16 = False
        else:
            e = -0.0
            for j in S:
                e += front(j) / k
            evm = e / N
            if ev["start"] == base:
                row[14] = evm / evm if evm > 1e-9 else 1.0
            else:
                b = -0.0
                for j in range(base, ev["start"]):
                    b += front(j) / k
                bl = b / (ev["start"] - base)
                row[14] = evm / bl if bl > 1e-9 else 1.0
    else:
        pre = A / N
        if ev["start"] > base:
            b = z0
            for j in range(base, ev["start"]):
                b += front(j)
            pre = b / (ev["start"] - base)
        row[14] = (A / N) / pre if pre > 1e-9 else 1.0
    if do16:
        thr = (lambda t: t[1] > P) if bid else (lambda t: t[1] < P)
        r_in = sum(1 for t in T if thr(t)) / D if D > 1e-9 else 0.0
        r_pre = sum(1 for t in trades if t0 - 300 * SEC <= t[0] <= t0 and thr(t)) / 300.0
        row[15] = r_in / r_pre if r_pre > 1e-9 else 1.0
    if N > 1:
        gap = (lambda j: d.ap[j, 0] - P) if bid else (lambda j: P - d.bp[j, 0])
        s, cnt = -0.0, 0
        for q in range(N - 1):
            dt = float(int(st[S[q + 1]]) - int(st[S[q]])) / 1e9
            if dt > 1e-9:
                s += (gap(S[q]) - gap(S[q + 1])) / dt
                cnt += 1
            elif gen != 3:
                s += 0.0
        row[16] = (s / cnt if cnt else 0.0) if gen == 3 else s / (N - 1)
    num = den = tot = 0.0
    for t in ally:
        W = [j for j in range(len(st)) if st[j] > t[0]]
        for q, j in enumerate(W):
            last = q == len(W) - 1
            mid = (d.bp[j, 0] + d.ap[j, 0]) * 0.5
            w = 1e9 if last else float(int(st[W[q + 1]]) - int(st[j]))
            u = 0.0 if last else float(int(st[W[q + 1]]) - int(st[j])) / 1e9
            den += w
            if (mid > t[1]) if bid else (mid < t[1]):
                num += w
            g = t[1] - mid if bid else mid - t[1]
            tot += u * ((g if g > 0 else 0.0) / t[1])
    row[18] = num / den if den > 1e-9 else 0.5
    row[19] = tot
    tv = vol = -0.0
    for t in T:
        vol += t[2]
        tv += t[3]
    vin = tv / vol if vol > 1e-9 else 0.0
    U = [t for t in trades if (t0 - 300 * SEC <= t[0] < t0) or (t1 < t[0] <= t1 + 300 * SEC)]
    uv = ut = -0.0
    for t in U:
        uv += t[2]
        ut += t[3]
    if gen == 3:
        row[20] = vin - (ut / uv if uv > 1e-9 else vin)
    elif U:
        row[20] = vin - (ut / uv if uv > 1e-9 else 0.0)
    return [v if math.isfinite(v) else 0.0 for v in row]


def ref_rows(d, events, gen):
    return np.array([ref_features(d, e, gen) for e in events]).reshape(-1, 21)


def assert_bits(actual, expected):
    """Same shape and the same bits, signs of zeros included."""
    assert actual.shape == expected.shape
    np.testing.assert_array_equal(actual, expected)
    assert actual.tobytes() == expected.tobytes()


# ---------------------------------------------------------------------------------------------
# The five-snapshot case: one large bid order at level index 1 (price 9.99)
# ---------------------------------------------------------------------------------------------

FIVE_TRADES = [
    (2 * SEC, 10.02, 5.0, 50.1, 66),     # before the event, through the price
    (7 * SEC, 10.00, 10.0, 100.0, 83),   # opponent
    (8 * SEC, 10.01, 20.0, 200.2, 66),   # ally
    (10 * SEC, 9.99, 30.0, 299.7, 83),   # opponent
    (13 * SEC, 10.00, 10.0, 100.0, 83),  # after the event
]


def five_day(last=800.0):
    t, bp, bv, ap, av = flat_book(5, {(2, "bid", 1): 2000.0, (3, "bid", 1): 1500.0, (4, "bid", 1): last})
    return Day(t, bp, bv, ap, av, FIVE_TRADES)


def five_expected():
    dur = 6.0
    V = [2000.0, 1500.0, 800.0]
    mean = sum(V) / 3
    sd = math.sqrt(sum((v - mean) ** 2 for v in V) / 2)
    assert not sd < 0.2 * mean  # the flicker rate is halved
    m3 = 0.5 * (2 / dur)
    vwap_t = (100.0 + 200.2 + 299.7) / 60.0
    vwap_r = (50.1 + 100.0) / 15.0
    return [
        2000.0 / 100.0,            # M1: opposite levels 0..4 average 100
        m3,                        # M3: two changes in 6 s, halved
        dur,                       # M7: never at the front
        100.0 / 2000.0,            # M8: one level of 100 in front
        20.0,                      # M9: the one ally trade
        (2900.0 - 1700.0) / 2900.0,  # M10
        0.0, 4 / 6, 1.0, 0.0,      # opponent quartet: two trades, largest at 10 s
        0.0, 2 / 6, 0.0, 0.0,      # ally quartet: one trade at 8 s
        1.0,                       # M15: same queue before and during
        (2 / dur) / (1 / 300.0),   # M16: two through trades in, one in the 300 s before
        0.0,                       # M17: the ask stays at 10.01
        100.0 / 2000.0,            # M19
        0.0,                       # M20: the ally price 10.01 stays above the mid 10.005
        3.0 * ((10.01 - 10.005) / 10.01),  # M21: 3 s to the next snapshot, the last counts 0
        vwap_t - vwap_r,           # M22
    ]


def test_five_snapshot_event_by_hand():
    d = five_day()
    arr, names = V1(*d.args(), window_size=2)
    assert names == NAMES
    assert arr.shape == (1, 21)
    np.testing.assert_allclose(arr[0], five_expected(), rtol=1e-12, atol=1e-15)
    # the combinations that see it: every mode, sides bid and both
    arrays, names9 = V1X(*d.args(), window_size=2)
    assert [a.shape[0] for a in arrays] == [1, 0, 1, 1, 0, 1, 1, 0, 1]
    for a in arrays:
        if len(a):
            np.testing.assert_array_equal(a[0], arr[0])
    assert names9[4][0] == "vertical_ask_M1_relative_prominence"


def test_five_snapshot_closes():
    # decay: a volume of exactly start × decay keeps the event open, just below closes it
    t, bp, bv, ap, av = flat_book(6, {(2, "bid", 1): 2000.0, (3, "bid", 1): 1000.0, (4, "bid", 1): 1000.0})
    for v4, want in ((1000.0, [(2, 5)]), (999.0, [(2, 4)])):
        bv[4, 1] = v4
        day = Day(t, bp, bv, ap, av, FIVE_TRADES)
        ev = ref_detect_v1(day, "both", "bid", w=2)
        assert [(e["start"], e["end"]) for e in ev] == want
        arr, _ = V1(*day.args(), side_filter="bid", window_size=2)
        assert_bits(arr, ref_rows(day, ev, 1))
    bv[4, 1] = 1000.0
    # absence: at snapshot 4 the whole bid side moves down one tick, 9.99 leaves the book
    bp2 = bp.copy()
    bp2[4:] = np.round(9.90 - 0.01 * np.arange(10), 2)
    day2 = Day(t, bp2, bv, ap, av, FIVE_TRADES)
    ev2 = ref_detect_v1(day2, "both", "bid", w=2)
    assert [(e["start"], e["end"]) for e in ev2] == [(2, 4)]
    arr2, _ = V1(*day2.args(), side_filter="bid", window_size=2)
    assert arr2.shape == (1, 21)
    assert_bits(arr2, ref_rows(day2, ev2, 1))


def test_five_snapshot_same_in_v2_and_v3():
    d = five_day()
    a1, n1 = V1X(*d.args(), window_size=2)
    for f in (V2, V3):
        a, n = f(*d.args(), window_size=2)
        assert n == n1
        for x, y in zip(a, a1):
            np.testing.assert_array_equal(x, y)


# ---------------------------------------------------------------------------------------------
# Random books against the reference
# ---------------------------------------------------------------------------------------------

def random_day(seed, n=40, ntr=120, sorted_times=True, dup_times=False):
    rng = np.random.default_rng(seed)
    t = np.cumsum(rng.integers(1, 4, n)) * SEC
    if dup_times:
        t[5:8] = t[5]
    bp = np.empty((n, 10))
    ap = np.empty((n, 10))
    mid = 1000 + np.cumsum(rng.integers(-1, 2, n))
    for i in range(n):
        bp[i] = (mid[i] - np.arange(10)) / 100.0
        ap[i] = (mid[i] + 1 + np.arange(10)) / 100.0
    bv = rng.integers(1, 6, (n, 10)) * 100.0
    av = rng.integers(1, 6, (n, 10)) * 100.0
    for _ in range(6):
        i, k = rng.integers(0, n), rng.integers(0, 10)
        (bv if rng.random() < 0.5 else av)[i : i + rng.integers(1, 8), k] = rng.integers(30, 80) * 100.0
    tt = np.sort(rng.integers(int(t[0]) - 20 * SEC, int(t[-1]) + 20 * SEC, ntr))
    tp = rng.integers(990, 1010, ntr) / 100.0
    tv = rng.integers(0, 50, ntr) * 100.0
    trades = [(int(a), float(b), float(c), float(b * c), int(f)) for a, b, c, f in
              zip(tt, tp, tv, rng.choice([66, 83, 32], ntr))]
    if not sorted_times:
        perm = rng.permutation(n)
        t, bp, bv, ap, av = t[perm], bp[perm], bv[perm], ap[perm], av[perm]
        rng.shuffle(trades)
    return Day(t, bp, bv, ap, av, trades)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("window", [0, 5])
def test_v1_plain_matches_reference(seed, window):
    d = random_day(seed)
    for mode in MODES:
        for side in SIDES:
            ev = ref_detect_v1(d, mode, side, w=window)
            arr, _ = V1(*d.args(), detection_mode=mode, side_filter=side, window_size=window)
            assert_bits(arr, ref_rows(d, ev, 1))


@pytest.mark.parametrize("seed", range(3))
def test_v1_plain_equals_expanded_and_tris_means(seed):
    d = random_day(seed, sorted_times=seed != 2)
    arrays, names = V1X(*d.args(), window_size=5)
    tris, tnames = V1(*d.args(), detection_mode="tris", side_filter="tris", window_size=5)
    assert tris.shape == (1, 189) and len(tnames) == 189
    assert tnames[0] == "horizontal_bid_M1_relative_prominence"
    assert tnames[-1] == "both_both_M22_local_survivor_bias"
    assert sum(names, []) == tnames
    for g, (mode, side) in enumerate((m, s) for m in MODES for s in SIDES):
        plain, _ = V1(*d.args(), detection_mode=mode, side_filter=side, window_size=5)
        assert plain.tobytes() == arrays[g].tobytes()
        want = plain.mean(axis=0) if len(plain) else np.zeros(21)
        np.testing.assert_allclose(tris[0, g * 21:(g + 1) * 21], want, rtol=1e-12, atol=1e-12)


def test_tris_on_one_argument():
    d = random_day(1)
    arr, names = V1(*d.args(), detection_mode="tris", window_size=5)
    assert arr.shape == (1, 63)
    assert [names[i * 21][:names[i * 21].index("M1")] for i in range(3)] == [
        "horizontal_both_", "vertical_both_", "both_both_"]
    arr2, names2 = V1(*d.args(), detection_mode="vertical", side_filter="tris", window_size=5)
    assert arr2.shape == (1, 63)
    assert [names2[i * 21].split("_M1")[0] for i in range(3)] == ["vertical_bid", "vertical_ask", "vertical_both"]
    full, _ = V1(*d.args(), detection_mode="tris", side_filter="tris", window_size=5)
    np.testing.assert_array_equal(arr2[0], full[0, 63:126])


def test_mode_and_side_texts():
    d = five_day()
    assert V1(*d.args(), side_filter="BID", window_size=2)[0].shape == (0, 21)
    assert V1(*d.args(), side_filter="", window_size=2)[0].shape == (0, 21)
    a, _ = V1(*d.args(), detection_mode="Horizontal", window_size=2)
    b, _ = V1(*d.args(), detection_mode="both", window_size=2)
    np.testing.assert_array_equal(a, b)
    # "tris" with an unknown side: three zero groups
    z, _ = V1(*d.args(), detection_mode="tris", side_filter="nope", window_size=2)
    assert z.shape == (1, 63) and not z.any()


def test_no_events_shapes():
    d = five_day()
    arr, names = V1(*d.args(), window_size=5)
    assert arr.shape == (0, 21) and names == NAMES
    tris, tn = V1(*d.args(), detection_mode="tris", side_filter="tris", window_size=5)
    assert tris.shape == (1, 189) and not tris.any() and len(tn) == 189
    for f in (V1X, V2, V3):
        arrays, nm = f(*d.args(), window_size=5)
        assert [a.shape for a in arrays] == [(0, 21)] * 9
        assert nm[7][20] == "both_ask_M22_local_survivor_bias"
        assert all(a.dtype == np.float64 for a in arrays)
    # window near 2^64: no wrap-around in the early exit
    for f in (V1X, V2, V3):
        assert [a.shape for a in f(*d.args(), window_size=2**64 - 1)[0]] == [(0, 21)] * 9


# ---------------------------------------------------------------------------------------------
# Second and third generations
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("window", [0, 4])
def test_v2_matches_reference(seed, window):
    d = random_day(seed, sorted_times=seed != 3)
    ev = ref_detect_v2(d, w=window)
    arrays, _ = V2(*d.args(), window_size=window)
    for g in range(9):
        evg = [e for e in ev if e["m"] * 3 + e["s"] == g]
        assert_bits(arrays[g], ref_rows(d, evg, 2))


def moving_order_day():
    # a 5000 bid at 9.98 (level index 2) from snapshot 3; from snapshot 5 the two better bids are
    # gone, so 9.98 is the best bid (level index 0) and the order stands there until the end
    n = 9
    t, bp, bv, ap, av = flat_book(n)
    bv[3:, 2] = 5000.0
    for i in range(5, n):
        bp[i] = np.round(9.98 - 0.01 * np.arange(10), 2)
        bv[i] = 100.0
        bv[i, 0] = 5000.0
    return Day(t, bp, bv, ap, av, FIVE_TRADES)


def test_order_moving_levels_is_one_event_when_price_anchored():
    d = moving_order_day()
    ev1 = ref_detect_v1(d, "horizontal", "bid", w=2)
    assert [(e["start"], e["end"], e["level"]) for e in ev1] == [(3, 5, 2), (5, 8, 0)]
    a1, _ = V1(*d.args(), detection_mode="horizontal", side_filter="bid", window_size=2)
    assert a1.shape == (2, 21)
    ev2 = ref_detect_v2(d, w=2)
    hb = [e for e in ev2 if e["m"] == 0 and e["s"] == 0]
    assert [(e["start"], e["end"]) for e in hb] == [(3, 8)]
    for f, gen in ((V2, 2), (V3, 3)):
        arrays, _ = f(*d.args(), window_size=2)
        assert arrays[0].shape == (1, 21)
        assert_bits(arrays[0], ref_rows(d, hb, gen))


@pytest.mark.parametrize("seed", range(6))
def test_v3_equals_v2_on_sorted_days(seed):
    d = random_day(seed, n=60, ntr=300)
    a2, n2 = V2(*d.args(), window_size=6)
    a3, n3 = V3(*d.args(), window_size=6)
    assert n2 == n3
    for x, y in zip(a2, a3):
        np.testing.assert_array_equal(x, y)
    ev = ref_detect_v2(d, w=6)
    for g in range(9):
        evg = [e for e in ev if e["m"] * 3 + e["s"] == g]
        assert_bits(a3[g], ref_rows(d, evg, 3))


@pytest.mark.parametrize("seed", range(4))
def test_v3_unsorted_gives_v2_answer(seed):
    d = random_day(seed, sorted_times=False)
    a2, _ = V2(*d.args(), window_size=4)
    a3, _ = V3(*d.args(), window_size=4)
    assert sum(len(a) for a in a2) > 0
    # out-of-order snapshots give pairs with a negative time step: only v3's own M17 rule and
    # M22 fallback may differ from v2; the full rows follow the reference by scans
    keep = [i for i in range(21) if NAMES[i] not in ("M17_gravitational_redshift", "M22_local_survivor_bias")]
    for x, y in zip(a2, a3):
        np.testing.assert_array_equal(x[:, keep], y[:, keep])
    ev = ref_detect_v2(d, w=4)
    for g in range(9):
        evg = [e for e in ev if e["m"] * 3 + e["s"] == g]
        assert_bits(a3[g], ref_rows(d, evg, 3))
    # unsorted trades alone also switch to the scans
    d2 = random_day(seed)
    perm = np.random.default_rng(seed).permutation(len(d2.tt))
    d2.tt, d2.tp, d2.tv, d2.tn, d2.tf = d2.tt[perm], d2.tp[perm], d2.tv[perm], d2.tn[perm], d2.tf[perm]
    for x, y in zip(V2(*d2.args(), window_size=4)[0], V3(*d2.args(), window_size=4)[0]):
        np.testing.assert_array_equal(x, y)


def test_v3_own_differences():
    # equal snapshot times inside the event: v2 counts the pair as speed 0, v3 skips it
    t, bp, bv, ap, av = flat_book(6, {(2, "bid", 1): 2000.0, (3, "bid", 1): 1500.0, (4, "bid", 1): 1500.0,
                                       (5, "bid", 1): 800.0})
    t[4] = t[3]
    ap[4:, 0] = 10.00  # the ask moves from 10.01 to 10.00 at the second snapshot of equal time ...
    ap[5, 0] = 10.00
    ap[3, 0] = 10.02   # ... and from 10.02 before it
    d = Day(t, bp, bv, ap, av, FIVE_TRADES)
    r2 = V2(*d.args(), window_size=2)[0][0]
    r3 = V3(*d.args(), window_size=2)[0][0]
    assert r2.shape == r3.shape == (1, 21)
    ev = ref_detect_v2(d, w=2)[0]
    m17 = NAMES.index("M17_gravitational_redshift")
    # gaps 0.02, 0.03, 0.01, 0.01 at 6, 9, 9, 15 s
    g = [10.01 - 9.99, 10.02 - 9.99, 10.00 - 9.99, 10.00 - 9.99]
    speeds = [(g[0] - g[1]) / 3.0, (g[2] - g[3]) / 6.0]
    assert r2[0, m17] == pytest.approx(sum(speeds) / 3)
    assert r3[0, m17] == pytest.approx(sum(speeds) / 2)
    np.testing.assert_allclose(r3[0], ref_features(d, ev, 3), rtol=1e-12, atol=1e-15)
    other = [i for i in range(21) if i != m17]
    np.testing.assert_array_equal(r2[0, other], r3[0, other])

    # surrounding trades that carry no volume: v2 gives vwap_in − 0, v3 gives 0
    trades = [(8 * SEC, 10.01, 20.0, 200.2, 66), (2 * SEC, 10.0, 0.0, 0.0, 83)]
    trades.sort()
    d = five_day()
    d = Day(d.st, d.bp, d.bv, d.ap, d.av, trades)
    m22 = NAMES.index("M22_local_survivor_bias")
    assert V2(*d.args(), window_size=2)[0][0][0, m22] == pytest.approx(10.01)
    assert V3(*d.args(), window_size=2)[0][0][0, m22] == 0.0
    # no trade at all around: both 0
    d = Day(d.st, d.bp, d.bv, d.ap, d.av, [(8 * SEC, 10.01, 20.0, 200.2, 66)])
    assert V2(*d.args(), window_size=2)[0][0][0, m22] == 0.0
    assert V3(*d.args(), window_size=2)[0][0][0, m22] == 0.0

    # the sign of an empty front: an order at the best bid and no trades
    t, bp, bv, ap, av = flat_book(5, {(2, "bid", 0): 3000.0, (3, "bid", 0): 3000.0, (4, "bid", 0): 3000.0})
    d = Day(t, bp, bv, ap, av, [])
    r1 = V1(*d.args(), side_filter="bid", window_size=2)[0][0]
    r2 = V2(*d.args(), window_size=2)[0][0][0]
    r3 = V3(*d.args(), window_size=2)[0][0][0]
    for name in ("M8_frontrun_passive", "M19_shielding_thickness_ratio", "M9_frontrun_active"):
        i = NAMES.index(name)
        assert r1[i] == r2[i] == r3[i] == 0.0
        assert np.signbit(r1[i]) and np.signbit(r2[i]) and not np.signbit(r3[i])
    i15, i16 = NAMES.index("M15_fox_tiger_index"), NAMES.index("M16_shadow_projection_ratio")
    assert r1[i15] == r1[i16] == 1.0  # level index 0
    assert r2[i15] == r3[i15] == 1.0 and r2[i16] == r3[i16] == 1.0  # nothing in front before; no trades


def test_price_keys_round_half_away():
    # 10.00005 is not on the 0.0001 grid: it opens and closes in the same snapshot (v2 and v3);
    # its key rounds away from zero to 100001
    t, bp, bv, ap, av = flat_book(4)
    bp[3, 4] = 10.00005
    bv[3, 4] = 5000.0
    bp[3, 5:] = np.round(9.96 - 0.01 * np.arange(5), 2)
    d = Day(t, bp, bv, ap, av, [])
    ev = ref_detect_v2(d, w=2)
    hb = [e for e in ev if e["m"] == 0 and e["s"] == 0]
    assert [(e["start"], e["end"], e["price"]) for e in hb] == [(3, 3, 100001 / 10000.0)]
    for f in (V2, V3):
        a = f(*d.args(), window_size=2)[0][0]
        assert a.shape == (1, 21)
        assert_bits(a, ref_rows(d, hb, 2 if f is V2 else 3))


def test_non_finite_values_become_zero():
    # an ally trade at price 0 makes M21 divide by zero; the cell is 0.0, the row stays finite
    d = five_day()
    trades = list(FIVE_TRADES)
    trades[2] = (8 * SEC, 0.0, 20.0, 0.0, 66)
    d = Day(d.st, d.bp, d.bv, d.ap, d.av, trades)
    for f in (V1X, V2, V3):
        a = f(*d.args(), window_size=2)[0][0]
        assert np.isfinite(a).all()
        assert a[0, NAMES.index("M21_suffocation_integral")] == 0.0
    # a NaN volume in a group: the "tris" mean of that column is 0.0
    d = five_day()
    d.bv[3, 1] = np.nan
    arr, _ = V1(*d.args(), side_filter="bid", window_size=2)
    tris, _ = V1(*d.args(), detection_mode="both", side_filter="tris", window_size=2)
    i3 = NAMES.index("M3_flicker_frequency")
    assert arr[0, i3] == 0.0 and tris[0, i3] == 0.0


def test_extreme_times_do_not_overflow():
    t, bp, bv, ap, av = flat_book(5, {(2, "bid", 1): 2000.0, (3, "bid", 1): 1500.0, (4, "bid", 1): 800.0})
    lo = np.iinfo(np.int64).min
    t = np.array([lo, lo + 1, lo + 2, 2**62, np.iinfo(np.int64).max], dtype=np.int64)
    trades = [(lo, 10.0, 1.0, 10.0, 83), (lo + 5, 10.0, 1.0, 10.0, 66), (np.iinfo(np.int64).max, 10.0, 1.0, 10.0, 66)]
    d = Day(t, bp, bv, ap, av, trades)
    ev = ref_detect_v1(d, "both", "both", w=2)
    a1, _ = V1(*d.args(), window_size=2)
    assert_bits(a1, ref_rows(d, ev, 1))
    a2 = V2(*d.args(), window_size=2)[0]
    a3 = V3(*d.args(), window_size=2)[0]
    assert all(np.isfinite(x).all() for x in a2 + a3)
    ev2 = ref_detect_v2(d, w=2)
    for g in range(9):
        evg = [e for e in ev2 if e["m"] * 3 + e["s"] == g]
        assert_bits(a3[g], ref_rows(d, evg, 3))


# ---------------------------------------------------------------------------------------------
# Argument layer and validation
# ---------------------------------------------------------------------------------------------

ALL = [V1, V1X, V2, V3]


@pytest.mark.parametrize("f", ALL)
def test_validation_messages(f):
    base = five_day().args()
    a = list(base)
    a[1] = a[1][:-1]
    with pytest.raises(ValueError, match="^逐笔成交数据各列长度不一致$"):
        f(*a)
    a = list(base)
    a[45] = a[45][:-1]
    with pytest.raises(ValueError, match="^盘口快照数据各列长度不一致$"):
        f(*a)
    # non-contiguous trade column wins over wrong book lengths
    a = list(base)
    a[2] = np.repeat(a[2], 2)[::2]
    a[45] = a[45][:-1]
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        f(*a)
    a = list(base)
    a[4] = a[4].astype(np.int64)
    with pytest.raises(TypeError, match="trade_flag"):
        f(*a)
    # trade and book lengths are independent; either may be empty
    e = list(base)
    for i in range(5):
        e[i] = e[i][:0]
    f(*e, window_size=2)
    e = list(base)
    for i in range(5, 46):
        e[i] = e[i][:0]
    assert all(len(x) == 0 for x in (f(*e)[0] if f is not V1 else [f(*e)[0]]))


@pytest.mark.parametrize("f", ALL)
def test_scalar_conversion(f):
    args = five_day().args()
    with pytest.raises(OverflowError):
        f(*args, window_size=-1)
    with pytest.raises(OverflowError):
        f(*args, window_size=2**64)
    for name in ("k1_horizontal", "k2_vertical", "window_size", "decay_threshold"):
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            f(*args, **{name: None})
    with pytest.raises(TypeError, match="argument 'window_size'"):
        f(*args, window_size=2.0)
    # floats accept ints; keywords work for the arrays too
    f(*args[:45], ask_vol10=args[45], k1_horizontal=2, window_size=np.uint8(2))


def test_mode_strings_and_missing_arguments():
    args = five_day().args()
    for name in ("detection_mode", "side_filter"):
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            V1(*args, **{name: None})
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            V1(*args, **{name: b"both"})
    with pytest.raises(TypeError) as ei:
        V1(*args[:43])
    assert "missing 3 required positional arguments: 'ask_vol8', 'ask_vol9', and 'ask_vol10'" in str(ei.value)
    with pytest.raises(TypeError):
        V2(*args, 2.0, 5.0, 2, 0.5, 1)


def test_docstrings():
    import inspect

    params = list(inspect.signature(V1).parameters)
    assert len(params) == 52 and params[:2] == ["trade_exchtime", "trade_price"] and params[-1] == "decay_threshold"
    assert V1.__text_signature__.endswith("window_size=..., decay_threshold=...)")
    for f in (V1X, V2, V3):
        assert list(inspect.signature(f).parameters) == params[:46] + params[48:]
    assert V1.__doc__.startswith("计算非对称大挂单微观结构特征\n")
    assert "- k1_horizontal: 横向阈值（默认2.0）" in V1.__doc__
    assert "21列特征矩阵，每行对应一个ALA事件" in V1.__doc__
    assert V1X.__doc__.startswith("计算非对称大挂单微观结构特征 - tris扩展版本\n")
    assert "9种组合的顺序：" in V1X.__doc__ and "0. (horizontal, bid)" in V1X.__doc__ and "8. (both, both)" in V1X.__doc__
    assert V2.__doc__.startswith("计算非对称大挂单微观结构特征 v2 - 价格锚定版本\n")
    assert V3.__doc__.startswith("计算非对称大挂单微观结构特征 v3 - 性能优化版本")


def test_nan_mid_price_counts_as_no_gain_in_m21():
    # a NaN best ask in the last snapshot after the ally trade: that term counts 0, the rest of
    # M21 is kept (3 s at a mid of 10.005 below the ally price 10.01)
    d = five_day()
    d.ap[4, 0] = np.nan
    i21 = NAMES.index("M21_suffocation_integral")
    want = 3.0 * ((10.01 - 10.005) / 10.01)
    for f in (V1X, V2, V3):
        row = f(*d.args(), window_size=2)[0][0][0]
        assert row[i21] == pytest.approx(want, rel=1e-12)
