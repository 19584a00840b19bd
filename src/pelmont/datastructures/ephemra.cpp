// pelmont.datastructures.ephemra: a list that holds its objects weakly.
//
// Every entry of `data` is a weak reference whose callback is the list's own
// `remove`, so an object's entries go when the object goes.  The callbacks
// run whenever the interpreter frees an object: in the middle of any
// operation here, including between two steps of a loop.  So no loop below
// keeps a position or a size of `data` across a call that can run Python
// code, and every entry is held by a reference of our own while it is used.
#include "frame/frame.hpp"

using namespace pm;

namespace {

const char Ephemra_doc[] =
    "A list that refers to its objects weakly.\n"
    "\n"
    "Reads give the objects themselves and writes take objects: inside,\n"
    "every entry is a weak reference to its object, made anew for each\n"
    "write, and the references never show to the caller.  When an object is\n"
    "collected, its entries vanish from the list by themselves, even in the\n"
    "middle of an iteration.\n"
    "\n"
    "Nothing in the list keeps an object alive: keep the objects alive\n"
    "elsewhere for as long as they should stay in the list.";

// ---- references -----------------------------------------------------------------

// weakref.ref, read from the module global `weakref` when a method first
// needs it; the interpreter's own type makes references directly.
class Weak {
    Fn& f_;
    Ref ref_;
    bool plain_ = false;

    PyObject* ref() {
        if (!ref_) {
            ref_ = getattr(f_.global(ID(weakref)), ID(ref));
            plain_ = ref_.get() == reinterpret_cast<PyObject*>(&_PyWeakref_RefType);
        }
        return ref_;
    }

public:
    explicit Weak(Fn& f) : f_(f) {}

    // weakref.ref(o, self.remove): a stored reference, its callback looked
    // up on the instance each time (a subclass's remove gets the calls).
    Ref stored(PyObject* self, PyObject* o) {
        PyObject* make = ref();
        Ref callback = getattr(self, ID(remove));
        if (plain_) return own(PyWeakref_NewRef(o, callback));
        return call(make, o, callback);
    }
    // weakref.ref(o): a probe reference, only ever compared.
    Ref probe(PyObject* o) {
        PyObject* make = ref();
        if (plain_) return own(PyWeakref_NewRef(o, nullptr));
        return call(make, o);
    }
    // [weakref.ref(i, self.remove) for i in items]
    Ref stored_all(PyObject* self, PyObject* items) {
        Ref it = iter(items);
        Ref refs = new_list(0);
        while (Ref item = next(it)) check(PyList_Append(refs, stored(self, item)));
        return refs;
    }
};

// entry(): the object, or None once it is gone.
Ref deref(PyObject* entry) {
    if (PyWeakref_CheckRefExact(entry)) {
        PyObject* o = nullptr;
        if (PyWeakref_GetRef(entry, &o) < 0) raise();
        return o ? steal(o) : none();
    }
    return own(PyObject_CallNoArgs(entry));
}

// ---- the base class's own methods -------------------------------------------------
//
// Most methods end in a call of the base's method through super(), normally
// one of collections.UserList's, which does one list operation on self.data.
// Where that operation runs no Python code and cannot fail, it is done here
// directly: the result is the same, and nothing else could tell.  Anything
// else (a subclass or a mixin that overrides the method, a base method that
// was replaced, `data` that is not a plain attribute holding a list, a
// position out of range) calls the base's method itself.

// UserList's methods as the standard library's collections module defines
// them, when the class's base is that very UserList; taken once the class
// exists, kept for the process.
struct UserListMethods {
    PyObject *init, *getitem, *setitem, *iadd, *remove, *append, *insert, *extend;
};
UserListMethods userlist{};

void take_userlist_methods(Body& b) {
    Ref cls = b.global("Ephemra");
    PyObject* bases = reinterpret_cast<PyTypeObject*>(cls.get())->tp_bases;
    PyObject* collections = PyImport_GetModule(ID(collections));
    if (!collections) {
        if (PyErr_Occurred()) raise();
        return;
    }
    Ref module = steal(collections);
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttr(module, ID(UserList), &found) < 0) raise();
    Ref base = steal(found);
    if (!base || PyTuple_GET_SIZE(bases) != 1 || PyTuple_GET_ITEM(bases, 0) != base.get()) return;
    Ref dict = own(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base.get())));
    auto take = [&](const char* name) -> PyObject* {
        PyObject* f = nullptr;
        if (PyDict_GetItemStringRef(dict, name, &f) < 0) raise();
        return f;  // kept for the process
    };
    userlist = {take("__init__"), take("__getitem__"), take("__setitem__"), take("__iadd__"),
                take("remove"), take("append"), take("insert"), take("extend")};
}

