// Closed-form building blocks shared by the planar pipelines (plain and Scheimpflug
// intrinsics): the target-to-image homography of every view, the target pose of every
// view from those homographies and a set of intrinsics, and the complete closed-form
// initial estimate of a pinhole camera with Brown–Conrady distortion.
//
// The numerical work belongs to the closed-form estimators; these functions walk the
// views in order, keep that order, and turn the first failure into a pipeline error
// that names the view. They never return a partial list.
//
// Neither homographies nor poses model lens distortion or a tilted sensor: they are
// what the raw pixels and K imply, which is close enough to seed the refinement.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <fmt/format.h>

#include "core/camera.hpp"
#include "core/camera_params.hpp"
#include "core/dataset.hpp"
#include "core/iso3.hpp"
#include "core/residual.hpp"
#include "linear/iterative_intrinsics.hpp"
#include "optim/ir.hpp"
#include "pipeline/camera_start.hpp"
#include "pipeline/error.hpp"

namespace lumetra_pipeline::planar {

using error::Result;

// A complete closed-form planar initial estimate.
struct PlanarBootstrap {
  std::vector<Eigen::Matrix3d> homographies;        // one per view: (x, y, 1) → pixel
  std::vector<lumetra_core::Iso3> poses;             // camera_se3_target per view
  lumetra_core::FxFyCxCySkew intrinsics;
  lumetra_core::BrownConrady5 distortion;
  // The camera in the requested model when the start was refined (see
  // `PlanarCameraStart`); the poses are then that refinement's.
  std::optional<lumetra_core::CameraParams> camera;
};

// One homography per view, from the (x, y) of its target points to its pixels; weights
// are not used. Fails with `Numerical` "failed to compute homography for view {} (need
// >=4 well-conditioned points): {}" at the first view whose homography fails.
Result<std::vector<Eigen::Matrix3d>> estimate_view_homographies(
    const std::vector<lumetra_core::View<lumetra_core::NoMeta>>& views);

// camera_se3_target of every view from its homography (one per view, in order) with K
// built from the intrinsics (skew included), the view's target points in front of the
// camera. Fails with `Numerical` "failed to recover pose for view {}: {}" at the first
// homography the pose estimator rejects.
Result<std::vector<lumetra_core::Iso3>> recover_planar_poses_from_homographies(
    const std::vector<lumetra_core::View<lumetra_core::NoMeta>>& views, const std::vector<Eigen::Matrix3d>& homographies,
    const lumetra_core::FxFyCxCySkew& intrinsics);

// Homographies, then the camera's start in `model` (`planar_camera_start`: iterative
// intrinsics with distortion, refined where that closed form is weak), then the poses:
// those of a refined start, or those the closed-form intrinsics imply. An estimator
// failure becomes `Numerical` "iterative planar intrinsics estimation failed: {}".
Result<PlanarBootstrap> planar_bootstrap(const lumetra_core::PlanarDataset& dataset,
                                         const lumetra_linear::IterativeIntrinsicsOptions& options,
                                         lumetra_optim::ir::DistortionKind model,
                                         StartRefinement refinement = StartRefinement::WhereWeak);

// The input check of the single-camera planar pipelines: at least 3 views (else
// `InsufficientData` {3, count}), then the first view with fewer than 4 target points is
// `InvalidInput` "view {} has too few points ({}, got {})"; `need` is the middle text,
// "need >= 4 for homography" or "need >= 4".
template <class M>
Result<void> check_planar_views(const std::vector<lumetra_core::View<M>>& views, std::string_view need) {
  if (views.size() < 3) return std::unexpected(error::Error::insufficient_data(3, views.size()));
  for (std::size_t v = 0; v < views.size(); ++v) {
    const std::size_t n = views[v].obs.points_3d.size();
    if (n < 4) {
      return std::unexpected(
          error::Error::invalid_input(fmt::format("view {} has too few points ({}, got {})", v, need, n)));
    }
  }
  return {};
}

// The divergence guard (pipeline/result_guard.hpp) on a single camera's result: the
// camera its description `camera` gives, its mean error, and the views of `input` seen
// at camera_se3_target to name the one that carries the error.
Result<void> guard_planar_result(std::string_view stage, const lumetra_core::PlanarDataset& input,
                                 const lumetra_core::CameraParams& camera,
                                 std::span<const lumetra_core::Iso3> camera_se3_target, double mean_reproj_error);

// The residual part of a single-camera export: one residual per target point of every
// view under camera_se3_target (view order, then point order, camera 0) and one
// histogram over them. A pose count that differs from the view count is the core error.
template <lumetra_core::CameraProject C, class M>
Result<lumetra_core::PerFeatureResiduals> single_camera_residuals(const C& camera,
                                                                  const std::vector<lumetra_core::View<M>>& views,
                                                                  const std::vector<lumetra_core::Iso3>& camera_se3_target) {
  auto residuals = lumetra_core::compute_planar_target_residuals_views(camera, views, camera_se3_target);
  if (!residuals) return std::unexpected(error::Error(std::move(residuals.error())));
  lumetra_core::PerFeatureResiduals out;
  // One camera: a single histogram over every residual, in residual order.
  out.target_hist_per_camera = std::vector{lumetra_core::target_histogram(*residuals)};
  out.target = std::move(*residuals);
  return out;
}

// The same for the camera a description builds (a Scheimpflug tilt compiled into its
// sensor); a description that does not build is the core error too.
Result<lumetra_core::PerFeatureResiduals> planar_export_residuals(
    const lumetra_core::CameraParams& camera, const lumetra_core::PlanarDataset& dataset,
    const std::vector<lumetra_core::Iso3>& camera_se3_target);

// The export of a single-camera planar calibration from its output (`params` with a
// camera description and camera_se3_target, `report`, `mean_reproj_error`): the output
// copied, `per_cam_reproj_errors` holding the mean once, and the residuals recomputed
// with the output's camera (`planar_export_residuals`, whose failures it returns).
template <class Export, class Output>
Result<Export> single_camera_export(const lumetra_core::PlanarDataset& input, const Output& output) {
  auto residuals = planar_export_residuals(output.params.camera, input, output.params.camera_se3_target);
  if (!residuals) return std::unexpected(std::move(residuals.error()));
  Export out;
  out.params = output.params;
  out.report = output.report;
  out.mean_reproj_error = output.mean_reproj_error;
  out.per_cam_reproj_errors = {output.mean_reproj_error};
  out.per_feature_residuals = std::move(*residuals);
  return out;
}

}  // namespace lumetra_pipeline::planar
