"""Plain-Python order-pair metrics, written from the definitions (one row per pair)."""
import math

import numpy as np

F = np.float64
BUY, SELL = 66, 83


def to_int(x, bits):
    """Truncation toward zero, saturating, NaN -> 0."""
    x = float(x)
    lo, hi = -(2 ** (bits - 1)), 2 ** (bits - 1) - 1
    if math.isnan(x):
        return 0
    if x <= lo:
        return lo
    if x >= 2.0 ** (bits - 1):
        return hi
    return int(x)


def wrap64(v):
    return (v + 2 ** 63) % 2 ** 64 - 2 ** 63


class Day:
    def __init__(self, arr, direction_free=False):
        arr = np.asarray(arr, dtype=np.float64)
        self.recs = []
        for row in arr:
            self.recs.append((F(row[0]), F(row[1]), F(row[2]), F(row[3]), to_int(row[4], 32),
                              to_int(row[5], 64), to_int(row[6], 64)))
        # stable time sort, NaN times last
        order = sorted(range(len(self.recs)),
                       key=lambda i: (math.isnan(self.recs[i][0]), 0.0 if math.isnan(self.recs[i][0]) else self.recs[i][0]))
        tab = [self.recs[i] for i in order]
        self.times = [r[0] for r in tab]
        self.prices = [r[1] for r in tab]
        self.volumes = [r[2] for r in tab]
        self.amounts = [r[3] for r in tab]
        self.flags = [r[4] for r in tab]
        self.bids = [r[5] for r in tab]
        self.asks = [r[6] for r in tab]
        n = len(tab)
        self.first, self.last = self.times[0], self.times[-1]
        s = F(0.0)
        for p in self.prices:
            s = s + p
        with np.errstate(all="ignore"):
            self.mean_price = s / F(n)
        ok = [p for p in self.prices if not math.isnan(p)]
        self.price_range = F(max(ok) - min(ok)) if ok else F(-math.inf) - F(math.inf)
        self.orders = {}
        for (t, p, v, a, f, b, s_) in self.recs:
            if direction_free:  # every trade counts for both of its orders
                sides = [(b, s_, True), (s_, b, False)]
            else:
                sides = [(b, s_, True) if f == BUY else (s_, b, False)]
            for key, other, buy in sides:
                o = self.orders.get(key)
                if o is None:
                    o = self.orders[key] = dict(id=key, buy=buy, start=t, end=t, amount=F(0), volume=F(0),
                                                cps=[], count=0, bval=F(0), sval=F(0))
                o["cps"].append(other)
                o["amount"] = o["amount"] + a
                o["volume"] = o["volume"] + v
                if f == BUY:
                    o["bval"] = o["bval"] + v * p
                elif f == SELL:
                    o["sval"] = o["sval"] + v * p
                if not math.isnan(t):
                    if math.isnan(o["end"]) or t > o["end"]:
                        o["end"] = t
                    if math.isnan(o["start"]) or t < o["start"]:
                        o["start"] = t
                o["count"] += 1
        if direction_free:
            for o in self.orders.values():
                o["buy"] = bool(o["bval"] >= o["sval"])
        with np.errstate(all="ignore"):
            for o in self.orders.values():
                o["vwap"] = o["amount"] / o["volume"]
                o["mid"] = (o["start"] + o["end"]) / F(2)
        self.sets = self._concurrent()

    def _concurrent(self):
        lst = sorted(self.orders.values(),
                     key=lambda o: (math.isnan(o["start"]), 0.0 if math.isnan(o["start"]) else o["start"], o["id"]))
        sets = {}
        for e, o in enumerate(lst):
            s = set()
            for p in reversed(lst[:e]):
                if o["start"] > p["end"]:
                    break
                s.add(p["id"])
            for p in lst[e + 1:]:
                if p["start"] > o["end"]:
                    break
                s.add(p["id"])
            sets[o["id"]] = s
        return sets

    def after(self, x):
        return [i for i, t in enumerate(self.times) if x < t <= x + 10]

    def before(self, x):
        return [i for i, t in enumerate(self.times) if x - 10 <= t < x]

    def backward(self, x):
        return [i for i, t in enumerate(self.times) if t < x][-100:]


