"""The child side of test_allocation_failures.py: runs every public
operation of every class with the n-th allocation failing, n = 1, 2, ...,
writing the operation and n it is about to try to a progress file first.

    python allocation_sweep.py START START_N PROGRESS FAILURES

Each operation starts cold (nothing before it ran it, so the paths that
run only once, on first use, meet failures too), and before each try the
classes and builtins are touched, so that whatever the modules remember
about them is worked out again under the failure.
"""

import builtins
import gc
import os
import pathlib
import sys
import tempfile

N = 250          # the allocations tried per operation, at most
CLEAN_RUN = 40   # an operation that completed this many times in a row without one has run out of allocations


def operations():
    """(label, setup, run): setup() makes fresh inputs (before the failures
    start), run(inputs) is the operation."""
    from pelmont.datastructures.configuration import Configuration
    from pelmont.datastructures.dotbag import Dotbag, NestedDotbag
    from pelmont.datastructures.ephemra import Ephemra
    from pelmont.datastructures.factory import MetaClassFactory
    from pelmont.datastructures.hoverly import hoverly
    from pelmont.datastructures.logic import And, BaseLogic, Not, Or, logic_str
    from pelmont.datastructures.ramulet import Ramulet
    from pelmont.datastructures.rankmap import Rankmap

    files = pathlib.Path(tempfile.mkdtemp(prefix="pmnomem"))
    ini, yml = files / "c.ini", files / "c.yaml"
    ini.write_text("[DEFAULT]\nbase = /srv\n[server]\nname = alpha\nport = 8080\npath = ${HOME}/x $UNSET_HERE\n")
    yml.write_text("server:\n  name: beta\n  tls: true\nlist: [1, 2]\n")

    class O:
        def __init__(self, name):
            self.name = name

        def __repr__(self):
            return self.name

    keep = [O(n) for n in "abcd"]

    def bag():
        return Dotbag(a=1, b=[1, 2])

    def nested():
        return NestedDotbag({"a": {"b": 1}, "c": 2})

    def config():
        return Configuration({"a": {"b": "1"}, "c": "true"})

    def eph():
        return Ephemra(keep[:3])

    def rank():
        return Rankmap([("a", 1), ("b", 2), ("c", 3)])

    def tree():
        return Ramulet("root", [Ramulet("a", [Ramulet("x")]), "b\nc", Ramulet("d")])

    class Base(metaclass=MetaClassFactory):
        def __init__(self, x=0):
            self.x = x

    class Sub(Base):
        pass

    def name_of(cls):
        return cls.__name__.lower()

    class Holder:
        label = hoverly(name_of)

    none = lambda: None  # noqa: E731
    ops = [
        ("Dotbag(a=1, b=[1, 2])", none, lambda _: bag()),
        ("Dotbag({'a': 1}) and Dotbag([('a', 1)])", none, lambda _: (Dotbag({"a": 1}), Dotbag([("a", 1)]))),
        ("d.x = 1", bag, lambda d: setattr(d, "x", 1)),
        ("d.a", bag, lambda d: d.a),
        ("d.missing", bag, lambda d: getattr(d, "missing", None)),
        ("del d.a", bag, lambda d: delattr(d, "a")),
        ("repr(Dotbag)", bag, repr),
        ("Dotbag.fromkeys('abc')", none, lambda _: Dotbag.fromkeys("abc")),
        ("d.copy(), d.update(c=3)", bag, lambda d: (d.copy(), d.update(c=3))),
        ("NestedDotbag({'a': {'b': 1}, 'c': 2})", none, lambda _: nested()),
        ("n['a.b']", nested, lambda n: n["a.b"]),
        ("n['x.y.z'] = 1", nested, lambda n: n.__setitem__("x.y.z", 1)),
        ("n['c.d'] = 1 (through a value)", nested, lambda n: n.__setitem__("c.d", 1)),
        ("'a.b' in n", nested, lambda n: ("a.b" in n, "a.q" in n)),
        ("del n['a.b']", nested, lambda n: n.__delitem__("a.b")),
        ("n.update({'a': {'e': 2}}, f=3)", nested, lambda n: n.update({"a": {"e": 2}}, f=3)),
        ("n.update([('g', 1)])", nested, lambda n: n.update([("g", 1)])),
        ("n.get, n.pop, n.setdefault", nested, lambda n: (n.get("a.b"), n.pop("c"), n.setdefault("h", 1))),
        ("repr(n), n.a", nested, lambda n: (repr(n), n.a)),
        ("Configuration({...})", none, lambda _: config()),
        ("c['x.y'] = '30'", config, lambda c: c.__setitem__("x.y", "30")),
        ("c.copy()", config, lambda c: c.copy()),
        ("c.load_cfgs(ini)", config, lambda c: c.load_cfgs(str(ini))),
        ("c.load_yamls(yaml)", config, lambda c: c.load_yamls(str(yml))),
        ("c._expand_cfg_value", config, lambda c: c._expand_cfg_value("$HOME x $UNSET_HERE", section="s", key="k")),
        ("c._missing_env_vars", config, lambda c: c._missing_env_vars("$UNSET_HERE ${ALSO_UNSET}")),
        ("c.load_entrypoint('pmnomem.none')", config, lambda c: c.load_entrypoint("pmnomem.none")),
        ("And('a', Not('b'))('a', 'x')", none, lambda _: And("a", Not("b"))("a", "x")),
        ("Or('x', str.isupper)('A', 1)", none, lambda _: Or("x", str.isupper)("A", 1)),
        ("Not('a', And())('b')", none, lambda _: Not("a", And())("b")),
        ("str, repr and == of a nested test", none,
         lambda _: (str(And("a", Or("b", Not("c")))), repr(Not("x")), And("a") == And("a"))),
        ("logic_str(...)", none, lambda _: logic_str("And('a', Not(r'\\d'), Or(\"b\", u'c'),)")),
        ("logic_str of a malformed text", none, lambda _: logic_str("And('a', b)")),
        ("BaseLogic()(), And(5)", none, lambda _: (BaseLogic(), And(5))),
        ("Ephemra(objects)", none, lambda _: eph()),
        ("e[0], e[0:2], reversed(e)", eph, lambda e: (e[0], e[0:2], reversed(e))),
        ("e[0] = o, e[0:1] = [o]", eph, lambda e: (e.__setitem__(0, keep[3]), e.__setitem__(slice(0, 1), keep[2:]))),
        ("del e[0], list(e)", eph, lambda e: (e.__delitem__(0), list(e))),
        ("o in e, e == list", eph, lambda e: (keep[0] in e, e == keep[:3])),
        ("e + Ephemra, e += list", eph, lambda e: (e + Ephemra(keep[3:]), e.__iadd__(keep[3:]))),
        ("e.remove, e.pop", eph, lambda e: (e.remove(keep[0]), e.pop(keep[1]))),
        ("e.append, e.insert, e.extend", eph, lambda e: (e.append(keep[3]), e.insert(0, keep[3]), e.extend(keep))),
        ("e.index, e.count", eph, lambda e: (e.index(keep[2]), e.count(keep[0]))),
        ("e.sort(key=..., reverse=True)", eph, lambda e: e.sort(key=lambda o: o.name, reverse=True)),
        ("repr(e), str(e)", eph, lambda e: (repr(e), str(e))),
        ("an object of an Ephemra freed", lambda: (Ephemra(keep[:2] + [O("t")]),),
         lambda s: (s[0].__setitem__(2, O("u")), len(s[0]))),
        ("Rankmap(pairs, b=2)", none, lambda _: Rankmap([("a", 1)], b=2)),
        ("r[k], r[k] = v, del r[k]", rank, lambda r: (r["a"], r.__setitem__("d", 4), r.__delitem__("b"))),
        ("list(r), r.items(), r.values(), r.keys()", rank, lambda r: (list(r), r.items(), r.values(), r.keys())),
        ("r.copy()", rank, lambda r: r.copy()),
        ("r.insert, r.move", rank, lambda r: (r.insert("x", 0, 1), r.move("c", 0))),
        ("r.insert at a bad position", rank, lambda r: r.insert("y", 0, "p")),
        ("r.update(pairs, e=5)", rank, lambda r: r.update([("d", 4)], e=5)),
        ("repr(r), r == r", rank, lambda r: (repr(r), r == rank())),
        ("Rankmap.fromkeys, r.clear", rank, lambda r: (Rankmap.fromkeys("ab"), r.clear())),
        ("r.pop, r.setdefault, r.get", rank, lambda r: (r.pop("a"), r.setdefault("q", 1), r.get("b"))),
        ("Ramulet(...)", none, lambda _: tree()),
        ("str(tree)", tree, str),
        ("add_child", tree, lambda t: t.add_child("e")),
        ("Base()", none, lambda _: Base(1)),
        ("Base(**{'class': Sub})", none, lambda _: Base(2, **{"class": Sub})),
        ("Base(**{'class': dict})", none, lambda _: Base(**{"class": dict})),
        ("hoverly(f)", none, lambda _: hoverly(name_of)),
        ("Holder.label, Holder().label", none, lambda _: (Holder.label, Holder().label)),
    ]
    return ops


