// pelmont.datastructures.rankmap: a mutable mapping whose key order can be
// rearranged.
//
// A Rankmap keeps two plain containers in its instance dict: `_data`, a dict
// of values, and `_order`, the list of keys that alone defines the order.
// Every method is written as the Python it stands for, reading those two
// attributes each time the Python would.  Where that Python is slow (linear
// searches of the order list, the quadratic sort in `items`), a fast path
// computes the same result when it can prove that no Python code would have
// run along the way; otherwise the method takes the literal road.
#include "frame/frame.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using namespace pm;

namespace {

const char Rankmap_doc[] =
    "A mutable mapping, similar to dict, that remembers the order in which keys\n"
    "were first inserted and also lets the user move keys around.\n"
    "\n"
    "keys() returns the list that defines the order itself; insert() puts a new\n"
    "key at a chosen position and move() takes an existing key to another one.";

const char insert_doc[] =
    "Insert a new key with its value at the given position of the order.\n"
    "\n"
    "key must not be in the mapping yet.  position is the index the key gets,\n"
    "as list.insert takes it: a negative position counts from the end, and a\n"
    "position beyond either end puts the key at that end.\n"
    "\n"
    ">>> r = Rankmap([('a', 1), ('b', 2), ('c', 3)])\n"
    ">>> r.insert('d', 4, 1)\n"
    ">>> r.keys()\n"
    "['a', 'd', 'b', 'c']\n"
    ">>> r['d']\n"
    "4\n"
    ">>> r.insert('a', 9, 0)\n"
    "Traceback (most recent call last):\n"
    "    ...\n"
    "KeyError: 'a already exist in Report'\n";

const char move_doc[] =
    "Move an existing key to the given position of the order.\n"
    "\n"
    "position counts in the order without the moved key, as list.insert takes\n"
    "it: a negative position counts from the end, and a position beyond either\n"
    "end puts the key at that end.  Values are not touched.\n"
    "\n"
    ">>> r = Rankmap([('a', 1), ('b', 2), ('c', 3)])\n"
    ">>> r.move('a', 2)\n"
    ">>> r.keys()\n"
    "['b', 'c', 'a']\n"
    ">>> r.move('c', 0)\n"
    ">>> r\n"
    "Rankmap([('c', 3), ('b', 2), ('a', 1)])\n"
    ">>> r.move('z', 0)\n"
    "Traceback (most recent call last):\n"
    "    ...\n"
    "KeyError: 'z'\n";

// ---- helpers -------------------------------------------------------------------

Ref order_of(PyObject* self) { return getattr(self, ID(_order)); }
Ref data_of(PyObject* self) { return getattr(self, ID(_data)); }

[[noreturn]] void key_error(PyObject* key) {
    Ref exc = call(PyExc_KeyError, key);
    PyErr_SetObject(PyExc_KeyError, exc);
    raise();
}

// Plain keys: str, int, float, bool, None and tuples of them.  Comparing or
// hashing two plain keys runs no Python code, has no other effect (no
// warnings either), and two plain keys are equal exactly when a dict takes
// them for the same key.
bool is_plain(PyObject* o, int depth = 0) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || o == Py_None)
        return true;
    if (t != &PyTuple_Type || depth > 8) return false;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(o); i < n; ++i)
        if (!is_plain(PyTuple_GET_ITEM(o, i), depth + 1)) return false;
    return true;
}

// The hash of an exact str, read from its cache when it has one.
inline Py_hash_t str_hash(PyObject* s) {
    Py_hash_t h = _PyASCIIObject_CAST(s)->hash;
    return h != -1 ? h : PyObject_Hash(s);
}

// True when every key of the dict is plain, so that looking a plain key up
// in it runs no Python code.
bool plain_keys(PyObject* dict) {
    PyObject *k, *v;
    for (Py_ssize_t pos = 0; PyDict_Next(dict, &pos, &k, &v);)
        if (!is_plain(k)) return false;
    return true;
}

constexpr Py_ssize_t not_found = -1, unknown = -2;

// The index of the first element of the list equal to `x` (identity first,
// then ==), as `x in list` and list.index search it.  Answers only when the
// search runs no Python code: `unknown` as soon as a comparison could.
Py_ssize_t find_plain(PyObject* list, PyObject* x) {
    if (!is_plain(x)) return unknown;
    Py_ssize_t n = PyList_GET_SIZE(list);
    PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
    if (PyUnicode_CheckExact(x)) {
        // Strings: compare hashes before contents; other plain scalars
        // never equal a string.
        Py_hash_t h = str_hash(x);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* e = items[i];
            if (e == x) return i;
            PyTypeObject* t = Py_TYPE(e);
            if (t == &PyUnicode_Type) {
                if (str_hash(e) == h && PyUnicode_Compare(e, x) == 0) return i;
            } else if (!(t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || e == Py_None ||
                         (t == &PyTuple_Type && is_plain(e)))) {
                return unknown;
            }
        }
        return not_found;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* e = items[i];
        if (e == x) return i;
        if (!is_plain(e)) return unknown;
        if (check(PyObject_RichCompareBool(e, x, Py_EQ))) return i;
    }
    return not_found;
}

