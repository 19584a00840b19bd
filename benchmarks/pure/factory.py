"""The factory module's metaclass, written in Python."""


class MetaClassFactory(type):
    def __call__(cls, *args, **kwargs):
        if "class" in kwargs:
            if not issubclass(kwargs["class"], cls):
                raise TypeError(str(kwargs["class"]) + " is not a subclass of " + str(cls))
            cls = kwargs.pop("class")
        return super(MetaClassFactory, cls).__call__(*args, **kwargs)
