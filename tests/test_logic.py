"""Logic test objects (And, Or, Not) and logic_str, their parser."""

import doctest
import inspect
import logging
import pathlib
import re
import sys
import unittest

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import pelmont.datastructures.logic as L
from pelmont.datastructures.logic import And, BaseLogic, Not, Or, logic_str
from pelmont.utils.strings import decode_cli_string
from conftest import tb_names

MOD = "pelmont.datastructures.logic"


@pytest.fixture(autouse=True)
def _purge_re_cache():
    # re.compile caches every new pattern; emptying the cache after each test
    # keeps that growth out of the reference-leak check.
    yield
    re.purge()


# ---- the module and its classes ------------------------------------------------------------


def test_module_contents():
    names = list(vars(L))
    assert names[names.index("__builtins__") + 1 :] == [
        "re", "logging", "decode_cli_string", "__all__", "logger",
        "BaseLogic", "And", "Or", "Not", "logic_str", "__test__",
    ]
    assert L.__doc__ is None
    assert (L.re, L.logging, L.decode_cli_string) == (re, logging, decode_cli_string)
    assert L.__all__ == ["And", "Or", "Not"]
    assert L.logger is logging.getLogger(MOD)
    assert L.__test__ == {"logic_str (line 180)": logic_str.__doc__}
    star = {}
    exec(f"from {MOD} import *", star)
    assert sorted(k for k in star if k != "__builtins__") == ["And", "Not", "Or"]


def test_class_shapes():
    assert BaseLogic.__bases__ == (object,)
    own = [k for k in vars(BaseLogic) if k not in ("__dict__", "__weakref__")]
    assert own == ["__module__", "__doc__", "__init__", "__call__", "__str__", "__repr__", "__eq__", "__hash__"]
    assert BaseLogic.__hash__ is None
    for name in ("__init__", "__call__", "__str__", "__repr__", "__eq__"):
        assert getattr(BaseLogic, name).__doc__, name
    for cls in (And, Or, Not):
        assert cls.__bases__ == (BaseLogic,) and type(cls) is type
        assert (cls.__module__, cls.__qualname__) == (MOD, cls.__name__) and cls.__doc__
        assert list(vars(cls)) == ["__module__", "__doc__", "__call__"]
        assert cls.__call__.__doc__ is None
        assert str(inspect.signature(cls.__call__)) == "(self, *items)"
    assert str(inspect.signature(BaseLogic.__init__)) == "(self, *expressions)"
    assert str(inspect.signature(logic_str)) == "(string)"


# doctest's finder keeps growing caches of its own when a module's __test__
# holds the docstring of one of its functions (a module written in Python
# shows the same drift), so this is checked for leaks once only.
@pytest.mark.interpreter_caches
def test_logic_str_docstring_example_passes_under_doctest():
    suite = doctest.DocTestSuite(L)
    result = unittest.TestResult()
    suite.run(result)
    assert result.testsRun >= 1 and result.wasSuccessful(), result.failures + result.errors


# ---- construction ---------------------------------------------------------------------------


def test_expressions_are_compiled_patterns_and_callables():
    class Text(str):
        pass

    inner = Not("b")
    obj = And("a+", Text("x"), len, inner)
    assert type(obj.expressions) is list
    assert obj.expressions[:2] == [re.compile("a+"), re.compile("x")]
    assert obj.expressions[2] is len and obj.expressions[3] is inner
    assert And().expressions == [] and vars(And("a")) == {"expressions": [re.compile("a")]}


@pytest.mark.parametrize("bad", [5, re.compile("a"), b"a", None])
def test_construction_refuses_what_is_neither_str_nor_callable(bad):
    with pytest.raises(TypeError) as info:
        Or("ok", bad)
    assert info.value.args == (f"Expression only accepts str and callable. Got: {bad} ({type(bad)})",)
    assert tb_names(info.value)[-1] == f"{MOD}.BaseLogic.__init__"


def test_construction_errors():
    with pytest.raises(TypeError, match=r"^Expression only accepts str and callable\. Got: 5 \(<class 'int'>\)$"):
        And(5)
    with pytest.raises(re.error):
        And("[")


