"""The embedded worker scripts, each run under the test interpreter in a child process that this
harness talks to in frames with msgpack."""
import math
import os
import select
import signal
import struct
import subprocess
import sys
import textwrap
import time

import msgpack
import pytest

import _zembra_testing as zt

PYTHON = os.environ.get("PYTHON_INTERPRETER", sys.executable)
LIMIT = 30  # seconds any single exchange may take before the test gives up


class Child:
    def __init__(self, tmp_path, kind, task_timeout=120, env=None):
        path = tmp_path / f"{kind}_worker_0.py"
        path.write_text(zt.pool_worker_script(kind, task_timeout), encoding="utf-8")
        self.p = subprocess.Popen([PYTHON, str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, cwd=tmp_path, env=env)

    def send_raw(self, data):
        self.p.stdin.write(data)
        self.p.stdin.flush()

    def send(self, doc):
        data = msgpack.packb(doc, use_bin_type=True)
        self.send_raw(struct.pack("<I", len(data)) + data)

    def _read(self, n):
        out = b""
        fd = self.p.stdout.fileno()
        while len(out) < n:
            ready, _, _ = select.select([fd], [], [], LIMIT)
            assert ready, "child did not answer in time"
            chunk = os.read(fd, n - len(out))
            if not chunk:
                return None
            out += chunk
        return out

    def recv_raw(self):
        head = self._read(4)
        if head is None:
            return None
        (n,) = struct.unpack("<I", head)
        return self._read(n)

    def recv(self, **kw):
        raw = self.recv_raw()
        assert raw is not None, "stream ended without an answer"
        return msgpack.unpackb(raw, raw=False, **kw)

    def read_line(self):
        line = b""
        while not line.endswith(b"\n"):
            c = self._read(1)
            if c is None:
                break
            line += c
        return line

    def finish(self, stop=True):
        if stop:
            try:
                self.send_raw(b"\x00\x00\x00\x00")
            except BrokenPipeError:
                pass
        try:
            self.p.stdin.close()
        except BrokenPipeError:
            pass
        rest = self.p.stdout.read()
        err = self.p.stderr.read().decode("utf-8", "replace")
        code = self.p.wait(timeout=LIMIT)
        return code, rest, err


def request(fn_source, date=20220101, code="000001", n=3):
    return {"python_code": fn_source, "task": {"date": date, "code": code}, "expected_result_length": n}


def same(a, b):
    return len(a) == len(b) and all((math.isnan(x) and math.isnan(y)) or x == y for x, y in zip(a, b))


NAN = math.nan

# ---------------------------------------------------------------------------------------------
# persistent script
# ---------------------------------------------------------------------------------------------

def test_persistent_answers(tmp_path):
    c = Child(tmp_path, "persistent")
    mixed = "def f(date, code):\n    return [1, None, float('inf'), '2.5', 'x']\n"
    c.send(request(mixed, n=2))
    pairs = c.recv(object_pairs_hook=lambda p: p)
    assert [k for k, _ in pairs] == ["result"]
    inner = pairs[0][1]
    assert [k for k, _ in inner] == ["date", "code", "timestamp", "facs"]
    d = dict(inner)
    assert d["date"] == 20220101 and d["code"] == "000001"
    assert abs(d["timestamp"] - time.time() * 1000) < 60_000
    assert same(d["facs"], [1.0, NAN, NAN, 2.5, NAN])

    # a tuple is read as a list is, its own length kept; the reply is a success's
    c.send(request("def f(date, code):\n    return (1.0, 2.0)\n", n=4))
    r = c.recv()
    assert list(r) == ["result"] and r["result"]["facs"] == [1.0, 2.0]

    # prints (to sys.stdout and straight to fd 1) do not disturb the frames
    noisy = textwrap.dedent("""\
        import os
        def f(date, code):
            print("hello from the user", date)
            os.write(1, b"raw text on fd 1\\n")
            return [date % 100, len(code)]
        """)
    c.send(request(noisy, date=20220107, code="600000"))
    assert c.recv()["result"]["facs"] == [7.0, 6.0]

    # the callable's failures are data: NaN of the expected length, and the reply says why
    c.send(request("def f(date, code):\n    raise RuntimeError('boom')\n", n=2))
    r = c.recv()
    assert same(r["result"]["facs"], [NAN, NAN])
    assert r["issue"] == {"kind": "raised", "text": "RuntimeError: boom"}
    c.send(request("def f(date, code):\n    return {'a': 1.0}\n", n=2))
    r = c.recv()
    assert same(r["result"]["facs"], [NAN, NAN]) and r["issue"] == {"kind": "returned", "text": "dict"}
    # indented source fails in the persistent script
    c.send(request("    def f(date, code):\n        return [1.0]\n", n=1))
    assert same(c.recv()["result"]["facs"], [NAN])
    # the callable runs on every CPU the child may use, task after task
    cpus = "import os\ndef f(date, code):\n    return sorted(os.sched_getaffinity(0))\n"
    for _ in range(2):
        c.send(request(cpus))
        assert c.recv()["result"]["facs"] == [float(x) for x in sorted(os.sched_getaffinity(0))]

    code, rest, err = c.finish()
    assert code == 0 and rest == b""
    assert "🚀 Enhanced worker started (PID: " in err
    assert "hello from the user 20220107" in err and "raw text on fd 1" in err
    assert "Task execution error for 20220101, 000001: boom" in err
    assert "🏁 Enhanced worker finished" in err
    assert "Final stats: uptime=" in err and "s, tasks=8, errors=0" in err


def test_persistent_grandchild_gets_no_protocol_pipe(tmp_path):
    c = Child(tmp_path, "persistent")
    spawn = textwrap.dedent("""\
        import subprocess
        def f(date, code):
            p = subprocess.Popen(["sleep", "60"])
            return [p.pid]
        """)
    c.send(request(spawn))
    pid = int(c.recv()["result"]["facs"][0])
    try:
        c.send_raw(b"\x00\x00\x00\x00")
        c.p.stdin.close()
        # the child exits; its stdout reaches its end although the grandchild still lives
        fd = c.p.stdout.fileno()
        ready, _, _ = select.select([fd], [], [], LIMIT)
        assert ready and os.read(fd, 1) == b""
        assert c.p.wait(timeout=LIMIT) == 0
        assert os.path.exists(f"/proc/{pid}")
    finally:
        os.kill(pid, signal.SIGKILL)


def test_persistent_time_limit(tmp_path):
    c = Child(tmp_path, "persistent", task_timeout=1)
    c.send(request("import time\ndef f(date, code):\n    time.sleep(5)\n    return [1.0]\n", n=2))
    reply = c.recv()
    r = reply["result"]
    assert (r["date"], r["code"]) == (20220101, "000001")
    assert same(r["facs"], [NAN, NAN])
    assert reply["issue"] == {"kind": "timeout", "text": "超过 1s 没有结果"}
    code, _, err = c.finish(stop=False)
    assert code == 1
    assert "Task timeout for 20220101, 000001 after 1s" in err
    assert "Worker restarting after task timeout for 20220101, 000001" in err


def test_persistent_oversized_request(tmp_path):
    c = Child(tmp_path, "persistent")
    c.send_raw(struct.pack("<I", 104857601))
    assert c.recv_raw() is None
    code, _, err = c.finish(stop=False)
    assert code == 0
    assert "Message too large: 104857601 bytes" in err


def test_persistent_health_limit(tmp_path):
    c = Child(tmp_path, "persistent")
    c.send(request("def f(date, code):\n    return [1.0]\n", n=2))
    assert c.recv()["result"]["facs"] == [1.0]
    for _ in range(5):  # requests without "task": loop-level failures
        c.send({"python_code": "x", "expected_result_length": 2})
        r = c.recv()["result"]
        assert (r["date"], r["code"]) == (0, "") and same(r["facs"], [NAN, NAN])
    assert c.recv_raw() is None  # the health check ends the child before the next read
    code, _, err = c.finish(stop=False)
    assert code == 1
    assert err.count("Worker error: 'task'") == 5
    assert "Worker restart: 连续错误达到 5 次" in err
    assert "🔄 Worker initiating restart due to health check" in err


# A stand-in psutil whose resident size turns to 2 GiB from its second reading on: the health
# check must read the size afresh before every request.
FAKE_PSUTIL = """\
import os
_readings = [0]


class _Mem:
    def __init__(self, rss):
        self.rss = rss


class Process:
    def __init__(self, pid):
        assert pid == os.getpid()

    def memory_info(self):
        _readings[0] += 1
        return _Mem((2048 if _readings[0] >= 2 else 100) * 1024 * 1024)
"""


@pytest.mark.parametrize("kind", ["persistent", "date_only"])
def test_memory_limit_read_before_every_request(tmp_path, kind):
    fake = tmp_path / "fake"
    fake.mkdir()
    (fake / "psutil.py").write_text(FAKE_PSUTIL)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(fake), os.environ.get("PYTHONPATH", "")]))
    c = Child(tmp_path, kind, env=env)
    if kind == "persistent":
        c.send(request("def f(date, code):\n    return [1.0]\n", n=1))
        assert c.recv()["result"]["facs"] == [1.0]
    else:
        c.send({"python_code": "def f(date):\n    return []\n", "task": {"date": 1}, "expected_result_length": 1})
        assert c.recv()["result"]["records"] == []
    assert c.recv_raw() is None  # the second reading ends the child before the next read
    code, _, err = c.finish(stop=False)
    assert code == 1
    if kind == "persistent":
        assert "Worker restart: 内存使用过高 (2048.0MB > 1024MB)" in err
        assert "🔄 Worker initiating restart due to health check" in err


