from typing import Any

class Ramulet:
    """A named tree node whose string form draws the tree below it."""

    name: str
    # A non-empty list given is kept as it is (add_child appends to it).
    children: list[Any]
    def __init__(self, name: str, children: list[Any] | None = None) -> None: ...
    def add_child(self, item: Any) -> None: ...
    def __str__(self) -> str: ...

__test__: dict[str, str]