def allowed(exc, expected):
    """Whether an exception is a permitted outcome: MemoryError, the error the
    operation raises anyway, or any error with a MemoryError in its context."""
    if isinstance(exc, MemoryError) or type(exc) is expected:
        return True
    seen = set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        if isinstance(exc, MemoryError):
            return True
        exc = exc.__context__ or exc.__cause__
    return False


def touch_all(classes):
    """A new version tag for each class and a change to the builtins: what
    the modules proved or read before is worked out again."""
    for cls in classes:
        cls._touched = None
        del cls._touched
    builtins._touched = None
    del builtins._touched


def child(start, start_n, progress, failures):
    import _testcapi

    ops = operations()
    from pelmont.datastructures import configuration, dotbag, ephemra, factory, hoverly, logic, ramulet, rankmap

    classes = [v for m in (configuration, dotbag, ephemra, factory, hoverly, logic, ramulet, rankmap)
               for v in vars(m).values() if isinstance(v, type) and v.__module__ == m.__name__]
    fd = os.open(progress, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
    out = open(failures, "a")
    for i in range(start, len(ops)):
        label, setup, run = ops[i]
        raised = []
        clean = 0
        for n in range(start_n if i == start else 1, N + 1):
            inputs = setup()
            touch_all(classes)
            os.write(fd, f"{i} {n}\n".encode())
            error = None
            _testcapi.set_nomemory(n, n + 1)
            try:
                run(inputs)
            except Exception as e:  # noqa: BLE001 - judged below, once allocations work again
                error = e
            finally:
                _testcapi.remove_mem_hooks()
            del inputs
            if error is None:
                clean += 1
            else:
                raised.append((n, error))
                clean = 0
            error = None
            if clean >= CLEAN_RUN:
                break
        try:  # the error the operation raises without a failure, if any
            run(setup())
            expected = None
        except Exception as e:  # noqa: BLE001
            expected = type(e)
        for n, error in raised:
            if not allowed(error, expected):
                out.write(f"{label} (allocation {n}): {type(error).__name__}: {error}\n")
                out.flush()
        del raised
        gc.collect()
    os.write(fd, b"done\n")


if __name__ == "__main__":
    child(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4])
