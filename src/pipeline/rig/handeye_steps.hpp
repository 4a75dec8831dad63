// The rig hand-eye pipeline: six steps over a session of RigHandeyeProblem.
//
//   step_intrinsics_init_all_with_seed  closed-form bootstrap of every camera, manual
//                                       seeds optional (the configuration's
//                                       `manual_init` in `run_calibration`)
//   step_intrinsics_optimize_all        every camera refined alone; for Scheimpflug
//                                       rigs bootstrapped without seeds, a multistart
//                                       per camera and the recovery of cameras that
//                                       still fit badly; then the divergence guard
//   step_rig_init_with_seed             camera poses in the rig and rig poses per view
//   step_rig_optimize                   one bundle adjustment over the rig; its cameras,
//                                       tilts and poses feed the hand-eye stage
//   step_handeye_init_with_seed         ("handeye_init") linear hand-eye transform from
//                                       the robot poses and the rig poses, and the
//                                       target pose from view 0; either may be given
//   step_handeye_optimize               ("handeye_optimize") hand-eye bundle
//                                       adjustment of the transform, the target pose,
//                                       the robot-pose corrections and (optionally)
//                                       the camera poses in the rig and the tilts,
//                                       with every camera's intrinsics and distortion
//                                       held; its estimate becomes the output
//
//   mode        rig                  hand-eye transform   target pose
//   EyeInHand   rides on the gripper gripper_se3_rig      base_se3_target
//   EyeToHand   stands still         rig_se3_base         gripper_se3_target
//
// Every step opens with the rig prologue (steps.hpp); failures before an estimator or
// a problem runs are not logged. `run_calibration` runs the six in order and returns
// the first error as it stands.
#pragma once

#include <optional>
#include <vector>

#include "core/iso3.hpp"
#include "pipeline/error.hpp"
#include "pipeline/rig/handeye_problem.hpp"
#include "pipeline/rig/steps.hpp"
#include "pipeline/session.hpp"

namespace lumetra_pipeline::rig {

using RigHandeyeSession = CalibrationSession<RigHandeyeProblem>;
using RigHandeyeRigManualInit = RigManualInit;
using RigHandeyeOptimizeOptions = RigOptimizeOptions;

// Manual values of the hand-eye initialisation, in the meaning of the configured mode.
struct RigHandeyeHandeyeManualInit {
  std::optional<lumetra_core::Iso3> handeye;           // gripper_se3_rig or rig_se3_base
  std::optional<lumetra_core::Iso3> mode_target_pose;  // base_se3_target or gripper_se3_target
};

// Replaces the configuration's `handeye_init.min_motion_angle_deg` (degrees).
struct RigHandeyeInitOptions {
  std::optional<double> min_motion_angle_deg;
};

struct RigHandeyeRigOptimizeResult {
  std::vector<double> per_cam_reproj_errors;  // pixels
  std::vector<lumetra_core::Iso3> cam_se3_rig;
  std::vector<lumetra_core::Iso3> rig_se3_target;
  double mean_reproj_error = 0.0;  // pixels
};

struct HandeyeInitResult {
  lumetra_core::Iso3 handeye;
  lumetra_core::Iso3 mode_target_pose;
};

struct HandeyeOptimizeResult {
  double final_cost_sqrt = 0.0;
  double final_cost = 0.0;
};

// The texts of this pipeline's rig stage.
extern const RigStageTexts kRigHandeyeStageTexts;

Result<RigIntrinsicsInitResult> step_intrinsics_init_all_with_seed(
    RigHandeyeSession& session, const RigIntrinsicsSeeds& seeds,
    const std::optional<RigIntrinsicsInitOptions>& options = std::nullopt);

// A stored pose missing for one of a camera's views is `NotAvailable` "initial pose for
// camera view". Scheimpflug rigs whose bootstrap used no manual seed part run the
// multistart and the recovery (multistart.hpp, recovery.hpp).
Result<PercamRefineResult> step_intrinsics_optimize_all(
    RigHandeyeSession& session, const std::optional<RigHandeyeOptimizeOptions>& options = std::nullopt);

Result<RigInitResult> step_rig_init_with_seed(RigHandeyeSession& session, RigHandeyeRigManualInit seed);

// Stores rig_ba_cam_se3_rig, rig_ba_rig_se3_target, the rig errors and the refined
// cameras (and tilts) in place of the per-camera stage's; sets no output.
Result<RigHandeyeRigOptimizeResult> step_rig_optimize(
    RigHandeyeSession& session, const std::optional<RigHandeyeOptimizeOptions>& options = std::nullopt);

// Stores initial_handeye and initial_mode_target_pose. The linear estimate's failure is
// logged with the estimator's own text and returned as `Numerical`.
Result<HandeyeInitResult> step_handeye_init_with_seed(RigHandeyeSession& session, RigHandeyeHandeyeManualInit seed,
                                                      const std::optional<RigHandeyeInitOptions>& options = std::nullopt);

// Stores handeye_final_cost, handeye_final_cost_sqrt and the output. A failing solve is
// logged and returned as `Optim`.
Result<HandeyeOptimizeResult> step_handeye_optimize(
    RigHandeyeSession& session, const std::optional<RigHandeyeOptimizeOptions>& options = std::nullopt);

// Whether a run judges the cameras it returns (view_spread.hpp), or leaves them to a
// caller that refines them further with more than this run sees (the joint call).
enum class CameraJudgement { Judge, Defer };

// The six steps in order, with the configuration's `manual_init` as the bootstrap's
// seeds and nothing else; the first error is returned unchanged. The hand-eye stage
// holds the cameras: unless deferred, they are judged where they were last refined,
// after the per-camera stage (`check_percam_stage_fixed`) or, when it refines them,
// after the rig bundle adjustment (`check_rig_ba_cameras_fixed`).
Result<void> run_calibration(RigHandeyeSession& session, CameraJudgement judgement = CameraJudgement::Judge);

}  // namespace lumetra_pipeline::rig
