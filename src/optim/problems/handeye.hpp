// Hand-eye problem: refines, in one nonlinear least-squares solve, everything that links
// a calibration target seen by a rig of cameras to a robot whose pose is recorded for
// every view: each camera's intrinsics and Brown–Conrady distortion, each camera's pose
// in the rig, the hand-eye transform, the target pose (one, or one per view when
// relaxed) and, on request, a small correction of every recorded robot pose held near
// zero by a prior.
//
//   mode        rig                handeye            target pose
//   EyeInHand   rides on gripper   gripper_se3_rig    base_se3_target
//   EyeToHand   stands still       rig_se3_base       gripper_se3_target
//
// For a view with robot pose B (base_se3_gripper) and target pose T the rig sees the
// target at handeye⁻¹·B⁻¹·T (EyeInHand) or handeye·B·T (EyeToHand); camera i at
// cam_to_rig[i]⁻¹ composed on the left.
//
// Robot-pose corrections δ = [ω, ρ] act on the left of B through the SE(3) exponential,
// B′ = exp(δ)·B, everywhere: in the residuals, in `apply_robot_delta`, in the statistics
// and in the per-view poses of `handeye_observer_se3_target`, so that what is reported
// is what was optimised.
//
// The description is the shared multi-camera one (multicam_builder.hpp) with the
// hand-eye pose part and untilted sensors. A solved camera that is degenerate
// (solved_camera.hpp) fails the call with a numerical error naming it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/camera.hpp"
#include "core/fix_mask.hpp"
#include "core/iso3.hpp"
#include "core/view.hpp"
#include "optim/error.hpp"
#include "optim/ir.hpp"
#include "optim/problems/blocks.hpp"
#include "optim/problems/determination.hpp"
#include "optim/problems/multicam_builder.hpp"
#include "optim/problems/reproj_stats.hpp"
#include "optim/problems/robot_pose_meta.hpp"
#include "optim/solver/backend.hpp"
#include "optim/solver/solve_report.hpp"

namespace lumetra_optim::problems {

// A six-value robot-pose correction [ωx, ωy, ωz, ρx, ρy, ρz], rotation first.
using RobotDelta = std::array<double, 6>;

struct HandEyeDataset {
  std::vector<lumetra_core::RigView<RobotPoseMeta>> views;
  std::size_t num_cameras = 0;
  ir::HandEyeMode mode = ir::HandEyeMode::EyeInHand;

  // At least one view, and num_cameras slots in every view; InvalidInput "need at
  // least one view" or "view {} has {} cameras, expected {}" otherwise.
  static error::Result<HandEyeDataset> create(std::vector<lumetra_core::RigView<RobotPoseMeta>> views,
                                              std::size_t num_cameras, ir::HandEyeMode mode);

  bool operator==(const HandEyeDataset&) const = default;
};

// Initial values and solution.
struct HandEyeParams {
  std::vector<lumetra_core::PinholeCamera> cameras;  // one per camera
  std::vector<lumetra_core::Iso3> cam_to_rig;        // camera coordinates → rig frame
  // Initial: entry 0 is the single target pose, or one per view when relaxed.
  // Solution: always one per view.
  std::vector<lumetra_core::Iso3> target_poses;
  lumetra_core::Iso3 handeye;

