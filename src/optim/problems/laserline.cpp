#include "optim/problems/laserline.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <Eigen/Eigenvalues>
#include <fmt/format.h>

#include "core/interrupt.hpp"
#include "core/linalg.hpp"
#include "core/numfmt.hpp"
#include "optim/autodiff/planes.hpp"
#include "optim/params.hpp"
#include "optim/problems/blocks.hpp"
#include "optim/problems/point_weights.hpp"
#include "optim/problems/solved_camera.hpp"
#include "optim/residuals/laser.hpp"

namespace lumetra_optim::problems {

namespace {

namespace core = lumetra_core;
using core::numfmt::Num;

error::Error invalid(std::string reason) { return error::Error::invalid_input(std::move(reason)); }

// The camera description of every block of the laser problems.
constexpr ir::CameraModelDesc kCamera{ir::DistortionKind::BrownConrady5, true};

std::string pose_block_name(std::size_t v) { return fmt::format("pose_{}", v); }

error::Result<void> check_pose_count(std::size_t views, std::size_t poses) {
  if (views != poses) return std::unexpected(invalid(fmt::format("dataset has {} views but {} poses", views, poses)));
  return {};
}

// A view's line needs this many points, so that its median distances stand one
// outlier.
constexpr std::size_t kMinLinePoints = 3;
// Points farther from their view's line than this many times the median distance are
// left out of the line (a Gaussian's median absolute value is 0.67 σ: 3.4 σ).
constexpr double kLineTrim = 5.0;
constexpr int kLineFitPasses = 3;
// Two views' lines differ when the median distance of one's points from the other's
// line exceeds both this many times the noise of the points and this fraction of the
// line's spread along itself. The second stands for the views' poses: a line sits on
// its target only as well as the target's pose is known, and a pose off by a fraction
// of a degree (one held at its closed-form start, say) moves it by a fraction of a
// percent of its length; distinct lines of a plane lie tens of percent apart.
constexpr double kLineSeparation = 10.0;
constexpr double kLineSeparationOfSpread = 0.05;
// The noise level is never taken below this fraction of the scene depth: rounding.
constexpr double kRelativeRounding = 1e-9;
// A plane closer to the camera centre than this fraction of the scene depth meets the
// viewing rays at grazing angles: it cannot triangulate.
constexpr double kMinPlaneOffset = 0.01;

using core::linalg::Line3;
using core::linalg::principal_line;
using core::linalg::upper_median;

// One view's line, the points that define it and their spread along it.
struct ViewLine {
  Line3 line;
  std::vector<Eigen::Vector3d> kept;
  double spread = 0.0;
};

// Refits the line on the points within kLineTrim median distances of the last fit,
// judged on all points each time, until the kept set settles. Nothing for fewer than
// kMinLinePoints points, or points that all coincide (`floor`: rounding).
std::optional<ViewLine> fit_view_line(std::span<const Eigen::Vector3d> points, double floor) {
  if (points.size() < kMinLinePoints) return std::nullopt;
  ViewLine out;
  out.kept.assign(points.begin(), points.end());
  std::tie(out.line, out.spread) = principal_line(out.kept);
  for (int pass = 0; pass < kLineFitPasses; ++pass) {
    const std::vector<double> distances = out.line.distances(points);
    const double limit = std::max(kLineTrim * upper_median(distances), floor);
    std::vector<Eigen::Vector3d> kept;
    for (std::size_t k = 0; k < points.size(); ++k) {
      if (distances[k] <= limit) kept.push_back(points[k]);
    }
    if (kept.size() == out.kept.size() || kept.size() < kMinLinePoints) break;
    out.kept = std::move(kept);
    std::tie(out.line, out.spread) = principal_line(out.kept);
  }
  if (!(out.spread > floor)) return std::nullopt;
  return out;
}

// The median distance of the points from the camera centre: the depth at which the
// plane triangulates.
double scene_depth(std::span<const std::vector<Eigen::Vector3d>> view_points) {
  std::vector<double> depths;
  for (const auto& points : view_points) {
    for (const Eigen::Vector3d& p : points) depths.push_back(p.norm());
  }
  return upper_median(std::move(depths));
}

// A pixel's footprint on the target (metres) at the initial poses.
double metres_per_pixel(const LaserlineParams& params) {
  std::vector<double> distances;
  distances.reserve(params.poses.size());
  for (const core::Iso3& pose : params.poses) distances.push_back(pose.translation.norm());
  return pixel_footprint(std::move(distances), params.intrinsics);
}

// Every intrinsic and distortion entry of the camera held.
bool all_held(const core::CameraFixMask& mask) {
  const core::IntrinsicsFixMask& k = mask.intrinsics;
  const core::DistortionFixMask& d = mask.distortion;
  return k.fx && k.fy && k.cx && k.cy && d.k1 && d.k2 && d.k3 && d.p1 && d.p2;
}

}  // namespace

std::string_view debug_name(LaserlineResidualType type) {
  return type == LaserlineResidualType::PointToPlane ? "PointToPlane" : "LineDistNormalized";
}

error::Result<void> LaserlineMeta::validate() const {
  if (laser_pixels.empty()) return std::unexpected(error::Error::insufficient_data(1, 0));
  if (!laser_weights.empty() && laser_weights.size() != laser_pixels.size()) {
    return std::unexpected(invalid(fmt::format("laser weight count {} must match pixel count {}",
                                               laser_weights.size(), laser_pixels.size())));
  }
  for (double w : laser_weights) {
    if (!(w >= 0.0)) return std::unexpected(invalid("laser weights must be non-negative"));
  }
  return {};
}

error::Result<LaserlineParams> LaserlineParams::create(core::FxFyCxCySkew intrinsics, core::BrownConrady5 distortion,
                                                       core::ScheimpflugParams sensor, std::vector<core::Iso3> poses,
                                                       params::LaserPlane plane) {
  if (poses.empty()) return std::unexpected(error::Error::insufficient_data(1, 0));
  return LaserlineParams{
      .intrinsics = intrinsics, .distortion = distortion, .sensor = sensor, .poses = std::move(poses), .plane = plane};
}

core::ScheimpflugCamera tilted_camera(const core::FxFyCxCySkew& intrinsics, const core::BrownConrady5& distortion,
                                      const core::ScheimpflugParams& sensor) {
  core::ScheimpflugCamera camera;
  camera.dist = distortion;
  camera.sensor = sensor.compile();
  camera.k = intrinsics;
  return camera;
}

// ---------------------------------------------------------------------------------
// The bundle adjustment

void add_laser_block(ir::ProblemIR& problem, const std::vector<ir::ParamId>& params, const ir::RobustLoss& loss,
                     LaserlineResidualType type, const ir::CameraModelDesc& camera, const Eigen::Vector2d& pixel,
                     double weight, const ir::LaserChain& chain) {
  ir::ResidualBlock& block = problem.residuals.emplace_back();
  block.params = params;
  block.loss = loss;
  const auto fill = [&](auto& f) {
    f.camera = camera;
    f.laser_pixel = pixel;
    f.weight = weight;
    f.chain = chain;
  };
  if (type == LaserlineResidualType::PointToPlane) {
    fill(block.factor.value.emplace<ir::LaserPointToPlane>());
  } else {
    fill(block.factor.value.emplace<ir::LaserLineDistance>());
  }
  block.residual_dim = block.factor.residual_dim();
}

double pixel_footprint(std::vector<double> distances, const core::FxFyCxCySkew& intrinsics) {
  return upper_median(std::move(distances)) / std::sqrt(std::abs(intrinsics.fx * intrinsics.fy));
}

double laser_weight_per_pixel(LaserlineResidualType type, double laser_weight, double calib_weight,
                              double metres_per_pixel) {
  const double ratio = laser_weight / calib_weight;
  return type == LaserlineResidualType::PointToPlane ? ratio * metres_per_pixel * metres_per_pixel : ratio;
}

namespace {

// A laser block within this many times the targets' weight per pixel is solved at once.
constexpr double kLightLaserBlock = 100.0;
// The laser weights of consecutive stages differ by this factor.
constexpr double kLaserStageRatio = 100.0;

// `problem` with every laser residual's weight multiplied by `factor`.
ir::ProblemIR with_laser_weights_scaled(const ir::ProblemIR& problem, double factor) {
  ir::ProblemIR out = problem;
  for (ir::ResidualBlock& block : out.residuals) {
    std::visit(
        [&](auto& f) {
          using F = std::remove_cvref_t<decltype(f)>;
          if constexpr (std::is_same_v<F, ir::LaserPointToPlane> || std::is_same_v<F, ir::LaserLineDistance>) {
            f.weight *= factor;
          }
        },
        block.factor.value);
  }
  return out;
}

}  // namespace

error::Result<solver::BackendSolution> solve_laser_problem(ir::ProblemIR& problem, const solver::ValueMap& initial,
                                                           const PointWeights& weights,
                                                           const solver::BackendSolveOptions& options,
                                                           double laser_per_pixel) {
  int stages = 0;
  for (double w = laser_per_pixel; w > kLightLaserBlock && std::isfinite(w); w /= kLaserStageRatio) ++stages;
  if (stages == 0) return solve_with_weights(problem, initial, weights, options);
  solver::ValueMap start = initial;
  for (int k = stages; k >= 1; --k) {
    core::check_interrupt();
    ir::ProblemIR lighter = with_laser_weights_scaled(problem, std::pow(kLaserStageRatio, -k));
    error::Result<solver::BackendSolution> staged = solve_with_weights(lighter, start, weights, options);
    if (!staged) return staged;
    start = std::move(staged->params);
  }
  return solve_with_weights(problem, start, weights, options);
}

error::Result<LaserlineIr> build_laserline_ir(std::span<const LaserlineView> views, const LaserlineParams& initial,
                                              const LaserlineSolveOptions& options) {
  const std::size_t n = views.size();
  if (n == 0) return std::unexpected(invalid("need at least one view"));
  if (initial.poses.size() != n) {
    return std::unexpected(invalid(fmt::format("dataset has {} views but {} initial poses", n, initial.poses.size())));
  }
  for (std::size_t v = 0; v < n; ++v) {
    if (auto ok = views[v].meta.validate(); !ok) {
      return std::unexpected(invalid(fmt::format("view {}: {}", v, ok.error().to_string())));
    }
  }

  ir::ProblemIR problem;
  solver::ValueMap values;
  error::Result<Eigen::VectorXd> intrinsics = params::pack_intrinsics(initial.intrinsics);
  if (!intrinsics) return std::unexpected(std::move(intrinsics.error()));

  BlockWriter blocks(problem, values);
  LaserlineBlockIds ids;
  ids.intrinsics = blocks.add("intrinsics", ir::ManifoldKind::Euclidean,
                              ir::FixedMask::fix_indices(options.fix_camera.intrinsics.to_indices()),
                              std::move(*intrinsics));
  ids.distortion = blocks.add("distortion", ir::ManifoldKind::Euclidean,
                              ir::FixedMask::fix_indices(options.fix_camera.distortion.to_indices()),
                              params::pack_distortion(initial.distortion));
  ids.sensor =
      blocks.add("sensor", ir::ManifoldKind::Euclidean, options.fix_sensor, params::pack_scheimpflug(initial.sensor));

  std::vector<bool> pose_fixed(n, false);
  for (std::size_t v : options.fix_poses) {
    if (v < n) pose_fixed[v] = true;
  }
  ids.poses.reserve(n);
  for (std::size_t v = 0; v < n; ++v) {
    ids.poses.push_back(blocks.add_pose(pose_block_name(v), pose_fixed[v], initial.poses[v]));
  }
  // The solver keeps the normal on the unit sphere and leaves the distance alone: a
  // start written with a longer normal would lose its plane at the first step.
  const params::LaserPlane start_plane = initial.plane.with_unit_normal();
  ids.plane.normal = blocks.add("plane_normal", ir::ManifoldKind::S2, options.fix_plane, start_plane.normal_to_dvec());
  ids.plane.distance =
      blocks.add("plane_distance", ir::ManifoldKind::Euclidean, options.fix_plane, start_plane.distance_to_dvec());

  std::size_t total = 0;
  for (const LaserlineView& view : views) {
    total += std::min(view.obs.points_3d.size(), view.obs.points_2d.size()) + view.meta.laser_pixels.size();
  }
  problem.residuals.reserve(total);
  for (std::size_t v = 0; v < n; ++v) {
    const core::CorrespondenceView& obs = views[v].obs;
    const std::size_t points = std::min(obs.points_3d.size(), obs.points_2d.size());
    const std::vector<ir::ParamId> target_params{ids.intrinsics, ids.distortion, ids.sensor, ids.poses[v]};
    for (std::size_t j = 0; j < points; ++j) {
      problem.add_residual_block(target_params, options.calib_loss,
                                 ir::ReprojPoint{.camera = kCamera,
                                                 .target_point = obs.points_3d[j],
                                                 .pixel = obs.points_2d[j],
                                                 .weight = options.calib_weight * obs.weight(j),
                                                 .chain = ir::ReprojChain::Direct{}});
    }
    const LaserlineMeta& meta = views[v].meta;
    const std::vector<ir::ParamId> laser_params{ids.intrinsics, ids.distortion,   ids.sensor,
                                                ids.poses[v],   ids.plane.normal, ids.plane.distance};
    for (std::size_t k = 0; k < meta.laser_pixels.size(); ++k) {
      add_laser_block(problem, laser_params, options.laser_loss, options.laser_residual_type, kCamera,
                      meta.laser_pixels[k], options.laser_weight * meta.weight(k), ir::LaserChain::Direct{});
    }
  }

  return LaserlineIr{std::move(problem), std::move(values), std::move(ids)};
}

error::Result<SolvedProblem> laserline_solved(std::span<const LaserlineView> views, const LaserlineParams& solution,
                                              const LaserlineSolveOptions& options) {
  error::Result<LaserlineIr> built = build_laserline_ir(views, solution, options);
  if (!built) return std::unexpected(std::move(built.error()));
  return SolvedProblem{std::move(built->ir), std::move(built->initial), {built->blocks.intrinsics}, nullptr};
}

error::Result<LaserlineEstimate> optimize_laserline(std::span<const LaserlineView> views,
                                                    const LaserlineParams& initial,
                                                    const LaserlineSolveOptions& options,
                                                    const solver::BackendSolveOptions& backend_options) {
  error::Result<LaserlineIr> built = build_laserline_ir(views, initial, options);
  if (!built) return std::unexpected(std::move(built.error()));
  const std::size_t n = views.size();
  std::vector<bool> pose_fixed(n, false);
  for (std::size_t v : options.fix_poses) {
    if (v < n) pose_fixed[v] = true;
  }

  // The target points determine the camera and the poses, the laser pixels the plane:
  // either kind all weighing 0 leaves what it determines to drift where the other
  // pulls it (or where it started), which is no refinement. Held parameters need
  // nothing (the rig laser problem holds all but the plane).
  PointWeights targets, lasers;
  for (const LaserlineView& view : views) {
    targets.add(view.obs);
    lasers.add(view.meta.laser_weights, view.meta.laser_pixels.size());
  }
  const bool targets_move = !all_held(options.fix_camera) || !options.fix_sensor ||
                            std::find(pose_fixed.begin(), pose_fixed.end(), false) != pose_fixed.end();
  if (targets_move) {
    if (auto e = check_not_all_zero(targets)) return std::unexpected(std::move(*e));
  }
  if (!options.fix_plane) {
    if (auto e = check_not_all_zero(lasers)) return std::unexpected(std::move(*e));
  }
  PointWeights measurements = targets;
  measurements.add(lasers);
  const double laser_per_pixel = laser_weight_per_pixel(options.laser_residual_type, options.laser_weight,
                                                        options.calib_weight, metres_per_pixel(initial));
  error::Result<solver::BackendSolution> solved =
      solve_laser_problem(built->ir, built->initial, measurements, backend_options, laser_per_pixel);
  if (!solved) return std::unexpected(std::move(solved.error()));

  // The solution, block by block in a fixed order; fixed poses and a fixed plane are
  // returned as the caller gave them.
  const SolvedBlocks solution(*solved);
  const LaserlineBlockIds& ids = built->blocks;
  auto k = params::unpack_intrinsics(solution[ids.intrinsics]);
  if (!k) return std::unexpected(std::move(k.error()));
  if (auto degenerate = check_solved_intrinsics(*k)) return std::unexpected(std::move(*degenerate));
  auto distortion = params::unpack_distortion(solution[ids.distortion]);
  if (!distortion) return std::unexpected(std::move(distortion.error()));
  std::vector<core::Iso3> poses;
  poses.reserve(n);
  for (std::size_t v = 0; v < n; ++v) {
    auto pose = solution.pose(ids.poses[v], pose_fixed[v], initial.poses[v]);
    if (!pose) return std::unexpected(std::move(pose.error()));
    poses.push_back(*pose);
  }
  params::LaserPlane plane = initial.plane;
  if (!options.fix_plane) {
    auto solved_plane = params::LaserPlane::from_split_dvec(solution[ids.plane.normal], solution[ids.plane.distance]);
    if (!solved_plane) return std::unexpected(std::move(solved_plane.error()));
    plane = *solved_plane;
  }
  auto sensor = params::unpack_scheimpflug(solution[ids.sensor]);
  if (!sensor) return std::unexpected(std::move(sensor.error()));

  auto params = LaserlineParams::create(*k, *distortion, *sensor, std::move(poses), plane);
  if (!params) return std::unexpected(std::move(params.error()));

  // A free plane must be one the data determine and one that can triangulate: lines
  // that all coincide leave it free to turn about them (the solve returns whichever of
  // those planes it drifted to), and a plane through the camera centre fits any pixels.
  if (!options.fix_plane) {
    const core::ScheimpflugCamera camera = params->camera();
    std::vector<std::vector<Eigen::Vector3d>> points;
    points.reserve(n);
    for (std::size_t v = 0; v < n; ++v) {
      points.push_back(laser_points_on_target(camera, params->poses[v], views[v].meta.laser_pixels));
    }
    if (auto e = check_solved_plane(params->plane, points, options.camera)) return std::unexpected(std::move(*e));
  }
  return LaserlineEstimate{std::move(*params), solved->report};
}

// ---------------------------------------------------------------------------------
// Statistics

error::Result<LaserlineStats> compute_laserline_stats(std::span<const LaserlineView> views,
                                                      const LaserlineParams& params, LaserlineResidualType type,
                                                      std::optional<RigViewNames> names) {
  if (auto ok = check_pose_count(views.size(), params.poses.size()); !ok) return std::unexpected(ok.error());
  const core::ScheimpflugCamera camera = params.camera();
  error::Result<Eigen::VectorXd> intrinsics = params::pack_intrinsics(params.intrinsics);
  if (!intrinsics) return std::unexpected(std::move(intrinsics.error()));
  const Eigen::VectorXd distortion = params::pack_distortion(params.distortion);
  const Eigen::VectorXd sensor = params::pack_scheimpflug(params.sensor);
  const Eigen::VectorXd normal = params.plane.normal_to_dvec();
  const Eigen::VectorXd distance = params.plane.distance_to_dvec();
  const auto span_of = [](const Eigen::VectorXd& v) { return std::span<const double>(v.data(), v.size()); };

  LaserlineStats stats;
  double reproj_sum = 0.0, laser_sum = 0.0;
  std::size_t reproj_count = 0, laser_pixels = 0, laser_count = 0;
  for (std::size_t v = 0; v < views.size(); ++v) {
    const core::CorrespondenceView& obs = views[v].obs;
    const core::Iso3& pose = params.poses[v];
    const core::residual_detail::PointTransform transform(pose);
    double view_sum = 0.0;
    std::size_t view_count = 0;
    const std::size_t points = std::min(obs.points_3d.size(), obs.points_2d.size());
    for (std::size_t j = 0; j < points; ++j) {
      const auto r = core::residual_detail::reproject(camera, transform, obs.points_3d[j], obs.points_2d[j]);
      if (!r) continue;
      view_sum += r->error;
      ++view_count;
    }
    stats.per_view_reproj_errors.push_back(view_count > 0 ? view_sum / static_cast<double>(view_count) : 0.0);
    reproj_sum += view_sum;
    reproj_count += view_count;

    const Eigen::VectorXd pose_values = params::iso3_to_se3_dvec(pose);
    double laser_view_sum = 0.0;
    std::size_t laser_view_count = 0;
    std::uint64_t degenerate = 0;
    for (const Eigen::Vector2d& px : views[v].meta.laser_pixels) {
      const std::array<double, 2> pixel{px.x(), px.y()};
      const residuals::LaserEval<double> r =
          type == LaserlineResidualType::PointToPlane
              ? residuals::laser_point_to_plane_core(span_of(*intrinsics), span_of(distortion), span_of(sensor),
                                   span_of(pose_values), span_of(normal), span_of(distance), 1.0,
                                   pixel)
              : residuals::laser_line_dist_core(span_of(*intrinsics), span_of(distortion), span_of(sensor),
                                                span_of(pose_values), span_of(normal), span_of(distance), 1.0, pixel);
      if (r.penalty) {
        ++degenerate;
        continue;
      }
      laser_view_sum += std::abs(r.value);
      ++laser_view_count;
    }
    stats.per_view_laser_errors.push_back(laser_view_count > 0 ? laser_view_sum / static_cast<double>(laser_view_count)
                                                               : 0.0);
    stats.per_view_degenerate_laser_pixels.push_back(degenerate);
    stats.degenerate_laser_pixels += degenerate;
    laser_sum += laser_view_sum;
    laser_count += laser_view_count;
    laser_pixels += views[v].meta.laser_pixels.size();
  }
  if (reproj_count == 0) return std::unexpected(invalid("no valid reprojection errors for stats"));
  if (laser_pixels == 0) return std::unexpected(invalid("no laser pixels for stats"));
  if (laser_count == 0) {
    return std::unexpected(invalid(fmt::format("every laser residual is degenerate ({} pixels)", laser_pixels)));
  }
  // A view whose pixels are all degenerate has no mean: a 0 would read as perfect.
  for (std::size_t v = 0; v < views.size(); ++v) {
    const std::size_t pixels = views[v].meta.laser_pixels.size();
    if (pixels == 0 || stats.per_view_degenerate_laser_pixels[v] < pixels) continue;
    const std::string view = names && v < names->rig_views.size()
                                 ? fmt::format("camera {} view {}", names->camera, names->rig_views[v])
                                 : fmt::format("view {}", v);
    return std::unexpected(invalid(fmt::format("{} has no valid laser residuals for error computation", view)));
  }
  stats.mean_reproj_error = reproj_sum / static_cast<double>(reproj_count);
  stats.mean_laser_error = laser_sum / static_cast<double>(laser_count);
  return stats;
}

void append_laser_line_errors_px(const core::FxFyCxCySkew& intrinsics, const core::BrownConrady5& distortion,
                                 const core::ScheimpflugParams& sensor, const core::Iso3& camera_se3_target,
                                 const params::LaserPlane& plane, std::span<const Eigen::Vector2d> pixels,
                                 std::vector<double>& out) {
  const std::array<double, 4> k{intrinsics.fx, intrinsics.fy, intrinsics.cx, intrinsics.cy};
  const std::array<double, core::BrownConrady5::kNumParams> d = core::coefficient_values(distortion);
  const std::array<double, 2> tilt{sensor.tilt_x, sensor.tilt_y};
  const Eigen::VectorXd pose = params::iso3_to_se3_dvec(camera_se3_target);
  const std::span<const double> pose_values(pose.data(), static_cast<std::size_t>(pose.size()));
  const std::span<const double> normal(plane.normal.data(), 3);
  const std::span<const double> distance(&plane.distance, 1);
  for (const Eigen::Vector2d& px : pixels) {
    const residuals::LaserEval<double> r =
        residuals::laser_line_dist_core(k, d, tilt, pose_values, normal, distance, 1.0, {px.x(), px.y()});
    if (!r.penalty && std::isfinite(r.value)) out.push_back(std::abs(r.value));
  }
}

std::optional<std::array<Eigen::Vector2d, 2>> laser_line_endpoints_px(const core::ScheimpflugCamera& camera,
                                                                      const core::Iso3& camera_se3_target,
                                                                      const params::LaserPlane& plane) {
  const Eigen::Vector3d n_t = camera_se3_target.rotation_matrix().col(2);
  const double d_t = -n_t.dot(camera_se3_target.translation);
  const Eigen::Vector3d& n = plane.normal;
  const double d = plane.distance;
  const Eigen::Vector3d dir = n.cross(n_t);
  const double len = dir.norm();
  if (len < 1e-12) return std::nullopt;
  const Eigen::Vector3d u = dir / len;

  const auto [origin, placed] = autodiff::plane_line_point(n, d, n_t, d_t, u);
  if (!placed) return std::nullopt;

  std::vector<Eigen::Vector2d> pixels;
  for (double s : {-0.12, -0.08, -0.04, 0.0, 0.04, 0.08, 0.12}) {
    const Eigen::Vector3d p = origin + s * u;
    if (p.z() <= 0.0) continue;
    if (const auto px = camera.project_point_c(p)) pixels.push_back(*px);
  }
  if (pixels.size() < 2) return std::nullopt;
  return std::array<Eigen::Vector2d, 2>{pixels.front(), pixels.back()};
}

std::optional<Eigen::Vector3d> laser_pixel_on_target(const core::ScheimpflugCamera& camera,
                                   const core::Iso3& camera_se3_target, const Eigen::Vector2d& pixel) {
  const Eigen::Vector2d sensor = camera.k.pixel_to_sensor(pixel);
  const Eigen::Vector2d distorted = camera.sensor.sensor_to_normalized(sensor);
  const Eigen::Vector2d undistorted = camera.dist.undistort(distorted);
  const Eigen::Vector3d ray = Eigen::Vector3d(undistorted.x(), undistorted.y(), 1.0).normalized();
  const Eigen::Matrix3d r = camera_se3_target.rotation_matrix();
  const Eigen::Vector3d& t = camera_se3_target.translation;
  // The ray from the camera centre in the target frame, cut with the target plane z = 0.
  const Eigen::Vector3d ray_t = r.transpose() * ray;
  const Eigen::Vector3d centre_t = -(r.transpose() * t);
  const double facing = autodiff::PlaneZ0::normal_dot(ray_t);
  if (std::abs(facing) < 1e-12) return std::nullopt;
  const double s = autodiff::ray_plane_parameter(autodiff::PlaneZ0{}, centre_t, facing);
  if (s < 0.0) return std::nullopt;
  return Eigen::Vector3d(r * autodiff::point_on_ray(centre_t, ray_t, s) + t);
}

std::optional<double> laser_point_to_plane_residual_m(const core::ScheimpflugCamera& camera,
                                                      const core::Iso3& camera_se3_target,
                                                      const params::LaserPlane& plane, const Eigen::Vector2d& pixel) {
  const auto p = laser_pixel_on_target(camera, camera_se3_target, pixel);
  if (!p) return std::nullopt;
  return plane.normal.dot(*p) + plane.distance;
}

std::vector<Eigen::Vector3d> laser_points_on_target(const core::ScheimpflugCamera& camera,
                                                    const core::Iso3& camera_se3_target,
                                                    std::span<const Eigen::Vector2d> pixels) {
  std::vector<Eigen::Vector3d> out;
  out.reserve(pixels.size());
  for (const Eigen::Vector2d& px : pixels) {
    if (auto p = laser_pixel_on_target(camera, camera_se3_target, px)) out.push_back(*p);
  }
  return out;
}

LaserLines classify_laser_lines(std::span<const std::vector<Eigen::Vector3d>> view_points) {
  const double floor = kRelativeRounding * scene_depth(view_points);
  std::vector<ViewLine> lines;
  for (const auto& points : view_points) {
    if (auto line = fit_view_line(points, floor)) lines.push_back(std::move(*line));
  }
  if (lines.empty()) return LaserLines::NoLine;
  if (lines.size() == 1) return LaserLines::OneView;

  // The noise: how far the points lie from their own view's line, pooled.
  std::vector<double> own;
  for (const ViewLine& l : lines) {
    for (double d : l.line.distances(l.kept)) own.push_back(d);
  }
  const double noise = std::max(upper_median(std::move(own)), floor);
  const auto reference = std::max_element(lines.begin(), lines.end(), [](const ViewLine& a, const ViewLine& b) {
    return a.kept.size() < b.kept.size();
  });
  const double apart = std::max(kLineSeparation * noise, kLineSeparationOfSpread * reference->spread);
  for (const ViewLine& l : lines) {
    if (upper_median(reference->line.distances(l.kept)) > apart) return LaserLines::Spanning;
  }
  return LaserLines::OneLine;
}

std::optional<error::Error> check_laser_lines_span(std::span<const std::vector<Eigen::Vector3d>> view_points) {
  const auto undetermined = [](std::string_view why) {
    return error::Error::numerical(fmt::format("laser plane is not determined: {}", why));
  };
  switch (classify_laser_lines(view_points)) {
    case LaserLines::NoLine: return undetermined("no view has a measurable laser line");
    case LaserLines::OneView: return undetermined("only one view has a laser line");
    case LaserLines::OneLine: return undetermined("the laser lines of all views lie along one line");
    case LaserLines::Spanning: break;
  }
  return std::nullopt;
}

std::optional<error::Error> check_solved_plane(const params::LaserPlane& plane,
                                               std::span<const std::vector<Eigen::Vector3d>> view_points,
                                               std::size_t camera) {
  if (auto e = check_laser_lines_span(view_points)) return e;
  // The centre's distance from the plane, n·0 + d with a unit n.
  const double offset = std::abs(plane.distance);
  const double depth = scene_depth(view_points);
  if (!(offset >= kMinPlaneOffset * depth)) {
    return error::Error::numerical(
        fmt::format("laser plane of camera {} passes {:.3e} m from the camera centre at a scene depth of {:.3} m: "
                    "it cannot triangulate",
                    camera, Num{offset}, Num{depth}));
  }
  return std::nullopt;
}

void append_laser_feature_residuals(const core::ScheimpflugCamera& camera, const core::Iso3& camera_se3_target,
                                    const params::LaserPlane& plane, std::span<const Eigen::Vector2d> pixels,
                                    std::uint64_t pose, std::uint64_t camera_index,
                                    std::vector<core::LaserFeatureResidual>& out) {
  const auto ends = laser_line_endpoints_px(camera, camera_se3_target, plane);
  for (std::size_t k = 0; k < pixels.size(); ++k) {
    core::LaserFeatureResidual r;
    r.pose = pose;
    r.camera = camera_index;
    r.feature = k;
    r.observed_px = pixels[k];
    r.residual_m = laser_point_to_plane_residual_m(camera, camera_se3_target, plane, pixels[k]);
    if (ends) {
      const Eigen::Vector2d& e1 = (*ends)[0];
      const Eigen::Vector2d& e2 = (*ends)[1];
      const double length = (e2 - e1).norm();
      const Eigen::Vector2d& p = pixels[k];
      r.residual_px = length > 1e-12 ? std::abs((p.y() - e1.y()) * (e2.x() - e1.x()) -
                                                (p.x() - e1.x()) * (e2.y() - e1.y())) /
                                           length
                                     : 0.0;
      r.projected_line_px = ends;
    }
    out.push_back(std::move(r));
  }
}

error::Result<std::vector<core::LaserFeatureResidual>> compute_laserline_feature_residuals(
    std::span<const LaserlineView> views, const LaserlineParams& params) {
  if (auto ok = check_pose_count(views.size(), params.poses.size()); !ok) return std::unexpected(ok.error());
  const core::ScheimpflugCamera camera = params.camera();
  std::vector<core::LaserFeatureResidual> out;
  for (std::size_t v = 0; v < views.size(); ++v) {
    append_laser_feature_residuals(camera, params.poses[v], params.plane, views[v].meta.laser_pixels, v, 0, out);
  }
  return out;
}

}  // namespace lumetra_optim::problems
