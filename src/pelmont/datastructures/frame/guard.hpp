// The one guard of the frame's fast paths.
//
// A method written as Python reaches most of what it does through steps a
// caller could redirect: special methods and other attributes looked up on
// type(self), attributes read through the class's attribute protocol.  A
// fast path may skip those steps only when they would find what the module
// itself put there.  `Stock` is that proof for one exact type: every name
// it needs resolves in the type to this module's own function made from a
// given `Def`, or (for instance attributes the path reads from the instance
// dict alone) to nothing at all, and attribute access is the generic one.
//
// A proof is made once per type version tag.  The interpreter gives a type a
// new tag whenever the type or any class of its MRO changes (assignment or
// deletion of an attribute, __bases__), never reusing one, so a proof keyed
// by the tag stays true for as long as the tag is the type's.  Making it
// looks names up in class dicts, which may itself run code (the __eq__ of a
// key of a class dict with the same hash): a proof is only made for classes
// whose dicts hold nothing but str keys, and only kept when the tag stayed
// the same throughout.
//
//  * check(type) answers, making the proof if needed: it may run code, so it
//    belongs before the fast path reads anything it relies on.
//  * holds(type) only consults a proof already made and never runs code: the
//    re-check after anything that may have run code (a call, a lookup, a
//    comparison, hashing, an allocation) and before the path goes on.
//  * fn(type, i) is the function the i-th need resolved to, while holds().
//
// A proof never keeps its type alive: the type is only compared, and a type
// made later at the same address has a new tag.
#pragma once

#include "function.hpp"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace pm {

// ---- watched dicts -------------------------------------------------------
//
// Module globals are read at call time (a module attribute rebound changes
// later calls), which is a dict lookup per read.  The frame watches the
// dicts it reads such names from (each module's dict, the builtins, and any
// other a module asks for) with one dict watcher shared by all the modules
// of the package; any change to any of them moves one counter.  A value
// read while the counter was at some value is still what a new read would
// give while it stays there.

// The counter (0 until the first module is loaded).
extern std::uint64_t* watched_version_;
inline std::uint64_t watched_version() noexcept { return watched_version_ ? *watched_version_ : 0; }
// Watch `dict` from now on (the shared watcher is set up on first use).
void watch_dict(PyObject* dict);

// True when every class of t's MRO has only exact str keys in its dict, so
// that looking a name up in them runs no code.  Runs none itself.
bool str_keys_only(PyTypeObject* t);
bool dict_str_keys_only(PyObject* dict);

// True when t's MRO ends with base's whole MRO: every class after base in
// t's MRO is the one after base in base's own, so super() in base's
// methods finds for an instance of t what it finds for one of base.
bool mro_ends_with(PyTypeObject* t, PyTypeObject* base) noexcept;

// self.<name> of an object whose type has no attribute `name` (a proof's
// `absent`), under generic attribute access: found in the instance dict
// alone.  When that dict holds exact str keys only, a lookup there only
// compares str and runs no code, so the value stored under the interned
// name itself is the answer, borrowed (the object holds its dict and the
// dict its values for as long as no code runs).  Null where only a real
// lookup can tell (no dict yet, a key of another type, the name stored
// under an equal str of its own): the caller then reads the attribute.
// (Asking for the dict makes it, as vars() would.)  Runs no code.
inline PyObject* plain_instance_attr(PyObject* self, PyObject* name) noexcept {
    if (!PyType_HasFeature(Py_TYPE(self), Py_TPFLAGS_MANAGED_DICT)) return nullptr;
    PyObject** slot = _PyObject_GetDictPtr(self);
    PyObject* dict = slot ? *slot : nullptr;
    if (!dict) return nullptr;
    PyObject *key, *value, *found = nullptr;
    Py_ssize_t pos = 0;
    for (Py_ssize_t left = PyDict_GET_SIZE(dict); left > 0; --left) {
        PyDict_Next(dict, &pos, &key, &value);
        if (key == name)
            found = value;
        else if (!PyUnicode_CheckExact(key))
            return nullptr;
    }
    return found;
}

