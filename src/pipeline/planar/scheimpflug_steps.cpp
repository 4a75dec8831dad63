#include "pipeline/planar/scheimpflug_steps.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/interrupt.hpp"
#include "core/numfmt.hpp"
#include "linear/scheimpflug_init.hpp"
#include "optim/problems/scheimpflug.hpp"
#include "optim/solver/backend.hpp"
#include "pipeline/camera_start.hpp"
#include "pipeline/cheirality.hpp"
#include "pipeline/init_source.hpp"
#include "pipeline/mirror_poses.hpp"
#include "pipeline/planar/family.hpp"
#include "pipeline/false_optimum.hpp"
#include "pipeline/tilt_check.hpp"
#include "pipeline/view_spread.hpp"

namespace lumetra_pipeline::planar {

namespace {

namespace core = lumetra_core;
namespace problems = lumetra_optim::problems;
using core::BrownConrady5;
using core::FxFyCxCySkew;
using core::Iso3;
using core::ScheimpflugParams;
using core::numfmt::Num;
using lumetra_optim::ir::DistortionKind;

constexpr const char* kFromScratchWarning =
    " \u2014 WARNING: from-scratch Scheimpflug auto-init is experimental and may converge to a wrong tilt/focal "
    "basin; seed a coarse focal + nominal mount tilt via step_init_with_seed for stable results (ADR 0022)";
constexpr const char* kDistortionSeedWarning =
    " \u2014 WARNING: a manual Brown-Conrady distortion seed was combined with a non-BrownConrady5 "
    "distortion_model; only (k1,k2,k3,p1,p2) are embedded and the extra coefficients start at zero";

// Bounds of the final seeded run, around the values the init step stored.
problems::ScheimpflugBounds seeded_bounds(const FxFyCxCySkew& k, const ScheimpflugParams& tilt) {
  using Pair = problems::ScheimpflugBounds::Pair;
  problems::ScheimpflugBounds b;
  b.fx = Pair{0.75 * k.fx, 1.5 * k.fx};
  b.fy = Pair{0.75 * k.fy, 1.5 * k.fy};
  b.cx = Pair{k.cx - 0.15 * k.fx, k.cx + 0.15 * k.fx};
  b.cy = Pair{k.cy - 0.15 * k.fy, k.cy + 0.15 * k.fy};
  b.tilt_x = Pair{tilt.tilt_x - 0.1, tilt.tilt_x + 0.1};
  b.tilt_y = Pair{tilt.tilt_y - 0.1, tilt.tilt_y + 0.1};
  return b;
}

// Run options of Phase A: intrinsics and tilts held, no loss, no fixed view; A1 holds
// the whole distortion (only the poses move), A2 frees k1 and k2.
problems::ScheimpflugIntrinsicsSolveOptions phase_a_options(bool free_radial) {
  problems::ScheimpflugIntrinsicsSolveOptions o;
  o.robust_loss = lumetra_optim::ir::RobustLoss::none();
  o.fix_intrinsics = core::IntrinsicsFixMask{true, true, true, true};
  o.fix_scheimpflug = problems::ScheimpflugFixMask{true, true};
  o.fix_distortion = core::DistortionFixMask{!free_radial, !free_radial, true, true, true};
  return o;
}

// Phase A and the final run bounded around the seeds.
Result<problems::ScheimpflugIntrinsicsEstimate> refine_seeded(const core::PlanarDataset& dataset,
                                                              const ScheimpflugIntrinsicsState::InitialValues& init,
                                                              const core::DistortionParams& distortion,
                                                              const ScheimpflugIntrinsicsConfig& config,
                                                              std::uint64_t max_iters, std::uint64_t verbosity) {
  using problems::ScheimpflugIntrinsicsParams;
  std::optional<problems::ScheimpflugIntrinsicsEstimate> best;
  double best_error = 0.0;
  for (double k1 : kPhaseAK1Seeds) {
    // Each seed is two solves: a pending interrupt ends the step here, never counts as
    // a dropped seed.
    core::check_interrupt();
    auto start = ScheimpflugIntrinsicsParams::create_with_distortion(
        init.intrinsics, phase_a_distortion(distortion, k1), init.sensor, init.poses);
    if (!start) return std::unexpected(error::Error(std::move(start.error())));
    auto a1 = problems::optimize_scheimpflug_intrinsics(dataset, *start, phase_a_options(false),
                                                        backend_options(config.solver, kPhaseA1MaxIters, verbosity));
    if (!a1) continue;
    auto a2_start = ScheimpflugIntrinsicsParams::create_with_distortion(
        a1->params.intrinsics, a1->params.distortion, a1->params.sensor, a1->params.camera_se3_target);
    if (!a2_start) continue;
    auto a2 = problems::optimize_scheimpflug_intrinsics(dataset, *a2_start, phase_a_options(true),
                                                        backend_options(config.solver, phase_a2_max_iters(max_iters), verbosity));
    if (!a2) continue;
    const double a2_error = problems::fitted_mean_error(dataset.views, *a2);
    if (!std::isfinite(a2_error)) continue;
    // Strictly smaller: of two seeds with the same error the earlier one stays.
    if (!best || a2_error < best_error) {
      best = std::move(*a2);
      best_error = a2_error;
    }
  }
  if (!best) return std::unexpected(error::Error::numerical("all k1 Phase-A seeds failed to converge"));

  auto start = ScheimpflugIntrinsicsParams::create_with_distortion(
      best->params.intrinsics, best->params.distortion, best->params.sensor, best->params.camera_se3_target);
  if (!start) return std::unexpected(error::Error(std::move(start.error())));
  problems::ScheimpflugIntrinsicsSolveOptions final_opts;
  final_opts.bounds = seeded_bounds(init.intrinsics, init.sensor);
  final_opts.robust_loss = config.solver.robust_loss;
  final_opts.fix_intrinsics = config.fix_camera.intrinsics;
  final_opts.fix_scheimpflug = config.fix_scheimpflug;
  final_opts.fix_distortion = config.fix_camera.distortion;
  auto refined = problems::optimize_scheimpflug_intrinsics(
      dataset, *start, std::move(final_opts), kept_for_judgement(backend_options(config.solver, max_iters, verbosity)));
  if (!refined) return std::unexpected(error::Error(std::move(refined.error())));
  return std::move(*refined);
}

// The refinement the configuration describes: its loss, held poses and fix masks.
problems::ScheimpflugIntrinsicsSolveOptions configured_options(const ScheimpflugIntrinsicsConfig& config) {
  problems::ScheimpflugIntrinsicsSolveOptions opts;
  opts.robust_loss = config.solver.robust_loss;
  opts.fix_poses.assign(config.fix_poses.begin(), config.fix_poses.end());
  opts.fix_intrinsics = config.fix_camera.intrinsics;
  opts.fix_scheimpflug = config.fix_scheimpflug;
  opts.fix_distortion = config.fix_camera.distortion;
  return opts;
}

// The staged tilt-seed sweep under the configuration's loss and fix masks.
Result<problems::ScheimpflugIntrinsicsEstimate> refine_swept(const core::PlanarDataset& dataset,
                                                             const problems::ScheimpflugIntrinsicsParams& start,
                                                             const ScheimpflugIntrinsicsConfig& config,
                                                             std::uint64_t max_iters, std::uint64_t verbosity) {
  auto swept = problems::optimize_scheimpflug_intrinsics_staged(
      dataset, start, configured_options(config), problems::ScheimpflugStagedInitOptions{},
      kept_for_judgement(backend_options(config.solver, max_iters, verbosity)));
  if (!swept) return std::unexpected(error::Error(std::move(swept.error())));
  return std::move(*swept);
}

// Stores a refined estimate as the session's output and logs it, once it passed the
// divergence guard (a refused one stores nothing).
Result<ScheimpflugOptimizeResult> store_output(ScheimpflugSession& session,
                                               problems::ScheimpflugIntrinsicsEstimate e) {
  ScheimpflugIntrinsicsOutput output;
  output.params.camera = e.params.camera();
  output.params.camera_se3_target = std::move(e.params.camera_se3_target);
  output.report = e.report;
  output.mean_reproj_error = e.mean_reproj_error;
  if (auto ok = guard_planar_result("Scheimpflug intrinsics refinement", *session.input(), output.params.camera,
                                    output.params.camera_se3_target, output.mean_reproj_error);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  const ScheimpflugOptimizeResult result{e.report.final_cost, e.mean_reproj_error};
  session.state().final_cost = result.final_cost;
  session.state().final_reproj_error = result.mean_reproj_error;
  session.set_output(std::move(output));
  session.log_success_with_notes(
      "optimize", fmt::format("cost={:.2e}, reproj_err={:.3}px", Num{result.final_cost}, Num{result.mean_reproj_error}));
  return result;
}

}  // namespace

std::uint64_t phase_a2_max_iters(std::uint64_t max_iters) { return std::max<std::uint64_t>(60, max_iters / 2); }

core::DistortionParams phase_a_distortion(core::DistortionParams distortion, double seed) {
  std::visit(
      [seed]<class D>(D& d) {
        if constexpr (std::is_same_v<D, core::Division1>) {
          d.lambda = seed;
        } else if constexpr (!std::is_same_v<D, core::NoDistortion>) {
          d.k1 = seed;
        }
      },
      distortion);
  return distortion;
}

namespace {

// The init step's log entry: the starting focal lengths, the number of views, which
// values the caller gave and which were estimated, and the warnings that apply.
void log_init(ScheimpflugSession& session, const FxFyCxCySkew& intrinsics, const std::vector<std::string>& manual,
              const std::vector<std::string>& automatic, bool from_scratch, bool embedded_seed) {
  session.log_success_with_notes(
      "init", fmt::format("fx={:.1}, fy={:.1}, views={} {}{}{}", Num{intrinsics.fx}, Num{intrinsics.fy},
                          session.input()->views.size(), format_init_source(manual, automatic),
                          from_scratch ? kFromScratchWarning : "", embedded_seed ? kDistortionSeedWarning : ""));
}

// The values the refinement starts from, and which of them the caller gave.
struct ScheimpflugStart {
  FxFyCxCySkew intrinsics;
  BrownConrady5 distortion;
  ScheimpflugParams sensor;
  std::vector<Iso3> poses;
  std::vector<std::string> manual;
  std::vector<std::string> automatic;

