/*
 * Turns C++ messages into Python exceptions, and Python objects or the pending exception back into
 * C++ text. The raising functions return null, so a caller can return their result as its own
 * failure. The text functions do not fail: they use a fallback and clear the error that caused it.
 */
#include "python/errors.hpp"

#include "python/state.hpp"

namespace lumetra_python {

PyObject* panic_type() {
  const ModuleState* s = active_state();
  return s != nullptr ? s->panic : nullptr;
}

namespace {
PyObject* raise_with(PyObject* type, const std::string& message) {
  // With "replace", malformed UTF-8 becomes replacement characters instead of hiding the message
  // behind a decoding error.
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(type, text.get());  // otherwise the decoding error is pending
  return nullptr;
}

std::string utf8_or(PyObject* str, const char* fallback) {
  Py_ssize_t size = 0;
  const char* data = str != nullptr && PyUnicode_Check(str) ? PyUnicode_AsUTF8AndSize(str, &size) : nullptr;
  if (data == nullptr) {
    // Also clears the error left by the call that produced a null `str`, such as a failing
    // `__str__`.
    PyErr_Clear();
    return fallback;
  }
  return std::string(data, static_cast<std::size_t>(size));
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

// True means a signal handler raised, and its exception is pending.
bool interrupt_probe() { return PyErr_CheckSignals() != 0; }

std::string str_text(PyObject* obj, const char* fallback) {
  Ref s = Ref::steal(PyObject_Str(obj));
  return utf8_or(s.get(), fallback);
}

std::string fetch_error_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Takes the exception out of the interpreter, so the calls below start with none pending.
  // `ValueError("bad")` gives "ValueError: bad".
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  std::string name = "Exception";
  if (t) {
    Ref qn = Ref::steal(PyObject_GetAttrString(t.get(), "__qualname__"));
    name = utf8_or(qn.get(), "Exception");
  }
  const std::string text = v ? str_text(v.get(), "<exception str() failed>") : "<exception str() failed>";
  return name + ": " + text;
}

}  // namespace lumetra_python
