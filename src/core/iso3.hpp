// Iso3: a rigid transform of 3-D space in double precision.
//
// A pose named `a_se3_b` maps coordinates given in frame b into frame a:
// p_a = a_se3_b * p_b, and cam_se3_target = cam_se3_rig * rig_se3_target.
#pragma once

#include <Eigen/Core>

namespace lumetra_core {

struct Iso3 {
  // Unit quaternion stored as (i, j, k, w): vector part first, scalar last.
  Eigen::Vector4d rotation{0.0, 0.0, 0.0, 1.0};
  Eigen::Vector3d translation{0.0, 0.0, 0.0};

  static Iso3 identity() { return {}; }
  bool operator==(const Iso3&) const = default;
};

}  // namespace lumetra_core