def impact1(d, x, ref):
    w = d.after(x)
    if not w:
        return F(0)
    m = F(0)
    with np.errstate(all="ignore"):
        for i in w:
            v = abs((d.prices[i] - ref) / ref)
            if v > m:
                m = v
    return m if ref < d.prices[w[-1]] else -m


def impact2(d, o):
    s = next((i for i, t in enumerate(d.times) if t > o["end"]), None)
    if s is None:
        return F(0)
    k, best = s, abs(d.times[s] - (o["end"] + 10))
    for i in range(s, len(d.times)):
        dist = abs(d.times[i] - (o["end"] + 10))
        if dist < best:
            k, best = i, dist
        if d.times[i] > o["end"] + 20:
            break
    with np.errstate(all="ignore"):
        return (d.prices[k] - o["vwap"]) / o["vwap"]


def buy_ratio(d, x):
    w = d.before(x)
    tot, buy = F(0), F(0)
    for i in w:
        tot = tot + d.amounts[i]
        if d.flags[i] == BUY:
            buy = buy + d.amounts[i]
    if not w or not tot > 0:
        return F(0.5)
    return buy / tot


def radiation(d, x):
    if d.price_range == 0:
        return F(0)
    w = d.after(x)
    if not w:
        return F(0)
    ps = [d.prices[i] for i in w if not math.isnan(d.prices[i])]
    hi = max(ps) if ps else F(-math.inf)
    lo = min(ps) if ps else F(math.inf)
    with np.errstate(all="ignore"):
        return F(hi - lo) / d.price_range


def trend(d, x, buy):
    ids = d.bids if buy else d.asks
    v = [F(ids[i]) for i in d.after(x) if d.flags[i] == (BUY if buy else SELL)]
    m = len(v)
    if m < 2:
        return F(0)
    s = F(0)
    for e in v:
        s = s + e
    mean = s / F(m)
    c = (F(m) + 1) / 2
    sxy = sxx = syy = F(0)
    for i, e in enumerate(v, 1):
        sxy = sxy + (F(i) - c) * (e - mean)
        sxx = sxx + (F(i) - c) ** 2
        syy = syy + (e - mean) ** 2
    if sxx == 0 or syy == 0:
        return F(0)
    return sxy / (np.sqrt(sxx) * np.sqrt(syy))


def pair_metrics(t, y, dt, dy):
    with np.errstate(all="ignore"):
        pos = lambda o, d: (o["mid"] - d.first) / (d.last - d.first)
        st = lambda o: o["amount"] if o["buy"] else -o["amount"]
        cpm = lambda o: F(wrap64(sum(o["cps"]))) / F(len(o["cps"]))
        A, B = dt.sets[t["id"]], dy.sets[y["id"]]
        union = len(A | B)
        return [
            pos(y, dy) - pos(t, dt),
            y["amount"] - t["amount"],
            st(y) - st(t),
            y["vwap"] / dy.mean_price - t["vwap"] / dt.mean_price,
            impact1(dy, y["end"], y["vwap"]) - impact1(dt, t["end"], t["vwap"]),
            impact2(dy, y) - impact2(dt, t),
            abs(buy_ratio(dy, y["start"]) - buy_ratio(dt, t["start"])),
            y["amount"] / F(y["count"]) - t["amount"] / F(t["count"]),
            (y["end"] - y["start"]) - (t["end"] - t["start"]),
            F(len(A & B) / union) if union else F(0),
            radiation(dy, y["end"]) - radiation(dt, t["end"]),
            cpm(y) - cpm(t),
            trend(dy, y["end"], y["buy"]) - trend(dt, t["end"], t["buy"]),
            trend(dy, y["end"], not y["buy"]) - trend(dt, t["end"], not t["buy"]),
            trend(dy, y["end"], True) - trend(dt, t["end"], True),
            trend(dy, y["end"], False) - trend(dt, t["end"], False),
        ]


# ----- market measures -----