// Whether self.data is a plain instance attribute: reading and writing it
// runs no code of the class (generic attribute access, no class attribute
// named `data`).
Stock plain_attribute{{absent("data")}, Stock::generic_writes};

// self.data when it is a plain attribute holding a list; an empty Ref otherwise.
Ref plain_data(PyObject* self) {
    if (!plain_attribute.proves(Py_TYPE(self))) return {};
    PyObject* data = nullptr;
    if (PyObject_GetOptionalAttr(self, ID(data), &data) < 0) raise();
    if (data && !PyList_CheckExact(data)) Py_CLEAR(data);
    return steal(data);
}

// super().<name>, found once, where Python evaluates it: before the
// arguments of the call.  When it is UserList's own method `genuine` and
// self.data is a plain list, data() gives that list (read when asked,
// after the arguments were made) and the caller may do the list operation
// itself; call() runs the method found.
struct Base {
    bool method = false;  // before attr: the lookup sets it
    Ref attr;
    PyObject* genuine;

    Base(Fn& f, PyObject* self, PyObject* name, PyObject* genuine_ = nullptr)
        : attr(super_lookup(f.builtin(ID(super)), f.cls, self, name, &method, &f)), genuine(genuine_) {}
    bool is(PyObject* g) const { return method && g && attr.get() == g; }
    Ref data(PyObject* self) const { return is(genuine) ? plain_data(self) : Ref(); }
    template <class... A>
    Ref call(PyObject* self, const A&... args) {
        if (method) {
            PyObject* argv[sizeof...(A) + 1] = {self, obj(args)...};
            return own(PyObject_Vectorcall(attr, argv, sizeof...(A) + 1, nullptr));
        }
        return pm::call(attr, args...);
    }
};

// A position given as an int, made non-negative against `size`; false when
// it is not an int or lies outside [0, size).
bool position(PyObject* index, Py_ssize_t size, Py_ssize_t* at) {
    if (!PyLong_CheckExact(index)) return false;
    Py_ssize_t i = PyLong_AsSsize_t(index);
    if (i == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (i < 0) i += size;
    if (i < 0 || i >= size) return false;
    *at = i;
    return true;
}

// ---- class Ephemra(collections.UserList) -----------------------------------------

// def __init__(self, items=()):
//     super().__init__([weakref.ref(i, self.remove) for i in items])
Ref Ephemra_init(Fn& f, PyObject* self, PyObject* items) {
    Base base(f, self, ID(__init__));
    Ref refs = Weak(f).stored_all(self, items);
    if (base.is(userlist.init) && plain_attribute.proves(Py_TYPE(self))) {
        // UserList.__init__ sets self.data to a new list holding the
        // references: ours is such a list already.
        setattr(self, ID(data), refs);
        return none();
    }
    base.call(self, refs);
    return none();
}
Def Ephemra_init_def = def<Ephemra_init>("__init__", "self, items=()", nullptr, uses_super);

// Ephemra(...) calls __init__ directly while the class resolves it to the
// function above (see INIT_SLOT).
Stock own_init{calls("__init__", Ephemra_init_def)};

// def __contains__(self, item):
//     return super().__contains__(weakref.ref(item))
Ref Ephemra_contains(Fn& f, PyObject* self, PyObject* item) {
    Base base(f, self, ID(__contains__));
    return base.call(self, Weak(f).probe(item));
}
Def Ephemra_contains_def = def<Ephemra_contains>("__contains__", "self, item", nullptr, uses_super);

// The generator expression of the slice path: (ref() for ref in <selected>).
struct DerefEach final : GenBody {
    Ref it;
    explicit DerefEach(Ref iterator) : it(std::move(iterator)) {}
    Ref resume(PyObject*) override {
        Ref entry = next(it);
        if (!entry) return {};
        return deref(entry);
    }
    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(it.get());
        return 0;
    }
};
GenDef getitem_genexpr = gendef("genexpr", "Ephemra.__getitem__.<locals>.genexpr");

