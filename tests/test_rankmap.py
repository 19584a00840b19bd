"""Rankmap: an insertion-ordered mutable mapping whose keys can be inserted and moved."""

import abc
import doctest
import gc
import importlib.util
import inspect
import io
import pathlib
import random
import re
import sys
import unittest
import weakref
from collections.abc import MutableMapping

import pytest

import pelmont.datastructures.rankmap as rankmap
from pelmont.datastructures.rankmap import Rankmap

from conftest import tb_names

# The same class written in Python, as the reference for behaviour that must
# not differ (benchmarks/pure/rankmap.py).
_spec = importlib.util.spec_from_file_location(
    "pure_rankmap", pathlib.Path(__file__).parent.parent / "benchmarks" / "pure" / "rankmap.py"
)
pure = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(pure)

MOD = "pelmont.datastructures.rankmap"


def _dict_error(key):
    try:
        {}[key] = 0
    except TypeError as e:
        return str(e)


UNHASHABLE = _dict_error([1])  # the dict's own message for a list key


def abc_map():
    return Rankmap([("a", 1), ("b", 2), ("c", 3)])


def consistent(r):
    """The order list holds each key of the value dict exactly once and nothing else."""
    return len(r._order) == len(r._data) and all(r._order.count(k) == 1 for k in r._data)


# ---- module and class --------------------------------------------------------------


def test_module_and_class_shape():
    assert rankmap.__doc__ is None
    assert rankmap.MutableMapping is MutableMapping
    assert type(Rankmap) is abc.ABCMeta and Rankmap.__bases__ == (MutableMapping,)
    assert [c.__name__ for c in Rankmap.__mro__] == [
        "Rankmap", "MutableMapping", "Mapping", "Collection", "Sized", "Iterable", "Container", "object",
    ]
    own = [k for k in vars(Rankmap) if k not in ("__dict__", "__weakref__", "__hash__", "__abstractmethods__", "_abc_impl")]
    assert own == [
        "__module__", "__doc__", "__init__", "__getitem__", "__setitem__", "__delitem__", "__iter__", "items",
        "clear", "copy", "insert", "move", "keys", "values", "update", "__repr__", "__len__", "__eq__", "fromkeys",
    ]
    assert Rankmap.__doc__ and Rankmap.__abstractmethods__ == frozenset()
    assert isinstance(vars(Rankmap)["fromkeys"], classmethod) and Rankmap.fromkeys.__defaults__ == (None,)
    documented = {name for name in own[3:] if getattr(Rankmap, name).__doc__}
    assert documented == {"insert", "move"}
    assert str(inspect.signature(Rankmap.insert)) == "(self, key, value, position)"
    assert str(inspect.signature(Rankmap.update)) == "(self, *args, **kwargs)"
    assert Rankmap.__hash__ is None and Rankmap.__reversed__ is None


# doctest compiles every example anew on each run, and the interpreter's
# caches grow with it: the same doctests over the same class written in
# Python drift just as much.
@pytest.mark.interpreter_caches
def test_doctests_of_insert_and_move_pass():
    assert rankmap.__test__ == {
        "Rankmap.insert (line 52)": Rankmap.insert.__doc__,
        "Rankmap.move (line 76)": Rankmap.move.__doc__,
    }
    suite = doctest.DocTestSuite(rankmap)
    names = {t.id() for t in suite}
    assert any("Rankmap.insert (line 52)" in n for n in names) and any("Rankmap.move (line 76)" in n for n in names)
    result = unittest.TextTestRunner(stream=io.StringIO()).run(suite)
    assert result.wasSuccessful() and result.testsRun >= 2


def test_items_key_is_a_lambda_of_the_call():
    seen = []

    class Order(list):  # not a plain list: items takes the literal road
        def index(self, key):
            seen.extend(
                (o.__name__, o.__qualname__) for o in gc.get_objects() if str(getattr(o, "__qualname__", "")).startswith("Rankmap.items.")
            )
            return super().index(key)

    r = Rankmap(a=1)
    r._order = Order(r._order)
    assert r.items() == [("a", 1)]
    assert seen == [("<lambda>", "Rankmap.items.<locals>.<lambda>")]


# ---- single keys and ordering ---------------------------------------------------------


