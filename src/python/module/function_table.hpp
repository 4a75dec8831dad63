// A module's functions as one table: each row holds a function's name, its body, its
// parameters and its documentation, and everything else is made from the row:
//
//   the binder's parameter table      name, parameter names, required count
//   the text signature                "name(a, b, c=None)"
//   the docstring                     signature, "--", then the sections below
//   the interpreter's method record   name, entry point, calling convention, docstring
//
// A row with parameters is called with positional and keyword arguments (vectorcall):
// its entry point binds them by the row's parameter table inside the module's guard and
// hands the bound arguments to the row's body. A row without parameters takes none.
//
// Docstring layout: the text signature, a line "--" and an empty line (introspection
// reports the signature from them and shows only what follows); the summary line;
// then, for a function with parameters, the sections "Parameters", "Returns" and (when
// given) "Raises", each underlined with dashes, an entry per name ("name:" for a
// parameter) with its description indented by four spaces on the following lines; and
// last the paragraph that points at the payload reference.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "python/binder.hpp"
#include "python/errors.hpp"
#include "python/pyref.hpp"

namespace lumetra_python::module {

// A named entry of a docstring section: a parameter, a result type, an exception.
// Each line of `doc` after the first is indented like the first.
struct DocEntry {
  const char* name = nullptr;
  const char* doc = nullptr;
};

struct Function {
  const char* name = nullptr;
  // The body of a function with parameters, over the bound arguments: a new reference,
  // or nullptr with the Python error set.
  PyObject* (*body)(const Arguments&) = nullptr;
  // A function without parameters, called as it is.
  PyCFunction no_args = nullptr;
  std::array<DocEntry, kMaxParams> params{};  // in order, the required ones first
  std::size_t required = 0;
  const char* summary = nullptr;
  DocEntry returns{};
  std::array<DocEntry, 2> raises{};

  constexpr std::size_t param_count() const {
    std::size_t n = 0;
    while (n < params.size() && params[n].name != nullptr) ++n;
    return n;
  }
  constexpr ParamTable binding() const {
    ParamTable table{.function = name, .count = param_count(), .required = required};
    for (std::size_t i = 0; i < table.count; ++i) table.names[i] = params[i].name;
    return table;
  }
};

// "name(a, b, c=None)": the parameters in order, the optional ones with their default None.
std::string text_signature(const Function& f);
// The whole documentation string, in the layout above.
std::string docstring(const Function& f);

namespace detail {

// A vectorcall entry point as the method record holds it (METH_FASTCALL tells the
// interpreter its real type).
template <class Fn>
PyCFunction as_method(Fn* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// The entry point of row I of `Table`.
template <const auto& Table, std::size_t I>
PyObject* call_row(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr ParamTable kParams = Table[I].binding();
  return guarded(module, [&]() -> PyObject* {
    Arguments bound{};
    if (!bind_arguments(kParams, args, nargs, kwnames, bound)) return nullptr;
    return Table[I].body(bound);
  });
}

template <const auto& Table, std::size_t I>
PyMethodDef method_def(const std::string& doc) {
  constexpr const Function& f = Table[I];
  // The row's parameters choose its entry point. (Whether a function pointer is null is
  // not a constant expression under the sanitizers, so the pointers are not asked here.)
  static_assert(f.param_count() <= kMaxParams && f.required <= f.param_count());
  if constexpr (f.param_count() == 0) {
    return {f.name, f.no_args, METH_NOARGS, doc.c_str()};
  } else {
    return {f.name, as_method(&call_row<Table, I>), METH_FASTCALL | METH_KEYWORDS, doc.c_str()};
  }
}

}  // namespace detail

// The interpreter's method records of every row of `Table`, in table order, with their
// docstrings; made once and kept for the process, as the function objects refer to them.
template <const auto& Table>
std::span<PyMethodDef> method_defs() {
  constexpr std::size_t kCount = std::size(Table);
  static const std::array<std::string, kCount> docs = [] {
    std::array<std::string, kCount> out;
    for (std::size_t i = 0; i < kCount; ++i) out[i] = docstring(Table[i]);
    return out;
  }();
  static std::array<PyMethodDef, kCount> defs = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<PyMethodDef, kCount>{detail::method_def<Table, I>(docs[I])...};
  }(std::make_index_sequence<kCount>{});
  return defs;
}

}  // namespace lumetra_python::module
