// `_lumetra_testing`: a test-only module built beside `_lumetra` in the build tree and
// never installed. It exposes binding internals to the Python tests.
#include "python/pyref.hpp"

namespace {

PyMethodDef kFunctions[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_lumetra_testing", "", -1, kFunctions, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__lumetra_testing() { return PyModule_Create(&kModule); }
