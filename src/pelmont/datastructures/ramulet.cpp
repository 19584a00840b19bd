// pelmont.datastructures.ramulet: named tree nodes that print themselves as
// an indented text tree, one node per line.
#include "frame/frame.hpp"
#include "frame/text.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

using namespace pm;

namespace {

const char Ramulet_doc[] =
    "A named tree node whose string form draws the tree below it the way the\n"
    "Unix `tree` command prints a directory.\n"
    "\n"
    "Example: the tree built by\n"
    "\n"
    "    Ramulet('etc', [Ramulet('init.d', [Ramulet('rc'), Ramulet('ssh')]),\n"
    "                    Ramulet('hosts')])\n"
    "\n"
    "prints as\n"
    "\n"
    "    etc\n"
    "    |-- init.d\n"
    "    |   |-- rc\n"
    "    |   `-- ssh\n"
    "    `-- hosts\n"
    "\n"
    "Children are rendered with str(), so they may be any objects; a child\n"
    "whose text spans several lines is indented line by line.";

// The rendered text, grown as `text += piece` grows it in Python.  While the
// text is a plain str it lives in a writer, so a rendering costs time linear
// in its length; any other value (a name that is not a plain str, or whatever
// its `+=` returns) goes through the interpreter's in-place addition.
class Text {
    PyUnicodeWriter* writer_ = nullptr;
    Ref value_;  // the text while it is not in the writer

    void to_writer(Ref s) {
        writer_ = PyUnicodeWriter_Create(0);
        if (!writer_) raise();
        check(PyUnicodeWriter_WriteStr(writer_, s));
    }
    Ref from_writer() {
        PyObject* s = PyUnicodeWriter_Finish(writer_);
        writer_ = nullptr;
        return own(s);
    }

public:
    explicit Text(Ref start) {
        if (PyUnicode_CheckExact(start.get()))
            to_writer(std::move(start));
        else
            value_ = std::move(start);
    }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text() {
        if (writer_) PyUnicodeWriter_Discard(writer_);
    }

    // text += piece
    void add(PyObject* piece) {
        if (writer_ && PyUnicode_CheckExact(piece)) {
            check(PyUnicodeWriter_WriteStr(writer_, piece));
            return;
        }
        if (writer_) value_ = from_writer();
        value_ = own(PyNumber_InPlaceAdd(value_, piece));
        if (PyUnicode_CheckExact(value_.get())) to_writer(std::move(value_));
    }
    // text += prefix + s[start:end], for a plain str s
    void add_line(PyObject* prefix, PyObject* s, Py_ssize_t start, Py_ssize_t end) {
        if (writer_) {
            check(PyUnicodeWriter_WriteStr(writer_, prefix));
            check(PyUnicodeWriter_WriteSubstring(writer_, s, start, end));
            return;
        }
        Ref line = own(PyUnicode_Substring(s, start, end));
        add(own(PyUnicode_Concat(prefix, line)));
    }
    Ref finish() { return writer_ ? from_writer() : std::move(value_); }
};

// The text of a whole rendering, built once (see TextBuffer).  A node
// printed in place (see `render`) writes its own text straight into it, and
// every "\n" of that text becomes "\n" followed by the continuation prefixes
// of the node's ancestors ("|   " or "    " each): the text that
// re-indenting it at every level above would give, without a copy per
// level.
class Canvas : public TextBuffer {
    static inline Py_ssize_t last_size_ = 0;  // of the last text made: the first capacity
    // What "\n" becomes at the current depth: "\n" and a continuation
    // prefix (four characters) per level below the outermost.
    char* indent_ = small_indent_;
    std::size_t indent_size_ = 1, indent_capacity_ = sizeof small_indent_;
    char small_indent_[256] = "\n";

