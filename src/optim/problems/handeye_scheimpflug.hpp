// Hand-eye problem for cameras with a tilted (Scheimpflug) sensor: everything the
// hand-eye problem (handeye.hpp) refines, plus the two tilt angles of every
// camera, refined or held per camera. Mounting modes, chains, robot-pose corrections
// and the reading of the solution are the hand-eye problem's; the description is the
// shared multi-camera one with tilted sensors, blocks in the order
//   "cam/{i}"…, "dist/{i}"…, "sensor/{i}"…, "extr/{i}"…, "handeye", ["target"],
// then view by view as in the hand-eye problem.
//
// Its statistics project through each camera's tilt homography and leave out errors
// that are not finite (a zero homography denominator); a camera with no counted point
// fails them, as in the other multi-camera problems.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/camera.hpp"
#include "core/iso3.hpp"
#include "optim/error.hpp"
#include "optim/problems/handeye.hpp"
#include "optim/problems/multicam_builder.hpp"
#include "optim/problems/planar_builder.hpp"
#include "optim/problems/rig.hpp"
#include "optim/solver/backend.hpp"
#include "optim/solver/solve_report.hpp"

namespace lumetra_optim::problems {

// The same fields and invariant as the hand-eye dataset.
using HandEyeScheimpflugDataset = HandEyeDataset;

struct HandEyeScheimpflugParams {
  std::vector<lumetra_core::PinholeCamera> cameras;
  std::vector<lumetra_core::ScheimpflugParams> sensors;  // tilts in radians, one per camera
  std::vector<lumetra_core::Iso3> cam_to_rig;
  // Initial: entry 0 is the single target pose, or one per view when relaxed.
  // Solution: always one per view.
  std::vector<lumetra_core::Iso3> target_poses;
  lumetra_core::Iso3 handeye;

  bool operator==(const HandEyeScheimpflugParams&) const = default;
};

struct HandEyeScheimpflugSolveOptions : HandEyeSolveOptions {
  ScheimpflugFixMask default_scheimpflug_fix;
  // Entry i, when present, replaces the default for camera i.
  std::vector<std::optional<ScheimpflugFixMask>> per_cam_scheimpflug_fix;
};

struct HandEyeScheimpflugEstimate {
  HandEyeScheimpflugParams params;  // a block or tilt the caller fixed comes back as given
  std::vector<double> per_cam_reproj_errors;
  double mean_reproj_error = 0.0;
  std::optional<std::vector<RobotDelta>> robot_deltas;
  solver::SolveReport report;
};

// The hand-eye dataset's constructor, with its checks and messages.
error::Result<HandEyeScheimpflugDataset> create_dataset(std::vector<lumetra_core::RigView<RobotPoseMeta>> views,
                                                        std::size_t num_cameras, ir::HandEyeMode mode);

// Checks (InvalidInput, first failure): the dataset's invariants, "cameras count {} !=
// num_cameras {}", "sensors count {} != num_cameras {}", "cam_to_rig count {} !=
// num_cameras {}", "target_poses must contain at least one pose", with relaxed targets
// "target_poses count {} != num_views {}" else "fix_target_poses requires
// relax_target_poses", then the two sigmas when robot poses are refined.
error::Result<HandEyeScheimpflugEstimate> optimize_handeye_scheimpflug(
    HandEyeScheimpflugDataset dataset, HandEyeScheimpflugParams initial, HandEyeScheimpflugSolveOptions opts,
    const solver::BackendSolveOptions& backend_opts);

error::Result<MultiCamReprojectionIr> build_handeye_scheimpflug_ir(const HandEyeScheimpflugDataset& dataset,
                                                                   const HandEyeScheimpflugParams& initial,
                                                                   const HandEyeScheimpflugSolveOptions& opts);

struct HandEyeScheimpflugReprojError {
  double mean = 0.0;
  std::vector<double> per_camera;
};

// Unweighted pixel errors of a solution with tilted cameras. The per-view target pose
// and the robot-pose corrections are taken as by the hand-eye statistics; the rest
// (tilted projection, non-finite errors left out, failures) as
// `tilted_rig_reprojection`, plus InvalidInput
// "robot_deltas count {} != num_views {}" for a correction list of another length.
error::Result<HandEyeScheimpflugReprojError> compute_reproj_error(
    const HandEyeScheimpflugDataset& dataset, const HandEyeScheimpflugParams& params,
    std::optional<std::span<const RobotDelta>> corrections = std::nullopt);

}  // namespace lumetra_optim::problems