def test_order_follows_first_insertion():
    r = abc_map()
    assert list(r) == r.keys() == ["a", "b", "c"] and len(r) == 3
    r["b"] = 5
    assert r.keys() == ["a", "b", "c"] and r["b"] == 5
    del r["a"]
    r["a"] = 0
    assert r.items() == [("b", 5), ("c", 3), ("a", 0)] and r.values() == [5, 3, 0]


@pytest.mark.parametrize(
    "steps, order",
    [
        ([("insert", "d", 4, 1)], "adbc"),
        ([("insert", "d", 4, 1), ("move", "c", 0)], "cadb"),
        ([("insert", "d", 4, -1)], "abdc"),
        ([("insert", "d", 4, 100)], "abcd"),
        ([("insert", "d", 4, -100)], "dabc"),
        ([("move", "a", 2)], "bca"),
        ([("move", "a", -1)], "bac"),
        ([("move", "a", 100)], "bca"),
        ([("move", "c", -100)], "cab"),
        ([("move", "b", 1)], "abc"),
        ([("move", "c", True)], "acb"),
    ],
)
def test_insert_and_move_positions(steps, order):
    r = abc_map()
    for name, *args in steps:
        assert getattr(r, name)(*args) is None
    assert "".join(r.keys()) == order
    assert r["a"] == 1 and consistent(r)
    if steps[0][0] == "insert":
        assert r["d"] == 4


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda r: r.insert("a", 9, 0), KeyError, "a already exist in Report"),
        (lambda r: r.insert(("a",), 9, 0), None, None),  # a 1-tuple formats as its element: absent key, inserted
        (lambda r: r.move("z", 0), KeyError, "z"),
        (lambda r: r["z"], KeyError, "z"),
        (lambda r: r.__delitem__("z"), KeyError, "z"),
        (lambda r: r.insert("k", 1, "x"), TypeError, "'str' object cannot be interpreted as an integer"),
        (lambda r: r.insert("k", 1, 10**30), OverflowError, "Python int too large to convert to C ssize_t"),
        (lambda r: r.insert([1], 1, 0), TypeError, re.escape(UNHASHABLE)),
        (lambda r: r.move("a", "x"), TypeError, "'str' object cannot be interpreted as an integer"),
        (lambda r: r.move("a", 1.5), TypeError, "'float' object cannot be interpreted as an integer"),
        (lambda r: r.__setitem__([1], 2), TypeError, re.escape(UNHASHABLE)),
        (lambda r: reversed(r), TypeError, "'Rankmap' object is not reversible"),
        (lambda r: hash(r), TypeError, "unhashable type: 'Rankmap'"),
        (lambda r: r.insert("a"), TypeError, r"insert\(\) takes exactly 4 positional arguments \(2 given\)"),
    ],
)
def test_failures_leave_the_mapping_consistent(call, exc, message):
    r = abc_map()
    if exc is None:
        call(r)
        assert consistent(r)
        return
    with pytest.raises(exc) as info:
        call(r)
    if exc is KeyError:
        assert info.value.args == (message,)
    else:
        assert info.match(f"^{message}$")
    assert r.keys() == ["a", "b", "c"] and r._data == {"a": 1, "b": 2, "c": 3}


def test_insert_message_formats_the_key_with_percent():
    r = Rankmap([((1,), "one"), ((1, 2), "pair")])
    with pytest.raises(KeyError) as info:
        r.insert((1,), 0, 0)
    assert info.value.args == ("1 already exist in Report",)
    with pytest.raises(TypeError, match="not all arguments converted during string formatting"):
        r.insert((1, 2), 0, 0)


def test_position_whose_index_fails_puts_the_moved_key_back():
    class Bad:
        def __index__(self):
            raise ValueError("no index")

    r = abc_map()
    with pytest.raises(ValueError, match="no index"):
        r.move("b", Bad())
    assert r.keys() == ["a", "b", "c"]
    with pytest.raises(ValueError, match="no index"):
        r.insert("k", 1, Bad())
    assert consistent(r) and "k" not in r._data


def test_keys_is_the_order_list_itself():
    r = abc_map()
    keys = r.keys()
    assert keys is r.keys() is r._order
    keys.append("x")
    assert len(r) == 4 and list(r) == ["a", "b", "c", "x"]
    with pytest.raises(KeyError):
        r["x"]
    assert "x" not in r  # Mapping.__contains__ goes through __getitem__
    with pytest.raises(KeyError) as info:
        r.values()
    assert info.value.args == ("x",)
    assert tb_names(info.value)[-2:] == [f"{MOD}.Rankmap.values", f"{MOD}.Rankmap.__getitem__"]
    assert r.items() == [("a", 1), ("b", 2), ("c", 3)]  # a key without value is left out
    r.clear()
    assert len(r) == 0 and list(r) == [] and keys == ["a", "b", "c", "x"]  # the old list is detached


