"""The long-order and lifecycle calls, build against build: each round runs every case once per build,
each run in a fresh interpreter, the builds in turn and in the reverse order every other round (old,
new, new, old, ...), so that a load that comes and goes falls on both alike. A case's time on a side is
its lowest over the rounds, and so is its CPU time (the process's, less moved by the machine's load
than the wall time when the call runs on one thread). Every run also hashes the bytes of every result it got: the table says
whether both builds gave the same bits.

    python bench/long_orders_ab.py OLD_DIR NEW_DIR [--rounds 3] [--cases a,b] [--threads 1,0]

Each DIR is a build's python folder (such as build/dev/python of another checkout), put first on
PYTHONPATH. --threads lists the ZEMBRA_NUM_THREADS values to run every case at (0: unset, the
machine's cores). The Markdown table goes to standard output, the progress and the load average to
standard error.
"""
import argparse
import json
import pathlib
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from kernels_ab import _env, digest, load  # noqa: E402


# ---- inputs (the child builds them; every one is fixed by its seed) ----

def _np():
    import numpy as np
    return np


def day_orders(n, orders, seed=0, sort_orders=False):
    """n trades over one day, `orders` order ids drawn at random: every order spans the day."""
    np = _np()
    rng = np.random.default_rng(seed)
    t = np.sort(rng.integers(0, 14_400_000_000_000, n)).astype(np.int64)
    o = rng.integers(0, orders, n).astype(np.int64)
    if sort_orders:
        o = np.sort(o)
    v = rng.integers(1, 100, n) * 100.0
    return t, o, v


def odd_orders(seed):
    """Small inputs of unusual content: repeated times, zero and negative volumes, NaN, few ids."""
    np = _np()
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 400))
    t = np.sort(rng.integers(0, int(rng.integers(1, 50)), n)).astype(np.int64)
    o = rng.integers(-3, int(rng.integers(1, 30)), n).astype(np.int64)
    v = rng.choice([0.0, -100.0, 100.0, 250.5, 1e300, np.nan], n, p=[0.1, 0.05, 0.5, 0.3, 0.03, 0.02])
    return t, o, v


def lifecycle_day(n_ticks, n_snaps, seed):
    sys.path.insert(0, str(HERE))
    from bench_long_orders_lifecycle import _day
    return _day(n_ticks, n_snaps, seed=seed)


def lifecycle_odd(seed):
    """Small books of unusual content: one price, equal times, NaN prices, ids beyond int64."""
    np = _np()
    rng = np.random.default_rng(seed)
    nt = int(rng.integers(1, 300))
    ns = int(rng.integers(1, 20))
    tt = np.sort(rng.integers(0, 30, nt)).astype(float)
    price = 10 + rng.integers(-3, 4, nt) / 100
    price[rng.random(nt) < 0.05] = np.nan
    ids = rng.integers(0, nt, (2, nt)).astype(float)
    ids[:, rng.random(nt) < 0.02] = 1e30
    ticks = np.column_stack([tt, price, rng.integers(0, 10, nt) * 100.0, np.zeros(nt),
                             rng.choice([66.0, 83.0, 32.0], nt), ids[0], ids[1]])
    st = np.sort(rng.integers(0, 30, ns)).astype(float)
    mid = 10 + rng.integers(-2, 3, ns) / 100
    snaps = np.column_stack([st, mid[:, None] - np.arange(10) / 100, np.ones((ns, 10)),
                             mid[:, None] + 0.01 + np.arange(10) / 100, np.ones((ns, 10))])
    return ticks, snaps


