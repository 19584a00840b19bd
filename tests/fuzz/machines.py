"""One state machine per class family, each sharing the hostile actions of
hostile.Hostile.  Operations take plain-data arguments (indices into the
tables below) and run the same code in both worlds."""

from __future__ import annotations

import gc
import os
import pathlib
import sys
import tempfile
import weakref

from hypothesis import strategies as st

from .hostile import SMALL, Config, Hostile, action_plan, pick, step
from .world import Loud, Obj, text

# ---- files the configuration operations read ----------------------------------------------------

_FILES: dict = {}

INI = [
    "[server]\nname = alpha\nport = 8080\n",
    "[DEFAULT]\nbase = /srv\n[paths]\nroot = ${FUZZ_SET}/x\nmissing = $FUZZ_UNSET and ${FUZZ_UNSET2}\n",
    "[a]\nb = true\nc = none\nd = 1.5e3\n[a.b]\nx = 1\n",
    "[server]\nname: colon is no delimiter here\n",
    "no section header\n",
    "[s]\nkey = value\n[s]\nkey = again\n",
    "[update]\npop = 1\nsetdefault = 2\n",
    "# comment\n[e]\nx = $FUZZ_SET$FUZZ_SET\ny = ${}\nz = $$\n",
]
YAML = [
    "server:\n  name: beta\n  tls: true\n",
    "a:\n  b:\n    c: 1\n",
    "- 1\n- 2\n",
    "just a scalar\n",
    "",
    "a: [unclosed\n",
    "keys: 1\nupdate: 2\n",
    "x.y: 3\nx: {z: 4}\n",
]


def files():
    """Write the INI and YAML files once per process; also an installed
    distribution publishing configuration entry points."""
    if not _FILES:
        d = pathlib.Path(tempfile.mkdtemp(prefix="pmfuzz"))
        _FILES["ini"] = []
        for i, t in enumerate(INI):
            p = d / f"c{i}.ini"
            p.write_text(t)
            _FILES["ini"].append(str(p))
        _FILES["yaml"] = []
        for i, t in enumerate(YAML):
            p = d / f"y{i}.yaml"
            p.write_text(t)
            _FILES["yaml"].append(str(p))
        info = d / "pmfuzz_ep-1.0.dist-info"
        info.mkdir()
        (info / "METADATA").write_text("Metadata-Version: 2.1\nName: pmfuzz-ep\nVersion: 1.0\n")
        (info / "entry_points.txt").write_text(
            "[pmfuzz.config]\ngood = pmfuzz_ep:CONFIG\nbroken = pmfuzz_ep:MISSING\nflat = pmfuzz_ep:FLAT\n")
        (d / "pmfuzz_ep.py").write_text("CONFIG = {'server': {'name': 'ep', 'port': '9'}}\nFLAT = [1, 2]\n")
        sys.path.append(str(d))
        _FILES["dir"] = str(d)
        os.environ["FUZZ_SET"] = "set"
        for name in ("FUZZ_UNSET", "FUZZ_UNSET2"):
            os.environ.pop(name, None)
    return _FILES


TEXTS = ["a", "b\nc", "", "K\U0001f600", "x" * 30, "And('a')", "30", "true", "p\nq\nr"]


HELPER_ARGS = dict(i=SMALL, op=st.integers(0, 80), role=st.sampled_from(["key", "value"]),
                   kind=st.sampled_from(["meddle", "proxy", "key"]), plan=action_plan, n=SMALL)


