"""A pool run removes, when it starts, the run folders of its kind in TMPDIR that a killed caller
left: the caller is SIGKILLed while its task runs, and the next run of the same kind removes its
folder. Beside it lie folders made by hand: those of a gone owner (a zombie, a pid given to a later
process) go too; a live owner's folder, folders holding anything else, links, folders of another
kind and folders without an owner pid stay as they are."""
import os
import subprocess
import sys
import time

import pytest

PYTHON = os.environ.get("PYTHON_INTERPRETER", sys.executable)

KINDS = {
    "queue": ("zembra_pools_", "persistent_worker_", """
def f(date, code):
    import time
    time.sleep(float(code))
    return [1.0]
zembra.run_pools_queue(f, [[20220101, SECONDS]], 1, "b.bin", 1)
"""),
    "date_only": ("zembra_date_only_", "date_only_worker_", """
def f(date):
    import time
    import pandas as pd
    time.sleep(float(SECONDS))
    return [pd.Series([1.0], index=["000001"])]
zembra.run_pools_queue_date_only(f, [20220101], 1, "b.bin", 1)
"""),
    "simple": ("zembra_simple_", "simple_worker_", """
def f(date, code):
    import time
    time.sleep(float(code))
zembra.run_pools_simple(f, [[20220101, SECONDS]], 1, log_path="simple.log")
"""),
}
OTHER_KIND = {"queue": "date_only", "date_only": "simple", "simple": "queue"}


def _env(tmp_path):
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHON_INTERPRETER=PYTHON,
                TMPDIR=str(tmp_path / "tmp"))


def _start(tmp_path, kind, seconds):
    script = tmp_path / f"run_{seconds}.py"
    script.write_text("import zembra\n" + KINDS[kind][2].replace("SECONDS", repr(seconds)), encoding="utf-8")
    return subprocess.Popen([sys.executable, str(script)], cwd=tmp_path, env=_env(tmp_path),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def _folder(tmp, name, files=(), age=0.0):
    d = tmp / name
    d.mkdir()
    for f in files:
        (d / f).write_text("print('hello')\n")
    if age:
        t = time.time() - age
        os.utime(d, (t, t))
    return d


def _wait_for_zombie(pid, within=60.0):
    """Waits until process `pid` has ended without being reaped."""
    end = time.monotonic() + within
    while time.monotonic() < end:
        with open(f"/proc/{pid}/stat", "rb") as f:
            if f.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                return
        time.sleep(0.02)
    pytest.fail(f"process {pid} did not end within {within} s")


def _gone_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


@pytest.mark.timed
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="process start times come from /proc")
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_the_next_run_removes_a_killed_callers_folder_and_nothing_else(tmp_path, kind):
    prefix, script, _ = KINDS[kind]
    other_prefix, other_script, _ = KINDS[OTHER_KIND[kind]]
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    caller = _start(tmp_path, kind, "60")
    try:
        deadline = time.monotonic() + 60
        while not list(tmp.glob(f"{prefix}{caller.pid}_*/{script}*.py")):
            assert caller.poll() is None, caller.stdout.read().decode(errors="replace")
            assert time.monotonic() < deadline, "the run never wrote its worker script"
            time.sleep(0.05)
    finally:
        caller.kill()
        caller.wait()
    killed = next(tmp.glob(f"{prefix}{caller.pid}_*"))
    assert killed.is_dir()

    live = subprocess.Popen(["sleep", "120"])
    zombie = subprocess.Popen(["true"])
    try:
        _wait_for_zombie(zombie.pid)   # `true` has ended and is not reaped
        dead = _gone_pid()
        outside = _folder(tmp_path, "outside", [script + "0.py"])
        stay = [
            _folder(tmp, f"{prefix}{live.pid}_Live01", [script + "0.py"]),
            _folder(tmp, f"{prefix}{dead}_Notes1", [script + "0.py", "notes.txt"]),
            _folder(tmp, f"{prefix}{dead}_Subdir"),
            _folder(tmp, f"{other_prefix}{dead}_Other1", [other_script + "0.py"]),
            _folder(tmp, f"{prefix}Ab3xYz", [script + "0.py"]),          # no owner pid in the name
        ]
        link = tmp / f"{prefix}{dead}_Link01"
        link.symlink_to(outside, target_is_directory=True)
        go = [
            _folder(tmp, f"{prefix}{zombie.pid}_Zombie", [script + "0.py", script + "12.py"]),
            _folder(tmp, f"{prefix}{live.pid}_Reused", [script + "3.py"], age=3600.0),
            _folder(tmp, f"{prefix}{dead}_Empty1"),
        ]
        (stay[2] / (script + "1.py")).mkdir()     # named as a script, but no regular file
        before = {p: sorted(os.listdir(p)) for p in stay}

        nxt = _start(tmp_path, kind, "0")
        out = nxt.communicate(timeout=120)[0].decode(errors="replace")
        assert nxt.returncode == 0, out
    finally:
        live.kill()
        live.wait()
        zombie.wait()
    assert not killed.exists()
    assert [p.name for p in go if p.exists()] == []
    assert {p: sorted(os.listdir(p)) for p in stay} == before
    assert link.is_symlink() and os.listdir(outside) == [script + "0.py"]
    # and the run that cleaned up removed its own folder at its end
    assert sorted(p.name for p in tmp.iterdir()) == sorted([p.name for p in stay] + [link.name])
