/*
 * Runs the calibration as steps that hand their results on through the session's state: a start
 * for the camera and the per-view poses, their planar refinement, a start for the hand-eye and
 * target transforms, and a joint refinement whose estimate becomes the session's output. The steps
 * after the first refuse to run until the fields they read are filled, so the order matters.
 * Rerunning an early step does not clear what later steps stored. Failures come back as error
 * values. A complete run ends with a test of the finished camera that the single steps do not
 * make.
 */
#include "pipeline/planar/handeye_steps.hpp"

#include <array>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/numfmt.hpp"
#include "optim/problems/planar.hpp"
#include "optim/problems/pose_noise.hpp"
#include "pipeline/camera_start.hpp"
#include "pipeline/cheirality.hpp"
#include "pipeline/false_optimum.hpp"
#include "pipeline/handeye_init.hpp"
#include "pipeline/init_source.hpp"
#include "pipeline/mirror_poses.hpp"
#include "pipeline/planar/family.hpp"
#include "pipeline/result_guard.hpp"
#include "pipeline/view_spread.hpp"

namespace lumetra_pipeline::planar {

namespace {

using lumetra_core::BrownConrady5;
using lumetra_core::FxFyCxCySkew;
using lumetra_core::Iso3;
using lumetra_core::PinholeCamera;
using lumetra_core::numfmt::Num;
using lumetra_optim::ir::HandEyeMode;
namespace problems = lumetra_optim::problems;

// Both refinements hold k3 and free everything else, whatever the closed-form
// estimate's flags said: k3 is rarely constrained by a planar target.
lumetra_core::CameraFixMask k3_only() {
  // Both refinements and the final test of the camera take their mask from here, which keeps them
  // agreed on what is unknown.
  lumetra_core::CameraFixMask mask;
  mask.distortion.k3 = true;
  return mask;
}

// The planar dataset of the input; its checks are those `validate_input` made, so a
// failure here is the core's error, returned as it is.
Result<lumetra_core::PlanarDataset> planar_dataset(const SingleCamHandeyeInput& input) {
  auto dataset = lumetra_core::PlanarDataset::create(input_to_planar_dataset(input));
  if (!dataset) return std::unexpected(error::Error(std::move(dataset.error())));
  return std::move(*dataset);
}

// Per view, how well the calibrated camera and the view's own pixels fix its pose.
std::vector<lumetra_linear::handeye::StationNoise> station_noises(const SingleCamHandeyeInput& input,
                                                                  const PinholeCamera& camera,
                                                                  std::span<const Iso3> camera_se3_target) {
  // The noise is worked out at the given camera and poses, so the two must belong together: poses
  // fitted with another camera would give misleading weights.
  return station_noise(problems::planar_pose_noise(camera, input.views, camera_se3_target));
}

// The divergence guard on the hand-eye result: the views seen along the refined chain
// (`camera_se3_target`, robot poses corrected where they were) name the one that
// carries the error, and a camera that fitted its own views (`own_error`, the
// intrinsics stage's) points at the robot poses.
Result<void> guard_handeye_result(const SingleCamHandeyeInput& input, const problems::HandEyeEstimate& estimate,
                                  std::span<const Iso3> camera_se3_target, std::optional<double> own_error) {
  ResultCheck check;
  check.stage = "hand-eye refinement";
  check.errors = estimate.per_cam_reproj_errors;
  check.view_advice = kStationAdvice;
  for (const PinholeCamera& camera : estimate.params.cameras) check.cameras.push_back(camera.k);
  // Handed over as a function, so the per-view errors are computed only if the guard asks for
  // them. It captures by reference, which holds because `guard_result` is called before this scope
  // ends.
  check.view_errors = [&]() -> std::vector<ViewPixelErrors> {
    // Without a camera there is nothing to project with; an empty list avoids calling `front()` on
    // an empty vector.
    if (estimate.params.cameras.empty()) return {};
    return planar_view_errors(input.views, estimate.params.cameras.front(), camera_se3_target);
  };
  // Set only when the intrinsics stage left an error to compare with; otherwise the guard gets no
  // cause. The value is copied into the function.
  if (own_error) check.cause = [e = *own_error] { return robot_pose_cause(e); };
  return guard_result(check);
}

// The hand-eye problem's dataset: one camera, which is the rig.
Result<problems::HandEyeDataset> handeye_dataset(const SingleCamHandeyeInput& input, HandEyeMode mode) {
  std::vector<lumetra_core::RigView<problems::RobotPoseMeta>> views;
  views.reserve(input.views.size());
  for (const auto& view : input.views) {
    lumetra_core::RigView<problems::RobotPoseMeta> rig_view;
    // Each rig view gets exactly one camera entry, matching the camera count of 1 passed to
    // `create` below.
    rig_view.obs.cameras.emplace_back(view.obs);
    rig_view.meta.base_se3_gripper = view.meta.base_se3_gripper;
    views.push_back(std::move(rig_view));
  }
  auto dataset = problems::HandEyeDataset::create(std::move(views), 1, mode);
  if (!dataset) return std::unexpected(error::Error(std::move(dataset.error())));
  return std::move(*dataset);
}

// The hand-eye refinement's options: the camera's rig pose (the identity) held, k3 held,
// the robot poses refined as configured.
problems::HandEyeSolveOptions handeye_solve_options(const SingleCamHandeyeConfig& config) {
  problems::HandEyeSolveOptions options;
  options.robust_loss = config.solver.robust_loss;
  options.default_camera_fix = k3_only();
  // One entry for the one camera. If its rig pose were free, it could trade against the hand-eye
  // transform without moving a single projected point, and the two could not be told apart.
  options.fix_extrinsics = {true};
  options.refine_robot_poses = config.robot_poses.refine;
  options.robot_rot_sigma = config.robot_poses.rot_sigma;
  options.robot_trans_sigma = config.robot_poses.trans_sigma;
  return options;
}

// The whole call must fix the camera it returns (view_spread.hpp): the views together
// with the robot stations, whose translations can fix what nearly facing views leave
// free.
Result<void> check_camera_fixed(HandeyeSession& session) {
  // Input and output are dereferenced without a test, so this may run only after
  // `step_handeye_optimize` has succeeded.
  const SingleCamHandeyeInput& input = *session.input();
  const HandEyeMode mode = session.config().handeye_init.handeye_mode;
  const problems::HandEyeEstimate& estimate = *session.output();
  // Built again because the refinement consumed its own dataset. Mode and options must be those of
  // the refinement, or the test would judge a different problem from the one solved.
  auto dataset = handeye_dataset(input, mode);
  if (!dataset) return std::unexpected(std::move(dataset.error()));
  auto solved = problems::handeye_solved(*dataset, estimate, handeye_solve_options(session.config()));
  if (!solved) return std::unexpected(error::Error(std::move(solved.error())));
  // The linearization is the one recorded in the refinement's report, not a new one made here.
  solved->linearization = estimate.report.linearization.record;
  const std::vector<Iso3> camera_se3_target = station_camera_se3_target(input, estimate, mode);
  auto ok = check_focal_lengths_fixed(
      *solved, [&] { return std::vector<ViewsSeen>{views_seen(observations_of(input.views), camera_se3_target)}; });
  // By now the output is already stored and nothing here takes it back, so a caller must go by the
  // returned error and not by the presence of an output.
  if (!ok) session.log_failure("handeye_optimize", ok.error().to_string());
  return ok;
}

}  // namespace

std::vector<lumetra_core::View<lumetra_core::NoMeta>> input_to_planar_dataset(const SingleCamHandeyeInput& input) {
  std::vector<lumetra_core::View<lumetra_core::NoMeta>> views;
  views.reserve(input.views.size());
  // The order is kept, so index v means the same view here and in the input.
  for (const auto& view : input.views) views.push_back({view.obs, {}});
  return views;
}

// Each part is either taken from the seed or estimated, and the two name lists record which for
// the log. Intrinsics are settled first, then distortion, then poses, because the later parts
// depend on the earlier ones. For example, a seed with intrinsics alone gives zero distortion and
// one pose per view estimated from those intrinsics.
Result<IntrinsicsInitResult> step_intrinsics_init_with_seed(HandeyeSession& session,
                                                            SingleCamIntrinsicsManualInit seed,
                                                            std::optional<std::uint64_t> init_iterations) {
  if (auto ok = session.validate(); !ok) return std::unexpected(std::move(ok.error()));
  const SingleCamHandeyeInput& input = *session.input();
  const SingleCamHandeyeConfig& config = session.config();
  const std::size_t num_views = input.views.size();

  std::vector<std::string> manual;
  std::vector<std::string> automatic;
  FxFyCxCySkew intrinsics;
  BrownConrady5 distortion;
  // The poses of a refined start, which belong to its own distortion.
  std::vector<Iso3> refined_poses;

  // 0. The views must fix the camera: its refinement frees the intrinsics, given or not.
  auto dataset = planar_dataset(input);
  if (!dataset) return std::unexpected(std::move(dataset.error()));
  if (auto ok = check_views_fix_camera(*dataset); !ok) {
    session.log_failure("intrinsics_init", ok.error().to_string());
    return std::unexpected(std::move(ok.error()));
  }

  // 1. Intrinsics and distortion.
  if (seed.intrinsics) {
    manual.emplace_back("intrinsics");
    intrinsics = *seed.intrinsics;
  } else {
    automatic.emplace_back("intrinsics");
    auto estimate = planar_camera_start(*dataset, iterative_intrinsics_options(config.intrinsics, init_iterations));
    if (!estimate) {
      session.log_failure("intrinsics_init", estimate.error().to_string());
      return std::unexpected(error::Error(std::move(estimate.error())));
    }
    intrinsics = estimate->intrinsics;
    // Provisional: a distortion given by hand replaces it just below.
    distortion = estimate->distortion;
    // Kept only together with the distortion they were fitted with. When the distortion is given
    // by hand they are dropped, and the poses are estimated view by view instead.
    if (estimate->refined && !seed.distortion) refined_poses = std::move(estimate->refined->camera_se3_target);
  }
  if (seed.distortion) {
    manual.emplace_back("distortion");
    distortion = *seed.distortion;
  } else {
    automatic.emplace_back("distortion");
    // With manual intrinsics nothing was estimated: no distortion at all.
    if (seed.intrinsics) distortion = BrownConrady5{};
  }

  // 2. One camera_se3_target per view, from the intrinsics alone.
  std::vector<Iso3> poses;
  // Poses given by hand win even over those of a refined start; the per-view estimate is the last
  // resort.
  if (seed.target_poses) {
    auto given = take_manual_list(session, "intrinsics_init", "target_poses",
                                  std::move(*seed.target_poses), num_views, manual);
    if (!given) return std::unexpected(std::move(given.error()));
    poses = std::move(*given);
  } else if (!refined_poses.empty()) {
    automatic.emplace_back("target_poses");
    poses = std::move(refined_poses);
  } else {
    automatic.emplace_back("target_poses");
    poses.reserve(num_views);
    for (std::size_t v = 0; v < num_views; ++v) {
      // A single view without a pose ends the step, because later steps need one pose for every
      // view. The message counts from zero: a failure in the third view reads "view 2".
      auto pose = estimate_target_pose(intrinsics, input.views[v].obs);
      if (!pose) {
        return std::unexpected(error::Error::numerical(
            fmt::format("failed to estimate pose for view {}: {}", v, pose.error().to_string())));
      }
      poses.push_back(*pose);
    }
  }

  // 3. Store; later fields stay as they are.
  PinholeCamera camera;
  camera.k = intrinsics;
  camera.dist = distortion;
  SingleCamHandeyeState& state = session.state();
  state.initial_camera = camera;
  // The state gets a copy, since the vector itself is moved into the return value at the end.
  state.initial_target_poses = poses;

  session.log_success_with_notes(
      "intrinsics_init",
      fmt::format("fx={:.1}, fy={:.1}, cx={:.1}, cy={:.1} {}", Num{intrinsics.fx}, Num{intrinsics.fy},
                  Num{intrinsics.cx}, Num{intrinsics.cy}, format_init_source(manual, automatic)));
  return IntrinsicsInitResult{camera, std::move(poses)};
}

// Refines the camera and the per-view poses together, starting from the stored initial values. The
// robot poses play no part yet, so the error found here shows how well the camera explains its own
// views.
Result<IntrinsicsOptimizeResult> step_intrinsics_optimize(HandeyeSession& session,
                                                          std::optional<std::uint64_t> max_iters,
                                                          std::optional<std::uint64_t> verbosity) {
  if (auto ok = session.validate(); !ok) return std::unexpected(std::move(ok.error()));
  const SingleCamHandeyeState& state = session.state();
  if (!state.initial_camera || !state.initial_target_poses) {
    return std::unexpected(error::Error::not_available("intrinsics init (call step_intrinsics_init first)"));
  }
  const SingleCamHandeyeConfig& config = session.config();

  auto initial = problems::PlanarIntrinsicsParams::from_pinhole(*state.initial_camera,
                                                                *state.initial_target_poses);
  if (!initial) {
    return std::unexpected(error::Error::numerical(fmt::format("failed to build params: {}", initial.error().to_string())));
  }
  auto dataset = planar_dataset(*session.input());
  if (!dataset) return std::unexpected(std::move(dataset.error()));

  problems::PlanarIntrinsicsSolveOptions solve_options;
  solve_options.robust_loss = config.solver.robust_loss;
  // One mask is split into its two halves, because the planar problem takes intrinsics and
  // distortion flags separately.
  const lumetra_core::CameraFixMask fixed = k3_only();
  solve_options.fix_intrinsics = fixed.intrinsics;
  solve_options.fix_distortion = fixed.distortion;

  const lumetra_optim::solver::BackendSolveOptions backend = backend_options(config.solver, max_iters, verbosity);
  auto estimate = problems::optimize_planar_intrinsics(*dataset, *initial, solve_options, backend);
  if (!estimate) {
    session.log_failure("intrinsics_optimize", estimate.error().to_string());
    return std::unexpected(error::Error(std::move(estimate.error())));
  }
  // This pass and the next work on the estimate in place, so both must run before the camera, the
  // poses and the error are read from it.
  refine_past_false_optimum(*dataset, *estimate, lumetra_optim::ir::DistortionKind::BrownConrady5, solve_options);
  // The hand-eye start reads every view's pose: each at the better of its planar poses.
  refine_past_mirror_poses(*dataset, *estimate, solve_options, silent(backend));
  auto camera = estimate->params.pinhole_camera();
  if (!camera) {
    return std::unexpected(error::Error::numerical(
        fmt::format("intrinsics result not pinhole-compatible: {}", camera.error().to_string())));
  }

  // Written only after the last point of failure, so a failed rerun keeps this step's previous
  // results.
  SingleCamHandeyeState& out = session.state();
  out.optimized_camera = *camera;
  out.optimized_target_poses = estimate->params.camera_se3_target;
  // `step_handeye_optimize` reads this again: its guard compares the hand-eye result with it to
  // tell whether the robot poses may be the cause of an error.
  out.intrinsics_reproj_error = estimate->mean_reproj_error;
  session.log_success_with_notes("intrinsics_optimize",
                                 fmt::format("reproj_err={:.3}px, cost={:.2e}", Num{estimate->mean_reproj_error},
                                             Num{estimate->report.final_cost}));
  return IntrinsicsOptimizeResult{*camera, std::move(estimate->params.camera_se3_target), estimate->mean_reproj_error};
}

// In each mode one transform comes from the linear estimate or the seed, and the other closes the
// loop through the first view unless it is given. EyeInHand solves for the hand-eye transform and
// derives the target pose; EyeToHand solves for the target pose and derives the hand-eye
// transform. Supplying only the derived one therefore does not spare the linear estimate.
Result<HandeyeInitResult> step_handeye_init_with_seed(HandeyeSession& session, SingleCamHandeyeManualInit seed,
                                                      std::optional<double> min_motion_angle_deg) {
  if (auto ok = session.validate(); !ok) return std::unexpected(std::move(ok.error()));
  SingleCamHandeyeState& state = session.state();
  if (!state.optimized_camera || !state.optimized_target_poses) {
    return std::unexpected(
        error::Error::not_available("intrinsics optimization (call step_intrinsics_optimize first)"));
  }
  const SingleCamHandeyeConfig& config = session.config();
  const double angle = min_motion_angle_deg.value_or(config.handeye_init.min_motion_angle_deg);
  const HandEyeMode mode = config.handeye_init.handeye_mode;

  std::vector<Iso3> robot;  // base_se3_gripper per view
  robot.reserve(session.input()->views.size());
  for (const auto& view : session.input()->views) robot.push_back(view.meta.base_se3_gripper);
  // A reference into the state; it stays valid because the resets below touch only the four
  // hand-eye fields.
  const std::vector<Iso3>& camera_se3_target = *state.optimized_target_poses;
  // A function, so that the noise is computed only where the linear estimate runs and not when a
  // seed replaces it.
  const auto noise = [&] { return station_noises(*session.input(), *state.optimized_camera, camera_se3_target); };

  // Cleared first: a failed initialisation leaves none of them behind.
  state.initial_gripper_se3_camera.reset();
  // All four are cleared, not only the pair of the current mode, so at most one pair is present
  // afterwards.
  state.initial_camera_se3_base.reset();
  state.initial_base_se3_target.reset();
  state.initial_gripper_se3_target.reset();

  std::vector<std::string> manual;
  std::vector<std::string> automatic;
  const auto settle = [&](const char* name, bool given) { (given ? manual : automatic).emplace_back(name); };
  Iso3 handeye;
  Iso3 target;
  const char* handeye_name = nullptr;
  // The first view's pose, as the linear start took it where it ran.
  Iso3 first = camera_se3_target.front();

  if (mode == HandEyeMode::EyeInHand) {
    // A_ij = B_i⁻¹·B_j and B_ij of the inverted camera poses satisfy A·X = X·B with
    // X = gripper_se3_camera.
    handeye_name = "gripper_se3_camera";
    settle(handeye_name, seed.gripper_se3_camera.has_value());
    if (seed.gripper_se3_camera) {
      handeye = *seed.gripper_se3_camera;
    } else {
      auto x = estimate_linear_handeye(session, mode, robot, camera_se3_target, angle, noise());
      if (!x) return std::unexpected(std::move(x.error()));
      handeye = x->estimate;
      // The linear estimate reports the view poses it worked with. Using its first one keeps the
      // derived target pose consistent with the transform found from them.
      first = x->observer_se3_target.front();
    }
    settle("base_se3_target", seed.base_se3_target.has_value());
    // Read right to left: target to camera, to gripper, to base. With no rotations, a gripper at
    // (0, 0, 1), a camera offset of (0.1, 0, 0) and a target seen at (0, 0, 0.5) put the target at
    // (0.1, 0, 1.5) in the base frame.
    target = seed.base_se3_target ? *seed.base_se3_target : robot.front() * handeye * first;
    state.initial_gripper_se3_camera = handeye;
    state.initial_base_se3_target = target;
  } else {
    // With the camera standing still, B_i⁻¹·B_j·T = T·C_i⁻¹·C_j for T =
    // gripper_se3_target; the hand-eye transform then follows from the first view.
    handeye_name = "camera_se3_base";
    settle("gripper_se3_target", seed.gripper_se3_target.has_value());
    if (seed.gripper_se3_target) {
      target = *seed.gripper_se3_target;
    } else {
      auto t = estimate_linear_handeye(session, mode, robot, camera_se3_target, angle, noise());
      if (!t) return std::unexpected(std::move(t.error()));
      target = t->estimate;
      first = t->observer_se3_target.front();
    }
    settle(handeye_name, seed.camera_se3_base.has_value());
    // `robot.front() * target` is the target in the base frame; its inverse leads from base to
    // target, and `first` from there to the camera. With no rotations, a gripper at height 1 and a
    // target 0.2 above it give 1.2; seen at depth 2, the base lies at 2 - 1.2 = 0.8 along the
    // camera's z axis.
    handeye = seed.camera_se3_base ? *seed.camera_se3_base : first * (robot.front() * target).inverse();
    state.initial_camera_se3_base = handeye;
    state.initial_gripper_se3_target = target;
  }

  session.log_success_with_notes("handeye_init",
                                 fmt::format("{} |t|={:.4}m {}", handeye_name, Num{handeye.translation.norm()},
                                             format_init_source(manual, automatic)));
  return HandeyeInitResult{handeye, target};
}

// Refines the camera, the hand-eye transform and the target pose together, with the robot poses if
// configured. The result must pass two checks along the refined chain before anything is stored,
// so a refused estimate leaves the earlier results and output of this step as they were.
Result<HandeyeOptimizeResult> step_handeye_optimize(HandeyeSession& session, std::optional<std::uint64_t> max_iters,
                                                    std::optional<std::uint64_t> verbosity) {
  if (auto ok = session.validate(); !ok) return std::unexpected(std::move(ok.error()));
  const SingleCamHandeyeState& state = session.state();
  const SingleCamHandeyeConfig& config = session.config();
  const HandEyeMode mode = config.handeye_init.handeye_mode;
  const auto missing = [](const char* what) { return std::unexpected(error::Error::not_available(what)); };
  // Catches the case where no start is present in either mode. The tests below then ask for the
  // pair of the configured mode, so a start made for the other mode is refused by the name of the
  // missing transform.
  if (!state.initial_gripper_se3_camera && !state.initial_camera_se3_base) {
    return missing("handeye init (call step_handeye_init first)");
  }
  if (!state.optimized_camera) return missing("optimized camera");
  std::optional<Iso3> handeye;
  std::optional<Iso3> target;
  if (mode == HandEyeMode::EyeToHand) {
    if (!state.initial_camera_se3_base) return missing("initial camera_se3_base");
    if (!state.initial_gripper_se3_target) return missing("initial gripper_se3_target");
    handeye = state.initial_camera_se3_base;
    target = state.initial_gripper_se3_target;
  } else {
    if (!state.initial_gripper_se3_camera) return missing("initial gripper_se3_camera");
    if (!state.initial_base_se3_target) return missing("initial base_se3_target");
    handeye = state.initial_gripper_se3_camera;
    target = state.initial_base_se3_target;
  }

  auto dataset = handeye_dataset(*session.input(), mode);
  if (!dataset) return std::unexpected(std::move(dataset.error()));

  problems::HandEyeParams initial;
  // The camera starts from the intrinsics refinement and is freed again here apart from k3, so the
  // final camera may differ from `optimized_camera`.
  initial.cameras = {*state.optimized_camera};
  initial.cam_to_rig = {Iso3::identity()};
  initial.handeye = *handeye;
  // A single target pose serves all views: the target is fixed to the base in EyeInHand and to the
  // gripper in EyeToHand.
  initial.target_poses = {*target};

  auto estimate =
      problems::optimize_handeye(std::move(*dataset), std::move(initial), handeye_solve_options(config),
                                 kept_for_judgement(backend_options(config.solver, max_iters, verbosity)));
  if (!estimate) {
    session.log_failure("handeye_optimize", estimate.error().to_string());
    return std::unexpected(error::Error(std::move(estimate.error())));
  }
  // Both checks look at the views along the refined chain and not at the per-view poses of the
  // intrinsics stage, because a camera can fit each view separately while the chain through the
  // robot poses does not.
  const std::vector<Iso3> camera_se3_target = station_camera_se3_target(*session.input(), *estimate, mode);
  if (auto in_front = check_views_in_front<HandeyeMeta>(session.input()->views, camera_se3_target); !in_front) {
    session.log_failure("handeye_optimize", in_front.error().to_string());
    return std::unexpected(std::move(in_front.error()));
  }
  if (auto ok = guard_handeye_result(*session.input(), *estimate, camera_se3_target, state.intrinsics_reproj_error);
      !ok) {
    session.log_failure("handeye_optimize", ok.error().to_string());
    return std::unexpected(std::move(ok.error()));
  }

  // The two numbers are copied out before the estimate is moved into the session; the state, the
  // log and the return value use these copies.
  const HandeyeOptimizeResult result{estimate->report.final_cost, estimate->mean_reproj_error};
  SingleCamHandeyeState& out = session.state();
  out.handeye_final_cost = result.final_cost;
  out.handeye_reproj_error = result.reproj_error;
  session.set_output(std::move(*estimate));
  session.log_success_with_notes("handeye_optimize", fmt::format("final_cost={:.2e}", Num{result.final_cost}));
  return result;
}

Result<void> run_calibration(HandeyeSession& session) {
  // An empty seed means that nothing is given by hand, so every part is estimated.
  if (auto r = step_intrinsics_init_with_seed(session, {}); !r) return std::unexpected(std::move(r.error()));
  if (auto r = step_intrinsics_optimize(session); !r) return std::unexpected(std::move(r.error()));
  if (auto r = step_handeye_init_with_seed(session, {}); !r) return std::unexpected(std::move(r.error()));
  if (auto r = step_handeye_optimize(session); !r) return std::unexpected(std::move(r.error()));
  // Comes last because it reads the output stored by the fourth step.
  return check_camera_fixed(session);
}

}  // namespace lumetra_pipeline::planar
