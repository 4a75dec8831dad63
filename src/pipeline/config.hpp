// Settings shared by several calibration pipelines, and the kind tag of every export.
//
// The records are plain values. The pipeline configurations embed them under keys of
// their own; the pipeline steps hand their fields on to the closed-form estimators and
// to the refinements. None of them carries defaults or checks its values: a pipeline's
// default configuration supplies whole records, and the pipeline checks values (a
// `max_iters` of 0, a non-positive sigma) when its configuration is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "linear/iterative_intrinsics.hpp"
#include "optim/ir.hpp"
#include "optim/solver/backend.hpp"
#include "pipeline/error.hpp"

namespace lumetra_pipeline {

// The nonlinear refinement of a pipeline.
struct SolverConfig {
  // Iteration cap of the Levenberg–Marquardt solve.
  std::uint64_t max_iters = 0;
  // Console output of the solve: 0 nothing, >= 1 the stop notice, >= 2 also one
  // progress line per accepted step.
  std::uint64_t verbosity = 0;
  // Loss that the pipeline attaches to the residual blocks it chooses.
  lumetra_optim::ir::RobustLoss robust_loss;

  bool operator==(const SolverConfig&) const = default;
};

// Options of the iterative closed-form intrinsics estimate.
struct IntrinsicsInitConfig {
  // Rounds of undistort, fit distortion, re-estimate intrinsics.
  std::uint64_t init_iterations = 0;
  // The distortion fit keeps k3 at 0.
  bool fix_k3 = false;
  // The distortion fit keeps p1 and p2 at 0.
  bool fix_tangential = false;
  // The intrinsics estimate forces the skew to 0.
  bool zero_skew = false;

  bool operator==(const IntrinsicsInitConfig&) const = default;
};

// Options of the linear hand-eye estimate.
struct HandeyeInitConfig {
  lumetra_optim::ir::HandEyeMode handeye_mode = lumetra_optim::ir::HandEyeMode::EyeInHand;
  // Motion pairs that rotate less than this (degrees) are left out of the estimate.
  double min_motion_angle_deg = 0.0;

  bool operator==(const HandeyeInitConfig&) const = default;
};

// Correction of the recorded robot poses inside a hand-eye bundle adjustment.
struct RobotPoseConfig {
  // Whether each view's robot pose gets a correction with a prior.
  bool refine = false;
  // Prior standard deviations of the correction: radians for its rotation part,
  // metres for its translation part. Used only when `refine` is set.
  double rot_sigma = 0.0;
  double trans_sigma = 0.0;

  bool operator==(const RobotPoseConfig&) const = default;
};

// Both prior sigmas positive, in this order: "robot_rot_sigma must be positive", then
// "robot_trans_sigma must be positive" (a NaN is refused too). Whether `refine` is set
// is the caller's business.
error::Result<void> check_robot_pose_sigmas(const RobotPoseConfig& robot_poses);

// Multi-camera rigs.
struct RigConfig {
  // The camera whose frame is the rig frame; the rig pipelines check it against the
  // camera count.
  std::uint64_t reference_camera_idx = 0;
  // Whether the rig bundle adjustment also refines intrinsics and distortion.
  bool refine_intrinsics_in_rig_ba = false;

  bool operator==(const RigConfig&) const = default;
};

// The calibration that produced an export; written as the first key `kind` of every
// export. The name is the pipeline's schema id without its version suffix.
enum class ExportKind {
  PlanarIntrinsics,
  ScheimpflugIntrinsics,
  SingleCamHandeye,
  LaserlineDevice,
  RigExtrinsics,
  RigHandeye,
  RigLaserlineDevice,
  RigHandeyeLaserline,
};

// Every kind with its name, in the order of the variant indices: the one list that
// `name` and the payload reader (its "expected one of ..." message) read.
struct ExportKindName {
  ExportKind kind;
  std::string_view name;
};
inline constexpr ExportKindName kExportKindNames[] = {
    {ExportKind::PlanarIntrinsics, "planar_intrinsics"},
    {ExportKind::ScheimpflugIntrinsics, "scheimpflug_intrinsics"},
    {ExportKind::SingleCamHandeye, "single_cam_handeye"},
    {ExportKind::LaserlineDevice, "laserline_device"},
    {ExportKind::RigExtrinsics, "rig_extrinsics"},
    {ExportKind::RigHandeye, "rig_handeye"},
    {ExportKind::RigLaserlineDevice, "rig_laserline_device"},
    {ExportKind::RigHandeyeLaserline, "rig_handeye_laserline"},
};
static_assert(
    [] {
      for (std::size_t i = 0; i < std::size(kExportKindNames); ++i) {
        if (kExportKindNames[i].kind != static_cast<ExportKind>(i)) return false;
      }
      return std::size(kExportKindNames) == static_cast<std::size_t>(ExportKind::RigHandeyeLaserline) + 1;
    }(),
    "kExportKindNames lists every kind once, in the order of the variant indices");

// "planar_intrinsics", "scheimpflug_intrinsics", ...
std::string_view name(ExportKind kind);

// Options of the iterative intrinsics estimate from an `IntrinsicsInitConfig`: the
// distortion fit with 8 undistortion iterations and the configuration's k3 and
// tangential flags, `init_iterations` rounds (or a step's override) and its zero-skew
// flag.
lumetra_linear::IterativeIntrinsicsOptions iterative_intrinsics_options(
    const IntrinsicsInitConfig& init, std::optional<std::uint64_t> init_iterations = std::nullopt);

// The backend options of every nonlinear refinement of the pipelines. A step sets only
// what its configuration decides: `max_iters` and `verbosity` from a step's overrides
// when given, else from `solver`, handed on unchecked (a cap of 0 runs no iteration).
// The stop tolerances stay absent, so every pipeline refines with the backend's
// defaults (the loop's `solver::LmOptions`), and the normal equations are solved by sparse
// Cholesky. A stage that derives its own iteration limits starts from these options
// and changes only `max_iters`.
lumetra_optim::solver::BackendSolveOptions backend_options(const SolverConfig& solver,
                                                           std::optional<std::uint64_t> max_iters = std::nullopt,
                                                           std::optional<std::uint64_t> verbosity = std::nullopt);

}  // namespace lumetra_pipeline
