"""NestedDotbag and Configuration."""

import os
import tempfile

from run import Case

from pelmont.datastructures import configuration, dotbag
from pure import configuration as pure_configuration, dotbag as pure_dotbag


def nested_source():
    # about 50 leaves over three levels
    return {f"s{i}": {f"g{j}": {f"k{k}": f"v{i}{j}{k}" for k in range(5)} for j in range(2)} for i in range(5)}


def ini_text():
    lines = ["[DEFAULT]", "timeout = 30", "root = /srv"]
    for s in range(20):
        lines.append(f"[section{s}]")
        lines += [f"option{o} = value {s} {o} %(root)s" for o in range(10)]
    return "\n".join(lines) + "\n"  # 200 options


def yaml_text():
    return "\n".join(
        f"s{i}:\n" + "\n".join(f"  k{k}: {{a: {k}, b: text{k}, c: [1, 2]}}" for k in range(10)) for i in range(10)
    ) + "\n"


def cases():
    tmp = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    ini = os.path.join(tmp, "bench.ini")
    yml = os.path.join(tmp, "bench.yaml")
    with open(ini, "w") as f:
        f.write(ini_text())
    with open(yml, "w") as f:
        f.write(yaml_text())
    N, PN = dotbag.NestedDotbag, pure_dotbag.NestedDotbag
    C, PC = configuration.Configuration, pure_configuration.Configuration
    src = nested_source()
    ns = {
        "N": N, "PN": PN, "C": C, "PC": PC, "src": src, "ini": ini, "yml": yml,
        "n": N({"a": {"b": {"c": 1}}}), "pn": PN({"a": {"b": {"c": 1}}}), "plain": {"a": {"b": {"c": 1}}},
        "big": N(src), "pbig": PN(src), "cfg": C(src), "pcfg": PC(src), "patch": {"s1": {"g0": {"k9": "x"}}},
    }
    return [
        Case("n['a.b.c'] (depth 3)", "n['a.b.c']", "pn['a.b.c']", "plain['a']['b']['c']", ns),
        Case("n['a.b.c'] = 2", "n['a.b.c'] = 2", "pn['a.b.c'] = 2", "plain['a']['b']['c'] = 2", ns),
        Case("'a.b.c' in n", "'a.b.c' in n", "'a.b.c' in pn", "'c' in plain['a']['b']", ns),
        Case("NestedDotbag(50 leaves)", "N(src)", "PN(src)", None, ns),
        Case("update merge", "big.update(patch)", "pbig.update(patch)", None, ns),
        Case("Configuration.copy() (50 leaves)", "cfg.copy()", "pcfg.copy()", None, ns),
        Case("load_cfgs (200 options)", "C().load_cfgs(ini)", "PC().load_cfgs(ini)", None, ns),
        Case("load_yamls (100 mappings)", "C().load_yamls(yml)", "PC().load_yamls(yml)", None, ns),
    ]
