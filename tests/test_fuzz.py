"""The differential fuzzer (tests/fuzz) checked on itself: comparing two
copies of the Python classes it finds nothing, and it notices a result, a
state and a call that differ."""

import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from fuzz import hostile  # noqa: E402
from fuzz.machines import EphemraMachine, RankmapMachine  # noqa: E402


@pytest.mark.subprocess
def test_two_copies_of_the_python_classes_compare_alike():
    proc = subprocess.run(
        [sys.executable, str(HERE / "fuzz" / "run.py"), "--subject", "twin", "--seconds", "6", "--fork-seconds", "6",
         "--nomemory", "off", "--seed", "1",
         # (near the recursion limit the interpreter itself may leave an error set: not the subject here)
         "--without", "recursion"],
        capture_output=True, text=True, timeout=300,
    )
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-2000:]
    assert "0 crash(es) of 0 kind(s), 0 distinct difference(s)" in proc.stdout


@pytest.fixture
def twin():
    """The fuzzer set to compare a second copy of the Python classes (which
    a test may then break) with the first."""
    saved = hostile.Config.subject
    hostile.Config.subject = "twin"
    try:
        yield hostile.modules_of("twin")[0]
    finally:
        hostile.Config.subject = saved


def run(machine, steps):
    m = machine()
    try:
        m.start(salt=0)
        for name, kw in steps:
            getattr(m, name)(**kw)
    finally:
        m.teardown()


BROKEN = {
    # a result: values() in the wrong order
    "result": (RankmapMachine, "rankmap", "Rankmap", "values", lambda orig: lambda self: orig(self)[::-1],
               [("create", {"cls": 0, "plan": 0}), ("op", {"i": 0, "op": 5, "a": 0, "b": 0})]),
    # the state: a key stored twice in the order
    "state": (RankmapMachine, "rankmap", "Rankmap", "__setitem__",
              lambda orig: lambda self, k, v: (orig(self, k, v), self._order.append(k))[0],
              [("create", {"cls": 0, "plan": 1}), ("op", {"i": 0, "op": 1, "a": 0, "b": 0})]),
    # the calls into the caller's code: index() without comparing
    "calls": (EphemraMachine, "ephemra", "Ephemra", "index",
              lambda orig: lambda self, item: next(i for i, r in enumerate(self.data) if r() is item),
              [("create", {"cls": 0, "plan": 1}), ("op", {"i": 0, "op": 14, "a": 0, "b": 1})]),
}


@pytest.mark.heavy
@pytest.mark.parametrize("what", list(BROKEN))
def test_a_difference_is_reported(twin, what):
    machine, module, cls_name, method, breaks, steps = BROKEN[what]
    cls = getattr(twin[module], cls_name)
    orig = cls.__dict__[method]
    setattr(cls, method, breaks(orig))
    try:
        with pytest.raises(hostile.Mismatch):
            run(machine, steps)
    finally:
        setattr(cls, method, orig)
    run(machine, steps)  # (and once mended, nothing)
