"""Time-gap and price-percentile statistics on one synthetic day of 1.3 x 10^5 trades.

The peer is what a researcher writes with NumPy: per volume group, blocks of members get their
gap rows from a sorted |dt| matrix and their price positions from `np.searchsorted` on the
group's sorted prices (use_flag "ignore", min_count 100).
"""
import os

import numpy as np

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"  # tiny inputs for the smoke pass
N = 3_000 if SMOKE else 130_000
MIN_COUNT = 100
NUM_BUCKETS = 200
GAP_LEVELS = np.array([0.01, 0.02, 0.03, 0.04, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5])
PCT_LEVELS = np.array([0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0])


def _day(seed=0):
    rng = np.random.default_rng(seed)
    volume = np.sort(100.0 * rng.integers(1, 201, N))
    exchtime = np.sort(rng.uniform(9.5 * 3600, 15 * 3600, N)).round(2) * 1e9
    exchtime = rng.permutation(exchtime)
    price = np.round(10 + np.cumsum(rng.normal(0, 0.002, N)), 2)
    flag = rng.choice(np.array([66, 83], dtype=np.int32), N)
    # About two fills per order on each side; an order's fills share a volume.
    order_of = np.repeat(np.arange(N // 2), 2)[:N] + 1
    ask = np.where(flag == 83, order_of, rng.integers(N, 2 * N, N)).astype(np.int64)
    bid = np.where(flag == 66, order_of + 2 * N, rng.integers(3 * N, 4 * N, N)).astype(np.int64)
    return volume, exchtime, price, flag, ask, bid


def _np_group_rows(t, p, out, block=256):
    """22 cells for every member of one group against all other members."""
    m = len(t)
    if m - 1 < MIN_COUNT:
        return
    n = m - 1
    k = np.minimum(n, np.maximum(1, np.ceil(GAP_LEVELS * n))).astype(np.int64)
    s = np.minimum(n, np.maximum(1, np.ceil(PCT_LEVELS * n))).astype(np.int64)
    sp = np.sort(p)
    lt = np.searchsorted(sp, p, "left")
    le = np.searchsorted(sp, p, "right") - 1  # the own price is no peer's
    w_lt = np.minimum(lt[:, None], s[None, :])
    w_le = np.minimum(le[:, None], s[None, :])
    out[:, 12:] = np.where(w_le > w_lt, w_le - 1, w_lt) / s
    for a in range(0, m, block):
        d = np.sort(np.abs(t[a:a + block, None] - t[None, :]), axis=1)[:, 1:]  # drop the own zero
        c = np.cumsum(d, axis=1)
        out[a:a + block, 0] = d[:, 0]
        out[a:a + block, 1:11] = c[:, k - 1] / k
        out[a:a + block, 11] = c[:, -1] / n


def np_trade_rows(volume, exchtime, price):
    t = exchtime / 1e9
    out = np.full((len(volume), 22), np.nan)
    cuts = np.flatnonzero(np.diff(volume)) + 1
    for a, b in zip(np.r_[0, cuts], np.r_[cuts, len(volume)]):
        _np_group_rows(t[a:b], price[a:b], out[a:b])
    return out


def np_order_rows(volume, exchtime, price, ask, bid, flag=None):
    """Orders through np.unique and bincount, then the per-group rows. With `flag`, orders are
    keyed by (the flag-chosen id, flag); otherwise both id columns feed side-column orders."""
    t = exchtime / 1e9
    if flag is not None:
        ids = np.where(flag == 66, bid, ask) * 2 + (flag == 66)  # ids of this day are small
        vol, px, tt = volume, price, t
    else:
        ids = np.concatenate([ask, bid])
        vol, px, tt = np.r_[volume, volume], np.r_[price, price], np.r_[t, t]
    keep = ids != 0
    uniq, inv = np.unique(ids[keep], return_inverse=True)
    tot = np.bincount(inv, vol[keep])
    vwap = np.bincount(inv, (px * vol)[keep]) / tot
    last = np.full(len(uniq), -np.inf)
    np.maximum.at(last, inv, tt[keep])
    order = np.lexsort((last, tot))
    rows = np.full((len(uniq), 22), np.nan)
    st, sl, sv = tot[order], last[order], vwap[order]
    cuts = np.flatnonzero(np.diff(st)) + 1
    for a, b in zip(np.r_[0, cuts], np.r_[cuts, len(st)]):
        block = np.full((b - a, 22), np.nan)
        _np_group_rows(sl[a:b], sv[a:b], block)
        rows[order[a:b]] = block
    if flag is not None:
        return rows[np.searchsorted(uniq, np.where(flag == 66, bid, ask) * 2 + (flag == 66))]
    return rows[np.searchsorted(uniq, bid)]  # every trade of this day names a bid order


def cases():
    volume, exchtime, price, flag, ask, bid = _day()
    trade = zembra.calculate_trade_time_gap_and_price_percentile_ultra_sorted
    order = zembra.calculate_order_time_gap_and_price_percentile_ultra_sorted
    v6 = zembra.calculate_order_time_gap_and_price_percentile_ultra_sorted_v6
    v3 = zembra.calculate_order_time_gap_and_price_percentile_ultra_sorted_v3
    v2 = zembra.calculate_order_time_gap_and_price_percentile_ultra_sorted_v2
    bucketed = zembra.calculate_order_time_gap_and_price_percentile_ultra_sorted_bucketed
    v2_bucketed = zembra.calculate_order_time_gap_and_price_percentile_ultra_sorted_v2_bucketed
    # One callable per peer, so that a peer shared by several rows is timed once.
    np_flag_keyed = lambda: np_order_rows(volume, exchtime, price, ask, bid, flag)  # noqa: E731
    np_sides = lambda: np_order_rows(volume, exchtime, price, ask, bid)  # noqa: E731
    yield ("trade_time_gap_and_price_percentile (1.3e5 trades)",
           lambda: trade(volume, exchtime, price, flag, MIN_COUNT),
           "numpy sort + searchsorted per group", lambda: np_trade_rows(volume, exchtime, price))
    yield ("order_time_gap_and_price_percentile (1.3e5 trades)",
           lambda: order(volume, exchtime, price, flag, ask, bid, MIN_COUNT),
           "numpy unique/bincount + per-group rows", np_flag_keyed)
    yield ("order_time_gap_and_price_percentile_v6 (1.3e5 trades)",
           lambda: v6(volume, exchtime, price, flag, ask, bid, MIN_COUNT),
           "numpy unique/bincount + per-group rows", np_sides)
    # The later forms, side by side with the same peers (v3 looks at 50 neighbours only). The
    # bucketed forms run with 200 buckets: the default 20 puts ~10^4 orders of this day into one
    # bucket group, and the work grows with the square of the group size (seconds per call).
    yield ("order_time_gap_and_price_percentile_v3 (1.3e5 trades)",
           lambda: v3(volume, exchtime, price, flag, ask, bid, MIN_COUNT),
           "numpy unique/bincount + per-group rows (all peers)", np_sides)
    yield ("order_time_gap_and_price_percentile_v2 (1.3e5 trades)",
           lambda: v2(volume, exchtime, price, flag, ask, bid, MIN_COUNT),
           "numpy unique/bincount + per-group rows", np_sides)
    yield ("order_time_gap_and_price_percentile_bucketed (1.3e5 trades, 200 buckets)",
           lambda: bucketed(volume, exchtime, price, flag, ask, bid, MIN_COUNT, num_buckets=NUM_BUCKETS),
           "numpy rows, exact volumes (flag-keyed)", np_flag_keyed)
    yield ("order_time_gap_and_price_percentile_v2_bucketed (1.3e5 trades, 200 buckets)",
           lambda: v2_bucketed(volume, exchtime, price, flag, ask, bid, MIN_COUNT, num_buckets=NUM_BUCKETS),
           "numpy rows, exact volumes", np_sides)
