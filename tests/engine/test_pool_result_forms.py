"""What the two queue pools store for each form of result a research function may return, and the
one RuntimeWarning a run ends with when some task gave no result: real child interpreters, real
backup files, every scenario in its own subprocess with a time limit."""
import json
import math
import textwrap

import msgpack
import pytest

import zembra
from pool_fault_support import run_scenario

LIMIT = 120

# Written for the children only (through PYTHONPATH, set after the scenario has started): their
# clock stands still, so two runs of the same tasks write the same bytes.
FIXED_CLOCK = "import time\ntime.time = lambda: 1700000000.0\n"


def scenario(tmp_path, *pieces):
    """Runs the pieces of a script, each dedented on its own, in a child interpreter."""
    body = "".join(textwrap.dedent(p).strip("\n") + "\n" for p in pieces)
    out = run_scenario(tmp_path, "import json, warnings\n" + body, LIMIT)
    assert out.returncode == 0, out.stderr + out.stdout
    assert not list(tmp_path.glob("zembra_pools_*")) and not list(tmp_path.glob("zembra_date_only_*"))
    return out


def tagged(out, tag):
    """The JSON a scenario printed after `tag` on a line of its own."""
    lines = [x for x in out.stdout.splitlines() if x.startswith(tag + " ")]
    assert len(lines) == 1, out.stdout
    return json.loads(lines[0][len(tag) + 1:])


def research(params, *bodies):
    """The source of `research(params)` whose body is the given pieces, each dedented on its own."""
    body = "".join(textwrap.dedent(b).strip("\n") + "\n" for b in bodies)
    return f"def research({params}):\n" + textwrap.indent(body, "    ")


def stored(path):
    """{(date, code): factors} of a backup file ({} when the run wrote none)."""
    if not path.exists():
        return {}
    d = zembra.query_backup_fast(str(path))
    return {(int(a), str(c)): list(f) for a, c, f in zip(d["date"].tolist(), d["code"].tolist(),
                                                           d["factors"].tolist())}


def same(a, b):
    return len(a) == len(b) and all((math.isnan(x) and math.isnan(y)) or x == y for x, y in zip(a, b))


RECORD_WARNINGS = """
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        {call}
    print("CAUGHT " + json.dumps([[w.category.__name__, str(w.message)] for w in caught]), flush=True)
    """


# ---------------------------------------------------------------------------------------------
# run_pools_queue
# ---------------------------------------------------------------------------------------------

# The children's time limit per task: far beyond what a task that does not sleep takes on a busy
# machine.
TASK_TIMEOUT = 10
PRELOAD = "import numpy, pandas\n"
CHILDREN_PRELOAD = """
    os.environ["PYTHONPATH"] = os.path.abspath("preload") + os.pathsep + os.environ["PYTHONPATH"]
    """

TASKS = [[20220103, "000001"], [20220103, "000002"], [20220104, "000003"], [20220104, "000004"],
         [20220105, "000005"]]


def list_form(date, code):
    return [float(date % 100), float(int(code))]


