"""Runs the fuzzer for a while and reports what it found and what it covered.

    run.py [--seconds S] [--machines dotbag,logic,...] [--subject ours|twin]
           [--nomemory auto|on|off] [--spy-builtins] [--seed N]
    run.py --replay FILE          replay a journal written for a crash

The runner starts one process that imports everything and then forks runs,
each running batches of hypothesis examples of every machine in turn for a
few seconds.  A run writes each step to a journal before running it: when a
run dies (a signal, an AddressSanitizer report, a fatal error), the runner
takes the last sequence from the journal, replays smaller and smaller parts
of it in fresh processes while they still die, and prints the smallest as
code.  A difference between the two sides is shrunk by hypothesis, then by
the same replays, and printed with its steps.

Exit status: 0 when nothing was found, 1 otherwise.
"""

from __future__ import annotations

import argparse
import ast
import collections
import gc
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
for p in (str(ROOT / "tests"), str(ROOT / "benchmarks")):
    if p not in sys.path:
        sys.path.insert(0, p)

from crashes import in_our_code  # noqa: E402

FINDINGS = ROOT / "build" / "fuzz"


def child_env():
    env = dict(os.environ)
    env["PYTHONHASHSEED"] = "0"
    env["PYTHONFAULTHANDLER"] = "1"
    # Children start often: their imports' bytecode is kept outside the tree.
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    env["PYTHONPYCACHEPREFIX"] = str(FINDINGS / "pycache")
    return env


# ---- the child: batches of examples ----------------------------------------------------------------


