"""MetaClassFactory: instantiate a subclass named under the keyword `class`."""

import inspect

import pytest

import pelmont.datastructures.factory as factory
from pelmont.datastructures.factory import MetaClassFactory
from conftest import tb_names

CALL_ENTRY = "pelmont.datastructures.factory.MetaClassFactory.__call__"


class MyClass(metaclass=MetaClassFactory):
    made = []

    def __new__(cls, *args, **kwargs):
        MyClass.made.append(cls)
        return super().__new__(cls)

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs


class SubClass(MyClass):
    pass


class SubSub(SubClass):
    pass


@pytest.fixture(autouse=True)
def clear_made():
    MyClass.made.clear()


def test_module_and_class_shape():
    assert factory.__doc__ is None and factory.__test__ == {}
    names = list(vars(factory))
    assert names[names.index("__builtins__") + 1 :] == ["MetaClassFactory", "__test__"]
    assert MetaClassFactory.__bases__ == (type,) and type(MetaClassFactory) is type
    assert MetaClassFactory.__module__ == "pelmont.datastructures.factory"
    assert [k for k in vars(MetaClassFactory)] == ["__module__", "__doc__", "__call__"]
    call = MetaClassFactory.__call__
    assert MetaClassFactory.__doc__ and call.__doc__ and call.__qualname__ == "MetaClassFactory.__call__"
    assert str(inspect.signature(call)) == "(cls, *args, **kwargs)"
    assert type(SubSub) is MetaClassFactory  # inherited metaclass


@pytest.mark.parametrize(
    "called, chosen",
    [(MyClass, None), (MyClass, SubClass), (MyClass, MyClass), (MyClass, SubSub), (SubClass, SubSub)],
)
def test_instantiates_the_chosen_subclass(called, chosen):
    mapping = {"x": 2} if chosen is None else {"x": 2, "class": chosen}
    obj = called(1, **mapping)
    assert type(obj) is (chosen or called) and MyClass.made == [chosen or called]
    assert obj.args == (1,) and obj.kwargs == {"x": 2}
    assert mapping.get("class") is chosen  # the caller's mapping keeps the key


@pytest.mark.parametrize(
    "called, offered, message",
    [
        (MyClass, dict, f"<class 'dict'> is not a subclass of <class '{__name__}.MyClass'>"),
        (SubClass, MyClass, f"<class '{__name__}.MyClass'> is not a subclass of <class '{__name__}.SubClass'>"),
        (MyClass, 5, "issubclass() arg 1 must be a class"),
    ],
)
def test_refuses_what_is_not_a_subclass(called, offered, message):
    with pytest.raises(TypeError) as info:
        called(1, **{"class": offered})
    assert info.value.args == (message,) and MyClass.made == []
    assert tb_names(info.value)[-1] == CALL_ENTRY


def test_cls_keyword_collides_with_the_first_parameter():
    class Takes(metaclass=MetaClassFactory):
        def __init__(self, cls=None):
            self.cls = cls

    with pytest.raises(TypeError, match=r"^__call__\(\) got multiple values for keyword argument 'cls'$"):
        Takes(cls=1)
    with pytest.raises(TypeError, match="^keywords must be strings$"):
        MetaClassFactory.__call__(Takes, **{1: 2})


def test_errors_of_the_instantiated_class_propagate():
    class Strict(metaclass=MetaClassFactory):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given") as info:
        Strict(1, **{"class": Strict})
    assert CALL_ENTRY in tb_names(info.value)


def test_super_class_is_looked_up_by_name_at_call_time(monkeypatch):
    log = []

    class Audit(type):
        def __call__(cls, *args, **kwargs):
            log.append(cls.__name__)
            return super().__call__(*args, **kwargs)

    class Meta(MetaClassFactory, Audit):
        pass

    class Base(metaclass=Meta):
        pass

    class Derived(Base):
        pass

    assert type(Base(**{"class": Derived})) is Derived and log == ["Derived"]
    log.clear()
    monkeypatch.setattr(factory, "MetaClassFactory", Audit)  # super(Audit, cls) skips Audit
    assert type(Base(**{"class": Derived})) is Derived and log == []
    monkeypatch.delattr(factory, "MetaClassFactory")
    with pytest.raises(NameError, match="^name 'MetaClassFactory' is not defined$"):
        Base()


def test_the_chosen_class_is_not_called_through_the_metaclass_again():
    log = []

    class Tracing(MetaClassFactory):
        def __call__(cls, *args, **kwargs):
            log.append(cls.__name__)
            return super().__call__(*args, **kwargs)

    class Traced(MyClass, metaclass=Tracing):
        pass

    obj = MyClass(**{"class": Traced})
    assert type(obj) is Traced and log == []
    assert type(Traced(**{"class": Traced})) is Traced and log == ["Traced"]


def test_super_of_a_class_that_is_also_a_subclass_of_the_metaclass():
    # super(MetaClassFactory, cls) with cls a subclass of MetaClassFactory
    # takes cls as the class to search, not as an instance: type.__call__
    # comes back unbound and the first argument becomes its self.
    class Both(MetaClassFactory, metaclass=MetaClassFactory):
        pass

    with pytest.raises(TypeError, match=r"^descriptor '__call__' requires a 'type' object but received a 'str'$"):
        Both("X", (), {})
    made = Both(Both, "X", (), {})
    assert type(made) is Both and made.__name__ == "X"
