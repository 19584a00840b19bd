"""The two worlds the fuzzer compares, the helper objects its hostile actions
are made of, the normalisation that makes results of the two comparable, and
the restoring of everything global a sequence may have changed.

A world is one side: its eight modules, the objects a machine made in it and
the events its instrumented callbacks saw.  Helper objects log into the world
whose operation is running (``CURRENT``), so one helper class serves both.
"""

from __future__ import annotations

import builtins
import gc
import importlib
import importlib.abc
import importlib.util
import logging
import pathlib
import re
import sys
import types
import weakref

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
PURE_DIR = ROOT / "benchmarks" / "pure"
if str(ROOT / "benchmarks") not in sys.path:
    sys.path.insert(0, str(ROOT / "benchmarks"))

MODULES = ("dotbag", "configuration", "logic", "ephemra", "rankmap", "ramulet", "factory", "hoverly")

# The world whose operation is running: helpers log their calls into it.
CURRENT: World | None = None


def log(*event):
    w = CURRENT
    if w is not None:
        w.events.append(event)


class World:
    def __init__(self, name, modules):
        self.name = name
        self.mods = modules                     # short name -> module
        self.m = types.SimpleNamespace(**modules)
        self.events: list = []
        self.objs: list = []                    # the family's instances under test
        self.classes: list = []                 # the family's classes, then user classes
        self.things: list = []                  # helper objects the instances refer to
        self.keep: list = []                    # weak references and the like, kept for the sequence
        self.lenient = False                    # the operation running may call more than the Python code

    def __repr__(self):
        return f"<world {self.name}>"


# ---- loading the two sides ----------------------------------------------------------------


