"""A process that a task starts and leaves running, holding the child's standard output and
error (subprocess.Popen inheriting them, as some libraries do), does not hold up the run: the
call returns within seconds of its last task, and Ctrl-C ends it while the helper lives. Real
child interpreters; every scenario runs in its own subprocess with a time limit."""
import pytest

from test_pool_child_deaths import research, scenario, stored, tagged

# The helper lives 40 s; the scenario kills it (by its pid, kept in a file) before it ends.
HELPER = """
    import os, subprocess, sys
    if {first}:
        p = subprocess.Popen([sys.executable, "-c", "import time; print('helper up', flush=True); time.sleep(40)"])
        open("helper.pid", "w").write(str(p.pid))
    """

QUEUE_TASKS = [[20220103, f"{i:06d}"] for i in range(6)]
DATES = [20220103, 20220104, 20220105]

CALLS = [
    ("queue", research("date, code", HELPER.format(first='code == "000000"'), """
        import time
        time.sleep(float(os.environ.get("ZB_TASK_SLEEP", "0")))
        return [1.0, 2.0]
        """), "zembra.run_pools_queue(research, {tasks!r}, 1, 'b.bin', 2, return_results=False, debug_log=True)",
     QUEUE_TASKS),
    ("date-only", research("date", HELPER.format(first=f"date == {DATES[0]}"), """
        import time
        import pandas as pd
        time.sleep(float(os.environ.get("ZB_TASK_SLEEP", "0")))
        return [pd.Series({"000001": 1.0}), pd.Series({"000001": 2.0})]
        """), "zembra.run_pools_queue_date_only(research, {tasks!r}, 1, 'b.bin', 2, debug_log=True)", DATES),
]

KILL_HELPER = """
    import signal
    def kill_helper():
        try:
            pid = int(open("helper.pid").read())
        except (OSError, ValueError):
            return None
        try:
            os.kill(pid, 0)
            alive = True
        except OSError:
            alive = False
        if alive:
            os.kill(pid, signal.SIGKILL)
        return alive
    """


@pytest.mark.timed
@pytest.mark.parametrize("fn, call, tasks", [c[1:] for c in CALLS], ids=[c[0] for c in CALLS])
def test_helper_left_running_does_not_hold_the_call(tmp_path, fn, call, tasks):
    out = scenario(tmp_path, "import os", fn, KILL_HELPER, f"""
        t0 = time.monotonic()
        {call.format(tasks=tasks)}
        print("RETURNED " + json.dumps([time.monotonic() - t0, kill_helper()]), flush=True)
        """)
    seconds, helper_alive = tagged(out, "RETURNED")
    assert helper_alive, "the helper did not outlive the call, so the call was not put to the test"
    assert seconds < 25, seconds  # the helper lives 40 s
    assert len({k[0] for k in stored(tmp_path / "b.bin")}) == len({t if isinstance(t, int) else t[0] for t in tasks})
    if isinstance(tasks[0], list):
        assert len(stored(tmp_path / "b.bin")) == len(tasks)


@pytest.mark.timed
@pytest.mark.parametrize("fn, call", [c[1:3] for c in CALLS], ids=[c[0] for c in CALLS])
def test_ctrl_c_while_a_helper_lives(tmp_path, fn, call):
    # 30 s of tasks: a call held by the helper, or one that ignored the signal, would show
    tasks = [[20220103, f"{i:06d}"] for i in range(100)] if "date, code" in fn else list(range(20220103, 20220203))
    out = scenario(tmp_path, "import os", fn, KILL_HELPER, f"""
        import threading
        os.environ["ZB_TASK_SLEEP"] = "0.3"
        sent = []
        def interrupt():
            while not os.path.exists("helper.pid"):
                time.sleep(0.05)
            time.sleep(1.0)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt, daemon=True).start()
        try:
            {call.format(tasks=tasks)}
            outcome = "returned"
        except KeyboardInterrupt:
            outcome = "interrupted"
        after = time.monotonic() - sent[0] if sent else None
        print("OUTCOME " + json.dumps([outcome, after, kill_helper()]), flush=True)
        """)
    outcome, after, helper_alive = tagged(out, "OUTCOME")
    assert outcome == "interrupted" and helper_alive
    assert after < 10.0, after
