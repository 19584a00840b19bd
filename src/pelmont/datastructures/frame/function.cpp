// The function object type: argument binding, descriptor binding,
// attributes, signature (through a code object) and traceback entries.
#include "function.hpp"
#include "guard.hpp"
#include "module.hpp"
#include "stack.hpp"

#include <frameobject.h>
#include <opcode.h>
#include <pthread.h>

#include <cstddef>
#include <cstring>

namespace pm {

// ---- parameter lists -------------------------------------------------------

static std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

static const char* default_expr(const std::string& text) {
    // The defaults the system's functions use are these constants.
    for (const char* c : {"None", "True", "False", "()"})
        if (text == c) return c;
    PyErr_Format(PyExc_SystemError, "unsupported default value '%s'", text.c_str());
    raise();
}

static PyObject* default_value(const char* expr) {
    if (!std::strcmp(expr, "True")) return Py_True;
    if (!std::strcmp(expr, "False")) return Py_False;
    if (!std::strcmp(expr, "()")) {
        static PyObject* empty = PyTuple_New(0);  // the interpreter's empty tuple
        if (!empty) raise();
        return empty;
    }
    return Py_None;
}

void Def::parse() {
    if (parsed) return;
    Sig s;
    std::vector<std::string> pos, kw;
    std::string star, starstar;
    bool kwonly = false;
    std::string all = params, item;
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t comma = all.find(',', start);
        if (comma == std::string::npos) comma = all.size();
        item = trim(all.substr(start, comma - start));
        start = comma + 1;
        if (item.empty()) continue;
        if (item.rfind("**", 0) == 0) {
            starstar = item.substr(2);
            continue;
        }
        if (item[0] == '*') {
            star = item.substr(1);
            kwonly = true;
            continue;
        }
        std::string nm = item;
        const char* dflt = nullptr;
        if (std::size_t eq = item.find('='); eq != std::string::npos) {
            nm = trim(item.substr(0, eq));
            dflt = default_expr(trim(item.substr(eq + 1)));
        }
        if (kwonly) {
            kw.push_back(nm);
            if (dflt) s.kw_defaults.emplace_back(nm, dflt);
        } else {
            pos.push_back(nm);
            if (dflt) s.pos_defaults.push_back(dflt);
        }
    }
    s.argcount = static_cast<Py_ssize_t>(pos.size());
    s.kwonly = static_cast<Py_ssize_t>(kw.size());
    s.varargs = !star.empty();
    s.varkw = !starstar.empty();
    s.simple = !s.varargs && !s.varkw && s.kwonly == 0;
    s.names = pos;
    s.names.insert(s.names.end(), kw.begin(), kw.end());
    if (s.varargs) s.names.push_back(star);
    if (s.varkw) s.names.push_back(starstar);
    sig = std::move(s);
    parsed = true;
}

// ---- per-definition data made once ----------------------------------------

using DefData = Data;

// Interned names, keyed by definition.  A Def is static, so its entry
// lives as long as the process.
static DefData& data_of(Def& d, Module& mod, const char* qualname, const char* code_name) {
    if (d.data) return *d.data;
    d.parse();
    auto* dd = new DefData;
    for (auto& n : d.sig.names) {
        PyObject* o = PyUnicode_InternFromString(n.c_str());
        if (!o) raise();
        dd->names.push_back(o);
    }
    dd->name = PyUnicode_InternFromString(d.name);
    dd->qualname = PyUnicode_InternFromString(qualname);
    dd->module = PyUnicode_InternFromString(mod.full_name.c_str());
    if (!dd->name || !dd->qualname || !dd->module) raise();
    dd->code_name = mod.full_name + "." + (code_name ? code_name : qualname);
    d.data = dd;
    return *dd;
}

// ---- code objects ----------------------------------------------------------------

// The bytecode of a native body's code object, in this interpreter's
// instruction set (the module refuses to load into another version):
//     raise TypeError(message)
// preceded, in a generator's code, by the making of its generator.  Only a
// function someone rebuilds from the code object ever runs it.
static Ref refusing_body(bool gen) {
    constexpr int call_caches = 3;  // CALL's inline cache entries
    std::string units;
    auto add = [&](int op, int arg) {
        units += static_cast<char>(op);
        units += static_cast<char>(arg);
    };
    if (gen) {
        add(RETURN_GENERATOR, 0);
        add(POP_TOP, 0);
    }
    add(RESUME, 0);
    add(LOAD_CONST, 0);  // TypeError
    add(PUSH_NULL, 0);
    add(LOAD_CONST, 1);  // the message
    add(CALL, 1);
    for (int i = 0; i < call_caches; ++i) add(CACHE, 0);
    add(RAISE_VARARGS, 1);
    return own(PyBytes_FromStringAndSize(units.data(), static_cast<Py_ssize_t>(units.size())));
}

// Its line table: every instruction on the definition's line (entries of
// at most 8 instructions, each "no columns, same line").
static Ref one_line_table(Py_ssize_t ninstructions) {
    std::string table;
    for (Py_ssize_t left = ninstructions; left > 0; left -= 8) {
        Py_ssize_t n = left < 8 ? left : 8;
        table += static_cast<char>(0x80 | (13 << 3) | (n - 1));
        table += '\0';  // line delta 0
    }
    return own(PyBytes_FromStringAndSize(table.data(), static_cast<Py_ssize_t>(table.size())));
}