// def __getitem__(self, index):
//     if isinstance(index, slice):
//         return self.__class__(ref() for ref in self.data[index])
//     return super().__getitem__(index)()
Ref Ephemra_getitem(Fn& f, PyObject* self, PyObject* index) {
    if (isinstance_of(index, &PySlice_Type)) {
        Ref cls = getattr(self, ID(__class__));  // the callee before its argument
        Ref selected = getitem(getattr(self, ID(data)), index);
        Ref objects = new_generator<DerefEach>(getitem_genexpr, *f.mod, iter(selected));
        return call(cls, objects);
    }
    Base base(f, self, ID(__getitem__), userlist.getitem);
    Py_ssize_t at;
    if (Ref data = base.data(self); data && position(index, PyList_GET_SIZE(data.get()), &at))
        return deref(borrow(PyList_GET_ITEM(data.get(), at)));  // self.data[index]
    return deref(base.call(self, index));
}
Def Ephemra_getitem_def = def<Ephemra_getitem>("__getitem__", "self, index", nullptr, uses_super);

// def __setitem__(self, index, item):
//     if isinstance(index, slice):
//         item = [weakref.ref(i, self.remove) for i in item]
//     else:
//         item = weakref.ref(item, self.remove)
//     return super().__setitem__(index, item)
Ref Ephemra_setitem(Fn& f, PyObject* self, PyObject* index, PyObject* item) {
    Weak weak(f);
    bool slice = isinstance_of(index, &PySlice_Type);
    Ref value = slice ? weak.stored_all(self, item) : weak.stored(self, item);
    Base base(f, self, ID(__setitem__), userlist.setitem);
    Py_ssize_t at;
    if (Ref data = slice ? Ref() : base.data(self); data && position(index, PyList_GET_SIZE(data.get()), &at)) {
        check(PyList_SetItem(data, at, value.release()));  // self.data[index] = item
        return none();
    }
    return base.call(self, index, value);
}
Def Ephemra_setitem_def = def<Ephemra_setitem>("__setitem__", "self, index, item", nullptr, uses_super);

// The body of __iter__:
//     for ref in self.data:
//         yield ref()
// walking a list by position, so entries removed meanwhile shift the rest
// down exactly as they do under a plain list's iterator.
struct Walk final : GenBody {
    Ref self, data, it;  // `it` only when data is not a list
    Py_ssize_t next_index = 0;
    bool started = false;

    explicit Walk(PyObject* s) : self(borrow(s)) {}
    Ref resume(PyObject*) override {
        if (!started) {
            started = true;
            data = getattr(self, ID(data));
            if (!PyList_CheckExact(data)) it = iter(data);
        }
        Ref entry;
        if (it) {
            entry = next(it);
            if (!entry) return {};
        } else {
            if (next_index >= PyList_GET_SIZE(data.get())) return {};
            entry = borrow(PyList_GET_ITEM(data.get(), next_index));
            ++next_index;
        }
        return deref(entry);
    }
    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(self.get());
        Py_VISIT(data.get());
        Py_VISIT(it.get());
        return 0;
    }
};

// def __iter__(self): a generator function (Walk above)
Ref Ephemra_iter(Fn& f, PyObject* self) { return new_generator<Walk>(f, self); }
Def Ephemra_iter_def = def<Ephemra_iter>("__iter__", "self", nullptr, generator);

// def __eq__(self, other):
//     return list(self) == other
Ref Ephemra_eq(Fn&, PyObject* self, PyObject* other) {
    Ref objects = own(PySequence_List(self));
    return richcompare(objects, other, Py_EQ);
}
Def Ephemra_eq_def = def<Ephemra_eq>("__eq__", "self, other");

