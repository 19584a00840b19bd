"""Ramulet: rendering a tree of about 1,000 nodes."""

from run import Case

from pelmont.datastructures import ramulet
from pure import ramulet as pure


def tree(cls):
    # root, 10 children, 100 grandchildren, 900 leaves: 1,011 nodes
    return cls("root", [
        cls(f"dir{i}", [cls(f"sub{i}.{j}", [cls(f"file{i}.{j}.{k}") for k in range(9)]) for j in range(10)])
        for i in range(10)
    ])


def cases():
    ns = {"t": tree(ramulet.Ramulet), "pt": tree(pure.Ramulet), "R": ramulet.Ramulet, "PR": pure.Ramulet}
    ns["lines"] = str(ns["t"]).split("\n")
    return [
        Case("str() of a 1,011-node tree", "str(t)", "str(pt)", "'\\n'.join(lines)", ns),
        Case("Ramulet('n')", "R('n')", "PR('n')", "object()", ns),
    ]
