#include "optim/problems/scheimpflug.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "optim/params.hpp"
#include "optim/problems/point_weights.hpp"
#include "optim/problems/reproj_stats.hpp"
#include "optim/problems/solved_camera.hpp"

namespace lumetra_optim::problems {

namespace {

namespace core = lumetra_core;

using Views = std::span<const core::View<core::NoMeta>>;

error::Error invalid(std::string reason) { return error::Error::invalid_input(std::move(reason)); }

// One bound list from (index, optional pair) entries; absent when no pair is present.
std::optional<std::vector<ir::Bound>> bound_list(
    std::initializer_list<std::pair<std::size_t, const std::optional<ScheimpflugBounds::Pair>*>> pairs) {
  std::vector<ir::Bound> out;
  for (const auto& [index, pair] : pairs) {
    if (*pair) out.push_back(ir::Bound{index, (*pair)->first, (*pair)->second});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------
// ScheimpflugIntrinsicsParams

error::Result<ScheimpflugIntrinsicsParams> ScheimpflugIntrinsicsParams::create(
    core::FxFyCxCySkew intrinsics, core::BrownConrady5 distortion, core::ScheimpflugParams sensor,
    std::vector<core::Iso3> camera_se3_target) {
  return create_with_distortion(intrinsics, core::DistortionParams(distortion), sensor, std::move(camera_se3_target));
}

error::Result<ScheimpflugIntrinsicsParams> ScheimpflugIntrinsicsParams::create_with_distortion(
    core::FxFyCxCySkew intrinsics, core::DistortionParams distortion, core::ScheimpflugParams sensor,
    std::vector<core::Iso3> camera_se3_target) {
  if (camera_se3_target.empty()) return std::unexpected(error::Error::insufficient_data(1, 0));
  return ScheimpflugIntrinsicsParams{.intrinsics = intrinsics,
                                     .distortion = std::move(distortion),
                                     .sensor = sensor,
                                     .camera_se3_target = std::move(camera_se3_target)};
}

error::Result<ScheimpflugIntrinsicsParams> ScheimpflugIntrinsicsParams::with_poses(
    std::vector<core::Iso3> camera_se3_target) const {
  return create_with_distortion(intrinsics, distortion, sensor, std::move(camera_se3_target));
}

core::BrownConrady5 ScheimpflugIntrinsicsParams::distortion_bc5() const {
  if (const auto* bc = std::get_if<core::BrownConrady5>(&distortion)) return *bc;
  return core::BrownConrady5{};
}

// ---------------------------------------------------------------------------------
// The problem

PlanarReprojectionIrOptions scheimpflug_intrinsics_ir_options(const ScheimpflugIntrinsicsSolveOptions& opts,
                                                              const ScheimpflugIntrinsicsParams& initial) {
  PlanarReprojectionIrOptions ir_opts;
  ir_opts.robust_loss = opts.robust_loss;
  ir_opts.camera.distortion = params::distortion_kind(initial.distortion);
  ir_opts.camera.tilted_sensor = true;
  ir_opts.intrinsics_fixed = opts.fix_intrinsics.to_indices();
  ir_opts.distortion_fixed = distortion_fixed_indices(ir_opts.camera.distortion, opts.fix_distortion);
  ir_opts.fixed_views = opts.fix_poses;
  if (opts.bounds) {
    const ScheimpflugBounds& b = *opts.bounds;
    ir_opts.intrinsics_bounds = bound_list({{0, &b.fx}, {1, &b.fy}, {2, &b.cx}, {3, &b.cy}});
    ir_opts.sensor_bounds = bound_list({{0, &b.tilt_x}, {1, &b.tilt_y}});
  }
  ir_opts.sensor = PlanarSensorPart{initial.sensor, opts.fix_scheimpflug};
  return ir_opts;
}

double compute_mean_reproj_error(Views views, const core::FxFyCxCySkew& intrinsics,
                                 const core::DistortionParams& distortion,
                                 std::span<const core::Iso3> camera_se3_target,
                                 const core::ScheimpflugParams& sensor) {
  // A compiled tilt always builds; only an explicit singular homography could fail.
  core::error::Result<core::AnyCamera> camera = core::CameraParams::tilted(intrinsics, distortion, sensor).build();
  if (!camera) return std::numeric_limits<double>::infinity();

  const auto [sum, count] = sum_planar_pixel_errors(views, *camera, camera_se3_target, NonFiniteErrors::Skip);
  if (count == 0) return std::numeric_limits<double>::infinity();
  return sum / static_cast<double>(count);
}

namespace {

bool has_zero_weight(Views views) {
  return std::any_of(views.begin(), views.end(), [](const core::View<core::NoMeta>& view) {
    return std::any_of(view.obs.weights.begin(), view.obs.weights.end(), [](double w) { return w == 0.0; });
  });
}

}  // namespace

double fitted_mean_error(Views views, const ScheimpflugIntrinsicsEstimate& estimate) {
  if (!has_zero_weight(views)) return estimate.mean_reproj_error;
  // The views with their weighted points only (every view kept, so that views and
  // poses still pair in order).
  std::vector<core::View<core::NoMeta>> weighted;
  weighted.reserve(views.size());
  for (const core::View<core::NoMeta>& view : views) {
    core::View<core::NoMeta>& kept = weighted.emplace_back();
    kept.meta = view.meta;
    const std::size_t points = std::min(view.obs.points_3d.size(), view.obs.points_2d.size());
    for (std::size_t j = 0; j < points; ++j) {
      if (!(view.obs.weight(j) > 0.0)) continue;
      kept.obs.points_3d.push_back(view.obs.points_3d[j]);
      kept.obs.points_2d.push_back(view.obs.points_2d[j]);
    }
  }
  const ScheimpflugIntrinsicsParams& p = estimate.params;
  return compute_mean_reproj_error(weighted, p.intrinsics, p.distortion, p.camera_se3_target, p.sensor);
}

error::Result<ScheimpflugIntrinsicsParams> unpack_scheimpflug_solution(const SolvedBlocks& solution,
                                                                       const PlanarBlockIds& blocks,
                                                                       ir::DistortionKind kind,
                                                                       std::span<const std::size_t> fixed_views,
                                                                       const ScheimpflugIntrinsicsParams& initial) {
  ScheimpflugIntrinsicsParams out;

  const Eigen::VectorXd& cam = solution[blocks.intrinsics];
  if (cam.size() != 4) {
    return std::unexpected(invalid(fmt::format("expected intrinsics vector of length {}, got {}", 4, cam.size())));
  }
  out.intrinsics = core::FxFyCxCySkew{.fx = cam[0], .fy = cam[1], .cx = cam[2], .cy = cam[3], .skew = 0.0};
  if (auto e = check_solved_intrinsics(out.intrinsics)) return std::unexpected(std::move(*e));

  error::Result<params::DistortionVariant> distortion =
      params::unpack_distortion_params(kind, solution[required_block(blocks.distortion, "distortion")]);
  if (!distortion) return std::unexpected(std::move(distortion.error()));
  out.distortion = std::move(*distortion);

  const Eigen::VectorXd& sensor = solution[required_block(blocks.sensor, "sensor")];
  if (sensor.size() != 2) return std::unexpected(invalid("scheimpflug block must have 2 entries"));
  out.sensor = core::ScheimpflugParams{sensor[0], sensor[1]};

  const std::size_t num_views = blocks.poses.size();
  std::vector<bool> pose_fixed(num_views, false);
  for (std::size_t v : fixed_views) {
    if (v < num_views) pose_fixed[v] = true;
  }
  out.camera_se3_target.reserve(num_views);
  for (std::size_t v = 0; v < num_views; ++v) {
    error::Result<core::Iso3> pose = solution.pose(blocks.poses[v]);
    if (!pose) return std::unexpected(std::move(pose.error()));
    // A held pose goes back as the caller gave it: renormalising its quaternion could
    // move it by a rounding step.
    const bool keep = pose_fixed[v] && v < initial.camera_se3_target.size();
    out.camera_se3_target.push_back(keep ? initial.camera_se3_target[v] : *pose);
  }
  return out;
}

namespace {

// The checks of the input that come before any block is built, in this order.
std::optional<error::Error> check_scheimpflug_inputs(std::size_t num_views, const ScheimpflugIntrinsicsParams& initial,
                                                     const ScheimpflugIntrinsicsSolveOptions& opts) {
  if (std::holds_alternative<core::NoDistortion>(initial.distortion)) {
    return invalid("Scheimpflug intrinsics requires a distortion model (identity distortion is not supported)");
  }
  if (initial.camera_se3_target.size() != num_views) {
    return invalid(
        fmt::format("pose count ({}) must match number of views ({})", initial.camera_se3_target.size(), num_views));
  }
  for (std::size_t v : opts.fix_poses) {
    if (v >= num_views) return invalid(fmt::format("fixed pose index {} out of range ({} views)", v, num_views));
  }
  return std::nullopt;
}

}  // namespace

error::Result<ScheimpflugIntrinsicsEstimate> optimize_scheimpflug_intrinsics(
    const core::PlanarDataset& dataset, const ScheimpflugIntrinsicsParams& initial,
    ScheimpflugIntrinsicsSolveOptions opts, const solver::BackendSolveOptions& backend_opts) {
  return optimize_scheimpflug_intrinsics_with_backend(dataset.views, initial, std::move(opts), backend_opts);
}

error::Result<ScheimpflugIntrinsicsEstimate> optimize_scheimpflug_intrinsics_with_backend(
    Views views, const ScheimpflugIntrinsicsParams& initial, ScheimpflugIntrinsicsSolveOptions opts,
    const solver::BackendSolveOptions& backend_opts, const solver::SolverComponents& components) {
  // 1–4: input checks, in this order, before any block is built.
  if (auto e = check_scheimpflug_inputs(views.size(), initial, opts)) return std::unexpected(std::move(*e));
  const PlanarReprojectionIrOptions ir_opts = scheimpflug_intrinsics_ir_options(opts, initial);

  // 5–6: description and initial values.
  error::Result<PlanarReprojectionIr> built =
      build_planar_reprojection_ir(views, initial.intrinsics, initial.distortion, initial.camera_se3_target, ir_opts);
  if (!built) return std::unexpected(std::move(built.error()));

  // 7: validate and solve (the backend validates first and enforces the bounds),
  // divided by the mean weight.
  error::Result<solver::BackendSolution> solved = solve_with_weights(
      built->ir, built->initial, PointWeights::of_views(views), backend_opts, components);
  if (!solved) return std::unexpected(std::move(solved.error()));

  // 8: unpack.
  error::Result<ScheimpflugIntrinsicsParams> params = unpack_scheimpflug_solution(
      SolvedBlocks(*solved), built->blocks, ir_opts.camera.distortion, opts.fix_poses, initial);
  if (!params) return std::unexpected(std::move(params.error()));

  // 9: mean reprojection error of the refined camera. With nothing measurable the
  // refinement has lost the target (every point behind the camera): that is a failure,
  // never a calibration with an infinite (or zero) error.
  const double mean = compute_mean_reproj_error(views, params->intrinsics, params->distortion,
                                                params->camera_se3_target, params->sensor);
  if (!std::isfinite(mean)) return std::unexpected(no_valid_projections());

  // 10: the estimate.
  return ScheimpflugIntrinsicsEstimate{std::move(*params), solved->report, mean};
}

error::Result<SolvedProblem> scheimpflug_intrinsics_solved(Views views, const ScheimpflugIntrinsicsParams& solution,
                                                           const ScheimpflugIntrinsicsSolveOptions& opts) {
  error::Result<PlanarReprojectionIr> built =
      build_planar_reprojection_ir(views, solution.intrinsics, solution.distortion, solution.camera_se3_target,
                                   scheimpflug_intrinsics_ir_options(opts, solution));
  if (!built) return std::unexpected(std::move(built.error()));
  return SolvedProblem{std::move(built->ir), std::move(built->initial), {built->blocks.intrinsics}, nullptr};
}

// ---------------------------------------------------------------------------------
// The staged seed sweep

core::error::Result<ThinnedDataset> subsample_dataset(const core::PlanarDataset& dataset,
                                                      std::size_t max_points_per_view) {
  ThinnedDataset out;
  std::vector<core::View<core::NoMeta>> views;
  views.reserve(dataset.views.size());
  for (std::size_t v = 0; v < dataset.views.size(); ++v) {
    const core::View<core::NoMeta>& view = dataset.views[v];
    const core::CorrespondenceView& obs = view.obs;
    // The stride runs over the points that count: a point of weight 0 adds nothing to
    // a seed run, and striding over every point could keep only those (every second
    // point of weight 0 with a stride of 2).
    const std::size_t n = std::min(obs.points_3d.size(), obs.points_2d.size());
    std::vector<std::size_t> weighted;
    weighted.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
      if (obs.weight(j) > 0.0) weighted.push_back(j);
    }
    if (weighted.empty()) continue;
    out.source_views.push_back(v);
    const std::size_t m = weighted.size();
    if (max_points_per_view == 0 || m <= max_points_per_view) {
      views.push_back(view);
      continue;
    }
    const std::size_t step = (m + max_points_per_view - 1) / max_points_per_view;
    std::vector<core::Point3> points;
    std::vector<core::Point2> pixels;
    std::vector<double> weights;
    for (std::size_t i = 0; i < m; i += step) {
      const std::size_t j = weighted[i];
      points.push_back(obs.points_3d[j]);
      pixels.push_back(obs.points_2d[j]);
      // A down-weighted point keeps its weight in the thinned copy: the seed runs see
      // the same data the caller gave, only less of it.
      if (!obs.weights.empty()) weights.push_back(obs.weights[j]);
    }
    // The dataset's own rule, checked here so that the message names the caller's view.
    if (points.size() < 4) {
      return std::unexpected(core::error::Error::invalid_input(
          fmt::format("view {} has too few points (need >=4, got {})", v, points.size())));
    }
    core::error::Result<core::CorrespondenceView> thinned =
        obs.weights.empty()
            ? core::CorrespondenceView::create(std::move(points), std::move(pixels))
            : core::CorrespondenceView::create_with_weights(std::move(points), std::move(pixels), std::move(weights));
    if (!thinned) return std::unexpected(std::move(thinned.error()));
    views.push_back(core::View<core::NoMeta>{std::move(*thinned), view.meta});
  }
  core::error::Result<core::PlanarDataset> gathered = core::PlanarDataset::create(std::move(views));
  if (!gathered) return std::unexpected(std::move(gathered.error()));
  out.dataset = std::move(*gathered);
  return out;
}

ScheimpflugBounds staged_bounds(const core::FxFyCxCySkew& k, const ScheimpflugStagedInitOptions& s) {
  ScheimpflugBounds b;
  b.fx = ScheimpflugBounds::Pair{s.focal_min_factor * k.fx, s.focal_max_factor * k.fx};
  b.fy = ScheimpflugBounds::Pair{s.focal_min_factor * k.fy, s.focal_max_factor * k.fy};
  b.cx = ScheimpflugBounds::Pair{k.cx - s.principal_point_margin * k.fx, k.cx + s.principal_point_margin * k.fx};
  b.cy = ScheimpflugBounds::Pair{k.cy - s.principal_point_margin * k.fy, k.cy + s.principal_point_margin * k.fy};
  b.tilt_x = ScheimpflugBounds::Pair{s.tilt_x_center - s.tilt_margin, s.tilt_x_center + s.tilt_margin};
  b.tilt_y = ScheimpflugBounds::Pair{s.tilt_y_center - s.tilt_margin, s.tilt_y_center + s.tilt_margin};
  return b;
}

StagedIterations staged_iterations(std::size_t max_iters, std::size_t seed_max_iters) {
  const std::size_t full = std::max<std::size_t>(1, max_iters);
  return StagedIterations{seed_max_iters == 0 ? 1 : std::min(seed_max_iters, full), full};
}

bool accept_final_refinement(double full_mean, double refined_mean) {
  // The slack absorbs rounding: a refinement that only reshuffles the last digits of an
  // equally good solution still applies the caller's own masks and loss.
  return std::isfinite(refined_mean) && refined_mean <= full_mean + 1e-9;
}

bool accept_final_refinement_by_cost(double full_cost, double refined_cost, double refined_mean) {
  return std::isfinite(refined_mean) && refined_cost <= full_cost + 1e-12 * std::abs(full_cost);
}

namespace {

using StagedRun = std::optional<error::Result<ScheimpflugIntrinsicsEstimate>>;

// Options of the seed and full runs: fx and fy free and cx and cy held (the sweep looks
// for the tilt, which trades off against the principal point), both tilts free; but a
// parameter the caller fixed stays fixed, at the caller's value.
ScheimpflugIntrinsicsSolveOptions sweep_options(const ScheimpflugIntrinsicsSolveOptions& opts,
                                                const ScheimpflugBounds& bounds) {
  ScheimpflugIntrinsicsSolveOptions sweep_opts;
  sweep_opts.bounds = bounds;
  sweep_opts.robust_loss = opts.robust_loss;
  sweep_opts.fix_poses = opts.fix_poses;
  sweep_opts.fix_distortion = opts.fix_distortion;
  sweep_opts.fix_intrinsics = core::IntrinsicsFixMask{opts.fix_intrinsics.fx, opts.fix_intrinsics.fy, true, true};
  sweep_opts.fix_scheimpflug = opts.fix_scheimpflug;
  return sweep_opts;
}

// 6: the seed runs, one per seed of the grid, in grid order. They are independent: on
// the worker pool they run side by side (each one's own loops then stay on its thread)
// and are compared afterwards in grid order, so the chosen seed, the kept failure and
// every estimate are those of the one-by-one loop whatever the thread count. A solver
// that prints its progress runs the seeds one by one, so that its lines come out in the
// grid's order. A tilt the caller fixed is not swept: it keeps the caller's value in
// every run, and repeating the same run once per seed of that tilt would change
// nothing.
std::vector<StagedRun> run_seeds(Views thinned, const ScheimpflugIntrinsicsParams& initial,
                                 const ScheimpflugIntrinsicsSolveOptions& sweep_opts,
                                 const ScheimpflugStagedInitOptions& staged,
                                 const solver::BackendSolveOptions& seed_backend,
                                 const solver::SolverComponents& components) {
  const ScheimpflugFixMask& caller_tilts = sweep_opts.fix_scheimpflug;
  const std::vector<double> x_seeds =
      caller_tilts.tilt_x ? std::vector<double>{initial.sensor.tilt_x} : staged.tilt_x_seeds;
  const std::vector<double> y_seeds =
      caller_tilts.tilt_y ? std::vector<double>{initial.sensor.tilt_y} : staged.tilt_y_seeds;
  std::vector<core::ScheimpflugParams> seeds;
  seeds.reserve(x_seeds.size() * y_seeds.size());
  for (double a : x_seeds) {
    for (double b : y_seeds) seeds.push_back(core::ScheimpflugParams{a, b});
  }
  std::vector<StagedRun> runs(seeds.size());
  auto run_seed = [&](std::size_t i) {
    core::check_interrupt();
    ScheimpflugIntrinsicsParams seed = initial;
    seed.sensor = seeds[i];
    runs[i] = optimize_scheimpflug_intrinsics_with_backend(thinned, seed, sweep_opts, seed_backend, components);
  };
  if (seed_backend.verbosity == 0) {
    core::parallel_for_interruptible(seeds.size(), [&](std::size_t i) { run_seed(i); });
  } else {
    for (std::size_t i = 0; i < seeds.size(); ++i) run_seed(i);
  }
  return runs;
}

// The seed run with the smallest finite error on the thinned views (of two with the
// same error the earlier), and the last failure worth reporting.
struct SeedChoice {
  std::optional<ScheimpflugIntrinsicsEstimate> best;
  std::optional<error::Error> last_failure;
};

// The seed runs' view of the caller's start and held poses: the views the thinned
// copy kept (`kept`, the caller's indices, ascending), renumbered in that order.
ScheimpflugIntrinsicsParams seed_initial(const ScheimpflugIntrinsicsParams& initial,
                                         std::span<const std::size_t> kept) {
  ScheimpflugIntrinsicsParams out = initial;
  out.camera_se3_target.clear();
  for (std::size_t v : kept) out.camera_se3_target.push_back(initial.camera_se3_target[v]);
  return out;
}

ScheimpflugIntrinsicsSolveOptions seed_options(const ScheimpflugIntrinsicsSolveOptions& sweep_opts,
                                               std::span<const std::size_t> kept) {
  ScheimpflugIntrinsicsSolveOptions out = sweep_opts;
  out.fix_poses.clear();
  for (std::size_t v : sweep_opts.fix_poses) {
    const auto at = std::lower_bound(kept.begin(), kept.end(), v);
    if (at != kept.end() && *at == v) out.fix_poses.push_back(static_cast<std::size_t>(at - kept.begin()));
  }
  return out;
}

// The full run's start: the best seed's camera, and for every view the seed's pose of
// it when the thinned copy kept it, else its initial pose.
ScheimpflugIntrinsicsParams full_run_start(ScheimpflugIntrinsicsParams best, const ScheimpflugIntrinsicsParams& initial,
                                           std::span<const std::size_t> kept) {
  std::vector<core::Iso3> seed_poses = std::move(best.camera_se3_target);
  best.camera_se3_target = initial.camera_se3_target;
  for (std::size_t i = 0; i < kept.size(); ++i) best.camera_se3_target[kept[i]] = seed_poses[i];
  return best;
}

SeedChoice pick_best_seed(std::vector<StagedRun>& runs, Views thinned) {
  SeedChoice choice;
  double best_error = 0.0;
  for (StagedRun& slot : runs) {
    error::Result<ScheimpflugIntrinsicsEstimate>& run = *slot;
    if (!run) {
      // A seed that left nothing to measure (every point behind the camera) is
      // discarded like one with a non-finite error: it is a failed seed, not an error
      // that would replace the sweep's own message.
      if (!is_no_valid_projections(run.error())) choice.last_failure = std::move(run.error());
      continue;
    }
    const double error = fitted_mean_error(thinned, *run);
    if (!std::isfinite(error)) continue;
    // Strictly smaller: of two seeds with the same error the earlier one stays.
    if (!choice.best || error < best_error) {
      choice.best = std::move(*run);
      best_error = error;
    }
  }
  return choice;
}

// 10: the final refinement under the caller's own masks, without robust loss; kept
// only when it is no worse than the full run. It is the only run that moves the
// principal point, and it does so without the principal-point box: that box is
// centred on the closed-form principal point, which sits far off whenever the closed
// form took the mirror tilt (the seed runs have found the right one by now), and held
// there the camera stops at the box's edge instead of at the optimum. The acceptance
// test guards against a run that wanders off.
error::Result<ScheimpflugIntrinsicsEstimate> final_refinement(Views views, ScheimpflugIntrinsicsEstimate full,
                                                              const ScheimpflugIntrinsicsSolveOptions& opts,
                                                              const ScheimpflugBounds& bounds,
                                                              const ScheimpflugStagedInitOptions& staged,
                                                              const solver::BackendSolveOptions& full_backend,
                                                              const solver::SolverComponents& components) {
  ScheimpflugIntrinsicsSolveOptions final_opts;
  final_opts.bounds = bounds;
  final_opts.bounds->cx.reset();
  final_opts.bounds->cy.reset();
  final_opts.robust_loss = ir::RobustLoss::none();
  final_opts.fix_poses = opts.fix_poses;
  final_opts.fix_intrinsics = opts.fix_intrinsics;
  final_opts.fix_scheimpflug = opts.fix_scheimpflug;
  final_opts.fix_distortion = opts.fix_distortion;
  error::Result<ScheimpflugIntrinsicsEstimate> refined = optimize_scheimpflug_intrinsics_with_backend(
      views, full.params, std::move(final_opts), full_backend, components);
  if (!refined) return full;
  const bool by_cost = staged.final_judged_by_cost && opts.robust_loss.kind == ir::RobustLoss::Kind::None;
  const bool keep = by_cost ? accept_final_refinement_by_cost(full.report.final_cost, refined->report.final_cost,
                                                              fitted_mean_error(views, *refined))
                            : accept_final_refinement(fitted_mean_error(views, full),
                                                      fitted_mean_error(views, *refined));
  return keep ? std::move(refined) : error::Result<ScheimpflugIntrinsicsEstimate>(std::move(full));
}

}  // namespace

error::Result<ScheimpflugIntrinsicsEstimate> optimize_scheimpflug_intrinsics_staged(
    const core::PlanarDataset& dataset, const ScheimpflugIntrinsicsParams& initial,
    ScheimpflugIntrinsicsSolveOptions opts, const ScheimpflugStagedInitOptions& staged,
    const solver::BackendSolveOptions& backend_opts, const solver::SolverComponents& components) {
  // 1: both tilts given: nothing to sweep.
  if (opts.fix_scheimpflug.tilt_x && opts.fix_scheimpflug.tilt_y) {
    return optimize_scheimpflug_intrinsics_with_backend(dataset.views, initial, std::move(opts), backend_opts,
                                                        components);
  }

  // 2: iteration counts.
  const StagedIterations iters = staged_iterations(backend_opts.max_iters, staged.seed_max_iters);
  solver::BackendSolveOptions seed_backend = backend_opts;
  seed_backend.max_iters = iters.seed;
  solver::BackendSolveOptions full_backend = backend_opts;
  full_backend.max_iters = iters.full;

  // 3: the thinned copy for the seed runs. The caller's input is checked first, as the
  // caller gave it: the seed runs see only the views the copy keeps, renumbered, and
  // weights that are all 0 leave the copy no view to fail on.
  if (auto e = check_scheimpflug_inputs(dataset.views.size(), initial, opts)) return std::unexpected(std::move(*e));
  if (auto e = check_not_all_zero(PointWeights::of_views(dataset.views))) return std::unexpected(std::move(*e));
  core::error::Result<ThinnedDataset> thinned = subsample_dataset(dataset, staged.max_points_per_view);
  if (!thinned) return std::unexpected(error::Error(std::move(thinned.error())));
  const Views seed_views = thinned->dataset.views;

  // 4: an empty grid has nothing to try.
  const error::Error all_failed = error::Error::numerical("all Scheimpflug tilt seeds failed to converge");
  if (staged.tilt_x_seeds.empty() || staged.tilt_y_seeds.empty()) return std::unexpected(all_failed);

  // 5: the box of every run of the sweep (the caller's bounds are not used).
  const ScheimpflugBounds bounds = staged_bounds(initial.intrinsics, staged);
  const ScheimpflugIntrinsicsSolveOptions sweep_opts = sweep_options(opts, bounds);

  // 6–7: the seed runs and the best of them, if any. They see the views the thinned
  // copy keeps, with those views' initial and held poses.
  const std::vector<std::size_t>& kept = thinned->source_views;
  std::vector<StagedRun> runs = run_seeds(seed_views, seed_initial(initial, kept), seed_options(sweep_opts, kept),
                                          staged, seed_backend, components);
  SeedChoice choice = pick_best_seed(runs, seed_views);
  if (!choice.best) return std::unexpected(choice.last_failure ? std::move(*choice.last_failure) : all_failed);

  // 8: the full run from the best seed on all views.
  error::Result<ScheimpflugIntrinsicsEstimate> full = optimize_scheimpflug_intrinsics_with_backend(
      dataset.views, full_run_start(std::move(choice.best->params), initial, kept), sweep_opts, full_backend,
      components);
  if (!full) return full;

  // 9–10.
  if (!staged.final_refine) return full;
  return final_refinement(dataset.views, std::move(*full), opts, bounds, staged, full_backend, components);
}

}  // namespace lumetra_optim::problems
