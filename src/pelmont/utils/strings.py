"""String helpers for values that arrive as text (configuration files, command lines)."""

from __future__ import annotations

import re
from typing import TypeVar, overload

__all__ = ["typecast_str", "decode_cli_string"]

_INT = re.compile(r"[+-]?\d+\Z")
_FLOAT = re.compile(r"[+-]?(\d+\.\d*|\.\d+|\d+(\.\d*)?[eE][+-]?\d+)\Z")
_WORDS: dict[str, bool | None] = {"true": True, "false": False, "none": None, "null": None}

_T = TypeVar("_T")


@overload
def typecast_str(value: str) -> str | int | float | bool | None: ...
@overload
def typecast_str(value: _T) -> _T: ...


def typecast_str(value: object) -> object:
    """Convert a text value to the object it spells; leave anything else alone.

    A value that is not a ``str`` is returned as the very same object.  A
    ``str`` is stripped of surrounding blanks for the tests below and becomes:

    * ``True`` / ``False`` for "true" / "false" (any case),
    * ``None`` for "none" or "null" (any case),
    * an ``int`` for an optionally signed run of decimal digits,
    * a ``float`` for a decimal number with a point or an exponent,

    and is otherwise returned unchanged (the original string, blanks kept).
    Nothing is ever evaluated as code.

    >>> typecast_str("42"), typecast_str("-1.5"), typecast_str("TRUE"), typecast_str("null")
    (42, -1.5, True, None)
    >>> typecast_str(" alpha ")
    ' alpha '
    """
    if not isinstance(value, str):
        return value
    text = value.strip()
    word = _WORDS.get(text.lower(), value)
    if word is not value:
        return word
    if _INT.match(text):
        return int(text)
    if _FLOAT.match(text):
        return float(text)
    return value


def decode_cli_string(value: str) -> str:
    """Return the text of a command-line argument as a ``str``.

    The interpreter has already decoded ``sys.argv``; this is the single place
    where such text enters the library, and it only checks the type.

    >>> decode_cli_string("And('a')")
    "And('a')"
    """
    # Callers that no type checker looked at may pass anything.
    if not isinstance(value, str):  # pyright: ignore[reportUnnecessaryIsInstance]
        raise TypeError(f"expected a str, got {type(value).__name__}")
    return value
