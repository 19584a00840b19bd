"""Mistakes that both type checkers must report, one to a line.

Each line carries the error mypy must give (`# type: ignore[code]`) and the
rule pyright must report (`# pyright: ignore[rule]`).  The typing gate runs
mypy with --warn-unused-ignores and pyright with reportUnnecessaryTypeIgnoreComment
(and `# type: ignore` left to mypy alone), so a mistake that a checker lets
through fails the gate as an unused ignore, and one it reports differently
fails it as an error.  pyright checks this file in its standard mode, so
each mistake is one that a default set-up already reports.  A line naming
pyright's rule alone is a mistake that mypy does not look for.  Never
executed.
"""
# pyright: standard, reportUnnecessaryTypeIgnoreComment=true, reportMissingModuleSource=false

from collections.abc import Hashable
from pathlib import Path
from typing import Any

from pelmont.datastructures.configuration import Configuration
from pelmont.datastructures.dotbag import Dotbag, NestedDotbag
from pelmont.datastructures.ephemra import Ephemra
from pelmont.datastructures.factory import MetaClassFactory
from pelmont.datastructures.hoverly import hoverly
from pelmont.datastructures.logic import And, BaseLogic, logic_str
from pelmont.datastructures.ramulet import Ramulet
from pelmont.datastructures.rankmap import Rankmap
from pelmont.utils.import_utils import get_entry_points
from pelmont.utils.strings import decode_cli_string, typecast_str


class Shape(metaclass=MetaClassFactory):
    def __init__(self, side: int) -> None:
        self.side = side

    def area(self) -> int:
        return self.side**2


class Square(Shape):
    pass


class AppConfig(Configuration):
    pass


class Service:
    @hoverly
    def code(cls: Any) -> int:
        return 7


class Job:
    pass


def factory() -> None:
    Shape("wrong type")  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
    Shape(3).volume()  # type: ignore[attr-defined]  # pyright: ignore[reportAttributeAccessIssue]
    Shape()  # type: ignore[call-arg]  # pyright: ignore[reportCallIssue]
    Shape(3, **{"class": Square}).area().upper()  # type: ignore[attr-defined]  # pyright: ignore[reportAttributeAccessIssue]
    square: Square = Shape(3)  # type: ignore[assignment]  # pyright: ignore[reportAssignmentType]


def subclasses_keep_their_type() -> None:
    app: AppConfig = Configuration().copy()  # type: ignore[assignment]  # pyright: ignore[reportAssignmentType]
    rankmap: Rankmap = Dotbag.fromkeys("ab")  # type: ignore[assignment]  # pyright: ignore[reportAssignmentType]


def constructors_and_arguments() -> None:
    Dotbag(3)  # type: ignore[call-overload]  # pyright: ignore[reportCallIssue, reportArgumentType]
    Rankmap({"a": 1})  # type: ignore[dict-item]  # pyright: ignore[reportArgumentType]
    NestedDotbag().pop("a", None, None)  # type: ignore[call-overload]  # pyright: ignore[reportCallIssue]
    Ramulet("etc", ("a", "b"))  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
    Configuration().load_cfgs(3)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
    Configuration().load_entrypoint("g")[0].no_such_attribute  # type: ignore[attr-defined]  # pyright: ignore[reportAttributeAccessIssue]
    Configuration().load_yamls(3)  # type: ignore[type-var]  # pyright: ignore[reportArgumentType]
    Configuration().load_yamls(Path("a.yaml"))[0].upper()  # type: ignore[attr-defined]  # pyright: ignore[reportAttributeAccessIssue]


def typed_values() -> None:
    Service.code.upper()  # type: ignore[attr-defined]  # pyright: ignore[reportAttributeAccessIssue]
    hoverly(42)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
    Ephemra([Job()]).append("text")  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
    And("a")("x").upper()  # type: ignore[attr-defined]  # pyright: ignore[reportAttributeAccessIssue]
    And(42)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
    And(str.replace)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
    logic_str(b"And('a')")  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]


def called_through_the_base(test: BaseLogic) -> None:
    test("x").upper()  # type: ignore[attr-defined]  # pyright: ignore[reportAttributeAccessIssue]


def unhashable() -> None:
    # hash(x) itself is accepted by both checkers for any x (the builtin's
    # parameter is typed object, as hash([]) shows); what they can refuse is
    # an instance where a Hashable is wanted, and pyright a dict key.
    key: Hashable = Rankmap()  # type: ignore[assignment]  # pyright: ignore[reportAssignmentType]
    key = Dotbag()  # type: ignore[assignment]  # pyright: ignore[reportAssignmentType]
    key = Ephemra[Job]()  # type: ignore[assignment]  # pyright: ignore[reportAssignmentType]
    key = And()  # type: ignore[assignment]  # pyright: ignore[reportAssignmentType]
    print(key, {Rankmap(): 1})  # pyright: ignore[reportUnhashable]


def helpers() -> None:
    typecast_str("30").upper()  # type: ignore[union-attr]  # pyright: ignore[reportAttributeAccessIssue, reportOptionalMemberAccess]
    decode_cli_string(b"x")  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
    get_entry_points(1)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