def test_value_without_a_place_in_the_order_fails_items():
    r = abc_map()
    r.keys().remove("b")
    for show in (r.items, lambda: repr(r), r.copy):
        with pytest.raises(ValueError, match=r"^list.index\(x\): x not in list$") as info:
            show()
        assert tb_names(info.value)[-2:] == [f"{MOD}.Rankmap.items", f"{MOD}.Rankmap.items.lambda"]


def test_inherited_mapping_methods():
    r = abc_map()
    assert "a" in r and "z" not in r and r.get("z", 0) == 0
    assert r.popitem() == ("a", 1) and r.keys() == ["b", "c"]
    assert r.pop("c") == 3 and r.setdefault("d", 4) == 4 and r.keys() == ["b", "d"]
    r.clear()
    with pytest.raises(KeyError):
        r.popitem()


# ---- views, update, copy, fromkeys, repr, equality ------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, pairs",
    [
        ((), {"x": 1, "y": 2}, [("x", 1), ("y", 2)]),
        (([("b", 1)],), {"a": 2}, [("b", 1), ("a", 2)]),
        (({"ab": 1},), {}, [("a", "b")]),
        (([["k", 1], "kv", ("k", 2)],), {}, [("k", 2)]),
        ((iter([("a", 1)]),), {"a": 3}, [("a", 3)]),
    ],
)
def test_construction(args, kwargs, pairs):
    assert Rankmap(*args, **kwargs).items() == pairs


@pytest.mark.parametrize(
    "args, exc, message",
    [
        (({"a": 1},), ValueError, "update sequence element #0 has length 1; 2 is required"),
        (([("a", 1), ("a", 1, 2)],), ValueError, "update sequence element #1 has length 3; 2 is required"),
        (([5],), TypeError, "object of type 'int' has no len()"),
        ((5,), TypeError, "'int' object is not iterable"),
        ((1, 2), TypeError, "expected at most 1 arguments, got 2"),
    ],
)
def test_construction_failures(args, exc, message):
    with pytest.raises(exc) as info:
        Rankmap(*args)
    assert str(info.value) == message
    assert tb_names(info.value)[-2:] == [f"{MOD}.Rankmap.__init__", f"{MOD}.Rankmap.update"]


def test_update_keeps_what_it_applied_before_a_failure_and_unpacks_like_python():
    r = Rankmap()
    with pytest.raises(ValueError):
        r.update([("a", 1), ("b",)])
    assert r.items() == [("a", 1)]

    class Liar:  # claims two elements, yields three
        def __len__(self):
            return 2

        def __iter__(self):
            return iter("xyz")

    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        r.update([Liar()])


def test_subclass_overrides_are_used():
    class Upper(Rankmap):
        def __setitem__(self, name, value):
            super().__setitem__(name.upper(), value)

        def __getitem__(self, name):
            return super().__getitem__(name) * 10

        def items(self):
            return [("only", 0)]

    u = Upper([("a", 1)], b=2)
    assert u.keys() == ["A", "B"] and u.values() == [10, 20]
    assert repr(u) == "Upper([('only', 0)])"
    assert type(Upper.fromkeys("x")) is Upper and Upper.fromkeys("x").keys() == ["X"]
    c = u.copy()
    assert type(c) is Upper and c.keys() == ["ONLY"]


def test_copy_fromkeys_and_repr():
    r = abc_map()
    c = r.copy()
    assert c == r and c is not r and c._order is not r._order and c._data is not r._data
    c.move("a", 2)
    assert r.keys() == ["a", "b", "c"] and c != r
    assert Rankmap.fromkeys("abca").items() == [("a", None), ("b", None), ("c", None)]
    assert Rankmap.fromkeys(["x"], 0).items() == [("x", 0)]
    assert repr(Rankmap()) == "Rankmap([])"
    assert repr(Rankmap([("a", 1), ("b", 2)])) == "Rankmap([('a', 1), ('b', 2)])"


class Shouty:
    def __repr__(self):
        return "<\u00e9\U0001f600>"


