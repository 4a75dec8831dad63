#include "python/records/core.hpp"

#include <cmath>
#include <limits>

namespace lumetra_python {

using lumetra_core::Iso3;

const Record<Iso3>& Describe<Iso3>::get() {
  static const auto table =
      Record<Iso3>("Iso3")
          .field("rotation", &Iso3::rotation)
          .field("translation", &Iso3::translation)
          // Every later use treats the quaternion as a unit quaternion, so a payload's
          // (0, 0, 0, 2) is stored as (0, 0, 0, 1); with no direction to keep, a zero
          // or non-finite norm is an error rather than a silent NaN rotation. One that
          // is already unit to rounding (as every pose this library writes) is kept
          // bit for bit: renormalising would move its last bits, and a written export
          // would no longer read back as itself. The message names the quaternion's
          // place, as a non-finite component's does.
          .check_field("rotation", [](Iso3& pose) -> std::optional<std::string> {
            constexpr double kUnitToRounding = 8.0 * std::numeric_limits<double>::epsilon();
            if (pose.rotation.allFinite() && std::abs(pose.rotation.squaredNorm() - 1.0) <= kUnitToRounding) {
              return std::nullopt;
            }
            auto unit = lumetra_core::unit_quat(pose.rotation);
            if (!unit) return "quaternion must have non-zero finite norm";
            pose.rotation = *unit;
            return std::nullopt;
          });
  return table;
}

}  // namespace lumetra_python
