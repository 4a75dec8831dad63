// Rig extrinsics problems: a rig of cameras observes a calibration target together.
// One nonlinear least-squares solve over the reprojection errors of all observed
// points refines each camera's intrinsics and Brown–Conrady distortion, each camera's
// pose in the rig (cam_to_rig, camera coordinates → rig frame) and the target's pose
// in the rig frame for every view (rig_from_target). Camera i sees target point X of
// view v at cam_to_rig[i]⁻¹ · rig_from_target[v] · X.
//
// Two variants share one description (the multi-camera builder of
// multicam_builder.hpp with the rig pose part):
//   optimize_rig_extrinsics              untilted sensors; statistics from the core's
//                                        per-camera rig statistics
//   optimize_rig_extrinsics_scheimpflug  a tilted (Scheimpflug) sensor per camera with
//                                        its two angles refined or held per camera;
//                                        statistics from
//                                        `compute_rig_scheimpflug_reprojection`
//
// Blocks, in order: every "cam/{i}", every "dist/{i}", (every "sensor/{i}"), every
// "extr/{i}"; then view by view "rig_pose/{v}" and the view's residuals.
//
// Statistics of both variants (reproj_stats.hpp): a camera that no view observes is
// skipped, its per-camera error 0 (a dataset may hold one camera's observations only);
// an observed camera with no counted point fails ("camera {} has no valid projections
// for error computation"), and so does a dataset with no counted point at all: a mean
// over nothing is not 0 px.
//
// A solved camera that is degenerate (solved_camera.hpp) fails the call with a
// numerical error naming it, before any statistics.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/camera.hpp"
#include "core/dataset.hpp"
#include "core/fix_mask.hpp"
#include "core/iso3.hpp"
#include "core/view.hpp"
#include "optim/error.hpp"
#include "optim/ir.hpp"
#include "optim/problems/multicam_builder.hpp"
#include "optim/problems/planar_builder.hpp"
#include "optim/problems/reproj_stats.hpp"
#include "optim/solver/backend.hpp"
#include "optim/solver/solve_report.hpp"

namespace lumetra_optim::problems {

using RigDataset = lumetra_core::RigDataset<lumetra_core::NoMeta>;

struct RigExtrinsicsParams {
  std::vector<lumetra_core::PinholeCamera> cameras;  // one per camera
  std::vector<lumetra_core::Iso3> cam_to_rig;        // one per camera
  std::vector<lumetra_core::Iso3> rig_from_target;   // one per view

  bool operator==(const RigExtrinsicsParams&) const = default;
};

struct RigExtrinsicsSolveOptions {
  ir::RobustLoss robust_loss;  // on every reprojection residual
  lumetra_core::CameraFixMask default_camera_fix;
  // Entry i, when present, replaces the default for camera i as a whole.
  std::vector<std::optional<lumetra_core::CameraFixMask>> per_cam_fix;
  // True entry i holds camera i's rig pose; cameras past the end are free.
  std::vector<bool> fix_extrinsics;
  // Views whose rig_from_target stays fixed; an index that names no view fixes nothing.
  std::vector<std::size_t> fix_rig_poses;
};

struct RigExtrinsicsEstimate {
  // Cameras with skew 0 and iters 8. A pose the caller held fixed comes back exactly
  // as given.
  std::vector<lumetra_core::PinholeCamera> cameras;
  std::vector<lumetra_core::Iso3> cam_to_rig;
  std::vector<lumetra_core::Iso3> rig_from_target;
  std::vector<double> per_cam_reproj_errors;  // pixels
  double mean_reproj_error = 0.0;             // pixels, each camera weighted by its point count
  solver::SolveReport report;
};

// Checks (InvalidInput, first failure): the dataset's own invariants (a view, and
// num_cameras slots in every view), then "intrinsics count {} != num_cameras {}",
// "cam_to_rig count {} != num_cameras {}", "rig_from_target count {} != num_views {}".
// Then builds, validates, solves, unpacks and measures.
error::Result<RigExtrinsicsEstimate> optimize_rig_extrinsics(RigDataset dataset, RigExtrinsicsParams initial,
                                                             RigExtrinsicsSolveOptions opts,
                                                             const solver::BackendSolveOptions& backend_opts);

// The block description and initial values of a checked problem. Fails only on the
// skew check of the intrinsics packing.
error::Result<MultiCamReprojectionIr> build_rig_extrinsics_ir(const RigDataset& dataset,
                                                              const RigExtrinsicsParams& initial,
                                                              const RigExtrinsicsSolveOptions& opts);

// Σ mean_i·count_i / Σ count_i over the cameras, 0 when nothing was counted.
double weighted_mean_error(std::span<const double> means, std::span<const std::size_t> counts);

}  // namespace lumetra_optim::problems

