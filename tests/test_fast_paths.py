"""Fast paths against the same classes written in Python.

Where a method's work can be done directly (a native type slot in place of
the interpreter's generic one, a merge that skips steps no caller can see),
it is done only while the class is the module's own.  Each case here runs
the same operation on a class of ours and on its Python twin
(``benchmarks/pure``) in the states that must make the fast path give way:
a subclass overriding the method, the method reassigned on the class after
a first use (and put back), a class whose dict holds a non-str key.  The
outcomes, and the calls into user code with their order, must agree.
"""

import collections.abc
import gc
import pathlib
import sys

import pytest

from pelmont.datastructures import configuration, dotbag, factory, hoverly, ramulet

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "benchmarks"))
from pure import configuration as pure_configuration  # noqa: E402
from pure import dotbag as pure_dotbag  # noqa: E402
from pure import ramulet as pure_ramulet  # noqa: E402
from pure import factory as pure_factory  # noqa: E402
from pure import hoverly as pure_hoverly  # noqa: E402

from test_hostile import class_dict, norm, outcome, restoring, touch  # noqa: E402


def twins(ours, pure):
    return pytest.mark.parametrize("mod", [ours, pure], ids=["ours", "python"])


def run_both(scenario, ours, pure):
    """scenario(mod, log) on both modules; the outcomes and logs must agree."""
    results = []
    for mod in (ours, pure):
        log = []
        results.append((outcome(lambda: scenario(mod, log)), log))
    assert results[0] == results[1]
    return results[0]


# ---- special methods run from native slots -----------------------------------------------


def reassigned(cls, name, log):
    """Replace cls.name by a logging wrapper of the original; returns the original."""
    original = cls.__dict__[name]

    def wrapper(*args, **kwargs):
        log.append((name, len(args), sorted(kwargs)))
        return original(*args, **kwargs)

    setattr(cls, name, wrapper)
    return original


SLOT_CASES = {
    "Dotbag.__init__": (dotbag, pure_dotbag, lambda m: m.Dotbag, "__init__",
                        lambda m, cls: dict(cls([("a", 1)], b=2))),
    "NestedDotbag.__init__": (dotbag, pure_dotbag, lambda m: m.NestedDotbag, "__init__",
                              lambda m, cls: dict(cls({"a": {"b": 1}}, c=2)["a"])),
    "Configuration.__setitem__": (configuration, pure_configuration, lambda m: m.Configuration, "__setitem__",
                                  lambda m, cls: norm(cls({"a": {"b": "1"}}, c="true"))),
    "Ramulet.__init__": (ramulet, pure_ramulet, lambda m: m.Ramulet, "__init__",
                         lambda m, cls: str(cls("root", [cls("leaf")]))),
    "HoverlyDescriptor.__get__": (hoverly, pure_hoverly, lambda m: m.HoverlyDescriptor, "__get__",
                                  lambda m, cls: type("H", (), {"p": cls(lambda c: c.__name__)}).p),
    "MetaClassFactory.__call__": (factory, pure_factory, lambda m: m.MetaClassFactory, "__call__",
                                  lambda m, meta: use_factory(meta)),
}


def use_factory(meta):
    base = meta("Base", (), {})
    sub = meta("Sub", (base,), {})
    return type(base(**{"class": sub})).__name__, type(base()).__name__


def check_slot_case(case):
    ours, pure, get_cls, name, use = SLOT_CASES[case]

    def scenario(mod, log):
        cls = get_cls(mod)
        seen = [use(mod, cls)]

        class Sub(cls):
            pass

        setattr(Sub, name, lambda *a, **k: (log.append(("sub", name)), cls.__dict__[name](*a, **k))[1])
        seen.append(use(mod, Sub))
        with restoring(cls):
            original = reassigned(cls, name, log)
            seen.append(use(mod, cls))
            setattr(cls, name, original)  # back to the module's own function
            seen.append(use(mod, cls))
        seen.append(use(mod, cls))
        return seen

    run_both(scenario, ours, pure)


