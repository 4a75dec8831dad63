/*
 * Runs the joint calibration in three stages: a nested rig hand-eye calibration, a nested laser
 * calibration that takes the first one's cameras and poses as its upstream, and one bundle
 * adjustment started from both. `HandeyeWarmStart` carries the first stage's result to the other
 * two, and the fitted planes complete the starting point of the last. The stages have to agree on
 * the hand-eye mode and reference camera, so both are read from the hand-eye configuration
 * throughout. `run_calibration` fixes the order and stores the estimate only after its guards have
 * passed.
 */
#include "pipeline/laser/joint_steps.hpp"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/interrupt.hpp"
#include "core/numfmt.hpp"
#include "pipeline/cheirality.hpp"
#include "pipeline/config.hpp"
#include "pipeline/laser/laser_guard.hpp"
#include "pipeline/laser/rig_steps.hpp"
#include "pipeline/result_guard.hpp"
#include "pipeline/rig/handeye_steps.hpp"
#include "pipeline/view_spread.hpp"

namespace lumetra_pipeline::laser {

namespace {

namespace core = lumetra_core;
namespace problems = lumetra_optim::problems;
using core::numfmt::Num;
using Error = error::Error;

// Called for the solve and again by `check_cameras_fixed`, so that the judgement sees the same
// free and held parameters as the solve. A setting added to one use alone would make the two
// disagree.
problems::RigHandeyeLaserlineSolveOptions joint_solve_options(const RigHandeyeLaserlineBaConfig& ba, std::size_t n,
                                                              std::size_t reference) {
  problems::RigHandeyeLaserlineSolveOptions o;
  o.calib_loss = ba.calib_loss;
  o.laser_loss = ba.laser_loss;
  o.calib_weight = ba.calib_weight;
  o.laser_weight = ba.laser_weight;
  o.laser_residual_type = ba.laser_residual_type;
  o.fix_intrinsics.assign(n, ba.default_camera_fix);
  o.fix_scheimpflug.assign(n, ba.fix_scheimpflug);
  // The reference camera's frame is the rig frame.
  o.fix_extrinsics.assign(n, false);
  // Holding one camera's extrinsics removes the freedom to move the whole rig frame. For n = 3 and
  // reference 1 the list becomes {false, true, false}; the bound keeps an index past the end from
  // writing outside it.
  if (reference < n) o.fix_extrinsics[reference] = true;
  o.fix_planes.assign(n, false);
  o.fix_handeye = ba.fix_handeye;
  o.fix_target_ref = ba.fix_target_ref;
  o.refine_robot_poses = ba.robot_poses.refine;
  o.robot_rot_sigma = ba.robot_poses.rot_sigma;
  o.robot_trans_sigma = ba.robot_poses.trans_sigma;
  return o;
}

// The laser guard over every camera's laser pixels at every station, at the poses the
// refined chain gives them.
std::optional<Error> check_joint_laser_fit(const RigHandeyeLaserlineInput& input, HandEyeMode mode,
                                           const RigHandeyeLaserlineEstimate& estimate) {
  const RigHandeyeLaserlineParams& p = estimate.params;
  // The same chain as in the export, robot corrections included; without them the laser lines
  // would be compared at station poses the solve did not end with.
  const problems::CalibratedRig rig =
      problems::calibrated_rig(input.views, mode, p, problems::corrections_of(estimate.robot_deltas));
  for (std::size_t c = 0; c < p.cameras.size(); ++c) {
    // One list per camera, pooled over the stations, so the guard judges a camera's plane on all
    // its pixels and not station by station.
    std::vector<double> errors;
    for (std::size_t v = 0; v < input.views.size(); ++v) {
      const auto& slots = input.views[v].obs.laser_pixels;
      // A camera may have no laser pixels at a station; that station then adds nothing to its
      // list.
      if (c >= slots.size() || !slots[c]) continue;
      // cam_se3_rig times rig_se3_target gives the target's pose in this camera, the same frame in
      // which planes_cam is expressed.
      problems::append_laser_line_errors_px(p.cameras[c].k, p.cameras[c].dist, p.sensors[c],
                                            rig.cam_se3_rig[c] * rig.rig_se3_target[v], p.planes_cam[c], *slots[c],
                                            errors);
    }
    if (auto e = check_laser_fit(c, std::move(errors))) return e;
  }
  return std::nullopt;
}

// The whole joint refinement must fix each camera it returns (view_spread.hpp): the
// stations' target views together with the robot poses.
Result<void> check_cameras_fixed(const RigHandeyeLaserlineInput& input, const RigHandeyeLaserlineConfig& config,
                                 const RigHandeyeLaserlineEstimate& estimate) {
  // With fx and fy both held there is no refined focal length to judge here. If either one is
  // free, the check goes on.
  const core::IntrinsicsFixMask& held = config.joint_ba.default_camera_fix.intrinsics;
  if (held.fx && held.fy) return {};
  const HandEyeMode mode = config.handeye.handeye_init.handeye_mode;
  Result<RigHandeyeLaserlineDataset> dataset = input.joint_dataset(mode);
  if (!dataset) return std::unexpected(std::move(dataset.error()));
  // Rebuilds the problem at the estimate from the same dataset mode and options, as `joint_solve`
  // hands back the estimate alone.
  auto solved = problems::rig_handeye_laserline_solved(
      *dataset, estimate,
      joint_solve_options(config.joint_ba, input.num_cameras, config.handeye.rig.reference_camera_idx));
  if (!solved) return std::unexpected(Error(std::move(solved.error())));
  // The linearization is taken over from the solve's own report, so the judgement rests on what
  // the solve recorded.
  solved->linearization = estimate.report.linearization.record;
  const problems::CalibratedRig rig =
      problems::calibrated_rig(input.views, mode, estimate.params, problems::corrections_of(estimate.robot_deltas));
  return check_rig_focal_lengths_fixed(*solved, input.views, rig.cam_se3_rig, rig.rig_se3_target);
}

}  // namespace

Result<HandeyeWarmStart> handeye_warm_start_of(const rig::RigHandeyeOutput& output) {
  // The output is a variant of estimates with and without sensor tilts. One generic lambda serves
  // both, and its result always has one tilt per camera, so later stages need not ask which kind
  // ran.
  return std::visit(
      [](const auto& estimate) -> Result<HandeyeWarmStart> {
        const auto& params = estimate.params;
        // The solve has a single target pose; the solution repeats it once per view.
        if (params.target_poses.empty()) return std::unexpected(Error::invalid_input("no target pose in output"));
        HandeyeWarmStart out;
        out.rig.cameras = params.cameras;
        // Decided at compile time, so an estimate type without a `sensors` field still compiles;
        // its cameras get default, untilted parameters.
        if constexpr (std::is_same_v<std::decay_t<decltype(estimate)>, problems::HandEyeScheimpflugEstimate>) {
          out.rig.sensors = params.sensors;
        } else {
          out.rig.sensors.assign(params.cameras.size(), core::ScheimpflugParams{});
        }
        out.rig.cam_to_rig = params.cam_to_rig;
        out.rig.handeye = params.handeye;
        // Any entry would do, since the solution repeats one pose; the emptiness test above makes
        // front() valid.
        out.rig.target_ref = params.target_poses.front();
        out.robot_deltas = estimate.robot_deltas;
        return out;
      },
      output);
}

Result<HandeyeWarmStart> handeye_warm_start(const RigHandeyeLaserlineInput& input,
                                            const RigHandeyeLaserlineConfig& config) {
  // A session local to this call: its log and intermediate state end with it, and only the
  // converted output is passed on.
  auto nested = rig::RigHandeyeSession::with_description("joint_warmstart_handeye");
  if (auto ok = nested.set_input(input.handeye_dataset()); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = nested.set_config(config.handeye); !ok) return std::unexpected(std::move(ok.error()));
  // Cameras that the joint refinement refines again are judged after it, with the
  // stations: the warm start only starts them.
  const core::IntrinsicsFixMask& held = config.joint_ba.default_camera_fix.intrinsics;
  // The focal lengths are judged in one place: here when the joint solve holds both, since they
  // are then final, and otherwise in `check_cameras_fixed`, which returns early in exactly the
  // case judged here.
  const auto judgement = held.fx && held.fy ? rig::CameraJudgement::Judge : rig::CameraJudgement::Defer;
  if (auto ok = rig::run_calibration(nested, judgement); !ok) return std::unexpected(std::move(ok.error()));
  if (!nested.output()) return std::unexpected(Error::not_available("output"));
  return handeye_warm_start_of(*nested.output());
}

Result<std::vector<LaserPlane>> laser_warm_start(const RigHandeyeLaserlineInput& input,
                                                 const HandeyeWarmStart& handeye,
                                                 const RigHandeyeLaserlineConfig& config) {
  Result<RigLaserlineDataset> dataset = input.laserline_dataset();
  if (!dataset) return std::unexpected(std::move(dataset.error()));
  const RigHandeyeLaserlineParams& rig = handeye.rig;
  const HandEyeMode mode = config.handeye.handeye_init.handeye_mode;
  // The camera poses are inverted into cam_se3_rig, and each station's target pose is composed
  // from hand-eye, target and robot pose with the warm start's corrections. Leaving those out
  // would fit the planes to poses the hand-eye solve had already moved away from.
  RigUpstreamCalibration upstream = rig_upstream_calibration(
      rig.cameras, rig.sensors, problems::inverse_poses(rig.cam_to_rig),
      rig::station_rig_se3_target(mode, rig.handeye, rig.target_ref, input.views, handeye.robot_deltas));
  auto nested = RigLaserlineDeviceSession::with_description("joint_warmstart_laser");
  // No starting planes: the nested initialisation fits them itself.
  RigLaserlineDeviceInput laser_input{std::move(*dataset), std::move(upstream), std::nullopt};
  if (auto ok = nested.set_input(std::move(laser_input)); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = nested.set_config(config.laserline_init); !ok) return std::unexpected(std::move(ok.error()));
  // The steps of its run, without the laser guard: these planes only start the joint
  // refinement, whose result is guarded.
  if (auto ok = step_init_with_seed(nested, RigLaserlineDeviceManualInit{}); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Between the plane fit and its refinement, a pending interrupt can take effect without waiting
  // for the second solve.
  core::check_interrupt();
  RigLaserlineDeviceOptimizeOptions options;
  options.check_laser_fit = false;
  if (auto ok = step_optimize(nested, options); !ok) return std::unexpected(std::move(ok.error()));
  if (!nested.output()) return std::unexpected(Error::not_available("output"));
  // Only the planes are carried on, in camera frames as the joint parameters hold them; cameras
  // and poses come from the hand-eye start.
  return nested.output()->laser_planes_cam;
}

Result<RigHandeyeLaserlineEstimate> joint_solve(const RigHandeyeLaserlineInput& input,
                                                const RigHandeyeLaserlineConfig& config, HandeyeWarmStart handeye,
                                                std::vector<LaserPlane> planes) {
  const HandEyeMode mode = config.handeye.handeye_init.handeye_mode;
  Result<RigHandeyeLaserlineDataset> dataset = input.joint_dataset(mode);
  if (!dataset) return std::unexpected(std::move(dataset.error()));
  // Moves out the rig part only. `handeye.robot_deltas` is a separate member and is still read
  // below.
  RigHandeyeLaserlineParams initial = std::move(handeye.rig);
  initial.planes_cam = std::move(planes);
  problems::RigHandeyeLaserlineSolveOptions options =
      joint_solve_options(config.joint_ba, input.num_cameras, config.handeye.rig.reference_camera_idx);
  // The warm start's corrections, when it has one per station; otherwise from zero.
  if (handeye.robot_deltas && handeye.robot_deltas->size() == input.views.size()) {
    options.initial_robot_deltas = std::move(*handeye.robot_deltas);
  }
  // The dataset is built in the same mode that the starting transforms were solved in, and the
  // calibration and laser losses come through `options`, not through the backend's solver
  // settings.
  auto estimate = problems::optimize_rig_handeye_laserline(*dataset, initial, options,
                                                           kept_for_judgement(backend_options(config.joint_ba.solver)));
  if (!estimate) return std::unexpected(Error(std::move(estimate.error())));
  const RigHandeyeLaserlineParams& solved = estimate->params;
  // A low reprojection error cannot rule out a target behind a camera: (0.1, 0, 1) and (-0.1, 0,
  // -1) both divide to (0.1, 0). The depths are therefore checked at the solved poses, with the
  // refined corrections and not the starting ones.
  auto in_front = check_rig_views_in_front<RigHandeyeLaserlineView>(
      input.views, [](const RigHandeyeLaserlineView& view) -> const auto& { return view.obs.cameras; },
      solved.cam_to_rig,
      rig::station_rig_se3_target(mode, solved.handeye, solved.target_ref, input.views, estimate->robot_deltas));
  if (!in_front) return std::unexpected(std::move(in_front.error()));
  return std::move(*estimate);
}

Result<void> run_calibration(RigHandeyeLaserlineSession& session) {
  // Has to come first: the next line dereferences the session's input.
  if (auto ok = session.validate(); !ok) return ok;
  const RigHandeyeLaserlineInput& input = *session.input();
  const RigHandeyeLaserlineConfig& config = session.config();

  Result<HandeyeWarmStart> handeye = handeye_warm_start(input, config);
  if (!handeye) return std::unexpected(std::move(handeye.error()));
  core::check_interrupt();
  Result<std::vector<LaserPlane>> planes = laser_warm_start(input, *handeye, config);
  if (!planes) return std::unexpected(std::move(planes.error()));
  core::check_interrupt();
  // Both warm starts are moved into the solve and must not be read afterwards.
  Result<RigHandeyeLaserlineEstimate> estimate = joint_solve(input, config, std::move(*handeye), std::move(*planes));
  if (!estimate) return std::unexpected(std::move(estimate.error()));
  // The divergence guard on the cameras' target errors (their statistics keep no view).
  ResultCheck check;
  check.stage = "joint rig hand-eye laser-line refinement";
  // The two lists run in camera order, so entry c of the errors belongs to entry c of the cameras.
  for (const core::PinholeCamera& camera : estimate->params.cameras) check.cameras.push_back(camera.k);
  for (const auto& stats : estimate->per_cam_stats) check.errors.push_back(stats.mean_reproj_error_px);
  // The divergence guard precedes the two finer checks, so that a solve that ran away is reported
  // as such and not as a loose focal length or a badly fitting plane.
  if (auto ok = guard_result(check); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_cameras_fixed(input, config, *estimate); !ok) return ok;
  if (auto e = check_joint_laser_fit(input, config.handeye.handeye_init.handeye_mode, *estimate)) {
    return std::unexpected(std::move(*e));
  }

  // The text is made before the estimate is moved into the session; afterwards its numbers could
  // no longer be relied on.
  const std::string notes = fmt::format("mean_reproj={:.3}px, final_cost={:.3e}", Num{estimate->mean_reproj_error},
                                        Num{estimate->report.final_cost});
  // The mode is stored beside the estimate because the export needs it to rebuild the chain. The
  // success is logged after the output is in place, and the failures above return without a log
  // entry in this session.
  session.set_output(RigHandeyeLaserlineOutput{std::move(*estimate), config.handeye.handeye_init.handeye_mode});
  session.log_success_with_notes("joint_optimize", notes);
  return {};
}

}  // namespace lumetra_pipeline::laser
