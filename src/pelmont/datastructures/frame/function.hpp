// The function object of the frame: a Python-visible function whose body is
// C++.  One `Def` describes a function statement (name, parameter list,
// docstring, body); `make_function` turns it into a callable object that
// binds arguments like a Python function, binds as a method, reports its
// signature and adds a traceback entry when an exception leaves it.
#pragma once

#include "ops.hpp"
#include "stack.hpp"

#include <cstdint>
#include <source_location>
#include <string>
#include <vector>

namespace pm {

struct Module;
struct Fn;
struct Data;

// Body of a function: receives the bound parameters in parameter order
// (positional, keyword-only, then the *args tuple and **kwargs dict, as in
// co_varnames), all borrowed.
using Impl = PyObject* (*)(Fn&, PyObject* const*);

enum DefFlags : unsigned {
    uses_super = 1,   // calls super() without arguments: gets the class cell
    generator = 2,    // a generator function (reported in co_flags)
};

// The parsed parameter list of a function.
struct Sig {
    std::vector<std::string> names;  // co_varnames order
    Py_ssize_t argcount = 0;         // positional-or-keyword parameters
    Py_ssize_t kwonly = 0;           // keyword-only parameters
    bool varargs = false, varkw = false;
    bool simple = true;  // positional-or-keyword parameters only
    std::vector<const char*> pos_defaults;  // default expressions of trailing positionals
    std::vector<std::pair<std::string, const char*>> kw_defaults;
    Py_ssize_t nslots() const { return argcount + kwonly + varargs + varkw; }
};

// A function statement.  Lives in static storage; its interned names and
// code object are made once and shared by every object made from it.
struct Def {
    Def(const char* name_, const char* params_, Impl impl_) : name(name_), params(params_), impl(impl_) {}

    const char* name;
    const char* params;  // "self, key, default=None, *args, flag=False, **kwargs"
    Impl impl;
    const char* doc = nullptr;
    unsigned flags = 0;
    int line = 0;

    // made on first use
    Sig sig;
    bool parsed = false;
    Data* data = nullptr;  // interned names and code object
    PyObject* gen_code = nullptr;  // a generator function's: its generators' code (generator.cpp)
    void parse();
};

// What a Def makes once, the first time a function is made from it.
struct Data {
    std::vector<PyObject*> names;  // interned parameter names
    PyObject* name = nullptr;
    PyObject* qualname = nullptr;  // as first made: a nested function gets the same every time
    PyObject* module = nullptr;
    std::string code_name;     // the full name of its traceback entries
    PyObject* code = nullptr;  // made when first needed (see Fn::code_object)
};

template <class T>
struct impl_arity;
template <class... P>
struct impl_arity<Ref (*)(Fn&, P...)> {
    static constexpr std::size_t value = sizeof...(P);
};

template <auto F, std::size_t... I>
inline PyObject* call_impl(Fn& f, PyObject* const* a, std::index_sequence<I...>) {
    return F(f, a[I]...).release();
}
template <auto F>
inline PyObject* adapt(Fn& f, PyObject* const* a) {
    return call_impl<F>(f, a, std::make_index_sequence<impl_arity<decltype(F)>::value>{});
}

// def<body>("name", "params", doc, flags): a function statement whose body is
// the C++ function `body(Fn&, PyObject* param...)` returning Ref.
template <auto F>
inline Def def(const char* name, const char* params, const char* doc = nullptr, unsigned flags = 0,
               std::source_location loc = std::source_location::current()) {
    Def d{name, params, &adapt<F>};
    d.doc = doc;
    d.flags = flags;
    d.line = static_cast<int>(loc.line());
    return d;
}

// The function object.
struct Fn {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Def* def;
    Module* mod;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;      // __module__
    PyObject* doc;
    PyObject* defaults;    // tuple or NULL
    PyObject* kwdefaults;  // dict or NULL
    PyObject* dict;        // __dict__, made on demand
    PyObject* globals;     // the module dict
    PyObject* cls;         // class cell for super(), set when the class is built
    PyObject* closure;     // captured values of a nested function, or NULL
    PyObject* code;        // __code__ (signature, traceback entries): NULL until first needed
    PyObject* weakrefs;
    PyObject* annotations;  // __annotations__, made on first read
    PyObject* annotate;     // __annotate__ (None)
    PyObject* type_params;  // __type_params__ (())

