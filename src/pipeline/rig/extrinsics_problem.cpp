/*
 * Checks the input and settings of a rig calibration and turns its finished estimate into the
 * exported record. export_ visits whichever estimate variant the output holds, copies its cameras,
 * poses and errors, and has rig_residuals recompute the point residuals from the poses it has just
 * written. The per-camera histograms are then derived from those residuals.
 */
#include "pipeline/rig/extrinsics_problem.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "pipeline/rig/family.hpp"

namespace lumetra_pipeline::rig {

using lumetra_core::Iso3;

Result<void> RigExtrinsicsProblem::validate_input(const Input& input) {
  return validate_rig_dataset(input);
}

Result<void> RigExtrinsicsProblem::validate_config(const Config& config) {
  if (config.solver.max_iters == 0) return std::unexpected(error::Error::invalid_input("max_iters must be positive"));
  if (config.intrinsics.init_iterations == 0) {
    return std::unexpected(error::Error::invalid_input("intrinsics_init_iterations must be positive"));
  }
  return require_brown_conrady(config.sensor, "calibration");
}

namespace {

// Residuals of every observed point under the refined rig, for the cameras given.
template <class C>
Result<std::vector<lumetra_core::TargetFeatureResidual>> rig_residuals(const std::vector<C>& cameras,
                                                                       const RigExtrinsicsProblem::Input& input,
                                                                       const std::vector<Iso3>& cam_se3_rig,
                                                                       const std::vector<Iso3>& rig_se3_target) {
  // A failure arrives as the core library's error type and is wrapped in the pipeline's Error, so
  // export_ can pass it on unchanged.
  auto residuals = lumetra_core::compute_rig_target_residuals(cameras, input, cam_se3_rig, rig_se3_target);
  if (!residuals) return std::unexpected(error::Error(std::move(residuals.error())));
  return std::move(*residuals);
}

}  // namespace

Result<RigExtrinsicsExport> RigExtrinsicsProblem::export_(const Input& input, const Output& output, const Config&) {
  RigExtrinsicsExport out;
  Result<std::vector<lumetra_core::TargetFeatureResidual>> residuals = std::visit(
      [&](const auto& estimate) -> Result<std::vector<lumetra_core::TargetFeatureResidual>> {
        out.cameras = estimate.cameras;
        out.cam_se3_rig.reserve(estimate.cam_to_rig.size());
        // The estimate stores camera-to-rig poses, while the export and the residuals need
        // rig-to-camera. A camera shifted by 0.1 along the rig's x axis without rotation has the
        // translation (0.1, 0, 0) here and (-0.1, 0, 0) after the inverse.
        for (const Iso3& cam_to_rig : estimate.cam_to_rig) out.cam_se3_rig.push_back(cam_to_rig.inverse());
        out.rig_se3_target = estimate.rig_from_target;
        out.mean_reproj_error = estimate.mean_reproj_error;
        out.per_cam_reproj_errors = estimate.per_cam_reproj_errors;
        // Must be decided at compile time, because the lambda is instantiated for both variants
        // and the tilts are a member of the tilted one. Pinhole rigs leave out.sensors unset.
        if constexpr (std::is_same_v<std::decay_t<decltype(estimate)>, RigExtrinsicsScheimpflugEstimate>) {
          out.sensors = estimate.sensors;
          // Each camera seen through its own tilt; pairs stop at the shorter list.
          return rig_residuals(lumetra_core::cameras_with_tilts(estimate.cameras, estimate.sensors), input,
                               out.cam_se3_rig, out.rig_se3_target);
        } else {
          return rig_residuals(estimate.cameras, input, out.cam_se3_rig, out.rig_se3_target);
        }
      },
      output);
  if (!residuals) return std::unexpected(std::move(residuals.error()));
  // The histograms read the residuals, so they have to be built before the list is moved into the
  // export below.
  out.per_feature_residuals.target_hist_per_camera =
      lumetra_core::target_histograms_per_camera(*residuals, input.num_cameras);
  out.per_feature_residuals.target = std::move(*residuals);
  return out;
}

}  // namespace lumetra_pipeline::rig