// `x in order`, with the plain search where it applies.
bool in_order(PyObject* order, PyObject* x) {
    if (PyList_CheckExact(order)) {
        Py_ssize_t i = find_plain(order, x);
        if (i != unknown) return i >= 0;
    }
    return contains(order, x);
}

extern Def Rankmap_getitem_def, Rankmap_setitem_def, Rankmap_iter_def, Rankmap_update_def;

// Reading `self._order` and `self._data` only reads the instance dict: no
// __getattribute__ of its own and no class attribute of either name (a
// property, say), so reading them once is the same as reading them often.
Stock plain_attrs{absent("_order"), absent("_data")};
Stock plain_order{absent("_order")};
// ... and self[key] / self[key] = value / iter(self) are this module's own.
Stock own_getitem{calls("__getitem__", Rankmap_getitem_def)};
Stock own_setitem{calls("__setitem__", Rankmap_setitem_def), absent("_order"), absent("_data")};
Stock own_values{calls("__getitem__", Rankmap_getitem_def), needs("__iter__", Rankmap_iter_def),
                 absent("_order"), absent("_data")};

// A list.insert position converted as list.insert converts it, when that
// runs no Python code (an int, or an object without __index__): true with
// `where` set, or true with the conversion's exception set in `failed`.
// False when the conversion would call __index__ of the object.
bool simple_position(PyObject* position) {
    return PyLong_CheckExact(position) || PyBool_Check(position) || !PyIndex_Check(position);
}
Py_ssize_t position_index(PyObject* position) {
    Ref i = own(PyNumber_Index(position));
    Py_ssize_t where = PyLong_AsSsize_t(i);
    if (where == -1 && PyErr_Occurred()) raise();
    return where;
}

// ---- class Rankmap(MutableMapping) ------------------------------------------------

// def __init__(self, *args, **kwargs):
Ref Rankmap_init(Fn&, PyObject* self, PyObject* args, PyObject* kwargs) {
    setattr(self, ID(_data), new_dict());     // self._data = {}
    setattr(self, ID(_order), new_list());    // self._order = []
    call_star(getattr(self, ID(update)), args, kwargs);  // self.update(*args, **kwargs)
    return none();
}
Def Rankmap_init_def = def<Rankmap_init>("__init__", "self, *args, **kwargs");

// def __getitem__(self, name): return self._data.__getitem__(name)
Ref Rankmap_getitem(Fn&, PyObject* self, PyObject* name) {
    Ref data = data_of(self);
    if (!PyDict_CheckExact(data)) return call_method(data, ID(__getitem__), name);
    PyObject* value = nullptr;
    if (check(PyDict_GetItemRef(data, name, &value)) == 0) key_error(name);
    return steal(value);
}
Def Rankmap_getitem_def = def<Rankmap_getitem>("__getitem__", "self, name");

// self[key]: the class statement gives Rankmap the interpreter's generic
// mapping slot, which looks __getitem__ up on type(self) and calls it.  While
// that finds this module's own, and the class has no `_data` of its own,
// the slot runs the body itself, as a call of that function runs it
// (recursion guard, traceback entry holding the arguments).
Stock own_subscript{calls("__getitem__", Rankmap_getitem_def), absent("_data")};
Id data_name{"_data"};  // interned by the module body, so the slot never has to make it

// self._data.__getitem__(key) where self._data can only come from the
// instance dict: read straight from it when it is a split dict (str keys
// alone, so looking `_data` up runs no code).  NULL with `*general` set
// when the body must run as written.
PyObject* subscript_body(PyObject* self, PyObject* key, bool* general) noexcept {
    PyObject* name = data_name.made();
    if (!name) {
        *general = true;
        return nullptr;
    }
    PyObject* dict = PyObject_GenericGetDict(self, nullptr);
    if (!dict) return nullptr;
    PyObject* data = nullptr;
    if (reinterpret_cast<PyDictObject*>(dict)->ma_values) {
        // (__init__ makes `_data` the first attribute: look there first)
        PyObject *first, *value;
        Py_ssize_t pos = 0;
        data = PyDict_Next(dict, &pos, &first, &value) && first == name
                   ? value
                   : PyDict_GetItemWithError(dict, name);
    }
    Py_XINCREF(data);  // held: looking the key up may run code that replaces it
    Py_DECREF(dict);
    if (!data || !PyDict_CheckExact(data)) {
        Py_XDECREF(data);
        *general = !PyErr_Occurred();
        return nullptr;
    }
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(data, key, &value) == 0) {
        PyObject* exc = PyObject_CallOneArg(PyExc_KeyError, key);  // as key_error raises it
        if (exc) {
            PyErr_SetObject(PyExc_KeyError, exc);
            Py_DECREF(exc);
        }
    }
    Py_DECREF(data);
    return value;
}

PyObject* Rankmap_subscript(PyObject* self, PyObject* key) noexcept {
    Proof proof = own_subscript.check(Py_TYPE(self));
    if (!proof) return generic_getitem(self, key);
    Fn* f = &proof.fn(0);  // (held by the proof: the body may run code that drops the class's)
    PyObject* args[] = {self, key};
    PyThreadState* ts = PyThreadState_Get();
    PyObject* result = nullptr;
    bool general = false;
    if (f->watched(ts)) [[unlikely]] {
        result = call_fn(*f, args, 2);  // (which reports the call to the tools watching)
    } else if (!enter_call(ts)) {
        add_entry(*f);
    } else {
        result = subscript_body(self, key, &general);
        leave_call(ts);
        if (general)
            result = call_fn(*f, args, 2);
        else if (!result)
            add_entry(*f, kept(args, 2));
    }
    return result;
}