QUEUE_FORMS = [
    ("list", "return [float(date % 100), float(int(code))]", {}, None),
    ("tuple", "return float(date % 100), float(int(code))", {}, None),
    ("array", """
        import numpy as np
        return np.array([date % 100, int(code)])
        """, {}, None),
    ("None, a dict or a float", """
        if code == "000002":
            return None
        if code == "000003":
            return {"a": 1.0}
        if code == "000004":
            return 2.5
        return [float(date % 100), float(int(code))]
        """, {"000002", "000003", "000004"},
     "run_pools_queue 有 3 个任务没有得到研究函数的结果:\n"
     "  3 个任务返回的不是 list、tuple 或一维数组，已存为 NaN；首个: date 20220103, code 000002 返回了 NoneType"),
    ("raises", """
        if code in ("000003", "000005"):
            return [float(date % 100), 1 / 0]
        return [float(date % 100), float(int(code))]
        """, {"000003", "000005"},
     "run_pools_queue 有 2 个任务没有得到研究函数的结果:\n"
     "  2 个任务抛出异常，已存为 NaN；首个: date 20220104, code 000003: ZeroDivisionError: division by zero"),
    ("every kind", """
        import time
        import numpy as np
        import pandas as pd
        if code == "000002":
            raise ValueError("no prices for " + code)
        if code == "000003":
            return np.zeros((2, 3))
        if code == "000004":
            time.sleep(600)
        if code == "000005":
            return pd.Series([1.0, 2.0])
        return [float(date % 100), float(int(code))]
        """, {"000002", "000003", "000004", "000005"},
     "run_pools_queue 有 4 个任务没有得到研究函数的结果:\n"
     "  1 个任务抛出异常，已存为 NaN；首个: date 20220103, code 000002: ValueError: no prices for 000002\n"
     f"  1 个任务在子进程中超时，已存为 NaN；首个: date 20220104, code 000004: 超过 {TASK_TIMEOUT}s 没有结果\n"
     "  2 个任务返回的不是 list、tuple 或一维数组，已存为 NaN；首个: date 20220104, code 000003 "
     "返回了 numpy.ndarray，形状 (2, 3)"),
]


@pytest.mark.parametrize("body, failing, warning", [f[1:] for f in QUEUE_FORMS], ids=[f[0] for f in QUEUE_FORMS])
def test_queue_result_forms(tmp_path, body, failing, warning):
    # One worker: the tasks run in list order, so the first case of each kind is known. The
    # children load numpy and pandas before their first task, so that only the sleeping task can
    # reach the time limit, however long a busy machine takes to import them.
    (tmp_path / "preload").mkdir()
    (tmp_path / "preload" / "sitecustomize.py").write_text(PRELOAD, encoding="utf-8")
    out = scenario(tmp_path, CHILDREN_PRELOAD, research("date, code", body), RECORD_WARNINGS.format(
        call=f"zembra.run_pools_queue(research, {TASKS!r}, 1, 'b.bin', 2, task_timeout={TASK_TIMEOUT})"))
    got = stored(tmp_path / "b.bin")
    assert sorted(got) == sorted((d, c) for d, c in TASKS)  # a NaN row counts as done
    for d, c in TASKS:
        assert same(got[(d, c)], [math.nan] * 2 if c in failing else list_form(d, c)), (d, c, got[(d, c)])
    caught = tagged(out, "CAUGHT")
    assert caught == ([] if warning is None else [["RuntimeWarning", warning]])


# ---------------------------------------------------------------------------------------------
# run_pools_queue_date_only
# ---------------------------------------------------------------------------------------------

DATES = [20220103, 20220104, 20220105]
SERIES = """
    import pandas as pd
    first = pd.Series({"000001": float(date % 100), "600000": float(date % 100) + 0.5})
    second = pd.Series({"000001": 10.0, "000002": 20.0})
    """


def series_form(date):
    """{code: factors} of the list form [first, second]."""
    return {"000001": [float(date % 100), 10.0], "600000": [float(date % 100) + 0.5, math.nan],
            "000002": [math.nan, 20.0]}


DATE_ONLY_FORMS = [
    ("list of Series", "return [first, second]", set(), None),
    ("tuple of Series", "return first, second", set(), None),
    ("a DataFrame", """
        if date == 20220104:
            return pd.DataFrame({"f0": first, "f1": second})
        return [first, second]
        """, {20220104},
     "run_pools_queue_date_only 有 1 个日期没有得到研究函数的结果:\n"
     "  1 个日期返回的不是 list 或 tuple，未存记录；首个: date 20220104 返回了 pandas.DataFrame"),
    ("raises, a dict or a Series", """
        if date == 20220103:
            return {"000001": 1.0}
        if date == 20220104:
            raise KeyError("close")
        if date == 20220105:
            return first
        """, {20220103, 20220104, 20220105},
     "run_pools_queue_date_only 有 3 个日期没有得到研究函数的结果:\n"
     "  1 个日期抛出异常，未存记录；首个: date 20220104: KeyError: 'close'\n"
     "  2 个日期返回的不是 list 或 tuple，未存记录；首个: date 20220103 返回了 dict"),
]


