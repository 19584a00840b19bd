// pelmont.datastructures.logic: boolean test objects built from regular
// expressions and callables, and the parser of their printed form.
#include "frame/frame.hpp"
#include "frame/text.hpp"
#include "frame/stack.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace pm;

namespace {

// ---- small helpers ------------------------------------------------------------------

// A str under construction (the interpreter's own writer).
class Writer {
    PyUnicodeWriter* w_;

public:
    explicit Writer(Py_ssize_t size_hint = 0) : w_(PyUnicodeWriter_Create(size_hint)) {
        if (!w_) raise();
    }
    ~Writer() {
        if (w_) PyUnicodeWriter_Discard(w_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void ch(Py_UCS4 c) { check(PyUnicodeWriter_WriteChar(w_, c)); }
    void str(PyObject* s) { check(PyUnicodeWriter_WriteStr(w_, s)); }
    void sub(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
        if (end > start) check(PyUnicodeWriter_WriteSubstring(w_, s, start, end));
    }
    Ref finish() {
        PyUnicodeWriter* w = w_;
        w_ = nullptr;
        return own(PyUnicodeWriter_Finish(w));
    }
};

// The results of one expression over all items: a few live inline, more
// on the heap.
class Results {
    static constexpr Py_ssize_t inline_size = 8;
    Ref small_[inline_size];
    std::vector<Ref> big_;
    Ref* slots_;

public:
    explicit Results(Py_ssize_t n) : slots_(small_) {
        if (n > inline_size) {
            big_.resize(static_cast<std::size_t>(n));
            slots_ = big_.data();
        }
    }
    Ref& operator[](Py_ssize_t i) { return slots_[i]; }
};

// Runs `test(expr)` for every entry of `exprs` (as `for expr in exprs`),
// stopping at the first one whose result is `stop_on`; returns whether it
// stopped.  A list is walked by index, re-reading its size, as its own
// iterator does, so expressions that change the list cannot break the walk.
template <class Test>
bool stops(PyObject* exprs, bool stop_on, Test&& test) {
    if (PyList_CheckExact(exprs)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(exprs); ++i) {
            Ref expr = borrow(PyList_GET_ITEM(exprs, i));
            if (test(expr.get()) == stop_on) return true;
        }
        return false;
    }
    Ref it = iter(exprs);
    while (Ref expr = next(it))
        if (test(expr.get()) == stop_on) return true;
    return false;
}

// The method `pattern.search` as the interpreter's compiled patterns have
// it, and their type: that type is immutable and its instances have no
// attributes of their own, so reading `pattern.search` runs no code and
// always finds this method.  Taken from the first pattern seen, kept for the
// process.
PyTypeObject* pattern_type = nullptr;
PyObject* pattern_search = nullptr;

bool is_compiled_pattern(PyObject* pattern) {
    PyTypeObject* t = Py_TYPE(pattern);
    if (t == pattern_type) return true;
    if (pattern_type || !PyType_HasFeature(t, Py_TPFLAGS_IMMUTABLETYPE) || std::strcmp(t->tp_name, "re.Pattern"))
        return false;
    Ref m = steal(_PyType_LookupRef(t, ID(search)));
    if (!m || !Py_IS_TYPE(m.get(), &PyMethodDescr_Type)) return false;
    pattern_search = m.release();
    pattern_type = reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(t)));
    return true;
}

// ---- class BaseLogic ------------------------------------------------------------------

const char BaseLogic_doc[] =
    "Base of the boolean test objects.\n"
    "\n"
    "A test object holds a list of expressions, each a compiled regular\n"
    "expression (given as a str) or a callable, nested test objects included.\n"
    "Calling it with items tests the expressions against the items; the\n"
    "subclasses decide how the results combine.  Test objects print as the\n"
    "constructor call that logic_str() reads back, and compare equal when they\n"
    "are of the same class and hold equal expressions.";

