"""Plain-Python reference of compute_integer_small_peak_features: the 91 columns, snapshot by snapshot.

Written from the definitions, one loop per series, with IEEE float64 arithmetic throughout (NumPy
scalars where a division may meet a zero). `features(*args)` takes the eleven arrays of the
function and returns the n x 91 matrix with non-finite values stored as 0.0.
"""
import math

import numpy as np

NAN = math.nan
SEC3 = 3_000_000_000


def fin(x):
    return math.isfinite(x)


def div(a, b):
    # a plain float64 division: a zero divisor gives an infinity or NaN, as in C
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        return float(np.float64(a) / np.float64(b))


def safe_ratio(a, b):
    return a / b if fin(a) and fin(b) and b != 0 else NAN


def safe_imbalance(a, b):
    d, s = a - b, a + b
    return d / s if fin(d) and fin(s) and s != 0 else NAN


def forward_extreme(x, w, want_max):
    n = len(x)
    out = []
    for i in range(n):
        vals = [v for v in x[i + 1:min(i + w, n - 1) + 1] if fin(v)]
        out.append((max(vals) if want_max else min(vals)) if vals else NAN)
    return out


def centered_extreme5(x, want_max):
    n = len(x)
    out = [NAN] * n
    for i in range(2, n - 2):
        win = x[i - 2:i + 3]
        if all(fin(v) for v in win):
            out[i] = max(win) if want_max else min(win)
    return out


def smooth(x):
    out, s, has, gap = [], NAN, False, 0
    for v in x:
        if not fin(v):
            out.append(s if has else NAN)
            if has:
                gap += 1
            continue
        if not has:
            s, has = v, True
        else:
            s = s + (v - s) * (0.2 / (math.pow(0.8, gap + 1) + 0.2))
        out.append(s)
        gap = 0
    return out


def tick_size(prices):
    vals = sorted({float(p) for p in prices if fin(float(p))})
    if len(vals) < 2:
        raise ValueError("无法从 trade_price 中推断有效 tick_size")
    return min(b - a for a, b in zip(vals, vals[1:]))


def trade_sums(tt, tv, tu, tf, mt):
    n = len(mt)
    s = {k: [0.0] * n for k in ("vol", "tov", "bvol", "btov", "svol", "stov")}
    j = 0
    for k in range(len(tt)):
        t = int(tt[k])
        while j + 1 < n and int(mt[j + 1]) <= t:
            j += 1
        if int(mt[j]) <= t and t - int(mt[j]) <= SEC3:
            v, u = float(tv[k]), float(tu[k])
            s["vol"][j] += v
            s["tov"][j] += u
            if tf[k] == 66:
                s["bvol"][j] += v
                s["btov"][j] += u
            elif tf[k] == 83:
                s["svol"][j] += v
                s["stov"][j] += u
    return s


def book_side(prc, vol, p, tick, ask):
    """Totals, near/mid/deep, max level and ratio, weighted distance, exact and touch ratios of one side."""
    n = len(p)
    out = {k: [] for k in ("total", "near", "mid", "deep", "max_level", "max_ratio", "wdist", "exact", "touch", "clean")}
    for i in range(n):
        total = near = mid = deep = run_max = wsum = exact = touch = 0.0
        level = 1
        clean = []
        for lv in range(1, 11):
            c = float(prc[i][lv - 1])
            c = NAN if c == 0 else c
            clean.append(c)
            a = float(vol[i][lv - 1])
            a = a if fin(a) else 0.0
            total += a
            if lv <= 3:
                near += a
            elif lv <= 6:
                mid += a
            else:
                deep += a
            if a > run_max:
                level, run_max = lv, a
            if fin(p[i]) and fin(c):
                d = (c - p[i]) / tick if ask else (p[i] - c) / tick
                wsum += d * a
                if abs(d) <= 0.5:
                    exact += a
                if 0 <= d <= 2:
                    touch += a
        out["total"].append(total)
        out["near"].append(near)
        out["mid"].append(mid)
        out["deep"].append(deep)
        out["max_level"].append(float(level))
        out["max_ratio"].append(run_max / total if fin(total) and total != 0 else NAN)
        out["wdist"].append(safe_ratio(wsum, total))
        out["exact"].append(safe_ratio(exact, total))
        out["touch"].append(safe_ratio(touch, total))
        out["clean"].append(clean)
    return out


