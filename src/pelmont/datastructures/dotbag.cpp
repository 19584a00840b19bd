// pelmont.datastructures.dotbag: dictionaries whose keys are also attributes.
#include "frame/frame.hpp"

#include <cstring>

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
Stock own_dotbag_init{calls("__init__", Dotbag_init_def)};

int Dotbag_tp_init(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    Proof proof = own_dotbag_init.check(Py_TYPE(self));
    if (!proof || !keywords_go_to_kwargs(Dotbag_init_def, kwds)) return generic_init(self, args, kwds);
    PyObject* argv[] = {self, args, kwds};
    PyObject* ok = guard([&] {
        as_call_of(proof.fn(0), argv, kwds ? 3 : 2, [&](Fn& f) { Dotbag_init(f, self, args, kwds); });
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

// dict's own method `name` (dict.copy, dict.update), read from the class as
// `dict.name` reads it: calling it checks that self is a dict, as in Python.
Ref dict_method(PyObject* name) { return getattr(reinterpret_cast<PyObject*>(&PyDict_Type), name); }

// Copies and pickles.  The instance is its own attribute dict, so the
// default reduction would pass it as its own state (which a deep copy
// restores before any entry exists) and restore the entries through
// __setitem__ (which splits dotted keys and converts values again).
// Instead the state is a plain dict of the entries, put back as it is.

// def __reduce__(self):
//     return copyreg.__newobj__, (type(self),), dict.copy(self)
Ref Dotbag_reduce(Fn& f, PyObject* self) {
    Ref newobj = getattr(f.global(ID(copyreg)), ID(__newobj__));
    Ref args = tuple(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    Ref state = call(dict_method(ID(copy)), self);
    return tuple(newobj, args, state);
}
Def Dotbag_reduce_def = def<Dotbag_reduce>(
    "__reduce__", "self",
    "Return how copy and pickle rebuild the instance: made by its class's\n"
    "__new__ (no __init__ runs), then given a plain dict of its entries.");

// def __setstate__(self, state):
//     dict.update(self, state)
//     self.__dict__ = self
Ref Dotbag_setstate(Fn&, PyObject* self, PyObject* state) {
    call(dict_method(ID(update)), self, state);
    setattr(self, ID(__dict__), self);
    return none();
}
Def Dotbag_setstate_def = def<Dotbag_setstate>(
    "__setstate__", "self, state",
    "Take the entries of a copy or pickle as they are (no __setitem__ runs,\n"
    "so keys holding dots stay whole), then install the instance as its own\n"
    "attribute dictionary.");

// ---- class NestedDotbag(Dotbag, MutableMapping) ---------------------------------

// A key is a path when it is a string holding a dot: key.split('.', 1) gives
// the key on this level and the rest of the path for the value below.
// The index of the first "." in an exact str, or -1.
Py_ssize_t find_dot(PyObject* s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (PyUnicode_IS_COMPACT_ASCII(s)) {
        const char* text = static_cast<const char*>(PyUnicode_DATA(s));
        const void* at = std::memchr(text, '.', static_cast<std::size_t>(n));
        return at ? static_cast<const char*>(at) - text : -1;
    }
    Py_ssize_t dot = PyUnicode_FindChar(s, '.', 0, n, 1);
    if (dot == -2) raise();
    return dot;
}

bool split_path(PyObject* key, Ref& head, Ref& rest) {
    if (PyUnicode_CheckExact(key)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(key);
        Py_ssize_t dot = find_dot(key);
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

// The method `name` of self, when type(self) resolves it to this module's
// own function (proved by `stock`, whose first need it is) and self's
// attribute dict does not hide it: the proof, whose function is to be run
// directly.
Proof own_method_of(PyObject* self, Stock& stock, PyObject* name) {
    Proof proof = stock.check(Py_TYPE(self));
    if (!proof) return {};
    Ref dict = own(PyObject_GenericGetDict(self, nullptr));
    PyObject* shadow = nullptr;
    if (PyDict_GetItemRef(dict, name, &shadow) < 0) raise();
    if (shadow) {
        Py_DECREF(shadow);
        return {};
    }
    if (!proof.holds_for(self)) return {};  // (the lookup may have run code)
    return proof;
}

Ref update_body(Fn& f, PyObject* self, Py_ssize_t nargs, PyObject* arg, PyObject* kwargs);
bool globals_as_loaded(Fn& f);
extern Def NestedDotbag_update_def;
Stock own_update{calls("update", NestedDotbag_update_def)};

// def __init__(self, *args, **kwargs):
Ref NestedDotbag_init(Fn& f, PyObject* self, PyObject* args, PyObject* kwargs) {
    // super().__init__(): Dotbag's own runs directly, as a call of it
    bool method = false;
    Ref init = super_lookup(f.builtin(ID(super)), f.cls, self, ID(__init__), &method, &f);
    if (method && is_fn(init) && reinterpret_cast<Fn*>(init.get())->def == &Dotbag_init_def) {
        static PyObject* no_args = PyTuple_New(0);
        if (!no_args) raise();
        PyObject* argv[] = {self};
        as_call_of(*reinterpret_cast<Fn*>(init.get()), argv, 1, [&](Fn& g) { Dotbag_init(g, self, no_args, nullptr); });
    } else {
        PyObject* argv[] = {self};
        own(method ? PyObject_Vectorcall(init, argv, 1, nullptr) : PyObject_CallNoArgs(init));
    }
    // self.update(*args, **kwargs): this module's own runs directly; with
    // nothing to merge and the module globals it reads as loaded, it does
    // nothing at all but take its place in the recursion limit
    if (Proof update = own_method_of(self, own_update, ID(update))) {
        Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        if (!nargs && (!kwargs || !PyDict_GET_SIZE(kwargs)) && globals_as_loaded(f) &&
            PyThreadState_Get()->py_recursion_remaining > 0)
            return none();
        Ref keywords = kwargs && PyDict_GET_SIZE(kwargs) ? own(PyDict_Copy(kwargs)) : Ref();  // its own **kwargs
        PyObject* argv[] = {self, args, keywords.get()};
        as_call_of(update.fn(0), argv, keywords ? 3 : 2, [&](Fn& g) {
            update_body(g, self, nargs, nargs ? PyTuple_GET_ITEM(args, 0) : nullptr, keywords);
        });
        return none();
    }
    call_method_star(self, ID(update), args, kwargs);
    return none();
}
Def NestedDotbag_init_def = def<NestedDotbag_init>("__init__", "self, *args, **kwargs", nullptr, uses_super);

// NestedDotbag's tp_init, as Dotbag's (also what Configuration's is).  Its
// kwargs go on to update(), as a dict of their own.
Stock own_nested_init{calls("__init__", NestedDotbag_init_def)};

int NestedDotbag_tp_init(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    Proof proof = own_nested_init.check(Py_TYPE(self));
    if (!proof || !keywords_go_to_kwargs(NestedDotbag_init_def, kwds)) return generic_init(self, args, kwds);
    PyObject* argv[] = {self, args, kwds};
    PyObject* ok = guard([&] {
        Ref kwargs = kwds && PyDict_GET_SIZE(kwds) ? own(PyDict_Copy(kwds)) : Ref();  // (none: no keywords)
        as_call_of(proof.fn(0), argv, kwds ? 3 : 2, [&](Fn& f) { NestedDotbag_init(f, self, args, kwargs); });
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

void store_item(PyObject* self, PyObject* key, PyObject* value);

// A level of self under `key`, as `self.setdefault(key, type(self)())`
// gives it: the fast road when it applies (see quiet_setdefault below),
// else the literal one (setdefault looked up on self before the new level
// is made, as Python evaluates the call).
extern PyObject* std_setdefault;
Ref make_level(PyTypeObject* t);
Ref quiet_setdefault(Fn& f, PyObject* self, PyObject* key, bool* standard);

Ref setdefault_level(Fn& f, PyObject* self, PyObject* key) {
    bool standard = false;
    if (Ref level = quiet_setdefault(f, self, key, &standard)) return level;
    if (standard) {
        // the standard setdefault itself (found on self, unhidden): called as
        // the function it is, with no bound method made for it; the new
        // level made directly, type(self) being quiet
        Ref fn = borrow(std_setdefault);
        Ref level = make_level(Py_TYPE(self));  // type(self)()
        return call(fn, self, key, level);
    }
    Ref setdefault = getattr(self, ID(setdefault));
    Ref level = own(PyObject_CallNoArgs(type_of(self)));  // type(self)()
    return call(setdefault, key, level);
}

// def __setitem__(self, key, value):
Ref NestedDotbag_setitem(Fn& f, PyObject* self, PyObject* key, PyObject* value) {
    Ref head, rest;
    if (!split_path(key, head, rest)) {
        f.super_call(self, ID(__setitem__), key, value);  // super().__setitem__(key, value)
        return none();
    }
    // subkey_value = self.setdefault(key, type(self)())
    Ref subkey_value = setdefault_level(f, self, head);
    if (!PyObject_TypeCheck(subkey_value.get(), Py_TYPE(self)) &&
        !isinstance(subkey_value, type_of(self))) {
        Ref name = getattr(type_of(self), ID(__name__));
        Ref message = join({LIT("target key \""), format(head), LIT("\" is a value, cannot update value against another "),
                            format(name)});
        PyErr_SetObject(PyExc_KeyError, message);
        raise();
    }
    store_item(subkey_value, rest, value);  // subkey_value[subkeys] = value
    return none();
}
Def NestedDotbag_setitem_def = def<NestedDotbag_setitem>("__setitem__", "self, key, value", nullptr, uses_super);

// n[key] = value runs __setitem__ directly while type(n) resolves it to
// the function above (deleting goes the generic way).
Stock own_nested_setitem{calls("__setitem__", NestedDotbag_setitem_def)};

int NestedDotbag_ass_subscript(PyObject* self, PyObject* key, PyObject* value) noexcept {
    if (!value) return generic_ass_subscript(self, key, value);
    Proof proof = own_nested_setitem.check(Py_TYPE(self));
    if (!proof) return generic_ass_subscript(self, key, value);
    PyObject* argv[] = {self, key, value};
    PyObject* r = call_fn(proof.fn(0), argv, 3);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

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

AbcCheck mapping_check;  // isinstance(value, Mapping), remembered per type of value

// self[key] = value (see below).
void store_item(PyObject* self, PyObject* key, PyObject* value);

extern Def NestedDotbag_update_def;

// The update of a level: `level.update(value)`, run directly when the
// level's class is quiet (update is this module's own) and the level's
// attribute dict does not hide it; else the literal method call.
void update_level(PyObject* level, PyObject* value);

// def update(self, *args, **kwargs), for nargs positional arguments of
// which `arg` is the first, and `kwargs` (NULL: none).
Ref update_body(Fn& f, PyObject* self, Py_ssize_t nargs, PyObject* arg, PyObject* kwargs) {
    if (nargs > 1) {
        Ref message = own(PyNumber_Remainder(LIT("expected at most 1 arguments, got %d"), integer(nargs)));
        PyErr_SetObject(PyExc_TypeError, message);
        raise();
    }
    Ref iterable = nargs ? borrow(arg) : tuple();
    if (nargs && mapping_check.isinstance(iterable, GLOBAL(f, Mapping))) iterable = call_method(iterable, ID(items));

    // for item in itertools.chain(iterable, kwargs.items()):
    Ref chain = getattr(GLOBAL(f, itertools), ID(chain));
    bool no_keywords = !kwargs || !PyDict_GET_SIZE(kwargs);
    Ref items;
    if (chain.get() == interpreters_chain() && no_keywords) {
        if (!nargs) return none();  // the interpreter's chain over nothing yields nothing
        items = iter(iterable);     // ... and over one iterable and nothing, that iterable
    } else {
        Ref keywords = kwargs ? borrow(kwargs) : new_dict();
        items = iter(call(chain, iterable, call_method(keywords, ID(items))));
    }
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
        if (mapping_check.isinstance(value, GLOBAL(f, Mapping))) {
            update_level(setdefault_level(f, self, key), value);  // self.setdefault(key, type(self)()).update(value)
        } else {
            store_item(self, key, value);  // self[key] = value
        }
    }
    return none();
}

// def update(self, *args, **kwargs):
Ref NestedDotbag_update(Fn& f, PyObject* self, PyObject* args, PyObject* kwargs) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    return update_body(f, self, nargs, nargs ? PyTuple_GET_ITEM(args, 0) : nullptr, kwargs);
}
Def NestedDotbag_update_def = def<NestedDotbag_update>("update", "self, *args, **kwargs");

// ---- levels found and made without a throwaway ---------------------------------------
//
// Python makes a new level, `type(self)()`, for every dotted assignment and
// every mapping value merged, and throws it away when the level exists.
// When making one runs nothing but this module's own code (NestedDotbag's
// __init__ and update, Dotbag's __init__, dict's __new__ and __init__, the
// generic storing of the attribute dict) it shows nothing either, and the
// level can be looked up first and made only when it is missing.

PyTypeObject* dotbag_type = nullptr;      // the classes the body built
PyTypeObject* nested_type = nullptr;
PyObject* attribute_dict = nullptr;       // Dotbag.__dict__['__dict__']
PyObject* dict_init = nullptr;            // dict's own __init__, __getitem__ and __setitem__
PyObject* dict_getitem = nullptr;
PyObject* dict_setitem = nullptr;
PyObject* std_setdefault = nullptr;       // MutableMapping.setdefault, as the class took it
PyObject* std_setdefault_code = nullptr;  // its code then
PyObject* itertools_module = nullptr;     // the module the body imported

// Making an instance of t runs the module's own __init__ chain (the needs
// below: NestedDotbag's, whose super() reaches Dotbag's, whose super()
// reaches dict's) after dict's __new__; and every class after NestedDotbag
// in t's MRO is the one after it in NestedDotbag's own.
bool nested_layout(PyTypeObject* t) {
    return nested_type && mro_ends_with(t, nested_type) && t->tp_new == PyDict_Type.tp_new;
}

extern Def NestedDotbag_getitem_def;

// Every step the road below skips: type(self)() (NestedDotbag's __init__,
// Dotbag's through super(), dict's through super(), the attribute dict
// stored the generic way, update()), the standard setdefault, and self[key]
// (NestedDotbag's __getitem__, dict's through super(), no __missing__).
Stock quiet_levels{{calls("update", NestedDotbag_update_def), needs("__init__", NestedDotbag_init_def),
                    needs("__getitem__", NestedDotbag_getitem_def), absent("__missing__"),
                    needs_object("setdefault", std_setdefault), needs_object("__dict__", attribute_dict),
                    super_finds(nested_type, "__init__", Dotbag_init_def),
                    super_finds(dotbag_type, "__init__", dict_init),
                    super_finds(nested_type, "__getitem__", dict_getitem)},
                   Stock::generic_writes, nested_layout};
// A key used on this level unchanged, whose lookup in a dict fails in no
// way (an exact str without a dot, an int, a float, None, a bool).
bool plain_key(PyObject* key) {
    PyTypeObject* t = Py_TYPE(key);
    if (t == &PyUnicode_Type) return find_dot(key) < 0;
    return t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || key == Py_None;
}

// The module-level names the fast road relies on are as the body left
// them: `itertools` (which a new level's update() reads) is the module the
// body imported and its chain the interpreter's, and the `KeyError` named
// by the standard setdefault's except clause is the builtin one.  Those
// dicts are watched: the answer holds until one of them changes.
bool globals_as_loaded(Fn& f) {
    static std::uint64_t proved = 0;
    std::uint64_t version = watched_version();
    if (version && version == proved) return true;
    // (a write under any of these names moves the counter from now on)
    for (PyObject* name : {ID(itertools), ID(chain), ID(KeyError)}) watch_name(name);
    Ref itertools = f.global(ID(itertools));
    if (itertools.get() != itertools_module) return false;
    PyObject* chain = nullptr;
    if (PyObject_GetOptionalAttr(itertools, ID(chain), &chain) < 0) raise();
    Ref c = steal(chain);
    if (c.get() != interpreters_chain()) return false;
    auto* fn = reinterpret_cast<PyFunctionObject*>(std_setdefault);
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(fn->func_globals, ID(KeyError), &found) < 0) raise();
    Ref shadow = steal(found);
    if (shadow) return false;
    if (PyDict_GetItemRef(fn->func_builtins, ID(KeyError), &found) < 0) raise();
    Ref k = steal(found);
    if (k.get() != PyExc_KeyError) return false;
    if (version == watched_version()) proved = version;
    return true;
}

// Making a level of type t now shows nothing: t is quiet, its metaclass
// calls it the standard way, and the module globals are as loaded.  The
// proof, or none.
Proof quiet_now(Fn& f, PyTypeObject* t) {
    Proof proof = quiet_levels.check(t);
    if (!proof || Py_TYPE(t)->tp_call != PyType_Type.tp_call || !globals_as_loaded(f) || !proof.holds()) return {};
    return proof;
}

// type(self)() for a quiet type t (see quiet_now): what the call would do,
// done directly.  The type's __new__ (dict's) makes the instance; its
// __init__, NestedDotbag's, runs Dotbag's, which runs dict's (with no
// arguments: nothing) and stores the instance as its own attribute dict,
// then calls update() with nothing to merge (nothing again).  Only the
// attribute dict store remains, done the generic way.  At the recursion
// limit, where one of those calls would fail, the call itself runs.
Ref make_level(PyTypeObject* t) {
    if (PyThreadState_Get()->py_recursion_remaining <= 3) return own(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(t)));
    static PyObject* no_args = PyTuple_New(0);
    if (!no_args) raise();
    Ref level = own(t->tp_new(t, no_args, nullptr));
    // self.__dict__ = self, through the descriptor the proof found
    check(Py_TYPE(attribute_dict)->tp_descr_set(attribute_dict, level, level));
    return level;
}

// self.setdefault(key, type(self)()) for a plain key when the level can be
// looked up first: type(self) quiet, the standard setdefault unchanged and
// not hidden by an entry of self's attribute dict.  The lookup is the
// dict's own (setdefault reads self[key], this module's __getitem__, which
// for a plain key is the dict lookup, with no __missing__).  A missing
// level is made and stored as setdefault does, `self[key] = default`, when
// type(self)'s __setitem__ is this module's (a plain key's dict store,
// which cannot fail); any other store runs inside setdefault's except
// clause, with the KeyError being handled, so setdefault itself must run:
// then *standard tells the caller that it may call the standard
// setdefault as it is.  Empty when the road above does not apply; nothing
// has been done then.
Ref quiet_setdefault(Fn& f, PyObject* self, PyObject* key, bool* standard) {
    PyTypeObject* t = Py_TYPE(self);
    if (!plain_key(key) || PyFunction_GET_CODE(std_setdefault) != std_setdefault_code) return {};
    Proof quiet = quiet_now(f, t);
    if (!quiet) return {};
    Ref dict = own(PyObject_GenericGetDict(self, nullptr));
    PyObject* shadow = nullptr;
    if (PyDict_GetItemRef(dict, ID(setdefault), &shadow) < 0) raise();
    if (shadow) {
        Py_DECREF(shadow);
        return {};
    }
    // (what ran meanwhile may have changed the class)
    if (!quiet.holds_for(self)) return {};
    if (!own_nested_setitem.proves(t) || !quiet.holds_for(self)) {
        *standard = true;
        return {};
    }
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(self, key, &found) < 0) raise();
    if (found) return steal(found);
    Ref level = make_level(t);  // type(self)()
    store_item(self, key, level);  // self[key] = default
    return level;
}

// A store through this module's __setitem__ whose super() reaches dict's own.
Stock plain_store{needs("__setitem__", NestedDotbag_setitem_def),
                  super_finds(nested_type, "__setitem__", dict_setitem)};

// self[key] = value.  For a plain key and this module's __setitem__, the
// call does a dict store (no path to split, super() reaching dict's store),
// done here directly, but for the call's own place in the recursion limit:
// at the limit the call itself runs and fails as it would.
void store_item(PyObject* self, PyObject* key, PyObject* value) {
    if (plain_key(key) && plain_store.proves(Py_TYPE(self)) && PyThreadState_Get()->py_recursion_remaining > 0) {
        check(PyDict_SetItem(self, key, value));
        return;
    }
    setitem(self, key, value);
}

void update_level(PyObject* level, PyObject* value) {
    if (Proof quiet = quiet_levels.check(Py_TYPE(level))) {
        Ref dict = own(PyObject_GenericGetDict(level, nullptr));
        PyObject* shadow = nullptr;
        if (PyDict_GetItemRef(dict, ID(update), &shadow) < 0) raise();
        Ref hidden = steal(shadow);
        if (!hidden && quiet.holds_for(level)) {
            // level.update(value): this module's update, as a call of it
            PyObject* argv[] = {level, value};
            as_call_of(quiet.fn(0), argv, 2, [&](Fn& f) { update_body(f, level, 1, value, nullptr); });
            return;
        }
    }
    call_method(level, ID(update), value);
}

Ref mapping_method(Body& b, PyObject* name) { return getattr(b.global("MutableMapping"), name); }

// What the proofs compare with, taken when the classes exist (kept for the
// process, as the classes are).
void take_classes(Body& b) {
    Ref dotbag = b.global("Dotbag"), nested = b.global("NestedDotbag");
    Ref dotbag_dict = own(PyType_GetDict(reinterpret_cast<PyTypeObject*>(dotbag.get())));
    Ref nested_dict = own(PyType_GetDict(reinterpret_cast<PyTypeObject*>(nested.get())));
    PyObject *descr = nullptr, *setdefault = nullptr;
    if (PyDict_GetItemRef(dotbag_dict, ID(__dict__), &descr) < 0) raise();
    Ref d = steal(descr);
    if (PyDict_GetItemRef(nested_dict, ID(setdefault), &setdefault) < 0) raise();
    Ref sd = steal(setdefault);
    Ref itertools = b.global("itertools");
    if (!d || !sd || !PyFunction_Check(sd.get()) || !PyModule_Check(itertools.get())) return;  // no fast levels
    dotbag_type = reinterpret_cast<PyTypeObject*>(dotbag.release());
    nested_type = reinterpret_cast<PyTypeObject*>(nested.release());
    attribute_dict = d.release();
    for (auto [name, where] : {std::pair{ID(__init__), &dict_init}, {ID(__getitem__), &dict_getitem},
                               {ID(__setitem__), &dict_setitem}})
        *where = steal(_PyType_LookupRef(&PyDict_Type, name)).release();
    std_setdefault_code = Py_NewRef(PyFunction_GET_CODE(sd.get()));
    std_setdefault = sd.release();
    itertools_module = itertools.release();
    watch_dict(PyModule_GetDict(itertools_module));
    watch_dict(reinterpret_cast<PyFunctionObject*>(std_setdefault)->func_globals);
}

// ---- the module body ----------------------------------------------------------------

void body(Body& b) {
    b.import("copyreg");
    b.import("itertools");
    b.from_import("collections.abc", {"Mapping", "MutableMapping"});
    b.cls("Dotbag", {"dict"}, Dotbag_doc,
          {
              method("__init__", Dotbag_init_def),
              method("__repr__", Dotbag_repr_def),
              method("__reduce__", Dotbag_reduce_def),
              method("__setstate__", Dotbag_setstate_def),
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
    set_ass_subscript(b.global("NestedDotbag"), NestedDotbag_ass_subscript);
    take_classes(b);
    b.assign("__test__", [](Body&) { return new_dict(); });
}

Module dotbag{"dotbag", module_doc, body, {"super"}};

}  // namespace

PyMODINIT_FUNC PyInit_dotbag() { return dotbag.init(); }
