"""The base state machine: runs each step on both worlds and compares, and the
hostile actions every class family shares.

Every rule argument is plain data (ints, strs, tuples of them), resolved in
each world into that world's objects, so a journal of (rule, arguments)
replays a sequence exactly (see run.py).  A family machine supplies its
classes, how to make instances, its operations and its container mutations.
"""

from __future__ import annotations

import builtins
import collections
import collections.abc
import functools
import gc
import os
import pprint
import sys
import types
import weakref
import zlib

from hypothesis import reject
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, rule

from . import world
from .world import Collide, Key, Loud, Meddler, Proxy, Snapshot, World, class_dict, log, norm, norm_exc

try:
    import _testcapi
except ImportError:  # release builds may come without it
    _testcapi = None

# What ran, by machine and rule, operation and hostile action (printed by the runner).
COVER: collections.Counter = collections.Counter()
# The last failures of steps (a failure hypothesis could not replay is reported with them).
FAILURES: list = []

# ---- configuration set by the runner -----------------------------------------------------------


class Config:
    subject = "ours"        # or "twin": a second copy of the Python classes, to check the harness
    nomemory = False        # debug build: inject allocation failures into our side's steps
    journal_fd = None       # steps are written there before they run (crash triage)
    spy_builtins = False    # also replace builtins the Python code calls with logging spies
    without: frozenset = frozenset()  # kinds of helpers or actions left out (to look past known differences)
    tainted = False         # a method of a class under test was let go of: it cannot be put back


_WORLD_CACHE: dict = {}


# Exceptions raised where nobody can catch them (weak-reference callbacks,
# __del__): only an internal error among them is a finding; the rest are
# counted.  Either side may print them at other times (a collection), so
# they are not compared.
UNRAISABLE: collections.Counter = collections.Counter()


def unraisable(args):
    e = args.exc_value
    UNRAISABLE[type(e).__name__] += 1
    if isinstance(e, SystemError) or (e is not None and "NULL" in str(e)):
        INTERNAL.append(f"{type(e).__name__}: {e} (in {args.err_msg or ''} {world.text(repr(args.object))[:200]})")


INTERNAL: list = []


def modules_of(subject):
    if subject not in _WORLD_CACHE:
        ours, pure = world.load_worlds(subject)
        _WORLD_CACHE[subject] = (ours.mods, pure.mods)
    return _WORLD_CACHE[subject]


def setup_process():
    """For a process that runs machines and nothing else (the runner's):
    exceptions nobody can catch are checked for internal errors, and the
    configuration modules' log records become events."""
    sys.unraisablehook = unraisable
    world.install_log_handlers()


def journal(line):
    if Config.journal_fd is not None:
        os.write(Config.journal_fd, (line + "\n").encode())


class Mismatch(AssertionError):
    pass


def failure_key(e):
    """What a failure is about, without the step number: replays of smaller
    sequences must fail the same way."""
    first = str(e).splitlines()[0] if str(e) else ""
    return f"{type(e).__name__}: {first.split(' (step')[0]}"


def step(**strategies):
    """@rule that journals the step, counts it and compares the worlds' state after it."""

    def deco(f):
        name = f.__name__

        @functools.wraps(f)
        def run(self, **kw):
            self.step_repr = repr((name, kw))
            self.both_no = 0
            journal(self.step_repr)
            self.trace.append((name, kw))
            self.step_no += 1
            # The runner turns automatic collections off: garbage goes here,
            # before the step, on both sides alike (and wherever an action
            # collects), never at a point where only one side runs.
            gc.collect()
            self.fired_before = bool(world.FIRED)  # (planted keys fired outside any operation)
            del world.FIRED[:]
            COVER[(type(self).__name__, "rule", name)] += 1
            try:
                f(self, **kw)
                self.check_state(name)
            except BaseException as e:
                if isinstance(e, Exception):
                    FAILURES.append({"machine": type(self).__name__, "trace": list(self.trace),
                                     "what": failure_key(e), "error": f"{type(e).__name__}: {e}"})
                    del FAILURES[:-3]
                raise

        return rule(**strategies)(run)

    return deco


def pick(seq, i):
    return seq[i % len(seq)] if seq else None


SMALL = st.integers(0, 15)
# An index into a list whose first entries matter most (the family's own
# classes come first among the classes, its hottest methods first among the names).
FIRST = st.integers(0, 3) | st.integers(0, 40)

# Container mutations a helper's callback may run (each family interprets them).
MUTATIONS = ("clear", "grow", "shrink", "reverse", "replace")
# What a callback (a planted key's comparison, a weak reference's callback, a
# meddling value) may do beyond mutating a container.
ACTIONS = ("gc", "defaults", "kwdefaults", "wrap", "delete", "rename", "rebase", "touch", "drop", "container")