    // Whether n <= 16 bytes hold a "\n": a word at a time.
    static bool has_newline(const Py_UCS1* p, Py_ssize_t n) {
        auto newline_in = [](std::uint64_t w) {
            w ^= 0x0a0a0a0a0a0a0a0aull;  // a "\n" byte becomes zero
            return ((w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull) != 0;
        };
        std::uint64_t a = 0, b = 0;
        if (n >= 8) {
            std::memcpy(&a, p, 8);
            std::memcpy(&b, p + n - 8, 8);
            return newline_in(a) || newline_in(b);
        }
        if (n >= 4) {
            std::uint32_t x, y;
            std::memcpy(&x, p, 4);
            std::memcpy(&y, p + n - 4, 4);
            a = x;
            b = y;
            return newline_in(a | 0xffffffff00000000ull) || newline_in(b | 0xffffffff00000000ull);
        }
        for (Py_ssize_t i = 0; i < n; ++i)
            if (p[i] == '\n') return true;
        return false;
    }

public:
    Canvas() {
        if (last_size_ > 1024) reserve(last_size_);
    }
    ~Canvas() {
        if (indent_ != small_indent_) PyMem_Free(indent_);
    }

    // One level deeper, where lines continue after `continuation` (four
    // characters); and back.
    void push(const char* continuation) {
        if (indent_size_ + 4 > indent_capacity_) {
            std::size_t capacity = indent_capacity_ * 2;
            char* fresh = static_cast<char*>(PyMem_Malloc(capacity));
            if (!fresh) {
                PyErr_NoMemory();
                raise();
            }
            std::memcpy(fresh, indent_, indent_size_);
            if (indent_ != small_indent_) PyMem_Free(indent_);
            indent_ = fresh;
            indent_capacity_ = capacity;
        }
        std::memcpy(indent_ + indent_size_, continuation, 4);
        indent_size_ += 4;
    }
    void pop() { indent_size_ -= 4; }

    // The line of a leaf in one step: "\n" at the current depth, the four
    // characters of `head`, then s, a short ASCII str without "\n".  False,
    // with nothing written, for any other str.
    bool line_of(const char* head, PyObject* s) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        if (!PyUnicode_IS_ASCII(s) || static_cast<std::size_t>(n) > 16 || kind() != PyUnicode_1BYTE_KIND) return false;
        const Py_UCS1* p = PyUnicode_1BYTE_DATA(s);
        if (has_newline(p, n)) return false;
        auto total = static_cast<Py_ssize_t>(indent_size_ + 4) + n;
        char* at = room(total);
        move_bytes(at, indent_, indent_size_);
        std::memcpy(at + indent_size_, head, 4);
        move_bytes(at + indent_size_ + 4, reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        advance(total);
        return true;
    }
    // "\n" at the current depth, then the four characters of `head`
    void line(const char* head) {
        char* at = room(static_cast<Py_ssize_t>(indent_size_ + 4));
        if (kind() == PyUnicode_1BYTE_KIND) {
            move_bytes(at, indent_, indent_size_);
            std::memcpy(at + indent_size_, head, 4);
            advance(static_cast<Py_ssize_t>(indent_size_ + 4));
        } else {
            ascii(indent_, static_cast<Py_ssize_t>(indent_size_));
            ascii(head, 4);
        }
    }
    // A str, each of its "\n" at the current depth.
    void text(PyObject* s) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        if (PyUnicode_IS_ASCII(s) && n <= 16 && !has_newline(PyUnicode_1BYTE_DATA(s), n)) [[likely]] {
            // a short ASCII line: the most common name by far
            ascii(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(s)), n);
            return;
        }
        lines(s, n);
    }
    [[gnu::noinline]] void lines(PyObject* s, Py_ssize_t n) {
        Py_ssize_t start = 0;
        for (Py_ssize_t nl; (nl = find_newline(s, start, n)) >= 0; start = nl + 1) {
            sub(s, start, nl);
            ascii(indent_, static_cast<Py_ssize_t>(indent_size_));
        }
        sub(s, start, n);
    }
    // The text written from `from` on, as the node at the current depth
    // holds it: without the indentation the canvas put after each "\n".
    // The canvas ends at `from` again.
    Ref take(Py_ssize_t from) {
        Py_ssize_t skip = static_cast<Py_ssize_t>(indent_size_) - 1;
        std::vector<char> out(static_cast<std::size_t>((size() - from) * kind()));
        Py_ssize_t n = 0;
        for (Py_ssize_t i = from; i < size(); ++i) {
            Py_UCS4 c = PyUnicode_READ(kind(), data(), i);
            PyUnicode_WRITE(kind(), out.data(), n++, c);
            if (c == '\n') i += skip;
        }
        Ref text = own(PyUnicode_FromKindAndData(kind(), out.data(), n));
        truncate(from);
        return text;
    }
    Ref finish() {
        last_size_ = size() < (Py_ssize_t{1} << 16) ? size() : Py_ssize_t{1} << 16;
        return TextBuffer::finish();
    }

