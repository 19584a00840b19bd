"""The module frame, seen through the test probe module and `dotbag`."""

import builtins
import functools
import inspect
import pickle
import sys

import pytest

import pelmont.datastructures.dotbag as dotbag
from pelmont.datastructures import probe
from conftest import tb_names

PKG = "pelmont.datastructures"


# ---- loading -------------------------------------------------------------------


def test_module_attributes_and_body_order():
    assert dotbag.__name__ == f"{PKG}.dotbag"
    assert dotbag.__package__ == PKG
    assert dotbag.__builtins__ is builtins
    assert dotbag.__file__ == dotbag.__spec__.origin and dotbag.__loader__ is dotbag.__spec__.loader
    assert dotbag.__doc__ and probe.__doc__ is None
    assert dotbag.__test__ == {}
    import itertools
    from collections.abc import Mapping, MutableMapping

    assert (dotbag.itertools, dotbag.Mapping, dotbag.MutableMapping) == (itertools, Mapping, MutableMapping)


@pytest.mark.subprocess
def test_body_binds_names_in_order(run_child):
    out = run_child("import pelmont.datastructures.dotbag as d; print(*vars(d))").stdout.split()
    assert out == [
        "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__",
        "itertools", "Mapping", "MutableMapping", "Dotbag", "NestedDotbag", "__test__",
    ]


@pytest.mark.interpreter_caches
def test_reimport_gives_the_same_module():
    saved = sys.modules.pop(f"{PKG}.dotbag")
    try:
        import importlib

        again = importlib.import_module(f"{PKG}.dotbag")
        assert again is dotbag and again.Dotbag is dotbag.Dotbag
    finally:
        sys.modules[f"{PKG}.dotbag"] = saved


@pytest.mark.subprocess
def test_second_interpreter_is_refused(run_child):
    proc = run_child(
        """
        import pelmont.datastructures.dotbag, _interpreters
        legacy = _interpreters.create('legacy')
        print(_interpreters.exec(legacy, 'import pelmont.datastructures.dotbag').msg)
        isolated = _interpreters.create()
        print(_interpreters.exec(isolated, 'import pelmont.datastructures.dotbag').msg)
        _interpreters.destroy(legacy); _interpreters.destroy(isolated)
        """
    )
    legacy, isolated = proc.stdout.splitlines()
    assert legacy == (
        "Interpreter change detected - this module can only be loaded into one interpreter per process."
    )
    assert "does not support loading in subinterpreters" in isolated


@pytest.mark.subprocess
def test_failed_body_is_forgotten_and_retried(run_child):
    proc = run_child(
        """
        import os, sys, traceback
        try:
            import pelmont.datastructures.probe
        except ValueError as e:
            tb = traceback.extract_tb(e.__traceback__)
            print(e, '|', tb[-1].name, tb[-1].filename)
        print('pelmont.datastructures.probe' in sys.modules)
        del os.environ['PROBE_FAIL_BODY']
        import pelmont.datastructures.probe as p
        print(p.pos(1, 2))
        """,
        env={"PROBE_FAIL_BODY": "1"},
    )
    assert proc.stdout.splitlines() == [
        f"body failed on request | init {PKG}.probe src/pelmont/datastructures/probe.cpp",
        "False",
        "(1, 2)",
    ]


@pytest.mark.subprocess
def test_imports_try_the_package_first_then_absolute(run_child):
    proc = run_child(
        """
        import sys, types
        # A module of the same name inside the package wins over the standard one.
        shadow = types.ModuleType('pelmont.datastructures.itertools')
        sys.modules['pelmont.datastructures.itertools'] = shadow
        # A package-local collections.abc without the names: "from" fails.
        col = types.ModuleType('pelmont.datastructures.collections'); col.__path__ = []
        sys.modules['pelmont.datastructures.collections'] = col
        sys.modules['pelmont.datastructures.collections.abc'] = types.ModuleType('pelmont.datastructures.collections.abc')
        try:
            import pelmont.datastructures.dotbag
        except ImportError as e:
            print(type(e).__name__, e, e.__traceback__.tb_next is not None)
        del sys.modules['pelmont.datastructures.collections.abc']
        # An absolute import that fails propagates its own error.
        import collections.abc
        sys.modules['collections.abc'], saved = None, sys.modules['collections.abc']
        try:
            import pelmont.datastructures.dotbag
        except ImportError as e:
            print(type(e).__name__)
        sys.modules['collections.abc'] = saved
        import pelmont.datastructures.dotbag as d
        print(d.itertools is shadow)
        """
    )
    assert proc.stdout.splitlines() == ["ImportError cannot import name Mapping True", "ModuleNotFoundError", "True"]


