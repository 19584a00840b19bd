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

// gi_frame: a frame object of the generator's own, with what tools read of
// a generator's frame (its code, globals, builtins and line, no locals, no
// caller) and clear() as on a generator's frame: it closes a generator that
// has not started and refuses one that is suspended or running.
struct GenFrame {
    PyObject_HEAD
    Gen* gen;  // borrowed: a finishing generator lets go of its frame and the frame forgets it
    PyObject* code;
    PyObject* globals;
    PyObject* builtins;
    PyObject* trace;  // f_trace
    bool trace_lines, trace_opcodes;
};

struct Gen {
    PyObject_HEAD
    GenBody* body;       // owned; released when the generator finishes
    PyObject* name;      // __name__
    PyObject* qualname;  // __qualname__
    PyObject* code;      // gi_code: the code of its traceback entries and of its events
    PyObject* globals;   // the module dict
    const Module* mod;
    Watch* watch;        // the monitoring scope of its definition
    GenFrame* frame;     // gi_frame, made on demand while not finished
    PyObject* weakrefs;
    State state;
};

Gen* as_gen(PyObject* o) { return reinterpret_cast<Gen*>(o); }

// Drops the body (its references) while keeping any exception in flight:
// what the body held may run code when it goes.
void release_body(Gen* g) {
    GenBody* b = g->body;
    g->body = nullptr;
    GenFrame* frame = g->frame;
    g->frame = nullptr;
    if (frame) frame->gen = nullptr;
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
// when it returned.  The tools watching see the step as they see a Python
// generator's: PY_START, PY_RESUME or PY_THROW, then PY_YIELD, PY_RETURN, or
// RAISE and PY_UNWIND.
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
    Watch& w = *g->watch;
    bool seen = watched(w, ts);
    bool entered = !seen || enter_event(w, throwing ? Watch::thrown : was_created ? Watch::start : Watch::resume,
                                        g->code);
    PyObject* result = nullptr;
    if (!throwing && entered) {
        try {
            result = g->body->resume(sent).release();
        } catch (const Error&) {
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        }
    }
    if (result && seen) result = leave_event(w, g->code, result, true);  // (a failed callback fails the step)
    if (result) {
        g->state = suspended;
    } else {
        // An exception thrown into a generator that never started is raised
        // before its body runs, so it is not converted.
        if (PyErr_Occurred()) {
            leave_with_exception(g, !(throwing && was_created));
            if (seen) unwind_events(w, g->code);
        } else if (seen) {
            if (PyObject* none = leave_event(w, g->code, Py_NewRef(Py_None), false)) {
                Py_DECREF(none);
            } else {
                leave_with_exception(g, false);
                unwind_events(w, g->code);
            }
        }
        g->state = finished;
        release_body(g);
    }
    leave_call(ts);
    Py_DECREF(g);
    return result;
}

// Closing a suspended generator: GeneratorExit thrown in at its yield
// leaves the body at once, which tools see as PY_THROW, RAISE and
// PY_UNWIND.  Then the generator is finished.  False, with the exception set,
// when a tool's callback raised one in place of GeneratorExit.
bool close_suspended(Gen* g) {
    bool ok = true;
    Watch& w = *g->watch;
    if (watched(w, PyThreadState_Get())) {
        g->state = running;
        Py_INCREF(g);
        PyErr_SetNone(PyExc_GeneratorExit);
        (void)enter_event(w, Watch::thrown, g->code);
        leave_with_exception(g, false);
        unwind_events(w, g->code);
        ok = PyErr_ExceptionMatches(PyExc_GeneratorExit);
        if (ok) PyErr_Clear();
        Py_DECREF(g);
    }
    g->state = finished;
    release_body(g);
    return ok;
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
            release_body(g);
            break;
        case suspended:
            if (!close_suspended(g)) return nullptr;
            break;
        case finished:
            break;
    }
    Py_RETURN_NONE;
}

