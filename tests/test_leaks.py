"""Reference-leak checks by repetition, run under the debug interpreter.

Each operation runs many times in a loop and the growth of
``sys.gettotalrefcount()`` is compared with that of the same operation written
in Python (``benchmarks/pure``), which shows what the interpreter's and the
standard library's own caches keep.  A leak in our code grows with every
call and stands out against that.
"""

import copy
import gc
import logging
import os
import pathlib
import pickle
import sys

import pytest

pytestmark = [
    pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs the debug interpreter"),
    pytest.mark.heavy,
]

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "benchmarks"))

WARMUPS = 6
ROUNDS = 4
CALLS = 40


def warm(fn):
    for _ in range(WARMUPS * CALLS):  # the caches fill, slowly for some
        fn()


def drift(fn):
    deltas = []
    for _ in range(ROUNDS):
        gc.collect()
        before = sys.gettotalrefcount()
        for _ in range(CALLS):
            fn()
        gc.collect()
        deltas.append(sys.gettotalrefcount() - before)
    return deltas


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("leaks")
    ini = root / "a.ini"
    ini.write_text("[DEFAULT]\nTimeout = 30\nurl = $UNSET_FOR_LEAKS/x\n[Server]\nName = alpha\nref = %(name)s\n[a.b]\nk = 1\n")
    yml = root / "a.yaml"
    yml.write_text("a: {b: 1, c: [1, 2]}\nhome: $HOME/x\n")
    bad = root / "bad.yaml"
    bad.write_text("")
    return str(ini), str(yml), str(bad)


def copies(obj):
    copy.copy(obj)
    copy.deepcopy(obj)
    pickle.loads(pickle.dumps(obj))
    pickle.loads(pickle.dumps(obj, 0))


def configuration_cases(files):
    from pelmont.datastructures import configuration
    from pure import configuration as pure

    ini, yml, bad = files

    def case(cls):
        def failing_yaml():
            try:
                cls().load_yamls(yml, bad)
            except TypeError:
                pass

        def failing_ini():
            try:
                cls(Server=5).load_cfgs(ini)  # a section merged into a value
            except AttributeError:
                pass

        return {
            "load_cfgs": lambda: cls().load_cfgs(ini),
            "load_cfgs failing": failing_ini,
            "load_yamls": lambda: cls().load_yamls(yml),
            "load_yamls failing": failing_yaml,
            "expand": lambda: cls._expand_cfg_value("$HOME $UNSET_FOR_LEAKS ${X Y}", section="s", key="k"),
            "copy": lambda: cls({"a": {"b": {"c": "1"}}, "d": [1]}).copy(),
            "copies and pickles": lambda: copies(cls({"a": {"b": {"c": "1"}}, "d": [1]})),
            "entry points": lambda: cls().load_entrypoint("pelmont.leaks.none"),
        }

    return case(configuration.Configuration), case(pure.Configuration)


def dotbag_cases():
    from pelmont.datastructures import dotbag
    from pure import dotbag as pure

    def case(mod):
        N = mod.NestedDotbag

        def errors():
            for op in (lambda: N(a=5).__setitem__("a.b", 1), lambda: N().update([("a", 1, 2)]),
                       lambda: N()["x.y"], lambda: N().update(1, 2)):
                try:
                    op()
                except (KeyError, TypeError):
                    pass

        def paths():
            n = N({"a": {"b": 1}}, c=2)
            n["a.x.y"] = 3
            assert n["a.x.y"] == 3 and "a.b" in n
            del n["a.b"]
            n.get("q.r")
            n.pop("a.x")
            repr(n)

        return {
            "paths": paths, "errors": errors, "dotbag": lambda: repr(mod.Dotbag(a=1, b=mod.Dotbag())),
            "copies and pickles": lambda: copies(N({"a": {"b": 1}}, c=mod.Dotbag(d=[2]))),
        }

    return case(dotbag), case(pure)


@pytest.fixture(autouse=True)
def quiet():
    logger = logging.getLogger("pelmont.datastructures.configuration")
    pure_logger = logging.getLogger("pure.configuration")
    saved = (logger.disabled, pure_logger.disabled)
    logger.disabled = pure_logger.disabled = True
    os.environ.pop("UNSET_FOR_LEAKS", None)
    yield
    logger.disabled, pure_logger.disabled = saved


@pytest.mark.parametrize("group", ["configuration", "dotbag"])
def test_no_more_drift_than_python(group, files):
    ours, pure = configuration_cases(files) if group == "configuration" else dotbag_cases()
    for name in ours:
        warm(pure[name])
        warm(ours[name])
        our_drift, pure_drift = drift(ours[name]), drift(pure[name])
        assert min(our_drift) <= max(max(pure_drift), 0) + 2, (name, our_drift, pure_drift)
