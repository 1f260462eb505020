"""KeyboardInterrupt and SystemExit raised by user code that an argument conversion runs (a cell's
`__float__`, an attribute property, a metaclass lookup, NumPy's first import, a stdout flush) come
out of the call unchanged; an ordinary failure at the same place keeps its fallback or message."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zembra

INTERRUPTS = [KeyboardInterrupt, SystemExit]


class FloatRaises:
    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc("from __float__")


class IndexRaises:
    """Fails the float conversion ordinarily, then raises `exc` from the integer conversion."""

    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise ValueError("no float")

    def __index__(self):
        raise self.exc("from __index__")


class Timestamp:  # matched by its type name in fast_merge_mixed
    def __init__(self, exc):
        self.exc = exc

    @property
    def value(self):
        raise self.exc("from value")

    def __str__(self):
        return "t"


class AttrRaises:
    """A table-like object whose attribute `name` raises `exc`, with the plain attributes `attrs`."""

    def __init__(self, name, exc, **attrs):
        self.__dict__.update(attrs, _name=name, _exc=exc)

    def __getattr__(self, name):
        if name == self._name:
            raise self._exc("from " + name)
        raise AttributeError(name)


def opaque(exc):
    """An instance whose type's `__qualname__` lookup (run by its metaclass) raises `exc`."""

    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__qualname__":
                raise exc("from __qualname__")
            return super().__getattribute__(name)

    return Meta("Opaque", (), {})()


def array_with_raising(attr, exc):
    """A 1-D int64 ndarray subclass whose `attr` property raises `exc`."""

    def raising(self):
        raise exc("from " + attr)

    cls = type("RaisingArray", (np.ndarray,), {attr: property(raising)})
    return np.array([1, 2], dtype=np.int64).view(cls)


class Frame:
    def __init__(self, values):
        self.values = values


mixed = zembra.fast_merge_mixed
passive = zembra.calculate_passive_order_features

# id: the call, given the exception type the hostile object raises.
CALLS = {
    "trend float": lambda e: zembra.trend([1.0, FloatRaises(e), 3.0]),
    "trend index": lambda e: zembra.trend([1.0, IndexRaises(e)]),
    "mixed float key": lambda e: mixed([[FloatRaises(e), "a"]], [[1.0, "b"]], [0], [0]),
    "mixed index key": lambda e: mixed([[1.0, "a"]], [[IndexRaises(e), "b"]], [0], [0]),
    "mixed timestamp value": lambda e: mixed([[Timestamp(e)]], [[Timestamp(e)]], [0], [0]),
    "mixed shape": lambda e: mixed(AttrRaises("shape", e), [[1.0]], [0], [0]),
    "mixed values attr": lambda e: mixed(AttrRaises("values", e), [[1.0]], [0], [0]),
    "mixed index attr": lambda e: mixed(AttrRaises("index", e, values=[[1.0]]), [[1.0]], [0], [0]),
    "dataframe join values type": lambda e: zembra.fast_inner_join_dataframes(
        Frame(opaque(e)), Frame(np.zeros((1, 1))), [0], [0]),
    "window stat bool type": lambda e: zembra.rolling_window_stat([0.0], [1.0], 1.0, "mean", opaque(e)),
    "passive bool flag type": lambda e: passive([1], [66], [1], [2], [1], [5], opaque(e)),
    "passive array dtype": lambda e: passive(array_with_raising("dtype", e), [66, 66], [1, 1], [2, 2],
                                             [1, 1], [5]),
    "passive array ndim": lambda e: passive([1, 2], [66, 66], array_with_raising("ndim", e), [2, 2],
                                            [1, 1], [5]),
}


@pytest.mark.parametrize("exc", INTERRUPTS, ids=lambda e: e.__name__)
@pytest.mark.parametrize("case", list(CALLS))
def test_interrupt_from_user_code_passes_through(case, exc):
    with pytest.raises(exc) as info:
        CALLS[case](exc)
    assert type(info.value) is exc and "from" in str(info.value)


def same_join(got, want):
    (gi, rows), (wi, wrows) = got, want
    assert gi == wi and [[str(c) for c in r] for r in rows] == [[str(c) for c in r] for r in wrows]


# The same places failing with an ordinary exception: the fallback or message of today.
@pytest.mark.parametrize("case, raises, match", [
    ("trend float", TypeError, r"^List elements must be numeric \(float or int\)$"),
    ("trend index", TypeError, r"^List elements must be numeric \(float or int\)$"),
    ("mixed float key", TypeError, r"^不支持的键类型: FloatRaises \(尝试转换为字符串或时间戳失败\)$"),
    ("mixed index key", TypeError, r"^不支持的键类型: IndexRaises \(尝试转换为字符串或时间戳失败\)$"),
    ("mixed shape", ValueError, "^无法获取数组形状$"),
    # a failing `values` or `index` lookup counts as absent: not a frame, and no shape either
    ("mixed values attr", ValueError, "^无法获取数组形状$"),
    ("mixed index attr", ValueError, "^无法获取数组形状$"),
    ("dataframe join values type", TypeError, r"^'Opaque' object cannot be converted to 'ndarray\[float64, 2-D\]'$"),
    ("window stat bool type", TypeError,
     r"^argument 'include_current': 'Opaque' object cannot be converted to 'bool'$"),
])
def test_ordinary_failure_keeps_its_error(case, raises, match):
    with pytest.raises(raises, match=match):
        CALLS[case](ValueError)


