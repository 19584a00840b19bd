"""The hoverly module's descriptor, written in Python."""


class HoverlyDescriptor(object):
    def __init__(self, func):
        self.func = func

    def __get__(self, obj, owner):
        return self.func(owner)


hoverly = HoverlyDescriptor
