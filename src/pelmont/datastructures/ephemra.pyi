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
    def __init__(self, items: Iterable[_T] = ()) -> None: ...
    def __contains__(self, item: object) -> bool: ...
    @overload
    def __getitem__(self, index: SupportsIndex) -> _T: ...
    @overload
    def __getitem__(self, index: slice) -> Self: ...
    @overload
    def __setitem__(self, index: SupportsIndex, item: _T) -> None: ...
    @overload
    def __setitem__(self, index: slice, item: Iterable[_T]) -> None: ...
    def __iter__(self) -> Generator[_T, None, None]: ...
    def __eq__(self, other: object) -> bool: ...
    def __reversed__(self) -> Self: ...  # type: ignore[override]  # pyright: ignore[reportIncompatibleMethodOverride]
    # Positional-only, as the interpreter calls it: otherwise a checker compares
    # __iadd__ with it by parameter name.
    def __add__(self, item: Ephemra[_T], /) -> Ephemra[_T]: ...  # type: ignore[override]  # pyright: ignore[reportIncompatibleMethodOverride]
    def __iadd__(self, items: Iterable[_T]) -> Self: ...
    def remove(self, item: _T) -> None: ...
    def append(self, item: _T) -> None: ...
    def index(self, item: _T) -> int: ...  # type: ignore[override]  # pyright: ignore[reportIncompatibleMethodOverride]
    def count(self, item: _T) -> int: ...
    def pop(self, item: _T) -> _T: ...  # type: ignore[override]  # pyright: ignore[reportIncompatibleMethodOverride]
    def insert(self, index: SupportsIndex, item: _T) -> None: ...  # pyright: ignore[reportIncompatibleMethodOverride]
    def extend(self, items: Iterable[_T]) -> None: ...  # pyright: ignore[reportIncompatibleMethodOverride]
    def sort(self, key: Callable[[_T], Any] | None = None, reverse: bool = False) -> None: ...  # pyright: ignore[reportIncompatibleMethodOverride]
    def __repr__(self) -> str: ...
    def __str__(self) -> str: ...

__test__: dict[str, str]
