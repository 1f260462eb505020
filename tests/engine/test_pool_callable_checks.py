"""What the three pools check of the research function before any child starts: a function no
child can run is refused, a module-level name it never imports is warned of, a Ctrl-C while its
source is read ends the call. Functions that can run reach the children exactly as before."""
import functools
import inspect
import linecache
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import zembra

PYTHON = os.environ.get("PYTHON_INTERPRETER", sys.executable)
SERIALIZE = "Cannot serialize the Python function. Please ensure the function can be pickled or provide source code."
COMPILE = "用户函数的源码无法在子进程中编译"

# Each pool called on one task; {f} is the function, {b} the backup file. (Child programs call
# them through lambdas, never eval(): an eval'd string ending in KeyboardInterrupt makes the
# interpreter exit by SIGINT later.)
POOLS = {
    "queue": "lambda f, b: zembra.run_pools_queue(f, [[20240102, '000001']], 1, b, 2)",
    "date_only": "lambda f, b: zembra.run_pools_queue_date_only(f, [20240102], 1, b, 2)",
    "simple": "lambda f, b: zembra.run_pools_simple(f, [[20240102, '000001']], 1)",
}
CALLS = {
    "queue": lambda f, b: zembra.run_pools_queue(f, [[20240102, "000001"]], 1, b, 2),
    "date_only": lambda f, b: zembra.run_pools_queue_date_only(f, [20240102], 1, b, 2),
    "simple": lambda f, b: zembra.run_pools_simple(f, [[20240102, "000001"]], 1),
}


def spy_interpreter(tmp_path):
    """An interpreter that notes every start in a file, then runs the real one."""
    marker = tmp_path / "child_starts"
    spy = tmp_path / "python_spy"
    spy.write_text(f'#!/bin/sh\necho "$@" >> {marker}\nexec {PYTHON} "$@"\n')
    spy.chmod(0o755)
    return spy, marker


def run_stdin(tmp_path, program, limit=120, files=None):
    """Runs `program` fed on stdin to a fresh interpreter (so `__main__` has no source, as at the
    prompt), in `tmp_path/work` (holding `files`, name -> bytes) with its own TMPDIR; returns the
    result, the start marker and the working directory."""
    work = tmp_path / "work"
    scratch = tmp_path / "scratch"
    work.mkdir()
    scratch.mkdir()
    for name, data in (files or {}).items():
        (work / name).write_bytes(data)
    spy, marker = spy_interpreter(tmp_path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHON_INTERPRETER=str(spy),
               TMPDIR=str(scratch))
    head = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\nimport zembra\n"
    out = subprocess.run([sys.executable, "-"], input=head + textwrap.dedent(program), cwd=work, env=env,
                         capture_output=True, text=True, timeout=limit)
    assert out.returncode == 0, out.stdout + out.stderr
    assert not list(scratch.iterdir()), "a temporary file was left"
    return out, marker, work


# --- functions no child can run -------------------------------------------------------------

@pytest.mark.parametrize("pool", POOLS)
@pytest.mark.parametrize("definition", [
    "def work(*a):\n    return [1.0, 2.0]\nfn = work",
    "class Work:\n    def __call__(self, *a):\n        return [1.0, 2.0]\nfn = Work()",
    "import functools\ndef work(d, c, k):\n    return [1.0, 2.0]\nfn = functools.partial(work, k=1)",
], ids=["function", "instance", "partial"])
def test_prompt_function_is_refused_before_anything_starts(tmp_path, monkeypatch, pool, definition):
    """Typed at the prompt, the function pickles by reference to `__main__`, which no child has."""
    monkeypatch.chdir(tmp_path)
    zembra.run_pools_queue(module_factor, [[20240101, "000009"]], 1, "kept.bin", 2)  # a real backup
    kept = (tmp_path / "kept.bin").read_bytes()
    message = "Cannot serialize the Python function" if pool == "simple" else SERIALIZE
    program = definition + textwrap.dedent(f"""
        call = {POOLS[pool]}
        for b in ("new.bin", "kept.bin"):
            try:
                call(fn, b)
            except ValueError as e:
                print("REFUSED", str(e) == {message!r})
            else:
                print("RAN")
        """)
    out, marker, work = run_stdin(tmp_path, program, files={"kept.bin": kept})
    assert out.stdout.count("REFUSED True") == 2, out.stdout + out.stderr
    assert not marker.exists(), "a child interpreter was started"
    assert sorted(p.name for p in work.iterdir()) == ["kept.bin"]
    assert (work / "kept.bin").read_bytes() == kept


