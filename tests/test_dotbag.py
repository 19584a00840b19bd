"""Dotbag: a dict whose keys are also attributes."""

import copy
import gc
import pickle
import weakref

import pytest

import pelmont.datastructures.dotbag as dotbag
from pelmont.datastructures.dotbag import Dotbag


def test_class_shape():
    assert Dotbag.__bases__ == (dict,) and type(Dotbag) is type
    assert (Dotbag.__module__, Dotbag.__qualname__) == ("pelmont.datastructures.dotbag", "Dotbag")
    assert Dotbag.__doc__
    own = [k for k in vars(Dotbag) if k not in ("__dict__", "__weakref__")]
    assert own == ["__module__", "__doc__", "__init__", "__repr__"]
    assert Dotbag.__hash__ is None


def test_keys_are_attributes():
    d = Dotbag({"first": "x"})
    assert d.__dict__ is d and vars(d) is d
    assert d.first == "x"
    d.last = "y"
    assert d["last"] == "y"
    del d.first
    assert "first" not in d
    with pytest.raises(AttributeError, match="^'Dotbag' object has no attribute 'missing'$"):
        d.missing
    with pytest.raises(AttributeError):
        del d.missing
    setattr(d, "a-b", 1)
    assert d["a-b"] == 1 and getattr(Dotbag({"a-b": 2}), "a-b") == 2


def test_keys_hide_methods_of_the_same_name():
    d = Dotbag(keys=1)
    assert d.keys == 1
    with pytest.raises(TypeError):
        d.keys()
    assert list(dict.keys(d)) == ["keys"]


def test_attribute_writes_bypass_a_subclass_setitem():
    seen = []

    class Logged(Dotbag):
        def __setitem__(self, key, value):
            seen.append(key)
            super().__setitem__(key, value)

    d = Logged()
    d.x = 1
    d["y"] = 2
    assert seen == ["y"] and d == {"x": 1, "y": 2}


@pytest.mark.parametrize(
    "value, text",
    [
        (Dotbag(), "Dotbag({})"),
        (Dotbag(a=1), "Dotbag({'a': 1})"),
        (Dotbag([("a", Dotbag(b=1))]), "Dotbag({'a': Dotbag({'b': 1})})"),
    ],
)
def test_repr(value, text):
    assert repr(value) == text


def test_repr_of_a_subclass_and_a_self_reference():
    class Named(Dotbag):
        pass

    assert repr(Named(x=Named())) == "Named({'x': Named({})})"
    d = Dotbag()
    d["self"] = d
    assert repr(d) == "Dotbag({'self': Dotbag({...})})"


def test_repr_reads_the_module_global_at_call_time(monkeypatch):
    d = Dotbag(a=1)
    monkeypatch.setattr(dotbag, "Dotbag", dict)  # super(dict, d).__repr__ is object's
    assert repr(d).startswith("Dotbag(<pelmont.datastructures.dotbag.Dotbag object at ")
    monkeypatch.delattr(dotbag, "Dotbag")
    with pytest.raises(NameError, match="^name 'Dotbag' is not defined$"):
        repr(d)


def test_construction_accepts_what_dict_accepts():
    assert Dotbag([("a", 1)], b=2) == {"a": 1, "b": 2}
    assert Dotbag(args=2, kwargs=3) == {"args": 2, "kwargs": 3}
    with pytest.raises(TypeError, match="^dict expected at most 1 argument, got 2$"):
        Dotbag(1, 2)
    with pytest.raises(TypeError, match="^__init__\\(\\) got multiple values for keyword argument 'self'$"):
        Dotbag(self=1)
    with pytest.raises(TypeError, match=r"^__repr__\(\) takes exactly 1 positional argument \(0 given\)$"):
        Dotbag.__repr__()


def test_init_again_adds_and_keeps_attributes():
    d = Dotbag(a=1)
    d.__init__(b=2)
    assert d == {"a": 1, "b": 2} and d.__dict__ is d


def test_inherited_dict_operations():
    d = Dotbag(a=1)
    assert type(d.copy()) is dict and type(d | {}) is dict
    f = Dotbag.fromkeys("ab")
    assert type(f) is Dotbag and f.__dict__ is f and f.a is None
    d |= {"b": 2}
    assert type(d) is Dotbag and d.b == 2


@pytest.mark.interpreter_caches
def test_copies_and_pickles_have_a_separate_attribute_dict():
    d = Dotbag(a=1)
    for other in (copy.copy(d), pickle.loads(pickle.dumps(d))):
        assert type(other) is Dotbag and other == d
        assert other.__dict__ is not other and other.__dict__ == {"a": 1}
        other.z = 1
        assert "z" not in other


def test_new_without_init_has_its_own_attribute_dict():
    d = Dotbag.__new__(Dotbag)
    assert d == {} and d.__dict__ == {} and d.__dict__ is not d
    d.x = 1
    assert "x" not in d


def test_self_referencing_instances_are_collected():
    d = Dotbag(a=1)
    ref = weakref.ref(d)
    del d
    gc.collect()
    assert ref() is None