Ref native_code(const Module& mod, const char* name, PyObject* qualname, int line, PyObject* varnames,
                Py_ssize_t argcount, Py_ssize_t kwonly, int flags) {
    Ref code = own(reinterpret_cast<PyObject*>(PyCode_NewEmpty(mod.source.c_str(), name, line)));
    Ref replace = getattr(code, ID(replace));
    Ref body = refusing_body(flags & CO_GENERATOR);
    Ref message = own(PyUnicode_FromFormat(
        "the body of %U() is native code; a function made from its code object cannot run it", qualname));
    Ref consts = tuple(PyExc_TypeError, message);
    Ref kw = new_dict();
    check(PyDict_SetItemString(kw, "co_varnames", varnames));
    check(PyDict_SetItemString(kw, "co_nlocals", integer(PyTuple_GET_SIZE(varnames))));
    check(PyDict_SetItemString(kw, "co_argcount", integer(argcount)));
    check(PyDict_SetItemString(kw, "co_kwonlyargcount", integer(kwonly)));
    check(PyDict_SetItemString(kw, "co_flags", integer(flags)));
    check(PyDict_SetItemString(kw, "co_qualname", qualname));
    check(PyDict_SetItemString(kw, "co_code", body));
    check(PyDict_SetItemString(kw, "co_consts", consts));
    check(PyDict_SetItemString(kw, "co_stacksize", integer(3)));
    check(PyDict_SetItemString(kw, "co_linetable", one_line_table(PyBytes_GET_SIZE(body.get()) / 2)));
    check(PyDict_SetItemString(kw, "co_exceptiontable", own(PyBytes_FromStringAndSize(nullptr, 0))));
    Ref empty = tuple();
    return call_star(replace, empty, kw);
}

// A definition's code objects, each made the first time it is needed (most
// functions never fail, are never inspected and never watched, and a module
// loads faster without them) and kept for the process, as the definition
// is: `code`, its functions' __code__ (named as Python names them), and
// `entry_code`, that of their traceback entries (named by the full dotted
// name).  A generator function's generators have its __code__ as theirs.
static PyObject* code_of(Def& d, Module& mod, bool entry) {
    Data& dd = *d.data;
    PyObject*& slot = entry ? dd.entry_code : dd.code;
    if (slot) return slot;
    Ref varnames = own(PyTuple_New(static_cast<Py_ssize_t>(dd.names.size())));
    for (std::size_t i = 0; i < dd.names.size(); ++i) PyTuple_SET_ITEM(varnames.get(), i, Py_NewRef(dd.names[i]));
    int flags = CO_OPTIMIZED | CO_NEWLOCALS | (d.sig.varargs ? CO_VARARGS : 0) |
                (d.sig.varkw ? CO_VARKEYWORDS : 0) | ((d.flags & generator) ? CO_GENERATOR : 0);
    Ref made = native_code(mod, entry ? dd.code_name.c_str() : d.name, dd.qualname, d.line, varnames,
                           d.sig.argcount, d.sig.kwonly, flags);
    if (!slot) slot = made.release();  // (making it ran no code, but stay safe)
    return slot;
}

PyObject* Fn::code_object() {
    if (!code) code = Py_NewRef(code_of(*def, *mod, false));
    return code;
}

void add_entry(Fn& f, PyObject* keep) {
    if (!PyErr_Occurred()) return;
    // Making the code object must not lose the exception being raised.
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* code = nullptr;
    try {
        code = code_of(*f.def, *f.mod, true);
    } catch (const Error&) {
        PyErr_Clear();
    } catch (const std::bad_alloc&) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exc);
    if (code) add_traceback(code, f.globals, keep);
}

// ---- monitoring -------------------------------------------------------------------

const std::uint8_t Watch::events[Watch::count] = {
    PY_MONITORING_EVENT_PY_START, PY_MONITORING_EVENT_PY_RESUME, PY_MONITORING_EVENT_PY_RETURN,
    PY_MONITORING_EVENT_PY_YIELD, PY_MONITORING_EVENT_PY_THROW,  PY_MONITORING_EVENT_RAISE,
    PY_MONITORING_EVENT_PY_UNWIND,
};

// The tools left out (see Watch): the debugger's id, and the ids the
// interpreter gives its legacy profile and trace hooks.
constexpr std::uint8_t unwatched_tools = (1u << 0) | (1u << 6) | (1u << 7);

void Watch::refresh() noexcept {
    bool some = false;
    for (PyMonitoringState& s : state) {
        s.active &= static_cast<std::uint8_t>(~unwatched_tools);
        some = some || s.active;
    }
    any = some;
}

// The events of every scope, read as any scope reads them but never
// fired, so that no tool's DISABLE for one code object shows here.
static Watch all_scopes;

static void read_states(Watch& w) noexcept {
    std::uint64_t seen = w.version;
    PyMonitoring_EnterScope(w.state, &w.version, Watch::events, Watch::count);
    if (w.version != seen) w.refresh();
}

bool watched_slow(Watch& w, PyThreadState* ts) noexcept {
    std::uintptr_t breaker = __atomic_load_n(&ts->eval_breaker, __ATOMIC_RELAXED);
    read_states(all_scopes);
    if (!all_scopes.any) {
        quiet_breaker = breaker;
        return false;
    }
    read_states(w);
    return w.any;
}

bool Fn::watched_slow(PyThreadState* ts) noexcept {
    return pm::watched_slow(def->data->watch, ts) && !(def->flags & generator);
}

