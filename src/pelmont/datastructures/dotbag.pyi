"""Dictionaries whose entries can be accessed as object attributes as well as by key."""

import itertools as itertools
from collections.abc import Iterable, Mapping as Mapping, MutableMapping as MutableMapping
from typing import Any, Self, overload

from _typeshed import SupportsKeysAndGetItem

class Dotbag(dict[Any, Any]):
    """A dict whose content can also be read and written as attributes.

    d['first'] and d.first name the same entry.  Keys that are not valid
    attribute names (containing a dot, comma, brackets, hyphen, quotes,
    slashes and the like) can only be used in the d[key] form."""

    @overload
    def __init__(self, **kwargs: Any) -> None:
        """Fill the mapping as dict() does, then install the instance as its own
        attribute dictionary.

        Calling the dict initialiser makes the instance behave exactly like a
        dict; since the instance is its own __dict__, every string key is also
        an attribute."""
    @overload
    def __init__(self, mapping: SupportsKeysAndGetItem[Any, Any], /, **kwargs: Any) -> None: ...
    @overload
    def __init__(self, iterable: Iterable[tuple[Any, Any] | list[Any]], /, **kwargs: Any) -> None: ...
    def __repr__(self) -> str: ...
    # dict.fromkeys fills a new cls(), so every subclass gets its own kind.
    @classmethod
    def fromkeys(cls, iterable: Iterable[Any], value: Any = None, /) -> Self:
        """Create a new dictionary with keys from iterable and values set to value."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None:
        """Implement setattr(self, name, value)."""
    def __delattr__(self, name: str) -> None:
        """Implement delattr(self, name)."""

class NestedDotbag(Dotbag, MutableMapping[Any, Any]):
    # Any Mapping is merged level by level; anything else is read as pairs.
    @overload
    def __init__(self, **kwargs: Any) -> None: ...
    @overload
    def __init__(self, mapping: Mapping[Any, Any], /, **kwargs: Any) -> None: ...
    @overload
    def __init__(self, iterable: Iterable[tuple[Any, Any] | list[Any]], /, **kwargs: Any) -> None: ...
    def __getitem__(self, key: Any) -> Any: ...
    def __setitem__(self, key: Any, value: Any) -> None: ...
    def __contains__(self, key: object) -> bool: ...
    def __delitem__(self, key: Any) -> None: ...
    def get(self, key: Any, default: Any = None) -> Any:
        """D.get(k[,d]) -> D[k] if k in D, else d.  d defaults to None."""
    @overload
    def pop(self, key: Any) -> Any:
        """D.pop(k[,d]) -> v, remove specified key and return the corresponding
        value.  If key is not found, d is returned if given, otherwise
        KeyError is raised.
        """
    @overload
    def pop(self, key: Any, default: Any) -> Any: ...  # pyright: ignore[reportIncompatibleMethodOverride]
    def setdefault(self, key: Any, default: Any = None) -> Any:
        """D.setdefault(k[,d]) -> D.get(k,d), also set D[k]=d if k not in D"""
    @overload  # type: ignore[override]
    def update(self, **kwargs: Any) -> None: ...
    @overload
    def update(self, mapping: Mapping[Any, Any], /, **kwargs: Any) -> None: ...
    @overload
    def update(self, iterable: Iterable[tuple[Any, Any] | list[Any]], /, **kwargs: Any) -> None: ...

__test__: dict[str, str]
