#include "pipeline/false_optimum.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "linear/radial_start.hpp"
#include "pipeline/camera_start.hpp"
#include "pipeline/candidate_search.hpp"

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

bool shows_smooth_misfit(const problems::ResidualSmoothness& smoothness) {
  if (smoothness.pairs < kFalseOptimumMinPairs || smoothness.rms_px < kFalseOptimumFloorPx ||
      smoothness.misfit_px < kFalseOptimumMisfitFloorPx) {
    return false;
  }
  return smoothness.ratio < kFalseOptimumRatio ||
         (smoothness.ratio < kFalseOptimumNoisyRatio && smoothness.misfit_px >= kFalseOptimumMisfitPx);
}

bool smooth_misfit_under_noise(const problems::ResidualSmoothness& smoothness) {
  return shows_smooth_misfit(smoothness) && smoothness.ratio >= kFalseOptimumRatio;
}

bool shows_perspective_misfit(const problems::PerspectiveMisfit& perspective) {
  if (perspective.views == 0) return false;
  // The gain of noise is σ² times a χ² over 2·views degrees of freedom: its mean
  // 2·views·σ², its standard deviation 2·√views·σ².
  const double sigmas = (perspective.significance() - 1.0) * std::sqrt(static_cast<double>(perspective.views));
  return sigmas >= kPerspectiveSigmas &&
         (perspective.excess_px() >= kPerspectiveMisfitPx || perspective.excess_share() >= kPerspectiveShare);
}

namespace {

// Whether residuals of `smoothness`, of `camera` at camera_se3_target, show a false
// optimum: a smooth misfit under noise, or one that the perspective misfit (computed
// only then) shows too.
bool shows_false_optimum(const lumetra_core::PlanarDataset& dataset, const lumetra_core::CameraParams& camera,
                         std::span<const lumetra_core::Iso3> camera_se3_target,
                         const problems::ResidualSmoothness& smoothness) {
  if (!shows_smooth_misfit(smoothness)) return false;
  if (smooth_misfit_under_noise(smoothness)) return true;
  const auto perspective = perspective_misfit(dataset.views, camera, camera_se3_target);
  return perspective && shows_perspective_misfit(*perspective);
}

}  // namespace

bool settled_in_false_optimum(const lumetra_core::PlanarDataset& dataset, const lumetra_core::CameraParams& camera,
                              std::span<const lumetra_core::Iso3> camera_se3_target) {
#ifdef LUMETRA_WITHOUT_FALSE_OPTIMUM_TEST
  return false;  // a reference build for bench/real_corners.py: the calibrations without the test
#endif
  const auto smoothness = residual_smoothness(dataset.views, camera, camera_se3_target);
  return smoothness && shows_false_optimum(dataset, camera, camera_se3_target, *smoothness);
}

bool settled_in_false_optimum(const lumetra_core::PlanarDataset& dataset,
                              const problems::PlanarIntrinsicsParams& settled) {
  return settled_in_false_optimum(dataset, settled.camera, settled.camera_se3_target);
}

namespace {

// The start under the bend κ1 (κ2 = κ1²), the camera in `model`, with what `solve`
// holds at its value in `settled`. Empty when the bend gives no start.
std::optional<problems::PlanarIntrinsicsParams> start_under(const lumetra_core::PlanarDataset& dataset, double kappa1,
                                                            const problems::PlanarIntrinsicsParams& settled,
                                                            lumetra_optim::ir::DistortionKind model,
                                                            const problems::PlanarIntrinsicsSolveOptions& solve) {
  auto start = lumetra_linear::start_under_bend(dataset, kappa1, kappa1 * kappa1);
  if (!start) return std::nullopt;
  auto initial = camera_start_params(
      dataset, start->homographies,
      PlanarCameraStart{.intrinsics = start->intrinsics, .distortion = start->distortion, .refined = {}});
  if (!initial) return std::nullopt;
  initial->camera.distortion = distortion_from_brown_conrady(model, start->distortion);
  hold_as_settled(*initial, settled, solve);
  return initial;
}

// A bend's start refined, with its cost under `solve` (what the candidate search reads).
struct Candidate {
  problems::PlanarIntrinsicsEstimate estimate;
  double cost = 0.0;
};

// The cost of `params` under `solve`: the plain least-squares cost of `smoothness`
// where it read every view (kFalseOptimumPoints) without a robust loss, else the cost
// the refinement itself would report there.
std::optional<double> cost_under(const lumetra_core::PlanarDataset& dataset,
                                 const problems::PlanarIntrinsicsParams& params,
                                 const problems::ResidualSmoothness& smoothness,
                                 const problems::PlanarIntrinsicsSolveOptions& solve) {
  if (solve.robust_loss.kind == lumetra_optim::ir::RobustLoss::Kind::None && smoothness_stride(dataset.views) == 1) {
    return smoothness.cost;
  }
  lumetra_optim::solver::BackendSolveOptions evaluate;
  evaluate.max_iters = 0;
  auto at = problems::optimize_planar_intrinsics(dataset, params, solve, evaluate);
  if (!at) return std::nullopt;
  return at->report.final_cost;
}

// Whether a candidate ends the search: its stop rules, not its cap, ended its
// refinement, and its residuals are noise (or at rounding level), with no smooth misfit
// beyond kFalseOptimumSettledShare of their size. A false optimum whose misfit hides
// under 1 px of noise (no test fires there) still shows a misfit of a fifth of the
// noise; the optimum the pixels fix shows none.
bool settles_the_search(const lumetra_core::PlanarDataset& dataset, const Candidate& best) {
  return !best.estimate.report.capped && fits_to_noise(dataset, best.estimate.params);
}

}  // namespace