class Broken:
    def __repr__(self):
        raise RuntimeError("no repr")


@pytest.mark.parametrize(
    "pairs",
    [
        [("a", Shouty()), ((1, "x"), [1, {"k": None}]), (2.5, "q'\"")],
        [("outer", "INNER")],
        [("ok", 1), ("bad", Broken())],
    ],
)
def test_repr_matches_the_list_of_pairs(pairs):
    def shown(base):
        inner = base([("x", 1)])
        r = base([(k, inner if v == "INNER" else v) for k, v in pairs])
        try:
            return repr(r)
        except Exception as e:
            return type(e), str(e)

    assert shown(Rankmap) == shown(pure.Rankmap)


def test_repr_of_a_mapping_that_holds_itself_fails_as_in_python():
    r = Rankmap()
    r["self"] = r
    with pytest.raises(RecursionError):
        repr(r)


class Odd:
    """Equal to anything with the same tag; raises what it is told to when compared."""

    def __init__(self, tag, exc=None):
        self.tag, self.exc = tag, exc

    def __hash__(self):
        return 0

    def __eq__(self, other):
        if self.exc is not None:
            raise self.exc("stop")
        return getattr(other, "tag", None) == self.tag


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (Rankmap(a=1, b=2), Rankmap(a=1, b=2), True),
        (Rankmap(a=1, b=2), Rankmap(b=2, a=1), False),
        (Rankmap(a=1), {"a": 1}, False),
        (Rankmap(a=1), 5, False),
        (Rankmap([(Odd(1, ValueError), 1)]), Rankmap([(Odd(1), 1)]), False),
    ],
)
def test_equality(left, right, equal):
    assert (left == right) is equal and (left != right) is not equal


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_equality_lets_interrupts_through(exc):
    left, right = Rankmap([(Odd(1, exc), 1)]), Rankmap([(Odd(1), 1)])
    with pytest.raises(exc, match="stop") as info:
        left == right
    assert f"{MOD}.Rankmap.__eq__" in tb_names(info.value)


# ---- the fast paths against the literal algorithms ---------------------------------------

LOG = []


class Loud:
    """A key that records its hashing and comparisons."""

    def __init__(self, name, h):
        self.name, self.h = name, h

    def __hash__(self):
        LOG.append(("hash", self.name))
        return self.h

    def __eq__(self, other):
        LOG.append(("eq", self.name, getattr(other, "name", other)))
        return isinstance(other, Loud) and other.name == self.name

    def __repr__(self):
        return f"Loud({self.name})"


NAN = float("nan")
KEYS = ["a", "b", "c", 1, 1.0, True, 0, -0.0, None, (1, "a"), (1,), NAN, Loud("p", 1), Loud("q", 1), Loud("p", 1)]

def random_steps(rnd, count):
    """A seeded sequence of operations, outside changes of the order list included."""
    key = lambda: rnd.choice(KEYS)  # noqa: E731
    makers = [
        lambda: ("set", key(), rnd.randint(0, 9)),
        lambda: ("del", key()),
        lambda: ("insert", key(), rnd.randint(0, 9), rnd.randint(-5, 5)),
        lambda: ("move", key(), rnd.randint(-5, 5)),
        lambda: ("update", [(key(), rnd.randint(0, 9)) for _ in range(rnd.randint(0, 4))]),
        lambda: ("keys.append", key()),
        lambda: ("keys.insert0", key()),
        lambda: ("keys.pop", rnd.randint(-3, 2)),
        lambda: ("keys.reverse",),
    ]
    return [rnd.choice(makers)() for _ in range(count)]


def apply(r, step):
    name, *args = step
    if name == "set":
        r[args[0]] = args[1]
    elif name == "del":
        del r[args[0]]
    elif name == "insert":
        r.insert(*args)
    elif name == "move":
        r.move(*args)
    elif name == "update":
        r.update(args[0])
    elif name == "keys.append":
        r.keys().append(args[0])
    elif name == "keys.insert0":
        r.keys().insert(0, args[0])
    elif name == "keys.pop":
        r.keys().pop(args[0])
    else:
        r.keys().reverse()


def observe(r, what):
    """What `what` gives on r, with the hashing and comparisons it made."""
    LOG.clear()
    try:
        value = what(r)
    except Exception as e:
        value = (type(e), str(e))
    return value, LOG[:]


