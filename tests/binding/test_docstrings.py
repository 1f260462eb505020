"""Every function, class and public method documents itself: the docstring's form, its 错误 section, and its
example run as a doctest with the outputs compared as printed."""
import builtins
import doctest
import inspect
import re

import numpy as np
import pytest

import zembra


def _documented():
    """(name, object) of every module name and every public method of the module's classes."""
    for name in zembra.__all__:
        obj = getattr(zembra, name)
        yield name, obj
        if isinstance(obj, type):
            for attr, value in vars(obj).items():
                if not attr.startswith("_") and callable(value):
                    yield f"{name}.{attr}", getattr(obj, attr)


DOCUMENTED = dict(_documented())
CHECKED = list(DOCUMENTED)


def _parameters(obj):
    params = list(inspect.signature(obj).parameters.values())
    return params[1:] if params and params[0].name == "self" else params


@pytest.mark.parametrize("name", CHECKED)
def test_docstring_form(name):
    obj = DOCUMENTED[name]
    # The first line of the raw docstring is the signature, optional parameters shown as `=...`, then
    # "--" and a blank line; CPython splits it into __text_signature__ and __doc__.
    assert obj.__text_signature__ is not None, "no signature line"
    for p in _parameters(obj):
        assert p.default is inspect.Parameter.empty or p.default is Ellipsis, p.name
    doc = obj.__doc__ or ""
    first = doc.split("\n", 1)[0]
    assert re.search(r"[\u4e00-\u9fff]", first), "the description opens with a Chinese sentence"
    for p in _parameters(obj):
        assert re.search(rf"(?<![\w.]){re.escape(p.name)}(?!\w)", doc), f"parameter {p.name} is not described"
    assert "返回" in doc, "the result is not described"
    assert ">>>" in doc, "no example"


def _errors_section(doc):
    """The lines of the docstring's "错误:" section (up to the next blank line), or None."""
    lines = doc.split("\n")
    if "错误:" not in lines:
        return None
    body = []
    for line in lines[lines.index("错误:") + 1:]:
        if not line.strip():
            break
        body.append(line)
    return body


_EXCEPTION = re.compile(r"(?<![\w.])([A-Z]\w*(?:Error|Interrupt))(?!\w)")


@pytest.mark.parametrize("name", CHECKED)
def test_docstring_errors(name):
    # Every docstring says what the call raises: a "错误:" section naming the exception classes (each a
    # builtin one), or saying that it raises nothing ("不报错").
    section = _errors_section(DOCUMENTED[name].__doc__ or "")
    assert section, "no 错误 section"
    assert all(line.startswith("  ") for line in section), "the section's lines are indented by two spaces"
    text = "\n".join(section)
    named = _EXCEPTION.findall(text)
    for cls in named:
        assert isinstance(getattr(builtins, cls, None), type) and issubclass(getattr(builtins, cls), BaseException), cls
    assert named or "不报错" in text, "the section names no exception and does not say the call raises none"


def _globals():
    names = {n: getattr(zembra, n) for n in zembra.__all__}
    return {"np": np, "zembra": zembra, **names}


@pytest.mark.parametrize("name", CHECKED)
def test_docstring_example_runs(name, tmp_path, monkeypatch):
    # Examples that write files write them in the current folder: a fresh temporary one here.
    monkeypatch.chdir(tmp_path)
    test = doctest.DocTestParser().get_doctest(DOCUMENTED[name].__doc__, _globals(), name, None, 0)
    assert test.examples, "no example"
    # The plain comparison: what an example shows is what it prints, digit for digit.
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS)
    report = []
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)
