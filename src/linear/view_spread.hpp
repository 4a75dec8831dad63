// Whether the views of a planar target turn it enough to fix a camera's intrinsics.
//
// A view's homography H ≃ K·[r1 r2 t] holds the target's orientation in its first two
// columns: their cross product h1 × h2 is the plane's vanishing line, and the plane's
// normal in the camera frame is n ∝ Kᵀ·(h1 × h2), whatever the sign or the scale of H.
// Views whose normals agree give Zhang's closed form the same two constraints on K
// (a turn about the normal changes nothing: the plane's circular points stay), so
// however the target moves in between, four intrinsics keep a two-parameter family of
// cameras that fit the pixels alike (three parameters when the target faces the camera).
// Copies of one view are the special case of one pose.
//
// The test needs no camera. The pixels are expressed about the centre of the observed
// pixels in units of the half-diagonal of their bounding box (any K maps one normal to
// one normal, so equal normals stay equal; the scale only sets how turns are measured,
// and it measures the noise alike). Lens distortion bends each view's homography by
// where the view lies in the image, which would pass for turns of a few degrees: so
// the homographies are fitted together with one Brown–Conrady distortion in that frame
// (a Levenberg–Marquardt fit, each view's eight homography parameters eliminated
// against the five shared coefficients). From that fit:
//   * each view's normal and its covariance, from the fit's residual (pooled over all
//     views, but never below kPixelNoiseFloor pixels: exact pixels still carry the
//     model's own small misfit);
//   * the common normal (generalised least squares in the tangent plane, the signs of
//     the normals aligned first) and χ², the views' normals about it weighted by their
//     covariances, on 2·(n − 1) degrees of freedom;
//   * views whose pixels fix their normals only to more than kLargestJudgedNoise are
//     not judged;
//   * one orientation when χ² per degree of freedom is at most kOneOrientation; one
//     pose when, besides, every view's homography puts its points where the first
//     view's does, within kOnePose times the residual.
// Most views are told apart at a glance: the test first fits a dozen points of each of
// six views spread over the list, and where those already show clear turns (a spread
// far above kOneOrientation) the views are turned. Only otherwise does every point of
// every view decide.
#pragma once

#include <cstddef>

#include <Eigen/Core>

#include "core/dataset.hpp"
#include "core/fix_mask.hpp"

namespace lumetra_linear::view_spread {

// Pixel noise that even exact pixels are taken to carry, px.
inline constexpr double kPixelNoiseFloor = 0.05;
// Largest χ² per degree of freedom of views at one orientation.
inline constexpr double kOneOrientation = 4.0;
// Largest offset between two views' homographies of one pose, in residuals.
inline constexpr double kOnePose = 3.0;
// Views whose normals their pixels fix only this loosely (radians, the median view's
// standard error) are not judged: no orientation can be told from such pixels, and
// their fault is the detections' noise, not the views.
inline constexpr double kLargestJudgedNoise = 0.1;
// The largest pixel noise (px) at which two views are told to be copies of one pose:
// noisier pixels tell no copy from a pose nearby.
inline constexpr double kLargestCopyNoise = 1.0;

enum class ViewSpreadKind {
  NotJudged,       // a view without homography or weight, or too few points to judge
  Turned,          // the normals differ beyond their noise
  OneOrientation,  // one normal within the noise
  OnePose,         // one normal and one place: copies of one view
};

struct ViewSpread {
  ViewSpreadKind kind = ViewSpreadKind::NotJudged;
  // The normals' spread: χ² per degree of freedom (0 for exact copies).
  double spread = 0.0;
  // The common normal in the normalised camera frame (K = I), and its angular
  // standard error (radians in that frame).
  Eigen::Vector3d normal = Eigen::Vector3d::UnitZ();
  double normal_sigma = 0.0;
  // The fit's residual in pixels, before the noise floor.
  double residual_px = 0.0;
};

ViewSpread measure_view_spread(const lumetra_core::PlanarDataset& dataset);

// The number of distinct poses among the views, counted up to `enough` (the count stops
// there). A view is at the pose of an earlier one when the two views' homographies (each
// fitted to its own points of non-zero weight) put the later view's target points at
// the same pixels, to within kOnePose times the larger of their fits' residuals (never
// below kPixelNoiseFloor): copies of one view, with or without their own noise, count
// once. A view without a homography counts as a pose of its own.
std::size_t count_distinct_poses(const lumetra_core::PlanarDataset& dataset, std::size_t enough);

// Whether views at one orientation (`spread` of kind OneOrientation or OnePose) fix the
// intrinsics a camera leaves unknown, `known` being those whose values are known. Near
// the family of cameras that fit such views alike, a change dK moves K⁻¹·K' r1 and
// K⁻¹·K' r2 (r1, r2 spanning the target's plane) off orthonormal at first order by
//   c1 = r1ᵀ(E + Eᵀ)r2,   c2 = r1ᵀE r1 − r2ᵀE r2,   E = K⁻¹·dK,
// and the views see only c1 and c2: two constraints on the unknown intrinsics. They
// fix at most two, and those only when the 2 × m matrix of the constraints has full
// rank beyond the common normal's noise (a target facing the camera leaves cx and cy
// unconstrained, and with them the scale of fx and fy: only fx/fy).
bool one_orientation_fixes(const ViewSpread& spread, const lumetra_core::IntrinsicsFixMask& known);

}  // namespace lumetra_linear::view_spread

namespace lumetra_linear {
using view_spread::count_distinct_poses;
using view_spread::measure_view_spread;
using view_spread::one_orientation_fixes;
using view_spread::ViewSpread;
using view_spread::ViewSpreadKind;
}  // namespace lumetra_linear
