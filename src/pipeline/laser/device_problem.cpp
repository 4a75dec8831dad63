/*
 * Checks the views and settings of a laser-line calibration, and turns its refined estimate into
 * the export record. Both checks stop at the first fault and return it as an error, so views are
 * judged in order, each by its point count before its metadata. The export computes target and
 * laser residuals afresh from the refined parameters, but takes the mean error from the output's
 * statistics as they stand.
 */
#include "pipeline/laser/device_problem.hpp"

#include <utility>

#include <fmt/format.h>

namespace lumetra_pipeline::laser {

namespace problems = lumetra_optim::problems;

Result<void> LaserlineDeviceProblem::validate_input(const Input& input) {
  if (input.size() < 3) return std::unexpected(error::Error::insufficient_data(3, input.size()));
  for (std::size_t v = 0; v < input.size(); ++v) {
    const std::size_t n = input[v].obs.points_3d.size();
    // Views are numbered from zero in the message: a second view with 3 points gives "view 1 has
    // too few points (need >= 4 for homography, got 3)".
    if (n < 4) {
      return std::unexpected(error::Error::invalid_input(
          fmt::format("view {} has too few points (need >= 4 for homography, got {})", v, n)));
    }
    if (auto ok = input[v].meta.validate(); !ok) {
      return std::unexpected(error::Error::invalid_input(fmt::format("view {}: {}", v, ok.error().to_string())));
    }
  }
  return {};
}

Result<void> LaserlineDeviceProblem::validate_config(const Config& config) {
  const auto invalid = [](const char* text) { return std::unexpected(error::Error::invalid_input(text)); };
  if (config.solver.max_iters == 0) return invalid("max_iters must be positive");
  if (config.init.init_iterations == 0) return invalid("init_iterations must be positive");
  // The negated comparison also refuses NaN, for which every ordering test is false; infinity
  // passes.
  if (!(config.optimize.calib_weight > 0.0)) return invalid("calib_weight must be positive");
  if (!(config.optimize.laser_weight > 0.0)) return invalid("laser_weight must be positive");
  return {};
}

Result<LaserlineDeviceExport> LaserlineDeviceProblem::export_(const Input& input, const Output& output,
                                                              const Config&) {
  const LaserlineParams& params = output.estimate.params;
  auto target = lumetra_core::compute_planar_target_residuals_views(params.camera(), input, params.poses);
  if (!target) return std::unexpected(error::Error(std::move(target.error())));
  auto laser_residuals = problems::compute_laserline_feature_residuals(input, params);
  if (!laser_residuals) return std::unexpected(error::Error(std::move(laser_residuals.error())));

  LaserlineDeviceExport out;
  out.estimate = output.estimate;
  out.stats = output.stats;
  out.mean_reproj_error = output.stats.mean_reproj_error;
  out.per_cam_reproj_errors = {output.stats.mean_reproj_error};
  // The histograms read the residual lists, so they must be built before the moves below hand
  // those lists over.
  out.per_feature_residuals.target_hist_per_camera = std::vector{lumetra_core::target_histogram(*target)};
  out.per_feature_residuals.laser_hist_per_camera = std::vector{lumetra_core::laser_histogram(*laser_residuals)};
  out.per_feature_residuals.target = std::move(*target);
  out.per_feature_residuals.laser = std::move(*laser_residuals);
  return out;
}

}  // namespace lumetra_pipeline::laser
