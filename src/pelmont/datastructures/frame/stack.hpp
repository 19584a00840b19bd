// The recursion guard of frame functions: a check of the machine stack,
// cheap enough for every call.  Each thread learns its stack's extent once;
// a call made with less than a safety margin left raises RecursionError
// instead of running, so no input can overflow the C stack.
#pragma once

#include <Python.h>

#include <cstdint>

namespace pm {

std::uintptr_t stack_limit_slow() noexcept;

inline thread_local std::uintptr_t stack_limit_ [[gnu::tls_model("initial-exec")]] = 0;

// True (with RecursionError set) when the stack is too deep to go on.
inline bool stack_exhausted() noexcept {
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    std::uintptr_t limit = stack_limit_;
    if (__builtin_expect(limit == 0, 0)) limit = stack_limit_ = stack_limit_slow();
    if (__builtin_expect(here > limit, 1)) return false;
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    return true;
}

}  // namespace pm
