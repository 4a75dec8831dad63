// Rig hand-eye: a rig of two or more cameras on a robot gripper looking at a target
// fixed in the robot base frame (EyeInHand), or standing still and looking at a target
// the gripper carries (EyeToHand). The calibration gives per-camera camera models, the
// camera poses in the rig, the hand-eye transform, the target pose and, optionally, a
// correction of every recorded robot pose.
//
// Records of the calibration and the checks of its problem type:
//   RigHandeyeConfig                what the caller may set, with the defaults of a
//                                   session that is given no configuration;
//   HandeyeBaConfig                 options of the hand-eye bundle adjustment;
//   RigHandeyeIntrinsicsManualInit  optional per-camera seeds of the bootstrap;
//   RigHandeyeState                 what the steps keep between them;
//   RigHandeyeOutput                the hand-eye bundle adjustment's estimate;
//   RigHandeyeExport                what the caller gets back: cameras, tilts, camera
//                                   poses in the rig, per-view rig poses along the
//                                   hand-eye chain, the two transforms of the mode,
//                                   robot-pose corrections, errors and the residual of
//                                   every target point. Read back (by the laser-line
//                                   calls) and turned into the laser pipelines'
//                                   `RigUpstreamCalibration`.
// `RigHandeyeProblem` holds the input and configuration checks and the export; the
// steps live in handeye_steps.hpp (the per-camera and rig stages are shared, steps.hpp).
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "core/camera.hpp"
#include "core/dataset.hpp"
#include "core/image_manifest.hpp"
#include "core/iso3.hpp"
#include "core/residual.hpp"
#include "optim/ir.hpp"
#include "optim/problems/handeye.hpp"
#include "optim/problems/handeye_scheimpflug.hpp"
#include "optim/problems/robot_pose_meta.hpp"
#include "pipeline/config.hpp"
#include "pipeline/error.hpp"
#include "pipeline/problem_type.hpp"
#include "pipeline/rig/family.hpp"
#include "pipeline/rig/sensor_mode.hpp"
#include "pipeline/rig/state.hpp"
#include "pipeline/upstream.hpp"

namespace lumetra_pipeline::rig {

using error::Result;

struct HandeyeBaConfig {
  // A correction per robot pose with priors of 0.5 degree and 1 mm.
  RobotPoseConfig robot_poses{true, 0.008726646259971648, 0.001};
  // Whether every camera but the reference moves in the rig during the hand-eye solve.
  bool refine_cam_se3_rig = false;
  // Scheimpflug rigs: whether the hand-eye solve frees both tilts of every camera.
  bool refine_scheimpflug = false;

  bool operator==(const HandeyeBaConfig&) const = default;
};

// Manual seeds of the per-camera bootstrap; a present list has one entry per camera
// (checked by the bootstrap, not here).
struct RigHandeyeIntrinsicsManualInit {
  std::optional<std::vector<lumetra_core::FxFyCxCySkew>> per_cam_intrinsics;
  std::optional<std::vector<lumetra_core::BrownConrady5>> per_cam_distortion;
  std::optional<std::vector<lumetra_core::ScheimpflugParams>> per_cam_sensors;

  // The bootstrap's seed record holding the same three lists.
  RigIntrinsicsSeeds seeds() const { return {per_cam_intrinsics, per_cam_distortion, per_cam_sensors}; }

  bool operator==(const RigHandeyeIntrinsicsManualInit&) const = default;
};

struct RigHandeyeConfig {
  IntrinsicsInitConfig intrinsics{2, true, false, true};
  std::optional<RigHandeyeIntrinsicsManualInit> manual_init;
  SensorMode sensor = PinholeMode{};
  RigConfig rig{0, false};
  HandeyeInitConfig handeye_init{lumetra_optim::ir::HandEyeMode::EyeInHand, 5.0};
  SolverConfig solver{50, 0, lumetra_optim::ir::RobustLoss::none()};
  HandeyeBaConfig handeye_ba{};

  bool operator==(const RigHandeyeConfig&) const = default;
};

// The shared per-camera and rig fields, and what the rig bundle adjustment and the
// hand-eye stage of this pipeline add.
struct RigHandeyeState : RigCameraState {
  // Rig bundle adjustment: camera poses in the rig and rig poses per view.
  std::optional<std::vector<lumetra_core::Iso3>> rig_ba_cam_se3_rig;
  std::optional<std::vector<lumetra_core::Iso3>> rig_ba_rig_se3_target;
  // Its last linearisation (for the judgement of the cameras it refined).
  std::shared_ptr<const lumetra_optim::solver::Linearization> rig_ba_linearization;
  // Hand-eye initialisation: gripper_se3_rig (EyeInHand) or rig_se3_base (EyeToHand),
  // and base_se3_target (EyeInHand) or gripper_se3_target (EyeToHand).
  std::optional<lumetra_core::Iso3> initial_handeye;
  std::optional<lumetra_core::Iso3> initial_mode_target_pose;
  // Hand-eye bundle adjustment.
  std::optional<double> handeye_final_cost;
  std::optional<double> handeye_final_cost_sqrt;
};

using RigHandeyeOutput = std::variant<lumetra_optim::problems::HandEyeEstimate,
                                      lumetra_optim::problems::HandEyeScheimpflugEstimate>;

struct RigHandeyeExport {
  ExportKind kind = ExportKind::RigHandeye;
  // Brown–Conrady, identity sensor, also for Scheimpflug rigs (the tilts are apart).
  std::vector<lumetra_core::PinholeCamera> cameras;
  std::optional<std::vector<lumetra_core::ScheimpflugParams>> sensors;  // Scheimpflug rigs only
  std::vector<lumetra_core::Iso3> cam_se3_rig;     // per camera: rig frame → camera frame
  std::vector<lumetra_core::Iso3> rig_se3_target;  // per view, along the hand-eye chain
  lumetra_optim::ir::HandEyeMode handeye_mode = lumetra_optim::ir::HandEyeMode::EyeInHand;
  // The hand-eye transform and the target pose, in the two fields of the mode:
  // gripper_se3_rig and base_se3_target (EyeInHand) or rig_se3_base and
  // gripper_se3_target (EyeToHand); the other two are absent.
  std::optional<lumetra_core::Iso3> gripper_se3_rig;
  std::optional<lumetra_core::Iso3> rig_se3_base;
  std::optional<lumetra_core::Iso3> base_se3_target;
  std::optional<lumetra_core::Iso3> gripper_se3_target;
  // One correction [ωx, ωy, ωz, ρx, ρy, ρz] per view when the robot poses were refined.
  std::optional<std::vector<lumetra_optim::problems::RobotDelta>> robot_deltas;
  // The hand-eye solve's own statistics (not recomputed from the residuals), pixels.
  double mean_reproj_error = 0.0;
  std::vector<double> per_cam_reproj_errors;
  lumetra_core::PerFeatureResiduals per_feature_residuals;
  std::optional<lumetra_core::ImageManifest> image_manifest;  // never set here

