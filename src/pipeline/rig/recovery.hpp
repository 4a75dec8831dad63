// Recovery of Scheimpflug cameras that still fit badly after their own refinement, in
// the rig hand-eye pipeline (after the multistart, before the divergence guard).
//
// Good cameras: error finite and ≤ 0.75 px, plausible focal lengths (100 to 10000),
// |k1|, |k2| < 2, |tilts| < 0.3, everything finite. With at least two of them their
// medians give nominal values (eleven parameters; skew 0). A bad camera (error above
// 0.5 px or not finite; one between 0.5 and 0.75 px is both good and bad) is then
// re-seeded around the nominal values:
//
//   1. grid: 375 seeds (cx, cy offsets of ±24, ±12, 0 px; tilt_x of ±0.02, ±0.01, 0;
//      tilt_y of ±0.01, 0), each scored without any solve: one homography and plane
//      pose per view from the undistorted, untilted pixels, then the mean error;
//   2. the best 80 grid seeds and eight k1/k2 variants of each, plus the bootstrap,
//      sorted by score;
//   3. the first ten refined on the camera's views: poses only, then everything the
//      caller frees within tight bounds around the nominal values;
//   4. still above 0.5 px: candidates checked against the good cameras' rig (one rig
//      solve each, only this camera's pose in the rig free) — ten fixed offset seeds
//      and the six seeds that fit the rig best;
//   5. the best candidate replaces the camera only when its error is finite and
//      strictly below the camera's current one.
//
// Nothing is logged; single seeds and runs that fail are dropped. The refinement and
// the rig solve are handed in (`RecoverySolvers`) so tests can watch and steer them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/camera.hpp"
#include "core/dataset.hpp"
#include "core/iso3.hpp"
#include "optim/error.hpp"
#include "optim/problems/rig.hpp"
#include "optim/problems/scheimpflug.hpp"
#include "optim/solver/backend.hpp"
#include "pipeline/error.hpp"
#include "pipeline/rig/multistart.hpp"
#include "pipeline/rig/state.hpp"

namespace lumetra_pipeline::rig {

namespace problems = lumetra_optim::problems;
using lumetra_core::Iso3;

// Thresholds (px): good cameras, bad cameras.
inline constexpr double kRecoveryGoodError = 0.75;
inline constexpr double kRecoveryBadError = 0.5;

struct ScoredScheimpflugSeed {
  problems::ScheimpflugIntrinsicsParams params;  // one pose per view of the camera's dataset
  double score = 0.0;                            // mean reprojection error, px
};

// Median camera of the good cameras.
struct NominalScheimpflugSeed {
  lumetra_core::FxFyCxCySkew intrinsics;  // skew 0
  lumetra_core::BrownConrady5 distortion;  // iters max(8, first good camera's)
  lumetra_core::ScheimpflugParams sensor;
};

// The good cameras' rig: cam_to_rig per camera (identity for the others), rig_se3_target
// per rig view.
struct GoodScheimpflugRigContext {
  std::vector<Iso3> cam_to_rig;
  std::vector<Iso3> rig_se3_target;
};

struct RecoverySolvers {
  std::function<lumetra_optim::error::Result<problems::ScheimpflugIntrinsicsEstimate>(
      const lumetra_core::PlanarDataset&, const problems::ScheimpflugIntrinsicsParams&,
      problems::ScheimpflugIntrinsicsSolveOptions, const lumetra_optim::solver::BackendSolveOptions&)>
      refine;
  std::function<lumetra_optim::error::Result<problems::RigExtrinsicsScheimpflugEstimate>(
      problems::RigDataset, problems::RigExtrinsicsScheimpflugParams, problems::RigExtrinsicsScheimpflugSolveOptions,
      const lumetra_optim::solver::BackendSolveOptions&)>
      rig;

