// Iso3: a rigid transform of 3-D space in double precision, and the unit-quaternion
// helpers it is built from.
//
// A pose named `a_se3_b` maps coordinates given in frame b into frame a:
// p_a = a_se3_b * p_b, and cam_se3_target = cam_se3_rig * rig_se3_target
// (the right-hand transform is applied first).
//
// Quaternion storage. Every quaternion in this library is stored (i, j, k, w): the
// vector part first, the scalar part last. Eigen's `Quaterniond(w, x, y, z)`
// constructor takes the scalar first while its `coeffs()` are (x, y, z, w); the only
// conversions to and from Eigen's quaternion type are `to_eigen_quat` and
// `from_eigen_quat` below. Quaternion <-> rotation matrix also happens only here:
// `quat_to_matrix` (the standard polynomial form) and `matrix_to_quat` (the branch
// rule: trace > 0, then R00 largest, then R11 > R22, else R22; no renormalisation and
// no sign normalisation afterwards).
//
// Unit length. Every operation below treats the stored quaternion as a unit
// quaternion and none of them renormalises it (a non-unit q would make R(q) a scaled
// rotation). A quaternion read from a payload is normalised as it is read, by
// `unit_quat` (a payload rotation (0, 0, 0, 2) is stored as (0, 0, 0, 1)); the ones
// the estimators compute are kept as their formulas give them.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace lumetra_core {

// ---------------------------------------------------------------------------------
// Scalar-generic quaternion arithmetic on (x, y, z, w) arrays. Only +, -, * are
// needed of T, so the same code runs on doubles and on the optimiser's dual numbers.
namespace quat {

template <class T>
using Quat = std::array<T, 4>;  // (x, y, z, w)
template <class T>
using Vec3 = std::array<T, 3>;

// Hamilton product a ⊗ b: (s1, u1) ⊗ (s2, u2) = (s1 s2 − u1·u2, s1 u2 + s2 u1 + u1 × u2).
template <class T>
Quat<T> mul(const Quat<T>& a, const Quat<T>& b) {
  return {
      a[3] * b[0] + b[3] * a[0] + (a[1] * b[2] - a[2] * b[1]),
      a[3] * b[1] + b[3] * a[1] + (a[2] * b[0] - a[0] * b[2]),
      a[3] * b[2] + b[3] * a[2] + (a[0] * b[1] - a[1] * b[0]),
      a[3] * b[3] - (a[0] * b[0] + a[1] * b[1] + a[2] * b[2]),
  };
}

template <class T>
Quat<T> conj(const Quat<T>& q) {
  return {-q[0], -q[1], -q[2], q[3]};
}

// Rotates p by the unit quaternion (v, w): p + w·τ + v × τ with τ = 2·(v × p).
template <class T>
Vec3<T> rotate(const Quat<T>& q, const Vec3<T>& p) {
  const T two(2.0);
  const Vec3<T> tau{two * (q[1] * p[2] - q[2] * p[1]), two * (q[2] * p[0] - q[0] * p[2]),
                    two * (q[0] * p[1] - q[1] * p[0])};
  return {p[0] + q[3] * tau[0] + (q[1] * tau[2] - q[2] * tau[1]),
          p[1] + q[3] * tau[1] + (q[2] * tau[0] - q[0] * tau[2]),
          p[2] + q[3] * tau[2] + (q[0] * tau[1] - q[1] * tau[0])};
}

}  // namespace quat

// ---------------------------------------------------------------------------------
// The one place where quaternions meet Eigen's quaternion type and rotation matrices.

inline Eigen::Quaterniond to_eigen_quat(const Eigen::Vector4d& xyzw) {
  return Eigen::Quaterniond(xyzw[3], xyzw[0], xyzw[1], xyzw[2]);  // Eigen: scalar first
}

inline Eigen::Vector4d from_eigen_quat(const Eigen::Quaterniond& q) {
  return Eigen::Vector4d(q.x(), q.y(), q.z(), q.w());
}

// R(q) for q = (x, y, z, w):
//   R00 = w² + x² − y² − z², R01 = 2(xy − wz), R02 = 2(xz + wy),
//   R10 = 2(xy + wz), R11 = w² − x² + y² − z², R12 = 2(yz − wx),
//   R20 = 2(xz − wy), R21 = 2(yz + wx), R22 = w² − x² − y² + z².
inline Eigen::Matrix3d quat_to_matrix(const Eigen::Vector4d& q) {
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  Eigen::Matrix3d r;
  r << w * w + x * x - y * y - z * z, 2.0 * (x * y - w * z), 2.0 * (x * z + w * y),  //
      2.0 * (x * y + w * z), w * w - x * x + y * y - z * z, 2.0 * (y * z - w * x),   //
      2.0 * (x * z - w * y), 2.0 * (y * z + w * x), w * w - x * x - y * y + z * z;
  return r;
}

