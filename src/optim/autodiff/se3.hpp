// Rigid transforms over a generic scalar (double or Dual) and the two helpers that
// turn parameter blocks into transforms while residuals are evaluated:
//
//   se3_from_block  [qx, qy, qz, qw, tx, ty, tz] → transform (quaternion normalised)
//   se3_exp         [ωx, ωy, ωz, ρx, ρy, ρz]     → transform (exponential map of SE(3))
//
// and `se3_from_iso3`, which gives a stored pose the values its block would give.
//
// Quaternions are stored (x, y, z, w), scalar last. A transform named a_se3_b maps
// coordinates of frame b into frame a: p_a = R(q)·p_b + t.
//
// Nothing here tests for finite values: a zero quaternion normalises to NaN, which
// propagates into the residual, where the Levenberg–Marquardt loop deals with it.
#pragma once

#include <array>
#include <cmath>
#include <span>

#include "core/iso3.hpp"
#include "optim/autodiff/dual.hpp"
#include "optim/autodiff/param_view.hpp"

namespace lumetra_optim::autodiff {

template <class T>
using Vec3 = std::array<T, 3>;

// Unit quaternion (x, y, z, w).
template <class T>
using Quat = std::array<T, 4>;

template <class T>
struct RigidTransform {
  Quat<T> rotation;
  Vec3<T> translation;
};

template <class T>
Vec3<T> cross(const Vec3<T>& a, const Vec3<T>& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

template <class T>
Quat<T> quat_conjugate(const Quat<T>& q) {
  return {-q[0], -q[1], -q[2], q[3]};
}

// Hamilton product a ⊗ b (apply b first, then a).
template <class T>
Quat<T> quat_mul(const Quat<T>& a, const Quat<T>& b) {
  return {
      ((a[3] * b[0] + a[0] * b[3]) + a[1] * b[2]) - a[2] * b[1],
      ((a[3] * b[1] - a[0] * b[2]) + a[1] * b[3]) + a[2] * b[0],
      ((a[3] * b[2] + a[0] * b[1]) - a[1] * b[0]) + a[2] * b[3],
      ((a[3] * b[3] - a[0] * b[0]) - a[1] * b[1]) - a[2] * b[2],
  };
}

// q divided by its own norm, without any test: a zero quaternion gives NaN.
template <class T>
Quat<T> quat_normalized(const Quat<T>& q) {
  using std::sqrt;
  const T n = sqrt(((q[0] * q[0] + q[1] * q[1]) + q[2] * q[2]) + q[3] * q[3]);
  return {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
}

// R(q)·x for a unit quaternion with vector part v and scalar w:
// x + w·τ + v × τ with τ = 2·(v × x).
template <class T>
Vec3<T> quat_rotate(const Quat<T>& q, const Vec3<T>& x) {
  const Vec3<T> v{q[0], q[1], q[2]};
  const Vec3<T> c = cross(v, x);
  const Vec3<T> tau{2.0 * c[0], 2.0 * c[1], 2.0 * c[2]};
  const Vec3<T> vt = cross(v, tau);
  return {(x[0] + q[3] * tau[0]) + vt[0], (x[1] + q[3] * tau[1]) + vt[1], (x[2] + q[3] * tau[2]) + vt[2]};
}

// R(q) as a row-major 3×3 matrix for a unit quaternion: I + 2w·[v]× + 2·[v]×², the
// matrix `quat_rotate` applies (equal up to rounding).
template <class T>
std::array<T, 9> rotation_matrix(const Quat<T>& q) {
  const T &x = q[0], &y = q[1], &z = q[2], &w = q[3];
  const T xx = x * x, yy = y * y, zz = z * z;
  const T xy = x * y, xz = x * z, yz = y * z;
  const T wx = w * x, wy = w * y, wz = w * z;
  return {1.0 - 2.0 * (yy + zz), 2.0 * (xy - wz),       2.0 * (xz + wy),
          2.0 * (xy + wz),       1.0 - 2.0 * (xx + zz), 2.0 * (yz - wx),
          2.0 * (xz - wy),       2.0 * (yz + wx),       1.0 - 2.0 * (xx + yy)};
}

// X·x = R·x + t.
template <class T>
Vec3<T> transform_point(const RigidTransform<T>& x_se3, const Vec3<T>& p) {
  const Vec3<T> r = quat_rotate(x_se3.rotation, p);
  return {r[0] + x_se3.translation[0], r[1] + x_se3.translation[1], r[2] + x_se3.translation[2]};
}

// X⁻¹·x = Rᵀ·(x − t), Rᵀ being the rotation by the conjugate quaternion.
template <class T>
Vec3<T> inverse_transform_point(const RigidTransform<T>& x_se3, const Vec3<T>& p) {
  const Vec3<T> d{p[0] - x_se3.translation[0], p[1] - x_se3.translation[1], p[2] - x_se3.translation[2]};
  return quat_rotate(quat_conjugate(x_se3.rotation), d);
}

// a·b: apply b first, then a.
template <class T>
RigidTransform<T> compose(const RigidTransform<T>& a, const RigidTransform<T>& b) {
  const Vec3<T> t = transform_point(a, b.translation);
  return {quat_mul(a.rotation, b.rotation), t};
}

// X⁻¹ = (q*, −R(q*)·t).
template <class T>
RigidTransform<T> inverse(const RigidTransform<T>& x_se3) {
  const Quat<T> qc = quat_conjugate(x_se3.rotation);
  const Vec3<T> r = quat_rotate(qc, x_se3.translation);
  return {qc, {-r[0], -r[1], -r[2]}};
}

// Lifts a double-precision pose into the scalar T (a constant in dual numbers).
template <class T>
RigidTransform<T> lift(const lumetra_core::Iso3& pose) {
  return {{T(pose.rotation[0]), T(pose.rotation[1]), T(pose.rotation[2]), T(pose.rotation[3])},
          {T(pose.translation[0]), T(pose.translation[1]), T(pose.translation[2])}};
}

// A stored pose → transform, its quaternion divided by its norm: the values
// `se3_from_block` gives for the block that holds the pose.
template <class T>
RigidTransform<T> se3_from_iso3(const lumetra_core::Iso3& pose) {
  RigidTransform<T> x = lift<T>(pose);
  x.rotation = quat_normalized(x.rotation);
  return x;
}

// Pose block [qx, qy, qz, qw, tx, ty, tz] → transform. The quaternion is divided by
// its norm, so in dual numbers the gradient with respect to the four stored entries
// is that of q/|q|. Entries after the seventh are ignored; fewer than seven stop with
// "Matrix index out of bounds.".
template <class T>
RigidTransform<T> se3_from_block(std::span<const T> block) {
  const ParamView<T> v(block);
  const T &qx = v[0], &qy = v[1], &qz = v[2], &qw = v[3];
  const T &tx = v[4], &ty = v[5], &tz = v[6];
  return {quat_normalized(Quat<T>{qx, qy, qz, qw}), {tx, ty, tz}};
}

// Rotation angles whose squared half-angle lies at or below this bound, (2^−52)²,
// take the first-order rotation branch of se3_exp.
inline constexpr double kExpRotationSmallBound = 0x1p-104;
// Angles at or below this bound use the series limits of the V-matrix coefficients.
inline constexpr double kExpCoefficientSmallBound = 1e-9;

// Exponential map of SE(3): δ = [ω, ρ] → (exp([ω]×), V·ρ) with
// V = I + A·W + B·W², W = [ω]×, A = (1 − cos θ)/θ², B = (θ − sin θ)/θ³, θ = |ω|.
//
// Two independent small-angle thresholds:
//  * θ ≤ 1e-9: A and B take their limits 1/2 and 1/6 (constants). Above the bound A
//    and B are evaluated as written, with no series; near 1e-8 both round to 0.
//  * (θ/2)² ≤ 2^−104: the rotation is the first-order quaternion (ω/2, 1), normalised.
//    Its derivative at ω = 0 is ½·I, so a robot-pose correction that starts exactly at
//    ω = 0 receives a rotation gradient from the first iteration on (a constant
//    identity here would give it none). For such tiny angles the normalisation and
//    the sine/cosine form agree to the last bit of the values.
// A NaN ω fails both tests and propagates NaN into all seven outputs.
// The formula of se3_exp over [ωx, ωy, ωz, ρx, ρy, ρz] → [qx, qy, qz, qw, tx, ty, tz].
template <class T>
std::array<T, 7> se3_exp_flat(const std::array<T, 6>& tangent) {
  using std::cos;
  using std::sin;
  using std::sqrt;
  const T &wx = tangent[0], &wy = tangent[1], &wz = tangent[2];
  const T &rx = tangent[3], &ry = tangent[4], &rz = tangent[5];

  const T theta = sqrt((wx * wx + wy * wy) + wz * wz);
  T a, b;
  if (value_of(theta) <= kExpCoefficientSmallBound) {
    a = T(0.5);
    b = T(1.0 / 6.0);
  } else {
    const T theta2 = theta * theta;
    a = (1.0 - cos(theta)) / theta2;
    b = (theta - sin(theta)) / (theta2 * theta);
  }

  // W = [ω]×, W² = W·W, V = I + A·W + B·W² (entries formed as (δij + A·Wij) + B·W²ij).
  const T zero(0.0);
  const std::array<T, 9> w{zero, -wz, wy, wz, zero, -wx, -wy, wx, zero};
  std::array<T, 9> vmat;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const T w2 = (w[3 * i] * w[j] + w[3 * i + 1] * w[3 + j]) + w[3 * i + 2] * w[6 + j];
      vmat[3 * i + j] = ((i == j ? 1.0 : 0.0) + a * w[3 * i + j]) + b * w2;
    }
  }
  std::array<T, 7> out;
  for (int i = 0; i < 3; ++i) out[4 + i] = (vmat[3 * i] * rx + vmat[3 * i + 1] * ry) + vmat[3 * i + 2] * rz;

  const T hx = wx * 0.5, hy = wy * 0.5, hz = wz * 0.5;
  const T g = (hx * hx + hy * hy) + hz * hz;
  if (value_of(g) <= kExpRotationSmallBound) {
    const Quat<T> q = quat_normalized(Quat<T>{hx, hy, hz, T(1.0)});
    for (int i = 0; i < 4; ++i) out[i] = q[i];
  } else {
    const T m = sqrt(g);
    const T s = sin(m) / m;
    out[0] = s * hx;
    out[1] = s * hy;
    out[2] = s * hz;
    out[3] = cos(m);
  }
  return out;
}

template <class T>
RigidTransform<T> se3_exp(std::span<const T> tangent) {
  const ParamView<T> v(tangent);
  const std::array<T, 6> delta{v[0], v[1], v[2], v[3], v[4], v[5]};
  // In dual numbers the formula runs on a six-entry local gradient that is chained
  // into the block's gradient afterwards: same values, fewer long-gradient operations.
  const std::array<T, 7> x = eval_chained<6>([](const auto& d) { return se3_exp_flat(d); }, delta);
  return {{x[0], x[1], x[2], x[3]}, {x[4], x[5], x[6]}};
}

}  // namespace lumetra_optim::autodiff
