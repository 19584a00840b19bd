"""Ramulet: named tree nodes drawn like the Unix `tree` command."""

import inspect
import pathlib
import sys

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


# ---- against the class written in Python ------------------------------------------------------
#
# A child whose str() is this module's own __str__ is drawn in place, straight
# into the text of the outermost call; everything else takes the road Python
# takes.  Each scenario below runs against both classes: same result or
# exception (message and traceback entries), same calls into user code, in
# the same order.

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "benchmarks"))
from pure import ramulet as pure_ramulet  # noqa: E402


def entries(exc):
    """The qualified names of an exception's traceback entries, innermost last."""
    names = []
    tb = exc.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_qualname)
        tb = tb.tb_next
    return names


def twin_run(mod, scenario):
    log = []
    try:
        result = ("ok", scenario(mod.Ramulet, log))
    except Exception as exc:  # noqa: BLE001 - the outcome is what is compared
        result = ("raised", type(exc), str(exc), entries(exc))
    return result, log


class User:
    """A child of the caller's own: its str() logs, runs `action` once, and returns `text`."""

    def __init__(self, log, text, action=None):
        self.log, self.text, self.action = log, text, action

    def __str__(self):
        self.log.append(("str", self.text))
        action, self.action = self.action, None
        if action:
            action()
        return self.text


def loud_class(R, log):
    class Loud(R):
        def __str__(self):
            log.append(("Loud", self.name))
            return f"<{self.name}>\nmore"

    return Loud


def subclass_str(R, log):
    Loud = loud_class(R, log)
    return str(R("root", [R("a", [Loud("x", [R("hidden")]), R("b")]), Loud("y")]))


def reassigned_after_first_use(R, log):
    class Sub(R):
        pass

    tree = R("root", [Sub("a", [Sub("b"), R("c", [Sub("d")])]), Sub("e")])
    seen = [str(tree)]
    Sub.__str__ = lambda self: log.append(("sub", self.name)) or "S"
    seen.append(str(tree))
    del Sub.__str__
    seen.append(str(tree))
    Sub.name = property(lambda self: log.append("name read") or "P")
    seen.append(str(tree))
    del Sub.name
    Sub.children = property(lambda self: log.append("children read") or [])
    seen.append(str(tree))
    return seen


def deep_user_clears_ancestor(R, log):
    # The root's slice was taken before the clear: "c" is still drawn, and
    # then self.children[-1] finds the list empty.
    root = R("root")
    root.children = [R("a", [R("b", [User(log, "u", lambda: root.children.clear())])]), R("c"), R("d")]
    return str(root)


def deep_user_edits_ancestors(R, log):
    root = R("root")
    mid = R("mid")

    def edit():
        root.children.insert(0, R("first"))  # the slice is taken: not drawn
        root.children.append(R("appended"))  # the new last child
        mid.children.append(R("late"))  # mid's last child, read after the walk
        mid.name = "renamed"  # read already
        root.children[2].name = "c2"  # a later sibling, read when its turn comes

    mid.children = [R("m1", [User(log, "u\nv", edit)]), R("m2")]
    root.children = [mid, R("c"), R("d")]
    return str(root), str(root)


def user_replaces_lists_and_classes(R, log):
    Loud = loud_class(R, log)
    root = R("root")
    later = R("later", [R("x")])

    def edit():
        root.children = [R("other")]  # the walk goes on over the old slice
        later.__class__ = Loud  # later's str() is Loud's now
        later.children.append(User(log, "never"))

    root.children = [R("a", [User(log, "u", edit)]), later, R("z")]
    return str(root)


def class_changed_mid_rendering(R, log):
    class Sub(R):
        pass

    def change():
        Sub.__str__ = lambda self: log.append(("changed", self.name)) or "C"
        # the children of a and root are read again for their last child:
        # through this now
        Sub.children = property(lambda self: log.append(("children", self.name)) or ["from property"])

    root = Sub("root", [Sub("a", [User(log, "u", change), Sub("x")]), Sub("b", [Sub("c")]), R("d", [Sub("e")])])
    try:
        return str(root)
    finally:
        del Sub.children, Sub.__str__


def user_renders_the_tree_again(R, log):
    root = R("root")
    inner = []

    def again():
        inner.append(str(root))

    root.children = [R("a", [User(log, "u", again), R("b")]), R("c")]
    return str(root), inner


def raising_deep_child(R, log):
    def boom():
        raise ValueError("boom")

    return str(R("r", [R("a"), R("b", [R("c", [R("d"), User(log, "u", boom)])]), R("e")]))