@pytest.mark.subprocess
def test_special_methods_give_way_when_the_class_changes(run_child):
    # In a child: once a special method is assigned on the class, the
    # interpreter keeps its generic slot there for the rest of the process.
    here = pathlib.Path(__file__).resolve().parent
    proc = run_child(
        f"""
        import sys
        sys.path[:0] = [{str(here)!r}]
        import test_fast_paths
        for case in test_fast_paths.SLOT_CASES:
            test_fast_paths.check_slot_case(case)
            print(case)
        """
    )
    assert proc.stdout.split("\n")[:-1] == list(SLOT_CASES)


def test_keywords_named_like_the_first_parameter_bind_as_in_python():
    for cls in (dotbag.Dotbag, dotbag.NestedDotbag):
        with pytest.raises(TypeError, match="got multiple values for keyword argument 'self'"):
            cls(self=1)
    assert dict(dotbag.Dotbag(args=1, kwargs=2)) == {"args": 1, "kwargs": 2}
    base = factory.MetaClassFactory("Base", (), {"__init__": lambda self, **k: setattr(self, "k", k)})
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'cls'"):
        base(cls=1)
    assert base(args=1).k == {"args": 1}


@twins(factory, pure_factory)
def test_factory_leaves_the_callers_keywords_alone(mod):
    class Base(metaclass=mod.MetaClassFactory):
        def __init__(self, *args, **kwargs):
            self.args, self.kwargs = args, kwargs

    class Sub(Base):
        pass

    for kwargs in ({"class": Sub}, {"class": Sub, "x": 1}):
        saved = dict(kwargs)
        made = Base(1, **kwargs)
        assert type(made) is Sub and made.args == (1,) and made.kwargs == {k: v for k, v in saved.items() if k != "class"}
        assert kwargs == saved


def test_factory_subclass_check_runs_user_code_in_order():
    def scenario(mod, log):
        class Meta(type(mod.MetaClassFactory)):
            pass

        class Checked(mod.MetaClassFactory):
            def __subclasscheck__(cls, sub):
                log.append(("check", sub.__name__))
                return True

        Base = Checked("Base", (), {"__init__": lambda self, x=0: log.append(("init", x))})
        Other = type("Other", (), {"__init__": lambda self, x=0: log.append(("other", x))})
        return type(Base(5, **{"class": Other})).__name__

    run_both(scenario, factory, pure_factory)


def test_descriptor_get_with_a_colliding_key_in_the_class_dict():
    def scenario(mod, log):
        desc = mod.hoverly(lambda cls: log.append(("func", cls.__name__)) or 1)
        holder = type("Holder", (), {"p": desc})
        first = holder.p

        class Key:
            def __hash__(self):
                return hash("__get__")

            def __eq__(self, other):
                # (whether a lookup meets this key depends on the
                # interpreter's own type cache: not logged)
                return False

        with restoring(mod.HoverlyDescriptor):
            class_dict(mod.HoverlyDescriptor)[Key()] = None
            touch(mod.HoverlyDescriptor)
            return first, holder.p, holder().p

    run_both(scenario, hoverly, pure_hoverly)


def test_descriptor_reads_func_as_attribute_access_does():
    def scenario(mod, log):
        seen = []

        def label(cls):
            log.append(("label", cls.__name__))
            return cls.__name__

        class WithFunc(mod.HoverlyDescriptor):
            func = property(lambda self: lambda cls: ("class-level", cls.__name__))

        plain = mod.hoverly(label)
        holder = type("Holder", (), {"p": plain, "q": WithFunc(label)})
        seen.append((holder.p, holder.q))
        plain.__dict__[1] = "a key of another type"
        seen.append(holder.p)
        del plain.__dict__[1]
        del plain.__dict__["func"]
        plain.__dict__["".join(["fu", "nc"])] = lambda cls: "an equal str key"
        seen.append(holder.p)

        def replacing(cls):
            plain.func = label  # the running function leaves the instance dict
            return "replacing"

        plain.func = replacing
        seen.append((holder.p, holder.p))
        del plain.func
        seen.append(outcome(lambda: holder.p))
        return seen

    run_both(scenario, hoverly, pure_hoverly)