def test_ordinary_failure_keeps_its_fallback():
    # Timestamp.value failing: the key is the cell's str().
    same_join(CALLS["mixed timestamp value"](ValueError), (([0], [0]), [["t", "t"]]))
    # An array whose dtype or ndim lookup fails is read element by element.
    plain = passive([1, 2], [66, 66], [1, 1], [2, 2], [1, 1], [5])
    for got in (CALLS["passive array dtype"](ValueError), CALLS["passive array ndim"](ValueError)):
        np.testing.assert_array_equal(got[0], plain[0])
        assert got[1] == plain[1]


class Stdout:
    def __init__(self, exc):
        self.exc, self.text = exc, []

    def write(self, s):
        self.text.append(s)
        return len(s)

    def flush(self):
        raise self.exc("from flush")


ULTRA = zembra.matrix_eigenvalue_analysis_modified_ultra


@pytest.mark.parametrize("exc", INTERRUPTS, ids=lambda e: e.__name__)
def test_interrupted_stdout_flush_passes_through(monkeypatch, exc):
    monkeypatch.setattr(sys, "stdout", Stdout(exc))
    with pytest.raises(exc, match="from flush"):
        ULTRA(np.random.default_rng(0).standard_normal((6, 2)), print_stats=True)
    assert "总列数: 2" in "".join(sys.stdout.text)


def test_failing_stdout_flush_is_ignored(monkeypatch):
    x = np.random.default_rng(0).standard_normal((6, 2))
    want = ULTRA(x)
    monkeypatch.setattr(sys, "stdout", Stdout(ValueError))
    np.testing.assert_array_equal(ULTRA(x, print_stats=True), want)
    assert "总列数: 2" in "".join(sys.stdout.text)


# NumPy's first import in a fresh process, refused by an import hook ("once": only the first
# attempt, "always": every attempt). The array checks of these entries run before anything else
# imports NumPy.
CHILD = textwrap.dedent("""
    import sys
    exc = {"KeyboardInterrupt": KeyboardInterrupt, "SystemExit": SystemExit, "ValueError": ValueError}[sys.argv[1]]
    mode, call = sys.argv[2], sys.argv[3]

    class Refuse:
        left = 1

        def find_spec(self, name, path=None, target=None):
            if name == "numpy" and mode != "none" and (mode == "always" or self.left):
                self.left = 0
                raise exc("numpy import refused")
            return None

    sys.meta_path.insert(0, Refuse())
    import zembra

    class Frame:
        def __init__(self, values):
            self.values = values

    calls = {
        "dtw": lambda: zembra.dtw_distance([1.0, 2.0], [1.0, 2.5]),
        "window stat": lambda: zembra.rolling_window_stat([0.0, 1.0], [1.0, 2.0], 1.0, "mean", True),
        "passive": lambda: zembra.calculate_passive_order_features([1], [66], [1], [2], [1], [5])[1][:2],
        "retreat v2": lambda: zembra.analyze_retreat_advance_v2([1.0], [1.0], [1.0], [66.0], [1.0], [1.0], [1.0]),
        "dataframe join": lambda: zembra.fast_inner_join_dataframes(Frame([[1.0]]), Frame([[1.0]]), [0], [0]),
    }
    try:
        r = calls[call]()
    except BaseException as e:
        print("raised", type(e).__name__, e)
    else:
        print("returned", r)
""")

CHILD_CALLS = ["dtw", "window stat", "passive", "retreat v2", "dataframe join"]


def run_child(exc_name, mode, call):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(zembra.__file__), os.environ.get("PYTHONPATH", "")]))
    p = subprocess.run([sys.executable, "-c", CHILD, exc_name, mode, call], capture_output=True, text=True,
                       env=env, timeout=120)
    assert p.returncode == 0, p.stderr
    return p.stdout.strip()


@pytest.mark.parametrize("exc", INTERRUPTS, ids=lambda e: e.__name__)
@pytest.mark.parametrize("call", CHILD_CALLS)
def test_interrupted_numpy_import_passes_through(call, exc):
    assert run_child(exc.__name__, "once", call) == f"raised {exc.__name__} numpy import refused"


@pytest.mark.parametrize("call", CHILD_CALLS)
def test_failed_numpy_import_is_not_an_array(call):
    # An ordinary failure of the first import: the argument is read as a sequence, as when NumPy loads.
    assert run_child("ValueError", "once", call) == run_child("ValueError", "none", call)


def test_numpy_missing_gives_the_import_error():
    assert run_child("ValueError", "always", "window stat") == (
        "raised ImportError numpy._core.multiarray failed to import")