    // Module-level name at call time: module dict, then builtins (rule of
    // call-time lookup); NameError when neither has it.
    Ref global(PyObject* name);
    // The builtin `name` as the module took it when it was loaded.
    PyObject* builtin(PyObject* name);
    // super().name / super().name(args...) for the method's own class;
    // super_call_of(C, ...) is super(C, self).name(args...).
    Ref super_attr(PyObject* self, PyObject* name);
    template <class... A>
    Ref super_call(PyObject* self, PyObject* name, const A&... args) {
        return super_call_of(cls, self, name, args...);
    }
    template <class... A>
    Ref super_call_of(PyObject* klass, PyObject* self, PyObject* name, const A&... args);
    // super().name(args...) in tail position: see `tail`.
    template <class... A>
    Ref super_tail(PyObject* self, PyObject* name, const A&... args);
    // super().name(*args, **kwargs)
    Ref super_call_star(PyObject* self, PyObject* name, PyObject* args, PyObject* kwargs);
    // super(C, self).name(*args, **kwargs)
    Ref super_call_star_of(PyObject* klass, PyObject* self, PyObject* name, PyObject* args, PyObject* kwargs);
    // __code__, made now if it was not yet (raises on failure).
    PyObject* code_object();
    // The i-th captured value of a nested function.
    PyObject* cell(Py_ssize_t i) const { return PyTuple_GET_ITEM(closure, i); }
};

extern PyTypeObject* FnType;
inline bool is_fn(PyObject* o) { return Py_TYPE(o) == FnType; }

// A module-level name read at one place of a body, answered from that
// place's last read while the watched dicts are unchanged (see Fn::global,
// which decides what may be remembered).  GLOBAL(f, Mapping) reads the name
// `Mapping` as f.global(ID(Mapping)) does.
struct GlobalSite {
    const char* text;
    PyObject* name = nullptr;   // interned, made on first use
    PyObject* value = nullptr;  // strong
    std::uint64_t version = 0;
    const Module* mod = nullptr;
    Ref get(Fn& f);
};
#define GLOBAL(f, name)                                      \
    ([&]() -> ::pm::Ref {                                    \
        static ::pm::GlobalSite pm_site_{#name};             \
        return pm_site_.get(f);                              \
    }())

// Make a function object for `d` in module `mod`, with the given qualified
// name and, for a nested function, its captured values.
Ref make_function(Def& d, Module& mod, const char* qualname, PyObject* closure = nullptr,
                  const char* code_name = nullptr);

// super(cls, self).name, as the builtin super gives it.  With `method` set,
// a plain method is returned unbound and *method is set to true, so the
// caller can pass self itself (no bound method is made).  What the walk of
// type(self)'s MRO finds is remembered with the type's facts (guard.hpp).
Ref super_lookup(PyObject* super_type, PyObject* cls, PyObject* self, PyObject* name, bool* method);

// Calls a slot wrapper (dict.__setitem__, ...) found by super() the way the
// wrapper itself would, without building its argument tuple: true with
// *result set (NULL on failure) when `attr` is one it knows.
bool call_slot_wrapper(PyObject* attr, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject** result);

// super(klass, self).name(args...): the new reference, or NULL with the
// exception set once the call itself failed (the lookup throws).
template <class... A>
inline PyObject* super_invoke(Fn& f, PyObject* klass, PyObject* self, PyObject* name, const A&... args) {
    bool method = false;
    Ref attr = super_lookup(f.builtin(ID(super)), klass, self, name, &method);
    PyObject* argv[sizeof...(A) + 1] = {self, obj(args)...};
    if (!method) return PyObject_Vectorcall(attr, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    PyObject* result;
    if (call_slot_wrapper(attr, self, argv + 1, sizeof...(A), &result)) return result;
    return PyObject_Vectorcall(attr, argv, sizeof...(A) + 1, nullptr);
}

template <class... A>
inline Ref Fn::super_tail(PyObject* self, PyObject* name, const A&... args) {
    return tail(super_invoke(*this, cls, self, name, args...));
}

template <class... A>
inline Ref Fn::super_call_of(PyObject* klass, PyObject* self, PyObject* name, const A&... args) {
    return own(super_invoke(*this, klass, self, name, args...));
}

// Setter of a str-only attribute such as __name__ or __qualname__: stores
// `value` in *slot, or refuses anything but a str (deletion included) with
// the interpreter's message.
int set_str_member(PyObject** slot, PyObject* value, const char* name) noexcept;

// Adds one traceback entry (code name, source line, module dict as globals)
// to the exception being raised.  The entry's frame holds `keep` (the
// arguments of the call that failed, see `kept`) for as long as the
// traceback lives, as a Python function's frame holds its arguments: what
// they keep alive stays alive as long as it would in Python.
void add_traceback(PyObject* code, PyObject* globals, PyObject* keep = nullptr);
// add_traceback with f's code object (made if need be) and globals.
void add_entry(Fn& f, PyObject* keep = nullptr);
// The arguments of a call as a tuple for add_traceback (NULL slots as
// None); empty, with the exception being raised untouched, when that fails.
Ref kept(PyObject* const* args, Py_ssize_t n) noexcept;

// f(*args) for a function object of the frame, called directly: what its
// vectorcall does (binding, recursion guard, traceback entry).
PyObject* call_fn(Fn& f, PyObject* const* args, size_t nargsf, PyObject* kwnames = nullptr) noexcept;
// invoke(f, a, b) is f(a, b), throwing on failure.
template <class... A>
inline Ref invoke(Fn& f, const A&... args) {
    PyObject* argv[] = {obj(args)...};
    return own(call_fn(f, argv, sizeof...(A), nullptr));
}

// Runs `body(f)` as a call of `f` runs its own body: behind the recursion
// guard, with f's traceback entry (keeping `args`) when it fails.  For a
// fast path that does the work of one of the frame's own functions inline.
template <class Body>
inline void as_call_of(Fn& f, PyObject* const* args, Py_ssize_t nargs, Body&& body);
void add_traceback(const char* code_name, const char* filename, int line, PyObject* globals);

template <class Body>
inline void as_call_of(Fn& f, PyObject* const* args, Py_ssize_t nargs, Body&& body) {
    PyThreadState* ts = PyThreadState_Get();
    if (!enter_call(ts)) {
        add_entry(f);
        raise();
    }
    try {
        body(f);
    } catch (const Error&) {
        leave_call(ts);
        add_entry(f, kept(args, nargs));
        throw;
    }
    leave_call(ts);
}

}  // namespace pm