void gen_finalize(PyObject* self) {
    Gen* g = as_gen(self);
    if (g->state == suspended) {
        PyObject* exc = PyErr_GetRaisedException();
        if (!close_suspended(g)) PyErr_WriteUnraisable(self);
        PyErr_SetRaisedException(exc);
    } else if (g->state == created) {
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
    Py_VISIT(reinterpret_cast<PyObject*>(g->frame));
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
    // A generator dropped while suspended is closed first, as Python's is
    // (which tools watching see).
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // (brought back to life)
    PyObject_GC_UnTrack(self);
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

// ---- the frame ---------------------------------------------------------------------

GenFrame* as_frame(PyObject* o) { return reinterpret_cast<GenFrame*>(o); }

int frame_traverse(PyObject* self, visitproc visit, void* arg) {
    GenFrame* f = as_frame(self);
    Py_VISIT(f->code);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->trace);
    return 0;
}

int frame_clear(PyObject* self) {
    Py_CLEAR(as_frame(self)->trace);
    return 0;
}

void frame_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    GenFrame* f = as_frame(self);
    if (f->gen) f->gen->frame = nullptr;  // (a generator holds its frame: never, but stay safe)
    Py_CLEAR(f->code);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->trace);
    PyObject_GC_Del(self);
}

PyObject* frame_repr(PyObject* self) {
    auto* code = reinterpret_cast<PyCodeObject*>(as_frame(self)->code);
    return PyUnicode_FromFormat("<frame at %p, file %R, line %d, code %S>", self, code->co_filename,
                                code->co_firstlineno, code->co_name);
}

PyObject* frame_clear_method(PyObject* self, PyObject*) {
    GenFrame* f = as_frame(self);
    if (Gen* g = f->gen) {
        switch (g->state) {
            case running:
                PyErr_SetString(PyExc_RuntimeError, "cannot clear an executing frame");
                return nullptr;
            case suspended:
                PyErr_SetString(PyExc_RuntimeError, "cannot clear a suspended frame");
                return nullptr;
            case created:
                // close(), which runs nothing yet
                g->state = finished;
                release_body(g);
                break;
            case finished:
                break;
        }
    }
    Py_CLEAR(f->trace);
    Py_RETURN_NONE;
}

