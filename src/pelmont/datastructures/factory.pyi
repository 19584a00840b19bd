from typing import Any, TypeVar

_T = TypeVar("_T")

class MetaClassFactory(type):
    """Metaclass whose classes can be instantiated as one of their subclasses."""

    # Returning an instance of the class called (the subclass chosen under
    # `class` is one) lets checkers go on to check the arguments against the
    # class's own __new__ and __init__.
    def __call__(cls: type[_T], *args: Any, **kwargs: Any) -> _T: ...

__test__: dict[str, str]
