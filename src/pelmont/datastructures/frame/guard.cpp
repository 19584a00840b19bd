// The proof of a fast path's type, the facts kept per type, and the
// watched dicts: see guard.hpp.
#include "guard.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace pm {

bool dict_str_keys_only(PyObject* dict) noexcept {
    PyObject *k, *v;
    for (Py_ssize_t pos = 0; PyDict_Next(dict, &pos, &k, &v);)
        if (!PyUnicode_CheckExact(k)) return false;
    return true;
}

bool str_keys_only(PyTypeObject* t) noexcept {
    PyObject* mro = t->tp_mro;
    if (!mro) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        // (the dict of a static type is a new reference of its own; nothing
        // here runs code, so the MRO stays as it is)
        PyObject* dict = PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)));
        if (!dict) {
            PyErr_Clear();
            return false;
        }
        bool plain = dict_str_keys_only(dict);
        Py_DECREF(dict);
        if (!plain) return false;
    }
    return true;
}

bool mro_ends_with(PyTypeObject* t, PyTypeObject* base) noexcept {
    PyObject *mro = t->tp_mro, *tail = base->tp_mro;
    if (!mro || !tail) return false;
    Py_ssize_t n = PyTuple_GET_SIZE(mro), m = PyTuple_GET_SIZE(tail);
    if (m > n) return false;
    for (Py_ssize_t i = 0; i < m; ++i)
        if (PyTuple_GET_ITEM(mro, n - m + i) != PyTuple_GET_ITEM(tail, i)) return false;
    return true;
}

// ---- facts about types ----------------------------------------------------------

namespace {
std::size_t stocks_made = 0;  // Stocks of this module: each has its verdict in every record
}

namespace facts {

Table table;
namespace {
Facts forgotten_record{};
}
Facts* const forgotten = &forgotten_record;

std::size_t size() noexcept { return table.used; }

namespace {

// Puts f in a table of the given capacity (which has room).
void place(Facts** slots, std::size_t mask, Facts* f) noexcept {
    std::size_t i = slot_of(f->type, mask);
    while (slots[i]) i = (i + 1) & mask;
    slots[i] = f;
}

// Room for one more record: the table grows (or is rebuilt without its
// forgotten slots) when live and forgotten slots would pass half of it.
void make_room() {
    std::size_t capacity = table.mask + 1;
    if (table.mask && (table.filled + 1) * 2 <= capacity) return;
    std::size_t want = 16;
    while (want < (table.used + 1) * 4) want *= 2;
    auto** slots = new Facts*[want]();
    if (table.mask) {
        for (std::size_t i = 0; i < capacity; ++i)
            if (Facts* f = table.slots[i]; f && f != forgotten) place(slots, want - 1, f);
        delete[] table.slots;
    }
    table.slots = slots;
    table.mask = want - 1;
    table.filled = table.used;
}

Facts** find_slot(const void* t) noexcept {
    if (!table.mask) return nullptr;
    for (std::size_t i = slot_of(t, table.mask);; i = (i + 1) & table.mask) {
        Facts* f = table.slots[i];
        if (!f) return nullptr;
        if (f != forgotten && f->type == t) return &table.slots[i];
    }
}

// The callback of the weak reference to a heap type whose facts are kept:
// the type is going, and its record with it.
struct Forgetter {
    PyObject_HEAD
    const void* type;
};

PyObject* forget_type(PyObject* self, PyObject*, PyObject*) noexcept {
    const void* t = reinterpret_cast<Forgetter*>(self)->type;
    if (Facts** slot = find_slot(t)) {
        Facts* f = *slot;
        *slot = forgotten;
        --table.used;
        // (the weak reference is dead; the interpreter holds it and this
        // callback while it runs, so dropping ours runs nothing)
        Py_XDECREF(f->watch);
        delete f;
    }
    Py_RETURN_NONE;
}

void forgetter_dealloc(PyObject* self) noexcept { PyObject_Free(self); }

PyTypeObject forgetter_type = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
    t.tp_name = "pelmont.type_facts_forgetter";
    t.tp_basicsize = sizeof(Forgetter);
    t.tp_dealloc = forgetter_dealloc;
    t.tp_call = forget_type;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    return t;
}();

}  // namespace

namespace {
// A renewal is paid for by this many uses of what the record said; this
// many renewals in a row that were not make the type pause for `pause`
// uses, twice as long at each further pause up to pause << max_level.
constexpr std::uint32_t renewal_paid = 8, pause = 64;
constexpr std::uint8_t churn_limit = 4, max_level = 10;
}  // namespace