// def __reversed__(self):
//     return self[::-1]
Ref Ephemra_reversed(Fn&, PyObject* self) {
    Ref minus_one = integer(-1);
    Ref backwards = own(PySlice_New(nullptr, nullptr, minus_one));
    return getitem(self, backwards);
}
Def Ephemra_reversed_def = def<Ephemra_reversed>("__reversed__", "self");

// def __add__(self, item):
//     if not isinstance(item, Ephemra):
//         raise TypeError('can only concatenante Ephemra (not "{value_type}") to Ephemra'
//                         .format(value_type=type(item).__name__))
//     new = Ephemra()
//     new.extend(self)
//     new.extend(item)
//     return new
Ref Ephemra_add(Fn& f, PyObject* self, PyObject* item) {
    if (!isinstance(item, f.global(ID(Ephemra)))) {
        Ref type_name = getattr(reinterpret_cast<PyObject*>(Py_TYPE(item)), ID(__name__));
        Ref message = join({LIT("can only concatenante Ephemra (not \""), format(type_name), LIT("\") to Ephemra")});
        PyErr_SetObject(PyExc_TypeError, message);
        raise();
    }
    Ref result = call(f.global(ID(Ephemra)));
    call_method(result, ID(extend), self);
    call_method(result, ID(extend), item);
    return result;
}
Def Ephemra_add_def = def<Ephemra_add>("__add__", "self, item");

// def __iadd__(self, items):
//     return super().__iadd__([weakref.ref(i, self.remove) for i in items])
Ref Ephemra_iadd(Fn& f, PyObject* self, PyObject* items) {
    Base base(f, self, ID(__iadd__), userlist.iadd);
    Ref refs = Weak(f).stored_all(self, items);
    if (Ref data = base.data(self)) {
        // self.data += refs (a list), then return self
        Py_ssize_t n = PyList_GET_SIZE(data.get());
        check(PyList_SetSlice(data, n, n, refs));
        return borrow(self);
    }
    return base.call(self, refs);
}
Def Ephemra_iadd_def = def<Ephemra_iadd>("__iadd__", "self, items", nullptr, uses_super);

// def remove(self, item):
//     if isinstance(item, weakref.ReferenceType):
//         super().remove(item)
//     else:
//         super().remove(weakref.ref(item))
// Also the callback of every stored reference: called with the dead
// reference, which equals only itself, so exactly its entry goes.
Ref Ephemra_remove(Fn& f, PyObject* self, PyObject* item) {
    Ref reference_type = getattr(f.global(ID(weakref)), ID(ReferenceType));
    if (!isinstance(item, reference_type)) {
        Base base(f, self, ID(remove));
        base.call(self, Weak(f).probe(item));
        return none();
    }
    Base base(f, self, ID(remove), userlist.remove);
    Ref data = PyWeakref_CheckRefExact(item) ? base.data(self) : Ref();
    if (data) {
        // The clean-up: a dead reference equals only itself, so comparing it
        // with references runs no code, and list.remove deletes the first
        // entry that is the reference itself.
        PyObject* object = nullptr;
        if (PyWeakref_GetRef(item, &object) < 0) raise();
        if (!object) {
            for (Py_ssize_t i = 0, n = PyList_GET_SIZE(data.get()); i < n; ++i) {
                PyObject* entry = PyList_GET_ITEM(data.get(), i);
                if (entry == item) {
                    check(PyList_SetSlice(data, i, i + 1, nullptr));
                    return none();
                }
                if (!PyWeakref_CheckRefExact(entry)) break;  // comparing with it might run code
            }
        }
        Py_XDECREF(object);
    }
    base.call(self, item);
    return none();
}
Def Ephemra_remove_def = def<Ephemra_remove>("remove", "self, item", nullptr, uses_super);

// def append(self, item):
//     return super().append(weakref.ref(item, self.remove))
Ref Ephemra_append(Fn& f, PyObject* self, PyObject* item) {
    Base base(f, self, ID(append), userlist.append);
    Ref ref = Weak(f).stored(self, item);
    if (Ref data = base.data(self)) {
        check(PyList_Append(data, ref));  // self.data.append(ref)
        return none();
    }
    return base.call(self, ref);
}
Def Ephemra_append_def = def<Ephemra_append>("append", "self, item", nullptr, uses_super);