  // The caller's distortion where it gave one, else the estimate.
  void take_distortion(const std::optional<BrownConrady5>& given, const BrownConrady5& estimate) {
    (given ? manual : automatic).emplace_back("distortion");
    distortion = given ? *given : estimate;
  }
  // The caller's tilt where it gave one, else the estimate.
  void take_sensor(const std::optional<ScheimpflugParams>& given, const ScheimpflugParams& estimate) {
    (given ? manual : automatic).emplace_back("sensor");
    sensor = given ? *given : estimate;
  }
};

// From the caller's intrinsics: its tilt or none, and its poses or those of the raw
// homographies under its intrinsics (no tilt, no distortion: close enough for the
// refinement to start from). The distortion is decided after the poses, so its name
// comes last.
Result<ScheimpflugStart> start_from_given_intrinsics(ScheimpflugSession& session, ScheimpflugManualInit& seed) {
  const core::PlanarDataset& input = *session.input();
  ScheimpflugStart start;
  start.manual.emplace_back("intrinsics");
  start.intrinsics = *seed.intrinsics;
  start.take_sensor(seed.sensor, ScheimpflugParams{0.0, 0.0});
  if (seed.poses) {
    auto given = take_manual_list(session, "init", "poses", std::move(*seed.poses), input.views.size(), start.manual);
    if (!given) return std::unexpected(std::move(given.error()));
    start.take_distortion(seed.distortion, BrownConrady5{});
    start.poses = std::move(*given);
    return start;
  }
  start.automatic.emplace_back("poses");
  auto homographies = estimate_view_homographies(input.views);
  if (!homographies) {
    return std::unexpected(error::Error::numerical(
        fmt::format("scheimpflug intrinsics homography estimation failed: {}", homographies.error().to_string())));
  }
  start.take_distortion(seed.distortion, BrownConrady5{});
  auto recovered = recover_planar_poses_from_homographies(input.views, *homographies, start.intrinsics);
  if (!recovered) {
    return std::unexpected(error::Error::numerical(
        fmt::format("scheimpflug intrinsics pose recovery failed: {}", recovered.error().to_string())));
  }
  start.poses = std::move(*recovered);
  return start;
}

// From the closed-form tilt search, run with the initialiser's own defaults (seed
// grids, refinement rounds, largest tilt) and the intrinsics estimate it runs for every
// candidate set up as the configuration says; the caller's tilt, distortion and poses
// take the place of their estimates.
Result<ScheimpflugStart> start_from_closed_form(ScheimpflugSession& session, ScheimpflugManualInit& seed,
                                                std::uint64_t iterations) {
  const core::PlanarDataset& input = *session.input();
  ScheimpflugStart start;
  start.automatic.emplace_back("intrinsics");
  const lumetra_linear::IterativeIntrinsicsOptions per_candidate =
      iterative_intrinsics_options(session.config().init, iterations);
  lumetra_linear::ScheimpflugIntrinsicsInitOptions options;
  options.distortion_fit = per_candidate.distortion_fit;
  options.iterations = per_candidate.iterations;
  options.zero_skew = per_candidate.zero_skew;
  auto estimate = lumetra_linear::estimate_scheimpflug_intrinsics_iterative(input, std::move(options));
  if (!estimate) {
    return std::unexpected(error::Error::numerical(
        fmt::format("scheimpflug intrinsics initialization failed: {}", estimate.error().to_string())));
  }
  start.intrinsics = estimate->intrinsics;
  start.take_distortion(seed.distortion, estimate->distortion);
  start.take_sensor(seed.sensor, estimate->sensor);
  if (seed.poses) {
    auto given = take_manual_list(session, "init", "poses", std::move(*seed.poses), input.views.size(), start.manual);
    if (!given) return std::unexpected(std::move(given.error()));
    start.poses = std::move(*given);
  } else {
    start.automatic.emplace_back("poses");
    start.poses = std::move(estimate->camera_se3_target);
  }
  return start;
}

}  // namespace

Result<ScheimpflugInitResult> step_init_with_seed(ScheimpflugSession& session, ScheimpflugManualInit seed,
                                                  std::optional<std::uint64_t> init_iterations) {
  if (auto ok = session.validate(); !ok) return std::unexpected(std::move(ok.error()));
  const core::PlanarDataset& input = *session.input();
  const ScheimpflugIntrinsicsConfig& config = session.config();
  // Given intrinsics that the refinement holds count as known only behind a given tilt
  // that it holds too: a free tilt moves the image as the principal point does.
  const bool tilt_given_and_held = seed.sensor && config.fix_scheimpflug.tilt_x && config.fix_scheimpflug.tilt_y;
  if (auto ok = check_views_fix_camera(
          input, known_intrinsics(seed.intrinsics && tilt_given_and_held, config.fix_camera.intrinsics),
          config.fix_camera.intrinsics);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const bool manual_distortion = seed.distortion.has_value();
  const bool from_scratch = !seed.intrinsics.has_value();

  Result<ScheimpflugStart> start;
  if (!from_scratch) {
    start = start_from_given_intrinsics(session, seed);
  } else {
    const std::uint64_t iterations = init_iterations.value_or(config.init.init_iterations);
    if (iterations == 0) return std::unexpected(error::Error::invalid_input("init_iterations must be positive"));
    start = start_from_closed_form(session, seed, iterations);
  }
  if (!start) return std::unexpected(std::move(start.error()));

  ScheimpflugIntrinsicsState& state = session.state();
  state.initial_intrinsics = start->intrinsics;
  state.initial_distortion = start->distortion;
  state.initial_sensor = start->sensor;
  state.initial_poses = start->poses;
  state.sensor_seeded = seed.sensor.has_value();
  state.final_cost.reset();
  state.final_reproj_error.reset();

  const bool embedded_seed = manual_distortion && config.distortion_model != DistortionKind::BrownConrady5;
  log_init(session, start->intrinsics, start->manual, start->automatic, from_scratch, embedded_seed);
  return ScheimpflugInitResult{.poses = std::move(start->poses),
                               .intrinsics = start->intrinsics,
                               .distortion = start->distortion,
                               .sensor = start->sensor};
}

Result<ScheimpflugOptimizeResult> step_optimize(ScheimpflugSession& session, std::optional<std::uint64_t> max_iters,
                                                std::optional<std::uint64_t> verbosity) {
  if (auto ok = session.validate(); !ok) return std::unexpected(std::move(ok.error()));
  const core::PlanarDataset& input = *session.input();
  const ScheimpflugIntrinsicsConfig& config = session.config();
  const ScheimpflugIntrinsicsState& state = session.state();

  auto init = state.initial_values();
  if (!init) return std::unexpected(error::Error::not_available("initial params (call step_init first)"));
  const core::DistortionParams distortion = tilted_refinement_distortion(config.distortion_model, init->distortion);
  const std::uint64_t iters = max_iters.value_or(config.solver.max_iters);
  if (iters == 0) return std::unexpected(error::Error::invalid_input("max_iters must be positive"));
  const std::uint64_t verbose = verbosity.value_or(config.solver.verbosity);

  auto start = problems::ScheimpflugIntrinsicsParams::create_with_distortion(init->intrinsics, distortion,
                                                                            init->sensor, init->poses);
  if (!start) return std::unexpected(error::Error(std::move(start.error())));

  Result<problems::ScheimpflugIntrinsicsEstimate> estimate =
      state.sensor_seeded ? refine_seeded(input, *init, distortion, config, iters, verbose)
                          : refine_swept(input, *start, config, iters, verbose);
  if (!estimate) return std::unexpected(std::move(estimate.error()));
  if (auto in_front = check_views_in_front<core::NoMeta>(input.views, estimate->params.camera_se3_target); !in_front) {
    session.log_failure("optimize", in_front.error().to_string());
    return std::unexpected(std::move(in_front.error()));
  }

  return store_output(session, std::move(*estimate));
}

namespace {

// The options of the tilted camera's last run from the untilted start.
problems::ScheimpflugIntrinsicsSolveOptions untilted_final_options(const ScheimpflugIntrinsicsConfig& config) {
  problems::ScheimpflugIntrinsicsSolveOptions options;
  options.robust_loss = config.solver.robust_loss;
  options.fix_distortion = config.fix_camera.distortion;
  return options;
}

// The pinhole reference of the configuration, without the restart past a false optimum.
std::optional<PinholeReference> reference_of(const core::PlanarDataset& input,
                                             const ScheimpflugIntrinsicsConfig& config) {
  return pinhole_reference(input, iterative_intrinsics_options(config.init), config.init.fix_k3,
                           silent(backend_options(config.solver)));
}

// The tilted camera refined from `pinhole`, its first run under `reach` (untilted_start_fit).
std::optional<UntiltedStartFit> refit_from(const core::PlanarDataset& input, const ScheimpflugIntrinsicsConfig& config,
                                           const PinholeReference& pinhole,
                                           const lumetra_optim::solver::BackendSolveOptions& reach) {
  core::check_interrupt();
  return untilted_start_fit(input, pinhole, config.distortion_model, untilted_final_options(config),
                            kept_for_judgement(backend_options(config.solver)), reach);
}

// The untilted start's fit as the session's start and output.
Result<void> store_untilted_fit(ScheimpflugSession& session, UntiltedStartFit fit) {
  ScheimpflugIntrinsicsState& state = session.state();
  state.initial_intrinsics = fit.intrinsics;
  state.initial_distortion = fit.distortion;
  state.initial_sensor = fit.sensor;
  state.initial_poses = std::move(fit.poses);
  state.sensor_seeded = false;
  if (auto stored = store_output(session, std::move(fit.estimate)); !stored) return std::unexpected(stored.error());
  return {};
}

// The calibration's steps, with its weak-start rescue; `run_calibration` judges what
// they return. `known`, when given, is the configuration's pinhole reference, already
// made (`reference_of`): it stands for the same reference made again here.
Result<void> calibrate_from_search(ScheimpflugSession& session, const std::optional<PinholeReference>* known) {
  auto init = step_init_with_seed(session, ScheimpflugManualInit{});
  auto optimized = init ? step_optimize(session) : Result<ScheimpflugOptimizeResult>(std::unexpected(init.error()));
  const ScheimpflugIntrinsicsConfig& current = session.config();
  const bool holds_tilt = current.fix_scheimpflug.tilt_x || current.fix_scheimpflug.tilt_y;
  // A failure of the input or the configuration comes back as it is, and a fit that the
  // caller's lower cap ended first stands.
  const bool stands =
      optimized ? ended_by_lower_cap(session.output()->report) : !failed_for_its_start(optimized.error());
  if (!session.input() || holds_tilt || stands ||
      !start_keeps_what_is_held(current.fix_camera, current.init, !current.fix_poses.empty())) {
    if (!optimized) return std::unexpected(std::move(optimized.error()));
    return {};
  }

  // The tilt search starts from closed forms that views turning little, or sharing few
  // orientations, leave ill-conditioned; its fit can then settle where a tilt trades
  // off against the principal point. A pinhole camera whose tangential terms stand in
  // for the tilt tells: where it fits the pixels clearly better than the tilted fit
  // (or its own start had to be refined), the tilted camera is refined again from the
  // untilted one, and that fit stands if it is clearly the better one.
  // A tilted fit that settled in a false optimum (false_optimum.hpp) is suspect too,
  // and its pinhole reference, where it settled in one as well, starts again.
  const core::PlanarDataset& input = *session.input();
  const bool false_optimum = optimized && settled_in_false_optimum(input, session.output()->params.camera,
                                                                      session.output()->params.camera_se3_target);
  std::optional<PinholeReference> pinhole = known != nullptr ? *known : reference_of(input, current);
  if (pinhole && false_optimum) {
    refine_reference_past_false_optimum(input, *pinhole, current.init.fix_k3);
  }
  const bool suspect =
      !optimized || false_optimum || (pinhole && tilted_fit_suspect(input, *pinhole, optimized->final_cost));
  if (pinhole && suspect) {
    if (auto fit = refit_from(input, current, *pinhole, start_refinement_options())) {
      const double cost = fit->estimate.report.final_cost;
      const bool better =
          !optimized || cost < optimized->final_cost - significant_cost_difference(input, optimized->final_cost);
      if (better && check_views_in_front<core::NoMeta>(input.views, fit->estimate.params.camera_se3_target)) {
        return store_untilted_fit(session, std::move(*fit));
      }
    }
  }
  if (!optimized) return std::unexpected(std::move(optimized.error()));
  return {};
}

// Whether the calibration starts from the untilted camera before it searches the tilt:
// a configuration that frees the tilts and every part a new start moves (as the check
// of the searched fit asks), under plain least squares and a cap no lower than a sound
// start needs.
bool starts_untilted(const ScheimpflugIntrinsicsConfig& config) {
  return !config.fix_scheimpflug.tilt_x && !config.fix_scheimpflug.tilt_y &&
         config.solver.robust_loss.kind == lumetra_optim::ir::RobustLoss::Kind::None &&
         config.solver.max_iters >= kWeakStartIters &&
         start_keeps_what_is_held(config.fix_camera, config.init, !config.fix_poses.empty());
}

// Whether the tilted camera refined from a sound pinhole start stands without the tilt
// search: both its runs settled before their caps, every view is in front, and its
// residuals show no false optimum.
bool untilted_fit_stands(const core::PlanarDataset& input, const UntiltedStartFit& fit) {
  const problems::ScheimpflugIntrinsicsEstimate& e = fit.estimate;
  if (fit.reach_capped || e.report.capped) return false;
  return check_views_in_front<core::NoMeta>(input.views, e.params.camera_se3_target).has_value() &&
         !settled_in_false_optimum(input, e.params.camera(), e.params.camera_se3_target);
}

// The untilted start first. Where the pinhole start is sound, the tilted camera refined
// from the pinhole optimum reaches the tilt in a few iterations, where the tilt search
// and its sweep cost many refinements: its first run only has to reach the optimum's
// basin (a screening), and the calibration's own run finishes it. Where that fit does
// not stand (`untilted_fit_stands`), or the pinhole start was weak, the tilt search and
// its check run as they would alone, with this pinhole reference standing for theirs.
Result<void> calibrate(ScheimpflugSession& session) {
  const ScheimpflugIntrinsicsConfig& config = session.config();
  if (!session.input() || !starts_untilted(config)) return calibrate_from_search(session, nullptr);
  if (auto ok = session.validate(); !ok) return ok;
  const core::PlanarDataset& input = *session.input();
  if (auto ok = check_views_fix_camera(input, known_intrinsics(false, config.fix_camera.intrinsics),
                                       config.fix_camera.intrinsics);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const std::optional<PinholeReference> pinhole = reference_of(input, config);
  if (pinhole && !pinhole->weak) {
    if (auto fit = refit_from(input, config, *pinhole, screening_options(input));
        fit && untilted_fit_stands(input, *fit)) {
      // Logged as the steps log a start from scratch and its refinement.
      log_init(session, fit->intrinsics, {}, {"intrinsics", "distortion", "sensor", "poses"}, true, false);
      return store_untilted_fit(session, std::move(*fit));
    }
  }
  core::check_interrupt();
  return calibrate_from_search(session, &pinhole);
}

// The views must fix the camera the calibration returns (view_spread.hpp), judged in the
// problem the configuration describes.
Result<void> check_camera_fixed(ScheimpflugSession& session) {
  const ScheimpflugIntrinsicsConfig& config = session.config();
  const ScheimpflugIntrinsicsOutput& output = *session.output();
  problems::ScheimpflugIntrinsicsSolveOptions opts;
  opts.fix_poses.assign(config.fix_poses.begin(), config.fix_poses.end());
  opts.fix_intrinsics = config.fix_camera.intrinsics;
  opts.fix_scheimpflug = config.fix_scheimpflug;
  opts.fix_distortion = config.fix_camera.distortion;
  const auto& camera = output.params.camera;
  const auto* sensor = std::get_if<ScheimpflugParams>(&camera.sensor);
  if (sensor == nullptr) return {};
  auto solution = problems::ScheimpflugIntrinsicsParams::create_with_distortion(
      std::get<FxFyCxCySkew>(camera.intrinsics), camera.distortion, *sensor, output.params.camera_se3_target);
  if (!solution) return std::unexpected(error::Error(std::move(solution.error())));
  const auto& views = session.input()->views;
  auto solved = problems::scheimpflug_intrinsics_solved(views, *solution, opts);
  if (!solved) return std::unexpected(error::Error(std::move(solved.error())));
  solved->linearization = output.report.linearization.record;
  auto ok = check_focal_lengths_fixed(*solved, [&] {
    return std::vector<ViewsSeen>{views_seen(observations_of(views), output.params.camera_se3_target)};
  });
  if (!ok) session.log_failure("optimize", ok.error().to_string());
  return ok;
}

// The calibration refined again from its views' better poses where a view's other pose
// fits it better (mirror_poses.hpp), under the configuration's own refinement; stored
// where it costs less and passes the divergence guard.
void calibrate_past_mirror_poses(ScheimpflugSession& session) {
  const ScheimpflugIntrinsicsConfig& config = session.config();
  const ScheimpflugIntrinsicsOutput& output = *session.output();
  const auto& camera = output.params.camera;
  const auto* sensor = std::get_if<ScheimpflugParams>(&camera.sensor);
  if (sensor == nullptr || ended_by_lower_cap(output.report)) return;
  auto settled = problems::ScheimpflugIntrinsicsParams::create_with_distortion(
      std::get<FxFyCxCySkew>(camera.intrinsics), camera.distortion, *sensor, output.params.camera_se3_target);
  if (!settled) return;
  auto past = refinement_past_mirror_poses(*session.input(), *settled, output.report.final_cost,
                                           configured_options(config),
                                           silent(kept_for_judgement(backend_options(config.solver))));
  if (past) (void)store_output(session, std::move(*past));
}

}  // namespace

Result<void> run_calibration(ScheimpflugSession& session, std::optional<ScheimpflugIntrinsicsConfig> config) {
  if (config) {
    if (auto set = session.set_config(std::move(*config)); !set) return set;
  }
  if (auto ok = calibrate(session); !ok) return ok;
  calibrate_past_mirror_poses(session);
  return check_camera_fixed(session);
}

}  // namespace lumetra_pipeline::planar
