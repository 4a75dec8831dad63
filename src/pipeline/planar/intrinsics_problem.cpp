#include "pipeline/planar/intrinsics_problem.hpp"

#include <utility>

#include <fmt/format.h>

#include "pipeline/planar/family.hpp"

namespace lumetra_pipeline::planar_intrinsics {

using lumetra_core::BrownConrady5;
using lumetra_core::PinholeCamera;

std::optional<PlanarIntrinsicsParams> PlanarState::initial_params() const {
  if (!initial_poses) return std::nullopt;
  if (initial_camera) {
    auto params = PlanarIntrinsicsParams::create(*initial_camera, *initial_poses);
    if (!params) return std::nullopt;
    return std::move(*params);
  }
  if (!initial_intrinsics) return std::nullopt;
  PinholeCamera camera;
  camera.k = *initial_intrinsics;
  camera.dist = initial_distortion.value_or(BrownConrady5{});
  auto params = PlanarIntrinsicsParams::from_pinhole(camera, *initial_poses);
  if (!params) return std::nullopt;
  return std::move(*params);
}

Result<void> PlanarIntrinsicsProblem::validate_input(const Input& input) {
  if (input.views.size() < 3) return std::unexpected(error::Error::insufficient_data(3, input.views.size()));
  for (std::size_t v = 0; v < input.views.size(); ++v) {
    const std::size_t n = input.views[v].obs.points_3d.size();
    if (n < 4) {
      return std::unexpected(error::Error::invalid_input(
          fmt::format("view {} has too few points (need >= 4 for homography, got {})", v, n)));
    }
  }
  return {};
}

Result<void> PlanarIntrinsicsProblem::validate_config(const Config& config) {
  if (config.solver.max_iters == 0) return std::unexpected(error::Error::invalid_input("max_iters must be positive"));
  if (config.init.init_iterations == 0) {
    return std::unexpected(error::Error::invalid_input("init_iterations must be positive"));
  }
  return {};
}

Result<PlanarIntrinsicsExport> PlanarIntrinsicsProblem::export_(const Input& input, const Output& output,
                                                                const Config&) {
  auto residuals = planar_family::planar_export_residuals(output.params.camera, input, output.params.camera_se3_target);
  if (!residuals) return std::unexpected(std::move(residuals.error()));

  PlanarIntrinsicsExport out;
  out.params = output.params;
  out.report = output.report;
  out.mean_reproj_error = output.mean_reproj_error;
  out.per_cam_reproj_errors = {output.mean_reproj_error};
  out.per_feature_residuals = std::move(*residuals);
  return out;
}

}  // namespace lumetra_pipeline::planar_intrinsics
