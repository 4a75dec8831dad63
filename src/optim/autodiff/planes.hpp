// Planes, the rays they stop and the lines they share, written once over a plain or
// dual scalar and over any 3-vector type V that reads v[0], v[1], v[2] and is built
// from three scalars (`Vec3<T>`, `Eigen::Vector3d`). The laser residuals, the laser
// statistics and the pixel-to-gripper geometry all use these, so that each computes
// the same values, bit for bit, and the plain and dual residuals stay equal.
//
// A plane is n·X + d = 0 (n need not be a unit vector; it is used as given).
//
//   ray o + s·w against a plane    n·w = 0: the ray runs parallel to the plane
//                                  s = −(n·o + d) / (n·w),  hit = o + s·w
//   line of the planes n, d and    runs along n × m; a point of it by Cramer's rule
//   m, e                           (below)
//
// The formulas only compute. What a ray parallel to the plane, a hit behind the ray's
// origin or a line that cannot be placed mean (a penalty, no point, an error with its
// own text) is each caller's decision, taken with its own bounds between the steps:
//
//   const auto& facing = plane.normal_dot(w);
//   if (|facing| < bound) ...                  // parallel
//   const T s = ray_plane_parameter(plane, o, facing);
//   if (s < 0) ...                             // behind
//   const V hit = point_on_ray(o, w, s);
//
// Guards compare values only (`value_of`); every sum is grouped as written, so a dual
// evaluation performs the plain evaluation's operations on its value part.
#pragma once

#include <cmath>
#include <type_traits>
#include <utility>

#include "optim/autodiff/dual.hpp"

namespace lumetra_optim::autodiff {

// The scalar of a 3-vector type.
template <class V>
using ScalarOf = std::remove_cvref_t<decltype(std::declval<const V&>()[0])>;

// (a0·b0 + a1·b1) + a2·b2
template <class V>
ScalarOf<V> dot3(const V& a, const V& b) {
  return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
}

// ---- planes -----------------------------------------------------------------------

// The plane n·X + d = 0 over the caller's n and d.
template <class V>
struct PlaneView {
  const V& normal;
  const ScalarOf<V>& distance;

  // n·w
  ScalarOf<V> normal_dot(const V& w) const { return dot3(normal, w); }
  // n·x + d: the signed distance of x from the plane for a unit n.
  ScalarOf<V> value_at(const V& x) const { return dot3(normal, x) + distance; }
};

// The plane z = 0 of the frame the vectors are given in (a target's own plane):
// n = (0, 0, 1) and d = 0, with the products by 0 and 1 left out.
struct PlaneZ0 {
  template <class V>
  static const ScalarOf<V>& normal_dot(const V& w) {
    return w[2];
  }
  template <class V>
  static const ScalarOf<V>& value_at(const V& x) {
    return x[2];
  }
};

// ---- a ray against a plane ------------------------------------------------------------

// The ray o + s·w meets the plane at s = −(n·o + d) / (n·w); `normal_dot` is n·w, which
// the caller has tested against its parallel bound.
template <class Plane, class V>
ScalarOf<V> ray_plane_parameter(const Plane& plane, const V& origin, const ScalarOf<V>& normal_dot) {
  return -plane.value_at(origin) / normal_dot;
}

// o + s·w
template <class V>
V point_on_ray(const V& origin, const V& direction, const ScalarOf<V>& s) {
  return V{origin[0] + s * direction[0], origin[1] + s * direction[1], origin[2] + s * direction[2]};
}

// ---- the line of two planes -----------------------------------------------------------

// A Cramer determinant below this leaves the line's point unplaced.
inline constexpr double kLinePointDeterminantBound = 1e-12;

template <class V>
struct LinePoint {
  V point;     // (0, 0, 0), constants, when not found
  bool found;  // false when the determinant is below kLinePointDeterminantBound
};

// A point of the line where n·X + d = 0 meets m·X + e = 0, u the line's unit direction
// (n × m normalised): the coordinate of u's largest component is set to 0 (z on ties
// with either other, then x when |ux| > |uy|, else y) and the other two, a and b in
// x, y, z order, solve both plane equations by Cramer's rule:
//
//   det = n_a·m_b − n_b·m_a,   X_a = (−d·m_b − n_b·(−e)) / det,   X_b = (n_a·(−e) + m_a·d) / det
//
// The zeroed coordinate is a constant.
template <class V>
LinePoint<V> plane_line_point(const V& n, const ScalarOf<V>& d, const V& m, const ScalarOf<V>& e, const V& u) {
  using T = ScalarOf<V>;
  const double ax = std::abs(value_of(u[0])), ay = std::abs(value_of(u[1])), az = std::abs(value_of(u[2]));
  const T f = -e;  // the second plane as m·X = f
  if (az >= ax && az >= ay) {
    const T det = n[0] * m[1] - n[1] * m[0];
    if (std::abs(value_of(det)) < kLinePointDeterminantBound) return {V{T(0.0), T(0.0), T(0.0)}, false};
    return {V{(-d * m[1] - n[1] * f) / det, (n[0] * f + m[0] * d) / det, T(0.0)}, true};
  }
  if (ax > ay) {
    const T det = n[1] * m[2] - n[2] * m[1];
    if (std::abs(value_of(det)) < kLinePointDeterminantBound) return {V{T(0.0), T(0.0), T(0.0)}, false};
    return {V{T(0.0), (-d * m[2] - n[2] * f) / det, (n[1] * f + m[1] * d) / det}, true};
  }
  const T det = n[0] * m[2] - n[2] * m[0];
  if (std::abs(value_of(det)) < kLinePointDeterminantBound) return {V{T(0.0), T(0.0), T(0.0)}, false};
  return {V{(-d * m[2] - n[2] * f) / det, T(0.0), (n[0] * f + m[0] * d) / det}, true};
}

}  // namespace lumetra_optim::autodiff
