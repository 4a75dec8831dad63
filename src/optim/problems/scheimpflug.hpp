// Scheimpflug intrinsics problem: refines one camera whose sensor is tilted against the
// lens plane (intrinsics, lens distortion of any model but none, the two tilt angles)
// together with the pose of a planar target in every view, in one nonlinear
// least-squares solve.
//
// The description is the shared planar reprojection description (planar_builder.hpp)
// with a sensor block: "cam" [fx, fy, cx, cy], "dist" (the model's coefficients),
// "sensor" [tilt_x, tilt_y] and "pose/{v}" (camera_se3_target of view v), one weighted
// reprojection residual through the tilted-sensor kernel per observed point. Unlike the
// planar problem it takes optional box bounds on fx, fy, cx, cy and the tilts, and a
// fix mask for the tilts.
//
// Fix masks. The intrinsics flags fix entries of "cam"; the five Brown–Conrady flags
// are mapped onto the actual distortion model (`distortion_fixed_indices`); the tilt
// flags fix entries of "sensor"; a view listed in fix_poses keeps its whole pose. A
// parameter the caller fixed comes back exactly as it went in, bit for bit (a fixed
// pose is the caller's own Iso3, not a renormalised copy of it). A degenerate solved
// camera (solved_camera.hpp) is a numerical error.
//
// The staged seed sweep (`optimize_scheimpflug_intrinsics_staged`) is for a camera
// without a usable initial tilt: short bounded runs from a grid of tilt seeds on a
// thinned copy of the data, the best seed by mean reprojection error (over the points
// of weight above 0, `fitted_mean_error`), a full run on all data from it, and an
// optional final run without robust loss under the caller's own fix masks. Whatever
// the sweep frees or fixes for its own runs, a parameter the caller fixed never leaves
// the caller's initial value. A seed run that leaves no point to measure is a failed
// seed like one with a non-finite error, so a sweep of such runs ends with the sweep's
// own message. The seed runs go side by side on the worker pool (one by one when the
// solver prints its progress) and are compared in grid order, so the result does not
// depend on the thread count. Each seed run starts with
// `lumetra_core::check_interrupt()`: an interrupt ends the whole sweep, it is never a
// failed seed.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/camera.hpp"
#include "core/camera_params.hpp"
#include "core/dataset.hpp"
#include "core/error.hpp"
#include "core/fix_mask.hpp"
#include "core/iso3.hpp"
#include "core/view.hpp"
#include "optim/error.hpp"
#include "optim/ir.hpp"
#include "optim/problems/blocks.hpp"
#include "optim/problems/determination.hpp"
#include "optim/problems/planar_builder.hpp"
#include "optim/residuals/components.hpp"
#include "optim/solver/backend.hpp"
#include "optim/solver/solve_report.hpp"

namespace lumetra_optim::problems {

// Initial values and solution of the Scheimpflug intrinsics problem.
struct ScheimpflugIntrinsicsParams {
  lumetra_core::FxFyCxCySkew intrinsics;
  lumetra_core::DistortionParams distortion;
  lumetra_core::ScheimpflugParams sensor;             // tilt_x, tilt_y in radians
  std::vector<lumetra_core::Iso3> camera_se3_target;  // one per view, in view order

  // Brown–Conrady distortion. Fails with InsufficientData {need 1, got 0} on an empty
  // pose list.
  static error::Result<ScheimpflugIntrinsicsParams> create(lumetra_core::FxFyCxCySkew intrinsics,
                                                           lumetra_core::BrownConrady5 distortion,
                                                           lumetra_core::ScheimpflugParams sensor,
                                                           std::vector<lumetra_core::Iso3> camera_se3_target);
  // Any distortion model; the same failure.
  static error::Result<ScheimpflugIntrinsicsParams> create_with_distortion(
      lumetra_core::FxFyCxCySkew intrinsics, lumetra_core::DistortionParams distortion,
      lumetra_core::ScheimpflugParams sensor, std::vector<lumetra_core::Iso3> camera_se3_target);

  // A copy with the pose list replaced; the same failure.
  error::Result<ScheimpflugIntrinsicsParams> with_poses(std::vector<lumetra_core::Iso3> camera_se3_target) const;
  // The Brown–Conrady coefficients and iters; five zeros and iters 0 for any other model.
  lumetra_core::BrownConrady5 distortion_bc5() const;
  // The tilted camera these parameters describe.
  lumetra_core::CameraParams camera() const {
    return lumetra_core::CameraParams::tilted(intrinsics, distortion, sensor);
  }

  bool operator==(const ScheimpflugIntrinsicsParams&) const = default;
};

// Optional box bounds, each a (lower, upper) pair.
struct ScheimpflugBounds {
  using Pair = std::pair<double, double>;
  std::optional<Pair> fx, fy, cx, cy, tilt_x, tilt_y;