// def __init__(self, *expressions):
Ref BaseLogic_init(Fn& f, PyObject* self, PyObject* expressions) {
    Ref list = new_list();
    setattr(self, ID(expressions), list);  // self.expressions = []
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(expressions); ++i) {
        PyObject* obj = PyTuple_GET_ITEM(expressions, i);
        if (isinstance_of(obj, &PyUnicode_Type)) {
            Ref pattern = call_method(f.global(ID(re)), ID(compile), obj);  // re.compile(obj)
            check(PyList_Append(list, pattern));
        } else if (PyCallable_Check(obj)) {
            check(PyList_Append(list, obj));
        } else {
            Ref kind = str(reinterpret_cast<PyObject*>(Py_TYPE(obj)));
            Ref message = join({LIT("Expression only accepts str and callable. Got: "), str(obj), LIT(" ("), kind,
                                LIT(")")});
            PyErr_SetObject(PyExc_TypeError, message);
            raise();
        }
    }
    return none();
}
Def BaseLogic_init_def = def<BaseLogic_init>(
    "__init__", "self, *expressions",
    "Store the expressions in self.expressions, in order.\n"
    "\n"
    "A str is compiled with re.compile(); any other expression must be\n"
    "callable (a function, or another test object) and is stored as it is.\n"
    "Anything else raises TypeError.");

// BaseLogic(...) calls __init__ directly while the class resolves it to the
// function above (see INIT_SLOT).
Stock own_init{calls("__init__", BaseLogic_init_def)};

// def __call__(self): raise NotImplementedError
Ref BaseLogic_call(Fn&, PyObject*) {
    PyErr_SetNone(PyExc_NotImplementedError);
    raise();
}
Def BaseLogic_call_def = def<BaseLogic_call>(
    "__call__", "self", "Evaluate the test; the subclasses And, Or and Not define how.");

extern Def BaseLogic_str_def, BaseLogic_repr_def;

// The text form under construction (see TextBuffer), with the pieces a
// text form is made of written in one step each.
class Text : public TextBuffer {
public:
    // ", " between two parts
    void comma() {
        char* at = room(2);
        if (kind() == PyUnicode_1BYTE_KIND) {
            at[0] = ',';
            at[1] = ' ';
            advance(2);
        } else {
            ascii(", ", 2);
        }
    }
    // name + "(" for a plain str name
    void call_of(PyObject* name) {
        if (PyUnicode_IS_ASCII(name) && kind() == PyUnicode_1BYTE_KIND) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(name);
            char* at = room(n + 1);
            move_bytes(at, reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(name)), static_cast<std::size_t>(n));
            at[n] = '(';
            advance(n + 1);
            return;
        }
        str(name);
        ch('(');
    }
    // "'" + s + "'"
    void quoted(PyObject* s) {
        if (PyUnicode_IS_ASCII(s) && kind() == PyUnicode_1BYTE_KIND) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(s);
            char* at = room(n + 2);
            at[0] = '\'';
            move_bytes(at + 1, reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(s)), static_cast<std::size_t>(n));
            at[n + 1] = '\'';
            advance(n + 2);
            return;
        }
        ch('\'');
        str(s);
        ch('\'');
    }
};

// A nested object printed in place: repr() is this module's __repr__, which
// is str(), which is this module's __str__; and `expressions` is an
// instance attribute alone (the class has none), read from the instance
// dict.
Stock nested_text{calls("__repr__", BaseLogic_repr_def), calls("__str__", BaseLogic_str_def),
                  absent("expressions")};
// The object str() is called on: only its `expressions` matters.
Stock own_expressions{absent("expressions")};


// self.expressions, for an object whose type has no `expressions` (a
// proof says so).
PyObject* expressions_id = nullptr;

Ref instance_expressions(PyObject* self) {
    if (PyObject* found = plain_instance_attr(self, expressions_id)) return borrow(found);
    return getattr(self, expressions_id);
}

