/*
 * Checks the joint calibration's input and configuration, cuts the stations into the datasets its
 * solves take, and turns a finished output into the export. The dataset methods keep the stations
 * in input order, so per-station results of one solve can be matched by index with the views of
 * another. The export derives the rig's poses afresh from the estimate and measures the residuals
 * against them.
 */
#include "pipeline/laser/joint_problem.hpp"

#include <utility>

#include <fmt/format.h>

#include "optim/problems/handeye.hpp"
#include "optim/problems/rig_laserline.hpp"

namespace lumetra_pipeline::laser {

namespace {

namespace core = lumetra_core;
namespace problems = lumetra_optim::problems;

Result<void> reject(std::string message) { return std::unexpected(error::Error::invalid_input(std::move(message))); }

}  // namespace

// Laser pixels are left out and the robot pose travels along as the view's metadata. Slot counts
// are not looked at here; `validate_input` does that.
core::RigDataset<problems::RobotPoseMeta> RigHandeyeLaserlineInput::handeye_dataset() const {
  core::RigDataset<problems::RobotPoseMeta> out;
  out.num_cameras = num_cameras;
  out.views.reserve(views.size());
  for (const RigHandeyeLaserlineView& v : views) {
    out.views.push_back(core::RigView<problems::RobotPoseMeta>{core::RigViewObs{v.obs.cameras}, v.meta});
  }
  return out;
}

// The counterpart of `handeye_dataset`: it keeps both kinds of slots and drops the robot poses, so
// station poses have to reach the laser solve by another way.
Result<RigLaserlineDataset> RigHandeyeLaserlineInput::laserline_dataset() const {
  std::vector<problems::RigLaserlineView> out;
  out.reserve(views.size());
  for (const RigHandeyeLaserlineView& v : views) out.push_back(v.obs);
  auto dataset = RigLaserlineDataset::create(std::move(out), num_cameras);
  if (!dataset) return std::unexpected(error::Error(std::move(dataset.error())));
  return std::move(*dataset);
}

// The input holds no mode, so the caller supplies it; it has to be the one the hand-eye start ran
// in, or the starting transforms would be read along the wrong chain.
Result<RigHandeyeLaserlineDataset> RigHandeyeLaserlineInput::joint_dataset(HandEyeMode mode) const {
  auto dataset = RigHandeyeLaserlineDataset::create(views, num_cameras, mode);
  if (!dataset) return std::unexpected(error::Error(std::move(dataset.error())));
  return std::move(*dataset);
}

Result<void> RigHandeyeLaserlineProblem::validate_input(const Input& input) {
  const std::size_t n = input.num_cameras;
  if (input.views.empty()) return std::unexpected(error::Error::insufficient_data(1, 0));
  if (n < 2) return std::unexpected(error::Error::insufficient_data(2, n));
  // Just the slot counts are compared; a laser slot without pixels passes. With two cameras, a
  // second station holding 2 target slots and 1 laser slot is refused as "view 1 has 2/1
  // target/laser slots, expected 2".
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
  // Each warm start's configuration is judged by the problem type that will run it, so its rules
  // are kept in one place and the first refusal is passed on unchanged.
  if (auto ok = rig::RigHandeyeProblem::validate_config(config.handeye); !ok) return ok;
  if (auto ok = RigLaserlineDeviceProblem::validate_config(config.laserline_init); !ok) return ok;
  if (config.joint_ba.solver.max_iters == 0) return reject("joint_ba.solver.max_iters must be positive");
  return check_robot_pose_sigmas(config.joint_ba.robot_poses);
}

Result<void> RigHandeyeLaserlineProblem::validate_input_config(const Input& input, const Config& config) {
  // This needs both records, since the configuration alone does not know the camera count. Indices
  // count from zero: with 2 cameras, 0 and 1 pass and 2 is refused.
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

  // The refined rig at every station, its robot pose corrected as the solve corrected it.
  problems::CalibratedRig rig =
      problems::calibrated_rig(input.views, mode, p, problems::corrections_of(x.robot_deltas));

  // Accessors through which the shared residual function reads this problem's stations; the `const
  // auto&` return hands out the slots by reference.
  const auto target_slots = [](const RigHandeyeLaserlineView& view) -> const auto& { return view.obs.cameras; };
  const auto laser_slots = [](const RigHandeyeLaserlineView& view) -> const auto& { return view.obs.laser_pixels; };
  auto residuals =
      rig_feature_residuals(input.views, input.num_cameras, target_slots, laser_slots, rig, p.planes_cam);
  if (!residuals) return std::unexpected(std::move(residuals.error()));

  RigHandeyeLaserlineExport out;
  // The pose lists may be moved out only after the residuals are computed, because that call reads
  // `rig`.
  out.cam_se3_rig = std::move(rig.cam_se3_rig);
  out.rig_se3_target = std::move(rig.rig_se3_target);
  out.laser_planes_rig = x.planes_rig;
  out.laser_planes_cam = p.planes_cam;
  out.per_camera_stats = x.per_cam_stats;
  out.cameras = p.cameras;
  out.sensors = p.sensors;
  // The mode comes from the output, not the configuration, so the transforms land in the fields of
  // the mode the solve ran in.
  rig::set_mode_transforms(out, mode, p.handeye, p.target_ref);
  out.robot_deltas = x.robot_deltas;
  out.mean_reproj_error = x.mean_reproj_error;
  for (const RigHandeyeLaserlinePerCamStats& s : x.per_cam_stats) out.per_cam_reproj_errors.push_back(s.mean_reproj_error_px);
  out.per_feature_residuals = std::move(*residuals);
  return out;
}

}  // namespace lumetra_pipeline::laser