namespace lumetra_optim::problems {

struct RigExtrinsicsScheimpflugParams {
  std::vector<lumetra_core::PinholeCamera> cameras;
  std::vector<lumetra_core::ScheimpflugParams> sensors;  // tilts in radians, one per camera
  std::vector<lumetra_core::Iso3> cam_to_rig;
  std::vector<lumetra_core::Iso3> rig_from_target;

  bool operator==(const RigExtrinsicsScheimpflugParams&) const = default;
};

struct RigExtrinsicsScheimpflugSolveOptions : RigExtrinsicsSolveOptions {
  ScheimpflugFixMask default_scheimpflug_fix;
  // Entry i, when present, replaces the default for camera i.
  std::vector<std::optional<ScheimpflugFixMask>> per_cam_scheimpflug_fix;
};

struct RigExtrinsicsScheimpflugEstimate {
  std::vector<lumetra_core::PinholeCamera> cameras;
  std::vector<lumetra_core::ScheimpflugParams> sensors;  // a tilt the caller fixed comes back as given
  std::vector<lumetra_core::Iso3> cam_to_rig;
  std::vector<lumetra_core::Iso3> rig_from_target;
  std::vector<double> per_cam_reproj_errors;
  double mean_reproj_error = 0.0;
  solver::SolveReport report;
};

// Checks as the untilted problem, with "sensors count {} != num_cameras {}" after the
// camera count. The "sensor/{i}" blocks are read back with "scheimpflug block must
// have 2 entries" for any other length.
error::Result<RigExtrinsicsScheimpflugEstimate> optimize_rig_extrinsics_scheimpflug(
    RigDataset dataset, RigExtrinsicsScheimpflugParams initial, RigExtrinsicsScheimpflugSolveOptions opts,
    const solver::BackendSolveOptions& backend_opts);

error::Result<MultiCamReprojectionIr> build_rig_extrinsics_scheimpflug_ir(
    const RigDataset& dataset, const RigExtrinsicsScheimpflugParams& initial,
    const RigExtrinsicsScheimpflugSolveOptions& opts);

// Mean pixel errors of tilted cameras over a rig's views.
using TiltedReprojError = CameraReprojError;

// Camera i (with sensors[i] compiled into its tilt homography) sees point k of view v
// at cam_se3_rig[i] · rig_se3_target[v] · points_3d[k]. Points at or behind a camera
// are skipped; an error that is not finite (a zero homography denominator) is left out.
// Weights play no part. Fails with InvalidInput when the cameras, sensors, cam_se3_rig
// poses or a view's slots do not match the camera count, or the rig_se3_target poses
// the views; with the core's InvalidInput "no valid projections for error computation"
// when nothing is counted, else "camera {} has no valid projections for error
// computation" for the first observed camera without a counted point; a camera
// without any observation is skipped, with 0 as its entry (reproj_stats.hpp).
error::Result<TiltedReprojError> tilted_rig_reprojection(
    std::span<const lumetra_core::RigViewObs* const> views, std::size_t num_cameras,
    std::span<const lumetra_core::PinholeCamera> cameras, std::span<const lumetra_core::ScheimpflugParams> sensors,
    std::span<const lumetra_core::Iso3> cam_se3_rig, std::span<const lumetra_core::Iso3> rig_se3_target);

// The statistics of the tilted rig problem: `tilted_rig_reprojection` over the dataset.
error::Result<TiltedReprojError> compute_rig_scheimpflug_reprojection(
    const RigDataset& dataset, std::span<const lumetra_core::PinholeCamera> cameras,
    std::span<const lumetra_core::ScheimpflugParams> sensors, std::span<const lumetra_core::Iso3> cam_se3_rig,
    std::span<const lumetra_core::Iso3> rig_se3_target);

}  // namespace lumetra_optim::problems
