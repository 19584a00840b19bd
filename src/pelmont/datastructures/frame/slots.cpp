// Native type slots: see slots.hpp.
#include "slots.hpp"

namespace pm {

namespace {

// Puts native functions into type slots and provides the generic behaviour they fall back on. The
// setters write a function pointer straight into a class's slot. On each call, init_with and
// setitem_with ask a Stock for a proof about type(self); if it holds they run the proved function
// directly, otherwise they hand over to the generic functions. Those find the special method on
// the type again for each call. Python exceptions leave as NULL, or as -1 from the slots that
// return int.
PyTypeObject* as_type(PyObject* cls) { return reinterpret_cast<PyTypeObject*>(cls); }

// type(self).name, as a special method is found: on the type only, bound to
// self when it is a descriptor.  `method` tells that the result is unbound
// and wants self as its first argument.
Ref special(PyObject* self, PyObject* name, bool* method) {
    // The lookup sets no exception on a miss, so an empty Ref means "not defined" and the caller
    // must raise its own error.
    Ref attr = steal(_PyType_LookupRef(Py_TYPE(self), name));
    *method = false;
    if (!attr) return attr;
    // A plain function is such a descriptor. Handing it back unbound avoids creating a bound
    // method, but the caller must then pass self itself.
    if (PyType_HasFeature(Py_TYPE(attr.get()), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        *method = true;
        return attr;
    }
    if (descrgetfunc get = Py_TYPE(attr.get())->tp_descr_get)
        return own(get(attr, self, reinterpret_cast<PyObject*>(Py_TYPE(self))));
    return attr;
}

// Serves the slots that receive a tuple and a dict; self is prepended only when the lookup left
// the method unbound.
Ref call_special_star(PyObject* self, PyObject* name, PyObject* args, PyObject* kwds) {
    bool method;
    Ref attr = special(self, name, &method);
    if (!attr) raise(PyExc_AttributeError, "'%.200s' object has no attribute '%U'", Py_TYPE(self)->tp_name, name);
    if (method) return call_star_prepend(attr, self, args, kwds);
    return call_star(attr, args, kwds);
}

}  // namespace

bool keywords_go_to_kwargs(const Def& d, PyObject* kwds) noexcept {
    // Without name data, only a missing or empty dict can be accepted.
    if (!kwds || !d.data) return !kwds || PyDict_GET_SIZE(kwds) == 0;
    const std::vector<PyObject*>& names = d.data->names;
    PyObject *k, *v;
    for (Py_ssize_t pos = 0; PyDict_Next(kwds, &pos, &k, &v);) {
        if (!PyUnicode_Check(k)) return false;
        for (Py_ssize_t i = 0; i < d.sig.argcount; ++i)
            if (k == names[i]) return false;
        // The names are interned: an interned key that is none of them by
        // identity equals none of them.
        if (PyUnicode_CheckExact(k) && PyUnicode_CHECK_INTERNED(k)) continue;
        // Reached by str subclasses and strings that are not interned: a "self" built at run time
        // is a different object from the parameter name yet equal to it, so the characters must be
        // compared.
        for (Py_ssize_t i = 0; i < d.sig.argcount; ++i)
            if (PyUnicode_Compare(k, names[i]) == 0) return false;
    }
    return true;
}

void set_init(PyObject* cls, initproc fn) { as_type(cls)->tp_init = fn; }
// Needs a class whose tp_as_mapping is set, as it is for one made by a class statement.
void set_getitem(PyObject* cls, binaryfunc fn) { as_type(cls)->tp_as_mapping->mp_subscript = fn; }
void set_ass_subscript(PyObject* cls, objobjargproc fn) { as_type(cls)->tp_as_mapping->mp_ass_subscript = fn; }
void set_descr_get(PyObject* cls, descrgetfunc fn) { as_type(cls)->tp_descr_get = fn; }
void set_call(PyObject* cls, ternaryfunc fn) { as_type(cls)->tp_call = fn; }

int init_with(Stock& stock, PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    Proof proof = stock.check(Py_TYPE(self));
    if (!proof) return generic_init(self, args, kwds);
    PyObject* r = guard([&]() -> Ref {
        Ref result = call_star_prepend(proof.fn_object(0), self, args, kwds);
        if (result.get() != Py_None)
            raise(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(result.get())->tp_name);
        // None is returned just to give guard a non-null success value, which is dropped below.
        return result;
    });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

int setitem_with(Stock& stock, PyObject* self, PyObject* key, PyObject* value) noexcept {
    // The interpreter uses this one slot for deletion too, passing a null value.
    if (!value) return generic_ass_subscript(self, key, value);  // del obj[key]
    Proof proof = stock.check(Py_TYPE(self));
    if (!proof) return generic_ass_subscript(self, key, value);
    PyObject* argv[] = {self, key, value};
    PyObject* r = call_fn(proof.fn(0), argv, 3);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

int generic_init(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    PyObject* r = guard([&] {
        Ref result = call_special_star(self, ID(__init__), args, kwds);
        if (result.get() != Py_None)
            raise(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(result.get())->tp_name);
        return result;
    });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

PyObject* generic_getitem(PyObject* self, PyObject* key) noexcept {
    return guard([&] {
        bool method;
        Ref attr = special(self, ID(__getitem__), &method);
        if (!attr)
            raise(PyExc_AttributeError, "'%.200s' object has no attribute '__getitem__'", Py_TYPE(self)->tp_name);
        if (method) {
            PyObject* argv[] = {self, key};
            // A failed lookup such as KeyError comes back as an empty Ref with the exception still
            // set, and guard passes it on as NULL without a throw.
            return tail(PyObject_Vectorcall(attr, argv, 2, nullptr));
        }
        return tail(PyObject_CallOneArg(attr, key));
    });
}

int generic_ass_subscript(PyObject* self, PyObject* key, PyObject* value) noexcept {
    PyObject* r = guard([&] {
        PyObject* name = value ? ID(__setitem__) : ID(__delitem__);
        bool method;
        Ref attr = special(self, name, &method);
        if (!attr) raise(PyExc_AttributeError, "'%.200s' object has no attribute '%U'", Py_TYPE(self)->tp_name, name);
        PyObject* argv[] = {self, key, value};
        PyObject* const* args = method ? argv : argv + 1;
        // Setting through an unbound method passes self, key and value (3); deleting through a
        // bound one starts at key and passes 1. The null value of a deletion is never counted.
        Py_ssize_t n = (value ? 2 : 1) + (method ? 1 : 0);
        return tail(PyObject_Vectorcall(attr, args, static_cast<size_t>(n), nullptr));
    });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

PyObject* generic_descr_get(PyObject* self, PyObject* obj, PyObject* type) noexcept {
    return guard([&] {
        Ref get = steal(_PyType_LookupRef(Py_TYPE(self), ID(__get__)));
        // A type without __get__ yields the object itself, as a new reference.
        if (!get) return borrow(self);
        // The lookup above does no binding, so self goes in explicitly; a null obj, as when
        // reading on the class, becomes None.
        PyObject* argv[] = {self, obj ? obj : Py_None, type ? type : Py_None};
        return tail(PyObject_Vectorcall(get, argv, 3, nullptr));
    });
}

PyObject* generic_call(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    return guard([&] { return call_special_star(self, ID(__call__), args, kwds); });
}

}  // namespace pm
