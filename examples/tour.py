"""A short tour of what each module of pelmont.datastructures does."""


def section(title):
    print(f"\n== {title}")


def dotbag():
    section("dotbag: a dict whose keys are also attributes")
    from pelmont.datastructures.dotbag import Dotbag

    d = Dotbag({"first": "x"}, port=8080)
    print("d.first ->", d.first)
    d.last = "y"
    print("after d.last = 'y': d['last'] ->", d["last"])
    del d.first
    print("repr(d) ->", repr(d))
    print("Dotbag(keys=1).keys ->", Dotbag(keys=1).keys)


def class_helpers():
    section("ramulet, factory, hoverly: tree printing and class helpers")
    from pelmont.datastructures.factory import MetaClassFactory
    from pelmont.datastructures.hoverly import hoverly
    from pelmont.datastructures.ramulet import Ramulet

    etc = Ramulet("etc", [Ramulet("init.d", [Ramulet("rc"), Ramulet("ssh")])])
    etc.add_child(Ramulet("hosts"))
    print(etc)

    class Loader(metaclass=MetaClassFactory):
        def __init__(self, path):
            self.path = path

    class YamlLoader(Loader):
        pass

    settings = {"class": YamlLoader}
    loader = Loader("app.yaml", **settings)
    print("Loader('app.yaml', **{'class': YamlLoader}) ->", type(loader).__name__, loader.path)
    try:
        Loader("app.yaml", **{"class": dict})
    except TypeError as exc:
        print("a class that is not a subclass ->", exc)

    class Service:
        @hoverly
        def label(cls):
            return cls.__name__.lower()

    class WebService(Service):
        pass

    print("Service.label, WebService().label ->", Service.label, WebService().label)


SECTIONS = [dotbag]
SECTIONS.append(class_helpers)

if __name__ == "__main__":
    for show in SECTIONS:
        show()