@pytest.mark.parametrize("body, failing, warning", [f[1:] for f in DATE_ONLY_FORMS],
                         ids=[f[0] for f in DATE_ONLY_FORMS])
def test_date_only_result_forms(tmp_path, body, failing, warning):
    out = scenario(tmp_path, research("date", SERIES, body), RECORD_WARNINGS.format(
        call=f"zembra.run_pools_queue_date_only(research, {DATES!r}, 1, 'b.bin', 2)"))
    got = stored(tmp_path / "b.bin")
    want = {(d, c): v for d in DATES if d not in failing for c, v in series_form(d).items()}
    assert sorted(got) == sorted(want)
    for key, v in want.items():
        assert same(got[key], v), (key, got[key], v)
    caught = tagged(out, "CAUGHT")
    assert caught == ([] if warning is None else [["RuntimeWarning", warning]])
    assert "重试" not in out.stdout  # a date that gave no result is not retried


def test_date_only_wrong_series_count_is_stored_as_before_and_counted_after_the_other_findings(tmp_path):
    # 03: one Series of two (the second factor NaN); 04: raises; 05: three Series (the third left
    # out); 06: an empty list, no record for that date and no wrong count; 07: as asked.
    body = """
        third = pd.Series({"000001": 99.0})
        if date == 20220103:
            return [first]
        if date == 20220104:
            raise KeyError("close")
        if date == 20220105:
            return [first, second, third]
        if date == 20220106:
            return []
        return [first, second]
        """
    dates = [20220103, 20220104, 20220105, 20220106, 20220107]
    out = scenario(tmp_path, research("date", SERIES, body), RECORD_WARNINGS.format(
        call=f"zembra.run_pools_queue_date_only(research, {dates!r}, 1, 'b.bin', 2)"))
    want = {(20220103, "000001"): [3.0, math.nan], (20220103, "600000"): [3.5, math.nan]}
    for d in (20220105, 20220107):
        want.update({(d, c): v for c, v in series_form(d).items()})
    got = stored(tmp_path / "b.bin")
    assert sorted(got) == sorted(want)
    for key, v in want.items():
        assert same(got[key], v), (key, got[key], v)
    assert tagged(out, "CAUGHT") == [["RuntimeWarning",
        "run_pools_queue_date_only 有 1 个日期没有得到研究函数的结果:\n"
        "  1 个日期抛出异常，未存记录；首个: date 20220104: KeyError: 'close'\n"
        "run_pools_queue_date_only 有 2 个日期的研究函数返回的 Series 个数不等于 expected_result_length (2)，"
        "已按位置存储（缺少的因子为 NaN，多出的 Series 未存）；首个: date 20220103 返回了 1 个 Series"]]


# ---------------------------------------------------------------------------------------------
# The warning as an exception, and the warning's place
# ---------------------------------------------------------------------------------------------

FAILING_QUEUE = research("date, code", """
    if code == "000002":
        return None
    if code == "000004":
        raise ValueError("no prices")
    return [float(date % 100), float(int(code))]
    """)
FAILING_DATE_ONLY = research("date", SERIES, """
    if date == 20220104:
        return pd.DataFrame({"f0": first})
    return (first, second)
    """)

POOL_CALLS = [
    ("queue, results returned", FAILING_QUEUE,
     f"zembra.run_pools_queue(research, {TASKS!r}, 1, path, 2)", "⏳ 等待资源完全释放..."),
    ("queue, no results", FAILING_QUEUE,
     f"zembra.run_pools_queue(research, {TASKS!r}, 1, path, 2, return_results=False)", "✅ 任务完成，不返回结果"),
    ("date-only", FAILING_DATE_ONLY,
     f"zembra.run_pools_queue_date_only(research, {DATES!r}, 1, path, 2)", "✅ 任务完成"),
]


