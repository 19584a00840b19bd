// The one guard of the frame's fast paths.
//
// A method written as Python reaches most of what it does through steps a
// caller could redirect: special methods and other attributes looked up on
// type(self), attributes read through the class's attribute protocol, the
// class after the defining one that super() walks to.  A fast path may skip
// those steps only when they would find what the module itself put there.
// `Stock` is that proof for one exact type: every name it needs resolves in
// the type (or, for a super() step, in the classes after a given one in the
// type's MRO) to this module's own function made from a given `Def`, to a
// given object, or to nothing at all; and attribute access is the generic
// one.
//
// What is proved of a type holds for one version tag.  The interpreter gives
// a type a new tag whenever the type or any class of its MRO changes
// (assignment or deletion of an attribute, __bases__), never reusing one,
// and while a type keeps its tag the dicts of its MRO keep what they hold:
// so a proof, and the functions it found in those dicts (borrowed from
// them), stay true for exactly as long as the tag is the type's.  Making a
// proof looks names up in class dicts, which may itself run code (the __eq__
// of a key of another type with the same hash): a proof is only made for
// classes whose dicts hold nothing but str keys, and those lookups then run
// no code.
//
// The API leaves no gap between proof and use:
//  * check(type) answers with a `Proof`, making it if needed.  A Proof holds
//    the type and the functions the path will call, so whatever runs later
//    cannot free them; the only way to a function is through the Proof.
//    check() never throws (a proof it cannot make for lack of memory is no
//    proof: the path takes the ordinary road).
//  * Proof::holds() is the re-check after anything that may have run code (a
//    call, a lookup, a comparison, hashing, an allocation) and before the
//    path goes on: the type still has the tag the proof was made under.  It
//    never runs code.
//
// Every type the frame remembers facts of has one record (`Facts`) in a table
// of the module, made for its current tag and renewed when the tag changes.
// Records keep no reference to the type nor to anything found in it; a weak
// reference to the type forgets the record when the type goes, so the table
// holds as many types as the program keeps alive, and no more.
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
// of the package.  A write to one of them under a name some module has read
// (or any change that may touch every name: clearing, cloning, a key that
// is not an exact str) moves one counter.  A value read while the counter
// was at some value is still what a new read would give while it stays
// there.  When the watcher is no longer the package's (another extension
// cleared it), the counter reads 0 from then on: every read is made afresh.

struct Watching;
extern Watching* watching_;
std::uint64_t watched_version_slow() noexcept;
// The counter: 0 when reads may not be answered from memory.
inline std::uint64_t watched_version() noexcept;
// Watch `dict` from now on (the shared watcher is set up on first use).
void watch_dict(PyObject* dict);
// Say that functions remember what they read under `name` (an exact str),
// so a write under that name must move the counter.
void watch_name(PyObject* name) noexcept;
// True when no key that is not an exact str has entered a watched dict
// since `since` (a value of key_version()): looking names up in the watched
// dicts then runs no code.
std::uint64_t key_version() noexcept;

// True when every class of t's MRO has only exact str keys in its dict, so
// that looking a name up in them runs no code.  Runs none itself.
bool str_keys_only(PyTypeObject* t) noexcept;
bool dict_str_keys_only(PyObject* dict) noexcept;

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

// ---- what a fast path needs of a type ------------------------------------

