/*
 * Builds the closed-form start of a single planar camera, and checks and measures a finished one.
 * The start runs from one homography per view, through the camera estimator, to one pose per view;
 * homographies, poses and views share one index throughout. The poses come from the estimator's
 * refinement if it made one, otherwise from the homographies and the estimated intrinsics. The
 * result functions rebuild the camera from its params and compare it with the dataset at the given
 * poses.
 */
#include "pipeline/planar/family.hpp"

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "geometry/homography.hpp"
#include "linear/planar_pose.hpp"
#include "pipeline/result_guard.hpp"

namespace lumetra_pipeline::planar {

using lumetra_core::FxFyCxCySkew;
using lumetra_core::Iso3;

Result<std::vector<Eigen::Matrix3d>> estimate_view_homographies(
    const std::vector<lumetra_core::View<lumetra_core::NoMeta>>& views) {
  std::vector<Eigen::Matrix3d> out;
  out.reserve(views.size());
  for (std::size_t v = 0; v < views.size(); ++v) {
    const auto& obs = views[v].obs;
    const std::vector<Eigen::Vector2d> src = obs.planar_points();
    // Target points come first and pixels second, which makes the homography map target to pixel.
    // Pose recovery combines it with K in that direction, so swapping the arguments would break
    // it.
    auto h = lumetra_geometry::dlt_homography(src, obs.points_2d);
    if (!h) {
      return std::unexpected(error::Error::numerical(fmt::format(
          "failed to compute homography for view {} (need >=4 well-conditioned points): {}", v,
          h.error().to_string())));
    }
    out.push_back(*h);
  }
  return out;
}

Result<std::vector<Iso3>> recover_planar_poses_from_homographies(
    const std::vector<lumetra_core::View<lumetra_core::NoMeta>>& views, const std::vector<Eigen::Matrix3d>& homographies,
    const FxFyCxCySkew& intrinsics) {
  const Eigen::Matrix3d k = intrinsics.k_matrix();
  std::vector<Iso3> out;
  out.reserve(homographies.size());
  // The loop runs over the homographies but also indexes `views`, so there must be at least as
  // many views as homographies, in the same order.
  for (std::size_t v = 0; v < homographies.size(); ++v) {
    // A homography is defined only up to scale, sign included; the target points let the estimator
    // settle on the pose that has them in front of the camera.
    auto pose = lumetra_linear::estimate_planar_pose_from_h(k, homographies[v], views[v].obs.planar_points());
    if (!pose) {
      return std::unexpected(error::Error::numerical(
          fmt::format("failed to recover pose for view {}: {}", v, pose.error().to_string())));
    }
    out.push_back(*pose);
  }
  return out;
}

Result<PlanarBootstrap> planar_bootstrap(const lumetra_core::PlanarDataset& dataset,
                                         const lumetra_linear::IterativeIntrinsicsOptions& options,
                                         lumetra_optim::ir::DistortionKind model, StartRefinement refinement) {
  auto homographies = estimate_view_homographies(dataset.views);
  if (!homographies) return std::unexpected(std::move(homographies.error()));
  // Every view has its raw homography now: the estimator starts from these instead of
  // computing them again.
  lumetra_linear::ViewHomographies raw;
  raw.reserve(homographies->size());
  // Pairs each homography with its view index. No view was skipped above, so three views give the
  // indices 0, 1 and 2. The original list is left intact because the result and the pose recovery
  // below still need it.
  for (std::size_t v = 0; v < homographies->size(); ++v) raw.emplace_back(v, (*homographies)[v]);
  auto estimate = planar_camera_start(dataset, options, &raw, model, refinement);
  if (!estimate) {
    return std::unexpected(error::Error::numerical(fmt::format(
        "iterative planar intrinsics estimation failed: {}", estimate.error().to_string())));
  }
  // A refined start brings its own poses, and they belong to the refined camera. The intrinsics
  // and distortion are the estimate's own fields in both branches, so code that uses these poses
  // should pair them with `camera`.
  if (estimate->refined) {
    return PlanarBootstrap{.homographies = std::move(*homographies),
                           .poses = std::move(estimate->refined->camera_se3_target),
                           .intrinsics = estimate->intrinsics,
                           .distortion = estimate->distortion,
                           .camera = std::move(estimate->refined->camera)};
  }
  // Must run before the homographies are moved into the result below.
  auto poses = recover_planar_poses_from_homographies(dataset.views, *homographies, estimate->intrinsics);
  if (!poses) return std::unexpected(std::move(poses.error()));
  return PlanarBootstrap{.homographies = std::move(*homographies),
                         .poses = std::move(*poses),
                         .intrinsics = estimate->intrinsics,
                         .distortion = estimate->distortion,
                         .camera = std::nullopt};
}

Result<lumetra_core::PerFeatureResiduals> planar_export_residuals(const lumetra_core::CameraParams& camera,
                                                                  const lumetra_core::PlanarDataset& dataset,
                                                                  const std::vector<Iso3>& camera_se3_target) {
  auto model = camera.build();
  if (!model) return std::unexpected(error::Error(std::move(model.error())));
  return single_camera_residuals(*model, dataset.views, camera_se3_target);
}

Result<void> guard_planar_result(std::string_view stage, const lumetra_core::PlanarDataset& input,
                                 const lumetra_core::CameraParams& camera, std::span<const Iso3> camera_se3_target,
                                 double mean_reproj_error) {
  ResultCheck check;
  check.stage = stage;
  check.errors = {mean_reproj_error};
  // Only pinhole intrinsics of this type are handed to the guard; for another kind `check.cameras`
  // stays as constructed.
  if (const auto* k = std::get_if<FxFyCxCySkew>(&camera.intrinsics)) check.cameras = {*k};
  // The per-view errors are computed only if guard_result calls this. It captures by reference, so
  // `check` must not outlive this function. A camera that does not build yields an empty list
  // instead of an error.
  check.view_errors = [&]() -> std::vector<ViewPixelErrors> {
    auto model = camera.build();
    if (!model) return {};
    return planar_view_errors(input.views, *model, camera_se3_target);
  };
  return guard_result(check);
}

}  // namespace lumetra_pipeline::planar
