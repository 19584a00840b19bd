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

    def __init__(self, name, action, collect=True):
        self.name, self.action, self.armed, self.collect = name, action, False, collect

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            self.action()
            if self.collect:
                gc.collect()
        return False


class restoring:
    """Puts a class's dict back as it was, order included, on leaving."""

    def __init__(self, cls):
        self.cls, self.saved = cls, list(class_dict(cls).items())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        d = class_dict(self.cls)
        d.clear()
        d.update(self.saved)
        touch(self.cls)


def fresh(text):
    """A new str object (not a constant kept alive by a code object)."""
    return "".join(list(text))


def touch(cls):
    """Make the interpreter forget what it looked up in cls (a new version tag)."""
    cls._touched = None
    del cls._touched


def plant(d, name, action, collect=True):
    """Put a colliding key into the dict `d`, ahead of the keys already there,
    so that a lookup of `name` meets it first (inserting compares it, unarmed)."""
    key = Collide(name, action, collect)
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


def values_when_a_lookup_deletes_getitem(name):
    results = []
    for mod in (rankmap, pure_rankmap):

        def drop(cls=mod.Rankmap):
            del cls.__getitem__

        r = mod.Rankmap([("a", 1), ("b", 2)])
        plant(vars(r), name, drop)
        with restoring(mod.Rankmap):
            results.append(outcome(r.values))
    assert results[0][:2] == results[1][:2] == ("raised", KeyError)


@pytest.mark.subprocess
def test_values_when_a_lookup_deletes_getitem(run_child):
    # In a child: deleting a special method leaves the class with the
    # interpreter's generic slot for the rest of the process.
    here = pathlib.Path(__file__).resolve().parent
    run_child(
        f"""
        import sys
        sys.path[:0] = [{str(here)!r}]
        import test_hostile
        for name in ("_order", "_data"):
            test_hostile.values_when_a_lookup_deletes_getitem(name)
        """
    )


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


# ---- every public method, with code running inside its lookups ------------------------------
#
# Each operation runs on a subclass (made afresh, so no lookup is cached yet)
# of the class of each module and of its twin written in Python, while a key
# planted in the instance dict or in the subclass's dict collides with one of
# the names the class looks up.  At its first comparison the key runs one
# hostile action.  Both must give the same outcome and leave the same state.


class MixinBase:
    pass


class Mixin(MixinBase):
    pass


class OtherMixin:
    pass


