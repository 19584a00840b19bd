"""Benchmarks: each hot operation against its pure-Python equivalent and its builtin floor.

Every ``bench_*.py`` beside this file defines ``cases()``, returning a list of
``Case`` objects.  A case names one operation and gives the statement for
our extension module, for the same class written in Python (``pure/``), and
optionally for the builtin floor; all statements share one namespace.  The
three are timed interleaved, repeat after repeat, in one run, and the best
time of each is kept.  Ratios: ``pure/ours`` (how much faster we are than
the Python equivalent) and ``ours/floor`` (how far we are from the builtin).

    ./dev bench                 all benchmark files
    ./dev bench dotbag          only bench_dotbag.py
"""

from __future__ import annotations

import dataclasses
import importlib
import pathlib
import sys
import timeit

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


@dataclasses.dataclass
class Case:
    name: str
    ours: str
    pure: str | None
    floor: str | None = None
    ns: dict = dataclasses.field(default_factory=dict)
    setup: str = "pass"
    ours_is_work: bool = True  # False where the work is the interpreter's own (reported, no target)
    repeats: int = 7  # 1: a single run of each, for operations that take seconds


def _calibrate(stmt, ns, setup):
    timer = timeit.Timer(stmt, setup=setup, globals=ns)
    number, _ = timer.autorange()
    return max(number, 1)


def run_case(case: Case):
    variants = [("ours", case.ours), ("pure", case.pure), ("floor", case.floor)]
    variants = [(k, s) for k, s in variants if s]
    if case.repeats == 1:
        numbers = {k: 1 for k, _ in variants}
    else:
        numbers = {k: _calibrate(s, case.ns, case.setup) for k, s in variants}
    best = {k: float("inf") for k, _ in variants}
    for _ in range(case.repeats):
        for k, s in variants:
            timer = timeit.Timer(s, setup=case.setup, globals=case.ns)
            best[k] = min(best[k], timer.timeit(number=numbers[k]) / numbers[k])
    return best


def fmt_ns(seconds):
    if seconds is None:
        return ""
    ns = seconds * 1e9
    return f"{ns:,.0f}" if ns >= 100 else f"{ns:.1f}"


def main(argv):
    only = set(argv)
    files = sorted(HERE.glob("bench_*.py"))
    print("| module | operation | ours (ns) | pure Python (ns) | floor (ns) | pure/ours | ours/floor |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for path in files:
        short = path.stem.removeprefix("bench_")
        if only and short not in only:
            continue
        module = importlib.import_module(path.stem)
        if hasattr(module, "rows"):  # measured by the file itself (each in fresh processes)
            for name, ours, pure, floor in module.rows():
                speedup = f"{pure / ours:.2f}x" if pure else ""
                dist = f"{ours / floor:.2f}x" if floor else ""
                print(f"| {short} | {name} | {fmt_ns(ours)} | {fmt_ns(pure)} | {fmt_ns(floor)} | {speedup} | {dist} |",
                      flush=True)
            continue
        for case in module.cases():
            best = run_case(case)
            ours, pure, floor = best.get("ours"), best.get("pure"), best.get("floor")
            speedup = f"{pure / ours:.2f}x" if pure else ""
            if not case.ours_is_work and speedup:
                speedup += " (interpreter's)"
            dist = f"{ours / floor:.2f}x" if floor else ""
            print(f"| {short} | {case.name} | {fmt_ns(ours)} | {fmt_ns(pure)} | {fmt_ns(floor)} | {speedup} | {dist} |",
                  flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