Facts* record(PyTypeObject* t) {
    if (!PyUnstable_Type_AssignVersionTag(t)) return nullptr;
    unsigned int tag = t->tp_version_tag;
    if (Facts** slot = find_slot(t)) {
        Facts* f = *slot;
        if (f->tag != tag) {  // made under an earlier tag: what it said is void
            if (f->skip) {  // backing off
                --f->skip;
                return nullptr;
            }
            if (f->uses >= renewal_paid) {
                f->churn = 0;
                if (f->level) --f->level;
            } else if (++f->churn >= churn_limit) {
                f->churn = 0;
                f->skip = pause << f->level;
                if (f->level < max_level) ++f->level;
                f->tag = 0;  // (nothing is kept meanwhile)
                f->verdicts.assign(stocks_made, Verdict{});
                f->supers.clear();
                f->abc.clear();
                return nullptr;
            }
            f->tag = tag;
            f->uses = 0;
            f->honest = -1;
            f->verdicts.assign(stocks_made, Verdict{});
            f->supers.clear();
            f->abc.clear();
        }
        return f;
    }
    // A heap type may go: a weak reference forgets its record then.  (A
    // static type lives as long as the process.)
    Ref watch;
    if (PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE)) {
        if (!PyType_HasFeature(&forgetter_type, Py_TPFLAGS_READY)) check(PyType_Ready(&forgetter_type));
        Forgetter* c = PyObject_New(Forgetter, &forgetter_type);
        if (!c) raise();
        c->type = t;
        Ref callback = steal(reinterpret_cast<PyObject*>(c));
        watch = own(PyWeakref_NewRef(reinterpret_cast<PyObject*>(t), callback));
    }
    make_room();
    auto* f = new Facts{t, tag, std::vector<Verdict>(stocks_made), {}, {}, watch.release()};
    place(table.slots, table.mask, f);
    ++table.used;
    ++table.filled;
    // (nothing above ran code, so the tag is still the type's)
    return f;
}

}  // namespace facts

// ---- Stock ------------------------------------------------------------------------

Stock::Stock(std::initializer_list<Need> needs, Access access, bool (*also)(PyTypeObject*))
    : needs_(needs), access_(access), also_(also), number_(stocks_made++) {
    for (std::size_t i = 0; i < needs_.size(); ++i)
        if (needs_[i].handed) nfns_ = i + 1;
    if (nfns_ > Proof::max_fns) {
        std::fprintf(stderr, "pelmont: a Stock hands over need %zu, past the first %zu\n", nfns_ - 1, Proof::max_fns);
        std::abort();
    }
}

// Whether need i holds for t; *fn is what the name resolved to (borrowed
// from a dict of t's MRO).  Only for t whose dicts hold str keys alone:
// nothing here runs code.
bool Stock::resolves(PyTypeObject* t, std::size_t i, PyObject** fn) {
    const Need& n = needs_[i];
    Ref attr;
    if (n.after) {
        // the classes after *n.after in t's MRO, as super() walks them
        PyTypeObject* start = *n.after;
        PyObject* mro = t->tp_mro;
        if (!start || !mro) return false;
        Py_ssize_t k = 0, size = PyTuple_GET_SIZE(mro);
        while (k < size && PyTuple_GET_ITEM(mro, k) != reinterpret_cast<PyObject*>(start)) ++k;
        if (k == size) return false;
        for (++k; k < size && !attr; ++k) {
            Ref dict = own(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, k))));
            PyObject* found = nullptr;
            if (PyDict_GetItemRef(dict, names_[i], &found) < 0) raise();
            attr = steal(found);
        }
    } else {
        attr = steal(_PyType_LookupRef(t, names_[i]));
    }
    *fn = attr.get();  // (the dict it came from holds it while the tag holds)
    if (n.object) return attr && attr.get() == *n.object;
    if (n.defs.empty()) return !attr;
    return attr && is_fn(attr) &&
           std::find(n.defs.begin(), n.defs.end(), reinterpret_cast<Fn*>(attr.get())->def) != n.defs.end();
}

