// The generator type: the interpreter's generator protocol around a C++
// resumable body.
#include "generator.hpp"
#include "module.hpp"
#include "stack.hpp"

#include <frameobject.h>

#include <cstddef>

namespace pm {

namespace {

enum State : int { created, suspended, running, finished };

struct Gen;

// The one local of a generator's frame object (gi_frame).  Only that frame
// refers to it, so it goes when the frame is cleared: frame.clear() on a
// generator that has not started closes it, as it closes a Python one.
struct Closer {
    PyObject_HEAD
    Gen* gen;  // borrowed; each side forgets the other when it goes first
};

struct Gen {
    PyObject_HEAD
    GenBody* body;       // owned; released when the generator finishes
    PyObject* name;      // __name__
    PyObject* qualname;  // __qualname__
    PyObject* code;      // gi_code, and the code of its traceback entries
    PyObject* globals;   // the module dict
    PyObject* frame;     // gi_frame, made on demand while not finished
    Closer* closer;      // the frame's local, while the frame holds it
    PyObject* weakrefs;
    State state;
};

Gen* as_gen(PyObject* o) { return reinterpret_cast<Gen*>(o); }

// The code object of a generator's traceback entries: named by the bare
// name, in the module's source, flagged as a generator's code.
PyObject* generator_code(Module& mod, const char* name, PyObject* qualname, int line) {
    Ref code = own(reinterpret_cast<PyObject*>(PyCode_NewEmpty(mod.source.c_str(), name, line)));
    Ref replace = getattr(code, ID(replace));
    Ref kw = new_dict();
    check(PyDict_SetItemString(kw, "co_qualname", qualname));
    check(PyDict_SetItemString(kw, "co_flags", integer(CO_OPTIMIZED | CO_NEWLOCALS | CO_GENERATOR)));
    check(PyDict_SetItemString(kw, "co_varnames", tuple(LIT(".0"))));
    check(PyDict_SetItemString(kw, "co_nlocals", integer(1)));
    Ref empty = tuple();
    return call_star(replace, empty, kw).release();
}

// Drops the body (its references) while keeping any exception in flight:
// what the body held may run code when it goes.
void release_body(Gen* g) {
    GenBody* b = g->body;
    g->body = nullptr;
    PyObject* frame = g->frame;
    g->frame = nullptr;
    if (g->closer) {
        g->closer->gen = nullptr;
        g->closer = nullptr;
    }
    if (!b && !frame) return;
    PyObject* exc = PyErr_GetRaisedException();
    delete b;
    Py_XDECREF(frame);
    if (exc) PyErr_SetRaisedException(exc);
}

// An exception leaving the body: its traceback entry, and StopIteration
// turned into RuntimeError as generators do.
void leave_with_exception(Gen* g, bool convert_stop) {
    add_traceback(g->code, g->globals);
    if (!convert_stop || !PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    PyObject* stop = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
    PyObject* error = PyErr_GetRaisedException();
    PyException_SetCause(error, Py_NewRef(stop));  // steals; also suppresses the context
    PyException_SetContext(error, stop);           // steals
    PyErr_SetRaisedException(error);
}

// Runs the body to its next yield (or, with `throwing`, raises the exception
// already set at the point where the body stopped).  Returns the value
// yielded; NULL with an exception set when the body failed, NULL without one
// when it returned.
PyObject* step(Gen* g, PyObject* sent, bool throwing) {
    bool was_created = g->state == created;
    PyThreadState* ts = PyThreadState_Get();
    if (!enter_call(ts)) {
        if (!throwing) return nullptr;  // RecursionError; the generator is left as it was
        PyErr_Clear();
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        return nullptr;
    }
    g->state = running;
    Py_INCREF(g);
    PyObject* result = nullptr;
    if (!throwing) {
        try {
            result = g->body->resume(sent).release();
        } catch (const Error&) {
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        }
    }
    if (result) {
        g->state = suspended;
    } else {
        // An exception thrown into a generator that never started is raised
        // before its body runs, so it is not converted.
        if (PyErr_Occurred()) leave_with_exception(g, !(throwing && was_created));
        g->state = finished;
        release_body(g);
    }
    leave_call(ts);
    Py_DECREF(g);
    return result;
}

// send(value) / next(): the value yielded, or NULL.  NULL without an
// exception means the generator is exhausted.
PyObject* resume(Gen* g, PyObject* sent) {
    switch (g->state) {
        case created:
            if (sent != Py_None) {
                PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
                return nullptr;
            }
            break;
        case running:
            PyErr_SetString(PyExc_ValueError, "generator already executing");
            return nullptr;
        case finished:
            return nullptr;
        case suspended:
            break;
    }
    return step(g, sent, false);
}

PyObject* gen_iternext(PyObject* self) { return resume(as_gen(self), Py_None); }

PyObject* gen_send(PyObject* self, PyObject* value) {
    PyObject* result = resume(as_gen(self), value);
    if (!result && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return result;
}

PyObject* gen_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    Gen* g = as_gen(self);
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0)
        return nullptr;
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;
    if (tb == Py_None) {
        tb = nullptr;
    } else if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    // What the exception is, as `raise` would make it.
    if (PyExceptionClass_Check(typ)) {
        PyObject *t = Py_NewRef(typ), *v = Py_XNewRef(val), *b = Py_XNewRef(tb);
        PyErr_NormalizeException(&t, &v, &b);
        PyErr_Restore(t, v, b);
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        if (tb && PyException_SetTraceback(typ, tb) < 0) return nullptr;
        PyErr_SetRaisedException(Py_NewRef(typ));
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    switch (g->state) {
        case running:
            PyErr_SetString(PyExc_ValueError, "generator already executing");
            return nullptr;
        case finished:
            return nullptr;  // raised as it is: no body to pass through
        case created:
        case suspended:
            break;
    }
    return step(g, nullptr, true);
}

PyObject* gen_close(PyObject* self, PyObject*) {
    Gen* g = as_gen(self);
    switch (g->state) {
        case running:
            PyErr_SetString(PyExc_ValueError, "generator already executing");
            return nullptr;
        case created:
            // Never started: nothing to unwind; what it holds goes with it.
            g->state = finished;
            break;
        case suspended: {
            // GeneratorExit raised at the yield leaves the body at once.
            g->state = finished;
            release_body(g);
            break;
        }
        case finished:
            break;
    }
    Py_RETURN_NONE;
}

void gen_finalize(PyObject* self) {
    Gen* g = as_gen(self);
    if (g->state == suspended || g->state == created) {
        g->state = finished;
        release_body(g);
    }
}

int gen_traverse(PyObject* self, visitproc visit, void* arg) {
    Gen* g = as_gen(self);
    Py_VISIT(g->name);
    Py_VISIT(g->qualname);
    Py_VISIT(g->code);
    Py_VISIT(g->globals);
    Py_VISIT(g->frame);
    if (g->body) return g->body->traverse(visit, arg);
    return 0;
}

int gen_clear(PyObject* self) {
    Gen* g = as_gen(self);
    if (g->state != running) {
        if (g->state != finished) g->state = finished;
        release_body(g);
    }
    Py_CLEAR(g->name);
    Py_CLEAR(g->qualname);
    Py_CLEAR(g->code);
    Py_CLEAR(g->globals);
    return 0;
}

void gen_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Gen* g = as_gen(self);
    if (g->weakrefs) PyObject_ClearWeakRefs(self);
    g->state = finished;
    release_body(g);
    Py_CLEAR(g->name);
    Py_CLEAR(g->qualname);
    Py_CLEAR(g->code);
    Py_CLEAR(g->globals);
    PyObject_GC_Del(self);
}

PyObject* gen_repr(PyObject* self) {
    return PyUnicode_FromFormat("<generator object %S at %p>", as_gen(self)->qualname, self);
}

void closer_dealloc(PyObject* self) {
    Closer* c = reinterpret_cast<Closer*>(self);
    if (Gen* g = c->gen) {
        g->closer = nullptr;
        if (g->state == created) g->state = finished;  // close(), which runs nothing yet
    }
    PyObject_Free(self);
}

PyObject* closer_repr(PyObject* self) {
    Gen* g = reinterpret_cast<Closer*>(self)->gen;
    if (!g) return PyUnicode_FromString("<generator state>");
    return PyUnicode_FromFormat("<state of generator object %S>", g->qualname);
}

PyTypeObject closer_type = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
    t.tp_name = "generator_state";
    t.tp_basicsize = sizeof(Closer);
    t.tp_dealloc = closer_dealloc;
    t.tp_repr = closer_repr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    return t;
}();

// ---- attributes ----------------------------------------------------------------

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_gen(self)->name); }
int set_name(PyObject* self, PyObject* v, void*) { return set_str_member(&as_gen(self)->name, v, "__name__"); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_gen(self)->qualname); }
int set_qualname(PyObject* self, PyObject* v, void*) {
    return set_str_member(&as_gen(self)->qualname, v, "__qualname__");
}
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_gen(self)->state == running); }
PyObject* get_suspended(PyObject* self, void*) { return PyBool_FromLong(as_gen(self)->state == suspended); }
PyObject* get_code(PyObject* self, void*) { return Py_NewRef(as_gen(self)->code); }
PyObject* get_yieldfrom(PyObject*, void*) { Py_RETURN_NONE; }
// A frame object while the generator can still run (None once it is
// finished), as inspect.getgeneratorstate() expects.
PyObject* get_frame(PyObject* self, void*) {
    Gen* g = as_gen(self);
    if (g->state == finished) Py_RETURN_NONE;
    if (!g->frame) {
        Ref frame = steal(reinterpret_cast<PyObject*>(
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(g->code), g->globals, nullptr)));
        if (!frame) return nullptr;
        if (!PyType_HasFeature(&closer_type, Py_TPFLAGS_READY) && PyType_Ready(&closer_type) < 0) return nullptr;
        Closer* c = PyObject_New(Closer, &closer_type);
        if (!c) return nullptr;
        c->gen = nullptr;
        Ref closer = steal(reinterpret_cast<PyObject*>(c));
        PyObject* locals = PyFrame_GetLocals(reinterpret_cast<PyFrameObject*>(frame.get()));
        if (!locals) return nullptr;
        int stored = PyObject_SetItem(locals, LIT(".0"), closer);
        Py_DECREF(locals);
        if (stored < 0) return nullptr;
        // (making the frame may have run code that finished the generator
        // or gave it a frame already)
        if (g->state == finished) Py_RETURN_NONE;
        if (!g->frame) {
            c->gen = g;
            g->closer = c;
            g->frame = frame.release();
        }
    }
    return Py_NewRef(g->frame);
}

