"""The children of every pool end with their caller: the calling process is SIGKILLed while one
child hangs in a Python loop and another in C code that holds its GIL (it locks a held mutex
through ctypes.PyDLL, which keeps the GIL), and no child may be alive 10 s later (the kernel ends them
at once; the allowance is a busy machine's). Each task writes its pid to a marker file, so the
children are found without guessing."""
import os
import subprocess
import sys
import time

import pytest
from processes import end_leftovers, runs_script, survivors_of_a_killed_caller

PYTHON = os.environ.get("PYTHON_INTERPRETER", sys.executable)

# The body of every task function (the child runs the function's own source only): `how` is
# "c" or "py".
HANG = """\
    import ctypes, os
    with open(os.path.join(os.environ["ZB_PID_MARKS"], str(os.getpid())), "w") as f:
        f.write(how)
    if how == "c":
        mutex, libc = ctypes.create_string_buffer(64), ctypes.PyDLL(None)
        libc.pthread_mutex_lock(mutex)
        libc.pthread_mutex_lock(mutex)
    while True:
        pass
"""

CALLS = {
    "queue": """
def f(date, code):
    how = code
HANG
zembra.run_pools_queue(f, [[20220101, "py"], [20220101, "c"]], 2, "b.bin", 1)
""",
    "date_only": """
def f(date):
    how = "c" if date % 2 else "py"
HANG
zembra.run_pools_queue_date_only(f, [20220101, 20220102], 2, "b.bin", 1)
""",
    "simple": """
def f(date, code):
    how = code
HANG
zembra.run_pools_simple(f, [[20220101, "py"], [20220101, "c"]], 2)
""",
}


def alive(pid):
    return runs_script(pid, b"worker_")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the parent-death signal is Linux's")
@pytest.mark.parametrize("pool", sorted(CALLS))
def test_children_end_when_the_caller_is_killed(tmp_path, pool):
    script = tmp_path / "scenario.py"
    script.write_text("import zembra\n" + CALLS[pool].replace("HANG\n", HANG), encoding="utf-8")
    marks = tmp_path / "marks"
    marks.mkdir()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["PYTHON_INTERPRETER"] = PYTHON
    env["TMPDIR"] = str(tmp_path)
    env["ZB_PID_MARKS"] = str(marks)
    with open(tmp_path / "out.txt", "wb") as out:
        caller = subprocess.Popen([sys.executable, str(script)], cwd=tmp_path, env=env, stdout=out, stderr=out)
    pids = []
    try:
        deadline = time.monotonic() + 60
        while len(pids) < 2:
            assert caller.poll() is None, (tmp_path / "out.txt").read_text(errors="replace")
            assert time.monotonic() < deadline, "the children never started their tasks"
            time.sleep(0.05)
            pids = [int(p.name) for p in marks.iterdir()]
        assert sorted(p.read_text() for p in marks.iterdir()) == ["c", "py"]
        time.sleep(0.3)  # both well inside their hang
        assert not survivors_of_a_killed_caller(caller, pids, alive), "children outlived their caller"
    finally:
        end_leftovers(caller, pids, alive)
