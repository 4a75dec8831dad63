// The joint rig hand-eye laser-line pipeline over a session of
// RigHandeyeLaserlineProblem, in one run:
//
//   1. a rig hand-eye calibration on the target observations and robot poses, in a
//      nested session ("joint_warmstart_handeye") with the configuration's `handeye`;
//   2. a rig laser-line calibration on the laser pixels with that result as its fixed
//      upstream calibration, in a second nested session ("joint_warmstart_laser") with
//      `laserline_init`; it fits its own starting planes (its steps run without the
//      laser guard: its planes are only a start);
//   3. one joint bundle adjustment of everything, from both results, with the
//      reference camera's pose in the rig held; unless a camera's focal length is not
//      fixed by the whole joint problem (view_spread.hpp: where the adjustment refines
//      the focal lengths it judges them, and the warm start defers its own judgement)
//      or a camera's plane does not fit its laser line (laser_guard.hpp), its estimate
//      becomes the output and the run logs "joint_optimize".
//
// Each stage hands the next what the nested session solved, as it is (its output, not
// its export): the hand-eye rig with its camera-to-rig transforms as solved, then the
// laser planes.
//
// The first failure ends the run unchanged (the nested sessions' errors carry no
// prefix naming the warm start); nothing is logged then and the output stays as it was.
// The nested sessions live only while the run does.
#pragma once

#include <optional>
#include <vector>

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

// What the rig hand-eye warm start hands on, as its solve left it: the rig in the joint
// solve's own record (cameras, their tilts — zero tilts for a pinhole rig —, the
// camera-to-rig transforms, the hand-eye transform and the target pose of the mode; no
// planes yet) and the robot-pose corrections when it refined them.
struct HandeyeWarmStart {
  RigHandeyeLaserlineParams rig;
  std::optional<std::vector<RobotDelta>> robot_deltas;
};

// The warm start held by a rig hand-eye session's output. InvalidInput "no target pose
// in output" when the solve left no target pose.
Result<HandeyeWarmStart> handeye_warm_start_of(const rig::RigHandeyeOutput& output);

// The stages of `run_calibration`, in its order (each returns the first error
// unchanged); the run is `validate`, these three, the laser guard, then `set_output`
// and the log entry.
//
// The rig hand-eye calibration of the stations' target observations and robot poses
// with the configuration's `handeye`.
Result<HandeyeWarmStart> handeye_warm_start(const RigHandeyeLaserlineInput& input,
                                            const RigHandeyeLaserlineConfig& config);
// Every camera's laser plane (camera frames) with the hand-eye rig as the fixed upstream
// calibration — its cameras and tilts, their poses in the rig and the rig's pose at
// every station along the hand-eye chain —, with `laserline_init`: the laser dataset
// (`Optim`), then the nested session.
Result<std::vector<LaserPlane>> laser_warm_start(const RigHandeyeLaserlineInput& input,
                                                 const HandeyeWarmStart& handeye,
                                                 const RigHandeyeLaserlineConfig& config);
// The joint bundle adjustment from both warm starts, with `joint_ba`: the joint dataset
// (`Optim`), then the solve (`Optim`) from the hand-eye rig with the laser planes.
Result<RigHandeyeLaserlineEstimate> joint_solve(const RigHandeyeLaserlineInput& input,
                                                const RigHandeyeLaserlineConfig& config, HandeyeWarmStart handeye,
                                                std::vector<LaserPlane> planes);

}  // namespace lumetra_pipeline::laser
