/*
 * Hands out the two abstract types held by the active module state, and wraps the interpreter's
 * isinstance test in a raising and a non-raising form.
 */
#include "python/abc.hpp"

#include "core/fault.hpp"
#include "python/state.hpp"

namespace lumetra_python {

namespace {
const ModuleState& state() {
  const ModuleState* s = active_state();
  if (s == nullptr || s->mapping == nullptr || s->sequence == nullptr) {
    lumetra_core::fault("the collections.abc types are not loaded");
  }
  return *s;
}
}  // namespace

PyObject* mapping_type() { return state().mapping; }
PyObject* sequence_type() { return state().sequence; }

int is_instance(PyObject* obj, PyObject* type) { return PyObject_IsInstance(obj, type); }

bool instance_of(PyObject* obj, PyObject* type) {
  const int r = is_instance(obj, type);
  if (r < 0) {
    // This also clears the pending exception, so a caller that gets false can go on making Python
    // calls.
    PyErr_WriteUnraisable(obj);
    return false;
  }
  return r == 1;
}

}  // namespace lumetra_python
