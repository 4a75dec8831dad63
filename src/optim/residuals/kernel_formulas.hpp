// Scalar-generic formulas behind the camera kernels: the lens distortions and the
// tilted-sensor (Scheimpflug) homography.
//
// Every function is one template over the scalar T (double or Dual) and performs the
// same operations in the same grouping for both, so values agree bit for bit. The
// grouping is part of the contract: radial polynomials are summed term by term from
// the constant 1 upward, ((1 + k1·r2) + k2·r4) + k3·r6, and powers are products.
// Numeric literals mix in as plain doubles, i.e. as constants without gradient.
#pragma once

#include <array>
#include <cmath>
#include <type_traits>
#include <utility>

#include "core/camera_distortion.hpp"
#include "optim/autodiff/dual.hpp"

namespace lumetra_optim::residuals {

template <class T>
using Pair = std::pair<T, T>;

// Row-major 3×3 matrix of scalars.
template <class T>
using Mat3 = std::array<T, 9>;

// ---- lens distortion ------------------------------------------------------------

// Radial factor ((1 + a·r2) + b·r4) + c·r6.
template <class T>
T radial_poly(const T& r2, const T& r4, const T& r6, const T& a, const T& b, const T& c) {
  return ((1.0 + a * r2) + b * r4) + c * r6;
}

// Decentering (tangential) terms of the Brown–Conrady family at (x, y).
template <class T>
Pair<T> tangential_terms(const T& x, const T& y, const T& r2, const T& p1, const T& p2) {
  const T xy = x * y;
  T tx = (2.0 * p1) * xy + p2 * (r2 + 2.0 * x * x);
  T ty = p1 * (r2 + 2.0 * y * y) + (2.0 * p2) * xy;
  return {std::move(tx), std::move(ty)};
}

// The forward formulas are the core camera model's (same operations, same grouping),
// so a coefficient vector describes the same lens, to the last bit, in the optimiser
// and in the camera model built from the refined coefficients.
template <class T>
Pair<T> distort_brown_conrady_generic(const T& x, const T& y, const T& k1, const T& k2, const T& k3,
                                      const T& p1, const T& p2) {
  const auto d = lumetra_core::distort_brown_conrady_generic(x, y, k1, k2, k3, p1, p2);
  return {d[0], d[1]};
}

template <class T>
Pair<T> distort_rational_generic(const T& x, const T& y, const T& k1, const T& k2, const T& k3, const T& k4,
                                 const T& k5, const T& k6, const T& p1, const T& p2) {
  const auto d = lumetra_core::distort_rational_generic(x, y, k1, k2, k3, k4, k5, k6, p1, p2);
  return {d[0], d[1]};
}

template <class T>
Pair<T> distort_thin_prism_generic(const T& x, const T& y, const T& k1, const T& k2, const T& k3,
                                   const T& p1, const T& p2, const T& s1, const T& s2, const T& s3,
                                   const T& s4) {
  const auto d = lumetra_core::distort_thin_prism_generic(x, y, k1, k2, k3, p1, p2, s1, s2, s3, s4);
  return {d[0], d[1]};
}

// Division model: xd = x·s with s = 2 / (1 + sqrt(1 − 4·lambda·r2)); a negative
// discriminant is clamped to the constant 0, so no derivative flows through it.
template <class T>
Pair<T> distort_division_generic(const T& x, const T& y, const T& lambda) {
  const auto d = lumetra_core::distort_division_generic(x, y, lambda);
  return {d[0], d[1]};
}

// ---- tilted sensor -----------------------------------------------------------------

template <class T>
Mat3<T> mat3_mul(const Mat3<T>& a, const Mat3<T>& b) {
  Mat3<T> r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      r[3 * i + j] = (a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j]) + a[3 * i + 2] * b[6 + j];
    }
  }
  return r;
}

// Tilt homography from the two sensor angles: R = Ry(tilt_y)·Rx(tilt_x) tilts the
// sensor, P re-projects the tilted plane onto z = 1; H = P·R. Both products are
// formed as full 3×3 products, so entries that vanish in closed form may carry
// rounding residues, exactly as in every evaluation of this kernel.
template <class T>
Mat3<T> tilt_projection_matrix_generic(const T& tilt_x, const T& tilt_y) {
  using std::cos;
  using std::sin;
  const T cx = cos(tilt_x), sx = sin(tilt_x);
  const T cy = cos(tilt_y), sy = sin(tilt_y);
  const T zero(0.0), one(1.0);
  const Mat3<T> rx{one, zero, zero, zero, cx, sx, zero, -sx, cx};
  const Mat3<T> ry{cy, zero, -sy, zero, one, zero, sy, zero, cy};
  const Mat3<T> r = mat3_mul(ry, rx);
  const Mat3<T> p{r[8], zero, -r[2], zero, r[8], -r[5], zero, zero, one};
  return mat3_mul(p, r);
}