def odd_names(R, log):
    class Shout(str):
        def __add__(self, other):
            log.append(("add", str(self), other))
            return Shout(str(self) + other.upper())

        def split(self, sep=None):
            log.append(("split", str(self)))
            return str.split(self, sep)

    return [
        str(R("root", [R(Shout("s"), [R("x\ny"), R("z")]), R("after")])),
        str(R("root", [R("a\nb", [R("c\nd")]), R("e\nf", [R("g")])])),
        str(R("root", [R("é", [R("€\n😀"), R("ascii")]), R("x")])),
        str(R("root", [R("", [R("")]), R("\n")])),
    ]


def name_int_with_children(R, log):
    return str(R("root", [R("a"), R(5, [R("x")])]))


def name_none_leaf(R, log):
    return str(R("root", [R("a", [R(None)])]))


def str_subclass_returned(R, log):
    class Text(str):
        def split(self, sep=None):
            log.append(("split", str(self)))
            return [Text("one"), Text("two")]

        def __radd__(self, other):
            # "\n|-- " + piece, and then the whole text += that
            log.append(("radd", str(other), str(self)))
            return Text(other + str(self))

    class Odd(R):
        def __str__(self):
            return Text("ignored")

    # "a" holds indented lines of its own when its text is handed to __radd__
    return str(R("root", [R("a", [R("pre", [R("x\ny")]), Odd("o"), R("b")]), Odd("last")]))


def inner_children_kinds(R, log):
    class Seq:
        def __bool__(self):
            log.append("bool")
            return True

        def __getitem__(self, index):
            log.append(("getitem", index))
            return [R("s1"), "s2"] if isinstance(index, slice) else R("s3", [R("s4")])

    return [
        str(R("root", [R("t", (R("x"), R("y\nz"))), R("u")])),
        str(R("root", [R("seq", Seq()), R("v")])),
        str(R("root", [R("zero", 0), R("empty", "")])),
    ]


def inner_generator_children(R, log):
    return str(R("root", [R("g", (c for c in [R("x")]))]))


def inner_dict_children(R, log):
    return str(R("root", [R("d", {"k": R("x")})]))


def colliding_key_in_a_child(R, log):
    # A key of the child's instance dict with the hash of "children" runs
    # code in the middle of the child's attribute lookups.
    root = R("root")
    child = R("a", [R("b")])

    class Collide:
        armed = False

        def __hash__(self):
            return hash("children")

        def __eq__(self, other):
            if Collide.armed:
                Collide.armed = False
                log.append("collide")
                root.children.append(R("late"))
                child.name = "changed"
                child.children = [R("swapped")]
            return False

    saved = dict(vars(child))
    vars(child).clear()
    vars(child)[Collide()] = None
    vars(child).update(saved)  # (comparing with the key, unarmed)
    Collide.armed = True
    root.children = [child, R("c")]
    return str(root), str(root)


SCENARIOS = [
    subclass_str, reassigned_after_first_use, deep_user_clears_ancestor, deep_user_edits_ancestors,
    user_replaces_lists_and_classes, class_changed_mid_rendering, user_renders_the_tree_again, raising_deep_child, odd_names,
    name_int_with_children, name_none_leaf, str_subclass_returned, inner_children_kinds,
    inner_generator_children, inner_dict_children, colliding_key_in_a_child,
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.__name__)
def test_same_as_the_python_class(scenario):
    assert twin_run(ramulet, scenario) == twin_run(pure_ramulet, scenario)


def deepest_rendered(R):
    """The longest chain of nodes str() draws at a recursion limit just above the current depth."""
    depth = len(inspect.stack(0))
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(depth + 120)
    try:
        best = 0
        for n in range(1, 200):
            node = R("leaf")
            for _ in range(n):
                node = R("n", [R("sibling"), node])
            try:
                str(node)
            except RecursionError:
                break
            best = n
        return best
    finally:
        sys.setrecursionlimit(old)


def test_each_level_drawn_in_place_counts_as_a_call():
    # A level drawn in place is one call against the recursion limit, as a
    # Python __str__ is one frame: the deepest tree drawn is the same.
    ours, python = deepest_rendered(Ramulet), deepest_rendered(pure_ramulet.Ramulet)
    assert 50 < ours < 199 and ours == python


def test_wide_deep_and_wide_children_render_like_python():
    def tree(R, depth):
        return R(f"d{depth}", [R(f"leaf{depth}.{i}\nsecond") for i in range(3)] + ([tree(R, depth - 1)] if depth else []))

    for depth in (0, 1, 5, 40):
        assert str(tree(Ramulet, depth)) == str(tree(pure_ramulet.Ramulet, depth))
