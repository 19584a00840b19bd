"""Ramulet: named tree nodes drawn like the Unix `tree` command."""

import inspect

import pytest

import pelmont.datastructures.ramulet as ramulet
from pelmont.datastructures.ramulet import Ramulet
from conftest import tb_names

STR_ENTRY = "pelmont.datastructures.ramulet.Ramulet.__str__"


def test_module_and_class_shape():
    assert ramulet.__doc__ is None and ramulet.__test__ == {}
    names = list(vars(ramulet))
    assert names[names.index("__builtins__") + 1 :] == ["Ramulet", "__test__"]
    assert Ramulet.__bases__ == (object,) and type(Ramulet) is type
    assert (Ramulet.__module__, Ramulet.__qualname__) == ("pelmont.datastructures.ramulet", "Ramulet")
    own = [k for k in vars(Ramulet) if k not in ("__dict__", "__weakref__")]
    assert own == ["__module__", "__doc__", "__init__", "add_child", "__str__"]
    for name in ("__init__", "add_child", "__str__"):
        method = getattr(Ramulet, name)
        assert method.__qualname__ == f"Ramulet.{name}" and method.__doc__
    assert "`-- " in Ramulet.__doc__
    assert str(inspect.signature(Ramulet.__init__)) == "(self, name, children=None)"
    assert str(inspect.signature(Ramulet.add_child)) == "(self, item)"
    node = Ramulet("a")
    assert node == node and node != Ramulet("a") and hash(node) == object.__hash__(node)


def test_worked_example():
    init_d = Ramulet("init.d", [Ramulet("rc"), Ramulet("ssh")])
    etc = Ramulet("etc", [init_d, Ramulet("hosts")])
    assert str(init_d) == "init.d\n|-- rc\n`-- ssh"
    assert str(etc) == "etc\n|-- init.d\n|   |-- rc\n|   `-- ssh\n`-- hosts"
    # the same subtree as the last child gets four spaces instead
    assert str(Ramulet("etc", [Ramulet("hosts"), init_d])) == "etc\n|-- hosts\n`-- init.d\n    |-- rc\n    `-- ssh"
    assert str(etc) == str(etc) and [c.name for c in etc.children] == ["init.d", "hosts"]


@pytest.mark.parametrize(
    "children, text",
    [
        (None, "root"),
        ([Ramulet("only")], "root\n`-- only"),
        (["a\nb", "c"], "root\n|-- a\n|   b\n`-- c"),
        (["a", "b\nc"], "root\n|-- a\n`-- b\n    c"),
        (["a\n", "b\n"], "root\n|-- a\n|   \n`-- b\n    "),
        (["", "\n\n"], "root\n|-- \n`-- \n    \n    "),
        (["a\r\nb\x0bc"], "root\n`-- a\r\n    b\x0bc"),  # only "\n" separates lines
        ([1, None, 2.5], "root\n|-- 1\n|-- None\n`-- 2.5"),
        (("x", "y"), "root\n|-- x\n`-- y"),
        (["é\n€", "😀"], "root\n|-- é\n|   €\n`-- 😀"),
    ],
)
def test_rendering(children, text):
    assert str(Ramulet("root", children)) == text
    assert f"{Ramulet('root', children)}" == text


def test_children_are_shared_unless_false():
    mine = ["x"]
    node = Ramulet("n", mine)
    node.add_child("y")
    assert node.children is mine and mine == ["x", "y"]
    for empty in ([], (), None, 0, ""):
        node = Ramulet("n", empty)
        assert node.children == [] and type(node.children) is list and node.children is not empty
        node.add_child(1)
        assert node.children == [1]
    empty = []
    Ramulet("n", empty).add_child(1)
    assert empty == []
    assert Ramulet("n").children is not Ramulet("n").children
    assert Ramulet(name="n", children=mine).name == "n"
    assert Ramulet("n").add_child(1) is None