// expr.pattern of a compiled pattern: the member of its immutable type,
// read as the member's descriptor reads it.
PyMemberDef* pattern_member = nullptr;
bool pattern_member_looked = false;

PyObject* pattern_of(PyObject* expr, Ref& held) {
    if (is_compiled_pattern(expr)) {
        if (!pattern_member_looked) {
            pattern_member_looked = true;
            Ref d = steal(_PyType_LookupRef(pattern_type, ID(pattern)));
            if (d && Py_IS_TYPE(d.get(), &PyMemberDescr_Type)) {
                PyMemberDef* m = reinterpret_cast<PyMemberDescrObject*>(d.get())->d_member;
                if (m->type == Py_T_OBJECT_EX || m->type == _Py_T_OBJECT) pattern_member = m;
            }
            // (the type keeps its members for the process)
        }
        if (pattern_member) {
            held = own(PyMember_GetOne(reinterpret_cast<const char*>(expr), pattern_member));
            return held;
        }
    }
    held = getattr(expr, ID(pattern));
    return held;
}

Ref write_text(Text& w, PyObject* self, bool plain);

// expr.pattern of a compiled pattern seen before, when it is an exact str
// (borrowed), else null.
inline PyObject* plain_pattern(PyObject* expr) {
    if (Py_TYPE(expr) != pattern_type || !pattern_member) return nullptr;
    PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(expr) + pattern_member->offset);
    return value && PyUnicode_CheckExact(value) ? value : nullptr;
}

// parts.append(repr(expr)) or parts.append("'%s'" % expr.pattern), the
// part written into the text.
void write_part(Text& w, PyObject* expr) {
    PyTypeObject* t = Py_TYPE(expr);
    if (!t->tp_call) {  // not callable(expr)
        Ref held;
        PyObject* pattern = pattern_of(expr, held);
        if (PyUnicode_CheckExact(pattern))
            w.quoted(pattern);
        else
            w.str(own(PyUnicode_Format(LIT("'%s'"), pattern)));
        return;
    }
    Proof proof = nested_text.check(t);
    if (!proof) {
        w.str(repr(expr));
        return;
    }
    // repr(expr): a call of our __repr__, which calls str(self), a call of
    // our __str__, both made here; the nested object writes its text in
    // place.  When its text left the text instead, that text (what its
    // __str__ returned) goes on as str() and repr() check it.
    PyObject* args[] = {expr};
    Ref text;
    as_call_of(proof.fn(0), args, 1, [&](Fn&) {
        as_call_of(proof.fn(1), args, 1, [&](Fn&) {
            try {
                text = write_text(w, expr, true);
            } catch (const std::bad_alloc&) {
                PyErr_NoMemory();
                raise();
            }
        });
        if (text && !PyUnicode_Check(text.get()))
            raise(PyExc_TypeError, "__str__ returned non-string (type %.200s)", Py_TYPE(text.get())->tp_name);
    });
    if (text) w.str(text);
}

// type(self).__name__ read as `type` itself reads it, for a class whose
// metaclass is `type`: the heap type's name; else null.
inline PyObject* plain_name(PyTypeObject* t) {
    if (!Py_IS_TYPE(reinterpret_cast<PyObject*>(t), &PyType_Type) || !PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE))
        return nullptr;
    return reinterpret_cast<PyHeapTypeObject*>(t)->ht_name;
}

