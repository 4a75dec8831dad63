// Lens distortion models of the camera: the map from an undistorted normalised image
// point (x, y) = (X/Z, Y/Z) to the distorted normalised point (xd, yd), and back.
//
// Each model is one struct holding its coefficients (double precision, in the order
// the optimiser packs them into its distortion block) with:
//   * `kName`, its name in messages and records ("Rational8"), `kKindName`, the payload
//     name of its distortion kind ("rational8"), and `kParamsTag`, the type tag of its
//     variant in a camera description's payload ("rational");
//   * `kCoefficients`, the table of its coefficients in block order (name and member),
//     and `kNumParams`, that table's length; packing, unpacking, payload records and
//     fix masks all walk the table;
//   * a static templated formula `distort_generic(x, y, params...)` written only with
//     +, −, ×, ÷ (and sqrt for the division model), so the optimiser's dual numbers
//     run the very same expression: same operations, same grouping, same bits;
//   * `distort(p)` and `undistort(pd)` on doubles;
//   * `iters`, the Newton cap of `undistort`, for the iteratively inverted models.
//
// The polynomial formulas sum each radial polynomial term by term from the constant 1
// upward, ((1 + a·r2) + b·r4) + c·r6, with the powers formed as products; the
// optimiser's kernels use exactly these groupings, so a coefficient vector describes
// the same lens in both places to the last bit.
//
// Inversion. The polynomial models are inverted by a damped Newton iteration
// (`newton_undistort`, Brown–Conrady being the reference) that starts at the distorted
// point, accepts only steps that strictly reduce the squared residual and stops at
// the iteration cap (`iters`, 0 meaning 20), on a zero or non-finite Jacobian
// determinant, after 30 rejected halvings, or when the step is negligible. It never
// fails: it returns its best point. The division model has a closed-form inverse.
//
// The model list. `DistortionModels` names every model, in the order of the distortion
// kinds (none, brown_conrady5, rational8, thin_prism9, division1). Everything that
// depends on the model reads the list instead of spelling the models out: the variant
// `DistortionParams`, the optimiser's distortion kinds (dimension, name, block
// packing), the choice of the optimiser's kernel and factor adapters, the payload
// tables and the tests, all through
//
//   visit_distortion_model(index, [&]<class M>() { ... });   // one model, by index
//   for_each_distortion_model([&]<class M>() { ... });       // every model, in order
//
// Adding a model therefore means: the struct below (with the members above), its
// entry in `DistortionModels`, an enumerator of the optimiser's distortion kind
// (optim/ir.hpp) and the optimiser's kernel (optim/residuals/kernel_camera.hpp, listed
// in `DistortionKernels`). The build refuses a model without kernel or kind, and the
// tests one without test lenses; the fix-flag table of the intrinsics problems
// (optim/problems/planar_builder.cpp) names the flag of each coefficient by name and
// faults on a name it does not know.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <Eigen/Core>

#include "core/fault.hpp"

