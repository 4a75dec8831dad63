// The joint rig hand-eye laser-line pipeline over a session of
// RigHandeyeLaserlineProblem, in one run:
//
//   1. a rig hand-eye calibration on the target observations and robot poses, in a
//      nested session ("joint_warmstart_handeye") with the configuration's `handeye`;
//   2. a rig laser-line calibration on the laser pixels with that result as its fixed
//      upstream calibration, in a second nested session ("joint_warmstart_laser") with
//      `laserline_init`; it fits its own starting planes;
//   3. one joint bundle adjustment of everything, from both results, with the
//      reference camera's pose in the rig held; its estimate becomes the output and
//      the run logs "joint_optimize".
//
// The first failure ends the run unchanged (the nested sessions' errors carry no
// prefix naming the warm start); nothing is logged then and the output stays as it was.
// The nested sessions live only while the run does.
#pragma once

#include <span>

#include "optim/laser_plane.hpp"
#include "optim/problems/rig_handeye_laserline.hpp"
#include "pipeline/error.hpp"
#include "pipeline/laser/joint_problem.hpp"
#include "pipeline/laser/rig_problem.hpp"
#include "pipeline/rig/handeye_problem.hpp"
#include "pipeline/session.hpp"

namespace lumetra_pipeline::laser {

using RigHandeyeLaserlineSession = CalibrationSession<RigHandeyeLaserlineProblem>;
using lumetra_optim::problems::RigHandeyeLaserlineParams;

Result<void> run_calibration(RigHandeyeLaserlineSession& session);

// The stages of `run_calibration`, in its order (each returns the first error
// unchanged); the run is `validate`, these three, then `set_output` and the log entry.
//
// The rig hand-eye calibration of the stations' target observations and robot poses
// with the configuration's `handeye`.
Result<rig::RigHandeyeExport> handeye_warm_start(const RigHandeyeLaserlineInput& input,
                                                 const RigHandeyeLaserlineConfig& config);
// Every camera's laser plane with the hand-eye result as the fixed upstream
// calibration, with `laserline_init`: the laser dataset (`Optim`), the upstream
// calibration, then the nested session.
Result<RigLaserlineDeviceExport> laser_warm_start(const RigHandeyeLaserlineInput& input,
                                                  const rig::RigHandeyeExport& handeye,
                                                  const RigHandeyeLaserlineConfig& config);
// The joint bundle adjustment from both warm starts, with `joint_ba`: the joint dataset
// (`Optim`), the starting values, the solve (`Optim`).
Result<RigHandeyeLaserlineEstimate> joint_solve(const RigHandeyeLaserlineInput& input,
                                                const RigHandeyeLaserlineConfig& config,
                                                const rig::RigHandeyeExport& handeye,
                                                const RigLaserlineDeviceExport& laser);

// The joint solve's starting values from the hand-eye warm start's export and the
// laser warm start's planes (camera frames): the transform and target pose of the mode
// (InvalidInput "{mode} export missing {field}" when absent, hand-eye transform
// first), the tilts (zero tilts when the export has none), the cameras, the inverses of
// the camera poses in the rig, and the planes. List lengths are not compared here.
Result<RigHandeyeLaserlineParams> joint_initial_from_exports(const rig::RigHandeyeExport& handeye,
                                                             std::span<const lumetra_optim::params::LaserPlane> planes,
                                                             HandEyeMode mode);

}  // namespace lumetra_pipeline::laser
