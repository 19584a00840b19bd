"""Frame call overhead and Dotbag."""

from run import Case

from pelmont.datastructures import dotbag, probe
from pure import dotbag as pure


def cases():
    ns = {
        "c": probe.Calls(), "pc": pure.Calls(), "n": 12345, "dd": {"k": 1}, "s": "abcdef",
        "D": dotbag.Dotbag, "PD": pure.Dotbag, "kw": {"alpha": 1, "beta": 2, "gamma": 3},
        "d": dotbag.Dotbag(alpha=1, beta=2, gamma=3), "pd": pure.Dotbag(alpha=1, beta=2, gamma=3),
        "plain": type("Plain", (dict,), {})(alpha=1),
    }
    ns["plain"].__dict__  # an ordinary instance dict
    return [
        Case("method call, 0 args", "c.m0()", "pc.m0()", "n.bit_length()", ns),
        Case("method call, 1 arg", "c.m1(1)", "pc.m1(1)", "dd.get('k')", ns),
        Case("method call, 3 args", "c.m3(1, 2, 3)", "pc.m3(1, 2, 3)", "s.find('x', 0, 3)", ns),
        Case("method call, keyword", "c.mkw(a=1)", "pc.mkw(a=1)", "s.expandtabs(tabsize=4)", ns),
        Case("Dotbag(**kw)", "D(**kw)", "PD(**kw)", "dict(**kw)", ns),
        Case("attribute read d.beta", "d.beta", "pd.beta", "dd['k']", ns, ours_is_work=False),
        Case("attribute write d.beta = 2", "d.beta = 2", "pd.beta = 2", "dd['k'] = 2", ns, ours_is_work=False),
        Case("repr(d)", "repr(d)", "repr(pd)", "repr(dd)", ns),
    ]
