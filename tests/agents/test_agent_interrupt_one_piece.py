"""Ctrl-C when one step of the agents' loops holds the whole day: a window as long as the day that is
summed term by term on every tick (a NaN volume in it settles nothing from the prefix sums), and a
window of the day scanned for every agent trade. Each call runs in a child interpreter, gets SIGINT
while it works and must end with KeyboardInterrupt long before it would finish, leaving no thread,
child or file behind; a small call of the same function gives the same result before and right after.
The replays and the features run on the calling thread alone: the default thread count only."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core"))
from test_interrupt import interrupt_in_child  # noqa: E402

# One agent, windows of the whole day, no cooldown; the NaN volume is 300 ticks before the end: those
# last ticks each sum 2e6 terms one by one, seconds in all.
DAY_WINDOW = ("from bench_agent_simulator import synthetic_day; d = synthetic_day(2_000_000); d[2][-300] = np.nan; "
              "s = [a[-20_000:] for a in d]; k = 1; kinds = ['accel_follow']; "
              "q = dict(names=['a0'], sw=[10**9], tw=[10**9], thr=[2e5], acc=[1.5], dec=[0.5], cd=[0])")
SIM_CALLS = {
    "simulate_buy_ratio_agents_py": "zembra.simulate_buy_ratio_agents_py({m}, q['names'], q['sw'], [0.6], [100], q['cd'], [True])",
    "simulate_follow_flow_agents_py": "zembra.simulate_follow_flow_agents_py({m}, q['names'], q['sw'], q['tw'], q['thr'], q['cd'])",
    "simulate_exhaustion_reversal_agents_py": (
        "zembra.simulate_exhaustion_reversal_agents_py({m}, q['names'], q['sw'], q['tw'], q['thr'], q['dec'], q['cd'])"),
    "simulate_thematic_agents_py": (
        "zembra.simulate_thematic_agents_py({m}, q['names'], kinds, q['sw'], q['tw'], q['thr'], q['acc'], q['dec'], q['cd'])"),
}
# 60 trades of one agent (and of two more for the multi-agent form), each with two windows of the day.
FEATURES = ("from bench_agent_features import synthetic_day, agent_trades; m = synthetic_day(2_000_000); "
            "idx, dirs, vols = agent_trades(2_000_000, 60, rng); s = [a[:20_000] for a in m]; "
            "small = agent_trades(20_000, 30, rng); "
            "cols = [list(c) for c in zip(*[agent_trades(2_000_000, 60, rng) for _ in range(3)])]; "
            "scols = [list(c) for c in zip(*[agent_trades(20_000, 30, rng) for _ in range(3)])]")

CASES = {
    **{f"{f}[a window of the day]": (DAY_WINDOW, call.format(m="*d"), call.format(m="*s"))
       for f, call in SIM_CALLS.items()},
    "compute_agent_trading_features[a window of the day]": (
        FEATURES, "zembra.compute_agent_trading_features(*m, idx, dirs, vols, 10**9, 100)",
        "zembra.compute_agent_trading_features(*s, *small, 10**9, 100)"),
    "compute_agent_trading_features_multi[a window of the day]": (
        FEATURES, "zembra.compute_agent_trading_features_multi(*m, cols[0], cols[1], cols[2], 0, 10**9, 100)",
        "zembra.compute_agent_trading_features_multi(*s, scols[0], scols[1], scols[2], 0, 10**9, 100)"),
}


@pytest.mark.timed
@pytest.mark.parametrize("name", sorted(CASES))
def test_sigint_stops_a_call_whose_step_holds_the_day(name, tmp_path):
    setup, call, again = CASES[name]
    interrupt_in_child(tmp_path, setup, call, again=again, threads=None)
