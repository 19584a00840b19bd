// pelmont.datastructures.dotbag: dictionaries whose keys are also attributes.
#include "frame/frame.hpp"

using namespace pm;

namespace {

const char module_doc[] =
    "Dictionaries whose entries can be accessed as object attributes as well as by key.";

const char Dotbag_doc[] =
    "A dict whose content can also be read and written as attributes.\n"
    "\n"
    "d['first'] and d.first name the same entry.  Keys that are not valid\n"
    "attribute names (containing a dot, comma, brackets, hyphen, quotes,\n"
    "slashes and the like) can only be used in the d[key] form.";

// ---- class Dotbag(dict) --------------------------------------------------------

// def __init__(self, *args, **kwargs):
Ref Dotbag_init(Fn& f, PyObject* self, PyObject* args, PyObject* kwargs) {
    f.super_call_star(self, ID(__init__), args, kwargs);  // super().__init__(*args, **kwargs)
    setattr(self, ID(__dict__), self);                    // self.__dict__ = self
    return none();
}
Def Dotbag_init_def = def<Dotbag_init>(
    "__init__", "self, *args, **kwargs",
    "Fill the mapping as dict() does, then install the instance as its own\n"
    "attribute dictionary.\n"
    "\n"
    "Calling the dict initialiser makes the instance behave exactly like a\n"
    "dict; since the instance is its own __dict__, every string key is also\n"
    "an attribute.",
    uses_super);

// type(self).__init__ run natively, when it is Dotbag.__init__ itself (a
// class statement makes Dotbag's tp_init the interpreter's generic one,
// which would look __init__ up and call it through argument binding).
// kwargs reaches dict.__init__ as the call gave it: Python would pass a
// copy, and dict.__init__ only reads it.
Stock own_dotbag_init{needs("__init__", Dotbag_init_def)};

int Dotbag_tp_init(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    PyTypeObject* t = Py_TYPE(self);
    if (!own_dotbag_init.check(t) || !keywords_go_to_kwargs(Dotbag_init_def, kwds))
        return generic_init(self, args, kwds);
    Ref fn = borrow(reinterpret_cast<PyObject*>(own_dotbag_init.fn(t, 0)));
    PyObject* argv[] = {self, args, kwds};
    PyObject* ok = guard([&] {
        as_call_of(*reinterpret_cast<Fn*>(fn.get()), argv, kwds ? 3 : 2,
                   [&](Fn& f) { Dotbag_init(f, self, args, kwds); });
        return none();
    });
    if (!ok) return -1;
    Py_DECREF(ok);
    return 0;
}

// def __repr__(self):
Ref Dotbag_repr(Fn& f, PyObject* self) {
    // f"{self.__class__.__name__}({super(Dotbag, self).__repr__()})"
    Ref name = getattr(getattr(self, ID(__class__)), ID(__name__));
    Ref content = f.super_call_of(f.global(ID(Dotbag)), self, ID(__repr__));
    return join({format(name), LIT("("), format(content), LIT(")")});
}
Def Dotbag_repr_def = def<Dotbag_repr>("__repr__", "self");

// ---- class NestedDotbag(Dotbag, MutableMapping) ---------------------------------

// A key is a path when it is a string holding a dot: key.split('.', 1) gives
// the key on this level and the rest of the path for the value below.
bool split_path(PyObject* key, Ref& head, Ref& rest) {
    if (PyUnicode_CheckExact(key)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(key);
        Py_ssize_t dot = PyUnicode_FindChar(key, '.', 0, n, 1);
        if (dot == -2) raise();
        if (dot < 0) return false;
        head = own(PyUnicode_Substring(key, 0, dot));
        rest = own(PyUnicode_Substring(key, dot + 1, n));
        return true;
    }
    // isinstance(key, str) and '.' in key, then key.split('.', 1)
    if (!isinstance(key, reinterpret_cast<PyObject*>(&PyUnicode_Type)) || !contains(key, LIT("."))) return false;
    Ref parts = call_method(key, ID(split), LIT("."), borrow(PyLong_FromLong(1)));
    unpack2(parts, head, rest);
    return true;
}

PyObject* type_of(PyObject* o) { return reinterpret_cast<PyObject*>(Py_TYPE(o)); }

// def __init__(self, *args, **kwargs):
Ref NestedDotbag_init(Fn& f, PyObject* self, PyObject* args, PyObject* kwargs) {
    f.super_call(self, ID(__init__));                     // super().__init__()
    call_method_star(self, ID(update), args, kwargs);     // self.update(*args, **kwargs)
    return none();
}
Def NestedDotbag_init_def = def<NestedDotbag_init>("__init__", "self, *args, **kwargs", nullptr, uses_super);

// NestedDotbag's tp_init, as Dotbag's (also what Configuration's is).  Its
// kwargs go on to update(), as a dict of their own.
Stock own_nested_init{needs("__init__", NestedDotbag_init_def)};

int NestedDotbag_tp_init(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    PyTypeObject* t = Py_TYPE(self);
    if (!own_nested_init.check(t) || !keywords_go_to_kwargs(NestedDotbag_init_def, kwds))
        return generic_init(self, args, kwds);
    Ref fn = borrow(reinterpret_cast<PyObject*>(own_nested_init.fn(t, 0)));
    PyObject* argv[] = {self, args, kwds};
    PyObject* ok = guard([&] {
        Ref kwargs = kwds ? own(PyDict_Copy(kwds)) : new_dict();
        as_call_of(*reinterpret_cast<Fn*>(fn.get()), argv, kwds ? 3 : 2,
                   [&](Fn& f) { NestedDotbag_init(f, self, args, kwargs); });
        return none();
    });
    if (!ok) return -1;
    Py_DECREF(ok);
    return 0;
}

// def __getitem__(self, key):
Ref NestedDotbag_getitem(Fn& f, PyObject* self, PyObject* key) {
    Ref head, rest;
    if (split_path(key, head, rest))  // super().__getitem__(key)[subkeys]
        return tail(PyObject_GetItem(f.super_call(self, ID(__getitem__), head), rest));
    return f.super_tail(self, ID(__getitem__), key);
}
Def NestedDotbag_getitem_def = def<NestedDotbag_getitem>("__getitem__", "self, key", nullptr, uses_super);

// def __setitem__(self, key, value):
Ref NestedDotbag_setitem(Fn& f, PyObject* self, PyObject* key, PyObject* value) {
    Ref head, rest;
    if (!split_path(key, head, rest)) {
        f.super_call(self, ID(__setitem__), key, value);  // super().__setitem__(key, value)
        return none();
    }
    Ref level = own(PyObject_CallNoArgs(type_of(self)));               // type(self)()
    Ref subkey_value = call_method(self, ID(setdefault), head, level);  // self.setdefault(key, ...)
    if (!PyObject_TypeCheck(subkey_value.get(), Py_TYPE(self)) &&
        !isinstance(subkey_value, type_of(self))) {
        Ref name = getattr(type_of(self), ID(__name__));
        Ref message = join({LIT("target key \""), format(head), LIT("\" is a value, cannot update value against another "),
                            format(name)});
        PyErr_SetObject(PyExc_KeyError, message);
        raise();
    }
    setitem(subkey_value, rest, value);  // subkey_value[subkeys] = value
    return none();
}
Def NestedDotbag_setitem_def = def<NestedDotbag_setitem>("__setitem__", "self, key, value", nullptr, uses_super);

// def __contains__(self, key):
Ref NestedDotbag_contains(Fn& f, PyObject* self, PyObject* key) {
    Ref head, rest;
    if (!split_path(key, head, rest)) return f.super_call(self, ID(__contains__), key);
    // super().__contains__(key) and subkeys in super().__getitem__(key)
    Ref here = f.super_call(self, ID(__contains__), head);
    if (!truthy(here)) return here;
    return boolean(contains(f.super_call(self, ID(__getitem__), head), rest));
}
Def NestedDotbag_contains_def = def<NestedDotbag_contains>("__contains__", "self, key", nullptr, uses_super);

// def __delitem__(self, key):
Ref NestedDotbag_delitem(Fn& f, PyObject* self, PyObject* key) {
    Ref head, rest;
    if (split_path(key, head, rest))
        delitem(f.super_call(self, ID(__getitem__), head), rest);  // del super().__getitem__(key)[subkeys]
    else
        f.super_call(self, ID(__delitem__), key);
    return none();
}
Def NestedDotbag_delitem_def = def<NestedDotbag_delitem>("__delitem__", "self, key", nullptr, uses_super);

// The interpreter's own itertools.chain, taken once.
PyObject* interpreters_chain() {
    static PyObject* chain = nullptr;
    if (!chain) {
        Ref itertools = own(PyImport_ImportModule("itertools"));
        chain = getattr(itertools, ID(chain)).release();
    }
    return chain;
}

// def update(self, *args, **kwargs):
Ref NestedDotbag_update(Fn& f, PyObject* self, PyObject* args, PyObject* kwargs) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > 1) {
        Ref message = own(PyNumber_Remainder(LIT("expected at most 1 arguments, got %d"), integer(nargs)));
        PyErr_SetObject(PyExc_TypeError, message);
        raise();
    }
    Ref iterable = nargs ? borrow(PyTuple_GET_ITEM(args, 0)) : tuple();
    if (nargs && isinstance(iterable, f.global(ID(Mapping)))) iterable = call_method(iterable, ID(items));

    // for item in itertools.chain(iterable, kwargs.items()):
    Ref chain = getattr(f.global(ID(itertools)), ID(chain));
    if (!nargs && !PyDict_GET_SIZE(kwargs) && chain.get() == interpreters_chain())
        return none();  // the interpreter's chain over nothing yields nothing
    Ref items = own(PyObject_GetIter(call(chain, iterable, call_method(kwargs, ID(items)))));
    while (Ref item = next(items)) {
        Py_ssize_t n = PyTuple_CheckExact(item.get()) ? PyTuple_GET_SIZE(item.get()) : len(item);
        if (n != 2) {
            Ref position = call_method(iterable, ID(index), item);
            Ref message = own(PyNumber_Remainder(
                LIT("cannot convert dictionary update sequence element #%s to a sequence"), position));
            PyErr_SetObject(PyExc_TypeError, message);
            raise();
        }
        Ref key, value;
        unpack2(item, key, value);
        if (isinstance(value, f.global(ID(Mapping)))) {
            // self.setdefault(key, type(self)()).update(value)
            Ref level = own(PyObject_CallNoArgs(type_of(self)));
            call_method(call_method(self, ID(setdefault), key, level), ID(update), value);
        } else {
            setitem(self, key, value);  // self[key] = value
        }
    }
    return none();
}
Def NestedDotbag_update_def = def<NestedDotbag_update>("update", "self, *args, **kwargs");