def lz(d, x):
    w = d.backward(x)
    if len(w) < 3:
        return F(0)
    syms = [2 * (d.prices[b] >= d.prices[a]) + (d.volumes[b] >= d.volumes[a]) for a, b in zip(w, w[1:])]
    seen, cur, c = set(), (), 0
    for s in syms:
        cand = cur + (s,)
        if cand in seen:
            cur = cand
        else:
            seen.add(cand)
            c += 1
            cur = ()
    if cur:
        c += 1
    k = F(len(syms))
    return F(c) / (k / max(np.log2(k), F(1)))


def box_slope(xs, ys, clip=False):
    su = sv = suv = suu = F(0)
    q = 0
    for L in range(2, 9):
        eps = F(1) / F(L)
        boxes = {(to_int(np.floor(x / eps), 32), to_int(np.floor(y / eps), 32)) for x, y in zip(xs, ys)}
        if boxes:
            u, v = np.log(F(1) / eps), np.log(F(len(boxes)))
            su, sv, suv, suu, q = su + u, sv + v, suv + u * v, suu + u * u, q + 1
    if q < 2:
        return F(0)
    den = F(q) * suu - su * su
    if abs(den) < 1e-12:
        return F(0)
    return (F(q) * suv - su * sv) / den


def fractal(d, x):
    w = d.backward(x)
    if len(w) < 5:
        return F(0)
    ts = [d.times[i] for i in w]
    ps = [d.prices[i] for i in w]
    okt = [v for v in ts if not math.isnan(v)]
    okp = [v for v in ps if not math.isnan(v)]

    def rng(ok):
        r = F(max(ok) - min(ok)) if ok else F(math.nan)
        return F(1e-9) if math.isnan(r) else max(r, F(1e-9))

    rt, rp = rng(okt), rng(okp)
    tmin = min(okt) if okt else F(math.inf)
    pmin = min(okp) if okp else F(math.inf)
    with np.errstate(all="ignore"):
        return box_slope([(v - tmin) / rt for v in ts], [(v - pmin) / rp for v in ps])


def hurst(d, x):
    w = [i for i, t in enumerate(d.times) if x < t <= x + 10]
    if len(w) < 10:
        return F(0.5)
    with np.errstate(all="ignore"):
        r = [np.log(d.prices[b] / d.prices[a]) for a, b in zip(w, w[1:])]
        k = len(r)
        s = F(0)
        for v in r:
            s = s + v
        mu = s / F(k)
        y, ys, ss = F(0), [], F(0)
        for v in r:
            y = y + (v - mu)
            ys.append(y)
            ss = ss + (v - mu) ** 2
        ok = [v for v in ys if not math.isnan(v)]
        R = (max(ok) if ok else F(-math.inf)) - (min(ok) if ok else F(math.inf))
        S = np.sqrt(ss / F(k))
        if S < 1e-12:
            return F(0.5)
        H = np.log(R / S) / max(np.log(F(k) * F(0.5)), F(1e-9))
    return H if math.isnan(H) else F(min(max(H, 0.0), 1.0))


def predation(d, x):
    w = d.backward(x)
    if len(w) < 3:
        return F(0.5)
    tot = buy = F(0)
    for i in w:
        tot = tot + d.amounts[i]
        if d.flags[i] == BUY:
            buy = buy + d.amounts[i]
    if tot < 1e-9:
        return F(0.5)
    return buy / tot


def interval_cv(d, x):
    w = d.backward(x)
    if len(w) < 3:
        return F(0)
    g = [d.times[b] - d.times[a] for a, b in zip(w, w[1:])]
    s = F(0)
    for v in g:
        s = s + v
    m = s / F(len(g))
    if m < 1e-9:
        return F(0)
    v = F(0)
    for e in g:
        v = v + (e - m) ** 2
    return np.sqrt(v / F(len(g))) / m


def measures(d, o):
    return [lz(d, o["start"]), fractal(d, o["start"]), hurst(d, o["end"]), predation(d, o["start"]),
            interval_cv(d, o["start"])]


# ----- the whole call -----

def pairs(tids, yids, tol):
    ys = sorted(yids)
    out = []
    for t in tids:
        lo = to_int((1 - tol) * float(t), 64)
        hi = to_int(float(t) * (1 + tol), 64)
        cands = [y for y in ys if lo <= y <= hi]
        if cands:
            out.append((t, min(cands, key=lambda y: (abs(t - y), y))))
    return out


