"""Agent trading features on a synthetic day (10^6 ticks; 10^4 trades for one agent, 20 and 50
agents of 5,000 trades for the multi-agent call), against the NumPy/pandas formulation a researcher
would write: `numpy.searchsorted` windows per trade, a FIFO book on `collections.deque`, pandas
floor/groupby for the grid, and `numpy.polyfit` for the parameter-axis slope."""
import collections
import os

import numpy as np
import pandas as pd

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"


def synthetic_day(n_ticks, seed=3):
    rng = np.random.default_rng(seed)
    ts = 1_700_000_000_000 + np.cumsum(rng.integers(0, 30, n_ticks)).astype(np.int64)  # ms
    p = 10 + np.cumsum(rng.normal(0, 0.001, n_ticks))
    v = rng.integers(1, 1000, n_ticks).astype(float)
    return [ts, p, v, p * v, rng.choice([66, 83], n_ticks).astype(np.int32),
            rng.integers(0, 10**9, n_ticks), rng.integers(0, 10**9, n_ticks)]


def agent_trades(n_ticks, n_trades, rng):
    return (np.sort(rng.integers(0, n_ticks, n_trades)).astype(np.uint64),
            rng.choice([66, 83], n_trades).astype(np.int32), rng.choice([100.0, 200.0], n_trades))


def numpy_single(market, idx, dirs, vols, window_ms=10000, grid_ms=1000):
    ts = market[0] * 1_000_000
    p = market[1]
    w = window_ms * 1_000_000
    m = idx.astype(np.int64)
    lo = np.searchsorted(ts, ts[m] - w, "left")
    hi = np.searchsorted(ts, ts[m] + w, "right")
    out = np.zeros((len(m), 6))
    longs, shorts = collections.deque(), collections.deque()
    realized = 0.0
    for k in range(len(m)):
        for a, b, col in ((lo[k], m[k], 0), (m[k] + 1, hi[k], 2)):
            win = p[a:b]
            out[k, col] = len(win)
            if len(win) > 2:
                out[k, col + 1] = np.std(np.diff(np.log(win)))
        P, q, buy = p[m[k]], vols[k], dirs[k] == 66
        other = shorts if buy else longs
        while q > 1e-10 and other:
            L, Q = other[0]
            x = min(q, Q)
            realized += ((L - P) if buy else (P - L)) * x
            q -= x
            if x >= Q:
                other.popleft()
            else:
                other[0] = (L, Q - x)
        if q > 1e-10:
            (longs if buy else shorts).append((P, q))
        out[k, 4] = sum(Q for _, Q in longs) - sum(Q for _, Q in shorts)
        out[k, 5] = realized
    df = pd.DataFrame({"t": pd.to_datetime(ts[m]), "sv": np.where(dirs == 66, vols, -vols), "pos": out[:, 4]})
    grid = df.groupby(df["t"].dt.floor(f"{grid_ms}ms")).agg(n=("sv", "size"), sv=("sv", "sum"), pos=("pos", "last"))
    return out, grid


def numpy_multi(market, agents, target, param_window_ms=2000):
    ts = market[0] * 1_000_000
    h = param_window_ms * 1_000_000 // 2
    tt = [ts[a[0].astype(np.int64)] for a in agents]
    cf = [np.concatenate([[0.0], np.cumsum(np.where(a[1] == 66, a[2], -a[2]))]) for a in agents]
    x = np.arange(len(agents), dtype=float)
    e = tt[target]
    flows = np.empty((len(e), len(agents)))
    for k, (t, c) in enumerate(zip(tt, cf)):
        flows[:, k] = c[np.searchsorted(t, e + h, "right")] - c[np.searchsorted(t, e - h, "left")]
    slopes = np.array([np.polyfit(x, f, 1)[0] for f in flows])
    return flows.std(axis=1), slopes


def cases():
    n_ticks, n_trades, n_multi = (2000, 50, 30) if SMOKE else (10**6, 10**4, 5000)
    rng = np.random.default_rng(11)
    market = synthetic_day(n_ticks)
    idx, dirs, vols = agent_trades(n_ticks, n_trades, rng)
    single = zembra.compute_agent_trading_features
    yield (f"agent features: {n_trades} trades, {n_ticks} ticks", lambda: single(*market, idx, dirs, vols),
           "numpy searchsorted + deque FIFO + pandas grid", lambda: numpy_single(market, idx, dirs, vols))
    yield (f"agent features: grid_ms=100", lambda: single(*market, idx, dirs, vols, 10000, 100),
           "numpy searchsorted + deque FIFO + pandas grid", lambda: numpy_single(market, idx, dirs, vols, 10000, 100))
    multi = zembra.compute_agent_trading_features_multi
    for n_agents in (20, 50):
        agents = [agent_trades(n_ticks, n_multi, rng) for _ in range(n_agents)]
        cols = [list(c) for c in zip(*agents)]
        yield (f"agent features multi: {n_agents} agents x {n_multi} trades",
               lambda cols=cols: multi(*market, cols[0], cols[1], cols[2], 0),
               "numpy searchsorted flows + polyfit slope", lambda agents=agents: numpy_multi(market, agents, 0))
