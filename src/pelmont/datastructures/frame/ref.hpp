// Owned references and the one error convention of the frame.
//
// Ownership rules:
//  * A raw `PyObject*` is always borrowed.  Nothing in the frame ever takes
//    ownership of a raw pointer implicitly.
//  * `Ref` owns exactly one reference (or none).  It is move-only; copying a
//    reference is spelled `r.newref()` so every incref is visible.
//  * `steal(p)` adopts a new reference, `borrow(p)` takes a new one.
//  * `own(p)` adopts a new reference returned by the C API and turns a NULL
//    into a thrown `Error`.
//
// Error convention: inside module code a failure is a thrown `pm::Error`,
// which only ever means "a Python exception is set".  Every entry point the
// interpreter calls (vectorcall, slots, module exec) is noexcept and turns the
// throw back into a NULL / -1 return, so no C++ exception crosses a C frame.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <utility>

namespace pm {

struct Error {};

[[noreturn]] inline void raise() { throw Error{}; }

template <class... A>
[[noreturn]] inline void raise(PyObject* type, const char* fmt, A... args) {
    PyErr_Format(type, fmt, args...);
    throw Error{};
}

class Ref {
    PyObject* p_ = nullptr;
    explicit Ref(PyObject* p) noexcept : p_(p) {}

public:
    Ref() noexcept = default;
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        PyObject* old = p_;
        p_ = o.p_;
        o.p_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept { return Ref(Py_XNewRef(p)); }

    PyObject* get() const noexcept { return p_; }
    operator PyObject*() const noexcept { return p_; }  // borrowed view
    explicit operator bool() const noexcept { return p_ != nullptr; }
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    Ref newref() const noexcept { return Ref(Py_XNewRef(p_)); }
    void reset() noexcept { Py_CLEAR(p_); }
};

inline Ref steal(PyObject* p) noexcept { return Ref::steal(p); }
inline Ref borrow(PyObject* p) noexcept { return Ref::borrow(p); }

// Adopt a new reference from the C API; NULL means an exception is set.
inline Ref own(PyObject* p) {
    if (!p) raise();
    return Ref::steal(p);
}
// Check a C API status (negative means an exception is set); returns it.
inline int check(int status) {
    if (status < 0) raise();
    return status;
}

// The result of a call in tail position, returned as it is: empty when the
// call failed (the exception stays set and the frame passes it on without a
// C++ throw, which matters where failing is common, as KeyError is for a
// mapping's __getitem__).  Only ever returned, never used.
inline Ref tail(PyObject* result) noexcept { return Ref::steal(result); }

inline Ref none() noexcept { return borrow(Py_None); }
inline Ref boolean(bool b) noexcept { return borrow(b ? Py_True : Py_False); }

// Runs `body`, turning a thrown Error (or a failed allocation) into the
// C API's NULL-with-exception.  Used at every boundary the interpreter calls.
template <class F>
inline PyObject* guard(F&& body) noexcept {
    try {
        return body().release();
    } catch (const Error&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return nullptr;
}

// An interned name, made once on first use and kept for the process.
class Id {
    const char* text_;
    PyObject* obj_ = nullptr;

public:
    constexpr explicit Id(const char* text) noexcept : text_(text) {}
    const char* text() const noexcept { return text_; }
    // The str once made, else null: for code that must not fail.
    PyObject* made() const noexcept { return obj_; }
    PyObject* get() {
        if (!obj_) {
            obj_ = PyUnicode_InternFromString(text_);
            if (!obj_) raise();
        }
        return obj_;
    }
    operator PyObject*() { return get(); }
};

}  // namespace pm

// `ID(update)` is the interned string "update", `LIT("(")` the interned "(";
// each is created once per call site and kept for the process.
#define LIT(literal)                                  \
    ([]() -> PyObject* {                              \
        static ::pm::Id pm_id_{literal};              \
        return pm_id_.get();                          \
    }())
#define ID(name) LIT(#name)
