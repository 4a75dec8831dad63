#include "pipeline/rig/handeye_problem.hpp"

#include <fmt/format.h>

namespace lumetra_pipeline::rig_handeye {

Result<void> RigHandeyeProblem::validate_input(const Input& input) { return rig_family::validate_rig_dataset(input); }

Result<void> RigHandeyeProblem::validate_config(const Config& config) {
  auto reject = [](const char* message) -> Result<void> {
    return std::unexpected(error::Error::invalid_input(message));
  };
  if (config.solver.max_iters == 0) return reject("max_iters must be positive");
  if (config.intrinsics.init_iterations == 0) return reject("intrinsics_init_iterations must be positive");
  // Written as "not above zero" so that a NaN is refused too.
  if (!(config.handeye_init.min_motion_angle_deg > 0.0)) return reject("min_motion_angle_deg must be positive");
  if (!(config.handeye_ba.robot_poses.rot_sigma > 0.0)) return reject("robot_rot_sigma must be positive");
  if (!(config.handeye_ba.robot_poses.trans_sigma > 0.0)) return reject("robot_trans_sigma must be positive");
  return rig_family::require_brown_conrady(config.sensor, "hand-eye calibration");
}

}  // namespace lumetra_pipeline::rig_handeye
