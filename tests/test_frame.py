"""The module frame, seen through the test probe module and `dotbag`."""

import builtins
import copy
import functools
import inspect
import pickle
import sys
import types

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
        "copyreg", "itertools", "Mapping", "MutableMapping", "Dotbag", "NestedDotbag", "__test__",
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


def test_more_defaults_than_parameters_line_up_with_the_last_ones():
    # as in a Python function: def f(a, b=1) with __defaults__ = (10, 20, 30) gives f() == (20, 30)
    from pelmont.datastructures.ramulet import Ramulet

    init = Ramulet.__init__
    init.__defaults__ = ("unused", "name", ["child"])
    try:
        assert (Ramulet().name, Ramulet("x").children) == ("name", ["child"])
        assert Ramulet(children=None).name == "name"  # (through the keyword binding)
    finally:
        init.__defaults__ = (None,)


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


# ---- what the standard library's tools see ---------------------------------------------


def test_functions_and_generators_classify_as_python_ones():
    from pelmont.datastructures.ephemra import Ephemra
    from pelmont.datastructures.rankmap import Rankmap

    f = Rankmap.insert
    assert inspect.isfunction(f) and isinstance(f, types.FunctionType) and type(f) is not types.FunctionType
    assert inspect.isroutine(f) and not inspect.ismethoddescriptor(f) and inspect.ismethod(Rankmap().insert)
    gen = iter(Ephemra())
    assert inspect.isgenerator(gen) and isinstance(gen, types.GeneratorType) and type(gen) is not types.GeneratorType
    assert inspect.isgeneratorfunction(Ephemra.__iter__) and not inspect.isgeneratorfunction(f)
    assert inspect.getgeneratorstate(gen) == inspect.GEN_CREATED
    for obj in (f, gen):
        with pytest.raises(TypeError, match="__class__ assignment"):
            obj.__class__ = object
    # the attributes those tools read next, with their Python meaning
    assert (f.__closure__, f.__type_params__, f.__annotate__) == (None, (), None)
    assert f.__annotations__ == {} and f.__annotations__ is f.__annotations__
    assert f.__builtins__ is vars(builtins) and f.__globals__ is vars(sys.modules[f.__module__])
    assert inspect.get_annotations(f) == {} and inspect.getclosurevars(f).builtins == {}
    members = [name for name, _ in inspect.getmembers(Rankmap, inspect.isfunction)]
    assert {"insert", "move", "items", "__init__", "get"} <= set(members)


def test_mock_autospec_checks_calls_against_the_signatures():
    from unittest import mock

    from pelmont.datastructures import logic
    from pelmont.datastructures.rankmap import Rankmap

    spec = mock.create_autospec(Rankmap, instance=True)
    spec.insert("k", 1, 0)
    with pytest.raises(TypeError, match="missing a required argument: 'position'"):
        spec.insert("k", 1)
    with pytest.raises(TypeError, match="too many positional arguments"):
        spec.move("k", 0, "extra")
    with pytest.raises(TypeError, match="too many positional arguments"):
        mock.create_autospec(logic.logic_str)("a", "b")
    with mock.patch.object(logic, "logic_str", autospec=True) as patched:
        logic.logic_str("And('a')")
        with pytest.raises(TypeError):
            logic.logic_str()
    patched.assert_called_once_with("And('a')")


@pytest.mark.interpreter_caches  # pydoc's and inspect's caches, a new temporary folder each run
def test_docs_and_source_as_for_python_functions(tmp_path, monkeypatch):
    import pydoc

    from pelmont.datastructures.rankmap import Rankmap

    # a method without a docstring of its own shows the one it overrides
    assert inspect.getdoc(dotbag.Dotbag.__repr__) == dict.__repr__.__doc__
    assert inspect.getdoc(Rankmap.insert).startswith("Insert a new key")
    method = vars(Rankmap)["fromkeys"]  # classmethod(f) takes over the function's name and docstring
    assert (method.__name__, method.__qualname__, method.__doc__) == ("fromkeys", "Rankmap.fromkeys", None)
    text = pydoc.render_doc(Rankmap, renderer=pydoc.plaintext)
    assert "insert(self, key, value, position)" in text and "Insert a new key" in text
    monkeypatch.chdir(tmp_path)  # away from the checkout, where the C++ file would be found
    with pytest.raises(OSError):
        inspect.getsource(Rankmap.insert)