# ---- NestedDotbag: levels, stores and merges ------------------------------------------------


SOURCE = {"a": {"b": {"c": 1}, "d": 2}, "e": 3, "f": {"g": [1, 2]}}


def nested_ops(n):
    """The operations that take the fast roads, each result recorded."""
    n["a.b.c"] = 10                     # existing levels
    n["x.y.z"] = 11                     # missing levels
    n.update({"a": {"b": {"q": 12}}, "h": {"i": 13}}, j={"k": 14})  # merges, old and new levels
    n.update([("l.m", 15), ("a", {"d": 16})])
    n.setdefault("n", 17)
    n["o"] = {"p": 18}                  # a plain dict value stays a plain dict
    return norm(n), norm(type(n)(SOURCE)), norm(n.copy() if hasattr(type(n), "load_cfgs") else dict(n))


def run_nested(make_class, ours=dotbag, pure=pure_dotbag):
    def scenario(mod, log):
        cls = make_class(mod, log)
        return nested_ops(cls(SOURCE))

    return run_both(scenario, ours, pure)


def test_nested_plain_class():
    run_nested(lambda mod, log: mod.NestedDotbag)


@pytest.mark.parametrize("hook", ["__init__", "__setitem__", "__getitem__", "setdefault", "update", "__new__",
                                  "__missing__", "__contains__"])
def test_nested_subclass_hooks_are_called_as_in_python(hook):
    def make(mod, log):
        base = mod.NestedDotbag

        def logged(*args, **kwargs):
            log.append((hook, len(args), sorted(kwargs)))
            if hook == "__missing__":
                raise KeyError(args[1])
            original = getattr(base, hook)
            return original(*args, **kwargs)

        return type("Sub", (base,), {hook: staticmethod(logged) if hook == "__new__" else logged})

    outcome_, log = run_nested(make)
    assert outcome_[0] == "ok" and (hook in ("__missing__", "__contains__") or log)


def test_nested_metaclass_call_sees_every_level():
    def make(mod, log):
        class Meta(type(mod.NestedDotbag)):
            def __call__(cls, *args, **kwargs):
                log.append(("made", cls.__name__, len(args)))
                return super().__call__(*args, **kwargs)

        return Meta("Sub", (mod.NestedDotbag,), {})

    assert run_nested(make)[1]  # every throwaway level shows


def test_nested_class_changed_after_first_use():
    def scenario(mod, log):
        class Sub(mod.NestedDotbag):
            pass

        first = nested_ops(Sub(SOURCE))

        def __setitem__(self, key, value):
            log.append(("set", key))
            mod.NestedDotbag.__setitem__(self, key, value)

        Sub.__setitem__ = __setitem__
        second = nested_ops(Sub(SOURCE))
        del Sub.__setitem__
        return first, second, nested_ops(Sub(SOURCE))

    run_both(scenario, dotbag, pure_dotbag)


def test_nested_instance_dict_hiding_the_methods_it_calls():
    def scenario(mod, log):
        results = []
        for name in ("setdefault", "update"):
            n = mod.NestedDotbag({"a": {"b": 1}})
            n[name] = lambda *a: log.append((name, a)) or mod.NestedDotbag()
            results.append(outcome(lambda: n.__setitem__("a.c", 2)))
            results.append(outcome(lambda: n.update({"a": {"d": 3}})))
            results.append(norm(n))
        return results

    run_both(scenario, dotbag, pure_dotbag)


class OnlyMapping(collections.abc.Mapping):
    """Mapping under another name, with a hook of its own.  Made once: the interpreter keeps a
    little for every abstract class made, which the leak check would count against the test."""

    @classmethod
    def __subclasshook__(cls, other):
        return NotImplemented


