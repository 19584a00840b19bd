// A test-only module that claims to be compiled for another interpreter
// version, to show the version check of loading.  Never installed.
#include "frame/frame.hpp"

using namespace pm;

namespace {

void body(Body& b) {
    b.assign("answer", [](Body&) { return integer(42); });
    b.assign("__test__", [](Body&) { return new_dict(); });
}

Module stale{"stale", nullptr, body, {}, {3, 13}};

}  // namespace

PyMODINIT_FUNC PyInit_stale() { return stale.init(); }
