#include "pipeline/laser/joint_steps.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/interrupt.hpp"
#include "core/numfmt.hpp"
#include "pipeline/config.hpp"
#include "pipeline/laser/rig_steps.hpp"
#include "pipeline/rig/handeye_steps.hpp"

namespace lumetra_pipeline::laser {

namespace {

namespace core = lumetra_core;
namespace problems = lumetra_optim::problems;
using core::numfmt::Num;
using Error = error::Error;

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
  if (reference < n) o.fix_extrinsics[reference] = true;
  o.fix_planes.assign(n, false);
  o.fix_handeye = ba.fix_handeye;
  o.fix_target_ref = ba.fix_target_ref;
  o.refine_robot_poses = ba.robot_poses.refine;
  o.robot_rot_sigma = ba.robot_poses.rot_sigma;
  o.robot_trans_sigma = ba.robot_poses.trans_sigma;
  return o;
}

}  // namespace

Result<RigHandeyeLaserlineParams> joint_initial_from_exports(const rig::RigHandeyeExport& handeye,
                                                             std::span<const lumetra_optim::params::LaserPlane> planes,
                                                             HandEyeMode mode) {
  Result<core::Iso3> transform = handeye.mode_handeye(mode);
  if (!transform) return std::unexpected(std::move(transform.error()));
  Result<core::Iso3> target = handeye.mode_target_pose(mode);
  if (!target) return std::unexpected(std::move(target.error()));
  RigHandeyeLaserlineParams out;
  out.sensors = handeye.tilts_or_zero();
  out.cameras = handeye.cameras;
  out.cam_to_rig = lumetra_optim::problems::inverse_poses(handeye.cam_se3_rig);
  out.planes_cam.assign(planes.begin(), planes.end());
  out.handeye = *transform;
  out.target_ref = *target;
  return out;
}

Result<rig::RigHandeyeExport> handeye_warm_start(const RigHandeyeLaserlineInput& input,
                                                 const RigHandeyeLaserlineConfig& config) {
  auto nested = rig::RigHandeyeSession::with_description("joint_warmstart_handeye");
  if (auto ok = nested.set_input(input.handeye_dataset()); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = nested.set_config(config.handeye); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = rig::run_calibration(nested); !ok) return std::unexpected(std::move(ok.error()));
  return nested.export_();
}

Result<RigLaserlineDeviceExport> laser_warm_start(const RigHandeyeLaserlineInput& input,
                                                  const rig::RigHandeyeExport& handeye,
                                                  const RigHandeyeLaserlineConfig& config) {
  Result<RigLaserlineDataset> dataset = input.laserline_dataset();
  if (!dataset) return std::unexpected(std::move(dataset.error()));
  Result<RigUpstreamCalibration> upstream = handeye.to_upstream_calibration(handeye.rig_se3_target);
  if (!upstream) return std::unexpected(std::move(upstream.error()));
  auto nested = RigLaserlineDeviceSession::with_description("joint_warmstart_laser");
  // No starting planes: the nested initialisation fits them itself.
  RigLaserlineDeviceInput laser_input{std::move(*dataset), std::move(*upstream), std::nullopt};
  if (auto ok = nested.set_input(std::move(laser_input)); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = nested.set_config(config.laserline_init); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = run_calibration(nested); !ok) return std::unexpected(std::move(ok.error()));
  return nested.export_();
}

Result<RigHandeyeLaserlineEstimate> joint_solve(const RigHandeyeLaserlineInput& input,
                                                const RigHandeyeLaserlineConfig& config,
                                                const rig::RigHandeyeExport& handeye,
                                                const RigLaserlineDeviceExport& laser) {
  const HandEyeMode mode = config.handeye.handeye_init.handeye_mode;
  Result<RigHandeyeLaserlineDataset> dataset = input.joint_dataset(mode);
  if (!dataset) return std::unexpected(std::move(dataset.error()));
  Result<RigHandeyeLaserlineParams> initial = joint_initial_from_exports(handeye, laser.laser_planes_cam, mode);
  if (!initial) return std::unexpected(std::move(initial.error()));
  problems::RigHandeyeLaserlineSolveOptions options =
      joint_solve_options(config.joint_ba, input.num_cameras, config.handeye.rig.reference_camera_idx);
  // The warm start's corrections, when it has one per station; otherwise from zero.
  if (handeye.robot_deltas && handeye.robot_deltas->size() == input.views.size()) {
    options.initial_robot_deltas = *handeye.robot_deltas;
  }
  auto estimate = problems::optimize_rig_handeye_laserline(*dataset, *initial, options,
                                                           backend_options(config.joint_ba.solver));
  if (!estimate) return std::unexpected(Error(std::move(estimate.error())));
  return std::move(*estimate);
}

Result<void> run_calibration(RigHandeyeLaserlineSession& session) {
  if (auto ok = session.validate(); !ok) return ok;
  const RigHandeyeLaserlineInput& input = *session.input();
  const RigHandeyeLaserlineConfig& config = session.config();

  Result<rig::RigHandeyeExport> handeye = handeye_warm_start(input, config);
  if (!handeye) return std::unexpected(std::move(handeye.error()));
  core::check_interrupt();
  auto laser = laser_warm_start(input, *handeye, config);
  if (!laser) return std::unexpected(std::move(laser.error()));
  core::check_interrupt();
  Result<RigHandeyeLaserlineEstimate> estimate = joint_solve(input, config, *handeye, *laser);
  if (!estimate) return std::unexpected(std::move(estimate.error()));

  const std::string notes = fmt::format("mean_reproj={:.3}px, final_cost={:.3e}", Num{estimate->mean_reproj_error},
                                        Num{estimate->report.final_cost});
  session.set_output(RigHandeyeLaserlineOutput{std::move(*estimate), config.handeye.handeye_init.handeye_mode});
  session.log_success_with_notes("joint_optimize", notes);
  return {};
}

}  // namespace lumetra_pipeline::laser
