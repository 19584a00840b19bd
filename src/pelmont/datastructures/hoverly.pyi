from collections.abc import Callable
from typing import Any, Generic, TypeVar

_T = TypeVar("_T")

class HoverlyDescriptor(Generic[_T]):
    """Decorator for read-only class-level properties.

    Applied to a function in a class body, it turns the function into an
    attribute computed from the class: reading it on the class, on a
    subclass or on any instance calls the function with the class through
    which it was reached (never the instance), afresh at every read.

        class Service:
            @hoverly
            def label(cls):
                return cls.__name__.lower()

    Service.label and Service().label are both 'service'.  It is a non-data
    descriptor: an instance attribute of the same name hides it, and
    assigning to the attribute on the class replaces it."""

    # The function is called with the class, never an instance; checkers
    # type the first parameter of a function in a class body as an instance,
    # so it is taken as Any here.  Reads give what the function returns.
    func: Callable[[Any], _T]
    def __init__(self, func: Callable[[Any], _T]) -> None:
        """Keep func, as self.func, to be called with the class at every read."""
    def __get__(self, obj: object, owner: type) -> _T:
        """Return func(owner): the function's value for the class the attribute
        was read through, afresh at every read (obj, an instance, is ignored)."""

hoverly = HoverlyDescriptor

__test__: dict[str, str]
