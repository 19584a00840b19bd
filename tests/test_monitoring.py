"""What profilers, monitoring tools, tracers and debuggers see of our functions.

Each call of one of the frame's functions, and each step of one of its
generators, is reported to ``sys.monitoring`` tools as the interpreter
reports a Python function's, with the function's ``__code__``.  The legacy
``sys.setprofile``/``sys.settrace`` hooks and the debugger's tool id see
nothing of them (they would take the caller's frame for ours).  Python
twins of the probe functions give the reference event sequences.
"""

import builtins
import cProfile
import inspect
import pathlib
import pstats
import re
import sys
import types

import pytest

from pelmont.datastructures import configuration, dotbag, ephemra, factory, hoverly, logic, ramulet, rankmap
from pelmont.datastructures import probe as P
from test_frame import gen  # probe.gen written in Python

M = sys.monitoring
E = M.events
TOOL = 4  # none of the ids the standard library's tools take
ROOT = pathlib.Path(__file__).resolve().parent.parent
EVENTS = {
    E.PY_START: "start", E.PY_RESUME: "resume", E.PY_THROW: "throw", E.PY_YIELD: "yield",
    E.PY_RETURN: "return", E.RAISE: "raise", E.PY_UNWIND: "unwind",
}
ENTER, LEAVE = {"start", "resume", "throw"}, {"yield", "return", "unwind"}


class Tool:
    """A monitoring tool recording (event, code) for the events above."""

    def __init__(self):
        self.log = []
        self.values = []  # what the return and yield events carried
        self.disable = set()  # (event, code name) pairs whose callback returns DISABLE
        self.fail = set()  # (event, code name) pairs whose callback raises
        for event, name in EVENTS.items():
            M.register_callback(TOOL, event, self._callback(name))

    def _callback(self, name):
        def callback(code, offset, *rest):
            self.log.append((name, code))
            if name in ("return", "yield") and code.co_filename.startswith("src/"):
                self.values.append(rest[0])
            if (name, code.co_name) in self.fail:
                raise LookupError(f"{name} of {code.co_name}")
            if (name, code.co_name) in self.disable:
                return M.DISABLE
            return None

        return callback

    def run(self, fn, *args):
        """fn(*args) with the events on; the exception it raised or its result, and the events."""
        self.log.clear()
        self.values.clear()
        M.set_events(TOOL, sum(EVENTS))
        try:
            outcome = fn(*args)
        except Exception as e:
            outcome = e
        finally:
            M.set_events(TOOL, 0)
        return outcome, list(self.log)

    def names(self, fn, *args, keep=None):
        """The events of fn(*args) as (event, code name), for the code names in `keep`."""
        _, log = self.run(fn, *args)
        return [(e, c.co_name) for e, c in log if keep is None or c.co_name in keep]


@pytest.fixture
def tool():
    M.use_tool_id(TOOL, "test_monitoring")
    try:
        yield Tool()
    finally:
        M.free_tool_id(TOOL)


def ours(log):
    return [(e, c) for e, c in log if c.co_filename.startswith("src/pelmont/datastructures/")]


# ---- Python twins of the probe functions ------------------------------------------------------


def call(f, *args):
    return f(*args)


def fail(exc):
    raise exc


def none():
    return ()


TWINS = types.SimpleNamespace(call=call, fail=fail, none=none, gen=gen)
NAMES = {"call", "fail", "none", "gen"}


def started(g):
    next(g)
    return g


def dropped(m):
    g = started(m.gen([1, 2]))
    del g


