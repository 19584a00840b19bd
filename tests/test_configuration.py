"""Configuration: environment expansion, typecast on assignment, copy and the loaders."""

import configparser
import inspect
import logging
import pathlib
import sys
import textwrap
import types

import pytest

import pelmont.datastructures.configuration as cfgmod
from pelmont.datastructures.configuration import Configuration
from pelmont.datastructures.dotbag import NestedDotbag
from pelmont.utils.strings import typecast_str
from conftest import tb_names

MOD = "pelmont.datastructures.configuration"

# Loading files from a new temporary path on every run, log records and
# environment changes make the interpreter's and the standard library's caches
# drift even for pure-Python code; the leak check of these operations lives in
# test_leaks.py.
loads_files = pytest.mark.interpreter_caches


@pytest.fixture
def write(tmp_path):
    def write(name, text):
        path = tmp_path / name
        path.write_text(textwrap.dedent(text))
        return str(path)

    return write


@pytest.fixture
def env(monkeypatch):
    monkeypatch.setenv("HOME", "/home/u")
    for name in ("USER_HOME", "PORT", "X", "Y", "A B", "VAR:-fallback", "A${B", "HOME_DIR", "home", "EMPTY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("EMPTY", "")
    return monkeypatch


# ---- module and class ----------------------------------------------------------------


def test_module_body_and_class_shape():
    import configparser, logging as logging_, os, re, yaml
    from collections.abc import Mapping
    from pelmont.utils.import_utils import get_entry_points

    assert cfgmod.__doc__ is None
    assert (cfgmod.os, cfgmod.re, cfgmod.yaml, cfgmod.logging, cfgmod.configparser) == (
        os, re, yaml, logging_, configparser)
    assert (cfgmod.Mapping, cfgmod.NestedDotbag) == (Mapping, NestedDotbag)
    assert (cfgmod.typecast_str, cfgmod.get_entry_points) == (typecast_str, get_entry_points)
    assert cfgmod.logger is logging.getLogger(MOD) and cfgmod.__test__ == {}
    assert Configuration.__bases__ == (NestedDotbag,) and Configuration.__doc__ is None
    own = [k for k in vars(Configuration) if not k.startswith("_abc") and k not in ("__doc__", "__abstractmethods__")]
    assert own == [
        "__module__", "_ENV_VAR_PATTERN", "_missing_env_vars", "_expand_cfg_value", "_expand_cfg_env_vars",
        "copy", "__setitem__", "load_cfgs", "load_yamls", "load_entrypoint",
    ]
    assert Configuration._ENV_VAR_PATTERN.pattern == r"\$(?:([A-Za-z_][A-Za-z0-9_]*)|\{([^}]+)\})"
    assert Configuration._ENV_VAR_PATTERN.flags == re.compile("").flags
    assert isinstance(vars(Configuration)["_missing_env_vars"], classmethod)
    assert isinstance(vars(Configuration)["_expand_cfg_env_vars"], staticmethod)
    signatures = {
        "_missing_env_vars": "(value)", "_expand_cfg_value": "(value, *, section, key)",
        "_expand_cfg_env_vars": "(config)", "copy": "(self)", "__setitem__": "(self, key, value)",
        "load_cfgs": "(self, *files)", "load_yamls": "(self, *files)", "load_entrypoint": "(self, group)",
    }
    for name, text in signatures.items():
        member = getattr(Configuration, name)
        assert str(inspect.signature(member)) == text and member.__doc__, name


# ---- environment expansion ------------------------------------------------------------

EXPANSION = [
    # value, expanded, names reported missing
    ("$HOME/x", "/home/u/x", []),
    ("${HOME}/x", "/home/u/x", []),
    ("$HOME_DIR", "", ["HOME_DIR"]),
    ("${HOME}_DIR", "/home/u_DIR", []),
    ("$1 $-x cost $ ${} ${open", "$1 $-x cost $ ${} ${open", []),
    ("$$HOME", "$/home/u", []),
    ("${A B}", "", ["A B"]),
    ("${VAR:-fallback}", "", ["VAR:-fallback"]),
    ("${A${B}}", "}", ["A${B"]),
    ("$home", "", ["home"]),
    ("$EMPTY!", "!", []),
    ("$X $Y $X", "  ", ["X", "Y"]),
    ("plain", "plain", []),
]


@pytest.mark.parametrize("value, expanded, missing", EXPANSION)
@loads_files
def test_expansion(env, caplog, value, expanded, missing):
    assert Configuration._missing_env_vars(value) == missing
    with caplog.at_level(logging.WARNING, logger=MOD):
        assert Configuration._expand_cfg_value(value, section="server", key="url") == expanded
    records = [r for r in caplog.records if r.name == MOD]
    if missing:
        (record,) = records
        assert record.levelno == logging.WARNING
        assert record.msg == (
            "Environment variable(s) %s referenced by [%s] %s are not set; substituting an empty string.")
        assert record.args == (", ".join(missing), "server", "url")
    else:
        assert records == []


@loads_files
def test_expansion_inserts_values_literally_and_reads_the_environment_each_time(env):
    env.setenv("X", r"\1 $HOME")
    assert Configuration._expand_cfg_value("$X", section="s", key="k") == r"\1 $HOME"
    env.setenv("X", "again")
    assert Configuration._expand_cfg_value("$X", section="s", key="k") == "again"


def test_expansion_argument_errors_and_failures(env):
    with pytest.raises(TypeError, match=r"^_expand_cfg_value\(\) needs keyword-only argument section$"):
        Configuration._expand_cfg_value("x", key="k")
    with pytest.raises(TypeError, match=r"takes exactly 2 positional arguments \(4 given\)"):
        Configuration._expand_cfg_value("x", "s", "k")
    with pytest.raises(TypeError):
        Configuration._missing_env_vars(5)

    class Environ(dict):
        def get(self, *args):
            raise LookupError("environ.get failed")

    env.setattr(cfgmod, "os", types.SimpleNamespace(environ=Environ(HOME="/h")))
    with pytest.raises(LookupError) as info:
        Configuration._expand_cfg_value("$HOME", section="s", key="k")
    names = tb_names(info.value)  # outermost first: the raising get() is innermost
    assert names[-3:-1] == [f"{MOD}.Configuration._expand_cfg_value", f"{MOD}.Configuration._expand_cfg_value.lambda"]


def test_replacement_lambda_names(env):
    seen = []

    class Pattern:
        def finditer(self, value):
            return iter(())

        def sub(self, repl, value):
            seen.append(repl)
            return value

    class Sub(Configuration):
        _ENV_VAR_PATTERN = Pattern()

    Sub._expand_cfg_value("v", section="s", key="k")
    (repl,) = seen
    assert repl.__name__ == "<lambda>"
    assert repl.__qualname__ == "Configuration._expand_cfg_value.<locals>.<lambda>"
    assert str(inspect.signature(repl)) == "(match)"


# ---- assignment and copy ------------------------------------------------------------------


def test_every_assignment_passes_through_typecast_str(monkeypatch):
    seen = []

    def recorder(value):
        seen.append(value)
        return typecast_str(value)

    monkeypatch.setattr(cfgmod, "typecast_str", recorder)
    c = Configuration({"a": {"b": "x"}})
    assert [type(v).__name__ for v in seen] == ["Configuration", "str"] and seen[1] == "x"
    seen.clear()
    c["p.q.r"] = "42"
    # the value once on each level, and each new level as it is stored
    assert c["p.q.r"] == 42 and [v for v in seen if not isinstance(v, Configuration)] == ["42", 42, 42]
    assert len(seen) == 5
    seen.clear()
    c.z = "7"  # attribute writes bypass item assignment
    assert seen == [] and c["z"] == "7"


def test_typecast_str_failure_stores_nothing(monkeypatch):
    def failing(value):
        raise ValueError("no")

    monkeypatch.setattr(cfgmod, "typecast_str", failing)
    c = Configuration()
    with pytest.raises(ValueError):
        c["a"] = 1
    assert c == {}


def test_copy_is_deep_for_levels_and_keeps_the_class():
    class Sub(Configuration):
        pass

    src = Sub({"a": {"b": 1, "l": [1]}})
    dup = src.copy()
    assert type(dup) is Sub and type(dup["a"]) is Sub and dup == src
    dup["a.b"] = 2
    dup["a.new"] = 3
    assert src["a.b"] == 1 and "a.new" not in src
    assert dup["a.l"] is src["a.l"]


# ---- INI ----------------------------------------------------------------------------------


@loads_files
def test_ini_load_merges_sections_with_defaults(write, env):
    path = write("one.ini", """\
        [DEFAULT]
        Timeout = 30
        [Server]
        Name = alpha
        """)
    c = Configuration()
    assert c.load_cfgs(path) == [path]
    assert c == {"Server": {"name": "alpha", "timeout": 30}}
    assert type(c["Server"]) is Configuration and "DEFAULT" not in c


@loads_files
def test_ini_load_without_files_only_removes_default(tmp_path):
    c = Configuration({"DEFAULT": {"x": 1}, "keep": 1})
    assert c.load_cfgs() == [] and c.load_cfgs(str(tmp_path / "missing.ini"), str(tmp_path)) == []
    assert c == {"keep": 1}


@loads_files
def test_ini_syntax_interpolation_and_overrides(write, env):
    first = write("a.ini", """\
        [DEFAULT]
        name = base
        [s]
        ; note = x
        ref = %(name)s/x
        pct = 100%%
        same = first
        [t]
        name = own
        ref = %(name)s/x
        [a.b]
        k = v
        """)
    second = write("b.ini", """\
        [s]
        same = second
        """)
    c = Configuration()
    assert c.load_cfgs(first, second) == [first, second]
    assert c["s"] == {"; note": "x", "ref": "base/x", "pct": "100%", "same": "second", "name": "base"}
    assert c["t.ref"] == "own/x" and c["a.b.k"] == "v"
    c.load_cfgs(write("c.ini", "[s]\nsame = third\n"))
    assert c["s.same"] == "third" and c["s.ref"] == "base/x"


@loads_files
def test_ini_errors_merge_nothing(write, env, caplog):
    import configparser

    c = Configuration(keep=1)
    with pytest.raises(configparser.ParsingError):
        c.load_cfgs(write("colon.ini", "[s]\na: 1\n"))
    with pytest.raises(configparser.DuplicateSectionError):
        c.load_cfgs(write("dup.ini", "[s]\n[s]\n"))
    with pytest.raises(configparser.MissingSectionHeaderError):
        c.load_cfgs(write("nohead.ini", "a = 1\n"))
    env.setenv("X", "50%")
    with pytest.raises(ValueError, match="invalid interpolation syntax"):
        c.load_cfgs(write("pct.ini", "[s]\nv = $X\n"))
    with pytest.raises(TypeError):
        c.load_cfgs([write("list.ini", "[s]\n")])
    assert c == {"keep": 1}
    with caplog.at_level(logging.WARNING, logger=MOD):
        c.load_cfgs(write("env.ini", "[DEFAULT]\nurl = $USER_HOME/$PORT\n[server]\nx = 1\n"))
    assert [r.args for r in caplog.records if r.name == MOD] == [("USER_HOME, PORT", "DEFAULT", "url")]


@loads_files
def test_ini_merge_errors_keep_what_was_merged(write):
    c = Configuration(b=5)
    with pytest.raises(AttributeError):
        c.load_cfgs(write("x.ini", "[a]\nk = 1\n[b]\nk = 2\n"))
    assert c["a.k"] == 1 and "DEFAULT" in c


# ---- YAML ---------------------------------------------------------------------------------


@loads_files
def test_yaml_loads_merge_and_skip_missing(write, tmp_path):
    one = write("one.yaml", "a: {b: 1}\nhome: $HOME/x\n")
    two = write("two.yaml", "a: {d: 2}\nlist: [1, 2]\n")
    c = Configuration({"a": {"c": 0}})
    assert c.load_yamls(one, str(tmp_path / "missing.yaml"), two) == (one, two)
    assert c == {"a": {"c": 0, "b": 1, "d": 2}, "home": "$HOME/x", "list": [1, 2]}
    c.load_yamls(write("three.yaml", "a: 5\n"))
    assert c["a"] == 5
    with pytest.raises(AttributeError):
        c.load_yamls(write("four.yaml", "a: {x: 1}\n"))


@loads_files
def test_yaml_failures(write):
    import yaml

    c = Configuration()
    first = write("first.yaml", "x: 1\n")
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        c.load_yamls(first, write("empty.yaml", ""), write("never.yaml", "y: 1\n"))
    assert c == {"x": 1}
    with pytest.raises(yaml.YAMLError):
        c.load_yamls(write("bad.yaml", "a: [1\n"))
    with pytest.raises(yaml.constructor.ConstructorError):
        c.load_yamls(write("unsafe.yaml", "a: !!python/object/apply:os.system ['true']\n"))


sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "benchmarks"))
from pure.configuration import Configuration as PureConfiguration  # noqa: E402

