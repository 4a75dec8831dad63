// The finite-value walk: before any payload is read, every float inside it must be
// finite. The walk descends into dicts, lists, tuples, other sequences, other
// mappings, dataclass instances and sets, and rejects the first NaN or infinity it
// meets with a ValueError naming its path (e.g. input.views[3].obs.points_2d[17][0]).
// The path is put into words only for that error: a payload that passes costs no
// text at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "python/pyref.hpp"

namespace lumetra_python {

inline constexpr std::uint32_t kMaxDepth = 32;

// Walks `obj`, the argument named `path`. Returns true when it passes; false with a
// Python error set otherwise: the ValueError above, or, when the payload's own code
// fails while it is looked into (a raising or lying __len__, item access, keys()),
// the reader's TypeError "invalid {path} payload: {Type}: {message}".
bool walk(const std::string& path, PyObject* obj, std::uint32_t depth);

// The first NaN or infinity inside a value this library wrote (dicts, lists, tuples
// and floats are looked into, nothing else): its place below the value, e.g.
// "laser_planes_cam[0].normal[1]", and its text ("NaN", "inf", "-inf"); nullopt when
// every float is finite. A result must never hand such a number to the caller.
struct NonFiniteOutput {
  std::string path;
  std::string value;
};
std::optional<NonFiniteOutput> first_non_finite_output(PyObject* obj);

// "NaN", "inf" or "-inf".
const char* non_finite_text(double x);
// Sets the walk's ValueError "{path}: non-finite float ({value}); inputs must contain
// only finite values". The payload reader raises the same for numbers it reads.
void raise_non_finite(std::string_view path, std::string_view value);

}  // namespace lumetra_python