namespace lumetra_core {

template <class T>
using Pt2 = std::array<T, 2>;

// ---------------------------------------------------------------------------------
// Scalar-generic forward formulas.

// ((1 + a·r2) + b·r4) + c·r6: the radial polynomial of the polynomial models, summed in
// this order by every caller (plain and dual values agree bit for bit).
template <class T>
T radial_polynomial(const T& a, const T& b, const T& c, const T& r2, const T& r4, const T& r6) {
  const T one(1.0);
  return ((one + a * r2) + b * r4) + c * r6;
}

// The Brown–Conrady tangential terms (2·p1)·(x·y) + p2·(r2 + 2·x·x) and
// p1·(r2 + 2·y·y) + (2·p2)·(x·y).
template <class T>
Pt2<T> tangential_terms(const T& x, const T& y, const T& r2, const T& p1, const T& p2) {
  const T two(2.0);
  const T xy = x * y;
  return {(two * p1) * xy + p2 * (r2 + two * x * x), p1 * (r2 + two * y * y) + (two * p2) * xy};
}

// xd = x·R + (2·p1)·(x·y) + p2·(r2 + 2·x·x), yd = y·R + p1·(r2 + 2·y·y) + (2·p2)·(x·y),
// R = ((1 + k1·r2) + k2·r4) + k3·r6.
template <class T>
Pt2<T> distort_brown_conrady_generic(const T& x, const T& y, const T& k1, const T& k2, const T& k3,
                                     const T& p1, const T& p2) {
  const T r2 = x * x + y * y;
  const T r4 = r2 * r2;
  const T r6 = r4 * r2;
  const T radial = radial_polynomial(k1, k2, k3, r2, r4, r6);
  const Pt2<T> t = tangential_terms(x, y, r2, p1, p2);
  return {x * radial + t[0], y * radial + t[1]};
}

// Brown–Conrady with a rational radial factor num / den (no guard on den).
template <class T>
Pt2<T> distort_rational_generic(const T& x, const T& y, const T& k1, const T& k2, const T& k3,
                                const T& k4, const T& k5, const T& k6, const T& p1, const T& p2) {
  const T r2 = x * x + y * y;
  const T r4 = r2 * r2;
  const T r6 = r4 * r2;
  const T radial = radial_polynomial(k1, k2, k3, r2, r4, r6) / radial_polynomial(k4, k5, k6, r2, r4, r6);
  const Pt2<T> t = tangential_terms(x, y, r2, p1, p2);
  return {x * radial + t[0], y * radial + t[1]};
}

// Brown–Conrady plus thin-prism terms s1·r2 + s2·r4 (x) and s3·r2 + s4·r4 (y), which
// do not scale with the point.
template <class T>
Pt2<T> distort_thin_prism_generic(const T& x, const T& y, const T& k1, const T& k2, const T& k3,
                                  const T& p1, const T& p2, const T& s1, const T& s2, const T& s3,
                                  const T& s4) {
  const T r2 = x * x + y * y;
  const T r4 = r2 * r2;
  const T r6 = r4 * r2;
  const T radial = radial_polynomial(k1, k2, k3, r2, r4, r6);
  const Pt2<T> t = tangential_terms(x, y, r2, p1, p2);
  const T sx = s1 * r2 + s2 * r4;
  const T sy = s3 * r2 + s4 * r4;
  return {(x * radial + t[0]) + sx, (y * radial + t[1]) + sy};
}

// Division model, forward direction: the closed-form inverse of its undistortion
// x = xd / (1 + lambda·rd²). With d = 1 − (4·lambda)·r2 the factor is s = 2 / (1 + √d),
// the root of lambda·r2·s² − s + 1 = 0 that tends to 1 as lambda → 0. Where d < 0
// there is no real root; d is clamped to the constant 0 (s = 2) so the map stays
// continuous. A NaN d is not clamped.
template <class T>
Pt2<T> distort_division_generic(const T& x, const T& y, const T& lambda) {
  using std::sqrt;
  const T one(1.0), two(2.0), four(4.0), zero(0.0);
  const T r2 = x * x + y * y;
  T d = one - (four * lambda) * r2;
  if (zero > d) d = zero;
  const T s = two / (one + sqrt(d));
  return {x * s, y * s};
}

// ---------------------------------------------------------------------------------
// Damped Newton inversion shared by the polynomial models.

// Value and Jacobian of a distortion at a point. The Jacobian need not be symmetric
// (the thin-prism terms make it asymmetric).
struct DistortJacobian {
  Eigen::Vector2d value;
  double j_xx, j_xy, j_yx, j_yy;
};

// Jacobian of x·R(r2) + t(x, y) where the radial factor R depends on r2 = x² + y² only
// (dR/dx = 2x·R'), with the Brown–Conrady tangential terms
// t = (2·p1·x·y + p2·(r2 + 2x²), p1·(r2 + 2y²) + 2·p2·x·y). Symmetric.
inline DistortJacobian radial_tangential_jacobian(const Eigen::Vector2d& value, double x, double y, double radial,
                                                  double d_radial_d_r2, double p1, double p2) {
  const double j_xy = 2.0 * x * y * d_radial_d_r2 + 2.0 * p1 * x + 2.0 * p2 * y;
  return DistortJacobian{
      value,
      radial + 2.0 * x * x * d_radial_d_r2 + 2.0 * p1 * y + 6.0 * p2 * x,
      j_xy,
      j_xy,
      radial + 2.0 * y * y * d_radial_d_r2 + 6.0 * p1 * y + 2.0 * p2 * x,
  };
}

// The radial polynomial ((1 + a·r2) + b·r4) + c·r6 and its derivative by r2,
// a + 2·b·r2 + 3·c·r4.
struct RadialWithSlope {
  double value;
  double d_r2;
};
inline RadialWithSlope radial_with_slope(double a, double b, double c, double r2) {
  const double r4 = r2 * r2;
  const double r6 = r4 * r2;
  return {radial_polynomial(a, b, c, r2, r4, r6), a + 2.0 * b * r2 + 3.0 * c * r4};
}

struct NewtonResult {
  Eigen::Vector2d point;
  std::uint32_t iterations;  // Newton steps counted (each step that got to its line search)
};

// 2⁻¹⁰⁰: a step this small relative to the point can no longer change it.
inline constexpr double kNewtonStepTol = 7.888609052210118e-31;
inline constexpr int kNewtonMaxHalvings = 30;

// Inverts a distortion given by `eval` (point → value and Jacobian) at the distorted
// point `d`, with at most `cap` Newton steps (0 meaning 20). See the file comment.
template <class Eval>
NewtonResult newton_undistort_counted(const Eigen::Vector2d& d, std::uint32_t cap, Eval&& eval) {
  const std::uint32_t n = cap == 0 ? 20u : cap;
  Eigen::Vector2d x = d;
  DistortJacobian at = eval(x);
  Eigen::Vector2d r = at.value - d;
  double e = r.x() * r.x() + r.y() * r.y();
  std::uint32_t taken = 0;
  // `e != 0.0` holds for NaN too: a NaN residual keeps trying, and the line search
  // then rejects every trial.
  while (taken < n && e != 0.0) {
    const double det = at.j_xx * at.j_yy - at.j_xy * at.j_yx;
    if (det == 0.0 || !std::isfinite(det)) break;
    ++taken;
    // Cramer's rule for J·δ = r.
    Eigen::Vector2d delta((at.j_yy * r.x() - at.j_xy * r.y()) / det,
                          (at.j_xx * r.y() - at.j_yx * r.x()) / det);
    bool accepted = false;
    Eigen::Vector2d x_trial;
    DistortJacobian at_trial;
    Eigen::Vector2d r_trial;
    double e_trial = 0.0;
    for (int trial = 0; trial < kNewtonMaxHalvings; ++trial) {
      x_trial = x - delta;
      at_trial = eval(x_trial);
      r_trial = at_trial.value - d;
      e_trial = r_trial.x() * r_trial.x() + r_trial.y() * r_trial.y();
      if (std::isfinite(e_trial) && e_trial < e) {
        accepted = true;
        break;
      }
      delta *= 0.5;
    }
    if (!accepted) break;
    x = x_trial;
    at = at_trial;
    r = r_trial;
    e = e_trial;
    if (delta.squaredNorm() <= kNewtonStepTol * (1.0 + x.squaredNorm())) break;
  }
  return {x, taken};
}

template <class Eval>
Eigen::Vector2d newton_undistort(const Eigen::Vector2d& d, std::uint32_t cap, Eval&& eval) {
  return newton_undistort_counted(d, cap, std::forward<Eval>(eval)).point;
}

// The same inversion at every point of `points`, in place: each point takes exactly the
// steps `newton_undistort` takes on it alone, to the bit. The points go four at a time
// in lock step, so that the arithmetic of one overlaps the divisions of the others: a
// point's iteration is one long chain of dependent operations that a processor cannot
// otherwise keep busy. A point whose step is rejected finishes its halvings alone.
template <class Eval>
void newton_undistort_each(std::span<Eigen::Vector2d> points, std::uint32_t cap, Eval&& eval) {
  constexpr std::size_t kLanes = 4;
  const std::uint32_t n = cap == 0 ? 20u : cap;
  struct Lane {
    Eigen::Vector2d d, x, r, delta, x_trial;
    DistortJacobian at, at_trial;
    double e = 0.0;
    std::uint32_t taken = 0;
    bool active = false, trying = false;
  };
  std::size_t first = 0;
  for (; first + kLanes <= points.size(); first += kLanes) {
    Lane lanes[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
      Lane& a = lanes[l];
      a.d = points[first + l];
      a.x = a.d;
      a.at = eval(a.x);
      a.r = a.at.value - a.d;
      a.e = a.r.x() * a.r.x() + a.r.y() * a.r.y();
      a.active = true;
    }
    std::size_t live = kLanes;
    while (live > 0) {
      // The step of every live point, then the first trial of each.
      for (Lane& a : lanes) {
        a.trying = false;
        if (!a.active) continue;
        const double det = a.at.j_xx * a.at.j_yy - a.at.j_xy * a.at.j_yx;
        if (!(a.taken < n && a.e != 0.0) || det == 0.0 || !std::isfinite(det)) {
          a.active = false;
          --live;
          continue;
        }
        ++a.taken;
        a.delta = Eigen::Vector2d((a.at.j_yy * a.r.x() - a.at.j_xy * a.r.y()) / det,
                                  (a.at.j_xx * a.r.y() - a.at.j_yx * a.r.x()) / det);
        a.x_trial = a.x - a.delta;
        a.trying = true;
      }
      for (Lane& a : lanes) {
        if (a.trying) a.at_trial = eval(a.x_trial);
      }
      for (Lane& a : lanes) {
        if (!a.trying) continue;
        Eigen::Vector2d r_trial = a.at_trial.value - a.d;
        double e_trial = r_trial.x() * r_trial.x() + r_trial.y() * r_trial.y();
        bool accepted = std::isfinite(e_trial) && e_trial < a.e;
        for (int trial = 1; !accepted && trial < kNewtonMaxHalvings; ++trial) {
          a.delta *= 0.5;
          a.x_trial = a.x - a.delta;
          a.at_trial = eval(a.x_trial);
          r_trial = a.at_trial.value - a.d;
          e_trial = r_trial.x() * r_trial.x() + r_trial.y() * r_trial.y();
          accepted = std::isfinite(e_trial) && e_trial < a.e;
        }
        if (!accepted) {
          a.active = false;
          --live;
          continue;
        }
        a.x = a.x_trial;
        a.at = a.at_trial;
        a.r = r_trial;
        a.e = e_trial;
        if (a.delta.squaredNorm() <= kNewtonStepTol * (1.0 + a.x.squaredNorm())) {
          a.active = false;
          --live;
        }
      }
    }
    for (std::size_t l = 0; l < kLanes; ++l) points[first + l] = lanes[l].x;
  }
  for (; first < points.size(); ++first) points[first] = newton_undistort(points[first], cap, eval);
}

// ---------------------------------------------------------------------------------
// The models.

// One coefficient of model M: its name (the payload field and the fix flag that may
// name it) and its member.
template <class M>
struct Coefficient {
  const char* name;
  double M::*member;
};

struct NoDistortion {
  static constexpr const char* kName = "None";
  static constexpr const char* kKindName = "none";
  static constexpr const char* kParamsTag = "none";
  static constexpr std::array<Coefficient<NoDistortion>, 0> kCoefficients{};
  static constexpr std::size_t kNumParams = kCoefficients.size();

