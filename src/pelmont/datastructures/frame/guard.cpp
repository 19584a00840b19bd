// The proof of a fast path's type: see guard.hpp.
#include "guard.hpp"

#include <algorithm>

namespace pm {

bool Stock::prove(PyTypeObject* t) {
    if (names_.empty())
        for (const Need& n : needs_) names_.push_back(Id(n.name).get());
    // Attribute access through the class's own protocol (__getattribute__,
    // __getattr__) is not generic: not stock.
    if (t->tp_getattro != PyObject_GenericGetAttr) return false;
    if (!PyUnstable_Type_AssignVersionTag(t)) return false;
    unsigned int tag = t->tp_version_tag;
    Ref type = borrow(reinterpret_cast<PyObject*>(t));  // alive while the lookups run code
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
