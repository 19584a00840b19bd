from collections.abc import Callable
from typing import Any

class HoverlyDescriptor:
    """Decorator for read-only class-level properties."""

    func: Callable[[type], Any]
    def __init__(self, func: Callable[[type], Any]) -> None: ...
    def __get__(self, obj: object, owner: type) -> Any: ...

hoverly = HoverlyDescriptor

__test__: dict[str, str]
