"""The cases of bench modules, build against build, the way bench/long_orders_ab.py runs the long-order
calls: each round runs every case once per build, each run in a fresh interpreter, the builds in turn
and in the reverse order every other round, so that a load that comes and goes falls on both alike. A
case's time on a side is its lowest over the rounds (and over the calls of a run), and so is its CPU
time. Every run hashes the bytes of the case's result: the table says whether both builds gave the
same bits.

    python bench/kernels_ab.py OLD_DIR NEW_DIR --families entropy,stats [--match text,...] [--rounds 3]

A family is a bench module's name without "bench_" (bench/bench_entropy.py: entropy); a case is one
its cases() yields, picked by --match (parts of the case names; default all). Each DIR is a build's
python folder, put first on PYTHONPATH. ZEMBRA_NUM_THREADS is 1 unless --threads says otherwise (0:
unset). The Markdown table goes to standard output, the progress and the load average to standard
error. A case that fails on one side (a call the other build lacks) is listed as failed.
"""
import argparse
import hashlib
import json
import os
import pathlib
import struct
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent


def _feed(h, r):
    import numpy as np
    if isinstance(r, np.ndarray):
        a = np.ascontiguousarray(r)
        h.update(str(a.dtype).encode() + str(a.shape).encode())
        if a.dtype == object:
            for x in a.ravel():
                _feed(h, x)
        else:
            h.update(a.tobytes())
    elif isinstance(r, (tuple, list)):
        h.update(b"(%d" % len(r))
        for x in r:
            _feed(h, x)
    elif isinstance(r, dict):
        h.update(b"{%d" % len(r))
        for k in r:
            _feed(h, k)
            _feed(h, r[k])
    elif isinstance(r, float):
        h.update(struct.pack("<d", r))
    elif hasattr(r, "to_numpy") and hasattr(r, "columns"):  # a frame
        _feed(h, list(r.columns))
        for c in r.columns:
            _feed(h, r[c].to_numpy())
    elif hasattr(r, "to_numpy"):
        _feed(h, r.to_numpy())
    else:
        h.update(repr(r).encode())


def digest(r):
    h = hashlib.sha256()
    _feed(h, r)
    return h.hexdigest()[:16]


def _module(family):
    sys.path.insert(0, str(HERE))
    from _load import load_file
    return load_file(str(HERE / f"bench_{family}.py"))


def child_list(family):
    print(json.dumps([c[0] for c in _module(family).cases()]))


def child(family, index, budget):
    fn = None
    for i, c in enumerate(_module(family).cases()):
        if i == index:
            fn = c[1]
            break
    best = cpu = None
    spent, reps = 0.0, 0
    while reps < 1 or (spent < budget and reps < 5):
        t0, c0 = time.perf_counter(), time.process_time()
        r = fn()
        dt, dc = time.perf_counter() - t0, time.process_time() - c0
        best = dt if best is None or dt < best else best
        cpu = dc if cpu is None or dc < cpu else cpu
        spent += dt
        reps += 1
    print(json.dumps({"seconds": best, "cpu": cpu, "digest": digest(r)}))


def load():
    try:
        return " ".join(pathlib.Path("/proc/loadavg").read_text().split()[:3])
    except OSError:
        return "?"


def _env(path, threads):
    env = dict(os.environ)
    env["PYTHONPATH"] = path + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    if threads:
        env["ZEMBRA_NUM_THREADS"] = str(threads)
    else:
        env.pop("ZEMBRA_NUM_THREADS", None)
    return env


def run_one(path, family, index, case, threads, budget):
    p = subprocess.run([sys.executable, __file__, "--child", family, str(index), str(budget)], env=_env(path, threads),
                       capture_output=True, text=True, check=False)
    if p.returncode != 0:
        sys.stderr.write(f"{case} failed with {path}: {p.stderr.strip().splitlines()[-1:]}\n")
        return None
    return json.loads(p.stdout.strip().splitlines()[-1])


def main(argv):
    if argv[:1] == ["--child"]:
        child(argv[1], int(argv[2]), float(argv[3]))
        return 0
    if argv[:1] == ["--list"]:
        child_list(argv[1])
        return 0
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--families", required=True)
    ap.add_argument("--match", help="comma-separated parts of case names (default: all)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--budget", type=float, default=0.5, help="seconds of calls a run repeats a case up to")
    a = ap.parse_args(argv)
    sides = {"old": a.old, "new": a.new}
    todo = []
    for fam in a.families.split(","):
        p = subprocess.run([sys.executable, __file__, "--list", fam], env=_env(a.new, a.threads), capture_output=True,
                           text=True, check=True)
        for i, name in enumerate(json.loads(p.stdout.strip().splitlines()[-1])):
            if not a.match or any(w in name for w in a.match.split(",")):
                todo.append((fam, i, name))
    best, cpu, digests = {}, {}, {}
    print(f"load before: {load()}, {len(todo)} cases", file=sys.stderr, flush=True)
    for r in range(a.rounds):
        for fam, i, case in todo:
            for side in ("old", "new") if r % 2 == 0 else ("new", "old"):
                got = run_one(sides[side], fam, i, case, a.threads, a.budget)
                key = ((fam, i), side)
                if got is None:
                    best[key] = None
                    continue
                if best.get(key, 0) is None:
                    continue
                best[key] = min(best.get(key, got["seconds"]), got["seconds"])
                cpu[key] = min(cpu.get(key, got["cpu"]), got["cpu"])
                digests.setdefault(key, set()).add(got["digest"])
                print(f"  {side} {case}: {got['seconds']:.4f} s", file=sys.stderr, flush=True)
        print(f"round {r + 1}/{a.rounds} done, load {load()}", file=sys.stderr, flush=True)
    print("| case | old s | new s | new/old | old CPU s | new CPU s | new/old CPU | same bits |")
    print("|---|---:|---:|---:|---:|---:|---:|---|")
    for fam, i, case in todo:
        key = (fam, i)
        old, new = best.get((key, "old")), best.get((key, "new"))
        if old is None or new is None:
            print(f"| {case} | {'failed' if old is None else f'{old:.4f}'} | "
                  f"{'failed' if new is None else f'{new:.4f}'} | - | - | - | - | - |")
            continue
        same = digests[(key, "old")] == digests[(key, "new")] and len(digests[(key, "old")]) == 1
        oc, nc = cpu[(key, "old")], cpu[(key, "new")]
        print(f"| {case} | {old:.4f} | {new:.4f} | {new / old:.3f} | {oc:.4f} | {nc:.4f} | "
              f"{nc / max(oc, 1e-9):.3f} | {'yes' if same else 'NO'} |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