def test_construction_reads_re_at_call_time(monkeypatch):
    class FakeRe:
        @staticmethod
        def compile(text):
            return len  # anything callable will do

    monkeypatch.setattr(L, "re", FakeRe)
    assert And("a").expressions == [len]


# ---- evaluation -----------------------------------------------------------------------------


def is_x(item):
    return item == "x"


@pytest.mark.parametrize(
    "obj, items, expected",
    [
        (And(), ("a",), True),
        (Or(), ("a",), False),
        (Not(), ("a",), True),
        (And("a"), (), False),
        (Or("a"), (), False),
        (Not("a"), (), True),
        (And("a", "b"), ("xa", "yb"), True),
        (And("a", "b"), ("a",), False),
        (And("a", "b"), ("ab",), True),
        (Or("^x$", "y"), ("abc",), False),
        (Or("b"), ("abc",), True),
        (Or("q", "c$"), ("abc",), True),
        (Not("a", "b"), ("c", "d"), True),
        (Not("a"), ("b", "a"), False),
        (And("1"), (10,), True),
        (And("a"), (["x", "a"],), True),
        (And("A"), ("a",), False),
        (And("(?i)A"), ("a",), True),
        (And("a", Not("b")), ("ab",), False),
        (And("a", Not("b")), ("a", "c"), True),
        (Or(Not("a"), "z"), ("a", "z"), True),
        (And(is_x), ("y", "x"), True),
        (Not(is_x), ("y", "x"), False),
        (And(is_x, "y"), ("x",), False),
    ],
)
def test_evaluation(obj, items, expected):
    assert obj(*items) is expected


def test_callables_see_every_item_and_later_expressions_are_not_tested():
    calls = []

    def record(item):
        calls.append(item)
        return True

    assert And(record)("a", "b", "c") is True
    assert calls == ["a", "b", "c"]  # every item, although the first already answered
    calls.clear()
    assert And("x", record)("a", "b") is False and calls == []
    assert Or("a", record)("a") is True and calls == []
    assert Not("a", record)("a") is False and calls == []
    assert Or("z", record)("a") is True and calls == ["a"]


def test_nested_objects_get_all_items_at_once():
    seen = []

    class Spy(And):
        def __call__(self, *items):
            seen.append(items)
            return 1  # only its truth value counts

    assert Or(Spy())("a", 2) is True and seen == [("a", 2)]


def test_items_are_turned_into_text_by_str_once_per_pattern():
    class Item:
        count = 0

        def __str__(self):
            Item.count += 1
            return "abc"

    class Text(str):
        def __str__(self):
            return "zzz"

    assert Or("x", "y")(Item()) is False and Item.count == 2
    assert And("z")(Text("a")) is True  # only an exact str is taken as it is


def test_every_call_is_made_before_any_result_is_tested():
    events = []

    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    def answer(item):
        events.append(item)
        return Bad()

    with pytest.raises(ZeroDivisionError) as info:
        Or(answer)("a", "b")
    assert events == ["a", "b"]
    assert f"{MOD}.Or.__call__" in tb_names(info.value)


def test_errors_propagate_from_callables_str_and_search():
    def boom(item):
        raise KeyError(item)

    class Unprintable:
        def __str__(self):
            raise LookupError("no text")

    with pytest.raises(KeyError):
        Not(boom)("a")
    with pytest.raises(LookupError):
        And("a")(Unprintable())
    obj = And("a")
    obj.expressions.append(object())  # neither a pattern nor callable
    with pytest.raises(AttributeError):
        obj("a")
    # expr.search(text): the attribute is read before the item's text is made
    obj = And()
    obj.expressions.append(["not a pattern"])
    with pytest.raises(AttributeError):
        obj(Unprintable())


def test_base_class_cannot_be_evaluated():
    with pytest.raises(NotImplementedError) as info:
        BaseLogic("a")()
    assert info.value.args == ()
    with pytest.raises(TypeError, match=r"^__call__\(\) takes exactly 1 positional argument \(2 given\)$"):
        BaseLogic("a")("a")