twins = pytest.mark.parametrize("cls", [Configuration, PureConfiguration], ids=["ours", "python"])


@loads_files
@twins
@pytest.mark.parametrize(
    "text, error, message",
    [
        ("", TypeError, "'NoneType' object is not iterable"),
        ("# nothing but a comment\n", TypeError, "'NoneType' object is not iterable"),
        ("- [a, 1]\n- 2\n", TypeError, "object of type 'int' has no len()"),
        ("a: {x: 1}\n", AttributeError, "'int' object has no attribute 'update'"),
    ],
)
def test_a_yaml_file_failing_to_merge_is_named_in_a_note(write, cls, text, error, message):
    path = write("bad.yaml", text)
    c = cls(a=5)
    for given in (path, pathlib.Path(path)):
        with pytest.raises(error) as info:
            c.load_yamls(write("good.yaml", "b: 1\n"), given)
        assert str(info.value) == message
        assert info.value.__notes__ == [f"while merging the YAML file {path!r}"]


@loads_files
@twins
def test_ini_files_failing_to_merge_are_named_in_notes(write, env, tmp_path, cls):
    good, bad = write("good.ini", "[s]\nk = 1\n"), write("bad.ini", "[b]\nk = 2\n")
    with pytest.raises(AttributeError) as info:  # b holds a value, no level to merge into
        cls(b=5).load_cfgs(good, str(tmp_path / "missing.ini"), bad)
    assert info.value.__notes__ == [f"while merging the INI file {good!r}", f"while merging the INI file {bad!r}"]
    env.setenv("X", "50%")
    with pytest.raises(ValueError, match="invalid interpolation syntax") as info:
        cls().load_cfgs(write("pct.ini", "[s]\nv = $X\n"))
    assert len(info.value.__notes__) == 1
    with pytest.raises(configparser.ParsingError) as info:  # names its file itself
        cls().load_cfgs(write("colon.ini", "[s]\na: 1\n"))
    assert not hasattr(info.value, "__notes__")