  Eigen::Vector2d distort(const Eigen::Vector2d& p) const { return p; }
  Eigen::Vector2d undistort(const Eigen::Vector2d& pd) const { return pd; }
  bool operator==(const NoDistortion&) const = default;
};

struct BrownConrady5 {
  static constexpr const char* kName = "BrownConrady5";
  static constexpr const char* kKindName = "brown_conrady5";
  static constexpr const char* kParamsTag = "brown_conrady5";

  double k1 = 0.0, k2 = 0.0, k3 = 0.0;  // radial
  double p1 = 0.0, p2 = 0.0;            // tangential
  std::uint32_t iters = 0;              // Newton cap of `undistort`; 0 means 20

  using C = Coefficient<BrownConrady5>;
  static constexpr std::array kCoefficients{C{"k1", &BrownConrady5::k1}, C{"k2", &BrownConrady5::k2},
                                            C{"k3", &BrownConrady5::k3}, C{"p1", &BrownConrady5::p1},
                                            C{"p2", &BrownConrady5::p2}};
  static constexpr std::size_t kNumParams = kCoefficients.size();

  template <class T>
  static Pt2<T> distort_generic(const T& x, const T& y, const T* c) {
    return distort_brown_conrady_generic(x, y, c[0], c[1], c[2], c[3], c[4]);
  }

