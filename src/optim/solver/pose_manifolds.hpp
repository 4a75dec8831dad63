// The solver layer's own manifolds: rigid poses and unit quaternions.
//
// A pose block is stored [qx, qy, qz, qw, tx, ty, tz] and stepped in six tangent
// coordinates δ = [ω, v], rotation part first; a quaternion block is stored
// [qx, qy, qz, qw] and stepped by ω alone:
//
//   Se3Manifold  plus([q, t], [ω, v]) = [q ⊗ exp(ω), t + R(q)·v]
//   So3Manifold  plus(q, ω)           = q ⊗ exp(ω)
//
// The rotation step is multiplied on the right, so ω is expressed in the pose's own
// (body) frame, and the translation step is rotated by the current rotation: both
// parts of δ live in the same frame. exp(ω) is the unit quaternion
// (sin(θ/2)·ω/θ, cos(θ/2)), θ = |ω|; below θ² = 1e-6 the first-order form
// (ω/2, 1 − θ²/8) replaces it, so the dual evaluation at δ = 0 (which the solver
// differentiates) never takes the square root of zero, and its derivative there is ½·I.
//
// Neither plus renormalises the stored quaternion: the residuals normalise a pose
// whenever they read one, and exp(ω) is unit up to rounding, so the norm cannot
// drift. R(q) is the rotation of q/|q| (the rotation the residuals see), so a stored
// quaternion off the unit sphere does not also scale the translation step.
//
// minus is the local inverse: minus(y, x) = [log(q̂x⁻¹ ⊗ q̂y), R(q̂x)ᵀ·(ty − tx)] with
// q̂ = q/|q|, the logarithm taken on the shorter arc (a relative rotation with negative
// scalar part is negated first), so minus(plus(x, δ), x) = δ for |ω| < π.
//
// Every operation is one template over the scalar (double or Dual); the classes only
// forward their virtual entries to it.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

#include "optim/autodiff/dual.hpp"
#include "optim/autodiff/se3.hpp"
#include "optim/solver/manifold.hpp"