Proof Stock::prove(PyTypeObject* t) noexcept {
    try {
        if (names_.empty()) {
            std::vector<PyObject*> names;
            for (const Need& n : needs_) names.push_back(Id(n.name).get());
            names_ = std::move(names);
        }
        facts::Facts* f = facts::record(t);
        if (!f) return Proof();  // no tag to keep it under
        facts::Verdict v;
        v.state = facts::refused;
        bool stock = true;
        if ((access_ != no_attributes && t->tp_getattro != PyObject_GenericGetAttr) ||
            (access_ == generic_writes && t->tp_setattro != PyObject_GenericSetAttr)) {
            stock = false;
        } else if (!str_keys_only(t)) {
            // A key of another type may compare equal to a name and run code
            // in its __eq__ whenever a lookup meets it, as the interpreter's
            // lookups would; such a class takes the ordinary road.
            stock = false;
        }
        for (std::size_t i = 0; i < needs_.size() && stock; ++i) {
            PyObject* found = nullptr;
            stock = resolves(t, i, &found);
            if (i < nfns_ && needs_[i].handed) v.fns[i] = found;
        }
        if (stock && also_) stock = also_(t);
        if (stock) v.state = facts::proved;
        // (nothing above ran code: the record is still t's, under its tag)
        f->verdicts[number_] = v;
        remember(t, f, f->verdicts[number_]);
        return stock ? made(t, f->tag, v) : Proof();
    } catch (const Error&) {
    } catch (const std::bad_alloc&) {
    }
    // No proof for lack of memory: the ordinary road, which meets the same
    // shortage (or not) itself.
    PyErr_Clear();
    return Proof();
}

// ---- watched dicts --------------------------------------------------------

Watching* watching_ = nullptr;

// The offset of the interpreter's dict watcher slots (interp_probe.cpp).
std::size_t dict_watchers_offset() noexcept;

namespace {

void note_name(Watching* w, PyObject* name) noexcept {
    Py_hash_t h = PyObject_Hash(name);  // (an exact str: its own hash, no code)
    std::uint64_t bit = static_cast<std::uint64_t>(h) & 1023;
    w->names[bit >> 6] |= std::uint64_t{1} << (bit & 63);
}

int on_dict_event(PyDict_WatchEvent event, PyObject*, PyObject* key, PyObject*) noexcept {
    Watching* w = watching_;
    if (!w) return 0;
    switch (event) {
        case PyDict_EVENT_ADDED:
        case PyDict_EVENT_MODIFIED:
        case PyDict_EVENT_DELETED:
            if (PyUnicode_CheckExact(key)) {
                Py_hash_t h = PyObject_Hash(key);
                std::uint64_t bit = static_cast<std::uint64_t>(h) & 1023;
                if (w->names[bit >> 6] & (std::uint64_t{1} << (bit & 63))) ++w->version;
                return 0;
            }
            break;
        default:  // cleared, cloned from another dict, deallocated
            break;
    }
    ++w->version;
    ++w->key_version;
    return 0;
}

Watching* watching() {
    if (watching_) return watching_;
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) raise(PyExc_RuntimeError, "no interpreter state dict");
    // (the name says which layout of Watching the package's modules share)
    static const char key[] = "pelmont.datastructures frame watcher 2";
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(state, key, &found) < 0) raise();
    if (found) {
        Ref capsule = steal(found);
        auto* w = static_cast<Watching*>(PyCapsule_GetPointer(capsule, key));
        if (!w) raise();
        watching_ = w;
        return w;
    }
    auto* w = static_cast<Watching*>(PyMem_RawCalloc(1, sizeof(Watching)));
    if (!w) throw std::bad_alloc();
    w->version = 1;
    w->key_version = 1;
    w->watcher = PyDict_AddWatcher(on_dict_event);
    if (w->watcher < 0) {
        PyMem_RawFree(w);
        raise();
    }
    // The interpreter keeps its watchers in a table of its state; the slot
    // of ours is read on every remembered read, to see that the watcher is
    // still the package's.  Found from the interpreter's own layout, and
    // used only when it holds our callback now (else nothing is remembered).
    auto* slot = reinterpret_cast<PyDict_WatchCallback const*>(
                     reinterpret_cast<const char*>(PyInterpreterState_Get()) + dict_watchers_offset()) +
                 w->watcher;
    w->callback = on_dict_event;
    w->slot = *slot == on_dict_event ? slot : nullptr;
    // (the callback of this module's copy serves every module)
    Ref capsule = own(PyCapsule_New(w, key, nullptr));
    check(PyDict_SetItemString(state, key, capsule));
    watching_ = w;
    return w;
}

}  // namespace

std::uint64_t key_version() noexcept { return watching_ ? watching_->key_version : 0; }

void watch_dict(PyObject* dict) {
    Watching* w = watching();
    check(PyDict_Watch(w->watcher, dict));
    ++w->version;
    ++w->key_version;  // (whatever it holds is to be looked at)
}

void watch_name(PyObject* name) noexcept {
    if (watching_) note_name(watching_, name);
}

// ---- isinstance(x, abstract class) ------------------------------------------------