    // The index of the first "\n" of s[start:end], or -1.
    static Py_ssize_t find_newline(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
        if (start >= end) return -1;
        if (PyUnicode_KIND(s) == PyUnicode_1BYTE_KIND) {
            const Py_UCS1* data = PyUnicode_1BYTE_DATA(s);
            const void* hit = std::memchr(data + start, '\n', static_cast<std::size_t>(end - start));
            return hit ? static_cast<const Py_UCS1*>(hit) - data : -1;
        }
        Py_ssize_t i = PyUnicode_FindChar(s, '\n', start, end, 1);
        if (i == -2) raise();
        return i;
    }
};

class Walk;

// One str() of a tree: its canvas, and the walks over children lists that
// have not copied their slice yet (see Walk).
struct Rendering {
    Canvas canvas;
    Walk* unsliced = nullptr;
    // the proof of the last type printed in place (see in_place_fn); the
    // proofs before it stay alive until the rendering ends, as calls of
    // their functions may still be running
    Proof proved;
    std::vector<Proof> retired;

    // Before anything that may run code: every walk copies the rest of
    // its slice first.
    void before_code() {
        if (unsliced) slice_all();
    }
    [[gnu::noinline]] void slice_all();
};

// for child in self.children[:-1], with a list: the slice is a copy that
// only the loop sees, and until code runs the list holds exactly what the
// copy would, the current child included.  So the walk reads the list
// itself, and only before code may run does it copy what is left of the
// slice and take hold of the current child.
class Walk {
    Rendering& r_;
    PyObject* list_;  // held by the owner of the walk
    Py_ssize_t next_ = 0, end_;
    Ref rest_;  // the slice from rest_from_ on, once copied
    Py_ssize_t rest_from_ = 0;
    Ref current_;  // the current child, once copied
    Walk* outer_;
    friend struct Rendering;

public:
    Walk(Rendering& r, PyObject* list)
        : r_(r), list_(list), end_(PyList_GET_SIZE(list) > 0 ? PyList_GET_SIZE(list) - 1 : 0), outer_(r.unsliced) {
        r.unsliced = this;
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    ~Walk() {
        if (r_.unsliced == this) r_.unsliced = outer_;
    }
    // The next child, or null; alive until the next call.  (Letting go of
    // the one before may run code: every walk has copied by then.)
    PyObject* next() {
        if (current_) current_.reset();
        if (next_ >= end_) return nullptr;
        Py_ssize_t i = next_++;
        return rest_ ? PyList_GET_ITEM(rest_.get(), i - rest_from_) : PyList_GET_ITEM(list_, i);
    }
};

void Rendering::slice_all() {
    while (Walk* w = unsliced) {
        w->rest_ = own(PyList_GetSlice(w->list_, w->next_, w->end_));
        w->rest_from_ = w->next_;
        if (w->next_ > 0) w->current_ = borrow(PyList_GET_ITEM(w->list_, w->next_ - 1));
        unsliced = w->outer_;
    }
}

// `text` of one __str__: in the canvas while it is a plain str grown by
// plain str pieces; else the object that Python's `+=` makes of it.
class NodeText {
    Rendering& r_;
    Py_ssize_t start_;
    std::optional<Text> object_;

public:
    // text = name
    NodeText(Rendering& r, PyObject* name) : r_(r), start_(r.canvas.size()) {
        if (PyUnicode_CheckExact(name))
            r_.canvas.text(name);
        else
            object_.emplace(borrow(name));
    }
    NodeText(const NodeText&) = delete;
    NodeText& operator=(const NodeText&) = delete;

    bool in_canvas() const { return !object_; }

