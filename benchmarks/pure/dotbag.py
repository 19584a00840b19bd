"""The dotbag module's classes and the frame's call shapes, written in Python."""

import copyreg


class Dotbag(dict):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.__dict__ = self

    def __repr__(self):
        return f"{self.__class__.__name__}({super(Dotbag, self).__repr__()})"

    def __reduce__(self):
        """Return how copy and pickle rebuild the instance: made by its class's
        __new__ (no __init__ runs), then given a plain dict of its entries."""
        return copyreg.__newobj__, (type(self),), dict.copy(self)

    def __setstate__(self, state):
        """Take the entries of a copy or pickle as they are (no __setitem__ runs,
        so keys holding dots stay whole), then install the instance as its own
        attribute dictionary."""
        dict.update(self, state)
        self.__dict__ = self


class Calls:
    def m0(self):
        return None

    def m1(self, a):
        return None

    def m3(self, a, b, c):
        return None

    def mkw(self, a=None):
        return None


import itertools
from collections.abc import Mapping, MutableMapping


class NestedDotbag(Dotbag, MutableMapping):
    def __init__(self, *args, **kwargs):
        super().__init__()
        self.update(*args, **kwargs)

    def __getitem__(self, key):
        if isinstance(key, str) and "." in key:
            key, subkeys = key.split(".", 1)
            return super().__getitem__(key)[subkeys]
        return super().__getitem__(key)

    def __setitem__(self, key, value):
        if isinstance(key, str) and "." in key:
            key, subkeys = key.split(".", 1)
            subkey_value = self.setdefault(key, type(self)())
            if not isinstance(subkey_value, type(self)):
                raise KeyError(
                    f'target key "{key}" is a value, cannot update value against another {type(self).__name__}')
            subkey_value[subkeys] = value
        else:
            super().__setitem__(key, value)

    def __contains__(self, key):
        if isinstance(key, str) and "." in key:
            key, subkeys = key.split(".", 1)
            return super().__contains__(key) and subkeys in super().__getitem__(key)
        return super().__contains__(key)

    def __delitem__(self, key):
        if isinstance(key, str) and "." in key:
            key, subkeys = key.split(".", 1)
            del super().__getitem__(key)[subkeys]
        else:
            super().__delitem__(key)

    get = MutableMapping.get
    pop = MutableMapping.pop
    setdefault = MutableMapping.setdefault

    def update(self, *args, **kwargs):
        if len(args) > 1:
            raise TypeError("expected at most 1 arguments, got %d" % len(args))
        iterable = args[0] if args else ()
        if args and isinstance(iterable, Mapping):
            iterable = iterable.items()
        for item in itertools.chain(iterable, kwargs.items()):
            if len(item) != 2:
                raise TypeError(
                    "cannot convert dictionary update sequence element #%s to a sequence" % iterable.index(item))
            key, value = item
            if isinstance(value, Mapping):
                self.setdefault(key, type(self)()).update(value)
            else:
                self[key] = value
