"""Argument fuzz: every name in zembra.__all__ called with seeded hostile arguments.

Each function runs in its own child interpreter (tests/binding/argument_fuzz_driver.py) with an address-space
limit, a per-call and a total time limit, and a scratch working directory (its tmp_path, holding a
copy of tests/data/fuzz so that path parameters meet real backup files); its process group is killed
afterwards. A death by signal, a time-out, a SystemError or an exception outside Exception fails the
function's case and names the call. Every other exception is a refusal and passes.

Running it over some functions only:

    ZEMBRA_FUZZ_ONLY=ols,dct_1d pytest tests/binding/test_argument_fuzz.py    # comma-separated names
    pytest tests/binding/test_argument_fuzz.py -k "rolling_volatility"          # one case per name

Sizes and reproduction:

    ZEMBRA_FUZZ_SEED=N            the seed (default 0); every failure prints the seed it ran with, and
                                  the same seed gives the same calls
    ZEMBRA_FULL_FAULT_SUITES=1    2,000 calls per function instead of about 100
    ZEMBRA_FUZZ_CALLS=N           any other count
    ZEMBRA_FUZZ_JOBS=N            child processes run side by side (default: up to 4, at most the CPUs)
    ZEMBRA_FUZZ_BUDGET=S          seconds of calls per function (default 12, full size 150): a function
                                  whose calls start interpreters (the pools) makes fewer calls

A failure can be replayed by hand in an empty directory with the command the message prints
(`python tests/binding/argument_fuzz_driver.py NAME SEED CALLS`; the report lines go to standard error).
"""
import json
import os
import pathlib
import select
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import zembra

HERE = pathlib.Path(__file__).resolve().parent
DRIVER = HERE / "argument_fuzz_driver.py"
FULL = os.environ.get("ZEMBRA_FULL_FAULT_SUITES") == "1"
SEED = int(os.environ.get("ZEMBRA_FUZZ_SEED", "0"))
CALLS = int(os.environ.get("ZEMBRA_FUZZ_CALLS", "2000" if FULL else "100"))
JOBS = int(os.environ.get("ZEMBRA_FUZZ_JOBS", "0")) or max(1, min(4, len(os.sched_getaffinity(0))))
BUDGET = float(os.environ.get("ZEMBRA_FUZZ_BUDGET", "150" if FULL else "12"))
CALL_LIMIT = 60.0                                   # seconds one call may take
TOTAL_LIMIT = BUDGET + 2 * CALL_LIMIT + 60.0        # seconds one function may take in all
ONLY = [n.strip() for n in os.environ.get("ZEMBRA_FUZZ_ONLY", "").split(",") if n.strip()]
NAMES = ONLY or list(zembra.__all__)

_live = set()
_live_lock = threading.Lock()


