"""The shared class helper, through the test classes of the test-only extension."""
import gc
import inspect
import sys

import pytest

import _zembra_testing as t


@pytest.fixture
def Counter():
    return t.counter_type_object()


def test_type_object_is_created_once_and_kept(Counter):
    assert t.counter_type_object() is Counter
    assert Counter.__module__ == "zembra"
    assert Counter.__name__ == "Counter"
    assert Counter.__doc__ == "测试计数器"


def test_constructor_goes_through_the_argument_layer(Counter):
    assert Counter().value == 0
    assert Counter(5).value == 5
    assert Counter(start=7).history == [7]
    with pytest.raises(TypeError, match=r"^Counter\.__new__\(\) takes from 0 to 1 positional arguments but 2 were given$"):
        Counter(1, 2)
    with pytest.raises(TypeError, match=r"^Counter\.__new__\(\) got an unexpected keyword argument 'x'$"):
        Counter(x=1)
    with pytest.raises(TypeError, match=r"^argument 'start': "):
        Counter("a")
    with pytest.raises(TypeError, match=r"^argument 'start': "):
        Counter(None)
    with pytest.raises(OverflowError):
        Counter(1 << 70)


def test_methods_properties_and_repr(Counter):
    c = Counter(5)
    assert c.add(3) is None
    assert (c.value, c.history, c.total()) == (8, [5, 8], 13)
    assert repr(c) == "Counter(value=8)"
    # every read builds a fresh list
    h1, h2 = c.history, c.history
    assert h1 == h2 and h1 is not h2
    h1.append(99)
    assert c.history == [5, 8]
    with pytest.raises(TypeError, match=r"^Counter\.add\(\) missing 1 required positional argument: 'k'$"):
        c.add()
    with pytest.raises(TypeError, match=r"^Counter\.total\(\) takes no arguments \(1 given\)$"):
        c.total(1)
    assert str(inspect.signature(Counter.add)) == "(self, /, k)"
    assert Counter.add.__doc__ == "加上 k。"
    assert Counter.total.__text_signature__ == "($self)"
    assert type(c).value.__doc__ == "当前值"


def test_properties_are_read_only_and_instances_closed(Counter):
    c = Counter(1)
    with pytest.raises(AttributeError):
        c.value = 3
    with pytest.raises(AttributeError):
        del c.value
    with pytest.raises(AttributeError):
        c.other = 1
    with pytest.raises(TypeError):
        Counter.value = 3  # the type is immutable
    assert c.value == 1


def test_method_on_a_foreign_object_is_refused(Counter):
    frozen = t.make_frozen([1.0])
    with pytest.raises(TypeError):
        Counter.add(frozen, 1)
    with pytest.raises(TypeError, match=r"^argument 'c': 'Frozen' object cannot be converted to 'Counter'$"):
        t.counter_value(frozen)
    assert t.counter_value(Counter(4)) == 4


def test_borrow_conflicts_raise_and_flags_are_given_back(Counter):
    c = Counter(1)
    with pytest.raises(RuntimeError, match=r"^Already mutably borrowed$"):
        c.add_then(1, lambda: c.value)           # property (shared) under exclusive
    with pytest.raises(RuntimeError, match=r"^Already mutably borrowed$"):
        c.add_then(1, lambda: repr(c))
    with pytest.raises(RuntimeError, match=r"^Already borrowed$"):
        c.peek_then(lambda: c.add(1))            # exclusive under shared
    with pytest.raises(RuntimeError, match=r"^Already borrowed$"):
        c.add_then(1, lambda: c.add(1))          # exclusive under exclusive
    # shared under shared is fine, and every borrow was released on the error paths
    assert c.peek_then(lambda: c.peek_then(lambda: c.total())) == 1
    c.add(10)
    assert c.value == 14  # three add_then calls added 1 each before their callbacks failed
    # an argument error after the exclusive borrow was taken releases it too
    with pytest.raises(TypeError):
        c.add("x")
    c.add(1)
    assert c.value == 15


def test_class_without_constructor():
    f = t.make_frozen([1.0, 2.5])
    F = type(f)
    assert F.__doc__ == "冻结的测试结果"
    assert (f.values, f.count) == ([1.0, 2.5], 2)
    with pytest.raises(TypeError, match=r"^No constructor defined$"):
        F()
    with pytest.raises(TypeError, match=r"^No constructor defined$"):
        F([1.0])
    with pytest.raises(AttributeError):
        f.values = []
    assert "Frozen" not in dir(t) and "Counter" not in dir(t)


def test_instances_release_their_record():
    F = type(t.make_frozen([]))
    before = sys.getrefcount(F)
    objs = [t.make_frozen([float(i)] * 100) for i in range(200)]
    assert sys.getrefcount(F) == before + 200
    del objs
    gc.collect()
    assert sys.getrefcount(F) == before


@pytest.mark.parametrize("name, sig, doc_start", [
    ("PriceTree", "()", "价格树"),
    ("RedoR4LegacyStyleData", "(style_data_path)", "旧流程的风格数据"),
])
def test_module_classes_show_their_constructor_signature(name, sig, doc_start):
    import zembra
    cls = getattr(zembra, name)
    assert str(inspect.signature(cls)) == sig
    if doc_start is None:
        assert cls.__doc__ is None
    else:
        assert cls.__doc__.startswith(doc_start) and "--" not in cls.__doc__


def test_counter_signature_and_doc(Counter):
    assert str(inspect.signature(Counter)) == "(start=Ellipsis)"
    assert Counter.__doc__ == "测试计数器"
