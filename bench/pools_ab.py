"""The pools' cost per task, build against build: the 5 ms numpy/pandas research function of
bench_pools.py through run_pools_queue, run_pools_simple and ProcessPoolExecutor (spawn,
chunksize 1) on 1 worker (600 tasks) and 8 workers (8,000 tasks); `queue8small` runs a research
function of 100 small zembra calls a task through run_pools_queue on 8 workers.

    python bench/pools_ab.py [--rounds N] [--cases queue1,simple1,ppe1,queue8,simple8,ppe8] NAME=DIR ...

Each NAME=DIR is a build: DIR is put first on PYTHONPATH (a build's python folder, such as
build/dev/python of another checkout). Every round runs each case once per build, each run in a
fresh interpreter, the builds in turn (in the reverse order every other round), so that a load
that comes and goes falls on all of them alike. The table gives each build's median, lowest and
highest seconds per case, the median's ratio to the first build's, and the medians of the CPU time
(the caller's threads and every child, user and system) and of the context switches per task:
these two depend less on the machine's load than the seconds do. The load average is
printed before and after: on a shared machine compare the medians of many rounds, and only runs
made together.
"""
import argparse
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
CASES = {  # name: (pool, workers, tasks)
    "queue1": ("queue", 1, 600), "simple1": ("simple", 1, 600), "ppe1": ("ppe", 1, 600),
    "queue8": ("queue", 8, 8_000), "simple8": ("simple", 8, 8_000), "ppe8": ("ppe", 8, 8_000),
    # a research function of 100 small zembra calls a task
    "queue8small": ("small", 8, 8_000),
}


def child(case):
    """One timed run of `case` in this interpreter; prints its seconds."""
    sys.path.insert(0, str(HERE))
    import bench_pools
    pool, workers, n = CASES[case]
    queue, _, simple, executor = bench_pools._research_runs(workers, n)
    fn = {"queue": queue, "simple": simple, "ppe": executor, "small": queue.small_calls}[pool]
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    os.dup2(devnull, 1)  # the pools' progress lines
    before = [resource.getrusage(w) for w in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN)]
    try:
        t0 = time.perf_counter()
        fn()
        dt = time.perf_counter() - t0
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
    after = [resource.getrusage(w) for w in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN)]
    cpu = sum(a.ru_utime + a.ru_stime - b.ru_utime - b.ru_stime for a, b in zip(after, before))
    switches = sum(a.ru_nvcsw + a.ru_nivcsw - b.ru_nvcsw - b.ru_nivcsw for a, b in zip(after, before))
    print(f"{dt:.4f} {cpu:.4f} {switches}")


def load():
    try:
        return " ".join(pathlib.Path("/proc/loadavg").read_text().split()[:3])
    except OSError:
        return "?"


def run_one(case, path):
    env = dict(os.environ)
    env["PYTHONPATH"] = path + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    env.setdefault("PYTHON_INTERPRETER", sys.executable)
    out = subprocess.run([sys.executable, str(pathlib.Path(__file__).resolve()), "--child", case], env=env,
                         capture_output=True, text=True, check=False)
    if out.returncode != 0:
        sys.stderr.write(out.stderr)
        raise SystemExit(f"{case} failed with {path}")
    wall, cpu, switches = out.stdout.split()[-3:]
    return float(wall), float(cpu), int(switches)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cases", default="queue1,simple1,ppe1,queue8,simple8,ppe8")
    ap.add_argument("builds", nargs="*")
    a = ap.parse_args()
    if a.child:
        return child(a.child)
    builds = [b.split("=", 1) for b in a.builds]
    if not builds or any(len(b) != 2 for b in builds):
        raise SystemExit("give the builds as NAME=DIR")
    cases = a.cases.split(",")
    times = {(n, c): [] for n, _ in builds for c in cases}
    print(f"load before: {load()}", flush=True)
    for r in range(a.rounds):
        order = builds if r % 2 == 0 else builds[::-1]
        for c in cases:
            for name, path in order:
                times[(name, c)].append(run_one(c, path))
        print(f"round {r + 1}/{a.rounds} done, load {load()}", flush=True)
    print(f"load after: {load()}")
    print(f"{'case':<9} {'build':<14} {'median s':>9} {'min s':>8} {'max s':>8} {'vs ' + builds[0][0]:>10}"
          f" {'CPU ms/task':>12} {'switches/task':>14}")
    for c in cases:
        tasks = CASES[c][2]
        base = statistics.median(w for w, _, _ in times[(builds[0][0], c)])
        for name, _ in builds:
            t = [w for w, _, _ in times[(name, c)]]
            cpu = statistics.median(x for _, x, _ in times[(name, c)]) / tasks * 1e3
            sw = statistics.median(x for _, _, x in times[(name, c)]) / tasks
            m = statistics.median(t)
            print(f"{c:<9} {name:<14} {m:>9.3f} {min(t):>8.3f} {max(t):>8.3f} {m / base:>9.3f}x {cpu:>12.3f} {sw:>14.2f}")


if __name__ == "__main__":
    main()
