"""MetaClassFactory: instantiation with and without the `class` keyword."""

from run import Case

from pelmont.datastructures import factory
from pure import factory as pure


def classes(meta):
    base = meta("Base", (), {})
    return base, type("Sub", (base,), {})


def cases():
    A, B = classes(factory.MetaClassFactory)
    PA, PB = classes(pure.MetaClassFactory)
    Plain = type("Plain", (), {})
    ns = {"A": A, "PA": PA, "Plain": Plain, "kw": {"class": B}, "pkw": {"class": PB}}
    return [
        Case("Base()", "A()", "PA()", "Plain()", ns),
        Case("Base(**{'class': Sub})", "A(**kw)", "PA(**pkw)", "Plain()", ns),
    ]
