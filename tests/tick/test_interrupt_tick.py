"""Ctrl-C during long tick and order-book calls: each call runs in a child process on a realistic
input, gets SIGINT while it runs and must raise KeyboardInterrupt long before it would end, with no
thread still working, no child process and no file left in its working directory; a small call of
the same function gives the same result before the interrupt and right after it."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "core"))
from test_interrupt import interrupt_in_child  # noqa: E402

FOLLOW = "from bench_follow_trades import trade_day; t, p, v, f = trade_day({n}); s = [a[:3000] for a in (t, p, v, f)]"
LONG_ORDERS = ("n = 15_000_000; t = np.sort(rng.integers(0, 14_400_000_000_000, n)); "
               "o = np.sort(rng.integers(0, n // 5, n)); v = rng.integers(1, 100, n) * 100.0; "
               "s = (t[:5000], o[:5000], v[:5000])")
MINUTES = "from bench_breakthrough_peaks import _day; t, v, p, f = _day({n}); s = [a[:5000] for a in (t, v, p, f)]"
RETREAT = ("from bench_retreat_advance import day, ns, tenth; d = {wrap}(day({n}, 4 * {n})); "
           "s = tenth(d, 3000, 12_000)")
# One stock-day's CSV files linked under many codes, in a data root outside the working directory.
MEETING = (
    "import atexit, shutil, tempfile, bench_personalized_peers as b\n"
    "root = tempfile.mkdtemp(prefix='zb_meeting_'); atexit.register(shutil.rmtree, root, True)\n"
    "os.environ['ZEMBRA_MEETING_DATA_ROOT'] = root\n"
    "b.write_day(root, 'seed', *b.fast_stock(rng, 20_000, 2_000))\n"
    "seed = [b.trade_path(root, b.DATE, 'seed'), b.book_path(root, b.DATE, 'seed')]\n"
    "codes = ['0%05d' % k for k in range(400)]\n"
    "for c in codes:\n"
    "    for a, z in zip(seed, [b.trade_path(root, b.DATE, c), b.book_path(root, b.DATE, c)]):\n"
    "        os.link(a, z)\n"
    "for a in seed:\n"
    "    os.unlink(a)")
# Inputs of one huge piece: one order, three minutes, snapshots whose level scans run over all the
# ticks, one covariance window of all rows; the small call samples the same input.
ONE_ORDER = ("n = 8_400_000; t = np.sort(rng.integers(0, 14_400_000_000_000, n)); o = np.full(n, 12_345); "
             "v = rng.integers(1, 100, n) * 100.0; s = (t[::1000].copy(), o[::1000].copy(), v[::1000].copy())")
THREE_MINUTES = ("n = 15_000_000; t = ((28_333_333 + np.repeat(np.arange(3), n // 3)) * 60 * 10**9 "
                 "+ np.sort(rng.integers(0, 60 * 10**9, (3, n // 3)), axis=1).ravel()); "
                 "v = rng.integers(1, 100, n) * 100.0; p = 10 + rng.integers(-5, 6, n) / 100; "
                 "f = rng.choice([66, 83], n); s = [a[::3000].copy() for a in (t, v, p, f)]")
ONE_SCAN = ("def one_price(n, k):\n"
            "    ticks = np.zeros((n, 7)); ticks[:, 0] = np.arange(10, n + 10); ticks[:, 1] = 10.0\n"
            "    ticks[:, 2] = 100.0; ticks[:, 4] = rng.choice([66.0, 83.0], n); ticks[:, 5] = ticks[:, 6] = np.arange(n)\n"
            "    snaps = np.column_stack([np.arange(float(k)), np.tile(10.0 - np.arange(10) / 100, (k, 1)), np.ones((k, 10)),\n"
            "                             np.tile(10.01 + np.arange(10) / 100, (k, 1)), np.ones((k, 10))])\n"
            "    return ticks, snaps\n"
            "ticks, snaps = one_price(8_000_000, 3); s = one_price(5000, 3)")
ONE_WINDOW = ("bid = rng.uniform(100.0, 1000.0, (5_000_000, 10)); ask = rng.uniform(100.0, 1000.0, (5_000_000, 10)); "
              "s = (bid[::1000].copy(), ask[::1000].copy())")
# One episode of all the trades: a high met by a large order, the breakthrough at the last trade.
ONE_EPISODE = ("n = {n}; tt = {times}; tp = np.round(rng.uniform(9.0, 10.0, n), 2); "
               "tp[0], tp[1], tp[-1] = 9.5, 10.05, 10.2; tv = rng.choice([100.0, 200.0], n); "
               "tf = rng.choice([66.0, 83.0], n); ot = np.full(1000, tt[1]); op = np.full(1000, 10.05); "
               "ov = rng.uniform(1.0, 100.0, 1000); ov[0] = 1e7; d = (tt, tp, tv, tf, ot, op, ov); "
               "s = tuple(c[::1000].copy() for c in d[:4]) + d[4:]")
# One large bid order resting at a book that never moves: one event of every snapshot.
ONE_EVENT = ("from bench_allo import synthetic_day\n"
             "def one_event(n, ntr):\n"
             "    d, _, _ = synthetic_day(n=n, ntr=ntr, events=0)\n"
             "    for k in list(range(6, 16)) + list(range(26, 36)):\n"
             "        d[k] = np.full(n, d[k][0])\n"
             "    d[19] = np.full(n, 1e6)\n"
             "    return d\n"
             "d = one_event(20_000, 80_000); s = one_event(2000, 8000)")
# name: (input set-up, the call, a small call of the same function). Each call runs several
# seconds uninterrupted on 2 threads.
CASES = {
    "analyze_long_orders_one_order": (ONE_ORDER, "zembra.analyze_long_orders(t, o, v)",
                                       "zembra.analyze_long_orders(*s)"),
    "analyze_long_orders_python_one_order": (ONE_ORDER, "zembra.analyze_long_orders_python(t, o, v)",
                                              "zembra.analyze_long_orders_python(*s)"),
    "compute_non_breakthrough_stats_three_minutes": (
        THREE_MINUTES, "zembra.compute_non_breakthrough_stats(t, v, p, f)", "zembra.compute_non_breakthrough_stats(*s)"),
    "reconstruct_limit_order_lifecycle_scans_over_every_tick": (
        ONE_SCAN, "zembra.reconstruct_limit_order_lifecycle(ticks, snaps)",
        "zembra.reconstruct_limit_order_lifecycle(*s)"),
    "orderbook_volume_cov_factors_one_window": (
        ONE_WINDOW, "zembra.orderbook_volume_cov_factors(bid, ask, bid.shape[0] - 1)",
        "zembra.orderbook_volume_cov_factors(*s, s[0].shape[0] - 1)"),
    "calculate_passive_order_features_one_interval": (
        "n = 100_000; t = np.sort(rng.integers(0, 14_400_000, n)); f = rng.choice([66, 83, 32], n).astype(np.int32); "
        "ids = rng.integers(1, n // 4, (2, n)); vol = rng.integers(1, 100, n) * 100; "
        "market = np.array([-1, 14_400_001]); s = (t[:3000], f[:3000], ids[0, :3000], ids[1, :3000], vol[:3000], market)",
        "zembra.calculate_passive_order_features(t, f, ids[0], ids[1], vol, market)",
        "zembra.calculate_passive_order_features(*s)"),
    "hurst_exponent_rs": ("p = 10 + np.cumsum(rng.normal(0, 1e-3, 80_000_000)); s = p[:5000].copy()",
                          "zembra.hurst_exponent_rs(p)", "zembra.hurst_exponent_rs(s)"),
    "find_follow_volume_sum_same_price": (
        FOLLOW.format(n=1_000_000), "zembra.find_follow_volume_sum_same_price(t, p, v, 20.0)",
        "zembra.find_follow_volume_sum_same_price(*s[:3], 20.0)"),
    "find_follow_volume_sum_same_price_and_flag": (
        FOLLOW.format(n=1_000_000), "zembra.find_follow_volume_sum_same_price_and_flag(t, p, v, f, 20.0)",
        "zembra.find_follow_volume_sum_same_price_and_flag(*s, 20.0)"),
    "mark_follow_groups": (
        FOLLOW.format(n=1_000_000), "zembra.mark_follow_groups(t, p, v, 3600.0)",
        "zembra.mark_follow_groups(*s[:3], 3600.0)"),
    "mark_follow_groups_with_flag": (
        FOLLOW.format(n=1_000_000), "zembra.mark_follow_groups_with_flag(t, p, v, f, 3600.0)",
        "zembra.mark_follow_groups_with_flag(*s, 3600.0)"),
    "analyze_long_orders": (LONG_ORDERS, "zembra.analyze_long_orders(t, o, v)", "zembra.analyze_long_orders(*s)"),
    "analyze_long_orders_python": (LONG_ORDERS, "zembra.analyze_long_orders_python(t, o, v)",
                                   "zembra.analyze_long_orders_python(*s)"),
    "compute_non_breakthrough_stats": (
        MINUTES.format(n=20_000_000), "zembra.compute_non_breakthrough_stats(t, v, p, f)",
        "zembra.compute_non_breakthrough_stats(*s)"),
    "trade_peak_analysis": (
        "from bench_breakthrough_peaks import _day; t, v, _, f = _day(30_000_000); f = f.astype(np.int32); "
        "s = (t[:5000], v[:5000], f[:5000])",
        "zembra.trade_peak_analysis(t, v, f, 0.01, 0.1, 30.0, False, True)",
        "zembra.trade_peak_analysis(*s, 0.01, 0.1, 30.0, False, True)"),
    "analyze_retreat_advance": (RETREAT.format(wrap="", n=6_000_000), "zembra.analyze_retreat_advance(*d)",
                                "zembra.analyze_retreat_advance(*s)"),
    "analyze_retreat_advance_v2": (RETREAT.format(wrap="ns", n=3_000_000), "zembra.analyze_retreat_advance_v2(*d)",
                                   "zembra.analyze_retreat_advance_v2(*s)"),
    "analyze_retreat_advance_one_episode": (
        ONE_EPISODE.format(n=30_000_000, times="34_200.0 + np.arange(n) * 1e-9"), "zembra.analyze_retreat_advance(*d)",
        "zembra.analyze_retreat_advance(*s)"),
    "analyze_retreat_advance_v2_one_episode": (
        ONE_EPISODE.format(n=30_000_000, times="3e13 + np.arange(n) * 100.0"), "zembra.analyze_retreat_advance_v2(*d)",
        "zembra.analyze_retreat_advance_v2(*s)"),
    **{f"compute_allo_microstructure_features{k}_one_event": (
        ONE_EVENT, f"zembra.compute_allo_microstructure_features{k}(*d)", f"zembra.compute_allo_microstructure_features{k}(*s)")
       for k in ("", "_tris_expanded", "_tris_expanded_v2", "_tris_expanded_v3")},
    # a moving mean over half the snapshots: each one reads 15,000 earlier snapshots at every level
    **{f"compute_allo_microstructure_features{k}_half_day_window": (
        "from bench_allo import synthetic_day; d, _, _ = synthetic_day(n=30_000, ntr=100_000, events=30); "
        "s, _, _ = synthetic_day(n=3000, ntr=10_000, events=30)",
        f"zembra.compute_allo_microstructure_features{k}(*d, window_size=15_000)",
        f"zembra.compute_allo_microstructure_features{k}(*s, window_size=1500)")
       for k in ("", "_tris_expanded")},
    "personalized_meeting_features": (
        MEETING, "zembra.personalized_meeting_features(b.DATE, codes[200], len(codes))",
        "zembra.personalized_meeting_features(b.DATE, codes[200], 5)"),
    "price_volume_orderbook_correlation": (
        "import bench_market_correlation as b; b.NT, b.NB = 20_000_000, 10_000_000; tr, ask, bid = b._day(); "
        "cols = (*tr, *ask, *bid); s = [c[:5000] for c in cols]",
        "zembra.price_volume_orderbook_correlation(*cols, 'per_minute')",
        "zembra.price_volume_orderbook_correlation(*s, 'per_minute')"),
    "compute_integer_small_peak_features": (
        "from bench_integer_small_peaks import _day; d = _day(480_000, 4_800_000); s = _day(500, 5000)",
        "zembra.compute_integer_small_peak_features(*d)", "zembra.compute_integer_small_peak_features(*s)"),
    # every trade at one time: an event's pair window holds every later event
    **{f"{f}_equal_times": (
        "t = np.full(1_500_000, 5.0); v = np.ones(t.size); p = np.linspace(10.0, 11.0, t.size); "
        "s = (np.sort(rng.random(50)), np.ones(50), np.linspace(10.0, 11.0, 50))",
        f"zembra.{f}({args})", f"zembra.{f}(*s[:{len(args.split(','))}])")
       for f, args in (("fit_hawkes_process", "t, v"), ("hawkes_event_indicators", "t, v, p"))},
}


@pytest.mark.timed
@pytest.mark.parametrize("threads", ["1", None], ids=["one_thread", "default_threads"])
@pytest.mark.parametrize("name", sorted(CASES))
def test_sigint_stops_a_long_tick_call(name, threads, tmp_path):
    setup, call, again = CASES[name]
    interrupt_in_child(tmp_path, setup, call, again=again, threads=threads)
