import logging as logging
import re as re
from collections.abc import Callable
from typing import Any, ClassVar, NoReturn

from pelmont.utils.strings import decode_cli_string as decode_cli_string

__all__ = ["And", "Or", "Not"]

logger: logging.Logger

class BaseLogic:
    """Base of the boolean test objects."""

    expressions: list[Any]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __init__(self, *expressions: str | Callable[..., object]) -> None: ...
    def __call__(self) -> NoReturn: ...
    def __str__(self) -> str: ...
    def __repr__(self) -> str: ...
    def __eq__(self, other: object) -> bool: ...

class And(BaseLogic):
    """True when every expression is satisfied by at least one of the items."""

    def __call__(self, *items: object) -> bool: ...  # type: ignore[override]

class Or(BaseLogic):
    """True when at least one expression is satisfied by at least one item."""

    def __call__(self, *items: object) -> bool: ...  # type: ignore[override]

class Not(BaseLogic):
    """True when no expression is satisfied by any of the items."""

    def __call__(self, *items: object) -> bool: ...  # type: ignore[override]

def logic_str(string: str) -> And | Or | Not: ...

__test__: dict[str, str]