def test_children_are_read_three_times_and_name_once():
    reads = []

    class Counted(Ramulet):
        def __getattribute__(self, attr):
            reads.append(attr)
            return super().__getattribute__(attr)

    node = Counted("n", ["a", "b", "c"])
    assert str(node) == "n\n|-- a\n|-- b\n`-- c"
    assert reads == ["name", "children", "children", "children"]
    reads.clear()
    assert str(Counted("n")) == "n" and reads == ["name", "children"]


def test_children_sequence_is_sliced_then_indexed():
    calls = []

    class Seq:
        def __bool__(self):
            return True

        def __getitem__(self, index):
            calls.append(index)
            return ["a", "b"] if isinstance(index, slice) else "z"

    assert str(Ramulet("n", Seq())) == "n\n|-- a\n|-- b\n`-- z"
    assert calls == [slice(None, -1, None), -1]


def test_name_is_used_as_is():
    class Shout(str):
        def __add__(self, other):
            return Shout(str(self) + other.upper())

    name = Shout("root")
    assert Ramulet(name).__str__() is name
    assert str(Ramulet(name, ["a", "b"])) == "root\n|-- A\n`-- B"
    plain = type("Plain", (str,), {})("root")
    text = Ramulet(plain, ["a"]).__str__()
    assert type(text) is str and text == "root\n`-- a"


class Boom:
    def __str__(self):
        raise ValueError("boom")


@pytest.mark.parametrize(
    "node, exc, message",
    [
        (Ramulet(5, ["a"]), TypeError, "unsupported operand type(s) for +=: 'int' and 'str'"),
        (Ramulet(5), TypeError, "__str__ returned non-string (type int)"),
        (Ramulet("n", ["a", Boom(), "c"]), ValueError, "boom"),
        (Ramulet("n", ["a", Boom()]), ValueError, "boom"),
        (Ramulet("n", {1, 2}), TypeError, "'set' object is not subscriptable"),
        (Ramulet("n", {"k": 1}), KeyError, slice(None, -1, None)),
    ],
)
def test_rendering_failures(node, exc, message):
    with pytest.raises(exc) as info:
        str(node)
    assert info.value.args == (message,)
    # The non-string check is the interpreter's, made after __str__ returned.
    assert (STR_ENTRY in tb_names(info.value)) == (node.name != 5 or bool(node.children))


def test_failing_child_nested_deep_gets_one_entry_per_level():
    with pytest.raises(ValueError) as info:
        str(Ramulet("a", [Ramulet("b", [Ramulet("c", [Boom()])])]))
    assert tb_names(info.value).count(STR_ENTRY) == 3


def test_add_child_failures():
    node = Ramulet("n", ("a",))
    with pytest.raises(AttributeError, match="^'tuple' object has no attribute 'append'$") as info:
        node.add_child("b")
    assert tb_names(info.value)[-1] == "pelmont.datastructures.ramulet.Ramulet.add_child"
    with pytest.raises(TypeError, match=r"^__init__\(\) takes at least 2 positional arguments \(1 given\)$"):
        Ramulet()
    with pytest.raises(TypeError, match=r"^add_child\(\) takes exactly 2 positional arguments \(1 given\)$"):
        node.add_child()


def test_wide_tree_renders_in_one_pass():
    # 100,000 children: quadratic string building would take minutes here.
    n = 100_000
    root = Ramulet("root", [Ramulet(f"n{i}", [f"x{i}"]) for i in range(n)])
    text = str(root)
    lines = text.split("\n")
    assert len(lines) == 1 + 2 * n
    assert lines[1:3] == ["|-- n0", "|   `-- x0"] and lines[-2:] == [f"`-- n{n - 1}", f"    `-- x{n - 1}"]


def test_deep_tree_renders_or_raises_recursion_error():
    node = Ramulet("leaf")
    for _ in range(100_000):
        node = Ramulet("n", [node])
    with pytest.raises(RecursionError):
        str(node)
    cycle = Ramulet("cycle")
    cycle.add_child(cycle)
    with pytest.raises(RecursionError):
        str(cycle)
    cycle.children.clear()
    node = Ramulet("leaf")
    for _ in range(300):
        node = Ramulet("n", [node])
    lines = str(node).split("\n")
    assert len(lines) == 301 and lines[-1] == " " * 4 * 299 + "`-- leaf"