// The body of __str__ for `self`, written at the end of the text; `plain`:
// self's type has no `expressions` (a proof says so).  Empty when its text
// is in the text; else its text left it (a class name that is not a plain
// str, or read through a metaclass) and this is what __str__ returns.
Ref write_text(Text& w, PyObject* self, bool plain) {
    Ref exprs = plain ? instance_expressions(self) : getattr(self, expressions_id);
    // return str(type(self).__name__) + "(" + ", ".join(parts) + ")", the
    // name read after the parts.  Read through `type` itself that runs no
    // code, and the name is written first, then read again after the
    // parts, which may have changed it.
    Py_ssize_t start = w.size();
    PyTypeObject* t = Py_TYPE(self);
    Ref name = borrow(plain_name(t));
    if (name && PyUnicode_CheckExact(name.get())) {
        w.call_of(name);
    } else {
        name.reset();
    }
    Py_ssize_t parts = w.size();
    if (PyList_CheckExact(exprs.get())) {
        // (read by index, its length read again each time, as its iterator does)
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(exprs.get()); ++i) {
            if (i) w.comma();
            PyObject* expr = PyList_GET_ITEM(exprs.get(), i);
            if (PyObject* pattern = plain_pattern(expr)) {
                w.quoted(pattern);  // (runs no code: nothing needs holding)
                continue;
            }
            Ref held = borrow(expr);
            write_part(w, held);
        }
    } else {
        bool first = true;
        Ref it = iter(exprs);
        while (Ref expr = next(it)) {
            if (!first) w.comma();
            first = false;
            write_part(w, expr);
        }
    }
    if (name && Py_TYPE(self) == t && plain_name(t) == name.get()) {
        w.ch(')');
        return Ref();
    }
    Ref joined = w.take(parts);
    w.truncate(start);
    Ref type_name = str(getattr(reinterpret_cast<PyObject*>(Py_TYPE(self)), ID(__name__)));
    Ref text = own(PyNumber_Add(type_name, LIT("(")));
    text = own(PyNumber_Add(text, joined));
    return own(PyNumber_Add(text, LIT(")")));
}

// def __str__(self):
Ref BaseLogic_str(Fn&, PyObject* self) {
    if (!expressions_id) expressions_id = ID(expressions);
    Text w;
    PyTypeObject* t = Py_TYPE(self);
    if (Ref text = write_text(w, self, own_expressions.proves(t))) return text;
    return w.finish();
}
Def BaseLogic_str_def = def<BaseLogic_str>(
    "__str__", "self",
    "The constructor call that builds this object: the class name and the\n"
    "expressions in parentheses, each pattern between single quotes as\n"
    "written, each callable as its repr().");

// def __repr__(self): return str(self)
Ref BaseLogic_repr(Fn&, PyObject* self) { return str(self); }
Def BaseLogic_repr_def = def<BaseLogic_repr>("__repr__", "self", "The same text as str(self).");

// def __eq__(self, other):
Ref BaseLogic_eq(Fn&, PyObject* self, PyObject* other) {
    if (Py_TYPE(other) != Py_TYPE(self)) return boolean(false);
    return richcompare(getattr(self, ID(expressions)), getattr(other, ID(expressions)), Py_EQ);
}
Def BaseLogic_eq_def = def<BaseLogic_eq>(
    "__eq__", "self, other",
    "Equal when other is of exactly the same class and holds equal\n"
    "expressions (an instance of a subclass never equals its base).");

// ---- And, Or, Not ---------------------------------------------------------------------

extern Def And_call_def, Or_call_def, Not_call_def;

// A nested And, Or or Not called in place.
Stock nested_call{calls_any("__call__", {&And_call_def, &Or_call_def, &Not_call_def})};

