"""Logic objects: evaluation, printing and logic_str."""

import re

from run import Case

from pelmont.datastructures import logic
from pure import logic as pure


def cases():
    items = ("alpha.py", "beta.txt", "gamma.cfg")
    typical = r"And('^src/', Not('_test\.py$'), Or(r'\.py$', '\\.pyi$'), 'lib')"
    long = "Or(" + ", ".join(f"And('name{i}', Not('skip{i}', r'\\d{{{i % 4 + 1}}}$'))" for i in range(40)) + ")"
    ns = {"re": re, "items": items, "L": logic, "P": pure, "typical": typical, "long": long}

    def searches(patterns, items):
        """The floor of an evaluation: the same searches by compiled patterns, one after another."""
        calls = []
        for p in patterns:
            name = f"s{len(ns)}"
            ns[name] = re.compile(p).search
            calls += [f"{name}({i!r})" for i in items]
        return "; ".join(calls)

    def both(name, build):
        ns[name] = build(logic)
        ns["p" + name] = build(pure)

    both("and3", lambda m: m.And("a", "e", "p"))  # every pattern is found: all tested
    both("or5", lambda m: m.Or("w", "k", "j", "q", "cfg$"))  # only the last one is found
    both("not4", lambda m: m.Not("w", "k", "j", "q"))  # nothing found: all tested
    both("nested", lambda m: m.And("a", m.Not("zz"), m.Or("q", "^g")))
    both("func", lambda m: m.And(str.islower, "a"))
    both("deep", lambda m: m.And("a", m.Or("b", m.Not("c", m.And("d", "e")), m.Or(str.isdigit, "f"))))

    def pats(obj):  # the pattern texts an evaluation searches, in order
        return [e.pattern for e in obj.expressions if isinstance(e, re.Pattern)]

    compiles = "; ".join(f"re.compile({p!r})" for p in re.findall(r"'((?:[^'\\]|\\.)*)'", long))
    return [
        Case("And, 3 patterns x 3 items", "and3(*items)", "pand3(*items)", searches(pats(ns["and3"]), items), ns),
        Case("Or, 5 patterns x 3 items", "or5(*items)", "por5(*items)", searches(pats(ns["or5"]), items), ns),
        Case("Not, 4 patterns x 3 items", "not4(*items)", "pnot4(*items)", searches(pats(ns["not4"]), items), ns),
        Case("And with nested Not and Or", "nested(*items)", "pnested(*items)",
             searches(["a", "zz", "q", "^g"], items), ns),
        Case("And with a callable", "func(*items)", "pfunc(*items)",
             "str.islower('alpha.py'); str.islower('beta.txt'); str.islower('gamma.cfg'); "
             + searches(["a"], items), ns),
        Case("logic_str, typical", "L.logic_str(typical)", "P.logic_str(typical)",
             r"re.compile('^src/'); re.compile('_test\\.py$'); re.compile('\\.py$'); re.compile('\\.pyi$'); "
             "re.compile('lib')", ns),
        Case(f"logic_str, long ({len(long)} chars)", "L.logic_str(long)", "P.logic_str(long)", compiles, ns),
        Case("str() of a nested object", "str(deep)", "str(pdeep)", "repr(str.isdigit)", ns),
    ]
