// Per-module state of the extension modules: the abstract `Mapping` and `Sequence`
// types of collections.abc that the readers test against, and the panic exception
// type. They are made when the module is executed (importing collections.abc may
// release the interpreter lock, which is safe there and nowhere later) and live as
// long as the module object, so a module loaded in a sub-interpreter never hands its
// objects to another interpreter.
//
// A function of the module makes its module's state the active one for the length of
// the call (`ActiveState`, done by `guarded`); the readers deep inside find it there.
#pragma once

#include "python/pyref.hpp"

namespace lumetra_python {

struct ModuleState {
  PyObject* mapping = nullptr;   // collections.abc.Mapping
  PyObject* sequence = nullptr;  // collections.abc.Sequence
  PyObject* panic = nullptr;     // the panic exception type (a BaseException subclass)
};

// For a module definition: m_size, and the hooks that keep the references honest.
inline constexpr Py_ssize_t kModuleStateSize = sizeof(ModuleState);
int module_state_traverse(PyObject* module, visitproc visit, void* arg);
int module_state_clear(PyObject* module);
void module_state_free(void* module);

// Fills the module's state; -1 with the error set on failure (the import fails).
int module_state_init(PyObject* module);

// The state of the module whose function is running on this thread; nullptr outside
// a call.
const ModuleState* active_state();

// Makes `module`'s state the active one on this thread until the end of the scope.
// Calls can nest (a payload's Python code may call the module again) and other
// threads may run while Python code runs, so the previous state is restored.
class ActiveState {
 public:
  explicit ActiveState(PyObject* module);
  ~ActiveState();
  ActiveState(const ActiveState&) = delete;
  ActiveState& operator=(const ActiveState&) = delete;

 private:
  const ModuleState* previous_;
};

}  // namespace lumetra_python
