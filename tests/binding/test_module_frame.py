"""Module initialisation, registration order and the argument layer."""
import ctypes
import inspect
import os
import pathlib
import subprocess
import sys

import pytest

import zembra
import _zembra_testing as zt

ORDER = (pathlib.Path(__file__).parents[1] / "data" / "registration_order.txt").read_text().split()


def test_order_file_is_the_full_table():
    assert len(ORDER) == 250 and len(set(ORDER)) == 250
    assert ORDER[30] == "PriceTree" and ORDER[132] == "RedoR4LegacyStyleData"
    assert ORDER[0] == "sum_as_string" and ORDER[-1] == "get_theme_cluster_scatter_3d"


def test_all_is_the_fixed_order_with_unbuilt_names_left_out():
    built = list(zembra.__all__)
    assert len(built) == len(set(built))
    assert built == [n for n in ORDER if n in set(built)]
    for name in ORDER:
        assert (name in built) == hasattr(zembra, name), name
    for name in built:
        obj = getattr(zembra, name)
        if not isinstance(obj, type):
            assert obj.__module__ == "zembra"
    for name in ("HMMPredictionResult", "GpResult", "GpOptions"):
        assert not hasattr(zembra, name)
    assert {"sum_as_string", "ols", "ols_predict", "ols_residuals", "min_range_loop", "max_range_loop"} <= set(built)


def test_nothing_placeholder_like_is_visible():
    public = {n for n in dir(zembra) if not n.startswith("__")}
    assert public == set(zembra.__all__)


def _run(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)


def test_second_initialisation_raises_import_error():
    code = (
        "import sys, zembra\n"
        "first = zembra\n"
        "del sys.modules['zembra']\n"
        "try:\n"
        "    import zembra\n"
        "except ImportError as e:\n"
        "    print('ImportError', e)\n"
        "print(first.sum_as_string(1, 2))\n"
    )
    r = _run(code)
    assert r.returncode == 0, r.stderr
    assert "ImportError" in r.stdout and "once" in r.stdout
    assert r.stdout.strip().endswith("3")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: zembra.ols_predict(1, 2, 3, 4), "ols_predict() takes 3 positional arguments but 4 were given"),
        (lambda: zembra.ols(1, 2, 3, 4), "ols() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: zt.zero_params(1), "zero_params() takes 0 positional arguments but 1 was given"),
        (lambda: zembra.ols(1, 2, z=3), "ols() got an unexpected keyword argument 'z'"),
        (lambda: zembra.ols(1, 2, x=3), "ols() got multiple values for argument 'x'"),
        (lambda: zembra.ols(1), "ols() missing 1 required positional argument: 'y'"),
        (lambda: zembra.ols(), "ols() missing 2 required positional arguments: 'x' and 'y'"),
        (lambda: zembra.ols_predict(), "ols_predict() missing 3 required positional arguments: 'x', 'y', and 'x_pred'"),
        (lambda: zt.kinds_probe((1, "a")), "kinds_probe() missing 1 required keyword argument: 'need'"),
        (lambda: zembra.max_range_loop("abc"), None),
    ],
)
def test_matching_messages(call, message):
    with pytest.raises(TypeError) as e:
        call()
    if message is not None:
        assert str(e.value) == message
        assert e.value.args == (message,)


def test_sum_as_string():
    assert zembra.sum_as_string(2**64 - 1, 1) == "0"
    assert zembra.sum_as_string(3, 4) == "7"
    assert zembra.sum_as_string(a=10, b=5) == "15"
    for bad in ((-1, 1), (1, 2**64)):
        with pytest.raises(OverflowError) as e:
            zembra.sum_as_string(*bad)
        assert not str(e.value).startswith("argument")
    with pytest.raises(TypeError) as e:
        zembra.sum_as_string(1.5, 1)
    assert str(e.value).startswith("argument 'a': ")
    with pytest.raises(TypeError, match="^argument 'b': "):
        zembra.sum_as_string(1, "2")