// def __setitem__(self, name, value):
//     if name not in self._order:
//         self._order.append(name)
//     self._data.__setitem__(name, value)
Ref Rankmap_setitem(Fn&, PyObject* self, PyObject* name, PyObject* value) {
    Ref appended_to;
    if (!in_order(order_of(self), name)) {
        appended_to = order_of(self);
        if (PyList_CheckExact(appended_to))
            check(PyList_Append(appended_to, name));
        else
            call_method(appended_to, ID(append), name);
    }
    Ref data = data_of(self);
    try {
        if (PyDict_CheckExact(data))
            check(PyDict_SetItem(data, name, value));
        else
            call_method(data, ID(__setitem__), name, value);
    } catch (const Error&) {
        // An unhashable key: take back the key just appended, so the order
        // keeps holding exactly the keys of the values.
        if (!appended_to || !PyList_CheckExact(appended_to)) throw;
        undo_and_raise([&] {
            for (Py_ssize_t i = PyList_GET_SIZE(appended_to.get()) - 1; i >= 0; --i)
                if (PyList_GET_ITEM(appended_to.get(), i) == name) {
                    check(PyList_SetSlice(appended_to, i, i + 1, nullptr));
                    break;
                }
        });
    }
    return none();
}
Def Rankmap_setitem_def = def<Rankmap_setitem>("__setitem__", "self, name, value");

// def __delitem__(self, name):
//     del self._data[name]
//     self._order.remove(name)
Ref Rankmap_delitem(Fn&, PyObject* self, PyObject* name) {
    delitem(data_of(self), name);
    Ref order = order_of(self);
    if (PyList_CheckExact(order)) {
        Py_ssize_t i = find_plain(order, name);
        if (i >= 0) {
            check(PyList_SetSlice(order, i, i + 1, nullptr));
            return none();
        }
    }
    call_method(order, ID(remove), name);  // the list's own search and error
    return none();
}
Def Rankmap_delitem_def = def<Rankmap_delitem>("__delitem__", "self, name");

// def __iter__(self): return iter(self._order)
Ref Rankmap_iter(Fn&, PyObject* self) { return iter(order_of(self)); }
Def Rankmap_iter_def = def<Rankmap_iter>("__iter__", "self");

// lambda k: self._order.index(k[0])
Ref Rankmap_items_key(Fn& f, PyObject* k) {
    PyObject* self = f.cell(0);
    Ref order = order_of(self);
    Ref first = PyTuple_CheckExact(k) && PyTuple_GET_SIZE(k) > 0 ? borrow(PyTuple_GET_ITEM(k, 0))
                                                                 : getitem(k, integer(0));
    return call_method(order, ID(index), first);
}
Def Rankmap_items_key_def = def<Rankmap_items_key>("<lambda>", "k");

// Equality and hashing of plain keys (no Python code runs), for the C++
// tables below.
struct PlainHash {
    std::size_t operator()(PyObject* k) const noexcept { return static_cast<std::size_t>(PyObject_Hash(k)); }
};
struct PlainEq {
    bool operator()(PyObject* a, PyObject* b) const noexcept {
        return a == b || PyObject_RichCompareBool(a, b, Py_EQ) == 1;
    }
};

// The pairs of `data` ordered by their keys' positions in `order`, when all
// keys are plain: false when the general sort must decide.
//
// With plain keys, sorting by `order.index(key)` is sorting by the first
// position of an equal element, which a table of first positions answers
// without running Python code; the dict's keys are distinct, so no two
// pairs share a position and the stable sort has no ties to keep.  The
// pairs are taken (held) before anything is allocated.
bool plain_sorted(PyObject* data, PyObject* order, std::vector<std::pair<Ref, Ref>>& pairs) {
    Py_ssize_t n = PyList_GET_SIZE(order), m = PyDict_GET_SIZE(data);
    pairs.reserve(static_cast<std::size_t>(m));
    PyObject *k, *v;
    for (Py_ssize_t pos = 0; PyDict_Next(data, &pos, &k, &v);) {
        if (!is_plain(k)) return false;
        pairs.emplace_back(borrow(k), borrow(v));
    }
    // The common case: the dict holds the very objects of the list, in the
    // list's order (no key inserted or moved out of turn).
    bool same = n == m;
    for (std::size_t i = 0; same && i < pairs.size(); ++i) same = pairs[i].first.get() == PyList_GET_ITEM(order, i);
    if (same) return true;
    std::unordered_map<PyObject*, Py_ssize_t, PlainHash, PlainEq> first;
    first.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* e = PyList_GET_ITEM(order, i);
        if (!is_plain(e)) return false;
        first.emplace(e, i);
    }
    std::vector<std::pair<Py_ssize_t, std::size_t>> by_position;  // position, pair
    by_position.reserve(pairs.size());
    for (std::size_t j = 0; j < pairs.size(); ++j) {
        auto at = first.find(pairs[j].first.get());
        if (at == first.end()) return false;  // list.index will raise
        by_position.emplace_back(at->second, j);
    }
    std::sort(by_position.begin(), by_position.end());
    std::vector<std::pair<Ref, Ref>> sorted;
    sorted.reserve(pairs.size());
    for (auto& [position, j] : by_position) sorted.push_back(std::move(pairs[j]));
    pairs = std::move(sorted);
    return true;
}

