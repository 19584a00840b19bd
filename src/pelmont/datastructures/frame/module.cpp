// Module loading (create and exec steps), import statements, class
// statements and the other statements of module bodies.
#include "module.hpp"
#include "guard.hpp"

#include <cstring>
#include <string>

namespace pm {

namespace {

// Loads one extension module in two steps, then runs its body as a series of Python statements.
// The Module constructor records itself in the_module, and init() hands the interpreter a
// definition whose slots point to create and exec. create makes the bare module object; exec fills
// the shared state (module, dict, builtins, taken) and only then calls the body. The body works
// through Body, whose statements note their source line first, compute a value and store it in the
// module dict. A failing statement throws up to exec, which adds a traceback entry for that line
// and undoes the load with forget.
Module* the_module = nullptr;  // each extension holds exactly one module
// -1 until the first load; create stores the interpreter's id here, and a failed exec does not
// reset it.
int64_t first_interpreter = -1;

// Forget the module object after a failed exec step.
void forget(Module& mod) {
    for (auto& c : mod.globals) Py_DECREF(c.value);
    mod.globals.clear();
    Py_CLEAR(mod.module);
    // The dict was borrowed from the module just released, so it is only reset. With module null
    // again, a later exec starts a new load instead of refusing it as a repeated import.
    mod.dict = nullptr;
    for (auto& [k, v] : mod.taken) Py_DECREF(v);
    mod.taken.clear();
}

// Makes the module object and copies the import attributes from the spec. The new object is not
// remembered here; exec does that.
PyObject* create(PyObject* spec, PyModuleDef*) noexcept {
    Module& mod = *the_module;
    return guard([&]() -> Ref {
        int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (id < 0) raise();
        if (first_interpreter == -1) {
            first_interpreter = id;
        } else if (id != first_interpreter) {
            raise(PyExc_ImportError,
                  "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        }
        // Once loaded, the same object is handed out again, and exec recognises it and returns
        // without running the body twice.
        if (mod.module) return borrow(mod.module);
        Ref name = getattr(spec, ID(name));
        Ref m = own(PyModule_NewObject(name));
        PyObject* dict = PyModule_GetDict(m);
        // keep_none is false only for __path__: its presence marks a module as a package, so None
        // from a plain module's spec must not be stored.
        struct Copy {
            PyObject* from;
            const char* to;
            bool keep_none;
        };
        Copy copies[] = {{ID(loader), "__loader__", true},
                         {ID(origin), "__file__", true},
                         {ID(parent), "__package__", true},
                         {ID(submodule_search_locations), "__path__", false}};
        for (auto& c : copies) {
            PyObject* v = PyObject_GetAttr(spec, c.from);
            if (!v) {
                // A spec without the attribute just leaves that name unset; any other error from
                // the lookup ends the load.
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
                PyErr_Clear();
                continue;
            }
            Ref value = steal(v);
            if (v == Py_None && !c.keep_none) continue;
            check(PyDict_SetItemString(dict, c.to, v));
        }
        return m;
    });
}

// Returns 0 on success, or -1 with a Python error set after the state has been rolled back.
int exec(PyObject* m) noexcept {
    Module& mod = *the_module;
    // The state describes a single module object, so the same object counts as already done and a
    // different one is refused.
    if (mod.module) {
        if (m == mod.module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.", mod.short_name);
        return -1;
    }
    // 2.2: remember the module; its functions call through its builtins
    mod.module = Py_NewRef(m);
    mod.dict = PyModule_GetDict(m);
    Body body{mod, mod.dict};
    // Stays false through the import of builtins and the version check, so a failure there gets no
    // "init" traceback entry.
    bool with_entry = false;
    try {
        Ref builtins = own(PyImport_ImportModule("builtins"));
        mod.builtins = PyModule_GetDict(builtins);  // the builtins module lives for the process
        setattr(m, ID(__builtins__), builtins);
        watch_dict(mod.dict);  // (module-level names are read at call time)
        watch_dict(mod.builtins);

        // 2.3: the interpreter must be the one the module was built for
        long major = (Py_Version >> 24) & 0xff, minor = (Py_Version >> 16) & 0xff;
        // Py_Version holds the major number in its top byte and the minor in the next: 0x030D01F0
        // gives 3 and 13. A mismatch only warns, unless the warning filters turn the warning into
        // an exception, which then fails the load.
        if (major != mod.built.major || minor != mod.built.minor) {
            char message[200];
            PyOS_snprintf(message, sizeof message, "compile time Python version %d.%d of module '%.100s' %s runtime version %ld.%ld",
                          mod.built.major, mod.built.minor, mod.full_name.c_str(), "does not match", major, minor);
            check(PyErr_WarnEx(PyExc_RuntimeWarning, message, 1));
        }

        // 2.4: sys.modules, then the builtins the functions call by name
        with_entry = true;
        body.line = mod.line;
        PyObject* modules = PyImport_GetModuleDict();
        Ref full = text(mod.full_name.c_str());
        // An entry already present under the full name is kept, whatever object it holds.
        if (!check(PyDict_Contains(modules, full))) check(PyDict_SetItem(modules, full, m));
        // Taking the builtins now makes a missing name fail the import rather than a later call.
        // Rebinding the name in builtins afterwards does not change the value held in taken.
        for (const char* name : mod.builtin_names) {
            Ref key = own(PyUnicode_InternFromString(name));
            PyObject* v = nullptr;
            if (PyDict_GetItemRef(mod.builtins, key, &v) < 0) raise();
            if (!v) raise(PyExc_NameError, "name '%U' is not defined", key.get());
            mod.taken.emplace_back(key.release(), v);
        }

        // 2.5: the module body
        mod.body(body);
        return 0;
    } catch (const Error&) {
    } catch (const std::bad_alloc&) {
        // A failed C++ allocation leaves no Python error behind, so one is set here; an Error
        // arrives with its own already set.
        PyErr_NoMemory();
    }
    // This needs mod.dict, so it has to come before forget, which clears it.
    if (with_entry) add_traceback(mod.init_entry.c_str(), mod.source.c_str(), body.line, mod.dict);
    forget(mod);
    return -1;
}

// The interpreter runs create before exec; the zero entry ends the array.
PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

}  // namespace

// Members are initialised in the order the struct declares them, so init_entry can build on
// full_name. The short name "x" gives full_name "pelmont.datastructures.x" and init_entry "init
// pelmont.datastructures.x". The name, docstring and builtin names are kept as pointers and must
// outlive the Module. The size of 0 in the definition means no per-module storage; multi-phase
// initialisation does not accept a negative size.
Module::Module(const char* short_name_, const char* doc, void (*body_)(Body&),
               std::initializer_list<const char*> builtins, Version built_, std::source_location loc)
    : def{PyModuleDef_HEAD_INIT, short_name_, doc, 0, nullptr, slots, nullptr, nullptr, nullptr},
      short_name(short_name_),
      full_name(std::string("pelmont.datastructures.") + short_name_),
      source(std::string("src/pelmont/datastructures/") + short_name_ + ".cpp"),
      init_entry("init " + full_name),
      body(body_),
      builtin_names(builtins),
      built(built_),
      line(static_cast<int>(loc.line())) {
    // The slot functions receive no pointer to the Module, so they find it through this variable.
    the_module = this;
}

// Returns the definition, not a module, which makes the interpreter go on to run the slots.
PyObject* Module::init() { return PyModuleDef_Init(&def); }

// ---- statements -------------------------------------------------------------------

Ref Body::global(const char* name) {
    PyObject* v = nullptr;
    // An absent key leaves v null without an error, and only that case moves on to the builtins; a
    // failing lookup raises at once.
    if (PyDict_GetItemStringRef(dict, name, &v) < 0) raise();
    if (v) return steal(v);
    if (PyDict_GetItemStringRef(mod.builtins, name, &v) < 0) raise();
    if (v) return steal(v);
    raise(PyExc_NameError, "name '%s' is not defined", name);
}

// For "collections.UserList" the dot is at 11: global reads "collections", then "UserList" is
// fetched as its attribute. On the last part next is npos, so the length passed to substr is huge
// and it takes the rest of the string. Without a dot the loop does not run.
Ref Body::dotted(const char* expr) {
    std::string path(expr);
    std::size_t dot = path.find('.');
    Ref value = global(path.substr(0, dot).c_str());
    while (dot != std::string::npos) {
        std::size_t next = path.find('.', dot + 1);
        Ref name = text(path.substr(dot + 1, next - dot - 1).c_str());
        value = getattr(value, name);
        dot = next;
    }
    return value;
}

// The result is borrowed from mod.taken. A name that was not listed in the Module's constructor
// raises SystemError even if builtins has it, so a module whose classes have static methods must
// list "staticmethod".
PyObject* Body::builtin(const char* name) {
    for (auto& [k, v] : mod.taken)
        if (PyUnicode_CompareWithASCIIString(k, name) == 0) return v;
    raise(PyExc_SystemError, "builtin '%s' was not taken when the module was loaded", name);
}

namespace {

// __import__(name, globals, {}, fromlist, level)
Ref import_level(Body& b, const char* name, PyObject* fromlist, int level) {
    Ref n = text(name);
    Ref locals = new_dict();
    // For level 1 the interpreter works out the package from the globals passed here, where create
    // stored __package__.
    return own(PyImport_ImportModuleLevelObject(n, b.dict, locals, fromlist, level));
}

// Relative to the package first, then absolute.
Ref import_either(Body& b, const char* name, PyObject* fromlist) {
    PyObject* m = nullptr;
    {
        Ref n = text(name);
        Ref locals = new_dict();
        m = PyImport_ImportModuleLevelObject(n, b.dict, locals, fromlist, 1);
    }
    if (m) return steal(m);
    // Only an ImportError, which includes ModuleNotFoundError, leads to the absolute import.
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) raise();
    PyErr_Clear();
    return import_level(b, name, fromlist, 0);
}

// A name missing as an attribute is looked up in sys.modules as "module.name", as Python's own
// from statement does. In a circular import a submodule can be listed there before it is set on
// its parent.
void bind_names(Body& b, PyObject* module, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        Ref key = text(name);
        PyObject* v = PyObject_GetAttr(module, key);
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
            PyErr_Clear();
            Ref modname = getattr(module, ID(__name__));
            Ref full = own(PyUnicode_FromFormat("%S.%S", modname.get(), key.get()));
            if (PyDict_GetItemRef(PyImport_GetModuleDict(), full, &v) < 0) raise();
            if (!v) raise(PyExc_ImportError, "cannot import name %S", key.get());
        }
        Ref value = steal(v);
        check(PyDict_SetItem(b.dict, key, value));
    }
}

// A non-empty list makes the import return the module named, not its top-level package.
Ref fromlist_of(std::initializer_list<const char*> names) {
    Ref list = new_list(0);
    for (const char* name : names) check(PyList_Append(list, text(name)));
    return list;
}

}  // namespace

// Without a fromlist the import returns the top-level package, so import("a.b") binds "a", not
// "b".
void Body::import(const char* name, Loc loc) {
    line = static_cast<int>(loc.line());
    Ref m = import_either(*this, name, Py_None);
    std::string top(name);
    top = top.substr(0, top.find('.'));
    check(PyDict_SetItemString(dict, top.c_str(), m));
}

void Body::from_import(const char* module, std::initializer_list<const char*> names, Loc loc) {
    line = static_cast<int>(loc.line());
    Ref m = import_either(*this, module, fromlist_of(names));
    bind_names(*this, m, names);
}

// There is no absolute fallback here: a module missing from the package raises.
void Body::from_relative(const char* module, std::initializer_list<const char*> names, Loc loc) {
    line = static_cast<int>(loc.line());
    Ref m = import_level(*this, module, fromlist_of(names), 1);
    bind_names(*this, m, names);
}

void Body::assign(const char* name, Ref (*make)(Body&), Loc loc) {
    line = static_cast<int>(loc.line());
    // The value is computed before the name is bound, so a failure leaves an earlier binding
    // untouched.
    Ref value = make(*this);
    check(PyDict_SetItemString(dict, name, value));
}

void Body::function(const char* name, Def& d, Loc loc) {
    line = static_cast<int>(loc.line());
    Ref f = make_function(d, mod, name);
    check(PyDict_SetItemString(dict, name, f));
}

namespace {

// A class with one base that does not define a special method finds it
// where its base does, so the slot its base has serves it as well: a
// native slot of ours (which checks on every call what type(self) resolves
// the name to) is taken over, where the interpreter would have given the
// class its generic slot.
void inherit_native_slots(PyObject* cls, PyObject* bases, std::initializer_list<Member> members) {
    // With several bases the method resolution order decides where a name is found, so one base's
    // slots can't stand for all of them; such a class keeps the slots it was given.
    if (PyTuple_GET_SIZE(bases) != 1 || !PyType_Check(PyTuple_GET_ITEM(bases, 0))) return;
    auto* t = reinterpret_cast<PyTypeObject*>(cls);
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(bases, 0));
    // Looks at the member list as written, not at the dict of the finished type.
    auto defines = [&](const char* name) {
        for (const Member& m : members)
            if (!std::strcmp(m.name, name)) return true;
        return false;
    };
    if (!defines("__init__")) t->tp_init = base->tp_init;
    if (!defines("__get__")) t->tp_descr_get = base->tp_descr_get;
    if (!defines("__call__")) t->tp_call = base->tp_call;
    // A class made by type() has a mapping table of its own, so these writes do not reach the
    // base.
    if (t->tp_as_mapping && base->tp_as_mapping) {
        if (!defines("__getitem__")) t->tp_as_mapping->mp_subscript = base->tp_as_mapping->mp_subscript;
        // One slot serves both setting and deleting, so defining either name is enough to keep the
        // class's own.
        if (!defines("__setitem__") && !defines("__delitem__"))
            t->tp_as_mapping->mp_ass_subscript = base->tp_as_mapping->mp_ass_subscript;
    }
}

// The most derived metaclass of the bases.
Ref calculate_meta(PyObject* bases) {
    Py_ssize_t n = PyTuple_GET_SIZE(bases);
    if (n == 0) return borrow(reinterpret_cast<PyObject*>(&PyType_Type));
    // The winner changes only to a more derived type: metaclasses type and ABCMeta give ABCMeta in
    // either order, while two unrelated subclasses of type conflict.
    PyTypeObject* winner = Py_TYPE(PyTuple_GET_ITEM(bases, 0));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTypeObject* t = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        if (PyType_IsSubtype(winner, t)) continue;
        if (PyType_IsSubtype(t, winner)) {
            winner = t;
            continue;
        }
        raise(PyExc_TypeError,
              "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
              "metaclasses of all its bases");
    }
    return borrow(reinterpret_cast<PyObject*>(winner));
}

}  // namespace