def order_pair_metrics(today, yesterday, tol=0.001, more=False, direction_free=False):
    more = more or direction_free
    cols = 44 if more else 33
    if len(today) == 0 or len(yesterday) == 0:
        return np.zeros((0, cols))
    dt, dy = Day(today, direction_free), Day(yesterday, direction_free)
    ps = []
    if direction_free:
        ps = pairs(sorted(dt.orders), list(dy.orders), tol)
    for buy in () if direction_free else (True, False):
        tids = sorted(o["id"] for o in dt.orders.values() if o["buy"] == buy)
        yids = [o["id"] for o in dy.orders.values() if o["buy"] == buy]
        ps += pairs(tids, yids, tol)
    rows = []
    for tid, yid in ps:
        t, y = dt.orders[tid], dy.orders[yid]
        m = pair_metrics(t, y, dt, dy)
        row = [F(tid)] + m + [abs(v) for v in m]
        if more:
            mt, my = measures(dt, t), measures(dy, y)
            d = [b - a for a, b in zip(mt, my)]
            row += d + [abs(v) for v in d] + [F(t["count"])]
        rows.append(row)
    return np.array(rows, dtype=np.float64).reshape(len(rows), cols)


# ----- whole-series measures -----

def hurst_series(prices):
    prices = [F(p) for p in prices]
    if len(prices) < 11:
        return F(0.5)
    with np.errstate(all="ignore"):
        r = [np.log(b / a) for a, b in zip(prices, prices[1:])]
        k = len(r)
        s = F(0)
        for v in r:
            s = s + v
        mu = s / F(k)
        y, ys, ss = F(0), [], F(0)
        for v in r:
            y = y + (v - mu)
            ys.append(y)
            ss = ss + (v - mu) ** 2
        ok = [v for v in ys if not math.isnan(v)]
        R = (max(ok) if ok else F(-math.inf)) - (min(ok) if ok else F(math.inf))
        S = np.sqrt(ss / F(k))
        if S < 1e-12:
            return F(0.5)
        H = np.log(R / S) / max(np.log(F(k) * F(0.5)), F(1e-9))
    return H if math.isnan(H) else F(min(max(H, 0.0), 1.0))


def box_count(prices, times, levels=(2, 3, 4, 5, 6, 7, 8)):
    """(dimension, coverage) with cells clipped to the L x L grid."""
    n = len(prices)
    if n < 5:
        return F(0), [0.0] * len(levels)
    okt = [F(v) for v in times if not math.isnan(v)]
    okp = [F(v) for v in prices if not math.isnan(v)]

    def rng(ok):
        r = F(max(ok) - min(ok)) if ok else F(math.nan)
        return F(1e-9) if math.isnan(r) else max(r, F(1e-9))

    rt, rp = rng(okt), rng(okp)
    tmin = min(okt) if okt else F(math.inf)
    pmin = min(okp) if okp else F(math.inf)
    su = sv = suv = suu = F(0)
    q = 0
    cov = []
    with np.errstate(all="ignore"):
        xs = [(F(v) - tmin) / rt for v in times]
        ys = [(F(v) - pmin) / rp for v in prices]
        for L in levels:
            eps = F(1) / F(L)
            last = ((L & 0xFFFFFFFF) - 1 + 2 ** 31) % 2 ** 32 - 2 ** 31

            def cell(v):
                c = min(to_int(np.floor(v / eps), 32), last)
                return max(c, 0)

            boxes = {(cell(x), cell(y)) for x, y in zip(xs, ys)}
            cells = (L * L) % 2 ** 64
            cov.append(0.0 if cells == 0 else len(boxes) / float(cells))
            if boxes:
                u, v = np.log(F(1) / eps), np.log(F(len(boxes)))
                su, sv, suv, suu, q = su + u, sv + v, suv + u * v, suu + u * u, q + 1
        if q < 2:
            return F(0), cov
        den = F(q) * suu - su * su
        if abs(den) < 1e-12:
            return F(0), cov
        return (F(q) * suv - su * sv) / den, cov
