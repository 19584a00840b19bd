"""The rankmap module's Rankmap, written in Python."""

from collections.abc import MutableMapping


class Rankmap(MutableMapping):
    """A mutable mapping that remembers insertion order and lets keys be moved."""

    def __init__(self, *args, **kwargs):
        self._data = {}
        self._order = []
        self.update(*args, **kwargs)

    def __getitem__(self, name):
        return self._data.__getitem__(name)

    def __setitem__(self, name, value):
        if name not in self._order:
            self._order.append(name)
        self._data.__setitem__(name, value)

    def __delitem__(self, name):
        del self._data[name]
        self._order.remove(name)

    def __iter__(self):
        return iter(self._order)

    def items(self):
        return sorted(self._data.items(), key=lambda k: self._order.index(k[0]))

    def clear(self):
        self._data = {}
        self._order = []

    def copy(self):
        return type(self)(self.items())

    def insert(self, key, value, position):
        if key in self._order:
            raise KeyError("%s already exist in Report" % key)
        self._data[key] = value
        self._order.insert(position, key)

    def move(self, key, position):
        if key not in self._order:
            raise KeyError(key)
        self._order.insert(position, self._order.pop(self._order.index(key)))

    def keys(self):
        return self._order

    def values(self):
        return [self[i] for i in self]

    def update(self, *args, **kwargs):
        if len(args) > 1:
            raise TypeError("expected at most 1 arguments, got %d" % len(args))
        if args:
            for i, item in enumerate(args[0]):
                if len(item) != 2:
                    raise ValueError(
                        "update sequence element #" + str(i) + " has length " + str(len(item)) + "; 2 is required"
                    )
                key, value = item
                self[key] = value
        for k, v in kwargs.items():
            self[k] = v

    def __repr__(self):
        return self.__class__.__name__ + "(" + repr(self.items()) + ")"

    def __len__(self):
        return len(self._order)

    def __eq__(self, other):
        try:
            return self._data == other._data and self._order == other._order
        except Exception:
            return False

    @classmethod
    def fromkeys(cls, keys, value=None):
        result = cls()
        for key in keys:
            result[key] = value
        return result
