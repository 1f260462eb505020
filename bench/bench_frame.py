"""Per-call cost of the argument layer."""
import operator

import zembra


def _py_add(a, b):
    return str(a + b)


def cases():
    f = zembra.sum_as_string
    add = operator.add
    yield ("sum_as_string(1, 2)", lambda: f(1, 2), "operator.add(1, 2)", lambda: add(1, 2))
    yield ("sum_as_string(1, 2)", lambda: f(1, 2), "python def str(a + b)", lambda: _py_add(1, 2))
    yield ("sum_as_string(a=1, b=2)", lambda: f(a=1, b=2), "operator.add(1, 2)", lambda: add(1, 2))