    // text += piece
    void add(PyObject* piece) {
        if (!object_) {
            if (PyUnicode_CheckExact(piece)) return r_.canvas.text(piece);
            object_.emplace(r_.canvas.take(start_));
        }
        r_.before_code();
        object_->add(piece);
    }
    // text += "\n" + head + s[start:end], for a plain str s without "\n"
    // there; `prefix` is the str "\n" + head
    void add_line(PyObject* prefix, const char* head, PyObject* s, Py_ssize_t start, Py_ssize_t end) {
        if (object_) {
            r_.before_code();
            return object_->add_line(prefix, s, start, end);
        }
        r_.canvas.line(head);
        r_.canvas.sub(s, start, end);
    }
    // return text: empty while the text is in the canvas
    Ref finish() { return object_ ? object_->finish() : Ref(); }
};

// lines = s.split("\n")          (s: the text of a child)
// text += "\n|-- " + lines[0]    (the last child: "\n`-- ")
// for line in lines[1:]:
//     text += "\n|   " + line   (the last child: "\n    ")
void add_lines(Rendering& r, NodeText& text, PyObject* s, bool last) {
    PyObject* first = last ? LIT("\n`-- ") : LIT("\n|-- ");
    PyObject* rest = last ? LIT("\n    ") : LIT("\n|   ");
    if (PyUnicode_CheckExact(s)) {
        // The pieces between "\n" characters, straight from the child's text.
        const char* first_head = last ? "`-- " : "|-- ";
        const char* rest_head = last ? "    " : "|   ";
        Py_ssize_t n = PyUnicode_GET_LENGTH(s), start = 0;
        Py_ssize_t nl = Canvas::find_newline(s, start, n);
        text.add_line(first, first_head, s, start, nl < 0 ? n : nl);
        while (nl >= 0) {
            start = nl + 1;
            nl = Canvas::find_newline(s, start, n);
            text.add_line(rest, rest_head, s, start, nl < 0 ? n : nl);
        }
        return;
    }
    // A str subclass: its own split() makes the pieces.
    r.before_code();
    Ref lines = call_method(s, ID(split), LIT("\n"));
    Ref it = iter(lines);
    Ref piece = next(it);
    if (!piece) raise(PyExc_IndexError, "list index out of range");
    text.add(own(PyNumber_Add(first, piece)));
    while ((piece = next(it))) text.add(own(PyNumber_Add(rest, piece)));
}

extern Def Ramulet_str_def;

// A node printed in place: str(node) calls this module's __str__, and
// `name` and `children` are instance attributes alone (the class has
// neither), so reading them only looks in the instance dict.
Stock in_place{calls("__str__", Ramulet_str_def), absent("name"), absent("children")};


// The function str(node) calls when a node of type t is printed in place
// (borrowed: the rendering holds its proof), or null.  The proof of the
// last type is kept for the rest of the rendering and re-checked at each
// node (the type keeping its tag).
[[gnu::noinline]] Fn* prove_in_place(Rendering& r, PyTypeObject* t) {
    Proof proof = in_place.check(t);
    if (!proof) return nullptr;
    if (r.proved) r.retired.push_back(std::move(r.proved));
    r.proved = std::move(proof);
    return &r.proved.fn(0);
}
inline Fn* in_place_fn(Rendering& r, PyTypeObject* t) {
    if (r.proved.type() == t && r.proved.holds()) [[likely]]
        return &r.proved.fn(0);
    return prove_in_place(r, t);
}

// The interned attribute names, taken once (see Ramulet_str).
PyObject* name_id = nullptr;
PyObject* children_id = nullptr;

// self.name and self.children of a node whose type holds `in_place`, when
// reading them runs no code: generic attribute access looks them up in the
// instance dict alone, and when that dict holds exact str keys only, a
// lookup there only compares str.  Then both come from one pass over the
// dict (a key found by identity is the name itself; any other key differs
// from both, since a dict's keys are distinct), borrowed (the object holds
// its dict, and the dict what it maps to, for as long as no code runs),
// null when absent.  False, with nothing read, when there is no dict or it
// holds other keys.  (Asking for the dict makes it, as vars() would.)
[[gnu::always_inline]] inline bool read_plain(PyObject* self, PyObject*& name, PyObject*& children) {
    if (!PyType_HasFeature(Py_TYPE(self), Py_TPFLAGS_MANAGED_DICT)) return false;
    PyObject** slot = _PyObject_GetDictPtr(self);
    PyObject* dict = slot ? *slot : nullptr;
    if (!dict) return false;
    PyObject *key, *value, *found_name = nullptr, *found_children = nullptr;
    Py_ssize_t pos = 0;
    if (PyDict_GET_SIZE(dict) == 2) {
        // the usual node: name, then children
        PyObject *second_key, *second_value;
        PyDict_Next(dict, &pos, &key, &value);
        PyDict_Next(dict, &pos, &second_key, &second_value);
        if (key == name_id && second_key == children_id) {
            name = value;
            children = second_value;
            return true;
        }
        pos = 0;
    }
    for (Py_ssize_t left = PyDict_GET_SIZE(dict); left > 0; --left) {
        PyDict_Next(dict, &pos, &key, &value);
        if (key == name_id)
            found_name = value;
        else if (key == children_id)
            found_children = value;
        else if (!PyUnicode_CheckExact(key))
            return false;
    }
    name = found_name;
    children = found_children;
    return true;
}

void add_children(Rendering& r, NodeText& text, PyObject* self, PyObject* known, bool plain);

// The body of __str__ from `text = self.name` on, for a node printed in
// place below "\n" + `head` or (head null) for the outermost call.  Its
// text goes into the canvas, one level deeper than the canvas was; the
// result is empty unless the text left the canvas (a name that is not a
// plain str, or a piece that took `text` out of it): then it is that text
// object, as __str__ returns it.  The outermost call returns its text.
Ref render(Rendering& r, PyObject* self, const char* head, bool plain) {
    Canvas& canvas = r.canvas;
    const char* continuation = head && head[0] == '`' ? "    " : "|   ";
    PyObject *name, *children;
    if (plain && read_plain(self, name, children) && name && children) {
        if (PyUnicode_CheckExact(name) && PyList_CheckExact(children)) [[likely]] {
            // text = self.name; if not self.children: return text
            if (PyList_GET_SIZE(children) == 0) {
                if (!head) return borrow(name);
                if (!canvas.line_of(head, name)) {
                    canvas.line(head);
                    canvas.push(continuation);
                    canvas.text(name);
                    canvas.pop();
                }
                return Ref();
            }
            // Testing a list runs no code, nor does reading self.children
            // again for the slice: the same list.
            if (head) {
                canvas.line(head);
                canvas.push(continuation);
            }
            NodeText text(r, name);
            add_children(r, text, self, children, true);
            if (head) canvas.pop();
            if (Ref object = text.finish()) return object;
            return head ? Ref() : canvas.finish();
        }
    } else {
        plain = false;
    }
    if (head) {
        canvas.line(head);
        canvas.push(continuation);
    }
    Ref held;
    if (plain) {
        held = borrow(name);
    } else {
        r.before_code();
        held = getattr(self, name_id);
    }
    NodeText text(r, held);  // text = self.name
    Ref tested = plain ? borrow(children) : getattr(self, children_id);
    if (!PyList_CheckExact(tested.get())) r.before_code();
    if (truthy(tested)) add_children(r, text, self, nullptr, plain);
    else if (!head) return held;
    if (head) canvas.pop();
    if (Ref object = text.finish()) return object;
    return head ? Ref() : canvas.finish();
}

// One child: lines = str(child).split("\n"); text += "\n|-- " + lines[0]
// and so on.  str(child) of a child printed in place is a call of our
// __str__, made here: the child writes its text into the canvas itself,
// and when its text leaves the canvas instead, that text (what its __str__
// returned) goes on as str(child) gives it, checked as str() checks it.
void add_child(Rendering& r, NodeText& text, PyObject* child, bool last) {
    // (str() of a str is itself, and runs no code)
    if (PyUnicode_CheckExact(child)) return add_lines(r, text, child, last);
    Fn* fn = text.in_canvas() ? in_place_fn(r, Py_TYPE(child)) : nullptr;
    if (!fn) {
        r.before_code();
        return add_lines(r, text, str(child), last);
    }
    Py_ssize_t mark = r.canvas.size();
    Ref s;
    PyObject* args[] = {child};
    as_call_of(*fn, args, 1, [&](Fn&) {
        try {
            s = render(r, child, last ? "`-- " : "|-- ", true);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            raise();
        }
    });
    if (!s) [[likely]]
        return;
    r.canvas.truncate(mark);
    if (!PyUnicode_Check(s.get()))
        raise(PyExc_TypeError, "__str__ returned non-string (type %.200s)", Py_TYPE(s.get())->tp_name);
    add_lines(r, text, s, last);
}

// __str__ after `text = self.name` and a true `self.children`.  `known`:
// what reading self.children again finds, when that is known (a list read
// without code, read again without code in between); `plain`: self's type
// held `in_place` when it was read.
void add_children(Rendering& r, NodeText& text, PyObject* self, PyObject* known, bool plain) {
    // for child in self.children[:-1]:
    {
        Ref children;
        if (known) {
            children = borrow(known);
        } else {
            r.before_code();
            children = getattr(self, children_id);
        }
        if (PyList_CheckExact(children.get())) {
            Walk walk(r, children);
            while (PyObject* child = walk.next()) add_child(r, text, child, false);
        } else {
            r.before_code();
            Ref slice = own(PySlice_New(nullptr, integer(-1), nullptr));
            Ref all_but_last = getitem(children, slice);
            if (PyList_CheckExact(all_but_last.get())) {
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all_but_last.get()); ++i) {
                    Ref child = borrow(PyList_GET_ITEM(all_but_last.get(), i));
                    add_child(r, text, child, false);
                }
            } else {
                Ref it = iter(all_but_last);
                while (Ref child = next(it)) add_child(r, text, child, false);
            }
        }
    }

    // the last child: self.children[-1]
    Ref children;
    PyObject *name, *found;
    if (plain && in_place.holds(Py_TYPE(self)) && read_plain(self, name, found) && found) {
        children = borrow(found);
    } else {
        r.before_code();
        children = getattr(self, children_id);
    }
    Ref last;
    if (PyList_CheckExact(children.get())) {
        Py_ssize_t n = PyList_GET_SIZE(children.get());
        if (n == 0) raise(PyExc_IndexError, "list index out of range");
        last = borrow(PyList_GET_ITEM(children.get(), n - 1));
    } else {
        r.before_code();
        last = getitem(children, integer(-1));
    }
    add_child(r, text, last, true);
}

