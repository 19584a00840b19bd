from typing import Any

class Ramulet:
    """A named tree node whose string form draws the tree below it the way the
    Unix `tree` command prints a directory.

    Example: the tree built by

        Ramulet('etc', [Ramulet('init.d', [Ramulet('rc'), Ramulet('ssh')]),
                        Ramulet('hosts')])

    prints as

        etc
        |-- init.d
        |   |-- rc
        |   `-- ssh
        `-- hosts

    Children are rendered with str(), so they may be any objects; a child
    whose text spans several lines is indented line by line."""

    name: str
    # A non-empty list given is kept as it is (add_child appends to it).
    children: list[Any]
    def __init__(self, name: str, children: list[Any] | None = None) -> None:
        """Make a node.

        name: the string naming the node.
        children: a list of child nodes; it is kept, not copied.  None or an
        empty value gives the node a new empty list."""
    def add_child(self, item: Any) -> None:
        """Add `item` as the node's last child."""
    def __str__(self) -> str:
        """Return the tree formatted as a string."""

__test__: dict[str, str]
