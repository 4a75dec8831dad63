// The unit-vector manifold S²: directions such as the normal of a laser plane.
//
// A block of three values (x0, x1, x2) stands for the direction x/|x|; the optimiser
// moves it with two tangent coordinates (d0, d1) along an orthonormal basis (b1, b2)
// of the tangent plane at the current point:
//
//   plus(x, d)   exponential map of the sphere: y = cos θ·n + (sin θ/θ)·v with
//                n = x/|x|, v = d0·b1 + d1·b2, θ = |v|; the result is renormalised.
//   minus(y, x)  logarithm map: the tangent step at x that leads to y, along the
//                shorter great-circle arc (angle in [0, π]).
//
// Invariants (up to rounding): plus(x, 0) = x/|x|; minus(x, x) = 0;
// minus(plus(x, d), x) = d for 1e-6 ≤ |d| < π. Steps shorter than about 1e-6 come back
// as zero (the two points are the same to that precision), steps longer than π wrap
// around the sphere, and a step within about 1e-6 of π snaps to the half turn along b1.
//
// Tangent basis at a unit n, rebuilt on every call and never cached, so plus and
// minus at one point always agree:
//   a  = (0, 0, 1) when |nz| < 0.9, else (1, 0, 0)  (a reference axis far from n);
//   b1 = (a − (a·n)·n) / |a − (a·n)·n|;   b2 = n × b1.
// (b1, b2, n) is right-handed and orthonormal. The basis jumps where |nz| crosses 0.9;
// the solver never sees the jump because it rebuilds the basis at the current point in
// each evaluation.
//
// Every operation is one template over the scalar (double or Dual). Branches test the
// value part only; the series coefficients and the zero and half-turn constants carry
// no gradient of their own. In dual numbers plus at d = 0 takes the series branch, so
// its derivative with respect to (d0, d1) is (b1, b2) with no square root of zero.
//
// A zero or non-finite input has no direction: the NaN propagates, nothing is
// reported. Too short an input is an internal fault ("Matrix index out of bounds.").
#pragma once

#include <array>
#include <cmath>
#include <numbers>
#include <span>

#include "optim/autodiff/dual.hpp"
#include "optim/autodiff/param_view.hpp"
#include "optim/solver/manifold.hpp"

namespace lumetra_optim::solver {

// The formulas of the unit-vector manifold, over a generic scalar.
namespace unit_vector_detail {

template <class T>
using Vec3 = std::array<T, 3>;

// Squared step length below which plus uses the series of cos θ and sin θ / θ.
inline constexpr double kPlusSeriesBound = 1e-12;
// Sine of the angle below which minus treats the points as equal or antipodal.
inline constexpr double kMinusParallelBound = 1e-6;

template <class T>
T dot(const Vec3<T>& a, const Vec3<T>& b) {
  return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
}

template <class T>
Vec3<T> cross(const Vec3<T>& a, const Vec3<T>& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

template <class T>
Vec3<T> normalized(const Vec3<T>& a) {
  using std::sqrt;
  const T n = sqrt(dot(a, a));
  return {a[0] / n, a[1] / n, a[2] / n};
}

// The first three entries of a vector as a 3-vector (fault when there are fewer).
template <class T>
Vec3<T> x3(std::span<const T> v) {
  const autodiff::ParamView<T> view(v);
  return {view[0], view[1], view[2]};
}

// (b1, b2) at the unit vector n.
template <class T>
std::array<Vec3<T>, 2> basis(const Vec3<T>& n) {
  using autodiff::value_of;
  using std::abs;
  // The strict test sends |nz| = 0.9 to the x axis.
  const Vec3<T> a = abs(value_of(n[2])) < 0.9 ? Vec3<T>{T(0.0), T(0.0), T(1.0)} : Vec3<T>{T(1.0), T(0.0), T(0.0)};
  const T an = dot(a, n);
  const Vec3<T> b1 = normalized(Vec3<T>{a[0] - an * n[0], a[1] - an * n[1], a[2] - an * n[2]});
  return {b1, cross(n, b1)};
}

// The unit vector reached from x along the tangent step d (x: at least three entries,
// d: at least two; x is checked first).
template <class T>
Vec3<T> plus(std::span<const T> x, std::span<const T> d) {
  using autodiff::value_of;
  using std::cos;
  using std::sin;
  using std::sqrt;
  const Vec3<T> n = normalized(x3(x));
  const autodiff::ParamView<T> step(d);
  const T &d0 = step[0], &d1 = step[1];
  const auto [b1, b2] = basis(n);
  const Vec3<T> v{d0 * b1[0] + d1 * b2[0], d0 * b1[1] + d1 * b2[1], d0 * b1[2] + d1 * b2[2]};
  const T theta2 = dot(v, v);
  T c, k;
  // A NaN θ² fails the test and propagates through the general branch.
  if (value_of(theta2) < kPlusSeriesBound) {
    c = 1.0 - theta2 / 2.0;
    k = 1.0 - theta2 / 6.0;
  } else {
    const T theta = sqrt(theta2);
    c = cos(theta);
    k = sin(theta) / theta;
  }
  return normalized(Vec3<T>{c * n[0] + k * v[0], c * n[1] + k * v[1], c * n[2] + k * v[2]});
}

// The tangent step at the base point x that leads to y (x is checked first).
template <class T>
std::array<T, 2> minus(std::span<const T> y, std::span<const T> x) {
  using autodiff::value_of;
  using std::atan2;
  using std::sqrt;
  const Vec3<T> nx = normalized(x3(x));
  const Vec3<T> ny = normalized(x3(y));
  const auto [b1, b2] = basis(nx);
  const T c = dot(nx, ny);
  const Vec3<T> w = cross(nx, ny);
  const T s = sqrt(dot(w, w));
  Vec3<T> v;
  if (!(value_of(s) < kMinusParallelBound)) {  // also a NaN s
    const T theta = atan2(s, c);
    const T k = theta / s;
    v = {k * (ny[0] - c * nx[0]), k * (ny[1] - c * nx[1]), k * (ny[2] - c * nx[2])};
  } else if (value_of(c) > 0.0) {
    // The same point, to about 1e-6 rad: no step, and no derivative through it.
    v = {T(0.0), T(0.0), T(0.0)};
  } else {
    // Antipodal points: every great circle joins them; take the half turn along b1.
    constexpr double pi = std::numbers::pi;
    v = {pi * b1[0], pi * b1[1], pi * b1[2]};
  }
  return {dot(b1, v), dot(b2, v)};
}

}  // namespace unit_vector_detail

// UnitVector3Manifold: S² for three-value blocks, tangent size 2. Stateless; the
// virtual entries forward to the templates above.
class UnitVector3Manifold final : public SolverManifold {
 public:
  int tangent_size() const override { return 2; }
  void plus(std::span<const double> x, std::span<const double> delta, std::span<double> out) const override;
  void plus(std::span<const autodiff::Dual> x, std::span<const autodiff::Dual> delta,
            std::span<autodiff::Dual> out) const override;
  void minus(std::span<const double> y, std::span<const double> x, std::span<double> out) const override;
  void minus(std::span<const autodiff::Dual> y, std::span<const autodiff::Dual> x,
             std::span<autodiff::Dual> out) const override;
};

}  // namespace lumetra_optim::solver