  // The Scheimpflug intrinsics problem and the tilted rig extrinsics problem.
  static RecoverySolvers library();
};

// Sorts by ascending score, keeping the order of equal scores.
void sort_scored_seeds(std::vector<ScoredScheimpflugSeed>& seeds);

// Indices (ascending, as far as all three lists reach) of the good cameras.
std::vector<std::size_t> good_nominal_scheimpflug_indices(std::span<const lumetra_core::PinholeCamera> cameras,
                                                          std::span<const lumetra_core::ScheimpflugParams> sensors,
                                                          std::span<const double> errors);

// Median of the finite values (mean of the middle two for an even count); absent when
// none is finite.
std::optional<double> median_of(std::span<const double> values);

std::optional<NominalScheimpflugSeed> build_nominal_scheimpflug_seed(
    std::span<const std::size_t> good, std::span<const lumetra_core::PinholeCamera> cameras,
    std::span<const lumetra_core::ScheimpflugParams> sensors);

// Pose averaging over the good cameras' stored poses, the reference camera (or, when it
// is not good, the first good camera) as the rig frame. Absent when the table is empty
// or the averaging fails.
std::optional<GoodScheimpflugRigContext> build_good_scheimpflug_rig_context(const PerViewCameraPoses& poses,
                                                                            std::span<const std::size_t> good,
                                                                            std::size_t reference);

// camera_se3_target of every view from the camera's pixels with distortion and tilt
// taken out. `Numerical` "Scheimpflug cross-camera pose homography failed for view {}:
// {}" or "Scheimpflug cross-camera pose recovery failed for view {}: {}".
Result<std::vector<Iso3>> recover_scheimpflug_poses_for_seed(const lumetra_core::PlanarDataset& dataset,
                                                             const lumetra_core::FxFyCxCySkew& intrinsics,
                                                             const lumetra_core::BrownConrady5& distortion,
                                                             const lumetra_core::ScheimpflugParams& tilt);

// Mean pixel error of the parameters' camera and poses over the dataset (views paired
// with poses in order); points at or behind the camera and non-finite errors are left
// out; +∞ when nothing is counted. Weights play no part.
double mean_scheimpflug_reproj(const lumetra_core::PlanarDataset& dataset,
                               const problems::ScheimpflugIntrinsicsParams& params);

// Scores one seed (poses recovered for it, then its mean error) and appends it to
// `list` when the score is finite; a seed with a non-finite part, or whose poses or
// score fail, is dropped.
void score_scheimpflug_seed_parts(const lumetra_core::PlanarDataset& dataset,
                                  const lumetra_core::FxFyCxCySkew& intrinsics,
                                  const lumetra_core::BrownConrady5& distortion, double tilt_x, double tilt_y,
                                  std::vector<ScoredScheimpflugSeed>& list);

// The 375-seed grid around the nominal values, scored and sorted.
std::vector<ScoredScheimpflugSeed> score_nominal_scheimpflug_seeds(const lumetra_core::PlanarDataset& dataset,
                                                                   const NominalScheimpflugSeed& nominal);

// rig_se3_target[v]·pose⁻¹ averaged over the views the rig list covers (translation
// mean, sign-aligned quaternion mean); absent when none contributes.
std::optional<Iso3> estimate_candidate_cam_to_rig(std::span<const Iso3> poses, std::span<const std::size_t> view_indices,
                                                  std::span<const Iso3> rig_se3_target);

// One view per entry of the pose table, each with `num_cameras` slots, only camera
// `work.camera_index`'s observations filled in.
Result<problems::RigDataset> bad_camera_only_scheimpflug_rig_dataset(const ScheimpflugCameraWork& work,
                                                                      std::size_t num_views, std::size_t num_cameras);

// What the recovery changes in place: the stage's working copies.
struct RecoveryTables {
  std::vector<lumetra_core::PinholeCamera>& cameras;
  std::vector<lumetra_core::ScheimpflugParams>& sensors;
  std::vector<double>& errors;
  PerViewCameraPoses& poses;
};

struct RecoverySettings {
  problems::ScheimpflugIntrinsicsSolveOptions solve;  // the plain per-camera refinement's
  lumetra_optim::solver::BackendSolveOptions backend;
  std::size_t reference = 0;
};

// Iteration caps from the stage's max_iters n: pose runs max(60, n), bounded runs
// max(100, 2n), rig runs max(80, n).
struct RecoveryCaps {
  std::size_t pose_run = 60;
  std::size_t bounded_run = 100;
  std::size_t rig_run = 80;
};
RecoveryCaps recovery_caps(std::size_t max_iters);

// Bounds of the second refinement run around the nominal values: fx, fy within 6 %, cx,
// cy within 60 px, tilt_x within 0.06, tilt_y within 0.04.
problems::ScheimpflugBounds recovery_bounds(const NominalScheimpflugSeed& nominal);

// One bad camera. Fails only when its rig dataset or a rig candidate's parameter record
// is refused.
Result<void> recover_one_scheimpflug_camera_from_nominal(const ScheimpflugCameraWork& work,
                                                         const NominalScheimpflugSeed& nominal,
                                                         const std::optional<GoodScheimpflugRigContext>& context,
                                                         RecoveryTables tables, const RecoverySettings& settings,
                                                         const RecoverySolvers& solvers);

// Every bad camera of `work`, in order, against the nominal values and rig context of
// the cameras as they were on entry. Checks for an interrupt before each camera.
Result<void> recover_bad_scheimpflug_cameras_from_nominal(const std::vector<ScheimpflugCameraWork>& work,
                                                          RecoveryTables tables, const RecoverySettings& settings,
                                                          const RecoverySolvers& solvers = RecoverySolvers::library());

}  // namespace lumetra_pipeline::rig