bool enter_event(Watch& w, Watch::Event e, PyObject* code) noexcept {
    PyMonitoringState* s = &w.state[e];
    switch (e) {
        case Watch::start:
            return PyMonitoring_FirePyStartEvent(s, code, 0) == 0;
        case Watch::resume:
            return PyMonitoring_FirePyResumeEvent(s, code, 0) == 0;
        case Watch::thrown:
            return PyMonitoring_FirePyThrowEvent(s, code, 0) == 0;
        default:
            return true;
    }
}

PyObject* leave_event(Watch& w, PyObject* code, PyObject* result, bool yielded) noexcept {
    int status = yielded ? PyMonitoring_FirePyYieldEvent(&w.state[Watch::yielded], code, 0, result)
                         : PyMonitoring_FirePyReturnEvent(&w.state[Watch::returned], code, 0, result);
    if (status == 0) return result;
    Py_DECREF(result);
    return nullptr;
}

void unwind_events(Watch& w, PyObject* code) noexcept {
    // (each callback that fails leaves its own exception in place of the
    // one raised, and the next event reports that one)
    (void)PyMonitoring_FireRaiseEvent(&w.state[Watch::raised], code, 0);
    (void)PyMonitoring_FirePyUnwindEvent(&w.state[Watch::unwound], code, 0);
}

// f's __code__ for an event, keeping any exception being raised; NULL
// (with that exception untouched) when it cannot be made.
static PyObject* event_code(Fn& f) noexcept {
    if (f.code) return f.code;
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* code = nullptr;
    try {
        code = f.code_object();
    } catch (const Error&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    if (exc) PyErr_SetRaisedException(exc);  // (a failure to make it is lost: the exception goes on)
    return code;
}

bool call_begins(Fn& f) noexcept {
    PyObject* code = event_code(f);
    return code && enter_event(f.def->data->watch, Watch::start, code);
}

PyObject* call_ends(Fn& f, PyObject* result) noexcept {
    PyObject* code = event_code(f);
    if (!code) {
        Py_XDECREF(result);
        return nullptr;
    }
    Watch& w = f.def->data->watch;
    if (result) {
        result = leave_event(w, code, result, false);
        if (result) return result;
        add_entry(f);  // the return failed in the function, as it does in Python
    }
    unwind_events(w, code);
    return nullptr;
}

Ref as_watched_call(Fn& f, PyThreadState* ts, PyObject* const* args, Py_ssize_t nargs, Ref (*run)(void*, Fn&),
                    void* body) {
    Ref value;
    bool ok = false;
    if (call_begins(f)) {
        try {
            value = run(body, f);
            ok = true;
        } catch (const Error&) {
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        }
    }
    leave_call(ts);
    if (!ok) add_entry(f, kept(args, nargs));
    // (an empty Ref, or no value at all, is reported as None)
    Ref ended = steal(call_ends(f, ok ? Py_NewRef(value ? value.get() : Py_None) : nullptr));
    if (!ended) raise();
    return value;
}

// ---- argument binding ---------------------------------------------------------

namespace {

// Bound parameters of one call, in co_varnames order.  Positional-only calls
// bind without allocating: the slots live on the stack.  The slots borrow:
// arguments from the caller, who keeps them alive for the call, and defaults
// from the tuple and values held here, since the body may replace the
// function's __defaults__ or __kwdefaults__ (or change that dict) while it
// runs, as a Python function's frame keeps its own references.
struct Binding {
    static constexpr std::size_t inline_slots = 12;
    PyObject* small[inline_slots];
    std::vector<PyObject*> big;
    PyObject** slots;
    Ref varargs, varkw;
    Ref defaults;                 // the __defaults__ tuple the binding read
    std::vector<Ref> kwdefaults;  // the keyword-only defaults it took

    explicit Binding(std::size_t n) {
        if (n <= inline_slots) {
            slots = small;
        } else {
            big.resize(n);
            slots = big.data();
        }
        for (std::size_t i = 0; i < n; ++i) slots[i] = nullptr;
    }
};

[[noreturn]] void arg_count_error(Fn* f, const Sig& s, Py_ssize_t ndefaults, Py_ssize_t given, bool too_few) {
    bool exact = !s.varargs && ndefaults == 0;
    Py_ssize_t required = s.argcount - ndefaults;
    const char* how = exact ? "exactly" : too_few ? "at least" : "at most";
    Py_ssize_t n = (exact || too_few) ? required : s.argcount;
    raise(PyExc_TypeError, "%.200U() takes %.8s %zd positional argument%.1s (%zd given)", f->name, how, n,
          n == 1 ? "" : "s", given);
}

// The index of the parameter named `key` among the positional and
// keyword-only parameters, or -1.
Py_ssize_t find_param(const std::vector<PyObject*>& names, Py_ssize_t n, PyObject* key) {
    for (Py_ssize_t i = 0; i < n; ++i)
        if (names[i] == key) return i;
    // Parameter names are interned: an interned keyword that is none of them
    // by identity matches none of them.
    if (PyUnicode_CheckExact(key) && PyUnicode_CHECK_INTERNED(key)) return -1;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_Compare(names[i], key) == 0) return i;
    if (PyErr_Occurred()) raise();
    return -1;
}

// (inlined into each copy of the roads of a call, as it was into the one)
[[gnu::always_inline]] inline void bind(Fn* f, const DefData& dd, Binding& b, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
    const Sig& s = f->def->sig;
    b.defaults = borrow(f->defaults);
    PyObject* defaults = b.defaults.get();
    Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    if (ndefaults > s.argcount) ndefaults = s.argcount;

    // 1. positional arguments, surplus into *args
    if (nargs > s.argcount && !s.varargs) arg_count_error(f, s, ndefaults, nargs, false);
    Py_ssize_t npos = nargs < s.argcount ? nargs : s.argcount;
    for (Py_ssize_t i = 0; i < npos; ++i) b.slots[i] = args[i];
    Py_ssize_t nslots = s.argcount + s.kwonly;
    if (s.varargs) {
        b.varargs = own(PyTuple_New(nargs - npos));
        for (Py_ssize_t i = npos; i < nargs; ++i) PyTuple_SET_ITEM(b.varargs.get(), i - npos, Py_NewRef(args[i]));
        b.slots[nslots] = b.varargs;
    }
    if (s.varkw) {
        b.varkw = new_dict();
        b.slots[nslots + s.varargs] = b.varkw;
    }

    // 2. keyword arguments
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        PyObject* value = args[nargs + j];
        if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "keywords must be strings");
        Py_ssize_t i = find_param(dd.names, nslots, key);
        if (i >= 0) {
            if (i < npos) raise(PyExc_TypeError, "%U() got multiple values for keyword argument '%U'", f->name, key);
            b.slots[i] = value;
        } else if (s.varkw) {
            check(PyDict_SetItem(b.varkw, key, value));
        } else {
            raise(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", f->name, key);
        }
    }

    // 3. defaults, then the parameters still empty refuse the call
    Py_ssize_t first_default = s.argcount - ndefaults;
    for (Py_ssize_t i = npos; i < s.argcount; ++i) {
        if (b.slots[i]) continue;
        if (i >= first_default) {
            // (defaults line up with the last parameters, as in a Python
            // function, even when there are more of them than parameters)
            b.slots[i] = PyTuple_GET_ITEM(defaults, i - first_default + (PyTuple_GET_SIZE(defaults) - ndefaults));
        } else {
            arg_count_error(f, s, ndefaults, nkw ? i : nargs, true);
        }
    }
    for (Py_ssize_t i = s.argcount; i < nslots; ++i) {
        if (b.slots[i]) continue;
        PyObject* v = nullptr;
        // (the lookup may run the __eq__ of a key of that dict, which may
        // replace or change it: the dict and the value are held)
        if (Ref kwdefaults = borrow(f->kwdefaults)) {
            if (PyDict_GetItemRef(kwdefaults, dd.names[i], &v) < 0) raise();
        }
        if (!v) raise(PyExc_TypeError, "%U() needs keyword-only argument %U", f->name, dd.names[i]);
        b.kwdefaults.push_back(steal(v));
        b.slots[i] = v;
    }
}

}  // namespace