PyObject* frame_code(PyObject* self, void*) { return Py_NewRef(as_frame(self)->code); }
PyObject* frame_globals(PyObject* self, void*) { return Py_NewRef(as_frame(self)->globals); }
PyObject* frame_builtins(PyObject* self, void*) { return Py_NewRef(as_frame(self)->builtins); }
PyObject* frame_back(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* frame_locals(PyObject*, void*) { return PyDict_New(); }  // (a native body's locals are its own)
PyObject* frame_lineno(PyObject* self, void*) {
    return PyLong_FromLong(reinterpret_cast<PyCodeObject*>(as_frame(self)->code)->co_firstlineno);
}
PyObject* frame_lasti(PyObject*, void*) { return PyLong_FromLong(0); }
PyObject* frame_generator(PyObject* self, void*) {
    Gen* g = as_frame(self)->gen;
    return Py_NewRef(g ? reinterpret_cast<PyObject*>(g) : Py_None);
}
PyObject* frame_get_trace(PyObject* self, void*) {
    PyObject* t = as_frame(self)->trace;
    return Py_NewRef(t ? t : Py_None);
}
int frame_set_trace(PyObject* self, PyObject* v, void*) {
    Py_XSETREF(as_frame(self)->trace, v == Py_None ? nullptr : Py_XNewRef(v));
    return 0;
}
int set_flag(bool* flag, PyObject* v) {
    if (!v || !PyBool_Check(v)) {
        PyErr_SetString(PyExc_TypeError,
                        v ? "attribute value type must be bool" : "can't delete numeric/char attribute");
        return -1;
    }
    *flag = v == Py_True;
    return 0;
}
PyObject* frame_get_lines(PyObject* self, void*) { return PyBool_FromLong(as_frame(self)->trace_lines); }
int frame_set_lines(PyObject* self, PyObject* v, void*) { return set_flag(&as_frame(self)->trace_lines, v); }
PyObject* frame_get_opcodes(PyObject* self, void*) { return PyBool_FromLong(as_frame(self)->trace_opcodes); }
int frame_set_opcodes(PyObject* self, PyObject* v, void*) { return set_flag(&as_frame(self)->trace_opcodes, v); }
// isinstance(f, types.FrameType) holds, as for the function type (see
// function.cpp); type(f) stays this type.
PyObject* frame_class(PyObject*, void*) { return Py_NewRef(reinterpret_cast<PyObject*>(&PyFrame_Type)); }
int frame_set_class(PyObject*, PyObject*, void*) {
    PyErr_SetString(PyExc_TypeError, "__class__ assignment only supported for mutable types or ModuleType subclasses");
    return -1;
}

PyGetSetDef frame_getset[] = {
    {"__class__", frame_class, frame_set_class, nullptr, nullptr},
    {"f_code", frame_code, nullptr, nullptr, nullptr},
    {"f_globals", frame_globals, nullptr, nullptr, nullptr},
    {"f_builtins", frame_builtins, nullptr, nullptr, nullptr},
    {"f_back", frame_back, nullptr, nullptr, nullptr},
    {"f_locals", frame_locals, nullptr, nullptr, nullptr},
    {"f_lineno", frame_lineno, nullptr, nullptr, nullptr},
    {"f_lasti", frame_lasti, nullptr, nullptr, nullptr},
    {"f_generator", frame_generator, nullptr, nullptr, nullptr},
    {"f_trace", frame_get_trace, frame_set_trace, nullptr, nullptr},
    {"f_trace_lines", frame_get_lines, frame_set_lines, nullptr, nullptr},
    {"f_trace_opcodes", frame_get_opcodes, frame_set_opcodes, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef frame_methods[] = {
    {"clear", frame_clear_method, METH_NOARGS, "Clear all references held by the frame."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject frame_type = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
    t.tp_name = "frame";
    t.tp_basicsize = sizeof(GenFrame);
    t.tp_dealloc = frame_dealloc;
    t.tp_repr = frame_repr;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                 Py_TPFLAGS_DISALLOW_INSTANTIATION;
    t.tp_traverse = frame_traverse;
    t.tp_clear = frame_clear;
    t.tp_methods = frame_methods;
    t.tp_getset = frame_getset;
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
        if (!PyType_HasFeature(&frame_type, Py_TPFLAGS_READY) && PyType_Ready(&frame_type) < 0) return nullptr;
        GenFrame* f = PyObject_GC_New(GenFrame, &frame_type);
        if (!f) return nullptr;
        f->gen = g;
        f->code = Py_NewRef(g->code);
        f->globals = Py_NewRef(g->globals);
        f->builtins = Py_NewRef(g->mod->builtins);
        f->trace = nullptr;
        f->trace_lines = true;
        f->trace_opcodes = false;
        PyObject_GC_Track(f);
        g->frame = f;
    }
    return Py_NewRef(reinterpret_cast<PyObject*>(g->frame));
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

Ref new_gen(PyObject* name, PyObject* qualname, PyObject* code, PyObject* globals, const Module& mod, Watch& watch,
            std::unique_ptr<GenBody> body) {
    if (!PyType_HasFeature(&gen_type, Py_TPFLAGS_READY)) check(PyType_Ready(&gen_type));
    Gen* g = PyObject_GC_New(Gen, &gen_type);
    if (!g) raise();
    g->body = body.release();
    g->name = Py_NewRef(name);
    g->qualname = Py_NewRef(qualname);
    g->code = Py_NewRef(code);
    g->globals = Py_NewRef(globals);
    g->mod = &mod;
    g->watch = &watch;
    g->frame = nullptr;
    g->weakrefs = nullptr;
    g->state = created;
    PyObject_GC_Track(g);
    return steal(reinterpret_cast<PyObject*>(g));
}

}  // namespace

PyTypeObject* GenType = &gen_type;

Ref make_generator(Fn& f, std::unique_ptr<GenBody> body) {
    return new_gen(f.name, f.qualname, f.code_object(), f.globals, *f.mod, f.def->data->watch, std::move(body));
}

Ref make_generator(GenDef& d, Module& mod, std::unique_ptr<GenBody> body) {
    if (!d.code) {
        Ref qualname = text(d.qualname);
        d.code = native_code(mod, d.name, qualname, d.line, tuple(LIT(".0")), 1, 0,
                             CO_OPTIMIZED | CO_NEWLOCALS | CO_GENERATOR)
                     .release();
    }
    auto* code = reinterpret_cast<PyCodeObject*>(d.code);
    return new_gen(code->co_name, code->co_qualname, d.code, mod.dict, mod, d.watch, std::move(body));
}

}  // namespace pm
