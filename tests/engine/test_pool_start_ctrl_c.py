"""A terminal's Ctrl-C reaches the whole process group: the caller, the interpreter check's probe
and the pool's first children all get SIGINT at once. Whatever the moment, the pool call must end
with KeyboardInterrupt (not an error that blames the interpreter), leave no child, and leave no
signal behind that raises later.

The caller runs as the leader of a session of its own, so os.killpg reaches it and everything it
started, and nothing else."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

PYTHON = os.environ.get("PYTHON_INTERPRETER", sys.executable)

CALLER = textwrap.dedent("""\
    import signal
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import json, os, sys, time
    import psutil
    import zembra

    def work(date, code=None):
        import time
        time.sleep(60)
        return [1.0]

    calls = {
        "run_pools_simple": lambda: zembra.run_pools_simple(work, [[20220101, "000001"], [20220102, "000002"]], 2,
                                                            log_path="simple.log"),
        "run_pools_queue": lambda: zembra.run_pools_queue(work, [[20220101, "000001"], [20220102, "000002"]], 2,
                                                          "queue.bin", 1),
        "run_pools_queue_date_only": lambda: zembra.run_pools_queue_date_only(work, [20220101, 20220102], 2,
                                                                              "dates.bin", 1),
    }
    call = calls[sys.argv[1]]
    outcome = "returned"
    try:
        sys.stdout.write("calling\\n")
        sys.stdout.flush()
        call()
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    except BaseException as e:
        outcome = f"{type(e).__name__}: {e}"
    left = [p.pid for p in psutil.Process().children(recursive=True)]
    late = None
    try:
        # A signal the call left pending raises at the latest here.
        for _ in range(20):
            time.sleep(0.05)
    except KeyboardInterrupt:
        late = "KeyboardInterrupt"
    print(json.dumps({"outcome": outcome, "children": left, "late": late}), flush=True)
""")


def _group_gone(pgid, within):
    end = time.monotonic() + within
    while time.monotonic() < end:
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False


@pytest.mark.timed
@pytest.mark.parametrize("delay_ms", [0, 3, 11, 19, 27, 50, 100, 200, 400])
@pytest.mark.parametrize("pool", ["run_pools_simple", "run_pools_queue", "run_pools_queue_date_only"])
def test_ctrl_c_to_the_process_group_at_start_up(tmp_path, pool, delay_ms):
    script = tmp_path / "caller.py"
    script.write_text(CALLER, encoding="utf-8")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["PYTHON_INTERPRETER"] = PYTHON
    env["TMPDIR"] = str(tmp_path)
    proc = subprocess.Popen([sys.executable, str(script), pool], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        assert proc.stdout.readline() == "calling\n", proc.stderr.read()
        time.sleep(delay_ms / 1000)
        os.killpg(proc.pid, signal.SIGINT)
        # Every task sleeps a minute: only the interrupt ends the call this early.
        out, err = proc.communicate(timeout=40)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == 0, err
    report = json.loads(out.strip().splitlines()[-1])
    assert report == {"outcome": "KeyboardInterrupt", "children": [], "late": None}, err
    assert _group_gone(proc.pid, 10.0), "a process of the caller's group outlived it"
    assert not [p for p in tmp_path.iterdir() if p.name.startswith("zembra_")]


IMPORTS = textwrap.dedent("""\
    import importlib.abc, json, sys
    import zembra

    class Watch(importlib.abc.MetaPathFinder):
        seen = []
        def find_spec(self, name, path=None, target=None):
            self.seen.append(name)
            return None

    def work(date, code=None):
        return [1.0]

    calls = {
        "run_pools_simple": lambda: zembra.run_pools_simple(work, [[20220101, "000001"]], 1, log_path="simple.log"),
        "run_pools_queue": lambda: zembra.run_pools_queue(work, [[20220101, "000001"]], 1, "queue.bin", 1,
                                                          return_results=False),
        "run_pools_queue_date_only": lambda: zembra.run_pools_queue_date_only(work, [20220101], 1, "dates.bin", 1),
    }
    before = set(sys.modules)
    sys.meta_path.insert(0, Watch())
    calls[sys.argv[1]]()
    print(json.dumps({"looked up": Watch.seen, "imported": sorted(set(sys.modules) - before)}))
""")


@pytest.mark.parametrize("pool", ["run_pools_simple", "run_pools_queue", "run_pools_queue_date_only"])
def test_a_pool_call_imports_nothing(tmp_path, pool):
    """A KeyboardInterrupt raised inside the import machinery's lock callbacks is dropped by the
    interpreter, so a Ctrl-C at the start of a call that imported a module could be lost: what a
    call uses is imported with zembra, and the call itself goes through no import at all."""
    script = tmp_path / "imports.py"
    script.write_text(IMPORTS, encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHON_INTERPRETER=PYTHON,
               TMPDIR=str(tmp_path))
    out = subprocess.run([sys.executable, str(script), pool], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout.strip().splitlines()[-1]) == {"looked up": [], "imported": []}