class _TwinFinder(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Loads benchmarks/pure/<name>.py a second time as twin.<name> (its own
    imports of pure.* redirected to twin.*): the harness compares that copy
    with the first to check that it reports nothing of its own making."""

    def find_spec(self, fullname, path=None, target=None):
        if fullname == "twin":
            return importlib.util.spec_from_loader(fullname, self, is_package=True)
        if fullname.startswith("twin.") and (PURE_DIR / (fullname[5:] + ".py")).exists():
            return importlib.util.spec_from_loader(fullname, self)
        return None

    def create_module(self, found):
        return None

    def exec_module(self, module):
        if module.__name__ == "twin":
            module.__path__ = []
            return
        source = (PURE_DIR / (module.__name__[5:] + ".py")).read_text()
        source = source.replace("from pure.", "from twin.").replace('"pure.', '"twin.')
        module.__file__ = str(PURE_DIR / (module.__name__[5:] + ".py"))
        exec(compile(source, module.__file__, "exec"), module.__dict__)


def load_worlds(subject="ours"):
    """(ours, pure): `subject` "ours" is the package, "twin" a second copy of the Python classes."""
    if subject == "twin":
        if not any(isinstance(f, _TwinFinder) for f in sys.meta_path):
            sys.meta_path.insert(0, _TwinFinder())
        first = {m: importlib.import_module("twin." + m) for m in MODULES}
    else:
        first = {m: importlib.import_module("pelmont.datastructures." + m) for m in MODULES}
    second = {m: importlib.import_module("pure." + m) for m in MODULES}
    return World("ours", first), World("pure", second)


# ---- helper objects ---------------------------------------------------------------------------


class Obj:
    """An object that takes weak references, known by its label; compares and
    orders by label, logging each comparison."""

    def __init__(self, label):
        self.label = label

    def __repr__(self):
        return f"Obj({self.label})"

    def __eq__(self, other):
        log("eq", self.label, label_of(other))
        return isinstance(other, Obj) and other.label == self.label

    def __lt__(self, other):
        log("lt", self.label, label_of(other))
        if not isinstance(other, Obj):
            return NotImplemented
        return self.label < other.label

    __hash__ = object.__hash__


class Key:
    """A hashable key with a chosen hash, equal to keys of the same label; logs
    its hashing and comparisons."""

    def __init__(self, label, hash_as):
        self.label, self.hash_as = label, hash_as

    def __hash__(self):
        log("hash", self.label)
        return hash(self.hash_as)

    def __eq__(self, other):
        log("eq", self.label, label_of(other))
        return isinstance(other, Key) and other.label == self.label

    def __repr__(self):
        return f"Key({self.label})"


class Meddler:
    """Runs `action` once, from whichever of its methods the operation calls
    first; logs every call."""

    def __init__(self, label, action, value=0, text="m"):
        self.label, self.action, self.value, self.text, self.done = label, action, value, text, False

    def act(self, why):
        log("meddler", self.label, why)
        if not self.done:
            self.done = True
            self.action()

    def __hash__(self):
        self.act("hash")
        return hash(self.text)

    def __eq__(self, other):
        self.act("eq")
        return other is self

    def __repr__(self):
        self.act("repr")
        return self.text

    def __str__(self):
        self.act("str")
        return self.text

    def __bool__(self):
        self.act("bool")
        return bool(self.value)

    def __index__(self):
        self.act("index")
        return self.value

    def __len__(self):
        self.act("len")
        return self.value

    def __call__(self, *items):
        self.act("call")
        return self.value


class Proxy:
    """Stands for `target` and answers __class__ with `claim` (the target's
    type unless told otherwise) from __getattribute__; logs every attribute
    read.  Special methods go to the target as well."""

    def __init__(self, label, target, claim=None):
        object.__setattr__(self, "_p", (label, target, type(target) if claim is None else claim))

    def __getattribute__(self, name):
        label, target, claim = object.__getattribute__(self, "_p")
        log("proxy-attr", label, name)
        if name == "__class__":
            return claim
        return getattr(target, name)

    def _t(self):
        return object.__getattribute__(self, "_p")[1]

    def __len__(self):
        return len(Proxy._t(self))

    def __iter__(self):
        return iter(Proxy._t(self))

    def __getitem__(self, key):
        return Proxy._t(self)[key]

    def __contains__(self, key):
        return key in Proxy._t(self)

    def __eq__(self, other):
        return Proxy._t(self) == other

    def __hash__(self):
        return hash(object.__getattribute__(self, "_p")[0])

    def __bool__(self):
        return bool(Proxy._t(self))

    def __call__(self, *args):
        return Proxy._t(self)(*args)

    def __repr__(self):
        return "Proxy(" + repr(Proxy._t(self)) + ")"

    def __str__(self):
        return "Proxy(" + str(Proxy._t(self)) + ")"


# Planted keys that fired, as (label, the world whose operation ran or None).
FIRED: list = []


class Collide:
    """A key planted in a class, instance, module or builtins dict with the hash
    of `name`: its first comparison once armed runs `action`.  How often, and
    whether at all, a lookup compares it is not the subject (the
    interpreter's own caches vary it too), so it logs no event; where it
    fires is noted in FIRED instead (see Hostile.both)."""

    def __init__(self, name, action, label=""):
        self.name, self.action, self.armed, self.label = name, action, False, label

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            FIRED.append((self.label, CURRENT.name if CURRENT is not None else None))
            self.action()
        return False

    def __repr__(self):
        return f"Collide({self.name})"


class Loud:
    """A callable expression that logs its calls and answers from its items."""

    def __init__(self, label, answer):
        self.label, self.answer = label, answer

    def __call__(self, *items):
        log("call", self.label, tuple(label_of(i) for i in items))
        return self.answer

    def __repr__(self):
        return f"Loud({self.label})"


def label_of(x):
    """A short, side-independent description of an argument for an event."""
    if isinstance(x, (Obj, Key, Loud)):
        return x.label
    if type(x) is Meddler:
        return "meddler:" + x.label
    if type(x) is Proxy:
        return "proxy:" + object.__getattribute__(x, "_p")[0]
    if x is None or type(x) in (int, str, bool, float):
        return x
    return type(x).__qualname__


# ---- normalisation -------------------------------------------------------------------------

_ADDR = re.compile(r" at 0x[0-9a-fA-F]+|0x[0-9a-fA-F]+")
_MODNAMES = re.compile(r"\b(?:pelmont\.datastructures|pure|twin)\.(?=[a-z_]+\b)")


def text(s):
    """A message or repr with addresses and module prefixes taken out."""
    return _MODNAMES.sub("", _ADDR.sub("", s))


def class_dict(cls):
    """The real dict behind cls.__dict__ (the one object its proxy refers to)."""
    (d,) = gc.get_referents(cls.__dict__)
    return d


def disarm(d):
    """Disarm the colliding keys planted in d (so that removing them runs nothing); return them."""
    planted = [k for k in list(d) if type(k) is not str]
    for k in planted:
        if type(k) is Collide:
            k.armed = False
    return planted


def norm(x, w, memo=None, depth=0):
    """x made comparable with its counterpart of the other world.

    Containers and objects are described by their content; a second visit of
    the same object (a cycle, or an object held twice) by its visiting number,
    so aliasing is compared too.  Nothing here runs code of the objects
    (no repr of user objects, no overridden methods)."""
    if memo is None:
        memo = {}
    t = type(x)
    if t is str:
        return text(x) if ("0x" in x or "." in x) else x
    if x is None or t in (bool, int, bytes):
        return x
    if t is float:
        return ("float", repr(x))
    if depth > 40:
        return ("deep",)
    if id(x) in memo:
        return ("seen", memo[id(x)][0])
    memo[id(x)] = (len(memo), x)  # (the object is kept, so its id is not reused meanwhile)
    d = depth + 1
    if isinstance(x, Obj | Key | Loud):
        return (t.__name__, x.label)
    if t is Meddler:
        return ("Meddler", x.label, x.done)
    if t is Proxy:
        label, target, claim = object.__getattribute__(x, "_p")
        return ("Proxy", label, norm(target, w, memo, d), norm(claim, w, memo, d))
    if t is Collide:
        return ("Collide", x.name)
    if t in (list, tuple):
        return (t.__name__, [norm(v, w, memo, d) for v in x])
    if t is dict:
        return ("dict", [(norm(k, w, memo, d), norm(v, w, memo, d)) for k, v in list(x.items())])
    if t in (set, frozenset):
        return (t.__name__, sorted(repr(norm(v, w, memo, d)) for v in x))
    if isinstance(x, type):
        return ("class", x.__qualname__)
    if t is weakref.ref or t is weakref.ReferenceType:
        return ("ref", norm(x(), w, memo, d))
    if isinstance(x, re.Pattern):
        return ("pattern", x.pattern, x.flags)
    if t.__name__ == "generator":
        return ("generator", x.__qualname__)
    if isinstance(x, types.MethodType):
        return ("method", x.__func__.__qualname__, norm(x.__self__, w, memo, d))
    if t.__name__ in ("function", "builtin_function_or_method", "method-wrapper", "method_descriptor",
                      "wrapper_descriptor"):
        return ("callable", getattr(x, "__qualname__", t.__name__))
    if isinstance(x, classmethod | staticmethod):
        return (t.__name__, norm(x.__func__, w, memo, d))
    if isinstance(x, dict):  # Dotbag and kin: the dict's own content, and the class
        return ("mapping", t.__qualname__, [(norm(k, w, memo, d), norm(v, w, memo, d)) for k, v in list(dict.items(x))])
    if isinstance(x, BaseException):
        return ("exception", t.__qualname__, norm(x.args, w, memo, d))
    if isinstance(x, types.ModuleType):
        return ("module", text(x.__name__))
    try:
        attrs = object.__getattribute__(x, "__dict__")
    except AttributeError:
        attrs = None
    if isinstance(attrs, dict):
        return ("object", t.__qualname__, [(norm(k, w, memo, d), norm(v, w, memo, d)) for k, v in list(attrs.items())])
    return ("other", t.__qualname__)


# The messages of a call's argument binding ("f() takes 1 positional
# argument but 2 were given"): the frame words them its own way, a known
# difference compared only with --strict-messages.
BINDING = re.compile(r"^[\w.<>]*\(\) (takes |missing |got an unexpected keyword|got multiple values|needs keyword-only)")
STRICT_MESSAGES = False


def norm_exc(e, w):
    """An exception as compared: its class and its arguments (messages cleaned)."""
    args = tuple(text(a) if type(a) is str else a for a in e.args)
    if type(e) is TypeError and not STRICT_MESSAGES and len(args) == 1 and type(args[0]) is str \
            and BINDING.match(args[0]):
        args = ("<a message of the argument binding>",)
    return ("raised", type(e).__qualname__, norm(args, w))


# ---- restoring what a sequence changed ------------------------------------------------------


class Released:
    def __init__(self, value):
        self.ref = weakref.ref(value)


class Snapshot:
    """What the hostile actions may change in the process, taken before a
    sequence and put back after it: the dicts, bases and names of the given
    classes, the dicts of the given modules, builtins.
    Values are put back only where they differ (assigning a special method,
    even the same one, gives the class the interpreter's generic slot)."""

    def __init__(self, classes, modules):
        for c in classes:
            disarm(class_dict(c))
        self.classes = [(c, dict(class_dict(c)), c.__bases__, c.__name__) for c in classes]
        self.saved_classes = {c for c in classes}
        self.modules = [(m.__dict__, dict(m.__dict__)) for m in modules]
        self.builtins = dict(builtins.__dict__)

    def restore(self):
        for d, saved in self.modules + [(builtins.__dict__, self.builtins)]:
            for k in disarm(d):
                del d[k]
            for k in [k for k in d if k not in saved]:
                del d[k]
            for k, v in saved.items():
                if d.get(k, d) is not v:
                    d[k] = v
        errors = []
        for cls, saved, bases, name in self.classes:
            try:
                self._restore_class(cls, saved, bases, name)
            except Exception as e:  # noqa: BLE001 - the others are put back all the same
                errors.append(f"{cls.__qualname__}: {type(e).__name__}: {e}")
        if errors:
            raise RuntimeError("could not put classes back: " + "; ".join(errors))

    def release(self, cls, name):
        """Hold the saved cls.<name> weakly from now on (see ProcessState.release)."""
        for c, saved, _, _ in self.classes:
            if c is cls and name in saved:
                saved[name] = Released(saved[name])

    @staticmethod
    def _restore_class(cls, saved, bases, name):
        if cls.__bases__ != bases:
            cls.__bases__ = bases
        if cls.__name__ != name:
            cls.__name__ = name
        d = class_dict(cls)
        planted = disarm(d)
        for k in planted:
            del d[k]
        for k in [k for k in d if k not in saved]:
            delattr(cls, k)
        for k, v in saved.items():
            if type(v) is Released:
                v = v.ref()
                if v is None:
                    continue  # (gone: the class stays without it)
            if d.get(k, d) is not v:
                try:
                    setattr(cls, k, v)
                except (TypeError, AttributeError):
                    d[k] = v
        if planted:
            cls._fuzz_touched = None  # a new version tag: lookups made meanwhile are forgotten
            del cls._fuzz_touched


# ---- events that are logged from outside any operation ----------------------------------------


class EventHandler(logging.Handler):
    """Log records of the configuration modules, as events of the world running."""

    def emit(self, record):
        log("log", record.levelname, text(record.getMessage()))


def install_log_handlers():
    for name in ("pelmont.datastructures.configuration", "pure.configuration", "twin.configuration"):
        logger = logging.getLogger(name)
        if not any(isinstance(h, EventHandler) for h in logger.handlers):
            logger.addHandler(EventHandler())
            logger.propagate = False
            logger.setLevel(logging.DEBUG)