// sorted(data.items(), key=...) for plain keys; an empty Ref when the
// general sort must decide.
Ref plain_items(PyObject* data, PyObject* order) {
    std::vector<std::pair<Ref, Ref>> pairs;
    if (!plain_sorted(data, order, pairs)) return Ref();
    Py_ssize_t m = static_cast<Py_ssize_t>(pairs.size());
    Ref result = new_list(m);
    for (Py_ssize_t i = 0; i < m; ++i) PyList_SET_ITEM(result.get(), i, tuple(pairs[i].first, pairs[i].second).release());
    return result;
}

// ---- copy without the pairs ----------------------------------------------------------
//
// copy() is type(self)(self.items()): the pairs in order, then a new
// instance whose __init__ sets `_data` and `_order` to new containers and
// whose update stores the pairs one by one through __setitem__.  When all of
// that is this module's own and the keys are plain, no Python code runs on
// the way and the result is known in advance: `_data` holds the pairs in
// order and `_order` their keys.  Then the new instance is made as the
// metaclass's call makes it and given those two containers directly.

// What type(self)(pairs) runs, for the class being called: this module's
// __init__, update and __setitem__, and `_data`/`_order` plain attributes
// written the generic way.
Stock own_construction{{needs("__init__", Rankmap_init_def), needs("update", Rankmap_update_def),
                        needs("__setitem__", Rankmap_setitem_def), absent("_data"), absent("_order")},
                       Stock::generic_writes};
// The interpreter's generic tp_init, as the class statement gave Rankmap.
initproc generic_tp_init = nullptr;

// True when calling `cls` runs no code but what own_construction proves:
// the metaclass's call is type's own, __new__ is object's (on a class that
// is not abstract, so it refuses nothing), and tp_init the generic one that
// looks __init__ up.  Runs no code.
bool constructs_plainly(PyTypeObject* cls) noexcept {
    return Py_TYPE(cls)->tp_call == PyType_Type.tp_call && cls->tp_new == PyBaseObject_Type.tp_new &&
           generic_tp_init && cls->tp_init == generic_tp_init && !PyType_HasFeature(cls, Py_TPFLAGS_IS_ABSTRACT) &&
           own_construction.holds(cls);
}

// True when calls `depth` levels below the current one would pass the
// recursion guard, with room to spare on the machine stack: a path that
// skips those calls then fails nowhere they would have failed.
bool calls_fit(int depth) noexcept {
    PyThreadState* ts = PyThreadState_Get();
    if (ts->py_recursion_remaining <= depth) return false;
    std::uintptr_t limit = stack_limit_ ? stack_limit_ : (stack_limit_ = stack_limit_slow());
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) > limit + (64u << 10);
}

// The containers of a copy made without the pairs.
struct Made {
    PyTypeObject* cls;  // the class being called (held by the caller)
    Ref data, order;
};

// True when the keys of the list are all plain.
bool all_plain(PyObject* list) {
    PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(list); i < n; ++i)
        if (!PyUnicode_CheckExact(items[i]) && !is_plain(items[i])) return false;
    return true;
}

// The containers that inserting the plain pairs of `data`, in items()
// order, one by one into a new dict and list gives; false when the keys
// are not all plain or not all found in the order.
bool plain_copy(PyObject* data, PyObject* order, Made& made) {
    Py_ssize_t n = PyList_GET_SIZE(order);
    if (PyDict_GET_SIZE(data) == n) {
        // The common case: the dict holds the very objects of the list, in
        // the list's order.  Then its copy is the dict the insertions build,
        // and the copy's keys are the new order.
        Ref d = own(PyDict_Copy(data));
        Ref keys = own(PyDict_Keys(d));
        if (PyList_GET_SIZE(keys.get()) == n &&
            std::memcmp(reinterpret_cast<PyListObject*>(keys.get())->ob_item,
                        reinterpret_cast<PyListObject*>(order)->ob_item, static_cast<std::size_t>(n) * sizeof(PyObject*)) == 0 &&
            all_plain(keys)) {
            made.data = std::move(d);
            made.order = std::move(keys);
            return true;
        }
    }
    std::vector<std::pair<Ref, Ref>> pairs;
    if (!plain_sorted(data, order, pairs)) return false;
    Py_ssize_t m = static_cast<Py_ssize_t>(pairs.size());
    Ref d = new_dict(), o = new_list(m);
    for (Py_ssize_t i = 0; i < m; ++i) {
        check(PyDict_SetItem(d, pairs[i].first, pairs[i].second));
        PyList_SET_ITEM(o.get(), i, pairs[i].first.newref().release());
    }
    made.data = std::move(d);
    made.order = std::move(o);
    return true;
}

