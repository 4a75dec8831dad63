#include "python/abc.hpp"

#include "core/fault.hpp"

namespace lumetra_python::abc {

namespace {
PyObject* import_abc(const char* name) {
  Ref mod = Ref::steal(PyImport_ImportModule("collections.abc"));
  Ref type = mod ? Ref::steal(PyObject_GetAttrString(mod.get(), name)) : Ref();
  if (!type) {
    PyErr_Clear();
    lumetra_core::fault("failed to import collections.abc.{}", name);
  }
  return type.release();  // kept for the life of the process
}
}  // namespace

// Function-local statics are initialised once; the interpreter lock serialises callers.
PyObject* mapping_type() {
  static PyObject* type = import_abc("Mapping");
  return type;
}

PyObject* sequence_type() {
  static PyObject* type = import_abc("Sequence");
  return type;
}

int is_instance(PyObject* obj, PyObject* type) { return PyObject_IsInstance(obj, type); }

bool instance_of(PyObject* obj, PyObject* type) {
  const int r = is_instance(obj, type);
  if (r < 0) {
    PyErr_WriteUnraisable(obj);
    return false;
  }
  return r == 1;
}

}  // namespace lumetra_python::abc
