"""Worker-pool foundations: pipe documents and frames, decoder rules, debug log and stderr
relay, interpreter choice, callable source, duration text."""
import base64
import inspect
import math
import os
import pickle
import re
import struct
import subprocess
import sys
import textwrap

import msgpack
import pytest

import _zembra_testing as zt


def packb(doc):
    return msgpack.packb(doc, use_bin_type=True)


def sample_factor(date, code):
    return [float(date % 7), float(len(code))]


# ---------------------------------------------------------------------------------------------
# Requests: bytes equal msgpack.packb(doc, use_bin_type=True)
# ---------------------------------------------------------------------------------------------

CODE_LENGTHS = [0, 1, 31, 32, 255, 256, 65535, 65536]
DATES = [0, -1, -5, -32, -33, -128, -129, -32768, -32769, -2**31, -2**31 - 1, 127, 128, 200, 255, 256,
         65535, 65536, 20220101, 2**32 - 1, 2**32, 2**63 - 1, -2**63]
LENGTHS = [0, 2, 127, 128, 255, 256, 65535, 65536, 2**32, 2**64 - 1]


@pytest.mark.parametrize("n", CODE_LENGTHS)
def test_task_request_code_lengths(n):
    text = "é" * (n // 2) + "x" * (n % 2)  # multibyte text: lengths count UTF-8 bytes
    doc = {"python_code": text, "task": {"date": 20220101, "code": "000001"}, "expected_result_length": 3}
    assert zt.pool_task_request(text, 20220101, "000001", 3) == packb(doc)


@pytest.mark.parametrize("date", DATES)
def test_task_request_dates(date):
    doc = {"python_code": "f", "task": {"date": date, "code": "c" * 40}, "expected_result_length": 5}
    assert zt.pool_task_request("f", date, "c" * 40, 5) == packb(doc)
    doc1 = {"python_code": "f", "task": {"date": date}, "expected_result_length": 5}
    assert zt.pool_date_only_request("f", date, 5) == packb(doc1)


@pytest.mark.parametrize("n", LENGTHS)
def test_task_request_result_lengths(n):
    doc = {"python_code": "", "task": {"date": 1, "code": ""}, "expected_result_length": n}
    assert zt.pool_task_request("", 1, "", n) == packb(doc)


def test_worked_examples_and_frames():
    t = "def f(d, c):\n    return [1.0, 2.0]      \n"
    assert len(t) == 41
    doc = zt.pool_task_request(t, 20220101, "000001", 2)
    assert len(doc) == 108
    expected = (b"\x83\xabpython_code\xd9\x29" + t.encode() + b"\xa4task\x82\xa4date\xce\x01\x34\x88\xc5"
                b"\xa4code\xa6000001\xb6expected_result_length\x02")
    assert doc == expected
    raw = zt.pool_frame_bytes(doc)
    assert raw == bytes.fromhex("6c000000") + doc + b"\x00\x00\x00\x00"
    # the simple request: 88 bytes (the bytes listed, not the stated total)
    simple = zt.pool_simple_request(t, "20220101", "000001")
    assert simple == packb({"python_code": t, "task": {"date": "20220101", "code": "000001"}})
    assert len(simple) == 88
    assert zt.pool_date_only_request("x", 20220101, 3) == bytes.fromhex("83") + b"\xabpython_code\xa1x" + \
        b"\xa4task\x81\xa4date\xce\x01\x34\x88\xc5\xb6expected_result_length\x03"


def test_read_frames_and_length_limit():
    a, b = packb({"a": 1}), packb({"b": [1, 2]})
    stream = struct.pack("<I", len(a)) + a + struct.pack("<I", len(b)) + b
    assert zt.pool_read_frames(stream) == ([a, b], "eof")
    assert zt.pool_read_frames(stream + b"\x05\x00")[1] == "eof"  # short header
    assert zt.pool_read_frames(stream + b"\x05\x00\x00\x00ab") == ([a, b], "eof")  # short body
    # an announced length above 100 MiB is refused without waiting for or allocating it
    assert zt.pool_read_frames(struct.pack("<I", 104857601) + b"xx") == ([], "too_large")
    assert zt.pool_read_frames(b"hello world\n") == ([], "too_large")  # a stray print read as a length
    assert zt.pool_read_frames(struct.pack("<I", 0)) == ([b""], "eof")


# ---------------------------------------------------------------------------------------------
# Reply decoding
# ---------------------------------------------------------------------------------------------

def test_single_result_worked_example():
    doc = {"result": {"date": 20220101, "code": "000001", "timestamp": 1661743860000, "facs": [1.0, math.nan]}}
    payload = packb(doc)
    assert len(payload) == 74  # the bytes listed add up to 74
    d, c, ts, facs = zt.pool_decode_result(payload + b"trailing bytes are ignored")
    assert (d, c, ts) == (20220101, "000001", 1661743860000)
    assert facs[0] == 1.0 and math.isnan(facs[1])


def _f32(v):
    return b"\xca" + struct.pack(">f", v)


ACCEPTED = [
    # reordered map with an extra key whose value is any nested thing
    (packb({"result": {"facs": [1.5], "extra": {"x": [1, {"y": None}]}, "timestamp": 7, "code": "a", "date": 3}}),
     (3, "a", 7, [1.5])),
    # array forms
    (packb([[20220101, "000001", 1661743860000, [1.0]]]), (20220101, "000001", 1661743860000, [1.0])),
    (packb({"result": [1, "b", 2, []]}), (1, "b", 2, [])),
    # bin keys and a bin code
    (msgpack.packb({b"result": {b"date": -4, b"code": b"xy", b"timestamp": 0, b"facs": [2]}}, use_bin_type=True),
     (-4, "xy", 0, [2.0])),
    # integer keys select fields by position; other integer keys are skipped
    (packb({0: {3: [1, -2], 0: 9, 1: "k", 2: 5, 99: "skip", -1: "skip"}}), (9, "k", 5, [1.0, -2.0])),
    # integer and float32 factors, every integer form of dates
    (b"\x81\xa6result\x84\xa4date\xd3" + struct.pack(">q", -2**63) + b"\xa4code\xa0\xa9timestamp\xcf" +
     struct.pack(">Q", 2**63 - 1) + b"\xa4facs\x93" + _f32(0.5) + b"\x01\xd0\xff", (-2**63, "", 2**63 - 1, [0.5, 1.0, -1.0])),
    # 16- and 32-bit headers
    (b"\xde\x00\x01\xa6result\xdd\x00\x00\x00\x04\x01\xa1z\x02\xdc\x00\x01\xcb" + struct.pack(">d", 3.25),
     (1, "z", 2, [3.25])),
]


@pytest.mark.parametrize("payload,expected", ACCEPTED)
def test_decoder_accepts(payload, expected):
    assert zt.pool_decode_result(payload) == expected


def _with_deep_extra(n):
    """A reply whose extra key holds n nested one-element arrays (built by hand: msgpack's own
    packer stops at 512 levels)."""
    tail = packb({"date": 1, "code": "a", "timestamp": 1, "facs": []})[1:]
    return b"\x81\xa6result\x85\xa1x" + b"\x91" * n + b"\x00" + tail


REFUSED = [
    (packb({"result": {"date": 1, "code": "a", "facs": []}}), "missing field `timestamp`"),
    (packb({"x": 1}), "missing field `result`"),
    (b"\x81\xa6result\x85\xa4date\x01\xa4code\xa1a\xa9timestamp\x02\xa4facs\x90\xa4date\x02",
     "duplicate field `date`"),
    (packb({"result": [1, "a", 2]}), "invalid length 3, expected struct TaskResult with 4 elements"),
    (packb({"result": [1, "a", 2, [], 5]}), "array had incorrect length, expected 4"),
    (packb([]), "invalid length 0, expected struct SingleResult with 1 element"),
    (packb([[1, "a", 2, []], 1]), "array had incorrect length, expected 1"),
    (packb({"result": {"date": 20220101.0, "code": "a", "timestamp": 1, "facs": []}}),
     "invalid type: floating point `20220101.0`, expected i64"),
    (packb({"result": {"date": 1, "code": "a", "timestamp": 1, "facs": [None]}}), "invalid type: unit value"),
    (packb({"result": {"date": 2**64 - 1, "code": "a", "timestamp": 1, "facs": []}}), "invalid value: integer"),
    (packb({"result": 5}), "invalid type: integer `5`, expected struct TaskResult"),
    (packb("text"), 'invalid type: string "text", expected struct SingleResult'),
    (packb({None: 1}), "invalid type: unit value, expected field identifier"),
    (packb({1.5: 1}), "invalid type: floating point `1.5`, expected field identifier"),
    (b"", "IO error while reading marker: failed to fill whole buffer"),
    (b"\x81\xa6result\x84\xa4date\xce\x01", "IO error while reading data: failed to fill whole buffer"),
    (b"\x81\xa6result\x84\xa4date\x01\xa4code\xa5ab", "IO error while reading data: unexpected end of file"),
    (b"\x81\xa6res", "IO error while reading data: unexpected end of file"),
    (b"\x81\xa6result\x84", "IO error while reading marker: failed to fill whole buffer"),
    (packb({"result": {"date": 1, "code": b"\xff\xfe", "timestamp": 1, "facs": []}}), "invalid value"),
    (_with_deep_extra(1100), "depth limit exceeded"),
]


@pytest.mark.parametrize("payload,message", REFUSED)
def test_decoder_refuses(payload, message):
    with pytest.raises(ValueError) as e:
        zt.pool_decode_result(payload)
    assert str(e.value).startswith(message)


def test_depth_boundary():
    # the top map is level 1 and its value map level 2: the arrays add levels 3 and up
    assert zt.pool_decode_result(_with_deep_extra(1021)) == (1, "a", 1, [])
    with pytest.raises(ValueError, match="depth limit exceeded"):
        zt.pool_decode_result(_with_deep_extra(1022))
    # a huge announced array count that the payload cannot hold fails without allocating
    with pytest.raises(ValueError):
        zt.pool_decode_result(b"\x81\xa6result\x84\xa4facs\xdd\xff\xff\xff\xff")


def test_date_only_reply():
    doc = {"result": {"date": 20220101, "timestamp": 5, "records": [
        {"code": "000001", "facs": [1.0, math.nan]}, {"facs": [2], "code": "000002", "x": [1]}]}}
    d, ts, recs = zt.pool_decode_date_only(packb(doc))
    assert (d, ts) == (20220101, 5)
    assert recs[0][0] == "000001" and recs[0][1][0] == 1.0 and math.isnan(recs[0][1][1])
    assert recs[1] == ("000002", [2.0])
    assert zt.pool_decode_date_only(packb([[1, 2, [["a", [3]]]]])) == (1, 2, [("a", [3.0])])
    assert zt.pool_decode_date_only(packb({"result": {"date": 1, "timestamp": 2, "records": []}})) == (1, 2, [])
    for payload, message in [
        (packb({"result": {"date": 1, "records": []}}), "missing field `timestamp`"),
        (packb({"result": [1, 2]}), "invalid length 2, expected struct DateOnlyWorkerResult with 3 elements"),
        (packb({"result": [1, 2, [["a"]]]}), "invalid length 1, expected struct CodeFacs with 2 elements"),
        (packb([]), "invalid length 0, expected struct SingleDateOnlyResultWrapper with 1 element"),
        (packb({"result": [1, 2, [7]]}), "invalid type: integer `7`, expected struct CodeFacs"),
        (packb({"result": {"date": 1.0, "timestamp": 2, "records": []}}), "invalid type: floating point"),
        (b"", "IO error while reading marker: failed to fill whole buffer"),
    ]:
        with pytest.raises(ValueError) as e:
            zt.pool_decode_date_only(payload)
        assert str(e.value).startswith(message), (payload, str(e.value))


# ---------------------------------------------------------------------------------------------
# Callable source and interpreter choice
# ---------------------------------------------------------------------------------------------

def test_function_code_forms():
    assert zt.pool_function_code(sample_factor) == inspect.getsource(sample_factor)
    text = zt.pool_function_code(math.sqrt)
    b = re.search(r"b64decode\('([^']*)'\)", text).group(1)
    assert base64.b64decode(b) == pickle.dumps(math.sqrt)
    assert text == ("\nimport pickle\nimport base64\n_func_data = base64.b64decode('" + b +
                    "')\nuser_function = pickle.loads(_func_data)\n")
    ns = {"__builtins__": __builtins__}
    exec(text, ns)
    assert ns["user_function"](16.0) == 4.0
    lam = eval("lambda d, c: [1.0]")
    with pytest.raises(ValueError, match=re.escape(
            "Cannot serialize the Python function. Please ensure the function can be pickled or provide source code.")):
        zt.pool_function_code(lam)


def _interpreter_with(env, tmp_path):
    code = "import _zembra_testing as zt; print(zt.pool_python_interpreter())"
    full = {"PYTHONPATH": os.environ.get("PYTHONPATH", ""), "PATH": env.pop("PATH", str(tmp_path / "empty"))}
    full.update(env)
    out = subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_python_interpreter_choice(tmp_path):
    def make_exe(path, mode=0o755):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("#!/bin/sh\n")
        path.chmod(mode)
        return str(path)

    conda = tmp_path / "conda"
    venv = tmp_path / "venv"
    conda_py = make_exe(conda / "bin" / "python")
    venv_py = make_exe(venv / "bin" / "python")
    noexec = make_exe(tmp_path / "plain" / "python", 0o644)
    pathdir = tmp_path / "pathdir"
    make_exe(pathdir / "python3")
    (tmp_path / "dir_named_python").mkdir()
    table = [
        ({"PYTHON_INTERPRETER": sys.executable, "CONDA_PREFIX": str(conda)}, sys.executable),
        ({"PYTHON_INTERPRETER": str(tmp_path / "missing"), "CONDA_PREFIX": str(conda)}, conda_py),
        ({"PYTHON_INTERPRETER": noexec, "VIRTUAL_ENV": str(venv)}, venv_py),  # not executable: skipped
        ({"PYTHON_INTERPRETER": str(tmp_path / "dir_named_python"), "VIRTUAL_ENV": str(venv)}, venv_py),
        ({"PYTHON_INTERPRETER": "", "CONDA_PREFIX": str(tmp_path / "nothing"), "VIRTUAL_ENV": str(venv)}, venv_py),
        ({"CONDA_PREFIX": str(tmp_path / "nothing"), "PATH": str(pathdir)}, "python3"),
        ({"PATH": str(tmp_path / "plain")}, "python"),  # python3 absent (and "python" there not executable)
        ({}, "python"),
    ]
    for env, expected in table:
        assert _interpreter_with(dict(env), tmp_path) == expected, env


# ---------------------------------------------------------------------------------------------
# Debug log, relay, liveness, durations
# ---------------------------------------------------------------------------------------------

LINE = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\] (\[Worker \d+\])? (INFO |WARN |ERROR) \[([A-Z_]+)\] (.*)$")


