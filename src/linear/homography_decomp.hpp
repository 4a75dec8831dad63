// Tilt candidates for the Scheimpflug initialiser, from the plane homographies alone.
//
// For a camera with intrinsics K and a tilted sensor whose compiled homography is H, a
// view of the planar target is imaged by A·[r1 r2 t] with A = K·H. Zhang's two
// constraints per view (Z. Zhang, IEEE TPAMI 22(11), 2000, eq. 3–4) therefore pin down
// the conic ω = A⁻ᵀA⁻¹ — the image of the absolute conic of the whole chain, tilt
// included — up to scale. Here that conic B̂ is estimated once, linearly, from all
// views; then, from every pair of tilt seeds, a zero-skew camera (fx, fy, cx, cy) with
// tilts (tilt_x, tilt_y) is fitted so that its conic matches B̂ after normalisation.
//
// The conic does not single out the tilt. The compiled tilt factors as H = M·R with M
// upper triangular, [[R22, 0, −R02], [0, R22, −R12], [0, 0, 1]], and R a rotation, so
// K·H = (K·M)·R and the conic of the tilted camera is exactly that of an untilted one
// with intrinsics K·M (still zero-skew when K is). Every tilt therefore fits B̂ with
// suitable intrinsics: the fit only moves each seed to a nearby exact fit. That is why
// the initialiser scores every candidate on the reprojection error afterwards; this
// step only supplies starting points whose intrinsics agree with the homographies.
//
// The fit is a small Levenberg–Marquardt loop on p = (ln fx, ln fy, cx/s, cy/s,
// tilt_x, tilt_y), s a fixed pixel scale: the logarithms keep the focal lengths
// positive, the scale puts the principal point on the order of one. Its rules are fixed
// so that the candidates are reproducible:
//   * Jacobian by central differences, step 1e-5 on each entry of p;
//   * (JᵀJ + λI)·δ = −Jᵀr by LU with partial pivoting, λ starting at 1e-6;
//   * ‖δ‖ capped at 0.25;
//   * a step is accepted only if it strictly lowers the cost (sum of squared residuals);
//     then λ ← max(0.3·λ, 1e-12), otherwise λ ← min(10·λ, 1e6);
//   * stop after an accepted step shorter than 1e-8, or after 24 iterations (accepted
//     and rejected steps both count).
// The tilts are clamped to ±max_abs_tilt when p is mapped to a camera, never in p.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "core/camera.hpp"
#include "core/view.hpp"
#include "linear/error.hpp"

namespace lumetra_linear::scheimpflug_init {

// A tilt to try and the intrinsics with which that tilt is taken out of the pixels.
struct CandidateSeed {
  lumetra_core::ScheimpflugParams sensor;
  lumetra_core::FxFyCxCySkew intrinsics;
  bool operator==(const CandidateSeed&) const = default;
};

// Two candidates are the same when both tilts differ by less than 1e-12 and each of fx,
// fy, cx, cy by less than 1e-9 (the skew is not compared).
bool is_duplicate_candidate(const CandidateSeed& a, const CandidateSeed& b);

// M divided by n = 2·√(m01² + m02² + m12²) + √(m00² + m11² + m22²), a norm of a
// symmetric matrix that does not depend on its sign-free scale. Empty when an entry or
// n is not finite, or n ≤ 2⁻⁵².
std::optional<Eigen::Matrix3d> normalize_symmetric_matrix(const Eigen::Matrix3d& m);

using ConicResidual = Eigen::Matrix<double, 6, 1>;

// Residual between the normalised conic of a candidate camera and the target conic:
// (ω00 − B̂00, √2·(ω01 − B̂01), ω11 − B̂11, √2·(ω02 − B̂02), √2·(ω12 − B̂12), ω22 − B̂22)
// with ω normalised as above (the √2 weights the off-diagonal entries, which occur
// twice in the matrix). Empty when K·H is exactly singular or ω cannot be normalised.
std::optional<ConicResidual> conic_residual(const CandidateSeed& candidate, const Eigen::Matrix3d& target);

// The normalised conic B̂ from Zhang's constraints on the homographies (sign fixed so
// that B33 ≥ 0). `Singular` when the null vector cannot be computed, `Numerical` when it
// cannot be normalised.
error::Result<Eigen::Matrix3d> target_conic_from_homographies(std::span<const Eigen::Matrix3d> homographies);

using TiltParams = Eigen::Matrix<double, 6, 1>;

// p → candidate: fx = e^p0, fy = e^p1, cx = s·p2, cy = s·p3, tilts p4, p5 clamped to
// ±max_abs_tilt, skew 0. Empty unless fx and fy are finite and > 0 and cx, cy and both
// clamped tilts are finite.
std::optional<CandidateSeed> map_tilt_params(const TiltParams& p, double scale, double max_abs_tilt);

// One iteration of a start, as reported to an observer: the damping used for the solve,
// the step taken (after the length cap), whether it was accepted, and the costs.
struct TiltFitStep {
  std::size_t iteration = 0;
  double lambda = 0.0;
  TiltParams step = TiltParams::Zero();
  bool accepted = false;
  double cost = 0.0;        // at the current p
  double trial_cost = 0.0;  // at p + step
};

// Runs the loop from p on one start. Empty when the start is dropped (an invalid
// mapping or missing residual anywhere, a zero pivot) or its result maps to no valid
// camera. The observer, when given, sees every completed iteration.
std::optional<CandidateSeed> refine_tilt_start(const TiltParams& p_initial, double scale, double max_abs_tilt,
                                               const Eigen::Matrix3d& target,
                                               const std::function<void(const TiltFitStep&)>& observer = {});

// The whole step: homographies of all views, Zhang's intrinsics for the starting
// focal lengths and principal point, the target conic, then one start per pair of
// seeds within ±max_abs_tilt (tilt_x seeds outer, tilt_y inner, list order), duplicates
// dropped. Fails when any view's homography fails, on Zhang's errors, with fewer than 3
// views, on a conic that cannot be estimated, or when no start yields a candidate.
// The starts run on the worker pool (core/parallel.hpp); the list is the same on any
// number of threads.
error::Result<std::vector<CandidateSeed>> homography_tilt_candidates(
    std::span<const lumetra_core::View<lumetra_core::NoMeta>> views, std::span<const double> tilt_x_seeds,
    std::span<const double> tilt_y_seeds, double max_abs_tilt);
// The same from every view's homography, already computed (`dlt_homography` of its
// planar target points and its pixels), in view order.
error::Result<std::vector<CandidateSeed>> homography_tilt_candidates(std::span<const Eigen::Matrix3d> homographies,
                                                                     std::span<const double> tilt_x_seeds,
                                                                     std::span<const double> tilt_y_seeds,
                                                                     double max_abs_tilt);

}  // namespace lumetra_linear::scheimpflug_init
