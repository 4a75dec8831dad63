/*
 * Refines one Scheimpflug camera from several starting points and keeps the estimate with the
 * lowest finite error. The work runs in two passes: the first fills a list of starts through
 * `initialise`, the second passes them to `refine` one by one. The two option builders narrow each
 * solver call to a single tilt pair, so the spread over tilts comes from the loops here and not
 * from the solvers' own sweeps. Nothing is kept between calls; the best estimate and the latest
 * failure are locals of the main function.
 */
#include "pipeline/rig/multistart.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/interrupt.hpp"
#include "core/numfmt.hpp"
#include "optim/problems/reproj_stats.hpp"
#include "pipeline/rig/family.hpp"

namespace lumetra_pipeline::rig {

using lumetra_core::numfmt::Num;

MultistartSolvers MultistartSolvers::library() {
  MultistartSolvers s;
  s.initialise = [](const lumetra_core::PlanarDataset& dataset,
                    const lumetra_linear::ScheimpflugIntrinsicsInitOptions& options) {
    return lumetra_linear::estimate_scheimpflug_intrinsics_iterative(dataset, options);
  };
  // `options` is taken by value so that it can be moved on; the caller's settings stay intact for
  // the next candidate.
  s.refine = [](const lumetra_core::PlanarDataset& dataset, const problems::ScheimpflugIntrinsicsParams& initial,
                problems::ScheimpflugIntrinsicsSolveOptions options,
                const problems::ScheimpflugStagedInitOptions& staged,
                const lumetra_optim::solver::BackendSolveOptions& backend) {
    return problems::optimize_scheimpflug_intrinsics_staged(dataset, initial, std::move(options), staged, backend);
  };
  return s;
}

lumetra_linear::ScheimpflugIntrinsicsInitOptions multistart_init_options(double tilt_x_seed,
                                                                         const IntrinsicsInitConfig& intrinsics) {
  lumetra_linear::ScheimpflugIntrinsicsInitOptions out;
  // One-element seed lists leave the closed form a single tilt pair to try.
  out.tilt_x_seeds = {tilt_x_seed};
  out.tilt_y_seeds = {0.0};
  out.distortion_fit = {8, true, intrinsics.fix_k3};
  out.iterations = intrinsics.init_iterations;
  out.refine_rounds = 1;
  out.zero_skew = intrinsics.zero_skew;
  return out;
}

problems::ScheimpflugStagedInitOptions multistart_staged_options(const problems::ScheimpflugIntrinsicsParams& candidate,
                                                                 std::size_t max_iters) {
  problems::ScheimpflugStagedInitOptions out = rig_staged_options();
  out.tilt_x_seeds = {candidate.sensor.tilt_x};
  out.tilt_y_seeds = {candidate.sensor.tilt_y};
  // A limit of 0 gives 1, 7 stays 7 and 50 becomes 20.
  out.seed_max_iters = max_iters == 0 ? 1 : std::min<std::size_t>(max_iters, 20);
  return out;
}

bool is_duplicate_candidate(const problems::ScheimpflugIntrinsicsParams& candidate,
                            const std::vector<problems::ScheimpflugIntrinsicsParams>& list) {
  // Principal point, distortion and poses are not compared. With equal tilts and fy, an fx of
  // 1200.6 against 1200.0 is a duplicate, while 1201.0 is not, as the difference must stay below
  // 1.
  return std::any_of(list.begin(), list.end(), [&](const problems::ScheimpflugIntrinsicsParams& c) {
    return std::abs(candidate.sensor.tilt_x - c.sensor.tilt_x) < 1e-4 &&
           std::abs(candidate.sensor.tilt_y - c.sensor.tilt_y) < 1e-4 &&
           std::abs(candidate.intrinsics.fx - c.intrinsics.fx) < 1.0 &&
           std::abs(candidate.intrinsics.fy - c.intrinsics.fy) < 1.0;
  });
}

Result<problems::ScheimpflugIntrinsicsEstimate> refine_scheimpflug_multistart(
    std::size_t camera, const lumetra_core::PlanarDataset& dataset,
    const problems::ScheimpflugIntrinsicsParams& bootstrap, const MultistartSettings& settings,
    const MultistartSolvers& solvers) {
  // Starting with the bootstrap keeps the list from ever being empty, so at least one refinement
  // is tried even if each closed form fails.
  std::vector<problems::ScheimpflugIntrinsicsParams> candidates{bootstrap};
  std::optional<error::Error> pending;

  for (const double seed : kMultistartTiltSeeds) {
    lumetra_core::check_interrupt();
    auto init = solvers.initialise(dataset, multistart_init_options(seed, settings.intrinsics));
    if (!init) {
      pending = error::Error::numerical(fmt::format("Scheimpflug linear multistart failed for camera {}, tilt_x={}: {}",
                                                    camera, Num{seed}, init.error().to_string()));
      continue;
    }
    // The closed form's distortion fit is dropped: the refinement starts undistorted.
    lumetra_core::BrownConrady5 undistorted;
    undistorted.iters = 8;
    auto params = problems::ScheimpflugIntrinsicsParams::create(init->intrinsics, undistorted, init->sensor,
                                                                std::move(init->camera_se3_target));
    // Unlike a solver failure, this ends the whole search at once, before any refinement.
    if (!params) return std::unexpected(error::Error(std::move(params.error())));
    if (!is_duplicate_candidate(*params, candidates)) candidates.push_back(std::move(*params));
  }

  std::optional<problems::ScheimpflugIntrinsicsEstimate> best;
  double best_error = 0.0;
  for (const auto& candidate : candidates) {
    lumetra_core::check_interrupt();
    auto refined = solvers.refine(dataset, candidate, settings.solve,
                                  multistart_staged_options(candidate, settings.backend.max_iters), settings.backend);
    if (!refined) {
      // A candidate whose solve left nothing to measure (every point behind the
      // camera) is dropped like one with a non-finite error: a failed candidate, not a
      // failure that would replace the aggregate message.
      if (problems::is_no_valid_projections(refined.error())) continue;
      pending = error::Error::numerical(fmt::format("Scheimpflug intrinsics optimization failed for camera {}: {}",
                                                    camera, refined.error().to_string()));
      continue;
    }
    const double error = problems::fitted_mean_error(dataset.views, *refined);
    // A NaN stored as the best would never be replaced, since every comparison with it is false.
    if (!std::isfinite(error)) continue;
    // Errors of 0.62, 0.51, 0.51 and 0.44 keep the first, then the second, skip the equal third,
    // and take the fourth, which also ends the loop.
    if (!best || error < best_error) {
      best = std::move(*refined);
      best_error = error;
    }
    // `best` is always set here, so the initial 0.0 of `best_error` cannot trigger the break.
    if (best_error < kMultistartGoodEnough) break;
  }
  // Any finite result wins, even one above the threshold or with failures pending.
  if (best) return std::move(*best);
  if (pending) return std::unexpected(std::move(*pending));
  // Reached only when every candidate was dropped without recording an error and no initialisation
  // failed.
  return std::unexpected(error::Error::numerical(
      fmt::format("all Scheimpflug intrinsics multistart candidates failed for camera {}", camera)));
}

}  // namespace lumetra_pipeline::rig