def test_log_lines(tmp_path):
    path = tmp_path / "run_pools_queue.log"
    zt.pool_log_write(str(path), True, [
        ("INFO", None, "INIT", "启动run_pools_queue, n_jobs=8, debug_log=true"),
        ("ERROR", 3, "STUCK_DETECTED", "Worker卡死，原因: 任务超时"),
        ("WARN", 3, "FORCE_KILL", "强制终止Worker进程"),
    ])
    lines = path.read_text(encoding="utf-8").splitlines()
    assert len(lines) == 3
    assert all(LINE.match(x) for x in lines)
    assert re.match(r"^\[[^\]]+\]  INFO  \[INIT\] 启动run_pools_queue, n_jobs=8, debug_log=true$", lines[0])
    assert re.match(r"^\[[^\]]+\] \[Worker 3\] ERROR \[STUCK_DETECTED\] Worker卡死，原因: 任务超时$", lines[1])
    assert re.match(r"^\[[^\]]+\] \[Worker 3\] WARN  \[FORCE_KILL\] 强制终止Worker进程$", lines[2])
    # a second run truncates the first one's log
    zt.pool_log_write(str(path), True, [("INFO", None, "INIT", "again")])
    assert len(path.read_text().splitlines()) == 1


def test_disabled_log_creates_nothing(tmp_path):
    path = tmp_path / "run_pools_queue.log"
    zt.pool_log_write(str(path), False, [("INFO", None, "INIT", "x")])
    zt.pool_relay(str(path), False, 1, b"line\n" * 50000)  # drained, not written
    assert not path.exists()