// Whether one expression is satisfied by the items.
bool satisfied(PyObject* expr, PyObject* items, PyObject* base) {
    if (isinstance(expr, base)) {  // expr(*items)
        Ref result;
        // a nested And, Or or Not evaluates in place, with the same items
        if (Proof proof = nested_call.check(Py_TYPE(expr))) {
            PyObject* args[] = {expr, items};
            result = as_call_of(proof.fn(0), args, 2, [&](Fn& f) { return own(f.def->impl(f, args)); });
        } else {
            result = call_star(expr, items, nullptr);
        }
        return truthy(result);
    }
    // any([expr(item) for item in items]), or the same with expr.search(text):
    // every call is made before the results are tested.
    Py_ssize_t n = PyTuple_GET_SIZE(items);
    Results results(n);
    if (PyCallable_Check(expr)) {
        for (Py_ssize_t i = 0; i < n; ++i) results[i] = call(expr, PyTuple_GET_ITEM(items, i));
    } else if (is_compiled_pattern(expr)) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyTuple_GET_ITEM(items, i);
            Ref text = PyUnicode_CheckExact(item) ? borrow(item) : str(item);
            PyObject* args[] = {expr, text};
            results[i] = own(PyObject_Vectorcall(pattern_search, args, 2, nullptr));
        }
    } else {
        // expr.search(text): the attribute before the argument
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref search = getattr(expr, ID(search));
            PyObject* item = PyTuple_GET_ITEM(items, i);
            Ref text = PyUnicode_CheckExact(item) ? borrow(item) : str(item);
            results[i] = call(search, text);
        }
    }
    for (Py_ssize_t i = 0; i < n; ++i)
        if (truthy(results[i])) return true;
    return false;
}

// The three classes differ only in the test result that decides (And stops
// at an unsatisfied expression, Or and Not at a satisfied one) and in what
// they answer then.
template <bool stop_on, bool answer>
Ref evaluate(Fn& f, PyObject* self, PyObject* items) {
    Ref exprs = getattr(self, ID(expressions));
    // (BaseLogic is read for each expression, as the test of each reads it)
    bool stopped = stops(exprs, stop_on, [&](PyObject* expr) { return satisfied(expr, items, GLOBAL(f, BaseLogic)); });
    return boolean(stopped ? answer : !answer);
}

Def And_call_def = def<evaluate<false, false>>("__call__", "self, *items");
Def Or_call_def = def<evaluate<true, true>>("__call__", "self, *items");
Def Not_call_def = def<evaluate<true, false>>("__call__", "self, *items");

const char And_doc[] =
    "True when every expression is satisfied by at least one of the items.\n"
    "\n"
    "A pattern is satisfied when it is found (re.search) in the text of an\n"
    "item, a callable when it returns a true value for an item, a nested test\n"
    "object when it answers True for all the items together.  Different\n"
    "expressions may be satisfied by different items; the first unsatisfied\n"
    "expression decides and the later ones are not tested.  And() is True.";
const char Or_doc[] =
    "True when at least one expression is satisfied by at least one item.\n"
    "\n"
    "Expressions are satisfied as for And; the first satisfied expression\n"
    "decides and the later ones are not tested.  Or() is False.";
const char Not_doc[] =
    "True when no expression is satisfied by any of the items.\n"
    "\n"
    "Expressions are satisfied as for And; the first satisfied expression\n"
    "decides (False) and the later ones are not tested.  Not() is True.";

// ---- logic_str ----------------------------------------------------------------------------

const char logic_str_doc[] =
    "Build the test object that a logic string spells.\n"
    "\n"
    "The text is the form str() prints for test objects, as a user types it on\n"
    "a command line: And, Or or Not followed by its arguments in parentheses,\n"
    "each argument a quoted pattern (with the escapes and the r and u prefixes\n"
    "of Python string literals) or a further call.  The text is read, never\n"
    "run: anything that does not follow this form, or a pattern that does not\n"
    "compile, raises ValueError.\n"
    "\n"
    ">>> test = logic_str(\"And('a', 'b')\")\n"
    ">>> test('ab')\n"
    "True\n";

// A logic string that does not follow the grammar: what was expected, and
// where (a 0-based index into the text).
struct GrammarError {
    const char* what;
    Py_ssize_t at;
};

const char* const class_names[] = {"And", "Or", "Not"};

// The tokens of a logic string: a call opens with its class, string
// literals carry their decoded value, and each call closes.
struct Token {
    enum Kind : unsigned char { open, literal, close } kind;
    unsigned char cls = 0;
    Ref value;
};

class Parser {
    PyObject* text_;
    int kind_;
    const void* data_;
    Py_ssize_t n_;
    Py_ssize_t i_ = 0;