VIEWS = {
    "keys": lambda r: list(r.keys()),
    "items": lambda r: r.items(),
    "values": lambda r: r.values(),
    "repr": repr,
    "copy": lambda r: repr(r.copy()),
    "len": len,
}


def test_same_results_and_side_effects_as_the_python_algorithms():
    rnd = random.Random(20261216)
    for _ in range(300):
        steps = random_steps(rnd, rnd.randint(1, 14))
        ours, theirs = Rankmap(), pure.Rankmap()
        for step in steps:
            assert observe(ours, lambda r: apply(r, step)) == observe(theirs, lambda r: apply(r, step)), steps
            for name, view in VIEWS.items():
                assert observe(ours, view) == observe(theirs, view), (steps, step, name)
    LOG.clear()


@pytest.mark.parametrize("base", [Rankmap, pure.Rankmap], ids=["ours", "pure"])
def test_attribute_reads_match_the_python_algorithms(base):
    class Counted(base):
        reads = 0

        @property
        def _order(self):
            type(self).reads += 1
            return self.__dict__["_order"]

        @_order.setter
        def _order(self, value):
            self.__dict__["_order"] = value

    r = Counted([("a", 1), ("b", 2), ("c", 3)])
    counts = []
    for call in (r.items, r.values, lambda: r.move("a", 2), lambda: r.insert("d", 4, 0), lambda: r.__setitem__("e", 5)):
        Counted.reads = 0
        call()
        counts.append(Counted.reads)
    assert r.items() == [("d", 4), ("b", 2), ("c", 3), ("a", 1), ("e", 5)]
    assert counts == [3, 1, 4, 2, 2]


def test_keys_that_change_the_order_while_compared():
    """Comparisons that rewrite the order list mid-search: the same outcome as in Python, no crash."""

    class Meddler:
        def __init__(self, r):
            self.r = r

        def __hash__(self):
            return 7

        def __eq__(self, other):
            self.r.keys().clear()
            self.r.keys().extend(["z"] * 50)
            return False

    def scenario(base):
        r = base([("a", 1)])
        m = Meddler(r)
        r.keys().insert(0, m)
        outcomes = []
        for call in (
            lambda: r.move("a", 0), r.items, r.values, lambda: r.insert("q", 1, 0), lambda: r.__setitem__(m, 2),
            lambda: r.__delitem__("a"), r.items,
        ):
            try:
                outcomes.append(call())
            except Exception as e:
                outcomes.append((type(e), str(e)))
            outcomes.append([k if isinstance(k, str) else "m" for k in r.keys()])
        return outcomes

    assert scenario(Rankmap) == scenario(pure.Rankmap)


def test_values_dropped_by_update_may_change_the_mapping():
    """A replaced value's __del__ edits the mapping in the middle of a bulk update: as in Python."""

    def scenario(base):
        r = base()

        class Dropped:
            def __del__(self):
                r.keys().insert(0, "b")
                r._data = dict(r._data, late=0)

        r["a"] = Dropped()  # the mapping holds the only reference
        r.update([("a", 1), ("b", 2), ("c", 3), ("late", 4)])
        return list(r.keys()), r._data

    assert scenario(Rankmap) == scenario(pure.Rankmap) == (["b", "a", "c", "late"], {"a": 1, "late": 4, "b": 2, "c": 3})


# ---- copy() and self[key] without the calls they stand for ---------------------------------
#
# copy() makes its instance directly when everything type(self)(self.items())
# would run is the module's own, and a Rankmap's self[key] runs __getitem__'s
# body from the mapping slot: each is checked against the class written in
# Python, with every method the shortcut relies on overridden in turn.

CALLS = []


def shape(r):
    """A copy's class, attributes and containers, comparable across the two classes."""
    return type(r).__name__, list(vars(r)), list(r._data.items()), list(r._order)


def reorder(r):
    r.move("a", 2)
    return r


def equal_but_not_identical(r):
    r.keys()[0] = 1.0  # the dict's key is 1
    return r