Ref mapping_method(Body& b, PyObject* name) { return getattr(b.global("MutableMapping"), name); }

// ---- the module body ----------------------------------------------------------------

void body(Body& b) {
    b.import("itertools");
    b.from_import("collections.abc", {"Mapping", "MutableMapping"});
    b.cls("Dotbag", {"dict"}, Dotbag_doc,
          {
              method("__init__", Dotbag_init_def),
              method("__repr__", Dotbag_repr_def),
          });
    b.cls("NestedDotbag", {"Dotbag", "MutableMapping"}, nullptr,
          {
              method("__init__", NestedDotbag_init_def),
              method("__getitem__", NestedDotbag_getitem_def),
              method("__setitem__", NestedDotbag_setitem_def),
              method("__contains__", NestedDotbag_contains_def),
              method("__delitem__", NestedDotbag_delitem_def),
              attr("get", [](Body& b) { return mapping_method(b, ID(get)); }),
              attr("pop", [](Body& b) { return mapping_method(b, ID(pop)); }),
              attr("setdefault", [](Body& b) { return mapping_method(b, ID(setdefault)); }),
              method("update", NestedDotbag_update_def),
          });
    set_init(b.global("Dotbag"), Dotbag_tp_init);
    set_init(b.global("NestedDotbag"), NestedDotbag_tp_init);
    b.assign("__test__", [](Body&) { return new_dict(); });
}

Module dotbag{"dotbag", module_doc, body, {"super"}};

}  // namespace

PyMODINIT_FUNC PyInit_dotbag() { return dotbag.init(); }
