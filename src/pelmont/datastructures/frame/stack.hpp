// The recursion guard of frame functions.  Two checks, cheap enough for
// every call:
//  * depth: a frame function counts against the interpreter's recursion
//    limit exactly as a Python function does, so recursion through them ends
//    where it would in Python;
//  * stack: each thread learns its machine stack's extent once, and a call
//    made with less than a safety margin left raises RecursionError instead
//    of running, so no input can overflow the C stack.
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

// Enter a frame function call: false (with RecursionError set) when the
// call must not run.  A successful enter is paired with leave_call.
inline bool enter_call(PyThreadState* ts) noexcept {
    if (__builtin_expect(ts->py_recursion_remaining <= 0, 0) &&
        !(ts->recursion_headroom && ts->py_recursion_remaining > -50)) {
        // (the headroom lets the handling of an overflow make a few calls)
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        return false;
    }
    if (stack_exhausted()) return false;
    --ts->py_recursion_remaining;
    return true;
}
inline void leave_call(PyThreadState* ts) noexcept { ++ts->py_recursion_remaining; }

}  // namespace pm
