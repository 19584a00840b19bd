// The function object of the frame: a Python-visible function whose body is
// C++.  One `Def` describes a function statement (name, parameter list,
// docstring, body); `make_function` turns it into a callable object that
// binds arguments like a Python function, binds as a method, reports its
// signature and adds a traceback entry when an exception leaves it.
#pragma once

#include "ops.hpp"
#include "stack.hpp"

#include <cstdint>
#include <new>
#include <source_location>
#include <string>
#include <type_traits>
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
    Data* data = nullptr;  // interned names, code objects, monitoring scope
    void parse();
};

// ---- what monitoring tools see ------------------------------------------------------
//
// Every definition is a monitoring scope of its own: each run of its body
// reports to the sys.monitoring tools that asked for them the events the
// interpreter reports for a Python function (PY_START and PY_RETURN around
// a call, RAISE and PY_UNWIND when an exception leaves it; a generator's
// PY_START, PY_YIELD, PY_RESUME, PY_THROW at each step), each with the
// definition's __code__, so profilers list our functions by name, file and
// line.  Three tools are left out: the interpreter's legacy sys.setprofile
// and sys.settrace hooks and the debugger (sys.monitoring.DEBUGGER_ID, which
// pdb and breakpoint() use).  Each takes the frame of an event from the
// stack, where a native body has none, so they would see the caller's frame
// called and returning: they see our functions as they see builtins.
struct Watch {
    enum Event : int { start, resume, returned, yielded, thrown, raised, unwound, count };
    static const std::uint8_t events[count];  // the interpreter's ids of the above
    PyMonitoringState state[count] = {};
    std::uint64_t version = 0;  // the interpreter's monitoring version when `state` was read
    bool any = false;           // some tool wants one of the events
    void refresh() noexcept;    // after `state` was read again
};

// The thread state's eval_breaker word (the interpreter's monitoring
// version in its high bits, a few flags in the low ones) as last seen while
// no tool wanted any event of any scope: while a thread's word is that
// value, no tool does, since a change of any tool's events changes the
// version.  (Any other value, a flag set for a moment included, only sends
// the check the long way.)
inline std::uintptr_t quiet_breaker = ~std::uintptr_t(0);
bool watched_slow(Watch& w, PyThreadState* ts) noexcept;

// Whether some tool wants an event of `w` now.  While no tool is active
// this is one comparison; otherwise the states are read again through the
// monitoring API when its version changed.
inline bool watched(Watch& w, PyThreadState* ts) noexcept {
    if (__atomic_load_n(&ts->eval_breaker, __ATOMIC_RELAXED) == quiet_breaker) [[likely]]
        return false;
    return watched_slow(w, ts);
}

// A body entered (`e` is start, resume or thrown, the last with the
// exception thrown in set): false, with the exception a tool's callback
// raised, when one failed.
bool enter_event(Watch& w, Watch::Event e, PyObject* code) noexcept;
// A body left with `result` (a new reference) as its return value or, with
// `yielded`, the value it yields: `result`, or NULL with the exception a
// tool's callback raised (the reference dropped).
PyObject* leave_event(Watch& w, PyObject* code, PyObject* result, bool yielded) noexcept;
// The exception being raised leaves a body: RAISE, then PY_UNWIND.  A
// callback that fails replaces the exception with its own, as in Python.
void unwind_events(Watch& w, PyObject* code) noexcept;

// What a Def makes once, the first time a function is made from it.
struct Data {
    std::vector<PyObject*> names;  // interned parameter names
    PyObject* name = nullptr;
    PyObject* qualname = nullptr;  // as first made: a nested function gets the same every time
    PyObject* module = nullptr;
    std::string code_name;           // the full name of its traceback entries
    PyObject* entry_code = nullptr;  // theirs, named by code_name, made when first needed
    PyObject* code = nullptr;  // __code__, which tools see (bare name, qualified name), made when first needed
    Watch watch;               // its monitoring scope
};