bool fits_to_noise(const lumetra_core::PlanarDataset& dataset, const problems::PlanarIntrinsicsParams& settled) {
  const auto smoothness = residual_smoothness(dataset.views, settled.camera, settled.camera_se3_target);
  if (!smoothness) return false;
  if (smoothness->rms_px < kScreenFloorPx) return true;
  return !shows_smooth_misfit(*smoothness) && smoothness->misfit_px <= kFalseOptimumSettledShare * smoothness->rms_px;
}

std::optional<problems::PlanarIntrinsicsEstimate> refinement_past_false_optimum(
    const lumetra_core::PlanarDataset& dataset, const problems::PlanarIntrinsicsParams& settled,
    lumetra_optim::ir::DistortionKind model, const problems::PlanarIntrinsicsSolveOptions& solve) {
#ifdef LUMETRA_WITHOUT_FALSE_OPTIMUM_TEST
  return std::nullopt;  // a reference build for bench/real_corners.py: the calibrations without the test
#endif
  if (model == lumetra_optim::ir::DistortionKind::None || solve.fix_distortion.k1) return std::nullopt;
  const auto smoothness = residual_smoothness(dataset.views, settled.camera, settled.camera_se3_target);
  if (!smoothness || !shows_false_optimum(dataset, settled.camera, settled.camera_se3_target, *smoothness)) {
    return std::nullopt;
  }
  const auto settled_cost = cost_under(dataset, settled, *smoothness, solve);
  if (!settled_cost) return std::nullopt;
  // Only a candidate below this cost can replace `settled`; later rounds must beat the
  // best so far.
  CandidateBound bound{.cost = (1.0 - kFalseOptimumGain) * *settled_cost,
                       .max_iters = start_refinement_options().max_iters,
                       .exempt = 0};
  const double replaces_below = bound.cost;
  std::optional<Candidate> best;
  std::size_t first = 0;
  for (const std::size_t size : kFalseOptimumRounds) {
    const std::span<const double> bends = std::span(kFalseOptimumBends).subspan(first, size);
    first += size;
    const auto refine = [&](std::size_t i, const CandidateWatch& watch) -> std::optional<Candidate> {
      auto initial = start_under(dataset, bends[i], settled, model, solve);
      if (!initial) return std::nullopt;
      lumetra_optim::solver::BackendSolveOptions backend = silent(start_refinement_options());
      backend.watch = watch;
      auto refined = problems::optimize_planar_intrinsics(dataset, *initial, solve, backend);
      if (!refined) return std::nullopt;
      const double cost = refined->report.final_cost;
      return Candidate{.estimate = std::move(*refined), .cost = cost};
    };
    const auto same = [](std::size_t, std::size_t) { return false; };
    bound.exempt = bends.size();
    auto round = refine_candidates<Candidate>(bends.size(), refine, same, bound);
    if (round && (!best || round->cost < best->cost)) best = std::move(round);
    if (best) {
      if (best->cost < replaces_below && settles_the_search(dataset, *best)) break;
      bound.cost = std::min(bound.cost, best->cost);
    }
  }
  if (!best || !(best->cost < replaces_below)) return std::nullopt;
  return std::move(best->estimate);
}

bool refine_past_false_optimum(const lumetra_core::PlanarDataset& dataset, problems::PlanarIntrinsicsEstimate& estimate,
                               lumetra_optim::ir::DistortionKind model,
                               const problems::PlanarIntrinsicsSolveOptions& solve) {
  // A refinement that a cap below what sound starts need ended has not settled
  // anywhere: it stands as it is.
  if (ended_by_lower_cap(estimate.report)) return false;
  auto past = refinement_past_false_optimum(dataset, estimate.params, model, solve);
  if (!past) return false;
  estimate = std::move(*past);
  return true;
}

}  // namespace lumetra_pipeline
