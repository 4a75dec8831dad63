/*
 * Chains two estimates, a homography by direct linear transform and then a pose from it, and stops
 * at the first that fails, wrapping its error text in a Numerical error.
 */
#include "pipeline/target_pose.hpp"

#include <fmt/format.h>

#include "geometry/homography.hpp"
#include "linear/planar_pose.hpp"

namespace lumetra_pipeline {

error::Result<lumetra_core::Iso3> estimate_target_pose(const lumetra_core::FxFyCxCySkew& intrinsics,
                                                       const lumetra_core::CorrespondenceView& view) {
  const std::vector<Eigen::Vector2d> src = view.planar_points();
  auto h = lumetra_geometry::dlt_homography(src, view.points_2d);
  if (!h) {
    return std::unexpected(error::Error::numerical(fmt::format("failed to compute homography: {}", h.error().to_string())));
  }
  // The same `src` points go to both steps, so the pose is in the target frame the homography was
  // fitted in.
  auto pose = lumetra_linear::estimate_planar_pose_from_h(intrinsics.k_matrix(), *h, src);
  if (!pose) {
    return std::unexpected(
        error::Error::numerical(fmt::format("failed to recover pose from homography: {}", pose.error().to_string())));
  }
  return *pose;
}

}  // namespace lumetra_pipeline
