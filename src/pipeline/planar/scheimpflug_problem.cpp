#include "pipeline/planar/scheimpflug_problem.hpp"

#include <utility>

#include <fmt/format.h>

#include "pipeline/planar/family.hpp"

namespace lumetra_pipeline::scheimpflug_intrinsics {

std::optional<ScheimpflugIntrinsicsState::InitialValues> ScheimpflugIntrinsicsState::initial_values() const {
  if (!initial_intrinsics || !initial_distortion || !initial_sensor || !initial_poses) return std::nullopt;
  return InitialValues{.distortion = *initial_distortion,
                       .sensor = *initial_sensor,
                       .intrinsics = *initial_intrinsics,
                       .poses = *initial_poses};
}

Result<void> ScheimpflugIntrinsicsProblem::validate_input(const Input& input) {
  if (input.views.size() < 3) return std::unexpected(error::Error::insufficient_data(3, input.views.size()));
  for (std::size_t v = 0; v < input.views.size(); ++v) {
    const std::size_t n = input.views[v].obs.points_3d.size();
    if (n < 4) {
      return std::unexpected(
          error::Error::invalid_input(fmt::format("view {} has too few points (need >= 4, got {})", v, n)));
    }
  }
  return {};
}

Result<void> ScheimpflugIntrinsicsProblem::validate_config(const Config& config) {
  if (config.init.init_iterations == 0) {
    return std::unexpected(error::Error::invalid_input("init_iterations must be positive"));
  }
  if (config.solver.max_iters == 0) return std::unexpected(error::Error::invalid_input("max_iters must be positive"));
  return {};
}

Result<ScheimpflugIntrinsicsExport> ScheimpflugIntrinsicsProblem::export_(const Input& input, const Output& output,
                                                                          const Config&) {
  auto residuals = planar_family::planar_export_residuals(output.params.camera, input, output.params.camera_se3_target);
  if (!residuals) return std::unexpected(std::move(residuals.error()));

  ScheimpflugIntrinsicsExport out;
  out.params = output.params;
  out.report = output.report;
  out.mean_reproj_error = output.mean_reproj_error;
  out.per_cam_reproj_errors = {output.mean_reproj_error};
  out.per_feature_residuals = std::move(*residuals);
  return out;
}

}  // namespace lumetra_pipeline::scheimpflug_intrinsics
