"""hoverly: reading a class-level property from the class and from an instance."""

from run import Case

from pelmont.datastructures import hoverly
from pure import hoverly as pure


def cases():
    # The function is a builtin, so the time measured is the descriptor's own.
    C = type("C", (), {"p": hoverly.hoverly(id)})
    PC = type("PC", (), {"p": pure.hoverly(id)})
    F = type("F", (), {"p": property(id), "plain": 1})
    ns = {"C": C, "c": C(), "PC": PC, "pc": PC(), "F": F, "f": F()}
    return [
        Case("C.p (read from the class)", "C.p", "PC.p", "F.plain", ns),
        Case("c.p (read from an instance)", "c.p", "pc.p", "f.p", ns),
        Case("hoverly(func)", "hoverly(id)", "phoverly(id)", "property(id)",
             {**ns, "hoverly": hoverly.hoverly, "phoverly": pure.hoverly}),
    ]