struct Need {
    const char* name;
    std::vector<const Def*> defs;  // the module's own functions the name may resolve to
    PyObject* const* object = nullptr;  // or: the object (kept by the module) it must resolve to
    // neither: the name must resolve to nothing
};
inline Need needs(const char* name, const Def& d) { return {name, {&d}}; }
inline Need needs_any(const char* name, std::initializer_list<const Def*> defs) { return {name, defs}; }
inline Need needs_object(const char* name, PyObject* const& where) { return {name, {}, &where}; }
inline Need absent(const char* name) { return {name, {}}; }

class Stock {
public:
    // How the path treats the attributes of its object: it may count on the
    // generic attribute protocol (no __getattribute__ or __getattr__ of the
    // class's own), also on the generic way of storing them (no __setattr__),
    // or read none of them itself (a metaclass's path, say, where the
    // object is a class with the type's own protocol).
    enum Access { generic_reads, generic_writes, no_attributes };
    // `also`: a further condition on the type that runs no code and holds as
    // long as the type's tag does (its MRO, its slots), proved with the rest.
    Stock(std::initializer_list<Need> needs, Access access = generic_reads, bool (*also)(PyTypeObject*) = nullptr)
        : needs_(needs), access_(access), also_(also) {}
    Stock(const Stock&) = delete;
    Stock& operator=(const Stock&) = delete;

    bool check(PyTypeObject* t) {
        const Proof* p = find(t);
        return p ? p->stock : prove(t);
    }
    bool holds(PyTypeObject* t) const noexcept {
        const Proof* p = find(t);
        return p && p->stock;
    }
    // The function the i-th need resolved to in `t` (borrowed from the
    // proof, which holds it).  Only while holds(t).
    Fn* fn(PyTypeObject* t, std::size_t i) const noexcept { return reinterpret_cast<Fn*>(find(t)->fns[i]); }

private:
    struct Proof {
        const void* type = nullptr;  // compared only (see SuperCache)
        unsigned int tag = 0;
        std::vector<PyObject*> fns;  // strong references, by need (NULL for `absent`)
        bool stock = false;          // (a type found not stock is remembered too)
    };
    static constexpr std::size_t ways = 4;  // the last few types proved

    const Proof* find(PyTypeObject* t) const noexcept {
        for (const Proof& p : proofs_)
            if (p.type == t && p.tag && t->tp_version_tag == p.tag) return &p;
        return nullptr;
    }
    bool prove(PyTypeObject* t);
    void remember(PyTypeObject* t, unsigned int tag, std::vector<PyObject*> fns, bool stock);

    std::vector<Need> needs_;
    Access access_;
    bool (*also_)(PyTypeObject*);
    std::vector<PyObject*> names_;  // interned, made on first use
    Proof proofs_[ways];
    std::size_t next_ = 0;
};

// isinstance(x, cls) for an abstract base class `cls` (such as
// collections.abc.Mapping), remembered per exact type of x.  The answer for
// a type is the interpreter's own, asked once (running whatever hooks the
// classes have, as isinstance does); it is kept while nothing it depends on
// changed: the type, cls and cls's metaclass (their version tags) and the
// registrations of all abstract classes (abc.get_cache_token(), which
// changes on every register()).  Only for types whose instances cannot
// claim another __class__.
class AbcCheck {
public:
    bool isinstance(PyObject* x, PyObject* cls);

private:
    struct Answer {
        const void* type = nullptr;  // compared only
        unsigned int tag = 0;
        const void* cls = nullptr;
        unsigned int cls_tag = 0, meta_tag = 0;
        long long token = -1;
        bool yes = false;
    };
    static constexpr std::size_t ways = 8;
    Answer answers_[ways];
    std::size_t next_ = 0;
};

}  // namespace pm
