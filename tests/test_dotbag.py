"""Dotbag: a dict whose keys are also attributes."""

import gc
import weakref

import pytest

import pelmont.datastructures.dotbag as dotbag
from pelmont.datastructures.dotbag import Dotbag


def test_class_shape():
    assert Dotbag.__bases__ == (dict,) and type(Dotbag) is type
    assert (Dotbag.__module__, Dotbag.__qualname__) == ("pelmont.datastructures.dotbag", "Dotbag")
    assert Dotbag.__doc__
    own = [k for k in vars(Dotbag) if k not in ("__dict__", "__weakref__")]
    assert own == ["__module__", "__doc__", "__init__", "__repr__", "__reduce__", "__setstate__"]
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


# ---- NestedDotbag ---------------------------------------------------------------------

import abc
from collections.abc import Mapping, MutableMapping

from pelmont.datastructures.dotbag import NestedDotbag as N


def test_nested_class_shape():
    assert type(N) is abc.ABCMeta and N.__doc__ is None
    assert [c.__name__ for c in N.__mro__] == [
        "NestedDotbag", "Dotbag", "dict", "MutableMapping", "Mapping", "Collection", "Sized", "Iterable",
        "Container", "object",
    ]
    own = [k for k in vars(N) if not k.startswith("_abc") and k not in ("__doc__", "__abstractmethods__")]
    assert own == [
        "__module__", "__init__", "__getitem__", "__setitem__", "__contains__", "__delitem__", "get", "pop",
        "setdefault", "update",
    ]
    assert (N.get, N.pop, N.setdefault) == (MutableMapping.get, MutableMapping.pop, MutableMapping.setdefault)


def test_dotted_paths_read_write_test_delete():
    n = N()
    n["a.b.c"] = 1
    assert repr(n) == "NestedDotbag({'a': NestedDotbag({'b': NestedDotbag({'c': 1})})})"
    assert n["a.b.c"] == 1 and n.a.b.c == 1
    assert ("a.b.c" in n, "a.x" in n, "x.y" in n) == (True, False, False)
    assert n.get("a.x") is None and n.get("x.y", 0) == 0
    assert n.pop("a.b.c") == 1 and n == {"a": {"b": {}}}
    n["a.b.d"] = 2
    del n["a.b.d"]
    assert n == {"a": {"b": {}}}
    with pytest.raises(KeyError, match="'x'"):
        n["a.x.y"]
    with pytest.raises(KeyError, match="'x'"):
        del n["x.y"]


@pytest.mark.parametrize(
    "args, kwargs",
    [(({"a.b": 1},), {}), (({"a": {"b": 1}},), {}), ((), {"a": {"b": 1}}), (([("a", {"b": 1})],), {})],
)
def test_mappings_become_levels(args, kwargs):
    n = N(*args, **kwargs)
    assert n == {"a": {"b": 1}} and type(n["a"]) is N


def test_update_merges_level_by_level():
    n = N({"a": {"b": 1}}, a={"c": 2})
    assert n == {"a": {"b": 1, "c": 2}}
    n.update({"a": {"e": {"x": 1}}}, a={"d": 3})
    assert n == {"a": {"b": 1, "c": 2, "e": {"x": 1}, "d": 3}}
    n.update([("a", 5)])  # a plain value replaces a level
    assert n == {"a": 5}


def test_write_through_a_value_is_refused():
    n = N(a=5)
    with pytest.raises(KeyError) as info:
        n["a.b"] = 1
    assert info.value.args == ('target key "a" is a value, cannot update value against another NestedDotbag',)
    assert n == {"a": 5}
    with pytest.raises(AttributeError, match="^'int' object has no attribute 'update'$"):
        n.update({"a": {"b": 1}})


def test_plain_dict_level_and_other_values():
    n = N()
    n.a = {"b": {"c": 1}}  # attribute writes store as a plain dict
    assert n["a.b"] == {"c": 1}
    with pytest.raises(KeyError, match="'b.c'"):
        n["a.b.c"]
    with pytest.raises(KeyError, match="cannot update value against another NestedDotbag"):
        n["a.x"] = 1
    n = N(a="hello")
    assert "a.ell" in n
    with pytest.raises(TypeError, match="not subscriptable"):
        N(a=1)["a.b"]
    with pytest.raises(TypeError, match="does not support item deletion"):
        del N(a=1)["a.b"]


def test_keys_that_are_not_paths_and_edge_splits():
    n = N()
    n[("a.b",)] = 1
    n[1] = 2
    assert n == {("a.b",): 1, 1: 2}
    n["a."] = 1
    n[".z"] = 2
    assert n["a"] == {"": 1} and n[""] == {"z": 2}
    setattr(n, "p.q", 1)
    assert dict.__getitem__(n, "p.q") == 1
    with pytest.raises(KeyError, match="'p'"):
        n["p.q"]


