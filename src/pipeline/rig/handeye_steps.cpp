/*
 * Carries out the rig hand-eye calibration as a chain of steps that hand their results on through
 * the session's state. Cameras are bootstrapped and refined one by one, joined into a rig and
 * refined together, and then the rig poses are combined with the recorded robot poses for a linear
 * hand-eye start and a final bundle adjustment. The hand-eye steps report what is missing when an
 * earlier result is absent, so the order matters. The last step checks its estimate before it
 * becomes the session's output, and a driver at the end runs the whole chain with optional
 * judgement of the cameras.
 */
#include "pipeline/rig/handeye_steps.hpp"

#include <cmath>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/numfmt.hpp"
#include "optim/problems/pose_noise.hpp"
#include "pipeline/cheirality.hpp"
#include "pipeline/handeye_init.hpp"
#include "pipeline/init_source.hpp"
#include "pipeline/rig/multistart.hpp"
#include "pipeline/rig/recovery.hpp"

namespace lumetra_pipeline::rig {

namespace {

using lumetra_core::Iso3;
using lumetra_core::numfmt::Num;
using lumetra_optim::ir::HandEyeMode;
namespace problems = lumetra_optim::problems;

// The hand-eye solve holds every camera's intrinsics and distortion as the earlier
// stages left them.
lumetra_core::CameraFixMask all_fixed() {
  // The mask covers intrinsics first and distortion second. Sensor tilts are not part of it; the
  // hand-eye step holds or frees them through a separate setting.
  return {{true, true, true, true}, {true, true, true, true, true}};
}

// Per view, how well the calibrated rig and the pixels of the view's cameras fix the
// rig's pose (tilts compiled into the cameras of a Scheimpflug rig). The cameras'
// intrinsics come from their own views and are held in the rig refinement, unless it
// refines them.
std::vector<lumetra_linear::handeye::StationNoise> station_noises(const RigHandeyeProblem::Input& input,
                                                                  const RigHandeyeState& state,
                                                                  const RigHandeyeConfig& config) {
  const std::size_t reference = config.rig.reference_camera_idx;
  // Tells the noise model whether the rig refinement moved the intrinsics together with the poses
  // or took them as given from the per-camera stage.
  const auto camera_error = config.rig.refine_intrinsics_in_rig_ba ? problems::CameraError::Refined
                                                                   : problems::CameraError::CalibratedApart;
  // An empty list means that no noise estimate is available. The camera and rig poses are
  // dereferenced below, so this check has to come first.
  if (!state.per_cam_intrinsics || !state.rig_ba_cam_se3_rig || !state.rig_ba_rig_se3_target) return {};
  // Generic over the camera type, since cameras with compiled tilts and plain ones are different
  // types and the noise computation is instantiated for the element type it is given.
  const auto each_view = [&](const auto& cameras) {
    using Camera = typename std::decay_t<decltype(cameras)>::value_type;
    return station_noise(problems::rig_pose_noise<Camera>(cameras, *state.rig_ba_cam_se3_rig, reference, input.views,
                                                          *state.rig_ba_rig_se3_target, camera_error));
  };
  if (state.per_cam_sensors) {
    return each_view(lumetra_core::cameras_with_tilts(*state.per_cam_intrinsics, *state.per_cam_sensors));
  }
  return each_view(*state.per_cam_intrinsics);
}

// The final checks of the rig hand-eye result, along the refined chain (robot poses
// corrected where they were): no view's observed points behind its camera
// (cheirality.hpp), then the divergence guard, where the views name the one that
// carries the error and cameras that fitted their own views in the rig stage
// (`own_error`) point at the robot poses.
Result<void> check_rig_handeye_result(const RigHandeyeProblem::Input& input, HandEyeMode mode,
                                      const RigHandeyeOutput& output, std::optional<double> own_error) {
  // Both estimate types go through the same checks; the one difference, the tilts, is picked out
  // inside the visitor. The first check that fails ends the visit, so the divergence guard runs
  // just on results whose points lie in front of the cameras.
  return std::visit(
      [&](const auto& estimate) -> Result<void> {
        const auto& params = estimate.params;
        // Without a target pose (no solve leaves one out) no view is measured.
        const std::vector<Iso3> rig_se3_target =
            params.target_poses.empty()
                ? std::vector<Iso3>{}
                : station_rig_se3_target(mode, params.handeye, params.target_poses.front(), input.views,
                                         estimate.robot_deltas);
        using View = lumetra_core::RigView<problems::RobotPoseMeta>;
        if (auto in_front = check_rig_views_in_front<View>(
                input.views, [](const View& view) -> const auto& { return view.obs.cameras; }, params.cam_to_rig,
                rig_se3_target);
            !in_front) {
          return in_front;
        }
        std::optional<std::vector<lumetra_core::ScheimpflugParams>> sensors;
        // The pinhole parameters have no such member, so the assignment is compiled for the
        // Scheimpflug estimate alone and the optional stays empty otherwise.
        if constexpr (requires { params.sensors; }) sensors = params.sensors;
        std::vector<Iso3> cam_se3_rig;
        // The check above takes camera-to-rig poses as solved, while the guard takes the inverse
        // direction.
        for (const Iso3& cam_to_rig : params.cam_to_rig) cam_se3_rig.push_back(cam_to_rig.inverse());
        std::function<std::string()> cause;
        // The error value is copied into the closure, so the explanation can be built later
        // without depending on the optional. With no rig-stage error the function stays empty and
        // no such cause is offered.
        if (own_error) cause = [e = *own_error] { return robot_pose_cause(e); };
        return guard_rig_result("rig hand-eye refinement", input, params.cameras, sensors, cam_se3_rig, rig_se3_target,
                                estimate.per_cam_reproj_errors, std::move(cause), kStationAdvice);
      },
      output);
}

}  // namespace

// Wording that the shared rig stages use when they report for this pipeline. In the two length
// messages the first placeholder is the length that was given and the second the length required,
// so the arguments must keep that order.
const RigStageTexts kRigHandeyeStageTexts{
    .intrinsics_missing_at_init = "per-camera intrinsics (call step_intrinsics_optimize_all first)",
    .both_or_neither = "RigHandeyeRigManualInit: cam_se3_rig and rig_se3_target must both be Some or both None "
                       "(geometrically coupled per ADR 0011)",
    .cam_se3_rig_length = "cam_se3_rig length ({}) != num_cameras ({})",
    .rig_se3_target_length = "rig_se3_target length ({}) != num_views ({})",
    .log_length_errors = false,
    .initial_poses_missing = "rig initialization (call step_rig_init first)",
};

Result<RigIntrinsicsInitResult> step_intrinsics_init_all_with_seed(
    RigHandeyeSession& session, const RigIntrinsicsSeeds& seeds,
    const std::optional<RigIntrinsicsInitOptions>& options) {
  return intrinsics_init_all(session, seeds, options);
}

// Pinhole rigs, and Scheimpflug rigs with any seeded camera, take the shared refinement unchanged.
// A fully automatic Scheimpflug bootstrap instead installs two hooks in the stage: one replaces
// the refinement of a single camera by a multistart, the other reworks badly fitting cameras once
// the results are collected.
Result<PercamRefineResult> step_intrinsics_optimize_all(
    RigHandeyeSession& session, const std::optional<RigHandeyeOptimizeOptions>& options) {
  PercamStage stage;
  stage.missing_pose_text = "initial pose for camera view";
  const RigHandeyeConfig& config = session.config();
  const ScheimpflugMode* tilted = scheimpflug_settings(config.sensor);
  // The seed flag is read from the state, so it reflects the bootstrap that ran in this session,
  // not the manual seeds in the configuration.
  if (!tilted || !session.state().intrinsics_seeds_all_auto) {
    return intrinsics_optimize_all(session, options, stage);
  }

  // Scheimpflug cameras bootstrapped without seeds: a multistart per camera, then the
  // recovery of the cameras that still fit badly.
  const auto backend = kept_for_judgement(backend_options(config.solver, options ? options->max_iters : std::nullopt,
                                                          options ? options->verbosity : std::nullopt));
  // The candidates and the recovery refine with the options of the plain refinement,
  // which hold no target pose.
  const auto plain = scheimpflug_percam_solve_options(*tilted, config.solver.robust_loss);
  // Candidates and recovery share the same solver options and backend, which keeps the fits they
  // compare on equal terms.
  const MultistartSettings multistart{config.intrinsics, plain, backend};
  const RecoverySettings recovery{plain, backend, config.rig.reference_camera_idx};
  // Filled by the first hook and read by the second. Both hooks hold it by reference, so it has to
  // outlive the call at the end that runs the stage.
  std::vector<ScheimpflugCameraWork> work;

  stage.refine_scheimpflug = [&](const PercamCamera& camera) -> Result<RefinedCamera> {
    // A camera that brings no tilt starts from the default one, because the parameters need a tilt
    // for the solve to refine.
    auto bootstrap = problems::ScheimpflugIntrinsicsParams::create(camera.initial.k, camera.initial.dist,
                                                                   camera.tilt.value_or(lumetra_core::ScheimpflugParams{}),
                                                                   camera.initial_poses);
    if (!bootstrap) return std::unexpected(error::Error(std::move(bootstrap.error())));
    // The unrefined bootstrap is recorded before the multistart runs, so the recovery sees where
    // the camera began and not just where it ended. The camera's own index is kept with it, as are
    // the view indices that relate its dataset to the rig's views.
    work.push_back({*bootstrap, camera.views->dataset, camera.views->view_indices, camera.index});
    auto best = refine_scheimpflug_multistart(camera.index, camera.views->dataset, *bootstrap, multistart);
    if (!best) return std::unexpected(std::move(best.error()));
    return refined_scheimpflug_camera(std::move(*best));
  };
  stage.before_guard = [&](PercamRefineResult& result, PerViewCameraPoses& poses) -> Result<void> {
    // Without tilts in the result there is no Scheimpflug table to recover, and the dereference
    // below would have nothing to refer to.
    if (!result.sensors) return {};
    return recover_bad_scheimpflug_cameras_from_nominal(
        work, RecoveryTables{result.cameras, *result.sensors, result.reproj_errors, poses}, recovery);
  };
  // The hooks are in place by now; control returns to them from within this call.
  return intrinsics_optimize_all(session, options, stage);
}

Result<RigInitResult> step_rig_init_with_seed(RigHandeyeSession& session, RigHandeyeRigManualInit seed) {
  return rig_init(session, std::move(seed), kRigHandeyeStageTexts);
}

// Runs the shared rig bundle adjustment and copies its estimate into the state, where the hand-eye
// steps look for it. Nothing is written when the adjustment fails, so an earlier rig result then
// stays in place.
Result<RigHandeyeRigOptimizeResult> step_rig_optimize(RigHandeyeSession& session,
                                                      const std::optional<RigHandeyeOptimizeOptions>& options) {
  auto ba = rig_bundle_adjust(session, options, kRigHandeyeStageTexts);
  if (!ba) return std::unexpected(std::move(ba.error()));
  RigHandeyeState& state = session.state();
  state.rig_ba_cam_se3_rig = ba->cam_se3_rig;
  state.rig_ba_rig_se3_target = ba->rig_from_target();
  state.rig_ba_mean_reproj_error = ba->mean_reproj_error;
  // The mean error stored just above is used again after the hand-eye solve: a rig that fitted
  // well by itself but fails there points at the robot poses.
  state.rig_ba_reproj_errors = ba->per_cam_reproj_errors;
  state.rig_ba_linearization = ba->linearization();
  // Later runs of the rig stage and the hand-eye stage start from the refined cameras.
  state.per_cam_intrinsics = ba->cameras();
  // Tilts are replaced just when the adjustment returns some; otherwise those of the per-camera
  // stage stay in force.
  if (auto tilts = ba->sensors()) state.per_cam_sensors = std::move(*tilts);
  log_rig_optimize_success(session, ba->final_cost, ba->mean_reproj_error);
  return RigHandeyeRigOptimizeResult{ba->per_cam_reproj_errors, ba->cam_se3_rig, ba->rig_from_target(), ba->mean_reproj_error};
}

// Gives the final solve its starting hand-eye transform and target pose. Each can be seeded on its
// own: a seeded transform skips the linear estimate, and a missing target pose is derived by
// closing the chain at view 0. A seeded target pose does not influence the linear estimate.
Result<HandeyeInitResult> step_handeye_init_with_seed(RigHandeyeSession& session, RigHandeyeHandeyeManualInit seed,
                                                      const std::optional<RigHandeyeInitOptions>& options) {
  if (auto ok = rig_step_prologue(session); !ok) return std::unexpected(std::move(ok.error()));
  const RigHandeyeState& state = session.state();
  const RigHandeyeConfig& config = session.config();
  if (!state.rig_ba_cam_se3_rig) {
    return std::unexpected(error::Error::not_available("rig optimization results (call step_rig_optimize first)"));
  }
  // An angle given with the call takes precedence over the configured one, for this run alone.
  const double angle = options && options->min_motion_angle_deg ? *options->min_motion_angle_deg
                                                                : config.handeye_init.min_motion_angle_deg;
  const HandEyeMode mode = config.handeye_init.handeye_mode;
  std::vector<Iso3> robot;  // base_se3_gripper per view
  robot.reserve(session.input()->views.size());
  // The order of the views is kept, so entry i here and entry i of the rig poses belong to the
  // same station.
  for (const auto& view : session.input()->views) robot.push_back(view.meta.base_se3_gripper);
  if (!state.rig_ba_rig_se3_target) return std::unexpected(error::Error::not_available("rig_se3_target from rig BA"));
  const std::vector<Iso3>& rig_se3_target = *state.rig_ba_rig_se3_target;
  // Every view has a rig pose (the rig bundle adjustment keeps one per view) and the
  // input has at least three views; a shorter list is a state no step leaves.
  if (rig_se3_target.empty() || robot.empty()) {
    return std::unexpected(error::Error::not_available("rig_se3_target from rig BA"));
  }

  std::vector<std::string> manual;
  std::vector<std::string> automatic;
  Iso3 handeye;
  // View 0's pose, as the linear start took it where it ran.
  Iso3 first = rig_se3_target.front();
  // With a seeded transform, view 0 keeps its pose from the rig bundle adjustment, since no linear
  // start runs to supply another.
  if (seed.handeye) {
    manual.emplace_back("handeye");
    handeye = *seed.handeye;
  } else {
    automatic.emplace_back("handeye");
    auto x = estimate_linear_handeye(session, mode, robot, rig_se3_target, angle,
                                     station_noises(*session.input(), state, config));
    if (!x) return std::unexpected(std::move(x.error()));
    // View 0 is taken from the linear result so that the transforms derived from it close on the
    // pose that estimate used. For EyeToHand with pure translations along one axis, a view pose of
    // 0.9, a robot pose of 0.5 and an estimate of 0.1 give a hand-eye transform of 0.9 - (0.5 +
    // 0.1) = 0.3.
    first = x->observer_se3_target.front();
    // In hand the estimate is gripper_se3_rig; standing still it is gripper_se3_target,
    // and the hand-eye transform follows from view 0.
    handeye = mode == HandEyeMode::EyeInHand ? x->estimate : first * (robot.front() * x->estimate).inverse();
  }
  Iso3 target;
  if (seed.mode_target_pose) {
    manual.emplace_back("mode_target_pose");
    target = *seed.mode_target_pose;
  } else {
    automatic.emplace_back("mode_target_pose");
    // Solves the chain of view 0 for the target. In hand, translations of 0.5 for the robot, 0.2
    // for the hand-eye transform and 0.9 for the view add up to 1.6 in the base frame. Standing
    // still, 0.5, 0.3 and 0.9 give -0.5 - 0.3 + 0.9 = 0.1 in the gripper frame. The factors must
    // keep this order, as poses with rotations do not commute.
    target = mode == HandEyeMode::EyeInHand ? robot.front() * handeye * first
                                            : robot.front().inverse() * handeye.inverse() * first;
  }

  // Both fields are written together after the last point of failure, so the state cannot end up
  // with a new transform beside an old target pose.
  RigHandeyeState& out = session.state();
  out.initial_handeye = handeye;
  out.initial_mode_target_pose = target;
  session.log_success_with_notes("handeye_init", fmt::format("translation_norm={:.4}m {}", Num{handeye.translation.norm()},
                                                             format_init_source(manual, automatic)));
  return HandeyeInitResult{handeye, target};
}

// Refines the hand-eye transform, the target pose and, as configured, robot-pose corrections,
// camera poses and tilts. The estimate reaches the session only after it has passed the final
// checks.
Result<HandeyeOptimizeResult> step_handeye_optimize(RigHandeyeSession& session,
                                                    const std::optional<RigHandeyeOptimizeOptions>& options) {
  if (auto ok = rig_step_prologue(session); !ok) return std::unexpected(std::move(ok.error()));
  const RigHandeyeProblem::Input& input = *session.input();
  const RigHandeyeState& state = session.state();
  const RigHandeyeConfig& config = session.config();
  const auto missing = [](const char* what) { return std::unexpected(error::Error::not_available(what)); };
  if (!state.initial_handeye || !state.initial_mode_target_pose) {
    return missing("hand-eye initialization (call step_handeye_init first)");
  }
  if (!state.per_cam_intrinsics) return missing("per-camera intrinsics");
  if (!state.rig_ba_cam_se3_rig) return missing("cam_se3_rig from rig BA");
  const ScheimpflugMode* tilted = scheimpflug_settings(config.sensor);
  // Checked for tilted rigs alone, because the pinhole branch below never reads the tilts.
  if (tilted && !state.per_cam_sensors) return missing("per-camera Scheimpflug sensors");

  const HandEyeMode mode = config.handeye_init.handeye_mode;
  std::vector<Iso3> cam_to_rig;
  cam_to_rig.reserve(state.rig_ba_cam_se3_rig->size());
  // The rig stage stores rig-to-camera poses, whereas the hand-eye parameters take camera-to-rig,
  // the reverse of the inversion made on export.
  for (const Iso3& cam_se3_rig : *state.rig_ba_cam_se3_rig) cam_to_rig.push_back(cam_se3_rig.inverse());
  // Only the reference camera is held when the camera poses are refined; else all are.
  std::vector<bool> fix_extrinsics(input.num_cameras, true);
  if (config.handeye_ba.refine_cam_se3_rig) {
    // With three cameras and reference 0 the flags become false-free for none but camera 0: true,
    // false, false. One camera must stay fixed, since moving the whole rig frame could otherwise
    // be cancelled by the hand-eye transform without changing any pixel.
    for (std::size_t i = 0; i < input.num_cameras; ++i) fix_extrinsics[i] = i == config.rig.reference_camera_idx;
  }
  const auto backend = backend_options(config.solver, options ? options->max_iters : std::nullopt,
                                       options ? options->verbosity : std::nullopt);
  problems::HandEyeSolveOptions solve;
  solve.robust_loss = config.solver.robust_loss;
  solve.default_camera_fix = all_fixed();
  solve.fix_extrinsics = std::move(fix_extrinsics);
  solve.fix_handeye = false;
  // One target pose serves all views, which is why the initial parameters below carry a list with
  // a single entry.
  solve.relax_target_poses = false;
  solve.refine_robot_poses = config.handeye_ba.robot_poses.refine;
  // The sigmas are passed on even when the corrections are switched off; the flag above decides
  // whether the poses are refined.
  solve.robot_rot_sigma = config.handeye_ba.robot_poses.rot_sigma;
  solve.robot_trans_sigma = config.handeye_ba.robot_poses.trans_sigma;

  // The dataset is built for the configured mode, the same one the starting transforms were
  // computed for, so the mode must not change between the two steps.
  auto dataset = problems::HandEyeDataset::create(input.views, input.num_cameras, mode);
  if (!dataset) return std::unexpected(error::Error(std::move(dataset.error())));

  // Wrapping both solves in one call gives them a common result type, so the failure handling and
  // the checks below are written once.
  Result<RigHandeyeOutput> solved = [&]() -> Result<RigHandeyeOutput> {
    if (tilted) {
      problems::HandEyeScheimpflugSolveOptions tilted_solve;
      // The shared options are moved into the base part of the Scheimpflug options, leaving just
      // the tilt mask to set. The source is spent afterwards, which is fine because this branch
      // returns.
      static_cast<problems::HandEyeSolveOptions&>(tilted_solve) = std::move(solve);
      const bool hold = !config.handeye_ba.refine_scheimpflug;
      // The two flags cover the two tilts of a camera, so either both are held or both are free.
      tilted_solve.default_scheimpflug_fix = {hold, hold};
      problems::HandEyeScheimpflugParams initial{*state.per_cam_intrinsics, *state.per_cam_sensors,
                                                 std::move(cam_to_rig), {*state.initial_mode_target_pose},
                                                 *state.initial_handeye};
      auto e = problems::optimize_handeye_scheimpflug(std::move(*dataset), std::move(initial),
                                                      std::move(tilted_solve), backend);
      if (!e) return std::unexpected(error::Error(std::move(e.error())));
      return RigHandeyeOutput(std::move(*e));
    }
    problems::HandEyeParams initial{*state.per_cam_intrinsics, std::move(cam_to_rig), {*state.initial_mode_target_pose},
                                    *state.initial_handeye};
    auto e = problems::optimize_handeye(std::move(*dataset), std::move(initial), std::move(solve), backend);
    if (!e) return std::unexpected(error::Error(std::move(e.error())));
    return RigHandeyeOutput(std::move(*e));
  }();
  if (!solved) {
    session.log_failure("handeye_optimize", solved.error().to_string());
    return std::unexpected(std::move(solved.error()));
  }
  // Runs before anything is stored, so a rejected estimate is logged and returned as an error
  // while the session keeps its previous output and costs.
  if (auto ok = check_rig_handeye_result(input, mode, *solved, state.rig_ba_mean_reproj_error); !ok) {
    session.log_failure("handeye_optimize", ok.error().to_string());
    return std::unexpected(std::move(ok.error()));
  }

  // The cost has to be read here, because the estimate is moved into the session a few lines
  // further on.
  const double cost = std::visit([](const auto& e) { return e.report.final_cost; }, *solved);
  RigHandeyeState& out = session.state();
  out.handeye_final_cost = cost;
  out.handeye_final_cost_sqrt = std::sqrt(cost);
  session.set_output(std::move(*solved));
  session.log_success_with_notes("handeye_optimize", fmt::format("final_cost={:.2e}", Num{cost}));
  return HandeyeOptimizeResult{std::sqrt(cost), cost};
}

// Runs the steps in order and stops at the first error. Results remain in the session; the return
// value tells just success or failure.
Result<void> run_calibration(RigHandeyeSession& session, CameraJudgement judgement) {
  const auto& manual = session.config().manual_init;
  // Without manual seeds the record is empty, which leaves the bootstrap to find its own start for
  // the cameras.
  const RigIntrinsicsSeeds seeds = manual ? manual->seeds() : RigIntrinsicsSeeds{};
  const bool judge = judgement == CameraJudgement::Judge;
  if (auto r = step_intrinsics_init_all_with_seed(session, seeds); !r) return std::unexpected(std::move(r.error()));
  if (auto r = step_intrinsics_optimize_all(session); !r) return std::unexpected(std::move(r.error()));
  if (judge) {
    // Judged before the rig stages, so a camera that its own views do not determine stops the run
    // before its poses are used to build the rig.
    if (auto ok = check_percam_stage_fixed(session); !ok) return ok;
  }
  if (auto r = step_rig_init_with_seed(session, {}); !r) return std::unexpected(std::move(r.error()));
  if (auto r = step_rig_optimize(session); !r) return std::unexpected(std::move(r.error()));
  const RigHandeyeConfig& config = session.config();
  const RigHandeyeState& state = session.state();
  // A second judgement is needed only when the rig adjustment refined the intrinsics, as the
  // cameras judged earlier have then been replaced. The remaining conditions guard the
  // dereferences in the call.
  if (judge && config.rig.refine_intrinsics_in_rig_ba && state.per_cam_intrinsics && state.rig_ba_cam_se3_rig &&
      state.rig_ba_rig_se3_target) {
    // Uses the values the rig step has just written, along with its last linearisation, and so
    // belongs between that step and the hand-eye start.
    if (auto ok = check_rig_ba_cameras_fixed(without_meta(*session.input()), *state.per_cam_intrinsics,
                                             state.per_cam_sensors, *state.rig_ba_cam_se3_rig,
                                             *state.rig_ba_rig_se3_target, config.rig, config.sensor,
                                             config.solver.robust_loss, state.rig_ba_linearization);
        !ok) {
      return ok;
    }
  }
  // The empty seed asks for both starting transforms to be computed, and the omitted options leave
  // the configured motion angle in force.
  if (auto r = step_handeye_init_with_seed(session, {}); !r) return std::unexpected(std::move(r.error()));
  if (auto r = step_handeye_optimize(session); !r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace lumetra_pipeline::rig
