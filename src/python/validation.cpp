#include "python/validation.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "python/abc.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"

namespace lumetra_python {

const char* non_finite_text(double x) { return std::isnan(x) ? "NaN" : (x > 0 ? "inf" : "-inf"); }

void raise_non_finite(std::string_view path, std::string_view value) {
  value_err(fmt::format("{}: non-finite float ({}); inputs must contain only finite values", path, value));
}

namespace {


// Where the walk is: a chain of steps on the C stack, from the argument (the root)
// down to the object under examination. A step holds what it needs to be put into
// words later: an item's index, or an entry's key (a reference the step's owner
// keeps alive).
struct Step {
  const Step* parent = nullptr;
  std::string_view root;  // the argument's name, on the root step only
  Py_ssize_t index = 0;
  PyObject* key = nullptr;
};

void append_path(std::string& out, const Step& step) {
  if (step.parent == nullptr) {
    out += step.root;
    return;
  }
  append_path(out, *step.parent);
  if (step.key != nullptr) {
    out += '.';
    out += str_text(step.key, "?");  // may run Python code; every key is still held
  } else {
    out += fmt::format("[{}]", step.index);
  }
}

std::string_view root_name(const Step& step) {
  const Step* s = &step;
  while (s->parent != nullptr) s = s->parent;
  return s->root;
}

// The payload's own code failed while the walk looked into it: reported as the
// reader reports the same failure.
bool host_failure(const Step& here) {
  raise_payload_error(root_name(here), host_error());
  return false;
}

bool walk_at(const Step& here, PyObject* obj, std::uint32_t depth);

bool walk_item(const Step& parent, Py_ssize_t i, PyObject* item, std::uint32_t depth) {
  const Step step{&parent, {}, i, nullptr};
  return walk_at(step, item, depth + 1);
}

bool walk_entry(const Step& parent, PyObject* key, PyObject* value, std::uint32_t depth) {
  const Step step{&parent, {}, 0, key};
  return walk_at(step, value, depth + 1);
}

// Python code run by the walk (an abstract-type test, a sequence's __len__) may
// change a dict being walked. The walk never continues over a changed dict: after
// each value it checks that the entry it is at is still the same entry and that the
// size is unchanged, and raises like the interpreter's own dict iteration.
bool dict_unchanged(PyObject* d, Py_ssize_t pos_before, PyObject* key, PyObject* value, Py_ssize_t size) {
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

bool walk_dict(const Step& here, PyObject* d, std::uint32_t depth) {
  const Py_ssize_t size = PyDict_Size(d);
  Py_ssize_t pos = 0;
  for (;;) {
    const Py_ssize_t pos_before = pos;
    PyObject *k = nullptr, *v = nullptr;
    if (!PyDict_Next(d, &pos, &k, &v)) break;
    Ref key = Ref::borrow(k), value = Ref::borrow(v);
    if (!walk_entry(here, key.get(), value.get(), depth)) return false;
    if (!dict_unchanged(d, pos_before, key.get(), value.get(), size)) return false;
  }
  return true;
}

bool walk_sequence_protocol(const Step& here, PyObject* obj, std::uint32_t depth) {
  // The length bounds the loop only; nothing is allocated from it.
  const Py_ssize_t n = PyObject_Length(obj);
  if (n < 0) return host_failure(here);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(obj, i));
    if (!item) return host_failure(here);
    if (!walk_item(here, i, item.get(), depth)) return false;
  }
  return true;
}

// Non-dict mappings: the keys() and values() lists, taken once, walked in order.
bool walk_mapping(const Step& here, PyObject* obj, std::uint32_t depth) {
  Ref keys = Ref::steal(PyMapping_Keys(obj));
  if (!keys) return host_failure(here);
  Ref values = Ref::steal(PyMapping_Values(obj));
  if (!values) return host_failure(here);
  const Py_ssize_t n = std::min(PyList_GET_SIZE(keys.get()), PyList_GET_SIZE(values.get()));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!walk_entry(here, PyList_GET_ITEM(keys.get(), i), PyList_GET_ITEM(values.get(), i), depth)) return false;
  }
  return true;
}

