// The steps both rig pipelines share, written once over the pipeline's session.
//
// A rig session's problem type has a configuration with `intrinsics`
// (IntrinsicsInitConfig), `sensor` (SensorMode), `rig` (RigConfig) and `solver`
// (SolverConfig), an input that is a `RigDataset` (with whatever view metadata), and a
// state that extends `RigCameraState`. Each pipeline's own step functions call these
// and add what is theirs (its texts, what it stores after the rig bundle adjustment).
//
// Every step opens with the same prologue (`rig_step_prologue`): no input is
// `NotAvailable` "input"; then the problem type's input and configuration checks;
// then the reference camera against the camera count. None of these is logged. A
// failing step leaves the state and the output as they were.
//
//   intrinsics_init_all      closed-form bootstrap of every camera (family.hpp)
//   intrinsics_optimize_all  every camera refined alone, then the divergence guard
//   rig_init                 cam_se3_rig and rig_se3_target from seeds or by pose
//                            averaging, which also judges each camera's views
//                            against the reference camera's (view_noise.hpp)
//   rig_bundle_adjust        one bundle adjustment over all cameras and views, the
//                            reference camera's pose held
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/interrupt.hpp"
#include "core/numfmt.hpp"
#include "core/residual.hpp"
#include "linear/extrinsics.hpp"
#include "optim/problems/rig.hpp"
#include "pipeline/error.hpp"
#include "pipeline/init_source.hpp"
#include "pipeline/rig/family.hpp"
#include "pipeline/rig/view_noise.hpp"
#include "pipeline/view_spread.hpp"