// The class is bound in the module dict as the last step, so a failure earlier leaves that name as
// it was.
void Body::cls(const char* name, std::initializer_list<const char*> base_names, const char* doc,
               std::initializer_list<Member> members, Loc loc) {
    line = static_cast<int>(loc.line());
    // 1. the bases as written
    Ref orig = own(PyTuple_New(static_cast<Py_ssize_t>(base_names.size())));
    Py_ssize_t i = 0;
    for (const char* b : base_names) PyTuple_SET_ITEM(orig.get(), i++, dotted(b).release());

    // 2. __mro_entries__
    Ref resolved = new_list(0);
    // With bases (Generic[T],) the hook gives (Generic,): the class is built from the latter, and
    // __orig_bases__ keeps the former. When nothing is replaced, __orig_bases__ is not set.
    bool replaced = false;
    for (i = 0; i < PyTuple_GET_SIZE(orig.get()); ++i) {
        PyObject* base = PyTuple_GET_ITEM(orig.get(), i);
        if (!PyType_Check(base)) {
            PyObject* me = nullptr;
            if (PyObject_GetOptionalAttr(base, ID(__mro_entries__), &me) < 0) raise();
            if (me) {
                Ref entries_fn = steal(me);
                // The hook gets the whole original tuple. It may return several entries, or none,
                // which drops the base.
                Ref entries = call(entries_fn, orig);
                if (!PyTuple_Check(entries)) raise(PyExc_TypeError, "__mro_entries__ must return a tuple");
                for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(entries.get()); ++j)
                    check(PyList_Append(resolved, PyTuple_GET_ITEM(entries.get(), j)));
                replaced = true;
                continue;
            }
        }
        check(PyList_Append(resolved, base));
    }
    Ref bases = replaced ? own(PyList_AsTuple(resolved)) : orig.newref();

    // 3. metaclass, 4. namespace
    Ref meta = calculate_meta(bases);
    Ref cls_name = text(name);
    Ref ns;
    {
        PyObject* prepare = nullptr;
        if (PyObject_GetOptionalAttr(meta, ID(__prepare__), &prepare) < 0) raise();
        // __prepare__ may return a mapping that is not a dict, which is why members are stored
        // through setitem.
        if (prepare) {
            Ref p = steal(prepare);
            ns = call(p, cls_name, bases);
        } else {
            ns = new_dict();
        }
    }

    // 5. __module__, __qualname__, __doc__, __orig_bases__
    setitem(ns, ID(__module__), text(mod.full_name.c_str()));
    setitem(ns, ID(__qualname__), cls_name);
    if (doc) setitem(ns, ID(__doc__), text(doc));
    if (replaced) setitem(ns, ID(__orig_bases__), orig);

    // 6. the class body in order
    std::vector<Ref> needs_class;
    for (const Member& m : members) {
        Ref value;
        if (m.kind == Member::value) {
            // make gets the Body, not ns, so it reads module-level names rather than earlier
            // members of this class.
            value = m.make(*this);
        } else {
            std::string qualname = std::string(name) + "." + m.name;
            Ref f = make_function(*m.def, mod, qualname.c_str());
            // The function may be wrapped or moved from below, so a separate reference is kept for
            // setting its class later.
            if (m.def->flags & uses_super) needs_class.push_back(f.newref());
            if (m.kind == Member::classmethod)  // classmethod(f), which takes over f's name and docstring
                value = call(reinterpret_cast<PyObject*>(&PyClassMethod_Type), f);
            else if (m.kind == Member::staticmethod)
                value = call(builtin("staticmethod"), f);
            else
                value = std::move(f);
        }
        setitem(ns, text(m.name), value);
    }

    // 7. the class itself, 8. its methods' class cell, 9. the binding
    Ref cls = call(meta, cls_name, bases, ns);
    inherit_native_slots(cls, bases, members);
    for (Ref& f : needs_class) {
        Fn* fn = reinterpret_cast<Fn*>(f.get());
        // The class did not exist when the function was made, so it is filled in now. The function
        // holds a strong reference to the class that contains it.
        Py_XSETREF(fn->cls, Py_NewRef(cls.get()));
    }
    check(PyDict_SetItem(dict, cls_name, cls));
}

}  // namespace pm
