import logging as logging
import re as re
from collections.abc import Callable
from typing import Any, ClassVar

from pelmont.utils.strings import decode_cli_string as decode_cli_string

__all__ = ["And", "Or", "Not"]

logger: logging.Logger

class BaseLogic:
    """Base of the boolean test objects.

    A test object holds a list of expressions, each a compiled regular
    expression (given as a str) or a callable, nested test objects included.
    Calling it with items tests the expressions against the items; the
    subclasses decide how the results combine.  Test objects print as the
    constructor call that logic_str() reads back, and compare equal when they
    are of the same class and hold equal expressions."""

    expressions: list[Any]
    __hash__: ClassVar[None]  # type: ignore[assignment]  # pyright: ignore[reportIncompatibleMethodOverride]
    # A callable is called with one item at a time (a test object with all
    # of them): Callable[[Any], object] types the parameter of a lambda.
    def __init__(self, *expressions: str | Callable[[Any], object]) -> None:
        """Store the expressions in self.expressions, in order.

        A str is compiled with re.compile(); any other expression must be
        callable (a function, or another test object) and is stored as it is.
        Anything else raises TypeError."""
    # The base's own raises NotImplementedError; what a variable typed
    # BaseLogic holds is a subclass's, which takes the items.
    def __call__(self, *items: object) -> bool:
        """Evaluate the test; the subclasses And, Or and Not define how."""
    def __str__(self) -> str:
        """The constructor call that builds this object: the class name and the
        expressions in parentheses, each pattern between single quotes as
        written, each callable as its repr()."""
    def __repr__(self) -> str:
        """The same text as str(self)."""
    def __eq__(self, other: object) -> bool:
        """Equal when other is of exactly the same class and holds equal
        expressions (an instance of a subclass never equals its base)."""

class And(BaseLogic):
    """True when every expression is satisfied by at least one of the items.

    A pattern is satisfied when it is found (re.search) in the text of an
    item, a callable when it returns a true value for an item, a nested test
    object when it answers True for all the items together.  Different
    expressions may be satisfied by different items; the first unsatisfied
    expression decides and the later ones are not tested.  And() is True."""

    def __call__(self, *items: object) -> bool:
        """True when every expression is satisfied by at least one of the items;
        the first expression that is not decides."""

class Or(BaseLogic):
    """True when at least one expression is satisfied by at least one item.

    Expressions are satisfied as for And; the first satisfied expression
    decides and the later ones are not tested.  Or() is False."""

    def __call__(self, *items: object) -> bool:
        """True when at least one expression is satisfied by at least one of the
        items; the first expression that is decides."""

class Not(BaseLogic):
    """True when no expression is satisfied by any of the items.

    Expressions are satisfied as for And; the first satisfied expression
    decides (False) and the later ones are not tested.  Not() is True."""

    def __call__(self, *items: object) -> bool:
        """True when no expression is satisfied by any of the items; the first
        expression that is decides."""

def logic_str(string: str) -> And | Or | Not:
    """Build the test object that a logic string spells.

    The text is the form str() prints for test objects, as a user types it on
    a command line: And, Or or Not followed by its arguments in parentheses,
    each argument a quoted pattern (with the escapes and the r and u prefixes
    of Python string literals) or a further call.  The text is read, never
    run: anything that does not follow this form, or a pattern that does not
    compile, raises ValueError.

    >>> test = logic_str("And('a', 'b')")
    >>> test('ab')
    True
    """

__test__: dict[str, str]
