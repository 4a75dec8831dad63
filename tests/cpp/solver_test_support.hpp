// Test doubles for the solver layer: a rigid-pose manifold and factors written once
// for plain and dual numbers, as the library's own factors are.
#pragma once

#include <array>
#include <cmath>
#include <stdexcept>
#include <span>
#include <vector>

#include "core/iso3.hpp"
#include "optim/autodiff/dual.hpp"
#include "optim/solver/factor.hpp"
#include "optim/solver/manifold.hpp"

namespace solver_test {

using lumetra_optim::autodiff::Dual;
using lumetra_optim::solver::BlockList;
using lumetra_optim::solver::SolverFactor;
using lumetra_optim::solver::SolverManifold;
namespace quat = lumetra_core::quat;

using std::atan2;
using std::cos;
using std::sin;
using std::sqrt;

// exp(ω) as a unit quaternion (x, y, z, w), first-order below θ² = 1e-6.
template <class T>
quat::Quat<T> quat_exp(const T* w) {
  const T theta2 = w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
  if (lumetra_optim::autodiff::value_of(theta2) < 1e-6) {
    return {w[0] * 0.5, w[1] * 0.5, w[2] * 0.5, T(1.0) - theta2 / 8.0};
  }
  const T theta = sqrt(theta2);
  const T k = sin(theta * 0.5) / theta;
  return {w[0] * k, w[1] * k, w[2] * k, cos(theta * 0.5)};
}

template <class T>
quat::Quat<T> normalized(const T* q) {
  const T n = sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  return {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
}

// Stored pose [qx, qy, qz, qw, tx, ty, tz] → (q, t); plus(x, [ω, v]) = [q ⊗ exp(ω), t + R(q) v].
class Se3Manifold final : public SolverManifold {
 public:
  int tangent_size() const override { return 6; }
  void plus(std::span<const double> x, std::span<const double> d, std::span<double> out) const override {
    plus_t(x, d, out);
  }
  void plus(std::span<const Dual> x, std::span<const Dual> d, std::span<Dual> out) const override {
    plus_t(x, d, out);
  }
  void minus(std::span<const double> y, std::span<const double> x, std::span<double> out) const override {
    minus_t(y, x, out);
  }
  void minus(std::span<const Dual> y, std::span<const Dual> x, std::span<Dual> out) const override {
    minus_t(y, x, out);
  }

 private:
  template <class T>
  static void plus_t(std::span<const T> x, std::span<const T> d, std::span<T> out) {
    const quat::Quat<T> q{x[0], x[1], x[2], x[3]};
    const quat::Quat<T> r = quat::mul(q, quat_exp(d.data()));
    const quat::Vec3<T> v = quat::rotate(q, quat::Vec3<T>{d[3], d[4], d[5]});
    for (int i = 0; i < 4; ++i) out[i] = r[i];
    for (int i = 0; i < 3; ++i) out[4 + i] = x[4 + i] + v[i];
  }
  template <class T>
  static void minus_t(std::span<const T> y, std::span<const T> x, std::span<T> out) {
    const quat::Quat<T> qx{x[0], x[1], x[2], x[3]};
    const quat::Quat<T> dq = quat::mul(quat::conj(qx), quat::Quat<T>{y[0], y[1], y[2], y[3]});
    const T s = sqrt(dq[0] * dq[0] + dq[1] * dq[1] + dq[2] * dq[2]);
    const T k = lumetra_optim::autodiff::value_of(s) < 1e-12 ? T(2.0) : T(2.0) * atan2(s, dq[3]) / s;
    const quat::Vec3<T> dt{y[4] - x[4], y[5] - x[5], y[6] - x[6]};
    const quat::Vec3<T> v = quat::rotate(quat::conj(qx), dt);
    for (int i = 0; i < 3; ++i) out[i] = dq[i] * k;
    for (int i = 0; i < 3; ++i) out[3 + i] = v[i];
  }
};

// Applies the pose block p (normalised quaternion) to a point.
template <class T>
quat::Vec3<T> apply(std::span<const T> pose, const quat::Vec3<T>& p) {
  const quat::Vec3<T> r = quat::rotate(normalized(pose.data()), p);
  return {r[0] + pose[4], r[1] + pose[5], r[2] + pose[6]};
}
template <class T>
quat::Vec3<T> apply_inverse(std::span<const T> pose, const quat::Vec3<T>& p) {
  const quat::Vec3<T> d{p[0] - pose[4], p[1] - pose[5], p[2] - pose[6]};
  return quat::rotate(quat::conj(normalized(pose.data())), d);
}

// The shape of the largest reprojection block: intrinsics (4), Brown–Conrady (5),
// tilt (2), camera extrinsics, hand-eye and target poses (7 each), robot-pose
// correction (6): 38 stored values, 35 tangent columns. The chain is
// camera ← rig ← gripper ← base (robot pose corrected by exp(δ)) ← target.
class LargestBlockFactor final : public SolverFactor {
 public:
  LargestBlockFactor(std::array<double, 3> point, std::array<double, 2> pixel,
                     lumetra_core::Iso3 base_se3_gripper, double weight)
      : point_(point), pixel_(pixel), robot_(base_se3_gripper), sqrt_w_(std::sqrt(weight)) {}

  void evaluate(BlockList<double> p, std::span<double> r) const override { eval(p, r); }
  void evaluate(BlockList<Dual> p, std::span<Dual> r) const override { eval(p, r); }

 private:
  template <class T>
  void eval(BlockList<T> p, std::span<T> r) const {
    const auto& k = p[0];
    const auto& dist = p[1];
    const auto& tilt = p[2];
    const quat::Vec3<T> pt{T(point_[0]), T(point_[1]), T(point_[2])};
    const quat::Vec3<T> in_base = apply(p[5], pt);
    // Corrected robot pose: exp(δ) · base_se3_gripper, rotation part first.
    const quat::Quat<T> dq = quat_exp(p[6].data());
    const quat::Quat<T> rq{T(robot_.rotation[0]), T(robot_.rotation[1]), T(robot_.rotation[2]),
                           T(robot_.rotation[3])};
    const quat::Quat<T> q = quat::mul(dq, rq);
    const quat::Vec3<T> rt = quat::rotate(
        dq, quat::Vec3<T>{T(robot_.translation[0]), T(robot_.translation[1]), T(robot_.translation[2])});
    const T corrected[7] = {q[0], q[1], q[2], q[3], rt[0] + p[6][3], rt[1] + p[6][4], rt[2] + p[6][5]};
    const quat::Vec3<T> in_gripper = apply_inverse(std::span<const T>(corrected, 7), in_base);
    const quat::Vec3<T> in_rig = apply_inverse(p[4], in_gripper);
    const quat::Vec3<T> c = apply(p[3], in_rig);
    const T x = c[0] / c[2];
    const T y = c[1] / c[2];
    const T r2 = x * x + y * y;
    const T radial = T(1.0) + dist[0] * r2 + dist[1] * r2 * r2 + dist[2] * r2 * r2 * r2;
    const T xd = x * radial + T(2.0) * dist[3] * x * y + dist[4] * (r2 + T(2.0) * x * x);
    const T yd = y * radial + dist[3] * (r2 + T(2.0) * y * y) + T(2.0) * dist[4] * x * y;
    // A tilted sensor: a projective map that depends on both tilt angles.
    const T w = T(1.0) + sin(tilt[1]) * xd - sin(tilt[0]) * cos(tilt[1]) * yd;
    const T xs = cos(tilt[1]) * xd / w;
    const T ys = (cos(tilt[0]) * yd + sin(tilt[0]) * sin(tilt[1]) * xd) / w;
    r[0] = (k[0] * xs + k[2] - pixel_[0]) * sqrt_w_;
    r[1] = (k[1] * ys + k[3] - pixel_[1]) * sqrt_w_;
  }

  std::array<double, 3> point_;
  std::array<double, 2> pixel_;
  lumetra_core::Iso3 robot_;
  double sqrt_w_;
};

// r = a ⊙ x − b on one Euclidean block: a linear least-squares term.
class LinearFactor final : public SolverFactor {
 public:
  LinearFactor(std::vector<double> a, std::vector<double> b) : a_(std::move(a)), b_(std::move(b)) {}
  void evaluate(BlockList<double> p, std::span<double> r) const override { eval(p, r); }
  void evaluate(BlockList<Dual> p, std::span<Dual> r) const override { eval(p, r); }

 private:
  template <class T>
  void eval(BlockList<T> p, std::span<T> r) const {
    for (std::size_t i = 0; i < a_.size(); ++i) r[i] = p[0][i] * a_[i] - b_[i];
  }
  std::vector<double> a_, b_;
};

// A factor that fails: its evaluation throws, as a wiring fault would.
class ThrowingFactor final : public SolverFactor {
 public:
  void evaluate(BlockList<double>, std::span<double>) const override { throw std::runtime_error("boom"); }
  void evaluate(BlockList<Dual>, std::span<Dual>) const override { throw std::runtime_error("boom"); }
};

}  // namespace solver_test