struct Need {
    const char* name;
    std::vector<const Def*> defs;       // the module's own functions the name may resolve to
    PyObject* const* object = nullptr;  // or: the object (kept by the module) it must resolve to
    // neither: the name must resolve to nothing
    PyTypeObject* const* after = nullptr;  // looked up after this class in the MRO (a super() step)
    bool handed = false;  // the path calls the function found: the Proof holds it
};
// type(self).name is the module's own function made from `d` (or one of `defs`).
inline Need needs(const char* name, const Def& d) { return {name, {&d}}; }
inline Need needs_any(const char* name, std::initializer_list<const Def*> defs) { return {name, defs}; }
// ... and the path calls it: the Proof hands it over, held.
inline Need calls(const char* name, const Def& d) { return {name, {&d}, nullptr, nullptr, true}; }
inline Need calls_any(const char* name, std::initializer_list<const Def*> defs) {
    return {name, defs, nullptr, nullptr, true};
}
// type(self).name is the very object the module keeps in `where`.
inline Need needs_object(const char* name, PyObject* const& where) { return {name, {}, &where}; }
// type(self) has no attribute `name` (it is read from the instance alone).
inline Need absent(const char* name) { return {name, {}}; }
// super(C, self).name, C being the class the module keeps in `cls`, is the
// object kept in `where` (or the module's own function made from `d`).
inline Need super_finds(PyTypeObject* const& cls, const char* name, PyObject* const& where) {
    return {name, {}, &where, &cls};
}
inline Need super_finds(PyTypeObject* const& cls, const char* name, const Def& d) {
    return {name, {&d}, nullptr, &cls};
}

// What a Stock proved of one type, held for the path that relies on it: the
// type and the functions the path calls (its `calls` needs).
class Proof {
public:
    static constexpr std::size_t max_fns = 4;  // `calls` needs must be among a Stock's first four

    Proof() noexcept = default;
    Proof(Proof&& o) noexcept : type_(o.type_), tag_(o.tag_), n_(o.n_) {
        for (std::size_t i = 0; i < n_; ++i) fns_[i] = o.fns_[i];
        o.type_ = nullptr;
        o.n_ = 0;
    }
    Proof& operator=(Proof&& o) noexcept {
        if (this != &o) {
            Proof old(std::move(*this));
            type_ = o.type_;
            tag_ = o.tag_;
            n_ = o.n_;
            for (std::size_t i = 0; i < n_; ++i) fns_[i] = o.fns_[i];
            o.type_ = nullptr;
            o.n_ = 0;
        }
        return *this;
    }
    Proof(const Proof&) = delete;
    Proof& operator=(const Proof&) = delete;
    ~Proof() {
        for (std::size_t i = 0; i < n_; ++i) Py_XDECREF(fns_[i]);
        Py_XDECREF(reinterpret_cast<PyObject*>(type_));
    }

    explicit operator bool() const noexcept { return type_ != nullptr; }
    // Still true: the type has kept the tag the proof was made under (so
    // every class of its MRO is as it was).  Runs no code.
    bool holds() const noexcept { return type_ && type_->tp_version_tag == tag_; }
    // ... and `o` is still of that type.
    bool holds_for(PyObject* o) const noexcept { return holds() && Py_TYPE(o) == type_; }
    PyTypeObject* type() const noexcept { return type_; }
    // The function the i-th need (a `calls` need) resolved to, held by the proof.
    Fn& fn(std::size_t i) const noexcept { return *reinterpret_cast<Fn*>(fns_[i]); }
    PyObject* fn_object(std::size_t i) const noexcept { return fns_[i]; }

private:
    friend class Stock;
    PyTypeObject* type_ = nullptr;  // strong
    unsigned int tag_ = 0;
    std::uint8_t n_ = 0;  // fns_[0, n_) are strong (null where a need is not a `calls` one)
    PyObject* fns_[max_fns];
};