# (not `get`: os.environ, a MutableMapping, is read through it by the machinery)
SHARED_DELETABLE = ("setdefault", "popitem", "pop", "__contains__", "__reversed__", "index", "count",
                    "__iadd__", "reverse", "extend", "remove", "append", "insert", "sort", "copy", "__add__",
                    "__mul__", "__lt__", "__getitem__", "__setitem__", "__delitem__", "__iter__")

action_plan = st.tuples(st.sampled_from(ACTIONS), SMALL, SMALL, st.sampled_from(MUTATIONS))


class Hostile(RuleBasedStateMachine):
    """The comparison, and the hostile actions shared by every family."""

    # ---- what a family machine supplies ----
    family_modules: tuple = ()    # its modules (short names), whose globals may be rebound
    method_names: tuple = ()      # names its operations look up on its classes
    globals_read: tuple = ()      # (module, name) its code reads at call time

    def base_classes(self, w: World) -> list:
        raise NotImplementedError

    def make(self, w: World, cls, plan):
        """An instance of cls (of the family) from a plain-data plan."""
        raise NotImplementedError

    def operate(self, w: World, obj, op: str, a, b):
        """Run the family's operation `op` on obj with plain-data arguments a, b."""
        raise NotImplementedError

    def mutate(self, w: World, obj, how: str):
        """A container mutation run from inside an operation (by a helper)."""
        raise NotImplementedError

    def deep(self, w: World, depth: int, how: int):
        """A structure nested `depth` deep and a function that exercises it."""
        raise NotImplementedError

    ops: tuple = ()
    churn_ops: tuple = ()   # the operations churned subclasses run (those with fast paths); default: all
    keys: tuple = ()
    values: tuple = ()

    # ---- set-up ----

    def __init__(self):
        super().__init__()
        if Config.tainted:
            # A method let go of is gone from a class for good (and may be on
            # one side only): nothing more in this process compares fairly.
            reject()
        ours, pure = modules_of(Config.subject)
        self.worlds = (World("ours", ours), World("pure", pure))
        self.step_no = 0
        self.salt = 0
        self.diverged = False  # states no longer comparable (an injected failure, a recursion limit)
        self.fired_before = False
        self.counter = 0
        for w in self.worlds:
            w.classes = list(self.base_classes(w))
            w.family_count = len(w.classes)
            w.mixins = self.make_mixins()
        self.process = process_state(self.worlds)
        mros = [set(c for k in w.classes for c in k.__mro__) for w in self.worlds]
        self.shared_bases = [k for k in self.process.classes if k in mros[0] and k in mros[1]]
        self.trace = []
        journal(repr(("start", type(self).__name__)))

    def make_mixins(self):
        class MixinBase:
            pass

        class Mixin(MixinBase):
            pass

        class OtherMixin:
            pass

        return types.SimpleNamespace(MixinBase=MixinBase, Mixin=Mixin, OtherMixin=OtherMixin)

    def teardown(self):
        for w in self.worlds:
            w.objs.clear()
            w.things.clear()
            w.keep.clear()
        world.CURRENT = None
        self.process.restore()
        for w in self.worlds:
            w.classes.clear()
        gc.collect()

    @initialize(salt=st.integers(0, 2**16))
    def start(self, salt):
        journal(repr(("start", {"salt": salt})))
        self.trace.append(("start", {"salt": salt}))
        self.salt = salt

    # ---- running on both worlds and comparing ----

    def injection_point(self):
        """For the allocation-failure mode: where in this step our side's
        allocation fails, if at all.  It follows from the step itself (and the
        sequence's salt), so that a step keeps it when a shrinker removes others."""
        self.both_no += 1
        x = (zlib.crc32(f"{self.salt} {self.step_repr} {self.both_no}".encode()) * 1103515245 + 7) & 0x7FFFFFFF
        if x % 3 == 0:
            return None
        return 1 + (x >> 4) % 400, (0 if x % 5 == 0 else 1 + (x >> 4) % 400 + 1 + (x >> 12) % 3)

    def run_side(self, w, fn, inject=None):
        w.events = []
        w.lenient = False
        world.CURRENT = w
        try:
            if inject:
                _testcapi.set_nomemory(*inject)
            try:
                result = fn(w)
            finally:
                if inject:
                    _testcapi.remove_mem_hooks()
            world.CURRENT = None
            out = ("ok", norm(result, w))
            del result
        except RecursionError as e:
            world.CURRENT = None
            out = ("raised", "RecursionError", "")  # (messages vary with where the limit struck)
            del e
        except Exception as e:  # noqa: BLE001 - the outcome is what is compared
            world.CURRENT = None
            out = norm_exc(e, w)
            if isinstance(e, SystemError) or "NULL" in str(e.args[:1]):
                if w is self.worlds[0]:
                    raise Mismatch(f"{w.name}: an internal error: {out}") from None
                # The interpreter's own, with nothing of ours running (it
                # happens near the recursion limit): the sides part here.
                COVER[(type(self).__name__, "hostile", "internal-error-of-the-interpreter")] += 1
                self.diverged = True
            del e
        finally:
            world.CURRENT = None
        events = w.events
        w.events = []
        return out, events

    def both(self, what, fn, *, recursion=False):
        """Run fn(world) in each world; compare outcomes and events."""
        COVER[(type(self).__name__, "op", what)] += 1
        inject = self.injection_point() if (Config.nomemory and _testcapi is not None) else None
        fired = len(world.FIRED)
        ours = self.run_side(self.worlds[0], fn, inject)
        pure = self.run_side(self.worlds[1], fn)
        if inject:
            COVER[(type(self).__name__, "hostile", "allocation-failure")] += 1
            if ours[0][:2] == ("raised", "MemoryError"):
                COVER[(type(self).__name__, "hostile", "allocation-failure-raised")] += 1
            if ours != pure:
                # (from here on the sides are apart: only a crash or an
                # internal error is a finding, run_side raises for the latter)
                self.diverged = True
        if recursion and ours != pure:
            # The recursion limit a few frames away: where each side runs out
            # of frames is its own (ours takes fewer), and so is what it did
            # until then; only a crash or an internal error is a finding.
            self.diverged = True
        if world.FIRED[fired:] or self.fired_before:
            # A planted key fired: whether a lookup compares it at all is up
            # to caches on both sides, so the sides compare only while their
            # planted keys fired alike, in the same step.
            mine = sorted(label for label, side in world.FIRED[fired:] if side == "ours")
            theirs = sorted(label for label, side in world.FIRED[fired:] if side == "pure")
            # A key planted in a class dict is met by the interpreter's own
            # type lookups, whose attribute cache decides whether a lookup
            # reaches the dict at all; where it fired in a step is then up to
            # that cache, and so is what its action changed on the way.
            in_class = any(":class:" in label for label, _ in world.FIRED[fired:])
            if mine != theirs or in_class or self.fired_before or any(side is None for _, side in world.FIRED[fired:]):
                if not self.diverged:
                    COVER[(type(self).__name__, "hostile", "plant-fired-unlike")] += 1
                self.diverged = True
            elif not self.diverged and not Config.nomemory:
                # Alike: what the step gave still compares, but not the calls
                # seen meanwhile (the action ran at a lookup of each side's
                # own), nor anything after it.
                self.diverged = True
                if ours[0] != pure[0]:
                    raise Mismatch(f"{what} (step {self.step_no}), a planted key fired on both sides:\n"
                                   + diff(ours[0], pure[0]))
            self.fired_before = False
        del world.FIRED[:]
        if self.diverged or Config.nomemory:
            return ours
        if ours[0][:2] == pure[0][:2] == ("raised", "RecursionError"):
            # (how deep each side got, and so what it did on the way, is its own)
            self.diverged = True
            return ours
        if any(w.lenient for w in self.worlds):
            # (an operation where the class mends the Python code, and calls more to do so)
            ours, pure = ours[0], pure[0]
        if ours != pure:
            raise Mismatch(f"{what} (step {self.step_no}):\n" + diff(ours, pure))
        return ours

    def check_state(self, what):
        if INTERNAL:
            message = "; ".join(INTERNAL)
            INTERNAL.clear()
            raise Mismatch(f"an internal error raised where it could not propagate: {message}")
        if self.diverged or Config.nomemory:
            return
        fired = len(world.FIRED)
        ours, pure = (self.state_of(w) for w in self.worlds)
        if len(world.FIRED) > fired:  # (reading the state made a planted key fire)
            self.diverged = True
            return
        if ours != pure:
            raise Mismatch(f"state after {what} (step {self.step_no}):\n" + diff(ours, pure))

    def state_of(self, w):
        return norm((w.objs, w.things), w)

    # ---- helpers built from plain data ----

    def obj(self, w, i):
        return pick(w.objs, i)

    def action(self, w, plan, target=None):
        """A callable running one action (see ACTIONS) in world w."""
        kind, i, j, how = plan

        def run():
            COVER[(type(self).__name__, "action", kind)] += 1
            if kind == "gc":
                gc.collect()
            elif kind in ("defaults", "kwdefaults"):
                fns = [f for f in self.process.live_functions() if f.__module__ and w_owns(w, f)]
                if fns:
                    f = pick(fns, i)
                    setattr(f, "__" + kind + "__", None)
            elif kind == "wrap":
                self.wrap_method(w, pick(self.targets(w, shared=False), i), j)
            elif kind == "delete":
                cls = pick(self.targets(w, shared=False), i)
                name = pick(self.names_for(cls), j)
                if name in vars(cls):
                    delattr(cls, name)
            elif kind == "rename":
                # (the class of the object the operation runs on, every other
                # time: renamed while that object prints)
                cls = type(target) if target is not None and i % 2 == 0 else pick(w.classes, i)
                cls.__name__ = pick(["R", "K\U0001f600", "N\xe9", "X" * 40], j)
            elif kind == "rebase":
                m = w.mixins
                m.Mixin.__bases__ = (m.OtherMixin,) if m.Mixin.__bases__ == (m.MixinBase,) else (m.MixinBase,)
            elif kind == "touch":
                cls = pick(w.classes, i)
                cls.zzz = 1
                del cls.zzz
            elif kind == "drop":
                if w.things:
                    del w.things[i % len(w.things)]
            elif kind == "container":
                o = target if target is not None and j % 2 else self.obj(w, i)
                if o is not None:
                    self.mutate(w, o, how)

        return run

    def value(self, w, plan, target=None):
        """A value from its plan: plain data, or a tagged tuple for a helper.

        ("obj", i): the world's i-th instance; ("thing", i): its i-th helper
        object; ("key", label, h): a Key hashing as h; ("meddle", label,
        action, value, text): a Meddler; ("proxy", label, plan, claim): a
        Proxy of a value, claiming the class `claim` ("" for the target's);
        ("loud", label, answer): a Loud callable; ("list", [...]) and
        ("dict", [(k, v), ...]): containers of such values."""
        if type(plan) is not tuple or not plan or type(plan[0]) is not str:
            return plan
        tag = plan[0]
        if tag == "obj":
            return self.obj(w, plan[1])
        if tag == "thing":
            return pick(w.things, plan[1])
        if tag == "key":
            return Key(plan[1], plan[2])
        if tag == "meddle":
            return Meddler(plan[1], self.action(w, plan[2], target), plan[3], plan[4])
        if tag == "proxy":
            target = self.value(w, plan[2])
            claim = {"": None, "dict": dict, "list": list, "str": str, "slice": slice,
                     "family": pick(w.classes, 0)}[plan[3]]
            return Proxy(plan[1], target, claim)
        if tag == "loud":
            return Loud(plan[1], plan[2])
        if tag == "list":
            return [self.value(w, s) for s in plan[1]]
        if tag == "tuple":
            return tuple(self.value(w, s) for s in plan[1])
        if tag == "dict":
            return {self.value(w, k): self.value(w, v) for k, v in plan[1]}
        return plan

    # ---- classes and names ----

    def targets(self, w, shared=True):
        """Classes whose methods the hostile actions change: the family's and
        the user's in this world, then the bases they share with the other."""
        return list(w.classes) + ([w.mixins.Mixin] if not shared else []) + (self.shared_bases if shared else [])

    def names_for(self, cls):
        own = sorted(k for k, v in vars(cls).items() if type(k) is str and callable(getattr(v, "__get__", None))
                     and not k.startswith("_abc") and k not in ("__new__", "__subclasshook__", "__init_subclass__",
                                                                "__class_getitem__", "__weakref__", "__dict__"))
        return list(self.method_names) + [n for n in own if n not in self.method_names]

    def wrap_method(self, w, cls, j):
        """cls.<name> = a logging wrapper of what cls resolved the name to."""
        if cls is None:
            return "none"
        name = pick(self.names_for(cls), j)
        raw = None
        for k in cls.__mro__:
            if name in vars(k):
                raw = vars(k)[name]
                break
        if raw is None or not callable(getattr(type(raw), "__get__", None)) and not callable(raw):
            return "nothing to wrap"
        if hasattr(type(raw), "__set__"):  # a data descriptor: left alone
            return "data descriptor"
        setattr(cls, name, delegator(name, raw))
        return name

    # ---- the hostile actions ----

    @step(at=FIRST, name=FIRST, how=st.sampled_from(["wrap", "delete", "wrap-shared", "delete-shared"]))
    def h_method(self, at, name, how):
        """Assign a logging wrapper to, or delete, a method of a class: the
        family's own, a user's subclass or mixin, or a base they share."""
        COVER[(type(self).__name__, "hostile", "method-" + how)] += 1
        if how.endswith("shared"):
            if not self.shared_bases:
                return
            cls = pick(self.shared_bases, at)
            if how == "wrap-shared":
                self.wrap_method(None, cls, name)
            else:
                # Only methods nothing but the classes under test call: these
                # bases serve the whole process (the fuzzer's own machinery too).
                n = pick(SHARED_DELETABLE, name)
                if n in vars(cls):
                    delattr(cls, n)
            return

        def act(w):
            cls = pick(self.targets(w, shared=False), at)
            if how == "wrap":
                return self.wrap_method(w, cls, name)
            n = pick(self.names_for(cls), name)
            delattr(cls, n)
            return n

        self.both("h_method:" + how, act)

    @step(base=SMALL, variant=st.sampled_from(["plain", "mixin", "override", "intermediate", "slots", "meta"]),
          plan=SMALL)
    def h_subclass(self, base, variant, plan):
        """A user subclass of a family class (or of an earlier user class), and an instance of it."""
        COVER[(type(self).__name__, "hostile", "subclass-" + variant)] += 1
        self.counter += 1
        n = self.counter

        # (some names are not ASCII: a class renamed while its instance prints
        # changes the kind of characters the text needs)
        name = pick([f"U{n}", f"U{n}", f"\u00dc{n}", f"K\U0001f600{n}"], plan)

        def act(w):
            cls = self.user_class(w, pick(w.classes, base), variant, name)
            w.classes.append(cls)
            w.objs.append(self.make(w, cls, plan))

        self.both("h_subclass:" + variant, act)

    def user_class(self, w, base, variant, name):
        ns = {}
        bases = (base,)
        if variant == "mixin":
            bases = (base, w.mixins.Mixin)
        elif variant == "override":
            for meth in self.method_names[:6]:
                for k in base.__mro__:
                    if meth in vars(k):
                        raw = vars(k)[meth]
                        if callable(getattr(type(raw), "__get__", None)) and not hasattr(type(raw), "__set__"):
                            ns[meth] = delegator(meth, raw)
                        break
        elif variant == "intermediate":
            mid = type(name + "Mid", (base, w.mixins.Mixin), {})
            bases = (mid,)
        elif variant == "slots":
            ns["__slots__"] = ()
        elif variant == "meta":
            meta = type(base)

            class LoudMeta(meta):
                def __getattribute__(cls, attr):
                    if not attr.startswith(("__", "_abc")) and attr != "mro":
                        log("class-attr", attr)
                    return super().__getattribute__(attr)

            try:
                return LoudMeta(name, bases, ns)
            except TypeError:
                pass
        return type(base)(name, bases, ns)

    @step(base=SMALL, n=st.integers(1, 40), op=SMALL, a=SMALL)
    def h_churn(self, base, n, op, a):
        """More user subclasses than a per-type cache holds, made, used in turn and freed."""
        COVER[(type(self).__name__, "hostile", "churn")] += 1

        def act(w):
            results = []
            cls = pick(w.classes, base)
            opname = pick(self.churn_ops or self.ops, op)
            k, v = self.value(w, pick(self.keys, a)), self.value(w, pick(self.values, op))
            for i in range(n):
                sub = type(cls)(f"T{i}", (cls,), {})
                try:
                    obj = self.make(w, sub, a)
                    results.append(("ok", norm(self.operate(w, obj, opname, k, v), w)))
                except RecursionError:
                    raise
                except Exception as e:  # noqa: BLE001
                    results.append(norm_exc(e, w))
                del sub
                obj = None
            gc.collect()
            return results

        self.both("h_churn", act)

    @step(a=FIRST, name=FIRST, warm=SMALL, cb=st.sampled_from(["touch-root", "touch", "rebase", "gc"]), cb_at=SMALL,
          b=FIRST, n=st.integers(2, 12), op=SMALL, k=SMALL)
    def h_evict(self, a, name, warm, cb, cb_at, b, n, op, k):
        """Caches filled with a method, the method deleted and let go of with a
        weak reference whose callback changes a class, then more subclasses
        than a cache holds, used in turn: the method dies when its last
        remembered use is pushed out, in the middle of whatever pushes it."""
        COVER[(type(self).__name__, "hostile", "evict")] += 1
        plan = ("touch", 0, 0, "clear") if cb == "touch-root" else (cb, cb_at, 0, "clear")
        ops = self.churn_ops or self.ops

        def act(w):
            results = []

            def use(cls, opname, tag):
                try:
                    obj = self.make(w, cls, k)
                    results.append((tag, "ok", norm(self.operate(w, obj, opname, self.value(w, pick(self.keys, k)),
                                                                 self.value(w, pick(self.values, k))), w)))
                except RecursionError:
                    raise
                except Exception as e:  # noqa: BLE001
                    results.append((tag,) + norm_exc(e, w))

            first = pick(w.classes[: w.family_count], a)
            for i in range(3):
                use(type(first)(f"W{i}", (first,), {}), pick(ops, warm + i), "warm")
            target = first
            n_ = pick(self.names_for(target), name)
            raw = vars(target).get(n_)
            if raw is not None:
                cb_action = self.action(w, plan)
                func = getattr(raw, "__func__", raw)
                try:
                    w.keep.append(weakref.ref(func, lambda _r: cb_action()))
                except TypeError:
                    func = None
                delattr(target, n_)
                if func is not None and target in self.process.snapshot.saved_classes:
                    self.process.release(target, n_, func)
                raw = func = None
            second = pick(w.classes[: w.family_count], b)
            for i in range(n):
                use(type(second)(f"E{i}", (second,), {}), pick(ops, op), "evict")
            gc.collect()
            return results

        self.both("h_evict", act)

    @step(kind=st.sampled_from(["method", "class", "instance"]), at=FIRST, name=FIRST,
          cb=st.sampled_from(["touch-root", "touch", "rebase", "gc"]), cb_at=SMALL, drop=st.booleans())
    def h_weakref(self, kind, at, name, cb, cb_at, drop):
        """A weak reference whose callback changes a class, on a method (which
        may then be deleted and let go of), a user class or an instance."""
        COVER[(type(self).__name__, "hostile", "weakref-" + kind)] += 1
        # The callback only makes changes that alter no result (caches and
        # version tags are their subject): it fires at different times on the two sides.
        plan = ("touch", 0, 0, "clear") if cb == "touch-root" else (cb, cb_at, 0, "clear")

        def act(w):
            cb_action = self.action(w, plan)

            def callback(_ref):
                cb_action()

            if kind == "method":
                cls = pick(self.targets(w, shared=False), at)
                n = pick(self.names_for(cls), name)
                raw = None
                for k in cls.__mro__:
                    if n in vars(k):
                        raw = vars(k)[n]
                        break
                raw = getattr(raw, "__func__", raw)
                try:
                    w.keep.append(weakref.ref(raw, callback))
                except TypeError:
                    return "no weak reference"
                if drop and n in vars(cls):
                    delattr(cls, n)
                    if cls in self.process.snapshot.saved_classes:
                        COVER[(type(self).__name__, "hostile", "method-let-go")] += 1
                        self.process.release(cls, n, raw)
                raw = None
                return n
            if kind == "class":
                user = w.classes[w.family_count:]
                if not user:
                    return "no user class"
                cls = pick(user, at)
                w.keep.append(weakref.ref(cls, callback))
                if drop:
                    w.classes.remove(cls)
                    w.objs[:] = [o for o in w.objs if type(o) is not cls]
                return cls.__name__
            o = self.obj(w, at)
            try:
                w.keep.append(weakref.ref(o, callback))
            except TypeError:
                return "no weak reference"
            if drop:
                w.objs.remove(o)
            return "instance"

        self.both("h_weakref:" + kind, act)

    @step(where=st.sampled_from(["class", "instance", "module", "kwdefaults"]), at=st.integers(0, 40),
          name=SMALL, plan=action_plan)
    def h_plant(self, where, at, name, plan):
        """A non-str key planted in a class, instance, module or keyword-defaults
        dict, colliding with a name looked up there; its first comparison runs an action."""
        COVER[(type(self).__name__, "hostile", "plant-" + where)] += 1

        def act(w):
            if where == "class":
                cls = pick(w.classes, at)
                d = class_dict(cls)
                n = pick(self.names_for(cls) + ["__class__", "__dict__", "_data", "_order", "data", "expressions"], name)
            elif where == "instance":
                o = self.obj(w, at)
                d = getattr(o, "__dict__", None) if o is not None else None
                if type(d) is not dict and not isinstance(d, dict):
                    return "no instance dict"
                n = pick(sorted(k for k in d if type(k) is str) + list(self.method_names), name)
            elif where == "module":
                # (the names its code reads; not __builtins__, which the
                # interpreter reads on its own occasions)
                if not self.globals_read:
                    return "no globals read"
                modname, n = pick(self.globals_read, at)
                d = w.mods[modname].__dict__
            else:
                fns = [f for f in self.process.live_functions() if w_owns(w, f) and f.__kwdefaults__]
                if not fns:
                    return "no keyword defaults"
                f = pick(fns, at)
                d = f.__kwdefaults__ = dict(f.__kwdefaults__)
                n = pick(sorted(d), name)
            key = Collide(n, self.action(w, plan), f"{self.step_no}:{where}:{n}")
            saved = list(d.items())
            if type(d) is dict:
                d.clear()
                d[key] = None
                d.update(saved)
            else:
                dict.__setitem__(d, key, None)  # a Dotbag instance is its own __dict__
            key.armed = True
            if where == "class":
                cls.zzz = 1
                del cls.zzz
            return n

        self.both("h_plant:" + where, act)

    @step(which=st.integers(0, 40), how=st.sampled_from(["spy", "delete", "junk", "plant-builtins", "add-builtin"]))
    def h_global(self, which, how):
        """Module globals rebound, deleted or replaced by junk; the builtins
        dict written (a new name, a colliding key)."""
        COVER[(type(self).__name__, "hostile", "global-" + how)] += 1
        if how == "add-builtin":
            setattr(builtins, f"_fuzz_name_{which}", which)
            return
        if how == "plant-builtins":
            name = pick(["isinstance", "len", "super", "str", "type", "callable", "repr", "any", "iter"], which)
            key = Collide(name, lambda: gc.collect(), f"{self.step_no}:builtins:{name}")
            builtins.__dict__[key] = None
            key.armed = True
            return
        if not self.globals_read:
            return
        modname, name = pick(self.globals_read, which)

        def act(w):
            mod = w.mods[modname]
            if how == "delete":
                if name in vars(mod):
                    delattr(mod, name)
                return
            if how == "junk":
                setattr(mod, name, 7)
                return
            setattr(mod, name, spy(getattr(mod, name), name))

        self.both(f"h_global:{how}", act)

    @step(which=st.integers(0, 40))
    def h_spy_builtin(self, which):
        """A builtin the Python code calls replaced by a logging spy (only with --spy-builtins)."""
        if not Config.spy_builtins:
            return
        # (functions only: a spy standing for a type breaks `x is str` and
        # class statements, and one standing for super() its frame lookup)
        name = pick(["isinstance", "len", "callable", "repr", "any", "iter", "issubclass", "sorted", "enumerate",
                     "getattr"], which)
        COVER[(type(self).__name__, "hostile", "builtin-spy")] += 1
        setattr(builtins, name, spy(getattr(builtins, name), name))

    def hold(self, w, obj, value):
        """Put `value` into obj where printing obj prints it (a family's own way)."""
        return None

    def show(self, w, obj):
        """Print obj (a family's own way: its repr, or its text inside another's)."""
        return repr(obj)

    NAMES = ("R", "K\U0001f600", "N\xe9", "X" * 40, "\u00dc")

    @step(i=SMALL, before=SMALL, after=SMALL)
    def h_rename_printing(self, i, before, after):
        """The class of an object renamed (from one kind of characters to
        another) by a value's __repr__ while the object prints."""
        COVER[(type(self).__name__, "hostile", "rename-while-printing")] += 1

        def act(w):
            o = self.obj(w, i)
            if o is None:
                return None
            cls = type(o)
            cls.__name__ = pick(self.NAMES, before)

            def rename():
                cls.__name__ = pick(self.NAMES, after)

            self.hold(w, o, Meddler(f"r{self.step_no}", rename, 0, "v"))
            return self.show(w, o)

        self.both("h_rename_printing", act)

    @step(how=st.sampled_from(["gc", "rebase", "rename", "rebase-user"]), i=SMALL, j=SMALL)
    def h_misc(self, how, i, j):
        """gc.collect(), a mixin's __bases__ swapped, a class renamed, a user class rebased."""
        COVER[(type(self).__name__, "hostile", how)] += 1
        if how == "gc":
            gc.collect()
            return

        def act(w):
            if how == "rebase":
                return self.action(w, ("rebase", i, j, "clear"))()
            if how == "rename":
                return self.action(w, ("rename", i, j, "clear"))()
            user = w.classes[w.family_count:]
            if not user:
                return None
            cls = pick(user, i)
            cls.__bases__ = (pick(w.classes[: w.family_count] + user, j),)
            return [c.__qualname__ for c in cls.__mro__]

        self.both("h_misc:" + how, act)

    @step(at=st.integers(0, 40), name=SMALL, shape=st.integers(0, 7), on=st.sampled_from(["class", "instance"]))
    def h_bad_call(self, at, name, shape, on):
        """A method called with arguments its signature refuses (or odd ones it takes)."""
        COVER[(type(self).__name__, "hostile", "bad-call")] += 1
        args, kw = [((), {}), ((1,), {}), ((1, 2), {}), ((1, 2, 3, 4, 5), {}), ((), {"zz": 1}), ((1,), {"self": 1}),
                    (("a",), {"value": 1, "key": 2}), ((), {"section": "s", "key": "k"})][shape]

        def act(w):
            cls = pick(w.classes, at)
            n = pick(self.names_for(cls), name)
            target = cls if on == "class" else self.obj(w, at)
            if target is None:
                return None
            return getattr(target, n)(*args, **kw)

        self.both("h_bad_call", act)

    @step(depth=st.sampled_from([10, 50, 200, 900, 3000]), how=SMALL, margin=st.sampled_from([0, 5, 20, 60, 100000]))
    def h_recursion(self, depth, how, margin):
        """A structure nested deep, used with the recursion limit just above
        the current depth (or far above it)."""
        if "recursion" in Config.without:
            return
        COVER[(type(self).__name__, "hostile", "recursion")] += 1

        def act(w):
            run = self.deep(w, depth, how)
            old = sys.getrecursionlimit()
            sys.setrecursionlimit(frame_depth() + 30 + margin)
            try:
                return run()
            finally:
                sys.setrecursionlimit(old)

        self.both("h_recursion", act, recursion=True)

    @step(op=st.integers(0, 60), i=SMALL, a=SMALL, margin=st.sampled_from([3, 8, 20]))
    def h_low_limit(self, op, i, a, margin):
        """An ordinary operation run with the recursion limit a few frames above the caller."""
        if "recursion" in Config.without:
            return
        COVER[(type(self).__name__, "hostile", "low-limit")] += 1
        opname = pick(self.ops, op)

        def act(w):
            o = self.obj(w, i)
            k, v = self.value(w, pick(self.keys, a)), self.value(w, pick(self.values, op))
            old = sys.getrecursionlimit()
            sys.setrecursionlimit(frame_depth() + margin)
            try:
                return self.operate(w, o, opname, k, v)
            finally:
                sys.setrecursionlimit(old)

        self.both("h_low_limit:" + opname, act, recursion=True)