def test_expressions_are_read_afresh_and_may_change_while_evaluating():
    obj = And("a")
    obj.expressions = [re.compile("b")]
    assert obj("b") is True and str(obj) == "And('b')"

    def clear(item):
        obj.expressions.clear()
        return True

    obj.expressions = [clear, re.compile("never")]
    assert obj("x") is True  # the list emptied under the walk: nothing left to test
    obj.expressions = (re.compile("a"),)  # any iterable will do
    assert obj("a") is True and obj == obj


def test_evaluation_reads_base_logic_at_call_time(monkeypatch):
    nested = Not("a")
    monkeypatch.setattr(L, "BaseLogic", type("Other", (), {}))
    # no longer a test object: a plain callable, called once per item
    assert And(nested)("a", "b") is True


# ---- text form, equality ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "obj, text",
    [
        (And("a", Or("b", "c")), "And('a', Or('b', 'c'))"),
        (Not(), "Not()"),
        (And("it's"), "And('it's')"),
        (Or(r"\d+", Not(And())), r"Or('\d+', Not(And()))"),
        (And(is_x), f"And({is_x!r})"),
    ],
)
def test_text_form(obj, text):
    assert str(obj) == text and repr(obj) == text


def test_text_form_uses_the_class_name_and_the_pattern_attribute():
    class Mine(Or):
        pass

    class Pattern:
        pattern = ("tuple",)  # formatted with %: a tuple gives the arguments

    obj = Mine("a")
    obj.expressions.append(Pattern())
    assert str(obj) == "Mine('a', 'tuple')"


def test_nested_objects_print_through_their_own_repr_and_str():
    class Loud(Not):
        def __repr__(self):
            return "LOUD"

    class Short(Not):
        def __str__(self):
            return "S"

    assert str(And(Loud("a"), Short("b"), Or(Short()))) == "And(LOUD, S, Or(S))"


def test_failures_in_nested_objects_keep_one_entry_per_function():
    class NoPattern:
        pass

    inner = Not("a")
    inner.expressions.append(NoPattern())
    with pytest.raises(AttributeError) as info:
        str(Or(And(inner)))
    names = [n.removeprefix(f"{MOD}.") for n in tb_names(info.value) if n.startswith(MOD)]
    assert names == ["BaseLogic.__str__"] + ["BaseLogic.__repr__", "BaseLogic.__str__"] * 2

    def fail(item):
        raise KeyError(item)

    with pytest.raises(KeyError) as info:
        Or(And(Not(fail)))("a")
    names = [n.removeprefix(f"{MOD}.") for n in tb_names(info.value) if n.startswith(MOD)]
    assert names == ["Or.__call__", "And.__call__", "Not.__call__"]


@pytest.mark.parametrize(
    "a, b, equal",
    [
        (And("a"), And("a"), True),
        (And("a", Not("b")), And("a", Not("b")), True),
        (And(is_x), And(is_x), True),
        (And("a"), Or("a"), False),
        (And("a"), And("a", "b"), False),
        (And("a"), "a", False),
        (And("a", Not("b")), And("a", Not("c")), False),
        (And(lambda x: x), And(lambda x: x), False),
    ],
)
def test_equality(a, b, equal):
    assert (a == b) is equal and (a != b) is (not equal)


def test_subclass_never_equals_and_objects_are_unhashable():
    class Sub(And):
        pass

    assert (Sub("a") == And("a")) is False and (And("a") == Sub("a")) is False
    with pytest.raises(TypeError, match="unhashable"):
        hash(And("a"))


# ---- logic_str ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected",
    [
        ("And('a', 'b')", And("a", "b")),
        ('Or("a", "b")', Or("a", "b")),
        ("Or(\"a\", 'b')", Or("a", "b")),
        ("And('a', Not('b'))", And("a", Not("b"))),
        ("  And( 'a' ,'b' ) ", And("a", "b")),
        ("\t\r\n\fAnd\n(\n'a'\n,\n)\n", And("a")),
        ("Not()", Not()),
        ("Or(And(), Not(Or()),)", Or(And(), Not(Or()))),
        ("And('it\"s', \"it's\")", And('it"s', "it's")),
    ],
)
def test_logic_str_builds_the_object(text, expected):
    assert logic_str(text) == expected


