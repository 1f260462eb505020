"""Agent trading features among several agents: the sync rate against the others and the
parameter-axis features."""
import bisect
import math

import numpy as np
import pytest

import zembra
import agent_features_ref as ref
from test_agent_trading_features import COL, agent, market, random_case, reference, assert_close

multi = zembra.compute_agent_trading_features_multi
single = zembra.compute_agent_trading_features
AXIS_NAMES = ["timestamp", "crowding_index_same_direction", "active_agent_ratio", "param_dispersion_trade_count",
              "param_dispersion_signed_flow", "minority_score", "lead_lag_score", "param_slope_signed_flow",
              "param_curvature_signed_flow", "param_monotonicity_signed_flow", "param_turning_points_signed_flow",
              "response_nonlinearity", "target_flow_rank"]
AX = {n: i for i, n in enumerate(AXIS_NAMES)}


def call(mk, agents, target=0, **kw):
    return multi(**mk, all_agent_market_indices=[a["agent_market_indices"] for a in agents],
                 all_agent_directions=[a["agent_directions"] for a in agents],
                 all_agent_volumes=[a["agent_volumes"] for a in agents], target_agent_idx=target, **kw)


def ref_axis(tts, agents, target, pw_ns, params=None):
    """Brute-force windows per target trade (bisect) and the axis statistics from their formulas."""
    n = len(agents)
    x = np.arange(n, dtype=float) if params is None else np.asarray(params, float)
    order = sorted(range(n), key=lambda k: (math.isnan(x[k]), 0.0 if math.isnan(x[k]) else x[k], k))
    xs = x[order]
    h = max(pw_ns // 2, 1)
    lists = [([tts[int(m)] for m in a["agent_market_indices"]],
              [ref.sign(int(d)) * float(v) for d, v in zip(a["agent_directions"], a["agent_volumes"])]) for a in agents]
    rows = []
    for E, d in zip(lists[target][0], agents[target]["agent_directions"]):
        G = ref.sign(int(d))
        cnt, flow, lead = [], [], []
        for k, (t, sv) in enumerate(lists):
            lo, hi = bisect.bisect_left(t, E - h), bisect.bisect_right(t, E + h)
            cnt.append(hi - lo)
            prefix = [0.0]
            for v in sv:
                prefix.append(prefix[-1] + v)
            flow.append(prefix[hi] - prefix[lo])  # net flow from prefix sums, as the axis defines it
            lead.append(hi > lo and k != target and t[lo] >= E)
        others = sum(1 for k in range(n) if k != target and cnt[k] > 0)
        y = np.array(flow)[order]
        slope = 0.0
        xbar = sum(xs) / n
        sxx = sum((v - xbar) ** 2 for v in xs)
        if n >= 2 and abs(sxx) >= 1e-12:
            ybar = sum(y) / n
            slope = sum((a - xbar) * (b - ybar) for a, b in zip(xs, y)) / sxx
        curv, used = 0.0, 0
        for i in range(1, n - 1):
            dx1, dx2, half = xs[i] - xs[i - 1], xs[i + 1] - xs[i], (xs[i + 1] - xs[i - 1]) * 0.5
            if abs(dx1) >= 1e-12 and abs(dx2) >= 1e-12 and abs(half) >= 1e-12:
                curv += ((y[i + 1] - y[i]) / dx2 - (y[i] - y[i - 1]) / dx1) / half
                used += 1
        curv = curv / used if used else 0.0
        steps = [1 if dl > 1e-12 else -1 for dl in np.diff(y) if abs(dl) > 1e-12]
        mono = max(steps.count(1), steps.count(-1)) / len(steps) if steps else 0.0
        turns = sum(1 for a, b in zip(steps, steps[1:]) if a != b) if steps else 0
        total = sum(flow)
        sgn = 1 if total > 1e-12 else (-1 if total < -1e-12 else 0)
        rows.append([E, sum(1 for f in flow if f * G > 0) / n, sum(1 for c in cnt if c > 0) / n,
                     np.std(cnt) if n >= 2 else 0.0, np.std(flow) if n >= 2 else 0.0,
                     1.0 if sgn != 0 and sgn != G else 0.0, sum(lead) / others if others else 0.0, slope, curv,
                     mono, turns, abs(curv) / (abs(slope) + 1e-12), sum(1 for f in flow if f <= flow[target]) / n])
    return np.array(rows, dtype=float)


def several(seed, n_agents):
    mk, first = random_case(seed)
    rng = np.random.default_rng(seed + 100)
    agents = [first]
    n_ticks = len(mk["market_timestamps"])
    for _ in range(n_agents - 1):
        m = int(rng.integers(1, 40))
        agents.append(agent(np.sort(rng.integers(0, n_ticks, m)), rng.choice([66, 83, 66, 83, 70], m),
                            rng.choice([100.0, 30.0, -5.0], m)))
    return mk, agents


@pytest.mark.parametrize("seed,n_agents,target,params", [
    (0, 5, 0, None), (1, 5, 3, [0.5, 0.1, 0.1, 2.0, -1.0]), (2, 8, 7, None), (3, 3, 1, [1.0, 1.0, 1.0]),
    (4, 6, 2, [3.0, float("nan"), 1.0, float("nan"), 0.0, 2.0]),
])
def test_axis_and_sync_match_reference(seed, n_agents, target, params):
    mk, agents = several(seed, n_agents)
    kw = {} if params is None else {"all_agent_params": params}
    ev, names, grid, gnames, axis, anames = call(mk, agents, target, param_window_ms=3000, **kw)
    assert anames == AXIS_NAMES and axis.shape == (len(agents[target]["agent_market_indices"]), 13)
    assert not np.isnan(axis).any() and not np.isnan(ev).any()
    tts = ref.normalize(mk["market_timestamps"])
    assert_close(axis, ref_axis(tts, agents, target, 3000 * 10**6, params))
    exact = [AX[c] for c in ("timestamp", "crowding_index_same_direction", "active_agent_ratio", "minority_score",
                             "lead_lag_score", "param_monotonicity_signed_flow", "param_turning_points_signed_flow",
                             "target_flow_rank")]
    np.testing.assert_array_equal(axis[:, exact], ref_axis(tts, agents, target, 3000 * 10**6, params)[:, exact])
    # the event columns other than the sync rate and the grid equal the single-agent call
    sev, _, sgrid, *_ = single(**mk, **agents[target])
    keep = [c for c in range(32) if c != COL["sync_rate_same_direction"]]
    np.testing.assert_array_equal(ev[:, keep], sev[:, keep])
    np.testing.assert_array_equal(grid, sgrid)
    # sync rate from its definition
    others = [[(tts[int(m)], int(d)) for m, d in zip(a["agent_market_indices"], a["agent_directions"])]
              for k, a in enumerate(agents) if k != target]
    trades = [(int(m), int(d), float(v)) for m, d, v in zip(*agents[target].values())]
    want = ref.event_features(tts, list(mk["market_prices"]), list(mk["market_volumes"]),
                              list(mk["market_turnovers"]), list(mk["bid_order_ids"]), list(mk["ask_order_ids"]),
                              trades, 10**10, others)
    np.testing.assert_array_equal(ev[:, COL["sync_rate_same_direction"]], [r[8] for r in want])


def test_one_agent():
    mk, agents = several(0, 1)
    ev, _, grid, _, axis, _ = call(mk, agents, 0)
    sev, _, sgrid, *_ = single(**mk, **agents[0])
    assert (ev[:, COL["sync_rate_same_direction"]] == 0).all() and (sev[:, COL["sync_rate_same_direction"]] == 1).all()
    np.testing.assert_array_equal(np.delete(ev, COL["sync_rate_same_direction"], 1),
                                  np.delete(sev, COL["sync_rate_same_direction"], 1))
    np.testing.assert_array_equal(grid, sgrid)
    for c in ("param_dispersion_trade_count", "param_dispersion_signed_flow", "param_slope_signed_flow",
              "param_curvature_signed_flow", "param_monotonicity_signed_flow", "param_turning_points_signed_flow",
              "lead_lag_score"):
        assert (axis[:, AX[c]] == 0).all(), c
    assert (axis[:, AX["active_agent_ratio"]] == 1).all() and (axis[:, AX["target_flow_rank"]] == 1).all()


def axis_row(flows, params, target_dir=66, target=0):
    """One target trade at t; agent k trades once at t with signed volume flows[k]."""
    t = 10**15
    mk = market([t - 1, t, t + 1], [10.0] * 3)
    agents = [agent([1], [66 if f >= 0 else 83], [abs(f)]) for f in flows]
    agents[target] = agent([1], [target_dir], [abs(flows[target])])
    return call(mk, agents, target, all_agent_params=params)[4][0]


@pytest.mark.parametrize("flows,params,slope,curv,mono,turns", [
    ([1, 2, 3], [0, 1, 2], 1.0, 0.0, 1.0, 0),
    ([1, 3, 1], [0, 1, 2], 0.0, -4.0, 0.5, 1),
    ([1, 2, 3], [5, 5, 5], 0.0, 0.0, 1.0, 0),
    ([3, 1, 2], [2, 0, 1], 1.0, 0.0, 1.0, 0),  # sorted by parameter first
])
def test_axis_shapes(flows, params, slope, curv, mono, turns):
    row = axis_row(flows, params)
    assert row[AX["param_slope_signed_flow"]] == pytest.approx(slope, abs=1e-12)
    assert row[AX["param_curvature_signed_flow"]] == pytest.approx(curv, abs=1e-12)
    assert row[AX["param_monotonicity_signed_flow"]] == mono
    assert row[AX["param_turning_points_signed_flow"]] == turns


def test_minority_and_window_half():
    row = axis_row([100, -200, -300], None)  # a buy against a selling crowd
    assert row[AX["minority_score"]] == 1 and row[AX["crowding_index_same_direction"]] == pytest.approx(1 / 3)
    assert axis_row([100, 200], None)[AX["minority_score"]] == 0
    assert axis_row([100, -200, -300], None, target_dir=70)[AX["minority_score"]] == 1
    # h = max(param_window_ns // 2, 1): a 1 ms window reaches 500,000 ns either side
    t = 10**15
    mk = market([t, t + 500_000, t + 500_001], [10.0] * 3)
    agents = [agent([0], [66], [1]), agent([1], [66], [1]), agent([2], [66], [1])]
    row = call(mk, agents, 0, param_window_ms=1)[4][0]
    assert row[AX["active_agent_ratio"]] == pytest.approx(2 / 3) and row[AX["lead_lag_score"]] == 1


def test_validation():
    mk, agents = several(1, 3)
    with pytest.raises(ValueError, match="^param_window_ms 必须为正数$"):
        call(mk, [], 0, param_window_ms=0)
    with pytest.raises(ValueError, match="^window_ms 必须为正数$"):
        call(mk, agents, 0, window_ms=0, param_window_ms=0)
    with pytest.raises(ValueError, match="^没有Agent数据$"):
        call(mk, [], 0)
    with pytest.raises(ValueError, match="^all_agent_market_indices/all_agent_directions/all_agent_volumes 列表长度必须一致$"):
        multi(**mk, all_agent_market_indices=[agents[0]["agent_market_indices"]], all_agent_directions=[],
              all_agent_volumes=[], target_agent_idx=0)
    with pytest.raises(ValueError, match="^目标Agent索引 3 超出范围$"):
        call(mk, agents, 3)
    with pytest.raises(OverflowError):
        call(mk, agents, -1)
    bad = list(agents)
    bad[2] = agent([], [], [])
    with pytest.raises(ValueError, match="^Agent 2交易数据为空$"):
        call(mk, bad, 0, all_agent_params=[1.0])  # the params count is checked after every list
    with pytest.raises(ValueError, match="^all_agent_params 长度必须与Agent数量一致$"):
        call(mk, agents, 0, all_agent_params=[1.0, 2.0, 3.0, 4.0])
    bad[2] = dict(agents[2], agent_directions=np.zeros(2 * len(agents[2]["agent_directions"]), np.int32)[::2])
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        call(mk, bad, 0)
    with pytest.raises(TypeError, match="all_agent_market_indices"):
        call(mk, [dict(agents[0], agent_market_indices=agents[0]["agent_market_indices"].astype(np.int64))], 0)
    with pytest.raises(TypeError, match="param_window_ms"):
        call(mk, agents, 0, param_window_ms=None)
    np.testing.assert_array_equal(call(mk, agents, 1, all_agent_params=None)[4], call(mk, agents, 1)[4])