    static constexpr Py_UCS4 end_of_text = 0xFFFFFFFF;  // no code point

    Py_UCS4 at(Py_ssize_t i) const { return i < n_ ? PyUnicode_READ(kind_, data_, i) : end_of_text; }
    [[noreturn]] static void fail(const char* what, Py_ssize_t at) { throw GrammarError{what, at}; }

    static bool space(Py_UCS4 c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
    static bool name_char(Py_UCS4 c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               (c >= 0x80 && c != end_of_text);
    }
    static bool quote(Py_UCS4 c) { return c == '\'' || c == '"'; }
    static int digit(Py_UCS4 c, int base) {
        int d = c >= '0' && c <= '9' ? int(c - '0') : c >= 'a' && c <= 'f' ? int(c - 'a' + 10)
              : c >= 'A' && c <= 'F' ? int(c - 'A' + 10) : 99;
        return d < base ? d : -1;
    }

    void skip_space() {
        while (space(at(i_))) ++i_;
    }

    // class name, "(": opens a call
    void call_head(std::vector<Token>& out, const char* expected = "And, Or or Not expected") {
        Py_ssize_t start = i_;
        while (name_char(at(i_))) ++i_;
        int cls = -1;
        for (int c = 0; c < 3; ++c) {
            Py_ssize_t len = static_cast<Py_ssize_t>(std::char_traits<char>::length(class_names[c]));
            if (i_ - start != len) continue;
            bool same = true;
            for (Py_ssize_t k = 0; k < len && same; ++k) same = at(start + k) == Py_UCS4(class_names[c][k]);
            if (same) cls = c;
        }
        if (cls < 0) fail(expected, start);
        skip_space();
        if (at(i_) != '(') fail("'(' expected", i_);
        ++i_;
        out.push_back({Token::open, static_cast<unsigned char>(cls), {}});
    }

    bool literal_ahead() const {
        Py_UCS4 c = at(i_);
        return quote(c) || ((c == 'r' || c == 'R' || c == 'u' || c == 'U') && quote(at(i_ + 1)));
    }

    // an optional prefix, a quote, the characters, the same quote
    Ref literal() {
        Py_ssize_t opening = i_;
        bool raw = false;
        if (Py_UCS4 p = at(i_); !quote(p)) {
            raw = p == 'r' || p == 'R';
            ++i_;
        }
        Py_UCS4 q = at(i_++);
        Py_ssize_t start = i_;
        bool escapes = false;
        for (;;) {
            Py_UCS4 c = at(i_);
            if (c == q) break;
            if (c == end_of_text || c == '\n' || c == '\r') fail("unterminated string literal", opening);
            if (c == '\\') {
                escapes = true;
                Py_UCS4 d = at(i_ + 1);
                if (d == end_of_text) fail("unterminated string literal", opening);
                i_ += (d == '\r' && at(i_ + 2) == '\n') ? 3 : 2;  // a backslash escapes a whole line break
                continue;
            }
            ++i_;
        }
        Py_ssize_t end = i_++;
        if (raw || !escapes) return own(PyUnicode_Substring(text_, start, end));
        return decode(start, end);
    }

    // The value of a literal's characters with their escapes decoded.
    Ref decode(Py_ssize_t start, Py_ssize_t end) {
        Writer w(end - start);
        Py_ssize_t run = start, j = start;
        while (j < end) {
            if (at(j) != '\\') {
                ++j;
                continue;
            }
            w.sub(text_, run, j);
            Py_ssize_t escape = j;
            Py_UCS4 d = at(j + 1);
            j += 2;
            switch (d) {
                case '\n': break;  // a line continuation: both dropped
                case '\r':
                    if (j < end && at(j) == '\n') ++j;
                    break;
                case '\\': case '\'': case '"': w.ch(d); break;
                case 'n': w.ch('\n'); break;
                case 'r': w.ch('\r'); break;
                case 't': w.ch('\t'); break;
                case 'a': w.ch('\a'); break;
                case 'b': w.ch('\b'); break;
                case 'f': w.ch('\f'); break;
                case 'v': w.ch('\v'); break;
                case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
                    Py_UCS4 v = d - '0';
                    for (int k = 0; k < 2 && j < end && digit(at(j), 8) >= 0; ++k) v = v * 8 + digit(at(j++), 8);
                    w.ch(v);
                    break;
                }
                case 'x': case 'u': case 'U': {
                    int count = d == 'x' ? 2 : d == 'u' ? 4 : 8;
                    Py_UCS4 v = 0;
                    for (int k = 0; k < count; ++k, ++j) {
                        int h = j < end ? digit(at(j), 16) : -1;
                        if (h < 0) fail(d == 'x' ? "truncated \\xXX escape" : d == 'u' ? "truncated \\uXXXX escape"
                                                                                      : "truncated \\UXXXXXXXX escape",
                                        escape);
                        v = v * 16 + static_cast<Py_UCS4>(h);
                    }
                    if (v > 0x10FFFF) fail("illegal Unicode character", escape);
                    w.ch(v);
                    break;
                }
                case 'N': j = named(w, j, end, escape); break;
                default:  // not an escape: the backslash stays
                    w.ch('\\');
                    w.ch(d);
            }
            run = j;
        }
        w.sub(text_, run, end);
        return w.finish();
    }