// Facts about types, kept per module (see the top of this file).
namespace facts {
struct Verdict {
    unsigned char state = 0;  // unknown, proved, refused
    PyObject* fns[Proof::max_fns] = {};  // borrowed from the MRO's dicts (see above)
};
enum : unsigned char { unknown = 0, proved = 1, refused = 2 };
struct SuperAnswer {
    const void* cls;  // compared only: it is in the type's MRO while the tag holds
    PyObject* name;   // interned, kept for the process
    PyObject* found;  // borrowed from a dict of the MRO
};
struct AbcAnswer {
    const void* cls;  // compared only, with its tag and its metaclass's
    unsigned int cls_tag, meta_tag;
    std::uint64_t token;
    bool yes;
};
struct Facts {
    PyTypeObject* type;  // compared only: the record goes when the type goes
    unsigned int tag;    // the tag all of the below were made under
    std::vector<Verdict> verdicts;  // by Stock number
    std::vector<SuperAnswer> supers;
    std::vector<AbcAnswer> abc;
    PyObject* watch = nullptr;  // weak reference to a heap type, forgetting the record
    // Back-off for a type whose tag keeps changing (a class attribute
    // written between calls, say): proving it again at every use would cost
    // more than the ordinary road saves.  `uses` counts the answers given
    // under the current tag; a record renewed `churn` times in a row after
    // few uses makes the next `skip` uses take the ordinary road, a pause
    // that doubles each time (up to a bound) and shrinks again once proofs
    // are used.
    std::uint32_t uses = 0, skip = 0;
    std::uint8_t churn = 0, level = 0;
    std::int8_t honest = -1;  // instances report type(x) as __class__ (-1: not asked yet)
};

// The module's table: open addressing over the type's address.
struct Table {
    Facts** slots = nullptr;
    std::size_t mask = 0;  // capacity - 1 (capacity a power of two, or 0)
    std::size_t used = 0, filled = 0;  // live records; live and forgotten slots
};
extern Table table;
extern Facts* const forgotten;  // a slot whose record went

inline std::size_t slot_of(const void* t, std::size_t mask) noexcept {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(t) >> 4) * 0x9E3779B97F4A7C15ull >> 32) & mask;
}
// The record of t, when it was made under t's current tag (counted as a
// use).  Runs no code.
inline Facts* current(PyTypeObject* t) noexcept {
    if (!table.mask) return nullptr;
    for (std::size_t i = slot_of(t, table.mask);; i = (i + 1) & table.mask) {
        Facts* f = table.slots[i];
        if (!f) return nullptr;
        if (f != forgotten && f->type == t) {
            if (!f->tag || f->tag != t->tp_version_tag) return nullptr;
            ++f->uses;
            return f;
        }
    }
}
// The record of t for its current tag, made or renewed (its old contents
// dropped) as needed; null when t has no tag to key it by, or while t backs
// off (see Facts).  Allocates and may throw; runs no code.
Facts* record(PyTypeObject* t);
// Live records (for tests of the table's bound).
std::size_t size() noexcept;
}  // namespace facts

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
    Stock(std::initializer_list<Need> needs, Access access = generic_reads, bool (*also)(PyTypeObject*) = nullptr);
    Stock(const Stock&) = delete;
    Stock& operator=(const Stock&) = delete;

    // The proof for t, made now if need be (which may run code, so it
    // belongs before the path reads anything it relies on); empty when t is
    // not stock.  Never throws, and leaves no exception set.
    Proof check(PyTypeObject* t) noexcept {
        // The type asked last, first: while it keeps its tag it is alive
        // (a type made later at its address has another tag), and so is
        // its record, whose verdict under that tag is final.
        if (t == last_type_ && t->tp_version_tag == last_tag_) [[likely]] {
            ++last_facts_->uses;
            return last_->state == facts::proved ? made(t, last_tag_, *last_) : Proof();
        }
        // (a record has a verdict for every Stock of the module)
        if (facts::Facts* f = facts::current(t)) {
            const facts::Verdict& v = f->verdicts[number_];
            if (v.state != facts::unknown) {
                remember(t, f, v);
                return v.state == facts::proved ? made(t, f->tag, v) : Proof();
            }
        }
        return prove(t);
    }
    // Only the answer, made now if need be, for a path that acts on it before
    // anything can run code (it holds nothing).  Never throws.
    bool proves(PyTypeObject* t) noexcept {
        if (t == last_type_ && t->tp_version_tag == last_tag_) [[likely]] {  // (as in check)
            ++last_facts_->uses;
            return last_->state == facts::proved;
        }
        if (facts::Facts* f = facts::current(t)) {
            const facts::Verdict& v = f->verdicts[number_];
            if (v.state != facts::unknown) {
                remember(t, f, v);
                return v.state == facts::proved;
            }
        }
        return bool(prove(t));
    }
    // Whether t is proved stock under its current tag, from what is already
    // known.  Runs no code.
    bool holds(PyTypeObject* t) const noexcept {
        facts::Facts* f = facts::current(t);
        return f && f->verdicts[number_].state == facts::proved;
    }