static DefData& data_of(Fn* f) { return *f->def->data; }

std::uintptr_t stack_limit_slow() noexcept {
    // Keep an eighth of the stack (at least 256 KiB) for the interpreter and
    // the C library below the deepest frame function.
    pthread_attr_t attr;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &low, &size);
        pthread_attr_destroy(&attr);
    }
    if (!low || !size) return 1;  // unknown: never refuse
    std::size_t margin = size / 8 > (256u << 10) ? size / 8 : (256u << 10);
    if (margin > size / 2) margin = size / 2;
    return reinterpret_cast<std::uintptr_t>(low) + margin;
}

// Runs f's body on its bound parameters (`slots`, n of them), the call
// having entered the recursion guard: leaves the guard, adds f's traceback
// entry (keeping the parameters) when the body fails, and with `Seen`
// reports the call to the tools watching.
template <bool Seen>
[[gnu::always_inline]] static inline PyObject* run_body(Fn* f, PyThreadState* ts, PyObject* const* slots,
                                                        Py_ssize_t n) noexcept {
    PyObject* result = nullptr;
    if (!Seen || call_begins(*f)) {
        try {
            result = f->def->impl(*f, slots);
        } catch (const Error&) {
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        }
    }
    leave_call(ts);
    if (!result) add_entry(*f, kept(slots, n));
    if constexpr (Seen) result = call_ends(*f, result);
    return result;
}

// The roads of a call that entered the recursion guard, from its arguments
// to its result (a copy of them reports the call to the tools watching).
template <bool Seen>
[[gnu::always_inline]] static inline PyObject* bind_and_run(Fn* f, PyThreadState* ts, PyObject* const* args,
                                                            size_t nargsf, PyObject* kwnames) noexcept {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Sig& s = f->def->sig;
    if (!kwnames && nargs == s.argcount && s.simple) return run_body<Seen>(f, ts, args, nargs);
    // Positional arguments only, the rest taken from __defaults__ (held for
    // the call, as the binding holds it): no binding of keywords needed.
    constexpr Py_ssize_t few = 8;
    if (!kwnames && s.simple && nargs < s.argcount && s.argcount <= few && f->defaults &&
        nargs >= s.argcount - PyTuple_GET_SIZE(f->defaults)) {
        Ref defaults = borrow(f->defaults);
        Py_ssize_t ndefaults = PyTuple_GET_SIZE(defaults.get()), first_default = s.argcount - ndefaults;
        PyObject* slots[few];
        for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
        for (Py_ssize_t i = nargs; i < s.argcount; ++i) slots[i] = PyTuple_GET_ITEM(defaults.get(), i - first_default);
        return run_body<Seen>(f, ts, slots, s.argcount);
    }
    // (a call whose arguments do not bind never starts: no event)
    try {
        Binding b(static_cast<std::size_t>(s.nslots()));
        bind(f, data_of(f), b, args, nargs, kwnames);
        return run_body<Seen>(f, ts, b.slots, s.nslots());
    } catch (const Error&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    leave_call(ts);
    add_entry(*f);
    return nullptr;
}

[[gnu::noinline]] static PyObject* watched_call(Fn* f, PyThreadState* ts, PyObject* const* args, size_t nargsf,
                                                PyObject* kwnames) noexcept {
    return bind_and_run<true>(f, ts, args, nargsf, kwnames);
}

PyObject* call_fn(Fn& fn, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    Fn* f = &fn;
    PyThreadState* ts = PyThreadState_Get();
    if (!enter_call(ts)) {
        add_entry(*f);
        return nullptr;
    }
    if (f->watched(ts)) [[unlikely]]
        return watched_call(f, ts, args, nargsf, kwnames);
    return bind_and_run<false>(f, ts, args, nargsf, kwnames);
}

static PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    return call_fn(*reinterpret_cast<Fn*>(self), args, nargsf, kwnames);
}

