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


SECTIONS = [dotbag]

if __name__ == "__main__":
    for show in SECTIONS:
        show()