def _child_env(scratch):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env.setdefault("PYTHON_INTERPRETER", sys.executable)
    env["TMPDIR"] = str(scratch)
    for var in ("ZEMBRA_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                "NUMEXPR_NUM_THREADS"):
        env[var] = "1"
    env["PYTHONFAULTHANDLER"] = "1"
    env["ZEMBRA_FUZZ_BUDGET"] = str(BUDGET)
    return env


def run_function(name, scratch):
    """Runs the driver over `name` in `scratch`; returns (failure text or None, figures)."""
    cwd = scratch / "cwd"  # the function's working directory: only what its calls make
    cwd.mkdir(parents=True, exist_ok=True)
    rfd, wfd = os.pipe()
    err_path = scratch / "driver.stderr"
    with open(err_path, "wb") as err:
        proc = subprocess.Popen([sys.executable, str(DRIVER), name, str(SEED), str(CALLS), str(wfd)],
                                cwd=cwd, env=_child_env(scratch), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err, pass_fds=(wfd,),
                                start_new_session=True)
    os.close(wfd)
    with _live_lock:
        _live.add(proc)
    start = time.monotonic()
    last_call, faults, done, buf, timed_out = None, [], None, b"", None
    took = []  # (seconds, call number, description) of every call that answered
    try:
        with os.fdopen(rfd, "rb", buffering=0) as pipe:
            last_event = time.monotonic()
            while True:
                now = time.monotonic()
                wait = min(CALL_LIMIT - (now - last_event), TOTAL_LIMIT - (now - start))
                if wait <= 0:
                    timed_out = "call" if CALL_LIMIT - (now - last_event) <= 0 else "total"
                    break
                ready, _, _ = select.select([pipe], [], [], wait)
                if not ready:
                    continue
                chunk = pipe.read(65536)
                if not chunk:
                    break
                last_event = time.monotonic()
                buf += chunk
                *lines, buf = buf.split(b"\n")
                for line in lines:
                    msg = json.loads(line)
                    if msg["ev"] == "call":
                        last_call = msg
                    elif msg["ev"] == "took" and last_call is not None and last_call["i"] == msg["i"]:
                        took.append((msg["s"], msg["i"], last_call["desc"]))
                    elif msg["ev"] == "fault":
                        faults.append(msg)
                    elif msg["ev"] == "done":
                        done = msg
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)  # the driver and any pool children it left
        except ProcessLookupError:
            pass
        proc.wait()
        with _live_lock:
            _live.discard(proc)
    seconds = time.monotonic() - start
    took.sort(key=lambda t: -t[0])
    figures = {"seconds": seconds, "calls": (done or {}).get("calls", 0) + (done or {}).get("probes", 0),
               "outcomes": (done or {}).get("outcomes", {}), "slowest": took[:3]}
    replay = (f"seed {SEED}; replay: ZEMBRA_FUZZ_SEED={SEED} ZEMBRA_FUZZ_ONLY={name} pytest {__file__}, or "
              f"`python {DRIVER} {name} {SEED} {CALLS}` in an empty directory")
    problems = []
    for f in faults[:5]:
        problems.append(f"call #{f['i']}: {f['desc']}\n  -> {f['error']}")
    if len(faults) > 5:
        problems.append(f"... and {len(faults) - 5} more faults")
    if done is None:
        last = f"call #{last_call['i']}: {last_call['desc']}" if last_call else "before the first call"
        if timed_out == "call":
            problems.append(f"hang: no answer within {CALL_LIMIT:.0f} s at {last}")
        elif timed_out == "total":
            problems.append(f"time-out: more than {TOTAL_LIMIT:.0f} s in all, at {last}")
        else:
            rc = proc.returncode
            how = f"killed by signal {signal.Signals(-rc).name}" if rc < 0 else f"exited with status {rc}"
            problems.append(f"crash: the interpreter {how} at {last}")
        tail = err_path.read_text(errors="replace")[-3000:]
        if tail.strip():
            problems.append("stderr of the child:\n" + tail)
    if not problems:
        return None, figures
    if took:
        s, i, desc = took[0]
        problems.append(f"slowest call that answered: #{i}, {s:.2f} s: {desc[:300]}")
    return f"{name}: " + "\n".join(problems) + f"\n({replay})", figures


