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


SECTIONS = [dotbag, rankmap]

if __name__ == "__main__":
    for show in SECTIONS:
        show()
