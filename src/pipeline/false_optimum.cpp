#include "pipeline/false_optimum.hpp"

#include <utility>

#include "core/interrupt.hpp"
#include "linear/radial_start.hpp"
#include "pipeline/camera_start.hpp"

namespace lumetra_pipeline {

namespace problems = lumetra_optim::problems;

bool shows_false_optimum(const problems::ResidualSmoothness& smoothness) {
  if (smoothness.pairs < kFalseOptimumMinPairs || smoothness.rms_px < kFalseOptimumFloorPx) return false;
  return smoothness.ratio < kFalseOptimumRatio ||
         (smoothness.ratio < kFalseOptimumNoisyRatio && smoothness.misfit_px >= kFalseOptimumMisfitPx);
}

bool settled_in_false_optimum(const lumetra_core::PlanarDataset& dataset,
                              const problems::PlanarIntrinsicsParams& settled) {
  const auto smoothness = residual_smoothness(dataset.views, settled.camera, settled.camera_se3_target);
  return smoothness && shows_false_optimum(*smoothness);
}

std::optional<problems::PlanarIntrinsicsParams> start_after_false_optimum(
    const lumetra_core::PlanarDataset& dataset, const problems::PlanarIntrinsicsParams& settled,
    lumetra_optim::ir::DistortionKind model, const problems::PlanarIntrinsicsSolveOptions& solve) {
  const auto smoothness = residual_smoothness(dataset.views, settled.camera, settled.camera_se3_target);
  if (!smoothness || !shows_false_optimum(*smoothness)) return std::nullopt;
  std::optional<problems::PlanarIntrinsicsEstimate> best;
  for (const double kappa1 : kFalseOptimumBends) {
    lumetra_core::check_interrupt();
    auto start = lumetra_linear::start_under_bend(dataset, kappa1, kappa1 * kappa1);
    if (!start) continue;
    auto initial = camera_start_params(
        dataset, start->homographies,
        PlanarCameraStart{.intrinsics = start->intrinsics, .distortion = start->distortion, .refined = {}});
    if (!initial) continue;
    initial->camera.distortion = distortion_from_brown_conrady(model, start->distortion);
    auto refined = problems::optimize_planar_intrinsics(dataset, *initial, solve, silent(start_refinement_options()));
    if (refined && (!best || refined->report.final_cost < best->report.final_cost)) best = std::move(*refined);
  }
  if (!best) return std::nullopt;
  const auto reached = residual_smoothness(dataset.views, best->params.camera, best->params.camera_se3_target);
  if (!reached || !(reached->cost < smoothness->cost)) return std::nullopt;
  return std::move(best->params);
}

bool refine_past_false_optimum(const lumetra_core::PlanarDataset& dataset, problems::PlanarIntrinsicsEstimate& estimate,
                               lumetra_optim::ir::DistortionKind model, const problems::PlanarIntrinsicsSolveOptions& solve,
                               const lumetra_optim::solver::BackendSolveOptions& backend) {
  auto start = start_after_false_optimum(dataset, estimate.params, model, solve);
  if (!start) return false;
  auto again = problems::optimize_planar_intrinsics(dataset, *start, solve, backend);
  if (!again || !(again->report.final_cost < estimate.report.final_cost)) return false;
  estimate = std::move(*again);
  return true;
}

}  // namespace lumetra_pipeline
