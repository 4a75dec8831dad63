#include "pipeline/planar/intrinsics_steps.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/numfmt.hpp"
#include "pipeline/camera_start.hpp"
#include "pipeline/cheirality.hpp"
#include "pipeline/false_optimum.hpp"
#include "pipeline/init_source.hpp"
#include "pipeline/mirror_poses.hpp"
#include "pipeline/planar/family.hpp"
#include "pipeline/view_spread.hpp"

namespace lumetra_pipeline::planar {

namespace {

using lumetra_core::BrownConrady5;
using lumetra_core::CameraParams;
using lumetra_core::FxFyCxCySkew;
using lumetra_core::Iso3;
using lumetra_core::numfmt::Num;
using lumetra_optim::ir::DistortionKind;
namespace problems = lumetra_optim::problems;

// The initial camera of a distortion model other than Brown–Conrady, seeded from the
// Brown–Conrady estimate; Brown–Conrady itself needs none (the state's own fields
// describe it).
std::optional<CameraParams> initial_camera_for(DistortionKind model, const FxFyCxCySkew& k,
                                    const BrownConrady5& d) {
  if (model == DistortionKind::BrownConrady5) return std::nullopt;
  CameraParams camera;
  camera.intrinsics = k;
  camera.distortion = distortion_from_brown_conrady(model, d);
  return camera;
}

// A failure of the init step: logged with the error's display text.
template <class T>
Result<T> init_failed(PlanarSession& session, error::Error e) {
  session.log_failure("init", e.to_string());
  return std::unexpected(std::move(e));
}

problems::PlanarIntrinsicsSolveOptions solve_options(const PlanarIntrinsicsConfig& config) {
  problems::PlanarIntrinsicsSolveOptions out;
  out.robust_loss = config.solver.robust_loss;
  out.fix_intrinsics = config.fix_camera.intrinsics;
  out.fix_distortion = config.fix_camera.distortion;
  out.fix_poses.assign(config.fix_poses.begin(), config.fix_poses.end());
  return out;
}

// Whether the refinement from the state's closed-form start shows that start to be
// weak: the refinement failed for its start, or was still going after
// kWeakStartIters iterations, or (settled, in a model that nests Brown–Conrady) it
// ended in a fit worse than Brown–Conrady's from the same start, which is a false
// optimum of the extra terms. A refinement that the caller's lower cap ended first
// stands as it is.
bool start_was_weak(const PlanarSession& session, const Result<PlanarOptimizeResult>& optimized) {
  const PlanarIntrinsicsConfig& config = session.config();
  if (!optimized) return failed_for_its_start(optimized.error());
  const lumetra_optim::solver::SolveReport& report = session.output()->report;
  if (unsettled_past_weak_start_iters(report)) return true;
  if (ended_by_lower_cap(report) || !nests_brown_conrady(config.distortion_model)) return false;
  const PlanarState& state = session.state();
  if (!state.initial_intrinsics || !state.initial_poses) return false;
  lumetra_core::PinholeCamera camera;
  camera.k = *state.initial_intrinsics;
  camera.dist = state.initial_distortion.value_or(BrownConrady5{});
  auto initial = PlanarIntrinsicsParams::from_pinhole(camera, *state.initial_poses);
  if (!initial) return false;
  auto brown_conrady = problems::optimize_planar_intrinsics(*session.input(), *initial, solve_options(config),
                                                            silent(backend_options(config.solver)));
  return brown_conrady && brown_conrady->report.final_cost < optimized->final_cost;
}

Result<PlanarInitResult> init_step(PlanarSession& session, PlanarManualInit seed,
                                   std::optional<std::uint64_t> init_iterations, StartRefinement refinement) {
  if (auto ok = session.validate(); !ok) return std::unexpected(std::move(ok.error()));
  const lumetra_core::PlanarDataset& input = *session.input();
  const PlanarIntrinsicsConfig& config = session.config();
  const std::size_t num_views = input.views.size();

  std::vector<std::string> manual;
  std::vector<std::string> automatic;
  FxFyCxCySkew intrinsics;
  BrownConrady5 distortion;
  std::vector<Eigen::Matrix3d> homographies;
  // The closed-form estimate, made only when the intrinsics are not given.
  std::optional<PlanarBootstrap> boot;

  if (seed.intrinsics) {
    manual.emplace_back("intrinsics");
    intrinsics = *seed.intrinsics;
    // Computed even when the poses are given: the state keeps them, and a view the
    // homography cannot handle is worth reporting before any refinement.
    auto hs = estimate_view_homographies(input.views);
    if (!hs) return init_failed<PlanarInitResult>(session, std::move(hs.error()));
    homographies = std::move(*hs);
  } else {
    automatic.emplace_back("intrinsics");
    auto estimated = planar_bootstrap(input, iterative_intrinsics_options(config.init, init_iterations),
                                      config.distortion_model, refinement);
    if (!estimated) return init_failed<PlanarInitResult>(session, std::move(estimated.error()));
    boot = std::move(*estimated);
    intrinsics = boot->intrinsics;
    homographies = std::move(boot->homographies);
  }

  if (seed.distortion) {
    manual.emplace_back("distortion");
    distortion = *seed.distortion;
  } else {
    automatic.emplace_back("distortion");
    // With given intrinsics nothing was estimated: no distortion at all.
    distortion = boot ? boot->distortion : BrownConrady5{};
  }

  std::vector<Iso3> poses;
  if (seed.poses) {
    auto given = take_manual_list(session, "init", "poses", std::move(*seed.poses), num_views, manual);
    if (!given) return std::unexpected(std::move(given.error()));
    poses = std::move(*given);
  } else if (boot) {
    automatic.emplace_back("poses");
    poses = std::move(boot->poses);
  } else {
    automatic.emplace_back("poses");
    auto recovered = recover_planar_poses_from_homographies(input.views, homographies, intrinsics);
    if (!recovered) return init_failed<PlanarInitResult>(session, std::move(recovered.error()));
    poses = std::move(*recovered);
  }

  PlanarState& state = session.state();
  // A refined start is already a camera of the configured model; given distortion
  // replaces it with the seed's own.
  state.initial_camera = boot && boot->camera && !seed.distortion
                             ? boot->camera
                             : initial_camera_for(config.distortion_model, intrinsics, distortion);
  state.homographies = std::move(homographies);
  state.initial_intrinsics = intrinsics;
  state.initial_distortion = distortion;
  state.initial_poses = poses;
  state.final_cost.reset();
  state.final_reproj_error.reset();
  state.final_num_iters.reset();

  session.log_success_with_notes(
      "init", fmt::format("fx={:.1}, fy={:.1}, cx={:.1}, cy={:.1} {}", Num{intrinsics.fx}, Num{intrinsics.fy},
                          Num{intrinsics.cx}, Num{intrinsics.cy}, format_init_source(manual, automatic)));
  return PlanarInitResult{.intrinsics = intrinsics,
                          .distortion = distortion,
                          .poses = std::move(poses),
                          .refined_start = boot && boot->camera.has_value()};
}

}  // namespace

Result<PlanarInitResult> step_init_with_seed(PlanarSession& session, PlanarManualInit seed,
                                             std::optional<std::uint64_t> init_iterations) {
  if (auto ok = session.validate(); !ok) return std::unexpected(std::move(ok.error()));
  const auto known = known_intrinsics(seed.intrinsics.has_value(), session.config().fix_camera.intrinsics);
  if (auto ok = check_views_fix_camera(*session.input(), known, session.config().fix_camera.intrinsics); !ok) {
    return init_failed<PlanarInitResult>(session, std::move(ok.error()));
  }
  return init_step(session, std::move(seed), init_iterations, StartRefinement::WhereWeak);
}

namespace {

// `estimate`, a refinement of the session's input from the state's initial values, as
// the session's output: checked as every refinement is, its cost, error and iterations
// in the state.
Result<PlanarOptimizeResult> take_refinement(PlanarSession& session, PlanarIntrinsicsEstimate estimate) {
  if (auto in_front = check_views_in_front<lumetra_core::NoMeta>(session.input()->views,
                                                                 estimate.params.camera_se3_target);
      !in_front) {
    session.log_failure("optimize", in_front.error().to_string());
    return std::unexpected(std::move(in_front.error()));
  }
  if (auto ok = guard_planar_result("planar intrinsics refinement", *session.input(), estimate.params.camera,
                                    estimate.params.camera_se3_target, estimate.mean_reproj_error);
      !ok) {
    session.log_failure("optimize", ok.error().to_string());
    return std::unexpected(std::move(ok.error()));
  }

  const PlanarOptimizeResult result{.final_cost = estimate.report.final_cost,
                                    .mean_reproj_error = estimate.mean_reproj_error,
                                    .num_iters = static_cast<std::uint64_t>(estimate.report.num_iters)};
  PlanarState& state = session.state();
  state.final_cost = result.final_cost;
  state.final_reproj_error = result.mean_reproj_error;
  state.final_num_iters = result.num_iters;
  session.set_output(std::move(estimate));
  session.log_success_with_notes(
      "optimize", fmt::format("cost={:.2e}, reproj_err={:.3}px", Num{result.final_cost}, Num{result.mean_reproj_error}));
  return result;
}

}  // namespace

Result<PlanarOptimizeResult> step_optimize(PlanarSession& session, std::optional<std::uint64_t> max_iters,
                                           std::optional<std::uint64_t> verbosity) {
  if (auto ok = session.validate(); !ok) return std::unexpected(std::move(ok.error()));
  auto initial = session.state().initial_params();
  if (!initial) return std::unexpected(error::Error::not_available("initial params (call step_init first)"));
  const PlanarIntrinsicsConfig& config = session.config();

  auto estimate =
      problems::optimize_planar_intrinsics(*session.input(), *initial, solve_options(config),
                                           kept_for_judgement(backend_options(config.solver, max_iters, verbosity)));
  if (!estimate) {
    session.log_failure("optimize", estimate.error().to_string());
    return std::unexpected(error::Error(std::move(estimate.error())));
  }
  return take_refinement(session, std::move(*estimate));
}

namespace {

// What the views of the calibration's output show.
ViewsSeen output_views_seen(const PlanarSession& session) {
  return views_seen(observations_of(session.input()->views), session.output()->params.camera_se3_target);
}

}  // namespace

Result<void> check_camera_fixed(PlanarSession& session) {
  if (!session.input() || !session.output()) {
    return std::unexpected(error::Error::not_available("output (call step_optimize first)"));
  }
  const PlanarIntrinsicsEstimate& output = *session.output();
  const auto& views = session.input()->views;
  auto solved = problems::planar_intrinsics_solved(views, output.params, solve_options(session.config()));
  if (!solved) return std::unexpected(error::Error(std::move(solved.error())));
  solved->linearization = output.report.linearization.record;
  auto ok = check_focal_lengths_fixed(*solved, [&] { return std::vector<ViewsSeen>{output_views_seen(session)}; });
  if (!ok) session.log_failure("optimize", ok.error().to_string());
  return ok;
}

namespace {

// Calibrates again by `again` (a new start and its refinement) and keeps that result
// where it succeeds at a lower cost than `first`, the refinement of the first start;
// otherwise the state and output of `first` come back.
template <class Again>
Result<void> keep_the_better(PlanarSession& session, Result<PlanarOptimizeResult> first, Again&& again) {
  const PlanarState first_state = session.state();
  const std::optional<PlanarIntrinsicsEstimate> first_output = session.output();
  Result<PlanarOptimizeResult> second = again();
  if (second && (!first || second->final_cost < first->final_cost)) return {};
  session.state() = first_state;
  if (first_output) session.set_output(*first_output);
  if (!first) return std::unexpected(std::move(first.error()));
  return {};
}

// The state's start set to `start`, a refined camera of the configured model.
void start_from(PlanarState& state, const PlanarIntrinsicsParams& start) {
  state.initial_camera = start.camera;
  if (const auto* k = std::get_if<FxFyCxCySkew>(&start.camera.intrinsics)) state.initial_intrinsics = *k;
  if (const auto* d = std::get_if<BrownConrady5>(&start.camera.distortion)) state.initial_distortion = *d;
  state.initial_poses = start.camera_se3_target;
}

// The calibration's steps, started again where the first start proves weak: from a
// refined start where the closed form was weak, and from the best of the candidate
// starts where the refinement settled in a false optimum (false_optimum.hpp). Never
// where a new start would move what the configuration holds. `run_calibration` judges
// what they return.
Result<void> calibrate(PlanarSession& session) {
  auto init = step_init_with_seed(session, PlanarManualInit{});
  if (!init) return std::unexpected(std::move(init.error()));
  auto optimized = step_optimize(session);
  const PlanarIntrinsicsConfig& config = session.config();
  if (!start_keeps_what_is_held(config.fix_camera, config.init, !config.fix_poses.empty())) {
    if (!optimized) return std::unexpected(std::move(optimized.error()));
    return {};
  }
  if (!init->refined_start && start_was_weak(session, optimized)) {
    auto kept = keep_the_better(session, std::move(optimized), [&]() -> Result<PlanarOptimizeResult> {
      auto again = init_step(session, PlanarManualInit{}, std::nullopt, StartRefinement::Always);
      if (!again) return std::unexpected(std::move(again.error()));
      return step_optimize(session);
    });
    if (!kept) return kept;
    optimized = PlanarOptimizeResult{.final_cost = *session.state().final_cost,
                                     .mean_reproj_error = *session.state().final_reproj_error,
                                     .num_iters = *session.state().final_num_iters};
  }
  if (!optimized) return std::unexpected(std::move(optimized.error()));
  if (ended_by_lower_cap(session.output()->report)) return {};
  // The refinement past a false optimum ran under stricter stop rules than the
  // configuration's, on the same problem: it is taken as the calibration's own.
  auto past = refinement_past_false_optimum(*session.input(), session.output()->params, config.distortion_model,
                                            solve_options(config));
  if (!past) return {};
  return keep_the_better(session, std::move(optimized), [&]() -> Result<PlanarOptimizeResult> {
    start_from(session.state(), past->params);
    return take_refinement(session, std::move(*past));
  });
}

// The calibration refined again from its views' better poses where a view's other pose
// fits it better (mirror_poses.hpp), taken as the calibration's own where it costs less.
Result<void> calibrate_past_mirror_poses(PlanarSession& session) {
  const PlanarIntrinsicsConfig& config = session.config();
  PlanarIntrinsicsEstimate estimate = *session.output();
  if (!refine_past_mirror_poses(*session.input(), estimate, solve_options(config),
                                silent(kept_for_judgement(backend_options(config.solver))))) {
    return {};
  }
  const PlanarState& state = session.state();
  const PlanarOptimizeResult settled{.final_cost = *state.final_cost,
                                     .mean_reproj_error = *state.final_reproj_error,
                                     .num_iters = *state.final_num_iters};
  return keep_the_better(session, settled, [&]() -> Result<PlanarOptimizeResult> {
    start_from(session.state(), estimate.params);
    return take_refinement(session, std::move(estimate));
  });
}

}  // namespace

Result<void> run_calibration(PlanarSession& session) {
  auto ok = calibrate(session);
  if (ok) ok = calibrate_past_mirror_poses(session);
  if (!ok) {
    // Views at one orientation whose calibration failed on the way (a focal length run
    // to nothing) are refused for what they lack.
    if (ok.error().is<error::Numerical>() && session.input() && at_one_orientation(*session.input())) {
      const std::string text = one_orientation_text(session.input()->views.size());
      session.log_failure("optimize", text);
      return std::unexpected(error::Error::invalid_input(text));
    }
    return ok;
  }
  return check_camera_fixed(session);
}

}  // namespace lumetra_pipeline::planar