  Eigen::Vector2d distort(const Eigen::Vector2d& p) const {
    const auto d = distort_brown_conrady_generic(p.x(), p.y(), k1, k2, k3, p1, p2);
    return {d[0], d[1]};
  }
  // Inline, so that the Newton inversion compiles it into its loop.
  DistortJacobian distort_with_jacobian(const Eigen::Vector2d& p) const {
    const double x = p.x(), y = p.y();
    const RadialWithSlope radial = radial_with_slope(k1, k2, k3, x * x + y * y);
    return radial_tangential_jacobian(distort(p), x, y, radial.value, radial.d_r2, p1, p2);
  }
  Eigen::Vector2d undistort(const Eigen::Vector2d& pd) const {
    return newton_undistort(pd, iters, [this](const Eigen::Vector2d& x) { return distort_with_jacobian(x); });
  }
  // `undistort` of every point, in place (`newton_undistort_each`).
  void undistort_each(std::span<Eigen::Vector2d> points) const {
    newton_undistort_each(points, iters, [this](const Eigen::Vector2d& x) { return distort_with_jacobian(x); });
  }
  bool operator==(const BrownConrady5&) const = default;
};

struct Rational8 {
  static constexpr const char* kName = "Rational8";
  static constexpr const char* kKindName = "rational8";
  static constexpr const char* kParamsTag = "rational";

