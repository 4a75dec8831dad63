// Joint rig hand-eye laser-plane bundle adjustment: one solve refines everything a rig
// of cameras with laser lines on a robot needs: per camera its intrinsics, Brown–Conrady
// distortion, Scheimpflug tilt, camera-to-rig transform and laser plane (camera frame);
// the hand-eye transform H; the target reference T; and, on request, a correction of
// every recorded robot pose B held near zero by a prior.
//
//   mode        H                  T                  rig_se3_target of a view
//   EyeInHand   gripper_se3_rig    base_se3_target    H⁻¹·B′⁻¹·T
//   EyeToHand   rig_se3_base       gripper_se3_target H·B′·T
//
// with B′ = exp(δ_v)·B_v, the correction applied through the SE(3) exponential in the
// residuals, the statistics and every pose derived from a solution alike.
//
// Description, blocks in this order (i over the cameras, v over the views):
//
//   "cam/{i}"        4  Euclidean  camera i's intrinsics flags (fx fy cx cy)
//   "dist/{i}"       5  Euclidean  camera i's distortion flags (k1 k2 k3 p1 p2)
//   "sensor/{i}"     2  Euclidean  camera i's tilt flags
//   "extr/{i}"       7  SE3        all when camera i's extrinsics are fixed
//   "handeye"        7  SE3        all when fix_handeye
//   "target_ref"     7  SE3        all when fix_target_ref
//   "plane_n/{i}", "plane_d/{i}"   3 S2, 1 Euclidean; both fixed when camera i's plane is
//
// then view by view: "robot_delta/{v}" with its prior (refining only; every one free),
// every target point of the view camera by camera (ReprojPoint over cam, dist, sensor,
// extr, handeye, target_ref[, robot_delta], weight calib_weight × the point's weight,
// loss calib_loss), then every laser pixel camera by camera (LaserPointToPlane or
// LaserLineDistance over cam, dist, sensor, extr, handeye, target_ref, plane_n,
// plane_d[, robot_delta], weight laser_weight, loss laser_loss).
//
// Statistics (`compute_stats`) count every target point and laser pixel once, without
// weights or losses; a laser pixel whose geometry is degenerate (the residuals'
// penalty) is counted apart and never enters the laser figures.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/camera.hpp"
#include "core/fix_mask.hpp"
#include "core/iso3.hpp"
#include "optim/error.hpp"
#include "optim/ir.hpp"
#include "optim/laser_plane.hpp"
#include "optim/problems/handeye.hpp"
#include "optim/problems/laserline.hpp"
#include "optim/problems/multicam_builder.hpp"
#include "optim/problems/planar_builder.hpp"
#include "optim/problems/rig_laserline.hpp"
#include "optim/problems/robot_pose_meta.hpp"
#include "optim/solver/backend.hpp"
#include "optim/solver/solve_report.hpp"

namespace lumetra_optim::problems {

struct RigHandeyeLaserlineView {
  RigLaserlineView obs;  // per camera: target observation, laser pixels
  RobotPoseMeta meta;    // the view's recorded robot pose

  bool operator==(const RigHandeyeLaserlineView&) const = default;
};

struct RigHandeyeLaserlineDataset {
  std::vector<RigHandeyeLaserlineView> views;
  std::size_t num_cameras = 0;
  ir::HandEyeMode handeye_mode = ir::HandEyeMode::EyeInHand;

  // One target slot and one laser slot per camera in every view ("view {} has {}/{}
  // camera slots, expected {}"), then at least one view (InsufficientData need 1,
  // got 0).
  static error::Result<RigHandeyeLaserlineDataset> create(std::vector<RigHandeyeLaserlineView> views,
                                                          std::size_t num_cameras, ir::HandEyeMode handeye_mode);

  bool operator==(const RigHandeyeLaserlineDataset&) const = default;
};

// Initial values, and the refined ones.
struct RigHandeyeLaserlineParams {
  std::vector<lumetra_core::PinholeCamera> cameras;        // the tilt apart, in `sensors`
  std::vector<lumetra_core::ScheimpflugParams> sensors;
  std::vector<lumetra_core::Iso3> cam_to_rig;              // camera frame → rig frame
  std::vector<params::LaserPlane> planes_cam;              // camera frames
  lumetra_core::Iso3 handeye;                              // H of the mode
  lumetra_core::Iso3 target_ref;                           // T of the mode

  bool operator==(const RigHandeyeLaserlineParams&) const = default;
};

struct RigHandeyeLaserlineSolveOptions {
  ir::RobustLoss calib_loss;
  ir::RobustLoss laser_loss;
  double calib_weight = 1.0;
  double laser_weight = 1.0;
  LaserlineResidualType laser_residual_type = LaserlineResidualType::PointToPlane;
  // Per-camera lists: empty (the default for every camera) or one entry per camera.
  // Defaults: only k3 fixed, both tilts free, extrinsics free, plane free.
  std::vector<lumetra_core::CameraFixMask> fix_intrinsics;
  std::vector<ScheimpflugFixMask> fix_scheimpflug;
  std::vector<bool> fix_extrinsics;
  std::vector<bool> fix_planes;
  bool fix_handeye = false;
  bool fix_target_ref = false;
  bool refine_robot_poses = false;
  double robot_rot_sigma = 0.0;    // radians; must be positive, refining or not
  double robot_trans_sigma = 0.0;  // metres; must be positive, refining or not
  // Starting corrections, one per view; starting values only, every correction is free.
  std::optional<std::vector<RobotDelta>> initial_robot_deltas;
};

// One camera's figures; laser residuals in metres (point to plane) and pixels (line
// distance) over the same pixels.
struct RigHandeyeLaserlinePerCamStats {
  double mean_reproj_error_px = 0.0;                // 0 when no point counted
  std::uint64_t reproj_count = 0;
  double max_reproj_error_px = 0.0;
  std::array<std::uint64_t, 5> reproj_histogram_px{};  // ≤ 1, ≤ 2, ≤ 5, ≤ 10, > 10 px
  double mean_laser_err_m = 0.0;                    // root mean square
  double max_laser_err_m = 0.0;
  std::array<std::uint64_t, 5> laser_histogram_m{};  // ≤ 1e-4, ≤ 1e-3, ≤ 1e-2, ≤ 1e-1, > 1e-1 m
  double mean_laser_err_px = 0.0;                   // root mean square
  double max_laser_err_px = 0.0;
  std::uint64_t laser_count = 0;
  // Laser pixels whose geometry is degenerate (either residual's penalty) or whose
  // residual is not finite: left out of every laser figure above.
  std::uint64_t degenerate_laser_pixels = 0;

