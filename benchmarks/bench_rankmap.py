"""Rankmap against the same class written in Python, and dict as the floor."""

from run import Case

from pelmont.datastructures import rankmap
from pure import rankmap as pure


def _ns(n, moved=False):
    pairs = [(f"k{i}", i) for i in range(n)]
    ns = {
        "R": rankmap.Rankmap, "PR": pure.Rankmap, "pairs": pairs, "d": dict(pairs),
        "r": rankmap.Rankmap(pairs), "pr": pure.Rankmap(pairs),
        "nk": "new", "ek": f"k{n // 2}", "half": n // 2,
    }
    if moved:  # dict order no longer the key order
        for r in (ns["r"], ns["pr"]):
            for i in range(0, n, 7):
                r.move(f"k{i}", 0)
    return ns


def cases():
    out = []
    for n in (10, 1000):
        # The writes that add and remove a key leave holes in the dicts they
        # churn, which change what copying one costs: they get a mapping and
        # a dict of their own.
        churned, ns = _ns(n), _ns(n)
        out += [
            Case(f"r[k] = v, new key (then del), {n} keys", "r[nk] = 1; del r[nk]", "pr[nk] = 1; del pr[nk]",
                 "d[nk] = 1; del d[nk]", churned),
            Case(f"r[k] = v, existing key, {n} keys", "r[ek] = 2", "pr[ek] = 2", "d[ek] = 2", ns),
            Case(f"r[k], {n} keys", "r[ek]", "pr[ek]", "d[ek]", ns),
            Case(f"insert (then del), {n} keys", "r.insert(nk, 1, 0); del r[nk]", "pr.insert(nk, 1, 0); del pr[nk]",
                 None, churned),
            Case(f"move to front and back, {n} keys", "r.move(ek, 0); r.move(ek, half)",
                 "pr.move(ek, 0); pr.move(ek, half)", None, ns),
            Case(f"items(), {n} keys", "r.items()", "pr.items()", "list(d.items())", ns),
            Case(f"values(), {n} keys", "r.values()", "pr.values()", "list(d.values())", ns),
            Case(f"copy(), {n} keys", "r.copy()", "pr.copy()", "d.copy()", ns),
            Case(f"repr, {n} keys", "repr(r)", "repr(pr)", "repr(d)", ns),
        ]
    big = _ns(10_000)  # the Python algorithms are quadratic here
    out += [
        Case("items(), 10000 keys", "r.items()", "pr.items()", "list(d.items())", big),
        Case("copy(), 10000 keys", "r.copy()", "pr.copy()", "d.copy()", big),
        Case("repr, 10000 keys", "repr(r)", "repr(pr)", "repr(d)", big),
    ]
    moved = _ns(1000, moved=True)
    out += [
        Case("items() after moves, 1000 keys", "r.items()", "pr.items()", "list(d.items())", moved),
        Case("construction from 1000 pairs", "R(pairs)", "PR(pairs)", "dict(pairs)", _ns(1000)),
    ]
    return out
