// Laser plane: the set of points X with normal · X + distance = 0, in the frame the
// plane is given in.
//
// The constructors and the frame change return a unit normal. A plane given with a
// non-unit normal has its distance divided by the same norm, so that the plane itself
// does not move: (0, 0, 2) with distance −0.5 becomes (0, 0, 1) with −0.25. A plane
// read from a payload keeps its fields as given (the reader does not call `make`).
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "core/iso3.hpp"
#include "optim/error.hpp"

namespace lumetra_optim::params {

struct LaserPlane {
  Eigen::Vector3d normal = Eigen::Vector3d::UnitZ();
  double distance = 0.0;

  // Plane through a normal of any length: normal and distance are both divided by
  // the normal's norm. A zero normal gives NaN fields (no error is raised).
  static LaserPlane make(const Eigen::Vector3d& normal, double distance);

  // Plane from the values of a 3-value "plane_normal" block and a 1-value
  // "plane_distance" block, normalised as by `make`. The normal's length is checked
  // first.
  static error::Result<LaserPlane> from_split_dvec(const Eigen::VectorXd& normal,
                                                   const Eigen::VectorXd& distance);

  // The same plane with a unit normal, for a solver that keeps the normal on the unit
  // sphere: a normal already unit to rounding is kept bit for bit, any other has normal
  // and distance divided by its norm (as `make`).
  LaserPlane with_unit_normal() const;

  // The same plane expressed in frame a, for this plane given in frame b and
  // a_se3_b = T: n' = R n / |R n|, d' = (d − (R n) · t) / |R n|.
  LaserPlane transform_by(const lumetra_core::Iso3& a_se3_b) const;

  // Initial values of the S2 block "plane_normal" and the block "plane_distance".
  Eigen::VectorXd normal_to_dvec() const;
  Eigen::VectorXd distance_to_dvec() const;

  bool operator==(const LaserPlane&) const = default;
};

}  // namespace lumetra_optim::params