SEQUENCES = [
    ("return", lambda m: m.call(m.none)),
    ("exception leaving two calls", lambda m: m.call(m.fail, KeyError("x"))),
    ("recursion", lambda m: m.call(m.call, m.call, m.none)),
    ("arguments that do not bind", lambda m: m.call(m.none, 1)),
    ("generator exhausted", lambda m: list(m.gen([1, 2]))),
    ("generator sent to", lambda m: (lambda g: (g.send("a"), list(g)))(started(m.gen([1, 2], [])))),
    ("generator failing", lambda m: list(m.gen([1, KeyError("y")]))),
    ("generator raising StopIteration", lambda m: list(m.gen([StopIteration()]))),
    ("generator closed", lambda m: started(m.gen([1, 2])).close()),
    ("generator closed before it started", lambda m: m.gen([1]).close()),
    ("generator dropped while suspended", dropped),
    ("generator thrown into", lambda m: started(m.gen([1, 2])).throw(KeyError("z"))),
    ("generator thrown into before it started", lambda m: m.gen([1]).throw(KeyError("z"))),
    ("generator thrown StopIteration", lambda m: started(m.gen([1, 2])).throw(StopIteration())),
]


@pytest.mark.parametrize("scenario", [s for _, s in SEQUENCES], ids=[n for n, _ in SEQUENCES])
def test_events_match_the_python_twins(tool, scenario):
    assert tool.names(scenario, P, keep=NAMES) == tool.names(scenario, TWINS, keep=NAMES)


def test_events_carry_the_code_and_values_of_python_functions(tool):
    _, log = tool.run(lambda: P.call(P.none))
    assert ours(log) == [
        ("start", P.call.__code__), ("start", P.none.__code__),
        ("return", P.none.__code__), ("return", P.call.__code__),
    ]
    g = P.gen([1])
    _, log = tool.run(list, g)
    assert {c for _, c in ours(log)} == {P.gen.__code__} and g.gi_code is P.gen.__code__


def test_a_body_run_inline_is_reported_as_a_call_of_its_function(tool):
    assert P.inline(P.none) == ()  # (no tool)
    assert tool.names(P.inline, P.none) == [
        ("start", "inline"), ("start", "none"), ("return", "none"), ("return", "inline")]
    assert tool.values == [(), ()]
    outcome, log = tool.run(P.inline, P.lookup)
    assert isinstance(outcome, NameError) and outcome.__traceback__.tb_next.tb_next  # (its entries)
    assert [(e, c.co_name) for e, c in ours(log)] == [
        ("start", "inline"), ("start", "lookup"), ("raise", "lookup"), ("unwind", "lookup"),
        ("raise", "inline"), ("unwind", "inline")]


def test_a_failing_callback_fails_the_call_as_in_python(tool):
    for m in (TWINS, P):
        for event in ("start", "return"):
            tool.fail = {(event, "none")}
            outcome, log = tool.run(m.call, m.none)
            assert isinstance(outcome, LookupError) and str(outcome) == f"{event} of none"
            names = [e for e, c in log if c.co_name == "none"]
            assert names == ["start", "raise", "unwind"] if event == "start" else ["start", "return", "raise", "unwind"]
        tool.fail = set()
        assert tool.run(m.call, m.none)[0] == ()


def test_disable_stops_one_event_of_one_function_until_restart(tool):
    tool.disable = {("start", "none")}

    def three_calls(m):
        return [m.call(m.none) for _ in range(3)]

    for m in (TWINS, P):
        first = tool.names(three_calls, m, keep=NAMES)
        assert first.count(("start", "none")) == 1 and first.count(("return", "none")) == 3
        assert first.count(("start", "call")) == 3
        M.restart_events()
        assert tool.names(three_calls, m, keep=NAMES).count(("start", "none")) == 1


def test_events_stop_and_resume_with_the_tool(tool):
    r = rankmap.Rankmap([("a", 1)])
    g = P.gen([1, 2, 3])

    def some_of_each():
        P.none(), dotbag.Dotbag(a=1), r["a"], next(g)

    assert len(ours(tool.run(some_of_each)[1])) == 8
    tool.log.clear()
    some_of_each()  # callbacks registered, no event set: nothing reported
    assert tool.log == []
    M.set_events(TOOL, E.LINE | E.CALL)  # other events only
    tool.log.clear()
    P.none()
    assert ours(tool.log) == []
    M.set_events(TOOL, 0)
    assert len(ours(tool.run(some_of_each)[1])) == 8  # (the generator's last step: resume, return)


