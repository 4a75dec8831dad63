// A planar target's other pose: the one a small or far view fits nearly as well.
//
// Under weak perspective (a target small against its distance) a view fixes the tilt of
// the target's plane only up to its sign: the target tilted the other way about the
// line of sight to its centroid projects to nearly the same pixels (the two solutions
// of a planar pose problem; Collins and Bartoli's IPPE gives both). Perspective tells
// the two apart by a residual that falls with the target's angular size, so pixel
// noise, or a camera that a calibration is still pulling into shape, can leave a
// refinement at the worse one.
//
// The other pose of a view at `pose` is found from its mirror image: the target turned
// so that its normal n is mirrored about the unit line of sight s to its centroid,
//
//   n' = 2·(n·s)·s − n,
//
// the centroid kept where it is, then refined by Levenberg–Marquardt on the pose's six
// directions ξ = [δθ; δt] (on the left, as pose_noise.hpp's rows) with the camera held.
// A near view's mirror fits its pixels far worse than the view does and leads back to
// the view's own pose; a far view's mirror fits them nearly as well and settles at the
// other optimum, which may be the better one.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include <Eigen/Core>

#include "core/camera.hpp"
#include "core/iso3.hpp"
#include "core/observation.hpp"
#include "optim/problems/pose_noise.hpp"
#include "optim/problems/reproj_stats.hpp"

namespace lumetra_optim::problems {

// A second pose whose residuals exceed the pose's by less than this many times the
// view's scatter σ² is a fit of the view as well, and one within this many σ² of the
// pose (ξᵀ·JᵀJ·ξ / σ²) is the pose itself: 25 σ² is what a single direction five
// standard deviations off adds.
inline constexpr double kAmbiguousFit = 25.0;

// The mirror of a view's pose is refined only where, as it stands, its squared residuals
// are below this many times the view's own. A far view's mirror fits within a factor
// of about two before its refinement (which lowers them by a fifth to two fifths), a
// near view's 15–1000 times worse (a blurred one's least).
inline constexpr double kMirrorWorthRefining = 4.0;
// The two fits are compared over about this many of the view's points (every k-th): a
// mirror 15 times worse stays far beyond kMirrorWorthRefining on any of them, and a view
// that cannot be at the worse of its two poses pays for a few projections.
inline constexpr std::size_t kMirrorScreenPoints = 16;

// The plane of target points (target frame): their centroid and unit normal.
struct TargetPlane {
  Eigen::Vector3d centroid;
  Eigen::Vector3d normal;
};

// The plane of `points`; empty for fewer than three points, points along one line, or
// points off one plane (a target that is not planar has no mirrored pose).
std::optional<TargetPlane> target_plane(std::span<const Eigen::Vector3d> points);

// The pose with the target turned so that its normal is mirrored about the line of sight
// to its centroid, the centroid where it was; `pose` itself where the normal lies along
// the line of sight (a target facing the camera is its own mirror).
lumetra_core::Iso3 mirrored(const lumetra_core::Iso3& pose, const TargetPlane& plane);

// The ξ that takes `from` to `to` (rotation vector of to·from⁻¹, translation difference).
Eigen::Matrix<double, 6, 1> step_between(const lumetra_core::Iso3& from, const lumetra_core::Iso3& to);

// A view's other pose, beside its own rows at its pose.
struct OtherPose {
  ViewPoseRows rows;        // the view's at its pose
  double scatter = 0.0;     // σ² = Σ w·r² / (m − 6) over its m rows there
  lumetra_core::Iso3 pose;  // the other pose
  ViewPoseRows other_rows;  // the view's at the other pose
};

// The other pose of a view at `pose`, refined from `start` (its mirror) by
// Levenberg–Marquardt on ξ until a step gains less than a millionth of the scatter
// (what callers compare is measured in many times the scatter). Empty where the view's
// rows do not fix its pose (six rows or fewer) or its pose fits them exactly, where the
// refinement comes back to `pose` (within kAmbiguousFit of it by the view's own rows
// and scatter: the mirror of a near view leads back to the view's own pose), and where
// the two poses do not see the same points.
std::optional<OtherPose> other_pose(const RowsAt& rows_at, const lumetra_core::Iso3& pose,
                                    const lumetra_core::Iso3& start);

// Σ w·r² of every `stride`-th point of a view seen by `camera` at camera_se3_target,
// and how many of them the camera projects: the cost alone, without derivatives.
struct ViewFit {
  double weighted_squares = 0.0;
  std::size_t points = 0;
};

template <lumetra_core::CameraProject Camera>
ViewFit view_fit(const Camera& camera, const lumetra_core::CorrespondenceView& obs,
                 const lumetra_core::Iso3& camera_se3_target, std::size_t stride = 1) {
  ViewFit out;
  const auto add = [&](std::size_t k, const Eigen::Vector2d& pixel) {
    const double weight = obs.weight(k);
    const Eigen::Vector2d residual = pixel - obs.points_2d[k];
    if (!(weight > 0.0) || !residual.allFinite()) return;
    out.weighted_squares += weight * residual.squaredNorm();
    ++out.points;
  };
  for_each_projection(obs, camera, camera_se3_target, add, stride);
  return out;
}

// The better planar pose of a view seen by `camera` at camera_se3_target, the camera
// held: its other pose (other_pose) where that fits the view's points better, tried only
// where the unrefined mirror is worth refining (kMirrorWorthRefining, over
// kMirrorScreenPoints of its points).
// Empty where the view is at the better pose already, or its target is not planar.
template <lumetra_core::CameraProject Camera>
std::optional<lumetra_core::Iso3> better_planar_pose(const Camera& camera, const lumetra_core::CorrespondenceView& obs,
                                                     const lumetra_core::Iso3& camera_se3_target) {
  const std::optional<TargetPlane> plane = target_plane(obs.points_3d);
  if (!plane) return std::nullopt;
  const lumetra_core::Iso3 start = mirrored(camera_se3_target, *plane);
  const std::size_t stride = std::max<std::size_t>(1, obs.len() / kMirrorScreenPoints);
  const ViewFit here = view_fit(camera, obs, camera_se3_target, stride);
  const ViewFit there = view_fit(camera, obs, start, stride);
  if (there.points != here.points || !(there.weighted_squares < kMirrorWorthRefining * here.weighted_squares)) {
    return std::nullopt;
  }
  const std::array<Camera, 1> cameras{camera};
  const std::array<lumetra_core::Iso3, 1> at_origin{lumetra_core::Iso3::identity()};
  const CalibrationView view{{{0, &obs}}, camera_se3_target};
  const RowsAt rows_at = [&](const lumetra_core::Iso3& pose) {
    return view_rows<Camera>(cameras, at_origin, view, pose);
  };
  const std::optional<OtherPose> other = other_pose(rows_at, camera_se3_target, start);
  if (!other || !(other->other_rows.weighted_squares() < other->rows.weighted_squares())) return std::nullopt;
  return other->pose;
}

}  // namespace lumetra_optim::problems
