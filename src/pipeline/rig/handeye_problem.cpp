/*
 * Checks the input and configuration of a rig hand-eye calibration and turns a finished estimate
 * into the record its callers keep. The export visits whichever of the two estimate types the
 * solve produced, inverts the camera poses, rebuilds the rig pose of each view along the hand-eye
 * chain and measures the residuals with exactly those poses. The record can later be asked for the
 * two transforms of a mode or converted into the calibration the laser pipelines take. Failures
 * come back as error results.
 */
#include "pipeline/rig/handeye_problem.hpp"

#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace lumetra_pipeline::rig {

using lumetra_core::Iso3;
using lumetra_optim::ir::HandEyeMode;
namespace problems = lumetra_optim::problems;

Result<void> RigHandeyeProblem::validate_input(const Input& input) { return validate_rig_dataset(input); }

Result<void> RigHandeyeProblem::validate_config(const Config& config) {
  auto reject = [](const char* message) -> Result<void> {
    return std::unexpected(error::Error::invalid_input(message));
  };
  // The first failing check decides the message, so a configuration with several bad values
  // reports just one of them.
  if (config.solver.max_iters == 0) return reject("max_iters must be positive");
  if (config.intrinsics.init_iterations == 0) return reject("intrinsics_init_iterations must be positive");
  // Written as "not above zero" so that a NaN is refused too.
  if (!(config.handeye_init.min_motion_angle_deg > 0.0)) return reject("min_motion_angle_deg must be positive");
  if (auto ok = check_robot_pose_sigmas(config.handeye_ba.robot_poses); !ok) return ok;
  return require_brown_conrady(config.sensor, "hand-eye calibration");
}

Result<RigHandeyeExport> RigHandeyeProblem::export_(const Input& input, const Output& output, const Config& config) {
  return std::visit(
      [&](const auto& estimate) -> Result<RigHandeyeExport> {
        // The decay strips the const reference that the visitor's parameter carries; without it
        // the comparison would be false for both estimate types and the tilts would be dropped.
        constexpr bool kTilted = std::is_same_v<std::decay_t<decltype(estimate)>, problems::HandEyeScheimpflugEstimate>;
        const auto& params = estimate.params;
        RigHandeyeExport out;
        // The solve works with camera-to-rig poses while the record and the residuals use
        // rig-to-camera, hence the inversion before anything else is derived.
        out.cam_se3_rig = lumetra_optim::problems::inverse_poses(params.cam_to_rig);
        // The solve has a single target pose; the solution repeats it once per view.
        if (params.target_poses.empty()) return std::unexpected(error::Error::invalid_input("no target pose in output"));
        const Iso3& target = params.target_poses.front();
        const HandEyeMode mode = config.handeye_init.handeye_mode;

        // These poses come from the solved chain, not from the rig bundle adjustment, so the
        // residuals below include whatever error the robot poses and the hand-eye transform leave.
        out.rig_se3_target = station_rig_se3_target(mode, params.handeye, target, input.views, estimate.robot_deltas);

        // The branch is chosen at compile time because only the Scheimpflug parameters carry tilts
        // to compile into the cameras.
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
        // The histograms read the residuals, so they must be built before the next statement moves
        // those into the record.
        out.per_feature_residuals.target_hist_per_camera =
            lumetra_core::target_histograms_per_camera(*residuals, input.num_cameras);
        out.per_feature_residuals.target = std::move(*residuals);

        out.cameras = params.cameras;
        if constexpr (kTilted) out.sensors = params.sensors;
        set_mode_transforms(out, mode, params.handeye, target);
        out.robot_deltas = estimate.robot_deltas;
        out.mean_reproj_error = estimate.mean_reproj_error;
        out.per_cam_reproj_errors = estimate.per_cam_reproj_errors;
        return out;
      },
      output);
}

Result<RigUpstreamCalibration> RigHandeyeExport::to_upstream_calibration(std::vector<Iso3> rig_se3_target) const {
  const std::size_t n = cameras.size();
  // A present tilt list is passed on at whatever length it has, so the mismatch has to be caught
  // here, before tilts and cameras are paired.
  if (sensors && sensors->size() != n) {
    return std::unexpected(
        error::Error::invalid_input(fmt::format("sensor count {} != camera count {}", sensors->size(), n)));
  }
  return rig_upstream_calibration(cameras, tilts_or_zero(), cam_se3_rig, std::move(rig_se3_target));
}

Result<Iso3> RigHandeyeExport::mode_handeye(HandEyeMode mode) const {
  const bool in_hand = mode == HandEyeMode::EyeInHand;
  // The mode is the caller's and is not compared with the stored one: asking an EyeInHand export
  // for EyeToHand finds rig_se3_base absent and fails.
  const std::optional<Iso3>& transform = in_hand ? gripper_se3_rig : rig_se3_base;
  if (!transform) {
    return std::unexpected(error::Error::invalid_input(in_hand ? "EyeInHand export missing gripper_se3_rig"
                                                               : "EyeToHand export missing rig_se3_base"));
  }
  return *transform;
}

Result<Iso3> RigHandeyeExport::mode_target_pose(HandEyeMode mode) const {
  const bool in_hand = mode == HandEyeMode::EyeInHand;
  const std::optional<Iso3>& target = in_hand ? base_se3_target : gripper_se3_target;
  if (!target) {
    return std::unexpected(error::Error::invalid_input(in_hand ? "EyeInHand export missing base_se3_target"
                                                               : "EyeToHand export missing gripper_se3_target"));
  }
  return *target;
}

std::vector<lumetra_core::ScheimpflugParams> RigHandeyeExport::tilts_or_zero() const {
  if (sensors) return *sensors;
  return std::vector<lumetra_core::ScheimpflugParams>(cameras.size(), lumetra_core::ScheimpflugParams{});
}

}  // namespace lumetra_pipeline::rig