def test_persistent_sigterm(tmp_path):
    c = Child(tmp_path, "persistent")
    c.send(request("def f(date, code):\n    return [1.0]\n"))
    c.recv()
    c.p.send_signal(signal.SIGTERM)
    code, _, err = c.finish(stop=False)
    assert code == 0
    assert "Worker received signal 15, shutting down gracefully..." in err
    assert "Worker stats: uptime=" in err and "tasks=1, errors=0" in err


# ---------------------------------------------------------------------------------------------
# date-only script
# ---------------------------------------------------------------------------------------------

def test_date_only_records(tmp_path):
    c = Child(tmp_path, "date_only")
    two = textwrap.dedent("""\
        import pandas as pd
        def f(date):
            a = pd.Series([1.0, 2.0], index=["000001", "000002"])
            b = pd.Series([3.0, 4.0], index=["000002", "000003"])
            return [a, b]
        """)
    c.send({"python_code": two, "task": {"date": 20220103}, "expected_result_length": 3})
    pairs = c.recv(object_pairs_hook=lambda p: p)
    inner = dict(pairs)["result"]
    assert [k for k, _ in inner] == ["date", "timestamp", "records"]
    r = dict(inner)
    assert r["date"] == 20220103
    recs = [dict(x) for x in r["records"]]
    assert [x["code"] for x in recs] == ["000001", "000002", "000003"]
    assert same(recs[0]["facs"], [1.0, NAN, NAN])
    assert same(recs[1]["facs"], [2.0, 3.0, NAN])
    assert same(recs[2]["facs"], [NAN, 4.0, NAN])

    ints = "import pandas as pd\ndef f(date):\n    return [pd.Series([5.5], index=[1]), 'not a series']\n"
    c.send({"python_code": ints, "task": {"date": 1}, "expected_result_length": 2})
    recs = c.recv()["result"]["records"]
    assert len(recs) == 1 and recs[0]["code"] == "1" and same(recs[0]["facs"], [5.5, NAN])

    c.send({"python_code": "def f(date):\n    return 3\n", "task": {"date": 2}, "expected_result_length": 1})
    reply = c.recv()
    r = reply["result"]
    assert r["date"] == 2 and r["records"] == []
    assert reply["issue"] == {"kind": "returned", "text": "int"}
    code, _, err = c.finish()
    assert code == 0
    assert "Task error for date=2: Expected list[pd.Series], got <class 'int'>" in err