def test_rewrap_keeps_the_cause_and_passes_other_errors():
    class Bad:
        def __index__(self):
            raise ValueError("boom")

    with pytest.raises(ValueError, match="^boom$"):
        zembra.sum_as_string(Bad(), 1)

    class Caused:
        def __float__(self):
            try:
                raise KeyError("inner")
            except KeyError as k:
                raise TypeError("outer") from k

    with pytest.raises(TypeError) as e:
        zembra.max_range_loop([Caused()])
    assert str(e.value) == "argument 's': outer"
    assert isinstance(e.value.__cause__, KeyError)


@pytest.mark.parametrize(
    "s, eq, mx, mn",
    [
        ([3, 1, 2, 2, 5], True, [1, 1, 2, 3, 5], [1, 2, 1, 2, 1]),
        ([3, 1, 2, 2, 5], False, [1, 1, 2, 1, 5], [1, 2, 1, 1, 1]),
        ([], True, [], []),
        ([1, float("nan"), 0], True, [1, 2, 3], None),
    ],
)
def test_range_loops(s, eq, mx, mn):
    assert zembra.max_range_loop(s, eq) == mx
    if mn is not None:
        assert zembra.min_range_loop(s, allow_equal=eq) == mn
    if eq:
        assert zembra.max_range_loop(s) == mx


def test_range_loop_inputs():
    import numpy as np

    assert zembra.max_range_loop((3, 1, 2)) == [1, 1, 2]
    assert zembra.max_range_loop(np.array([3.0, 1.0, 2.0])) == [1, 1, 2]
    with pytest.raises(TypeError, match="^argument 's': "):
        zembra.max_range_loop("312")
    with pytest.raises(TypeError, match="^argument 's': "):
        zembra.max_range_loop(5)
    for bad in (None, 1):
        with pytest.raises(TypeError, match="^argument 'allow_equal': "):
            zembra.max_range_loop([1, 2], allow_equal=bad)


def test_signatures_and_docstrings():
    sig = inspect.signature(zembra.ols)
    assert list(sig.parameters) == ["x", "y", "calculate_r2"]
    assert sig.parameters["calculate_r2"].default is Ellipsis
    assert sig.parameters["x"].default is inspect.Parameter.empty
    assert str(inspect.signature(zembra.max_range_loop)) == "(s, allow_equal=Ellipsis)"
    assert zembra.sum_as_string.__doc__.strip()
    assert zembra.sum_as_string.__text_signature__ == "(a, b)"
    assert str(inspect.signature(zt.kinds_probe)) == "(a, b=Ellipsis, *, flag=Ellipsis, need)"


def test_kinds_and_missing_exception():
    assert zt.kinds_probe((1, "a"), [1, 2], need=2) == (1, "a", [1, 2], False, 2.0)
    assert zt.kinds_probe((1, "a"), None, flag=True, need=2)[3] is True
    with pytest.raises(ValueError, match="^expected tuple of length 2, but got tuple of length 1$"):
        zt.kinds_probe((1,), need=1)
    with pytest.raises(OverflowError):
        zt.kinds_probe((1, "a"), [2**31], need=1)
    with pytest.raises(SystemError, match="attempted to fetch exception but none was set"):
        zt.raise_nothing()
    with pytest.raises(TypeError):
        zt.raise_nothing(1)


def test_brotli_decoder_is_exported():
    lib = ctypes.CDLL(zembra.__file__)
    assert lib.BrotliDecoderVersion() > 0
    assert hasattr(lib, "BrotliDecoderDecompressStream")


def test_numpy_is_loaded_on_first_use_not_at_import():
    r = _run("import sys, zembra\nzembra.max_range_loop([1.0, 2.0])\nprint('numpy' in sys.modules)")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "False"


def test_version_is_the_one_of_pyproject():
    import tomllib

    with open(pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml", "rb") as f:
        assert zembra.__version__ == tomllib.load(f)["project"]["version"]
