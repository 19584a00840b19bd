"""Copies and pickles of Dotbag, NestedDotbag and Configuration.

An instance is its own attribute dictionary, and so is every copy:
copy.copy, copy.deepcopy and the pickles of every protocol give an instance
of the same class with the same entries, taken back as they were (keys
holding dots stay whole, Configuration's conversion does not run again),
whose attribute writes are entries.  The same classes written in Python
(``benchmarks/pure``) do the same, and a pickle made with either loads into
the other.
"""

import copy
import copyreg
import io
import multiprocessing
import pathlib
import pickle
import sys

import pytest

from pelmont.datastructures import configuration, dotbag

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "benchmarks"))
from pure import configuration as pure_configuration  # noqa: E402
from pure import dotbag as pure_dotbag  # noqa: E402

NAMES = ["Dotbag", "NestedDotbag", "Configuration"]
MODULES = {"ours": (dotbag, configuration), "python": (pure_dotbag, pure_configuration)}
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)

# Pickles name their classes by module: loading one imports through a dotted
# name, which makes the interpreter's caches drift (see conftest).
pickles = pytest.mark.interpreter_caches


def cls_of(impl, name):
    bag, config = MODULES[impl]
    return getattr(config if name == "Configuration" else bag, name)


def sample(cls):
    """An instance with a level, a key holding a dot and a text stored as they
    are (through dict), an entry hiding dict.items, and a reference to itself."""
    obj = cls({"level": {"x": 1}}, port="8080")
    dict.__setitem__(obj, "a.b", "30")
    obj["items"] = [1, 2]
    obj["me"] = obj
    return obj


def check(original, dup, deep, cls=None):
    """dup is a copy of sample(type(original)): deep, or sharing the values."""
    cls = cls or type(original)
    assert type(dup) is cls and dup.__dict__ is dup
    assert list(dict.keys(dup)) == list(dict.keys(original)) == ["level", "port", "a.b", "items", "me"]
    assert dict.__getitem__(dup, "a.b") == "30" and dup.port == original.port
    assert dup.me is (dup if deep else original)
    level, source = dup.level, original.level
    assert (level is source) is (not deep) and dict(level) == dict(source) == {"x": 1}
    assert type(level) is (dict if cls.__name__ == "Dotbag" else cls)
    if type(level) is not dict:
        assert level.__dict__ is level
    dup.new = 2
    assert dup["new"] == 2 and "new" not in original


@pytest.mark.parametrize("impl", MODULES)
@pytest.mark.parametrize("name", NAMES)
def test_copies_are_their_own_attribute_dict(impl, name):
    original = sample(cls_of(impl, name))
    check(original, copy.copy(original), deep=False)
    check(original, copy.deepcopy(original), deep=True)
    assert original.port == (8080 if name == "Configuration" else "8080")


@pickles
@pytest.mark.parametrize("impl", MODULES)
@pytest.mark.parametrize("name", NAMES)
def test_pickles_of_every_protocol(impl, name):
    original = sample(cls_of(impl, name))
    for protocol in PROTOCOLS:
        check(original, pickle.loads(pickle.dumps(original, protocol)), deep=True)


SWAP = {
    "pelmont.datastructures.dotbag": "pure.dotbag",
    "pelmont.datastructures.configuration": "pure.configuration",
}
SWAP.update({pure: ours for ours, pure in SWAP.items()})


class Swapped(pickle.Unpickler):
    """Loads the classes of each implementation from the other's module."""

    def find_class(self, module, name):
        return super().find_class(SWAP.get(module, module), name)


@pickles
@pytest.mark.parametrize("impl, other", [("ours", "python"), ("python", "ours")])
@pytest.mark.parametrize("name", NAMES)
def test_pickles_load_into_the_other_implementation(impl, other, name):
    original = sample(cls_of(impl, name))
    for protocol in PROTOCOLS:
        loaded = Swapped(io.BytesIO(pickle.dumps(original, protocol))).load()
        check(original, loaded, deep=True, cls=cls_of(other, name))


@pickles
@pytest.mark.parametrize("impl", MODULES)
def test_pickles_of_the_earlier_form_load(impl):
    """Pickles made before instances reduced themselves: the instance as its own
    state, then its entries, stored through __setitem__."""
    cls = cls_of(impl, "Configuration")

    class Earlier(pickle.Pickler):
        def reducer_override(self, obj):
            if type(obj) is cls:
                return copyreg.__newobj__, (cls,), obj, None, iter(dict.items(obj))
            return NotImplemented

    original = cls({"level": {"x": "1"}}, port="8080")
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        out = io.BytesIO()
        Earlier(out, protocol).dump(original)
        loaded = pickle.loads(out.getvalue())
        assert type(loaded) is cls and loaded.__dict__ is loaded and loaded.level.__dict__ is loaded.level
        assert loaded == {"level": {"x": 1}, "port": 8080}


# Subclasses are pickled by name, so they live at module level.
class AppConfig(configuration.Configuration):
    def address(self):
        return f"{self.host}:{self.port}"


class Named(dotbag.Dotbag):
    def __init__(self, name):  # never called by a copy or a load
        super().__init__(name=name)


@pickles
def test_user_subclasses():
    app = AppConfig({"server": {"x": 1}}, host="h", port="80")
    named = Named("n")
    named.extra = 1
    for dup in (copy.deepcopy(app), pickle.loads(pickle.dumps(app))):
        assert type(dup) is AppConfig and type(dup.server) is AppConfig and dup.address() == "h:80"
    for dup in (copy.copy(named), pickle.loads(pickle.dumps(named, 0))):
        assert type(dup) is Named and dup == {"name": "n", "extra": 1} and dup.__dict__ is dup


def report(config):
    """Run in a spawned process: change the configuration received, report on it."""
    config.server.tls = True
    return config, config.__dict__ is config, type(config.server).__module__


@pytest.mark.subprocess
def test_a_configuration_sent_to_a_spawned_process():
    config = configuration.Configuration({"server": {"port": "8080"}})
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        back, own_dict, module = pool.apply(report, (config,))
    assert own_dict and module == "pelmont.datastructures.configuration"
    assert type(back) is configuration.Configuration and back.__dict__ is back
    assert back == {"server": {"port": 8080, "tls": True}} and "tls" not in config.server