@pytest.mark.parametrize(
    "literal, value",
    [
        (r"'\d+'", "\\d+"),
        (r"r'\bx'", "\\bx"),
        (r"R'\bx'", "\\bx"),
        (r"'\bx'", "\bx"),
        (r"u'\bx'", "\bx"),
        (r"U'\t'", "\t"),
        (r"'\\ \' \" \n \r \t \a \f \v'", "\\ ' \" \n \r \t \a \f \v"),
        (r"'\0 \7 \101 \1011 \777 \.'", "\0 \7 A A1 \u01ff \\."),
        (r"'\x41\u00e9\U0001F600\N{BULLET}\N{LATIN SMALL LETTER A}'", "A\u00e9\U0001f600\u2022a"),
        (r"'\ud800'", "\ud800"),
        ("'a\\\nb'", "ab"),
        ("'a\\\r\nb'", "ab"),
        (r"r'it\'s'", "it\\'s"),
        (r"r'\\'", "\\\\"),
        (r'"\'"', "'"),
        ("'é\U0001f600\0'", "é\U0001f600\0"),
        ("''", ""),
    ],
)
def test_string_literals(literal, value):
    assert logic_str(f"Or({literal}, Not())").expressions[0].pattern == value


@pytest.mark.parametrize(
    "text",
    [
        "", "   ", "'a'", "and('a')", "AND('a')", "Xor('a')", "And(a)", "And('a') Or('b')", "And('a', x='b')",
        "BaseLogic('a')", "And", "And(", "And('a'", "And('a',", "And(,)", "And('a',,)", "And('a' 'b')",
        "And('a')\0", "And('a\nb')", "And('a\rb')", "And('a", "And(\"a')", "And('a\\')", "And(b'a')",
        "And(f'a')", "And(rb'a')", "And(ur'a')", "And(r 'a')", "And1('a')", "Andé('a')", "\uff21nd('a')",
        "And('\\x4')", "And('\\u12')", "And('\\U0011FFFF')", "And('\\N{no such character}')", "And('\\N{}')",
        "And('\\N{BULLET')", "And('\\N')", "And('a'))", "And(('a'))", "And(# x\n'a')", "And(Not)",
        "And('a')\\\n",
    ],
)
def test_malformed_text_raises_one_value_error(text):
    with pytest.raises(ValueError) as info:
        logic_str(text)
    assert type(info.value) is ValueError
    assert info.value.args == (f"Not a properly formatted logic string: {text}",)
    assert info.value.__cause__ is None and not info.value.__suppress_context__
    assert tb_names(info.value)[-1] == f"{MOD}.logic_str"


def test_construction_errors_become_the_context():
    with pytest.raises(ValueError, match=r"^Not a properly formatted logic string: And\('\['\)$") as info:
        logic_str("And('[')")
    assert isinstance(info.value.__context__, re.error)
    with pytest.raises(ValueError) as info:
        logic_str("Not(And('a'), Or('('))")
    assert isinstance(info.value.__context__, re.error)


def test_exceptions_outside_exception_propagate(monkeypatch):
    class Stop(BaseException):
        pass

    def refuse(*args):
        raise Stop

    monkeypatch.setattr(L, "Not", refuse)
    with pytest.raises(Stop):
        logic_str("And(Not())")


def test_classes_are_looked_up_at_call_time_innermost_first(monkeypatch):
    built = []

    def recording(cls):
        def make(*args):
            built.append((cls.__name__, args))
            return cls(*args)

        return make

    for name in ("And", "Or", "Not"):
        monkeypatch.setattr(L, name, recording(getattr(L, name)))
    obj = logic_str("Or(Not('a'), And(), 'b')")
    assert [name for name, _ in built] == ["Not", "And", "Or"]
    assert built[0][1] == ("a",) and built[2][1][2] == "b"
    assert obj == Or(Not("a"), And(), "b")


