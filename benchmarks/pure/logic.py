"""The logic module's classes and logic_str, written in Python (a recursive-descent parser)."""

import re

from pelmont.utils.strings import decode_cli_string

__all__ = ["And", "Or", "Not"]


class BaseLogic:
    def __init__(self, *expressions):
        self.expressions = []
        for obj in expressions:
            if isinstance(obj, str):
                obj = re.compile(obj)
            elif not callable(obj):
                raise TypeError(f"Expression only accepts str and callable. Got: {str(obj)} ({str(type(obj))})")
            self.expressions.append(obj)

    def __call__(self):
        raise NotImplementedError

    def __str__(self):
        parts = []
        for expr in self.expressions:
            if callable(expr):
                parts.append(repr(expr))
            else:
                parts.append("'%s'" % expr.pattern)
        return str(type(self).__name__) + "(" + ", ".join(parts) + ")"

    def __repr__(self):
        return str(self)

    def __eq__(self, other):
        if type(other) is type(self):
            return self.expressions == other.expressions
        return False


def _test(expr, items):
    if isinstance(expr, BaseLogic):
        return bool(expr(*items))
    if callable(expr):
        return any([expr(item) for item in items])
    return any([expr.search(item if type(item) is str else str(item)) for item in items])


class And(BaseLogic):
    def __call__(self, *items):
        for expr in self.expressions:
            if not _test(expr, items):
                return False
        return True


class Or(BaseLogic):
    def __call__(self, *items):
        for expr in self.expressions:
            if _test(expr, items):
                return True
        return False


class Not(BaseLogic):
    def __call__(self, *items):
        for expr in self.expressions:
            if _test(expr, items):
                return False
        return True


_CLASSES = {"And": And, "Or": Or, "Not": Not}
_SPACE = " \t\r\n\f"
_ESCAPES = {"\\": "\\", "'": "'", '"': '"', "n": "\n", "r": "\r", "t": "\t", "a": "\a", "b": "\b", "f": "\f",
            "v": "\v", "\n": ""}
_NAME = re.compile(r"[A-Za-z0-9_\x80-\U0010ffff]*")


def _module_name(name):
    try:
        return globals()[name]
    except KeyError:
        raise NameError(f"name '{name}' is not defined") from None


class _Parser:
    def __init__(self, text):
        self.text = text
        self.i = 0

    def space(self):
        text, i = self.text, self.i
        while i < len(text) and text[i] in _SPACE:
            i += 1
        self.i = i

    def call(self):
        m = _NAME.match(self.text, self.i)
        name = m.group()
        if name not in _CLASSES:
            raise SyntaxError("And, Or or Not expected")
        self.i = m.end()
        self.space()
        if self.text[self.i : self.i + 1] != "(":
            raise SyntaxError("'(' expected")
        self.i += 1
        args = []
        self.space()
        while self.text[self.i : self.i + 1] != ")":
            args.append(self.argument())
            self.space()
            c = self.text[self.i : self.i + 1]
            if c == ",":
                self.i += 1
                self.space()
            elif c != ")":
                raise SyntaxError("',' or ')' expected")
        self.i += 1
        return _module_name(name)(*args)  # the class bound in the module now

    def argument(self):
        text, i = self.text, self.i
        c = text[i : i + 1]
        if c in ("'", '"') or (c and c in "rRuU" and text[i + 1 : i + 2] in ("'", '"')):
            return self.literal()
        return self.call()

    def literal(self):
        text, i = self.text, self.i
        raw = text[i] in "rR"
        if text[i] in "rRuU":
            i += 1
        quote = text[i]
        i += 1
        out = []
        while True:
            if i >= len(text) or text[i] in "\r\n":
                raise SyntaxError("unterminated string literal")
            c = text[i]
            if c == quote:
                break
            if c != "\\":
                out.append(c)
                i += 1
                continue
            if i + 1 >= len(text):
                raise SyntaxError("unterminated string literal")
            d = text[i + 1]
            if raw:
                out.append(c + d)
                i += 2
            elif d in _ESCAPES:
                out.append(_ESCAPES[d])
                i += 2
            elif d in "01234567":
                j = i + 1
                while j < i + 4 and text[j] in "01234567":
                    j += 1
                out.append(chr(int(text[i + 1 : j], 8)))
                i = j
            elif d in "xuU":
                n = {"x": 2, "u": 4, "U": 8}[d]
                digits = text[i + 2 : i + 2 + n]
                if len(digits) != n or not all(h in "0123456789abcdefABCDEF" for h in digits):
                    raise SyntaxError("truncated escape")
                out.append(chr(int(digits, 16)))
                i += 2 + n
            elif d == "N":
                end = text.find("}", i)
                if text[i + 2 : i + 3] != "{" or end < 0:
                    raise SyntaxError("malformed \\N character escape")
                import unicodedata

                out.append(unicodedata.lookup(text[i + 3 : end]))
                i = end + 1
            else:
                out.append(c + d)
                i += 2
        self.i = i + 1
        return "".join(out)


def logic_str(string):
    string = decode_cli_string(string)
    try:
        parser = _Parser(string)
        parser.space()
        result = parser.call()
        parser.space()
        if parser.i != len(string):
            raise SyntaxError("end of text expected")
        return result
    except Exception:
        raise ValueError("Not a properly formatted logic string: %s" % string)
