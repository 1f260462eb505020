"""The interpreter's exit while a daemon thread is inside zembra ends the process as it ends
without zembra: status 0, nothing printed. At its exit the interpreter ends each daemon thread
that takes the interpreter lock back with pthread_exit, whose unwind must pass every frame of the
module (a catch-all that keeps it, or a noexcept frame, aborts the process).

Each scenario runs in many short child interpreters, a few at a time: the moment of the exit
varies from run to run, and the fault showed in only some of them."""
import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest

PYTHON = sys.executable
RUNS = 24
AT_ONCE = 4
LIMIT = 120  # seconds for one child: a hang at the exit fails the test

# A daemon thread loops over a call; the main thread waits for its first call to return, so the
# loop is surely running, then ends a little later (the delay varies with the run).
LOOPING = textwrap.dedent("""\
    import sys, threading, time
    import numpy as np
    import zembra

    {setup}
    started = threading.Event()

    def loop():
        while True:
            {call}
            started.set()

    threading.Thread(target=loop, daemon=True).start()
    if not started.wait(60):
        sys.exit("the daemon thread's first call did not return")
    time.sleep(float(sys.argv[1]))
    """)

# A daemon thread imports the module while the main thread ends, early or late in the import.
IMPORTING = textwrap.dedent("""\
    import sys, threading, time

    def load():
        import zembra

    threading.Thread(target=load, daemon=True).start()
    time.sleep(float(sys.argv[1]))
    """)

SCENARIOS = {
    # Releases the interpreter lock around its kernel (3,000 values: 9,000,000 cells).
    "lock released": LOOPING.format(setup="x = np.random.default_rng(0).random(3000)",
                                    call="zembra.difference_matrix(x)"),
    # Small enough to keep the lock while it computes.
    "lock kept": LOOPING.format(setup="x = np.random.default_rng(0).random(200)",
                                call="zembra.difference_matrix(x)"),
    # A thread pool's workers busy with the call's kernel.
    "thread pool": LOOPING.format(setup="x = np.random.default_rng(0).random((3000, 40))",
                                  call="zembra.fast_correlation_matrix(x, max_workers=4)"),
    # Calls back into Python for every cell while it holds the cells' references: the thread may
    # be ended inside the interpreter's own loop, with the module's holders above it.
    "call into Python": LOOPING.format(setup=textwrap.dedent("""\
        class Table:
            shape = (20000, 2)
            def __getitem__(self, ij):
                return float(ij[0]) if ij[1] == 0 else f"v{ij[0]}"
        table = Table()"""), call="zembra.fast_merge_mixed(table, table, [0], [0])"),
    "import": IMPORTING,
}


def run_child(script, delay):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    try:
        out = subprocess.run([PYTHON, str(script), f"{delay:.3f}"], env=env, capture_output=True, text=True,
                             timeout=LIMIT)
    except subprocess.TimeoutExpired:
        return delay, "hang", "", ""
    return delay, out.returncode, out.stdout, out.stderr


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_exit_with_a_daemon_thread_inside_zembra_is_clean(tmp_path, scenario):
    script = tmp_path / "scenario.py"
    script.write_text(SCENARIOS[scenario], encoding="utf-8")
    # Delays from 0 to 70 ms: within a call, between calls, before, during and after an import.
    delays = [(i % 8) * 0.01 for i in range(RUNS)]
    with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
        results = list(pool.map(lambda d: run_child(script, d), delays))
    bad = [r for r in results if r[1:] != (0, "", "")]
    assert not bad, f"{len(bad)} of {RUNS} runs did not end cleanly; first: " + repr(bad[0])[:2000]
