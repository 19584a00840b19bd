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


def nested_dotbag():
    section("dotbag: NestedDotbag, a mapping addressed by dotted paths")
    from pelmont.datastructures.dotbag import NestedDotbag

    n = NestedDotbag({"server": {"name": "alpha"}})
    n["server.port"] = 8080
    print("n['server.name'], n.server.port ->", n["server.name"], n.server.port)
    n.update({"server": {"tls": True}}, log={"level": "info"})
    print("after a merge:", n)
    print("'server.tls' in n ->", "server.tls" in n)


def configuration():
    section("configuration: layered settings from INI and YAML files")
    import os
    import tempfile

    from pelmont.datastructures.configuration import Configuration

    with tempfile.TemporaryDirectory() as tmp:
        ini = os.path.join(tmp, "app.ini")
        with open(ini, "w") as f:
            f.write("[DEFAULT]\ntimeout = 30\n\n[server]\nname = alpha\nroot = ${TOUR_ROOT}/www\n")
        overlay = os.path.join(tmp, "overlay.yaml")
        with open(overlay, "w") as f:
            f.write("server:\n  name: beta\n  workers: 4\n")
        os.environ["TOUR_ROOT"] = "/srv"
        config = Configuration()
        config.load_cfgs(ini)
        print("from the INI file:", config)
        config.load_yamls(overlay)
        print("after the YAML overlay:", config)
        print("config['server.name'], config.server.timeout ->", config["server.name"], config.server.timeout)
        mine = config.copy()
        mine["server.workers"] = 8
        print("a copy changes alone:", config["server.workers"], mine["server.workers"])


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


def rankmap():
    section("rankmap: a mapping whose key order can be rearranged")
    from pelmont.datastructures.rankmap import Rankmap

    r = Rankmap([("a", 1), ("b", 2), ("c", 3)])
    r.insert("d", 4, 1)
    print("after r.insert('d', 4, 1): r.keys() ->", r.keys())
    r.move("c", 0)
    print("after r.move('c', 0): r ->", r)
    print("r.items() ->", r.items(), " r.values() ->", r.values())
    try:
        r.insert("a", 9, 0)
    except KeyError as e:
        print("r.insert('a', 9, 0) ->", repr(e))
    print("Rankmap.fromkeys('xy', 0) ->", Rankmap.fromkeys("xy", 0))



def logic():
    section("logic: boolean tests over names, and the text that builds them")
    from pelmont.datastructures.logic import And, Not, Or, logic_str

    wanted = And(r"\.py$", Not("^test_"))
    names = ["main.py", "test_main.py", "README.md"]
    print("str(wanted) ->", wanted)
    print("kept ->", [n for n in names if wanted(n)])
    typed = logic_str("Or('^README', And('main', Not('test')))")  # as typed on a command line
    print("logic_str(...) ->", typed, "| equal to the object:", typed == Or("^README", And("main", Not("test"))))
    print("kept ->", [n for n in names if typed(n)])
    try:
        logic_str("And('a', b)")
    except ValueError as exc:
        print("ValueError:", exc)


def ephemra():
    section("ephemra: a list that holds its objects weakly")
    from pelmont.datastructures.ephemra import Ephemra

    class Job:
        def __init__(self, name):
            self.name = name

        def __repr__(self):
            return f"Job({self.name!r})"

    a, b, c = Job("a"), Job("b"), Job("c")
    jobs = Ephemra([a, b, c])
    print("jobs ->", jobs)
    print("jobs[0], jobs[1:] ->", jobs[0], jobs[1:])
    del b
    print("after del b: jobs ->", jobs)
    jobs.append(c)
    print("count(c), index(c) ->", jobs.count(c), jobs.index(c))
    print("pop(c) ->", jobs.pop(c), "leaves", jobs)
    jobs.sort(key=lambda j: j.name, reverse=True)
    print("sorted by name, descending ->", jobs)
    print("jobs + Ephemra([a]) ->", jobs + Ephemra([a]))
    try:
        jobs.append(42)
    except TypeError as e:
        print("jobs.append(42) ->", f"TypeError: {e}")
    held = {"a": a, "c": c}
    del a, c
    walked = []
    for job in jobs:  # Job('c') comes first; Job('a') goes during the walk
        walked.append(job.name)
        held.pop("a", None)
    print("walked", walked, "and now jobs ->", jobs)


SECTIONS = [dotbag, nested_dotbag, configuration, logic, ephemra, rankmap, class_helpers]

if __name__ == "__main__":
    for show in SECTIONS:
        show()
