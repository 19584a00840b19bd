// pelmont.datastructures.factory: a metaclass that lets the caller pick the
// subclass to instantiate.
#include "frame/frame.hpp"

using namespace pm;

namespace {

const char MetaClassFactory_doc[] =
    "Metaclass whose classes can be instantiated as one of their subclasses.\n"
    "\n"
    "Calling a class that uses this metaclass with the keyword argument\n"
    "`class` set to a subclass instantiates that subclass instead, with the\n"
    "remaining arguments:\n"
    "\n"
    "    MyClass(1, x=2, **{'class': SubClass})    # SubClass(1, x=2)\n"
    "\n"
    "Only subclasses of the called class (the class itself included) are\n"
    "accepted; anything else raises TypeError.  The keyword is removed before\n"
    "the chosen class is instantiated, so its __new__ and __init__ never see\n"
    "it.  `class` is a reserved word, so the keyword can only be given by\n"
    "unpacking a mapping, which is how loaders reading class references from\n"
    "YAML or similar data pass it along.";

// def __call__(cls, *args, **kwargs):
//     if "class" in kwargs: ...
//     return super(MetaClassFactory, cls).__call__(*args, **kwargs)
// `kwargs` is this call's own dict, or (from the native slot below) the
// caller's, which is then copied before the keyword is taken out.
Ref call_body(Fn& f, PyObject* cls, PyObject* args, PyObject* kwargs, bool own_kwargs) {
    Ref chosen = borrow(cls);
    Ref rest = borrow(kwargs);
    PyObject* sub = nullptr;
    if (kwargs && PyDict_GetItemRef(kwargs, ID(class), &sub) < 0) raise();
    if (sub) {
        Ref klass = steal(sub);
        if (!check(PyObject_IsSubclass(klass, cls))) {
            // raise TypeError(f"{kwargs['class']} is not a subclass of {cls}")
            Ref message = join({str(klass), LIT(" is not a subclass of "), str(cls)});
            PyErr_SetObject(PyExc_TypeError, message);
            raise();
        }
        if (own_kwargs) {
            delitem(rest, ID(class));
        } else if (PyDict_GET_SIZE(kwargs) == 1) {
            rest.reset();  // no keywords left: none passed on (what the callee sees is the same)
        } else {
            rest = own(PyDict_Copy(kwargs));  // the caller's mapping keeps the key
            delitem(rest, ID(class));
        }
        chosen = std::move(klass);
    }
    return f.super_call_star_of(f.global(ID(MetaClassFactory)), chosen, ID(__call__), args, rest);
}

Ref MetaClassFactory_call(Fn& f, PyObject* cls, PyObject* args, PyObject* kwargs) {
    return call_body(f, cls, args, kwargs, true);
}
Def MetaClassFactory_call_def = def<MetaClassFactory_call>(
    "__call__", "cls, *args, **kwargs",
    "Instantiate cls, or the subclass of cls given under the keyword `class`.\n"
    "\n"
    "Raises TypeError when that value is not a subclass of cls.");

// Calling a class whose metaclass is MetaClassFactory runs __call__'s body
// directly while the metaclass resolves __call__ to it (the generic slot
// would look it up and bind a new **kwargs dict on every instantiation).
Stock own_call{{calls("__call__", MetaClassFactory_call_def)}, Stock::no_attributes};

PyObject* MetaClassFactory_tp_call(PyObject* cls, PyObject* args, PyObject* kwds) noexcept {
    Proof proof = own_call.check(Py_TYPE(cls));
    if (!proof || !keywords_go_to_kwargs(MetaClassFactory_call_def, kwds)) return generic_call(cls, args, kwds);
    PyObject* argv[] = {cls, args, kwds};
    return guard([&] {
        return as_call_of(proof.fn(0), argv, kwds ? 3 : 2, [&](Fn& f) { return call_body(f, cls, args, kwds, false); });
    });
}

// ---- the module body ----------------------------------------------------------------

void body(Body& b) {
    b.cls("MetaClassFactory", {"type"}, MetaClassFactory_doc,
          {
              method("__call__", MetaClassFactory_call_def),
          });
    set_call(b.global("MetaClassFactory"), MetaClassFactory_tp_call);
    b.assign("__test__", [](Body&) { return new_dict(); });
}

Module factory{"factory", nullptr, body, {"super"}};

}  // namespace

PyMODINIT_FUNC PyInit_factory() { return factory.init(); }