// ---- traceback entries ----------------------------------------------------------

Ref kept(PyObject* const* args, Py_ssize_t n) noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* t = PyTuple_New(n);
    if (t) {
        for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t, i, Py_XNewRef(args[i] ? args[i] : Py_None));
    } else {
        PyErr_Clear();  // the entry just keeps nothing
    }
    PyErr_SetRaisedException(exc);
    return steal(t);
}

void add_traceback(PyObject* code, PyObject* globals, PyObject* keep) {
    if (!code || !PyErr_Occurred()) return;
    PyObject* exc = PyErr_GetRaisedException();
    // The frame holds `keep` as its (unused) locals mapping for as long as
    // the traceback lives.
    PyFrameObject* frame =
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, keep);
    if (!frame) {
        // Keep the original exception; the entry is lost.
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
        return;
    }
    PyErr_SetRaisedException(exc);
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

void add_traceback(const char* code_name, const char* filename, int line, PyObject* globals) {
    PyObject* exc = PyErr_GetRaisedException();
    PyCodeObject* code = PyCode_NewEmpty(filename, code_name, line);
    PyErr_SetRaisedException(exc);
    if (!code) return;
    add_traceback(reinterpret_cast<PyObject*>(code), globals);
    Py_DECREF(code);
}

// ---- super() ----------------------------------------------------------------------

// The attribute `name` of the classes after `cls` in `start`'s MRO, unbound.
// A lookup in a class dict may run code (the __eq__ of a key with the same
// hash), which may change the MRO meanwhile: the walk holds the tuple it
// walks and each dict it looks in, as the builtin super does.
// *plain tells whether every dict it looked in had str keys only (so that
// looking in them again would run no code either).
static Ref mro_after(PyTypeObject* start, PyObject* cls, PyObject* name, bool* plain) {
    *plain = true;
    Ref mro = borrow(start->tp_mro);
    if (!mro) return Ref();
    Py_ssize_t n = PyTuple_GET_SIZE(mro.get()), i = 0;
    while (i < n && PyTuple_GET_ITEM(mro.get(), i) != cls) ++i;
    for (++i; i < n; ++i) {
        Ref dict = own(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i))));
        if (*plain) *plain = dict_str_keys_only(dict);
        PyObject* res = nullptr;
        if (PyDict_GetItemRef(dict, name, &res) < 0) raise();
        if (res) return steal(res);
    }
    return Ref();
}

// What super(cls, self).name gives, from what the walk found: unbound for
// a method call (*method set), else bound as super binds it.
static Ref super_result(Ref found, PyObject* self, PyTypeObject* start, bool* method) {
    PyObject* res = found.get();
    if (method && PyType_HasFeature(Py_TYPE(res), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        *method = true;
        return found;
    }
    descrgetfunc get = Py_TYPE(res)->tp_descr_get;
    if (!get) return found;
    return own(get(res, self, reinterpret_cast<PyObject*>(start)));  // (found holds res meanwhile)
}

Ref super_lookup(PyObject* super_type, PyObject* cls, PyObject* self, PyObject* name, bool* method, Fn* caller) {
    // The calling function's last answer first: for the same type under the
    // same tag (then alive, a type made later at its address having another
    // tag), class and name, what was found is still in a dict of the MRO.
    // It was only kept for an instance that is not itself a class.
    if (caller) {
        const Fn::LastSuper& last = caller->last_super;
        PyTypeObject* t = Py_TYPE(self);
        if (last.type == t && last.tag == t->tp_version_tag && last.cls == cls && last.name == name && last.tag &&
            super_type == reinterpret_cast<PyObject*>(&PySuper_Type))
            return super_result(borrow(last.found), self, t, method);
    }
    // The builtin super, for an instance of the class (a class whose
    // metaclass derives from `cls` counts, unless it is itself a subclass of
    // `cls`, which super treats apart): walk the MRO of type(self) after
    // `cls` as super does.  Every other case asks super itself.
    if (super_type == reinterpret_cast<PyObject*>(&PySuper_Type) && cls && PyType_Check(cls) &&
        !(PyType_Check(self) &&
          PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(self), reinterpret_cast<PyTypeObject*>(cls)))) {
        PyTypeObject* start = Py_TYPE(self);
        // What an earlier walk found for this very type (under its tag),
        // class and name: a walk is only remembered when type(self) derives
        // from `cls`, which holds while the tag does, and what it found is
        // still in a dict of the MRO.
        if (facts::Facts* f = facts::current(start))
            for (const facts::SuperAnswer& a : f->supers)
                if (a.cls == cls && a.name == name) {
                    if (caller && !PyType_Check(self)) caller->last_super = {start, f->tag, cls, name, a.found};
                    return super_result(borrow(a.found), self, start, method);
                }
        if (PyType_IsSubtype(start, reinterpret_cast<PyTypeObject*>(cls))) {
            Ref start_type = borrow(reinterpret_cast<PyObject*>(start));
            // The tag is taken before the walk: code run by the walk that
            // changes a class of the MRO changes it, and then what the walk
            // found is used once but not remembered.
            unsigned int tag = PyUnstable_Type_AssignVersionTag(start) ? start->tp_version_tag : 0;
            bool plain;
            Ref found = mro_after(start, cls, name, &plain);
            if (found) {
                if (plain && tag && start->tp_version_tag == tag && PyUnicode_CheckExact(name) &&
                    PyUnicode_CHECK_INTERNED(name)) {
                    // (remembering is a help, not a need: no memory, no answer kept)
                    try {
                        facts::Facts* f = facts::record(start);
                        if (f && f->tag == tag) {
                            f->supers.push_back({cls, name, found.get()});
                            if (caller && !PyType_Check(self)) caller->last_super = {start, tag, cls, name, found.get()};
                        }
                    } catch (const Error&) {
                        PyErr_Clear();
                    } catch (const std::bad_alloc&) {
                    }
                }
                return super_result(std::move(found), self, start, method);
            }
        }
    }
    if (!cls) raise(PyExc_RuntimeError, "super(): __class__ cell not found");
    Ref sup = call(super_type, cls, self);
    return getattr(sup, name);
}