def test_a_tool_started_in_one_thread_sees_calls_in_another(tool):
    import threading

    ready, go = threading.Event(), threading.Event()

    def worker():
        P.none()  # seen with no tool active
        ready.set()
        go.wait()
        P.none()

    thread = threading.Thread(target=worker)
    thread.start()
    ready.wait()

    def release():
        go.set()
        thread.join()

    _, log = tool.run(release)
    assert ours(log) == [("start", P.none.__code__), ("return", P.none.__code__)]


# ---- every class's main operations -------------------------------------------------------------


class Loader(metaclass=factory.MetaClassFactory):
    pass


class YamlLoader(Loader):
    pass


class Service:
    @hoverly.hoverly
    def label(cls):
        return cls.__name__


class Item:
    pass


@pytest.fixture(scope="module")
def cfg(tmp_path_factory):
    path = tmp_path_factory.mktemp("cfg") / "app.ini"
    path.write_text("[server]\nname = alpha\nport = 8080\n")
    return str(path)


def workload(cfg=None):
    d = dotbag.Dotbag(a=1)
    d.b = 2
    repr(d)
    n = dotbag.NestedDotbag({"a": {"b": 1}})
    n["a.c"] = 2
    n["a.b"], "a.b" in n
    c = configuration.Configuration()
    if cfg:
        c.load_cfgs(cfg)
    c["server.port"] = "8080"
    c.copy()
    r = rankmap.Rankmap([("a", 1)])
    r["b"] = 2
    r["a"], r["b"]
    r.insert("c", 3, 0)
    r.move("c", -1)
    r.items()
    str(ramulet.Ramulet("etc", [ramulet.Ramulet("hosts")]))
    Loader(**{"class": YamlLoader})
    Service.label
    t = logic.And("a", logic.Not("b"))
    t("a"), str(t), logic.logic_str("Or('a')")
    keep = [Item(), Item()]
    e = ephemra.Ephemra(keep)
    list(e), e[0:1]
    e.sort(key=id)


# (function, calls the workload makes of it itself; a generator's every
# resumption counts as a call, as for a Python generator)
DIRECT_CALLS = [
    (dotbag.Dotbag.__init__, 1), (dotbag.NestedDotbag.__init__, 2),
    (dotbag.NestedDotbag.__setitem__, 1), (dotbag.NestedDotbag.__getitem__, 1),
    (dotbag.NestedDotbag.__contains__, 1), (configuration.Configuration.load_cfgs, 1),
    (configuration.Configuration.copy, 1), (rankmap.Rankmap.__init__, 1), (rankmap.Rankmap.__setitem__, 1),
    (rankmap.Rankmap.__getitem__, 2), (rankmap.Rankmap.insert, 1), (rankmap.Rankmap.move, 1),
    (rankmap.Rankmap.items, 1), (ramulet.Ramulet.__init__, 2), (ramulet.Ramulet.__str__, 1),
    (factory.MetaClassFactory.__call__, 1), (hoverly.HoverlyDescriptor.__get__, 1),
    (logic.And.__call__, 1), (logic.logic_str, 1), (ephemra.Ephemra.__init__, 1),
    (ephemra.Ephemra.__iter__, 3), (ephemra.Ephemra.__getitem__, 1), (ephemra.Ephemra.sort, 1),
]


def key(code):
    return code.co_filename, code.co_firstlineno, code.co_name


# The profiler's own tables, and configparser's caches when a file is loaded,
# drift from run to run under the leak check, also for pure-Python code: the
# workload is checked for leaks through the monitoring tool below.
profiled = pytest.mark.interpreter_caches


