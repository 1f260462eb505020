"""Ctrl-C at the very start of a pool call: does any key get lost?

Each trial runs a fresh interpreter as the leader of a session of its own. It imports zembra, prints
a line, then calls a pool at once; the trial sends SIGINT to the whole process group (as a terminal's
Ctrl-C does, reaching the caller, the interpreter check's probe and the first children) at a random
moment 0-30 ms after that line. A run that went on anyway, to its "✅ 任务完成" line or to a normal
return, lost the key; every task sleeps a few seconds, so only the key can end a call this early.

    python bench/pool_start_sigint_trials.py [--trials=N] [--jobs=J] [--load=L] [--max-ms=30] [POOL ...]

POOL is any of run_pools_queue, run_pools_queue_date_only, run_pools_simple (default: all three).
--jobs trials run at once (default 4), --load extra busy processes keep the machine loaded during the
trials (default 0). Prints one row per pool: trials, KeyboardInterrupt, went on, other outcomes
(the first of them is shown), and the time taken. The exit status is 1 when a run went on.
"""
import collections
import concurrent.futures
import json
import os
import pathlib
import random
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

POOLS = ["run_pools_queue", "run_pools_queue_date_only", "run_pools_simple"]

CALLER = textwrap.dedent("""\
    import signal
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import json, sys
    import zembra

    def work(date, code=None):
        import time
        time.sleep(3)
        return [1.0]

    pool = sys.argv[1]
    calls = {
        "run_pools_simple": lambda: zembra.run_pools_simple(work, [[20220101, "000001"], [20220102, "000002"]], 2,
                                                            log_path="simple.log"),
        "run_pools_queue": lambda: zembra.run_pools_queue(work, [[20220101, "000001"], [20220102, "000002"]], 2,
                                                          "queue.bin", 1, return_results=False),
        "run_pools_queue_date_only": lambda: zembra.run_pools_queue_date_only(work, [20220101, 20220102], 2,
                                                                              "dates.bin", 1),
    }
    call = calls[pool]
    try:
        sys.stdout.write("calling\\n")
        sys.stdout.flush()
        call()
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    except BaseException as e:
        outcome = f"{type(e).__name__}: {e}"
    print(json.dumps({"outcome": outcome}), flush=True)
""")


def one_trial(pool, script, max_ms, python, env):
    with tempfile.TemporaryDirectory(prefix="zb_sigint_trial_") as work:
        env = dict(env, TMPDIR=work)
        proc = subprocess.Popen([python, script, pool], cwd=work, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            first = proc.stdout.readline()
            if first != "calling\n":
                out, err = proc.communicate(timeout=60)
                return "other", f"no start: {(first + out + err)[-300:]!r}"
            time.sleep(random.uniform(0.0, max_ms / 1000.0))
            os.killpg(proc.pid, signal.SIGINT)
            out, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            out, err = "", "timeout"
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        lines = out.strip().splitlines()
        try:
            outcome = json.loads(lines[-1])["outcome"] if lines else "no report"
        except ValueError:
            outcome = "no report"
        if outcome == "returned" or "✅ 任务完成" in out:
            return "went on", (err.strip().splitlines() or [""])[-1][:200]
        if outcome == "KeyboardInterrupt":
            return "KeyboardInterrupt", ""
        return "other", f"{outcome} / {err.strip()[-300:]}"


def main(argv):
    trials, jobs, load, max_ms = 2000, 4, 0, 30.0
    pools = []
    for a in argv:
        if a.startswith("--trials="):
            trials = int(a.split("=", 1)[1])
        elif a.startswith("--jobs="):
            jobs = int(a.split("=", 1)[1])
        elif a.startswith("--load="):
            load = int(a.split("=", 1)[1])
        elif a.startswith("--max-ms="):
            max_ms = float(a.split("=", 1)[1])
        elif a in POOLS:
            pools.append(a)
        else:
            raise SystemExit(__doc__)
    pools = pools or POOLS
    python = os.environ.get("PYTHON_INTERPRETER", sys.executable)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["PYTHON_INTERPRETER"] = python
    loaders = []
    for _ in range(load):
        loaders.append(subprocess.Popen([sys.executable, "-c", "while True: pass"]))
    lost_any = False
    try:
        with tempfile.TemporaryDirectory(prefix="zb_sigint_trials_") as d:
            script = str(pathlib.Path(d) / "caller.py")
            pathlib.Path(script).write_text(CALLER, encoding="utf-8")
            print("| pool | trials | KeyboardInterrupt | went on | other | seconds |")
            print("|---|---|---|---|---|---|", flush=True)
            for pool in pools:
                t0 = time.monotonic()
                counts = collections.Counter()
                first = {}
                with concurrent.futures.ThreadPoolExecutor(jobs) as ex:
                    futs = [ex.submit(one_trial, pool, script, max_ms, python, env) for _ in range(trials)]
                    for f in concurrent.futures.as_completed(futs):
                        kind, note = f.result()
                        counts[kind] += 1
                        if kind != "KeyboardInterrupt" and kind not in first:
                            first[kind] = note
                lost_any = lost_any or counts["went on"] > 0
                print(f"| {pool} | {trials} | {counts['KeyboardInterrupt']} | {counts['went on']} | "
                      f"{counts['other']} | {time.monotonic() - t0:.0f} |", flush=True)
                for kind, note in first.items():
                    print(f"  first {kind}: {note}", flush=True)
    finally:
        for p in loaders:
            p.kill()
            p.wait()
    return 1 if lost_any else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