def lifecycle_inputs():
    """63 days: seven sizes of tick stream, three snapshot densities, three seeds."""
    for n_ticks in (2_000, 5_000, 10_000, 20_000, 50_000, 100_000, 200_000):
        for per in (1000, 100, 20):
            for seed in range(3):
                yield lifecycle_day(n_ticks, max(2, n_ticks // per), seed)


def _calls(fn, inputs, reps):
    """Runs fn on every input `reps` times: the lowest wall and CPU seconds of one repetition, and the
    results."""
    best, cpu, results = None, None, None
    for _ in range(reps):
        out = []
        t0, c0 = time.perf_counter(), time.process_time()
        for args in inputs:
            out.append(fn(*args))
        dt, dc = time.perf_counter() - t0, time.process_time() - c0
        best = dt if best is None or dt < best else best
        cpu = dc if cpu is None or dc < cpu else cpu
        results = out
    return best, cpu, results


# name: (zembra function, its inputs, repetitions in one run)
CASES = {
    # the shape of a researcher's day: 1e5 trades, 5,000 orders each spanning it
    "analyze_long_orders day 1e5 trades, 5,000 orders": (
        "analyze_long_orders", lambda: [day_orders(100_000, 5_000)], 1),
    "analyze_long_orders_python day 1e5 trades, 5,000 orders": (
        "analyze_long_orders_python", lambda: [day_orders(100_000, 5_000)], 1),
    # the bench's: 1e6 trades, orders clustered in time
    "analyze_long_orders bench 1e6": (
        "analyze_long_orders", lambda: [day_orders(1_000_000, 200_000, sort_orders=True)], 3),
    "analyze_long_orders_python bench 1e6": (
        "analyze_long_orders_python", lambda: [day_orders(1_000_000, 200_000, sort_orders=True)], 3),
    # small calls: 5,000 trades, and 300 small inputs of odd content
    "analyze_long_orders 5,000 trades x200": (
        "analyze_long_orders", lambda: [day_orders(5_000, 1_000, seed=s) for s in range(200)], 3),
    "analyze_long_orders_python 5,000 trades x200": (
        "analyze_long_orders_python", lambda: [day_orders(5_000, 1_000, seed=s) for s in range(200)], 3),
    "analyze_long_orders odd x300": (
        "analyze_long_orders", lambda: [odd_orders(s) for s in range(300)], 3),
    "analyze_long_orders_python odd x300": (
        "analyze_long_orders_python", lambda: [odd_orders(s) for s in range(300)], 3),
    "analyze_long_orders top_ratio 0.3 day": (
        "analyze_long_orders", lambda: [day_orders(100_000, 5_000) + (0.3,)], 1),
    # the bench's lifecycle days
    "reconstruct_limit_order_lifecycle bench 4,800 snapshots": (
        "reconstruct_limit_order_lifecycle", lambda: [lifecycle_day(100_000, 4800, 0)], 3),
    "reconstruct_limit_order_lifecycle_v2 bench 4,800 snapshots": (
        "reconstruct_limit_order_lifecycle_v2", lambda: [lifecycle_day(100_000, 4800, 0)], 3),
    "reconstruct_limit_order_lifecycle bench 200 snapshots": (
        "reconstruct_limit_order_lifecycle", lambda: [lifecycle_day(20_000, 200, 1)], 3),
    "reconstruct_limit_order_lifecycle 63 days summed": (
        "reconstruct_limit_order_lifecycle", lambda: list(lifecycle_inputs()), 1),
    "reconstruct_limit_order_lifecycle small x300": (
        "reconstruct_limit_order_lifecycle", lambda: [lifecycle_day(2000, 40, s) for s in range(100)]
        + [lifecycle_odd(s) for s in range(200)], 3),
}


def child(case):
    import zembra
    fname, make, reps = CASES[case]
    inputs = make()
    fn = getattr(zembra, fname)
    seconds, cpu, results = _calls(fn, inputs, reps)
    print(json.dumps({"seconds": seconds, "cpu": cpu, "digest": digest(results)}))


def run_one(path, case, threads):
    p = subprocess.run([sys.executable, __file__, "--child", case], env=_env(path, threads), capture_output=True,
                       text=True, check=False)
    if p.returncode != 0:
        sys.stderr.write(p.stderr)
        raise SystemExit(f"{case} failed with {path}")
    return json.loads(p.stdout.strip().splitlines()[-1])


def main(argv):
    if argv[:1] == ["--child"]:
        child(argv[1])
        return 0
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cases", help="comma-separated case names, or parts of them (default: all)")
    ap.add_argument("--threads", default="1,0", help="ZEMBRA_NUM_THREADS values, 0 for unset")
    a = ap.parse_args(argv)
    names = list(CASES)
    if a.cases:
        wanted = a.cases.split(",")
        names = [n for n in names if any(w in n for w in wanted)]
    threads = [int(x) for x in a.threads.split(",")]
    sides = {"old": a.old, "new": a.new}
    best, cpu, digests = {}, {}, {}
    print(f"load before: {load()}", file=sys.stderr, flush=True)
    for r in range(a.rounds):
        for th in threads:
            for case in names:
                for side in ("old", "new") if r % 2 == 0 else ("new", "old"):
                    got = run_one(sides[side], case, th)
                    key = (case, th, side)
                    best[key] = min(best.get(key, got["seconds"]), got["seconds"])
                    cpu[key] = min(cpu.get(key, got["cpu"]), got["cpu"])
                    digests.setdefault((case, th, side), set()).add(got["digest"])
        print(f"round {r + 1}/{a.rounds} done, load {load()}", file=sys.stderr, flush=True)
    print("| case | threads | old s | new s | new/old | old CPU s | new CPU s | new/old CPU | same bits |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---|")
    for th in threads:
        for case in names:
            old, new = best[(case, th, "old")], best[(case, th, "new")]
            same = digests[(case, th, "old")] == digests[(case, th, "new")] and len(digests[(case, th, "old")]) == 1
            oc, nc = cpu[(case, th, "old")], cpu[(case, th, "new")]
            print(f"| {case} | {th or 'all'} | {old:.4f} | {new:.4f} | {new / old:.3f} | {oc:.4f} | {nc:.4f} | "
                  f"{nc / oc:.3f} | {'yes' if same else 'NO'} |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
