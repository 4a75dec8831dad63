#include "pipeline/false_optimum.hpp"

#include <string_view>
#include <utility>
#include <variant>

#include "core/interrupt.hpp"
#include "linear/radial_start.hpp"
#include "pipeline/camera_start.hpp"

namespace lumetra_pipeline {

namespace problems = lumetra_optim::problems;

namespace {

// Whether `solve` holds the distortion coefficient `name` (the division model's λ
// follows k1).
bool holds(const lumetra_core::DistortionFixMask& held, std::string_view name) {
  if (name == "k1" || name == "lambda") return held.k1;
  if (name == "k2") return held.k2;
  if (name == "k3") return held.k3;
  if (name == "p1") return held.p1;
  if (name == "p2") return held.p2;
  return false;
}

// `initial` with every parameter that `solve` holds at its value in `settled`, so that
// a refinement from it moves nothing the caller fixed.
void hold_as_settled(problems::PlanarIntrinsicsParams& initial, const problems::PlanarIntrinsicsParams& settled,
                     const problems::PlanarIntrinsicsSolveOptions& solve) {
  auto* k = std::get_if<lumetra_core::FxFyCxCySkew>(&initial.camera.intrinsics);
  const auto* kept = std::get_if<lumetra_core::FxFyCxCySkew>(&settled.camera.intrinsics);
  if (k != nullptr && kept != nullptr) {
    if (solve.fix_intrinsics.fx) k->fx = kept->fx;
    if (solve.fix_intrinsics.fy) k->fy = kept->fy;
    if (solve.fix_intrinsics.cx) k->cx = kept->cx;
    if (solve.fix_intrinsics.cy) k->cy = kept->cy;
  }
  std::visit(
      [&]<class M>(M& model) {
        const M* from = std::get_if<M>(&settled.camera.distortion);
        if (from == nullptr) return;
        for (const auto& coefficient : M::kCoefficients) {
          if (holds(solve.fix_distortion, coefficient.name)) model.*coefficient.member = from->*coefficient.member;
        }
      },
      initial.camera.distortion);
}

}  // namespace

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
    hold_as_settled(*initial, settled, solve);
    auto refined = problems::optimize_planar_intrinsics(dataset, *initial, solve, silent(start_refinement_options()));
    if (refined && (!best || refined->report.final_cost < best->report.final_cost)) best = std::move(*refined);
  }
  if (!best) return std::nullopt;
  const auto reached = residual_smoothness(dataset.views, best->params.camera, best->params.camera_se3_target);
  if (!reached || !(reached->cost < (1.0 - kFalseOptimumGain) * smoothness->cost)) return std::nullopt;
  return std::move(best->params);
}

bool refine_past_false_optimum(const lumetra_core::PlanarDataset& dataset, problems::PlanarIntrinsicsEstimate& estimate,
                               lumetra_optim::ir::DistortionKind model, const problems::PlanarIntrinsicsSolveOptions& solve,
                               const lumetra_optim::solver::BackendSolveOptions& backend) {
  // A refinement that a cap below what sound starts need ended has not settled
  // anywhere: it stands as it is.
  if (ended_by_lower_cap(estimate.report)) return false;
  auto start = start_after_false_optimum(dataset, estimate.params, model, solve);
  if (!start) return false;
  auto again = problems::optimize_planar_intrinsics(dataset, *start, solve, backend);
  if (!again || !(again->report.final_cost < estimate.report.final_cost)) return false;
  estimate = std::move(*again);
  return true;
}

}  // namespace lumetra_pipeline