// ---- the type ---------------------------------------------------------------------

Ref Fn::global(PyObject* key) {
    // A read made while the watched dicts (this module's, the builtins) are
    // as they were at an earlier read of the same name gives what that read
    // gave: answered from it, when those dicts hold str keys only (a key of
    // another type may compare equal to the name and run code whenever a
    // lookup meets it, so such a module reads afresh every time).
    Module& m = *mod;
    std::uint64_t version = watched_version();
    for (Module::Cached& c : m.globals)
        if (c.name == key) {
            if (c.version == version && version) return borrow(c.value);
            break;
        }
    // (from now on a write under this name moves the counter)
    if (version && PyUnicode_CheckExact(key)) watch_name(key);
    PyObject* v = nullptr;
    if (PyDict_GetItemRef(globals, key, &v) < 0) raise();
    if (!v && PyDict_GetItemRef(m.builtins, key, &v) < 0) raise();
    if (!v) raise(PyExc_NameError, "name '%U' is not defined", key);
    Ref value = steal(v);
    if (version && version == watched_version() && globals == m.dict && PyUnicode_CheckExact(key)) {
        // Whether both dicts hold str keys only is looked at again only
        // after a key of another type may have entered one of them.
        std::uint64_t keys = key_version();
        if (m.plain_version != keys) {
            m.plain = dict_str_keys_only(globals) && dict_str_keys_only(m.builtins);
            m.plain_version = keys;
        }
        if (m.plain) {
            PyObject* old = nullptr;
            bool stored = false;
            for (Module::Cached& c : m.globals)
                if (c.name == key) {
                    old = c.value;
                    c = {key, value.newref().release(), version};
                    stored = true;
                    break;
                }
            if (!stored) m.globals.push_back({key, value.newref().release(), version});
            Py_XDECREF(old);  // (after the new value is in place: dropping it may run code)
        }
    }
    return value;
}

Ref GlobalSite::get(Fn& f) {
    std::uint64_t now = watched_version();
    if (value && now && version == now && mod == f.mod) return borrow(value);
    if (!name) name = Id(text).get();
    Ref found = f.global(name);
    // Fn::global remembered it (the dicts hold str keys only, nothing
    // changed meanwhile) exactly when its own entry is now current.
    for (const Module::Cached& c : f.mod->globals)
        if (c.name == name && c.version == now && now && c.value == found.get()) {
            PyObject* old = value;
            value = found.newref().release();
            version = now;
            mod = f.mod;
            Py_XDECREF(old);
            break;
        }
    return found;
}

PyObject* Fn::builtin(PyObject* key) {
    for (auto& [k, v] : mod->taken)
        if (k == key) return v;
    raise(PyExc_SystemError, "builtin '%U' was not taken when the module was loaded", key);
}

Ref Fn::super_attr(PyObject* self, PyObject* key) {
    return super_lookup(builtin(ID(super)), cls, self, key, nullptr, this);
}

bool call_slot_wrapper(PyObject* attr, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject** result) {
    if (!Py_IS_TYPE(attr, &PyWrapperDescr_Type)) return false;
    auto* w = reinterpret_cast<PyWrapperDescrObject*>(attr);
    constexpr int ass_subscript = offsetof(PyHeapTypeObject, as_mapping) + offsetof(PyMappingMethods, mp_ass_subscript);
    if (w->d_base->offset != ass_subscript || !PyObject_TypeCheck(self, PyDescr_TYPE(w))) return false;
    // (which of the two a slot definition is, found once per definition:
    // the interpreter's table of them is static)
    static const void *setitem_base = nullptr, *delitem_base = nullptr;
    if (w->d_base != setitem_base && w->d_base != delitem_base) {
        if (!std::strcmp(w->d_base->name, "__setitem__"))
            setitem_base = w->d_base;
        else if (!std::strcmp(w->d_base->name, "__delitem__"))
            delitem_base = w->d_base;
    }
    auto store = reinterpret_cast<objobjargproc>(w->d_wrapped);
    int status;
    if (nargs == 2 && w->d_base == setitem_base)
        status = store(self, args[0], args[1]);
    else if (nargs == 1 && w->d_base == delitem_base)
        status = store(self, args[0], nullptr);
    else
        return false;
    *result = status < 0 ? nullptr : Py_NewRef(Py_None);
    return true;
}