class Obj:
    """An object that takes weak references, printed by name."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"Obj({self.name!r})"

    def __eq__(self, other):
        return isinstance(other, Obj) and other.name == self.name

    __hash__ = object.__hash__


OBJS = [Obj(n) for n in "abcde"]


def norm(x, depth=0):
    """A value made comparable across the two implementations."""
    if depth > 20:
        return "..."
    name = type(x).__name__
    mro = [c.__name__ for c in type(x).__mro__]
    if "Rankmap" in mro:
        return ("Rankmap", norm(list(x._data.items()), depth + 1), norm(list(x._order), depth + 1))
    if "Dotbag" in mro:
        return (name if name in ("Dotbag", "NestedDotbag", "Configuration") else "sub",
                [norm(item, depth + 1) for item in dict.items(x) if type(item[0]) is not Collide])
    if "Ephemra" in mro:
        return ("Ephemra", [r() for r in x.data])
    if "BaseLogic" in mro:
        return (mro[0] if mro[0] in ("And", "Or", "Not") else "sub", norm(x.expressions, depth + 1))
    if "Ramulet" in mro:
        return ("Ramulet", norm(vars(x), depth + 1))
    if type(x).__name__ == "Pattern":
        return ("pattern", x.pattern)
    if type(x).__name__ == "Meddler":
        return ("meddler", x.text)
    if isinstance(x, (list, tuple)):
        return type(x)(norm(v, depth + 1) for v in x)
    if isinstance(x, type):
        return ("class", x.__name__)
    if type(x).__name__ == "generator":
        return ("generator", [norm(v, depth + 1) for v in x])
    if callable(x) and hasattr(x, "__qualname__") and not isinstance(x, type):
        return ("callable", x.__qualname__)
    if type(x).__repr__ is object.__repr__ or type(x).__module__ == __name__:
        return ("object", type(x).__name__, norm(getattr(x, "__dict__", None), depth + 1))
    if isinstance(x, dict):
        return {k: norm(v, depth + 1) for k, v in x.items() if type(k) is not Collide}
    return x


def norm_outcome(o, action):
    if o[0] == "ok":
        return ("ok", norm(o[1]))
    if action == "defaults" and o[1] is TypeError:
        return ("raised", TypeError)  # the argument binding's messages are the frame's own
    message = o[2].replace("pure.", "pelmont.datastructures.").replace("test_hostile.", "")
    for word in ("pelmont.datastructures.", "tests."):
        message = message.replace(word, "")
    return ("raised", o[1], " ".join(w for w in message.split() if not w.startswith("0x")))


def rankmap_subject(mod):
    class Sub(mod.Rankmap, Mixin):
        pass

    return Sub, Sub([("a", 1), ("b", 2), ("c", 3)]), [
        ("getitem", lambda r: r["a"]), ("missing", lambda r: r["zz"]), ("setitem", lambda r: r.__setitem__("d", 4)),
        ("replace", lambda r: r.__setitem__("a", 9)), ("delitem", lambda r: r.__delitem__("b")),
        ("iter", lambda r: list(r)), ("items", lambda r: r.items()), ("values", lambda r: r.values()),
        ("keys", lambda r: list(r.keys())), ("copy", lambda r: r.copy()), ("insert", lambda r: r.insert("x", 0, 1)),
        ("insert-bad", lambda r: r.insert("y", 0, "p")), ("move", lambda r: r.move("c", 0)),
        ("move-bad", lambda r: r.move("c", "p")), ("update", lambda r: r.update([("b", 5), ("e", 6), ("f", 7)], g=8)),
        ("repr", repr), ("len", len), ("eq", lambda r: r == mod.Rankmap([("a", 1), ("b", 2), ("c", 3)])),
        ("fromkeys", lambda r: type(r).fromkeys("xy", 0)), ("clear", lambda r: r.clear()),
        ("get", lambda r: r.get("a")), ("pop", lambda r: r.pop("a")), ("contains", lambda r: "b" in r),
        ("setdefault", lambda r: r.setdefault("q", 1)),
    ], ["_order", "_data", "__getitem__", "__setitem__", "__iter__", "items", "update", "keys", "__init__"]


def dotbag_subject(mod):
    class Sub(mod.NestedDotbag, Mixin):
        pass

    return Sub, Sub({"a": {"b": 1}, "c": 2}), [
        ("get-path", lambda n: n["a.b"]), ("get", lambda n: n["c"]), ("missing", lambda n: n["a.z"]),
        ("set-path", lambda n: n.__setitem__("x.y.z", 1)), ("set", lambda n: n.__setitem__("c", 3)),
        ("set-through-value", lambda n: n.__setitem__("c.d", 1)), ("contains", lambda n: ("a.b" in n, "a.q" in n)),
        ("delitem", lambda n: n.__delitem__("a.b")), ("update", lambda n: n.update({"a": {"e": 2}, "f": 3}, g=4)),
        ("mget", lambda n: n.get("a.b")), ("pop", lambda n: n.pop("c")), ("setdefault", lambda n: n.setdefault("h", 1)),
        ("repr", repr), ("attr", lambda n: n.c), ("copy", lambda n: n.copy()),
    ], ["__getitem__", "__setitem__", "__contains__", "update", "setdefault", "__init__", "__repr__", "get"]


def configuration_subject(mod):
    class Sub(mod.Configuration, Mixin):
        pass

    return Sub, Sub({"a": {"b": "1"}, "c": "true"}), [
        ("set", lambda c: c.__setitem__("x.y", "30")), ("update", lambda c: c.update({"a": {"z": "none"}})),
        ("copy", lambda c: c.copy()), ("expand", lambda c: c._expand_cfg_value("v", section="s", key="k")),
        ("missing", lambda c: c._missing_env_vars("$NOT_SET_HERE ${ALSO_NOT}")),
    ], ["__setitem__", "copy", "update", "_ENV_VAR_PATTERN", "_missing_env_vars", "setdefault"]


def ramulet_subject(mod):
    class Sub(mod.Ramulet, Mixin):
        pass

    return Sub, Sub("root", [mod.Ramulet("a", [mod.Ramulet("x")]), "b\nc", mod.Ramulet("d")]), [
        ("str", str), ("add", lambda t: t.add_child("e")), ("init", lambda t: type(t)("n")),
    ], ["name", "children", "__str__", "add_child", "__init__"]


def logic_subject(mod):
    class Sub(mod.And, Mixin):
        pass

    return Sub, Sub("a", mod.Not("b"), str.isupper, mod.Or("x", "A")), [
        ("call", lambda t: t("A", "ab")), ("call-none", lambda t: t()), ("str", str), ("repr", repr),
        ("eq", lambda t: t == t), ("init", lambda t: type(t)("q", 5)),
        ("parse", lambda t: mod.logic_str("And('a', Not('b'), Or('c'))")),
    ], ["expressions", "__call__", "__str__", "__repr__", "__eq__", "search", "pattern"]


def ephemra_subject(mod):
    class Sub(mod.Ephemra, Mixin):
        pass

    return Sub, Sub(OBJS[:4]), [
        ("getitem", lambda e: e[1]), ("slice", lambda e: e[1:3]), ("setitem", lambda e: e.__setitem__(0, OBJS[4])),
        ("setslice", lambda e: e.__setitem__(slice(0, 2), OBJS[3:])), ("iter", list), ("contains", lambda e: OBJS[2] in e),
        ("eq", lambda e: e == OBJS[:4]), ("reversed", lambda e: reversed(e)), ("add", lambda e: e + mod.Ephemra(OBJS[4:])),
        ("iadd", lambda e: e.__iadd__(OBJS[4:])), ("remove", lambda e: e.remove(OBJS[1])), ("append", lambda e: e.append(OBJS[4])),
        ("index", lambda e: e.index(OBJS[2])), ("count", lambda e: e.count(OBJS[0])), ("pop", lambda e: e.pop(OBJS[3])),
        ("insert", lambda e: e.insert(1, OBJS[4])), ("insert-bad", lambda e: e.insert(1.5, OBJS[4])),
        ("extend", lambda e: e.extend(OBJS[4:])), ("sort", lambda e: e.sort(key=lambda o: o.name, reverse=True)),
        ("repr", repr), ("str", str), ("len", len), ("delitem", lambda e: e.__delitem__(0)),
    ], ["data", "remove", "__getitem__", "__setitem__", "__iter__", "append", "extend", "__class__", "__init__"]


def factory_subject(mod):
    class Base(Mixin, metaclass=mod.MetaClassFactory):
        def __init__(self, x=0):
            self.x = x

    class Sub(Base):
        pass

    return Base, Base(1), [
        ("plain", lambda b: type(b)(2).x), ("sub", lambda b: type(type(b)(3, **{"class": Sub}))),
        ("refused", lambda b: type(b)(**{"class": dict})),
    ], ["__call__", "__init__", "__new__"]


def hoverly_subject(mod):
    class Holder(Mixin):
        @mod.hoverly
        def label(cls):
            return cls.__name__.lower()

    return Holder, Holder.__dict__["label"], [
        ("class", lambda d: Holder.label), ("instance", lambda d: Holder().label), ("get", lambda d: d.__get__(None, int)),
    ], ["func", "__get__", "label"]


SUBJECTS = {
    "rankmap": rankmap_subject, "dotbag": dotbag_subject, "configuration": configuration_subject,
    "ramulet": ramulet_subject, "logic": logic_subject, "ephemra": ephemra_subject, "factory": factory_subject,
    "hoverly": hoverly_subject,
}


def functions_of(cls):
    """The functions defined by the classes of cls's MRO that come from our modules or their twins."""
    for klass in type(cls).__mro__[:-1] + cls.__mro__:
        for value in vars(klass).values():
            value = getattr(value, "__func__", value)
            if type(value).__name__ == "function" and hasattr(value, "__defaults__"):
                module = getattr(value, "__module__", "") or ""
                if module.startswith(("pelmont.datastructures", "pure.")):
                    yield value


