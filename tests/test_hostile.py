"""Hostile callers: Python code that runs in the middle of an operation and
changes what the operation was relying on.

Code runs where a C implementation may forget that it can: a comparison of
dict keys whose hashes collide (a non-str key planted in an instance or class
dict runs its ``__eq__`` during an ordinary attribute lookup), a value's
``__repr__``/``__eq__``/``__hash__``/``__bool__``/``__index__``, a function
body that replaces its own ``__defaults__``, a ``__bases__`` assignment that
drops a class's MRO.  Every case here is legal Python; the classes written in
Python (``benchmarks/pure``) give the reference result, and the debug and
sanitizer builds of the suite catch any memory error on the way.
"""

import gc
import logging
import pathlib
import sys

import pytest

from pelmont.datastructures import configuration, dotbag, ephemra, factory, hoverly, logic, ramulet, rankmap

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "benchmarks"))
from pure import configuration as pure_configuration  # noqa: E402
from pure import dotbag as pure_dotbag  # noqa: E402
from pure import ephemra as pure_ephemra  # noqa: E402
from pure import factory as pure_factory  # noqa: E402
from pure import hoverly as pure_hoverly  # noqa: E402
from pure import logic as pure_logic  # noqa: E402
from pure import ramulet as pure_ramulet  # noqa: E402
from pure import rankmap as pure_rankmap  # noqa: E402

OURS = {
    "dotbag": dotbag, "configuration": configuration, "rankmap": rankmap, "ramulet": ramulet,
    "logic": logic, "ephemra": ephemra, "factory": factory, "hoverly": hoverly,
}
PURE = {
    "dotbag": pure_dotbag, "configuration": pure_configuration, "rankmap": pure_rankmap,
    "ramulet": pure_ramulet, "logic": pure_logic, "ephemra": pure_ephemra, "factory": pure_factory,
    "hoverly": pure_hoverly,
}


def both(module):
    """The module and its twin written in Python, as parameters."""
    return pytest.mark.parametrize("mod", [OURS[module], PURE[module]], ids=["ours", "python"])


def class_dict(cls):
    """The real dict behind cls.__dict__, which the collector hands to anyone."""
    return next(d for d in gc.get_referents(cls) if type(d) is dict and d.keys() == cls.__dict__.keys())


class Collide:
    """A key with the hash of `name` whose first comparison once armed runs `action`."""

    def __init__(self, name, action):
        self.name, self.action, self.armed = name, action, False

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            self.action()
            gc.collect()
        return False


def fresh(text):
    """A new str object (not a constant kept alive by a code object)."""
    return "".join(list(text))


def touch(cls):
    """Make the interpreter forget what it looked up in cls (a new version tag)."""
    cls._touched = None
    del cls._touched


def plant(d, name, action):
    """Put a colliding key into the dict `d`, ahead of the keys already there,
    so that a lookup of `name` meets it first (inserting compares it, unarmed)."""
    key = Collide(name, action)
    saved = dict(d)
    d.clear()
    d[key] = None
    d.update(saved)
    key.armed = True
    return key


def outcome(call):
    """What a call gives: ('ok', result) or ('raised', type, message)."""
    try:
        return ("ok", call())
    except Exception as e:  # noqa: BLE001 - the outcome is what is compared
        return ("raised", type(e), str(e))


def same_outcome(call_ours, call_pure):
    ours, pure = outcome(call_ours), outcome(call_pure)
    assert ours == pure
    return ours


# ---- defaults replaced while the call runs --------------------------------------------------


@both("rankmap")
def test_defaults_replaced_by_the_body_stay_those_of_the_call(mod):
    fromkeys = mod.Rankmap.__dict__["fromkeys"].__func__

    class R(mod.Rankmap):
        def __init__(self, *a, **k):
            fromkeys.__defaults__ = None
            gc.collect()
            super().__init__(*a, **k)

    fromkeys.__defaults__ = ([1, 2, 3],)
    try:
        assert R.fromkeys(["a"])._data == {"a": [1, 2, 3]}
    finally:
        fromkeys.__defaults__ = (None,)


@both("ramulet")
def test_defaults_freed_by_a_truth_test_stay_those_of_the_call(mod):
    init = mod.Ramulet.__init__

    class Name:
        pass

    class Children:
        def __bool__(self):
            init.__defaults__ = None
            gc.collect()
            return False

    init.__defaults__ = (Name(), Children())
    try:
        node = mod.Ramulet()
    finally:
        init.__defaults__ = (None,)
    assert type(node.name) is Name and node.children == []


@both("configuration")
def test_keyword_defaults_replaced_meanwhile_stay_those_of_the_call(mod, caplog, monkeypatch):
    expand = mod.Configuration.__dict__["_expand_cfg_value"].__func__

    class Cfg(mod.Configuration):
        @classmethod
        def _missing_env_vars(cls, value):
            expand.__kwdefaults__ = None
            gc.collect()
            return ["NOT_SET_ANYWHERE"]

    monkeypatch.delenv("NOT_SET_ANYWHERE", raising=False)
    expand.__kwdefaults__ = {"section": fresh("secsecsec"), "key": fresh("keyyy")}
    try:
        with caplog.at_level(logging.WARNING):
            assert Cfg._expand_cfg_value("a$NOT_SET_ANYWHERE") == "a"
    finally:
        expand.__kwdefaults__ = None
    assert "[secsecsec] keyyy" in caplog.records[-1].getMessage()


