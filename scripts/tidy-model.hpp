// What the exception-escape step (scripts/tidy.sh) is told about code it
// cannot see.  Included first in every unit that step reads; never compiled
// into anything.
//
// The checker follows calls into every function whose body it sees and
// takes a function that it cannot see and that is not declared noexcept (or
// the like) for one that may throw anything.  That is right for our own
// code (the step reads each module together with the whole frame, so those
// bodies are seen) and wrong for two kinds of outside code we call, which
// are described here instead.
#pragma once

// 1. The interpreter's C API.  Its functions are C functions: they cannot
// throw a C++ exception of their own, and the only C++ code they can run is
// ours, through a slot, a vectorcall, a method or a module function we gave
// them, and every one of those is noexcept by the frame's convention (the
// module init functions are named to the checker instead), which this step
// holds them to.
// So no C++ exception can leave a C API call, and declaring them all nothrow
// (through the macro the headers declare them with, which they leave to us
// when it is already defined) is sound.  In C++ the nothrow attribute makes
// a declaration non-throwing, as noexcept does.
#define PyAPI_FUNC(RTYPE) __attribute__((visibility("default"), nothrow)) RTYPE
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// 2. The C++ library.  Its containers allocate through the global operator
// new and report errors through the std::__throw_* helpers; both are
// compiled into the shared library and unseen here.  They are given bodies
// that throw what they throw.
//
// Allocation failure is std::bad_alloc, which the frame's guards catch and
// turn into MemoryError, but which the checker leaves out of its reports
// whatever its options say.  Thrown here as a class of its own derived from
// it, a failed allocation is reported where nothing catches it and is
// caught, as at run time, by `catch (const std::bad_alloc&)`.
//
// The library's allocators call operator new and delete through builtins
// the compiler resolves to the replaceable global functions; naming those
// directly lets the checker see the bodies below and operator delete's
// noexcept, where it would otherwise see two functions it knows nothing of.
// (This must come before any library header.)
#define __builtin_operator_new ::operator new
#define __builtin_operator_delete ::operator delete

#include <functional>
#include <ios>
#include <new>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

namespace tidy_model {
struct allocation_failure : std::bad_alloc {};
}  // namespace tidy_model

void* operator new(std::size_t) { throw tidy_model::allocation_failure(); }
void* operator new[](std::size_t) { throw tidy_model::allocation_failure(); }
void* operator new(std::size_t, std::align_val_t) { throw tidy_model::allocation_failure(); }
void* operator new[](std::size_t, std::align_val_t) { throw tidy_model::allocation_failure(); }

namespace std {
// bad_array_new_length is a bad_alloc: caught where bad_alloc is.
void __throw_bad_alloc() { throw tidy_model::allocation_failure(); }
void __throw_bad_array_new_length() { throw tidy_model::allocation_failure(); }
void __throw_bad_exception() { throw bad_exception(); }
void __throw_bad_cast() { throw bad_cast(); }
void __throw_bad_typeid() { throw bad_typeid(); }
void __throw_logic_error(const char* s) { throw logic_error(s); }
void __throw_domain_error(const char* s) { throw domain_error(s); }
void __throw_invalid_argument(const char* s) { throw invalid_argument(s); }
void __throw_length_error(const char* s) { throw length_error(s); }
void __throw_out_of_range(const char* s) { throw out_of_range(s); }
void __throw_out_of_range_fmt(const char* s, ...) { throw out_of_range(s); }
void __throw_runtime_error(const char* s) { throw runtime_error(s); }
void __throw_range_error(const char* s) { throw range_error(s); }
void __throw_overflow_error(const char* s) { throw overflow_error(s); }
void __throw_underflow_error(const char* s) { throw underflow_error(s); }
void __throw_ios_failure(const char* s) { throw ios_base::failure(s); }
void __throw_ios_failure(const char* s, int) { throw ios_base::failure(s); }
void __throw_system_error(int e) { throw system_error(e, generic_category()); }
void __throw_bad_function_call() { throw bad_function_call(); }
}  // namespace std