def test_date_only_failures_end_child(tmp_path):
    c = Child(tmp_path, "date_only")
    for d in range(5):
        c.send({"python_code": "def f(date):\n    raise ValueError('no data')\n", "task": {"date": d},
                "expected_result_length": 1})
        r = c.recv()["result"]
        assert r["date"] == d and r["records"] == []
    assert c.recv_raw() is None
    code, _, err = c.finish(stop=False)
    assert code == 1
    assert err.count("Task error for date=") == 5 and "no data" in err


# ---------------------------------------------------------------------------------------------
# simple script
# ---------------------------------------------------------------------------------------------

def test_simple_script(tmp_path):
    c = Child(tmp_path, "simple")
    out = tmp_path / "seen.txt"
    indented = textwrap.indent(textwrap.dedent(f"""\
        def f(date, code):
            print("user print", date, code)
            with open({str(out)!r}, "a") as fh:
                fh.write(f"{{type(date).__name__}}:{{date}}:{{code}}\\n")
        """), "    ")
    c.send({"python_code": indented, "task": {"date": "20220101", "code": "000001"}})
    assert c.read_line() == b"DONE\n"
    c.send({"python_code": "def f(date, code):\n    raise KeyError('gone')\n", "task": {"date": "d", "code": "c"}})
    assert c.read_line() == b"DONE\n"
    c.send({"python_code": indented, "task": {"date": "20220102", "code": "000002"}})
    assert c.read_line() == b"DONE\n"
    code, rest, err = c.finish()
    assert code == 0 and rest == b""
    assert out.read_text() == "str:20220101:000001\nstr:20220102:000002\n"
    assert "user print 20220101 000001" in err
    assert "❌ Worker任务失败: d, c -> 'gone'" in err and "Traceback" in err