def test_decode_cli_string_is_called_first_and_its_result_parsed(monkeypatch):
    seen = []

    def decode(value):
        seen.append(value)
        return "Or('x')" if value == b"raw" else value

    monkeypatch.setattr(L, "decode_cli_string", decode)
    assert logic_str(b"raw") == Or("x") and seen == [b"raw"]
    monkeypatch.setattr(L, "decode_cli_string", lambda value: "Or('x')" + value)
    with pytest.raises(ValueError, match=r"^Not a properly formatted logic string: Or\('x'\)\)$"):
        logic_str(")")
    # a result that is not a str cannot be parsed
    monkeypatch.setattr(L, "decode_cli_string", lambda value: 42)
    with pytest.raises(ValueError, match=r"^Not a properly formatted logic string: 42$") as info:
        logic_str("And()")
    assert isinstance(info.value.__context__, TypeError)


def test_decode_cli_string_errors_propagate_unchanged():
    with pytest.raises(TypeError, match="expected a str, got int"):
        logic_str(5)


def test_logic_str_rejects_keyword_misuse():
    with pytest.raises(TypeError, match=r"^logic_str\(\) got an unexpected keyword argument 'text'$"):
        logic_str(text="And()")
    assert logic_str(string="And()") == And()


# ---- no input crashes ------------------------------------------------------------------------


DEPTH = 100_000


def test_deeply_nested_text_parses_and_deep_objects_end_in_recursion_error():
    deep = logic_str("Not(" * DEPTH + "'a'" + ")" * DEPTH)
    inner = deep
    for _ in range(DEPTH - 1):
        inner = inner.expressions[0]
    assert inner == Not("a")
    for use in (str, repr, lambda obj: obj("a"), lambda obj: obj == logic_str(f"Not({obj})")):
        with pytest.raises(RecursionError):
            use(deep)
    with pytest.raises(ValueError):
        logic_str("And(" * DEPTH)


def test_deep_objects_built_in_python_end_in_recursion_error():
    obj, twin = Or("a"), Or("a")
    for _ in range(DEPTH):
        obj, twin = And(obj), And(twin)
    for use in (str, repr, lambda o: o("a"), lambda o: o == twin):
        with pytest.raises(RecursionError):
            use(obj)


def test_large_inputs():
    many = logic_str("Or(" + "'a', " * 200_000 + ")")
    assert len(many.expressions) == 200_000 and many("a") is True
    # A megabyte literal, plain and full of escapes, read to the end before
    # the text fails (compiling a pattern that long would only time re).
    literals = ("x" * 1_000_000, r"\x41\n" * 160_000)
    texts = [f"And('{lit}' x)" for lit in literals] + [f"And('{lit}" for lit in literals]
    for text in texts + ["And(" + "'a'" * 300_000, "\0" * 1_000_000]:
        with pytest.raises(ValueError) as info:
            logic_str(text)
        assert info.value.__context__.msg.startswith(("',' or ')' expected", "unterminated", "And, Or or Not"))


# ---- the text form against the classes written in Python ---------------------------------------
#
# Nested And, Or and Not objects print in place, straight into the text of
# the outermost call; everything else takes the road Python takes.  Each
# scenario runs against both modules: same result or exception (message and
# traceback entries), same calls into user code, in the same order.

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "benchmarks"))
from pure import logic as pure_logic  # noqa: E402


def entries(exc):
    """The qualified names of an exception's traceback entries, innermost last."""
    names = []
    tb = exc.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_qualname)
        tb = tb.tb_next
    return names


def twin_run(mod, scenario):
    log = []
    try:
        result = ("ok", scenario(mod, log))
    except Exception as exc:  # noqa: BLE001 - the outcome is what is compared
        result = ("raised", type(exc), str(exc), entries(exc))
    return result, log


class Expr:
    """A callable expression of the caller's own: its repr() logs, runs `action` once, returns `text`."""

    def __init__(self, log, text, action=None):
        self.log, self.text, self.action = log, text, action

    def __call__(self, *items):
        return True

    def __repr__(self):
        self.log.append(("repr", self.text))
        action, self.action = self.action, None
        if action:
            action()
        return self.text


def renamed_while_printed(m, log):
    # The class name is read after the expressions are printed.
    def rename():
        m.And.__name__ = "Renamed"

    try:
        return str(m.Or("a", m.And("b", Expr(log, "e", rename), m.Not("c")), m.And("d")))
    finally:
        m.And.__name__ = "And"