class Family(Hostile):
    """Ordinary operations of a family: instances made, operated on, dropped."""

    inits: tuple = ()
    max_objs = 8

    @step(cls=SMALL, plan=st.integers(0, 40))
    def create(self, cls, plan):
        def act(w):
            o = self.make(w, pick(w.classes, cls), plan)
            w.objs.append(o)
            if len(w.objs) > self.max_objs:
                del w.objs[0]

        self.both("create", act)

    def _op(self, i, op, a, b):
        name = pick(self.ops, op)
        self.both(name, lambda w: self.operate(w, self.obj(w, i), name, self.value(w, pick(self.keys, a)),
                                               self.value(w, pick(self.values, b))))

    @step(i=SMALL, op=st.integers(0, 80), a=st.integers(0, 40), b=st.integers(0, 40))
    def op(self, i, op, a, b):
        self._op(i, op, a, b)

    @step(i=SMALL, op=st.integers(0, 80), a=st.integers(0, 40), b=st.integers(0, 40))
    def op_more(self, i, op, a, b):
        """(The same as op: ordinary operations weigh as much as the hostile actions.)"""
        self._op(i, op, a, b)

    @step(**HELPER_ARGS)
    def op_helper(self, i, op, role, kind, plan, n):
        """An operation whose key or value is a helper that acts from its own methods."""
        name = pick(self.ops, op)
        if kind in Config.without:
            kind = "key"
        if kind == "meddle":
            h = ("meddle", f"m{self.step_no}", plan, n % 3, pick(TEXTS, n))
        elif kind == "proxy":
            h = ("proxy", f"p{self.step_no}", pick(self.values, n), pick(["", "dict", "list", "str", "family", "slice", ""], plan[1]))
        else:
            h = ("key", f"k{n % 4}", pick(["a", "b", 1, "a.b"], n))
        k, v = (h, pick(self.values, n)) if role == "key" else (pick(self.keys, n), h)
        def act(w):
            o = self.obj(w, i)
            return self.operate(w, o, name, self.value(w, k, o), self.value(w, v, o))

        self.both(f"{name}+{kind}-{role}", act)

    @step(i=SMALL, collect=st.booleans())
    def drop(self, i, collect):
        for w in self.worlds:
            if w.objs:
                del w.objs[i % len(w.objs)]
        if collect:
            gc.collect()

    @step(plan=action_plan)
    def act_now(self, plan):
        """One of the callbacks' actions, run as a step of its own."""
        self.both("act:" + plan[0], lambda w: self.action(w, plan)())


# ---- Dotbag, NestedDotbag, Configuration ----------------------------------------------------------