  // The fixed rig calibration of the laser-line pipelines: the cameras' intrinsics and
  // distortion, their tilts (zero tilts when the record has none; "sensor count {} !=
  // camera count {}" when it has another number), `cam_se3_rig` as it stands and the
  // `rig_se3_target` handed in.
  Result<RigUpstreamCalibration> to_upstream_calibration(std::vector<lumetra_core::Iso3> rig_se3_target) const;
  // The hand-eye transform of `mode`: gripper_se3_rig (EyeInHand) or rig_se3_base
  // (EyeToHand); "EyeInHand export missing gripper_se3_rig" or "EyeToHand export
  // missing rig_se3_base" when that field is absent.
  Result<lumetra_core::Iso3> mode_handeye(lumetra_optim::ir::HandEyeMode mode) const;
  // The target pose of `mode`: base_se3_target (EyeInHand) or gripper_se3_target
  // (EyeToHand); "EyeInHand export missing base_se3_target" or "EyeToHand export
  // missing gripper_se3_target" when that field is absent.
  Result<lumetra_core::Iso3> mode_target_pose(lumetra_optim::ir::HandEyeMode mode) const;
  // The cameras' tilts: `sensors`, or a zero tilt per camera when the record has none
  // (a present list is returned whatever its length).
  std::vector<lumetra_core::ScheimpflugParams> tilts_or_zero() const;

  bool operator==(const RigHandeyeExport&) const = default;
};

// The rig's pose relative to the target at every station, along the hand-eye chain of
// `mode` the solve optimised: each view's recorded robot pose (`meta.base_se3_gripper`)
// corrected by its entry of `robot_deltas` when there are corrections.
template <class View>
std::vector<lumetra_core::Iso3> station_rig_se3_target(
    lumetra_optim::ir::HandEyeMode mode, const lumetra_core::Iso3& handeye, const lumetra_core::Iso3& target,
    const std::vector<View>& views,
    const std::optional<std::vector<lumetra_optim::problems::RobotDelta>>& robot_deltas) {
  namespace problems = lumetra_optim::problems;
  std::vector<lumetra_core::Iso3> robot_poses;
  robot_poses.reserve(views.size());
  for (const View& view : views) robot_poses.push_back(view.meta.base_se3_gripper);
  std::optional<std::span<const problems::RobotDelta>> corrections;
  if (robot_deltas) corrections = std::span<const problems::RobotDelta>(*robot_deltas);
  return problems::handeye_observer_se3_target(mode, handeye, target, robot_poses, corrections);
}

// The mode of a hand-eye export and its two transforms: `handeye` and `target` in
// gripper_se3_rig and base_se3_target (EyeInHand) or in rig_se3_base and
// gripper_se3_target (EyeToHand); the other two fields are left as they are.
template <class Export>
void set_mode_transforms(Export& out, lumetra_optim::ir::HandEyeMode mode, const lumetra_core::Iso3& handeye,
                         const lumetra_core::Iso3& target) {
  out.handeye_mode = mode;
  if (mode == lumetra_optim::ir::HandEyeMode::EyeInHand) {
    out.gripper_se3_rig = handeye;
    out.base_se3_target = target;
  } else {
    out.rig_se3_base = handeye;
    out.gripper_se3_target = target;
  }
}

struct RigHandeyeProblem : ProblemDefaults {
  using Config = RigHandeyeConfig;
  using Input = lumetra_core::RigDataset<lumetra_optim::problems::RobotPoseMeta>;
  using State = RigHandeyeState;
  using Output = RigHandeyeOutput;
  using Export = RigHandeyeExport;

  static constexpr std::string_view schema_id = "rig_handeye_v2";

  // At least 3 views and 2 cameras; every view has one slot per camera and at least
  // one observation. Robot poses are not examined.
  static Result<void> validate_input(const Input& input);
  // In order: max_iters, init_iterations, min_motion_angle_deg, the two robot-pose
  // sigmas (whether or not the poses are refined), then Brown–Conrady for Scheimpflug
  // rigs.
  static Result<void> validate_config(const Config& config);
  // The estimate under the mode of the current configuration: cam_se3_rig as the
  // inverses of the solved cam_to_rig, the first solved target pose, the rig pose of
  // every view along the chain with its corrected robot pose, and the residual of
  // every observed point with per-camera histograms. Fails with "no target pose in
  // output", or with the residuals' `Core` error.
  static Result<Export> export_(const Input& input, const Output& output, const Config& config);
};

}  // namespace lumetra_pipeline::rig
