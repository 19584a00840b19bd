// A test-only module built on the frame: one function per kind of
// parameter list, a class hierarchy calling super(), a call-time global and a
// failing body on request.  Built into the staging copy only (never installed).
#include "frame/frame.hpp"

using namespace pm;

namespace {

// Every probe function returns the tuple of what it was bound to.
Ref f_none(Fn&) { return tuple(); }
Ref f_pos(Fn&, PyObject* a, PyObject* b) { return tuple(a, b); }
Ref f_dflt(Fn&, PyObject* a, PyObject* b, PyObject* c) { return tuple(a, b, c); }
Ref f_star(Fn&, PyObject* a, PyObject* args) { return tuple(a, args); }
Ref f_kwonly(Fn&, PyObject* a, PyObject* k, PyObject* opt) { return tuple(a, k, opt); }
Ref f_varkw(Fn&, PyObject* a, PyObject* kw) { return tuple(a, kw); }
Ref f_all(Fn&, PyObject* a, PyObject* b, PyObject* k, PyObject* args, PyObject* kw) {
    return tuple(a, b, k, args, kw);
}
Def none_def = def<f_none>("none", "");
Def pos_def = def<f_pos>("pos", "a, b");
Def dflt_def = def<f_dflt>("dflt", "a, b=None, c=True");
Def star_def = def<f_star>("star", "a, *args");
Def kwonly_def = def<f_kwonly>("kwonly", "a, *, k, opt=False");
Def varkw_def = def<f_varkw>("varkw", "a, **kw");
Def all_def = def<f_all>("everything", "a, b=None, *args, k, **kw", "Takes every kind of parameter.");

// def call(f, *args): return f(*args)
Ref f_call(Fn&, PyObject* f, PyObject* args) { return call_star(f, args, nullptr); }
Def call_def = def<f_call>("call", "f, *args");

// def inline(f): return f()      where f, one of this module's functions
// without parameters, has its body run here as a fast path runs one
Ref f_inline(Fn&, PyObject* fn) {
    if (!is_fn(fn)) raise(PyExc_TypeError, "not a function of the frame");
    return as_call_of(*reinterpret_cast<Fn*>(fn), nullptr, 0, [&](Fn& g) {
        PyObject* none[1] = {nullptr};
        return own(g.def->impl(g, none));
    });
}
Def inline_def = def<f_inline>("inline", "f");

// def lookup(): return thing      (a module global read at call time)
Ref f_lookup(Fn& f) { return f.global(ID(thing)); }
Def lookup_def = def<f_lookup>("lookup", "");

// def fail(exc): raise exc
Ref f_fail(Fn&, PyObject* exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    raise();
}
Def fail_def = def<f_fail>("fail", "exc");

// class Base:            def who(self, trail): return trail + ('Base',)
// class Child(Base):     def who(self, trail): return super().who(trail + ('Child',))
Ref Base_who(Fn&, PyObject*, PyObject* trail) {
    return own(PySequence_Concat(trail, tuple(LIT("Base"))));
}
Ref Child_who(Fn& f, PyObject* self, PyObject* trail) {
    Ref more = own(PySequence_Concat(trail, tuple(LIT("Child"))));
    return f.super_call(self, ID(who), more);
}
Def Base_who_def = def<Base_who>("who", "self, trail");
Def Child_who_def = def<Child_who>("who", "self, trail", nullptr, uses_super);

// class Calls: methods that do nothing, for measuring the cost of a call.
Ref Calls_m0(Fn&, PyObject*) { return none(); }
Ref Calls_m1(Fn&, PyObject*, PyObject*) { return none(); }
Ref Calls_m3(Fn&, PyObject*, PyObject*, PyObject*, PyObject*) { return none(); }
Def Calls_m0_def = def<Calls_m0>("m0", "self");
Def Calls_m1_def = def<Calls_m1>("m1", "self, a");
Def Calls_m3_def = def<Calls_m3>("m3", "self, a, b, c");
Def Calls_mkw_def = def<Calls_m1>("mkw", "self, a=None");

// def gen(items, log=None):
//     for x in items:
//         if isinstance(x, BaseException):
//             raise x
//         sent = yield x
//         if log is not None:
//             log.append(sent)
struct Echo final : GenBody {
    Ref it, log;
    bool yielded = false;
    Echo(PyObject* items, PyObject* log_) : it(iter(items)), log(borrow(log_)) {}
    Ref resume(PyObject* sent) override {
        if (yielded && log.get() != Py_None) check(PyList_Append(log, sent));
        Ref x = next(it);
        if (!x) return {};
        if (PyExceptionInstance_Check(x)) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(x.get())), x);
            raise();
        }
        yielded = true;
        return x;
    }
    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(it.get());
        Py_VISIT(log.get());
        return 0;
    }
};
Ref f_gen(Fn& f, PyObject* items, PyObject* log) { return new_generator<Echo>(f, items, log); }
Def gen_def = def<f_gen>("gen", "items, log=None", nullptr, generator);

// The guard's facts, seen from here: proved(obj) says whether type(obj)
// resolves `who` to Base's own function (a Stock of this module), and
// facts_kept() how many types this module keeps facts of.
Stock own_who{needs("who", Base_who_def)};
Ref f_proved(Fn&, PyObject* o) {
    Proof proof = own_who.check(Py_TYPE(o));
    return boolean(bool(proof) && proof.holds_for(o));
}
Def proved_def = def<f_proved>("proved", "obj");
Ref f_facts_kept(Fn&) { return integer(static_cast<Py_ssize_t>(facts::size())); }
Def facts_kept_def = def<f_facts_kept>("facts_kept", "");

void body(Body& b) {
    b.function("proved", proved_def);
    b.function("facts_kept", facts_kept_def);
    b.function("none", none_def);
    b.function("pos", pos_def);
    b.function("dflt", dflt_def);
    b.function("star", star_def);
    b.function("kwonly", kwonly_def);
    b.function("varkw", varkw_def);
    b.function("everything", all_def);
    b.function("call", call_def);
    b.function("inline", inline_def);
    b.function("lookup", lookup_def);
    b.function("fail", fail_def);
    b.function("gen", gen_def);
    b.cls("Base", {}, nullptr, {method("who", Base_who_def)});
    b.cls("Child", {"Base"}, nullptr, {method("who", Child_who_def)});
    // class Entries(Aliased): a base that is not a class but has __mro_entries__
    b.import("typing");
    b.assign("Aliased", [](Body& b) {
        return getitem(getattr(b.global("typing"), ID(List)), reinterpret_cast<PyObject*>(&PyLong_Type));
    });
    b.cls("Entries", {"Aliased"}, "A list subclass written against an alias.", {});
    b.cls("Calls", {}, nullptr,
          {method("m0", Calls_m0_def), method("m1", Calls_m1_def), method("m3", Calls_m3_def),
           method("mkw", Calls_mkw_def)});
    // The body fails on request, to show that a failed load can be retried.
    b.assign("fails", [](Body&) {
        Ref os = own(PyImport_ImportModule("os"));
        Ref environ = getattr(os, ID(environ));
        if (contains(environ, LIT("PROBE_FAIL_BODY"))) raise(PyExc_ValueError, "body failed on request");
        return none();
    });
    b.assign("__test__", [](Body&) { return new_dict(); });
}

Module probe{"probe", nullptr, body, {"super"}};

}  // namespace

PyMODINIT_FUNC PyInit_probe() { return probe.init(); }