class ProcessState:
    """Every class of the eight modules of both sides and of their MROs (but
    the immutable built-in types), their functions' defaults, the modules,
    builtins: taken once, put back after every sequence."""

    def __init__(self, worlds):
        classes = []
        for w in worlds:
            for m in w.mods.values():
                for v in vars(m).values():
                    if isinstance(v, type):
                        for k in v.__mro__:
                            if k not in classes and not (k.__flags__ & (1 << 8)):  # not an immutable type
                                classes.append(k)
        self.classes = classes
        functions = []
        for k in classes:
            for v in list(vars(k).values()):
                v = getattr(v, "__func__", v)
                if hasattr(v, "__defaults__") and hasattr(v, "__kwdefaults__") and v not in [f[0] for f in functions]:
                    functions.append((v, v.__defaults__, v.__kwdefaults__))
        # (in the same order on both sides: by module, then name)
        functions.sort(key=lambda f: (world.text(f[0].__module__ or ""), f[0].__qualname__, f[0].__module__ or ""))
        self.functions = functions
        mods = [m for w in worlds for m in w.mods.values()] + [collections.abc, collections]
        self.snapshot = Snapshot(classes, mods)

    def live_functions(self):
        return [f for f in (e[0]() if isinstance(e[0], weakref.ref) else e[0] for e in self.functions) if f is not None]

    def restore(self):
        self.snapshot.restore()
        for f, d, k in self.functions:
            if isinstance(f, weakref.ref):
                f = f()
                if f is None:
                    continue
            if f.__defaults__ is not d:
                f.__defaults__ = d
            if f.__kwdefaults__ is not k:
                f.__kwdefaults__ = k

    def release(self, cls, name, func):
        """Let go of the method cls.<name> (func, just deleted from the class):
        from now on the class's dict is all that could keep it alive, as in a
        program that deleted it.  It cannot be put back when it is gone: the
        process is tainted, and the runner starts a new one after the batch."""
        Config.tainted = True
        self.snapshot.release(cls, name)
        self.functions[:] = [(weakref.ref(f) if f is func else f, d, k) for f, d, k in self.functions]


