// Payload tables of the optimiser's records: the robust loss, the hand-eye mode, the
// distortion-model choice, the laser plane, the solve report and the robot-pose
// metadata of hand-eye views.
#pragma once

#include "optim/ir.hpp"
#include "optim/laser_plane.hpp"
#include "optim/problems/robot_pose_meta.hpp"
#include "optim/solver/solve_report.hpp"
#include "python/convert.hpp"

namespace lumetra_python {

// "None", or one of {"Huber" | "Cauchy" | "Arctan": {"scale": number}}; a loss with a
// scale named by a bare string is rejected. Never written by the library itself.
template <>
struct Describe<lumetra_optim::ir::RobustLoss> {
  static const Enum<lumetra_optim::ir::RobustLoss>& get();
};

// "EyeInHand" / "EyeToHand"; written as that string.
template <>
struct Describe<lumetra_optim::ir::HandEyeMode> {
  static const Enum<lumetra_optim::ir::HandEyeMode>& get();
};

// One unit per distortion model, named by its `kKindName`: "none", "brown_conrady5",
// "rational8", "thin_prism9", "division1". Inside a record
// read through the neutral form, also the variant index 0..4 or the name as bytes.
template <>
struct Describe<lumetra_optim::ir::DistortionKind> {
  static const Enum<lumetra_optim::ir::DistortionKind>& get();
};

// {"normal": [x, y, z], "distance": d}; other keys ignored. The normal is kept as
// given (not normalised); one of zero or non-finite length is refused with its path
// ("invalid {arg} payload: {path}.normal: plane normal must have non-zero finite
// length"). Written with the normal as a tuple.
template <>
struct Describe<lumetra_optim::params::LaserPlane> {
  static const Record<lumetra_optim::params::LaserPlane>& get();
};

// {"final_cost": float, "num_iters": int}.
template <>
struct Describe<lumetra_optim::solver::SolveReport> {
  static const Record<lumetra_optim::solver::SolveReport>& get();
};

// {"base_se3_gripper": Iso3}, the key also accepted as "robot_pose"; other keys
// ignored.
template <>
struct Describe<lumetra_optim::problems::RobotPoseMeta> {
  static const Record<lumetra_optim::problems::RobotPoseMeta>& get();
};

}  // namespace lumetra_python