def test_str_subclass_keys_go_through_their_own_methods():
    class Key(str):
        def split(self, sep, maxsplit):
            return ["x", "y"]

    n = N()
    n[Key("a.b")] = 1
    assert n == {"x": {"y": 1}}

    class Odd(str):
        def split(self, sep, maxsplit):
            return ["only"]

    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 2, got 1\)$"):
        n[Odd("a.b")]


def test_update_errors():
    with pytest.raises(TypeError, match="^expected at most 1 arguments, got 2$"):
        N().update(1, 2)
    with pytest.raises(TypeError, match="^cannot convert dictionary update sequence element #0 to a sequence$"):
        N().update([("a", 1, 2)])
    with pytest.raises(TypeError, match="^object of type 'int' has no len\\(\\)$"):
        N().update([5])
    with pytest.raises(AttributeError, match="index"):
        N().update(iter([("a", 1, 2)]))
    assert N().update(["ab"]) is None and N(["ab"]) == {"a": "b"}
    n = N()
    with pytest.raises(TypeError):
        n.update([("a", 1), ("b", 1, 2)])
    assert n == {"a": 1}  # items before the failure stay applied


def test_fromkeys_and_inherited_operations():
    f = N.fromkeys(["a.b"])
    assert repr(f) == "NestedDotbag({'a': NestedDotbag({'b': None})})"
    n = N({"a": {"b": 1}})
    assert type(n.copy()) is dict and n.copy()["a"] is n["a"]
    assert list(n) == ["a"] and len(n) == 1


def test_hooks_go_through_the_subclass():
    calls = []

    class Hooked(N):
        def __init__(self, *args, **kwargs):
            calls.append("init")
            super().__init__(*args, **kwargs)

        def __setitem__(self, key, value):
            calls.append(("set", key))
            super().__setitem__(key, value)

    h = Hooked()
    calls.clear()
    h["a.b"] = 1
    # a throwaway level is built even though setdefault then creates it through __setitem__
    assert calls == [("set", "a.b"), "init", ("set", "a"), ("set", "b")]
    calls.clear()
    h["a.c"] = 2  # the level exists: still one throwaway instance
    assert calls == [("set", "a.c"), "init", ("set", "c")]
    calls.clear()
    h.update({"a": {"d": 3}}, e=4)
    assert calls == ["init", ("set", "d"), ("set", "e")]
    assert type(h["a"]) is Hooked


def test_super_follows_the_instance_mro():
    seen = []

    class Spy(dict):
        def __getitem__(self, key):
            seen.append(key)
            return super().__getitem__(key)

    class Mixed(N, Spy):
        pass

    m = Mixed(a={"b": 1})
    seen.clear()
    assert m["a.b"] == 1 and seen == ["a", "b"]


@pytest.mark.heavy
def test_deep_paths_end_in_an_exception():
    deep_key = ".".join(["a"] * 20_000)
    n = N()
    with pytest.raises(RecursionError):
        n[deep_key] = 1
    nested = {}
    cursor = nested
    for _ in range(100_000):
        cursor["a"] = cursor = {}
    with pytest.raises(RecursionError):
        N(nested)
    chain = level = N()
    for _ in range(5_000):
        nxt = N()
        dict.__setitem__(level, "a", nxt)
        level = nxt
    for op in (lambda: chain[deep_key], lambda: deep_key in chain, lambda: chain.__delitem__(deep_key)):
        with pytest.raises(RecursionError):
            op()


def test_update_reads_its_module_globals_at_call_time(monkeypatch):
    import types

    seen = []

    def chain(*iterables):
        seen.append(iterables)
        return iter(())

    n = N(a=1)
    monkeypatch.setattr(dotbag, "itertools", types.SimpleNamespace(chain=chain))
    n.update()
    assert len(seen) == 1 and seen[0][0] == ()
    monkeypatch.delattr(dotbag, "itertools")
    with pytest.raises(NameError, match="^name 'itertools' is not defined$"):
        n.update()
    monkeypatch.undo()

    class Nothing:
        pass

    monkeypatch.setattr(dotbag, "Mapping", Nothing)  # nothing is a mapping now
    n = N(a={"b": 1})
    assert type(dict.__getitem__(n, "a")) is dict  # stored as it is, not merged into a level
    with pytest.raises(AttributeError, match="'dict' object has no attribute 'index'"):
        N({"abc": 1})  # iterated as a sequence of pairs: "abc" is no pair, and a dict has no index()