@pytest.mark.parametrize("name", ["itertools", "Mapping"])
def test_nested_module_globals_rebound_between_calls(name, monkeypatch):
    def scenario(mod, log):
        import itertools

        first = nested_ops(mod.NestedDotbag(SOURCE))
        if name == "itertools":
            class Chain:
                @staticmethod
                def chain(*its):
                    log.append("chain")
                    return itertools.chain(*its)

            monkeypatch.setattr(mod, "itertools", Chain)
        else:
            monkeypatch.setattr(mod, "Mapping", OnlyMapping)
        second = nested_ops(mod.NestedDotbag(SOURCE))
        monkeypatch.undo()
        return first, second, nested_ops(mod.NestedDotbag(SOURCE))

    run_both(scenario, dotbag, pure_dotbag)


@pytest.mark.interpreter_caches  # every run registers one more class with Mapping for good
def test_nested_registration_after_a_first_check():
    import collections.abc

    class Pairs:
        def __init__(self, **kw):
            self.kw = kw

        def __getitem__(self, k):
            return self.kw[k]

        def __iter__(self):
            return iter(self.kw)

        def __len__(self):
            return len(self.kw)

        def items(self):
            return self.kw.items()

    def scenario(mod, log):
        n = mod.NestedDotbag()
        n.update({"a": Pairs(b=1)})
        before = type(n["a"]).__name__
        return before

    before = run_both(scenario, dotbag, pure_dotbag)
    collections.abc.Mapping.register(Pairs)
    after = run_both(scenario, dotbag, pure_dotbag)
    assert before[0][1] == "Pairs" and after[0][1] == "NestedDotbag"


def logging_setdefault(self, key, default=None):  # (no free variables: its code replaces setdefault's)
    SETDEFAULT_CALLS.append(key)
    try:
        return self[key]
    except KeyError:
        self[key] = default
    return default


def test_nested_standard_setdefault_changed_or_its_keyerror_shadowed(monkeypatch):
    import _collections_abc

    def scenario(mod, log):
        return outcome(lambda: nested_ops(mod.NestedDotbag(SOURCE)))

    calls = []
    setdefault = _collections_abc.MutableMapping.setdefault
    # (the code runs with setdefault's own globals: the log goes there)
    monkeypatch.setattr(_collections_abc, "SETDEFAULT_CALLS", calls, raising=False)
    monkeypatch.setattr(setdefault, "__code__", logging_setdefault.__code__)
    try:
        run_both(scenario, dotbag, pure_dotbag)
    finally:
        monkeypatch.undo()
    assert calls and calls[: len(calls) // 2] == calls[len(calls) // 2:]  # both ran through it, alike
    monkeypatch.setattr(_collections_abc, "KeyError", ZeroDivisionError, raising=False)
    result = run_both(scenario, dotbag, pure_dotbag)
    assert result[0][1][:2] == ("raised", KeyError)  # the lookup's KeyError is not caught any more


@pytest.mark.parametrize("key", ["x.y", ("x", "y"), 5, "x.", ".x"])
def test_nested_keys_of_every_kind(key):
    class Text(str):
        def split(self, *a):
            return super().split(*a)

    def scenario(mod, log):
        n = mod.NestedDotbag({"x": {"y": 1}})
        n[key] = 2
        n.update({key: {"z": 3}})
        n[Text("x.w")] = 4
        return norm(n)

    run_both(scenario, dotbag, pure_dotbag)


def test_configuration_stores_every_value_through_its_own_setitem(monkeypatch):
    def scenario(mod, log):
        def typecast(value):
            log.append(repr(value)[:20])
            return value

        monkeypatch.setattr(mod, "typecast_str", typecast)
        c = mod.Configuration({"a": {"b": "1"}})
        c.update({"a": {"c": "2"}, "d": {"e": "true"}})
        c["f.g"] = "3"
        copied = c.copy()
        monkeypatch.undo()
        return norm(c), norm(copied)

    run_both(scenario, configuration, pure_configuration)
