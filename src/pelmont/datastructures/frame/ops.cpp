// Python operations too large to inline.
#include "ops.hpp"

#include <vector>

namespace pm {

// Carries out Python operations that take several interpreter calls: unpacking a pair, calling
// with star or keyword arguments, and running the two ends of a with block. Failures leave as C++
// errors with the Python exception set. The call functions lay their arguments out in an array for
// a vectorcall. For a with block, with_enter runs first and hands back the exit callable, which
// with_exit_error needs if the block raises.
void unpack2(PyObject* obj, Ref& first, Ref& second) {
    // Exact types only, since a subclass may define its own __iter__. A wrong length falls through
    // to the iterator path, which words the error.
    if ((PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) && Py_SIZE(obj) == 2) {
        PyObject** items = PySequence_Fast_ITEMS(obj);
        first = borrow(items[0]);
        second = borrow(items[1]);
        return;
    }
    PyObject* it = PyObject_GetIter(obj);
    if (!it) {
        // Only an object that cannot be iterated at all gets the new message; a TypeError from its
        // own __iter__ is left as it is.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(obj)->tp_iter && !PySequence_Check(obj)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
        }
        raise();
    }
    Ref iterator = steal(it);
    Ref a = next(iterator);
    if (!a) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got 0)");
    Ref b = next(iterator);
    if (!b) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got 1)");
    // A third item is fetched just to detect the excess. The tuple (1, 2, 3) reports "got 3",
    // while a generator gets no count.
    if (Ref extra = next(iterator)) {
        // The interpreter reports the length of the containers that know it.
        if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj))
            raise(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)", Py_SIZE(obj));
        if (PyDict_CheckExact(obj))
            raise(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)", PyDict_GET_SIZE(obj));
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    // Assigned only after the count is known to be right, so a failure leaves both outputs
    // unchanged.
    first = std::move(a);
    second = std::move(b);
}

namespace {

// first.name(*args, **kwargs) (a method call: `name` set) or
// callable(first, *args, **kwargs), through a vectorcall.
Ref star_call(PyObject* callable, PyObject* name, PyObject* first, PyObject* args, PyObject* kwargs) {
    // The keyword names and values are held here: the dict is the caller's,
    // and code run meanwhile (by the call, or by the collector during an
    // allocation) may change it.
    Ref kwnames, kwvalues;
    Py_ssize_t nkw = 0;
    // Allocating the tuples may run code that resizes the dict, so the size is read again until it
    // matches. If it grows from 2 to 3 entries meanwhile, a second round makes tuples of 3.
    while (kwargs && PyDict_GET_SIZE(kwargs) != nkw) {
        nkw = PyDict_GET_SIZE(kwargs);
        kwnames = own(PyTuple_New(nkw));
        kwvalues = own(PyTuple_New(nkw));
    }
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    std::size_t n = static_cast<std::size_t>(1 + nargs + nkw);
    PyObject* small[8];
    std::vector<PyObject*> big;
    PyObject** stack = small;
    // Three positional and two keyword arguments plus first make 6 and fit in small; 9 or more use
    // the vector.
    if (n > 8) {
        big.resize(n);
        stack = big.data();
    }
    stack[0] = first;
    for (Py_ssize_t i = 0; i < nargs; ++i) stack[1 + i] = PyTuple_GET_ITEM(args, i);
    Py_ssize_t pos = 0, i = 0;
    PyObject *k, *v;
    while (i < nkw && PyDict_Next(kwargs, &pos, &k, &v)) {
        PyTuple_SET_ITEM(kwnames.get(), i, Py_NewRef(k));
        PyTuple_SET_ITEM(kwvalues.get(), i, Py_NewRef(v));
        // Keyword values follow the positional ones in the order of kwnames, and are left out of
        // the count passed to the call.
        stack[1 + nargs + i++] = v;
    }
    PyObject* names = nkw ? kwnames.get() : nullptr;
    if (name) return own(PyObject_VectorcallMethod(name, stack, static_cast<size_t>(1 + nargs), names));
    return own(PyObject_Vectorcall(callable, stack, static_cast<size_t>(1 + nargs), names));
}

}  // namespace

Ref call_method_star(PyObject* o, PyObject* name, PyObject* args, PyObject* kwargs) {
    return star_call(nullptr, name, o, args, kwargs);
}

Ref call_star_prepend(PyObject* f, PyObject* first, PyObject* args, PyObject* kwargs) {
    return star_call(f, nullptr, first, args, kwargs);
}

Ref call_kw(PyObject* f, std::initializer_list<PyObject*> args,
            std::initializer_list<std::pair<PyObject*, PyObject*>> kwargs) {
    std::vector<PyObject*> stack;
    stack.reserve(1 + args.size() + kwargs.size());
    // A spare element in front: PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee overwrite it for a
    // while, for instance to put self there without copying the array.
    stack.push_back(nullptr);
    stack.insert(stack.end(), args.begin(), args.end());
    Ref kwnames = own(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
    Py_ssize_t i = 0;
    for (auto& [name, value] : kwargs) {
        PyTuple_SET_ITEM(kwnames.get(), i++, Py_NewRef(name));
        stack.push_back(value);
    }
    return own(PyObject_Vectorcall(f, stack.data() + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// A special method looked up on the type and bound to the object, or empty.
static Ref lookup_special(PyObject* o, PyObject* name) {
    PyObject* attr = nullptr;
    if (PyObject_GetOptionalAttr(reinterpret_cast<PyObject*>(Py_TYPE(o)), name, &attr) < 0) raise();
    if (!attr) return Ref();
    Ref a = steal(attr);
    // A function read from the type comes back unbound, so its descriptor slot binds it to o here.
    if (descrgetfunc get = Py_TYPE(attr)->tp_descr_get)
        return own(get(attr, o, reinterpret_cast<PyObject*>(Py_TYPE(o))));
    return a;
}

Ref with_enter(PyObject* ctx, Ref& exit) {
    Ref enter = lookup_special(ctx, ID(__enter__));
    if (!enter)
        raise(PyExc_TypeError, "'%.200s' object does not support the context manager protocol", Py_TYPE(ctx)->tp_name);
    // Looked up before __enter__ is called, so an object without __exit__ fails before it has been
    // entered.
    exit = lookup_special(ctx, ID(__exit__));
    if (!exit)
        raise(PyExc_TypeError,
              "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
              Py_TYPE(ctx)->tp_name);
    return call(enter);
}

// Needs a Python exception to be set. Returns normally if exit gives a true result, which drops
// the exception; otherwise raises it again.
void with_exit_error(PyObject* exit) {
    Ref exc = steal(PyErr_GetRaisedException());
    bool suppress;
    {
        Handling handling(exc);
        Ref tb = steal(PyException_GetTraceback(exc));
        Ref result = call(exit, reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc, tb ? tb.get() : Py_None);
        // An exception from exit, or from testing its result, goes out in place of the original.
        suppress = truthy(result);
    }
    if (suppress) return;
    PyErr_SetRaisedException(exc.release());
    raise();
}

}  // namespace pm
