from collections.abc import Callable
from typing import Any, Generic, TypeVar

_T = TypeVar("_T")

class HoverlyDescriptor(Generic[_T]):
    """Decorator for read-only class-level properties."""

    # The function is called with the class, never an instance; checkers
    # type the first parameter of a function in a class body as an instance,
    # so it is taken as Any here.  Reads give what the function returns.
    func: Callable[[Any], _T]
    def __init__(self, func: Callable[[Any], _T]) -> None: ...
    def __get__(self, obj: object, owner: type) -> _T: ...

hoverly = HoverlyDescriptor

__test__: dict[str, str]
