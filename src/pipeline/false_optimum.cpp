#include "pipeline/false_optimum.hpp"

#include <utility>

#include "core/interrupt.hpp"
#include "linear/radial_start.hpp"
#include "pipeline/camera_start.hpp"

namespace lumetra_pipeline {

namespace problems = lumetra_optim::problems;

bool shows_false_optimum(const problems::ResidualSmoothness& smoothness) {
  return smoothness.pairs >= kFalseOptimumMinPairs && smoothness.rms_px >= kFalseOptimumFloorPx &&
         smoothness.ratio < kFalseOptimumRatio;
}

bool settled_in_false_optimum(const lumetra_core::PlanarDataset& dataset,
                              const problems::PlanarIntrinsicsParams& settled) {
  const auto smoothness = residual_smoothness(dataset.views, settled.camera, settled.camera_se3_target);
  return smoothness && shows_false_optimum(*smoothness);
}

std::optional<problems::PlanarIntrinsicsParams> start_after_false_optimum(
    const lumetra_core::PlanarDataset& dataset, const problems::PlanarIntrinsicsParams& settled, double settled_cost,
    lumetra_optim::ir::DistortionKind model, const problems::PlanarIntrinsicsSolveOptions& solve) {
  if (!settled_in_false_optimum(dataset, settled)) return std::nullopt;
  std::optional<problems::PlanarIntrinsicsEstimate> best;
  for (const double kappa1 : kFalseOptimumBends) {
    lumetra_core::check_interrupt();
    auto start = lumetra_linear::start_under_bend(dataset, kappa1, kappa1 < 0.0 ? kappa1 * kappa1 : 0.0);
    if (!start) continue;
    auto initial = camera_start_params(
        dataset, start->homographies,
        PlanarCameraStart{.intrinsics = start->intrinsics, .distortion = start->distortion, .refined = {}});
    if (!initial) continue;
    initial->camera.distortion = distortion_from_brown_conrady(model, start->distortion);
    auto refined = problems::optimize_planar_intrinsics(dataset, *initial, solve, silent(start_refinement_options()));
    if (refined && (!best || refined->report.final_cost < best->report.final_cost)) best = std::move(*refined);
  }
  if (!best || !(best->report.final_cost < settled_cost)) return std::nullopt;
  return std::move(best->params);
}

}  // namespace lumetra_pipeline
