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

bool Stock::prove(PyTypeObject* t) {
    if (names_.empty())
        for (const Need& n : needs_) names_.push_back(Id(n.name).get());
    if (access_ != no_attributes && t->tp_getattro != PyObject_GenericGetAttr) return false;
    if (access_ == generic_writes && t->tp_setattro != PyObject_GenericSetAttr) return false;
    if (!PyUnstable_Type_AssignVersionTag(t)) return false;
    unsigned int tag = t->tp_version_tag;
    // Only classes whose dicts hold str keys alone: then looking names up
    // runs no code.  A key of another type may compare equal to a name and
    // run code in its __eq__ whenever a lookup meets it, as the interpreter's
    // lookups would; such a class takes the ordinary road.
    if (!str_keys_only(t)) return false;
    Ref type = borrow(reinterpret_cast<PyObject*>(t));
    std::vector<PyObject*> found;
    bool stock = true;
    for (std::size_t i = 0; i < needs_.size() && stock; ++i) {
        Ref attr = steal(_PyType_LookupRef(t, names_[i]));
        const std::vector<const Def*>& defs = needs_[i].defs;
        if (defs.empty()) {
            stock = !attr;
        } else {
            stock = attr && is_fn(attr) &&
                    std::find(defs.begin(), defs.end(), reinterpret_cast<Fn*>(attr.get())->def) != defs.end();
        }
        found.push_back(attr.release());
    }
    if (!stock || t->tp_version_tag != tag) {
        for (PyObject* f : found) Py_XDECREF(f);
        return false;
    }
    // The new proof goes in first; the old one's references go after, since
    // dropping them may run code (even this very check again).
    Proof& slot = proofs_[next_];
    next_ = (next_ + 1) % ways;
    Proof old = std::move(slot);
    slot.type = t;
    slot.tag = tag;
    slot.fns = std::move(found);
    for (PyObject* f : old.fns) Py_XDECREF(f);
    return true;
}

}  // namespace pm