COPY_SOURCES = {
    "in order": lambda B: B([("a", 1), (2, "b"), ((1, "x"), None), (2.5, 0), (None, 1), (NAN, 2)]),
    "moved": lambda B: reorder(B([("a", 1), ("b", 2), ("c", 3), ("d", 4)])),
    "empty": lambda B: B(),
    "order only": lambda B: (lambda r: (r.keys().append("x"), r)[1])(B()),
    "order longer than the values": lambda B: (lambda r: (r.keys().insert(0, "c"), r)[1])(B(a=1, b=2, c=3)),
    "value without a place": lambda B: (lambda r: (r.keys().remove("b"), r)[1])(B(a=1, b=2)),
    "equal keys of another type": lambda B: equal_but_not_identical(B([(1, "one"), ("z", 0)])),
    "keys with code": lambda B: B([(Loud("p", 1), 1), ("a", 2), (Loud("q", 1), 3)]),
}


def copy_variants(B):
    """Subclasses of B, each replacing one thing the direct copy relies on (None: B itself)."""

    class Meta(type(B)):
        def __call__(cls, *args, **kwargs):
            CALLS.append(("meta call", len(args)))
            return super().__call__(*args, **kwargs)

    class Plain(B):
        pass

    class Items(B):
        def items(self):
            CALLS.append("items")
            return list(reversed(super().items()))

    class Init(B):
        def __init__(self, *args, **kwargs):
            CALLS.append("init")
            super().__init__(*args, **kwargs)

    class Update(B):
        def update(self, *args, **kwargs):
            CALLS.append("update")
            super().update(*args, **kwargs)

    class Setitem(B):
        def __setitem__(self, name, value):
            CALLS.append(("set", name))
            super().__setitem__(name, value)

    class New(B):
        def __new__(cls, *args, **kwargs):
            CALLS.append("new")
            return super().__new__(cls)

    class Called(B, metaclass=Meta):
        pass

    class Setattr(B):
        def __setattr__(self, name, value):
            CALLS.append(("setattr", name))
            super().__setattr__(name, value)

    class Slot(B):
        @property
        def _data(self):
            CALLS.append("_data")
            return self.__dict__["_data"]

        @_data.setter
        def _data(self, value):
            self.__dict__["_data"] = value

    class Abstract(B):
        @abc.abstractmethod
        def extra(self):
            pass

    class Recast(B):
        def items(self):
            pairs = super().items()
            self.__class__ = Plain  # the class called is the one read before
            return pairs

    return [None, Plain, Items, Init, Update, Setitem, New, Called, Setattr, Slot, Abstract, Recast]


def copied(B, source, variant_index):
    """What r.copy() gives for one source and one variant, with the calls it made."""
    variant = copy_variants(B)[variant_index]
    r = COPY_SOURCES[source](B)
    if variant is not None:
        r.__class__ = variant
    CALLS.clear()
    LOG.clear()
    try:
        c = r.copy()
    except Exception as e:  # noqa: BLE001 - the outcome is what is compared
        return ("raised", type(e), str(e).replace(".Rankmap", "")), CALLS[:], LOG[:]
    assert c is not r and c._data is not r._data and c._order is not r._order
    return shape(c), CALLS[:], LOG[:]


@pytest.mark.parametrize("variant_index", range(len(copy_variants(Rankmap))))
@pytest.mark.parametrize("source", list(COPY_SOURCES))
def test_copy_matches_the_python_class(source, variant_index):
    assert copied(Rankmap, source, variant_index) == copied(pure.Rankmap, source, variant_index)
    CALLS.clear()
    LOG.clear()


def test_copy_follows_methods_replaced_after_first_use():
    def run(B):
        class S(B):
            pass

        r = S(a=1, b=2)
        seen = [shape(r.copy())]
        for name in ("update", "__setitem__", "__init__"):
            original = getattr(B, name)
            setattr(S, name, lambda self, *args, _f=original, _n=name: (CALLS.append(_n), _f(self, *args))[1])
            seen.append(shape(r.copy()))
            delattr(S, name)
            seen.append(shape(r.copy()))
        r.items = lambda: [("shadowed", 0)]  # an instance attribute hides the method
        seen.append(shape(r.copy()))
        seen.append(CALLS[:])
        CALLS.clear()
        return seen

    assert run(Rankmap) == run(pure.Rankmap)


