#include "pipeline/laser/device_steps.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/dataset.hpp"
#include "core/interrupt.hpp"
#include "core/numfmt.hpp"
#include "geometry/homography.hpp"
#include "linear/iterative_intrinsics.hpp"
#include "pipeline/camera_start.hpp"
#include "pipeline/false_optimum.hpp"
#include "pipeline/cheirality.hpp"
#include "linear/laserline.hpp"
#include "linear/planar_pose.hpp"
#include "optim/solver/backend.hpp"
#include "pipeline/config.hpp"
#include "pipeline/init_source.hpp"
#include "pipeline/mirror_poses.hpp"
#include "pipeline/result_guard.hpp"
#include "pipeline/view_spread.hpp"
#include "pipeline/laser/laser_guard.hpp"

namespace lumetra_pipeline::laser {

using Error = error::Error;

namespace {

namespace core = lumetra_core;
namespace problems = lumetra_optim::problems;
using core::numfmt::Num;
using lumetra_optim::params::LaserPlane;

Error plane_init_failed(const std::string& reason) {
  return Error::numerical(fmt::format("laser plane init failed: {}", reason));
}

}  // namespace

std::vector<core::View<core::NoMeta>> planar_dataset_from_input(std::span<const LaserlineView> views) {
  std::vector<core::View<core::NoMeta>> out;
  out.reserve(views.size());
  for (const LaserlineView& v : views) out.push_back(core::View<core::NoMeta>{v.obs, {}});
  return out;
}

std::optional<Error> undetermined_plane_refusal(std::span<const lumetra_linear::laserline::LaserlineView> views,
                                                const core::ScheimpflugCamera& camera,
                                                const lumetra_linear::error::Error& failure) {
  if (!failure.is<lumetra_linear::error::InvalidInput>()) return std::nullopt;
  std::vector<std::vector<Eigen::Vector3d>> points;
  points.reserve(views.size());
  for (const auto& view : views) {
    points.push_back(problems::laser_points_on_target(camera, view.camera_se3_target, view.laser_pixels));
  }
  if (auto e = problems::check_laser_lines_span(points)) return Error(std::move(*e));
  return std::nullopt;
}

Result<LinearPlaneInit> linear_plane_init(std::span<const LaserlineView> views, std::span<const core::Iso3> poses,
                                          const core::FxFyCxCySkew& intrinsics, const core::BrownConrady5& distortion,
                                          const core::ScheimpflugParams& sensor) {
  namespace ll = lumetra_linear::laserline;
  const std::size_t n = std::min(views.size(), poses.size());
  std::vector<ll::LaserlineView> laser_views;
  laser_views.reserve(n);
  for (std::size_t v = 0; v < n; ++v) laser_views.push_back({views[v].meta.laser_pixels, poses[v]});
  const core::ScheimpflugCamera camera = problems::tilted_camera(intrinsics, distortion, sensor);
  auto fit = ll::LaserlinePlaneSolver::from_views(std::span<const ll::LaserlineView>(laser_views), camera);
  if (!fit) {
    if (auto refusal = undetermined_plane_refusal(laser_views, camera, fit.error())) {
      return std::unexpected(std::move(*refusal));
    }
    return std::unexpected(plane_init_failed(fit.error().to_string()));
  }

  return LinearPlaneInit{LaserPlane::make(fit->normal, fit->distance), fit->rmse};
}

std::vector<double> laser_line_errors_px(std::span<const LaserlineView> views, const LaserlineParams& params) {
  std::vector<double> out;
  const std::size_t n = std::min(views.size(), params.poses.size());
  for (std::size_t v = 0; v < n; ++v) {
    problems::append_laser_line_errors_px(params.intrinsics, params.distortion, params.sensor, params.poses[v],
                                          params.plane, views[v].meta.laser_pixels, out);
  }
  return out;
}

namespace {

// The refinement's options, as the configuration sets them.
problems::LaserlineSolveOptions laserline_solve_options(const LaserlineDeviceConfig& config) {
  problems::LaserlineSolveOptions out;
  out.calib_loss = config.optimize.calib_loss;
  out.laser_loss = config.optimize.laser_loss;
  out.calib_weight = config.optimize.calib_weight;
  out.laser_weight = config.optimize.laser_weight;
  out.fix_camera = config.optimize.fix_camera;
  out.fix_sensor = config.optimize.fix_sensor;
  out.fix_poses.assign(config.optimize.fix_poses.begin(), config.optimize.fix_poses.end());
  out.fix_plane = config.optimize.fix_plane;
  out.laser_residual_type = config.optimize.laser_residual_type;
  return out;
}

// The target views must fix the camera the calibration returns (view_spread.hpp).
Result<void> check_camera_fixed(LaserlineDeviceSession& session) {
  const LaserlineDeviceInput& input = *session.input();
  const LaserlineParams& params = session.output()->estimate.params;
  auto solved = problems::laserline_solved(input, params, laserline_solve_options(session.config()));
  if (!solved) return std::unexpected(Error(std::move(solved.error())));
  solved->linearization = session.output()->estimate.report.linearization.record;
  auto ok = check_focal_lengths_fixed(
      *solved, [&] { return std::vector<ViewsSeen>{views_seen(observations_of(input), params.poses)}; });
  if (!ok) session.log_failure("optimize", ok.error().to_string());
  return ok;
}

// The pose of every view that `intrinsics` imply, from the homography of its raw pixels.
Result<std::vector<core::Iso3>> poses_from_homographies(const LaserlineDeviceInput& input,
                                                        const core::FxFyCxCySkew& intrinsics) {
  const Eigen::Matrix3d k = intrinsics.k_matrix();
  std::vector<core::Iso3> poses;
  poses.reserve(input.size());
  for (std::size_t v = 0; v < input.size(); ++v) {
    const core::CorrespondenceView& obs = input[v].obs;
    const std::vector<Eigen::Vector2d> target = obs.planar_points();
    auto h = lumetra_geometry::dlt_homography(target, obs.points_2d);
    if (!h) {
      return std::unexpected(
          Error::numerical(fmt::format("failed to compute homography for view {}: {}", v, h.error().to_string())));
    }
    auto pose = lumetra_linear::estimate_planar_pose_from_h(k, *h, target);
    if (!pose) {
      return std::unexpected(
          Error::numerical(fmt::format("failed to recover pose for view {}: {}", v, pose.error().to_string())));
    }
    poses.push_back(*pose);
  }
  return poses;
}

Result<LaserlineDeviceInitResult> init_step(LaserlineDeviceSession& session, LaserlineDeviceManualInit seed,
                                            std::optional<LaserlineDeviceInitOptions> options,
                                            StartRefinement refinement) {
  if (auto ok = session.validate(); !ok) return std::unexpected(std::move(ok.error()));
  const LaserlineDeviceInput& input = *session.input();
  const LaserlineDeviceConfig& config = session.config();
  const std::size_t num_views = input.size();
  auto dataset = core::PlanarDataset::create(planar_dataset_from_input(input));
  if (!dataset) return std::unexpected(Error(std::move(dataset.error())));
  // Given intrinsics that the refinement holds are known, behind the tilt it holds.
  if (auto ok = check_views_fix_camera(*dataset,
                                       known_intrinsics(seed.intrinsics && config.optimize.fix_sensor,
                                                        config.optimize.fix_camera.intrinsics),
                                       config.optimize.fix_camera.intrinsics);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  const lumetra_linear::IterativeIntrinsicsOptions init_options = iterative_intrinsics_options(
      config.init, options ? options->init_iterations : std::nullopt);

  std::vector<std::string> manual;
  std::vector<std::string> automatic;
  core::FxFyCxCySkew intrinsics;
  // The estimated distortion, when the intrinsics were estimated.
  std::optional<core::BrownConrady5> estimated_distortion;
  // The poses of a refined start, which belong to its own distortion.
  std::vector<core::Iso3> refined_poses;
  bool refined_start = false;
  if (seed.intrinsics) {
    manual.emplace_back("intrinsics");
    intrinsics = *seed.intrinsics;
  } else {
    automatic.emplace_back("intrinsics");
    auto estimate = planar_camera_start(*dataset, init_options, nullptr,
                                        lumetra_optim::ir::DistortionKind::BrownConrady5, refinement);
    if (!estimate) {
      return std::unexpected(
          Error::numerical(fmt::format("intrinsics initialization failed: {}", estimate.error().to_string())));
    }
    intrinsics = estimate->intrinsics;
    estimated_distortion = estimate->distortion;
    refined_start = estimate->refined.has_value();
    if (estimate->refined && !seed.distortion) refined_poses = std::move(estimate->refined->camera_se3_target);
  }
  core::BrownConrady5 distortion;
  if (seed.distortion) {
    manual.emplace_back("distortion");
    distortion = *seed.distortion;
  } else {
    automatic.emplace_back("distortion");
    // With given intrinsics nothing was estimated: no distortion at all.
    distortion = estimated_distortion.value_or(core::BrownConrady5{});
  }
  core::check_interrupt();

  std::vector<core::Iso3> poses;
  if (seed.poses) {
    auto given = take_manual_list(session, "init", "poses", std::move(*seed.poses), num_views, manual);
    if (!given) return std::unexpected(std::move(given.error()));
    poses = std::move(*given);
  } else if (!refined_poses.empty()) {
    automatic.emplace_back("poses");
    poses = std::move(refined_poses);
  } else {
    automatic.emplace_back("poses");
    auto recovered = poses_from_homographies(input, intrinsics);
    if (!recovered) return std::unexpected(std::move(recovered.error()));
    poses = std::move(*recovered);
  }

  const core::ScheimpflugParams sensor = config.sensor_init;
  LaserPlane plane;
  std::optional<double> plane_rmse;
  if (seed.plane) {
    manual.emplace_back("plane");
    plane = *seed.plane;
  } else {
    automatic.emplace_back("plane");
    auto fitted = linear_plane_init(input, poses, intrinsics, distortion, sensor);
    if (!fitted) return std::unexpected(std::move(fitted.error()));
    plane = fitted->plane;
    plane_rmse = fitted->rmse;
  }

  auto params = LaserlineParams::create(intrinsics, distortion, sensor, poses, plane);
  if (!params) return std::unexpected(Error(std::move(params.error())));

  LaserlineDeviceState& state = session.state();
  state.initial_params = *params;
  state.plane_init_rmse = plane_rmse;
  state.final_cost.reset();
  state.mean_reproj_error.reset();
  state.mean_laser_error.reset();
  state.per_view_reproj_errors.reset();
  state.per_view_laser_errors.reset();

  const std::string plane_text =
      plane_rmse ? fmt::format("plane_rmse={:.4}", Num{*plane_rmse}) : std::string("plane=manual");
  session.log_success_with_notes("init", fmt::format("fx={:.1}, fy={:.1}, {} {}", Num{intrinsics.fx},
                                                     Num{intrinsics.fy}, plane_text,
                                                     format_init_source(manual, automatic)));
  return LaserlineDeviceInitResult{std::move(*params), plane_rmse, refined_start};
}

}  // namespace

Result<LaserlineDeviceInitResult> step_init_with_seed(LaserlineDeviceSession& session, LaserlineDeviceManualInit seed,
                                                      std::optional<LaserlineDeviceInitOptions> options) {
  return init_step(session, std::move(seed), options, StartRefinement::WhereWeak);
}

Result<LaserlineDeviceOptimizeResult> step_optimize(LaserlineDeviceSession& session,
                                                    std::optional<LaserlineDeviceOptimizeOptions> options) {
  if (auto ok = session.validate(); !ok) return std::unexpected(std::move(ok.error()));
  const LaserlineDeviceState& current = session.state();
  if (!current.initial_params) return std::unexpected(Error::not_available("initial params (call step_init first)"));
  const LaserlineDeviceConfig& config = session.config();
  const LaserlineDeviceInput& input = *session.input();

  const problems::LaserlineSolveOptions solve_options = laserline_solve_options(config);
  const lumetra_optim::solver::BackendSolveOptions backend_options =
      kept_for_judgement(lumetra_pipeline::backend_options(config.solver, options ? options->max_iters : std::nullopt,
                                                           options ? options->verbosity : std::nullopt));

  auto estimate = problems::optimize_laserline(input, *current.initial_params, solve_options, backend_options);
  if (!estimate) return std::unexpected(Error(std::move(estimate.error())));
  if (auto in_front = check_views_in_front<problems::LaserlineMeta>(input, estimate->params.poses); !in_front) {
    session.log_failure("optimize", in_front.error().to_string());
    return std::unexpected(std::move(in_front.error()));
  }
  auto stats = problems::compute_laserline_stats(input, estimate->params, config.optimize.laser_residual_type);
  if (!stats) return std::unexpected(Error(std::move(stats.error())));
  ResultCheck check;
  check.stage = "laser-line device refinement";
  check.cameras = {estimate->params.intrinsics};
  check.errors = {stats->mean_reproj_error};
  check.view_errors = [&] {
    std::vector<ViewPixelErrors> views;
    for (std::size_t v = 0; v < input.size() && v < stats->per_view_reproj_errors.size(); ++v) {
      views.push_back(view_errors_from_mean(stats->per_view_reproj_errors[v], input[v].obs.points_3d.size()));
    }
    return views;
  };
  if (auto ok = guard_result(check); !ok) return std::unexpected(std::move(ok.error()));
  if (auto e = check_laser_fit(0, laser_line_errors_px(input, estimate->params))) {
    return std::unexpected(std::move(*e));
  }

  LaserlineDeviceState& state = session.state();
  state.final_cost = estimate->report.final_cost;
  state.mean_reproj_error = stats->mean_reproj_error;
  state.mean_laser_error = stats->mean_laser_error;
  state.per_view_reproj_errors = stats->per_view_reproj_errors;
  state.per_view_laser_errors = stats->per_view_laser_errors;
  LaserlineDeviceOptimizeResult result{*stats, estimate->report.final_cost};
  session.set_output(LaserlineDeviceOutput{std::move(*estimate), std::move(*stats)});
  session.log_success_with_notes("optimize", fmt::format("mean reproj={:.3}px, mean laser={:.3}",
                                                         Num{result.stats.mean_reproj_error},
                                                         Num{result.stats.mean_laser_error}));
  return result;
}

namespace {

// Where the refined camera of an untilted device settled in a false optimum on its
// targets (false_optimum.hpp): the start to refine again, the best of the candidates
// refined on the targets alone, with the plane fitted afresh to their poses. Empty
// otherwise, after a refinement that a cap of the caller's ended, and for a tilted sensor or a
// configuration that holds the plane, or a part of the camera or a pose that a new start
// would move.
std::optional<LaserlineParams> start_after_false_optimum_of(const LaserlineDeviceSession& session) {
  const LaserlineDeviceConfig& config = session.config();
  const LaserlineParams& settled = session.output()->estimate.params;
  if (ended_by_lower_cap(session.output()->estimate.report) || settled.sensor.tilt_x != 0.0 || settled.sensor.tilt_y != 0.0 ||
      config.optimize.fix_plane ||
      !start_keeps_what_is_held(config.optimize.fix_camera, config.init, !config.optimize.fix_poses.empty())) {
    return std::nullopt;
  }
  const LaserlineDeviceInput& input = *session.input();
  auto dataset = core::PlanarDataset::create(planar_dataset_from_input(input));
  if (!dataset) return std::nullopt;
  lumetra_core::PinholeCamera camera;
  camera.k = settled.intrinsics;
  camera.dist = settled.distortion;
  auto planar = problems::PlanarIntrinsicsParams::from_pinhole(camera, settled.poses);
  if (!planar) return std::nullopt;
  problems::PlanarIntrinsicsSolveOptions solve;
  solve.fix_intrinsics = config.optimize.fix_camera.intrinsics;
  solve.fix_distortion = config.optimize.fix_camera.distortion;
  auto past = refinement_past_false_optimum(*dataset, *planar, lumetra_optim::ir::DistortionKind::BrownConrady5, solve);
  if (!past) return std::nullopt;
  problems::PlanarIntrinsicsParams& start = past->params;
  auto pinhole = start.pinhole_camera();
  if (!pinhole) return std::nullopt;
  auto plane = linear_plane_init(input, start.camera_se3_target, pinhole->k, pinhole->dist, settled.sensor);
  if (!plane) return std::nullopt;
  auto params = LaserlineParams::create(pinhole->k, pinhole->dist, settled.sensor, std::move(start.camera_se3_target),
                                        plane->plane);
  if (!params) return std::nullopt;
  return std::move(*params);
}

// Calibrates again by `again` (a new start and its refinement) and keeps that result
// where it succeeds at a lower cost than the session's output; otherwise the state and
// output come back. Whether it was kept.
template <class Again>
bool keep_if_lower(LaserlineDeviceSession& session, Again&& again) {
  const LaserlineDeviceState first_state = session.state();
  const std::optional<LaserlineDeviceOutput> first_output = session.output();
  Result<LaserlineDeviceOptimizeResult> second = again();
  if (second && first_output && second->final_cost < first_output->estimate.report.final_cost) return true;
  session.state() = first_state;
  if (first_output) session.set_output(*first_output);
  return false;
}

// The calibration's steps, with the restart of a refinement that ended short of its
// optimum or settled in a false optimum; `run_calibration` judges what they return.
Result<void> calibrate(LaserlineDeviceSession& session) {
  auto init = step_init_with_seed(session, LaserlineDeviceManualInit{});
  if (!init) return std::unexpected(std::move(init.error()));
  core::check_interrupt();
  auto optimized = step_optimize(session);
  if (!optimized) return std::unexpected(std::move(optimized.error()));

  // A refinement still unsettled after the iterations a sound start needs (a lower cap
  // the caller set stands as it is), or one that ended where no step lowered its cost,
  // from a closed-form camera, started where the laser lines and the targets
  // disagree most: on views that turn about one axis the closed form is far off, and
  // the refinement crawls along the valley the laser lines cut (degrees from the plane
  // at the cap, on exact pixels); a robust laser loss that holds most pixels by their
  // distance can leave it where no damped step gains. Started again from the camera
  // refined on the targets alone, with its plane fitted afresh, it starts near the
  // optimum; the lower cost wins.
  const LaserlineDeviceConfig& current = session.config();
  const lumetra_optim::solver::SolveReport& report = session.output()->estimate.report;
  const bool short_of_optimum = unsettled_past_weak_start_iters(report) || report.stalled;
  std::optional<LaserlineParams> false_optimum_start;
  if (!short_of_optimum || init->refined_start ||
      !start_keeps_what_is_held(current.optimize.fix_camera, current.init, !current.optimize.fix_poses.empty())) {
    false_optimum_start = start_after_false_optimum_of(session);
    if (!false_optimum_start) return {};
  }
  core::check_interrupt();
  keep_if_lower(session, [&]() -> Result<LaserlineDeviceOptimizeResult> {
    if (false_optimum_start) {
      session.state().initial_params = std::move(*false_optimum_start);
      return step_optimize(session);
    }
    if (auto again = init_step(session, LaserlineDeviceManualInit{}, std::nullopt, StartRefinement::Always); !again) {
      return std::unexpected(std::move(again.error()));
    }
    return step_optimize(session);
  });
  return {};
}

// The device refined again from its views' better poses where a view's other pose fits
// its target points better with the camera held (mirror_poses.hpp), the plane as it
// stands; kept where the refinement costs less, for up to kMirrorRounds rounds. A
// refinement that a cap of the caller's below kWeakStartIters ended stands.
void calibrate_past_mirror_poses(LaserlineDeviceSession& session) {
  const LaserlineDeviceConfig& config = session.config();
  auto dataset = core::PlanarDataset::create(planar_dataset_from_input(*session.input()));
  if (!dataset) return;
  for (std::size_t round = 0; round < kMirrorRounds; ++round) {
    const problems::LaserlineEstimate& settled = session.output()->estimate;
    if (ended_by_lower_cap(settled.report)) return;
    const core::CameraParams camera =
        core::CameraParams::tilted(settled.params.intrinsics, settled.params.distortion, settled.params.sensor);
    auto poses = better_planar_poses(*dataset, camera, settled.params.poses, config.optimize.fix_poses);
    if (!poses) return;
    LaserlineParams start = settled.params;
    start.poses = std::move(*poses);
    core::check_interrupt();
    const bool kept = keep_if_lower(session, [&] {
      session.state().initial_params = std::move(start);
      return step_optimize(session);
    });
    if (!kept) return;
  }
}

}  // namespace

Result<void> run_calibration(LaserlineDeviceSession& session, std::optional<LaserlineDeviceConfig> config) {
  if (config) {
    if (auto ok = session.set_config(std::move(*config)); !ok) return ok;
  }
  if (auto ok = calibrate(session); !ok) return ok;
  calibrate_past_mirror_poses(session);
  return check_camera_fixed(session);
}

}  // namespace lumetra_pipeline::laser
