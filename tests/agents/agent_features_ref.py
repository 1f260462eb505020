"""Plain-Python references of the agent trading features, written from their definitions with the
per-trade recomputation (quadratic, small inputs only)."""
import bisect
import math

import numpy as np

I64_MAX = 2**63 - 1
I64_MIN = -(2**63)


def sat(v):
    return max(I64_MIN, min(I64_MAX, v))


def normalize(ts):
    ts = [int(t) for t in ts]
    n = len(ts)
    if any(abs(t) > 10**14 for t in ts):
        return ts
    if n >= 2:
        rng = sat(max(ts) - min(ts))
        steps = [sat(ts[j] - ts[j - 1]) for j in range(1, min(n - 1, 20000) + 1)]
        pos = [s for s in steps if s > 0]
        min_step = min(pos) if pos else I64_MAX
        if rng > 99_999_999_999 or min_step > 999_999:
            return ts
    return [sat(t * 1_000_000) for t in ts]


def window_stats(tts, prices, index, w, back):
    n = len(tts)
    if index >= n:
        return 0, 0.0, 0.0
    if back:
        if index == 0:
            return 0, 0.0, 0.0
        start = bisect.bisect_left(tts, sat(tts[index] - w))
        sel = list(range(start, index))
    else:
        if index == n - 1:
            return 0, 0.0, 0.0
        end = bisect.bisect_right(tts, sat(tts[index] + w))
        sel = list(range(index + 1, end))
    p = [prices[j] for j in sel]
    c = len(p)
    vol = trend = 0.0
    if c >= 2:
        rets = [math.log(p[j + 1] / p[j]) for j in range(c - 1) if p[j] > 0 and p[j + 1] > 0]
        if len(rets) >= 2:
            vol = float(np.std(rets))
        trend = (p[-1] - p[0]) / p[0] if abs(p[0]) > 1e-12 else 0.0
    return c, vol, trend


def sign(d):
    return 1.0 if d == 66 else (-1.0 if d == 83 else 0.0)


def event_features(tts, prices, volumes, turnovers, bids, asks, trades, w, others=None):
    """trades: list of (market_index, direction, volume). Returns rows of 23 values."""
    sv = sum(volumes)
    ref = sum(turnovers) / sv if sv >= 1e-10 else sum(prices) / len(prices)
    longs, shorts = [], []
    realized = 0.0
    rlist = []
    gains, losses = [], []
    peak = peak_ts = None
    mdd, mdd_dur = 0.0, 0
    exposure = 0
    notional = cumv = 0.0
    incs = []
    prev_cr = 0.0
    rows = []
    prev_t = prev_pos = None
    for k, (m, d, V) in enumerate(trades):
        t, P = tts[m], prices[m]
        if k == 0:
            t0, P0 = t, P
        c1, v1, _ = window_stats(tts, prices, m, w, True)
        c2, v2, tr2 = window_stats(tts, prices, m, w, False)
        dev = (P - ref) / ref if abs(ref) > 1e-12 else 0.0
        if k > 0 and abs(prev_pos) > 1e-10 and t - prev_t > 0:
            exposure = sat(exposure + t - prev_t)
        q = max(V, 0.0) if not math.isnan(V) else 0.0
        pnl = 0.0
        if q > 1e-10 and d in (66, 83):
            other = shorts if d == 66 else longs
            while other and q > 1e-10:
                L, Q, ts0 = other[0][1], other[0][2], other[0][0]
                if q >= Q:
                    pnl += (L - P) * Q if d == 66 else (P - L) * Q
                    other.pop(0)
                    q -= Q
                else:
                    pnl += (L - P) * q if d == 66 else (P - L) * q
                    other[0] = (ts0, L, Q - q)
                    q = 0.0
            if not other and q > 1e-10:
                (longs if d == 66 else shorts).append((t, P, q))
        realized += pnl
        if abs(pnl) > 1e-10:
            rlist.append(pnl)
            (gains if pnl > 0 else losses).append(pnl)
        unreal = sum((P - L) * Q for _, L, Q in longs) + sum((L - P) * Q for _, L, Q in shorts)
        total = unreal + realized
        pos = sum(Q for *_, Q in longs) - sum(Q for *_, Q in shorts)
        if k == 0 or total >= peak:
            peak, peak_ts = total, t
        else:
            dd = peak - total
            if dd > mdd:
                mdd, mdd_dur = dd, t - peak_ts
        posv = [x for x in rlist if x > 0]
        G = sum(posv)
        if not posv or G < 1e-10:
            pc = 0.0
        else:
            s = sorted(posv, reverse=True)
            c = max(math.ceil(len(s) * 0.1), 1)
            pc = sum(s[:min(c, len(s))]) / G
        if not gains or not losses:
            glr = 1.0
        else:
            mg = sum(gains) / len(gains)
            ml = abs(sum(losses)) / len(losses)
            glr = (math.inf if mg > 0 else 1.0) if ml < 1e-10 else mg / ml
        allq = sum(Q for *_, Q in longs + shorts)
        ahd = sum(max(t - a, 0) * Q for a, _, Q in longs + shorts) / allq if allq >= 1e-10 else 0.0
        el = t - t0
        if el <= 0:
            eu, dens = (1.0 if abs(pos) > 1e-10 else 0.0), 0.0
        else:
            eu, dens = exposure / el, (k + 1) / (el / 60e9)
        notional += abs(P * V)
        cr = total / notional if notional > 1e-10 else 0.0
        if k > 0:
            incs.append(cr - prev_cr)
        sharpe = sortino = 0.0
        if len(incs) >= 2:
            mean = sum(incs) / len(incs)
            sd = math.sqrt(sum((r - mean) ** 2 for r in incs) / len(incs))
            sharpe = mean / sd if sd >= 1e-10 else 0.0
            neg = [r for r in incs if r < 0]
            sdn = 0.0
            if len(neg) >= 2:
                mn = sum(neg) / len(neg)
                sdn = math.sqrt(sum((x - mn) ** 2 for x in neg) / len(neg))
            if len(neg) >= 2 and sdn >= 1e-10:
                sortino = mean / sdn
            else:
                sortino = math.inf if mean > 0 else 0.0
        calmar = total / mdd if mdd > 1e-10 else 0.0
        exc = cr - (P - P0) / P0 if abs(P0) > 1e-12 else 0.0
        cumv += V
        if others is None:
            sync = 1.0
        elif not others:
            sync = 0.0
        else:
            h = w // 2
            elig = ins = 0
            for ol in others:
                same = [ot for ot, od in ol if od == d]
                if same:
                    elig += 1
                    if any(t - h <= ot <= t + h for ot in same):
                        ins += 1
            sync = ins / elig if elig else 0.0
        rows.append([t, tr2, min(abs(bids[m] - asks[m]), I64_MAX), c1, c2, dev, v1, v2, sync, mdd, mdd_dur, pc,
                     glr, ahd, eu, dens, sharpe, sortino, calmar, cr, exc, pos, cumv])
        prev_cr, prev_t, prev_pos = cr, t, pos
    return rows


