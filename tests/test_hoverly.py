"""hoverly: read-only class-level properties."""

import inspect

import pytest

import pelmont.datastructures.hoverly as hoverly_module
from pelmont.datastructures.hoverly import HoverlyDescriptor, hoverly
from conftest import tb_names

GET_ENTRY = "pelmont.datastructures.hoverly.HoverlyDescriptor.__get__"


def test_module_and_class_shape():
    assert hoverly is HoverlyDescriptor
    assert hoverly_module.__doc__ is None and hoverly_module.__test__ == {}
    names = list(vars(hoverly_module))
    assert names[names.index("__builtins__") + 1 :] == ["HoverlyDescriptor", "hoverly", "__test__"]
    assert HoverlyDescriptor.__bases__ == (object,) and type(HoverlyDescriptor) is type
    assert HoverlyDescriptor.__module__ == "pelmont.datastructures.hoverly" and HoverlyDescriptor.__doc__
    own = [k for k in vars(HoverlyDescriptor) if k not in ("__dict__", "__weakref__")]
    assert own == ["__module__", "__doc__", "__init__", "__get__"]
    assert HoverlyDescriptor.__init__.__doc__ is None and HoverlyDescriptor.__get__.__doc__ is None
    assert str(inspect.signature(HoverlyDescriptor.__get__)) == "(self, obj, owner)"
    assert not hasattr(HoverlyDescriptor, "__set__") and not hasattr(HoverlyDescriptor, "__delete__")


def make_classes():
    calls = []

    class C:
        @hoverly
        def p(cls):
            calls.append(cls)
            return cls.__name__

    class D(C):
        pass

    return C, D, calls


def test_reads_call_the_function_with_the_class_every_time():
    C, D, calls = make_classes()
    assert (C.p, C().p, D.p, D().p, C.p) == ("C", "C", "D", "D", "C")
    assert calls == [C, C, D, D, C]
    descriptor = C.__dict__["p"]
    assert type(descriptor) is HoverlyDescriptor and descriptor.func.__name__ == "p"
    assert descriptor.__get__(None, C) == "C" and descriptor.__get__(object(), C) == "C"
    assert HoverlyDescriptor.__get__(obj=D(), owner=C, self=descriptor) == "C"


def test_func_is_read_at_every_access():
    C, _, _ = make_classes()
    C.__dict__["p"].func = lambda cls: 42
    assert C.p == 42 and C().p == 42


def test_non_data_descriptor():
    C, _, calls = make_classes()
    c, other = C(), C()
    c.p = 5
    assert c.p == 5 and other.p == "C" and C.p == "C" and len(calls) == 2
    C.p = 6
    assert C.p == 6 and other.p == 6 and "p" in vars(C) and C.__dict__["p"] == 6


@pytest.mark.parametrize(
    "func, exc, message",
    [
        (5, TypeError, "'int' object is not callable"),
        (lambda cls: {}["missing"], KeyError, "missing"),
    ],
)
def test_failures_propagate_from_the_read(func, exc, message):
    class C:
        p = HoverlyDescriptor(func)

    for owner in (C, C()):
        with pytest.raises(exc) as info:
            owner.p
        assert info.value.args == (message,) and GET_ENTRY in tb_names(info.value)


def test_direct_get_needs_three_arguments():
    descriptor = hoverly(type)
    with pytest.raises(TypeError, match=r"^__get__\(\) takes exactly 3 positional arguments \(2 given\)$"):
        descriptor.__get__(None)
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 2 positional arguments \(1 given\)$"):
        HoverlyDescriptor()