def zygote(args):
    """Import and warm everything once, then fork a process per run of batches
    (a crash takes only the fork), until the time is up.  Each fork writes its
    journal, statistics and stderr under args.work; forks.jsonl lists how
    each ended."""
    import faulthandler

    faulthandler.enable()
    from hypothesis.internal.conjecture import engine

    from fuzz import hostile, world
    from fuzz.machines import MACHINES

    engine.MAX_SHRINKING_SECONDS = args.shrink_seconds
    hostile.setup_process()
    hostile.Config.subject = args.subject
    hostile.Config.spy_builtins = args.spy_builtins
    world.STRICT_MESSAGES = args.strict_messages
    hostile.Config.without = frozenset(filter(None, args.without.split(",")))
    names = args.machines.split(",")
    for name in names:
        MACHINES[name]().teardown()  # the modules imported, the files written
    hostile.COVER.clear()
    # What exists now lives for the whole process: collections need not walk it again.
    gc.collect()
    gc.freeze()
    work = pathlib.Path(args.work)
    deadline = time.monotonic() + args.seconds
    debug = hasattr(sys, "gettotalrefcount")
    k = 0
    while k == 0 or time.monotonic() < deadline - 0.5:
        nomemory = args.nomemory == "on" or (args.nomemory == "auto" and debug and k % 2 == 1)
        seed = args.seed + k * 100000
        budget = max(1.0, min(args.fork_seconds, deadline - time.monotonic()))
        started = time.monotonic()
        pid = os.fork()
        if pid == 0:
            err = os.open(work / f"stderr{k}", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.dup2(err, 2)
            code = 1
            try:
                hostile.Config.nomemory = nomemory
                hostile.Config.journal_fd = os.open(work / f"journal{k}", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                run_batches(args, names[k % len(names):] + names[: k % len(names)], seed, budget,
                            work / f"stats{k}.json")
                code = 0
            except BaseException:
                traceback.print_exc()
            finally:
                sys.stderr.flush()
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        code = -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
        with open(work / "forks.jsonl", "a") as f:
            f.write(json.dumps({"k": k, "status": code, "nomemory": nomemory, "seed": seed,
                                "seconds": time.monotonic() - started}) + "\n")
        k += 1
    return 0


def run_batches(args, names, seed, budget, stats):
    """Batches of examples of each machine in turn, for `budget` seconds (or
    until a method let go of taints the process)."""
    from hypothesis import HealthCheck, Phase, settings
    from hypothesis.errors import Flaky, Unsatisfiable
    from hypothesis.reporting import with_reporter
    from hypothesis.stateful import run_state_machine_as_test

    from fuzz import hostile
    from fuzz.machines import MACHINES

    if not args.auto_gc:
        gc.disable()  # (collections run where the machines ask for them: the same on both sides)
    deadline = time.monotonic() + budget
    findings = []
    started = time.monotonic()
    batch = 0
    while True:
        for name in names:
            machine = MACHINES[name]
            machine._hypothesis_internal_use_seed = seed + batch
            batch += 1
            lines = []
            conf = settings(max_examples=args.examples, stateful_step_count=args.steps, deadline=None,
                            database=None, derandomize=False, print_blob=True,
                            phases=[Phase.generate, Phase.shrink], suppress_health_check=list(HealthCheck),
                            report_multiple_bugs=False)
            try:
                with with_reporter(lines.append):
                    run_state_machine_as_test(machine, settings=conf)
            except Unsatisfiable:
                pass  # (every example rejected: the process is tainted, see below)
            except (AssertionError, Flaky, Exception) as e:  # noqa: BLE001 - every failure is reported
                text = describe(e)
                if not ("Flaky" in text and not hostile.FAILURES):
                    # (else: hypothesis found its own replay of an example drew
                    # differently, with no step failing on either side: the
                    # examples rejected after a method was let go of, or a rule
                    # whose choices depend on what earlier examples left in the
                    # process; not a finding)
                    finding = {"machine": name, "seed": seed + batch - 1, "error": text[:12000],
                               "steps": "\n".join(str(x) for x in lines)[-12000:]}
                    if hostile.FAILURES:
                        # The sequence hypothesis ran last: the shrunk one, or when
                        # it could not replay the failure (it depends on what
                        # earlier sequences left in the caches), the one that
                        # failed, which the runner replays in fresh processes.
                        finding.update(hostile.FAILURES[-1])
                        finding["flaky"] = "Flaky" in text
                    findings.append(finding)
                hostile.FAILURES.clear()
            cover = collections.Counter(hostile.COVER)
            steps = sum(v for k, v in cover.items() if k[1] == "rule")
            with open(stats, "w") as f:
                json.dump({"cover": [[list(k), v] for k, v in cover.items()], "steps": steps,
                           "seconds": time.monotonic() - started, "findings": findings}, f)
            if time.monotonic() > deadline or hostile.Config.tainted:
                return


def describe(e):
    """The failure's message; for a group (a failure that did not replay the
    same), the messages of its members."""
    out = f"{type(e).__name__}: {e}"
    for sub in getattr(e, "exceptions", ()):
        out += "\n  | " + describe(sub).replace("\n", "\n  | ")
    return out


# ---- replaying a journal -----------------------------------------------------------------------


def parse_journal(path):
    """The last sequence in a journal: (machine name, [(rule, kwargs), ...])."""
    machine, steps = None, []
    for line in pathlib.Path(path).read_text(errors="replace").splitlines():
        try:
            name, kw = ast.literal_eval(line)
        except (ValueError, SyntaxError):
            continue  # a line cut short by the crash
        if name == "start" and isinstance(kw, str):
            machine, steps = kw, []
        else:
            steps.append((name, kw))
    return machine, steps


def replay(args):
    import faulthandler

    faulthandler.enable()
    from fuzz import hostile
    from fuzz.machines import MACHINES

    case = ast.literal_eval(pathlib.Path(args.replay).read_text())
    hostile.setup_process()
    hostile.Config.subject = case.get("subject", "ours")
    hostile.Config.nomemory = case.get("nomemory", False)
    hostile.Config.spy_builtins = case.get("spy_builtins", False)
    from fuzz import world

    world.STRICT_MESSAGES = case.get("strict_messages", False)
    hostile.Config.without = frozenset(case.get("without", ()))
    if not case.get("auto_gc"):
        gc.disable()
    cls = next(c for c in MACHINES.values() if c.__name__ == case["machine"] or name_of(c) == case["machine"])
    m = cls()
    try:
        for name, kw in case["steps"]:
            getattr(m, name)(**kw)
    except Exception as e:  # noqa: BLE001 - reported to the runner
        print(f"FAILED: {hostile.failure_key(e)}")
        print(f"{type(e).__name__}: {e}")
        return 3
    finally:
        m.teardown()
    print("replay finished without a failure")
    return 0


def name_of(cls):
    from fuzz.machines import MACHINES

    return next(k for k, v in MACHINES.items() if v is cls)


def crashed(proc):
    err = proc.stderr or ""
    return proc.returncode < 0 or "Fatal Python error" in err or "AddressSanitizer" in err or \
        "runtime error:" in err or proc.returncode == 134


def run_replay(case, timeout=120):
    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
        f.write(repr(case))
    try:
        return subprocess.run([sys.executable, __file__, "--replay", f.name], capture_output=True, text=True,
                              env=child_env(), timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    finally:
        os.unlink(f.name)


def fails_alike(case, proc):
    """Whether a replay failed as the sequence it was cut from: the same crash, or the same difference."""
    if proc is None:
        return False
    if case.get("what"):
        return proc.returncode == 3 and f"FAILED: {case['what']}" in proc.stdout
    return crashed(proc)


TRIAGE_END = [float("inf")]


def shrink(case, budget):
    """Delta debugging over the steps, keeping the start step: the smallest
    sequence found within `budget` seconds that still fails a fresh child
    the same way."""
    end = min(time.monotonic() + budget, TRIAGE_END[0])
    steps = list(case["steps"])
    head = [s for s in steps[:1] if s[0] == "start"]
    body = steps[len(head):]
    n = 2
    tries = 0

    # First the failing step alone, then the last few: a crash often needs little before it.
    for k in (1, 2, 4, 8):
        if k < len(body) and time.monotonic() < end:
            tries += 1
            if fails_alike(case, run_replay(dict(case, steps=head + body[-k:]))):
                body = body[-k:]
                break
    while len(body) >= 2 and time.monotonic() < end:
        chunk = max(1, len(body) // n)
        reduced = False
        for i in range(0, len(body), chunk):
            if time.monotonic() >= end:
                break
            candidate = body[:i] + body[i + chunk:]
            tries += 1
            proc = run_replay(dict(case, steps=head + candidate))
            if fails_alike(case, proc):
                body = candidate
                n = max(n - 1, 2)
                reduced = True
                break
        if not reduced:
            if chunk == 1:
                break
            n = min(n * 2, len(body))
    return dict(case, steps=head + body), tries


CRASH_MARKS = ("terminate called", "Fatal Python error", "AddressSanitizer", "runtime error:", "Segmentation fault",
               "Assertion", "Aborted")


def crash_text(stderr):
    """The part of a dead child's stderr that tells what happened: from the
    first line that announces the crash, and the Python stack down to the
    fuzzer's step (no C frames, no frames of hypothesis or the runner)."""
    lines = [x for x in stderr.splitlines() if not x.lstrip().startswith("Binary file")
             and "/hypothesis/" not in x and "fuzz/run.py" not in x]
    start = next((i for i, x in enumerate(lines) if any(m in x for m in CRASH_MARKS)), max(0, len(lines) - 30))
    out = []
    for x in lines[max(0, start - 2):]:
        if x.startswith(("Current thread's C stack", "Extension modules")) or len(out) > 40:
            break
        out.append(x)
    return "\n".join(out)


def crash_signature(stderr):
    """What tells one crash from another: the line that announces it."""
    text = crash_text(stderr).splitlines()
    first = next((x for x in text if any(m in x for m in CRASH_MARKS)), text[0] if text else "")
    return first.strip()[:200]


def as_code(case):
    lines = ["import sys; sys.path[:0] = ['tests', 'benchmarks']  # (from the checkout)",
             f"from fuzz.machines import {case['machine']}", f"m = {case['machine']}()"]
    for name, kw in case["steps"]:
        args = ", ".join(f"{k}={v!r}" for k, v in kw.items())
        lines.append(f"m.{name}({args})")
    lines.append("m.teardown()")
    return "\n".join(lines)


# ---- the parent: a process that forks runs until the time is up, then the report ------------------


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--machines", default="dotbag,logic,ephemra,rankmap,misc")
    ap.add_argument("--subject", default="ours", choices=["ours", "twin"])
    ap.add_argument("--nomemory", default="auto", choices=["auto", "on", "off"])
    ap.add_argument("--spy-builtins", action="store_true")
    ap.add_argument("--auto-gc", action="store_true",
                    help="leave automatic collections on (their timing then differs between the sides)")
    ap.add_argument("--without", default="",
                    help="left out, comma-separated: proxy, meddle (helpers), recursion (the limit lowered)")
    ap.add_argument("--strict-messages", action="store_true",
                    help="compare the messages of the argument binding too")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--steps", type=int, default=40, help="steps per example")
    ap.add_argument("--examples", type=int, default=8, help="examples per batch")
    ap.add_argument("--fork-seconds", type=float, default=20, help="the longest a forked run goes on")
    ap.add_argument("--shrink-seconds", type=float, default=10, help="time hypothesis may shrink a failure")
    ap.add_argument("--triage-seconds", type=float, default=60, help="time to shrink each crash or difference")
    ap.add_argument("--triage-total", type=float, default=300, help="time to shrink them all; the rest are shown as found")
    ap.add_argument("--label", default="")
    ap.add_argument("--zygote", action="store_true")
    ap.add_argument("--work")
    ap.add_argument("--replay")
    args = ap.parse_args()
    if args.replay:
        return replay(args)
    if args.zygote:
        return zygote(args)

    debug = hasattr(sys, "gettotalrefcount")
    seed = args.seed if args.seed is not None else int.from_bytes(os.urandom(3), "little")
    label = args.label or ("debug" if debug else "release")
    print(f"fuzz: {label} build, {args.seconds:g} s, machines {args.machines}, subject {args.subject}, seed {seed}",
          flush=True)
    FINDINGS.mkdir(parents=True, exist_ok=True)
    work = pathlib.Path(tempfile.mkdtemp(prefix="pmfuzz-run"))
    start = time.monotonic()
    cmd = [sys.executable, __file__, "--zygote", "--work", str(work), "--seconds", str(args.seconds),
           "--seed", str(seed), "--machines", args.machines, "--subject", args.subject, "--nomemory", args.nomemory,
           "--steps", str(args.steps), "--examples", str(args.examples), "--fork-seconds", str(args.fork_seconds),
           "--shrink-seconds", str(args.shrink_seconds), "--without", args.without] + \
        (["--spy-builtins"] if args.spy_builtins else []) + (["--strict-messages"] if args.strict_messages else []) + \
        (["--auto-gc"] if args.auto_gc else [])
    proc = subprocess.run(cmd, capture_output=True, text=True, env=child_env())
    if proc.returncode != 0:
        print(f"fuzz: the runner's own process failed ({proc.returncode}):\n{proc.stderr[-5000:]}")
        return 1
    cover = collections.Counter()
    steps = 0
    run_seconds = 0.0
    findings = []
    crashes = []
    forks = [json.loads(x) for x in (work / "forks.jsonl").read_text().splitlines()]
    for fork in forks:
        k, nomemory = fork["k"], fork["nomemory"]
        run_seconds += fork["seconds"]
        stats = work / f"stats{k}.json"
        if stats.exists():
            data = json.loads(stats.read_text())
            for key, v in data["cover"]:
                cover[tuple(key)] += v
            steps += data["steps"]
            for f in data["findings"]:
                f["nomemory"] = nomemory
                findings.append(f)
        err = (work / f"stderr{k}").read_text(errors="replace") if (work / f"stderr{k}").exists() else ""
        dead = subprocess.CompletedProcess([], fork["status"], "", err)
        if fork["status"] != 0 or crashed(dead):
            machine, jsteps = parse_journal(work / f"journal{k}")
            case = {"machine": machine, "steps": jsteps, "subject": args.subject, "nomemory": nomemory,
                    "spy_builtins": args.spy_builtins,
                    "strict_messages": args.strict_messages, "without": sorted(filter(None, args.without.split(","))),
                    "auto_gc": args.auto_gc}
            crashes.append((dead, case, fork["seed"], nomemory))
            print(f"fuzz: a run (seed {fork['seed']}) died with status {fork['status']} in {machine} "
                  f"after {len(jsteps)} steps", flush=True)
    elapsed = time.monotonic() - start
    child_seconds = run_seconds
    k = len(forks)
    nomemory_children = sum(1 for f in forks if f["nomemory"])

    # ---- crash triage ----
    TRIAGE_END[0] = time.monotonic() + args.triage_total
    reports = []
    signatures = {}
    interpreter = collections.Counter()
    for proc, case, cseed, nomemory in crashes:
        sig = crash_signature(proc.stderr or "")
        if nomemory and not in_our_code(proc.stderr or ""):
            interpreter[sig] += 1
            continue
        if sig in signatures:
            signatures[sig] += 1
            continue
        signatures[sig] = 1
        tail = crash_text(proc.stderr or "")
        small, tries = shrink(case, args.triage_seconds) if case["machine"] else (case, 0)
        again = run_replay(small) if case["machine"] else None
        name = f"crash-{label}-{case['machine']}-{cseed}.py"
        (FINDINGS / name).write_text(repr(small))
        reports.append(
            f"CRASH ({label} build, run seed {cseed}, {'allocation failures injected, ' if nomemory else ''}"
            f"status {proc.returncode}); {len(case['steps'])} steps, {len(small['steps'])} after {tries} "
            f"replays; the smallest {'still crashes' if again is not None and crashed(again) else 'did not crash again'}:\n"
            f"{as_code(small)}\n"
            f"replay: ./dev run {label} tests/fuzz/run.py --replay build/fuzz/{name}\n"
            f"end of the child's stderr:\n{tail}\n")

    # ---- report ----
    print(report_coverage(cover, steps, elapsed, child_seconds, k, nomemory_children))
    seen = set()
    for f in findings:
        first = f["error"].splitlines()[0] if f["error"] else ""
        key = (f["machine"], f.get("what") or first.split("(step")[0])
        if key in seen:
            continue
        seen.add(key)
        head = (f"DIFFERENCE in {f['machine']} ({label} build, seed {f['seed']}"
                f"{', allocation failures injected' if f['nomemory'] else ''}):\n{f['error']}\n")
        if f.get("trace"):
            case = {"machine": f["machine"], "steps": f["trace"], "subject": args.subject, "nomemory": f["nomemory"],
                    "spy_builtins": args.spy_builtins, "strict_messages": args.strict_messages,
                    "without": sorted(filter(None, args.without.split(","))), "auto_gc": args.auto_gc,
                    "what": f["what"]}
            first_try = run_replay(case)
            if fails_alike(case, first_try):
                small, tries = shrink(case, args.triage_seconds)
                name = f"difference-{label}-{f['machine']}-{f['seed']}.py"
                (FINDINGS / name).write_text(repr(small))
                how = ("hypothesis could not replay it; as it first failed" if f.get("flaky")
                       else "as hypothesis left it")
                head += (f"{how} ({len(case['steps'])} steps), "
                         f"shrunk by {tries} replays in fresh processes to:\n{as_code(small)}\n"
                         f"{f['what']}\nreplay: ./dev run {label} tests/fuzz/run.py --replay build/fuzz/{name}\n")
            else:
                head += ("its sequence does not fail the same way in a fresh process (it depends on what "
                         f"earlier sequences left behind):\n{as_code(case)}\n")
        else:
            head += f["steps"] + "\n"
        reports.append(head)
    for r in reports:
        print("=" * 100)
        print(r)
    for sig, n in interpreter.items():
        print(f"fuzz: not counted, {n} crash(es) of the interpreter itself under failing allocations, nothing of ours "
              f"innermost on the C stack: {sig}")
    print(f"fuzz: {sum(signatures.values())} crash(es) of {len(signatures)} kind(s), "
          f"{len(seen)} distinct difference(s)")
    # The runs' journals and stderr: kept where a run died (the not counted
    # crashes included, whose stderr tells their kind), else let go.
    if crashes:
        print(f"fuzz: the runs' journals and stderr are in {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if reports else 0


def report_coverage(cover, steps, elapsed, child_seconds, children, nomemory_children):
    from fuzz.machines import MACHINES

    out = []
    rate = steps / child_seconds if child_seconds else 0
    out.append(f"fuzz: {steps} steps in {elapsed:.0f} s ({children} forked runs, {nomemory_children} with allocation "
               f"failures injected): {rate:.0f} steps/s")
    for name, cls in MACHINES.items():
        m = cls.__name__
        ops = {k[2]: v for k, v in cover.items() if k[0] == m and k[1] == "op"}
        if not ops:
            continue
        base_ops = collections.Counter()
        for op, v in ops.items():
            base_ops[op.split("+")[0].split(":")[0]] += v
        missing = [op for op in cls.ops if op not in base_ops]
        hostile = {k[2]: v for k, v in cover.items() if k[0] == m and k[1] == "hostile"}
        actions = {k[2]: v for k, v in cover.items() if k[0] == m and k[1] == "action"}
        rules = sum(v for k, v in cover.items() if k[0] == m and k[1] == "rule")
        out.append(f"  {m}: {rules} steps; {len([o for o in cls.ops if o in base_ops])}/{len(cls.ops)} operations"
                   + (f" (never: {', '.join(missing)})" if missing else ""))
        out.append("    hostile: " + ", ".join(f"{k} {v}" for k, v in sorted(hostile.items())))
        out.append("    callback actions fired: " + ", ".join(f"{k} {v}" for k, v in sorted(actions.items())))
    return "\n".join(out)


if __name__ == "__main__":
    sys.exit(main())
