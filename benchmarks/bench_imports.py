"""Importing each module in a fresh process, its dependencies already loaded.

Each figure is the median, over fresh interpreters, of the time the import
statement alone takes, measured inside the process: our extension module,
the same module written in Python loaded from its byte-compiled file (kept
in a temporary cache, compiled before the runs), and as the floor one of the
interpreter's own small extension modules (the cost of loading any shared
library here).
"""

import os
import subprocess
import sys
import tempfile

MODULES = {
    "dotbag": "import itertools, collections.abc",
    "configuration": "import os, re, yaml, logging, configparser, itertools, collections.abc, importlib.metadata, "
                     "pelmont.utils.strings, pelmont.utils.import_utils, pelmont.datastructures.dotbag, pure.dotbag",
    "logic": "import re, logging, pelmont.utils.strings",
    "ephemra": "import weakref, collections",
    "rankmap": "import collections.abc",
    "ramulet": "pass",
    "factory": "pass",
    "hoverly": "pass",
}
FLOOR = "resource"  # a small extension module of the interpreter's own, not built in
RUNS = 15

TIMED = """
import time
{deps}
import pelmont.datastructures, pure
t = time.perf_counter_ns()
import {module}
print(time.perf_counter_ns() - t)
"""


def _median_import(module, deps, env):
    times = []
    for _ in range(RUNS):
        out = subprocess.run([sys.executable, "-c", TIMED.format(deps=deps, module=module)],
                             capture_output=True, text=True, env=env, check=True)
        times.append(int(out.stdout))
    times.sort()
    return times[len(times) // 2] / 1e9


def rows():
    env = dict(os.environ)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    with tempfile.TemporaryDirectory() as cache:
        env["PYTHONPYCACHEPREFIX"] = cache  # the Python twins load from their .pyc
        here = os.path.dirname(os.path.abspath(__file__))
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [here, env.get("PYTHONPATH")]))
        subprocess.run([sys.executable, "-m", "compileall", "-q", os.path.join(here, "pure")], env=env, check=True)
        try:
            floor = _median_import(FLOOR, "pass", env)
        except subprocess.CalledProcessError:
            floor = None
        for name, deps in MODULES.items():
            ours = _median_import(f"pelmont.datastructures.{name}", deps, env)
            pure = _median_import(f"pure.{name}", deps, env)
            yield f"import {name}", ours, pure, floor
