#include "pipeline/laser/joint_problem.hpp"

#include <span>
#include <utility>

#include <fmt/format.h>

#include "optim/problems/handeye.hpp"
#include "optim/problems/rig_laserline.hpp"

namespace lumetra_pipeline::rig_handeye_laserline {

namespace {

namespace core = lumetra_core;
namespace he = lumetra_optim::problems::handeye;
namespace rig_bundle = lumetra_optim::problems::laserline_rig_bundle;
using core::Iso3;

Result<void> reject(std::string message) { return std::unexpected(error::Error::invalid_input(std::move(message))); }

}  // namespace

core::RigDataset<he::RobotPoseMeta> RigHandeyeLaserlineInput::handeye_dataset() const {
  core::RigDataset<he::RobotPoseMeta> out;
  out.num_cameras = num_cameras;
  out.views.reserve(views.size());
  for (const RigHandeyeLaserlineView& v : views) {
    out.views.push_back(core::RigView<he::RobotPoseMeta>{core::RigViewObs{v.obs.cameras}, v.meta});
  }
  return out;
}

core::RigDataset<core::NoMeta> RigHandeyeLaserlineInput::target_dataset_no_meta() const {
  core::RigDataset<core::NoMeta> out;
  out.num_cameras = num_cameras;
  out.views.reserve(views.size());
  for (const RigHandeyeLaserlineView& v : views) {
    out.views.push_back(core::RigView<core::NoMeta>{core::RigViewObs{v.obs.cameras}, {}});
  }
  return out;
}

Result<RigLaserlineDataset> RigHandeyeLaserlineInput::laserline_dataset() const {
  std::vector<rig_bundle::RigLaserlineView> out;
  out.reserve(views.size());
  for (const RigHandeyeLaserlineView& v : views) out.push_back(v.obs);
  auto dataset = RigLaserlineDataset::create(std::move(out), num_cameras);
  if (!dataset) return std::unexpected(error::Error(std::move(dataset.error())));
  return std::move(*dataset);
}

Result<RigHandeyeLaserlineDataset> RigHandeyeLaserlineInput::joint_dataset(HandEyeMode mode) const {
  auto dataset = RigHandeyeLaserlineDataset::create(views, num_cameras, mode);
  if (!dataset) return std::unexpected(error::Error(std::move(dataset.error())));
  return std::move(*dataset);
}

Result<void> RigHandeyeLaserlineProblem::validate_input(const Input& input) {
  const std::size_t n = input.num_cameras;
  if (input.views.empty()) return std::unexpected(error::Error::insufficient_data(1, 0));
  if (n < 2) return std::unexpected(error::Error::insufficient_data(2, n));
  for (std::size_t v = 0; v < input.views.size(); ++v) {
    const std::size_t targets = input.views[v].obs.cameras.size();
    const std::size_t lasers = input.views[v].obs.laser_pixels.size();
    if (targets != n || lasers != n) {
      return reject(fmt::format("view {} has {}/{} target/laser slots, expected {}", v, targets, lasers, n));
    }
  }
  return {};
}

Result<void> RigHandeyeLaserlineProblem::validate_config(const Config& config) {
  if (auto ok = rig_handeye::RigHandeyeProblem::validate_config(config.handeye); !ok) return ok;
  if (auto ok = rig_laserline_device::RigLaserlineDeviceProblem::validate_config(config.laserline_init); !ok) return ok;
  if (config.joint_ba.solver.max_iters == 0) return reject("joint_ba.solver.max_iters must be positive");
  return config::check_robot_pose_sigmas(config.joint_ba.robot_poses);
}

Result<void> RigHandeyeLaserlineProblem::validate_input_config(const Input& input, const Config& config) {
  const std::uint64_t r = config.handeye.rig.reference_camera_idx;
  if (r >= input.num_cameras) {
    return reject(fmt::format("reference_camera_idx {} is out of range (num_cameras = {})", r, input.num_cameras));
  }
  return {};
}

Result<RigHandeyeLaserlineExport> RigHandeyeLaserlineProblem::export_(const Input& input, const Output& output,
                                                                      const Config&) {
  const RigHandeyeLaserlineEstimate& x = output.estimate;
  const auto& p = x.params;
  const HandEyeMode mode = output.handeye_mode;
  const std::size_t n = input.num_cameras;

  RigHandeyeLaserlineExport out;
  out.cam_se3_rig.reserve(p.cam_to_rig.size());
  for (const Iso3& cam_to_rig : p.cam_to_rig) out.cam_se3_rig.push_back(cam_to_rig.inverse());
  // Every station's rig pose along the chain, its robot pose corrected as the solve
  // corrected it.
  std::vector<Iso3> robot_poses;
  robot_poses.reserve(input.views.size());
  for (const RigHandeyeLaserlineView& v : input.views) robot_poses.push_back(v.meta.base_se3_gripper);
  std::optional<std::span<const RobotDelta>> corrections;
  if (x.robot_deltas) corrections = std::span<const RobotDelta>(*x.robot_deltas);
  out.rig_se3_target = he::handeye_observer_se3_target(mode, p.handeye, p.target_ref, robot_poses, corrections);

  auto target = core::compute_rig_target_residuals(core::cameras_with_tilts(p.cameras, p.sensors),
                                                   input.target_dataset_no_meta(), out.cam_se3_rig,
                                                   out.rig_se3_target);
  if (!target) return std::unexpected(error::Error(std::move(target.error())));
  Result<RigLaserlineDataset> laser_dataset = input.laserline_dataset();
  if (!laser_dataset) return std::unexpected(std::move(laser_dataset.error()));
  std::vector<core::FxFyCxCySkew> intrinsics;
  std::vector<core::BrownConrady5> distortion;
  for (const core::PinholeCamera& c : p.cameras) {
    intrinsics.push_back(c.k);
    distortion.push_back(c.dist);
  }
  auto laser = rig_bundle::compute_rig_laserline_feature_residuals(*laser_dataset, intrinsics, distortion, p.sensors,
                                                                   out.cam_se3_rig, out.rig_se3_target, p.planes_cam);
  if (!laser) return std::unexpected(error::Error(std::move(laser.error())));

  out.laser_planes_rig = x.planes_rig;
  out.laser_planes_cam = p.planes_cam;
  out.per_camera_stats = x.per_cam_stats;
  out.cameras = p.cameras;
  out.sensors = p.sensors;
  out.handeye_mode = mode;
  if (mode == HandEyeMode::EyeInHand) {
    out.gripper_se3_rig = p.handeye;
    out.base_se3_target = p.target_ref;
  } else {
    out.rig_se3_base = p.handeye;
    out.gripper_se3_target = p.target_ref;
  }
  out.robot_deltas = x.robot_deltas;
  out.mean_reproj_error = x.mean_reproj_error;
  for (const RigHandeyeLaserlinePerCamStats& s : x.per_cam_stats) out.per_cam_reproj_errors.push_back(s.mean_reproj_error_px);
  out.per_feature_residuals = core::per_camera_feature_residuals(std::move(*target), std::move(*laser), n);
  return out;
}

}  // namespace lumetra_pipeline::rig_handeye_laserline