def impacts(tts, prices, trades, H):
    out = []
    c = 0
    for m, d, _ in trades:
        c = max(c, m + 1)
        while c < len(tts) and tts[c] < tts[m] + H:
            c += 1
        P = prices[m]
        out.append((prices[c] - P) / P * sign(d) if c < len(tts) and abs(P) >= 1e-12 else 0.0)
    return out


def extension(tts, prices, volumes, trades):
    i1 = impacts(tts, prices, trades, 10**9)
    i5 = impacts(tts, prices, trades, 5 * 10**9)
    rows = []
    gaps = []
    run = 0
    for i, (m, d, V) in enumerate(trades):
        gap = 0.0 if i == 0 else float(max(tts[m] - tts[trades[i - 1][0]], 0))
        if i > 0:
            gaps.append(gap)
        mu = float(np.mean(gaps)) if gaps else 0.0
        sd = float(np.std(gaps)) if len(gaps) > 1 else 0.0
        burst = (sd - mu) / (sd + mu) if abs(sd + mu) >= 1e-12 else 0.0
        same = i > 0 and d == trades[i - 1][1]
        run = run + 1 if same else 1
        v = volumes[m]
        part = V / v if abs(v) >= 1e-12 else 0.0
        rev = (i1[i] - i5[i]) / i1[i] if abs(i1[i]) >= 1e-12 else 0.0
        rows.append([gap, sign(d) * V, 1.0 if (i > 0 and not same) else 0.0, run, part, i1[i], i5[i], rev, burst])
    return rows


def grid(trade_ts, dirs, events, ext, g):
    """events: 23-value rows, ext: 9-value rows."""
    import pandas as pd

    t = np.asarray(trade_ts, dtype=np.int64)
    start = t[0] - (t[0] % g)
    cell = (t - start) // g
    cells = int(cell[-1]) + 1
    df = pd.DataFrame({"cell": cell, "buy": np.asarray(dirs) == 66, "sv": [e[1] for e in ext],
                       "flip": [e[2] for e in ext], "i1": [e[5] for e in ext], "i5": [e[6] for e in ext],
                       "pos": [e[21] for e in events], "ret": [e[19] for e in events], "vol": [e[22] for e in events]})
    gb = df.groupby("cell")
    rows = []
    pos = pret = pvol = 0.0
    for j in range(cells):
        if j in gb.groups:
            part = gb.get_group(j)
            n = len(part)
            pos, ret, vol = part["pos"].iloc[-1], part["ret"].iloc[-1], part["vol"].iloc[-1]
            rows.append([start + j * g, n, n * 1e9 / g, part["sv"].sum(), part["buy"].sum() / n,
                         part["flip"].sum() / (n - 1) if n >= 2 else 0.0, part["i1"].sum() / n, part["i5"].sum() / n,
                         pos, ret - pret, vol - pvol])
            pret, pvol = ret, vol
        else:
            rows.append([start + j * g, 0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, pos, 0.0, 0.0])
    return np.array(rows, dtype=float).reshape(-1, 11)
