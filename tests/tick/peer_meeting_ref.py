"""Plain Python versions of the minute context and the per-minute peer meeting, from rows in memory."""
import math

GRID = list(range(570, 691)) + list(range(780, 898))
T = len(GRID)
PERSONALITIES = [
    ("base", 8, 5, 0.90, 0.25, 3),
    ("sensitive", 6, 3, 0.85, 0.35, 2),
    ("smooth", 12, 8, 0.95, 0.20, 5),
    ("crowded", 16, 5, 0.85, 0.40, 4),
]


def minute_of(t):
    return (t // 10**7) * 60 + (t // 10**5) % 100


def bars(trades, book):
    tr, bk, prev = {}, {}, None
    for t, p, v, to, f in trades:
        if f == 32:
            continue
        m = minute_of(t)
        b = tr.get(m)
        if b is None:
            b = tr[m] = dict(open=p, high=p, low=p, close=p, turnover=0.0, volume=0.0, count=0.0, buy=0.0,
                             sell=0.0, up=0.0, down=0.0)
        b["high"], b["low"], b["close"] = max(b["high"], p), min(b["low"], p), p
        b["turnover"] += to
        b["volume"] += v
        b["count"] += 1
        if f == 66:
            b["buy"] += to
        elif f == 83:
            b["sell"] += to
        if prev is not None:
            b["up"] += p > prev
            b["down"] += p < prev
        prev = p
    for t, p, b1, a1, b10, a10 in book:
        if not p > 0:
            continue
        m = minute_of(t)
        b = bk.get(m)
        if b is None:
            b = bk[m] = dict(open=p, high=p, low=p, last=p, b1=0.0, a1=0.0, b10=0.0, a10=0.0, n=0)
        b["high"], b["low"], b["last"] = max(b["high"], p), min(b["low"], p), p
        for k, x in zip(("b1", "a1", "b10", "a10"), (b1, a1, b10, a10)):
            b[k] += x
        b["n"] += 1
    return tr, bk


def ffill_bfill(x):
    last = math.nan
    for i in range(len(x)):
        if math.isnan(x[i]):
            x[i] = last
        else:
            last = x[i]
    last = math.nan
    for i in reversed(range(len(x))):
        if math.isnan(x[i]):
            x[i] = last
        else:
            last = x[i]


def context(stocks, anchor):
    """stocks: list of (code, trades, book). Returns dict of per-stock rows."""
    nan = math.nan
    ctx = {k: [] for k in ("volume", "returns", "amplitude", "buy_share", "tick_bias", "l1", "l10")}
    ctx.update({("tb", w): [] for w in (3, 5, 8)})
    ctx.update({("cb", w): [] for w in (3, 5, 8)})
    ctx["anchor"] = [c for c, _, _ in stocks].index(anchor)
    for code, trades, book in stocks:
        tr, bk = bars(trades, book)
        o, h, l, c = ([nan] * T for _ in range(4))
        to, vol, cnt, buy, sell, up, dn = ([0.0] * T for _ in range(7))
        b1, a1, b10, a10 = ([nan] * T for _ in range(4))
        for t, m in enumerate(GRID):
            if m not in bk:
                continue
            b = bk[m]
            if m in tr:
                x = tr[m]
                o[t], h[t], l[t], c[t] = x["open"], x["high"], x["low"], x["close"]
                to[t], vol[t], cnt[t], buy[t], sell[t], up[t], dn[t] = (
                    x["turnover"], x["volume"], x["count"], x["buy"], x["sell"], x["up"], x["down"])
            else:
                o[t], h[t], l[t], c[t] = b["open"], b["high"], b["low"], b["last"]
            n = max(b["n"], 1)
            b1[t], a1[t], b10[t], a10[t] = b["b1"] / n, b["a1"] / n, b["b10"] / n, b["a10"] / n
        for x in (c, b1, a1, b10, a10):
            ffill_bfill(x)
        for x in (o, h, l):
            for t in range(T):
                if math.isnan(x[t]):
                    x[t] = c[t]
        ret, amp, bs, tb, l1, l10 = ([0.0] * T for _ in range(6))
        for t in range(T):
            prev = c[0] if t == 0 else c[t - 1]
            if abs(o[t]) > 1e-12:
                ret[t] = c[t] / o[t] - 1
            else:
                ret[t] = c[t] / (1e-6 if math.isnan(prev) else max(prev, 1e-6)) - 1
            amp[t] = (h[t] - l[t]) / (abs(prev) + 1e-6)
            bs[t] = buy[t] / (sell[t] + buy[t] + 1e-6)
            tb[t] = (up[t] - dn[t]) / (up[t] + dn[t] + 1)
            l1[t] = (b1[t] - a1[t]) / (b1[t] + a1[t] + 1e-6)
            l10[t] = (b10[t] - a10[t]) / (b10[t] + a10[t] + 1e-6)
        for k, v in (("volume", vol), ("returns", ret), ("amplitude", amp), ("buy_share", bs), ("tick_bias", tb),
                     ("l1", l1), ("l10", l10)):
            ctx[k].append(v)
        for w in (3, 5, 8):
            for key, x in (("tb", to), ("cb", cnt)):
                out, s = [], 0.0
                for t in range(T):
                    s += x[t]
                    if t >= w:
                        s -= x[t - w]
                    out.append(x[t] / (s / min(w, t + 1) + 1e-6))
                ctx[(key, w)].append(out)
    return ctx


def finite_quantile(values, q):
    v = sorted(x for x in values if math.isfinite(x))
    if not v:
        return 0.0
    q = min(max(q, 0.0), 1.0)
    p = (len(v) - 1) * q
    lo, hi = math.floor(p), math.ceil(p)
    if lo == hi:
        return v[lo]
    f = p - lo
    return f * v[hi] + (1 - f) * v[lo]


def percentile_ranks(values):
    n = len(values)
    order = sorted(range(n), key=lambda i: values[i])
    out = [0.0] * n
    s = 0
    while s < n:
        e = s + 1
        while e < n and abs(values[order[e]] - values[order[s]]) < 1e-12:
            e += 1
        for k in range(s, e):
            out[order[k]] = ((s + 1 + e) * 0.5) / n
        s = e
    return out


def meeting(ctx, personality):
    _, top_k, w, hq, _, _ = personality
    dims = [ctx["returns"], ctx["amplitude"], ctx[("tb", w)], ctx["buy_share"], ctx[("cb", w)], ctx["tick_bias"],
            ctx["l1"], ctx["l10"]]
    n, a = len(ctx["returns"]), ctx["anchor"]
    tr = {k: [] for k in ("peers", "sims", "strength", "heat", "hot", "thr", "anchor_heat", "peer_heat", "tilt",
                          "tbr", "tickr", "self_rank")}
    for t in range(T):
        r = []
        for d in dims:
            col = [d[i][t] for i in range(n)]
            lo, hi = finite_quantile(col, 0.01), finite_quantile(col, 0.99)
            col = [(lo + hi) * 0.5 if not math.isfinite(x) else min(max(x, lo), hi) for x in col]
            r.append(percentile_ranks(col))
        av = [r[d][a] for d in range(8)]
        na = max(math.sqrt(sum(x * x for x in av)), 1e-8)
        cand = []
        for j in range(n):
            if j == a:
                continue
            rj = [r[d][j] for d in range(8)]
            dot = 0.0
            for d in range(8):
                dot += av[d] * rj[d]
            cand.append((j, dot / (max(math.sqrt(sum(x * x for x in rj)), 1e-8) * na)))
        cand.sort(key=lambda p: -p[1])
        cand = cand[: min(top_k, n - 1)]
        heat = [0.25 * (r[2][i] + r[4][i] + r[3][i] + r[5][i]) for i in range(n)]
        thr = finite_quantile(heat, hq)
        tr["peers"].append([j for j, _ in cand])
        tr["sims"].append([s for _, s in cand])
        tr["strength"].append(sum(s for _, s in cand) / len(cand) if cand else 0.0)
        tr["heat"].append(heat)
        tr["hot"].append([h >= thr for h in heat])
        tr["thr"].append(thr)
        tr["anchor_heat"].append(heat[a])
        tr["peer_heat"].append(sum(heat[j] for j, _ in cand) / len(cand) if cand else 0.0)
        tr["tilt"].append(r[7][a])
        tr["tbr"].append(r[2][a])
        tr["tickr"].append(r[5][a])
        tr["self_rank"].append(percentile_ranks(heat)[a])
    return tr


def _mean(xs):
    xs = list(xs)
    return sum(xs) / len(xs) if xs else 0.0


def _sd(xs):
    xs = list(xs)
    if len(xs) < 2:
        return 0.0
    m = sum(xs) / len(xs)
    return math.sqrt(sum((x - m) ** 2 for x in xs) / (len(xs) - 1))


def features(ctx, tr, personality):
    """(30 scalars, 20 vectors) of one personality from its meeting trace."""
    _, _, w, _, lonely_thr, c = personality
    n, a, h = len(ctx["returns"]), ctx["anchor"], T // 2
    P, hot = tr["peers"], tr["hot"]
    hi, lo = finite_quantile([x for row in tr["heat"] for x in row], 0.8), \
        finite_quantile([x for row in tr["heat"] for x in row], 0.4)
    market = [_mean(row) for row in tr["heat"]]

    def mp(m, t):
        return _mean(m[j][t] for j in P[t])

    def frac(t, u):
        return _mean(1.0 if hot[u][j] else 0.0 for j in P[t]) if P[t] else 0.0

    def win(t, us):
        return _mean(1.0 if hot[u][j] else 0.0 for u in us for j in P[t])

    V = [[0.0] * T for _ in range(20)]
    ev = {k: [] for k in ("jac", "crowd", "disp", "contra", "latent", "solo", "rev", "h1", "h2", "lead", "follow",
                          "false", "relay", "echo", "conv", "rem", "famp", "late", "lonely")}
    cb = ctx[("cb", w)]
    for t in range(T):
        k = len(P[t])
        V[0][t] = tr["strength"][t]
        V[1][t] = tr["anchor_heat"][t]
        V[2][t] = tr["peer_heat"][t]
        V[3][t] = 1 - tr["strength"][t]
        V[4][t] = tr["anchor_heat"][t] - tr["thr"][t]
        V[5][t] = tr["tilt"][t]
        V[6][t] = ctx["returns"][a][t] - mp(ctx["returns"], t)
        V[7][t] = ctx["volume"][a][t] / (sum(ctx["volume"][j][t] for j in P[t]) + 1e-6)
        V[8][t] = 1.0 if t == 0 else len(set(P[t - 1]) & set(P[t])) / max(len(set(P[t - 1]) | set(P[t])), 1)
        V[9][t] = ctx["buy_share"][a][t] - mp(ctx["buy_share"], t)
        V[10][t] = cb[a][t] - mp(cb, t)
        V[11][t] = ctx["amplitude"][a][t] / (mp(ctx["amplitude"], t) + 1e-6)
        V[12][t], V[13][t], V[14][t] = tr["tbr"][t], tr["tickr"][t], tr["self_rank"][t]
        V[15][t] = float(k)
        fut, past = range(t + 1, min(T, t + c + 1)), range(max(0, t - c), t)
        F, B = win(t, fut), win(t, past)
        V[16][t] = F - B
        V[17][t] = _sd(ctx["returns"][j][t] for j in P[t]) if k >= 2 else 0.0
        V[18][t] = ctx["l10"][a][t] - mp(ctx["l10"], t)
        wts = [max(ctx["volume"][j][t], 0.0) for j in P[t]]
        V[19][t] = (sum(x * s for x, s in zip(wts, tr["sims"][t])) / sum(wts)) if k and sum(wts) > 0 \
            else tr["strength"][t]
        ha, ph, ah = hot[t][a], tr["peer_heat"][t], tr["anchor_heat"][t]
        ev["lonely"].append(tr["strength"][t] < lonely_thr)
        if t >= 1:
            ev["jac"].append(V[8][t])
        ev["crowd"].append(frac(t, t))
        ev["disp"].append(_sd(tr["heat"][t]) if n >= 2 else 0.0)
        ev["contra"].append(1.0 if (ha and ph <= lo) or (ph >= hi and ah <= lo) else 0.0)
        ev["latent"].append(1.0 if ph >= hi and not ha else 0.0)
        ev["solo"].append(1.0 if ha and ph <= lo else 0.0)
        ev["rev"].append(1.0 if ph >= hi and ah <= lo else 0.0)
        ev["h1" if t < h else "h2"].append(tr["self_rank"][t])
        if ha:
            lead, follow, false = B < F and F >= 0.3, F < B and B >= 0.3, F < 0.15
            ev["lead"].append(float(lead))
            ev["follow"].append(float(follow))
            ev["false"].append(float(false))
            rl, lst = 0, []
            if c > 0:
                s = 1
                while t + s < T:
                    lst.append(frac(t, t + s))
                    if lst[-1] < 0.3:
                        break
                    rl += 1
                    if s >= c:
                        break
                    s += 1
            ev["relay"].append(rl)
            ev["echo"].append(next((i + 1 for i, x in enumerate(lst) if x >= 0.3), 0))
            fr = _mean(ctx["returns"][a][u] for u in fut)
            if lead:
                ev["conv"].append(fr)
            if follow:
                ev["rem"].append(1.0 if len(fut) and fr < 0 else 0.0)
            if false:
                ev["famp"].append(abs(ah - market[t]))
        elif ph >= hi:
            ev["late"].append(1.0 if len(fut) and _mean(1.0 if hot[u][a] else 0.0 for u in fut) >= 0.5 else 0.0)
    streak = best = 0
    for x in ev["lonely"]:
        streak = streak + 1 if x else 0
        best = max(best, streak)
    H1 = set(j for t in range(h) for j in P[t])
    H2 = set(j for t in range(h, T) for j in P[t])
    tail = min(T, c)
    ph = tr["peer_heat"]
    S = [
        _mean(ev["jac"]), _mean(tr["strength"]), max([0.0] + [x for x in tr["strength"] if not math.isnan(x)]),
        sum(ev["lonely"]) / T, _mean(ev["lead"]), _mean(ev["follow"]), _mean(ev["false"]), _mean(ev["relay"]),
        1 - len(H1 & H2) / max(len(H1 | H2), 1), len(set(P[0]) & set(P[-1])) / max(len(set(P[0]) | set(P[-1])), 1),
        _mean(ev["latent"]), _mean(ev["solo"]), _mean(ev["rev"]), _mean(ev["late"]), _mean(market),
        _mean(market[T - tail:]) if c else 0.0, _sd(tr["strength"]), float(best), _mean(ev["crowd"]),
        _mean(ev["conv"]), _mean(ev["rem"]), _mean(ev["famp"]), float(max(ev["relay"], default=0)),
        _mean(ph[h:]) - _mean(ph[:h]), _mean(ev["contra"]), _mean(ev["echo"]), _mean(ev["h2"]) - _mean(ev["h1"]),
        _mean(V[17]), _mean(ev["disp"]), (_mean(ph[T - tail:]) - _mean(ph[:tail])) if c else 0.0,
    ]
    return S, V
