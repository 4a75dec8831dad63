/*
 * Builds an untilted reference fit for a tilted camera, compares the two by cost and offers a
 * second tilted fit started from the reference. `pinhole_reference` supplies the fit,
 * `tilted_fit_suspect` judges the tilted cost against it with the margin from
 * `significant_cost_difference`, and `untilted_start_fit` refines from it in two solves. The
 * functions keep no state between calls, and failed starts or solves come back as an empty
 * optional.
 */
#include "pipeline/tilt_check.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <variant>
#include <vector>

#include "core/interrupt.hpp"
#include "pipeline/camera_start.hpp"
#include "pipeline/false_optimum.hpp"

namespace lumetra_pipeline {

namespace {

namespace problems = lumetra_optim::problems;

constexpr double kReferenceRelTol = 1e-3;

// The reference's refinement: the closed form's k3 flag, everything else free.
problems::PlanarIntrinsicsSolveOptions reference_solve(bool fix_k3) {
  problems::PlanarIntrinsicsSolveOptions solve;
  solve.fix_distortion.k3 = fix_k3;
  return solve;
}

// The backend is taken by value, so the looser tolerance stays with the reference and the caller's
// settings are unchanged.
lumetra_optim::solver::BackendSolveOptions reference_backend(lumetra_optim::solver::BackendSolveOptions backend) {
  backend.rel_tol = kReferenceRelTol;
  return backend;
}

}  // namespace

double significant_cost_difference(const lumetra_core::PlanarDataset& dataset, double cost) {
  double weight_sum = 0.0;
  std::size_t weighted = 0;
  for (const auto& view : dataset.views) {
    const auto& obs = view.obs;
    for (std::size_t i = 0; i < obs.points_3d.size(); ++i) {
      // Weights are either absent, each point then counting 1, or given for every point. Points of
      // zero weight are left out of both the sum and the count.
      const double w = obs.weights.empty() ? 1.0 : obs.weights[i];
      if (w > 0.0) {
        weight_sum += w;
        ++weighted;
      }
    }
  }
  if (weighted == 0) return 0.0;
  const double mean_weight = weight_sum / static_cast<double>(weighted);
  // Each weighted point gives two residuals, and the cost is taken as half their squared sum. With
  // 100 points of weight 1 and a cost of 2.0, the variance is 4 / 200 = 0.02 and the result 0.2;
  // at zero cost the floor of 1e-5 applies.
  const double variance = 2.0 * cost / static_cast<double>(2 * weighted);
  return std::max(1e-5 * mean_weight, 10.0 * variance);
}

std::optional<PinholeReference> pinhole_reference(const lumetra_core::PlanarDataset& dataset,
                                                  lumetra_linear::IterativeIntrinsicsOptions options, bool fix_k3,
                                                  lumetra_optim::solver::BackendSolveOptions backend,
                                                  bool past_false_optimum) {
  options.distortion_fit.fix_tangential = false;
  // Computed once and used by both the start and its conversion to parameters.
  const auto raw = lumetra_linear::iterative_intrinsics::raw_view_homographies(dataset);
  auto start = planar_camera_start(dataset, options, &raw);
  if (!start) return std::nullopt;
  auto initial = camera_start_params(dataset, raw, *start);
  if (!initial) return std::nullopt;
  auto fitted = problems::optimize_planar_intrinsics(dataset, *initial, reference_solve(fix_k3),
                                                     reference_backend(backend));
  if (!fitted) return std::nullopt;
  // Braced initialisers are evaluated left to right, so the final cost is read before the report
  // is moved out.
  PinholeReference out{std::move(fitted->params), fitted->report.final_cost, start->refined.has_value(),
                       std::move(fitted->report)};
  if (past_false_optimum) refine_reference_past_false_optimum(dataset, out, fix_k3);
  return out;
}

bool refine_reference_past_false_optimum(const lumetra_core::PlanarDataset& dataset, PinholeReference& reference,
                                         bool fix_k3) {
  // Works on a copy, so a false return leaves the reference untouched. On success `params`, `cost`
  // and `report` change together, while `weak` keeps describing the original start.
  problems::PlanarIntrinsicsEstimate estimate{reference.params, reference.report, 0.0};
  if (!refine_past_false_optimum(dataset, estimate, lumetra_optim::ir::DistortionKind::BrownConrady5,
                                 reference_solve(fix_k3))) {
    return false;
  }
  reference.params = std::move(estimate.params);
  reference.cost = estimate.report.final_cost;
  reference.report = std::move(estimate.report);
  return true;
}

bool tilted_fit_suspect(const lumetra_core::PlanarDataset& dataset, const PinholeReference& pinhole,
                        double tilted_cost) {
  // A weak start is enough whatever the costs. Otherwise, with a tilted cost of 2.0 over 100
  // points of weight 1, the pinhole must fall below 1.8.
  return pinhole.weak || pinhole.cost < tilted_cost - significant_cost_difference(dataset, tilted_cost);
}

lumetra_core::DistortionParams tilted_refinement_distortion(lumetra_optim::ir::DistortionKind model,
                                                            const lumetra_core::BrownConrady5& initial) {
  if (model == lumetra_optim::ir::DistortionKind::None) model = lumetra_optim::ir::DistortionKind::BrownConrady5;
  return distortion_from_brown_conrady(model, initial);
}

std::optional<UntiltedStartFit> untilted_start_fit(const lumetra_core::PlanarDataset& dataset,
                                                   const PinholeReference& pinhole, lumetra_optim::ir::DistortionKind model,
                                                   const problems::ScheimpflugIntrinsicsSolveOptions& final_options,
                                                   const lumetra_optim::solver::BackendSolveOptions& backend,
                                                   const lumetra_optim::solver::BackendSolveOptions& reach) {
  lumetra_core::BrownConrady5 distortion = std::get<lumetra_core::BrownConrady5>(pinhole.params.camera.distortion);
  const lumetra_core::DistortionFixMask& held = final_options.fix_distortion;
  // A held coefficient stays at its starting value through both solves, so it has to be zeroed
  // before the start is built, or the reference's value would be frozen in.
  if (held.k3) distortion.k3 = 0.0;
  if (held.p1) distortion.p1 = 0.0;
  if (held.p2) distortion.p2 = 0.0;
  const auto intrinsics = std::get<lumetra_core::FxFyCxCySkew>(pinhole.params.camera.intrinsics);
  const lumetra_core::ScheimpflugParams untilted{0.0, 0.0};
  const std::vector<lumetra_core::Iso3>& poses = pinhole.params.camera_se3_target;
  auto initial = problems::ScheimpflugIntrinsicsParams::create_with_distortion(
      intrinsics, tilted_refinement_distortion(model, distortion), untilted, poses);
  if (!initial) return std::nullopt;

  // Only the distortion mask is carried over; any other hold in `final_options` first applies in
  // the second solve.
  problems::ScheimpflugIntrinsicsSolveOptions free_tilt;
  free_tilt.fix_distortion = held;
  auto reached = problems::optimize_scheimpflug_intrinsics(dataset, *initial, free_tilt, reach);
  if (!reached) return std::nullopt;
  // Lets an interrupt take effect between the two solves.
  lumetra_core::check_interrupt();
  auto refined = problems::optimize_scheimpflug_intrinsics(dataset, reached->params, final_options, backend);
  if (!refined) return std::nullopt;
  // The intrinsics, distortion, tilts and poses returned are those the first solve started from;
  // the refined values are in the estimate. The cap flag comes from the first solve, not the
  // second.
  return UntiltedStartFit{intrinsics, distortion, untilted, poses, std::move(*refined), reached->report.capped};
}

}  // namespace lumetra_pipeline