  double k1 = 0.0, k2 = 0.0, k3 = 0.0;  // numerator of the radial factor
  double k4 = 0.0, k5 = 0.0, k6 = 0.0;  // denominator of the radial factor
  double p1 = 0.0, p2 = 0.0;
  std::uint32_t iters = 0;

  using C = Coefficient<Rational8>;
  static constexpr std::array kCoefficients{C{"k1", &Rational8::k1}, C{"k2", &Rational8::k2}, C{"k3", &Rational8::k3},
                                            C{"k4", &Rational8::k4}, C{"k5", &Rational8::k5}, C{"k6", &Rational8::k6},
                                            C{"p1", &Rational8::p1}, C{"p2", &Rational8::p2}};
  static constexpr std::size_t kNumParams = kCoefficients.size();

  template <class T>
  static Pt2<T> distort_generic(const T& x, const T& y, const T* c) {
    return distort_rational_generic(x, y, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
  }

  Eigen::Vector2d distort(const Eigen::Vector2d& p) const {
    const auto d = distort_rational_generic(p.x(), p.y(), k1, k2, k3, k4, k5, k6, p1, p2);
    return {d[0], d[1]};
  }
  DistortJacobian distort_with_jacobian(const Eigen::Vector2d& p) const {
    const double x = p.x(), y = p.y();
    const double r2 = x * x + y * y;
    const RadialWithSlope num = radial_with_slope(k1, k2, k3, r2);
    const RadialWithSlope den = radial_with_slope(k4, k5, k6, r2);
    const double d_radial = (num.d_r2 * den.value - num.value * den.d_r2) / (den.value * den.value);
    return radial_tangential_jacobian(distort(p), x, y, num.value / den.value, d_radial, p1, p2);
  }
  Eigen::Vector2d undistort(const Eigen::Vector2d& pd) const {
    return newton_undistort(pd, iters, [this](const Eigen::Vector2d& x) { return distort_with_jacobian(x); });
  }
  bool operator==(const Rational8&) const = default;
};

struct ThinPrism9 {
  static constexpr const char* kName = "ThinPrism9";
  static constexpr const char* kKindName = "thin_prism9";
  static constexpr const char* kParamsTag = "thin_prism";

