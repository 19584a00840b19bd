// pelmont.datastructures.ramulet: named tree nodes that print themselves as
// an indented text tree, one node per line.
#include "frame/frame.hpp"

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

// lines = str(child).split("\n")
// text += first + lines[0]
// for line in lines[1:]: text += rest + line
void add_child_lines(Text& text, PyObject* child, PyObject* first, PyObject* rest) {
    Ref s = str(child);
    if (PyUnicode_CheckExact(s.get())) {
        // The pieces between "\n" characters, straight from the child's text.
        Py_ssize_t n = PyUnicode_GET_LENGTH(s.get()), start = 0;
        PyObject* prefix = first;
        for (;;) {
            Py_ssize_t nl = n > start ? PyUnicode_FindChar(s, '\n', start, n, 1) : -1;
            if (nl == -2) raise();
            Py_ssize_t end = nl < 0 ? n : nl;
            text.add_line(prefix, s, start, end);
            if (nl < 0) return;
            start = nl + 1;
            prefix = rest;
        }
    }
    // A str subclass: its own split() makes the pieces.
    Ref lines = call_method(s, ID(split), LIT("\n"));
    Ref it = iter(lines);
    Ref piece = next(it);
    if (!piece) raise(PyExc_IndexError, "list index out of range");
    text.add(own(PyNumber_Add(first, piece)));
    while ((piece = next(it))) text.add(own(PyNumber_Add(rest, piece)));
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
    Ref name = getattr(self, ID(name));
    if (!truthy(getattr(self, ID(children)))) return name;
    Text text{std::move(name)};

    // for child in self.children[:-1]:
    Ref all_but_last;
    {
        Ref slice = own(PySlice_New(nullptr, integer(-1), nullptr));
        all_but_last = getitem(getattr(self, ID(children)), slice);
    }
    if (PyList_CheckExact(all_but_last.get())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all_but_last.get()); ++i) {
            Ref child = borrow(PyList_GET_ITEM(all_but_last.get(), i));
            add_child_lines(text, child, LIT("\n|-- "), LIT("\n|   "));
        }
    } else {
        Ref it = iter(all_but_last);
        while (Ref child = next(it)) add_child_lines(text, child, LIT("\n|-- "), LIT("\n|   "));
    }

    // the last child: self.children[-1]
    Ref last = getitem(getattr(self, ID(children)), integer(-1));
    add_child_lines(text, last, LIT("\n`-- "), LIT("\n    "));
    return text.finish();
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
    b.assign("__test__", [](Body&) { return new_dict(); });
}

Module ramulet{"ramulet", nullptr, body, {"object"}};

}  // namespace

PyMODINIT_FUNC PyInit_ramulet() { return ramulet.init(); }
