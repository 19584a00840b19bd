from typing import Any, TypeVar

_T = TypeVar("_T")

class MetaClassFactory(type):
    """Metaclass whose classes can be instantiated as one of their subclasses.

    Calling a class that uses this metaclass with the keyword argument
    `class` set to a subclass instantiates that subclass instead, with the
    remaining arguments:

        MyClass(1, x=2, **{'class': SubClass})    # SubClass(1, x=2)

    Only subclasses of the called class (the class itself included) are
    accepted; anything else raises TypeError.  The keyword is removed before
    the chosen class is instantiated, so its __new__ and __init__ never see
    it.  `class` is a reserved word, so the keyword can only be given by
    unpacking a mapping, which is how loaders reading class references from
    YAML or similar data pass it along."""

    # Returning an instance of the class called (the subclass chosen under
    # `class` is one) lets checkers go on to check the arguments against the
    # class's own __new__ and __init__.
    def __call__(cls: type[_T], *args: Any, **kwargs: Any) -> _T:
        """Instantiate cls, or the subclass of cls given under the keyword `class`.

        Raises TypeError when that value is not a subclass of cls."""

__test__: dict[str, str]
