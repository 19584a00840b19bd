// Module loading and module bodies.
//
// A module source declares one `Module` with its short name, docstring, the
// builtins its functions call by name, and its body: a C++ function that
// runs the statements of the module body in order through `Body`.  The frame
// supplies the create and exec steps of multi-phase initialisation.
#pragma once

#include "function.hpp"

#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace pm {

struct Body;

// A member of a class body, in definition order.
struct Member {
    enum Kind { method, classmethod, staticmethod, value } kind;
    const char* name;
    Def* def = nullptr;                 // method kinds
    Ref (*make)(Body&) = nullptr;       // value: computed when the body runs
};
inline Member method(const char* name, Def& d) { return {Member::method, name, &d}; }
inline Member classmethod(const char* name, Def& d) { return {Member::classmethod, name, &d}; }
inline Member staticmethod(const char* name, Def& d) { return {Member::staticmethod, name, &d}; }
inline Member attr(const char* name, Ref (*make)(Body&)) { return {Member::value, name, nullptr, make}; }

struct Module {
    PyModuleDef def;  // first: the interpreter hands it back to us
    const char* short_name;
    std::string full_name;   // pelmont.datastructures.<short name>
    std::string source;      // src/pelmont/datastructures/<short name>.cpp
    std::string init_entry;  // "init <full name>": the traceback entry of a failed load
    void (*body)(Body&);
    std::vector<const char*> builtin_names;

    // process-wide state
    PyObject* module = nullptr;   // the initialised module object
    PyObject* dict = nullptr;     // its dict (borrowed from module)
    PyObject* builtins = nullptr; // the builtins module's dict
    std::vector<std::pair<PyObject*, PyObject*>> taken;  // builtins taken at exec

    // Module-level names as functions last read them (see Fn::global): the
    // value (a strong reference) and the watched dicts' version then.
    struct Cached {
        PyObject* name;
        PyObject* value;
        std::uint64_t version;
    };
    std::vector<Cached> globals;
    std::uint64_t plain_version = 0;  // the key version (guard.hpp) when `plain` was last found
    bool plain = false;               // module dict and builtins hold str keys only

    // The interpreter version the module was compiled for.
    struct Version {
        int major, minor;
    } built;

    int line;  // of the module's definition: the "init" entry of a failure before the body runs

    Module(const char* short_name, const char* doc, void (*body)(Body&),
           std::initializer_list<const char*> builtins, Version built = {PY_MAJOR_VERSION, PY_MINOR_VERSION},
           std::source_location loc = std::source_location::current());
    PyObject* init();  // for PyInit_<short name>
};

// Runs the statements of a module body.  Each statement records its source
// line, which the "init <module>" traceback entry reports on failure.
struct Body {
    Module& mod;
    PyObject* dict;
    int line = 0;

    using Loc = std::source_location;

    // import X
    void import(const char* name, Loc loc = Loc::current());
    // from X import a, b
    void from_import(const char* module, std::initializer_list<const char*> names, Loc loc = Loc::current());
    // from .X import a, b
    void from_relative(const char* module, std::initializer_list<const char*> names,
                       Loc loc = Loc::current());
    // class Name(bases...): members; a base may be a dotted name
    // ("collections.UserList"), read as a global and its attributes
    void cls(const char* name, std::initializer_list<const char*> bases, const char* doc,
             std::initializer_list<Member> members, Loc loc = Loc::current());
    // def name(...) at module level
    void function(const char* name, Def& d, Loc loc = Loc::current());
    // name = value
    void assign(const char* name, Ref (*make)(Body&), Loc loc = Loc::current());

    // A module-level name as the body sees it (module dict, then builtins).
    Ref global(const char* name);
    // A dotted name: its first part as global() gives it, then attributes.
    Ref dotted(const char* expr);
    // A builtin the module took at exec.
    PyObject* builtin(const char* name);
};

}  // namespace pm