  double k1 = 0.0, k2 = 0.0, k3 = 0.0;
  double p1 = 0.0, p2 = 0.0;
  double s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0;  // thin prism: s1, s2 on x; s3, s4 on y
  std::uint32_t iters = 0;

  using C = Coefficient<ThinPrism9>;
  static constexpr std::array kCoefficients{C{"k1", &ThinPrism9::k1}, C{"k2", &ThinPrism9::k2},
                                            C{"k3", &ThinPrism9::k3}, C{"p1", &ThinPrism9::p1},
                                            C{"p2", &ThinPrism9::p2}, C{"s1", &ThinPrism9::s1},
                                            C{"s2", &ThinPrism9::s2}, C{"s3", &ThinPrism9::s3},
                                            C{"s4", &ThinPrism9::s4}};
  static constexpr std::size_t kNumParams = kCoefficients.size();

  template <class T>
  static Pt2<T> distort_generic(const T& x, const T& y, const T* c) {
    return distort_thin_prism_generic(x, y, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8]);
  }

  Eigen::Vector2d distort(const Eigen::Vector2d& p) const {
    const auto d = distort_thin_prism_generic(p.x(), p.y(), k1, k2, k3, p1, p2, s1, s2, s3, s4);
    return {d[0], d[1]};
  }
  DistortJacobian distort_with_jacobian(const Eigen::Vector2d& p) const {
    const double x = p.x(), y = p.y();
    const double r2 = x * x + y * y;
    const RadialWithSlope radial = radial_with_slope(k1, k2, k3, r2);
    DistortJacobian j = radial_tangential_jacobian(distort(p), x, y, radial.value, radial.d_r2, p1, p2);
    // Prism terms s1·r2 + s2·r4 (x) and s3·r2 + s4·r4 (y): d/dx = 2x·d/dr2, d/dy = 2y·d/dr2.
    // They make the Jacobian asymmetric.
    const double d_sx = s1 + 2.0 * s2 * r2;
    const double d_sy = s3 + 2.0 * s4 * r2;
    j.j_xx += 2.0 * x * d_sx;
    j.j_xy += 2.0 * y * d_sx;
    j.j_yx += 2.0 * x * d_sy;
    j.j_yy += 2.0 * y * d_sy;
    return j;
  }
  Eigen::Vector2d undistort(const Eigen::Vector2d& pd) const {
    return newton_undistort(pd, iters, [this](const Eigen::Vector2d& x) { return distort_with_jacobian(x); });
  }
  bool operator==(const ThinPrism9&) const = default;
};

struct Division1 {
  static constexpr const char* kName = "Division1";
  static constexpr const char* kKindName = "division1";
  static constexpr const char* kParamsTag = "division";

  double lambda = 0.0;

  static constexpr std::array kCoefficients{Coefficient<Division1>{"lambda", &Division1::lambda}};
  static constexpr std::size_t kNumParams = kCoefficients.size();

  template <class T>
  static Pt2<T> distort_generic(const T& x, const T& y, const T* c) {
    return distort_division_generic(x, y, c[0]);
  }

