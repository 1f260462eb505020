"""Agent simulations checked against a plain-Python replay written from the rules."""
import bisect
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zembra

I64_MAX = 2**63 - 1
I64_MIN = -(2**63)
B, S = 66, 83


# ----------------------------------------------------------------------------------------------
# Plain-Python reference
# ----------------------------------------------------------------------------------------------

def sat(v):
    return max(I64_MIN, min(I64_MAX, v))


def normalize(ts):
    ts = [int(x) for x in ts]
    if any(abs(x) > 10**14 for x in ts):
        return list(ts)
    if len(ts) >= 2:
        rng = sat(max(ts) - min(ts))
        steps = [ts[j] - ts[j - 1] for j in range(1, min(len(ts) - 1, 20000) + 1)]
        pos = [d for d in steps if d > 0]
        min_step = min(pos) if pos else I64_MAX
        if rng > 99_999_999_999 or min_step > 999_999:
            return list(ts)
    return [sat(x * 1_000_000) for x in ts]


class Ref:
    def __init__(self, ts, prices, volumes, flags):
        self.t = normalize(ts)
        self.p = [float(x) for x in prices]
        self.v = [float(x) for x in volumes]
        self.f = [int(x) for x in flags]
        self.a = [p * v for p, v in zip(self.p, self.v)]

    def ref_price(self, i, w):
        k = bisect.bisect_right(self.t, sat(self.t[i] - w))
        return self.p[k - 1] if k > 0 else self.p[0]

    def flows(self, s, e):
        b = sl = 0.0
        for k in range(s, e):
            if self.f[k] == B:
                b += self.a[k]
            elif self.f[k] == S:
                sl += self.a[k]
        return b, sl

    def one(self, i, w):
        s = bisect.bisect_left(self.t, sat(self.t[i] - max(w, 0)))
        return self.flows(min(s, i + 1), i + 1)

    def split(self, i, w):
        if w <= 0:
            return 0.0, 0.0, 0.0, 0.0
        rs = bisect.bisect_left(self.t, sat(self.t[i] - w))
        ps = bisect.bisect_left(self.t, sat(self.t[i] - sat(2 * w)))
        rb, rsl = self.flows(rs, i + 1)
        pe = min(i + 1, rs)
        pb, psl = self.flows(ps, pe)
        return rb, rsl, pb, psl


def rule_momentum(m, i, a):
    ref = m.ref_price(i, a["lookback"])
    ch = m.p[i] - ref
    if a["pct"]:
        if abs(ref) < 1e-10:
            return None
        ch = ch / ref
    if ch > a["thr"]:
        return B
    if ch < -a["thr"] and a["short"]:
        return S
    return None


def rule_buy_ratio(m, i, a):
    s = bisect.bisect_left(m.t, sat(m.t[i] - a["lookback"]))
    bv = tv = 0.0
    for k in range(s, i + 1):
        if m.f[k] == B:
            bv += m.v[k]
        tv += m.v[k]
    ratio = 0.0 if tv < 1e-10 else bv / tv
    if ratio > a["thr"]:
        return B
    if ratio < 1 - a["thr"] and a["short"]:
        return S
    return None


def change(m, i, a):
    return m.p[i] - m.ref_price(i, a["tw"])


def rule_follow(m, i, a):
    b, s = m.one(i, a["sw"])
    c = change(m, i, a)
    if c < 0 and s > a["thr"]:
        return S
    if c > 0 and b > a["thr"]:
        return B
    return None


def rule_bottom(m, i, a):
    b, s = m.one(i, a["sw"])
    c = change(m, i, a)
    if c < 0 and s <= 1e-9:
        return B
    if c > 0 and b <= 1e-9:
        return S
    return None


def rule_accel(m, i, a):
    rb, rs, pb, ps = m.split(i, a["sw"])
    c, f = change(m, i, a), a["acc"]
    if ps > 1e-9 and rs > a["thr"] and c < 0 and rs >= ps * f:
        return S
    if pb > 1e-9 and rb > a["thr"]:
        return B if (c > 0 and rb >= pb * f) else None
    return None


def rule_exhaust(m, i, a):
    rb, rs, pb, ps = m.split(i, a["sw"])
    c, d = change(m, i, a), a["decay"]
    if ps > a["thr"] and c < 0 and rs <= ps * d:
        return B
    if pb > a["thr"]:
        return S if (c > 0 and rb <= pb * d) else None
    return None