// def index(self, item):
//     return super().index(weakref.ref(item))
Ref Ephemra_index(Fn& f, PyObject* self, PyObject* item) {
    Base base(f, self, ID(index));
    return base.call(self, Weak(f).probe(item));
}
Def Ephemra_index_def = def<Ephemra_index>("index", "self, item", nullptr, uses_super);

// def count(self, item):
//     return super().count(weakref.ref(item))
Ref Ephemra_count(Fn& f, PyObject* self, PyObject* item) {
    Base base(f, self, ID(count));
    return base.call(self, Weak(f).probe(item));
}
Def Ephemra_count_def = def<Ephemra_count>("count", "self, item", nullptr, uses_super);

// The position of `entry` (by identity) in the list, looking at `hint`
// first; -1 when it is no longer there.
Py_ssize_t position_of(PyObject* list, PyObject* entry, Py_ssize_t hint) {
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (hint < n && PyList_GET_ITEM(list, hint) == entry) return hint;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyList_GET_ITEM(list, i) == entry) return i;
    return -1;
}

// def pop(self, item): by object, like index, count and remove: removes the
// first entry whose live object equals `item` (through its probe reference)
// and returns that object.
Ref Ephemra_pop(Fn& f, PyObject* self, PyObject* item) {
    Ref probe = Weak(f).probe(item);
    Ref data = getattr(self, ID(data));
    if (!PyList_CheckExact(data)) {
        // Some other sequence in place of the list: its own index and pop.
        Ref position = call_method(data, ID(index), probe);
        return deref(call_method(data, ID(pop), position));
    }
    Py_ssize_t i = 0;
    while (i < PyList_GET_SIZE(data.get())) {
        Ref entry = borrow(PyList_GET_ITEM(data.get(), i));
        // Comparing runs the objects' __eq__, and any code may collect
        // objects and so remove entries: the entry is found again after it.
        int equal = PyObject_RichCompareBool(entry, probe, Py_EQ);
        if (equal < 0) raise();
        if (!equal) {
            ++i;
            continue;
        }
        Ref object = deref(entry);
        Py_ssize_t at = position_of(data, entry, i);
        if (at < 0) continue;  // it left the list meanwhile: go on from here
        check(PyList_SetSlice(data, at, at + 1, nullptr));
        return object;
    }
    raise(PyExc_ValueError, "list.remove(x): x not in list");
}
Def Ephemra_pop_def = def<Ephemra_pop>("pop", "self, item");

// def insert(self, index, item):
//     return super().insert(index, weakref.ref(item, self.remove))
Ref Ephemra_insert(Fn& f, PyObject* self, PyObject* index, PyObject* item) {
    Base base(f, self, ID(insert), userlist.insert);
    Ref ref = Weak(f).stored(self, item);
    if (Ref data = PyLong_CheckExact(index) ? base.data(self) : Ref()) {
        Py_ssize_t at = PyLong_AsSsize_t(index);
        if (at != -1 || !PyErr_Occurred()) {
            check(PyList_Insert(data, at, ref));  // self.data.insert(index, ref)
            return none();
        }
        PyErr_Clear();
    }
    return base.call(self, index, ref);
}
Def Ephemra_insert_def = def<Ephemra_insert>("insert", "self, index, item", nullptr, uses_super);

// def extend(self, items):
//     return super().extend([weakref.ref(i, self.remove) for i in items])
Ref Ephemra_extend(Fn& f, PyObject* self, PyObject* items) {
    Base base(f, self, ID(extend), userlist.extend);
    Ref refs = Weak(f).stored_all(self, items);
    if (Ref data = base.data(self)) {
        Py_ssize_t n = PyList_GET_SIZE(data.get());
        check(PyList_SetSlice(data, n, n, refs));  // self.data.extend(refs)
        return none();
    }
    return base.call(self, refs);
}
Def Ephemra_extend_def = def<Ephemra_extend>("extend", "self, items", nullptr, uses_super);

