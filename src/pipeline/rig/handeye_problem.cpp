#include "pipeline/rig/handeye_problem.hpp"

#include <span>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace lumetra_pipeline::rig_handeye {

using lumetra_core::Iso3;
using lumetra_optim::ir::HandEyeMode;
namespace he = lumetra_optim::problems::handeye;
namespace he_tilted = lumetra_optim::problems::handeye_scheimpflug;

Result<void> RigHandeyeProblem::validate_input(const Input& input) { return rig_family::validate_rig_dataset(input); }

Result<void> RigHandeyeProblem::validate_config(const Config& config) {
  auto reject = [](const char* message) -> Result<void> {
    return std::unexpected(error::Error::invalid_input(message));
  };
  if (config.solver.max_iters == 0) return reject("max_iters must be positive");
  if (config.intrinsics.init_iterations == 0) return reject("intrinsics_init_iterations must be positive");
  // Written as "not above zero" so that a NaN is refused too.
  if (!(config.handeye_init.min_motion_angle_deg > 0.0)) return reject("min_motion_angle_deg must be positive");
  if (auto ok = config::check_robot_pose_sigmas(config.handeye_ba.robot_poses); !ok) return ok;
  return rig_family::require_brown_conrady(config.sensor, "hand-eye calibration");
}

Result<RigHandeyeExport> RigHandeyeProblem::export_(const Input& input, const Output& output, const Config& config) {
  return std::visit(
      [&](const auto& estimate) -> Result<RigHandeyeExport> {
        constexpr bool kTilted = std::is_same_v<std::decay_t<decltype(estimate)>, he_tilted::HandEyeScheimpflugEstimate>;
        const auto& params = estimate.params;
        RigHandeyeExport out;
        out.cam_se3_rig.reserve(params.cam_to_rig.size());
        for (const Iso3& cam_to_rig : params.cam_to_rig) out.cam_se3_rig.push_back(cam_to_rig.inverse());
        // The solve has a single target pose; the solution repeats it once per view.
        if (params.target_poses.empty()) return std::unexpected(error::Error::invalid_input("no target pose in output"));
        const Iso3& target = params.target_poses.front();
        const HandEyeMode mode = config.handeye_init.handeye_mode;

        // The rig's view of the target at every station, along the chain the solve
        // optimised: the robot pose corrected where a correction exists.
        std::vector<Iso3> robot_poses;
        robot_poses.reserve(input.views.size());
        for (const auto& view : input.views) robot_poses.push_back(view.meta.base_se3_gripper);
        std::optional<std::span<const he::RobotDelta>> corrections;
        if (estimate.robot_deltas) corrections = std::span<const he::RobotDelta>(*estimate.robot_deltas);
        out.rig_se3_target = he::handeye_observer_se3_target(mode, params.handeye, target, robot_poses, corrections);

        auto residuals = [&] {
          if constexpr (kTilted) {
            return lumetra_core::compute_rig_target_residuals(
                lumetra_core::cameras_with_tilts(params.cameras, params.sensors), input, out.cam_se3_rig,
                out.rig_se3_target);
          } else {
            return lumetra_core::compute_rig_target_residuals(params.cameras, input, out.cam_se3_rig,
                                                              out.rig_se3_target);
          }
        }();
        if (!residuals) return std::unexpected(error::Error(std::move(residuals.error())));
        out.per_feature_residuals.target_hist_per_camera =
            lumetra_core::target_histograms_per_camera(*residuals, input.num_cameras);
        out.per_feature_residuals.target = std::move(*residuals);

        out.cameras = params.cameras;
        if constexpr (kTilted) out.sensors = params.sensors;
        out.handeye_mode = mode;
        if (mode == HandEyeMode::EyeInHand) {
          out.gripper_se3_rig = params.handeye;
          out.base_se3_target = target;
        } else {
          out.rig_se3_base = params.handeye;
          out.gripper_se3_target = target;
        }
        out.robot_deltas = estimate.robot_deltas;
        out.mean_reproj_error = estimate.mean_reproj_error;
        out.per_cam_reproj_errors = estimate.per_cam_reproj_errors;
        return out;
      },
      output);
}

Result<RigUpstreamCalibration> RigHandeyeExport::to_upstream_calibration(std::vector<Iso3> rig_se3_target) const {
  const std::size_t n = cameras.size();
  RigUpstreamCalibration out;
  if (!sensors) {
    out.sensors.assign(n, lumetra_core::ScheimpflugParams{});
  } else if (sensors->size() != n) {
    return std::unexpected(
        error::Error::invalid_input(fmt::format("sensor count {} != camera count {}", sensors->size(), n)));
  } else {
    out.sensors = *sensors;
  }
  out.intrinsics.reserve(n);
  out.distortion.reserve(n);
  for (const auto& camera : cameras) {
    out.intrinsics.push_back(camera.k);
    out.distortion.push_back(camera.dist);
  }
  out.cam_se3_rig = cam_se3_rig;
  out.rig_se3_target = std::move(rig_se3_target);
  return out;
}

}  // namespace lumetra_pipeline::rig_handeye
