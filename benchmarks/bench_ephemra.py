"""Ephemra against the same class in Python and a plain list of weak references."""

import operator
import weakref

from run import Case

from pelmont.datastructures import ephemra
from pure import ephemra as pure


class F(float):
    """A cheaply ordered object that takes weak references."""


def freed_at_once(make, n=100_000):
    """n objects created and listed, then all freed at once: dropping the
    only list that holds them frees them last to first, so each clean-up
    removes the last entry."""
    objects = [F(i) for i in range(n)]
    listed = make(objects)
    del objects
    return listed


def cases():
    objects = [F(i) for i in range(1000)]
    small = objects[:10]
    ns = {
        "E": ephemra.Ephemra, "PE": pure.Ephemra, "ref": weakref.ref, "F": F, "call": operator.call,
        "objects": objects, "target": objects[500], "first": objects[0],
        "e": ephemra.Ephemra(objects), "pe": pure.Ephemra(objects),
        "few": ephemra.Ephemra(small), "pfew": pure.Ephemra(small), "keep": (objects, small),
        "freed_at_once": freed_at_once,
    }
    ns["refs"] = refs = []
    refs.extend(weakref.ref(o, refs.remove) for o in objects)
    ns["cb"] = refs.remove
    ns["floor_few"] = floor_few = []
    floor_few.extend(weakref.ref(o, floor_few.remove) for o in small)
    return [
        # The lists are dropped at once (the cycle each forms is left to the collector otherwise).
        Case("Ephemra(1,000 objects)", "E(objects).data.clear()", "PE(objects).data.clear()",
             "[ref(o, cb) for o in objects].clear()", ns),
        Case("iterate 1,000", "for o in e: pass", "for o in pe: pass", "for r in refs: r()", ns),
        Case("index, first entry", "e.index(first)", "pe.index(first)", "refs.index(ref(first))", ns),
        Case("index, entry 500", "e.index(target)", "pe.index(target)", "refs.index(ref(target))", ns,
             ours_is_work=False),
        Case("slice [100:200]", "e[100:200].data.clear()", "pe[100:200].data.clear()",
             "[ref(r(), cb) for r in refs[100:200]].clear()", ns),
        Case("sort() 1,000", "e.sort()", "pe.sort()", "refs.sort(key=call)", ns),
        Case("append, then collect", "few.append(F())", "pfew.append(F())",
             "o = F(); floor_few.append(ref(o, floor_few.remove)); del o", ns),
        Case("e[500]", "e[500]", "pe[500]", "refs[500]()", ns),
        Case("o in e (first entry)", "first in e", "first in pe", "ref(first) in refs", ns),
        # Quadratic in both: each clean-up compares every entry before its own.
        Case("100,000 objects freed at once, last to first", "freed_at_once(E)", "freed_at_once(PE)", None, ns,
             repeats=1),
    ]