// The sort keys:  lambda x: x()   and   lambda x: key(x())
Ref sort_by_object(Fn&, PyObject* x) { return deref(x); }
Ref sort_by_key(Fn& f, PyObject* x) { return call(f.cell(0), deref(x)); }
Def sort_by_object_def = def<sort_by_object>("<lambda>", "x");
Def sort_by_key_def = def<sort_by_key>("<lambda>", "x");

// def sort(self, key=None, reverse=False):
//     if key is None:
//         sortkey = lambda x: x()
//     else:
//         sortkey = lambda x: key(x())
//     return super().sort(key=sortkey, reverse=reverse)
// The references themselves are reordered, their callbacks with them.
Ref Ephemra_sort(Fn& f, PyObject* self, PyObject* key, PyObject* reverse) {
    const char* qualname = "Ephemra.sort.<locals>.<lambda>";
    Ref sortkey = key == Py_None
                      ? make_function(sort_by_object_def, *f.mod, qualname, nullptr, "Ephemra.sort.lambda1")
                      : make_function(sort_by_key_def, *f.mod, qualname, tuple(key), "Ephemra.sort.lambda2");
    static PyObject* kwnames = tuple(ID(key), ID(reverse)).release();
    bool method = false;
    Ref base_sort = super_lookup(f.builtin(ID(super)), f.cls, self, ID(sort), &method, &f);
    PyObject* argv[] = {self, sortkey, reverse};
    if (method) return own(PyObject_Vectorcall(base_sort, argv, 1, kwnames));
    return own(PyObject_Vectorcall(base_sort, argv + 1, 0, kwnames));
}
Def Ephemra_sort_def = def<Ephemra_sort>("sort", "self, key=None, reverse=False", nullptr, uses_super);

// "Ephemra([" + ", ".join(<show>(o) for each object) + "])"
Ref printed(PyObject* self, PyObject* (*show)(PyObject*)) {
    Ref parts = new_list(0);
    Ref it = iter(self);
    while (Ref object = next(it)) check(PyList_Append(parts, own(show(object))));
    Ref inner = own(PyUnicode_Join(LIT(", "), parts));
    return join({LIT("Ephemra(["), inner, LIT("])")});
}

// def __repr__(self): the repr() of each object
Ref Ephemra_repr(Fn&, PyObject* self) { return printed(self, PyObject_Repr); }
Def Ephemra_repr_def = def<Ephemra_repr>("__repr__", "self");

// def __str__(self): the str() of each object
Ref Ephemra_str(Fn&, PyObject* self) { return printed(self, PyObject_Str); }
Def Ephemra_str_def = def<Ephemra_str>("__str__", "self");

// ---- the module body ----------------------------------------------------------------

void body(Body& b) {
    b.import("weakref");
    b.import("collections");
    b.cls("Ephemra", {"collections.UserList"}, Ephemra_doc,
          {
              method("__init__", Ephemra_init_def),
              method("__contains__", Ephemra_contains_def),
              method("__getitem__", Ephemra_getitem_def),
              method("__setitem__", Ephemra_setitem_def),
              method("__iter__", Ephemra_iter_def),
              method("__eq__", Ephemra_eq_def),
              method("__reversed__", Ephemra_reversed_def),
              method("__add__", Ephemra_add_def),
              method("__iadd__", Ephemra_iadd_def),
              method("remove", Ephemra_remove_def),
              method("append", Ephemra_append_def),
              method("index", Ephemra_index_def),
              method("count", Ephemra_count_def),
              method("pop", Ephemra_pop_def),
              method("insert", Ephemra_insert_def),
              method("extend", Ephemra_extend_def),
              method("sort", Ephemra_sort_def),
              method("__repr__", Ephemra_repr_def),
              method("__str__", Ephemra_str_def),
          });
    set_init(b.global("Ephemra"), INIT_SLOT(own_init));
    take_userlist_methods(b);
    b.assign("__test__", [](Body&) { return new_dict(); });
}

Module ephemra{"ephemra", nullptr, body, {"super"}};

}  // namespace

PyMODINIT_FUNC PyInit_ephemra() { return ephemra.init(); }