// def items(self):
//     return sorted(self._data.items(), key=lambda k: self._order.index(k[0]))
// With `made` (a copy that may make its instance directly): where the pairs
// are plain and the construction still is ours, fills it with the copy's
// containers in place of the pairs, and returns nothing.
Ref items_of(Fn& f, PyObject* self, Made* made) {
    Ref data = data_of(self);
    Proof plain;
    if (PyDict_CheckExact(data) && (plain = plain_attrs.check(Py_TYPE(self)))) {
        if (PyDict_GET_SIZE(data) == 0) {
            if (made && constructs_plainly(made->cls)) {
                made->data = new_dict();
                made->order = new_list();
                return Ref();
            }
            return new_list(0);
        }
        PyObject* order = PyObject_GetAttr(self, ID(_order));
        if (!order) {
            PyErr_Clear();  // the key function will raise it in its place
        } else {
            Ref o = steal(order);
            if (PyList_CheckExact(o) && plain.holds_for(self)) {
                if (made && constructs_plainly(made->cls) && plain_copy(data, o, *made)) return Ref();
                if (Ref result = plain_items(data, o)) return result;
            }
        }
    }
    Ref pairs = call_method(data, ID(items));
    Ref key = make_function(Rankmap_items_key_def, *f.mod, "Rankmap.items.<locals>.<lambda>", tuple(self),
                            "Rankmap.items.lambda");
    PyObject* argv[] = {pairs, key};
    Ref kwnames = tuple(ID(key));
    return own(PyObject_Vectorcall(f.builtin(ID(sorted)), argv, 1, kwnames));
}
Ref Rankmap_items(Fn& f, PyObject* self) { return items_of(f, self, nullptr); }
Def Rankmap_items_def = def<Rankmap_items>("items", "self");

// def clear(self):
//     self._data = {}
//     self._order = []
Ref Rankmap_clear(Fn&, PyObject* self) {
    setattr(self, ID(_data), new_dict());
    setattr(self, ID(_order), new_list());
    return none();
}
Def Rankmap_clear_def = def<Rankmap_clear>("clear", "self");

// def copy(self): return type(self)(self.items())
Ref Rankmap_copy(Fn&, PyObject* self) {
    PyTypeObject* t = Py_TYPE(self);
    Ref cls = borrow(reinterpret_cast<PyObject*>(t));  // type(self): the callee, before its argument
    bool direct = own_construction.proves(t) && calls_fit(3);  // __init__, update, __setitem__
    Ref items = getattr(self, ID(items));
    PyObject* fn = PyMethod_Check(items.get()) && PyMethod_GET_SELF(items.get()) == self
                       ? PyMethod_GET_FUNCTION(items.get())
                       : nullptr;
    if (!direct || !fn || !is_fn(fn) || reinterpret_cast<Fn*>(fn)->def != &Rankmap_items_def)
        return call(cls, call(items));
    // self.items() is this module's items: its body runs here, as that call
    // runs it (the bound method holds the function).
    Made made{t, {}, {}};
    Ref pairs;
    PyObject* args[] = {self};
    as_call_of(*reinterpret_cast<Fn*>(fn), args, 1, [&](Fn& f) {
        pairs = items_of(f, self, &made);
        return pairs ? pairs.newref() : none();  // (a copy made without its pairs returned None: nothing is seen)
    });
    if (pairs) return call(cls, pairs);
    // type(self)(pairs): object.__new__ makes the instance (the argument it
    // is given only counts for its checks, which the proof passes), and
    // __init__ with update would leave these two containers in it.
    Ref copy = own(t->tp_new(t, tuple(), nullptr));
    setattr(copy, ID(_data), made.data);
    setattr(copy, ID(_order), made.order);
    return copy;
}
Def Rankmap_copy_def = def<Rankmap_copy>("copy", "self");

// def insert(self, key, value, position):
//     if key in self._order:
//         raise KeyError("%s already exist in Report" % key)
//     self._data[key] = value
//     self._order.insert(position, key)
Ref Rankmap_insert(Fn&, PyObject* self, PyObject* key, PyObject* value, PyObject* position) {
    if (in_order(order_of(self), key)) {
        Ref message = own(PyNumber_Remainder(LIT("%s already exist in Report"), key));
        key_error(message);
    }
    Ref data = data_of(self);
    setitem(data, key, value);
    try {
        Ref order = order_of(self);
        if (PyList_CheckExact(order)) {
            Py_ssize_t where = position_index(position);
            check(PyList_Insert(order, where, key));
        } else {
            call_method(order, ID(insert), position, key);
        }
    } catch (const Error&) {
        // A position that is no index: take the value back out, so the
        // mapping holds exactly the keys of its order.
        undo_and_raise([&] { delitem(data, key); });
    }
    return none();
}
Def Rankmap_insert_def = def<Rankmap_insert>("insert", "self, key, value, position", insert_doc);