def actions(cls, obj):
    """The hostile actions, each a function that runs it and returns its undo."""

    def drop_defaults():
        saved = [(f, f.__defaults__, f.__kwdefaults__) for f in set(functions_of(cls))]
        for f, _, _ in saved:
            f.__defaults__ = None
            f.__kwdefaults__ = None

        def undo():
            for f, d, k in saved:
                f.__defaults__, f.__kwdefaults__ = d, k

        return undo

    def rebase():
        Mixin.__bases__ = (OtherMixin,)

        def undo():
            Mixin.__bases__ = (MixinBase,)

        return undo

    def override():
        saved = dict(vars(cls))

        def __repr__(self):
            return super(cls, self).__repr__()

        cls.__repr__ = __repr__
        cls.__init_subclass__ = classmethod(lambda c: None)

        def undo():
            for name in ("__repr__", "__init_subclass__"):
                if name not in saved:
                    delattr(cls, name)

        return undo

    def empty():
        for clear in ("clear",):
            method = getattr(obj, clear, None)
            if callable(method) and not isinstance(obj, type):
                try:
                    method()
                except Exception:  # noqa: BLE001 - a container that cannot be emptied stays
                    pass
        if hasattr(obj, "children") and isinstance(obj.children, list):
            obj.children.clear()
        if hasattr(obj, "expressions"):
            obj.expressions.clear()
        return lambda: None

    return {"collect": lambda: (lambda: None), "defaults": drop_defaults, "bases": rebase,
            "override": override, "empty": empty}


