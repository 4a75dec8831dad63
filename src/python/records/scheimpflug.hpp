// Payload table of the Scheimpflug refinement's own record: the tilt fix mask.
#pragma once

#include "optim/problems/planar_builder.hpp"
#include "python/convert.hpp"

namespace lumetra_python::convert {

// {"tilt_x": bool, "tilt_y": bool}, or an object with these fields; both required,
// other keys ignored. Read only. Inside a record that is taken in through the neutral
// form it may also be [tilt_x, tilt_y], or have its keys given by position (0, 1) or as
// byte strings.
template <>
struct Describe<lumetra_optim::problems::ScheimpflugFixMask> {
  static const Record<lumetra_optim::problems::ScheimpflugFixMask>& get();
};

}  // namespace lumetra_python::convert