  bool operator==(const ScheimpflugBounds&) const = default;
};

struct ScheimpflugIntrinsicsSolveOptions {
  std::optional<ScheimpflugBounds> bounds;
  ir::RobustLoss robust_loss;            // applied to every reprojection residual
  std::vector<std::size_t> fix_poses;    // view indices; repeats allowed
  lumetra_core::IntrinsicsFixMask fix_intrinsics;
  ScheimpflugFixMask fix_scheimpflug;
  lumetra_core::DistortionFixMask fix_distortion;
};

struct ScheimpflugIntrinsicsEstimate {
  ScheimpflugIntrinsicsParams params;
  solver::SolveReport report;
  double mean_reproj_error = 0.0;  // pixels, unweighted
};

// The planar reprojection options of this problem: the caller's loss, fix masks (the
// distortion flags mapped onto the model of `initial`) and bounds, a sensor part with
// the initial tilts and the tilt mask, and the tilted-sensor flag set. A block whose
// bound pairs are all absent gets no bound list.
PlanarReprojectionIrOptions scheimpflug_intrinsics_ir_options(const ScheimpflugIntrinsicsSolveOptions& opts,
                                                              const ScheimpflugIntrinsicsParams& initial);

// Checks (in this order, before anything is built): the distortion is not none; one
// initial pose per view; every fix_poses entry is a view index. Then builds, validates,
// solves with NllsBackend, unpacks and measures the mean reprojection error. A solution
// that leaves no point measurable (every point behind the camera) is the core's
// InvalidInput "no valid projections for error computation", not a success.
error::Result<ScheimpflugIntrinsicsEstimate> optimize_scheimpflug_intrinsics(
    const lumetra_core::PlanarDataset& dataset, const ScheimpflugIntrinsicsParams& initial,
    ScheimpflugIntrinsicsSolveOptions opts, const solver::BackendSolveOptions& backend_opts);

// The same on a list of views, optionally with other solver components (tests).
error::Result<ScheimpflugIntrinsicsEstimate> optimize_scheimpflug_intrinsics_with_backend(
    std::span<const lumetra_core::View<lumetra_core::NoMeta>> views, const ScheimpflugIntrinsicsParams& initial,
    ScheimpflugIntrinsicsSolveOptions opts, const solver::BackendSolveOptions& backend_opts,
    const solver::SolverComponents& components = residuals::nlls_components());

// The problem that `opts` describes at a solution, as its judgement reads it
// (determination.hpp).
error::Result<SolvedProblem> scheimpflug_intrinsics_solved(
    std::span<const lumetra_core::View<lumetra_core::NoMeta>> views, const ScheimpflugIntrinsicsParams& solution,
    const ScheimpflugIntrinsicsSolveOptions& opts);

// The solved params from a solution read by the ids of the planar builder's blocks:
// "cam" (4 values, skew 0), "dist" (the model `kind`), "sensor" (2 values) and one pose
// per view, a mis-sized block failing with its own message. Views listed in
// `fixed_views` get `initial`'s pose back unchanged.
error::Result<ScheimpflugIntrinsicsParams> unpack_scheimpflug_solution(const SolvedBlocks& solution,
                                                                       const PlanarBlockIds& blocks,
                                                                       ir::DistortionKind kind,
                                                                       std::span<const std::size_t> fixed_views,
                                                                       const ScheimpflugIntrinsicsParams& initial);

// Mean pixel distance between the observed points and their projections through the
// camera built from these parts (the tilt compiled into a homography), pairing views
// and poses in order (as many as the shorter list). Points at or behind the camera and
// non-finite errors are left out; weights play no part. +∞ when nothing is counted.
double compute_mean_reproj_error(std::span<const lumetra_core::View<lumetra_core::NoMeta>> views,
                                 const lumetra_core::FxFyCxCySkew& intrinsics,
                                 const lumetra_core::DistortionParams& distortion,
                                 std::span<const lumetra_core::Iso3> camera_se3_target,
                                 const lumetra_core::ScheimpflugParams& sensor);

// The error by which runs on the same views are compared (the seeds and the final
// refinement of the sweep, the k1 seeds and the multistart candidates of the
// pipelines): the mean pixel error over the points the solve weighs, those of weight
// above 0. A point of weight 0 adds nothing to the cost, so a view whose points all
// weigh 0 keeps its starting pose while the camera moves under it; its errors grow
// with every improvement of the camera, and counted in the comparison they would keep
// the closed-form start. Without a zero weight in the views this is the estimate's own
// mean reprojection error, exactly (and costs nothing); +∞ when no weighted point is
// measurable.
double fitted_mean_error(std::span<const lumetra_core::View<lumetra_core::NoMeta>> views,
                         const ScheimpflugIntrinsicsEstimate& estimate);

// ---------------------------------------------------------------------------------
// The staged seed sweep

struct ScheimpflugStagedInitOptions {
  std::vector<double> tilt_x_seeds{-0.175, -0.087, 0.0, 0.087, 0.175};  // radians
  std::vector<double> tilt_y_seeds{0.0};                               // radians
  std::size_t seed_max_iters = 20;        // iteration cap of a seed run
  std::size_t max_points_per_view = 60;   // thinning of the seed runs; 0 keeps all
  double focal_min_factor = 0.75;         // fx, fy bounds as factors of the initial value
  double focal_max_factor = 1.5;
  double principal_point_margin = 0.15;   // cx (cy) half-width as a fraction of fx (fy)
  double tilt_margin = 0.3;               // half-width of both tilt bounds, radians
  double tilt_x_center = 0.0;             // centres of the tilt bounds
  double tilt_y_center = 0.0;
  bool final_refine = true;               // last run without robust loss
  // How the last run is judged against the full run: by its mean pixel error (false),
  // or, when the caller's loss is none and both runs therefore minimise the same sum of
  // squares, by that cost (true). A lower cost can come with a mean error a few
  // hundred-thousandths of a pixel higher; judged by the mean, such a run is refused
  // and the principal point stays where the seed runs held it.
  bool final_judged_by_cost = false;

