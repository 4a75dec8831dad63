// Pose of a planar target from the camera matrix and its target-to-image homography.
//
// With H ≃ K·[r1 r2 t] (Zhang 2000, §3.1 / Appendix C), M = K⁻¹H has columns s·r1, s·r2,
// s·t. The scale is taken as the mean of the first two column norms, r3 = r1 × r2, and
// the nearest rotation R to [r1 r2 r3] absorbs the noise. The result is
// `camera_se3_target`: a target point X maps to R·X + t in the camera frame.
//
// The sign. H is known only up to sign, and both signs reproject every point to the
// same pixel: the other one mirrors the target through the camera centre. The sign is
// the one that puts the points the view observed in front of the camera, judged by the
// depth of their centroid (x̄, ȳ): r1.z·x̄ + r2.z·ȳ + t.z > 0. A view that sees part of a
// large target need not see the target's origin, and a steep one may place the origin
// behind the camera's plane, where the origin's depth (t.z) would flip the view; the
// homography of distorted pixels may do the same to an origin far outside them. Where
// every observed point lies in front (a view that sees the origin among them), the
// centroid's depth has the origin's sign.
//
// The anchor. R differs from [r1 r2 r3] by the noise, and by much more when K is only
// roughly known (a closed-form start); the pose turns the target by that difference
// about the one point whose ray it keeps as H gives it (`PoseAnchor`). Kept at the
// origin, the turn swings observed points far from it off their rays, on a steep view
// behind the camera; kept at the centroid of the observed points, it moves them least.
// The pose about the centroid is the pose of the view's points taken about their own
// centroid (the target's frame moved within its plane, which changes H's third column
// only), carried back to the target's frame.
#pragma once

#include <span>

#include <Eigen/Core>

#include "core/iso3.hpp"
#include "linear/error.hpp"

namespace lumetra_linear::planar_pose {

enum class PoseAnchor {
  // The target's origin (t = M's third column over the scale), unless that pose puts an
  // observed point on or behind the camera: then the centroid. The candidate starts of
  // a weak closed form take it beside the centroid: from focal lengths far off, the two
  // often start the refinement in different basins.
  Origin,
  // The target's origin where the view sees it (`sees_origin`) and that pose puts every
  // observed point in front of the camera; otherwise the centroid. A view that sees
  // part of the target away from its origin thus gets the pose of its points taken
  // about their own centroid, carried back to the target's frame.
  OriginWhereSeen,
  // The centroid of the observed points.
  ObservedCentroid,
};

// `observed` holds the (x, y) target points of the view, those the homography maps to
// its pixels; none is `InsufficientData` {1, 0}.
struct PlanarPoseSolver {
  static error::Result<lumetra_core::Iso3> from_homography(const Eigen::Matrix3d& k, const Eigen::Matrix3d& h,
                                                           std::span<const Eigen::Vector2d> observed,
                                                           PoseAnchor anchor = PoseAnchor::OriginWhereSeen);
};

// Same as PlanarPoseSolver::from_homography; the pipelines seed every per-view pose here.
error::Result<lumetra_core::Iso3> estimate_planar_pose_from_h(const Eigen::Matrix3d& k, const Eigen::Matrix3d& h,
                                                              std::span<const Eigen::Vector2d> observed,
                                                              PoseAnchor anchor = PoseAnchor::OriginWhereSeen);

// Whether the target's origin lies within the extent (the bounding box) of the observed
// points: a view that sees the origin, or the part of the target around it.
bool sees_origin(std::span<const Eigen::Vector2d> observed);

}  // namespace lumetra_linear::planar_pose

namespace lumetra_linear {
using planar_pose::estimate_planar_pose_from_h;
using planar_pose::PlanarPoseSolver;
using planar_pose::PoseAnchor;
using planar_pose::sees_origin;
}  // namespace lumetra_linear
