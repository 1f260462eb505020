"""Every function, class and public method documents itself: the docstring's form, and its example run
as a doctest with the outputs compared."""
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


_NUMBER = re.compile(r"[-+]?(?:\d+\.\d*(?:[eE][-+]?\d+)?|\.\d+(?:[eE][-+]?\d+)?|\d+[eE][-+]?\d+|\d+)")


class NumbersToSixDigits(doctest.OutputChecker):
    """The usual comparison; failing that, the same text with every number equal to ~6 significant
    digits (how many digits numpy or repr prints, and the padding it aligns them with, is not what an
    example shows)."""

    def check_output(self, want, got, optionflags):
        if super().check_output(want, got, optionflags):
            return True
        want_numbers, got_numbers = _NUMBER.findall(want), _NUMBER.findall(got)
        if len(want_numbers) != len(got_numbers):
            return False

        def skeleton(text):
            return re.sub(r"\s+", "", _NUMBER.sub("0", text)) + "\n"

        if not super().check_output(skeleton(want), skeleton(got), optionflags):
            return False
        return all(np.isclose(float(w), float(g), rtol=1e-6, atol=1e-9) for w, g in zip(want_numbers, got_numbers))


def _globals():
    names = {n: getattr(zembra, n) for n in zembra.__all__}
    return {"np": np, "zembra": zembra, **names}


@pytest.mark.parametrize("name", CHECKED)
def test_docstring_example_runs(name, tmp_path, monkeypatch):
    # Examples that write files write them in the current folder: a fresh temporary one here.
    monkeypatch.chdir(tmp_path)
    test = doctest.DocTestParser().get_doctest(DOCUMENTED[name].__doc__, _globals(), name, None, 0)
    assert test.examples, "no example"
    runner = doctest.DocTestRunner(checker=NumbersToSixDigits(),
                                   optionflags=doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS)
    report = []
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)
