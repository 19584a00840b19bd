// Python operations over owned references, each throwing pm::Error on
// failure, so module code reads like the Python it implements.
#pragma once

#include "ref.hpp"

#include <initializer_list>
#include <utility>

namespace pm {

inline PyObject* obj(PyObject* o) noexcept { return o; }
inline PyObject* obj(const Ref& o) noexcept { return o.get(); }

// ---- attributes --------------------------------------------------------
inline Ref getattr(PyObject* o, PyObject* name) { return own(PyObject_GetAttr(o, name)); }
inline void setattr(PyObject* o, PyObject* name, PyObject* v) { check(PyObject_SetAttr(o, name, v)); }
inline void delattr(PyObject* o, PyObject* name) { check(PyObject_DelAttr(o, name)); }

// ---- calls -------------------------------------------------------------
// call(f, a, b) is f(a, b); every argument is a PyObject* or a Ref.
template <class... A>
inline Ref call(PyObject* f, const A&... args) {
    PyObject* argv[sizeof...(A) + 1] = {nullptr, obj(args)...};
    return own(PyObject_Vectorcall(f, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
// call_method(o, name, a) is o.name(a), looked up on o.
template <class... A>
inline Ref call_method(PyObject* o, PyObject* name, const A&... args) {
    PyObject* argv[sizeof...(A) + 1] = {o, obj(args)...};
    return own(PyObject_VectorcallMethod(name, argv, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr));
}
// f(*args, **kwargs) with a tuple and a dict (or NULL).
inline Ref call_star(PyObject* f, PyObject* args, PyObject* kwargs) {
    return own(PyObject_Call(f, args, kwargs));
}

// ---- items and protocols -------------------------------------------------
inline Ref getitem(PyObject* o, PyObject* k) { return own(PyObject_GetItem(o, k)); }
inline void setitem(PyObject* o, PyObject* k, PyObject* v) { check(PyObject_SetItem(o, k, v)); }
inline void delitem(PyObject* o, PyObject* k) { check(PyObject_DelItem(o, k)); }
inline bool contains(PyObject* o, PyObject* k) { return check(PySequence_Contains(o, k)) != 0; }
inline bool isinstance(PyObject* o, PyObject* cls) { return check(PyObject_IsInstance(o, cls)) != 0; }
inline bool truthy(PyObject* o) { return check(PyObject_IsTrue(o)) != 0; }
inline Py_ssize_t len(PyObject* o) {
    Py_ssize_t n = PyObject_Length(o);
    if (n < 0) raise();
    return n;
}
inline Ref iter(PyObject* o) { return own(PyObject_GetIter(o)); }
// Next item of an iterator; an empty Ref at the end.
inline Ref next(PyObject* it) {
    PyObject* item = PyIter_Next(it);
    if (!item && PyErr_Occurred()) raise();
    return steal(item);
}
inline Ref str(PyObject* o) { return own(PyObject_Str(o)); }
inline Ref repr(PyObject* o) { return own(PyObject_Repr(o)); }
// format(o, ''), as an f-string replacement field without a spec.
inline Ref format(PyObject* o) {
    if (PyUnicode_CheckExact(o)) return borrow(o);
    return own(PyObject_Format(o, nullptr));
}
inline Ref richcompare(PyObject* a, PyObject* b, int op) { return own(PyObject_RichCompare(a, b, op)); }

// a, b = obj: the interpreter's unpacking of exactly two values.
void unpack2(PyObject* obj, Ref& first, Ref& second);

// o.name(*args, **kwargs) with a tuple and a dict (or NULL), looked up on o
// as a method call is (no bound method is made).
Ref call_method_star(PyObject* o, PyObject* name, PyObject* args, PyObject* kwargs);
// f(first, *args, **kwargs) with a tuple and a dict (or NULL).
Ref call_star_prepend(PyObject* f, PyObject* first, PyObject* args, PyObject* kwargs);

// f(*args, name=value, ...): positional arguments, then keyword arguments.
Ref call_kw(PyObject* f, std::initializer_list<PyObject*> args,
            std::initializer_list<std::pair<PyObject*, PyObject*>> kwargs);

// While alive, `exc` is the exception being handled (sys.exception()), as
// inside an except clause: exceptions raised meanwhile get it as context.
class Handling {
    PyObject* saved_;

public:
    explicit Handling(PyObject* exc) noexcept : saved_(PyErr_GetHandledException()) { PyErr_SetHandledException(exc); }
    ~Handling() {
        PyErr_SetHandledException(saved_);
        Py_XDECREF(saved_);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;
};

// except: undo(); raise -- called while an exception is being raised: runs
// `undo` with that exception as the one being handled, then raises it
// again.  An exception of the undo itself propagates in its place, with
// the first as its context, as in Python.
template <class F>
[[noreturn]] void undo_and_raise(F&& undo) {
    Ref exc = steal(PyErr_GetRaisedException());
    {
        Handling handling(exc);
        undo();
    }
    PyErr_SetRaisedException(exc.release());
    raise();
}

// with ctx as value: body(value).  __enter__/__exit__ are looked up on the
// type, __exit__ gets the exception of a failing body and may suppress it.
template <class F>
void with(PyObject* ctx, F&& body);

// ---- construction -------------------------------------------------------
inline Ref text(const char* s) { return own(PyUnicode_FromString(s)); }
inline Ref integer(Py_ssize_t n) { return own(PyLong_FromSsize_t(n)); }
inline Ref new_dict() { return own(PyDict_New()); }
inline Ref new_list(Py_ssize_t n = 0) { return own(PyList_New(n)); }
template <class... A>
inline Ref tuple(const A&... items) {
    Ref t = own(PyTuple_New(sizeof...(A)));
    Py_ssize_t i = 0;
    ((PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(obj(items)))), ...);
    return t;
}
// Concatenate strings (each a str object) as an f-string does.
inline Ref join(std::initializer_list<PyObject*> parts) {
    Ref t = own(PyTuple_New(static_cast<Py_ssize_t>(parts.size())));
    Py_ssize_t i = 0;
    for (PyObject* p : parts) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(p));
    static Id empty{""};
    return own(PyUnicode_Join(empty, t));
}

// The two halves of a with statement (see `with`).
Ref with_enter(PyObject* ctx, Ref& exit);
void with_exit_error(PyObject* exit);  // the body failed: call __exit__ with it, rethrow unless suppressed

template <class F>
void with(PyObject* ctx, F&& body) {
    Ref exit;
    Ref value = with_enter(ctx, exit);
    try {
        body(value.get());
    } catch (const Error&) {
        with_exit_error(exit);
        return;
    }
    call(exit, Py_None, Py_None, Py_None);
}

}  // namespace pm
