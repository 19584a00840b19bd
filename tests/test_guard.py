"""The guard of the fast paths: what a proof covers, what runs while one is
made or used, and the facts kept per type.

Each case is legal Python that once broke a fast path (a crash, a malformed
str, an abort, a wrong result); the classes written in Python
(``benchmarks/pure``) give the reference result.  Cases that change the
package's own classes for good run in a child interpreter.
"""

import gc
import pathlib
import sys
import textwrap

import pytest

from pelmont.datastructures import dotbag, logic, probe

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "benchmarks"))
from pure import dotbag as pure_dotbag  # noqa: E402
from pure import logic as pure_logic  # noqa: E402

PURE_DIR = str(pathlib.Path(__file__).resolve().parent.parent / "benchmarks" / "pure")


def both(ours, pure):
    return pytest.mark.parametrize("mod", [ours, pure], ids=["ours", "python"])


def in_children(run_child, code, module):
    """Runs `code` (which imports the module as M) in a child on ours and on the
    Python twin; returns both outputs, which must agree."""
    outputs = []
    for setup in (
        f"from pelmont.datastructures import {module} as M",
        f"import sys; sys.path.insert(0, {PURE_DIR!r}); import {module} as M",
    ):
        outputs.append(run_child(setup + "\n" + textwrap.dedent(code)).stdout)
    assert outputs[0] == outputs[1]
    return outputs[0]


@pytest.mark.subprocess
def test_a_proved_function_freed_by_its_class_changing_is_never_called(run_child):
    # The last reference to And.__call__ lies with what the guard found for
    # A2; new Or subclasses come in turn, and freeing that function changes
    # every Or subclass through a weak-reference callback.
    out = in_children(run_child, """
        import weakref
        And, Or = M.And, M.Or
        def changed(_): Or.zzz = 1
        fA = And.__call__
        w = weakref.ref(fA, changed)
        class A2(And): pass
        Or(A2())("x")
        del And.__call__, fA
        print([Or(type("T%d" % i, (Or,), {})())("x") for i in range(8)])
    """, "logic")
    assert out.strip() == str([False] * 8)


@both(logic, pure_logic)
def test_a_class_renamed_while_printed_gives_a_well_formed_str(mod):
    class K(mod.And):
        pass

    K.__name__ = "K\U0001F600"

    class Always:
        def __call__(self, x):
            return True

        def __repr__(self):
            K.__name__ = "K"  # the wide name goes while the text is written
            return "r"

    text = str(mod.And(K(Always())))
    assert text == "And(K(r))" and hash(text) == hash("And(K(r))") and text.isascii()


@pytest.mark.subprocess
def test_memory_failing_in_a_slot_raises_memory_error(run_child):
    # Each of the first allocations of a construction fails in turn.
    run_child("""
        import _testcapi
        from pelmont.datastructures.dotbag import Dotbag, NestedDotbag
        for make in (lambda: Dotbag(a=1, b=[1, 2]), lambda: NestedDotbag({"a": {"b": 1}}, c=2)):
            for n in range(1, 120):
                _testcapi.set_nomemory(n, n + 1)
                try:
                    make()
                except MemoryError:
                    pass
                finally:
                    _testcapi.remove_mem_hooks()
            make()
    """)


class Proxy:
    """Claims the class of what it wraps, through its own __getattribute__."""

    def __init__(self, target):
        object.__setattr__(self, "_target", target)

    def __getattribute__(self, name):
        target = object.__getattribute__(self, "_target")
        return type(target) if name == "__class__" else getattr(target, name)


@both(dotbag, pure_dotbag)
def test_isinstance_answers_are_not_kept_for_a_class_claimed_through_getattribute(mod):
    d = mod.NestedDotbag()
    d.update({"a": Proxy({"x": 1})})  # a Mapping by its claimed class: merged as a level
    d.update({"b": Proxy([1, 2])})  # the same type, now claiming list: stored as it is
    assert type(d["a"]) is mod.NestedDotbag and type(d["b"]) is Proxy


@both(dotbag, pure_dotbag)
def test_a_method_added_to_a_base_between_the_class_and_the_end_of_its_mro_is_called(mod):
    calls = []
    mod.Dotbag.__getitem__ = lambda self, k: (calls.append(k), dict.__getitem__(self, k))[1]
    try:
        n = mod.NestedDotbag()
        n["x.c"] = 1  # setdefault reads self['x'] through NestedDotbag's super()
        n.update({"x": {"d": 2}})
        mod.NestedDotbag({"y": {"e": 3}})
    finally:
        del mod.Dotbag.__getitem__
    assert calls == ["x", "x", "y"]


@pytest.mark.subprocess
def test_a_global_rebound_after_the_watcher_is_cleared_is_seen(run_child):
    # Another extension clears every dict watcher (the package's among them).
    out = in_children(run_child, """
        import _testcapi, types
        n = M.NestedDotbag()
        n.update({"a": {"x": 1}})
        for i in range(8):
            try:
                _testcapi.clear_dict_watcher(i)
            except ValueError:
                pass
        M.Mapping = dict
        n.update({"b": types.MappingProxyType({"y": 1})})
        print(type(n["a"]).__name__, type(n["b"]).__name__)
    """, "dotbag")
    assert out.split() == ["NestedDotbag", "mappingproxy"]


def test_facts_are_kept_for_the_types_a_program_keeps_and_no_longer():
    gc.collect()
    start = probe.facts_kept()
    kept = [type(f"K{i}", (probe.Base,), {}) for i in range(64)]
    for _ in range(3):  # all of them proved at once, in turn
        assert all(probe.proved(k()) for k in kept)
    assert probe.facts_kept() >= start + 64
    kept[5].who = lambda self, trail: trail  # a changed class is proved afresh
    assert not probe.proved(kept[5]()) and probe.proved(kept[6]())
    del kept[5].who
    assert probe.proved(kept[5]())
    del kept
    gc.collect()
    assert probe.facts_kept() <= start
    for i in range(3000):  # classes made and dropped in a loop
        assert probe.proved(type("L", (probe.Base,), {})())
    gc.collect()
    assert probe.facts_kept() <= start + 1


def test_a_class_that_changes_at_every_call_backs_off_to_the_ordinary_road():
    class K(probe.Base):
        pass

    proved = []
    for i in range(300):
        K.x = i  # a new version tag each time: what was proved is void
        proved.append(probe.proved(K()))
    assert proved[:3] == [True] * 3 and proved.count(False) > 250  # proving stops paying: it pauses
    for i in range(5000):  # the class keeps its tag again: proved again after the pause
        if probe.proved(K()):
            break
    assert i > 0 and probe.proved(K())