// def move(self, key, position):
//     if key not in self._order:
//         raise KeyError(key)
//     self._order.insert(position, self._order.pop(self._order.index(key)))
Ref Rankmap_move(Fn&, PyObject* self, PyObject* key, PyObject* position) {
    Ref order = order_of(self);
    bool fast = PyList_CheckExact(order) && simple_position(position) && plain_order.proves(Py_TYPE(self));
    Py_ssize_t found = PyList_CheckExact(order) ? find_plain(order, key) : unknown;
    if (found == not_found || (found == unknown && !contains(order, key))) key_error(key);

    if (found >= 0 && fast) {
        // One list, found without running Python code since: rotate the
        // key into place.  A bad position changes nothing.
        Py_ssize_t where = position_index(position);
        Py_ssize_t n = PyList_GET_SIZE(order.get()) - 1;  // without the key
        if (where < 0) {
            where += n;
            if (where < 0) where = 0;
        }
        if (where > n) where = n;
        PyObject** items = reinterpret_cast<PyListObject*>(order.get())->ob_item;
        PyObject* moved = items[found];
        if (where < found)
            std::memmove(items + where + 1, items + where, static_cast<std::size_t>(found - where) * sizeof(PyObject*));
        else
            std::memmove(items + found, items + found + 1, static_cast<std::size_t>(where - found) * sizeof(PyObject*));
        items[where] = moved;
        return none();
    }

    Ref target = order_of(self);
    Ref insert = getattr(target, ID(insert));
    Ref source = order_of(self);
    Ref pop = getattr(source, ID(pop));
    Ref index = call_method(order_of(self), ID(index), key);
    Ref moved = call(pop, index);
    try {
        call(insert, position, moved);
    } catch (const Error&) {
        // A position that is no index: put the key back where it was.
        undo_and_raise([&] { call_method(source, ID(insert), index, moved); });
    }
    return none();
}
Def Rankmap_move_def = def<Rankmap_move>("move", "self, key, position", move_doc);

// def keys(self): return self._order
Ref Rankmap_keys(Fn&, PyObject* self) { return order_of(self); }
Def Rankmap_keys_def = def<Rankmap_keys>("keys", "self");

// self[key], calling this module's __getitem__ directly when type(self)
// has not replaced it.
Ref subscript(PyObject* self, PyObject* key) {
    Proof proof = own_getitem.check(Py_TYPE(self));
    if (!proof) return getitem(self, key);
    return invoke(proof.fn(0), self, key);
}

// self[key] = value, likewise.
void store(PyObject* self, PyObject* key, PyObject* value) {
    Proof proof = own_setitem.check(Py_TYPE(self));
    if (!proof) return setitem(self, key, value);
    invoke(proof.fn(0), self, key, value);
}

// `self[key] = value` for many pairs of a list or tuple, with a table of the
// order's keys in place of a search of the order list per key.
//
// It runs while nothing can run Python code: our own __setitem__, plain
// attributes, a list and a dict of plain keys only, pairs that are exact
// 2-tuples or 2-lists with plain keys, and no value replaced (dropping the
// old value could run its __del__).  Then `key in order` is `key in table`,
// since plain keys are equal exactly when the table takes them for the
// same key.  As soon as one of these fails it stops for good, and the
// caller stores that pair and the rest the ordinary way.
class BulkStore {
    PyObject* self_;
    Proof proof_;  // own_setitem's, for self's type when the first pair came
    bool on_ = false, started_ = false;
    Ref order_, data_;
    std::unordered_set<PyObject*, PlainHash, PlainEq> index_;  // borrows from order_

    // The two attributes, read as the first __setitem__ has just read them:
    // whatever that and this reading ran, the class is checked again after.
    bool start() {
        started_ = true;
        PyObject* o = PyObject_GetAttr(self_, ID(_order));
        PyObject* d = o ? PyObject_GetAttr(self_, ID(_data)) : nullptr;
        order_ = steal(o);
        data_ = steal(d);
        if (!o || !d) {
            PyErr_Clear();  // the ordinary road meets it again
            return false;
        }
        if (!PyList_CheckExact(order_) || !PyDict_CheckExact(data_) || !proof_.holds_for(self_) ||
            !plain_keys(data_))
            return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(order_.get()); ++i) {
            PyObject* e = PyList_GET_ITEM(order_.get(), i);
            if (!is_plain(e)) return false;
            index_.insert(e);
        }
        return true;
    }

public:
    // The first pair always takes the ordinary road (our own __setitem__,
    // when it is ours); the table starts with the second.
    BulkStore(PyObject* self, PyObject* source) : self_(self) {
        on_ = (PyList_CheckExact(source) || PyTuple_CheckExact(source)) && Py_SIZE(source) > 2;
    }

    bool store(PyObject* item, PyObject* key, PyObject* value) {
        if (!on_) return false;
        if (!(PyTuple_CheckExact(item) || PyList_CheckExact(item)) || !is_plain(key)) return on_ = false;
        if (!proof_ && !(proof_ = own_setitem.check(Py_TYPE(self_)))) return on_ = false;
        if (!started_) {
            started_ = true;
            return false;  // the first pair
        }
        if (!order_ && !start()) return on_ = false;
        // Re-checked for every pair: whatever ran since the last one may
        // have changed the class.
        if (!proof_.holds_for(self_)) return on_ = false;
        PyObject* old = nullptr;
        check(PyDict_GetItemRef(data_, key, &old));
        Ref replaced = steal(old);  // dropped after the store, when we stop
        if (!index_.count(key)) {
            check(PyList_Append(order_, key));
            index_.insert(key);  // the list holds it now
        }
        check(PyDict_SetItem(data_, key, value));
        if (replaced) on_ = false;
        return true;
    }
};

