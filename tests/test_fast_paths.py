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

import gc
import pathlib
import sys

import pytest

from pelmont.datastructures import dotbag, factory, hoverly

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "benchmarks"))
from pure import dotbag as pure_dotbag  # noqa: E402
from pure import factory as pure_factory  # noqa: E402
from pure import hoverly as pure_hoverly  # noqa: E402

from test_hostile import class_dict, outcome, restoring, touch  # noqa: E402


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