RULES = {"momentum": rule_momentum, "buy_ratio": rule_buy_ratio, "follow": rule_follow,
         "bottom": rule_bottom, "accel": rule_accel, "exhaust": rule_exhaust}


def ref_simulate(market, agents):
    m = Ref(*market)
    out = []
    for a in agents:
        last, trades = -1, []
        size = a.get("size", 100)
        for i in range(len(m.t)):
            t = m.t[i]
            if a["cd"] > 0 and sat(t - last) < a["cd"]:
                continue
            d = RULES[a["kind"]](m, i, a)
            if d is None:
                continue
            last = t
            trades.append((i, d, float(size), m.p[i]))
        buys = sum(v for _, d, v, _ in trades if d == B)
        sells = sum(v for _, d, v, _ in trades if d == S)
        pos = sum(int(v) if d == B else -int(v) for _, d, v, _ in trades)
        out.append({"n_trades": len(trades), "total_buy_volume": buys, "total_sell_volume": sells,
                    "final_position": pos, "market_indices": [x[0] for x in trades],
                    "directions": [x[1] for x in trades], "volumes": [x[2] for x in trades],
                    "prices": [x[3] for x in trades]})
    return out


# ----------------------------------------------------------------------------------------------
# Calling the module from agent descriptions (windows in ms)
# ----------------------------------------------------------------------------------------------

def ns(ms):
    return sat(ms * 1_000_000)


def call(kind, market, agents):
    names = [f"a{i}" for i in range(len(agents))]
    g = lambda k: [a[k] for a in agents]  # noqa: E731
    if kind == "momentum":
        return zembra.simulate_momentum_agents_py(*market, names, g("lookback"), g("thr"), g("pct"), g("size"),
                                                  g("cd"), g("short"))
    if kind == "buy_ratio":
        return zembra.simulate_buy_ratio_agents_py(*market, names, g("lookback"), g("thr"), g("size"), g("cd"),
                                                   g("short"))
    if kind == "bottom":
        return zembra.simulate_bottom_fishing_agents_py(*market, names, g("sw"), g("tw"), g("cd"))
    if kind == "follow":
        return zembra.simulate_follow_flow_agents_py(*market, names, g("sw"), g("tw"), g("thr"), g("cd"))
    if kind == "accel":
        return zembra.simulate_acceleration_follow_agents_py(*market, names, g("sw"), g("tw"), g("thr"), g("acc"),
                                                             g("cd"))
    if kind == "exhaust":
        return zembra.simulate_exhaustion_reversal_agents_py(*market, names, g("sw"), g("tw"), g("thr"),
                                                             g("decay"), g("cd"))
    raise AssertionError(kind)


def to_ns_agents(agents):
    out = []
    for a in agents:
        b = dict(a)
        for k in ("lookback", "sw", "tw", "cd"):
            if k in b:
                b[k] = ns(b[k])
        out.append(b)
    return out


