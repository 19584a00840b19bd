import collections as collections
import weakref as weakref
from collections.abc import Callable, Generator, Iterable
from typing import Any, ClassVar, Self, SupportsIndex, TypeVar, overload

_T = TypeVar("_T")

class Ephemra(collections.UserList[_T]):
    """A list that refers to its objects weakly.

    Reads give the objects themselves and writes take objects: inside,
    every entry is a weak reference to its object, made anew for each
    write, and the references never show to the caller.  When an object is
    collected, its entries vanish from the list by themselves, even in the
    middle of an iteration.

    Nothing in the list keeps an object alive: keep the objects alive
    elsewhere for as long as they should stay in the list."""

    __hash__: ClassVar[None]
    def __init__(self, items: Iterable[_T] = ()) -> None:
        """Make the list of the objects of items, in order, each entry a weak
        reference to its object.  TypeError for an object that takes no weak
        references."""
    def __contains__(self, item: object) -> bool:
        """True when the object of an entry equals item (compared with ==).
        TypeError when item takes no weak references."""
    @overload
    def __getitem__(self, index: SupportsIndex) -> _T:
        """Return the object of the entry at index, or for a slice a new
        Ephemra of the objects of those entries."""
    @overload
    def __getitem__(self, index: slice) -> Self: ...
    @overload
    def __setitem__(self, index: SupportsIndex, item: _T) -> None:
        """Make the entry at index refer to item, or for a slice, the entries of
        that slice refer to the objects of the iterable item."""
    @overload
    def __setitem__(self, index: slice, item: Iterable[_T]) -> None: ...
    def __iter__(self) -> Generator[_T, None, None]:
        """Yield the object of each entry in turn.  When entries go meanwhile,
        the iteration goes on as over a plain list that shrank."""
    def __eq__(self, other: object) -> bool:
        """Compare the list of the objects with other, as list(self) == other."""
    def __reversed__(self) -> Self:  # type: ignore[override]  # pyright: ignore[reportIncompatibleMethodOverride]
        """Return a new Ephemra of the objects in reverse order (self[::-1])."""
    # Positional-only, as the interpreter calls it: otherwise a checker compares
    # __iadd__ with it by parameter name.
    def __add__(self, item: Ephemra[_T], /) -> Ephemra[_T]:  # type: ignore[override]  # pyright: ignore[reportIncompatibleMethodOverride]
        """Return a new Ephemra of the objects of both lists.  TypeError when
        item is not an Ephemra."""
    def __iadd__(self, items: Iterable[_T]) -> Self:
        """Append the objects of items, each through a new weak reference, and
        return the list itself."""
    def remove(self, item: _T) -> None:
        """Remove the first entry whose object equals item.  ValueError when
        there is none; a weak reference given is removed as it is (it is how
        an entry goes when its object is freed)."""
    def append(self, item: _T) -> None:
        """Add item at the end, held through a weak reference."""
    def index(self, item: _T) -> int:  # type: ignore[override]  # pyright: ignore[reportIncompatibleMethodOverride]
        """Return the position of the first entry whose object equals item.
        ValueError when there is none."""
    def count(self, item: _T) -> int:
        """Return the number of entries whose object equals item."""
    def pop(self, item: _T) -> _T:  # type: ignore[override]  # pyright: ignore[reportIncompatibleMethodOverride]
        """Remove the first entry whose object equals item and return its object.

        Unlike list.pop, the argument is an object, not a position, and it
        is required.  ValueError when no entry's object equals item."""
    def insert(self, index: SupportsIndex, item: _T) -> None:  # pyright: ignore[reportIncompatibleMethodOverride]
        """Insert item before position index, held through a weak reference."""
    def extend(self, items: Iterable[_T]) -> None:  # pyright: ignore[reportIncompatibleMethodOverride]
        """Append the objects of items, each held through a weak reference."""
    def sort(self, key: Callable[[_T], Any] | None = None, reverse: bool = False) -> None:  # pyright: ignore[reportIncompatibleMethodOverride]
        """Sort the entries in place by their objects, or by key(object) when a
        key is given; reverse=True sorts in descending order."""
    def __repr__(self) -> str:
        """Return 'Ephemra([...])' with the repr() of each object."""
    def __str__(self) -> str:
        """Return 'Ephemra([...])' with the str() of each object."""

__test__: dict[str, str]
