"""Dictionaries whose entries can be accessed as object attributes as well as by key."""

import copyreg as copyreg
import itertools as itertools
from collections.abc import Callable, Iterable, Mapping as Mapping, MutableMapping as MutableMapping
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
    def __repr__(self) -> str:
        """Return the class's name around the dict's repr: Dotbag({'a': 1})."""
    # The state is a plain dict of the entries, taken back by __setstate__.
    def __reduce__(self) -> tuple[Callable[..., Self], tuple[type[Self]], dict[Any, Any]]:
        """Return how copy and pickle rebuild the instance: made by its class's
        __new__ (no __init__ runs), then given a plain dict of its entries."""
    def __setstate__(self, state: SupportsKeysAndGetItem[Any, Any]) -> None:
        """Take the entries of a copy or pickle as they are (no __setitem__ runs,
        so keys holding dots stay whole), then install the instance as its own
        attribute dictionary."""
    # dict.fromkeys fills a new cls(), so every subclass gets its own kind.
    @classmethod
    def fromkeys(cls, iterable: Iterable[Any], value: Any = None, /) -> Self:
        """Create a new dictionary with keys from iterable and values set to value."""
    def __getattr__(self, name: str) -> Any:
        """Read the entry under the key name: the instance is its own attribute
        dictionary, so d.name is d['name'] (AttributeError when it is missing).
        An entry hides a method of the same name on that instance."""
    def __setattr__(self, name: str, value: Any) -> None:
        """Implement setattr(self, name, value)."""
    def __delattr__(self, name: str) -> None:
        """Implement delattr(self, name)."""

class NestedDotbag(Dotbag, MutableMapping[Any, Any]):
    """A Dotbag whose str keys holding dots are paths through nested levels.

    n['a.b'] is n['a']['b']: each level splits off the first segment of the
    path and hands the rest to the value below.  Writing through a path makes
    the levels that are missing, as new instances of the same class, and the
    mappings given to the constructor or to update() are merged level by
    level, becoming levels of the same class too.  get(), pop() and
    setdefault() are the standard mapping methods, so they follow paths."""

    # Any Mapping is merged level by level; anything else is read as pairs.
    @overload
    def __init__(self, **kwargs: Any) -> None:
        """Make an empty mapping, then merge a mapping or (key, value) pairs and
        the keywords into it, as update() does."""
    @overload
    def __init__(self, mapping: Mapping[Any, Any], /, **kwargs: Any) -> None: ...
    @overload
    def __init__(self, iterable: Iterable[tuple[Any, Any] | list[Any]], /, **kwargs: Any) -> None: ...
    def __getitem__(self, key: Any) -> Any:
        """Return the value under key; a str key holding a dot is a path, and
        n['a.b.c'] is n['a']['b.c'].  KeyError when a key on the way is missing."""
    def __setitem__(self, key: Any, value: Any) -> None:
        """Store value under key.  For a str key holding a dot, the level under
        its first segment is taken (made as type(self)() when missing) and the
        rest of the path is stored there; KeyError when that entry holds a
        value that is not of type(self)."""
    def __contains__(self, key: object) -> bool:
        """True when key is present; for a path, when its first segment is here
        and the rest of the path is in the value under it."""
    def __delitem__(self, key: Any) -> None:
        """Delete the entry under key; for a path, delete the rest of the path
        from the value under its first segment.  KeyError when it is missing."""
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
    def update(self, **kwargs: Any) -> None:
        """Merge a mapping or (key, value) pairs, then the keywords.

        A value that is a Mapping is merged into the level under its key (made
        as type(self)() when missing) by that level's update(); any other
        value is stored with self[key] = value, so a key holding a dot is a
        path.  TypeError for more than one positional argument or a pair that
        does not hold two items."""
    @overload
    def update(self, mapping: Mapping[Any, Any], /, **kwargs: Any) -> None: ...
    @overload
    def update(self, iterable: Iterable[tuple[Any, Any] | list[Any]], /, **kwargs: Any) -> None: ...

__test__: dict[str, str]
