// pelmont.datastructures.hoverly: read-only properties computed from the
// class.
#include "frame/frame.hpp"

using namespace pm;

namespace {

const char HoverlyDescriptor_doc[] =
    "Decorator for read-only class-level properties.\n"
    "\n"
    "Applied to a function in a class body, it turns the function into an\n"
    "attribute computed from the class: reading it on the class, on a\n"
    "subclass or on any instance calls the function with the class through\n"
    "which it was reached (never the instance), afresh at every read.\n"
    "\n"
    "    class Service:\n"
    "        @hoverly\n"
    "        def label(cls):\n"
    "            return cls.__name__.lower()\n"
    "\n"
    "Service.label and Service().label are both 'service'.  It is a non-data\n"
    "descriptor: an instance attribute of the same name hides it, and\n"
    "assigning to the attribute on the class replaces it.";

// def __init__(self, func):
Ref HoverlyDescriptor_init(Fn&, PyObject* self, PyObject* func) {
    setattr(self, ID(func), func);
    return none();
}
Def HoverlyDescriptor_init_def = def<HoverlyDescriptor_init>("__init__", "self, func");

// HoverlyDescriptor(...) calls __init__ directly while the class resolves it to the
// function above (see INIT_SLOT).
Stock own_init{calls("__init__", HoverlyDescriptor_init_def)};

// def __get__(self, obj, owner):
Ref HoverlyDescriptor_get(Fn&, PyObject* self, PyObject*, PyObject* owner);
Def HoverlyDescriptor_get_def = def<HoverlyDescriptor_get>("__get__", "self, obj, owner");

// The descriptor's tp_descr_get runs __get__ directly when type(self)
// resolves it to the function above (reading an attribute would otherwise
// look __get__ up on every read and call it through the generic slot); a
// class without a `func` of its own leaves self.func to the instance dict.
Stock own_get{calls("__get__", HoverlyDescriptor_get_def), absent("func")};

Ref HoverlyDescriptor_get(Fn&, PyObject* self, PyObject*, PyObject* owner) {
    PyObject* plain = own_get.holds(Py_TYPE(self)) ? plain_instance_attr(self, ID(func)) : nullptr;
    Ref func = plain ? borrow(plain) : getattr(self, ID(func));
    return call(func, owner);  // self.func(owner)
}

PyObject* HoverlyDescriptor_descr_get(PyObject* self, PyObject* obj, PyObject* owner) noexcept {
    Proof proof = own_get.check(Py_TYPE(self));
    if (!proof) return generic_descr_get(self, obj, owner);
    PyObject* argv[] = {self, obj ? obj : Py_None, owner ? owner : Py_None};
    return guard([&] {
        return as_call_of(proof.fn(0), argv, 3, [&](Fn& f) { return HoverlyDescriptor_get(f, argv[0], argv[1], argv[2]); });
    });
}

// ---- the module body ----------------------------------------------------------------

void body(Body& b) {
    b.cls("HoverlyDescriptor", {"object"}, HoverlyDescriptor_doc,
          {
              method("__init__", HoverlyDescriptor_init_def),
              method("__get__", HoverlyDescriptor_get_def),
          });
    set_init(b.global("HoverlyDescriptor"), INIT_SLOT(own_init));
    set_descr_get(b.global("HoverlyDescriptor"), HoverlyDescriptor_descr_get);
    b.assign("hoverly", [](Body& b) { return b.global("HoverlyDescriptor"); });
    b.assign("__test__", [](Body&) { return new_dict(); });
}

Module hoverly{"hoverly", nullptr, body, {}};

}  // namespace

PyMODINIT_FUNC PyInit_hoverly() { return hoverly.init(); }