def test_failed_call_keeps_its_arguments_alive_with_its_traceback():
    import gc
    import weakref

    class Arg:
        pass

    arg = Arg()
    alive = weakref.ref(arg)
    try:
        dotbag.NestedDotbag.__getitem__(dotbag.NestedDotbag(), arg)
    except KeyError as e:
        failure = e
    del arg
    gc.collect()
    assert alive() is not None  # the traceback's entry holds it, as a Python frame would
    del failure
    gc.collect()
    assert alive() is None


@pytest.mark.subprocess
def test_a_builtin_missing_at_load_fails_with_the_init_entry(run_child):
    proc = run_child(
        """
        import builtins, importlib.util, traceback
        spec = importlib.util.find_spec('pelmont.datastructures.dotbag')
        module = importlib.util.module_from_spec(spec)
        saved = builtins.super
        del builtins.super  # (the import system itself calls super(): only around the load)
        try:
            spec.loader.exec_module(module)
        except NameError as e:
            builtins.super = saved
            last = traceback.extract_tb(e.__traceback__)[-1]
            print(e, '|', last.name, last.filename, last.lineno > 0)
        """
    )
    assert proc.stdout.splitlines() == [
        f"name 'super' is not defined | init {PKG}.dotbag src/pelmont/datastructures/dotbag.cpp True"
    ]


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


# ---- generator objects ---------------------------------------------------------------
#
# probe.gen is the generator function below written for the frame; each case
# runs the same steps on it and on this Python original, and the two must
# agree on results, exceptions, warnings, traceback entries and state.


def gen(items, log=None):
    for x in items:
        if isinstance(x, BaseException):
            raise x
        sent = yield x
        if log is not None:
            log.append(sent)


def _reenter(g, method, *args):
    """Items whose second element calls `method` of the generator running over them."""

    def items():
        yield 1
        yield getattr(g[0], method)(*args)

    return items()


def _throw_when_running(g):
    box = [None]
    box[0] = g(_reenter(box, "throw", KeyError("k")))
    next(box[0])
    return next(box[0])


GEN_CASES = [
    # (name, items, steps applied to the generator)
    ("iterate", [1, 2], lambda g: list(g)),
    ("send after start", [1, 2], lambda g: (next(g), g.send("s"), next(g, "end"))),
    ("send to a new one", [1], lambda g: g.send(1)),
    ("send None to a new one", [1], lambda g: g.send(None)),
    ("send past the end", [1], lambda g: (next(g), g.send(2))),
    ("send past the end twice", [], lambda g: (next(g, 0), g.send(None))),
    ("send without argument", [1], lambda g: g.send()),
    ("send two arguments", [1], lambda g: g.send(1, 2)),
    ("close with argument", [1], lambda g: g.close(1)),
    ("throw without argument", [1], lambda g: g.throw()),
    ("throw four arguments", [1], lambda g: g.throw(1, 2, 3, 4)),
    ("throw a non-exception", [1], lambda g: g.throw(1)),
    ("throw a bad traceback", [1], lambda g: g.throw(ValueError, 1, 5)),
    ("throw instance and value", [1], lambda g: g.throw(ValueError("x"), 1)),
    ("throw class and value", [1], lambda g: (next(g), g.throw(KeyError, "k"))),
    ("throw class and args", [1], lambda g: (next(g), g.throw(KeyError, (1, 2)))),
    ("throw class, instance, None", [1], lambda g: (next(g), g.throw(KeyError, KeyError(3), None))),
    ("throw into a new one", [1], lambda g: g.throw(KeyError("k"))),
    ("throw into a suspended one", [1, 2], lambda g: (next(g), g.throw(KeyError("k")))),
    ("throw into a finished one", [], lambda g: (list(g), g.throw(KeyError("k")))),
    ("throw StopIteration into a suspended one", [1], lambda g: (next(g), g.throw(StopIteration(7)))),
    ("throw GeneratorExit", [1], lambda g: (next(g), g.throw(GeneratorExit))),
    ("throw with a failing constructor", [1], lambda g: g.throw(UnicodeDecodeError)),
    ("close a new one", [1], lambda g: (g.close(), next(g, "end"))),
    ("close a suspended one", [1, 2], lambda g: (next(g), g.close(), next(g, "end"), g.close())),
    ("body raises", [1, KeyError("body")], lambda g: list(g)),
    ("body raises StopIteration", [1, StopIteration(5)], lambda g: list(g)),
    ("next after failure", [KeyError("x")], lambda g: (next(g, 0),)),
    # pickling, even refused, drifts the interpreter's own caches (see conftest)
    pytest.param("pickle", [1], lambda g: pickle.dumps(g), marks=pytest.mark.interpreter_caches),
    pytest.param("pickle protocol 0", [1], lambda g: pickle.dumps(g, 0), marks=pytest.mark.interpreter_caches),
    pytest.param("copy", [1], lambda g: copy.copy(g), marks=pytest.mark.interpreter_caches),
    ("create the type", [1], lambda g: type(g)()),
    ("names", [1], lambda g: (g.__name__, g.__qualname__, g.gi_running, g.gi_yieldfrom, g.gi_suspended)),
    ("rename", [1], lambda g: setattr(g, "__name__", 1)),
    ("requalify", [1], lambda g: setattr(g, "__qualname__", None)),
]

