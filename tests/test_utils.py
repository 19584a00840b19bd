"""The package's utility helpers that the modules call."""

import doctest

import pytest

from pelmont.utils import import_utils, strings
from pelmont.utils.strings import decode_cli_string, typecast_str


@pytest.mark.interpreter_caches  # doctest's finder and parser drift on their own
def test_docstring_examples():
    for module in (strings, import_utils):
        assert doctest.testmod(module).failed == 0


@pytest.mark.parametrize(
    "text, value",
    [("42", 42), ("-7", -7), ("1.5", 1.5), ("1e3", 1000.0), ("true", True), ("False", False), ("none", None),
     ("null", None), (" 8 ", 8), ("08", 8), ("1_000", "1_000"), ("abc", "abc"), ("", ""), ("__import__('os')",
                                                                                           "__import__('os')")],
)
def test_typecast_str(text, value):
    result = typecast_str(text)
    assert result == value and type(result) is type(value)


def test_non_strings_come_back_as_the_same_object():
    for value in (1, None, [1], {"a": 1}, object()):
        assert typecast_str(value) is value


def test_decode_cli_string():
    assert decode_cli_string("And('a')") == "And('a')"
    with pytest.raises(TypeError):
        decode_cli_string(b"x")
