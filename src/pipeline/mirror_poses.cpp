/*
 * Moves the views of a settled planar or Scheimpflug calibration to their other planar pose where
 * that one fits better, then refines the whole calibration again from there. The refinement entry
 * points forward to shared templates, and the overloads of camera_of, with_poses and refine hide
 * the difference between the two kinds of params. A round starts from the last accepted estimate,
 * asks better_planar_poses for a changed pose list, solves, and keeps the result only if its cost
 * falls. A failure ends the rounds with what was accepted so far; no error reaches the caller.
 */
#include "pipeline/mirror_poses.hpp"

#include <algorithm>
#include <utility>

#include "optim/problems/mirror_pose.hpp"
#include "pipeline/camera_start.hpp"
#include "pipeline/cheirality.hpp"

namespace lumetra_pipeline {

namespace problems = lumetra_optim::problems;
using lumetra_core::Iso3;
using lumetra_core::PlanarDataset;
using lumetra_optim::solver::BackendSolveOptions;

namespace {

// The camera of planar params, and of Scheimpflug params (a tilted sensor).
const lumetra_core::CameraParams& camera_of(const problems::PlanarIntrinsicsParams& params) { return params.camera; }
// By value, unlike the planar overload: in past_mirror_poses the temporary lives until the call to
// better_planar_poses returns, which is long enough because that call hands back only poses.
lumetra_core::CameraParams camera_of(const problems::ScheimpflugIntrinsicsParams& params) { return params.camera(); }

// `params` with the poses `poses`.
std::optional<problems::PlanarIntrinsicsParams> with_poses(const problems::PlanarIntrinsicsParams& params,
                                                           std::vector<Iso3> poses) {
  auto out = problems::PlanarIntrinsicsParams::create(params.camera, std::move(poses));
  if (!out) return std::nullopt;
  return std::move(*out);
}
std::optional<problems::ScheimpflugIntrinsicsParams> with_poses(const problems::ScheimpflugIntrinsicsParams& params,
                                                                std::vector<Iso3> poses) {
  auto out = params.with_poses(std::move(poses));
  if (!out) return std::nullopt;
  return std::move(*out);
}

// The refinement of `params` by `solve`: planar or Scheimpflug.
std::optional<problems::PlanarIntrinsicsEstimate> refine(const PlanarDataset& dataset,
                                                         const problems::PlanarIntrinsicsParams& params,
                                                         const problems::PlanarIntrinsicsSolveOptions& solve,
                                                         const BackendSolveOptions& backend) {
  // The solver's error is dropped: past_mirror_poses answers a failed solve as it does one that
  // gains nothing, by stopping.
  auto out = problems::optimize_planar_intrinsics(dataset, params, solve, backend);
  if (!out) return std::nullopt;
  return std::move(*out);
}
std::optional<problems::ScheimpflugIntrinsicsEstimate> refine(const PlanarDataset& dataset,
                                                              const problems::ScheimpflugIntrinsicsParams& params,
                                                              const problems::ScheimpflugIntrinsicsSolveOptions& solve,
                                                              const BackendSolveOptions& backend) {
  auto out = problems::optimize_scheimpflug_intrinsics(dataset, params, solve, backend);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// The rounds of refinement_past_mirror_poses, for either kind of params.
template <class Params, class Solve>
auto past_mirror_poses(const PlanarDataset& dataset, const Params& settled, double cost, const Solve& solve,
                       const BackendSolveOptions& backend) {
  using Estimate = typename decltype(refine(dataset, settled, solve, backend))::value_type;
  // Stays empty until a round is accepted, so an empty result means that `settled` still stands.
  std::optional<Estimate> best;
  const Params* at = &settled;
  for (std::size_t round = 0; round < kMirrorRounds; ++round) {
    // Views whose poses the solve holds fixed are passed as held; otherwise the new start would
    // move a pose that the solve then freezes in its new place.
    auto poses = better_planar_poses(dataset, camera_of(*at), at->camera_se3_target, solve.fix_poses);
    if (!poses) break;
    auto start = with_poses(*at, std::move(*poses));
    if (!start) break;
    auto refined = refine(dataset, *start, solve, backend);
    // The negated comparison also rejects a NaN cost, and an equal cost counts as no gain. From
    // cost 10, a round ending at 8 is accepted; if the next ends at 8 again, the loop stops and
    // the first round's estimate is returned.
    if (!refined || !(refined->report.final_cost < cost) ||
        !check_views_in_front<lumetra_core::NoMeta>(dataset.views, refined->params.camera_se3_target)) {
      break;
    }
    cost = refined->report.final_cost;
    best = std::move(refined);
    // From here `at` points into `best`. The next round may overwrite `best` because its start was
    // built from `*at` beforehand and is an object of its own.
    at = &best->params;
  }
  return best;
}

// `estimate` replaced by its refinement past its views' mirror poses, where there is one
// and no lower cap of the caller's ended it.
template <class Estimate, class Solve>
bool replace_past_mirror_poses(const PlanarDataset& dataset, Estimate& estimate, const Solve& solve,
                               const BackendSolveOptions& backend) {
  if (ended_by_lower_cap(estimate.report)) return false;
  // `estimate.params` is passed by reference and read during the rounds, so `estimate` may be
  // replaced only after this call has returned.
  auto past = past_mirror_poses(dataset, estimate.params, estimate.report.final_cost, solve, backend);
  if (!past) return false;
  estimate = std::move(*past);
  return true;
}

}  // namespace

// Judges each view on its own from the pose passed in, so a move of one view does not influence
// another. An empty result means that no view moved or that the camera did not build; the caller
// cannot tell which.
std::optional<std::vector<Iso3>> better_planar_poses(const PlanarDataset& dataset,
                                                     const lumetra_core::CameraParams& camera,
                                                     std::span<const Iso3> camera_se3_target,
                                                     std::span<const std::size_t> held) {
  auto model = camera.build();
  if (!model) return std::nullopt;
  std::optional<std::vector<Iso3>> out;
  // Stops at the shorter of the two lists. Poses beyond the last view are still copied to the
  // output, unchanged.
  for (std::size_t v = 0; v < dataset.views.size() && v < camera_se3_target.size(); ++v) {
    if (std::find(held.begin(), held.end(), v) != held.end()) continue;
    auto better = problems::better_planar_pose(*model, dataset.views[v].obs, camera_se3_target[v]);
    if (!better) continue;
    // The full pose list is copied at the first view that moves, and later moves write into the
    // same copy. With three views of which only view 1 moves, the result holds poses 0 and 2 as
    // given and a new pose 1.
    if (!out) out.emplace(camera_se3_target.begin(), camera_se3_target.end());
    (*out)[v] = *better;
  }
  return out;
}

// `cost` must be the final cost of `settled` under this same `solve`, since the first round is
// measured against it. Whether a lower cap ended that refinement is not checked here, unlike in
// refine_past_mirror_poses.
std::optional<problems::PlanarIntrinsicsEstimate> refinement_past_mirror_poses(
    const PlanarDataset& dataset, const problems::PlanarIntrinsicsParams& settled, double cost,
    const problems::PlanarIntrinsicsSolveOptions& solve, const BackendSolveOptions& backend) {
  return past_mirror_poses(dataset, settled, cost, solve, backend);
}

std::optional<problems::ScheimpflugIntrinsicsEstimate> refinement_past_mirror_poses(
    const PlanarDataset& dataset, const problems::ScheimpflugIntrinsicsParams& settled, double cost,
    const problems::ScheimpflugIntrinsicsSolveOptions& solve, const BackendSolveOptions& backend) {
  return past_mirror_poses(dataset, settled, cost, solve, backend);
}

bool refine_past_mirror_poses(const PlanarDataset& dataset, problems::PlanarIntrinsicsEstimate& estimate,
                              const problems::PlanarIntrinsicsSolveOptions& solve, const BackendSolveOptions& backend) {
  return replace_past_mirror_poses(dataset, estimate, solve, backend);
}

bool refine_past_mirror_poses(const PlanarDataset& dataset, problems::ScheimpflugIntrinsicsEstimate& estimate,
                              const problems::ScheimpflugIntrinsicsSolveOptions& solve,
                              const BackendSolveOptions& backend) {
  return replace_past_mirror_poses(dataset, estimate, solve, backend);
}

}  // namespace lumetra_pipeline