@profiled
def test_cprofile_lists_our_functions_with_their_calls(cfg):
    profiler = cProfile.Profile()
    profiler.runcall(workload, cfg)
    stats = pstats.Stats(profiler).stats
    caller = key(workload.__code__)
    for fn, calls in DIRECT_CALLS:
        code = fn.__code__
        assert key(code) in stats, code.co_qualname
        total_calls, callers = stats[key(code)][1], stats[key(code)][4]
        assert callers[caller][0] == calls and total_calls >= calls, code.co_qualname
    # nested calls are charged to the function that made them
    inner = stats[key(dotbag.Dotbag.__init__.__code__)][4]
    assert key(dotbag.NestedDotbag.__init__.__code__) in inner


def test_every_call_in_the_workload_is_reported_in_pairs(tool):
    outcome, log = tool.run(workload)
    assert outcome is None
    stack = []
    for event, code in ours(log):
        if event in ENTER:
            stack.append(code)
        elif event in LEAVE:
            assert stack.pop() is code
        else:
            assert stack[-1] is code
    assert stack == []
    reported = {c for _, c in ours(log)}
    assert {fn.__code__ for fn, _ in DIRECT_CALLS} - reported == {configuration.Configuration.load_cfgs.__code__}
    assert {"<lambda>", "genexpr"} <= {c.co_name for c in reported}  # nested functions and expressions too


@profiled
def test_pstats_prints_file_line_and_name(cfg, capsys):
    profiler = cProfile.Profile()
    profiler.runcall(workload, cfg)
    pstats.Stats(profiler).strip_dirs().sort_stats("cumulative").print_stats()
    code = rankmap.Rankmap.insert.__code__
    assert f"rankmap.cpp:{code.co_firstlineno}(insert)" in capsys.readouterr().out


# ---- legacy hooks and the debugger ----------------------------------------------------------------


def caller(f, *args):
    f(*args)


def test_legacy_profile_and_trace_hooks_see_nothing_of_our_functions():
    seen = []

    def hook(frame, event, arg):
        seen.append((event, frame.f_code.co_name))
        return hook

    for setter, expected in [
        (sys.setprofile, [("call", "caller"), ("return", "caller")]),
        (sys.settrace, [("call", "caller"), ("line", "caller"), ("return", "caller")]),
    ]:
        seen.clear()
        setter(hook)
        try:
            caller(P.call, P.none)
            caller(list, P.gen([1]))
        finally:
            setter(None)
        assert [s for s in seen if s[1] != "<module>" and s[0] != "c_call"] == expected * 2


@pytest.mark.subprocess
def test_the_debugger_steps_over_our_functions(run_child):
    proc = run_child(
        """
        import io, pdb
        from pelmont.datastructures import dotbag

        out = io.StringIO()

        def main():
            debugger = pdb.Pdb(stdin=io.StringIO("next\\nnext\\nnext\\ncontinue\\n"), stdout=out,
                               backend="monitoring", nosigint=True, readrc=False)
            debugger.set_trace()
            n = dotbag.NestedDotbag({"a": {"b": 1}})
            v = n["a.b"]
            return v

        main()
        print(out.getvalue())
        """
    )
    # each `next` stops at the next line of main(), never "--Call--" on the line calling ours
    assert "--" not in proc.stdout
    stops = re.findall(r"> <string>\((\d+)\)(\w+)\(\)", proc.stdout)
    assert [name for _, name in stops] == ["main"] * 4
    assert [int(line) for line, _ in stops] == list(range(int(stops[0][0]), int(stops[0][0]) + 4))


# ---- code objects ----------------------------------------------------------------------------


CODES = [
    (dotbag.NestedDotbag.__getitem__, "NestedDotbag.__getitem__", "dotbag", ("self", "key")),
    (vars(rankmap.Rankmap)["fromkeys"].__func__, "Rankmap.fromkeys", "rankmap", ("cls", "keys", "value")),
    (logic.logic_str, "logic_str", "logic", ("string",)),
    (ephemra.Ephemra.__iter__, "Ephemra.__iter__", "ephemra", ("self",)),
    (P.everything, "everything", "probe", ("a", "b", "k", "args", "kw")),
]