private:
    Proof made(PyTypeObject* t, unsigned int tag, const facts::Verdict& v) const noexcept {
        Proof p;
        p.type_ = reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(t)));
        p.tag_ = tag;
        for (std::size_t i = 0; i < nfns_; ++i) p.fns_[i] = Py_XNewRef(v.fns[i]);  // (null but for `calls`)
        p.n_ = static_cast<std::uint8_t>(nfns_);
        return p;
    }
    Proof prove(PyTypeObject* t) noexcept;
    void remember(PyTypeObject* t, facts::Facts* f, const facts::Verdict& v) noexcept {
        last_type_ = t;
        last_tag_ = f->tag;
        last_facts_ = f;
        last_ = &v;
    }
    bool resolves(PyTypeObject* t, std::size_t i, PyObject** fn);

    std::vector<Need> needs_;
    Access access_;
    bool (*also_)(PyTypeObject*);
    std::size_t number_;    // this Stock's verdict in every record
    std::size_t nfns_ = 0;  // the first needs, up to the last `calls` one
    std::vector<PyObject*> names_;  // interned, made on first use
    PyTypeObject* last_type_ = nullptr;  // compared only
    unsigned int last_tag_ = 0;
    facts::Facts* last_facts_ = nullptr;
    const facts::Verdict* last_ = nullptr;
};

// isinstance(x, cls) for an abstract base class `cls` (such as
// collections.abc.Mapping), remembered per exact type of x.  The answer for
// a type is the interpreter's own, asked once (running whatever hooks the
// classes have, as isinstance does); it is kept while nothing it depends on
// changed: the type, cls and cls's metaclass (their version tags) and the
// registrations of all abstract classes (abc.get_cache_token(), which
// changes on every register()).  Only for types whose instances cannot
// claim another __class__: isinstance reads x.__class__ through the type's
// attribute protocol, so the type must have the generic one and find
// object's own __class__.
class AbcCheck {
public:
    bool isinstance(PyObject* x, PyObject* cls);
};

// Whether instances of t report type(x) as their __class__, found without
// running code: t has the generic attribute protocol and (its MRO holding
// str keys alone) gives `__class__` the one descriptor of object.
// Remembered with t's facts.  Runs no code.
bool honest_class_slow(PyTypeObject* t) noexcept;
inline bool honest_class(PyTypeObject* t) noexcept {
    if (facts::Facts* f = facts::current(t); f && f->honest >= 0) return f->honest;
    return honest_class_slow(t);
}

// isinstance(o, cls) for a class whose metaclass is `type` and whose
// instance check is therefore type's own (str, slice, ...).  Where type(o)
// is not a subclass of cls, isinstance reads o.__class__ (a proxy may claim
// another class there); that read is skipped only where it would run no
// code and find type(o).
inline bool isinstance_of(PyObject* o, PyTypeObject* cls) {
    if (PyObject_TypeCheck(o, cls)) return true;
    // (the interpreter's int, str and None answer with their own type)
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyLong_Type || t == &PyUnicode_Type || o == Py_None || honest_class(t)) return false;
    return check(PyObject_IsInstance(o, reinterpret_cast<PyObject*>(cls))) != 0;
}

// ---- the watched dicts' counter, inline --------------------------------------

struct Watching {
    int watcher;
    std::uint64_t version;      // moved by every change that may matter
    std::uint64_t key_version;  // moved when a key of another type may have entered
    // The interpreter's slot of this watcher: while it holds `callback`,
    // the watcher is still the package's.
    PyDict_WatchCallback const* slot;
    PyDict_WatchCallback callback;
    std::uint64_t names[16];  // bits by hash: the names functions remember
};

inline std::uint64_t watched_version() noexcept {
    Watching* w = watching_;
    if (!w || !w->slot || *w->slot != w->callback) [[unlikely]]
        return 0;
    return w->version;
}

}  // namespace pm
