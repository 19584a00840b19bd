// The proof of a fast path's type: see guard.hpp.
#include "guard.hpp"

#include <algorithm>

namespace pm {

bool str_keys_only(PyTypeObject* t) {
    PyObject* mro = t->tp_mro;
    if (!mro) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        // (the dict of a static type is a borrowed-to-new reference of its
        // own; nothing here runs code, so the MRO stays as it is)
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

bool dict_str_keys_only(PyObject* dict) {
    PyObject *k, *v;
    for (Py_ssize_t pos = 0; PyDict_Next(dict, &pos, &k, &v);)
        if (!PyUnicode_CheckExact(k)) return false;
    return true;
}

// ---- watched dicts --------------------------------------------------------

std::uint64_t* watched_version_ = nullptr;

namespace {

// What the package's modules share in the interpreter's state dict: the
// watcher and its counter.  Made by the first module loaded, kept for the
// process (modules are never unloaded).
struct Watching {
    int watcher;
    std::uint64_t version;
};

int on_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    if (watched_version_) ++*watched_version_;
    return 0;
}

Watching* watching() {
    static Watching* shared = nullptr;
    if (shared) return shared;
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) raise(PyExc_RuntimeError, "no interpreter state dict");
    static const char key[] = "pelmont.datastructures frame watcher";
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(state, key, &found) < 0) raise();
    if (found) {
        Ref capsule = steal(found);
        shared = static_cast<Watching*>(PyCapsule_GetPointer(capsule, key));
        if (!shared) raise();
    } else {
        auto* w = static_cast<Watching*>(PyMem_RawMalloc(sizeof(Watching)));
        if (!w) throw std::bad_alloc();
        w->version = 1;
        w->watcher = PyDict_AddWatcher(on_dict_event);
        if (w->watcher < 0) {
            PyMem_RawFree(w);
            raise();
        }
        // (the callback of this module's copy serves every module: it only
        // moves the counter)
        watched_version_ = &w->version;
        Ref capsule = own(PyCapsule_New(w, key, nullptr));
        check(PyDict_SetItemString(state, key, capsule));
        shared = w;
    }
    watched_version_ = &shared->version;
    return shared;
}

}  // namespace