@pytest.mark.parametrize("fn, qualname, module, params", CODES, ids=[c[1] for c in CODES])
def test_code_objects_carry_what_tools_print(fn, qualname, module, params):
    code = fn.__code__
    assert (code.co_name, code.co_qualname) == (fn.__name__, qualname)
    assert code.co_filename == f"src/pelmont/datastructures/{module}.cpp"
    assert code.co_varnames == params
    source = ROOT / ("tests" if module == "probe" else "src/pelmont/datastructures") / f"{module}.cpp"
    definition = source.read_text().splitlines()[code.co_firstlineno - 1]
    assert f'"{fn.__name__}"' in definition  # the line of its def<...>("name", ...)
    assert list(code.co_lines())[0][2] == code.co_firstlineno
    rebuilt = inspect.signature(types.FunctionType(code, {})).parameters.values()
    assert [(p.name, p.kind) for p in inspect.signature(fn).parameters.values()] == [(p.name, p.kind) for p in rebuilt]


@pytest.mark.parametrize("fn, qualname, module, params", CODES, ids=[c[1] for c in CODES])
def test_a_function_rebuilt_from_our_code_says_its_body_is_native(fn, qualname, module, params):
    rebuilt = types.FunctionType(fn.__code__, fn.__globals__)
    message = rf"^the body of {qualname}\(\) is native code; a function made from its code object cannot run it$"
    code = fn.__code__
    kwonly = code.co_varnames[code.co_argcount : code.co_argcount + code.co_kwonlyargcount]
    with pytest.raises(TypeError, match=message):
        result = rebuilt(*range(code.co_argcount), **dict.fromkeys(kwonly))
        next(result)  # a generator function's makes its generator first


def test_traceback_entries_keep_their_full_names():
    with pytest.raises(KeyError) as info:
        dotbag.NestedDotbag()["x"]
    tb = info.value.__traceback__
    while tb.tb_next:
        tb = tb.tb_next
    code = tb.tb_frame.f_code
    assert code.co_name == "pelmont.datastructures.dotbag.NestedDotbag.__getitem__"
    assert code.co_qualname == "NestedDotbag.__getitem__" and code is not dotbag.NestedDotbag.__getitem__.__code__


# ---- generator frames --------------------------------------------------------------------------


def clear_frame(m, state):
    """What gen.gi_frame.clear() does to a generator in `state`: its outcome and the generator's state after."""
    holder = []

    def items():
        yield 1
        holder[0].gi_frame.clear()  # while the generator runs

    g = m.gen(items())
    holder.append(g)
    if state in ("suspended", "running"):
        next(g)
    try:
        if state == "running":
            next(g)
        else:
            g.gi_frame.clear()
        outcome = None
    except RuntimeError as e:
        outcome = str(e)
    return outcome, inspect.getgeneratorstate(g)


@pytest.mark.parametrize("state", ["created", "suspended", "running"])
def test_clearing_a_generators_frame_as_in_python(state):
    assert clear_frame(P, state) == clear_frame(TWINS, state)


def test_a_generators_frame():
    g = P.gen([1])
    frame = g.gi_frame
    assert isinstance(frame, types.FrameType) and inspect.isframe(frame) and frame is g.gi_frame
    assert frame.f_code is g.gi_code and frame.f_globals is vars(P) and frame.f_builtins is vars(builtins)
    assert (frame.f_lineno, frame.f_back, frame.f_generator) == (g.gi_code.co_firstlineno, None, g)
    assert repr(frame).endswith(f"file 'src/pelmont/datastructures/probe.cpp', line {frame.f_lineno}, code gen>")
    frame.f_trace = print
    assert frame.f_trace is print
    list(g)
    assert g.gi_frame is None and frame.f_generator is None
    frame.clear()