def _outer():
    def nested(date, code):
        import os
        open(os.environ["ZB_RAN"], "a").write(f"{date} {code}\n")
        return [1.0, 2.0]
    return nested


class _Holder:
    @staticmethod
    def method(date, code):
        import os
        open(os.environ["ZB_RAN"], "a").write(f"{date} {code}\n")
        return [1.0, 2.0]


@pytest.mark.parametrize("fn", [_outer(), _Holder.method], ids=["nested", "staticmethod"])
def test_indented_source(tmp_path, monkeypatch, fn):
    """The queue pools run the text as received, so an indented source is refused with the
    compile error; the simple pool dedents it and runs it as before."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    ran = tmp_path / "ran.txt"
    monkeypatch.setenv("ZB_RAN", str(ran))
    for call in (lambda: zembra.run_pools_queue(fn, [[20240102, "000001"]], 1, "q.bin", 2),
                 lambda: zembra.run_pools_queue_date_only(fn, [20240102], 1, "d.bin", 2)):
        with pytest.raises(ValueError, match=f"^{COMPILE}（IndentationError: unexpected indent"):
            call()
    assert sorted(p.name for p in tmp_path.iterdir()) == []
    zembra.run_pools_simple(fn, [[20240102, "000001"]], 1, str(tmp_path / "simple.log"))
    assert ran.read_text() == "20240102 000001\n"


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupt_in_either_fallback_passes_through(monkeypatch, tmp_path, exc):
    """A KeyboardInterrupt or SystemExit is never taken for "no source" or "cannot pickle"."""
    monkeypatch.chdir(tmp_path)

    def raising_getsource(obj):
        raise exc()

    class Unpicklable:
        def __call__(self, date, code):
            return [1.0, 2.0]

        def __reduce__(self):
            raise exc()

    for call in CALLS.values():
        with pytest.raises(exc):
            call(Unpicklable(), "b.bin")
        with monkeypatch.context() as m:
            m.setattr(inspect, "getsource", raising_getsource)
            with pytest.raises(exc):
                call(module_factor, "b.bin")
    assert sorted(p.name for p in tmp_path.iterdir()) == []


def test_ctrl_c_while_the_source_is_read(tmp_path):
    """A SIGINT that lands while `inspect.getsource` runs (slowed here by a sleep) ends each pool
    with KeyboardInterrupt: no child, no backup file, no log."""
    program = textwrap.dedent(f"""
        import inspect, os, signal, time
        _getsource = inspect.getsource
        def slow_getsource(obj):
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(1.0)
            return _getsource(obj)
        inspect.getsource = slow_getsource
        def work(*a):
            return [1.0, 2.0]
        for call in [{", ".join(POOLS.values())}]:
            try:
                call(work, "b.bin")
            except KeyboardInterrupt:
                print("INTERRUPTED")
            except BaseException as e:
                print("OTHER", type(e).__name__, e)
            else:
                print("RAN")
        """)
    out, marker, work = run_stdin(tmp_path, program)
    assert out.stdout.count("INTERRUPTED") == 3, out.stdout + out.stderr
    assert not marker.exists(), "a child interpreter was started"
    assert list(work.iterdir()) == []


# --- functions that can run -----------------------------------------------------------------

def module_factor(date, code):
    return [float(date % 100), float(len(code))]


def uses_module_np(date, code):
    return [float(np.sqrt(4.0)), 1.0]


@functools.lru_cache(maxsize=None)
def decorated(date, code):
    return [1.0, 2.0]


def imports_inside(date, code):
    import numpy as np
    return [float(np.sqrt(4.0)), 1.0]


def builtins_recursion_locals(date, code, depth=0):
    if depth < 2:
        return builtins_recursion_locals(date, code, depth + 1)
    total = sum(len(str(x)) for x in (date, code))
    squares = [i * i for i in range(3)]

    class Local:
        width = total

        def value(self):
            return float(self.width + max(squares))
    return [Local().value(), float(isinstance(code, str))]


def captured_warnings(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    return result, [w for w in caught if issubclass(w.category, RuntimeWarning)]


NAN2 = lambda d, c: [np.nan, np.nan]  # noqa: E731  the child raises NameError: NaN as before


@pytest.mark.parametrize("fn, missing, expect", [
    (uses_module_np, ["np"], NAN2),
    (decorated, ["functools"], NAN2),
    (imports_inside, [], lambda d, c: [2.0, 1.0]),
    (builtins_recursion_locals, [], lambda d, c: [18.0, 1.0]),
    (module_factor, [], module_factor),
], ids=["module_np", "decorator", "import_inside", "builtins_recursion_locals", "plain"])
def test_missing_module_names_warn_once_then_run(tmp_path, monkeypatch, fn, missing, expect):
    monkeypatch.chdir(tmp_path)
    tasks = [[20240102, "000001"], [20240103, "000002"]]
    result, caught = captured_warnings(lambda: zembra.run_pools_queue(fn, tasks, 1, "b.bin", 2))
    if missing:
        # The names are warned of once, before the run; the run then ends saying its tasks raised.
        assert len(caught) == 2
        text = str(caught[0].message)
        assert text.startswith("用户函数用到的全局名称在子进程中不存在: " + ", ".join(missing) + "。")
        assert "请在函数体内导入它们" in text
        assert "2 个任务抛出异常" in str(caught[1].message)
        assert f"NameError: name '{missing[0]}' is not defined" in str(caught[1].message)
    else:
        assert caught == []
    got = {int(r[0]): list(r[3:]) for r in result}
    assert sorted(got) == [d for d, _ in tasks]
    for d, c in tasks:
        np.testing.assert_array_equal(got[d], expect(d, c))


@pytest.mark.parametrize("pool", ["date_only", "simple"])
def test_the_other_pools_warn_too(tmp_path, monkeypatch, pool):
    monkeypatch.chdir(tmp_path)
    _, caught = captured_warnings(lambda: CALLS[pool](uses_module_np, "b.bin"))
    assert ": np。" in str(caught[0].message)
    # The date-only run ends with its own account of the date that raised.
    assert len(caught) == (2 if pool == "date_only" else 1)
    if pool == "date_only":
        assert "1 个日期抛出异常" in str(caught[1].message)


def test_warning_as_error_stops_before_the_run(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning):
            zembra.run_pools_queue(uses_module_np, [[20240102, "000001"]], 1, "b.bin", 2)
    assert list(tmp_path.iterdir()) == []


def _cell_function(name="<zembra-test-cell-1>",
                   src="def cell_factor(date, code):\n    return [float(date % 7), float(len(code) + 1)]\n"):
    """A function whose source lives only in linecache, as notebooks register their cells."""
    linecache.cache[name] = (len(src), None, src.splitlines(True), name)
    ns = {"__name__": "__main__"}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        exec(compile(src, name, "exec"), ns)
    return ns["cell_factor"], src


def test_compiler_warnings_neither_show_nor_refuse(tmp_path, monkeypatch):
    """An invalid escape warns when its cell compiles; the check neither repeats that warning nor,
    with warnings as errors, refuses a function that the child compiles and runs."""
    monkeypatch.chdir(tmp_path)
    cell, _ = _cell_function("<zembra-test-cell-2>",
                             "def cell_factor(date, code):\n    return [float(len('\\d')), 1.0]\n")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = zembra.run_pools_queue(cell, [[20240102, "000001"]], 1, "b.bin", 2)
    assert result[0, 3:].tolist() == [2.0, 1.0]


def test_callables_that_can_run_keep_their_code_text_and_results(tmp_path, monkeypatch):
    """Module functions and linecache cells go as their source, a partial of an importable
    module's function as its pickle; each runs and stores what it returns."""
    monkeypatch.chdir(tmp_path)
    helper = tmp_path / "helper_mod"
    helper.mkdir()
    (helper / "zb_partial_helper.py").write_text(
        "def scaled(scale, date, code):\n    return [float(date % 100) * scale, float(len(code))]\n")
    monkeypatch.syspath_prepend(str(helper))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(helper)] + [p for p in sys.path if p]))
    import zb_partial_helper
    import _zembra_testing as zt

    cell, cell_src = _cell_function()
    partial = functools.partial(zb_partial_helper.scaled, 3.0)
    assert zt.pool_function_code(module_factor) == inspect.getsource(module_factor)
    assert zt.pool_function_code(cell) == cell_src
    assert "pickle.loads" in zt.pool_function_code(partial)

    tasks = [[20240102, "000001"], [20240105, "0000002"]]
    for i, (fn, expect) in enumerate([(module_factor, module_factor),
                                      (cell, lambda d, c: [float(d % 7), float(len(c) + 1)]),
                                      (partial, partial)]):
        result, caught = captured_warnings(lambda: zembra.run_pools_queue(fn, tasks, 1, f"b{i}.bin", 2))
        assert caught == []
        got = {(int(r[0]), int(r[1])): list(r[3:]) for r in result}
        assert got == {(d, int(c)): expect(d, c) for d, c in tasks}
