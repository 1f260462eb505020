"""A caller that ignores SIGINT keeps its pool's children through a Ctrl-C of the terminal. A
shell script's background job (`python run.py &`) starts with SIGINT ignored and stays in the
terminal's process group: the Ctrl-C meant for the script's foreground reaches the job's
children too, and they used to die of it (their worker script put its own handler in), losing
tasks until the run gave up. A caller that does not ignore SIGINT keeps the Ctrl-C behaviour its
own tests check (test_run_pools_queue, test_run_pools_simple, test_pool_start_ctrl_c).

The caller is the leader of a session of its own, so os.killpg reaches it and its children and
nothing else."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

PYTHON = os.environ.get("PYTHON_INTERPRETER", sys.executable)
TASKS = 200
SIGNALS = 5

# Every task leaves a file in "done"; the last task waits for the file "go", so the run is still
# going when the test sends its signals. Warnings are errors: a lost task fails the call.
CALLER = textwrap.dedent("""\
    import json, os, sys, warnings
    import zembra
    warnings.simplefilter("error")
    N = int(sys.argv[2])

    def queue_task(date, code):
        import os, time
        if code == "last":
            end = time.monotonic() + 300
            while not os.path.exists("go") and time.monotonic() < end:
                time.sleep(0.02)
        open(os.path.join("done", f"{date}_{code}"), "w").close()
        return [float(date), 1.0]

    def date_task(date):
        import os, time
        import pandas as pd
        if str(date) == os.environ["ZB_LAST_DATE"]:
            end = time.monotonic() + 300
            while not os.path.exists("go") and time.monotonic() < end:
                time.sleep(0.02)
        open(os.path.join("done", str(date)), "w").close()
        return [pd.Series({"000001": float(date), "000002": 2.0})]

    def simple_task(date, code):
        import os, time
        if code == "last":
            end = time.monotonic() + 300
            while not os.path.exists("go") and time.monotonic() < end:
                time.sleep(0.02)
        open(os.path.join("done", f"{date}_{code}"), "w").close()

    os.environ["ZB_LAST_DATE"] = str(20220101 + N - 1)  # the children inherit it
    tasks = [[20220101 + i, "last" if i == N - 1 else f"{i:06d}"] for i in range(N)]
    pool = sys.argv[1]
    rows = None
    try:
        if pool == "run_pools_queue":
            rows = len(zembra.run_pools_queue(queue_task, tasks, 2, "b.bin", 2))
        elif pool == "run_pools_queue_date_only":
            zembra.run_pools_queue_date_only(date_task, [d for d, _ in tasks], 2, "d.bin", 1)
            rows = len(zembra.query_backup("d.bin")) // 2
        else:
            zembra.run_pools_simple(simple_task, tasks, 2, "simple.log")
        outcome = "returned"
    except BaseException as e:
        outcome = f"{type(e).__name__}: {e}"
    print(json.dumps({"outcome": outcome, "rows": rows, "done": len(os.listdir("done"))}), flush=True)
    """)


def wait_for_done(folder, count, proc):
    end = time.monotonic() + 120
    while len(os.listdir(folder)) < count and proc.poll() is None and time.monotonic() < end:
        time.sleep(0.01)


@pytest.mark.parametrize("pool", ["run_pools_queue", "run_pools_queue_date_only", "run_pools_simple"])
def test_group_ctrl_c_leaves_the_children_of_a_caller_that_ignores_it(tmp_path, pool):
    script = tmp_path / "caller.py"
    script.write_text(CALLER, encoding="utf-8")
    (tmp_path / "done").mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHON_INTERPRETER=PYTHON,
               TMPDIR=str(tmp_path))
    proc = subprocess.Popen([sys.executable, str(script), pool, str(TASKS)], cwd=tmp_path, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    try:
        # One Ctrl-C after every few tasks, all of them before the last task may end.
        for k in range(1, SIGNALS + 1):
            wait_for_done(tmp_path / "done", k * (TASKS // (2 * SIGNALS)), proc)
            if proc.poll() is not None:
                break
            os.killpg(proc.pid, signal.SIGINT)
        (tmp_path / "go").touch()
        out, err = proc.communicate(timeout=180)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == 0, err
    report = json.loads(out.strip().splitlines()[-1])
    rows = None if pool == "run_pools_simple" else TASKS
    assert report == {"outcome": "returned", "rows": rows, "done": TASKS}, err[-3000:]
