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
    def __init__(self, **kwargs: Any) -> None: ...
    @overload
    def __init__(self, pairs: Iterable[tuple[Any, Any] | list[Any]], /, **kwargs: Any) -> None: ...
    def __getitem__(self, name: Any) -> Any: ...
    def __setitem__(self, name: Any, value: Any) -> None: ...
    def __delitem__(self, name: Any) -> None: ...
    def __iter__(self) -> Iterator[Any]: ...
    # items, keys and values return plain lists, not views.
    def items(self) -> list[tuple[Any, Any]]: ...  # type: ignore[override]  # pyright: ignore[reportIncompatibleMethodOverride]
    def clear(self) -> None: ...
    def copy(self) -> Self: ...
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
    def keys(self) -> list[Any]: ...  # type: ignore[override]  # pyright: ignore[reportIncompatibleMethodOverride]
    def values(self) -> list[Any]: ...  # type: ignore[override]  # pyright: ignore[reportIncompatibleMethodOverride]
    @overload  # type: ignore[override]
    def update(self, **kwargs: Any) -> None: ...
    @overload
    def update(self, pairs: Iterable[tuple[Any, Any] | list[Any]], /, **kwargs: Any) -> None: ...  # pyright: ignore[reportIncompatibleMethodOverride]
    def __repr__(self) -> str: ...
    def __len__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    @classmethod
    def fromkeys(cls, keys: Iterable[Any], value: Any = None) -> Self: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

__test__: dict[str, str]
