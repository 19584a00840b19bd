"""Every class used the way the README shows, as type checkers must accept it.

The typing gate (scripts/typing.sh) runs mypy and pyright in strict mode over
this file; it is never executed.  An error here is a false alarm the stubs
would raise in a user's editor, and the assert_type lines pin what the stubs
make of each call.
"""

from collections.abc import Callable
from importlib.metadata import EntryPoint
from os import PathLike
from pathlib import Path
from typing import Any, assert_type

from pelmont.datastructures.configuration import Configuration
from pelmont.datastructures.dotbag import Dotbag, NestedDotbag
from pelmont.datastructures.ephemra import Ephemra
from pelmont.datastructures.factory import MetaClassFactory
from pelmont.datastructures.hoverly import HoverlyDescriptor, hoverly
from pelmont.datastructures.logic import And, BaseLogic, Not, Or, logic_str
from pelmont.datastructures.ramulet import Ramulet
from pelmont.datastructures.rankmap import Rankmap
from pelmont.utils.import_utils import get_entry_points
from pelmont.utils.strings import decode_cli_string, typecast_str


def dotbag() -> None:
    d = Dotbag({"first": "x"}, port=8080)
    assert_type(d.first, Any)
    d.last = "y"
    assert_type(d["last"], Any)
    del d.first
    d["a-b"] = 1
    assert_type(repr(d), str)
    assert_type(d.copy(), dict[Any, Any])  # a plain dict, as dict.copy gives
    assert_type(Dotbag.fromkeys("ab"), Dotbag)
    assert_type(Dotbag.fromkeys(["a", "b"], 0), Dotbag)
    Dotbag([("a", 1), ["b", 2]], c=3)
    Dotbag()


def port_of(d: Dotbag) -> int:
    port: int = d.port  # an entry is Any: typed where it is used
    return port


def nested_dotbag() -> None:
    n = NestedDotbag({"server": {"name": "alpha"}})
    n["server.port"] = 8080
    assert_type((n["server.name"], n.server.port), tuple[Any, Any])
    assert_type(("server.port" in n, "server.x" in n), tuple[bool, bool])
    n.update({"server": {"tls": True}}, log={"level": "info"})
    n.update([("log", {"file": "-"})])
    del n["server.tls"]
    assert_type(n.get("log.file", "-"), Any)
    assert_type(n.pop("log.level"), Any)
    assert_type(n.pop("log.level", None), Any)
    assert_type(n.setdefault("log.level", "debug"), Any)
    assert_type(NestedDotbag.fromkeys(["a.b"]), NestedDotbag)


class AppConfig(Configuration):
    pass


def configuration() -> None:
    config = Configuration()
    assert_type(config.load_cfgs("defaults.ini", "site.ini"), list[str])
    assert_type(config.load_yamls("overlay.yaml"), tuple[str, ...])
    assert_type(config.load_yamls(Path("a.yaml"), Path("b.yaml")), tuple[Path, ...])
    assert_type(config.load_yamls(), tuple[str | PathLike[str], ...])
    mixed: tuple[str | PathLike[str], ...] = config.load_yamls("overlay.yaml", Path("more.yaml"))
    assert mixed
    assert_type(config.load_entrypoint("myapp.config"), list[EntryPoint])
    assert_type((config["server.name"], config.server.port), tuple[Any, Any])
    assert_type(config.copy(), Configuration)
    assert_type(AppConfig().copy(), AppConfig)
    assert_type(AppConfig.fromkeys(["a.b"]), AppConfig)
    assert_type(get_entry_points("myapp.config"), list[EntryPoint])
    assert_type(typecast_str("30"), str | int | float | bool | None)
    assert_type(typecast_str(b"30"), bytes)  # anything but a str comes back as it is


def ramulet() -> None:
    etc = Ramulet("etc", [Ramulet("init.d", [Ramulet("rc"), Ramulet("ssh")])])
    etc.add_child(Ramulet("hosts"))
    print(etc)
    assert_type(etc.children, list[Any])
    Ramulet("any children", ["text", 3])


class Loader(metaclass=MetaClassFactory):
    def __init__(self, path: str) -> None:
        self.path = path


class YamlLoader(Loader):
    pass


def factory() -> None:
    loader = Loader("app.yaml", **{"class": YamlLoader})
    assert_type(loader, Loader)
    assert_type(loader.path, str)
    assert_type(YamlLoader("app.yaml"), YamlLoader)
    settings: dict[str, Any] = {"class": YamlLoader}
    assert_type(Loader("app.yaml", **settings), Loader)


class Service:
    @hoverly
    def label(cls: Any) -> str:
        name: str = cls.__name__  # cls is Any: what it gives is typed where it is used
        return name.lower()


class WebService(Service):
    pass


def hoverly_use() -> None:
    assert_type(Service.label, str)
    assert_type(WebService().label, str)
    assert_type(Service.__dict__["label"], Any)
    assert_type(HoverlyDescriptor(lambda cls: 1), HoverlyDescriptor[int])


def rankmap() -> None:
    r = Rankmap([("a", 1), ("b", 2), ("c", 3)], d=4)
    r.insert("x", 0, 1)
    r.move("d", 0)
    r["b"] = 20
    assert_type(r.keys(), list[Any])
    assert_type(r.items(), list[tuple[Any, Any]])
    assert_type(r.values(), list[Any])
    assert_type(repr(r), str)
    assert_type(Rankmap.fromkeys("ab"), Rankmap)
    assert_type(r.copy(), Rankmap)
    r.update([["e", 5]], f=6)


def logic() -> None:
    wanted = And(r"\.py$", Not("^test_"), lambda item: item.endswith(".py"))
    assert_type(wanted("main.py"), bool)
    assert_type(wanted("x.py", "test_y"), bool)
    assert_type(Or(str.isupper, "^README")("README.md"), bool)
    assert_type(str(wanted), str)
    test = logic_str("And('a', Not('b'))")
    assert_type(test, And | Or | Not)
    assert_type(test == And("a", Not("b")), bool)
    check: Callable[[str], bool] = wanted
    assert_type(check("x"), bool)
    base: BaseLogic = test
    assert_type(base.expressions, list[Any])
    assert_type(matches(base, ["main.py"]), bool)
    assert_type(decode_cli_string("And('a')"), str)


def matches(test: BaseLogic, items: list[str]) -> bool:
    return test(*items)


class Job:
    def __init__(self, name: str) -> None:
        self.name = name

    def __repr__(self) -> str:
        return f"Job({self.name!r})"


def ephemra() -> None:
    a, b, c = Job("a"), Job("b"), Job("c")
    jobs = Ephemra([a, b, c])
    assert_type((jobs[0], jobs[1:]), tuple[Job, Ephemra[Job]])
    del b
    jobs.append(c)
    assert_type((jobs.count(c), jobs.index(c)), tuple[int, int])
    assert_type(jobs.pop(c), Job)
    jobs.sort(key=lambda j: j.name, reverse=True)
    assert_type(jobs == [c, a], bool)
    assert_type(jobs + Ephemra([a]), Ephemra[Job])
    assert_type([job.name for job in jobs], list[str])