def test_keyword_defaults_dict_freed_during_its_own_lookup():
    expand = configuration.Configuration.__dict__["_expand_cfg_value"].__func__

    def drop():
        expand.__kwdefaults__ = None

    kwdefaults = {"section": fresh("sec"), "key": fresh("key")}
    plant(kwdefaults, "section", drop)
    expand.__kwdefaults__ = kwdefaults
    del kwdefaults  # the function holds it alone
    # As a Python function's call does, each keyword-only parameter reads
    # __kwdefaults__ afresh: the lookup of `section` finishes in the dict it
    # started with, and `key` then finds none.
    try:
        with pytest.raises(TypeError, match="needs keyword-only argument key"):
            configuration.Configuration._expand_cfg_value("plain")
    finally:
        expand.__kwdefaults__ = None


# ---- the MRO changed during super() -------------------------------------------------------------


@both("dotbag")
def test_super_walks_the_mro_it_started_with(mod):
    class Other(mod.Dotbag):
        pass

    class M(mod.Dotbag):
        pass

    class Y(mod.NestedDotbag, M):
        pass

    y = Y(a=1)

    def rebase():
        M.__bases__ = (Other,)

    plant(class_dict(M), "__getitem__", rebase)
    touch(M)
    assert y["a"] == 1
    assert Other in Y.__mro__
    assert y["a"] == 1


# ---- rankmap ----------------------------------------------------------------------------------


@both("rankmap")
def test_repr_reads_the_pairs_as_they_are_changed_by_a_value(mod):
    class V:
        def __repr__(self):
            for o in gc.get_objects():
                if type(o) is list and len(o) == 2 and o[1] == ("b", 2):
                    o[1] = "changed"
                    o.append(o)
            return "V"

    r = mod.Rankmap()
    r["a"] = V()
    r["b"] = 2
    assert repr(r) == "Rankmap([('a', V), 'changed', [...]])"


@pytest.mark.parametrize("name", ["_order", "_data"])
def test_values_when_a_lookup_deletes_getitem(name):
    results = []
    for mod in (rankmap, pure_rankmap):
        saved = mod.Rankmap.__dict__["__getitem__"]

        def drop(cls=mod.Rankmap):
            del cls.__getitem__

        r = mod.Rankmap([("a", 1), ("b", 2)])
        plant(vars(r), name, drop)
        try:
            results.append(outcome(r.values))
        finally:
            mod.Rankmap.__getitem__ = saved
    assert results[0][:2] == results[1][:2] == ("raised", KeyError)


@pytest.mark.parametrize("name", ["_order", "_data"])
def test_move_when_a_class_lookup_shrinks_the_order(name):
    def run(mod):
        class R(mod.Rankmap):
            pass

        r = R([("a", 1), ("b", 2), ("c", 3), ("d", 4)])
        plant(class_dict(R), name, lambda: r._order.clear())
        touch(R)
        return outcome(lambda: r.move("d", 0)), r._order

    assert run(rankmap) == run(pure_rankmap)


def test_a_failing_undo_propagates_with_the_failure_as_context():
    class Key:
        calls = 0

        def __hash__(self):
            Key.calls += 1
            if Key.calls == 2:  # the undo: del data[key]
                raise KeyboardInterrupt
            return 1

    r = rankmap.Rankmap()
    with pytest.raises(KeyboardInterrupt) as info:
        r.insert(Key(), 1, "not a position")
    assert type(info.value.__context__) is TypeError


def test_update_stores_through_a_setitem_installed_meanwhile():
    def run(mod):
        seen = []

        class R(mod.Rankmap):
            pass

        def install():
            def __setitem__(self, key, value):
                seen.append(key)
                mod.Rankmap.__setitem__(self, key, value)

            R.__setitem__ = __setitem__

        r = R()
        plant(vars(r), "_data", install)
        r.update([("a", 1), ("b", 2), ("c", 3), ("d", 4)])
        return seen, r.items()

    assert run(rankmap) == run(pure_rankmap) == (["b", "c", "d"], [("a", 1), ("b", 2), ("c", 3), ("d", 4)])


# ---- generators and failed writes -------------------------------------------------------------


def test_clearing_the_frame_of_an_unstarted_generator_closes_it():
    class O:
        pass

    keep = O()
    for gen in (iter(ephemra.Ephemra([keep])), iter(pure_ephemra.Ephemra([keep]))):
        gen.gi_frame.clear()
        assert gen.gi_frame is None
        assert list(gen) == []


@both("ephemra")
def test_a_failed_insert_leaves_nothing_that_reports_later(mod, recwarn):
    class O:
        pass

    hooked = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = hooked.append
    try:
        e = mod.Ephemra()
        o = O()
        with pytest.raises(TypeError) as failure:  # its traceback keeps the call's frames
            e.insert(1.5, o)
        del o
        gc.collect()
        del failure
        gc.collect()
    finally:
        sys.unraisablehook = old_hook
    assert hooked == []