def price_shape(p, tick, ask_clean, bid_clean):
    n = len(p)
    fmin10, fmin20 = forward_extreme(p, 10, False), forward_extreme(p, 20, False)
    fmax10, fmax20 = forward_extreme(p, 10, True), forward_extreme(p, 20, True)
    lmax, lmin = centered_extreme5(p, True), centered_extreme5(p, False)
    names = ("peak_event", "trough_event", "peak_context", "trough_context", "drop10_pos", "drop20_pos", "rise10_pos",
             "rise20_pos", "peak_ss", "peak_sl", "trough_ss", "trough_sl", "ask1", "ask2", "bid1", "bid2")
    o = {k: [] for k in names}

    def move(a, b):
        return (a - b) / tick if fin(a - b) else NAN

    def pos(x):
        return x if math.isnan(x) else max(x, 0.0)

    for i in range(n):
        x = p[i]
        prev = p[i - 1] if i > 0 else NAN
        nxt = p[i + 1] if i + 1 < n else NAN
        d10, d20 = move(x, fmin10[i]), move(x, fmin20[i])
        r10, r20 = move(fmax10[i], x), move(fmax20[i], x)
        pe = all(fin(v) for v in (x, prev, nxt, lmax[i])) and x >= nxt and x > prev and x == lmax[i] and fin(d10) \
            and d10 >= 2
        te = all(fin(v) for v in (x, prev, nxt, lmin[i])) and x <= nxt and x < prev and x == lmin[i] and fin(r10) \
            and r10 >= 2
        pc = math.exp(-0.5 * max(0.0, (lmax[i] - x) / tick)) if fin(x) and fin(lmax[i]) else 0.0
        tc = math.exp(-0.5 * max(0.0, (x - lmin[i]) / tick)) if fin(x) and fin(lmin[i]) else 0.0
        tol = abs(x) * 1e-5 + 1e-8

        def touch(c):
            return 1.0 if fin(x) and fin(c) and abs(c - x) <= tol else 0.0

        o["peak_event"].append(1.0 if pe else 0.0)
        o["trough_event"].append(1.0 if te else 0.0)
        o["peak_context"].append(pc)
        o["trough_context"].append(tc)
        for k, v in (("drop10_pos", d10), ("drop20_pos", d20), ("rise10_pos", r10), ("rise20_pos", r20)):
            o[k].append(pos(v))
        o["peak_ss"].append(pc * pos(d10))
        o["peak_sl"].append(pc * pos(d20))
        o["trough_ss"].append(tc * pos(r10))
        o["trough_sl"].append(tc * pos(r20))
        o["ask1"].append(touch(ask_clean[i][0]) * pc)
        o["ask2"].append(touch(ask_clean[i][1]) * pc)
        o["bid1"].append(touch(bid_clean[i][0]) * tc)
        o["bid2"].append(touch(bid_clean[i][1]) * tc)
    return o


def steps(p, tick):
    finite = [x for x in p if fin(x)]
    r = max(finite) - min(finite) if finite else 0.0
    return [2 * tick, 3 * tick, 4 * tick, 5 * tick, max(2 * tick, round((r / 8) / tick) * tick),
            max(2 * tick, round((r / 6) / tick) * tick)]