@loads_files
def test_method_names_as_keys_hide_the_methods(write):
    c = Configuration()
    c.load_yamls(write("update.yaml", "update: 1\n"))
    with pytest.raises(TypeError, match="'int' object is not callable"):
        c.load_yamls(write("more.yaml", "x: 1\n"))
    assert c.copy() == {"update": 1}


# ---- entry points ---------------------------------------------------------------------------


@pytest.fixture
def published(tmp_path, monkeypatch):
    """A distribution on sys.path publishing two good entry points and a failing one."""
    (tmp_path / "demo_cfg.py").write_text("CONFIG = {'x': {'y': 1}}\nMORE = {'x': {'z': 2}}\n")
    info = tmp_path / "demo_cfg-1.0.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: demo-cfg\nVersion: 1.0\n")
    (info / "entry_points.txt").write_text(
        "[pelmont.test.config]\nfirst = demo_cfg:CONFIG\nbroken = demo_cfg:MISSING\nlast = demo_cfg:MORE\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    import importlib

    importlib.invalidate_caches()
    return "pelmont.test.config"


@loads_files
def test_entry_points_load_and_failures_are_logged(published, caplog):
    c = Configuration()
    with caplog.at_level(logging.ERROR, logger=MOD):
        loaded = c.load_entrypoint(published)
    assert [ep.name for ep in loaded] == ["first", "last"]
    assert c == {"x": {"y": 1, "z": 2}}
    (record,) = [r for r in caplog.records if r.name == MOD]
    assert record.levelno == logging.ERROR and record.args == ()
    assert record.getMessage() == "Failed to load configuration from entrypoint: " + format(loaded[0].dist, "")
    assert isinstance(record.exc_info[1], AttributeError)
    assert c.load_entrypoint("pelmont.test.nothing") == []


def test_entry_point_errors_that_propagate(monkeypatch):
    class Interrupting:
        dist = None

        def load(self):
            raise KeyboardInterrupt

    class Nameless:
        def load(self):
            raise ValueError("load failed")

    monkeypatch.setattr(cfgmod, "get_entry_points", lambda group: [Interrupting()])
    with pytest.raises(KeyboardInterrupt):
        Configuration().load_entrypoint("g")
    monkeypatch.setattr(cfgmod, "get_entry_points", lambda group: [Nameless()])
    with pytest.raises(AttributeError) as info:
        Configuration().load_entrypoint("g")
    assert isinstance(info.value.__context__, ValueError)

    def failing(group):
        raise LookupError(group)

    monkeypatch.setattr(cfgmod, "get_entry_points", failing)
    with pytest.raises(LookupError):
        Configuration().load_entrypoint("g")
