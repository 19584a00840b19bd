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


SECTIONS = [dotbag, logic]

if __name__ == "__main__":
    for show in SECTIONS:
        show()