class DotbagMachine(Family):
    family_modules = ("dotbag", "configuration")
    method_names = ("__getitem__", "__setitem__", "__contains__", "update", "setdefault", "__delitem__", "get",
                    "pop", "__init__", "__repr__", "copy", "keys", "items", "__iter__", "__len__", "fromkeys",
                    "_expand_cfg_value", "_missing_env_vars", "load_cfgs")
    globals_read = (("dotbag", "Mapping"), ("dotbag", "itertools"), ("dotbag", "Dotbag"),
                    ("configuration", "typecast_str"), ("configuration", "configparser"), ("configuration", "os"),
                    ("configuration", "yaml"), ("configuration", "logger"), ("configuration", "get_entry_points"),
                    ("configuration", "Configuration"))
    keys = ("a", "b", "c", "a.b", "b.c", "a.b.c", "x.y", "keys", "update", "get", "", ".", "a.", ".a", 1, 2.5,
            None, "__dict__", "pop", "setdefault", "x", ("key", "k0", "a"), ("key", "k1", 1))
    values = (1, "30", "true", "none", None, ("dict", [("c", 2)]), ("dict", [("b", ("dict", [("d", 1)]))]),
              ("list", [1, 2]), ("obj", 0), ("obj", 1), ("dict", [("a", 1), ("b", "x")]), "plain", 2.5,
              ("list", [("list", ["a", 1]), ("list", ["b.c", 2])]), ("tuple", ["a", 1]), ("dict", []))
    inits = (
        ((), {}), ((("dict", [("a", 1), ("b", ("dict", [("c", 2)]))]),), {}),
        ((("list", [("tuple", ["a", 1]), ("tuple", ["b.c", 2])]),), {"k": 3}),
        ((), {"a.b": 1}), ((("dict", [("x", ("dict", [("y", ("dict", [("z", 1)]))])), ("keys", 5)]),), {}),
        ((("dict", [("n", "30"), ("t", "true")]),), {}), ((1, 2), {}), ((("list", [1]),), {}),
        ((("dict", [("update", 1), ("__init__", 2)]),), {"get": 3}), ((("obj", 0),), {}),
    )
    ops = ("getitem", "setitem", "delitem", "contains", "get", "get_default", "pop", "pop_default", "setdefault",
           "update_map", "update_pairs", "update_kw", "update_bad", "update_two", "getattr", "setattr", "delattr",
           "repr", "str", "copy", "fromkeys", "len", "list", "items", "values", "eq", "or", "ior", "clear",
           "popitem", "reinit", "load_cfgs", "load_yamls", "expand", "missing_env", "load_entrypoint",
           "load_entrypoint_none", "vars_is_self", "dict_get", "update_proxy")

    def base_classes(self, w):
        files()
        return [w.m.dotbag.Dotbag, w.m.dotbag.NestedDotbag, w.m.configuration.Configuration]

    def make(self, w, cls, plan):
        args, kw = pick(self.inits, plan)
        return cls(*[self.value(w, a) for a in args], **{k: self.value(w, v) for k, v in kw.items()})

    def operate(self, w, o, op, k, v):
        f = files()
        if op == "getitem":
            return o[k]
        if op == "setitem":
            o[k] = v
            return None
        if op == "delitem":
            del o[k]
            return None
        if op == "contains":
            return k in o
        if op == "get":
            return o.get(k)
        if op == "get_default":
            return o.get(k, v)
        if op == "pop":
            return o.pop(k)
        if op == "pop_default":
            return o.pop(k, v)
        if op == "setdefault":
            return o.setdefault(k, v)
        if op == "update_map":
            return o.update({k: v})
        if op == "update_pairs":
            return o.update([(k, v), ("z", k)])
        if op == "update_kw":
            return o.update(**{k if type(k) is str else "kw": v})
        if op == "update_bad":
            return o.update([(k, v, 1)])
        if op == "update_two":
            return o.update({k: v}, {"b": 1})
        if op == "getattr":
            return getattr(o, k if type(k) is str else "a")
        if op == "setattr":
            return setattr(o, k if type(k) is str else "a", v)
        if op == "delattr":
            return delattr(o, k if type(k) is str else "a")
        if op == "repr":
            return repr(o)
        if op == "str":
            return str(o)
        if op == "copy":
            return o.copy()
        if op == "fromkeys":
            return type(o).fromkeys([k, "fk"], v)
        if op == "len":
            return len(o)
        if op == "list":
            return list(o)
        if op == "items":
            return list(o.items())
        if op == "values":
            return list(o.values())
        if op == "eq":
            return o == v, o != v
        if op == "or":
            return o | {k: v}
        if op == "ior":
            o |= {k: v}
            return o
        if op == "clear":
            return o.clear()
        if op == "popitem":
            return o.popitem()
        if op == "reinit":
            return o.__init__({k: v})
        n = hash(k) if type(k) in (str, int) else 3
        if op == "load_cfgs":
            return o.load_cfgs(*[pick(f["ini"], n), pick(f["ini"], n // 7), "/nonexistent.ini"][: 1 + n % 3])
        if op == "load_yamls":
            return o.load_yamls(*[pick(f["yaml"], n), pick(f["yaml"], n // 7), "/nonexistent.yaml"][: 1 + n % 3])
        if op == "expand":
            return o._expand_cfg_value(pick(["$FUZZ_SET", "${FUZZ_UNSET}x$FUZZ_UNSET", "plain", "$"], n),
                                       section=str(k), key="k")
        if op == "missing_env":
            return o._missing_env_vars(pick(["$FUZZ_SET", "${FUZZ_UNSET}x$FUZZ_UNSET $FUZZ_UNSET2", "", "${}"], n))
        if op == "load_entrypoint":
            return [e.name for e in o.load_entrypoint("pmfuzz.config")]
        if op == "load_entrypoint_none":
            return o.load_entrypoint("pmfuzz.nothing")
        if op == "vars_is_self":
            return vars(o) is o
        if op == "dict_get":
            return dict.get(o, k)
        if op == "update_proxy":
            return o.update(self.value(w, ("proxy", "pu", ("dict", [(k, v)]), "")))
        raise AssertionError(op)

    def hold(self, w, o, value):
        if isinstance(o, dict):
            dict.__setitem__(o, "shown", value)

    def mutate(self, w, o, how):
        if not isinstance(o, dict):
            return
        if how == "clear":
            dict.clear(o)
        elif how == "grow":
            dict.__setitem__(o, "zz", 1)
        elif how == "shrink":
            if o:
                dict.pop(o, next(iter(dict.keys(o))))
        elif how == "reverse":
            items = list(dict.items(o))
            dict.clear(o)
            dict.update(o, reversed(items))
        elif how == "replace":
            for key in list(dict.keys(o))[:1]:
                dict.__setitem__(o, key, "replaced")

    def deep(self, w, depth, how):
        nested = w.m.dotbag.NestedDotbag
        data = 1
        for _ in range(depth):
            data = {"a": data}
        path = ".".join(["a"] * depth)
        how %= 6
        if how == 0:
            return lambda: nested(data)
        if how == 1:
            return lambda: nested(data)[path]
        if how == 2:
            return lambda: nested().__setitem__(path, 1)
        if how == 3:
            return lambda: text(repr(nested(data)))
        if how == 4:
            return lambda: w.m.configuration.Configuration(data).copy()
        return lambda: path in nested(data)


# ---- And, Or, Not, BaseLogic, logic_str -----------------------------------------------------


TOKENS = ["And(", "Or(", "Not(", "Foo(", "'a'", '"b"', "r'\\d'", "u'x'", "R\"\\\\\"", ",", ")", "(", " ", "\n", "'",
          "\\", "x", "'\\n'", "'\\x4'", "'\\x41'", "'\\N{DIGIT ONE}'", "'\\N{NOPE}'", "'\\101'", "'['", "'\\q'",
          "'\\u00e9'", "'\\U0001F600'", "\t", "'''", "b'x'", "'a\\\nb'", "And", "Not (", "\xe9"]


class LogicMachine(Family):
    family_modules = ("logic",)
    method_names = ("__call__", "__init__", "__str__", "__repr__", "__eq__", "__ne__", "__hash__")
    globals_read = (("logic", "re"), ("logic", "decode_cli_string"), ("logic", "BaseLogic"), ("logic", "And"))
    keys = ("a", "b", "x", "ab", "", "A", 1, None, 2.5, ("loud", "l1", True), ("loud", "l0", False))
    values = ("a", "^b", "(", "x|y", ("loud", "l1", True), ("loud", "l0", False), ("obj", 0), ("obj", 1), 5, None,
              str.isupper, "\\d", "[", "K\U0001f600")
    inits = ((), ("a",), ("a", "b"), ("^x", ("loud", "l1", True)), (("obj", 0),), (("obj", 0), "b", ("obj", 1)),
             ("(",), (5,), (None,), (("loud", "l0", False), "z"), ("\\d", "[a-c]"))
    ops = ("call", "call_one", "call_none", "call_kw", "str", "repr", "eq", "ne", "eq_other", "hash", "append_expr",
           "clear_exprs", "reinit", "roundtrip", "parse", "bool", "expressions", "call_nested", "format", "call_in_and",
           "str_with")

    churn_ops = ("call", "call_nested", "call_in_and", "str", "eq", "call_one")

    def base_classes(self, w):
        m = w.m.logic
        return [m.BaseLogic, m.And, m.Or, m.Not]

    def make(self, w, cls, plan):
        return cls(*[self.value(w, e) for e in pick(self.inits, plan)])

    def operate(self, w, o, op, k, v):
        if op == "call":
            return o(k, "b")
        if op == "call_one":
            return o(k)
        if op == "call_none":
            return o()
        if op == "call_kw":
            return o(k, item=v)
        if op == "str":
            return str(o)
        if op == "repr":
            return repr(o)
        if op == "eq":
            return o == v
        if op == "ne":
            return o != v
        if op == "eq_other":
            return o == self.obj(w, 1), self.obj(w, 1) == o
        if op == "hash":
            return identity_or(hash(o), o)
        if op == "append_expr":
            return o.expressions.append(v)
        if op == "clear_exprs":
            return o.expressions.clear()
        if op == "reinit":
            return o.__init__(k if type(k) is str else "a", v)
        if op == "roundtrip":
            back = w.m.logic.logic_str(str(o))
            return back, back == o
        if op == "parse":
            return w.m.logic.logic_str(k if type(k) is str else v)
        if op == "bool":
            return bool(o)
        if op == "expressions":
            return o.expressions
        if op == "call_nested":
            return w.m.logic.Or(o, w.m.logic.Not(o))(k)
        if op == "call_in_and":
            return w.m.logic.And(o)(k, "b")
        if op == "format":
            return f"{o}|{o!r}"
        if op == "str_with":  # (printed inside another test, as its child)
            o.expressions.append(v)
            return str(w.m.logic.Or(o))
        raise AssertionError(op)

    def hold(self, w, o, value):
        if type(getattr(o, "expressions", None)) is list:
            o.expressions.append(value)

    def show(self, w, o):
        return str(w.m.logic.Or(o)), repr(o)

    @step(tokens=st.lists(st.sampled_from(TOKENS), max_size=12))
    def parse_text(self, tokens):
        """logic_str of a text made of the pieces of its grammar, well-formed or not."""
        t = "".join(tokens)
        self.both("logic_str", lambda w: w.m.logic.logic_str(t))

    def mutate(self, w, o, how):
        exprs = getattr(o, "expressions", None)
        if type(exprs) is not list:
            return
        if how == "clear":
            exprs.clear()
        elif how == "grow":
            exprs.append(Loud("grown", True))
        elif how == "shrink":
            if exprs:
                exprs.pop(0)
        elif how == "reverse":
            exprs.reverse()
        elif how == "replace":
            o.expressions = list(exprs) + ["notcompiled"]

    def deep(self, w, depth, how):
        m = w.m.logic
        t = m.Not("z")
        for i in range(depth):
            t = (m.And, m.Or, m.Not)[i % 3](t, "a") if i % 2 else (m.And, m.Or)[i % 2](t)
        how %= 4
        if how == 0:
            return lambda: t("a")
        if how == 1:
            return lambda: len(text(str(t)))
        if how == 2:
            return lambda: t == t
        return lambda: m.logic_str(str(t)) == t


# ---- Ephemra ---------------------------------------------------------------------------------


class EphemraMachine(Family):
    family_modules = ("ephemra",)
    method_names = ("__getitem__", "__setitem__", "__iter__", "__contains__", "remove", "append", "extend",
                    "__init__", "__len__", "__eq__", "index", "count", "insert", "sort", "__repr__", "__str__",
                    "__add__", "__iadd__", "pop", "__reversed__", "__delitem__", "__class__")
    globals_read = (("ephemra", "weakref"), ("ephemra", "Ephemra"))
    keys = (0, 1, -1, 2, 5, -9, ("thing", 0), ("thing", 1), slice(0, 2), slice(None, None, -1), slice(1, None),
            1.5, "0", None, True, slice(0, 3, 2))
    values = (("thing", 0), ("thing", 1), ("thing", 2), ("thing", 3), ("list", [("thing", 0), ("thing", 1)]),
              ("list", [("thing", 2)]), 5, None, ("list", [1]), ("obj", 0), ("list", []), "s")
    inits = ((), (("thing", 0), ("thing", 1), ("thing", 2)), (("thing", 1), ("thing", 1)), (5,),
             (("thing", 3), ("thing", 0), ("thing", 2), ("thing", 1)), (("obj", 0),))
    ops = ("getitem", "setitem", "delitem", "iter", "iter_drop", "contains", "eq", "eq_list", "reversed", "add",
           "add_list", "iadd", "remove", "append", "index", "count", "pop", "insert", "extend", "sort", "sort_key",
           "sort_reverse", "repr", "str", "len", "clear", "copy", "mul", "lt", "data", "reinit", "iter_partial",
           "bool", "pop_none")

    def __init__(self):
        super().__init__()
        for w in self.worlds:
            w.things = [Obj(f"o{i}") for i in range(6)]

    def base_classes(self, w):
        return [w.m.ephemra.Ephemra]

    def make(self, w, cls, plan):
        return cls([self.value(w, x) for x in pick(self.inits, plan)])

    def operate(self, w, o, op, k, v):
        if op == "getitem":
            return o[k]
        if op == "setitem":
            o[k] = v
            return None
        if op == "delitem":
            del o[k]
            return None
        if op == "iter":
            return list(o)
        if op == "iter_drop":
            out = []
            for x in o:
                out.append(x)
                if len(out) == 1 and w.things:
                    del w.things[0]
                    x = None
            return out
        if op == "iter_partial":
            it = iter(o)
            first = next(it, "end")
            del it
            return first
        if op == "contains":
            return v in o
        if op == "eq":
            return o == self.obj(w, 1)
        if op == "eq_list":
            return o == v, o == list(o)
        if op == "reversed":
            return reversed(o)
        if op == "add":
            return o + self.obj(w, 1)
        if op == "add_list":
            return o + v
        if op == "iadd":
            o += v if isinstance(v, list) else [v]
            return o
        if op == "remove":
            return o.remove(v)
        if op == "append":
            return o.append(v)
        if op == "index":
            return o.index(v)
        if op == "count":
            return o.count(v)
        if op == "pop":
            return o.pop(v)
        if op == "pop_none":
            return o.pop()
        if op == "insert":
            return o.insert(k, v)
        if op == "extend":
            return o.extend(v if isinstance(v, list) else [v])
        if op == "sort":
            return o.sort()
        if op == "sort_key":
            return o.sort(key=lambda x: getattr(x, "label", ""))
        if op == "sort_reverse":
            return o.sort(reverse=k)
        if op == "repr":
            return repr(o)
        if op == "str":
            return str(o)
        if op == "len":
            return len(o)
        if op == "clear":
            return o.clear()
        if op == "copy":
            return o.copy()
        if op == "mul":
            return o * (k if type(k) is int else 2)
        if op == "lt":
            return o < v
        if op == "data":
            return o.data
        if op == "reinit":
            return o.__init__(v if isinstance(v, list) else [v])
        if op == "bool":
            return bool(o)
        raise AssertionError(op)

    def hold(self, w, o, value):
        w.things.append(value)  # (kept alive here, listed there)
        o.append(value)

    @step(n=st.integers(1, 3))
    def new_things(self, n):
        for w in self.worlds:
            for _ in range(n):
                w.things.append(Obj(f"o{self.step_no}.{len(w.things)}"))

    @step(i=SMALL, collect=st.booleans())
    def drop_thing(self, i, collect):
        """An object listed in Ephemras loses its last reference."""
        for w in self.worlds:
            if w.things:
                del w.things[i % len(w.things)]
        if collect:
            gc.collect()

    def mutate(self, w, o, how):
        data = getattr(o, "data", None)
        if type(data) is not list:
            return
        if how == "clear":
            data.clear()
        elif how == "grow":
            if w.things:
                o.append(w.things[-1])
        elif how == "shrink":
            if data:
                del data[0]
        elif how == "reverse":
            data.reverse()
        elif how == "replace":
            if data and w.things:
                data[0] = weakref.ref(w.things[0])

    def deep(self, w, depth, how):
        e = w.m.ephemra.Ephemra
        keep = [w.things[0] if w.things else Obj("d")]
        for _ in range(depth):
            keep.append(e([keep[-1]]))
        top = keep[-1]
        how %= 3
        if how == 0:
            return lambda: (len(text(repr(top))), keep[0])[0]
        if how == 1:
            return lambda: (top == [keep[-2]], keep[0])[0]
        return lambda: (len(text(str(top))), keep[0])[0]


# ---- Rankmap ---------------------------------------------------------------------------------


class RankmapMachine(Family):
    family_modules = ("rankmap",)
    method_names = ("__getitem__", "__setitem__", "__delitem__", "__iter__", "items", "keys", "values", "update",
                    "__init__", "__len__", "__eq__", "__repr__", "insert", "move", "copy", "clear", "fromkeys",
                    "get", "pop", "setdefault", "__contains__")
    globals_read = ()
    keys = ("a", "b", "c", "d", 1, 0, -1, 99, None, ("key", "k0", "a"), ("key", "k1", 1), 1.0, True, "zz",
            ("list", [1]))
    values = (1, 0, -1, 2, 100, -100, "x", None, ("obj", 0), ("list", [("tuple", ["a", 1])]), 1.5, "p",
              ("list", [("tuple", ["q", 1]), ("list", ["r", 2])]), ("dict", [("a", 1)]), ("list", ["ab", "c"]))
    inits = ((("list", [("tuple", ["a", 1]), ("tuple", ["b", 2]), ("tuple", ["c", 3])]),), (),
             (("list", [("tuple", ["x", 1]), ("tuple", ["x", 2])]),), (("list", ["ab", "cd"]),),
             (("list", [("tuple", ["a", 1, 2])]),), (5,), (("dict", [("a", 1)]),),
             (("list", [("tuple", [("key", "k0", "a"), 1]), ("tuple", ["a", 2])]),))
    ops = ("getitem", "setitem", "delitem", "iter", "items", "values", "keys", "keys_append", "keys_remove",
           "clear", "copy", "insert", "move", "update", "update_kw", "update_bad", "update_two", "repr", "len", "eq",
           "eq_other", "fromkeys", "get", "pop", "pop_default", "popitem", "setdefault", "contains", "reversed",
           "hash", "reinit", "ne", "keys_view_list", "str", "bool")

    def base_classes(self, w):
        return [w.m.rankmap.Rankmap]

    def make(self, w, cls, plan):
        args = pick(self.inits, plan)
        return cls(*[self.value(w, a) for a in args], **({"kw": plan} if plan % 3 == 0 else {}))

    def operate(self, w, o, op, k, v):
        try:
            return self.operate_on(w, o, op, k, v)
        except TypeError:  # an unhashable key stored: the class takes back the key it ordered
            if op not in ("insert", "move"):
                unorder(o, k)
            raise

    def operate_on(self, w, o, op, k, v):
        if op == "getitem":
            return o[k]
        if op == "setitem":
            o[k] = v
            return None
        if op == "delitem":
            del o[k]
            return None
        if op == "iter":
            return list(o)
        if op == "items":
            return o.items()
        if op == "values":
            return o.values()
        if op == "keys":
            return o.keys()
        if op == "keys_append":
            return o.keys().append(k)
        if op == "keys_remove":
            return o.keys().remove(k)
        if op == "clear":
            return o.clear()
        if op == "copy":
            return o.copy()
        if op == "insert":
            try:
                return o.insert(k, "ins", v)
            except TypeError:
                w.lenient = True
                mend(o, k, None)
                raise
        if op == "move":
            order = list(getattr(o, "_order", []))
            try:
                return o.move(k, v)
            except TypeError:
                w.lenient = True
                mend(o, k, order)
                raise
        if op == "update":
            return o.update([(k, v), ("u", 1)])
        if op == "update_kw":
            return o.update(v if isinstance(v, list) else [], kw=v)
        if op == "update_bad":
            return o.update(v)
        if op == "update_two":
            return o.update([], [])
        if op == "repr":
            return repr(o)
        if op == "str":
            return str(o)
        if op == "len":
            return len(o)
        if op == "eq":
            return o == self.obj(w, 1)
        if op == "eq_other":
            return o == v, o == {}
        if op == "ne":
            return o != self.obj(w, 1)
        if op == "fromkeys":
            return type(o).fromkeys([k, "f"], v)
        if op == "get":
            return o.get(k, v)
        if op == "pop":
            return o.pop(k)
        if op == "pop_default":
            return o.pop(k, v)
        if op == "popitem":
            return o.popitem()
        if op == "setdefault":
            return o.setdefault(k, v)
        if op == "contains":
            return k in o
        if op == "reversed":
            return list(reversed(o))
        if op == "hash":
            return identity_or(hash(o), o)
        if op == "reinit":
            return o.__init__([(k, v)])
        if op == "keys_view_list":
            return list(o.keys())
        if op == "bool":
            return bool(o)
        raise AssertionError(op)

    def hold(self, w, o, value):
        o["shown"] = value

    def mutate(self, w, o, how):
        d = getattr(o, "__dict__", {})
        data, order = d.get("_data"), d.get("_order")
        if type(data) is not dict or type(order) is not list:
            return
        if how == "clear":
            o.clear()
        elif how == "grow":
            data["zz"] = 1
            order.append("zz")
        elif how == "shrink":
            if order:
                order.pop(0)
        elif how == "reverse":
            order.reverse()
        elif how == "replace":
            o._data = dict(data)

    def deep(self, w, depth, how):
        r = w.m.rankmap.Rankmap
        top = r()
        cur = top
        for _ in range(depth):
            nxt = r()
            cur["n"] = nxt
            cur = nxt
        how %= 3
        if how == 0:
            return lambda: len(text(repr(top)))
        if how == 1:
            return lambda: top == top.copy()
        return lambda: top.copy() is not top


# ---- Ramulet, MetaClassFactory, hoverly ----------------------------------------------------------


class MiscMachine(Family):
    family_modules = ("ramulet", "factory", "hoverly")
    method_names = ("__str__", "__init__", "add_child", "__call__", "__get__", "__new__")
    globals_read = (("factory", "MetaClassFactory"), ("hoverly", "HoverlyDescriptor"))
    keys = ("n", "", "a\nb", 1, None, ("thing", 0), ("obj", 0), ("obj", 1), ("list", []), "K\U0001f600")
    values = ("c", "x\ny", ("obj", 0), ("obj", 1), 5, None, ("list", ["a", "b"]), ("list", []), ("thing", 0),
              "dict", "sub", "self", "int")
    inits = (("root", ("list", ["a", "b"])), ("n", None), ("t", ("list", [("obj", 0)])), (1, ("list", ["x"])),
             ("e", ("list", [])), ("m", ("list", ["p\nq", ("obj", 1), "r"])), ("z", 0), ("s", "abc"))
    ops = ("str", "add_child", "children", "name", "set_name", "reinit", "add_self", "call", "call_class",
           "call_bad", "call_kw", "read_class", "read_instance", "read_sub", "get_direct", "set_func", "del_func",
           "repr")

    def base_classes(self, w):
        return [w.m.ramulet.Ramulet, w.m.hoverly.HoverlyDescriptor, w.m.factory.MetaClassFactory]

    def make(self, w, cls, plan):
        if isinstance(cls, type) and issubclass(cls, type):  # a metaclass: a class hierarchy built with it
            class Base(metaclass=cls):
                def __init__(self, x=0, *rest, **kw):
                    log_init(self, x, rest, kw)
                    self.x = x

            class Sub(Base):
                pass

            Base.sub = Sub
            return Base
        if issubclass(cls, w.m.hoverly.HoverlyDescriptor):
            def label(c):
                from .world import log

                log("hoverly", c.__qualname__)
                return c.__qualname__.lower()

            holder = type("Holder", (), {"label": cls(label) if plan % 4 else cls(lambda c: c)})
            return type("HolderSub", (holder,), {})
        name, children = pick(self.inits, plan)
        return cls(self.value(w, name), self.value(w, children))

    def operate(self, w, o, op, k, v):
        R, H = w.m.ramulet.Ramulet, w.m.hoverly.HoverlyDescriptor
        if isinstance(o, R):
            if op == "str":
                return str(o)
            if op == "add_child":
                return o.add_child(v)
            if op == "children":
                return o.children
            if op == "name":
                return o.name
            if op == "set_name":
                o.name = k
                return None
            if op == "reinit":
                return o.__init__(k, v)
            if op == "add_self":
                return o.add_child(o)
            if op == "repr":
                return type(repr(o))
            return "n/a"
        if isinstance(o, type) and isinstance(type(o), type) and hasattr(o, "sub") and type(o) is not type:
            sub = o.sub
            if op == "call":
                return o(k)
            if op == "call_class":
                return type(o(k, **{"class": sub}))
            if op == "call_bad":
                return o(**{"class": {"dict": dict, "sub": sub, "self": o, "int": 1}.get(v, v)})
            if op == "call_kw":
                return o(k, y=v, **{"class": o})
            if op == "str":
                return str(o)
            return "n/a"
        if isinstance(o, type):
            descr = None
            for c in o.__mro__:
                if "label" in vars(c):
                    descr = vars(c)["label"]
                    break
            if op == "read_class":
                return o.label
            if op == "read_instance":
                return o().label
            if op == "read_sub":
                return type("Deeper", (o,), {}).label
            if op == "get_direct":
                return descr.__get__(None, int), descr.__get__(k, None)
            if op == "set_func":
                descr.func = lambda c: ("replaced", c.__name__)
                return None
            if op == "del_func":
                del descr.func
                return None
            if op == "call":
                return descr(k) if callable(descr) else "not callable"
            return "n/a"
        return "n/a"

    def hold(self, w, o, value):
        if isinstance(o, w.m.ramulet.Ramulet):
            o.add_child(value)

    def show(self, w, o):
        if isinstance(o, w.m.ramulet.Ramulet):
            return str(w.m.ramulet.Ramulet("top", [o]))
        return repr(o)

    def mutate(self, w, o, how):
        children = getattr(o, "children", None)
        if type(children) is not list:
            return
        if how == "clear":
            children.clear()
        elif how == "grow":
            children.append("grown")
        elif how == "shrink":
            if children:
                children.pop()
        elif how == "reverse":
            children.reverse()
        elif how == "replace":
            o.children = []

    def deep(self, w, depth, how):
        R = w.m.ramulet.Ramulet
        top = R("leaf")
        for i in range(min(depth, 250)):  # (the Python class's text costs the cube of the depth)
            top = R(f"n{i}", [top, "x"] if how % 2 else [top])
        return lambda: len(text(str(top)))


def identity_or(h, o):
    """A hash made comparable: one by identity (a class whose __hash__ was
    deleted) says only that."""
    return "by identity" if h == object.__hash__(o) else h


def unorder(r, key):
    """After a store refused an unhashable key: the class takes the key back
    out of the order, where the Python code leaves it there; the Python side
    is put right the same way."""
    d = vars(r)
    ordered = d.get("_order")
    if type(ordered) is list and ordered and ordered[-1] is key and type(key).__hash__ is None:
        ordered.pop()


def mend(r, key, order):
    """After an insert or move refused its position: the class keeps the
    mapping as it was, where the Python code leaves the new key's value
    behind (insert) or loses the key's position (move).  The Python side is
    put right the same way, so that the sequence goes on comparing."""
    from . import world

    current, world.CURRENT = world.CURRENT, None  # (nothing here is an event of the operation)
    try:
        d = vars(r)
        if order is None:
            if type(d.get("_order")) is list and key not in d["_order"] and type(d.get("_data")) is dict:
                d["_data"].pop(key, None)
        elif type(d.get("_order")) is list:
            d["_order"][:] = order
    except Exception:  # noqa: BLE001 - a key that cannot even be compared is left as it is
        pass
    finally:
        world.CURRENT = current


def log_init(obj, x, rest, kw):
    from .world import log

    log("init", type(obj).__qualname__, x if type(x) in (int, str) else type(x).__name__, len(rest), sorted(kw))


MACHINES = {
    "dotbag": DotbagMachine,
    "logic": LogicMachine,
    "ephemra": EphemraMachine,
    "rankmap": RankmapMachine,
    "misc": MiscMachine,
}