namespace lumetra_pipeline::rig {

namespace problems = lumetra_optim::problems;

template <class Session>
Result<void> rig_step_prologue(const Session& session) {
  if (auto ok = session.validate(); !ok) return ok;
  const std::size_t reference = session.config().rig.reference_camera_idx;
  const std::size_t num_cameras = session.input()->num_cameras;
  if (reference >= num_cameras) {
    return std::unexpected(error::Error::invalid_input(
        fmt::format("reference_camera_idx {} is out of range (num_cameras = {})", reference, num_cameras)));
  }
  return {};
}

// ---------------------------------------------------------------------------------
// Per-camera bootstrap

struct RigIntrinsicsInitResult {
  std::vector<PinholeCamera> cameras;
  PerViewCameraPoses per_view_poses;
  std::optional<std::vector<ScheimpflugParams>> sensors;
};

// Stores per_cam_intrinsics, per_cam_sensors, per_cam_target_poses and
// intrinsics_seeds_all_auto; logs "intrinsics_init_all" with "initialized {} cameras
// {}" and the provenance. Failures are not logged.
template <class Session>
Result<RigIntrinsicsInitResult> intrinsics_init_all(Session& session, const RigIntrinsicsSeeds& seeds,
                                                    const std::optional<RigIntrinsicsInitOptions>& options) {
  if (auto ok = rig_step_prologue(session); !ok) return std::unexpected(std::move(ok.error()));
  const auto& input = *session.input();
  const auto& config = session.config();
  const auto iterative =
      iterative_intrinsics_options(config.intrinsics, options ? options->init_iterations : std::nullopt);
  auto boot = bootstrap_rig_intrinsics(
      input.num_cameras, input.views.size(), [&](std::size_t c) { return extract_camera_views(input, c); }, seeds,
      iterative, config.sensor);
  if (!boot) return std::unexpected(std::move(boot.error()));

  RigCameraState& state = session.state();
  state.per_cam_intrinsics = boot->cameras;
  state.per_cam_sensors = boot->sensors;
  state.per_cam_target_poses = boot->per_view_poses;
  state.per_cam_linearizations.clear();
  state.intrinsics_seeds_all_auto = boot->manual.empty();
  session.log_success_with_notes("intrinsics_init_all",
                                 fmt::format("initialized {} cameras {}", input.num_cameras,
                                             format_init_source(boot->manual, boot->automatic)));
  return RigIntrinsicsInitResult{std::move(boot->cameras), std::move(boot->per_view_poses), std::move(boot->sensors)};
}

// ---------------------------------------------------------------------------------
// Per-camera refinement

struct PercamRefineResult {
  std::vector<PinholeCamera> cameras;
  std::vector<double> reproj_errors;  // pixels, per camera
  std::optional<std::vector<ScheimpflugParams>> sensors;
  // Per camera its refinement's last linearisation (its judgement reads it only where it
  // matches the camera's values: not for a camera that `before_guard` replaced).
  std::vector<std::shared_ptr<const lumetra_optim::solver::Linearization>> linearizations;
};

// One camera's share of the per-camera stage, as the loop hands it to a refiner.
struct PercamCamera {
  std::size_t index = 0;
  const CameraViews* views = nullptr;
  PinholeCamera initial;
  std::optional<ScheimpflugParams> tilt;  // Scheimpflug rigs
  std::vector<Iso3> initial_poses;        // one per view of `views->dataset`
};

// What differs between the pipelines' per-camera stages. Empty functions take the
// plain behaviour: one refinement per camera (pinhole or staged Scheimpflug) and
// nothing between the last camera and the guard.
struct PercamStage {
  // NotAvailable text of a camera view without a stored pose.
  const char* missing_pose_text = "initial pose";
  // Refines one Scheimpflug camera in place of `refine_scheimpflug_camera`.
  std::function<Result<RefinedCamera>(const PercamCamera&)> refine_scheimpflug;
  // Runs after every camera was refined and before the guard, and may replace
  // cameras, tilts, errors and the pose table.
  std::function<Result<void>(PercamRefineResult&, PerViewCameraPoses&)> before_guard;
};

// Refines every camera from the state, guards the errors, then stores
// per_cam_intrinsics, per_cam_sensors, per_cam_target_poses and per_cam_reproj_errors
// and logs "intrinsics_optimize_all" with "avg_reproj_err={:.3}px" (the plain mean of
// the cameras' errors). Failures are not logged.
template <class Session>
Result<PercamRefineResult> intrinsics_optimize_all(Session& session, const std::optional<RigOptimizeOptions>& options,
                                                   const PercamStage& stage = {}) {
  if (auto ok = rig_step_prologue(session); !ok) return std::unexpected(std::move(ok.error()));
  const auto& input = *session.input();
  const auto& config = session.config();
  const RigCameraState& state = session.state();
  if (!state.per_cam_intrinsics) {
    return std::unexpected(error::Error::not_available("per-camera intrinsics (call step_intrinsics_init_all first)"));
  }
  if (!state.per_cam_target_poses) return std::unexpected(error::Error::not_available("per-camera target poses"));
  const ScheimpflugMode* tilted = scheimpflug_settings(config.sensor);
  if (tilted && !state.per_cam_sensors) {
    return std::unexpected(error::Error::not_available("per-camera Scheimpflug sensors"));
  }
  const std::vector<PinholeCamera> cameras = *state.per_cam_intrinsics;
  const std::optional<std::vector<ScheimpflugParams>> sensors = state.per_cam_sensors;
  PerViewCameraPoses poses = *state.per_cam_target_poses;
  const auto backend = kept_for_judgement(backend_options(config.solver, options ? options->max_iters : std::nullopt,
                                                          options ? options->verbosity : std::nullopt));

  PercamRefineResult result;
  if (tilted) result.sensors.emplace();
  for (std::size_t c = 0; c < input.num_cameras; ++c) {
    lumetra_core::check_interrupt();
    auto views = camera_planar_views(extract_camera_views(input, c), c);
    if (!views) return std::unexpected(std::move(views.error()));
    auto initial_poses = initial_camera_poses(poses, views->view_indices, c, stage.missing_pose_text);
    if (!initial_poses) return std::unexpected(std::move(initial_poses.error()));
    if (c >= cameras.size() || (tilted && c >= sensors->size())) {
      return std::unexpected(error::Error::not_available("per-camera intrinsics"));
    }
    Result<RefinedCamera> refined = [&]() -> Result<RefinedCamera> {
      if (!tilted) {
        return refine_pinhole_camera(c, views->dataset, cameras[c], std::move(*initial_poses),
                                     config.solver.robust_loss, backend);
      }
      if (stage.refine_scheimpflug) {
        return stage.refine_scheimpflug(PercamCamera{c, &*views, cameras[c], (*sensors)[c], std::move(*initial_poses)});
      }
      return refine_scheimpflug_camera(c, views->dataset, cameras[c], (*sensors)[c], std::move(*initial_poses),
                                       *tilted, config.solver.robust_loss, backend);
    }();
    // Cameras started from closed forms alone have their fit checked against the
    // untilted camera: on views that turn little the tilt search can settle in a false
    // optimum.
    if (tilted && state.intrinsics_seeds_all_auto) {
      if (auto refit = untilted_camera_refit(views->dataset, refined, *tilted, config.intrinsics,
                                             config.solver.robust_loss, backend)) {
        refined = std::move(*refit);
      }
    }
    if (!refined) return std::unexpected(std::move(refined.error()));
    refine_camera_past_mirror_poses(views->dataset, *refined, tilted, config.solver.robust_loss, backend);
    for (std::size_t j = 0; j < refined->poses.size() && j < views->view_indices.size(); ++j) {
      poses[views->view_indices[j]][c] = refined->poses[j];
    }
    result.cameras.push_back(refined->camera);
    if (result.sensors) result.sensors->push_back(refined->sensor.value_or(ScheimpflugParams{}));
    result.reproj_errors.push_back(refined->mean_reproj_error);
    result.linearizations.push_back(std::move(refined->linearization));
  }
  if (stage.before_guard) {
    if (auto ok = stage.before_guard(result, poses); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = guard_percam_reproj_errors(result.reproj_errors); !ok) return std::unexpected(std::move(ok.error()));

  RigCameraState& out = session.state();
  out.per_cam_intrinsics = result.cameras;
  out.per_cam_sensors = result.sensors;
  out.per_cam_target_poses = std::move(poses);
  out.per_cam_reproj_errors = result.reproj_errors;
  out.per_cam_linearizations = result.linearizations;
  double sum = 0.0;
  for (double e : result.reproj_errors) sum += e;
  const double avg = result.reproj_errors.empty() ? 0.0 : sum / static_cast<double>(result.reproj_errors.size());
  session.log_success_with_notes("intrinsics_optimize_all",
                                 fmt::format("avg_reproj_err={:.3}px", lumetra_core::numfmt::Num{avg}));
  return result;
}

// ---------------------------------------------------------------------------------
// Rig stage

// Manual rig poses; both or neither.
struct RigManualInit {
  std::optional<std::vector<Iso3>> cam_se3_rig;     // per camera: rig frame → camera frame
  std::optional<std::vector<Iso3>> rig_se3_target;  // per view: target frame → rig frame
};

// The texts and logging choices in which the two pipelines' rig stages differ.
struct RigStageTexts {
  const char* intrinsics_missing_at_init;  // NotAvailable at rig_init
  const char* both_or_neither;             // InvalidInput, logged as a failure
  const char* cam_se3_rig_length;          // "... ({}) ... ({})": given, num_cameras
  const char* rig_se3_target_length;       // given, num_views
  bool log_length_errors;                  // the length errors get a failure entry
  const char* initial_poses_missing;       // NotAvailable at rig_bundle_adjust
};

struct RigInitResult {
  std::vector<Iso3> cam_se3_rig;
  std::vector<Iso3> rig_se3_target;
};

// Stores initial_cam_se3_rig and initial_rig_se3_target; logs "rig_init" with "ref_cam={},
// {} views {}" and the provenance.
template <class Session>
Result<RigInitResult> rig_init(Session& session, RigManualInit seed, const RigStageTexts& texts) {
  if (auto ok = rig_step_prologue(session); !ok) return std::unexpected(std::move(ok.error()));
  const auto& input = *session.input();
  const std::size_t reference = session.config().rig.reference_camera_idx;
  const RigCameraState& state = session.state();
  if (!state.per_cam_intrinsics) return std::unexpected(error::Error::not_available(texts.intrinsics_missing_at_init));

  auto fail_logged = [&](std::string message) -> Result<RigInitResult> {
    session.log_failure("rig_init", message);
    return std::unexpected(error::Error::invalid_input(std::move(message)));
  };
  if (seed.cam_se3_rig.has_value() != seed.rig_se3_target.has_value()) return fail_logged(texts.both_or_neither);

  std::vector<std::string> manual;
  std::vector<std::string> automatic;
  RigInitResult result;
  if (seed.cam_se3_rig) {
    auto length_error = [&](const char* text, std::size_t given, std::size_t expected) -> Result<RigInitResult> {
      std::string message = fmt::format(fmt::runtime(text), given, expected);
      if (texts.log_length_errors) return fail_logged(std::move(message));
      return std::unexpected(error::Error::invalid_input(std::move(message)));
    };
    if (seed.cam_se3_rig->size() != input.num_cameras) {
      return length_error(texts.cam_se3_rig_length, seed.cam_se3_rig->size(), input.num_cameras);
    }
    if (seed.rig_se3_target->size() != input.views.size()) {
      return length_error(texts.rig_se3_target_length, seed.rig_se3_target->size(), input.views.size());
    }
    // Taken as given: no renormalisation, and the reference need not be the identity.
    result.cam_se3_rig = std::move(*seed.cam_se3_rig);
    result.rig_se3_target = std::move(*seed.rig_se3_target);
    manual = {"cam_se3_rig", "rig_se3_target"};
  } else {
    if (!state.per_cam_target_poses) return std::unexpected(error::Error::not_available("per-camera target poses"));
    // The views are judged against the rig, each pose within the noise its camera's own
    // refinement leaves in it.
    const auto noise = camera_view_noise(
        input.num_cameras, [&](std::size_t c) { return extract_camera_views(input, c); }, *state.per_cam_intrinsics,
        state.per_cam_sensors, *state.per_cam_target_poses);
    auto averaged = lumetra_linear::extrinsics::estimate_extrinsics_from_cam_target_poses(*state.per_cam_target_poses,
                                                                                         reference, noise);
    if (!averaged) {
      return std::unexpected(error::Error::numerical(
          fmt::format("rig extrinsics initialization failed: {}", averaged.error().to_string())));
    }
    result.cam_se3_rig.reserve(averaged->cam_to_rig.size());
    for (const Iso3& cam_to_rig : averaged->cam_to_rig) result.cam_se3_rig.push_back(cam_to_rig.inverse());
    result.rig_se3_target = std::move(averaged->rig_se3_target);
    automatic = {"cam_se3_rig", "rig_se3_target"};
  }

  RigCameraState& out = session.state();
  out.initial_cam_se3_rig = result.cam_se3_rig;
  out.initial_rig_se3_target = result.rig_se3_target;
  session.log_success_with_notes("rig_init", fmt::format("ref_cam={}, {} views {}", reference, input.views.size(),
                                                         format_init_source(manual, automatic)));
  return result;
}

using RigBaEstimate = std::variant<problems::RigExtrinsicsEstimate, problems::RigExtrinsicsScheimpflugEstimate>;

struct RigBaResult {
  RigBaEstimate estimate;
  std::vector<Iso3> cam_se3_rig;   // inverse of every refined cam_to_rig
  std::vector<double> per_cam_reproj_errors;
  double mean_reproj_error = 0.0;  // pixels
  double final_cost = 0.0;

  const std::vector<PinholeCamera>& cameras() const {
    return std::visit([](const auto& e) -> const std::vector<PinholeCamera>& { return e.cameras; }, estimate);
  }
  const std::vector<Iso3>& rig_from_target() const {
    return std::visit([](const auto& e) -> const std::vector<Iso3>& { return e.rig_from_target; }, estimate);
  }
  const std::vector<Iso3>& cam_to_rig() const {
    return std::visit([](const auto& e) -> const std::vector<Iso3>& { return e.cam_to_rig; }, estimate);
  }
  // The bundle adjustment's last linearisation (for the judgement of its cameras).
  std::shared_ptr<const lumetra_optim::solver::Linearization> linearization() const {
    return std::visit([](const auto& e) { return e.report.linearization.record; }, estimate);
  }
  // The refined tilts of a Scheimpflug rig.
  std::optional<std::vector<ScheimpflugParams>> sensors() const {
    if (const auto* t = std::get_if<problems::RigExtrinsicsScheimpflugEstimate>(&estimate)) return t->sensors;
    return std::nullopt;
  }
};

// Solver options of the rig bundle adjustment: the configured loss on every residual,
// the reference camera's pose held, intrinsics and distortion held unless
// `refine_intrinsics_in_rig_ba`, except k3 always and, behind tilted sensors, p1 and
// p2 always (the per-camera stage's values). The tilts are the caller's: held unless
// `refine_scheimpflug_in_rig_ba`.
problems::RigExtrinsicsSolveOptions rig_ba_solve_options(const lumetra_optim::ir::RobustLoss& loss,
                                                         bool refine_intrinsics, bool tilted,
                                                         std::size_t num_cameras, std::size_t reference);

// The same behind tilted sensors: the tilts held unless `refine_scheimpflug_in_rig_ba`.
problems::RigExtrinsicsScheimpflugSolveOptions rig_ba_scheimpflug_solve_options(
    const problems::RigExtrinsicsSolveOptions& solve, const ScheimpflugMode& mode);

// The cameras a rig bundle adjustment that refined them returns (`cameras`, with
// `sensors` behind tilted sensors, camera c at cam_se3_rig[c], view v at
// rig_se3_target[v]) must be fixed by the whole rig, in the problem it solved
// (view_spread.hpp): the first camera in index order whose focal length it does not
// fix is refused, named ("camera {}: the {} views do not fix the focal length …").
// `linearization` is the bundle adjustment's own (its report's), or none.
Result<void> check_rig_ba_cameras_fixed(const problems::RigDataset& dataset, const std::vector<PinholeCamera>& cameras,
                                        const std::optional<std::vector<ScheimpflugParams>>& sensors,
                                        std::span<const Iso3> cam_se3_rig, std::span<const Iso3> rig_se3_target,
                                        const RigConfig& rig, const SensorMode& sensor,
                                        const lumetra_optim::ir::RobustLoss& loss,
                                        std::shared_ptr<const lumetra_optim::solver::Linearization> linearization);

// The cameras of a rig pipeline's per-camera stage, as the state holds them after it,
// must be fixed by their own views (`check_percam_cameras_fixed`), unless the rig
// bundle adjustment refines them (then it judges them, `check_rig_ba_cameras_fixed`).
template <class Session>
Result<void> check_percam_stage_fixed(const Session& session) {
  const auto& config = session.config();
  if (config.rig.refine_intrinsics_in_rig_ba) return {};
  const auto& input = *session.input();
  const RigCameraState& state = session.state();
  if (!state.per_cam_intrinsics || !state.per_cam_target_poses) return {};
  return check_percam_cameras_fixed(
      input.num_cameras, [&](std::size_t c) { return extract_camera_views(input, c); }, *state.per_cam_intrinsics,
      state.per_cam_sensors, *state.per_cam_target_poses, config.sensor, config.solver.robust_loss,
      state.per_cam_linearizations);
}

// Runs the bundle adjustment from the state, measures it and guards it
// (`guard_rig_result`, stage "rig refinement"). An optimisation failure is logged
// ("rig_optimize") and returned as `Optim`, a refused result logged and returned as the
// guard's error; nothing is stored here. The caller
// stores what its pipeline keeps, then calls `log_rig_optimize_success`.
template <class Session>
Result<RigBaResult> rig_bundle_adjust(Session& session, const std::optional<RigOptimizeOptions>& options,
                                      const RigStageTexts& texts) {
  if (auto ok = rig_step_prologue(session); !ok) return std::unexpected(std::move(ok.error()));
  const auto& input = *session.input();
  const auto& config = session.config();
  const RigCameraState& state = session.state();
  if (!state.initial_cam_se3_rig || !state.initial_rig_se3_target) {
    return std::unexpected(error::Error::not_available(texts.initial_poses_missing));
  }
  if (!state.per_cam_intrinsics) return std::unexpected(error::Error::not_available("per-camera intrinsics"));
  const ScheimpflugMode* tilted = scheimpflug_settings(config.sensor);
  if (tilted && !state.per_cam_sensors) {
    return std::unexpected(error::Error::not_available("per-camera Scheimpflug sensors"));
  }

  std::vector<Iso3> cam_to_rig;
  cam_to_rig.reserve(state.initial_cam_se3_rig->size());
  for (const Iso3& cam_se3_rig : *state.initial_cam_se3_rig) cam_to_rig.push_back(cam_se3_rig.inverse());
  const auto solve = rig_ba_solve_options(config.solver.robust_loss, config.rig.refine_intrinsics_in_rig_ba,
                                          tilted != nullptr, input.num_cameras, config.rig.reference_camera_idx);
  const auto backend = kept_for_judgement(backend_options(config.solver, options ? options->max_iters : std::nullopt,
                                                          options ? options->verbosity : std::nullopt));

  Result<RigBaEstimate> solved = [&]() -> Result<RigBaEstimate> {
    if (!tilted) {
      auto e = problems::optimize_rig_extrinsics(
          without_meta(input), {*state.per_cam_intrinsics, std::move(cam_to_rig), *state.initial_rig_se3_target},
          solve, backend);
      if (!e) return std::unexpected(error::Error(std::move(e.error())));
      return RigBaEstimate(std::move(*e));
    }
    auto e = problems::optimize_rig_extrinsics_scheimpflug(
        without_meta(input),
        {*state.per_cam_intrinsics, *state.per_cam_sensors, std::move(cam_to_rig), *state.initial_rig_se3_target},
        rig_ba_scheimpflug_solve_options(solve, *tilted), backend);
    if (!e) return std::unexpected(error::Error(std::move(e.error())));
    return RigBaEstimate(std::move(*e));
  }();
  if (!solved) {
    session.log_failure("rig_optimize", solved.error().to_string());
    return std::unexpected(std::move(solved.error()));
  }

  RigBaResult result{std::move(*solved), {}, {}, 0.0, 0.0};
  std::visit(
      [&](const auto& e) {
        result.final_cost = e.report.final_cost;
        for (const Iso3& c : e.cam_to_rig) result.cam_se3_rig.push_back(c.inverse());
        result.per_cam_reproj_errors = e.per_cam_reproj_errors;
        result.mean_reproj_error = e.mean_reproj_error;
      },
      result.estimate);
  if (!tilted) {
    // Measured again on the input itself, each camera weighted by its point count.
    auto stats = lumetra_core::compute_rig_reprojection_stats_per_camera(result.cameras(), input, result.cam_se3_rig,
                                                                         result.rig_from_target());
    if (!stats) {
      return std::unexpected(error::Error::numerical(
          fmt::format("failed to compute per-camera rig BA reprojection error: {}", stats.error().to_string())));
    }
    std::vector<double> means;
    std::vector<std::size_t> counts;
    for (const auto& s : *stats) {
      means.push_back(s.mean);
      counts.push_back(static_cast<std::size_t>(s.count));
    }
    result.mean_reproj_error = problems::weighted_mean_error(means, counts);
    result.per_cam_reproj_errors = std::move(means);
  }
  if (auto ok = guard_rig_result("rig refinement", input, result.cameras(), result.sensors(), result.cam_se3_rig,
                                 result.rig_from_target(), result.per_cam_reproj_errors);
      !ok) {
    session.log_failure("rig_optimize", ok.error().to_string());
    return std::unexpected(std::move(ok.error()));
  }
  return result;
}

template <class Session>
void log_rig_optimize_success(Session& session, double final_cost, double mean_reproj_error) {
  using lumetra_core::numfmt::Num;
  session.log_success_with_notes(
      "rig_optimize", fmt::format("final_cost={:.2e}, mean_reproj_err={:.3}px", Num{final_cost}, Num{mean_reproj_error}));
}

}  // namespace lumetra_pipeline::rig
