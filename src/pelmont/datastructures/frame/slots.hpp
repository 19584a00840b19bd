// Native type slots for special methods that are the frame's own functions.
//
// A class statement gives a class that defines __init__, __getitem__,
// __get__, ... the interpreter's generic slot functions, which look the
// special method up on type(self) and call it.  When that method is one of
// ours, a module may put a native slot function of its own in their place,
// which runs the body directly under a Stock proof that type(self) still
// resolves the name to it.  A subclass made later gets the generic slot
// functions again (the interpreter recomputes slots for every new class),
// and assigning the special method on the class makes the interpreter put
// its generic function back; a native slot that finds its proof failing
// takes the generic road itself, written here as the interpreter writes it.
#pragma once

#include "guard.hpp"

namespace pm {

// type.slot = fn, for a class the module body has just made.
void set_init(PyObject* cls, initproc fn);
void set_getitem(PyObject* cls, binaryfunc fn);
void set_ass_subscript(PyObject* cls, objobjargproc fn);
void set_descr_get(PyObject* cls, descrgetfunc fn);
void set_call(PyObject* cls, ternaryfunc fn);

// For a function of parameters `(self, ..., *args, **kwargs)` called with
// a dict of keywords: true when every keyword is a str naming none of its
// positional parameters, so that all go into **kwargs and the call binds
// without a message.  Runs no code.
bool keywords_go_to_kwargs(const Def& d, PyObject* kwds) noexcept;

// A tp_init for a class whose __init__ is one of the module's own functions,
// proved by `stock` (its first need): the function is called directly with
// (self, *args, **kwds), bound as it binds any call, and must return None;
// when the proof fails, the generic slot's road.  INIT_SLOT(stock) is such
// a slot function.
int init_with(Stock& stock, PyObject* self, PyObject* args, PyObject* kwds) noexcept;
#define INIT_SLOT(stock)                                                           \
    [](PyObject* self_, PyObject* args_, PyObject* kwds_) noexcept -> int {        \
        return ::pm::init_with(stock, self_, args_, kwds_);                        \
    }

// An mp_ass_subscript for a class whose __setitem__ is one of the module's
// own functions, proved by `stock` (its first need): obj[key] = value calls
// it directly; deleting, or a failed proof, takes the generic road.
int setitem_with(Stock& stock, PyObject* self, PyObject* key, PyObject* value) noexcept;
#define SETITEM_SLOT(stock)                                                        \
    [](PyObject* self_, PyObject* key_, PyObject* value_) noexcept -> int {        \
        return ::pm::setitem_with(stock, self_, key_, value_);                     \
    }

// What the interpreter's generic slot functions do (the special method
// looked up on type(self), then called), each in the C API's convention.
int generic_init(PyObject* self, PyObject* args, PyObject* kwds) noexcept;
PyObject* generic_getitem(PyObject* self, PyObject* key) noexcept;
int generic_ass_subscript(PyObject* self, PyObject* key, PyObject* value) noexcept;  // value NULL: delete
PyObject* generic_descr_get(PyObject* self, PyObject* obj, PyObject* type) noexcept;
PyObject* generic_call(PyObject* self, PyObject* args, PyObject* kwds) noexcept;

}  // namespace pm