def test_copy_near_the_recursion_limit_fails_where_its_calls_would():
    """copy() skips __init__, update and __setitem__: it must still fail exactly
    where calling them would exceed the recursion limit."""
    r = Rankmap([("a", 1), ("b", 2)])

    def literal():
        return type(r)(r.items())  # the same calls, one Python frame for copy's own

    def at_depth(n, call):
        if n:
            return at_depth(n - 1, call)
        call()
        return "ok"

    def outcome(n, call):
        try:
            return at_depth(n, call)
        except RecursionError:
            return "too deep"

    here, frame = 0, sys._getframe()
    while frame:
        here, frame = here + 1, frame.f_back
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(here + 40)
    try:
        outcomes = [(outcome(n, r.copy), outcome(n, literal)) for n in range(20, 40)]
    finally:
        sys.setrecursionlimit(limit)
    assert all(mine == theirs for mine, theirs in outcomes)
    assert {"ok", "too deep"} <= {mine for mine, _ in outcomes}


class Keyed(dict):
    def __missing__(self, key):
        return ("missing", key)


GETITEM_CASES = {
    "present": lambda r: r["b"],
    "missing": lambda r: r["zz"],
    "unhashable": lambda r: r[[1]],
    "equal key of another type": lambda r: r[True],
    "key with code": lambda r: r[Loud("p", 1)],
    "data replaced": lambda r: (setattr(r, "_data", Keyed(a=0)), r["a"], r["q"]),
    "data gone": lambda r: (delattr(r, "_data"), r["a"]),
    "data not a mapping": lambda r: (setattr(r, "_data", 5), r["a"]),
    "non-str key in the instance dict": lambda r: (vars(r).__setitem__(Loud("_data", hash("_data")), 0), r["a"]),
}


@pytest.mark.parametrize("case", list(GETITEM_CASES))
def test_getitem_matches_the_python_class(case):
    def run(B):
        r = B([("a", 1), ("b", 2), (1, "one"), (Loud("p", 1), "loud")])
        LOG.clear()
        try:
            result = ("ok", GETITEM_CASES[case](r))
        except Exception as e:  # noqa: BLE001 - the outcome is what is compared
            result = ("raised", type(e), e.args if isinstance(e, KeyError) else str(e), tb_names(e)[-1].split(".")[-1])
        return result, LOG[:]

    assert run(Rankmap) == run(pure.Rankmap)
    LOG.clear()


def test_getitem_failure_keeps_the_call_alive_in_its_traceback():
    def run(B):
        r = B(a=1)
        alive = weakref.ref(r)
        try:
            r["zz"]
        except KeyError as e:
            error = e
        del r
        gc.collect()
        kept = alive() is not None
        del error
        gc.collect()
        return kept, alive() is None

    assert run(Rankmap) == run(pure.Rankmap) == (True, True)


@pytest.mark.parametrize("where", ["class", "instance"])
def test_getitem_with_a_colliding_key_in_the_dicts_it_reads(where):
    """A non-str key with the hash of a name the lookup reads runs its __eq__ during
    the lookup: self[key] makes the comparisons the Python class makes.  (How
    often a class's attribute is looked up afresh rather than found in the
    interpreter's cache is the interpreter's own affair, so for the class dict
    only which comparisons run is compared.)"""

    def run(B):
        r = B(a=1)
        name = "__getitem__" if where == "class" else "_data"
        target = next(d for d in gc.get_referents(B) if type(d) is dict and d.keys() == B.__dict__.keys()) \
            if where == "class" else vars(r)
        saved = list(target.items())
        target.clear()
        target[Loud("planted", hash(name))] = None
        target.update(saved)
        B._touched = None  # a new version tag: lookups start afresh
        del B._touched
        LOG.clear()
        try:
            return [r["a"], r["a"]], (set if where == "class" else list)(LOG)
        finally:
            target.clear()
            target.update(saved)
            B._touched = None
            del B._touched
            LOG.clear()

    assert run(Rankmap) == run(pure.Rankmap)


def test_getitem_follows_a_replaced_method():
    # (last: Rankmap keeps the interpreter's generic slot from here on)
    r = Rankmap(a=1)
    assert r["a"] == 1
    with pytest.raises(KeyError) as info:  # (through the module's own slot)
        r["zz"]
    assert tb_names(info.value)[-1] == f"{MOD}.Rankmap.__getitem__"
    original = Rankmap.__dict__["__getitem__"]
    try:
        Rankmap.__getitem__ = lambda self, key: ("replaced", key)
        assert r["a"] == ("replaced", "a")
    finally:
        Rankmap.__getitem__ = original
    assert r["a"] == 1
    with pytest.raises(KeyError) as info:
        r["zz"]
    assert tb_names(info.value)[-1] == f"{MOD}.Rankmap.__getitem__"