# Operations where the class mends an obvious fault of the Python code (a
# failed insert or move there loses the key's value or position): only the
# outcome is compared, not the state left behind.
MENDED = {("rankmap", "insert-bad"), ("rankmap", "move-bad")}


def run_hostile(mod_name, mod, where, name, action, op_index):
    make = SUBJECTS[mod_name]
    cls, obj, ops, _ = make(mod)
    op_name, op = ops[op_index]
    undos = []
    act = actions(cls, obj)[action]
    target = vars(obj) if where == "instance" else class_dict(cls)
    plant(target, name, lambda: undos.append(act()), collect=False)  # what it drops goes at once
    touch(cls)
    try:
        result = norm_outcome(outcome(lambda: op(obj)), action)
        state = None if (mod_name, op_name) in MENDED else norm(obj)
    finally:
        for undo in undos:
            undo()
        for key in [k for k in target if type(k) is Collide]:
            del target[key]
    return result, state


def hostile_cases():
    for mod_name, make in SUBJECTS.items():
        cls, obj, ops, names = make(OURS[mod_name])
        wheres = ["class"] + (["instance"] if hasattr(obj, "__dict__") and vars(obj) is not obj else [])
        for where in wheres:
            for name in names:
                for action in ("collect", "defaults", "bases", "override", "empty"):
                    yield mod_name, where, name, action, len(ops)


@pytest.mark.heavy
@pytest.mark.parametrize("mod_name", list(SUBJECTS))
def test_every_method_with_code_running_in_its_lookups(mod_name):
    mismatches = []
    for _, where, name, action, n in (c for c in hostile_cases() if c[0] == mod_name):
        for i in range(n):
            ours = run_hostile(mod_name, OURS[mod_name], where, name, action, i)
            pure = run_hostile(mod_name, PURE[mod_name], where, name, action, i)
            if ours != pure:
                mismatches.append((where, name, action, SUBJECTS[mod_name](OURS[mod_name])[2][i][0], ours, pure))
    assert mismatches == []


# ---- values, keys and positions whose own methods change the container ---------------------


class Meddler:
    """Runs `action` (once) from whichever of its methods the operation calls."""

    def __init__(self, action, value=0, text="m"):
        self.action, self.value, self.text, self.done = action, value, text, False

    def act(self):
        if not self.done:
            self.done = True
            self.action()

    def __hash__(self):
        self.act()
        return hash(self.text)

    def __eq__(self, other):
        self.act()
        return other is self

    def __repr__(self):
        self.act()
        return self.text

    __str__ = __repr__

    def __bool__(self):
        self.act()
        return bool(self.value)

    def __index__(self):
        self.act()
        return self.value

    def __call__(self, *items):
        self.act()
        return self.value