def test_persistent_template_timeout_digits():
    text = zt.pool_worker_script("persistent", 37)
    assert text.startswith("#!/usr/bin/env python3\n")
    assert text.count("37") >= 2 and "__TASK_TIMEOUT__" not in text
    for kind in ("date_only", "simple"):
        assert zt.pool_worker_script(kind).startswith("#!/usr/bin/env python3\n")


# ---------------------------------------------------------------------------------------------
# every script: the caller's pid check at the start
# ---------------------------------------------------------------------------------------------

@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the parent-death signal is Linux's")
@pytest.mark.parametrize("kind", ["persistent", "date_only", "simple"])
def test_script_leaves_when_its_caller_is_already_gone(tmp_path, kind):
    # A caller that died before the child asked for the parent-death signal: the pid the child was
    # given is no longer its parent's and no longer alive, and the child ends before any other work.
    gone = subprocess.Popen(["true"])
    gone.wait()
    env = dict(os.environ, ZEMBRA_PARENT_PID=str(gone.pid))
    c = Child(tmp_path, kind, env=env)
    code, rest, err = c.finish(stop=False)
    assert (code, rest, err) == (1, b"", "")


def test_script_with_its_caller_serves_without_the_pid_variable(tmp_path):
    c = Child(tmp_path, "persistent", env=dict(os.environ, ZEMBRA_PARENT_PID=str(os.getpid())))
    c.send(request("def f(date, code):\n    import os\n    return [float('ZEMBRA_PARENT_PID' in os.environ)]\n",
                   n=1))
    assert c.recv()["result"]["facs"] == [0.0]
    assert c.finish()[0] == 0
