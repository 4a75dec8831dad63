#include "python/records/scheimpflug.hpp"

namespace lumetra_python::convert {

using lumetra_optim::problems::ScheimpflugFixMask;

const Record<ScheimpflugFixMask>& Describe<ScheimpflugFixMask>::get() {
  static const auto table = Record<ScheimpflugFixMask>("ScheimpflugFixMask")
                                .field("tilt_x", &ScheimpflugFixMask::tilt_x)
                                .field("tilt_y", &ScheimpflugFixMask::tilt_y);
  return table;
}

}  // namespace lumetra_python::convert