_PROCESS: dict = {}


def process_state(worlds):
    if Config.subject not in _PROCESS:
        _PROCESS[Config.subject] = ProcessState(worlds)
    return _PROCESS[Config.subject]


def w_owns(w, f):
    m = getattr(f, "__module__", "") or ""
    return any(m == mod.__name__ for mod in w.mods.values())


def frame_depth():
    f, n = sys._getframe(1), 0
    while f is not None:
        n += 1
        f = f.f_back
    return n


def delegator(name, raw):
    """A function to assign as class.<name> that logs its call and then does
    what `raw` (the attribute it replaces, unbound) did."""
    if isinstance(raw, classmethod) or type(raw).__name__ in ("classmethod_descriptor",):

        def wrapper(cls, *args, **kwargs):
            log("wrapped", name)
            return raw.__get__(None, cls)(*args, **kwargs)

        return classmethod(wrapper)
    if isinstance(raw, staticmethod):
        func = raw.__func__

        def static(*args, **kwargs):
            log("wrapped", name)
            return func(*args, **kwargs)

        return staticmethod(static)
    get = getattr(type(raw), "__get__", None)

    def method(self, *args, **kwargs):
        log("wrapped", name)
        bound = get(raw, self, type(self)) if get is not None else raw
        return bound(*args, **kwargs)

    method.__name__ = method.__qualname__ = name
    return method