def check(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert list(g.keys()) == ["name", "n_trades", "total_buy_volume", "total_sell_volume", "final_position",
                                  "market_indices", "directions", "volumes", "prices"]
        for k in ("n_trades", "total_buy_volume", "total_sell_volume", "final_position"):
            assert g[k] == w[k], k
        assert g["market_indices"].dtype == np.uint64 and g["directions"].dtype == np.int32
        assert g["volumes"].dtype == np.float64 and g["prices"].dtype == np.float64
        assert g["market_indices"].tolist() == w["market_indices"]
        assert g["directions"].tolist() == w["directions"]
        assert g["volumes"].tolist() == w["volumes"]
        assert g["prices"].tolist() == w["prices"]


def random_market(seed, n=400, step_ms=(0, 700), start=1_700_000_000_000, flags=(B, S, 70)):
    rng = np.random.default_rng(seed)
    ts = start + np.cumsum(rng.integers(*step_ms, size=n)).astype(np.int64)
    prices = np.round(10 + np.cumsum(rng.normal(0, 0.02, n)), 2)
    volumes = rng.integers(1, 50, n).astype(np.float64) * 100
    fl = rng.choice(np.array(flags, dtype=np.int32), n)
    return ts.astype(np.int64), prices, volumes, fl.astype(np.int32)


AGENTS = {
    "momentum": [dict(kind="momentum", lookback=5000, thr=0.03, pct=False, size=300, cd=2000, short=True),
                 dict(kind="momentum", lookback=0, thr=0.001, pct=True, size=7, cd=0, short=False),
                 dict(kind="momentum", lookback=20000, thr=-0.01, pct=False, size=0, cd=500, short=True)],
    "buy_ratio": [dict(kind="buy_ratio", lookback=3000, thr=0.6, size=100, cd=1000, short=True),
                  dict(kind="buy_ratio", lookback=0, thr=0.5, size=5, cd=0, short=False),
                  dict(kind="buy_ratio", lookback=60000, thr=0.55, size=10, cd=3000, short=True)],
    "bottom": [dict(kind="bottom", sw=1000, tw=5000, cd=1000), dict(kind="bottom", sw=0, tw=3000, cd=0),
               dict(kind="bottom", sw=400, tw=0, cd=0)],
    "follow": [dict(kind="follow", sw=3000, tw=10000, thr=20000.0, cd=1000),
               dict(kind="follow", sw=0, tw=2000, thr=0.0, cd=0),
               dict(kind="follow", sw=60000, tw=60000, thr=500000.0, cd=0)],
    "accel": [dict(kind="accel", sw=2000, tw=5000, thr=10000.0, acc=1.5, cd=0),
              dict(kind="accel", sw=5000, tw=10000, thr=0.0, acc=1.0, cd=2000),
              dict(kind="accel", sw=0, tw=1000, thr=0.0, acc=1.0, cd=0)],
    "exhaust": [dict(kind="exhaust", sw=2000, tw=5000, thr=10000.0, decay=0.5, cd=0),
                dict(kind="exhaust", sw=5000, tw=20000, thr=0.0, decay=1.0, cd=1500),
                dict(kind="exhaust", sw=1000, tw=3000, thr=0.0, decay=0.0, cd=0)],
}


@pytest.mark.parametrize("kind", list(AGENTS))
@pytest.mark.parametrize("seed", [1, 2])
def test_each_kind_matches_reference(kind, seed):
    market = random_market(seed)
    agents = AGENTS[kind]
    check(call(kind, market, agents), ref_simulate(market, to_ns_agents(agents)))


@pytest.mark.parametrize("kind", ["follow", "accel", "exhaust", "bottom"])
def test_near_threshold_sums_match_linear_pass(kind):
    # Amounts that make many window sums land exactly on a threshold or a scaled previous sum.
    n = 600
    ts = (1_700_000_000_000 + np.arange(n) * 250).astype(np.int64)
    prices = np.array([10.0, 10.1, 9.9, 10.0] * (n // 4))
    volumes = np.array([100.0, 0.1, 300.0, 0.3, 1e12, -1e12] * (n // 6))
    flags = np.array([B, S, S, B, B, B] * (n // 6), dtype=np.int32)
    market = (ts, prices, volumes, flags)
    agents = [dict(kind=kind, sw=sw, tw=tw, thr=thr, acc=acc, decay=dec, cd=0)
              for sw, tw, thr, acc, dec in [(500, 250, 1000.0, 1.0, 1.0), (1000, 500, 1010.0, 2.0, 0.5),
                                            (750, 1000, 0.0, 1.0, 0.0), (1500, 250, 3.0, 3.0, 0.3)]]
    check(call(kind, market, agents), ref_simulate(market, to_ns_agents(agents)))


def test_non_finite_amounts_follow_linear_pass():
    market = random_market(5, n=200)
    market[1][50] = np.nan
    market[2][120] = np.inf
    for kind in ("follow", "bottom", "accel", "exhaust", "buy_ratio"):
        agents = AGENTS[kind]
        check(call(kind, market, agents), ref_simulate(market, to_ns_agents(agents)))


def test_mixed_matches_single_kinds():
    market = random_market(9)
    alias = {"bottom": "chaodi", "follow": " Follow_Flow ", "accel": "加速跟随", "exhaust": "EXHAUSTION"}
    agents = [a for k in ("bottom", "follow", "accel", "exhaust") for a in AGENTS[k]]
    full = [dict(a, thr=a.get("thr", 0.0), acc=a.get("acc", 1.0), decay=a.get("decay", 0.5)) for a in agents]
    got = zembra.simulate_thematic_agents_py(
        *market, [f"m{i}" for i in range(len(full))], [alias[a["kind"]] for a in full], [a["sw"] for a in full],
        [a["tw"] for a in full], [a["thr"] for a in full], [a["acc"] for a in full], [a["decay"] for a in full],
        [a["cd"] for a in full])
    check(got, ref_simulate(market, to_ns_agents(full)))
    assert [g["name"] for g in got] == [f"m{i}" for i in range(len(full))]


# ----------------------------------------------------------------------------------------------
# Loop behaviour
# ----------------------------------------------------------------------------------------------

def always_buy_market(start, n=20, step=1000):
    ts = (start + np.arange(n) * step).astype(np.int64)
    return ts, np.arange(n, dtype=np.float64) + 10.0, np.full(n, 100.0), np.full(n, B, np.int32)


@pytest.mark.parametrize("start,cd,want", [
    (1_700_000_000_000, 5000, [0, 5, 10, 15]),
    (0, 5000, [5, 10, 15]),
    (1_700_000_000_000, 0, list(range(20))),
])
def test_cooldown(start, cd, want):
    # The bottom-fishing rule sells every rising tick that has no active buying in its window;
    # momentum with a negative threshold fires from the first tick on.
    got = zembra.simulate_momentum_agents_py(*always_buy_market(start), ["m"], [1000], [-1.0], [False], [100], [cd],
                                             [True])
    assert got[0]["market_indices"].tolist() == want
    assert got[0]["n_trades"] == len(want)


def test_trade_size_zero_and_long_only():
    market = random_market(3)
    got = zembra.simulate_momentum_agents_py(*market, ["z", "long"], [2000, 2000], [0.0, 0.0], [False, False],
                                             [0, 10], [0, 0], [True, False])
    z, long_only = got
    assert z["n_trades"] > 0 and set(z["volumes"].tolist()) == {0.0} and z["final_position"] == 0
    assert set(long_only["directions"].tolist()) == {B}
    assert long_only["final_position"] == 10 * long_only["n_trades"]


def test_identical_agents_identical_results():
    market = random_market(4)
    a = AGENTS["follow"][0]
    got = call("follow", market, [a, AGENTS["follow"][1], a])
    for k in ("n_trades", "final_position", "total_buy_volume"):
        assert got[0][k] == got[2][k]
    assert got[0]["market_indices"].tolist() == got[2]["market_indices"].tolist()


def test_result_arrays_own_their_buffers():
    market = random_market(6)
    got = call("follow", market, [AGENTS["follow"][1]])[0]
    for k in ("market_indices", "directions", "volumes", "prices"):
        assert got[k].flags.owndata or got[k].base is not None
        assert not np.shares_memory(got[k], market[1]) and got[k].flags.writeable


def test_never_trading_agent():
    market = always_buy_market(1_700_000_000_000)
    got = zembra.simulate_exhaustion_reversal_agents_py(*market, ["x"], [1000], [1000], [0.0], [math.nan], [0])[0]
    assert (got["n_trades"], got["total_buy_volume"], got["total_sell_volume"], got["final_position"]) == (0, 0.0, 0.0, 0)
    assert all(got[k].size == 0 for k in ("market_indices", "directions", "volumes", "prices"))


def test_milliseconds_and_nanoseconds_agree():
    ts, p, v, f = random_market(7)
    for kind in ("follow", "exhaust", "momentum"):
        a = call(kind, (ts, p, v, f), AGENTS[kind])
        b = call(kind, (ts * 1_000_000, p, v, f), AGENTS[kind])
        for x, y in zip(a, b):
            assert x["market_indices"].tolist() == y["market_indices"].tolist()


# ----------------------------------------------------------------------------------------------
# Timestamp rule
# ----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("ts,want", [
    ([1000, 1001], [1_000_000_000, 1_001_000_000]),
    ([5], [5_000_000]),
    ([7, 7, 7], [7, 7, 7]),
    ([0, 100_000_000_000], [0, 100_000_000_000]),
    ([9_300_000_000_000, 9_300_000_000_001], [I64_MAX, I64_MAX]),
    # one minute of epoch-nanosecond ticks 1 us apart stays nanoseconds
    ([1_700_000_000_000_000_000, 1_700_000_000_000_001_000], [1_700_000_000_000_000_000, 1_700_000_000_000_001_000]),
])
def test_normalization(ts, want):
    assert normalize(ts) == want
    # momentum with window 0 and threshold -1 trades at every tick: ticks sharing a normalized
    # timestamp are seen through the trade count of a cooldown equal to the normalized gap.
    n = len(ts)
    market = (np.array(ts, np.int64), np.full(n, 10.0), np.full(n, 1.0), np.full(n, B, np.int32))
    got = zembra.simulate_momentum_agents_py(*market, ["m"], [0], [-1.0], [False], [1], [0], [True])[0]
    assert got["n_trades"] == n
    if n == 2 and want[1] > want[0]:
        gap_ms = (want[1] - want[0]) / 1_000_000
        for cd, trades in ((math.floor(gap_ms), 2), (math.floor(gap_ms) + 1, 1)):
            if want[0] + 1 >= ns(cd) or ts[0] > 10**14:
                g = zembra.simulate_momentum_agents_py(*market, ["m"], [0], [-1.0], [False], [1], [cd], [True])
                assert g[0]["n_trades"] == trades


def test_nanosecond_minute_keeps_windows():
    base = 1_700_000_000_000_000_000
    n = 300
    ts = (base + np.arange(n) * 200_000_000).astype(np.int64)  # 60 s of ticks every 200 ms
    market = (ts, 10 + np.arange(n) * 0.01, np.full(n, 100.0), np.full(n, B, np.int32))
    got = zembra.simulate_momentum_agents_py(*market, ["m"], [1000], [0.0], [False], [1], [1000], [True])[0]
    assert got["market_indices"].tolist() == list(range(1, n, 5))


# ----------------------------------------------------------------------------------------------
# Validation
# ----------------------------------------------------------------------------------------------

def mk(n=3):
    return (np.arange(n, dtype=np.int64) * 1000, np.full(n, 10.0), np.full(n, 1.0), np.full(n, B, np.int32))


def bf(market, names, sw, tw, cd):
    return zembra.simulate_bottom_fishing_agents_py(*market, names, sw, tw, cd)


@pytest.mark.parametrize("fn,err,msg", [
    (lambda: bf(mk(0), [], [], [], []), ValueError, "市场数据为空"),
    (lambda: bf((mk()[0], mk()[1], mk()[2], mk(2)[3]), ["a"], [1], [1], [1]), ValueError,
     "市场数组长度不一致：timestamps/prices/volumes/flags 必须等长"),
    (lambda: bf(mk(), [], [], [], []), ValueError, "agent_names 不能为空"),
    (lambda: bf(mk(), ["a", "b"], [1], [1, 1], [1, 1]), ValueError, "所有配置参数列表的长度必须相同"),
    (lambda: bf(mk(), ["a"], [-1], [-1], [-1]), ValueError, "short_window_ms_list 不能为负数"),
    (lambda: bf(mk(), ["a"], [1], [-1], [-1]), ValueError, "trend_window_ms_list 不能为负数"),
    (lambda: bf(mk(), ["a"], [1], [1], [-1]), ValueError, "cooldown_ms_list 不能为负数"),
    (lambda: zembra.simulate_momentum_agents_py(*mk(), ["a"], [-1], [0.1], [True], [-5], [-1], [True]), ValueError,
     "lookback_ms_list 不能为负数"),
    (lambda: zembra.simulate_momentum_agents_py(*mk(), ["a"], [1], [0.1], [True], [-5], [1], [True]), ValueError,
     "fixed_trade_sizes 不能为负数"),
    (lambda: zembra.simulate_buy_ratio_agents_py(*mk(), ["a"], [1], [0.1], [1], [-1], [True]), ValueError,
     "cooldown_ms_list 不能为负数"),
    (lambda: zembra.simulate_follow_flow_agents_py(*mk(), ["a"], [1], [1], [-0.5], [1]), ValueError,
     "amount_thresholds 不能为负数"),
    (lambda: zembra.simulate_acceleration_follow_agents_py(*mk(), ["a"], [1], [1], [0.0], [0.99], [1]), ValueError,
     "acceleration_factors 的每个值都必须 >= 1"),
    (lambda: zembra.simulate_exhaustion_reversal_agents_py(*mk(), ["a"], [1], [1], [0.0], [1.5], [1]), ValueError,
     "decay_factors 的每个值都必须在 [0, 1] 区间内"),
    (lambda: zembra.simulate_momentum_agents_py(*mk(), ["a"], [1], [0.1], [True], [1], [1], [1]), TypeError,
     "allow_shorts"),
    (lambda: zembra.simulate_momentum_agents_py(*mk(), ["a"], [1], [0.1], "x", [1], [1], [True]), TypeError,
     "is_percentages"),
    (lambda: bf(mk(), "ab", [1], [1], [1]), TypeError, "agent_names"),
    (lambda: bf(mk(), ["a"], [1.5], [1], [1]), TypeError, "short_window_ms_list"),
    (lambda: bf((mk()[0], mk(6)[1][::2], mk()[2], mk()[3]), ["a"], [1], [1], [1]), TypeError,
     "The given array is not contiguous"),
])
def test_errors(fn, err, msg):
    with pytest.raises(err) as e:
        fn()
    if err is ValueError or "contiguous" in msg:
        assert str(e.value) == msg
    else:
        assert msg in str(e.value)


def thematic(types, acc, dec, thr=None):
    n = len(types)
    return zembra.simulate_thematic_agents_py(*mk(), [f"a{i}" for i in range(n)], types, [1] * n, [1] * n,
                                              thr if thr is not None else [0.0] * n, acc, dec, [0] * n)


BAD = "，可选: bottom_fishing/follow_flow/acceleration_follow/exhaustion_reversal（含中英文别名）"


@pytest.mark.parametrize("types,acc,dec,thr,msg", [
    (["momentum"], [1.0], [0.5], None, "agent_types[0] 无效: momentum" + BAD),
    (["follow", "  "], [1.0, 1.0], [0.5, 0.5], None, "agent_types[1] 无效:   " + BAD),
    (["accel_follow"], [0.5], [0.5], None, "acceleration_factors[0] 必须 >= 1.0"),
    (["follow", "exhaustion"], [1.0, 1.0], [0.5, math.nan], None, "decay_factors[1] 必须在 [0, 1] 区间内"),
    (["exhaustion", "accel_follow", "x"], [0.2, 1.5, 1.0], [0.5, 7.0, 0.5], None, "agent_types[2] 无效: x" + BAD),
    (["bottom"], [1.0], [0.5], [-1.0], "amount_thresholds 不能为负数"),
])
def test_thematic_errors(types, acc, dec, thr, msg):
    with pytest.raises(ValueError) as e:
        thematic(types, acc, dec, thr)
    assert str(e.value) == msg


@pytest.mark.parametrize("item", ["  Follow_Flow  ", "FOLLOW", "gensui", "跟随", "\u3000follow_flow_agent\t",
                                  "bottom", "BOTTOM_FISHING_AGENT", "抄底", "jiasu_gensui", "Acceleration_Follow",
                                  "衰竭抄底", "衰竭反转", "shuaijie_fanzhuan", "exhaustion_reversal_agent"])
def test_thematic_aliases(item):
    assert len(thematic([item], [1.0], [0.5])) == 1


def test_thematic_factor_checks_are_per_kind():
    assert len(thematic(["exhaustion", "accel_follow"], [0.2, 1.5], [0.5, 7.0])) == 2
    assert len(thematic(["accel_follow"], [math.nan], [0.5])) == 1


def test_nan_factor_passes_single_kind():
    assert zembra.simulate_acceleration_follow_agents_py(*mk(), ["a"], [1], [1], [0.0], [math.nan], [1])[0]["n_trades"] == 0


def test_unsorted_and_extreme_timestamps_in_child():
    code = textwrap.dedent("""
        import numpy as np, zembra
        rng = np.random.default_rng(0)
        n = 500
        cases = [rng.integers(-2**62, 2**62, n), np.full(n, 2**63 - 1), np.full(n, -2**63),
                 np.concatenate([np.full(n // 2, 2**63 - 1), np.full(n - n // 2, -2**63)]),
                 rng.permutation(np.arange(n) * 1000)]
        p = 10 + rng.normal(0, 0.1, n); v = rng.integers(1, 9, n).astype(float) * 100
        f = rng.choice(np.array([66, 83], np.int32), n)
        for ts in cases:
            ts = np.ascontiguousarray(ts, dtype=np.int64)
            for sw in (0, 1000, 2**62):
                out = [zembra.simulate_thematic_agents_py(ts, p, v, f, ["a", "b", "c", "d"],
                        ["bottom", "follow", "accel_follow", "exhaustion"], [sw] * 4, [sw] * 4, [0.0] * 4,
                        [1.0] * 4, [0.5] * 4, [0, 1, 2**62, 5]),
                       zembra.simulate_momentum_agents_py(ts, p, v, f, ["m"], [sw], [0.0], [True], [2**62], [2**62], [True]),
                       zembra.simulate_buy_ratio_agents_py(ts, p, v, f, ["r"], [sw], [0.5], [1], [0], [True])]
                for res in out:
                    for r in res:
                        assert r["market_indices"].size == r["n_trades"]
                        assert (r["market_indices"] < n).all()
        print("ok")
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"
