"""The ephemra module's class, written in Python."""

import collections
import weakref


class Ephemra(collections.UserList):
    def __init__(self, items=()):
        super().__init__([weakref.ref(i, self.remove) for i in items])

    def __contains__(self, item):
        return super().__contains__(weakref.ref(item))

    def __getitem__(self, index):
        if isinstance(index, slice):
            return self.__class__(ref() for ref in self.data[index])
        return super().__getitem__(index)()

    def __setitem__(self, index, item):
        if isinstance(index, slice):
            item = [weakref.ref(i, self.remove) for i in item]
        else:
            item = weakref.ref(item, self.remove)
        return super().__setitem__(index, item)

    def __iter__(self):
        for ref in self.data:
            yield ref()

    def __eq__(self, other):
        return list(self) == other

    def __reversed__(self):
        return self[::-1]

    def __add__(self, item):
        if not isinstance(item, Ephemra):
            raise TypeError(
                'can only concatenante Ephemra (not "{value_type}") to Ephemra'.format(
                    value_type=type(item).__name__
                )
            )
        new = Ephemra()
        new.extend(self)
        new.extend(item)
        return new

    def __iadd__(self, items):
        return super().__iadd__([weakref.ref(i, self.remove) for i in items])

    def remove(self, item):
        if isinstance(item, weakref.ReferenceType):
            super().remove(item)
        else:
            super().remove(weakref.ref(item))

    def append(self, item):
        return super().append(weakref.ref(item, self.remove))

    def index(self, item):
        return super().index(weakref.ref(item))

    def count(self, item):
        return super().count(weakref.ref(item))

    def pop(self, item):
        # By object: the first entry whose object equals item goes, and its
        # object is returned.
        probe = weakref.ref(item)
        data = self.data
        i = 0
        while i < len(data):
            entry = data[i]
            if entry == probe:
                obj = entry()
                for at, other in enumerate(data):
                    if other is entry:
                        del data[at]
                        return obj
                continue
            i += 1
        raise ValueError("list.remove(x): x not in list")

    def insert(self, index, item):
        return super().insert(index, weakref.ref(item, self.remove))

    def extend(self, items):
        return super().extend([weakref.ref(i, self.remove) for i in items])

    def sort(self, key=None, reverse=False):
        if key is None:
            sortkey = lambda x: x()  # noqa: E731
        else:
            sortkey = lambda x: key(x())  # noqa: E731
        return super().sort(key=sortkey, reverse=reverse)

    def __repr__(self):
        return "Ephemra([" + ", ".join([repr(o) for o in self]) + "])"

    def __str__(self):
        return "Ephemra([" + ", ".join([str(o) for o in self]) + "])"