class Spy:
    """Stands for a module global: calls are logged and passed on; attributes
    of a module are spies too."""

    def __init__(self, real, name):
        self._real, self._name = real, name

    def __call__(self, *args, **kwargs):
        log("global", self._name, tuple(world.label_of(a) for a in args))
        return self._real(*args, **kwargs)

    def __getattr__(self, attr):
        value = getattr(self._real, attr)
        if callable(value) and not isinstance(value, type):
            return Spy(value, self._name + "." + attr)
        return value

    def __instancecheck__(self, x):
        log("global-isinstance", self._name)
        return isinstance(x, self._real)

    def __subclasscheck__(self, c):
        log("global-issubclass", self._name)
        return issubclass(c, self._real)

    def __mro_entries__(self, bases):
        return (self._real,)


def spy(value, name):
    if isinstance(value, type) and issubclass(value, BaseException):
        return value
    if type(value).__name__ == "module" or callable(value):
        return Spy(value, name)
    return value


def diff(ours, pure):
    a, b = pprint.pformat(ours, width=110).splitlines(), pprint.pformat(pure, width=110).splitlines()
    import difflib

    lines = list(difflib.unified_diff(a, b, "ours", "python", lineterm="", n=3))
    if not lines:  # (they print alike, yet compare unequal: a malformed str, say)
        lines = ["the two print alike but compare unequal:", "ours:   " + ascii(ours)[:2000],
                 "python: " + ascii(pure)[:2000]]
    return "\n".join(lines[:40] + ([f"... ({len(lines) - 40} more lines)"] if len(lines) > 40 else []))