    // \N{name}: `j` is just after the N; returns the index after the "}".
    Py_ssize_t named(Writer& w, Py_ssize_t j, Py_ssize_t end, Py_ssize_t escape) {
        if (j >= end || at(j) != '{') fail("malformed \\N character escape", escape);
        std::string source = "\\N{";
        Py_ssize_t k = j + 1;
        for (; k < end && at(k) != '}'; ++k) {
            Py_UCS4 c = at(k);
            if (c >= 0x80) fail("malformed \\N character escape", escape);  // names are ASCII
            source += static_cast<char>(c);
        }
        if (k >= end || k == j + 1) fail("malformed \\N character escape", escape);
        source += '}';
        // The interpreter's own name lookup, on exactly one well-formed escape.
        PyObject* v = PyUnicode_DecodeUnicodeEscape(source.data(), static_cast<Py_ssize_t>(source.size()), "strict");
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) raise();
            PyErr_Clear();
            fail("unknown Unicode character name", escape);
        }
        Ref value = steal(v);
        w.str(value);
        return k + 1;
    }

public:
    explicit Parser(PyObject* text)
        : text_(text), kind_(PyUnicode_KIND(text)), data_(PyUnicode_DATA(text)), n_(PyUnicode_GET_LENGTH(text)) {}

    // The whole text as tokens.  The nesting depth is only counted, so any
    // depth parses in constant stack.
    std::vector<Token> tokens() {
        std::vector<Token> out;
        skip_space();
        call_head(out);
        Py_ssize_t depth = 1;
        bool after_argument = false;
        while (depth > 0) {
            skip_space();
            Py_UCS4 c = at(i_);
            if (after_argument) {
                if (c == ',') {
                    ++i_;
                    skip_space();
                    c = at(i_);
                } else if (c != ')') {
                    fail("',' or ')' expected", i_);
                }
            }
            if (c == ')') {
                ++i_;
                --depth;
                out.push_back({Token::close, 0, {}});
                after_argument = true;
            } else if (literal_ahead()) {
                out.push_back({Token::literal, 0, literal()});
                after_argument = true;
            } else {
                call_head(out, "a quoted pattern, And, Or or Not expected");
                ++depth;
                after_argument = false;
            }
        }
        skip_space();
        if (i_ != n_) fail("end of text expected after the last ')'", i_);
        return out;
    }
};