Ref Fn::super_call_star(PyObject* self, PyObject* key, PyObject* args, PyObject* kwargs) {
    return super_call_star_of(cls, self, key, args, kwargs);
}

Ref Fn::super_call_star_of(PyObject* klass, PyObject* self, PyObject* key, PyObject* args, PyObject* kwargs) {
    bool method = false;
    Ref attr = super_lookup(builtin(ID(super)), klass, self, key, &method, this);
    if (!method) return call_star(attr, args, kwargs);
    if (Py_IS_TYPE(attr.get(), &PyWrapperDescr_Type)) {
        // An __init__ or __call__ slot wrapper (dict.__init__, type.__call__,
        // ...): calling it with self is calling its tp_init or tp_call, so
        // call that.
        auto* w = reinterpret_cast<PyWrapperDescrObject*>(attr.get());
        if (PyObject_TypeCheck(self, PyDescr_TYPE(w))) {
            // (tp_init and tp_call each serve exactly one name: __init__, __call__)
            if (w->d_base->offset == offsetof(PyTypeObject, tp_init)) {
                if (reinterpret_cast<initproc>(w->d_wrapped)(self, args, kwargs) < 0) raise();
                return none();
            }
            if (w->d_base->offset == offsetof(PyTypeObject, tp_call))
                return own(reinterpret_cast<ternaryfunc>(w->d_wrapped)(self, args, kwargs));
        }
    }
    return call_star_prepend(attr, self, args, kwargs);
}

static int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    Fn* f = reinterpret_cast<Fn*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    Py_VISIT(f->cls);
    Py_VISIT(f->closure);
    Py_VISIT(f->code);
    Py_VISIT(f->annotations);
    Py_VISIT(f->annotate);
    Py_VISIT(f->type_params);
    return 0;
}

static int fn_clear(PyObject* self) {
    Fn* f = reinterpret_cast<Fn*>(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->cls);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->code);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->annotate);
    Py_CLEAR(f->type_params);
    return 0;
}

static void fn_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Fn* f = reinterpret_cast<Fn*>(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    PyObject_GC_Del(self);
}

static PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

static PyObject* fn_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<Fn*>(self)->qualname, self);
}

static PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Fn*>(self)->name); }
int set_str_member(PyObject** slot, PyObject* value, const char* name) noexcept {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", name);
        return -1;
    }
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

static int set_name(PyObject* self, PyObject* v, void*) {
    return set_str_member(&reinterpret_cast<Fn*>(self)->name, v, "__name__");
}
static PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Fn*>(self)->qualname); }
static int set_qualname(PyObject* self, PyObject* v, void*) {
    return set_str_member(&reinterpret_cast<Fn*>(self)->qualname, v, "__qualname__");
}
static PyObject* get_doc(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Fn*>(self)->doc); }
static int set_doc(PyObject* self, PyObject* v, void*) {
    Py_XSETREF(reinterpret_cast<Fn*>(self)->doc, Py_NewRef(v ? v : Py_None));
    return 0;
}
static PyObject* get_defaults(PyObject* self, void*) {
    PyObject* d = reinterpret_cast<Fn*>(self)->defaults;
    return Py_NewRef(d ? d : Py_None);
}
static int set_defaults(PyObject* self, PyObject* v, void*) {
    if (v == Py_None) v = nullptr;
    if (v && !PyTuple_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XSETREF(reinterpret_cast<Fn*>(self)->defaults, Py_XNewRef(v));
    return 0;
}
static PyObject* get_kwdefaults(PyObject* self, void*) {
    PyObject* d = reinterpret_cast<Fn*>(self)->kwdefaults;
    return Py_NewRef(d ? d : Py_None);
}
static int set_kwdefaults(PyObject* self, PyObject* v, void*) {
    if (v == Py_None) v = nullptr;
    if (v && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(reinterpret_cast<Fn*>(self)->kwdefaults, Py_XNewRef(v));
    return 0;
}
static PyObject* get_module(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Fn*>(self)->module); }
static int set_module(PyObject* self, PyObject* v, void*) {
    Py_XSETREF(reinterpret_cast<Fn*>(self)->module, Py_NewRef(v ? v : Py_None));
    return 0;
}
static PyObject* get_code(PyObject* self, void*) {
    PyObject* code = guard([&] { return borrow(reinterpret_cast<Fn*>(self)->code_object()); });
    return code;
}
static PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Fn*>(self)->globals); }
// What the standard library's tools (inspect, unittest.mock, pydoc, type
// checkers' runtime helpers) read of a function: with __class__ naming the
// interpreter's function type, isinstance(f, types.FunctionType) holds, as
// the interpreter's isinstance lets any object present itself as another
// class, while type(f) stays this type.  The attributes those tools go on to
// read are all here, with their Python meaning: no annotations, no
// annotation function, no type parameters, no closure cells (a nested
// function's captured values are the frame's own, and its code names no
// free variables).
static PyObject* get_class(PyObject*, void*) { return Py_NewRef(reinterpret_cast<PyObject*>(&PyFunction_Type)); }
static int set_class(PyObject*, PyObject*, void*) {
    PyErr_SetString(PyExc_TypeError, "__class__ assignment only supported for mutable types or ModuleType subclasses");
    return -1;
}
static PyObject* get_annotations(PyObject* self, void*) {
    Fn* f = reinterpret_cast<Fn*>(self);
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    return Py_NewRef(f->annotations);
}
static int set_annotations(PyObject* self, PyObject* v, void*) {
    if (v == Py_None) v = nullptr;
    if (v && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(reinterpret_cast<Fn*>(self)->annotations, Py_XNewRef(v));
    return 0;
}
static PyObject* get_annotate(PyObject* self, void*) {
    PyObject* a = reinterpret_cast<Fn*>(self)->annotate;
    return Py_NewRef(a ? a : Py_None);
}
static int set_annotate(PyObject* self, PyObject* v, void*) {
    if (!v) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
        return -1;
    }
    if (v != Py_None && !PyCallable_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    Fn* f = reinterpret_cast<Fn*>(self);
    Py_XSETREF(f->annotate, Py_NewRef(v));
    if (v != Py_None) Py_CLEAR(f->annotations);
    return 0;
}
static PyObject* get_type_params(PyObject* self, void*) {
    PyObject* t = reinterpret_cast<Fn*>(self)->type_params;
    return t ? Py_NewRef(t) : PyTuple_New(0);
}
static int set_type_params(PyObject* self, PyObject* v, void*) {
    if (!v || !PyTuple_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
        return -1;
    }
    Py_XSETREF(reinterpret_cast<Fn*>(self)->type_params, Py_NewRef(v));
    return 0;
}
static PyObject* get_closure(PyObject*, void*) { Py_RETURN_NONE; }
static PyObject* get_builtins(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<Fn*>(self)->mod->builtins);
}

