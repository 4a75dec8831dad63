// Single-camera hand-eye: the intrinsics and Brown–Conrady distortion of one camera,
// the hand-eye transform and the pose of a planar target, from views of the target
// taken at known robot poses.
//
//   mode        camera               hand-eye transform    target pose
//   EyeInHand   rides on the gripper gripper_se3_camera    base_se3_target
//   EyeToHand   stands still         camera_se3_base       gripper_se3_target
//
// This header holds the records of the calibration and its problem type for
// `CalibrationSession`:
//   HandeyeMeta, SingleCamHandeyeInput  one view per robot pose, the pose recorded
//                                       with it;
//   SingleCamHandeyeConfig              what the caller may set, with the defaults of
//                                       a session that is given no configuration;
//   SingleCamHandeyeState               what the four steps (handeye_steps.hpp) keep
//                                       between them;
//   SingleCamHandeyeExport              what the caller gets back: the refined camera,
//                                       the two transforms of the mode, the robot-pose
//                                       corrections, and every target point's residual
//                                       recomputed along the hand-eye chain;
//   SingleCamHandeyeProblem             the input and configuration checks and the
//                                       export.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/camera.hpp"
#include "core/image_manifest.hpp"
#include "core/iso3.hpp"
#include "core/residual.hpp"
#include "core/view.hpp"
#include "optim/ir.hpp"
#include "optim/problems/handeye.hpp"
#include "pipeline/config.hpp"
#include "pipeline/error.hpp"
#include "pipeline/problem_type.hpp"

namespace lumetra_pipeline::planar {

using error::Result;
using lumetra_optim::problems::HandEyeEstimate;
using lumetra_optim::problems::RobotDelta;

// Metadata of one view: the robot pose when the view was taken.
struct HandeyeMeta {
  // Maps gripper-frame points into the robot base frame.
  lumetra_core::Iso3 base_se3_gripper;

  bool operator==(const HandeyeMeta&) const = default;
};

struct SingleCamHandeyeInput {
  // One view per robot pose. The target is planar: the pose estimates use only the x
  // and y of the target points.
  std::vector<lumetra_core::View<HandeyeMeta>> views;

  bool operator==(const SingleCamHandeyeInput&) const = default;
};

struct SingleCamHandeyeConfig {
  // The closed-form intrinsics estimate: two alternation rounds, k3 kept at 0, zero
  // skew. Only that estimate reads `fix_k3` and `fix_tangential`; both refinements
  // free everything but k3.
  IntrinsicsInitConfig intrinsics{2, true, false, true};
  // Mounting mode, and the smallest rotation (degrees) a pair of stations must show
  // to enter the linear hand-eye estimate.
  HandeyeInitConfig handeye_init{lumetra_optim::ir::HandEyeMode::EyeInHand, 5.0};
  // Both refinements: at most 50 iterations, silent, plain least squares.
  SolverConfig solver{50, 0, lumetra_optim::ir::RobustLoss::none()};
  // Robot-pose corrections in the hand-eye refinement, with prior deviations of 0.5°
  // (in radians) and 1 mm.
  RobotPoseConfig robot_poses{true, 0.008726646259971648, 0.001};

  bool operator==(const SingleCamHandeyeConfig&) const = default;
};

// Results of the steps. Every field is optional; a new input empties them all.
struct SingleCamHandeyeState {
  // Intrinsics initialisation.
  std::optional<lumetra_core::PinholeCamera> initial_camera;
  std::optional<std::vector<lumetra_core::Iso3>> initial_target_poses;  // camera_se3_target
  // Intrinsics refinement.
  std::optional<lumetra_core::PinholeCamera> optimized_camera;
  std::optional<std::vector<lumetra_core::Iso3>> optimized_target_poses;  // camera_se3_target
  std::optional<double> intrinsics_reproj_error;                          // pixels
  // Hand-eye initialisation: the two fields of the configured mode.
  std::optional<lumetra_core::Iso3> initial_gripper_se3_camera;  // EyeInHand
  std::optional<lumetra_core::Iso3> initial_camera_se3_base;     // EyeToHand
  std::optional<lumetra_core::Iso3> initial_base_se3_target;     // EyeInHand
  std::optional<lumetra_core::Iso3> initial_gripper_se3_target;  // EyeToHand
  // Hand-eye refinement.
  std::optional<double> handeye_final_cost;
  std::optional<double> handeye_reproj_error;  // pixels
};

struct SingleCamHandeyeExport {
  ExportKind kind = ExportKind::SingleCamHandeye;
  lumetra_core::PinholeCamera camera;
  lumetra_optim::ir::HandEyeMode handeye_mode = lumetra_optim::ir::HandEyeMode::EyeInHand;
  // Exactly two of the four are present: the first and third in EyeInHand, the second
  // and fourth in EyeToHand.
  std::optional<lumetra_core::Iso3> gripper_se3_camera;
  std::optional<lumetra_core::Iso3> camera_se3_base;
  std::optional<lumetra_core::Iso3> base_se3_target;
  std::optional<lumetra_core::Iso3> gripper_se3_target;
  // One correction [ωx, ωy, ωz, ρx, ρy, ρz] per view when the robot poses were refined.
  std::optional<std::vector<RobotDelta>> robot_deltas;
  // The refinement's own values (not recomputed from `per_feature_residuals`).
  double mean_reproj_error = 0.0;
  std::vector<double> per_cam_reproj_errors;
  lumetra_core::PerFeatureResiduals per_feature_residuals;
  std::optional<lumetra_core::ImageManifest> image_manifest;  // never set here
};

struct SingleCamHandeyeProblem : ProblemDefaults {
  using Config = SingleCamHandeyeConfig;
  using Input = SingleCamHandeyeInput;
  using State = SingleCamHandeyeState;
  using Output = HandEyeEstimate;
  using Export = SingleCamHandeyeExport;

  static constexpr std::string_view schema_id = "single_cam_handeye_v2";

  // At least 3 views, each with at least 4 target points (a homography needs them).
  static Result<void> validate_input(const Input& input);
  // Positive iteration caps and minimum motion angle; positive sigmas when the robot
  // poses are refined (any value otherwise).
  static Result<void> validate_config(const Config& config);
  // The refined camera and transforms, and every target point's residual along the
  // hand-eye chain with the corrected robot poses.
  static Result<Export> export_(const Input& input, const Output& output, const Config& config);
};

// The camera's view of the target at every station, along the chain the refinement
// optimised (`output`'s hand-eye transform and target pose, the robot pose corrected
// through the SE(3) exponential when it was).
std::vector<lumetra_core::Iso3> station_camera_se3_target(const SingleCamHandeyeInput& input,
                                                          const HandEyeEstimate& output,
                                                          lumetra_optim::ir::HandEyeMode mode);

}  // namespace lumetra_pipeline::planar
