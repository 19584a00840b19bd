from collections.abc import Iterable, Iterator
from collections.abc import MutableMapping as MutableMapping
from typing import Any, ClassVar, Self, overload

class Rankmap(MutableMapping[Any, Any]):
    """A mutable mapping, similar to dict, that remembers the order in which keys
    were first inserted and also lets the user move keys around.

    keys() returns the list that defines the order itself; insert() puts a new
    key at a chosen position and move() takes an existing key to another one."""

    # Only pairs: a mapping given positionally would be read by its keys.
    @overload
    def __init__(self, **kwargs: Any) -> None:
        """Make the mapping from a sequence of (key, value) pairs, then the
        keywords, in order, as update() does.  A mapping given positionally is
        iterated like any sequence: by its keys."""
    @overload
    def __init__(self, pairs: Iterable[tuple[Any, Any] | list[Any]], /, **kwargs: Any) -> None: ...
    def __getitem__(self, name: Any) -> Any:
        """Return the value under name; KeyError when it is missing."""
    def __setitem__(self, name: Any, value: Any) -> None:
        """Store value under name: a new key goes to the end of the order, an
        existing one keeps its position."""
    def __delitem__(self, name: Any) -> None:
        """Remove name and its place in the order; KeyError when it is missing."""
    def __iter__(self) -> Iterator[Any]:
        """Iterate over the keys in their order."""
    # items, keys and values return plain lists, not views.
    def items(self) -> list[tuple[Any, Any]]:  # type: ignore[override]  # pyright: ignore[reportIncompatibleMethodOverride]
        """Return a new list of the (key, value) pairs, in order."""
    def clear(self) -> None:
        """Remove every key.  The mapping starts a new order list: a list that
        keys() returned before keeps the old keys and no longer orders it."""
    def copy(self) -> Self:
        """Return a new mapping of the same class holding the same pairs in the
        same order, made as type(self)(self.items()); values are shared."""
    def insert(self, key: Any, value: Any, position: int) -> None:
        """Insert a new key with its value at the given position of the order.

        key must not be in the mapping yet.  position is the index the key gets,
        as list.insert takes it: a negative position counts from the end, and a
        position beyond either end puts the key at that end.

        >>> r = Rankmap([('a', 1), ('b', 2), ('c', 3)])
        >>> r.insert('d', 4, 1)
        >>> r.keys()
        ['a', 'd', 'b', 'c']
        >>> r['d']
        4
        >>> r.insert('a', 9, 0)
        Traceback (most recent call last):
            ...
        KeyError: 'a already exist in Report'
        """
    def move(self, key: Any, position: int) -> None:
        """Move an existing key to the given position of the order.

        position counts in the order without the moved key, as list.insert takes
        it: a negative position counts from the end, and a position beyond either
        end puts the key at that end.  Values are not touched.

        >>> r = Rankmap([('a', 1), ('b', 2), ('c', 3)])
        >>> r.move('a', 2)
        >>> r.keys()
        ['b', 'c', 'a']
        >>> r.move('c', 0)
        >>> r
        Rankmap([('c', 3), ('b', 2), ('a', 1)])
        >>> r.move('z', 0)
        Traceback (most recent call last):
            ...
        KeyError: 'z'
        """
    def keys(self) -> list[Any]:  # type: ignore[override]  # pyright: ignore[reportIncompatibleMethodOverride]
        """Return the list that holds the order itself, not a copy or a view:
        changing that list changes the mapping's order."""
    def values(self) -> list[Any]:  # type: ignore[override]  # pyright: ignore[reportIncompatibleMethodOverride]
        """Return a new list of the values, in the order of their keys."""
    @overload  # type: ignore[override]
    def update(self, **kwargs: Any) -> None:
        """Store each (key, value) pair of pairs, then each keyword, as
        self[key] = value does.

        Only pairs: a mapping given positionally is iterated by its keys.
        TypeError for more than one positional argument, ValueError for an
        element that does not hold two items."""
    @overload
    def update(self, pairs: Iterable[tuple[Any, Any] | list[Any]], /, **kwargs: Any) -> None: ...  # pyright: ignore[reportIncompatibleMethodOverride]
    def __repr__(self) -> str:
        """Return the class's name around the list of pairs:
        Rankmap([('a', 1), ('b', 2)])."""
    def __len__(self) -> int:
        """Return the number of keys."""
    def __eq__(self, other: object) -> bool:
        """True when other holds equal pairs in the same order (another Rankmap,
        whatever its class); anything else, a dict included, is unequal."""
    @classmethod
    def fromkeys(cls, keys: Iterable[Any], value: Any = None) -> Self:
        """Return a new mapping of this class with every key of keys, in order,
        set to value."""
    __hash__: ClassVar[None]  # type: ignore[assignment]

__test__: dict[str, str]
