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


def test_a_child_forked_during_a_call_parks_its_clock():
    # A second thread forks while the main thread is inside a long call that runs without the
    # interpreter lock. The child has no such call, so once its own short call has ended its clock
    # thread sleeps: over two seconds its threads wake at most a handful of times, where a clock
    # left ticking wakes about 200 times.
    words = run_child("""
        import os, threading, time
        import numpy as np
        import zembra
        x = np.random.default_rng(0).standard_normal((1500, 5000), dtype=np.float32)
        small = np.array([1.0, 1.1, 1.2, 1.15, 1.3])
        r, w = os.pipe()

        def switches():
            me, n = str(threading.get_native_id()), 0
            for tid in os.listdir("/proc/self/task"):
                if tid == me:
                    continue
                with open(f"/proc/self/task/{tid}/status") as f:
                    n += sum(int(l.split()[1]) for l in f if l.startswith("voluntary_ctxt_switches"))
            return n

        def fork_during_the_call():
            time.sleep(0.5)
            pid = os.fork()
            if pid == 0:
                zembra.rolling_volatility(small, 3, 1)
                time.sleep(2.0)
                s0, t0 = switches(), time.monotonic()
                time.sleep(2.0)
                os.write(w, b"%d %r" % (switches() - s0, time.monotonic() - t0))
                os._exit(0)
            os.waitpid(pid, 0)

        t = threading.Thread(target=fork_during_the_call)
        t.start()
        while t.is_alive():
            zembra.tail_v3_rank_roll_block_f32(x, [5, 10, 20, 60, 120])
        t.join()
        os.close(w)
        print(os.read(r, 200).decode())
    """)
    wakes, wall = int(words[0]), float(words[1])
    assert wakes < 20, f"the child's threads woke {wakes} times in {wall:.1f} s after its calls ended"