// Builds the objects of the tokens: each call's class (the module global
// of that name now) is called with the call's arguments, innermost first,
// left to right.  An explicit stack keeps any depth off the C stack.
Ref build(Fn& f, std::vector<Token>& tokens) {
    static Id names[] = {Id{"And"}, Id{"Or"}, Id{"Not"}};
    std::vector<Ref> values;
    std::vector<std::pair<unsigned char, std::size_t>> calls;  // class, first argument in `values`
    for (Token& t : tokens) {
        switch (t.kind) {
            case Token::open: calls.emplace_back(t.cls, values.size()); break;
            case Token::literal: values.push_back(std::move(t.value)); break;
            case Token::close: {
                auto [cls, first] = calls.back();
                calls.pop_back();
                Ref args = own(PyTuple_New(static_cast<Py_ssize_t>(values.size() - first)));
                for (std::size_t k = first; k < values.size(); ++k)
                    PyTuple_SET_ITEM(args.get(), static_cast<Py_ssize_t>(k - first), values[k].release());
                values.resize(first);
                Ref klass = f.global(names[cls]);
                values.push_back(call_star(klass, args, nullptr));
                break;
            }
        }
    }
    return std::move(values.back());
}

// def logic_str(string):
Ref logic_str(Fn& f, PyObject* string) {
    Ref text = call(f.global(ID(decode_cli_string)), string);  // string = decode_cli_string(string)
    try {
        if (!PyUnicode_Check(text))
            raise(PyExc_TypeError, "decode_cli_string() returned %.200s, not str", Py_TYPE(text.get())->tp_name);
        std::vector<Token> tokens = Parser(text).tokens();
        return build(f, tokens);
    } catch (const GrammarError& e) {
        Ref message = own(PyUnicode_FromFormat("%s (column %zd)", e.what, e.at + 1));
        PyErr_SetObject(PyExc_SyntaxError, message);
    } catch (const Error&) {
        // except Exception: only those; anything else propagates unchanged
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    // raise ValueError("Not a properly formatted logic string: %s" % string),
    // with the failure being handled as its context
    Ref failure = steal(PyErr_GetRaisedException());
    Ref message = own(PyUnicode_Format(LIT("Not a properly formatted logic string: %s"), tuple(text)));
    Ref error = call(PyExc_ValueError, message);
    PyException_SetContext(error, failure.release());
    PyErr_SetRaisedException(error.release());
    raise();
}
Def logic_str_def = def<logic_str>("logic_str", "string", logic_str_doc);

// ---- the module body ----------------------------------------------------------------------

void body(Body& b) {
    b.import("re");
    b.import("logging");
    b.from_import("pelmont.utils.strings", {"decode_cli_string"});
    b.assign("__all__", [](Body&) {
        Ref all = new_list(0);
        for (const char* name : {"And", "Or", "Not"}) check(PyList_Append(all, text(name)));
        return all;
    });
    b.assign("logger", [](Body& b) { return call_method(b.global("logging"), ID(getLogger), b.global("__name__")); });
    b.cls("BaseLogic", {}, BaseLogic_doc,
          {
              method("__init__", BaseLogic_init_def),
              method("__call__", BaseLogic_call_def),
              method("__str__", BaseLogic_str_def),
              method("__repr__", BaseLogic_repr_def),
              method("__eq__", BaseLogic_eq_def),
          });
    set_init(b.global("BaseLogic"), INIT_SLOT(own_init));
    b.cls("And", {"BaseLogic"}, And_doc, {method("__call__", And_call_def)});
    b.cls("Or", {"BaseLogic"}, Or_doc, {method("__call__", Or_call_def)});
    b.cls("Not", {"BaseLogic"}, Not_doc, {method("__call__", Not_call_def)});
    b.function("logic_str", logic_str_def);
    b.assign("__test__", [](Body& b) {
        Ref tests = new_dict();
        setitem(tests, LIT("logic_str (line 180)"), getattr(b.global("logic_str"), ID(__doc__)));
        return tests;
    });
}

Module logic{"logic", nullptr, body, {}};

}  // namespace

PyMODINIT_FUNC PyInit_logic() { return logic.init(); }