  bool operator==(const HandEyeParams&) const = default;
};

struct HandEyeSolveOptions {
  ir::RobustLoss robust_loss;  // on every reprojection residual
  lumetra_core::CameraFixMask default_camera_fix;
  // Entry i, when present, replaces the default for camera i as a whole.
  std::vector<std::optional<lumetra_core::CameraFixMask>> per_cam_fix;
  // True entry i holds camera i's rig pose; cameras past the end are free.
  std::vector<bool> fix_extrinsics;
  bool fix_handeye = false;
  bool relax_target_poses = false;
  // View indices whose target pose stays fixed (relaxed only); an index that names no
  // view fixes nothing.
  std::vector<std::size_t> fix_target_poses;
  bool refine_robot_poses = false;
  double robot_rot_sigma = 0.0;    // radians
  double robot_trans_sigma = 0.0;  // metres
};

struct HandEyeEstimate {
  // Cameras with skew 0 and iters 8; one target pose per view. A block the caller held
  // fixed comes back exactly as given.
  HandEyeParams params;
  std::vector<double> per_cam_reproj_errors;  // pixels, one per camera
  double mean_reproj_error = 0.0;             // pixels, over all counted points
  // One correction per view, exactly when robot poses were refined.
  std::optional<std::vector<RobotDelta>> robot_deltas;
  solver::SolveReport report;
};

using HandEyeReprojError = CameraReprojError;

// Checks (InvalidInput, first failure): camera count, cam_to_rig count, a target pose,
// target-pose count or fix_target_poses without relaxing, then the two sigmas when
// robot poses are refined. Then builds, validates, solves, unpacks and measures.
error::Result<HandEyeEstimate> optimize_handeye(HandEyeDataset dataset, HandEyeParams initial,
                                                HandEyeSolveOptions opts,
                                                const solver::BackendSolveOptions& backend_opts);

// The same with other solver components (tests).
error::Result<HandEyeEstimate> optimize_handeye_with_backend(HandEyeDataset dataset, HandEyeParams initial,
                                                             HandEyeSolveOptions opts,
                                                             const solver::BackendSolveOptions& backend_opts,
                                                             const solver::SolverComponents& components);

// The checks both hand-eye problems make after their own count checks: at least one
// target pose; with relaxed target poses one per view, else no fix_target_poses (failing
// with `fix_without_relax`, each problem's own wording); then, when robot poses are
// refined, the two sigmas. The first failure, as InvalidInput.
std::optional<error::Error> check_target_and_robot_options(std::span<const lumetra_core::Iso3> target_poses,
                                                           std::size_t num_views, const HandEyeSolveOptions& opts,
                                                           std::string_view fix_without_relax);

// The block description and initial values of a checked problem (exposed for tests and
// for inspection of what a solve will see). Fails only on the skew check.
error::Result<MultiCamReprojectionIr> build_handeye_ir(const HandEyeDataset& dataset,
                                                       const HandEyeParams& initial,
                                                       const HandEyeSolveOptions& opts);

// The shared builder's inputs for a checked problem: one camera part per camera
// (untilted) and the hand-eye pose part. The tilted variant fills in each camera's
// tilt and its fixed entries and turns on the tilted sensor.
struct HandEyeIrInputs {
  std::vector<RigCameraPart> cameras;
  MultiCamReprojectionIrOptions options;
};
HandEyeIrInputs handeye_ir_inputs(const HandEyeDataset& dataset, const HandEyeParams& initial,
                                  const HandEyeSolveOptions& opts);

// The problem that `opts` describes at a solution, robot-pose corrections included, as
// its judgement reads it (determination.hpp).
error::Result<SolvedProblem> handeye_solved(const HandEyeDataset& dataset, const HandEyeEstimate& solution,
                                            const HandEyeSolveOptions& opts);

// Reads a solution back by the ids of the blocks `build_handeye_ir` wrote into the
// estimate's params and robot_deltas (statistics and report are left to the caller).
// Blocks the caller held fixed come back exactly as given; conversion failures are
// returned unchanged.
error::Result<HandEyeEstimate> read_handeye_solution(const SolvedBlocks& solution, const MultiCamBlockIds& blocks,
                                                     const HandEyeDataset& dataset, const HandEyeParams& initial,
                                                     const HandEyeSolveOptions& opts);

// Unweighted pixel errors of a solution: per view the target pose is target_poses[v]
// when the list holds one per view, else target_poses[0] (identity for an empty list);
// the robot pose is corrected by the view's entry of `corrections` when given. Points
// at or behind a camera are skipped; every other error counts, also a non-finite one.
//
// Fails with InvalidInput when the cameras, cam_to_rig poses, a view's camera slots or
// the corrections do not match the dataset, and with the core's InvalidInput "no valid
// projections for error computation" when no point is counted at all, or "camera {} has
// no valid projections for error computation" for the first observed camera without
// one: a mean over nothing is not reported as 0 px. A camera without any observation is
// skipped, with 0 as its entry (reproj_stats.hpp).
error::Result<HandEyeReprojError> compute_handeye_reproj_error(
    const HandEyeDataset& dataset, const HandEyeParams& params,
    std::optional<std::span<const RobotDelta>> corrections = std::nullopt);

// exp(δ)·pose: the correction on the left, in the base frame, through the SE(3)
// exponential the residuals use (translation V·ρ). A zero correction returns the pose
// unchanged.
lumetra_core::Iso3 apply_robot_delta(const lumetra_core::Iso3& pose, const RobotDelta& delta);

// The rig-from-target pose of each view: handeye⁻¹·B′⁻¹·target (EyeInHand) or
// handeye·B′·target (EyeToHand), B′ the robot pose corrected by its entry of
// `corrections` when that list has one for it.
std::vector<lumetra_core::Iso3> handeye_observer_se3_target(
    ir::HandEyeMode mode, const lumetra_core::Iso3& handeye, const lumetra_core::Iso3& target,
    std::span<const lumetra_core::Iso3> robot_poses,
    std::optional<std::span<const RobotDelta>> corrections = std::nullopt);

// The rig-from-target pose of each view as the statistics take it: the view's target
// pose (see `compute_handeye_reproj_error`) chained as in `handeye_observer_se3_target`
// with the view's recorded robot pose. `corrections`, when given, holds one per view.
std::vector<lumetra_core::Iso3> statistics_rig_se3_target(
    const HandEyeDataset& dataset, const lumetra_core::Iso3& handeye,
    std::span<const lumetra_core::Iso3> target_poses, std::optional<std::span<const RobotDelta>> corrections);

// The solved corrections of the "robot_delta/{v}" blocks, in order.
std::vector<RobotDelta> solved_robot_deltas(const SolvedBlocks& solution, std::span<const ir::ParamId> blocks);

// The corrections an estimate holds, in the form the statistics take them.
inline std::optional<std::span<const RobotDelta>> corrections_of(
    const std::optional<std::vector<RobotDelta>>& robot_deltas) {
  if (!robot_deltas) return std::nullopt;
  return std::span<const RobotDelta>(*robot_deltas);
}

}  // namespace lumetra_optim::problems
