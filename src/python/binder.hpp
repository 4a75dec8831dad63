// Argument binding for the module's fastcall functions: positional and keyword
// arguments are matched against a static table of parameter names, with the
// interpreter's own TypeError texts.
#pragma once

#include "python/pyref.hpp"

#include <array>
#include <cstddef>

namespace lumetra_python {

inline constexpr std::size_t kMaxParams = 5;

struct ParamTable {
  const char* function;       // name shown in messages, without "()"
  const char* const* names;   // parameter names in order
  std::size_t count;          // number of parameters
  std::size_t required;       // leading parameters that must be given

  // The table of `function` over an array of parameter names, which it counts.
  template <std::size_t N>
  constexpr ParamTable(const char* function_name, const char* const (&param_names)[N], std::size_t required_count)
      : function(function_name), names(param_names), count(N), required(required_count) {
    static_assert(N <= kMaxParams, "more parameters than the binder holds");
  }
};

// Fills `out[0..count)` with borrowed references (nullptr for an absent optional
// parameter). Returns false with a TypeError set on failure.
bool bind_arguments(const ParamTable& table, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::array<PyObject*, kMaxParams>& out);

// An argument counts as given when present and not None.
inline bool given(PyObject* arg) { return arg != nullptr && arg != Py_None; }

}  // namespace lumetra_python