// isinstance(g, types.GeneratorType) holds, as for the function type (see
// function.cpp); type(g) stays this type.
PyObject* get_class(PyObject*, void*) { return Py_NewRef(reinterpret_cast<PyObject*>(&PyGen_Type)); }
int set_class(PyObject*, PyObject*, void*) {
    PyErr_SetString(PyExc_TypeError, "__class__ assignment only supported for mutable types or ModuleType subclasses");
    return -1;
}

PyGetSetDef gen_getset[] = {
    {"__class__", get_class, set_class, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"gi_code", get_code, nullptr, nullptr, nullptr},
    {"gi_frame", get_frame, nullptr, nullptr, nullptr},
    {"gi_running", get_running, nullptr, nullptr, nullptr},
    {"gi_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"gi_yieldfrom", get_yieldfrom, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef gen_methods[] = {
    {"send", gen_send, METH_O,
     "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gen_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded value or raise\n"
     "StopIteration.\nthe (type, val, tb) signature is deprecated, \nand may be removed in a future version of "
     "Python."},
    {"close", gen_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, "See PEP 585"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject gen_type = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
    t.tp_name = "generator";
    t.tp_basicsize = sizeof(Gen);
    t.tp_dealloc = gen_dealloc;
    t.tp_repr = gen_repr;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE;
    t.tp_traverse = gen_traverse;
    t.tp_clear = gen_clear;
    t.tp_weaklistoffset = offsetof(Gen, weakrefs);
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = gen_iternext;
    t.tp_methods = gen_methods;
    t.tp_getset = gen_getset;
    t.tp_finalize = gen_finalize;
    return t;
}();

Ref new_gen(PyObject* name, PyObject* qualname, PyObject* code, PyObject* globals, std::unique_ptr<GenBody> body) {
    if (!PyType_HasFeature(&gen_type, Py_TPFLAGS_READY)) check(PyType_Ready(&gen_type));
    Gen* g = PyObject_GC_New(Gen, &gen_type);
    if (!g) raise();
    g->body = body.release();
    g->name = Py_NewRef(name);
    g->qualname = Py_NewRef(qualname);
    g->code = Py_NewRef(code);
    g->globals = Py_NewRef(globals);
    g->frame = nullptr;
    g->closer = nullptr;
    g->weakrefs = nullptr;
    g->state = created;
    PyObject_GC_Track(g);
    return steal(reinterpret_cast<PyObject*>(g));
}

}  // namespace

PyTypeObject* GenType = &gen_type;

Ref make_generator(Fn& f, std::unique_ptr<GenBody> body) {
    Def& d = *f.def;
    if (!d.gen_code) d.gen_code = generator_code(*f.mod, d.name, f.qualname, d.line);
    return new_gen(f.name, f.qualname, d.gen_code, f.globals, std::move(body));
}

Ref make_generator(GenDef& d, Module& mod, std::unique_ptr<GenBody> body) {
    if (!d.code) {
        Ref qualname = text(d.qualname);
        d.code = generator_code(mod, d.name, qualname, d.line);
    }
    auto* code = reinterpret_cast<PyCodeObject*>(d.code);
    return new_gen(code->co_name, code->co_qualname, d.code, mod.dict, std::move(body));
}

}  // namespace pm
