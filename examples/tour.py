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

SECTIONS = [dotbag, ephemra]

if __name__ == "__main__":
    for show in SECTIONS:
        show()