static PyGetSetDef fn_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__annotate__", get_annotate, set_annotate, nullptr, nullptr},
    {"__type_params__", get_type_params, set_type_params, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__builtins__", get_builtins, nullptr, nullptr, nullptr},
    {"__class__", get_class, set_class, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Functions pickle by reference, as the interpreter's own do.
static PyObject* fn_reduce(PyObject* self, PyObject*) { return Py_NewRef(reinterpret_cast<Fn*>(self)->qualname); }

static PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static PyTypeObject fn_type = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
    t.tp_name = "function";
    t.tp_basicsize = sizeof(Fn);
    t.tp_dealloc = fn_dealloc;
    t.tp_vectorcall_offset = offsetof(Fn, vectorcall);
    t.tp_repr = fn_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                 Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE;
    t.tp_traverse = fn_traverse;
    t.tp_clear = fn_clear;
    t.tp_weaklistoffset = offsetof(Fn, weakrefs);
    t.tp_methods = fn_methods;
    t.tp_getset = fn_getset;
    t.tp_descr_get = fn_descr_get;
    t.tp_dictoffset = offsetof(Fn, dict);
    return t;
}();

PyTypeObject* FnType = &fn_type;

Ref make_function(Def& d, Module& mod, const char* qualname, PyObject* closure, const char* code_name) {
    if (!PyType_HasFeature(&fn_type, Py_TPFLAGS_READY)) check(PyType_Ready(&fn_type));
    DefData& dd = data_of(d, mod, qualname, code_name);
    Fn* f = PyObject_GC_New(Fn, &fn_type);
    if (!f) raise();
    f->vectorcall = fn_vectorcall;
    f->def = &d;
    f->mod = &mod;
    f->name = Py_NewRef(dd.name);
    f->qualname = std::strcmp(qualname, PyUnicode_AsUTF8(dd.qualname)) ? PyUnicode_FromString(qualname)
                                                                        : Py_NewRef(dd.qualname);
    f->module = Py_NewRef(dd.module);
    f->doc = d.doc ? PyUnicode_FromString(d.doc) : Py_NewRef(Py_None);
    f->defaults = nullptr;
    f->kwdefaults = nullptr;
    f->dict = nullptr;
    f->globals = Py_NewRef(mod.dict);
    f->cls = nullptr;
    f->closure = Py_XNewRef(closure);
    f->code = Py_XNewRef(dd.code);  // (made when first needed)
    f->weakrefs = nullptr;
    f->annotations = nullptr;
    f->annotate = nullptr;
    f->type_params = nullptr;
    f->last_super = Fn::LastSuper{};
    Ref fn = steal(reinterpret_cast<PyObject*>(f));
    if (!f->qualname || !f->module || !f->doc) raise();
    if (!d.sig.pos_defaults.empty()) {
        f->defaults = PyTuple_New(static_cast<Py_ssize_t>(d.sig.pos_defaults.size()));
        if (!f->defaults) raise();
        for (std::size_t i = 0; i < d.sig.pos_defaults.size(); ++i)
            PyTuple_SET_ITEM(f->defaults, i, Py_NewRef(default_value(d.sig.pos_defaults[i])));
    }
    if (!d.sig.kw_defaults.empty()) {
        f->kwdefaults = PyDict_New();
        if (!f->kwdefaults) raise();
        for (auto& [k, v] : d.sig.kw_defaults) check(PyDict_SetItemString(f->kwdefaults, k.c_str(), default_value(v)));
    }
    PyObject_GC_Track(f);
    return fn;
}

}  // namespace pm
