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
Ref MetaClassFactory_call(Fn& f, PyObject* cls, PyObject* args, PyObject* kwargs) {
    Ref chosen = borrow(cls);
    PyObject* sub = nullptr;
    if (PyDict_GetItemRef(kwargs, ID(class), &sub) < 0) raise();
    if (sub) {
        Ref klass = steal(sub);
        if (!check(PyObject_IsSubclass(klass, cls))) {
            // raise TypeError(f"{kwargs['class']} is not a subclass of {cls}")
            Ref message = join({str(klass), LIT(" is not a subclass of "), str(cls)});
            PyErr_SetObject(PyExc_TypeError, message);
            raise();
        }
        delitem(kwargs, ID(class));  // the binding's own dict: the caller's mapping keeps the key
        chosen = std::move(klass);
    }
    // return super(MetaClassFactory, cls).__call__(*args, **kwargs)
    return f.super_call_star_of(f.global(ID(MetaClassFactory)), chosen, ID(__call__), args, kwargs);
}
Def MetaClassFactory_call_def = def<MetaClassFactory_call>(
    "__call__", "cls, *args, **kwargs",
    "Instantiate cls, or the subclass of cls given under the keyword `class`.\n"
    "\n"
    "Raises TypeError when that value is not a subclass of cls.");

// ---- the module body ----------------------------------------------------------------

void body(Body& b) {
    b.cls("MetaClassFactory", {"type"}, MetaClassFactory_doc,
          {
              method("__call__", MetaClassFactory_call_def),
          });
    b.assign("__test__", [](Body&) { return new_dict(); });
}

Module factory{"factory", nullptr, body, {"super"}};

}  // namespace

PyMODINIT_FUNC PyInit_factory() { return factory.init(); }