@pytest.fixture(scope="session")
def fuzz_results(request, tmp_path_factory):
    """Starts every selected function's child at once on a small pool; each case waits for its own."""
    selected = [item.callspec.params["name"] for item in request.session.items
                if getattr(item, "originalname", None) == "test_argument_fuzz" and hasattr(item, "callspec")]
    base = tmp_path_factory.mktemp("argument_fuzz")
    pool = ThreadPoolExecutor(max_workers=JOBS)
    futures = {n: pool.submit(run_function, n, base / n) for n in selected if hasattr(zembra, n)}
    t0 = time.monotonic()
    yield futures
    pool.shutdown(wait=False, cancel_futures=True)
    with _live_lock:
        for proc in list(_live):
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    done = {n: f.result() for n, f in futures.items() if f.done() and not f.cancelled() and f.exception() is None}
    calls = sum(fig["calls"] for _, fig in done.values())
    # Shown at the end of the run (tests/binding/conftest.py): a function drifting toward the
    # per-call limit is seen here before it fails on a slower or busier machine.
    slowest = sorted(((s, n, i, d) for n, (_, fig) in done.items() for s, i, d in fig["slowest"]), reverse=True)
    lines = [f"argument fuzz: {len(done)} functions, {calls} calls, {time.monotonic() - t0:.1f} s wall, "
             f"{JOBS} side by side, seed {SEED}; slowest calls (limit {CALL_LIMIT:.0f} s):"]
    lines += [f"  {s:6.2f} s  {n} call #{i}: {d[:160]}" for s, n, i, d in slowest[:8]]
    request.config.zembra_fuzz_summary = lines


@pytest.mark.parametrize("name", NAMES)
def test_argument_fuzz(name, fuzz_results):
    assert name in zembra.__all__, f"{name} is not in zembra.__all__"
    failure, figures = fuzz_results[name].result()
    if failure:
        pytest.fail(failure, pytrace=False)


def test_escaping_size_errors_become_memory_errors():
    """An impossible size escaping a body is MemoryError naming the function; any other C++
    exception stays the internal-error SystemError."""
    testing = pytest.importorskip("_zembra_testing")
    prefix = "escape_probe(): not enough memory for the requested size"
    with pytest.raises(MemoryError, match=r"^escape_probe\(\): not enough memory for the requested size \("):
        testing.escape_probe(0)
    with pytest.raises(MemoryError) as e:
        testing.escape_probe(1)
    assert str(e.value).startswith(prefix), str(e.value)
    for what, text in ((2, "index 7 past the end"), (3, "broken invariant"), (4, "unknown exception")):
        with pytest.raises(SystemError, match=f"^zembra internal error: {text}$"):
            testing.escape_probe(what)


@pytest.mark.parametrize("what, text", [
    (5, "escape_probe(): not enough memory for the requested size (the objects of the result)"),  # CPython's, bare
    (6, "escape_probe(): the reader ran out of memory"),  # a shared kernel's text, named by the call layer
    (7, "所需内存过大，无法分配 3 x 3 的矩阵"),  # a text of its own stays as it is
])
def test_memory_errors_returned_by_a_body_name_the_function(what, text):
    testing = pytest.importorskip("_zembra_testing")
    with pytest.raises(MemoryError) as e:
        testing.escape_probe(what)
    assert str(e.value) == text


def test_conversions_survive_callbacks_that_empty_the_list(tmp_path):
    """A list item whose __float__ / __index__ empties the list it sits in: the converted values
    are the ones the list held when the call began, and the interpreter lives on."""
    script = tmp_path / "edit.py"
    script.write_text(
        "import gc, zembra\n"
        "class Clearer:\n"
        "    def __init__(self, box): self.box = box\n"
        "    def _clear(self): self.box[:] = []; gc.collect()\n"
        "    def __float__(self): self._clear(); return 1.0\n"
        "    def __index__(self): self._clear(); return 20220101\n"
        "def f(date, code): return [0.0]\n"
        "box = [3.0, None, 2.0, 5.0]\n"
        "box[1] = Clearer(box)\n"
        "print(list(zembra.min_range_loop(box)))\n"
        "task = [None, 'a']\n"
        "task[0] = Clearer(task)\n"
        "try:\n"
        "    zembra.run_pools_queue(f, [task], 0, 'b.bin', 1)\n"
        "except ValueError as e:\n"
        "    print('ValueError', e)\n")
    out = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=_child_env(tmp_path),
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    first, second = out.stdout.splitlines()
    assert first == str(list(zembra.min_range_loop([3.0, 1.0, 2.0, 5.0])))
    assert second.startswith("ValueError n_jobs必须大于0")
