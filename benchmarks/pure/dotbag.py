"""The dotbag module's classes and the frame's call shapes, written in Python."""


class Dotbag(dict):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.__dict__ = self

    def __repr__(self):
        return f"{self.__class__.__name__}({super(Dotbag, self).__repr__()})"


class Calls:
    def m0(self):
        return None

    def m1(self, a):
        return None

    def m3(self, a, b, c):
        return None

    def mkw(self, a=None):
        return None
