// Generator objects: what a generator function or a generator expression of
// a module returns.  The body of each generator is a C++ resumable object
// (a small state machine); the frame's generator type around it speaks the
// interpreter's generator protocol: iteration, send(), throw(), close(),
// __name__/__qualname__, gi_* attributes (gi_frame a frame object of its
// own), the interpreter's messages, cycle collection, refusal to pickle, a
// traceback entry named by the generator's bare name when its body fails,
// and the events of each step for the monitoring tools watching (see Watch).
#pragma once

#include "function.hpp"

#include <memory>
#include <source_location>
#include <utility>

namespace pm {

// The body of one generator.  `resume` runs it from where it stopped to its
// next yield and returns the value yielded, or an empty Ref when the body
// returns; a failure throws (Error).  `sent` is the value of the yield
// expression (what send() passed, None for next()); bodies whose yields are
// statements ignore it.  A body has no exception handlers of its own: an
// exception thrown in at a yield leaves the body at once.
//
// The body may run Python code; the generator object stays alive and marked
// as running meanwhile, so a nested next() on it fails as it should.
struct GenBody {
    virtual ~GenBody() = default;
    virtual Ref resume(PyObject* sent) = 0;
    // Visit every object the body holds (for the cycle collector).
    virtual int traverse(visitproc visit, void* arg) = 0;
};

// A generator expression (or any generator not made by calling a function
// object): its bare name, qualified name and the line of its definition.
struct GenDef {
    const char* name;
    const char* qualname;
    int line;
    PyObject* code = nullptr;  // made on first use, kept for the process
    Watch watch{};             // its monitoring scope (see Watch)
};

inline GenDef gendef(const char* name, const char* qualname,
                     std::source_location loc = std::source_location::current()) {
    return GenDef{name, qualname, static_cast<int>(loc.line())};
}

// The generator returned by a call of the generator function `f` (its Def
// has the `generator` flag): named by the function's current __name__ and
// __qualname__.
Ref make_generator(Fn& f, std::unique_ptr<GenBody> body);
// A generator expression of module `mod`.
Ref make_generator(GenDef& d, Module& mod, std::unique_ptr<GenBody> body);

template <class B, class... A>
Ref new_generator(Fn& f, A&&... args) {
    return make_generator(f, std::make_unique<B>(std::forward<A>(args)...));
}
template <class B, class... A>
Ref new_generator(GenDef& d, Module& mod, A&&... args) {
    return make_generator(d, mod, std::make_unique<B>(std::forward<A>(args)...));
}

extern PyTypeObject* GenType;

}  // namespace pm
