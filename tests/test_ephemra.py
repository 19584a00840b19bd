"""Ephemra: a list that holds its objects through weak references."""

import collections
import gc
import inspect
import pathlib
import pickle
import random
import sys
import weakref

import pytest

import pelmont.datastructures.ephemra as ephemra
from pelmont.datastructures.ephemra import Ephemra
from conftest import tb_names

MOD = "pelmont.datastructures.ephemra"


class Obj:
    """A weakly referable object, ordered and compared by its number."""

    def __init__(self, n):
        self.n = n

    def __eq__(self, other):
        return isinstance(other, Obj) and self.n == other.n

    def __lt__(self, other):
        return self.n < other.n

    __hash__ = object.__hash__

    def __repr__(self):
        return f"O{self.n}"

    def __str__(self):
        return f"s{self.n}"


class Sub(Ephemra):
    """A subclass; it records the clean-up calls it receives in `calls`."""

    def remove(self, item):
        vars(self).setdefault("calls", []).append(item)
        super().remove(item)


def objs(*numbers):
    return [Obj(n) for n in numbers]


def assert_sound(e, objects=None):
    """Every entry is a live reference whose callback is this list's remove; the objects are `objects`."""
    for ref in e.data:
        assert type(ref) is weakref.ref and ref() is not None
        assert ref.__callback__ == e.remove and ref.__callback__.__self__ is e
    if objects is not None:
        assert [r() for r in e.data] == objects and all(r() is o for r, o in zip(e.data, objects))


# ---- module and class ------------------------------------------------------------------


def test_module_and_class_shape():
    assert ephemra.__doc__ is None and ephemra.__test__ == {}
    assert (ephemra.weakref, ephemra.collections) == (weakref, collections)
    assert [k for k in vars(ephemra) if not k.startswith("__")] == ["weakref", "collections", "Ephemra"]
    assert Ephemra.__bases__ == (collections.UserList,) and type(Ephemra) is type(collections.UserList)
    assert (Ephemra.__module__, Ephemra.__qualname__) == (MOD, "Ephemra") and Ephemra.__doc__
    methods = [k for k, v in vars(Ephemra).items() if callable(v)]
    assert methods == [
        "__init__", "__contains__", "__getitem__", "__setitem__", "__iter__", "__eq__", "__reversed__",
        "__add__", "__iadd__", "remove", "append", "index", "count", "pop", "insert", "extend", "sort",
        "__repr__", "__str__",
    ]
    for name in methods:
        f = vars(Ephemra)[name]
        assert f.__qualname__ == f"Ephemra.{name}" and f.__doc__ is None and f.__module__ == MOD
    assert Ephemra.__hash__ is None
    with pytest.raises(TypeError, match="unhashable type: 'Ephemra'"):
        hash(Ephemra())