@pytest.mark.parametrize("fn, call, last_line", [p[1:] for p in POOL_CALLS], ids=[p[0] for p in POOL_CALLS])
def test_error_filter_raises_after_everything_is_stored(tmp_path, fn, call, last_line):
    (tmp_path / "clock").mkdir()
    (tmp_path / "clock" / "sitecustomize.py").write_text(FIXED_CLOCK, encoding="utf-8")
    out = scenario(tmp_path, fn, f"""
        os.environ["PYTHONPATH"] = os.path.abspath("clock") + os.pathsep + os.environ["PYTHONPATH"]
        shown = []
        def show(message, category, *rest, **kw):
            shown.append([category.__name__, str(message)])
            print("WARNING SHOWN", flush=True)
        warnings.showwarning = show
        path = "plain.bin"
        {call}
        warnings.simplefilter("error")
        path = "strict.bin"
        try:
            {call}
            raised = None
        except RuntimeWarning as e:
            raised = str(e)
        print("RESULT " + json.dumps([shown, raised]), flush=True)
        """)
    shown, raised = tagged(out, "RESULT")
    assert len(shown) == 1 and shown[0][0] == "RuntimeWarning"
    assert raised == shown[0][1]
    plain, strict = (tmp_path / "plain.bin").read_bytes(), (tmp_path / "strict.bin").read_bytes()
    assert plain == strict
    assert all(int(t) == 1700000000000 for t in zembra.query_backup_fast(str(tmp_path / "plain.bin"))["timestamp"])
    # The warning comes once the run is over, before the final read where there is one (so a
    # failing read cannot hide it).
    first_run = out.stdout.split("WARNING SHOWN")[0].rstrip().splitlines()
    assert last_line in first_run[-1], first_run[-3:]


@pytest.mark.parametrize("pool", ["queue", "date-only"])
def test_interrupted_run_raises_without_a_warning(tmp_path, pool):
    # The first task raises, then the run is stopped with Ctrl-C while a later task sleeps: the
    # call ends in KeyboardInterrupt and issues no warning.
    if pool == "queue":
        fn = research("date, code", """
            import os, time
            if code == "000001":
                raise ValueError("no prices")
            open("sleeping", "w").close()
            time.sleep(30)
            return [1.0, 2.0]
            """)
        call = f"zembra.run_pools_queue(research, {TASKS!r}, 1, 'b.bin', 2)"
    else:
        fn = research("date", """
            import os, time
            if date == 20220103:
                raise ValueError("no prices")
            open("sleeping", "w").close()
            time.sleep(30)
            return []
            """)
        call = f"zembra.run_pools_queue_date_only(research, {DATES!r}, 1, 'b.bin', 2)"
    out = scenario(tmp_path, "import signal, threading\nsignal.signal(signal.SIGINT, signal.default_int_handler)",
                   fn, f"""
        def interrupt():
            while not os.path.exists("sleeping"):
                time.sleep(0.05)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt, daemon=True).start()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                {call}
                ended = "returned"
            except KeyboardInterrupt:
                ended = "interrupted"
        print("RESULT " + json.dumps([ended, [str(w.message) for w in caught]]), flush=True)
        """)
    assert tagged(out, "RESULT") == ["interrupted", []]


# ---------------------------------------------------------------------------------------------
# The child's "issue" entry as the parent reads it
# ---------------------------------------------------------------------------------------------

RESULT = {"date": 1, "code": "a", "timestamp": 2, "facs": [1.0]}
DATE_RESULT = {"date": 1, "timestamp": 2, "records": []}


def packb(doc):
    return msgpack.packb(doc, use_bin_type=True)


