"""Ramulet: rendering a wide tree of about 1,000 nodes and a chain 300 levels deep."""

from run import Case

from pelmont.datastructures import ramulet
from pure import ramulet as pure


def tree(cls):
    # root, 10 children, 100 grandchildren, 900 leaves: 1,011 nodes
    return cls("root", [
        cls(f"dir{i}", [cls(f"sub{i}.{j}", [cls(f"file{i}.{j}.{k}") for k in range(9)]) for j in range(10)])
        for i in range(10)
    ])


def chain(cls, depth):
    # each node: one leaf and the rest of the chain below it
    node = cls("leaf")
    for i in range(depth):
        node = cls(f"level{i}", [cls(f"file{i}"), node])
    return node


def cases():
    ns = {"t": tree(ramulet.Ramulet), "pt": tree(pure.Ramulet), "R": ramulet.Ramulet, "PR": pure.Ramulet,
          "c": chain(ramulet.Ramulet, 300), "pc": chain(pure.Ramulet, 300)}
    ns["lines"] = str(ns["t"]).split("\n")
    ns["chain_lines"] = str(ns["c"]).split("\n")
    return [
        Case("str() of a 1,011-node tree", "str(t)", "str(pt)", "'\\n'.join(lines)", ns),
        Case("str() of a 300-level chain", "str(c)", "str(pc)", "'\\n'.join(chain_lines)", ns),
        Case("Ramulet('n')", "R('n')", "PR('n')", "object()", ns),
    ]