@pytest.mark.parametrize(
    "name, signature",
    [
        ("__init__", "(self, items=())"), ("__getitem__", "(self, index)"), ("__setitem__", "(self, index, item)"),
        ("__add__", "(self, item)"), ("__iadd__", "(self, items)"), ("insert", "(self, index, item)"),
        ("pop", "(self, item)"), ("extend", "(self, items)"), ("sort", "(self, key=None, reverse=False)"),
    ],
)
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(Ephemra, name))) == signature


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Ephemra.append(Ephemra()), "append() takes exactly 2 positional arguments (1 given)"),
        (lambda: Ephemra().pop(), "pop() takes exactly 2 positional arguments (1 given)"),
        (lambda: Ephemra(items=(), other=1), "__init__() got an unexpected keyword argument 'other'"),
        (lambda: Ephemra().sort(None, False, 1), "sort() takes at most 3 positional arguments (4 given)"),
    ],
)
def test_wrong_arguments(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# ---- storage and clean-up ---------------------------------------------------------------


def test_construction_stores_a_new_reference_per_write():
    a, b = objs(1, 2)
    e = Ephemra([a, b, a])
    assert_sound(e, [a, b, a])
    assert e.data[0] is not e.data[2]
    assert len(Ephemra()) == 0 and Ephemra(items=iter([a])) == [a]
    assert repr(Ephemra()) == str(Ephemra()) == "Ephemra([])"


def test_collected_objects_vanish():
    a, b = objs(1, 2)
    e = Ephemra([a, b, a])
    del a
    assert len(e) == 1 and list(e) == [b]
    e.append(Obj(3))  # nothing else holds it
    assert list(e) == [b]
    assert_sound(e, [b])


def test_subclass_remove_receives_the_clean_up_calls():
    a, b = objs(1, 2)
    s = Sub([a, b])
    s.append(a)
    first, _, last = s.data
    del a
    assert sorted(map(id, s.calls)) == sorted(map(id, [first, last])) and s == [b]


def test_non_empty_list_is_reclaimed_by_the_cycle_collector():
    a = Obj(1)
    e = Ephemra([a, a])
    it = iter(e)
    next(it)
    e.it = it  # a suspended generator in the cycle as well
    alive = weakref.ref(e)
    del e, it
    gc.collect()
    assert alive() is None
    del a  # its references went with the list: no callback runs


@pytest.mark.parametrize(
    "operation",
    [
        lambda e: Ephemra([Obj(1), 5]),
        lambda e: e.append(5),
        lambda e: e.insert(0, None),
        lambda e: e.extend([Obj(1), "text"]),
        lambda e: e.__iadd__([Obj(1), (1,)]),
        lambda e: e.__setitem__(0, 5),
        lambda e: e.__setitem__(slice(0, 1), [Obj(1), 5]),
        lambda e: 5 in e,
        lambda e: e.remove(5),
        lambda e: e.index(5),
        lambda e: e.count(5),
        lambda e: e.pop(5),
    ],
)
def test_objects_without_weak_references_are_refused(operation):
    keep = objs(1, 2)
    e = Ephemra(keep)
    with pytest.raises(TypeError, match="^cannot create weak reference to '(int|NoneType|str|tuple)' object$"):
        operation(e)
    assert_sound(e, keep)


@pytest.mark.parametrize(
    "operation, error",
    [
        (lambda e: Ephemra(5), "'int' object is not iterable"),
        (lambda e: e.extend(5), "'int' object is not iterable"),
        (lambda e: e.__iadd__(None), "'NoneType' object is not iterable"),
        (lambda e: e.__setitem__(slice(0, 1), 5), "'int' object is not iterable"),
    ],
)
def test_non_iterables_leave_the_list_unchanged(operation, error):
    keep = objs(1, 2)
    e = Ephemra(keep)
    with pytest.raises(TypeError, match=f"^{error}$"):
        operation(e)
    assert_sound(e, keep)


# ---- reads -----------------------------------------------------------------------------------


def test_lookups_go_by_equality():
    a, b, c = objs(1, 2, 3)
    twin = Obj(2)
    e = Ephemra([a, b, c, b])
    assert twin in e and Obj(9) not in e
    assert (e.index(twin), e.count(twin), e.count(Obj(9))) == (1, 2, 0)
    e.remove(twin)
    assert_sound(e, [a, c, b])
    with pytest.raises(ValueError):
        e.remove(Obj(9))
    with pytest.raises(ValueError):
        e.index(Obj(9))
    e.remove(e.data[0])  # a reference is removed as itself
    assert_sound(e, [c, b])


def test_indexing_slicing_and_reversal():
    a, b, c = objs(1, 2, 3)
    for cls in (Ephemra, Sub):
        e = cls([a, b, c])
        part = e[1:3]
        assert type(part) is cls and part == [b, c]
        assert_sound(part, [b, c])
        assert e[0] is a and e[-1] is c
        backwards = reversed(e)
        assert type(backwards) is cls and list(backwards) == [c, b, a]
        assert not hasattr(backwards, "__next__")
        assert e[::2] == [a, c] and e[5:] == []
    with pytest.raises(IndexError):
        Ephemra([a])[1]


def test_slice_with_a_dead_entry_fails():
    a = Obj(1)
    e = Ephemra([a])
    e.remove = lambda item: None  # clean-up disabled: the dead entry stays
    e.data.append(weakref.ref(Obj(2)))
    assert e[1] is None
    with pytest.raises(TypeError, match="cannot create weak reference to 'NoneType' object") as info:
        e[0:2]
    assert tb_names(info.value)[-2:] == [f"{MOD}.Ephemra.__getitem__", f"{MOD}.Ephemra.__init__"]


def test_equality_and_printed_forms():
    a, b, c = objs(1, 2, 3)
    e = Ephemra([a, b, c])
    twins = objs(1, 2, 3)
    assert e == [a, b, c] and e == Ephemra([a, b, c]) and e == Ephemra(twins)
    assert e != (a, b, c) and e != [a, b] and not (e == 1)
    assert (repr(e), str(e)) == ("Ephemra([O1, O2, O3])", "Ephemra([s1, s2, s3])")
    assert repr(Sub([a])) == "Ephemra([O1])"


def test_printing_a_list_that_holds_itself_ends_in_recursion_error():
    e = Ephemra()
    e.append(e)
    with pytest.raises(RecursionError):
        repr(e)


# ---- iteration ----------------------------------------------------------------------------


def test_iteration_generator():
    keep = objs(1, 2)
    e = Ephemra(keep)
    g = iter(e)
    assert type(g).__name__ == "generator" and iter(e) is not g
    assert (g.__name__, g.__qualname__) == ("__iter__", "Ephemra.__iter__")
    with pytest.raises(TypeError, match="^cannot pickle 'generator' object$"):
        pickle.dumps(g)
    assert [o.n for o in g] == [1, 2]
    e.data.append(5)
    with pytest.raises(TypeError, match="'int' object is not callable") as info:
        list(e)
    assert tb_names(info.value)[-1] == "__iter__"


# Objects collected during a walk: (numbers, after how many steps, the
# numbers collected then).  The walk must go as over a plain list that loses
# the same items at the same moment.
WALKS = [
    ([1, 2, 3, 4], 1, [1]),
    ([1, 2, 3, 4], 1, [2]),
    ([1, 2, 3, 4], 1, [3]),
    ([1, 2, 3, 4], 2, [1, 4]),
    ([1, 2, 3, 4], 1, [1, 2, 3, 4]),
    ([1, 2, 3, 4], 3, [4]),
    ([1, 2, 3, 4], 4, [1]),
    ([1, 2, 3, 4, 5, 6], 3, [2, 3, 5]),
]


@pytest.mark.parametrize("numbers, after, collect", WALKS)
def test_entries_collected_during_a_walk(numbers, after, collect):
    alive = {n: Obj(n) for n in numbers}
    e = Ephemra(alive[n] for n in numbers)
    walked = []
    for o in e:
        walked.append(o.n)
        o = None
        if len(walked) == after:
            for n in collect:
                del alive[n]
    plain, expected = list(numbers), []
    for n in plain:
        expected.append(n)
        if len(expected) == after:
            for gone in collect:
                plain.remove(gone)
    assert walked == expected
    assert_sound(e, [alive[n] for n in numbers if n in alive])


def test_walk_reaches_entries_appended_on_the_way():
    keep = objs(1, 2, 3)
    e = Ephemra(keep[:1])
    walked = []
    for o in e:
        walked.append(o.n)
        if len(e) < 3:
            e.append(keep[len(e)])
    assert walked == [1, 2, 3]


# ---- writes -----------------------------------------------------------------------------------


def test_assignment_by_position_and_slice():
    a, b, c, d = objs(1, 2, 3, 4)
    e = Sub([a, b, c])
    e[0] = d
    del a
    assert "calls" not in vars(e)  # the replaced reference went with its callback
    assert_sound(e, [d, b, c])
    e[0:2] = [b, c]
    assert_sound(e, [b, c, c])
    before = list(e.data)
    e[:] = e
    assert_sound(e, [b, c, c])
    assert all(x is not y for x, y in zip(before, e.data))
    with pytest.raises(IndexError):
        e[7] = b
    with pytest.raises(ValueError):
        e[::2] = [b]
    assert_sound(e, [b, c, c])


def test_append_insert_extend():
    a, b, c, d = objs(1, 2, 3, 4)
    e = Ephemra([a, b])
    e.insert(-1, c)
    e.insert(99, d)
    e.insert(-99, d)
    assert_sound(e, [d, a, c, b, d])
    e.extend([a])
    assert_sound(e, [d, a, c, b, d, a])
    e.extend(e)
    assert_sound(e, [d, a, c, b, d, a] * 2)
    assert e.append(a) is None and e.extend([]) is None and e.insert(0, a) is None


class Reflects:
    def __radd__(self, other):
        return "reflected"


def test_inplace_and_plain_addition():
    a, b, c = objs(1, 2, 3)
    e = Ephemra([a])
    same = e
    e += [b]
    e += e
    assert e is same
    assert_sound(e, [a, b, a, b])
    left, right = Sub([a]), Ephemra([b, c])
    total = left + right
    assert type(total) is Ephemra and total is not left
    assert_sound(total, [a, b, c])
    assert_sound(left, [a])
    assert_sound(right, [b, c])
    with pytest.raises(TypeError) as info:
        Ephemra([a]) + [b]
    assert str(info.value) == 'can only concatenante Ephemra (not "list") to Ephemra'
    assert tb_names(info.value)[-1] == f"{MOD}.Ephemra.__add__"
    with pytest.raises(TypeError, match='not "Reflects"'):
        Ephemra([a]) + Reflects()  # refused outright: the reflected operation is not tried


def test_addition_with_a_dead_entry_fails():
    a = Obj(1)
    e = Ephemra([a])
    e.remove = lambda item: None
    e.append(Obj(2))
    with pytest.raises(TypeError, match="NoneType"):
        e + Ephemra()


def test_pop_removes_and_returns_the_first_equal_object():
    a, b, c = objs(1, 2, 3)
    b2 = Obj(2)
    e = Ephemra([a, b, c, b2])
    got = e.pop(Obj(2))
    assert got is b
    assert_sound(e, [a, c, b2])
    assert e.pop(item=b2) is b2
    with pytest.raises(ValueError, match=r"^list.remove\(x\): x not in list$"):
        e.pop(Obj(9))
    assert_sound(e, [a, c])


def test_sort():
    objects = {n: Obj(n) for n in (3, 1, 2, 5, 4)}
    e = Ephemra(objects[n] for n in (3, 1, 2, 5, 4))
    refs = {r().n: r for r in e.data}
    assert e.sort() is None
    assert [o.n for o in e] == [1, 2, 3, 4, 5]
    assert all(refs[r().n] is r for r in e.data)  # the same references, reordered
    e.sort(key=lambda o: o.n % 2, reverse=True)
    assert [o.n for o in e] == [1, 3, 5, 2, 4]  # stable within equal keys
    del objects[3]  # callbacks travel with the references
    assert [o.n for o in e] == [1, 5, 2, 4]
    assert_sound(e)


class Plain:
    pass


class Recording(list):
    """A list that records the arguments of its sort calls in `keys`."""

    def sort(self, *, key, reverse):
        vars(type(self)).get("keys", []).append((key.__name__, key.__qualname__, reverse))
        super().sort(key=key, reverse=reverse)


def test_sort_keys_and_their_failures():
    Recording.keys = keys = []
    keep = objs(2, 1)
    e = Ephemra(keep)
    e.data = Recording(e.data)
    e.sort()
    e.sort(key=lambda o: o.n, reverse=1)
    assert keys == [("<lambda>", "Ephemra.sort.<locals>.<lambda>", False),
                    ("<lambda>", "Ephemra.sort.<locals>.<lambda>", 1)]
    assert [o.n for o in e] == [2, 1]

    e = Ephemra(keep)
    e.data.append(5)
    with pytest.raises(TypeError, match="'int' object is not callable") as info:
        e.sort()
    assert tb_names(info.value)[-1] == f"{MOD}.Ephemra.sort.lambda1"
    with pytest.raises(ZeroDivisionError) as info:
        Ephemra(keep).sort(key=lambda o: 1 / 0)
    names = tb_names(info.value)
    assert names[-2] == f"{MOD}.Ephemra.sort.lambda2" and f"{MOD}.Ephemra.sort" in names
    plain = Plain()
    with pytest.raises(TypeError, match="not supported between instances"):
        Ephemra([keep[0], plain]).sort()


# ---- clean-up in the middle of an operation --------------------------------------------


class Trap(Obj):
    """An object that, when compared, printed or asked for a key, drops the objects in `victims`."""

    def __init__(self, n, victims):
        super().__init__(n)
        self.victims = victims

    def spring(self):
        self.victims.clear()

    def __eq__(self, other):
        self.spring()
        return super().__eq__(other)

    __hash__ = object.__hash__

    def __repr__(self):
        self.spring()
        return super().__repr__()


def test_collection_while_comparing():
    victims = objs(1, 2)
    trap, c = Trap(3, victims), Obj(4)
    e = Ephemra([trap, *victims, c])
    assert e.index(Obj(4)) == 1  # the entries behind the trap went while it was compared
    assert_sound(e, [trap, c])

    victims[:] = objs(1, 2)
    e = Ephemra([*victims, trap, c])
    assert e.pop(Obj(3)) is trap  # found again after the comparison moved it
    assert_sound(e, [c])

    victims[:] = objs(1, 2)
    e = Ephemra([*victims, trap, c])
    assert e == objs(1, 2, 3, 4)  # compared on the objects taken before
    assert_sound(e, [trap, c])

    victims[:] = objs(1)
    e = Ephemra([trap, *victims])
    assert Obj(1) not in e  # gone before the search reached it
    assert_sound(e, [trap])


def test_collection_while_printing():
    victims = objs(1, 2)
    trap = Trap(0, victims)
    e = Ephemra([trap, *victims])
    assert repr(e) == "Ephemra([O0])"
    assert_sound(e, [trap])


def test_collection_while_extending():
    victims = objs(1, 2)
    e = Ephemra(victims)
    keep = objs(7, 8)

    def items():
        yield keep[0]
        victims.clear()
        yield keep[1]

    e.extend(items())
    assert_sound(e, keep)
    e += e
    assert_sound(e, keep * 2)


class Killing(Ephemra):
    """Built from `items`, it drops the objects of `victims` after taking each one."""

    victims = []

    def __init__(self, items=()):
        def each():
            for o in items:
                yield o
                self.victims.clear()

        super().__init__(each())


def test_collection_while_slicing():
    victims = objs(1, 2, 3)
    first = victims[0]
    e = Killing(victims)
    Killing.victims = victims
    try:
        with pytest.raises(TypeError, match="NoneType"):
            e[0:3]  # the selected references outlive their objects
    finally:
        Killing.victims = []
    assert_sound(e, [first])


def test_collection_while_sorting(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    keep = {n: Obj(n) for n in (3, 1, 2)}
    e = Ephemra(keep.values())

    def key(o):
        keep.pop(2, None)
        return -1 if o is None else o.n

    e.sort(key=key)
    # The list is empty to everyone while it sorts: the clean-up finds nothing,
    # and the dead entry stays, reading as None.
    assert [type(r.exc_value) for r in reports] == [ValueError]
    reports.clear()  # their tracebacks lead back here
    assert list(e) == [None, keep[1], keep[3]]
    e.remove(next(r for r in e.data if r() is None))
    assert_sound(e, [keep[1], keep[3]])


def test_collection_by_the_cycle_collector_during_iteration():
    hold = [Obj(n) for n in range(50)]
    for o in hold:
        o.me = o  # only the cycle collector frees it
    e = Ephemra(hold)
    keep = hold[::3]
    walked = []
    for o in e:
        walked.append(o.n)
        if o.n == 10:
            hold.clear()
            gc.collect()
    o = None
    gc.collect()
    plain, expected = list(range(50)), []
    for n in plain:
        expected.append(n)
        if n == 10:
            plain[:] = [m for m in plain if m % 3 == 0 or m == 10]
    assert walked == expected
    assert_sound(e, keep)


def test_stale_callbacks_are_reported_not_applied(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    a, b = objs(1, 2)
    e = Ephemra([a, b])
    copied = e.copy()  # an Ephemra of its own
    old_refs = list(e.data)
    e.clear()
    e.append(b)
    del a  # its reference is still held here, outside the list
    assert [type(r.exc_value) for r in reports] == [ValueError]
    reports.clear()  # their tracebacks lead back here
    assert_sound(e, [b])
    assert_sound(copied, [b])
    del old_refs


# ---- against the same class written in Python ---------------------------------------
#
# Random sequences of operations, objects collected between them, run on an
# Ephemra, on one whose `data` sits behind a property (so every base-class
# method runs as written), and on the class written in Python
# (benchmarks/pure/ephemra.py): results, exceptions and contents must agree.

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "benchmarks"))
from pure.ephemra import Ephemra as PureEphemra  # noqa: E402


class Indirect(Ephemra):
    @property
    def data(self):
        return vars(self)["_data"]

    @data.setter
    def data(self, value):
        vars(self)["_data"] = value


class PureIndirect(PureEphemra):
    data = Indirect.data


def random_operation(rng):
    """One operation on positions around the edges and on objects of a pool of six."""
    pos, obj = lambda: rng.randint(-8, 8), lambda: rng.randint(0, 5)
    some = lambda: [obj() for _ in range(rng.randint(0, 3))]  # noqa: E731
    return rng.choice([
        lambda: ("append", obj()), lambda: ("insert", pos(), obj()), lambda: ("extend", some()),
        lambda: ("iadd", some()), lambda: ("setitem", pos(), obj()), lambda: ("setslice", pos(), pos(), some()),
        lambda: ("getitem", pos()), lambda: ("getslice", pos(), pos(), rng.choice([None, 1, 2, -1])),
        lambda: ("remove", obj()), lambda: ("pop", obj()), lambda: ("index", obj()), lambda: ("count", obj()),
        lambda: ("contains", obj()), lambda: ("sort", rng.random() < 0.5, rng.random() < 0.5),
        lambda: ("collect", obj()), lambda: ("collect", obj()), lambda: ("delitem", pos()), lambda: ("reverse",),
    ])()


def apply(e, op, pool):
    name, *args = op
    if name == "append":
        return e.append(pool[args[0]])
    if name == "insert":
        return e.insert(args[0], pool[args[1]])
    if name == "extend":
        return e.extend([pool[i] for i in args[0]])
    if name == "iadd":
        e += [pool[i] for i in args[0]]
        return None
    if name == "setitem":
        e[args[0]] = pool[args[1]]
        return None
    if name == "setslice":
        e[args[0]:args[1]] = [pool[i] for i in args[2]]
        return None
    if name == "getitem":
        return e[args[0]]
    if name == "getslice":
        return list(e[args[0]:args[1]:args[2]])
    if name in ("remove", "pop", "index", "count"):
        return getattr(e, name)(pool[args[0]])
    if name == "contains":
        return pool[args[0]] in e
    if name == "sort":
        return e.sort(key=(lambda o: -o.n) if args[0] else None, reverse=args[1])
    if name == "collect":
        pool[args[0]] = Obj(args[0])  # the old object goes (nothing else holds it)
        return None
    if name == "delitem":
        del e[args[0]]
        return None
    return e.reverse()


def run_all(ops, Cls):
    pool = objs(0, 1, 2, 3, 4, 5)
    e = Cls(pool[:3])
    trace = []
    for op in ops:
        try:
            result = apply(e, op, pool)
            trace.append(("ok", repr(result)))
        except Exception as error:
            trace.append((type(error).__name__, str(error)))
        trace.append(repr(e))
    return trace


@pytest.mark.parametrize("seed", range(8))
def test_agrees_with_the_class_written_in_python(seed):
    rng = random.Random(seed)
    for _ in range(25):
        ops = [random_operation(rng) for _ in range(rng.randint(1, 25))]
        expected = run_all(ops, PureEphemra)
        assert run_all(ops, Ephemra) == expected
        assert run_all(ops, Indirect) == expected == run_all(ops, PureIndirect)


class Mixin(collections.UserList):
    """Stands between Ephemra and UserList and sees what reaches the base."""

    def append(self, item):
        vars(self).setdefault("seen", []).append(item)
        super().append(item)

    def __getitem__(self, index):
        vars(self).setdefault("seen", []).append(index)
        return super().__getitem__(index)


class Mixed(Ephemra, Mixin):
    pass


def test_methods_between_ephemra_and_userlist_are_reached(monkeypatch):
    a = Obj(1)
    m = Mixed([a])
    m.append(a)
    assert m[0] is a and m.seen[0] is m.data[1] and m.seen[1] == 0
    calls = []
    original = collections.UserList.insert
    monkeypatch.setattr(collections.UserList, "insert", lambda self, i, item: calls.append(i) or original(self, i, item))
    e = Ephemra([a])
    e.insert(0, a)
    assert calls == [0] and e == [a, a]


# Positions at and beyond the edges, and unusual index objects: the outcome
# (result or exception and message) must be the Python class's.
EDGES = [
    lambda e, a: e[2], lambda e, a: e[-3], lambda e, a: e[-2], lambda e, a: e[True], lambda e, a: e[10**30],
    lambda e, a: e["0"], lambda e, a: e.__setitem__(2, a), lambda e, a: e.__setitem__(-3, a),
    lambda e, a: e.__setitem__(False, a), lambda e, a: e.__setitem__(10**30, a), lambda e, a: e.insert(10**30, a),
    lambda e, a: e.insert(-10**18, a), lambda e, a: e.insert(True, a), lambda e, a: e.insert("0", a),
    lambda e, a: e.__iadd__(5), lambda e, a: e.extend(x for x in [a, 5]),
]


@pytest.mark.parametrize("operation", EDGES)
def test_edges_agree_with_the_class_written_in_python(operation):
    a, b = objs(1, 2)

    def outcome(cls):
        e = cls([a, b])
        try:
            result = ("ok", repr(operation(e, a)))
        except Exception as error:
            result = (type(error).__name__, str(error))
        return result, repr(e)

    assert outcome(Ephemra) == outcome(PureEphemra)


class Foreign:
    """An entry put into `data` by hand; counts the comparisons made with it."""

    def __init__(self):
        self.compared = 0

    def __eq__(self, other):
        self.compared += 1
        return False

    __hash__ = object.__hash__


def test_clean_up_past_foreign_entries():
    a, b = objs(1, 2)
    e = Ephemra([a, b])
    foreign = Foreign()
    e.data.insert(0, foreign)
    del b  # the list's own remove compares the foreign entry on the way
    assert foreign.compared == 1 and e.data[0] is foreign and [r() for r in e.data[1:]] == [a]


class Recorder(Ephemra):
    """Records what its initialiser is given."""

    def __init__(self, items=()):
        vars(self)["given"] = (type(items).__name__, getattr(items, "__name__", None), getattr(items, "__qualname__", None))
        super().__init__(items)


def test_slice_generator_expression():
    keep = objs(1, 2)
    part = Recorder(keep)[0:2]
    assert part.given == ("generator", "genexpr", "Ephemra.__getitem__.<locals>.genexpr")
    e = Ephemra(keep)
    e.data.append(5)
    with pytest.raises(TypeError, match="'int' object is not callable") as info:
        e[0:3]
    assert tb_names(info.value)[-3:] == [f"{MOD}.Ephemra.__getitem__", f"{MOD}.Ephemra.__init__", "genexpr"]


# ---- many objects freed at once -------------------------------------------------------------
#
# Dropping the only list that holds the objects frees them one after the
# other, each clean-up removing its entry while the others wait: against the
# class written in Python, with entries of other kinds on the way, several
# entries per object, a subclass's remove, and the base's remove replaced
# halfway.


class Greedy:
    """A foreign entry that claims equality at its `nth` comparison."""

    def __init__(self, nth):
        self.nth, self.compared = nth, 0

    def __eq__(self, other):
        self.compared += 1
        return self.compared == self.nth

    __hash__ = object.__hash__


def mass_clean_up(E, order, extra, replace_base, monkeypatch):
    """The entries left, the comparisons made and the reports of a list whose objects all go."""
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda r: reports.append((type(r.exc_value), str(r.exc_value))))
    objects = objs(*range(40))
    e = E(objects + objects[::4])  # every fourth object twice
    greedy = Greedy(nth=7)
    for at in {"foreign first": (0,), "foreign inside": (30, 45)}.get(extra, ()):
        e.data.insert(at, greedy)
    if extra == "same reference twice":
        e.data.insert(30, e.data[3])
        e.data.append(e.data[35])
    seen = []
    if replace_base:
        original = collections.UserList.remove
        monkeypatch.setattr(collections.UserList, "remove", lambda self, item: (seen.append(1), original(self, item)))
    if order == "first to last":
        objects.reverse()
    del objects[20:]  # half now, from the end of the list that holds them
    half = [r() for r in e.data if isinstance(r, weakref.ref)], greedy.compared, len(seen)
    del objects  # the rest at once
    left = [r() if isinstance(r, weakref.ref) else "greedy" for r in e.data]
    monkeypatch.undo()
    return half, left, greedy.compared, len(seen), len(vars(e).get("calls", ())), reports


class PureSub(PureEphemra):
    def remove(self, item):
        vars(self).setdefault("calls", []).append(item)
        super().remove(item)


@pytest.mark.parametrize("replace_base", [False, True], ids=["", "base replaced"])
@pytest.mark.parametrize("extra", ["only refs", "foreign first", "foreign inside", "same reference twice"])
@pytest.mark.parametrize("order", ["last to first", "first to last"])
@pytest.mark.parametrize("classes", [(Ephemra, PureEphemra), (Sub, PureSub)], ids=["class", "subclass"])
def test_objects_freed_at_once_agree_with_the_class_written_in_python(classes, order, extra, replace_base, monkeypatch):
    ours = mass_clean_up(classes[0], order, extra, replace_base, monkeypatch)
    assert ours == mass_clean_up(classes[1], order, extra, replace_base, monkeypatch)