def meddling_cases(mod):
    """(name, make the container, operation given it and a Meddler factory)."""

    def rankmap_():
        return mod.Rankmap([("a", 1), ("b", 2), ("c", 3)])

    def empty(r):
        return lambda: r.clear()

    def nested():
        return mod.NestedDotbag({"a": {"b": 1}, "c": 2})

    def ephemra_():
        return mod.Ephemra(OBJS[:4])

    def logic_():
        return mod.And("a", mod.Not("b"))

    def tree():
        return mod.Ramulet("root", [mod.Ramulet("a"), "b"])

    return [
        ("rankmap set key", rankmap_, lambda r, m: r.__setitem__(m(empty(r)), 1)),
        ("rankmap set value printed", rankmap_, lambda r, m: (r.__setitem__("d", m(empty(r))), repr(r))),
        ("rankmap value printed", rankmap_, lambda r, m: (r.__setitem__("a", m(lambda: r.__setitem__("z", 0))), repr(r))),
        ("rankmap del key", rankmap_, lambda r, m: r.__delitem__(m(empty(r)))),
        ("rankmap insert at", rankmap_, lambda r, m: r.insert("x", 0, m(empty(r), value=1))),
        ("rankmap move to", rankmap_, lambda r, m: r.move("c", m(lambda: r._order.remove("a"), value=0))),
        ("rankmap eq", rankmap_, lambda r, m: (r.__setitem__("q", m(empty(r))), r == rankmap_())),
        ("rankmap update pairs", rankmap_, lambda r, m: r.update([("d", 4), (m(empty(r)), 5), ("e", 6)])),
        ("rankmap values", rankmap_, lambda r, m: (r.__setitem__(m(empty(r)), 0), r.values())),
        ("rankmap items", rankmap_, lambda r, m: (r.__setitem__(m(lambda: r._order.reverse()), 0), r.items())),
        ("nested set key", nested, lambda n, m: n.__setitem__(m(lambda: n.clear()), 1)),
        ("nested update", nested, lambda n, m: n.update({"a": {"x": m(lambda: n.clear())}, "d": 1})),
        ("nested repr", nested, lambda n, m: (n.__setitem__("v", m(lambda: n.clear())), repr(n))),
        ("nested contains", nested, lambda n, m: m(lambda: n.clear()) in n),
        ("ephemra index", ephemra_, lambda e, m: e.index(m(lambda: e.data.clear()))),
        ("ephemra count", ephemra_, lambda e, m: e.count(m(lambda: e.data.reverse()))),
        ("ephemra contains", ephemra_, lambda e, m: m(lambda: e.data.pop()) in e),
        ("ephemra pop", ephemra_, lambda e, m: e.pop(m(lambda: e.data.clear()))),
        ("ephemra remove", ephemra_, lambda e, m: e.remove(m(lambda: e.data.clear()))),
        ("ephemra getitem at", ephemra_, lambda e, m: e[m(lambda: e.data.clear(), value=1)]),
        ("ephemra setitem at", ephemra_, lambda e, m: e.__setitem__(m(lambda: e.data.clear(), value=1), OBJS[4])),
        ("ephemra insert at", ephemra_, lambda e, m: e.insert(m(lambda: e.data.clear(), value=1), OBJS[4])),
        ("ephemra printed", ephemra_, lambda e, m: (e.append(m(lambda: e.data.clear())), repr(e), str(e))),
        ("ephemra sort key", ephemra_, lambda e, m: e.sort(key=lambda o: m(lambda: e.data.reverse(), value=1))),
        ("logic callable", logic_, lambda t, m: (t.expressions.insert(0, m(lambda: t.expressions.clear(), value=1)), t("a"))),
        ("logic item printed", logic_, lambda t, m: t(m(lambda: t.expressions.clear(), text="a"))),
        ("logic printed", logic_, lambda t, m: (t.expressions.append(m(lambda: t.expressions.clear())), str(t))),
        ("logic compared", logic_, lambda t, m: (t.expressions.append(m(lambda: t.expressions.clear())), t == logic_())),
        ("tree children truth", tree, lambda n, m: mod.Ramulet("x", m(lambda: None)).children),
        ("tree child printed", tree, lambda n, m: (n.add_child(m(lambda: n.children.clear(), text="p\nq")), str(n))),
        ("tree name printed", tree, lambda n, m: (setattr(n, "name", m(lambda: n.children.clear())), str(n))),
    ]


def meddle(mod, index):
    name, make, op = meddling_cases(mod)[index]
    container = make()
    made = []

    def meddler(action, value=0, text="m"):
        made.append(Meddler(action, value, text))
        return made[-1]

    result = outcome(lambda: op(container, meddler))
    return name, norm_outcome(result, None), norm(container)


@pytest.mark.parametrize("index", range(len(meddling_cases(rankmap))))
def test_values_that_change_the_container_meanwhile(index):
    mods = {"rankmap": (rankmap, pure_rankmap), "nested": (dotbag, pure_dotbag), "ephemra": (ephemra, pure_ephemra),
            "logic": (logic, pure_logic), "tree": (ramulet, pure_ramulet)}
    name = meddling_cases(rankmap)[index][0]
    ours, pure = mods[name.split()[0]]
    assert meddle(ours, index) == meddle(pure, index)