// Dataclass instances: the declared fields, in declaration order, from __dict__.
// Returns 1 when obj was walked as a dataclass, 0 when it is none, -1 on error.
int walk_dataclass(const Step& here, PyObject* obj, std::uint32_t depth) {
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
      if (PyErr_Occurred()) return host_failure(here) ? 1 : -1;
      continue;  // a declared field without a value: the reader reports it
    }
    if (!walk_entry(here, name, value.get(), depth)) return -1;
  }
  return 1;
}

bool walk_set(const Step& here, PyObject* obj, std::uint32_t depth) {
  Ref it = Ref::steal(PyObject_GetIter(obj));
  if (!it) return host_failure(here);
  Py_ssize_t i = 0;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    if (!walk_item(here, i, item.get(), depth)) return false;
    ++i;
  }
  return PyErr_Occurred() ? host_failure(here) : true;
}

bool walk_at(const Step& here, PyObject* obj, std::uint32_t depth) {
  if (depth > kMaxDepth) return true;
  if (obj == Py_None || PyUnicode_Check(obj)) return true;
  if (PyFloat_Check(obj)) {
    const double x = PyFloat_AS_DOUBLE(obj);
    if (!std::isfinite(x)) {
      std::string path;
      append_path(path, here);
      raise_non_finite(path, non_finite_text(x));
      return false;
    }
    return true;
  }
  if (PyDict_Check(obj)) return walk_dict(here, obj, depth);
  if (PyList_Check(obj)) {
    const Py_ssize_t n0 = PyList_GET_SIZE(obj);
    for (Py_ssize_t i = 0; i < n0 && i < PyList_GET_SIZE(obj); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(obj, i));
      if (!walk_item(here, i, item.get(), depth)) return false;
    }
    return true;
  }
  if (PyTuple_Check(obj)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj); ++i) {
      if (!walk_item(here, i, PyTuple_GET_ITEM(obj, i), depth)) return false;
    }
    return true;
  }
  // Scalars never need the abstract-type tests below.
  if (PyLong_Check(obj)) return true;
  if (instance_of(obj, sequence_type())) return walk_sequence_protocol(here, obj, depth);
  if (PyAnySet_Check(obj)) return walk_set(here, obj, depth);
  const int dc = walk_dataclass(here, obj, depth);
  if (dc != 0) return dc == 1;
  if (instance_of(obj, mapping_type())) return walk_mapping(here, obj, depth);
  return true;
}

// Depth-first, in the written order; on a find, the steps are added on the way back
// out, so nothing is put into words for a result that passes.
bool find_non_finite(PyObject* obj, std::uint32_t depth, std::string& path, double& value) {
  if (depth > kMaxDepth) return false;
  const auto found_in = [&](PyObject* item, const auto& step) {
    if (!find_non_finite(item, depth + 1, path, value)) return false;
    path.insert(0, step());
    return true;
  };
  if (PyFloat_Check(obj)) {
    value = PyFloat_AS_DOUBLE(obj);
    return !std::isfinite(value);
  }
  if (PyDict_Check(obj)) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *item = nullptr;
    while (PyDict_Next(obj, &pos, &key, &item)) {
      if (found_in(item, [&] { return fmt::format(".{}", str_text(key, "?")); })) return true;
    }
    return false;
  }
  if (PyList_Check(obj) || PyTuple_Check(obj)) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (found_in(PySequence_Fast_GET_ITEM(obj, i), [&] { return fmt::format("[{}]", i); })) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<NonFiniteOutput> first_non_finite_output(PyObject* obj) {
  std::string path;
  double value = 0.0;
  if (!find_non_finite(obj, 0, path, value)) return std::nullopt;
  // The root's own entries carry no leading dot.
  if (path.starts_with('.')) path.erase(0, 1);
  return NonFiniteOutput{std::move(path), non_finite_text(value)};
}

bool walk(const std::string& path, PyObject* obj, std::uint32_t depth) {
  const Step root{nullptr, path, 0, nullptr};
  return walk_at(root, obj, depth);
}

}  // namespace lumetra_python