def test_log_does_not_follow_links(tmp_path):
    target = tmp_path / "precious.txt"
    target.write_text("keep me")
    link = tmp_path / "run_pools_queue.log"
    link.symlink_to(target)
    with pytest.raises(OSError, match="创建日志文件失败: "):
        zt.pool_log_write(str(link), True, [("INFO", None, "INIT", "x")])
    assert target.read_text() == "keep me"


def test_relay_lines(tmp_path):
    path = tmp_path / "relay.log"
    data = b"x\r\n" + b"bad \xff\xfe bytes\n" + b"after\n" + "中文\n".encode() + b"no newline at end"
    zt.pool_relay(str(path), True, 7, data)
    lines = path.read_text(encoding="utf-8").splitlines()
    msgs = [LINE.match(x).group(5) for x in lines]
    assert msgs == ["x", "bad \ufffd\ufffd bytes", "after", "中文", "no newline at end"]
    assert all("[Worker 7] ERROR [PYTHON_STDERR]" in x for x in lines)


def test_process_is_alive():
    assert zt.pool_process_is_alive(os.getpid())
    p = subprocess.Popen([sys.executable, "-c", "pass"])
    p.wait()
    assert not zt.pool_process_is_alive(p.pid)
    assert not zt.pool_process_is_alive(0)


@pytest.mark.parametrize("nanos,text", [
    (0, "0ns"), (999, "999ns"), (1000, "1µs"), (12_500, "12.5µs"), (1_000_000, "1ms"), (250_000_000, "250ms"),
    (1_234_567, "1.234567ms"), (1_500_000_000, "1.5s"), (1_000_000_001, "1.000000001s"), (60 * 10**9, "60s"),
    (3_723_450_000_000, "3723.45s"),
])
def test_duration_text(nanos, text):
    assert zt.pool_format_duration(nanos) == text
