"""Shared fixtures, and the reference-leak check run under the debug interpreter.

``--refleaks`` runs every test several times and compares
``sys.gettotalrefcount()`` between runs, as the interpreter's own leak hunt
does.  Some drift is not ours: pytest's fixtures and the interpreter's own
caches keep a reference or two for data that is new on every run (unique
temporary paths, log records, fresh strings), which a pure-Python test shows
as well.  A test therefore leaks when, after the warm-up runs, every measured
run leaves more than NOISE references behind; a leak in a frame function
repeats on every call it makes and clears that bar.
"""

import gc
import os
import subprocess
import sys
import textwrap

import pytest

WARMUPS = 3
RUNS = 3
NOISE = 3


def pytest_addoption(parser):
    parser.addoption("--refleaks", action="store_true", help="fail tests that leak references")


def pytest_configure(config):
    config.addinivalue_line("markers", "subprocess: the test runs a child interpreter (checked once only)")
    config.addinivalue_line(
        "markers",
        "interpreter_caches: the interpreter itself keeps growing caches here (pickling or importing "
        "through a dotted module name, loading files from new temporary paths, importing new modules show a "
        "drift even for pure-Python code); checked once only, see test_leaks.py for their operations",
    )
    config.addinivalue_line("markers", "heavy: too slow to repeat under --refleaks; checked once only")
    if config.getoption("--refleaks") and not hasattr(sys, "gettotalrefcount"):
        raise pytest.UsageError("--refleaks needs a debug interpreter (sys.gettotalrefcount)")


def _total():
    gc.collect()
    return sys.gettotalrefcount()


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    if (
        not item.config.getoption("--refleaks")
        or item.get_closest_marker("subprocess")
        or item.get_closest_marker("interpreter_caches")
        or item.get_closest_marker("heavy")
    ):
        return None
    from _pytest.runner import runtestprotocol

    item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)

    def once():
        """Refcount change of one full run of the item; None when it did not pass."""
        item._report_sections.clear()
        before = _total()
        reports = runtestprotocol(item, nextitem=nextitem, log=False)
        if any(r.failed or r.skipped for r in reports):
            return None
        del reports
        return _total() - before

    deltas = []
    leaked = False
    for i in range(WARMUPS + RUNS):
        delta = once()
        if delta is None:
            break
        if i >= WARMUPS:
            deltas.append(delta)
    else:
        leaked = all(d > NOISE for d in deltas)
    item._report_sections.clear()
    reports = runtestprotocol(item, nextitem=nextitem, log=False)
    if leaked:
        for r in reports:
            if r.when == "call" and r.passed:
                r.outcome = "failed"
                r.longrepr = f"reference leak: successive runs left {deltas} references behind"
    for r in reports:
        item.ihook.pytest_runtest_logreport(report=r)
    item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    return True


@pytest.fixture
def run_child():
    """Run Python code in a fresh interpreter with the same environment; return the completed process."""

    def run(code, env=None, check=True):
        full_env = dict(os.environ)
        full_env.update(env or {})
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            env=full_env,
            timeout=120,
        )
        if check and proc.returncode != 0:
            raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
        return proc

    return run


def tb_names(exc):
    """The code names of an exception's traceback entries, innermost last."""
    names = []
    tb = exc.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


try:
    from hypothesis import settings

    settings.register_profile("ci", deadline=None, derandomize=True)
    settings.register_profile("dev", deadline=None)
    settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "dev"))
except ImportError:  # pragma: no cover - hypothesis is part of the toolchain
    pass
