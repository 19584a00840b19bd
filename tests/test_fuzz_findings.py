"""Faults the differential fuzzer (tests/fuzz) found, each shrunk to a small
program run on our modules and on their twins written in Python
(benchmarks/pure): both must give the same results, raise the same errors and
make the same calls into the caller's code."""

import pathlib
import sys

import pytest

from pelmont.datastructures import dotbag, ephemra, logic

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "benchmarks"))
from pure import dotbag as pure_dotbag  # noqa: E402
from pure import ephemra as pure_ephemra  # noqa: E402
from pure import logic as pure_logic  # noqa: E402


def outcome(call):
    try:
        return ("ok", call())
    except Exception as e:  # noqa: BLE001 - the outcome is what is compared
        return ("raised", type(e), str(e))


class Proxy:
    """Stands for a target and answers __class__ with the target's type (or
    `claim`) from __getattribute__, noting each such answer."""

    def __init__(self, target, claim=None, reads=None):
        object.__setattr__(self, "_p", (target, claim or type(target), reads if reads is not None else []))

    def __getattribute__(self, name):
        target, claim, reads = object.__getattribute__(self, "_p")
        if name == "__class__":
            reads.append(name)
            return claim
        return getattr(target, name)

    def __call__(self, *args):
        return object.__getattribute__(self, "_p")[0](*args)

    def __index__(self):
        return object.__getattribute__(self, "_p")[0].__index__()


class Obj:
    pass


@pytest.mark.subprocess
def test_a_method_freed_by_a_cache_eviction_while_its_callback_changes_a_class(run_child):
    # The nested-call cache held the last reference to And.__call__ once it
    # was deleted; pushing that entry out freed it in the middle of caching
    # the next type, and the weak reference's callback changed the class
    # being cached.
    proc = run_child(
        """
        import weakref
        from pelmont.datastructures.logic import And, Or
        def changed(_):
            Or.zzz = 1
        fA = And.__call__
        w = weakref.ref(fA, changed)
        class A2(And):
            pass
        Or(A2())("x")
        del And.__call__, fA
        for i in range(8):
            T = type("T%d" % i, (Or,), {})
            print(Or(T())("x"))
        """,
        check=False,
    )
    assert (proc.returncode, proc.stdout.split()) == (0, ["False"] * 8), proc.stderr[-2000:]


@pytest.mark.subprocess
@pytest.mark.parametrize("module", ["pelmont.datastructures.logic", "pure.logic"], ids=["ours", "python"])
def test_a_class_renamed_while_its_instance_prints(run_child, module):
    # (In a child: a malformed str trips the debug interpreter's checks.)
    benchmarks = pathlib.Path(__file__).resolve().parent.parent / "benchmarks"
    proc = run_child(
        f"""
        import sys
        sys.path.insert(0, {str(benchmarks)!r})
        from {module} import And
        class K(And):
            pass
        K.__name__ = "K\\U0001f600"
        class Renames:
            def __call__(self, item):
                return True
            def __repr__(self):
                K.__name__ = "K"
                return "r"
        text = str(And(K(Renames())))
        print(ascii(text), text == "And(K(r))", text.encode() == b"And(K(r))")
        """,
        check=False,
    )
    assert proc.stdout.split() == ["'And(K(r))'", "True", "True"], proc.stderr[-2000:]


def test_a_value_claiming_another_class_is_merged_by_its_claim():
    # Whether a value is a Mapping is asked of each value afresh (its
    # __class__ is read every time), not remembered for its type.
    def run(mod):
        reads = []
        d = mod.NestedDotbag()
        d.update({"a": Proxy({"x": 1}, reads=reads)})
        d.update({"b": Proxy([1, 2], reads=reads)})
        return dict.__getitem__(d, "a") == {"x": 1}, type(dict.__getitem__(d, "b")), len(reads)

    assert run(dotbag) == run(pure_dotbag)


@pytest.mark.parametrize("mod", [dotbag, pure_dotbag], ids=["ours", "python"])
def test_a_method_assigned_to_an_intermediate_class_is_called(mod):
    calls = []
    saved = mod.Dotbag.__dict__.get("__getitem__")
    mod.Dotbag.__getitem__ = lambda self, k: (calls.append(k), dict.__getitem__(self, k))[1]
    try:
        n = mod.NestedDotbag()
        n["x.c"] = 1
        mod.NestedDotbag({"a": {"b": {"c": 1}}})
    finally:
        del mod.Dotbag.__getitem__
        if saved is not None:
            mod.Dotbag.__getitem__ = saved
    assert calls == ["x", "a", "b"]


@pytest.mark.parametrize("name", ["index", "count", "remove", "__contains__", "append", "insert", "extend"])
def test_super_is_evaluated_before_the_arguments(name):
    # In `super().index(weakref.ref(item))` super() comes first: called on
    # an object that is no Ephemra, the method fails there, before it makes
    # (or fails to make) the weak reference.
    def run(mod):
        method = getattr(mod.Ephemra, name)
        return outcome(lambda: method(1, 2, 3) if name == "insert" else method(1, 2))

    assert run(ephemra) == run(pure_ephemra)


@pytest.mark.parametrize("mod", [logic, pure_logic], ids=["ours", "python"])
def test_logic_str_builds_with_the_classes_bound_in_the_module_at_the_call(mod):
    calls = []
    real = mod.And
    mod.And = lambda *a: calls.append(a)
    try:
        result = mod.logic_str("And('a', Not('b'))")
    finally:
        mod.And = real
    assert result is None and [(a, type(n).__name__) for a, n in calls] == [("a", "Not")]


@pytest.mark.parametrize("mod", [logic, pure_logic], ids=["ours", "python"])
def test_a_test_without_expressions_needs_no_module_names(mod):
    saved = list(vars(mod).items())
    del mod.BaseLogic
    try:
        results = [mod.And()("x"), mod.Or()("x"), mod.Not()()]
    finally:
        vars(mod).clear()
        vars(mod).update(saved)  # (in its order)
    assert results == [True, False, True]


KEEP = [Obj(), Obj(), Obj()]

# What a value claiming another class (by the __class__ its __getattribute__
# answers) makes of an operation: isinstance() believes the claim.
CLAIMS = {
    "an expression claiming to be a str is compiled": (
        (logic, pure_logic), lambda mod, reads: mod.And(Proxy("a", reads=reads))),
    "an index claiming to be a slice assigns a slice": (
        (ephemra, pure_ephemra),
        lambda mod, reads: (lambda e: (e.__setitem__(Proxy(slice(0, 1), reads=reads), [KEEP[2]]), len(e)))(
            mod.Ephemra(KEEP[:2]))),
    "an index is checked for a slice by the list class too": (
        (ephemra, pure_ephemra), lambda mod, reads: mod.Ephemra(KEEP)[Proxy(1, reads=reads)] is KEEP[1]),
}


@pytest.mark.parametrize("case", list(CLAIMS))
def test_a_value_claiming_another_class(case):
    (ours, pure), run = CLAIMS[case]

    def observe(mod):
        reads = []
        result = outcome(lambda: run(mod, reads))
        return result[:2] if result[0] == "raised" else result, len(reads)

    assert observe(ours) == observe(pure)


