"""What ordinary programs vary: many subclasses used in turn, values of many
types, a builtin or a module global written between calls, a class changed
between calls.  Each variant row follows its usual row (the same statement
over one class, one value type, nothing written), which it should stay close
to, and none should be slower than the classes written in Python."""

import builtins

from run import Case

from pelmont.datastructures import configuration, dotbag, ephemra, factory, logic, rankmap
from pure import configuration as pure_configuration
from pure import dotbag as pure_dotbag
from pure import ephemra as pure_ephemra
from pure import factory as pure_factory
from pure import logic as pure_logic
from pure import rankmap as pure_rankmap


class F(float):
    """A value that takes weak references."""


class V:
    """A value of a class of the program's own."""


OBJECTS = [F(i) for i in range(10)]  # (the lists hold them weakly: kept here)
VALUES = [1, 1.5, "s", b"b", (1,), [1], True, None, 1j, frozenset(), range(2), bytearray(b"x"), {1}, V()]


def classes(base, n, distinct):
    """n classes to use in turn: n subclasses of base, or base n times."""
    return [type(f"{base.__name__}{i}", (base,), {}) for i in range(n)] if distinct else [base] * n


def pair(name, variant, stmt, make, **extra):
    """The usual row and its variant: make(module_of_ours_or_twin, distinct) builds each namespace entry."""
    rows = []
    for distinct, label in ((False, name), (True, f"{name}, {variant}")):
        ns = {"builtins": builtins, "variant": distinct, **extra}
        for prefix, ours in (("", True), ("p", False)):
            ns[prefix + "x"] = make(ours, distinct)
        rows.append(Case(label, stmt.replace("X", "x"), stmt.replace("X", "px"), None, ns))
    return rows


def cases():
    objects = OBJECTS
    out = []

    def ephemras(ours, distinct):
        E = (ephemra if ours else pure_ephemra).Ephemra
        return [c(objects) for c in classes(E, 6, distinct)]

    out += pair("Ephemra e[5], 6 lists", "each of another subclass", "for e in X: e[5]", ephemras)

    def configs(ours, distinct):
        C = (configuration if ours else pure_configuration).Configuration
        return [c() for c in classes(C, 8, distinct)]

    out += pair("Configuration c['a.b'] = 1, 8 objects", "each of another subclass", "for c in X: c['a.b'] = 1",
                configs)

    def nesteds(ours, distinct):
        N = (dotbag if ours else pure_dotbag).NestedDotbag
        return [c() for c in classes(N, 8, distinct)]

    out += pair("NestedDotbag n['a.b.c'] = 2, 8 objects", "each of another subclass",
                "for n in X: n['a.b.c'] = 2", nesteds)

    def rankmaps(ours, distinct):
        R = (rankmap if ours else pure_rankmap).Rankmap
        return [c([(f"k{i}", i) for i in range(10)]) for c in classes(R, 6, distinct)]

    out += pair("Rankmap r.move twice, 6 mappings", "each of another subclass",
                "for r in X: r.move('k3', 0); r.move('k3', 3)", rankmaps)

    def filled(ours, distinct):
        C = (configuration if ours else pure_configuration).Configuration
        return [c({"a": {"b": 1, "c": {"d": 2}}, "e": 3}) for c in classes(C, 6, distinct)]

    out += pair("Configuration cfg.copy(), 6 objects", "each of another subclass", "for c in X: c.copy()", filled)

    def sources(ours, distinct):
        N = (dotbag if ours else pure_dotbag).NestedDotbag
        kinds = len(VALUES) if distinct else 1
        return N, {f"k{i}": {f"j{j}": VALUES[(i * 4 + j) % kinds] for j in range(4)} for i in range(12)}

    out += pair("NestedDotbag(48 leaves)", "of 14 value types", "X[0](X[1])", sources)

    def factories(ours, distinct):
        M = (factory if ours else pure_factory).MetaClassFactory
        return M("B", (), {"__init__": lambda self, x: None})

    out += pair("MetaClassFactory class B(1)", "builtins._ written between calls",
                "X(1)\nif variant: builtins._ = 1", factories)

    def tests(ours, distinct):
        return logic if ours else pure_logic

    out += pair("And('a', 'b')('xa', 'yb')", "a module global written between calls",
                "X.And('a', 'b')('xa', 'yb')\nif variant: X.written = 1", tests)

    def lists(ours, distinct):
        return (ephemra if ours else pure_ephemra).Ephemra(objects), objects[3]

    out += pair("Ephemra e.append(o); e.remove(o)", "builtins._ written between calls",
                "X[0].append(X[1]); X[0].remove(X[1])\nif variant: builtins._ = 1", lists)

    def changing(ours, distinct):
        R = (rankmap if ours else pure_rankmap).Rankmap
        return type("Counted", (R,), {})([(f"k{i}", i) for i in range(10)])

    out += pair("Rankmap subclass r['k3']", "a class attribute written between calls",
                "X['k3']\nif variant: type(X).n = 1", changing)
    return out