  bool operator==(const RigHandeyeLaserlinePerCamStats&) const = default;
};

struct RigHandeyeLaserlineStats {
  double mean_reproj_error = 0.0;  // px, over every counted point of every camera
  std::vector<RigHandeyeLaserlinePerCamStats> per_cam;
};

struct RigHandeyeLaserlineEstimate {
  RigHandeyeLaserlineParams params;
  std::vector<params::LaserPlane> planes_rig;
  std::vector<RigHandeyeLaserlinePerCamStats> per_cam_stats;
  std::optional<std::vector<RobotDelta>> robot_deltas;  // one per view, when refined
  solver::SolveReport report;
  double mean_reproj_error = 0.0;

  bool operator==(const RigHandeyeLaserlineEstimate&) const = default;
};

// Index 0 when tilt_x is fixed, index 1 when tilt_y is.
ir::FixedMask fix_scheimpflug_mask(bool tilt_x, bool tilt_y);

// The description and initial values of the joint problem (see the header comment),
// with the ids of its blocks: the multi-camera ones (cameras with their sensors, the
// hand-eye, "target_ref" as the one target, the robot-pose corrections) and each
// camera's plane.
struct RigHandeyeLaserlineIr {
  ir::ProblemIR ir;
  solver::ValueMap initial;
  MultiCamBlockIds blocks;
  std::vector<PlaneBlockIds> planes;
};

// The checks of `optimize_rig_handeye_laserline`, then the description and initial
// values it solves (see the header comment).
error::Result<RigHandeyeLaserlineIr> build_rig_handeye_laserline_ir(const RigHandeyeLaserlineDataset& dataset,
                                                                     const RigHandeyeLaserlineParams& initial,
                                                                     const RigHandeyeLaserlineSolveOptions& options);

// The joint problem that `options` describes at a solution, robot-pose corrections
// included, as its judgement reads it (determination.hpp, which leaves the laser rows
// out).
error::Result<SolvedProblem> rig_handeye_laserline_solved(const RigHandeyeLaserlineDataset& dataset,
                                                          const RigHandeyeLaserlineEstimate& solution,
                                                          RigHandeyeLaserlineSolveOptions options);

// Fails with InvalidInput, first failure in this order: "cameras count mismatch",
// "sensors count mismatch", "cam_to_rig count mismatch", "planes_cam count mismatch",
// "{list} length {} must be 0 or match num_cameras {}" for fix_intrinsics,
// fix_scheimpflug, fix_extrinsics and fix_planes, "robot_rot_sigma must be positive",
// "robot_trans_sigma must be positive", "initial_robot_deltas length {} must match
// num_views {}", then the skew packing message; the backend's errors are returned
// unchanged. Blocks held fixed come back exactly as given; each plane block starts from
// its plane with a unit normal. A free plane must pass `check_solved_plane`
// (laserline.hpp) on its camera's laser points at the refined rig: one its camera's
// laser lines do not determine, or one through the camera centre, fails. Fails as the
// statistics do when the refined rig measures nothing (see `compute_stats`).
error::Result<RigHandeyeLaserlineEstimate> optimize_rig_handeye_laserline(
    const RigHandeyeLaserlineDataset& dataset, const RigHandeyeLaserlineParams& initial,
    const RigHandeyeLaserlineSolveOptions& options, const solver::BackendSolveOptions& backend_options);

// The refined rig at every view of `views` in `mode`: the cameras through their tilts,
// cam_se3_rig as the inverses of cam_to_rig, and the rig's pose relative to the target
// along the chain of each view's robot pose, corrected through the SE(3) exponential by
// its entry of `corrections` when given (one per view). What the plane checks and the
// statistics measure, and what the export writes.
CalibratedRig calibrated_rig(std::span<const RigHandeyeLaserlineView> views, ir::HandEyeMode mode,
                             const RigHandeyeLaserlineParams& params,
                             std::optional<std::span<const RobotDelta>> corrections);

// The figures of every camera under `params`, each view's robot pose corrected by its
// entry of `corrections` when given. Points at or behind a camera and non-finite errors
// are skipped. A mean over nothing is never reported as 0: fails with "camera {} has
// no valid projections for error computation" for the first camera whose observed
// points all fail to count, with "no valid projections for error computation" when no
// point counts anywhere, then with "camera {} has no valid laser residuals for error
// computation" for the first camera with laser pixels none of which is measurable.
// Requires the lists of `params` to match the dataset (`optimize_rig_handeye_laserline`
// checks them) and one correction per view.
error::Result<RigHandeyeLaserlineStats> compute_stats(const RigHandeyeLaserlineDataset& dataset,
                                                      const RigHandeyeLaserlineParams& params,
                                                      std::optional<std::span<const RobotDelta>> corrections);

}  // namespace lumetra_optim::problems
