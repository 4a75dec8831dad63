#include "pipeline/false_optimum.hpp"

#include <utility>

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

std::optional<problems::PlanarIntrinsicsEstimate> restarted_from_false_optimum(
    const lumetra_core::PlanarDataset& dataset, const problems::PlanarIntrinsicsEstimate& settled,
    const lumetra_linear::IterativeIntrinsicsOptions& options, lumetra_optim::ir::DistortionKind model,
    const problems::PlanarIntrinsicsSolveOptions& solve, const lumetra_optim::solver::BackendSolveOptions& backend) {
  if (!settled_in_false_optimum(dataset, settled.params)) return std::nullopt;
  auto start = planar_camera_start(dataset, options, nullptr, model, StartRefinement::Restart);
  if (!start || !start->refined) return std::nullopt;
  auto again = problems::optimize_planar_intrinsics(dataset, *start->refined, solve, backend);
  if (!again || !(again->report.final_cost < settled.report.final_cost)) return std::nullopt;
  return std::move(*again);
}

}  // namespace lumetra_pipeline
