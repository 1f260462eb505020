"""The watch of a call on its own thread: a loop of small calls leaves nothing running once it ends,
and a process forked after watched calls still answers Ctrl-C in its own long calls."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.timed


def run_child(script, timeout=300):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                         timeout=timeout, env=dict(os.environ))
    assert out.returncode == 0, out.stderr
    return out.stdout.split()


def test_the_process_is_quiet_once_the_calls_stop():
    # 20,000 small calls, then the interpreter sleeps: the clock that the calls' polls look at stops
    # within a few seconds, and no thread of the process uses the CPU any more.
    words = run_child("""
        import time
        import numpy as np
        import zembra
        x = np.array([1.0, 1.1, 1.2, 1.15, 1.3])
        for _ in range(20_000):
            zembra.rolling_volatility(x, 3, 1)
        time.sleep(3.0)
        t0, c0 = time.monotonic(), time.process_time()
        time.sleep(2.0)
        print(time.process_time() - c0, time.monotonic() - t0)
    """)
    cpu, wall = float(words[0]), float(words[1])
    assert cpu < 0.02 * wall, f"{cpu:.3f} s of CPU in {wall:.1f} s of sleep after the calls"


def test_a_forked_child_answers_ctrl_c_in_its_own_calls():
    # The parent's calls started the clock's thread; the child made by fork has none of its threads
    # and must start its own, or its long call would run to its end.
    words = run_child("""
        import os, signal, sys, time
        import numpy as np
        import zembra
        x = np.array([1.0, 1.1, 1.2, 1.15, 1.3])
        for _ in range(1000):
            zembra.rolling_volatility(x, 3, 1)
        p = 10.0 + np.cumsum(np.random.default_rng(0).normal(0.0, 1e-3, 15_000_000))
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            signal.signal(signal.SIGINT, signal.default_int_handler)
            t0 = time.monotonic()
            try:
                zembra.rolling_volatility(p, 10_000, 10)
                os.write(w, b"finished %r" % (time.monotonic() - t0))
            except KeyboardInterrupt:
                os.write(w, b"interrupted %r" % (time.monotonic() - t0))
            os._exit(0)
        os.close(w)
        time.sleep(1.0)
        sent = time.monotonic()
        os.kill(pid, signal.SIGINT)
        line = os.read(r, 200).decode()
        os.waitpid(pid, 0)
        print(line, time.monotonic() - sent)
    """)
    assert words[0] == "interrupted", words
    assert float(words[2]) < 10.0