namespace lumetra_optim::solver {

namespace manifold_detail {

using autodiff::Quat;
using autodiff::Vec3;

// Checks that a manifold operation received spans of the lengths it reads and writes.
void check_sizes(const char* what, std::size_t x, std::size_t x_need, std::size_t d, std::size_t d_need,
                 std::size_t out, std::size_t out_need);

// θ² below which exp(ω) takes its first-order form.
inline constexpr double kExpSmallAngle2 = 1e-6;
// Squared sine of the half angle below which log(q) takes its series form.
inline constexpr double kLogSmallSine2 = 1e-10;

// exp(ω) as a unit quaternion (x, y, z, w).
template <class T>
Quat<T> quat_exp(const T& wx, const T& wy, const T& wz) {
  using autodiff::value_of;
  using std::cos;
  using std::sin;
  using std::sqrt;
  const T theta2 = (wx * wx + wy * wy) + wz * wz;
  // A NaN θ² fails the test and propagates through the general branch.
  if (value_of(theta2) < kExpSmallAngle2) {
    return {wx * 0.5, wy * 0.5, wz * 0.5, 1.0 - theta2 / 8.0};
  }
  const T theta = sqrt(theta2);
  const T half = theta * 0.5;
  const T k = sin(half) / theta;
  return {k * wx, k * wy, k * wz, cos(half)};
}

// log of a unit quaternion: the rotation vector ω with exp(ω) = ±q, |ω| ≤ π.
template <class T>
Vec3<T> quat_log(const Quat<T>& q_in) {
  using autodiff::value_of;
  using std::atan2;
  using std::sqrt;
  // q and −q are the same rotation; the shorter arc has a non-negative scalar part.
  const Quat<T> q = value_of(q_in[3]) < 0.0 ? Quat<T>{-q_in[0], -q_in[1], -q_in[2], -q_in[3]} : q_in;
  const T s2 = (q[0] * q[0] + q[1] * q[1]) + q[2] * q[2];
  T k;
  if (value_of(s2) < kLogSmallSine2) {
    // θ = 2·atan(s/w) = (2/w)·s·(1 − s²/(3w²) + …): the series keeps the square root
    // of zero out of the dual evaluation; its next term is below 1e-20 relative.
    const T w2 = q[3] * q[3];
    k = (2.0 / q[3]) * (1.0 - s2 / (3.0 * w2));
  } else {
    const T s = sqrt(s2);
    k = 2.0 * atan2(s, q[3]) / s;
  }
  return {k * q[0], k * q[1], k * q[2]};
}

template <class T>
Quat<T> quat_unit(std::span<const T> x) {
  return autodiff::quat_normalized(Quat<T>{x[0], x[1], x[2], x[3]});
}

// out = q ⊗ exp(ω) for q = x[0..4), ω = d[0..3).
template <class T>
void so3_plus(std::span<const T> x, std::span<const T> d, std::span<T> out) {
  const Quat<T> q{x[0], x[1], x[2], x[3]};
  const Quat<T> r = autodiff::quat_mul(q, quat_exp(d[0], d[1], d[2]));
  for (std::size_t i = 0; i < 4; ++i) out[i] = r[i];
}

// out = log(q̂x⁻¹ ⊗ q̂y).
template <class T>
void so3_minus(std::span<const T> y, std::span<const T> x, std::span<T> out) {
  using namespace autodiff;
  const Quat<T> rel = quat_mul(quat_conjugate(quat_unit(x)), quat_unit(y));
  const Vec3<T> w = quat_log(rel);
  for (std::size_t i = 0; i < 3; ++i) out[i] = w[i];
}

template <class T>
void se3_plus(std::span<const T> x, std::span<const T> d, std::span<T> out) {
  using namespace autodiff;
  so3_plus(x, d, out);
  const Vec3<T> step = quat_rotate(quat_unit(x), Vec3<T>{d[3], d[4], d[5]});
  for (std::size_t i = 0; i < 3; ++i) out[4 + i] = x[4 + i] + step[i];
}

template <class T>
void se3_minus(std::span<const T> y, std::span<const T> x, std::span<T> out) {
  using namespace autodiff;
  so3_minus(y, x, out);
  const Vec3<T> dt{y[4] - x[4], y[5] - x[5], y[6] - x[6]};
  const Vec3<T> v = quat_rotate(quat_conjugate(quat_unit(x)), dt);
  for (std::size_t i = 0; i < 3; ++i) out[3 + i] = v[i];
}

}  // namespace manifold_detail

// Rigid-transform manifold on the 7-value pose layout; tangent size 6.
class Se3Manifold final : public SolverManifold {
 public:
  int tangent_size() const override { return 6; }
  void plus(std::span<const double> x, std::span<const double> delta, std::span<double> out) const override;
  void plus(std::span<const autodiff::Dual> x, std::span<const autodiff::Dual> delta,
            std::span<autodiff::Dual> out) const override;
  void minus(std::span<const double> y, std::span<const double> x, std::span<double> out) const override;
  void minus(std::span<const autodiff::Dual> y, std::span<const autodiff::Dual> x,
             std::span<autodiff::Dual> out) const override;
};

// Unit-quaternion manifold on [qx, qy, qz, qw]; tangent size 3.
class So3Manifold final : public SolverManifold {
 public:
  int tangent_size() const override { return 3; }
  void plus(std::span<const double> x, std::span<const double> delta, std::span<double> out) const override;
  void plus(std::span<const autodiff::Dual> x, std::span<const autodiff::Dual> delta,
            std::span<autodiff::Dual> out) const override;
  void minus(std::span<const double> y, std::span<const double> x, std::span<double> out) const override;
  void minus(std::span<const autodiff::Dual> y, std::span<const autodiff::Dual> x,
             std::span<autodiff::Dual> out) const override;
};

}  // namespace lumetra_optim::solver
