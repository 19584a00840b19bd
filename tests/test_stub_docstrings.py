"""Each module's .pyi stub documents every class and function it declares.

Editors show the stub's docstrings on hover, and one the stub lacks is taken
from a base class, which tells of another method.  So every definition of a
stub has a docstring: where the runtime object's ``__doc__`` (its own or the
one it inherits as an attribute) is a str, the stub has that very text; where
the runtime has none, the stub says what the method does.  A stub docstring
is taken as the interpreter would store it had the stub been a module:
indentation cleaned the way the compiler does.
"""

import ast
import importlib
import inspect
from pathlib import Path

import pytest

import pelmont.datastructures

# Parsing and compiling the stubs, and getattr with names made at run time
# (missing ones too), make the interpreter's own caches drift, as they do for
# a pure-Python module; the reads of __doc__ underneath are the ones the module
# tests make under the leak check.
pytestmark = pytest.mark.interpreter_caches

PACKAGE = Path(pelmont.datastructures.__file__).parent
MODULES = sorted(p.stem for p in PACKAGE.glob("*.pyi"))


def compiled(node):
    """The __doc__ that node's docstring becomes once compiled, or None."""
    raw = ast.get_docstring(node, clean=False)
    if raw is None:
        return None
    holder = ast.FunctionDef(
        name="holder", args=ast.arguments(), body=[ast.Expr(ast.Constant(raw))], decorator_list=[], type_params=[]
    )
    namespace = {}
    exec(compile(ast.fix_missing_locations(ast.Module([holder], [])), "<docstring>", "exec"), namespace)
    return namespace["holder"].__doc__


def stub_docs(name):
    """{dotted name: docstring} for the stub's module, classes and functions; '' is the module."""
    tree = ast.parse((PACKAGE / f"{name}.pyi").read_text())
    docs = {"": [compiled(tree)]}

    def walk(body, prefix):
        for node in body:
            if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
                docs.setdefault(prefix + node.name, []).append(compiled(node))
                if isinstance(node, ast.ClassDef):
                    walk(node.body, f"{prefix}{node.name}.")

    walk(tree.body, "")
    # An overloaded function carries its docstring once, on the first overload,
    # so that editors listing the overloads show it once.
    return {key: texts[0] if not any(texts[1:]) else texts for key, texts in docs.items()}


def resolve(module, dotted):
    obj = module
    for part in filter(None, dotted.split(".")):
        obj = getattr(obj, part)
    return obj


def runtime_docs(module):
    """{dotted name: __doc__} for what the module defines itself that has a docstring."""
    docs = {"": module.__doc__}
    for name, obj in vars(module).items():
        if not (callable(obj) and getattr(obj, "__module__", None) == module.__name__):
            continue
        if getattr(obj, "__name__", None) != name:  # an alias of another entry
            continue
        docs[name] = obj.__doc__
        if inspect.isclass(obj):
            for attr, value in vars(obj).items():
                if isinstance(value, (classmethod, staticmethod)):
                    value = value.__func__  # what reading the attribute shows
                if callable(value) or isinstance(value, property):
                    docs[f"{name}.{attr}"] = value.__doc__
    return {key: doc for key, doc in docs.items() if isinstance(doc, str) or key == ""}


@pytest.mark.parametrize("name", MODULES)
def test_stub_docstrings_are_the_runtime_ones(name):
    module = importlib.import_module(f"pelmont.datastructures.{name}")
    stub = stub_docs(name)
    runtime = runtime_docs(module)
    # What the stub declares is compared with what the runtime finds under the
    # same name, inherited or not; names the runtime lacks are stubtest's business.
    for key in stub:
        try:
            runtime.setdefault(key, resolve(module, key).__doc__)
        except AttributeError:
            pass
    runtime = {key: doc for key, doc in runtime.items() if isinstance(doc, str) or key == ""}
    assert {key: doc for key, doc in stub.items() if key in runtime} == runtime


@pytest.mark.parametrize("name", MODULES)
def test_every_stub_definition_has_a_docstring(name):
    undocumented = [key for key, doc in stub_docs(name).items() if key and not (isinstance(doc, str) and doc.strip())]
    assert undocumented == []


def test_the_walk_sees_what_it_compares():
    """The comparison above is not vacuous: known entries on both sides."""
    stub = stub_docs("logic")
    assert stub["And"].startswith("True when every expression") and stub["And.__call__"].startswith("True when")
    assert stub_docs("dotbag")["NestedDotbag.pop"].startswith("D.pop(k[,d])")  # the first overload's
    runtime = runtime_docs(importlib.import_module("pelmont.datastructures.logic"))
    assert {"BaseLogic", "BaseLogic.__init__", "logic_str"} <= set(runtime)
    assert "And.__call__" not in runtime  # no docstring at runtime
    function = ast.parse('def f():\n    """One.\n\n    Two\n      three\n    """').body[0]
    assert compiled(function) == "One.\n\nTwo\n  three\n"
