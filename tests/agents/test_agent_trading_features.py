"""Agent trading features of one agent: the 32-column event matrix and the time grid."""
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zembra
import agent_features_ref as ref

BASE = ref_names = None
EVENT_NAMES = [
    "timestamp", "post_trade_price_trend", "order_id_diff", "pre_trade_count", "post_trade_count",
    "price_deviation", "pre_trade_volatility", "post_trade_volatility", "sync_rate_same_direction",
    "max_drawdown", "max_drawdown_duration", "profit_concentration", "gain_loss_ratio", "avg_holding_duration",
    "exposure_utilization", "trading_density", "sharpe_ratio", "sortino_ratio", "calmar_ratio",
    "cumulative_return", "excess_return", "current_position", "cumulative_volume",
    "inter_trade_dt_ns", "signed_volume", "direction_flip", "run_length_same_direction", "volume_participation",
    "impact_inst_1s", "impact_inst_5s", "impact_reversion_5s", "burstiness_running",
]
GRID_NAMES = ["grid_timestamp", "trade_count", "trade_density", "signed_volume_sum", "buy_ratio", "flip_rate",
              "impact_inst_1s_mean", "impact_inst_5s_mean", "position_last", "cum_return_delta", "cum_volume_delta"]
COL = {n: i for i, n in enumerate(EVENT_NAMES)}

fn = zembra.compute_agent_trading_features


def market(ts, prices, volumes=None, bids=None, asks=None):
    ts = np.asarray(ts, dtype=np.int64)
    n = len(ts)
    p = np.asarray(prices, dtype=float)
    v = np.full(n, 100.0) if volumes is None else np.asarray(volumes, dtype=float)
    return dict(
        market_timestamps=ts, market_prices=p, market_volumes=v, market_turnovers=p * v,
        market_flags=np.full(n, 66, np.int32),
        bid_order_ids=np.arange(n, dtype=np.int64) if bids is None else np.asarray(bids, np.int64),
        ask_order_ids=np.zeros(n, np.int64) if asks is None else np.asarray(asks, np.int64))


def agent(idx, dirs, vols):
    return dict(agent_market_indices=np.asarray(idx, np.uint64), agent_directions=np.asarray(dirs, np.int32),
                agent_volumes=np.asarray(vols, float))


def run(mk, ag, **kw):
    return fn(**mk, **ag, **kw)


def random_case(seed, n_ticks=400, n_trades=60):
    rng = np.random.default_rng(seed)
    ts = 1_700_000_000_000 + np.cumsum(rng.integers(0, 400, n_ticks))  # ms, repeated stamps too
    prices = 10 + np.cumsum(rng.normal(0, 0.02, n_ticks))
    prices[rng.integers(0, n_ticks, 3)] = 0.0 if seed % 2 else prices[0]
    vols = rng.integers(0, 500, n_ticks).astype(float)
    mk = market(ts, prices, vols, bids=rng.integers(0, 10**6, n_ticks), asks=rng.integers(0, 10**6, n_ticks))
    mk["market_turnovers"] = prices * vols * rng.uniform(0.99, 1.01, n_ticks)
    idx = np.sort(rng.integers(0, n_ticks, n_trades))
    dirs = rng.choice([66, 83, 66, 83, 70], n_trades)
    tv = rng.choice([100.0, 50.0, 250.0, 0.0, -30.0, 1e-11], n_trades)
    return mk, agent(idx, dirs, tv)


def reference(mk, ag, window_ms=10000, grid_ms=1000):
    tts = ref.normalize(mk["market_timestamps"])
    pr, vo = list(mk["market_prices"]), list(mk["market_volumes"])
    trades = [(int(m), int(d), float(v)) for m, d, v in
              zip(ag["agent_market_indices"], ag["agent_directions"], ag["agent_volumes"])]
    ev = ref.event_features(tts, pr, vo, list(mk["market_turnovers"]), [int(x) for x in mk["bid_order_ids"]],
                            [int(x) for x in mk["ask_order_ids"]], trades, window_ms * 10**6)
    ext = ref.extension(tts, pr, vo, trades)
    g = ref.grid([tts[m] for m, _, _ in trades], [d for _, d, _ in trades], ev, ext, grid_ms * 10**6)
    return np.array([e + x for e, x in zip(ev, ext)], dtype=float), g