// Forward mapping onto the sensor: H·(x, y, 1) with the division by the homogeneous
// coordinate, H formed from the angles (apply_scheimpflug_direct) or given. That
// coordinate is clamped from below to 1e-12 (every w ≤ 1e-12, negatives and NaN
// included): such points lie far outside any field of view and get huge coordinates
// instead of a sign flip.
template <class T>
Pair<T> apply_tilt_homography(const Mat3<T>& h, const T& x, const T& y) {
  using autodiff::value_of;
  const T p = (h[0] * x + h[1] * y) + h[2];
  const T q = (h[3] * x + h[4] * y) + h[5];
  const T w = (h[6] * x + h[7] * y) + h[8];
  const T wc = value_of(w) > 1e-12 ? w : T(1e-12);
  return {p / wc, q / wc};
}

template <class T>
Pair<T> apply_scheimpflug_direct(const T& x, const T& y, const T& tilt_x, const T& tilt_y) {
  return apply_tilt_homography(tilt_projection_matrix_generic(tilt_x, tilt_y), x, y);
}

// Inverse mapping from the sensor back to the distorted normalised plane, through
// the adjugate of H divided by its determinant. An exactly singular H leaves the
// point unchanged. Only a w of magnitude at most 1e-12 (or NaN) is replaced, by
// +1e-12; a clearly negative w keeps its sign.
template <class T>
Pair<T> apply_scheimpflug_inverse_direct(const T& xs, const T& ys, const T& tilt_x, const T& tilt_y) {
  using autodiff::value_of;
  const Mat3<T> h = tilt_projection_matrix_generic(tilt_x, tilt_y);
  // Cofactors C_ij of H.
  const T c00 = h[4] * h[8] - h[5] * h[7];
  const T c01 = h[5] * h[6] - h[3] * h[8];
  const T c02 = h[3] * h[7] - h[4] * h[6];
  const T c10 = h[2] * h[7] - h[1] * h[8];
  const T c11 = h[0] * h[8] - h[2] * h[6];
  const T c12 = h[1] * h[6] - h[0] * h[7];
  const T c20 = h[1] * h[5] - h[2] * h[4];
  const T c21 = h[2] * h[3] - h[0] * h[5];
  const T c22 = h[0] * h[4] - h[1] * h[3];
  const T det = (h[0] * c00 + h[1] * c01) + h[2] * c02;
  if (value_of(det) == 0.0) return {xs, ys};
  // Hinv = adj(H) / det, adj(H)_ij = C_ji.
  const Mat3<T> inv{c00 / det, c10 / det, c20 / det, c01 / det, c11 / det, c21 / det,
                    c02 / det, c12 / det, c22 / det};
  const T p = (inv[0] * xs + inv[1] * ys) + inv[2];
  const T q = (inv[3] * xs + inv[4] * ys) + inv[5];
  const T w = (inv[6] * xs + inv[7] * ys) + inv[8];
  const T wc = std::abs(value_of(w)) > 1e-12 ? w : T(1e-12);
  return {p / wc, q / wc};
}

// The two mappings as the kernels use them. In dual numbers the homography's many
// operations run on a four-entry local gradient (point and angles) that is chained
// into the callers' gradients afterwards (see eval_chained); values are unchanged.
//
// The forward mapping of many points under one pair of angles (the points of one view,
// say) forms the homography once: `ScheimpflugSensorMap` holds it, in dual numbers on
// the same four-entry local gradient with the angles' seeds, and applies it to each
// point. The homography's entries do not depend on the point, so every point's values
// and derivatives are those of apply_scheimpflug_generic bit for bit.
template <class T>
class ScheimpflugSensorMap {
 public:
  ScheimpflugSensorMap(const T& tilt_x, const T& tilt_y) : tilt_x_(tilt_x), tilt_y_(tilt_y) {
    if constexpr (autodiff::is_dual_v<T>) {
      h_ = tilt_projection_matrix_generic(Local::variable(tilt_x.value(), 4, 2), Local::variable(tilt_y.value(), 4, 3));
    } else {
      h_ = tilt_projection_matrix_generic(tilt_x, tilt_y);
    }
  }

  Pair<T> operator()(const T& x, const T& y) const {
    if constexpr (autodiff::is_dual_v<T>) {
      return autodiff::chain_local_outputs(
          apply_tilt_homography(h_, Local::variable(x.value(), 4, 0), Local::variable(y.value(), 4, 1)),
          std::array<T, 4>{x, y, tilt_x_, tilt_y_});
    } else {
      return apply_tilt_homography(h_, x, y);
    }
  }

 private:
  using Local = std::conditional_t<autodiff::is_dual_v<T>, autodiff::DualN<4>, T>;
  T tilt_x_, tilt_y_;
  Mat3<Local> h_;
};

template <class T>
Pair<T> apply_scheimpflug_generic(const T& x, const T& y, const T& tilt_x, const T& tilt_y) {
  return ScheimpflugSensorMap<T>(tilt_x, tilt_y)(x, y);
}

template <class T>
Pair<T> apply_scheimpflug_inverse_generic(const T& xs, const T& ys, const T& tilt_x, const T& tilt_y) {
  return autodiff::eval_chained<4>(
      [](const auto& a) { return apply_scheimpflug_inverse_direct(a[0], a[1], a[2], a[3]); },
      std::array<T, 4>{xs, ys, tilt_x, tilt_y});
}

}  // namespace lumetra_optim::residuals