REENTRY_CASES = [
    ("next while running", lambda g: (lambda box: (box.__setitem__(0, g(_reenter(box, "__next__"))), list(box[0])))([None])),
    ("close while running", lambda g: (lambda box: (box.__setitem__(0, g(_reenter(box, "close"))), list(box[0])))([None])),
    ("throw while running", _throw_when_running),
]


def _outcome(steps, g):
    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = ("returned", steps(g))
        except BaseException as e:
            result = (
                type(e).__name__, str(e), type(e.__cause__).__name__, type(e.__context__).__name__,
                e.__suppress_context__, [n for n in tb_names(e) if n == "gen"],
            )
    state = inspect.getgeneratorstate(g) if isinstance(g, (type(P.gen([])), type(gen([])))) else None
    return result, state, [(w.category, str(w.message)) for w in caught]


@pytest.mark.parametrize("name, items, steps", GEN_CASES, ids=[getattr(c, "values", c)[0] for c in GEN_CASES])
def test_generator_protocol_matches_python(name, items, steps):
    def fresh():  # new exception objects each time: raising one extends its traceback
        return [copy.copy(x) if isinstance(x, BaseException) else x for x in items]

    ours, theirs = P.gen(fresh()), gen(fresh())
    assert _outcome(steps, ours) == _outcome(steps, theirs)


@pytest.mark.parametrize("name, run", REENTRY_CASES, ids=[c[0] for c in REENTRY_CASES])
def test_generator_reentry_matches_python(name, run):
    assert _outcome(lambda _: run(P.gen), None) == _outcome(lambda _: run(gen), None)


def test_stop_iteration_thrown_into_a_new_generator_is_not_converted():
    # (The debug interpreter asserts on this with its own generators, so it
    # is not among the cases above.)  It is raised before the body starts.
    g = P.gen([1])
    with pytest.raises(StopIteration) as info:
        g.throw(StopIteration)
    assert tb_names(info.value)[-1] == "gen" and inspect.getgeneratorstate(g) == "GEN_CLOSED"


def test_generator_type_and_attributes():
    log = []
    g = P.gen([1, 2], log)
    assert type(g).__name__ == "generator" and type(g).__module__ == "builtins"
    assert type(g) is not type(gen([])) and type(g)[int].__origin__ is type(g)
    assert repr(g).startswith("<generator object gen at 0x") and iter(g) is g
    code = g.gi_code
    assert (code.co_name, code.co_qualname, code.co_filename) == ("gen", "gen", "src/pelmont/datastructures/probe.cpp")
    assert g.gi_frame.f_code is code and g.gi_frame.f_globals is vars(P)
    assert [next(g), g.send("a")] == [1, 2] and log == ["a"]
    g.__qualname__ = "renamed"
    assert repr(g).startswith("<generator object renamed at")
    g.__del__()
    assert g.gi_frame is None and list(g) == [] and log == ["a"]


def test_generator_failure_entry_names_the_generator():
    with pytest.raises(KeyError) as info:
        P.call(list, P.gen([KeyError("x")]))
    assert tb_names(info.value)[-2:] == [f"{PKG}.probe.call", "gen"]
    tb = info.value.__traceback__
    while tb.tb_next:
        tb = tb.tb_next
    assert tb.tb_frame.f_globals is vars(P)


def test_generator_cycles_are_collected():
    import gc
    import weakref

    items = []
    g = P.gen(items)
    items.append(g)  # generator -> its iterator -> items -> generator
    alive = weakref.ref(g)
    del g, items
    gc.collect()
    assert alive() is None
    items = [1, 2]
    started = P.gen(items)
    next(started)
    items.append(started)
    alive = weakref.ref(started)
    del started, items
    gc.collect()
    assert alive() is None
