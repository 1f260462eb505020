"""Agent simulations on a synthetic day: 10^6 ticks and 20 agents with windows of 1-60 s, against
a plain-Python replay with `bisect` (on 10^4 ticks; compare per tick) and, for the flow sums, the
pandas formulation a researcher would write (time-based rolling sums per agent window)."""
import bisect
import os

import numpy as np
import pandas as pd

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
N_AGENTS = 20


def synthetic_day(n, seed=5):
    rng = np.random.default_rng(seed)
    ts = 1_700_000_000_000 + np.cumsum(rng.integers(0, 30, n)).astype(np.int64)  # ms
    p = np.round(10 + np.cumsum(rng.normal(0, 0.002, n)), 2)
    v = rng.integers(1, 100, n).astype(float) * 100
    return ts, p, v, rng.choice([66, 83], n).astype(np.int32)


def windows_ms(k):
    return [1000 + (59000 * i) // max(k - 1, 1) for i in range(k)]


def params(k):
    w = windows_ms(k)
    return dict(names=[f"a{i}" for i in range(k)], sw=w, tw=[x * 2 for x in w], thr=[2e5] * k,
                acc=[1.5] * k, dec=[0.5] * k, cd=[2000] * k)


def python_follow_flow(market, q):
    """Follow-flow agents replayed in plain Python with bisect windows."""
    ts = [int(x) * 1_000_000 for x in market[0]]
    p, v, f = market[1].tolist(), market[2].tolist(), market[3].tolist()
    amt = [a * b for a, b in zip(p, v)]
    out = []
    for sw, tw, thr, cd in zip(q["sw"], q["tw"], q["thr"], q["cd"]):
        sw, tw, cd = sw * 1_000_000, tw * 1_000_000, cd * 1_000_000
        last, trades = -1, []
        for i, t in enumerate(ts):
            if t - last < cd:
                continue
            k = bisect.bisect_right(ts, t - tw)
            ch = p[i] - (p[k - 1] if k else p[0])
            s = bisect.bisect_left(ts, t - sw)
            b = sl = 0.0
            for j in range(s, i + 1):
                if f[j] == 66:
                    b += amt[j]
                elif f[j] == 83:
                    sl += amt[j]
            d = 83 if (ch < 0 and sl > thr) else 66 if (ch > 0 and b > thr) else 0
            if d:
                last = t
                trades.append((i, d))
        out.append(trades)
    return out


def pandas_flow_sums(market, q):
    """The flow sums alone: time-based rolling buy and sell amounts per agent window."""
    idx = pd.to_datetime(market[0], unit="ms")
    amt = market[1] * market[2]
    frame = pd.DataFrame({"buy": np.where(market[3] == 66, amt, 0.0), "sell": np.where(market[3] == 83, amt, 0.0)},
                         index=idx)
    return [frame.rolling(f"{w}ms", closed="both").sum() for w in q["sw"]]


def cases():
    n, n_peer = (2000, 300) if SMOKE else (10**6, 10**4)
    market = synthetic_day(n)
    peer_market = synthetic_day(n_peer)
    q = params(N_AGENTS)
    k = N_AGENTS
    mom = zembra.simulate_momentum_agents_py
    yield (f"momentum: {k} agents, {n} ticks",
           lambda: mom(*market, q["names"], q["sw"], [0.02] * k, [False] * k, [100] * k, q["cd"], [True] * k),
           None, None)
    br = zembra.simulate_buy_ratio_agents_py
    yield (f"buy ratio: {k} agents, {n} ticks",
           lambda: br(*market, q["names"], q["sw"], [0.6] * k, [100] * k, q["cd"], [True] * k), None, None)
    yield (f"bottom fishing: {k} agents, {n} ticks",
           lambda: zembra.simulate_bottom_fishing_agents_py(*market, q["names"], q["sw"], q["tw"], q["cd"]),
           None, None)
    yield (f"follow flow: {k} agents, {n} ticks",
           lambda: zembra.simulate_follow_flow_agents_py(*market, q["names"], q["sw"], q["tw"], q["thr"], q["cd"]),
           f"plain Python + bisect on {n_peer} ticks", lambda: python_follow_flow(peer_market, q))
    yield (f"follow flow: {k} agents, {n} ticks (pandas peer: flow sums only)",
           lambda: zembra.simulate_follow_flow_agents_py(*market, q["names"], q["sw"], q["tw"], q["thr"], q["cd"]),
           f"pandas time rolling sums, {n} ticks", lambda: pandas_flow_sums(market, q))
    yield (f"acceleration follow: {k} agents, {n} ticks",
           lambda: zembra.simulate_acceleration_follow_agents_py(*market, q["names"], q["sw"], q["tw"], q["thr"],
                                                                 q["acc"], q["cd"]), None, None)
    yield (f"exhaustion reversal: {k} agents, {n} ticks",
           lambda: zembra.simulate_exhaustion_reversal_agents_py(*market, q["names"], q["sw"], q["tw"], q["thr"],
                                                                 q["dec"], q["cd"]), None, None)
    kinds = ["bottom", "follow", "accel_follow", "exhaustion"] * (k // 4)
    yield (f"thematic mix: {k} agents, {n} ticks",
           lambda: zembra.simulate_thematic_agents_py(*market, q["names"], kinds, q["sw"], q["tw"], q["thr"],
                                                      q["acc"], q["dec"], q["cd"]), None, None)


if __name__ == "__main__":
    import sys

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import _peak

    _peak.main(os.path.abspath(__file__), lambda: ((n, f, pn or "-", pf) for n, f, pn, pf in cases()))