  Eigen::Vector2d distort(const Eigen::Vector2d& p) const {
    const auto d = distort_division_generic(p.x(), p.y(), lambda);
    return {d[0], d[1]};
  }
  // Closed form x = xd·s with s = 1 / (1 + lambda·rd²): one division, two products.
  Eigen::Vector2d undistort(const Eigen::Vector2d& pd) const {
    const double rd2 = pd.x() * pd.x() + pd.y() * pd.y();
    const double s = 1.0 / (1.0 + lambda * rd2);
    return {pd.x() * s, pd.y() * s};
  }
  bool operator==(const Division1&) const = default;
};

// ---------------------------------------------------------------------------------
// The model list, in the order of the distortion kinds.

using DistortionModels = std::tuple<NoDistortion, BrownConrady5, Rational8, ThinPrism9, Division1>;

inline constexpr std::size_t kNumDistortionModels = std::tuple_size_v<DistortionModels>;

namespace detail {
// Position of M in a list of models, or the list's length when M is not in it.
template <class M, class List>
struct ModelIndex;
template <class M, class... Ms>
struct ModelIndex<M, std::tuple<Ms...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<M, Ms>...};
    std::size_t i = 0;
    while (i < sizeof...(Ms) && !same[i]) ++i;
    return i;
  }();
};

template <class List>
struct VariantOf;
template <class... Ms>
struct VariantOf<std::tuple<Ms...>> {
  using type = std::variant<Ms...>;
};
}  // namespace detail

// A model of the list.
template <class M>
concept ListedDistortionModel = detail::ModelIndex<M, DistortionModels>::value < kNumDistortionModels;

// The models whose undistortion is iterative carry a Newton cap `iters`.
template <class M>
concept IterativeDistortionModel = ListedDistortionModel<M> && requires(M m) { m.iters; };

// Position of model M in the list (its distortion kind's index).
template <ListedDistortionModel M>
inline constexpr std::size_t kDistortionModelIndex = detail::ModelIndex<M, DistortionModels>::value;

// A std::variant over a list of models, in list order.
template <class List>
using ModelVariant = typename detail::VariantOf<List>::type;

// Calls f.template operator()<M>() for the model at `index` and returns its result.
// Every model's call must return the same type. An index past the list is an
// internal fault.
template <std::size_t I = 0, class F>
decltype(auto) visit_distortion_model(std::size_t index, F&& f) {
  if constexpr (I + 1 < kNumDistortionModels) {
    if (index != I) return visit_distortion_model<I + 1>(index, std::forward<F>(f));
  } else {
    if (index != I) fault("distortion model index {} out of range", index);
  }
  return std::forward<F>(f).template operator()<std::tuple_element_t<I, DistortionModels>>();
}

// Calls f.template operator()<M>() for every model, in list order.
template <class F>
void for_each_distortion_model(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f.template operator()<std::tuple_element_t<I, DistortionModels>>(), ...);
  }(std::make_index_sequence<kNumDistortionModels>{});
}

// The coefficients of a model in block order.
template <ListedDistortionModel M>
std::array<double, M::kNumParams> coefficient_values(const M& m) {
  std::array<double, M::kNumParams> out{};
  for (std::size_t i = 0; i < M::kNumParams; ++i) out[i] = m.*M::kCoefficients[i].member;
  return out;
}

// Model M with the coefficients `values` in block order (at least kNumParams of them)
// and, for an iteratively inverted model, the Newton cap `iters`.
template <ListedDistortionModel M>
M model_with_coefficients(std::span<const double> values, std::uint32_t iters) {
  if (values.size() < M::kNumParams) {
    fault("{} needs {} coefficients, got {}", M::kName, M::kNumParams, values.size());
  }
  M m{};
  for (std::size_t i = 0; i < M::kNumParams; ++i) m.*M::kCoefficients[i].member = values[i];
  if constexpr (IterativeDistortionModel<M>) m.iters = iters;
  return m;
}

// Position of the coefficient called `name` in M's block, or kNumParams when M has none.
template <ListedDistortionModel M>
constexpr std::size_t coefficient_index(std::string_view name) {
  std::size_t i = 0;
  while (i < M::kNumParams && std::string_view(M::kCoefficients[i].name) != name) ++i;
  return i;
}

}  // namespace lumetra_core
