"""Ctrl-C while the price-cycle features build their grid from the trade prices: a sort of every trade
price before the first grid price is scanned. The call runs in a child interpreter, gets SIGINT while
it works and must end with KeyboardInterrupt long before it would finish, leaving no thread, child or
file behind; a small call gives the same result before and right after."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core"))
from test_interrupt import interrupt_in_child  # noqa: E402

# 1.5e7 trades at 300 prices in random order, thresholds beyond their range (no crossing qualifies):
# the grid's sort, then one scan of every trade per grid price.
TRADE_GRID = (
    "def day(n, snaps):\n"
    "    t = np.arange(n, dtype=np.int64) * 1000\n"
    "    p = 10 + rng.integers(0, 300, n) / 100\n"
    "    v = np.full(n, 100.0); f = np.where(rng.random(n) < 0.5, 66, 83).astype(np.int32)\n"
    "    bt = np.repeat(np.linspace(0, n * 1000, snaps).astype(np.int64), 2)\n"
    "    bp = np.tile([11.0, 10.99], snaps); num = np.tile([1, 2], snaps).astype(np.int32); vol = np.full(2 * snaps, 500.0)\n"
    "    return (t, p, v, f, bt, bt, bp, vol, num, bp + 0.02, vol, num, 0.01, 10.0, 10.0, True, None)\n"
    "d = day(15_000_000, 100); s = day(3000, 10)")


@pytest.mark.timed
@pytest.mark.parametrize("threads", ["1", None])
def test_sigint_stops_the_grid_of_all_trade_prices(threads, tmp_path):
    interrupt_in_child(tmp_path, TRADE_GRID, "zembra.compute_price_cycle_features_b_segments_enhanced(*d)",
                       again="zembra.compute_price_cycle_features_b_segments_enhanced(*s)", threads=threads)
