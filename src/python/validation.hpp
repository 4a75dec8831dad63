// The finite-value walk: before any payload is read, every float inside it must be
// finite. The walk descends into dicts, lists, tuples, other sequences, other
// mappings, dataclass instances and sets, and rejects the first NaN or infinity it
// meets with a ValueError naming its path (e.g. input.views[3].obs.points_2d[17][0]).
#pragma once

#include <cstdint>
#include <string>

#include "python/pyref.hpp"

namespace lumetra_python::validation {

inline constexpr std::uint32_t kMaxDepth = 32;

// Returns true when `obj` passes; false with a Python error set otherwise.
bool walk(const std::string& path, PyObject* obj, std::uint32_t depth);

// Sets a ValueError with exactly `message`; returns nullptr.
PyObject* value_err(const std::string& message);

}  // namespace lumetra_python::validation
