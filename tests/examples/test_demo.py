"""The demo that `make demo` runs: its interrupted run stops after results are stored, whatever the
machine's speed, the resume finishes the rest, and its folder is gone at the end, also when the demo
itself is interrupted."""
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import pytest

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"
TASKS = 20 * 150


def _env(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), TMPDIR=str(tmp_path))
    env.setdefault("PYTHON_INTERPRETER", sys.executable)
    return env


def test_demo_resumes_after_stored_results_and_leaves_nothing(tmp_path):
    out = subprocess.run([sys.executable, str(DEMO)], cwd=tmp_path, env=_env(tmp_path), capture_output=True,
                         text=True, timeout=600)
    assert out.returncode == 0, out.stderr + out.stdout
    stored = int(re.search(r"records stored before the interruption: (\d+)", out.stdout).group(1))
    assert 300 <= stored < TASKS, out.stdout
    assert f"result shape ({TASKS}, 7)" in out.stdout, out.stdout
    assert "run interrupted; collected results were saved" in out.stdout, out.stdout
    assert list(tmp_path.iterdir()) == []


@pytest.mark.timed
def test_demo_interrupted_itself_removes_its_folder(tmp_path):
    # Ctrl-C to the demo while its engine runs: the demo ends with KeyboardInterrupt, and its folder
    # (backup, log) goes with it.
    demo = subprocess.Popen([sys.executable, str(DEMO)], cwd=tmp_path, env=_env(tmp_path),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 300
        while not any(p.glob("factors.bin") for p in tmp_path.glob("zembra_demo_*")):
            assert demo.poll() is None and time.monotonic() < deadline, demo.communicate()
            time.sleep(0.05)
        demo.send_signal(signal.SIGINT)
        _, err = demo.communicate(timeout=300)
    finally:
        if demo.poll() is None:
            demo.kill()
            demo.wait()
    assert "KeyboardInterrupt" in err, err
    assert list(tmp_path.iterdir()) == []
