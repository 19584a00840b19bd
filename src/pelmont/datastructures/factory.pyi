from typing import Any

class MetaClassFactory(type):
    """Metaclass whose classes can be instantiated as one of their subclasses."""

    def __call__(cls, *args: Any, **kwargs: Any) -> Any: ...

__test__: dict[str, str]
