from typing import Any

class Ramulet:
    """A named tree node whose string form draws the tree below it."""

    name: str
    children: Any
    def __init__(self, name: str, children: Any = None) -> None: ...
    def add_child(self, item: Any) -> None: ...
    def __str__(self) -> str: ...

__test__: dict[str, str]
