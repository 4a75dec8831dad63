#include "optim/laser_plane.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace lumetra_optim::params {

LaserPlane LaserPlane::make(const Eigen::Vector3d& normal, double distance) {
  const double norm = normal.norm();
  return LaserPlane{normal / norm, distance / norm};
}

LaserPlane LaserPlane::with_unit_normal() const {
  constexpr double kUnitToRounding = 8.0 * std::numeric_limits<double>::epsilon();
  if (normal.allFinite() && std::abs(normal.squaredNorm() - 1.0) <= kUnitToRounding) return *this;
  return make(normal, distance);
}

error::Result<LaserPlane> LaserPlane::from_split_dvec(const Eigen::VectorXd& normal,
                                                      const Eigen::VectorXd& distance) {
  if (normal.size() != 3) {
    return std::unexpected(error::Error::invalid_input(
        fmt::format("LaserPlane normal requires 3D vector, got {}", normal.size())));
  }
  if (distance.size() != 1) {
    return std::unexpected(error::Error::invalid_input(
        fmt::format("LaserPlane distance requires 1D vector, got {}", distance.size())));
  }
  return make(Eigen::Vector3d(normal[0], normal[1], normal[2]), distance[0]);
}

LaserPlane LaserPlane::transform_by(const lumetra_core::Iso3& a_se3_b) const {
  // Poses carry unit quaternions; normalising here keeps R a rotation even for a
  // stored quaternion that drifted from unit length.
  const Eigen::Matrix3d a_r_b = lumetra_core::quat_to_matrix(a_se3_b.rotation.normalized());
  const Eigen::Vector3d rotated = a_r_b * normal;
  // A point X_a of the plane satisfies n · R^T (X_a − t) + d = 0, i.e.
  // (R n) · X_a + d − (R n) · t = 0.
  return make(rotated, distance - rotated.dot(a_se3_b.translation));
}

Eigen::VectorXd LaserPlane::normal_to_dvec() const { return Eigen::VectorXd(normal); }

Eigen::VectorXd LaserPlane::distance_to_dvec() const {
  Eigen::VectorXd d(1);
  d[0] = distance;
  return d;
}

}  // namespace lumetra_optim::params