@pytest.mark.subprocess
def test_version_mismatch_warns_and_can_fail_the_load(run_child):
    # `stale` is a test module that claims to be compiled for 3.13.
    proc = run_child(
        """
        import sys, warnings
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            try:
                import pelmont.datastructures.stale
            except RuntimeWarning as e:
                print("refused:", e)
        print('pelmont.datastructures.stale' in sys.modules)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import pelmont.datastructures.stale as stale
        print(stale.answer, [str(w.message) for w in caught])
        """
    )
    message = (
        "compile time Python version 3.13 of module 'pelmont.datastructures.stale' does not match runtime version "
        f"{sys.version_info[0]}.{sys.version_info[1]}"
    )
    assert proc.stdout.splitlines() == [f"refused: {message}", "False", f"42 [{message!r}]"]


def test_class_statement_resolves_mro_entries():
    import typing

    class Written(typing.List[int]):
        pass

    assert P.Entries.__bases__ == Written.__bases__ == (list, typing.Generic)
    assert P.Entries.__orig_bases__ == (typing.List[int],)
    assert P.Entries.__doc__ and P.Entries.__module__ == "pelmont.datastructures.probe"
    assert list(vars(P.Entries))[:4] == ["__module__", "__doc__", "__orig_bases__", "__dict__"]


# ---- argument binding ----------------------------------------------------------

P = probe
BINDING = [
    # (function, args, kwargs, result or TypeError message)
    (P.none, (), {}, ()),
    (P.none, (1,), {}, "none() takes exactly 0 positional arguments (1 given)"),
    (P.pos, (1, 2), {}, (1, 2)),
    (P.pos, (), {"b": 2, "a": 1}, (1, 2)),
    (P.pos, (1,), {}, "pos() takes exactly 2 positional arguments (1 given)"),
    (P.pos, (1, 2, 3), {}, "pos() takes exactly 2 positional arguments (3 given)"),
    (P.pos, (), {"b": 2}, "pos() takes exactly 2 positional arguments (0 given)"),
    (P.pos, (1,), {"a": 2}, "pos() got multiple values for keyword argument 'a'"),
    (P.pos, (1,), {"c": 2}, "pos() got an unexpected keyword argument 'c'"),
    (P.pos, (1,), {"c": 2, "a": 2}, "pos() got an unexpected keyword argument 'c'"),
    (P.pos, (1,), {1: 2}, "keywords must be strings"),
    (P.dflt, (1,), {}, (1, None, True)),
    (P.dflt, (1,), {"c": 0}, (1, None, 0)),
    (P.dflt, (), {}, "dflt() takes at least 1 positional argument (0 given)"),
    (P.dflt, (), {"c": 1}, "dflt() takes at least 1 positional argument (0 given)"),
    (P.dflt, (1, 2, 3, 4), {}, "dflt() takes at most 3 positional arguments (4 given)"),
    (P.star, (1, 2, 3), {}, (1, (2, 3))),
    (P.star, (), {}, "star() takes at least 1 positional argument (0 given)"),
    (P.star, (1,), {"x": 1}, "star() got an unexpected keyword argument 'x'"),
    (P.kwonly, (1,), {"k": 2}, (1, 2, False)),
    (P.kwonly, (1,), {}, "kwonly() needs keyword-only argument k"),
    (P.kwonly, (1, 2), {}, "kwonly() takes exactly 1 positional argument (2 given)"),
    (P.varkw, (1,), {"b": 2}, (1, {"b": 2})),
    (P.varkw, (1,), {"a": 2}, "varkw() got multiple values for keyword argument 'a'"),
    (P.everything, (1, 2, 3), {"k": 4, "z": 5}, (1, 2, 4, (3,), {"z": 5})),
    (P.everything, (1,), {}, "everything() needs keyword-only argument k"),
    (P.everything, (), {"k": 1}, "everything() takes at least 1 positional argument (0 given)"),
    (P.Base.who, (), {"trail": ()}, "who() takes exactly 2 positional arguments (0 given)"),
    (P.Base().who, (), {}, "who() takes exactly 2 positional arguments (1 given)"),
    (P.Base().who, (), {"trail": ()}, ("Base",)),
]


@pytest.mark.parametrize("fn, args, kwargs, expected", BINDING)
def test_argument_binding(fn, args, kwargs, expected):
    if isinstance(expected, str):
        with pytest.raises(TypeError) as info:
            fn(*args, **kwargs)
        assert str(info.value) == expected
    else:
        assert fn(*args, **kwargs) == expected


def test_kwargs_dict_is_new_on_every_call():
    mapping = {"b": 1}
    first = P.varkw(0, **mapping)[1]
    assert first == mapping and first is not mapping and P.varkw(0, **mapping)[1] is not first


