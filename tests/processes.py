"""What tests of child processes ask of a pid."""
import os
import signal
import time


def runs_script(pid, marker):
    """A running (not zombie) process whose command line holds `marker` (bytes): guards against
    pid reuse when a test looks for children it only knows by pid."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmd = f.read()
    except OSError:
        return False
    return state != "Z" and marker in cmd


def survivors_of_a_killed_caller(caller, pids, alive, within=10.0):
    """SIGKILL `caller` (a Popen), give its children `within` seconds to end, and return the pids
    of `pids` that `alive` still finds running."""
    caller.kill()
    caller.wait(10)
    end = time.monotonic() + within
    while any(alive(p) for p in pids) and time.monotonic() < end:
        time.sleep(0.05)
    return [p for p in pids if alive(p)]


def end_leftovers(caller, pids, alive):
    """Clean-up after such a test: the caller and every child it left are killed."""
    if caller.poll() is None:
        caller.kill()
        caller.wait()
    for p in pids:
        if alive(p):
            os.kill(p, signal.SIGKILL)
