// Closed-form 3×3 inverse shared by the camera sensor, the homography and the
// closed-form estimators.
//
// The estimators must tell an exactly singular camera matrix or normalisation apart
// from a merely ill-conditioned one, so the inverse is the adjugate divided by the
// determinant and the only failure is a determinant of exactly zero. A generic
// decomposition would return infinities instead of saying so.
#pragma once

#include <optional>

#include <Eigen/Core>

namespace lumetra_core {

// Inverse of m as adjugate / det; empty when det is exactly 0 (±0).
inline std::optional<Eigen::Matrix3d> invert3(const Eigen::Matrix3d& m) {
  const double a = m(0, 0), b = m(0, 1), c = m(0, 2);
  const double d = m(1, 0), e = m(1, 1), f = m(1, 2);
  const double g = m(2, 0), h = m(2, 1), i = m(2, 2);
  // Cofactors of the first row give the determinant by expansion along it.
  const double c00 = e * i - f * h;
  const double c01 = -(d * i - f * g);
  const double c02 = d * h - e * g;
  const double det = a * c00 + b * c01 + c * c02;
  if (det == 0.0) return std::nullopt;
  Eigen::Matrix3d adj;
  adj(0, 0) = c00;
  adj(1, 0) = c01;
  adj(2, 0) = c02;
  adj(0, 1) = -(b * i - c * h);
  adj(1, 1) = a * i - c * g;
  adj(2, 1) = -(a * h - b * g);
  adj(0, 2) = b * f - c * e;
  adj(1, 2) = -(a * f - c * d);
  adj(2, 2) = a * e - b * d;
  return Eigen::Matrix3d(adj / det);
}

}  // namespace lumetra_core
