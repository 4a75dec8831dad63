/*
 * Keeps the Python types a module needs in that module's own state and tells code on the same
 * thread which state applies. Initialisation fills three owned references, the collector hooks
 * visit and drop them, and ActiveState points a thread-local at the state for one scope.
 */
#include "python/state.hpp"

namespace lumetra_python {

namespace {

thread_local const ModuleState* g_active = nullptr;

ModuleState* state_of(PyObject* module) { return static_cast<ModuleState*>(PyModule_GetState(module)); }

PyObject* import_abc(PyObject* abc_module, const char* name) {
  PyObject* type = PyObject_GetAttrString(abc_module, name);
  if (type != nullptr && !PyType_Check(type)) {
    PyErr_Format(PyExc_TypeError, "collections.abc.%s is not a type", name);
    Py_CLEAR(type);
  }
  return type;
}

}  // namespace

int module_state_init(PyObject* module) {
  ModuleState* s = state_of(module);
  if (s == nullptr) {
    // PyModule_GetState can return null without raising, but a -1 result needs an exception set.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "module has no state");
    return -1;
  }
  Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
  if (!abc) return -1;
  // Stored straight into the state, so if a later step fails the clear hook can still release it.
  s->mapping = import_abc(abc.get(), "Mapping");
  if (s->mapping == nullptr) return -1;
  s->sequence = import_abc(abc.get(), "Sequence");
  if (s->sequence == nullptr) return -1;
  s->panic = PyErr_NewExceptionWithDoc("lumetra_runtime.PanicException",
                                       "An internal fault inside the native library.",
                                       PyExc_BaseException, nullptr);
  if (s->panic == nullptr) return -1;
  return 0;
}

int module_state_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* s = state_of(module);
  if (s == nullptr) return 0;
  Py_VISIT(s->mapping);
  Py_VISIT(s->sequence);
  Py_VISIT(s->panic);
  return 0;
}

int module_state_clear(PyObject* module) {
  ModuleState* s = state_of(module);
  if (s == nullptr) return 0;
  Py_CLEAR(s->mapping);
  Py_CLEAR(s->sequence);
  Py_CLEAR(s->panic);
  return 0;
}

// Py_CLEAR nulls each pointer, so running after an earlier clear releases nothing twice.
void module_state_free(void* module) { module_state_clear(static_cast<PyObject*>(module)); }

const ModuleState* active_state() { return g_active; }

ActiveState::ActiveState(PyObject* module) : previous_(g_active) {
  // A null or non-module argument makes the active state null for this scope, even inside a call
  // that had one.
  ModuleState* s = module != nullptr && PyModule_Check(module) ? state_of(module) : nullptr;
  if (s == nullptr) PyErr_Clear();
  g_active = s;
}

ActiveState::~ActiveState() { g_active = previous_; }

}  // namespace lumetra_python
