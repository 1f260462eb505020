"""PriceTree on random-walk days (tick size 0.01) and on a monotone day (one chain).

Each case is a fresh build followed by every property and `get_tree_statistics`. The peer is the
plain-Python iterative tree a researcher would write from the definitions (descent from the root,
dicts of heights and sizes); it runs on 10^4 ticks, where the row's ratio is the per-tick ratio.
The large days run without a peer. `python bench/bench_price_tree.py` also prints peak memory.
"""
import os
import sys

import numpy as np

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
EPS = 2.220446049250313e-16
PROPS = ["min_depth", "max_depth", "avg_depth", "total_nodes", "leaf_nodes", "internal_nodes",
         "leaf_internal_ratio", "degree_one_nodes", "degree_two_nodes", "degree_ratio",
         "avg_balance_factor", "max_balance_factor", "skewness", "avg_path_length", "max_path_length",
         "avg_subtree_nodes", "max_subtree_nodes", "min_width", "max_width", "avg_width", "completeness",
         "density", "critical_nodes", "asl", "wpl", "diameter", "total_volume", "avg_volume_per_node",
         "price_range", "time_range"]


def walk_day(n, seed=0):
    rng = np.random.default_rng(seed)
    prices = 10.0 + 0.01 * np.cumsum(rng.integers(-1, 2, n))
    times = 1_700_000_000 + np.arange(n, dtype=np.int64) // 4
    volumes = 100.0 * rng.integers(1, 50, n)
    return times, prices, volumes


def chain_day(n):
    return np.arange(n, dtype=np.int64), 10.0 + 0.01 * np.arange(n), np.ones(n)


def zembra_run(day):
    def run():
        t = zembra.PriceTree()
        t.build_tree(*day)
        for p in PROPS:
            getattr(t, p)
        t.get_tree_statistics()
    return run


def python_run(day):
    """Plain-Python tree: build by descent, then the shape measures by explicit-stack walks."""
    times, prices, volumes = (a.tolist() for a in day)

    def run():
        total = sum(volumes)
        # node = [price, volume, probability, time, left, right]
        root = [prices[0], volumes[0], volumes[0] / total, times[0], None, None]
        last_price, last = prices[0], None
        for i in range(1, len(times)):
            p, v, t = prices[i], volumes[i], times[i]
            if last is not None and abs(last_price - p) < EPS:
                last[1] += v
                last[2] = last[1] / total
                last[3] = min(last[3], t)
                last_price = p
                continue
            cur = root
            while True:
                k = 4 if cur[0] > p else 5
                if cur[k] is None:
                    cur[k] = last = [p, v, v / total, t, None, None]
                    break
                cur = cur[k]
            last_price = p
        order, stack = [], [(root, 0)]
        while stack:
            nd, d = stack.pop()
            order.append((nd, d))
            for k in (5, 4):
                if nd[k] is not None:
                    stack.append((nd[k], d + 1))
        h, s, dia = {}, {}, {}
        for nd, _ in reversed(order):
            lh, rh = h.get(id(nd[4]), 0), h.get(id(nd[5]), 0)
            h[id(nd)] = 1 + max(lh, rh)
            s[id(nd)] = 1 + s.get(id(nd[4]), 0) + s.get(id(nd[5]), 0)
            dia[id(nd)] = max(lh + rh, dia.get(id(nd[4]), 0), dia.get(id(nd[5]), 0))
        n = len(order)
        levels = {}
        stats = dict(leaf=0, one=0, two=0, bal=0, maxbal=0, size=0, depth=0, wpl=0.0, vol=0.0)
        for nd, d in order:
            kids = (nd[4] is not None) + (nd[5] is not None)
            stats["leaf" if kids == 0 else "one" if kids == 1 else "two"] += 1
            b = abs(h.get(id(nd[4]), 0) - h.get(id(nd[5]), 0))
            stats["bal"] += b
            stats["maxbal"] = max(stats["maxbal"], b)
            stats["size"] += s[id(nd)]
            stats["depth"] += d
            stats["vol"] += nd[1]
            levels[d] = levels.get(d, 0) + 1
            if kids == 0:
                stats["wpl"] += d * nd[2]
        a = stats["size"] / n
        critical = sum(1 for nd, _ in order if ((nd[4] is not None) + (nd[5] is not None)) == 1 and s[id(nd)] > a)
        return (stats, min(levels.values()), max(levels.values()), n / len(levels), dia[id(root)], critical,
                (stats["depth"] + n) / n)
    return run


def cases():
    small = 2_000 if SMOKE else 10_000
    sizes = [20_000] if SMOKE else [100_000, 1_000_000]
    chain = 2_000 if SMOKE else 30_000
    day = walk_day(small)
    yield (f"PriceTree build+measures walk {small} ticks (per-tick ratio)", zembra_run(day),
           "plain-Python tree", python_run(day))
    for n in sizes:
        yield f"PriceTree build+measures walk {n} ticks", zembra_run(walk_day(n)), "-", None
    yield f"PriceTree build+measures monotone {chain} ticks", zembra_run(chain_day(chain)), "-", None
    cday = chain_day(min(chain, 5_000))
    yield (f"PriceTree build+measures monotone {len(cday[0])} ticks (per-tick ratio)", zembra_run(cday),
           "plain-Python tree", python_run(cday))


def _peak_rss_mb(label, day):
    """Peak resident memory (VmHWM, fresh in a new process) of a child that builds and measures one day."""
    import subprocess
    code = ("import sys; sys.path.insert(0, %r); import bench_price_tree as b\n"
            "def hwm():\n"
            "    for line in open('/proc/self/status'):\n"
            "        if line.startswith('VmHWM:'): return int(line.split()[1])\n"
            "day = %s; base = hwm(); b.zembra_run(day)(); print((hwm() - base) / 1024)"
            % (os.path.dirname(os.path.abspath(__file__)), day))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    print(f"{label:<44} peak RSS growth {float(out):8.1f} MB", flush=True)


if __name__ == "__main__":
    import time
    for name, z, peer, p in cases():
        t0 = time.perf_counter()
        z()
        tz = time.perf_counter() - t0
        line = f"{name:<66} {tz * 1e3:10.2f} ms"
        if p is not None:
            t0 = time.perf_counter()
            p()
            tp = time.perf_counter() - t0
            line += f"   {peer} {tp * 1e3:10.2f} ms   ratio {tp / tz:7.1f}x"
        print(line, flush=True)
    for n in ([20_000] if SMOKE else [100_000, 1_000_000]):
        _peak_rss_mb(f"walk {n} ticks", f"b.walk_day({n})")
    _peak_rss_mb("monotone 30000 ticks", "b.chain_day(30000)")
