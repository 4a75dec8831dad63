// Argument binding for the module's fastcall functions: positional and keyword
// arguments are matched against a static table of parameter names, with the
// interpreter's own TypeError texts.
#pragma once

#include "python/pyref.hpp"

#include <array>
#include <cstddef>

namespace lumetra_python {

inline constexpr std::size_t kMaxParams = 5;

// A function's parameters as the binder matches them: every parameter can be given by
// position or by keyword; the first `required` must be given, the others are absent
// (nullptr) unless given.
struct ParamTable {
  const char* function = nullptr;              // name shown in messages, without "()"
  std::array<const char*, kMaxParams> names{};  // parameter names in order
  std::size_t count = 0;                       // number of parameters
  std::size_t required = 0;                    // leading parameters that must be given
};

// The arguments of one call, in parameter order: borrowed references, nullptr for an
// absent optional parameter.
using Arguments = std::array<PyObject*, kMaxParams>;

// Fills `out[0..count)`. Returns false with a TypeError set on failure.
bool bind_arguments(const ParamTable& table, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, Arguments& out);

// An argument counts as given when present and not None.
inline bool given(PyObject* arg) { return arg != nullptr && arg != Py_None; }

}  // namespace lumetra_python