// ---- class Ramulet --------------------------------------------------------------

// def __init__(self, name, children=None):
Ref Ramulet_init(Fn&, PyObject* self, PyObject* name, PyObject* children) {
    Ref kids = borrow(children);
    if (!truthy(kids)) kids = new_list();  // a false value gets a list of its own
    setattr(self, ID(name), name);
    setattr(self, ID(children), kids);
    return none();
}
Def Ramulet_init_def = def<Ramulet_init>(
    "__init__", "self, name, children=None",
    "Make a node.\n"
    "\n"
    "name: the string naming the node.\n"
    "children: a list of child nodes; it is kept, not copied.  None or an\n"
    "empty value gives the node a new empty list.");

// Ramulet(...) calls __init__ directly while the class resolves it to the
// function above (see INIT_SLOT).
Stock own_init{calls("__init__", Ramulet_init_def)};

// def add_child(self, item):
Ref Ramulet_add_child(Fn&, PyObject* self, PyObject* item) {
    Ref children = getattr(self, ID(children));
    call_method(children, ID(append), item);  // self.children.append(item)
    return none();
}
Def Ramulet_add_child_def = def<Ramulet_add_child>("add_child", "self, item",
                                                  "Add `item` as the node's last child.");

// def __str__(self):
Ref Ramulet_str(Fn&, PyObject* self) {
    if (!children_id) {  // (both made before either is kept: making one may fail)
        PyObject* name = ID(name);
        PyObject* children = ID(children);
        name_id = name;
        children_id = children;
    }
    Rendering r;
    return render(r, self, nullptr, in_place_fn(r, Py_TYPE(self)) != nullptr);
}
Def Ramulet_str_def = def<Ramulet_str>("__str__", "self", "Return the tree formatted as a string.");

// ---- the module body ----------------------------------------------------------------

void body(Body& b) {
    b.cls("Ramulet", {"object"}, Ramulet_doc,
          {
              method("__init__", Ramulet_init_def),
              method("add_child", Ramulet_add_child_def),
              method("__str__", Ramulet_str_def),
          });
    set_init(b.global("Ramulet"), INIT_SLOT(own_init));
    b.assign("__test__", [](Body&) { return new_dict(); });
}

Module ramulet{"ramulet", nullptr, body, {"object"}};

}  // namespace

PyMODINIT_FUNC PyInit_ramulet() { return ramulet.init(); }