// def values(self): return [self[i] for i in self]
Ref Rankmap_values(Fn&, PyObject* self) {
    if (Proof proof = own_values.check(Py_TYPE(self))) {
        // Our own __iter__ and __getitem__ over a list, and a dict whose
        // keys are all plain: walk the list as its iterator would, looking
        // plain keys up in the dict read once.  The first key that is not
        // plain may run Python code (its __hash__ or __eq__), so from there
        // on each item takes the whole road again.
        PyObject* o = PyObject_GetAttr(self, ID(_order));
        PyObject* d = o ? PyObject_GetAttr(self, ID(_data)) : nullptr;
        Ref order = steal(o), data = steal(d);
        if (!o || !d) PyErr_Clear();  // the literal road below meets it again
        if (o && d && PyList_CheckExact(order) && PyDict_CheckExact(data) && proof.holds_for(self) &&
            plain_keys(data)) {
            std::vector<Ref> found;
            Py_ssize_t n = PyList_GET_SIZE(order.get()), i = 0;
            found.reserve(static_cast<std::size_t>(n));
            for (; i < n; ++i) {
                PyObject* key = PyList_GET_ITEM(order.get(), i);
                if (!is_plain(key)) break;
                PyObject* value = nullptr;
                if (check(PyDict_GetItemRef(data, key, &value)) == 0) {
                    // self[key] raises: through __getitem__ itself, for its
                    // traceback entry
                    Ref k = borrow(key);
                    found.push_back(invoke(proof.fn(0), self, k));
                    ++i;  // (it found the key after all: the rest goes the whole road)
                    break;
                }
                found.push_back(steal(value));
            }
            Ref result = new_list(static_cast<Py_ssize_t>(found.size()));
            for (std::size_t j = 0; j < found.size(); ++j)
                PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(j), found[j].release());
            // The rest, as the list iterator goes on from here.
            for (; i < PyList_GET_SIZE(order.get()); ++i) {
                Ref key = borrow(PyList_GET_ITEM(order.get(), i));
                check(PyList_Append(result, subscript(self, key)));
            }
            return result;
        }
    }
    Ref result = new_list(0);
    Ref it = iter(self);
    while (Ref key = next(it)) check(PyList_Append(result, subscript(self, key)));
    return result;
}
Def Rankmap_values_def = def<Rankmap_values>("values", "self");

// def update(self, *args, **kwargs):
//     if len(args) > 1:
//         raise TypeError("expected at most 1 arguments, got %d" % len(args))
//     if args:
//         for i, item in enumerate(args[0]):
//             if len(item) != 2:
//                 raise ValueError("update sequence element #" + str(i) + " has length "
//                                  + str(len(item)) + "; 2 is required")
//             key, value = item
//             self[key] = value
//     for k, v in kwargs.items():
//         self[k] = v
Ref Rankmap_update(Fn&, PyObject* self, PyObject* args, PyObject* kwargs) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > 1) raise(PyExc_TypeError, "expected at most 1 arguments, got %zd", nargs);
    if (nargs == 1) {
        PyObject* source = PyTuple_GET_ITEM(args, 0);
        Ref it = iter(source);
        BulkStore bulk(self, source);
        for (Py_ssize_t i = 0;; ++i) {
            Ref item = next(it);
            if (!item) break;
            Py_ssize_t n = len(item);
            if (n != 2)
                raise(PyExc_ValueError, "update sequence element #%zd has length %zd; 2 is required", i, n);
            Ref key, value;
            unpack2(item, key, value);
            if (!bulk.store(item, key, value)) store(self, key, value);
        }
    }
    // for k, v in kwargs.items(): the dict's own iteration, since what the
    // stores run may reach and change even this call's own dict.
    if (PyDict_GET_SIZE(kwargs)) {
        Ref pairs = iter(call_method(kwargs, ID(items)));
        while (Ref pair = next(pairs)) {
            Ref k, v;
            unpack2(pair, k, v);
            store(self, k, v);
        }
    }
    return none();
}
Def Rankmap_update_def = def<Rankmap_update>("update", "self, *args, **kwargs");

