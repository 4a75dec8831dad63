/*
 * Checks a calibration's input and settings before it runs, and turns the finished estimate into
 * the exported record. The checks return errors as values and stop at the first failure. The
 * export takes the first camera and target pose of the estimate, chains them with the robot poses
 * into one camera-to-target pose per view, and measures the residuals along that chain, so
 * transforms and residuals describe the same geometry.
 */
#include "pipeline/planar/handeye_problem.hpp"

#include <span>
#include <utility>

#include "pipeline/planar/family.hpp"

namespace lumetra_pipeline::planar {

using lumetra_core::Iso3;
using lumetra_optim::ir::HandEyeMode;
namespace problems = lumetra_optim::problems;

Result<void> SingleCamHandeyeProblem::validate_input(const Input& input) {
  return check_planar_views(input.views, "need >= 4 for homography");
}

Result<void> SingleCamHandeyeProblem::validate_config(const Config& config) {
  const auto invalid = [](const char* message) { return std::unexpected(error::Error::invalid_input(message)); };
  if (config.solver.max_iters == 0) return invalid("max_iters must be positive");
  if (config.intrinsics.init_iterations == 0) return invalid("init_iterations must be positive");
  // The comparisons are written so that NaN fails too (only code can hand one in; the
  // payload walk rejects non-finite values).
  if (!(config.handeye_init.min_motion_angle_deg > 0.0)) return invalid("min_motion_angle_deg must be positive");
  if (config.robot_poses.refine) return check_robot_pose_sigmas(config.robot_poses);
  return {};
}

Result<SingleCamHandeyeExport> SingleCamHandeyeProblem::export_(const Input& input, const Output& output,
                                                                const Config& config) {
  const problems::HandEyeParams& params = output.params;
  // These two checks come before the `front()` calls below and the one in
  // `station_camera_se3_target`; `front()` on an empty vector is undefined.
  if (params.cameras.empty()) return std::unexpected(error::Error::invalid_input("no camera in output"));
  if (params.target_poses.empty()) return std::unexpected(error::Error::invalid_input("no target pose in output"));
  // The mode comes from the configuration, so it must be the one the estimate was refined under.
  // With the other mode the same two transforms would be chained differently and stored under the
  // wrong names.
  const HandEyeMode mode = config.handeye_init.handeye_mode;
  const lumetra_core::PinholeCamera& camera = params.cameras.front();
  const Iso3& target = params.target_poses.front();
  const Iso3& handeye = params.handeye;
  const std::vector<Iso3> camera_se3_target = station_camera_se3_target(input, output, mode);

  auto residuals = single_camera_residuals(camera, input.views, camera_se3_target);
  if (!residuals) return std::unexpected(std::move(residuals.error()));

  SingleCamHandeyeExport out;
  out.camera = camera;
  out.handeye_mode = mode;
  if (mode == HandEyeMode::EyeInHand) {
    out.gripper_se3_camera = handeye;
    out.base_se3_target = target;
  } else {
    out.camera_se3_base = handeye;
    out.gripper_se3_target = target;
  }
  out.robot_deltas = output.robot_deltas;
  out.mean_reproj_error = output.mean_reproj_error;
  out.per_cam_reproj_errors = output.per_cam_reproj_errors;
  out.per_feature_residuals = std::move(*residuals);
  return out;
}

std::vector<Iso3> station_camera_se3_target(const SingleCamHandeyeInput& input, const HandEyeEstimate& output,
                                            HandEyeMode mode) {
  std::vector<Iso3> robot_poses;
  robot_poses.reserve(input.views.size());
  // Collected in view order, so that each robot pose meets the correction of its own view.
  for (const auto& view : input.views) robot_poses.push_back(view.meta.base_se3_gripper);
  return problems::handeye_observer_se3_target(mode, output.params.handeye, output.params.target_poses.front(),
                                               robot_poses, problems::corrections_of(output.robot_deltas));
}

}  // namespace lumetra_pipeline::planar