// A code object that stands in for a native body: the names, line and
// parameters tools print and inspect reads, and a body that refuses to run,
// raising TypeError, for the function someone rebuilds from it.
Ref native_code(const Module& mod, const char* name, PyObject* qualname, int line, PyObject* varnames,
                Py_ssize_t argcount, Py_ssize_t kwonly, int flags);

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
    PyObject* code;        // __code__ (signature, what monitoring tools see): NULL until first needed
    PyObject* weakrefs;
    PyObject* annotations;  // __annotations__, made on first read
    PyObject* annotate;     // __annotate__ (None)
    PyObject* type_params;  // __type_params__ (())
    // What this function's last super() lookup found: all compared only or
    // borrowed, valid while `type` keeps `tag` (see super_lookup).
    struct LastSuper {
        const void* type;
        unsigned int tag;
        const void* cls;
        const void* name;
        PyObject* found;
    } last_super;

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
    // Whether a call of this function is to be reported to a tool now
    // (a generator function's calls are not: its generators' steps are).
    bool watched(PyThreadState* ts) noexcept {
        if (__atomic_load_n(&ts->eval_breaker, __ATOMIC_RELAXED) == quiet_breaker) [[likely]]
            return false;
        return watched_slow(ts);
    }
    bool watched_slow(PyThreadState* ts) noexcept;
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
Ref super_lookup(PyObject* super_type, PyObject* cls, PyObject* self, PyObject* name, bool* method,
                 Fn* caller = nullptr);

// Calls a slot wrapper (dict.__setitem__, ...) found by super() the way the
// wrapper itself would, without building its argument tuple: true with
// *result set (NULL on failure) when `attr` is one it knows.
bool call_slot_wrapper(PyObject* attr, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject** result);

// super(klass, self).name(args...): the new reference, or NULL with the
// exception set once the call itself failed (the lookup throws).
template <class... A>
inline PyObject* super_invoke(Fn& f, PyObject* klass, PyObject* self, PyObject* name, const A&... args) {
    bool method = false;
    Ref attr = super_lookup(f.builtin(ID(super)), klass, self, name, &method, &f);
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
// guard, with f's traceback entry (keeping `args`) when it fails, reported
// to the monitoring tools watching as a call of f.  For a fast path that
// does the work of one of the frame's own functions inline.  A body that
// returns a Ref has it returned, and reported as the call's return value
// (None for a body that returns nothing).
template <class Body>
inline auto as_call_of(Fn& f, PyObject* const* args, Py_ssize_t nargs, Body&& body) -> decltype(body(f));
void add_traceback(const char* code_name, const char* filename, int line, PyObject* globals);

// A call of f reported to tools: the start (false, with the exception set,
// when a callback failed), and its end with `result` (a new reference, or
// NULL with the exception set) as in leave_event; a return that fails adds
// f's traceback entry.
bool call_begins(Fn& f) noexcept;
PyObject* call_ends(Fn& f, PyObject* result) noexcept;
// as_call_of's road while a tool watches f: `run(body, f)` between the
// events, returning what the body returned; throws on failure.
Ref as_watched_call(Fn& f, PyThreadState* ts, PyObject* const* args, Py_ssize_t nargs, Ref (*run)(void*, Fn&),
                    void* body);

template <class Body>
inline auto as_call_of(Fn& f, PyObject* const* args, Py_ssize_t nargs, Body&& body) -> decltype(body(f)) {
    using R = decltype(body(f));
    static_assert(std::is_void_v<R> || std::is_same_v<R, Ref>, "a body returns nothing or a Ref");
    PyThreadState* ts = PyThreadState_Get();
    if (!enter_call(ts)) {
        add_entry(f);
        raise();
    }
    if (f.watched(ts)) [[unlikely]] {
        using B = std::remove_reference_t<Body>;
        Ref result = as_watched_call(
            f, ts, args, nargs,
            [](void* b, Fn& g) -> Ref {
                if constexpr (std::is_void_v<R>) {
                    (*static_cast<B*>(b))(g);
                    return Ref();
                } else {
                    return (*static_cast<B*>(b))(g);
                }
            },
            const_cast<void*>(static_cast<const void*>(&body)));
        if constexpr (std::is_void_v<R>)
            return;
        else
            return result;
    }
    try {
        if constexpr (std::is_void_v<R>) {
            body(f);
        } else {
            Ref result = body(f);
            leave_call(ts);
            return result;
        }
    } catch (const Error&) {
        leave_call(ts);
        add_entry(f, kept(args, nargs));
        throw;
    } catch (const std::bad_alloc&) {
        leave_call(ts);
        PyErr_NoMemory();
        add_entry(f, kept(args, nargs));
        raise();
    }
    leave_call(ts);
}

}  // namespace pm
