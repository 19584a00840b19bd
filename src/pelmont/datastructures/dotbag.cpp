// pelmont.datastructures.dotbag: dictionaries whose keys are also attributes.
#include "frame/frame.hpp"

using namespace pm;

namespace {

const char module_doc[] =
    "Dictionaries whose entries can be accessed as object attributes as well as by key.";

const char Dotbag_doc[] =
    "A dict whose content can also be read and written as attributes.\n"
    "\n"
    "d['first'] and d.first name the same entry.  Keys that are not valid\n"
    "attribute names (containing a dot, comma, brackets, hyphen, quotes,\n"
    "slashes and the like) can only be used in the d[key] form.";

// ---- class Dotbag(dict) --------------------------------------------------------

// def __init__(self, *args, **kwargs):
Ref Dotbag_init(Fn& f, PyObject* self, PyObject* args, PyObject* kwargs) {
    f.super_call_star(self, ID(__init__), args, kwargs);  // super().__init__(*args, **kwargs)
    setattr(self, ID(__dict__), self);                    // self.__dict__ = self
    return none();
}
Def Dotbag_init_def = def<Dotbag_init>(
    "__init__", "self, *args, **kwargs",
    "Fill the mapping as dict() does, then install the instance as its own\n"
    "attribute dictionary.\n"
    "\n"
    "Calling the dict initialiser makes the instance behave exactly like a\n"
    "dict; since the instance is its own __dict__, every string key is also\n"
    "an attribute.",
    uses_super);

// def __repr__(self):
Ref Dotbag_repr(Fn& f, PyObject* self) {
    // f"{self.__class__.__name__}({super(Dotbag, self).__repr__()})"
    Ref name = getattr(getattr(self, ID(__class__)), ID(__name__));
    Ref content = f.super_call_of(f.global(ID(Dotbag)), self, ID(__repr__));
    return join({format(name), LIT("("), format(content), LIT(")")});
}
Def Dotbag_repr_def = def<Dotbag_repr>("__repr__", "self");

// ---- the module body ----------------------------------------------------------------

void body(Body& b) {
    b.import("itertools");
    b.from_import("collections.abc", {"Mapping", "MutableMapping"});
    b.cls("Dotbag", {"dict"}, Dotbag_doc,
          {
              method("__init__", Dotbag_init_def),
              method("__repr__", Dotbag_repr_def),
          });
    b.assign("__test__", [](Body&) { return new_dict(); });
}

Module dotbag{"dotbag", module_doc, body, {"super"}};

}  // namespace

PyMODINIT_FUNC PyInit_dotbag() { return dotbag.init(); }
