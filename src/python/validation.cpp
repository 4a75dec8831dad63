#include "python/validation.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "python/abc.hpp"
#include "python/errors.hpp"

namespace lumetra_python::validation {

PyObject* value_err(const std::string& message) { return lumetra_python::value_err(message); }

namespace {

using abc::instance_of;

std::string key_text(PyObject* key) {
  Ref s = Ref::steal(PyObject_Str(key));
  const char* c = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
  if (c == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return c;
}

std::string item_path(const std::string& path, Py_ssize_t i) { return fmt::format("{}[{}]", path, i); }
std::string entry_path(const std::string& path, const std::string& key) {
  return fmt::format("{}.{}", path, key);
}

// A key's str() may run Python code that changes the dict. The walk never continues
// over a changed dict: it checks that the entry it is at is still the same entry and
// that the size is unchanged, and raises like the interpreter's own dict iteration.
bool dict_unchanged(PyObject* d, Py_ssize_t pos_before, PyObject* key, PyObject* value,
                    Py_ssize_t size) {
  if (PyDict_Size(d) != size) {
    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
    return false;
  }
  Py_ssize_t pos = pos_before;
  PyObject *k = nullptr, *v = nullptr;
  if (!PyDict_Next(d, &pos, &k, &v) || k != key || v != value) {
    PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
    return false;
  }
  return true;
}

bool walk_dict(const std::string& path, PyObject* d, std::uint32_t depth) {
  const Py_ssize_t size = PyDict_Size(d);
  Py_ssize_t pos = 0;
  for (;;) {
    const Py_ssize_t pos_before = pos;
    PyObject *k = nullptr, *v = nullptr;
    if (!PyDict_Next(d, &pos, &k, &v)) break;
    Ref key = Ref::borrow(k), value = Ref::borrow(v);
    const std::string text = key_text(key.get());
    if (!dict_unchanged(d, pos_before, key.get(), value.get(), size)) return false;
    if (!walk(entry_path(path, text), value.get(), depth + 1)) return false;
    if (!dict_unchanged(d, pos_before, key.get(), value.get(), size)) return false;
  }
  return true;
}

bool walk_sequence_protocol(const std::string& path, PyObject* obj, std::uint32_t depth) {
  const Py_ssize_t n = PyObject_Length(obj);
  if (n < 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(obj, i));
    if (!item) return false;
    if (!walk(item_path(path, i), item.get(), depth + 1)) return false;
  }
  return true;
}

// Non-dict mappings: the keys() and values() lists, taken once, walked in order.
bool walk_mapping(const std::string& path, PyObject* obj, std::uint32_t depth) {
  Ref keys = Ref::steal(PyMapping_Keys(obj));
  if (!keys) return false;
  Ref values = Ref::steal(PyMapping_Values(obj));
  if (!values) return false;
  const Py_ssize_t n = std::min(PyList_GET_SIZE(keys.get()), PyList_GET_SIZE(values.get()));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref key = Ref::borrow(PyList_GET_ITEM(keys.get(), i));
    Ref value = Ref::borrow(PyList_GET_ITEM(values.get(), i));
    if (!walk(entry_path(path, key_text(key.get())), value.get(), depth + 1)) return false;
  }
  return true;
}

// Dataclass instances: the declared fields, in declaration order, from __dict__.
// Returns 1 when obj was walked as a dataclass, 0 when it is none, -1 on error.
int walk_dataclass(const std::string& path, PyObject* obj, std::uint32_t depth) {
  Ref fields = Ref::steal(PyObject_GetAttrString(obj, "__dataclass_fields__"));
  if (!fields) {
    PyErr_Clear();
    return 0;
  }
  if (!PyDict_Check(fields.get())) return 0;
  Ref dict = Ref::steal(PyObject_GetAttrString(obj, "__dict__"));
  if (!dict || !PyDict_Check(dict.get())) {
    PyErr_Clear();
    return 0;  // the reader reports the malformed instance
  }
  Ref names = Ref::steal(PyDict_Keys(fields.get()));
  if (!names) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
    PyObject* name = PyList_GET_ITEM(names.get(), i);
    Ref value = Ref::borrow(PyDict_GetItemWithError(dict.get(), name));
    if (!value) {
      if (PyErr_Occurred()) return -1;
      continue;  // a declared field without a value: the reader reports it
    }
    if (!walk(entry_path(path, key_text(name)), value.get(), depth + 1)) return -1;
  }
  return 1;
}

bool walk_set(const std::string& path, PyObject* obj, std::uint32_t depth) {
  Ref it = Ref::steal(PyObject_GetIter(obj));
  if (!it) return false;
  Py_ssize_t i = 0;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    if (!walk(item_path(path, i), item.get(), depth + 1)) return false;
    ++i;
  }
  return !PyErr_Occurred();
}


}  // namespace

bool walk(const std::string& path, PyObject* obj, std::uint32_t depth) {
  if (depth > kMaxDepth) return true;
  if (obj == Py_None || PyUnicode_Check(obj)) return true;
  if (PyFloat_Check(obj)) {
    const double x = PyFloat_AsDouble(obj);
    if (x == -1.0 && PyErr_Occurred()) return false;
    if (!std::isfinite(x)) {
      const char* text = std::isnan(x) ? "NaN" : (x > 0 ? "inf" : "-inf");
      value_err(fmt::format("{}: non-finite float ({}); inputs must contain only finite values",
                            path, text));
      return false;
    }
    return true;
  }
  if (PyDict_Check(obj)) return walk_dict(path, obj, depth);
  if (PyList_Check(obj)) {
    const Py_ssize_t n0 = PyList_GET_SIZE(obj);
    for (Py_ssize_t i = 0; i < n0 && i < PyList_GET_SIZE(obj); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(obj, i));
      if (!walk(item_path(path, i), item.get(), depth + 1)) return false;
    }
    return true;
  }
  if (PyTuple_Check(obj)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj); ++i) {
      if (!walk(item_path(path, i), PyTuple_GET_ITEM(obj, i), depth + 1)) return false;
    }
    return true;
  }
  // Scalars never need the abstract-type tests below.
  if (PyLong_Check(obj)) return true;
  if (instance_of(obj, abc::sequence_type())) return walk_sequence_protocol(path, obj, depth);
  if (PyAnySet_Check(obj)) return walk_set(path, obj, depth);
  const int dc = walk_dataclass(path, obj, depth);
  if (dc != 0) return dc == 1;
  if (instance_of(obj, abc::mapping_type())) return walk_mapping(path, obj, depth);
  return true;
}

}  // namespace lumetra_python::validation