def assert_close(a, b):
    a, b = np.asarray(a), np.asarray(b)
    assert a.shape == b.shape
    same_inf = np.isinf(a) & (a == b)
    np.testing.assert_allclose(np.where(same_inf, 0, a), np.where(same_inf, 0, b), rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("window_ms,grid_ms", [(10000, 1000), (700, 250), (60000, 20000)])
def test_matches_reference(seed, window_ms, grid_ms):
    mk, ag = random_case(seed)
    ev, names, grid, gnames, axis, anames = run(mk, ag, window_ms=window_ms, grid_ms=grid_ms)
    want_ev, want_grid = reference(mk, ag, window_ms, grid_ms)
    assert names == EVENT_NAMES and gnames == GRID_NAMES and anames == []
    assert axis.shape == (len(ag["agent_market_indices"]), 0)
    assert ev.dtype == np.float64 and ev.flags["C_CONTIGUOUS"] and ev.flags["OWNDATA"] is False
    assert not np.isnan(ev).any() and not np.isnan(grid).any()
    assert_close(ev, want_ev)
    assert_close(grid, want_grid)
    exact = [c for c in EVENT_NAMES if c in (
        "timestamp", "pre_trade_count", "post_trade_count", "order_id_diff", "price_deviation", "max_drawdown_duration",
        "exposure_utilization", "trading_density", "current_position", "cumulative_volume", "inter_trade_dt_ns",
        "signed_volume", "direction_flip", "run_length_same_direction", "volume_participation",
        "impact_inst_1s", "impact_inst_5s", "sync_rate_same_direction")]
    for c in exact:
        np.testing.assert_array_equal(ev[:, COL[c]], want_ev[:, COL[c]], err_msg=c)


def test_hand_worked_book():
    # ticks every second (ms timestamps from an epoch time); prices chosen per trade
    mk = market(1_700_000_000_000 + 1000 * np.arange(6), [10, 12, 12, 11, 14, 9])
    ev = run(mk, agent([0], [66], [100]))[0]
    row = dict(zip(EVENT_NAMES, ev[0]))
    assert row["current_position"] == 100 and row["cumulative_return"] == 0 and row["excess_return"] == 0
    assert row["exposure_utilization"] == 1.0 and row["trading_density"] == 0 and row["gain_loss_ratio"] == 1.0
    assert row["sync_rate_same_direction"] == 1.0 and row["pre_trade_count"] == 0
    for c in ("profit_concentration", "sharpe_ratio", "sortino_ratio", "calmar_ratio", "max_drawdown",
              "max_drawdown_duration"):
        assert row[c] == 0, c
    # buy 100 at 10, sell 60 at 12: realized 120, 40 left at 10
    ev = run(mk, agent([0, 1], [66, 83], [100, 60]))[0]
    assert ev[1, COL["current_position"]] == 40
    assert ev[1, COL["cumulative_return"]] == pytest.approx((120 + 80) / (1000 + 720))
    assert ev[1, COL["profit_concentration"]] == 1.0 and ev[1, COL["gain_loss_ratio"]] == 1.0
    # then 150: the long tranche closes (200) and a short of 50 opens
    ev = run(mk, agent([0, 1], [66, 83], [100, 150]))[0]
    assert ev[1, COL["current_position"]] == -50
    assert ev[1, COL["cumulative_return"]] == pytest.approx(200 / 2800)
    assert ev[1, COL["avg_holding_duration"]] == 0.0
    # zero, negative and other-direction trades change no tranche but count in notional and volume
    ev = run(mk, agent([0, 1, 2, 3], [66, 66, 83, 70], [100, 0, -20, 10]))[0]
    np.testing.assert_array_equal(ev[:, COL["current_position"]], [100, 100, 100, 100])
    np.testing.assert_array_equal(ev[:, COL["cumulative_volume"]], [100, 100, 80, 90])
    assert ev[3, COL["cumulative_return"]] == pytest.approx(100 / (1000 + 240 + 110))
    assert ev[3, COL["trading_density"]] == pytest.approx(4 / (3 / 60))
    # one negative increment with a positive mean: sortino +inf
    ev = run(mk, agent([0, 1, 3, 4], [66, 66, 66, 66], [1, 1, 1, 1]))[0]
    assert ev[3, COL["sortino_ratio"]] == math.inf and ev[2, COL["sortino_ratio"]] == 0


def test_profit_concentration_rule():
    # 30 positive realized amounts: ceil(30 * 0.1) = 3 in float64, so the top 3 are summed
    n = 30
    mk = market(1_700_000_000_000 + 1000 * np.arange(n + 1), [1.0] + [2.0 + i for i in range(n)])
    ev = run(mk, agent(range(n + 1), [66] + [83] * n, [n] + [1] * n))[0]
    gains = [1.0 + i for i in range(n)]
    assert ev[-1, COL["profit_concentration"]] == pytest.approx(sum(sorted(gains)[-3:]) / sum(gains), rel=1e-12)
    assert ev[10, COL["profit_concentration"]] == pytest.approx(10 / sum(gains[:10]), rel=1e-12)  # 10 -> top 1


def test_market_index_rules():
    mk = market(1_700_000_000_000 + 1000 * np.arange(6), np.arange(6) + 10.0)
    ev = run(mk, agent([3, 3, 5], [66, 66, 83], [1, 1, 1]))[0]
    assert ev[1, COL["inter_trade_dt_ns"]] == 0 and ev[2, COL["post_trade_count"]] == 0
    with pytest.raises(ValueError, match="^Agent的 market_indices 必须按升序排列$"):
        run(mk, agent([5, 3], [66, 66], [1, 1]))
    with pytest.raises(ValueError, match="^Agent交易索引 6 超出市场数据范围$"):
        run(mk, agent([1, 6], [66, 66], [1, 1]))
    with pytest.raises(ValueError, match="^Agent交易数据为空$"):
        run(mk, agent([], [], []))
    with pytest.raises(ValueError, match="^Agent的 market_indices/directions/volumes 长度必须一致$"):
        run(mk, agent([1, 2], [66], [1, 1]))


def test_extension_features():
    t0 = 10**15  # nanoseconds
    ts = [t0, t0 + 1000, t0 + 4000, t0 + 10**9 + 4000, t0 + 10**10]
    mk = market(ts, [10.0, 10.0, 10.0, 10.1, 10.2], volumes=[100, 200, 50, 100, 0])
    ev = run(mk, agent([0, 1, 2, 2, 4], [66, 66, 83, 83, 83], [10, 20, 30, 40, 50]))[0]
    np.testing.assert_array_equal(ev[:, COL["direction_flip"]], [0, 0, 1, 0, 0])
    np.testing.assert_array_equal(ev[:, COL["run_length_same_direction"]], [1, 2, 1, 2, 3])
    np.testing.assert_array_equal(ev[:, COL["inter_trade_dt_ns"]], [0, 1000, 3000, 0, 10**10 - 4000])
    b = ev[:, COL["burstiness_running"]]
    assert b[0] == 0 and b[1] == -1 and b[2] == pytest.approx(-1 / 3)
    np.testing.assert_array_equal(ev[:, COL["signed_volume"]], [10, 20, -30, -40, -50])
    np.testing.assert_allclose(ev[:, COL["volume_participation"]], [0.1, 0.1, 0.6, 0.8, 0.0])
    # buy at 10.0 whose 1 s tick trades at 10.1: +0.01; the same move after a sell: -0.01
    i1 = ev[:, COL["impact_inst_1s"]]
    assert i1[0] == pytest.approx(0.01) and i1[2] == pytest.approx(-0.01)
    assert ev[4, COL["impact_inst_1s"]] == 0 and ev[4, COL["impact_inst_5s"]] == 0  # the last tick
    # 5 s impact of trade 0 is the tick at +10 s; reversion (I1 - I5) / I1
    assert ev[0, COL["impact_inst_5s"]] == pytest.approx(0.02)
    assert ev[0, COL["impact_reversion_5s"]] == pytest.approx(-1.0)
    # other direction and price 0: no sign, no impact, still counted in flips
    mk0 = market(ts, [0.0, 10.0, 10.0, 10.1, 10.2])
    ev = run(mk0, agent([0, 1, 2], [66, 70, 70], [1, 1, 1]))[0]
    np.testing.assert_array_equal(ev[:, COL["impact_inst_1s"]], [0, 0, 0])
    np.testing.assert_array_equal(ev[:, COL["signed_volume"]], [1, 0, 0])
    np.testing.assert_array_equal(ev[:, COL["direction_flip"]], [0, 1, 0])


def grid_of(ts_ns, dirs, grid_ms, prices=None):
    n = len(ts_ns)
    mk = market(ts_ns, prices if prices is not None else np.full(n, 10.0))
    return run(mk, agent(range(n), dirs, [1.0] * n), grid_ms=grid_ms)[2]


def test_time_grid_rows():
    base = 10**15
    g = grid_of([base + 234_567_890], [66], 1000)
    assert g.shape == (1, 11)
    np.testing.assert_array_equal(g[0, :3], [10**15, 1, 1.0])
    g = grid_of([base + 200_000_000, base + 2_700_000_000], [66, 83], 1000)
    assert g.shape == (3, 11)
    np.testing.assert_array_equal(g[1], [base + 10**9, 0, 0, 0, 0, 0, 0, 0, g[0, 8], 0, 0])
    g = grid_of([base + 1, base + 2, base + 3], [66, 83, 66], 1000)
    assert g[0, 5] == 1.0 and g[0, 4] == pytest.approx(2 / 3)
    g = grid_of([base + 1, base + 2, base + 3], [66, 83, 83], 1000)
    assert g[0, 5] == 0.5
    assert grid_of([base, base + 10**12], [66, 83], 10**9).shape == (1, 11)
    # a first trade at -1 ns on a 1 ms grid starts at -1,000,000 ns
    mk = market([-1, 5, 10**12], [10.0, 10.0, 10.0])
    g = run(mk, agent([0], [66], [1]), grid_ms=1)[2]
    assert g[0, 0] == -1_000_000


def test_validation_order():
    mk = market(1_700_000_000_000 + 1000 * np.arange(4), [10.0] * 4)
    ag = agent([0], [66], [1])
    strided = dict(mk, market_flags=np.zeros(8, np.int32)[::2], market_timestamps=np.array([], np.int64))
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        run(strided, ag)
    with pytest.raises(ValueError, match="^市场数据为空$"):
        run(dict(mk, market_timestamps=np.array([], np.int64)), ag)
    with pytest.raises(ValueError, match="^市场数组长度不一致：timestamps/prices/volumes/turnovers/flags/"
                       "bid_order_ids/ask_order_ids 必须等长$"):
        run(dict(mk, ask_order_ids=np.zeros(3, np.int64)), ag, window_ms=0)
    with pytest.raises(ValueError, match="^window_ms 必须为正数$"):
        run(mk, ag, window_ms=0, grid_ms=-1)
    with pytest.raises(ValueError, match="^grid_ms 必须为正数$"):
        run(mk, ag, grid_ms=-5)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        run(mk, dict(ag, agent_volumes=np.ones(4)[::2]))
    with pytest.raises(TypeError, match="agent_market_indices"):
        run(mk, dict(ag, agent_market_indices=np.array([0], np.int64)))
    with pytest.raises(TypeError, match="window_ms"):
        run(mk, ag, window_ms=None)
    run(mk, ag, window_ms=2**62)  # saturates at the int64 limit


def test_names_and_signature():
    import inspect
    assert zembra.get_agent_feature_names() == EVENT_NAMES
    assert zembra.get_agent_time_grid_feature_names() == GRID_NAMES
    assert len(zembra.get_agent_param_axis_feature_names()) == 13
    assert zembra.get_agent_param_axis_feature_names()[0] == "timestamp"
    assert list(inspect.signature(fn).parameters)[-2:] == ["window_ms", "grid_ms"]
    assert fn.__doc__.startswith("Python可调用的特征计算函数（单Agent版本）\n\n返回值：\n1) 事件级特征矩阵 + 列名")


CHILD = textwrap.dedent("""
    import numpy as np, zembra
    def call(ts, idx, grid_ms=1000):
        n = len(ts)
        p = np.full(n, 10.0); v = np.ones(n)
        return zembra.compute_agent_trading_features(np.asarray(ts, np.int64), p, v, p * v, np.full(n, 66, np.int32),
            np.zeros(n, np.int64), np.zeros(n, np.int64), np.asarray(idx, np.uint64), np.full(len(idx), 66, np.int32),
            np.ones(len(idx)), 10000, grid_ms)
    out = []
    try:
        call([0, 10**18], [0, 1], grid_ms=1)
    except ValueError as e:
        out.append("huge:" + str(e).split(" ")[0])
    try:
        call([10**15 + 5 * 10**9, 10**15, 10**15 + 10**9], [0, 1, 2])
    except ValueError as e:
        out.append("unsorted:ValueError")
    r = call([10**15, 10**15 + 5 * 10**9, 10**15 + 10**9, 10**15 + 2 * 10**9], [0, 0, 2, 3])
    out.append("sorted-trades:%d" % r[0].shape[0])
    r = call([2**63 - 1, -2**63, 2**63 - 1, -2**63], [0, 2, 2])
    out.append("extreme:%d" % r[0].shape[0])
    print(";".join(out))
""")


def test_huge_grid_and_unsorted_ticks_in_child():
    p = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    assert p.stdout.strip().split(";") == ["huge:grid_ms", "unsorted:ValueError", "sorted-trades:4",
                                           "extreme:3"]


@pytest.mark.parametrize("ts,want", [
    ([1000, 1001], [10**9, 1001 * 10**6]),                     # milliseconds
    ([1_700_000_000_000], [1_700_000_000_000 * 10**6]),        # a single value is milliseconds
    ([5_000_000, 5_000_000], [5_000_000, 5_000_000]),          # no positive step: kept
    ([0, 100_000_000_000], [0, 100_000_000_000]),              # range above 99,999,999,999: kept
    ([0, 1_000_000], [0, 1_000_000]),                          # smallest step above 999,999: kept
    ([9_300_000_000_000, 9_300_000_000_001], [2**63 - 1, 2**63 - 1]),  # saturates as milliseconds
    # one minute of epoch nanoseconds at 0.5 ms steps stays nanoseconds
    ([1_700_000_000 * 10**9 + 500_000 * k for k in range(120_000)][:2] + [1_700_000_060 * 10**9], None),
])
def test_timestamp_rule(ts, want):
    n = len(ts)
    ev = run(market(ts, [10.0] * n), agent(range(n), [66] * n, [1] * n))[0]
    if want is None:
        want = ts
    np.testing.assert_array_equal(ev[:, 0], np.asarray(want, dtype=np.int64).astype(float))
