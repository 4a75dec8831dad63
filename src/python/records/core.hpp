// Payload tables of the core model's records (see ../convert.hpp for how to add one).
#pragma once

#include "core/iso3.hpp"
#include "python/convert.hpp"

namespace lumetra_python {

// {"rotation": [i, j, k, w], "translation": [x, y, z]}; other keys ignored. The
// quaternion is normalised on reading; a zero or non-finite norm is rejected.
template <>
struct Describe<lumetra_core::Iso3> {
  static const Record<lumetra_core::Iso3>& get();
};

}  // namespace lumetra_python
