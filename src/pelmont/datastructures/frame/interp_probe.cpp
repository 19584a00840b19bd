// Where the interpreter keeps its dict watchers, from its own headers: the
// one place the frame looks into the interpreter's state (guard.cpp checks
// at run time that the slot found holds the watcher it registered, and
// remembers no module global when it does not).
#define Py_BUILD_CORE 1
#include <Python.h>
#include "internal/pycore_interp_structs.h"

#include <cstddef>

namespace pm {

std::size_t dict_watchers_offset() noexcept { return offsetof(PyInterpreterState, dict_state.watchers); }

}  // namespace pm
