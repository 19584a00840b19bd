"""Every public operation of every class, with the n-th allocation failing.

For each operation and each n up to a few hundred, the debug interpreter's
test hooks make the n-th memory allocation after the start of the operation
fail (allocation_sweep.py).  The operation must then complete, or raise
MemoryError (or the error it raises anyway, or one whose context is a
MemoryError: Python code may turn a failure into an error of its own), and
never crash the process.  The sweep runs in a child process; when it dies,
the test notes the operation and n and starts a new child after them.
"""

import os
import pathlib
import signal
import subprocess
import sys
import warnings

import pytest

from crashes import in_our_code

SWEEP = pathlib.Path(__file__).resolve().parent / "allocation_sweep.py"
CRASHES_PER_OP = 2  # then the sweep goes on with the next operation


def describe(status):
    try:
        return f"killed by {signal.Signals(-status).name}" if status < 0 else f"exit status {status}"
    except ValueError:
        return f"status {status}"


@pytest.mark.subprocess
@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs the debug interpreter's allocation hooks")
def test_every_operation_survives_a_failed_allocation(tmp_path):
    pytest.importorskip("_testcapi")
    sys.path.insert(0, str(SWEEP.parent))
    try:
        from allocation_sweep import operations
    finally:
        sys.path.remove(str(SWEEP.parent))
    labels = [label for label, _, _ in operations()]
    progress, failures = tmp_path / "progress", tmp_path / "failures"
    crashes, theirs = [], []
    start, start_n, per_op = 0, 1, {}
    while start < len(labels):
        proc = subprocess.run([sys.executable, str(SWEEP), str(start), str(start_n), str(progress), str(failures)],
                              capture_output=True, text=True, timeout=600, env=dict(os.environ, PYTHONFAULTHANDLER="1"))
        lines = progress.read_text().splitlines() if progress.exists() else []
        if proc.returncode == 0 and lines and lines[-1] == "done":
            break
        i, n = (int(x) for x in lines[-1].split()) if lines else (start, start_n)
        why = next((x for mark in ("terminate called", "Assertion", "Fatal Python error")
                    for x in proc.stderr.splitlines() if mark in x), describe(proc.returncode))
        (crashes if in_our_code(proc.stderr) else theirs).append(f"{labels[i]} (allocation {n}): {why.strip()}")
        per_op[i] = per_op.get(i, 0) + 1
        start, start_n = (i + 1, 1) if per_op[i] >= CRASHES_PER_OP else (i, n + 1)
    if theirs:
        warnings.warn("the interpreter itself crashed, nothing of ours innermost on the C stack:\n" + "\n".join(theirs))
    wrong = failures.read_text().splitlines() if failures.exists() else []
    assert crashes + wrong == [], "\n".join(["crashed:"] + crashes + ["raised something else:"] + wrong)


@pytest.mark.subprocess
@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs the debug interpreter's allocation hooks")
def test_a_failed_allocation_in_the_first_construction(run_child):
    # The first Dotbag of the process, its second allocation failing: the
    # paths that run only once meet the failure.
    pytest.importorskip("_testcapi")
    run_child(
        """
        import _testcapi
        from pelmont.datastructures.dotbag import Dotbag
        _testcapi.set_nomemory(2, 3)
        try:
            Dotbag(a=1, b=[1, 2])
        except MemoryError:
            pass
        finally:
            _testcapi.remove_mem_hooks()
        """
    )