  bool operator==(const ScheimpflugStagedInitOptions&) const = default;
};

// The thinned copy of a dataset that the seed runs see, and where its views come from.
struct ThinnedDataset {
  lumetra_core::PlanarDataset dataset;
  // The caller's index of each thinned view, ascending.
  std::vector<std::size_t> source_views;
};

// Every view thinned to at most `max_points_per_view` of its weighted points, those of
// weight above 0 (0: no thinning). A view with M > max weighted points keeps the
// weighted points at positions 0, k, 2k, … of their subsequence, k = ⌈M / max⌉, with
// their pixels and (when it has them) their weights; a view with at most max weighted
// points is copied whole, weights included; a view without a weighted point is left
// out, since it holds nothing to fit. Without a point of weight 0 this is the plain
// stride over every point, and every view is kept. A view left with fewer than 4
// points fails with the dataset's own message, naming the caller's view; a dataset
// without a weighted point fails with InsufficientData {need 1, got 0}.
lumetra_core::error::Result<ThinnedDataset> subsample_dataset(const lumetra_core::PlanarDataset& dataset,
                                                              std::size_t max_points_per_view);

// The bounds every run of the sweep uses, around the initial intrinsics and the
// settings' tilt centres.
ScheimpflugBounds staged_bounds(const lumetra_core::FxFyCxCySkew& initial, const ScheimpflugStagedInitOptions& staged);

// Iteration caps of the sweep from the caller's max_iters M: the full and final runs
// get max(1, M), a seed run min(seed_max_iters, max(1, M)), and 1 when seed_max_iters
// is 0.
struct StagedIterations {
  std::size_t seed = 1;
  std::size_t full = 1;
};
StagedIterations staged_iterations(std::size_t max_iters, std::size_t seed_max_iters);

// Whether the final refinement's mean error (finite, and at most the full run's plus
// 1e-9 px) lets it replace the full run's estimate.
bool accept_final_refinement(double full_mean, double refined_mean);
// The same judged by cost: the final run's mean error finite and its cost at most the
// full run's (relative slack 1e-12 for rounding).
bool accept_final_refinement_by_cost(double full_cost, double refined_cost, double refined_mean);

// Both tilts fixed by the caller: a single run with the caller's options. Otherwise the
// seed sweep, the full run from the best seed and (with final_refine) the final run,
// whose result is kept only when it is no worse than the full run's: by more than
// 1e-9 px of mean error, or (final_judged_by_cost, caller's loss none) in cost. Seeds
// and runs are compared by `fitted_mean_error`.
// The seed and full runs hold cx and cy; the final run frees them without bounds (the
// box of `staged_bounds` around the initial principal point is not applied to them).
// The seed runs see the views of `subsample_dataset`; a view it leaves out (no point of
// weight above 0) enters the full run at its initial pose, and the caller's held poses
// are held in the seed runs under their new numbers. The input checks of a single run
// and the check for weights that are all 0 apply to the caller's dataset first.
error::Result<ScheimpflugIntrinsicsEstimate> optimize_scheimpflug_intrinsics_staged(
    const lumetra_core::PlanarDataset& dataset, const ScheimpflugIntrinsicsParams& initial,
    ScheimpflugIntrinsicsSolveOptions opts, const ScheimpflugStagedInitOptions& staged,
    const solver::BackendSolveOptions& backend_opts,
    const solver::SolverComponents& components = residuals::nlls_components());

}  // namespace lumetra_optim::problems