void watch_dict(PyObject* dict) {
    Watching* w = watching();
    check(PyDict_Watch(w->watcher, dict));
    ++w->version;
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

bool Stock::prove(PyTypeObject* t) {
    if (names_.empty())
        for (const Need& n : needs_) names_.push_back(Id(n.name).get());
    if (!PyUnstable_Type_AssignVersionTag(t)) return false;
    unsigned int tag = t->tp_version_tag;
    if ((access_ != no_attributes && t->tp_getattro != PyObject_GenericGetAttr) ||
        (access_ == generic_writes && t->tp_setattro != PyObject_GenericSetAttr)) {
        remember(t, tag, {}, false);
        return false;
    }
    // Only classes whose dicts hold str keys alone: then looking names up
    // runs no code.  A key of another type may compare equal to a name and
    // run code in its __eq__ whenever a lookup meets it, as the interpreter's
    // lookups would; such a class takes the ordinary road.
    if (!str_keys_only(t)) {
        remember(t, tag, {}, false);
        return false;
    }
    Ref type = borrow(reinterpret_cast<PyObject*>(t));
    std::vector<PyObject*> found;
    bool stock = true;
    for (std::size_t i = 0; i < needs_.size() && stock; ++i) {
        Ref attr = steal(_PyType_LookupRef(t, names_[i]));
        const std::vector<const Def*>& defs = needs_[i].defs;
        if (needs_[i].object) {
            stock = attr && attr.get() == *needs_[i].object;
        } else if (defs.empty()) {
            stock = !attr;
        } else {
            stock = attr && is_fn(attr) &&
                    std::find(defs.begin(), defs.end(), reinterpret_cast<Fn*>(attr.get())->def) != defs.end();
        }
        found.push_back(attr.release());
    }
    if (stock && also_) stock = also_(t);
    if (t->tp_version_tag != tag) {  // changed meanwhile: nothing to remember
        for (PyObject* f : found) Py_XDECREF(f);
        return false;
    }
    if (!stock) {
        for (PyObject* f : found) Py_XDECREF(f);
        found.clear();
    }
    remember(t, tag, std::move(found), stock);
    return stock;
}

void Stock::remember(PyTypeObject* t, unsigned int tag, std::vector<PyObject*> fns, bool stock) {
    // The new proof goes in first; the old one's references go after, since
    // dropping them may run code (even this very check again).
    Proof& slot = proofs_[next_];
    next_ = (next_ + 1) % ways;
    Proof old = std::move(slot);
    slot.type = t;
    slot.tag = tag;
    slot.fns = std::move(fns);
    slot.stock = stock;
    for (PyObject* f : old.fns) Py_XDECREF(f);
}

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

long long abc_token() {
    static PyObject* get_token = nullptr;
    static const AbcState* state = nullptr;
    if (state) return static_cast<long long>(state->invalidation_counter);
    Ref abc = own(PyImport_ImportModule("_abc"));
    if (!get_token) get_token = getattr(abc, ID(get_cache_token)).release();  // kept for the process
    Ref token = own(PyObject_CallNoArgs(get_token));
    long long value = PyLong_AsLongLong(token);
    if (value == -1 && PyErr_Occurred()) raise();
    if (auto* s = static_cast<const AbcState*>(PyModule_GetState(abc))) {
        // the registry type: that of an abstract class's _abc_impl
        Ref collections_abc = own(PyImport_ImportModule("collections.abc"));
        Ref sized = getattr(collections_abc, ID(Sized));
        PyObject* impl = nullptr;
        if (PyObject_GetOptionalAttr(sized, ID(_abc_impl), &impl) < 0) raise();
        Ref i = steal(impl);
        if (i && s->data_type == Py_TYPE(i.get()) && static_cast<long long>(s->invalidation_counter) == value)
            state = s;  // the module is never unloaded
    } else {
        PyErr_Clear();
    }
    return value;
}

// Instances of t report type(x) as their __class__: t (and its MRO) gives
// `__class__` the one descriptor of object, and looking it up runs no code.
bool honest_class(PyTypeObject* t) {
    static PyObject* object_class = nullptr;
    if (!object_class) {
        PyObject* dict = PyType_GetDict(&PyBaseObject_Type);
        if (!dict) raise();
        Ref d = steal(dict);
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(d, ID(__class__), &found) < 0) raise();
        object_class = found;  // kept for the process
    }
    if (!str_keys_only(t)) return false;
    Ref attr = steal(_PyType_LookupRef(t, ID(__class__)));
    return attr.get() == object_class;
}

unsigned int tag_of(PyTypeObject* t) { return PyUnstable_Type_AssignVersionTag(t) ? t->tp_version_tag : 0; }

}  // namespace

bool AbcCheck::isinstance(PyObject* x, PyObject* cls) {
    PyTypeObject* t = Py_TYPE(x);
    if (reinterpret_cast<PyObject*>(t) == cls) return true;
    if (!PyType_Check(cls)) return check(PyObject_IsInstance(x, cls)) != 0;
    PyTypeObject* c = reinterpret_cast<PyTypeObject*>(cls);
    long long token = abc_token();
    for (const Answer& a : answers_)
        if (a.type == t && a.tag && a.tag == t->tp_version_tag && a.cls == cls && a.cls_tag &&
            a.cls_tag == c->tp_version_tag && a.meta_tag && a.meta_tag == Py_TYPE(cls)->tp_version_tag &&
            a.token == token)
            return a.yes;
    Ref hold_type = borrow(reinterpret_cast<PyObject*>(t)), hold_cls = borrow(cls);
    Answer fresh{t, tag_of(t), cls, tag_of(c), tag_of(Py_TYPE(cls)), token, false};
    bool honest = honest_class(t);
    fresh.yes = check(PyObject_IsInstance(x, cls)) != 0;
    // Kept only when nothing it depends on changed while it was asked.
    if (honest && fresh.tag && fresh.tag == t->tp_version_tag && fresh.cls_tag && fresh.cls_tag == c->tp_version_tag &&
        fresh.meta_tag && fresh.meta_tag == Py_TYPE(cls)->tp_version_tag && abc_token() == token) {
        answers_[next_] = fresh;
        next_ = (next_ + 1) % ways;
    }
    return fresh.yes;
}

}  // namespace pm
