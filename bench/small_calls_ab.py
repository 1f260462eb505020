"""The small-call benchmark (bench_small_calls.py), build against build: each round runs it once per
build, each run in a fresh interpreter, the builds in turn and in the reverse order every other round
(old, new, new, old, ...), so that a load that comes and goes falls on both alike. A name's time on a
side is its lowest over the rounds; the peer's is its lowest over every run. A name one build lacks, or
whose call raised there, shows "-" on that side.

    python bench/small_calls_ab.py OLD_DIR NEW_DIR [--rounds R] [--loops 7] [--names a,b] [--busy]

Each DIR is a build's python folder (such as build/dev/python of another checkout), put first on
PYTHONPATH. --busy starts one busy loop per core (`while True: pass` in a plain Python process) for the
duration, to see the calls on a loaded machine, and stops them at the end. The Markdown table goes to
standard output; the progress, the load average and the runs' notes go to standard error.
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
BENCH = HERE / "bench_small_calls.py"


def load():
    try:
        return " ".join(pathlib.Path("/proc/loadavg").read_text().split()[:3])
    except OSError:
        return "?"


def run_one(path, out, loops, names):
    env = dict(os.environ)
    env["PYTHONPATH"] = path + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    env.setdefault("PYTHON_INTERPRETER", sys.executable)
    env.pop("ZEMBRA_BENCH_SMOKE", None)
    cmd = [sys.executable, str(BENCH), "--json", out, "--loops", str(loops)] + (["--names", names] if names else [])
    p = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=False)
    notes = [line for line in p.stderr.splitlines() if line.startswith("note: ")]
    if p.returncode != 0:
        sys.stderr.write(p.stderr)
        raise SystemExit(f"bench_small_calls.py failed with {path}")
    with open(out) as f:
        return json.load(f), notes


def busy_loops():
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count() or 1)]


def fmt(us):
    return "-" if us is None else f"{us:.2f}"


def table(best, peers, order):
    lines = ["| name | old µs | new µs | new/old | peer µs |", "|---|---:|---:|---:|---:|"]
    for name in order:
        old, new = best["old"].get(name), best["new"].get(name)
        ratio = f"{new / old:.2f}" if old and new is not None else "-"
        peer = peers.get(name)
        lines.append(f"| {name} | {fmt(old)} | {fmt(new)} | {ratio} | "
                     f"{'-' if peer is None else f'{fmt(peer[1])} ({peer[0]})'} |")
    return "\n".join(lines)


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--loops", type=int, default=7)
    ap.add_argument("--names", help="comma-separated names (default: all)")
    ap.add_argument("--busy", action="store_true", help="one busy loop per core for the duration")
    a = ap.parse_args(argv)
    sides = {"old": a.old, "new": a.new}
    best = {"old": {}, "new": {}}
    peers = {}  # name -> (peer, lowest µs)
    notes = {"old": set(), "new": set()}
    busy = busy_loops() if a.busy else []
    try:
        with tempfile.TemporaryDirectory(prefix="zb_small_ab_") as tmp:
            print(f"load before: {load()}{f'; {len(busy)} busy loops' if busy else ''}", file=sys.stderr, flush=True)
            for r in range(a.rounds):
                for side in ("old", "new") if r % 2 == 0 else ("new", "old"):
                    got, said = run_one(sides[side], os.path.join(tmp, f"{side}{r}.json"), a.loops, a.names)
                    notes[side].update(said)
                    for name, row in got.items():
                        if name not in best[side] or row["us"] < best[side][name]:
                            best[side][name] = row["us"]
                        if row["peer_us"] is not None and (name not in peers or row["peer_us"] < peers[name][1]):
                            peers[name] = (row["peer"], row["peer_us"])
                print(f"round {r + 1}/{a.rounds} done, load {load()}", file=sys.stderr, flush=True)
    finally:
        for p in busy:
            p.kill()
        for p in busy:
            p.wait()
    for side in ("old", "new"):
        for line in sorted(notes[side]):
            print(f"{side}: {line}", file=sys.stderr)
    sys.path.insert(0, str(HERE))
    from bench_small_calls import CASES
    order = [n for n in CASES if n in best["old"] or n in best["new"]]
    print(table(best, peers, order))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
