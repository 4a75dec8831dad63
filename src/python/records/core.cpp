#include "python/records/core.hpp"

namespace lumetra_python::convert {

using lumetra_core::Iso3;

const Record<Iso3>& Describe<Iso3>::get() {
  static const auto table =
      Record<Iso3>("Iso3")
          .field("rotation", &Iso3::rotation)
          .field("translation", &Iso3::translation)
          // Every later use treats the quaternion as a unit quaternion, so a payload's
          // (0, 0, 0, 2) is stored as (0, 0, 0, 1); with no direction to keep, a zero
          // or non-finite norm is an error rather than a silent NaN rotation.
          .check([](Iso3& pose) -> std::optional<std::string> {
            auto unit = lumetra_core::unit_quat(pose.rotation);
            if (!unit) return "quaternion must have non-zero finite norm";
            pose.rotation = *unit;
            return std::nullopt;
          });
  return table;
}

}  // namespace lumetra_python::convert
