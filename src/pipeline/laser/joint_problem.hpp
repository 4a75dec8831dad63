// Joint rig hand-eye laser-line calibration: a rig of two or more cameras on a robot
// (EyeInHand) or watching it (EyeToHand), each camera with a laser. From per-station
// target observations, laser pixels and robot poses it calibrates the rig, its
// hand-eye transform, the target's place and every camera's laser plane in one bundle
// adjustment, started from a rig hand-eye calibration and a rig laser-line calibration
// run as warm starts (joint_steps.hpp).
//
// Records of the calibration and the checks of its problem type:
//   RigHandeyeLaserlineInput     the stations, with the datasets the warm starts and
//                                the joint solve take from them;
//   RigHandeyeLaserlineConfig    the configurations of both warm starts and of the
//                                joint solve (RigHandeyeLaserlineBaConfig), with the
//                                defaults of a session given no configuration;
//   RigHandeyeLaserlineOutput    the joint estimate and the mode it ran in;
//   RigHandeyeLaserlineExport    planes in rig and camera frames, per-camera
//                                statistics, cameras, tilts, poses, the transforms of
//                                the mode, robot-pose corrections, errors and the
//                                residual of every target point and laser pixel. Its
//                                hand-eye part reads back as a rig hand-eye export, so
//                                it feeds `pixel_to_gripper_point` directly.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/camera.hpp"
#include "core/dataset.hpp"
#include "core/fix_mask.hpp"
#include "core/image_manifest.hpp"
#include "core/iso3.hpp"
#include "core/residual.hpp"
#include "optim/ir.hpp"
#include "optim/laser_plane.hpp"
#include "optim/problems/rig_handeye_laserline.hpp"
#include "pipeline/config.hpp"
#include "pipeline/error.hpp"
#include "pipeline/laser/rig_problem.hpp"
#include "pipeline/problem_type.hpp"
#include "pipeline/rig/handeye_problem.hpp"

namespace lumetra_pipeline::laser {

using error::Result;
using lumetra_optim::ir::HandEyeMode;
using lumetra_optim::problems::LaserlineResidualType;
using lumetra_optim::problems::RigHandeyeLaserlineDataset;
using lumetra_optim::problems::RigHandeyeLaserlineEstimate;
using lumetra_optim::problems::RigHandeyeLaserlinePerCamStats;
using lumetra_optim::problems::RigHandeyeLaserlineView;
using lumetra_optim::problems::RigLaserlineDataset;
using lumetra_optim::problems::RobotDelta;
using lumetra_optim::problems::ScheimpflugFixMask;

struct RigHandeyeLaserlineInput {
  std::vector<RigHandeyeLaserlineView> views;  // one per robot station
  std::size_t num_cameras = 0;

  // The rig hand-eye warm start's dataset: target slots and robot poses (no checks).
  lumetra_core::RigDataset<lumetra_optim::problems::RobotPoseMeta> handeye_dataset() const;
  // Target and laser slots, through the dataset's constructor (its error as `Optim`).
  Result<RigLaserlineDataset> laserline_dataset() const;
  // The joint problem's dataset in `mode`, through its constructor (`Optim`).
  Result<RigHandeyeLaserlineDataset> joint_dataset(HandEyeMode mode) const;

  bool operator==(const RigHandeyeLaserlineInput&) const = default;
};

// The joint bundle adjustment.
struct RigHandeyeLaserlineBaConfig {
  // max_iters and verbosity of the joint solve; its robust loss is not used.
  SolverConfig solver{30, 0, lumetra_optim::ir::RobustLoss::none()};
  LaserlineResidualType laser_residual_type = LaserlineResidualType::PointToPlane;
  lumetra_optim::ir::RobustLoss calib_loss = lumetra_optim::ir::RobustLoss::none();
  // Huber on the laser residuals, as the device's: at the default weight it acts at
  // 10 µm on the point-to-plane distance (as the laser warm start's), so reflections far
  // off the laser line do not bend the planes. A configuration's own loss, "None"
  // included, is kept.
  lumetra_optim::ir::RobustLoss laser_loss = lumetra_optim::ir::RobustLoss::huber(0.001);
  double calib_weight = 1.0;
  double laser_weight = 10000.0;
  // The same for every camera: intrinsics free, k3, p1 and p2 held.
  lumetra_core::CameraFixMask default_camera_fix{{}, {false, false, true, true, true}};
  ScheimpflugFixMask fix_scheimpflug{true, true};
  bool fix_handeye = false;
  bool fix_target_ref = false;
  // A correction per robot pose with priors of 0.5 degree and 1 mm.
  RobotPoseConfig robot_poses{true, 0.008726646259971648, 0.001};