def test_defaults_are_read_at_call_time():
    saved = P.dflt.__defaults__
    try:
        P.dflt.__defaults__ = (7, 8)
        assert P.dflt(1) == (1, 7, 8)
        P.dflt.__defaults__ = None
        with pytest.raises(TypeError, match=r"^dflt\(\) takes exactly 3 positional arguments \(1 given\)$"):
            P.dflt(1)
        with pytest.raises(TypeError):
            P.dflt.__defaults__ = [1]
    finally:
        P.dflt.__defaults__ = saved


# ---- function objects --------------------------------------------------------------


def test_function_attributes_and_signatures():
    f = dotbag.Dotbag.__init__
    assert (f.__name__, f.__qualname__, f.__module__) == ("__init__", "Dotbag.__init__", f"{PKG}.dotbag")
    assert f.__doc__ and dotbag.Dotbag.__repr__.__doc__ is None
    assert (f.__defaults__, f.__kwdefaults__) == (None, None)
    assert str(inspect.signature(f)) == "(self, *args, **kwargs)"
    assert str(inspect.signature(P.everything)) == "(a, b=None, *args, k, **kw)"
    assert str(inspect.signature(P.kwonly)) == "(a, *, k, opt=False)"
    assert (P.kwonly.__defaults__, P.kwonly.__kwdefaults__) == (None, {"opt": False})
    assert str(inspect.signature(dotbag.Dotbag().__repr__)) == "()"


@pytest.mark.interpreter_caches
def test_descriptor_binding_and_pickling():
    d = dotbag.Dotbag()
    bound = d.__repr__
    assert bound.__self__ is d and bound.__func__ is dotbag.Dotbag.__repr__
    assert dotbag.Dotbag.__dict__["__repr__"].__get__(None, dotbag.Dotbag) is dotbag.Dotbag.__repr__
    assert pickle.loads(pickle.dumps(dotbag.Dotbag.__init__)) is dotbag.Dotbag.__init__
    assert pickle.loads(pickle.dumps(P.pos)) is P.pos


# ---- tracebacks, globals, super, recursion ----------------------------------------------


def test_traceback_entries_name_each_function():
    with pytest.raises(KeyError) as info:
        P.call(P.fail, KeyError("x"))
    assert tb_names(info.value)[-2:] == [f"{PKG}.probe.call", f"{PKG}.probe.fail"]
    tb = info.value.__traceback__
    while tb.tb_next:
        tb = tb.tb_next
    assert tb.tb_frame.f_globals is vars(P)
    assert tb.tb_frame.f_code.co_filename == "src/pelmont/datastructures/probe.cpp"
    with pytest.raises(TypeError) as info:
        dotbag.Dotbag(1, 2)
    assert tb_names(info.value)[-1] == f"{PKG}.dotbag.Dotbag.__init__"


def test_globals_are_read_at_call_time(monkeypatch):
    with pytest.raises(NameError, match="^name 'thing' is not defined$"):
        P.lookup()
    monkeypatch.setattr(builtins, "thing", "builtin", raising=False)
    assert P.lookup() == "builtin"
    monkeypatch.setattr(P, "thing", "module", raising=False)
    assert P.lookup() == "module"


def test_super_reaches_the_class_after_the_defining_one():
    assert P.Child().who(()) == ("Child", "Base")

    class Mid(P.Base):
        def who(self, trail):
            return super().who(trail + ("Mid",))

    class Sub(P.Child, Mid):
        def who(self, trail):
            return super().who(trail + ("Sub",))

    assert [c.__name__ for c in Sub.__mro__] == ["Sub", "Child", "Mid", "Base", "object"]
    assert Sub().who(()) == ("Sub", "Child", "Mid", "Base")
    # a class changed after the first call is seen by the next one
    Mid.who = lambda self, trail: trail + ("Mid2",)
    assert Sub().who(()) == ("Sub", "Child", "Mid2")
    del Mid.who
    assert Sub().who(()) == ("Sub", "Child", "Base")


@pytest.mark.heavy
@pytest.mark.parametrize("limit", [None, 10**7])
def test_deep_recursion_ends_in_recursion_error(limit):
    # Frame functions count against the recursion limit as Python functions
    # do; with the limit out of the way, the machine-stack guard still stops
    # the recursion before the C stack runs out.
    f = P.none
    for _ in range(200_000):
        f = functools.partial(P.call, f)
    saved = sys.getrecursionlimit()
    try:
        if limit:
            sys.setrecursionlimit(limit)
        with pytest.raises(RecursionError, match="^maximum recursion depth exceeded$"):
            f()
    finally:
        sys.setrecursionlimit(saved)
    calls = []

    def python_level(n):
        calls.append(n)
        return P.call(python_level, n + 1)

    with pytest.raises(RecursionError):
        python_level(0)
    assert len(calls) < saved  # both kinds of function count against one limit