@pytest.mark.parametrize("issue, read", [
    ({"kind": "raised", "text": "ValueError: x"}, ("raised", "ValueError: x")),
    ({"text": "no result after 3s", "kind": "timeout", "more": [1, {"a": 2}]}, ("timeout", "no result after 3s")),
    ({"kind": "returned", "text": "é" * 1000}, ("returned", "é" * 200)),  # 400 bytes, whole characters
    ({"kind": "returned", "text": "a\x00b\nc\x7f\x85d"}, ("returned", "a b c  d")),
    ({"kind": "raised", "text": b"\xff\xfe"}, ("raised", "")),  # a bin value is no text
    ({"kind": "raised", "text": 7}, ("raised", "")),
    ({"kind": "nonsense", "text": "x"}, None),
    ({"kind": 1}, None),
    ([1, 2, 3], None),
    ("raised", None),
    ({1: "raised", "kind": "raised"}, ("raised", "")),
])
@pytest.mark.parametrize("date_only", [False, True])
def test_issue_entry_is_read_or_passed_over(issue, read, date_only):
    zt = pytest.importorskip("_zembra_testing")
    doc = {"result": DATE_RESULT if date_only else RESULT, "issue": issue}
    assert zt.pool_decode_issue(packb(doc), date_only) == read
    # The result itself reads as without the entry.
    plain = zt.pool_decode_date_only if date_only else zt.pool_decode_result
    assert plain(packb(doc)) == plain(packb({"result": doc["result"]}))


def test_issue_entry_bounds():
    zt = pytest.importorskip("_zembra_testing")
    # A text invalid as UTF-8 (a str marker over bad bytes) is kept as empty.
    bad = b"\x82\xa6result" + packb(RESULT) + b"\xa5issue\x82\xa4kind\xa6raised\xa4text\xa2\xff\xfe"
    assert zt.pool_decode_issue(bad, False) == ("raised", "")
    # A cut payload fails as any cut reply does, without reading past its end.
    with pytest.raises(ValueError, match="IO error"):
        zt.pool_decode_issue(bad[:-1], False)
    # An entry nested past the depth limit fails the reply, as an unknown entry would.
    deep = b"\x82\xa6result" + packb(RESULT) + b"\xa5issue\x81\xa4more" + b"\x91" * 1100 + b"\x00"
    with pytest.raises(ValueError, match="depth limit exceeded"):
        zt.pool_decode_issue(deep, False)
    # No entry: None; the array form reads as it always has.
    assert zt.pool_decode_issue(packb({"result": RESULT}), False) is None
    assert zt.pool_decode_issue(packb([list(RESULT.values())]), False) is None


def test_mutated_issue_replies_never_break_the_reader():
    # Replies with an issue entry, their bytes flipped, cut, doubled or spliced: the reader either
    # refuses them with ValueError or reads a bounded one-line text.
    import random
    zt = pytest.importorskip("_zembra_testing")
    rng = random.Random(102)
    seeds = [(packb({"result": RESULT, "issue": {"kind": k, "text": t}}), False)
             for k, t in [("raised", "ValueError: " + "x" * 500), ("timeout", "超过 3s 没有结果"),
                          ("returned", "numpy.ndarray，形状 (2, 3)")]]
    seeds.append((packb({"result": DATE_RESULT, "issue": {"kind": "returned", "text": "pandas.DataFrame"}}), True))
    for _ in range(4000):
        data, date_only = rng.choice(seeds)
        d = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            op, at = rng.randrange(4), rng.randrange(len(d))
            if op == 0:
                d[at] = rng.randrange(256)
            elif op == 1:
                del d[at:]
            elif op == 2:
                d[at:at] = d[at:at + rng.randint(1, 16)]
            else:
                d[at:at] = bytes([rng.choice([0xdd, 0xdf, 0xdb, 0xc6, 0x91, 0x81, 0xa4])]) + bytes(rng.randrange(5))
            if not d:
                break
        try:
            got = zt.pool_decode_issue(bytes(d), date_only)
        except ValueError:
            continue
        if got is not None:
            kind, text = got
            assert kind in ("raised", "timeout", "returned")
            assert len(text.encode()) <= 400, text
            assert not any(ord(ch) < 0x20 or 0x7f <= ord(ch) < 0xa0 for ch in text), text