def name_of_a_str_subclass(m, log):
    class Name(str):
        def __str__(self):
            log.append(("str", str.__str__(self)))
            return self

        def __add__(self, other):
            log.append(("add", str.__str__(self), other))
            return Name(str.__add__(self, other))

    class Mine(m.Not):
        pass

    Mine.__name__ = Name("Mine")
    return str(m.Or("a", Mine("b", m.And("c", Mine())), "d")), repr(Mine("x"))


def name_through_a_metaclass(m, log):
    class Meta(type):
        @property
        def __name__(cls):
            log.append("name")
            return "Meta"

    class M(m.And, metaclass=Meta):
        pass

    return str(m.Or(M("x", m.Not("y")), "z")), str(M(m.Or("q")))


def name_text_not_a_str(m, log):
    class Joined:
        def __add__(self, other):
            log.append(("add", other))
            return self

    class Name(str):
        def __str__(self):
            return self

        def __add__(self, other):
            return Joined()

    class Mine(m.And):
        pass

    Mine.__name__ = Name("Mine")
    return str(m.Or(m.Not(Mine("a"))))


def own_repr_and_str(m, log):
    class Loud(m.Not):
        def __repr__(self):
            log.append(("Loud", len(self.expressions)))
            return "LOUD"

    class Short(m.Not):
        def __str__(self):
            log.append("Short")
            return "S\u20ac"

    class Five(m.And):
        def __str__(self):
            return 5

    seen = [str(m.And(Loud("a"), m.Or(Short("b"), m.Not(Loud())), Short()))]
    try:
        str(m.Or(m.And("a", Five("b"))))
    except TypeError as exc:
        seen.append((str(exc), entries(exc)[1:]))
    return seen


def reassigned_after_first_use(m, log):
    class Sub(m.Not):
        pass

    obj = m.And(Sub("a", Sub("b")), m.Or(Sub()))
    seen = [str(obj)]
    Sub.__repr__ = lambda self: log.append("repr") or "R"
    seen.append(str(obj))
    del Sub.__repr__
    Sub.__str__ = lambda self: log.append("str") or "T"
    seen.append(str(obj))
    del Sub.__str__
    Sub.expressions = property(lambda self: log.append("expressions") or [re.compile("p")])
    seen.append(str(obj))
    del Sub.expressions
    seen.append(str(obj))
    return seen


def expressions_changed_while_printed(m, log):
    later = m.Not("later")
    obj = m.And("a")

    def edit():
        obj.expressions.append(m.Or("appended"))  # the list is read live: printed
        obj.expressions.pop(0)  # the walk goes on at the next index
        later.expressions[:] = [re.compile("changed")]
        later.__class__ = m.Or

    obj.expressions += [m.Or(m.Not(Expr(log, "e", edit))), "ignored", later]
    obj.expressions[2] = re.compile("two")
    return str(obj), str(obj)


def expressions_emptied_while_printed(m, log):
    obj = m.And("a")
    inner = m.Not("b")

    def empty():
        obj.expressions.clear()
        inner.expressions.clear()

    obj.expressions += [m.Or(Expr(log, "e", empty), inner), m.Not("never")]
    return str(obj)


def printed_again_while_printed(m, log):
    obj = m.And("a")
    inner = []
    obj.expressions += [m.Or(Expr(log, "e", lambda: inner.append(str(obj)))), m.Not("b")]
    return str(obj), inner


def raising_deep_expression(m, log):
    def boom():
        raise ValueError("boom")

    return str(m.Or("a", m.And(m.Not("b", Expr(log, "e", boom)), "c")))


def patterns_of_every_kind(m, log):
    class Holder:
        def __init__(self, pattern):
            self.pattern = pattern

    class Text(str):
        def __str__(self):
            log.append("str of pattern")
            return "text"

    obj = m.And("plain", "\u00e9\u20ac\U0001f600", m.Not(r"\d+'"))
    obj.expressions += [re.compile(b"by+tes"), Holder(Text("sub")), Holder(("tuple",)), Holder(None), Holder(7)]
    return str(obj)


def pattern_missing(m, log):
    inner = m.Not("a")
    inner.expressions.append(object())
    return str(m.Or("b", m.And(inner)))