namespace {

// abc.get_cache_token(): the count of registrations with any abstract
// class.  The count lives in the state of the interpreter's _abc module,
// after the type of the classes' registries; when the state is found laid
// out so (both fields agree with what the module itself reports), it is
// read from there, else the function is called each time.
struct AbcState {
    PyTypeObject* data_type;
    std::uint64_t invalidation_counter;
};

std::uint64_t abc_token() {
    static PyObject* get_token = nullptr;
    static const AbcState* state = nullptr;
    if (state) return state->invalidation_counter;
    Ref abc = own(PyImport_ImportModule("_abc"));
    if (!get_token) get_token = getattr(abc, ID(get_cache_token)).release();  // kept for the process
    Ref token = own(PyObject_CallNoArgs(get_token));
    unsigned long long value = PyLong_AsUnsignedLongLong(token);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise();
    if (auto* s = static_cast<const AbcState*>(PyModule_GetState(abc))) {
        // the registry type: that of an abstract class's _abc_impl
        Ref collections_abc = own(PyImport_ImportModule("collections.abc"));
        Ref sized = getattr(collections_abc, ID(Sized));
        PyObject* impl = nullptr;
        if (PyObject_GetOptionalAttr(sized, ID(_abc_impl), &impl) < 0) raise();
        Ref i = steal(impl);
        if (i && s->data_type == Py_TYPE(i.get()) && s->invalidation_counter == value)
            state = s;  // the module is never unloaded
    } else {
        PyErr_Clear();
    }
    return value;
}

unsigned int tag_of(PyTypeObject* t) { return PyUnstable_Type_AssignVersionTag(t) ? t->tp_version_tag : 0; }

}  // namespace

bool honest_class_slow(PyTypeObject* t) noexcept {
    static PyObject* object_class = nullptr;  // object.__dict__['__class__'], kept for the process
    static PyObject* name = nullptr;
    if (!object_class) {
        PyObject* d = PyType_GetDict(&PyBaseObject_Type);
        name = name ? name : PyUnicode_InternFromString("__class__");
        if (!d || !name || PyDict_GetItemRef(d, name, &object_class) <= 0) {
            Py_XDECREF(d);
            PyErr_Clear();
            return false;  // (no memory: the ordinary road)
        }
        Py_DECREF(d);
    }
    unsigned int tag = PyUnstable_Type_AssignVersionTag(t) ? t->tp_version_tag : 0;
    if (!tag || t->tp_getattro != PyObject_GenericGetAttr || !str_keys_only(t)) return false;
    PyObject* attr = _PyType_LookupRef(t, name);
    bool honest = attr == object_class;
    Py_XDECREF(attr);  // (object's descriptor, or a class's attribute: it stays in its dict)
    try {
        if (facts::Facts* f = facts::record(t); f && f->tag == tag) f->honest = honest;
    } catch (const Error&) {
        PyErr_Clear();
    } catch (const std::bad_alloc&) {
    }
    return honest;
}

constexpr std::size_t max_abc_answers = 8;  // per type; real programs ask about one or two

bool AbcCheck::isinstance(PyObject* x, PyObject* cls) {
    PyTypeObject* t = Py_TYPE(x);
    if (reinterpret_cast<PyObject*>(t) == cls) return true;
    if (!PyType_Check(cls)) return check(PyObject_IsInstance(x, cls)) != 0;
    auto* c = reinterpret_cast<PyTypeObject*>(cls);
    std::uint64_t token = abc_token();
    if (facts::Facts* f = facts::current(t))
        for (const facts::AbcAnswer& a : f->abc)
            if (a.cls == cls && a.cls_tag && a.cls_tag == c->tp_version_tag && a.meta_tag &&
                a.meta_tag == Py_TYPE(cls)->tp_version_tag && a.token == token)
                return a.yes;
    Ref hold_type = borrow(reinterpret_cast<PyObject*>(t)), hold_cls = borrow(cls);
    unsigned int tag = tag_of(t), cls_tag = tag_of(c), meta_tag = tag_of(Py_TYPE(cls));
    bool honest = tag && honest_class(t);
    bool yes = check(PyObject_IsInstance(x, cls)) != 0;
    // Kept only when nothing it depends on changed while it was asked.
    if (honest && tag == t->tp_version_tag && cls_tag && cls_tag == c->tp_version_tag && meta_tag &&
        meta_tag == Py_TYPE(cls)->tp_version_tag && abc_token() == token) {
        facts::Facts* f = facts::record(t);
        if (f && f->tag == tag) {
            auto same = [&](const facts::AbcAnswer& a) { return a.cls == cls; };
            f->abc.erase(std::remove_if(f->abc.begin(), f->abc.end(), same), f->abc.end());
            // A program making abstract classes as it runs leaves answers for
            // classes that are gone (compared only, never read): the oldest go.
            if (f->abc.size() >= max_abc_answers) f->abc.erase(f->abc.begin());
            f->abc.push_back({cls, cls_tag, meta_tag, token, yes});
        }
    }
    return yes;
}

}  // namespace pm
