// The single-camera hand-eye pipeline: four steps over a session of
// SingleCamHandeyeProblem.
//
//   step_intrinsics_init_with_seed  ("intrinsics_init") closed-form intrinsics and
//                                   distortion, and one camera_se3_target per view
//                                   from its homography; any part may be given by hand.
//   step_intrinsics_optimize        ("intrinsics_optimize") planar bundle adjustment of
//                                   camera and per-view poses (k3 held fixed).
//   step_handeye_init_with_seed     ("handeye_init") linear hand-eye from the robot
//                                   poses and the refined per-view poses, and the
//                                   target pose from the first view; either may be
//                                   given by hand.
//   step_handeye_optimize           ("handeye_optimize") hand-eye bundle adjustment of
//                                   camera, hand-eye transform, target pose and, when
//                                   configured, robot-pose corrections; its estimate
//                                   becomes the session's output.
//
// `run_calibration` runs the four in order without manual values or overrides and
// returns the first error as it stands. Each step starts with the session's checks and
// its prerequisites (neither logged), stores its results only when it succeeds (the
// hand-eye initialisation clears its four fields first), and logs success with notes or
// the failures its description names.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/camera.hpp"
#include "core/dataset.hpp"
#include "core/iso3.hpp"
#include "pipeline/error.hpp"
#include "pipeline/planar/handeye_problem.hpp"
#include "pipeline/session.hpp"
#include "pipeline/target_pose.hpp"

namespace lumetra_pipeline::planar {

using HandeyeSession = CalibrationSession<SingleCamHandeyeProblem>;
using lumetra_pipeline::estimate_target_pose;

// Manual initial values of the intrinsics initialisation; an absent part is estimated.
struct SingleCamIntrinsicsManualInit {
  std::optional<lumetra_core::FxFyCxCySkew> intrinsics;
  std::optional<lumetra_core::BrownConrady5> distortion;
  std::optional<std::vector<lumetra_core::Iso3>> target_poses;  // camera_se3_target per view
};

// Manual initial values of the hand-eye initialisation; fields of the other mode are
// ignored.
struct SingleCamHandeyeManualInit {
  std::optional<lumetra_core::Iso3> gripper_se3_camera;  // EyeInHand
  std::optional<lumetra_core::Iso3> base_se3_target;     // EyeInHand
  std::optional<lumetra_core::Iso3> camera_se3_base;     // EyeToHand
  std::optional<lumetra_core::Iso3> gripper_se3_target;  // EyeToHand
};

struct IntrinsicsInitResult {
  lumetra_core::PinholeCamera camera;
  std::vector<lumetra_core::Iso3> target_poses;
};

struct IntrinsicsOptimizeResult {
  lumetra_core::PinholeCamera camera;
  std::vector<lumetra_core::Iso3> target_poses;
  double reproj_error = 0.0;  // pixels
};

// The two transforms of the configured mode.
struct HandeyeInitResult {
  lumetra_core::Iso3 handeye;  // gripper_se3_camera or camera_se3_base
  lumetra_core::Iso3 target;   // base_se3_target or gripper_se3_target
};

struct HandeyeOptimizeResult {
  double final_cost = 0.0;
  double reproj_error = 0.0;  // pixels
};

// `init_iterations` replaces the configuration's `intrinsics.init_iterations`.
Result<IntrinsicsInitResult> step_intrinsics_init_with_seed(
    HandeyeSession& session, SingleCamIntrinsicsManualInit seed,
    std::optional<std::uint64_t> init_iterations = std::nullopt);

// `max_iters` and `verbosity` replace the configuration's solver settings.
Result<IntrinsicsOptimizeResult> step_intrinsics_optimize(HandeyeSession& session,
                                                          std::optional<std::uint64_t> max_iters = std::nullopt,
                                                          std::optional<std::uint64_t> verbosity = std::nullopt);

// `min_motion_angle_deg` replaces the configuration's `handeye_init` value.
Result<HandeyeInitResult> step_handeye_init_with_seed(HandeyeSession& session, SingleCamHandeyeManualInit seed,
                                                      std::optional<double> min_motion_angle_deg = std::nullopt);

// `max_iters` and `verbosity` replace the configuration's solver settings.
Result<HandeyeOptimizeResult> step_handeye_optimize(HandeyeSession& session,
                                                    std::optional<std::uint64_t> max_iters = std::nullopt,
                                                    std::optional<std::uint64_t> verbosity = std::nullopt);

// The four steps in order; the first error is returned unchanged, the results of the
// steps before it stay in the session. The camera of the hand-eye refinement is refused
// where the whole problem (views and robot stations) does not fix its focal length
// (`check_focal_lengths_fixed`, view_spread.hpp).
Result<void> run_calibration(HandeyeSession& session);

// The input's views without their robot poses, observations copied unchanged.
std::vector<lumetra_core::View<lumetra_core::NoMeta>> input_to_planar_dataset(const SingleCamHandeyeInput& input);

}  // namespace lumetra_pipeline::planar