def features(tt, tp, tv, tu, tf, mt, last, ask_prc, ask_vol, bid_prc, bid_vol):
    n = len(mt)
    p = [float(x) for x in last]
    tick = tick_size(tp)
    s = trade_sums(tt, tv, tu, tf, mt)
    A = book_side(ask_prc, ask_vol, p, tick, True)
    B = book_side(bid_prc, bid_vol, p, tick, False)
    P = price_shape(p, tick, A["clean"], B["clean"])

    vwap = [s["tov"][i] / s["vol"][i] if s["vol"][i] > 0 else p[i] for i in range(n)]
    buy = [(s["bvol"][i] + 1000) / (s["vol"][i] + 2000) for i in range(n)]
    sell = [(s["svol"][i] + 1000) / (s["vol"][i] + 2000) for i in range(n)]
    signed_vol = [b - a for b, a in zip(buy, sell)]
    signed_tov = []
    for i in range(n):
        q = 1000 * p[i]
        signed_tov.append(div(((s["btov"][i] + q) - s["stov"][i]) - q, 2000 * p[i] + s["tov"][i]))
    gap = [(vwap[i] - p[i]) / tick if fin(vwap[i] - p[i]) else NAN for i in range(n)]

    def ratio(num, den):
        return [safe_ratio(a, b) for a, b in zip(num, den)]

    def mul(*series):
        out = list(series[0])
        for x in series[1:]:
            out = [a * b for a, b in zip(out, x)]
        return out

    pc, tc = P["peak_context"], P["trough_context"]
    ask_near_r, ask_deep_r = ratio(A["near"], A["total"]), ratio(A["deep"], A["total"])
    bid_near_r, bid_deep_r = ratio(B["near"], B["total"]), ratio(B["deep"], B["total"])
    cols = [
        smooth(pc), smooth(tc), smooth(P["peak_event"]), smooth(P["peak_ss"]), smooth(P["peak_sl"]),
        smooth(P["trough_event"]), smooth(P["trough_ss"]), smooth(P["trough_sl"]),
        smooth(P["ask1"]), smooth(P["ask2"]), smooth(P["bid1"]), smooth(P["bid2"]),
        ask_near_r, ratio(A["mid"], A["total"]), ask_deep_r,
        bid_near_r, ratio(B["mid"], B["total"]), bid_deep_r,
        smooth([x / 10 for x in A["max_level"]]), smooth([x / 10 for x in B["max_level"]]),
        A["max_ratio"], B["max_ratio"], A["wdist"], B["wdist"],
        [safe_imbalance(b, a) for b, a in zip(B["near"], A["near"])],
        [safe_imbalance(b, a) for b, a in zip(B["total"], A["total"])],
        smooth(A["exact"]), A["touch"], smooth(B["exact"]), B["touch"],
        smooth(buy), smooth(sell), smooth(signed_vol), smooth(signed_tov), smooth(gap),
        smooth(mul(pc, sell)), smooth(mul(tc, buy)),
        smooth(mul(ask_deep_r, pc, A["max_ratio"])), smooth(mul(bid_deep_r, tc, B["max_ratio"])),
        ratio(A["near"], A["deep"]), ratio(B["near"], B["deep"]),
        smooth(mul([a - b for a, b in zip(A["wdist"], B["wdist"])], pc)),
        smooth(mul([b - a for a, b in zip(A["wdist"], B["wdist"])], tc)),
    ]
    for step in steps(p, tick):
        rd = [abs(x - round(x / step) * step) if fin(x) else NAN for x in p]
        rn = [math.exp(-d / (0.5 * step)) if fin(d) else NAN for d in rd]
        nr = [1 - x for x in rn]
        near = [1.0 if fin(d) and d <= 0.08 * step else 0.0 for d in rd]
        ask_wall = [a + (b + c) for a, b, c in zip(ask_near_r, A["exact"], A["touch"])]
        bid_wall = [a + (b + c) for a, b, c in zip(bid_near_r, B["exact"], B["touch"])]
        cols += [
            rn,
            smooth(mul(rn, P["peak_ss"])),
            smooth([w * (a * b) / 3 for w, a, b in zip(ask_wall, P["peak_ss"], rn)]),
            smooth(mul(pc, nr, P["drop10_pos"], ask_deep_r)),
            smooth(mul(rn, P["trough_ss"])),
            smooth([w * (a * b) / 3 for w, a, b in zip(bid_wall, P["trough_ss"], rn)]),
            smooth(mul(tc, nr, P["rise10_pos"], bid_deep_r)),
            smooth(mul([a - b for a, b in zip(pc, tc)], near)),
        ]
    m = np.array(cols, dtype=float).T.reshape(n, len(cols))
    return np.where(np.isfinite(m), m, 0.0)