// Rotation matrix to quaternion (x, y, z, w) by the branch rule, evaluated in this
// order: trace > 0; R00 > R11 and R00 > R22; R11 > R22; else. The result is not
// renormalised and its sign is whatever the branch gives.
inline Eigen::Vector4d matrix_to_quat(const Eigen::Matrix3d& r) {
  const double trace = r(0, 0) + r(1, 1) + r(2, 2);
  double w, x, y, z;
  if (trace > 0.0) {
    const double s = 2.0 * std::sqrt(trace + 1.0);
    w = s / 4.0;
    x = (r(2, 1) - r(1, 2)) / s;
    y = (r(0, 2) - r(2, 0)) / s;
    z = (r(1, 0) - r(0, 1)) / s;
  } else if (r(0, 0) > r(1, 1) && r(0, 0) > r(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + r(0, 0) - r(1, 1) - r(2, 2));
    w = (r(2, 1) - r(1, 2)) / s;
    x = s / 4.0;
    y = (r(0, 1) + r(1, 0)) / s;
    z = (r(0, 2) + r(2, 0)) / s;
  } else if (r(1, 1) > r(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + r(1, 1) - r(0, 0) - r(2, 2));
    w = (r(0, 2) - r(2, 0)) / s;
    x = (r(0, 1) + r(1, 0)) / s;
    y = s / 4.0;
    z = (r(1, 2) + r(2, 1)) / s;
  } else {
    const double s = 2.0 * std::sqrt(1.0 + r(2, 2) - r(0, 0) - r(1, 1));
    w = (r(1, 0) - r(0, 1)) / s;
    x = (r(0, 2) + r(2, 0)) / s;
    y = (r(1, 2) + r(2, 1)) / s;
    z = s / 4.0;
  }
  return Eigen::Vector4d(x, y, z, w);
}

// q scaled to unit length, or nullopt when q is zero or not finite. q is first divided
// by its largest component's magnitude, so that subnormal components keep their
// precision and huge ones do not overflow the sum of squares.
inline std::optional<Eigen::Vector4d> unit_quat(const Eigen::Vector4d& q) {
  if (!q.allFinite()) return std::nullopt;
  const double largest = q.cwiseAbs().maxCoeff();
  if (largest == 0.0) return std::nullopt;
  const Eigen::Vector4d scaled = q / largest;  // the largest component is now ±1
  return Eigen::Vector4d(scaled / std::sqrt(scaled.squaredNorm()));
}

// Hamilton product and conjugate on stored (x, y, z, w) quaternions.
inline Eigen::Vector4d quat_mul(const Eigen::Vector4d& a, const Eigen::Vector4d& b) {
  const auto q = quat::mul<double>({a[0], a[1], a[2], a[3]}, {b[0], b[1], b[2], b[3]});
  return Eigen::Vector4d(q[0], q[1], q[2], q[3]);
}

inline Eigen::Vector4d quat_conj(const Eigen::Vector4d& q) {
  return Eigen::Vector4d(-q[0], -q[1], -q[2], q[3]);
}

// ---------------------------------------------------------------------------------

struct Iso3 {
  // Unit quaternion stored as (i, j, k, w): vector part first, scalar last.
  Eigen::Vector4d rotation{0.0, 0.0, 0.0, 1.0};
  Eigen::Vector3d translation{0.0, 0.0, 0.0};

  static Iso3 identity() { return {}; }

  // From a rotation matrix (converted by the branch rule) and a translation.
  static Iso3 from_matrix_translation(const Eigen::Matrix3d& r, const Eigen::Vector3d& t) {
    return Iso3{matrix_to_quat(r), t};
  }
  static Iso3 from_eigen(const Eigen::Quaterniond& q, const Eigen::Vector3d& t) {
    return Iso3{from_eigen_quat(q), t};
  }

  Eigen::Matrix3d rotation_matrix() const { return quat_to_matrix(rotation); }
  Eigen::Quaterniond eigen_quat() const { return to_eigen_quat(rotation); }

  // 4×4 homogeneous matrix [R t; 0 1].
  Eigen::Matrix4d to_matrix() const {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = rotation_matrix();
    m.topRightCorner<3, 1>() = translation;
    return m;
  }

  // R(q)·p + t.
  Eigen::Vector3d transform_point(const Eigen::Vector3d& p) const {
    return rotation_matrix() * p + translation;
  }
  Eigen::Vector3d operator*(const Eigen::Vector3d& p) const { return transform_point(p); }

  // R(q)·v (no translation).
  Eigen::Vector3d transform_vector(const Eigen::Vector3d& v) const { return rotation_matrix() * v; }

  // Rᵀ·(p − t): the inverse transform applied to a point.
  Eigen::Vector3d inverse_transform_point(const Eigen::Vector3d& p) const {
    return rotation_matrix().transpose() * (p - translation);
  }

  // a * b applies b first: rotation q_a ⊗ q_b, translation t_a + R_a·t_b.
  Iso3 operator*(const Iso3& b) const {
    return Iso3{quat_mul(rotation, b.rotation), rotation_matrix() * b.translation + translation};
  }

  // Rotation conjugated, translation −Rᵀ·t.
  Iso3 inverse() const {
    return Iso3{quat_conj(rotation), -(rotation_matrix().transpose() * translation)};
  }

  bool operator==(const Iso3&) const = default;
};

}  // namespace lumetra_core