  bool operator==(const RigHandeyeLaserlineBaConfig&) const = default;
};

struct RigHandeyeLaserlineConfig {
  // The rig hand-eye warm start; its reference camera and hand-eye mode also steer the
  // joint solve and the export.
  rig::RigHandeyeConfig handeye{};
  // The laser warm start: at most 200 iterations, point-to-plane residuals.
  RigLaserlineDeviceConfig laserline_init{
      {200, 0, lumetra_optim::ir::RobustLoss::none()}, LaserlineResidualType::PointToPlane};
  RigHandeyeLaserlineBaConfig joint_ba{};

  bool operator==(const RigHandeyeLaserlineConfig&) const = default;
};

// The pipeline keeps nothing between steps: it has one.
struct RigHandeyeLaserlineState {};

struct RigHandeyeLaserlineOutput {
  RigHandeyeLaserlineEstimate estimate;
  HandEyeMode handeye_mode = HandEyeMode::EyeInHand;
};

struct RigHandeyeLaserlineExport {
  ExportKind kind = ExportKind::RigHandeyeLaserline;
  std::vector<lumetra_optim::params::LaserPlane> laser_planes_rig;
  std::vector<lumetra_optim::params::LaserPlane> laser_planes_cam;
  std::vector<RigHandeyeLaserlinePerCamStats> per_camera_stats;
  std::vector<lumetra_core::PinholeCamera> cameras;       // the tilts apart
  std::vector<lumetra_core::ScheimpflugParams> sensors;   // always a list
  std::vector<lumetra_core::Iso3> cam_se3_rig;
  std::vector<lumetra_core::Iso3> rig_se3_target;         // per station
  HandEyeMode handeye_mode = HandEyeMode::EyeInHand;
  // The hand-eye transform and the target pose in the two fields of the mode.
  std::optional<lumetra_core::Iso3> gripper_se3_rig;
  std::optional<lumetra_core::Iso3> rig_se3_base;
  std::optional<lumetra_core::Iso3> base_se3_target;
  std::optional<lumetra_core::Iso3> gripper_se3_target;
  std::optional<std::vector<RobotDelta>> robot_deltas;    // one per station when refined
  double mean_reproj_error = 0.0;
  std::vector<double> per_cam_reproj_errors;
  lumetra_core::PerFeatureResiduals per_feature_residuals;
  std::optional<lumetra_core::ImageManifest> image_manifest;  // never set here

  bool operator==(const RigHandeyeLaserlineExport&) const = default;
};

struct RigHandeyeLaserlineProblem : ProblemDefaults {
  using Config = RigHandeyeLaserlineConfig;
  using Input = RigHandeyeLaserlineInput;
  using State = RigHandeyeLaserlineState;
  using Output = RigHandeyeLaserlineOutput;
  using Export = RigHandeyeLaserlineExport;

  static constexpr std::string_view schema_id = "rig_handeye_laserline_v1";
  // The output was made under the old configuration's mode and reference camera.
  static constexpr bool config_discards_output = true;

  // At least one station and two cameras; every station one target slot and one laser
  // slot per camera.
  static Result<void> validate_input(const Input& input);
  // The rig hand-eye configuration's own checks, then both iteration caps and the two
  // robot-pose sigmas (whether or not the poses are refined).
  static Result<void> validate_config(const Config& config);
  // The reference camera is one of the input's cameras.
  static Result<void> validate_input_config(const Input& input, const Config& config);
  // Camera poses in the rig, the rig pose of every station along the chain (robot
  // poses corrected through the SE(3) exponential), and the residual of every target
  // point and laser pixel with per-camera histograms. Fails with the target
  // residuals' `Core` error, then with the laser residuals' `Optim` error.
  static Result<Export> export_(const Input& input, const Output& output, const Config& config);
};

}  // namespace lumetra_pipeline::laser