// name + "(" + repr(pairs) + ")" for a list, written in one go: the text
// of list.__repr__ for the list and of tuple.__repr__ for each element that
// is an exact tuple, with their guards against printing a container inside
// itself.  The elements' own repr() may change the list (anyone can reach it
// through the collector): it is read afresh at each step, as the list's own
// repr does.
Ref pairs_repr(PyObject* name, PyObject* pairs) {
    struct Writer {
        PyUnicodeWriter* w = PyUnicodeWriter_Create(0);
        ~Writer() {
            if (w) PyUnicodeWriter_Discard(w);
        }
    } out;
    if (!out.w) raise();
    PyUnicodeWriter* w = out.w;
    check(PyUnicodeWriter_WriteStr(w, name));
    check(PyUnicodeWriter_WriteChar(w, '('));
    if (PyList_GET_SIZE(pairs) == 0) {
        check(PyUnicodeWriter_WriteASCII(w, "[]", 2));
    } else if (check(Py_ReprEnter(pairs)) > 0) {
        check(PyUnicodeWriter_WriteASCII(w, "[...]", 5));
    } else {
        struct Leave {
            PyObject* o;
            ~Leave() {
                PyObject* exc = PyErr_GetRaisedException();
                Py_ReprLeave(o);
                PyErr_SetRaisedException(exc);
            }
        } leave{pairs};
        check(PyUnicodeWriter_WriteChar(w, '['));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs); ++i) {
            Ref item = borrow(PyList_GET_ITEM(pairs, i));
            if (i) check(PyUnicodeWriter_WriteASCII(w, ", ", 2));
            if (!PyTuple_CheckExact(item.get()) || PyTuple_GET_SIZE(item.get()) != 2) {
                check(PyUnicodeWriter_WriteRepr(w, item));
                continue;
            }
            if (check(Py_ReprEnter(item)) > 0) {
                check(PyUnicodeWriter_WriteASCII(w, "(...)", 5));
                continue;
            }
            Leave tuple_leave{item};
            check(PyUnicodeWriter_WriteChar(w, '('));
            check(PyUnicodeWriter_WriteRepr(w, PyTuple_GET_ITEM(item.get(), 0)));
            check(PyUnicodeWriter_WriteASCII(w, ", ", 2));
            check(PyUnicodeWriter_WriteRepr(w, PyTuple_GET_ITEM(item.get(), 1)));
            check(PyUnicodeWriter_WriteChar(w, ')'));
        }
        check(PyUnicodeWriter_WriteChar(w, ']'));
    }
    check(PyUnicodeWriter_WriteChar(w, ')'));
    PyUnicodeWriter* done = out.w;
    out.w = nullptr;
    return own(PyUnicodeWriter_Finish(done));
}

// def __repr__(self):
//     return self.__class__.__name__ + "(" + repr(self.items()) + ")"
Ref Rankmap_repr(Fn&, PyObject* self) {
    Ref name = getattr(getattr(self, ID(__class__)), ID(__name__));
    Ref pairs = call_method(self, ID(items));
    if (PyUnicode_CheckExact(name) && PyList_CheckExact(pairs)) return pairs_repr(name, pairs);
    Ref text = repr(pairs);
    return join({format(name), LIT("("), format(text), LIT(")")});
}
Def Rankmap_repr_def = def<Rankmap_repr>("__repr__", "self");

// def __len__(self): return len(self._order)
Ref Rankmap_len(Fn&, PyObject* self) { return integer(len(order_of(self))); }
Def Rankmap_len_def = def<Rankmap_len>("__len__", "self");

// def __eq__(self, other):
//     try:
//         return self._data == other._data and self._order == other._order
//     except Exception:
//         return False
Ref Rankmap_eq(Fn&, PyObject* self, PyObject* other) {
    try {
        Ref same = richcompare(data_of(self), data_of(other), Py_EQ);
        if (!truthy(same)) return same;
        return richcompare(order_of(self), order_of(other), Py_EQ);
    } catch (const Error&) {
        // Only errors: an interrupt or an exit request goes on.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        return boolean(false);
    }
}
Def Rankmap_eq_def = def<Rankmap_eq>("__eq__", "self, other");

// @classmethod
// def fromkeys(cls, keys, value=None):
//     result = cls()
//     for key in keys:
//         result[key] = value
//     return result
Ref Rankmap_fromkeys(Fn&, PyObject* cls, PyObject* keys, PyObject* value) {
    Ref result = call(cls);
    Ref it = iter(keys);
    while (Ref key = next(it)) setitem(result, key, value);
    return result;
}
Def Rankmap_fromkeys_def = def<Rankmap_fromkeys>("fromkeys", "cls, keys, value=None");

// ---- the module body ----------------------------------------------------------------

Ref doc_of(Body& b, PyObject* method) { return getattr(getattr(b.global("Rankmap"), method), ID(__doc__)); }

void body(Body& b) {
    b.from_import("collections.abc", {"MutableMapping"});
    b.cls("Rankmap", {"MutableMapping"}, Rankmap_doc,
          {
              method("__init__", Rankmap_init_def),
              method("__getitem__", Rankmap_getitem_def),
              method("__setitem__", Rankmap_setitem_def),
              method("__delitem__", Rankmap_delitem_def),
              method("__iter__", Rankmap_iter_def),
              method("items", Rankmap_items_def),
              method("clear", Rankmap_clear_def),
              method("copy", Rankmap_copy_def),
              method("insert", Rankmap_insert_def),
              method("move", Rankmap_move_def),
              method("keys", Rankmap_keys_def),
              method("values", Rankmap_values_def),
              method("update", Rankmap_update_def),
              method("__repr__", Rankmap_repr_def),
              method("__len__", Rankmap_len_def),
              method("__eq__", Rankmap_eq_def),
              classmethod("fromkeys", Rankmap_fromkeys_def),
          });
    Ref cls = b.global("Rankmap");
    data_name.get();
    set_getitem(cls, Rankmap_subscript);
    generic_tp_init = reinterpret_cast<PyTypeObject*>(cls.get())->tp_init;
    b.assign("__test__", [](Body& b) {
        Ref tests = new_dict();
        setitem(tests, LIT("Rankmap.insert (line 52)"), doc_of(b, ID(insert)));
        setitem(tests, LIT("Rankmap.move (line 76)"), doc_of(b, ID(move)));
        return tests;
    });
}

Module rankmap{"rankmap", nullptr, body, {"sorted", "enumerate"}};

}  // namespace

PyMODINIT_FUNC PyInit_rankmap() { return rankmap.init(); }
