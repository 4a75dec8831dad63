#include "python/errors.hpp"

#include "python/state.hpp"

namespace lumetra_python {

PyObject* panic_type() {
  const ModuleState* s = active_state();
  return s != nullptr ? s->panic : nullptr;
}

namespace {
PyObject* raise_with(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  return nullptr;
}
}  // namespace

PyObject* raise_type_error(const std::string& message) { return raise_with(PyExc_TypeError, message); }
PyObject* value_err(const std::string& message) { return raise_with(PyExc_ValueError, message); }
PyObject* runtime_err(const std::string& message) { return raise_with(PyExc_RuntimeError, message); }

PyObject* raise_panic(const std::string& message) {
  PyObject* type = panic_type();
  // Only a fault outside any module function has no panic type to raise.
  return raise_with(type != nullptr ? type : PyExc_SystemError, message);
}

bool interrupt_probe() { return PyErr_CheckSignals() != 0; }

std::string fetch_error_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  std::string name = "Exception";
  if (t) {
    Ref qn = Ref::steal(PyObject_GetAttrString(t.get(), "__qualname__"));
    const char* s = qn ? PyUnicode_AsUTF8(qn.get()) : nullptr;
    if (s != nullptr) name = s;
    PyErr_Clear();
  }
  std::string text = "<exception str() failed>";
  if (v) {
    Ref str = Ref::steal(PyObject_Str(v.get()));
    const char* s = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
    if (s != nullptr) text = s;
    PyErr_Clear();
  }
  return name + ": " + text;
}

}  // namespace lumetra_python