def colliding_key_in_a_nested_object(m, log):
    # A key of the nested object's instance dict with the hash of
    # "expressions" runs code in the middle of its attribute lookup.
    obj = m.And("a")
    inner = m.Not("b")

    class Collide:
        armed = False

        def __hash__(self):
            return hash("expressions")

        def __eq__(self, other):
            if Collide.armed:
                Collide.armed = False
                log.append("collide")
                obj.expressions.append(m.Or("late"))
                inner.expressions = [re.compile("swapped")]
            return False

    saved = dict(vars(inner))
    vars(inner).clear()
    vars(inner)[Collide()] = None
    vars(inner).update(saved)  # (comparing with the key, unarmed)
    Collide.armed = True
    obj.expressions.append(inner)
    return str(obj), str(obj)


# A class named by a str subclass leaves references behind in the interpreter
# itself (16 a class, with no test object in sight): checked once only.
NAMED_BY_A_SUBCLASS = pytest.mark.interpreter_caches

SCENARIOS = [
    renamed_while_printed,
    pytest.param(name_of_a_str_subclass, marks=NAMED_BY_A_SUBCLASS),
    name_through_a_metaclass,
    pytest.param(name_text_not_a_str, marks=NAMED_BY_A_SUBCLASS),
    own_repr_and_str, reassigned_after_first_use, expressions_changed_while_printed,
    expressions_emptied_while_printed, printed_again_while_printed, raising_deep_expression,
    patterns_of_every_kind, pattern_missing, colliding_key_in_a_nested_object,
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: getattr(s, "__name__", None))
def test_text_form_same_as_the_python_classes(scenario):
    assert twin_run(L, scenario) == twin_run(pure_logic, scenario)


def deepest_printed(m):
    """The deepest nesting str() prints at a recursion limit just above the current depth."""
    depth = len(inspect.stack(0))
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(depth + 160)
    try:
        best = 0
        for n in range(1, 200):
            obj = m.Or("leaf")
            for _ in range(n):
                obj = m.And("x", obj)
            try:
                str(obj)
            except RecursionError:
                break
            best = n
        return best
    finally:
        sys.setrecursionlimit(old)


def test_each_object_printed_in_place_counts_as_its_two_calls():
    # repr() of a nested object is a call of __repr__ and one of __str__,
    # as in Python: the deepest object printed is the same.
    ours, python = deepest_printed(L), deepest_printed(pure_logic)
    assert 40 < ours < 199 and ours == python


# ---- properties --------------------------------------------------------------------------------

# Patterns print verbatim, so only those without quotes, backslashes and line
# breaks read back; regular-expression operators that can fail are left out.
patterns = st.text(
    st.characters(codec="utf-8", exclude_characters="'\"\\\n\r()[]{}*+?|"), max_size=6
)
classes = st.sampled_from([And, Or, Not])


def make(cls, args):
    return cls(*args)


trees = st.recursive(
    st.builds(make, classes, st.lists(patterns, max_size=3)),
    lambda kids: st.builds(make, classes, st.lists(kids | patterns, max_size=4)),
    max_leaves=12,
)


# Hypothesis keeps filling caches of its own while it generates examples; the
# same drift shows with these classes written in Python, so these two are
# checked for leaks once only (the tables above run the same paths under the
# leak check).
@pytest.mark.interpreter_caches
@settings(max_examples=60)
@given(trees)
def test_printed_objects_read_back_equal(obj):
    assert logic_str(str(obj)) == obj


# Pieces of the grammar, so that random text often gets deep into it.
pieces = st.sampled_from(list("AndOrNt()'\",\\ rRuUxN{}0\n") + ["And(", "'a'", "Not(", "), ", "\\N{"])


@pytest.mark.interpreter_caches
@settings(max_examples=150)
@given(st.one_of(st.text(), st.lists(pieces, max_size=30).map("".join)))
def test_any_text_gives_an_object_or_the_value_error(text):
    try:
        obj = logic_str(text)
    except ValueError as exc:
        assert exc.args == (f"Not a properly formatted logic string: {text}",)
    else:
        assert type(obj) in (And, Or, Not)
