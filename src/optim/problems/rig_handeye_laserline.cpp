#include "optim/problems/rig_handeye_laserline.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "optim/params.hpp"
#include "optim/problems/point_weights.hpp"
#include "optim/problems/reproj_stats.hpp"
#include "optim/residuals/laser.hpp"

namespace lumetra_optim::problems {

namespace {

namespace core = lumetra_core;
using core::Iso3;

constexpr std::size_t kRobotDeltaDim = 6;
// The camera description of every block of the joint problem.
constexpr ir::CameraModelDesc kCamera{ir::DistortionKind::BrownConrady5, true};
// A laser residual at or beyond this is no measurement (the penalty is 1e6).
constexpr double kLaserMeasurable = 1e5;

error::Error invalid(std::string reason) { return error::Error::invalid_input(std::move(reason)); }

std::optional<error::Error> check_list(const char* name, std::size_t length, std::size_t n) {
  if (length == 0 || length == n) return std::nullopt;
  return invalid(fmt::format("{} length {} must be 0 or match num_cameras {}", name, length, n));
}

std::optional<error::Error> check_inputs(const RigHandeyeLaserlineDataset& dataset,
                                         const RigHandeyeLaserlineParams& initial,
                                         const RigHandeyeLaserlineSolveOptions& o) {
  const std::size_t n = dataset.num_cameras;
  if (initial.cameras.size() != n) return invalid("cameras count mismatch");
  if (initial.sensors.size() != n) return invalid("sensors count mismatch");
  if (initial.cam_to_rig.size() != n) return invalid("cam_to_rig count mismatch");
  if (initial.planes_cam.size() != n) return invalid("planes_cam count mismatch");
  if (auto e = check_list("fix_intrinsics", o.fix_intrinsics.size(), n)) return e;
  if (auto e = check_list("fix_scheimpflug", o.fix_scheimpflug.size(), n)) return e;
  if (auto e = check_list("fix_extrinsics", o.fix_extrinsics.size(), n)) return e;
  if (auto e = check_list("fix_planes", o.fix_planes.size(), n)) return e;
  // Written as "not above zero" so that a NaN is refused too.
  if (!(o.robot_rot_sigma > 0.0)) return invalid("robot_rot_sigma must be positive");
  if (!(o.robot_trans_sigma > 0.0)) return invalid("robot_trans_sigma must be positive");
  if (o.initial_robot_deltas && o.initial_robot_deltas->size() != dataset.views.size()) {
    return invalid(fmt::format("initial_robot_deltas length {} must match num_views {}",
                               o.initial_robot_deltas->size(), dataset.views.size()));
  }
  // What the blocks index by camera slot: one slot per camera in every view (the
  // dataset's constructor establishes it; a dataset filled field by field may not).
  for (std::size_t v = 0; v < dataset.views.size(); ++v) {
    if (auto e = check_view_slots(dataset.views[v].obs, v, n)) return e;
  }
  return std::nullopt;
}

// Camera i's entry of a per-camera option list, or the default for an empty list.
core::CameraFixMask camera_fix(const RigHandeyeLaserlineSolveOptions& o, std::size_t i) {
  if (!o.fix_intrinsics.empty()) return o.fix_intrinsics[i];
  core::CameraFixMask mask;
  mask.distortion.k3 = true;
  return mask;
}
ScheimpflugFixMask tilt_fix(const RigHandeyeLaserlineSolveOptions& o, std::size_t i) {
  return o.fix_scheimpflug.empty() ? ScheimpflugFixMask{} : o.fix_scheimpflug[i];
}
bool plane_fixed(const RigHandeyeLaserlineSolveOptions& o, std::size_t i) {
  return !o.fix_planes.empty() && o.fix_planes[i];
}

void add_laser_pixels(ir::ProblemIR& problem, std::span<const Eigen::Vector2d> pixels,
                      const std::vector<ir::ParamId>& blocks, const ir::LaserChain& chain,
                      const RigHandeyeLaserlineSolveOptions& o) {
  for (const Eigen::Vector2d& pixel : pixels) {
    add_laser_block(problem, blocks, o.laser_loss, o.laser_residual_type, kCamera, pixel,
                    o.laser_weight, chain);
  }
}

// Bucket of a value among four inclusive upper bounds (the fifth: beyond the last).
std::size_t bucket(double value, const std::array<double, 4>& bounds) {
  std::size_t b = 0;
  while (b < bounds.size() && !(value <= bounds[b])) ++b;
  return b;
}

std::span<const double> span_of(const Eigen::VectorXd& v) { return {v.data(), static_cast<std::size_t>(v.size())}; }

// Every free plane must pass the checks of a solved plane (laserline.hpp) on its
// camera's laser points, each pixel's ray cut with its view's target at the refined rig.
std::optional<error::Error> check_solved_planes(const RigHandeyeLaserlineDataset& dataset,
                                                const RigHandeyeLaserlineParams& params,
                                                std::optional<std::span<const RobotDelta>> corrections,
                                                const RigHandeyeLaserlineSolveOptions& options) {
  const std::vector<core::ScheimpflugCamera> cameras = core::cameras_with_tilts(params.cameras, params.sensors);
  std::vector<Iso3> robot_poses;
  robot_poses.reserve(dataset.views.size());
  for (const RigHandeyeLaserlineView& view : dataset.views) robot_poses.push_back(view.meta.base_se3_gripper);
  const std::vector<Iso3> rig_se3_targets = handeye_observer_se3_target(
      dataset.handeye_mode, params.handeye, params.target_ref, robot_poses, corrections);
  for (std::size_t i = 0; i < dataset.num_cameras; ++i) {
    if (plane_fixed(options, i)) continue;
    const Iso3 cam_se3_rig = params.cam_to_rig[i].inverse();
    std::vector<std::vector<Eigen::Vector3d>> points;
    for (std::size_t v = 0; v < dataset.views.size(); ++v) {
      const auto& pixels = dataset.views[v].obs.laser_pixels[i];
      if (!pixels) continue;
      points.push_back(laser_points_on_target(cameras[i], cam_se3_rig * rig_se3_targets[v], *pixels));
    }
    if (auto e = check_solved_plane(params.planes_cam[i], points, i)) return e;
  }
  return std::nullopt;
}

}  // namespace

error::Result<RigHandeyeLaserlineDataset> RigHandeyeLaserlineDataset::create(std::vector<RigHandeyeLaserlineView> views,
                                                                             std::size_t num_cameras,
                                                                             ir::HandEyeMode handeye_mode) {
  for (std::size_t v = 0; v < views.size(); ++v) {
    if (auto e = check_view_slots(views[v].obs, v, num_cameras)) return std::unexpected(*e);
  }
  if (views.empty()) return std::unexpected(error::Error::insufficient_data(1, 0));
  return RigHandeyeLaserlineDataset{std::move(views), num_cameras, handeye_mode};
}

ir::FixedMask fix_scheimpflug_mask(bool tilt_x, bool tilt_y) {
  return ir::FixedMask::fix_indices(ScheimpflugFixMask{tilt_x, tilt_y}.to_indices());
}

error::Result<RigHandeyeLaserlineIr> build_rig_handeye_laserline_ir(const RigHandeyeLaserlineDataset& dataset,
                                                                    const RigHandeyeLaserlineParams& initial,
                                                                    const RigHandeyeLaserlineSolveOptions& o) {
  if (auto e = check_inputs(dataset, initial, o)) return std::unexpected(std::move(*e));
  const std::size_t n = dataset.num_cameras;
  RigHandeyeLaserlineIr out;
  BlockWriter w(out.ir, out.initial);
  std::vector<CameraBlockIds>& ids = out.blocks.cameras;
  ids.resize(n);
  out.planes.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    error::Result<Eigen::VectorXd> k = params::pack_intrinsics(initial.cameras[i].k);
    if (!k) return std::unexpected(std::move(k.error()));
    ids[i].intrinsics = w.add(multicam_block_name("cam", i), ir::ManifoldKind::Euclidean,
                              ir::FixedMask::fix_indices(camera_fix(o, i).intrinsics.to_indices()), std::move(*k));
  }
  for (std::size_t i = 0; i < n; ++i) {
    ids[i].distortion =
        w.add(multicam_block_name("dist", i), ir::ManifoldKind::Euclidean,
              ir::FixedMask::fix_indices(camera_fix(o, i).distortion.to_indices()),
              params::pack_distortion(initial.cameras[i].dist));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const ScheimpflugFixMask tilt = tilt_fix(o, i);
    ids[i].sensor = w.add(multicam_block_name("sensor", i), ir::ManifoldKind::Euclidean,
                          fix_scheimpflug_mask(tilt.tilt_x, tilt.tilt_y), params::pack_scheimpflug(initial.sensors[i]));
  }
  for (std::size_t i = 0; i < n; ++i) {
    ids[i].extrinsics = w.add_pose(multicam_block_name("extr", i), extrinsics_fixed(o, i), initial.cam_to_rig[i]);
  }
  const ir::ParamId handeye = w.add_pose("handeye", o.fix_handeye, initial.handeye);
  const ir::ParamId target = w.add_pose("target_ref", o.fix_target_ref, initial.target_ref);
  out.blocks.handeye = handeye;
  out.blocks.target = target;
  for (std::size_t i = 0; i < n; ++i) {
    const bool fixed = plane_fixed(o, i);
    // On the unit sphere from the start (see the single-camera problem).
    const params::LaserPlane start_plane = initial.planes_cam[i].with_unit_normal();
    out.planes[i].normal =
        w.add(multicam_block_name("plane_n", i), ir::ManifoldKind::S2, fixed, start_plane.normal_to_dvec());
    out.planes[i].distance = w.add(multicam_block_name("plane_d", i), ir::ManifoldKind::Euclidean, fixed,
                                   start_plane.distance_to_dvec());
  }

  const RobotPosePrior prior{o.robot_rot_sigma, o.robot_trans_sigma};
  for (std::size_t v = 0; v < dataset.views.size(); ++v) {
    const RigHandeyeLaserlineView& view = dataset.views[v];
    const Iso3& robot = view.meta.base_se3_gripper;
    std::optional<ir::ParamId> delta;
    if (o.refine_robot_poses) {
      Eigen::VectorXd start = Eigen::VectorXd::Zero(kRobotDeltaDim);
      if (o.initial_robot_deltas) {
        for (std::size_t j = 0; j < kRobotDeltaDim; ++j) start[j] = (*o.initial_robot_deltas)[v][j];
      }
      delta = add_robot_delta(w, out.ir, v, prior, std::move(start));
      out.blocks.robot_deltas.push_back(*delta);
    }
    const ir::ReprojChain target_chain = delta ? ir::ReprojChain(ir::ReprojChain::HandEyeWithDelta{dataset.handeye_mode, robot})
                                               : ir::ReprojChain(ir::ReprojChain::HandEye{dataset.handeye_mode, robot});
    const ir::LaserChain laser_chain = delta ? ir::LaserChain(ir::LaserChain::HandEyeWithDelta{dataset.handeye_mode, robot})
                                             : ir::LaserChain(ir::LaserChain::HandEye{dataset.handeye_mode, robot});
    for (std::size_t i = 0; i < n; ++i) {
      if (!view.obs.cameras[i]) continue;
      std::vector<ir::ParamId> blocks{ids[i].intrinsics, ids[i].distortion, *ids[i].sensor, ids[i].extrinsics,
                                      handeye, target};
      if (delta) blocks.push_back(*delta);
      add_reprojection_points(out.ir, *view.obs.cameras[i], blocks, kCamera, target_chain, o.calib_loss,
                              o.calib_weight);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!view.obs.laser_pixels[i]) continue;
      std::vector<ir::ParamId> blocks{ids[i].intrinsics, ids[i].distortion, *ids[i].sensor, ids[i].extrinsics, handeye,
                                      target, out.planes[i].normal, out.planes[i].distance};
      if (delta) blocks.push_back(*delta);
      add_laser_pixels(out.ir, *view.obs.laser_pixels[i], blocks, laser_chain, o);
    }
  }
  return out;
}

error::Result<RigHandeyeLaserlineEstimate> optimize_rig_handeye_laserline(
    const RigHandeyeLaserlineDataset& dataset, const RigHandeyeLaserlineParams& initial,
    const RigHandeyeLaserlineSolveOptions& options, const solver::BackendSolveOptions& backend_options) {
  error::Result<RigHandeyeLaserlineIr> built = build_rig_handeye_laserline_ir(dataset, initial, options);
  if (!built) return std::unexpected(std::move(built.error()));
  // The target points determine the cameras and the hand-eye chain; weighing them all 0
  // leaves only the laser pixels, which do not. The laser pixels carry no weights.
  PointWeights targets, measurements;
  for (const RigHandeyeLaserlineView& view : dataset.views) {
    targets.add(view.obs.cameras);
    for (const auto& pixels : view.obs.laser_pixels) {
      if (pixels) measurements.add({}, pixels->size());
    }
  }
  if (auto e = check_not_all_zero(targets)) return std::unexpected(std::move(*e));
  measurements.add(targets);
  error::Result<solver::BackendSolution> solved =
      solve_with_relative_weights(built->ir, built->initial, measurements, backend_options);
  if (!solved) return std::unexpected(std::move(solved.error()));
  const SolvedBlocks solution(*solved);
  const MultiCamBlockIds& blocks = built->blocks;
  const std::size_t n = dataset.num_cameras;

  RigHandeyeLaserlineEstimate out;
  RigHandeyeLaserlineParams& p = out.params;
  auto cameras = solved_pinhole_cameras(solution, blocks.cameras);
  if (!cameras) return std::unexpected(std::move(cameras.error()));
  p.cameras = std::move(*cameras);
  for (std::size_t i = 0; i < n; ++i) {
    auto tilt = params::unpack_scheimpflug(solution[required_block(blocks.cameras[i].sensor, "sensor")]);
    if (!tilt) return std::unexpected(std::move(tilt.error()));
    p.sensors.push_back(*tilt);
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto e = solution.pose(blocks.cameras[i].extrinsics, extrinsics_fixed(options, i), initial.cam_to_rig[i]);
    if (!e) return std::unexpected(std::move(e.error()));
    p.cam_to_rig.push_back(*e);
  }
  auto handeye = solution.pose(required_block(blocks.handeye, "hand-eye"), options.fix_handeye, initial.handeye);
  if (!handeye) return std::unexpected(std::move(handeye.error()));
  p.handeye = *handeye;
  auto target = solution.pose(required_block(blocks.target, "target"), options.fix_target_ref, initial.target_ref);
  if (!target) return std::unexpected(std::move(target.error()));
  p.target_ref = *target;
  for (std::size_t i = 0; i < n; ++i) {
    if (plane_fixed(options, i)) {
      p.planes_cam.push_back(initial.planes_cam[i]);
      continue;
    }
    const PlaneBlockIds& plane_ids = built->planes[i];
    auto plane = params::LaserPlane::from_split_dvec(solution[plane_ids.normal], solution[plane_ids.distance]);
    if (!plane) return std::unexpected(std::move(plane.error()));
    p.planes_cam.push_back(*plane);
  }
  if (options.refine_robot_poses) out.robot_deltas = solved_robot_deltas(solution, blocks.robot_deltas);
  if (auto e = check_solved_planes(dataset, p, corrections_of(out.robot_deltas), options)) {
    return std::unexpected(std::move(*e));
  }
  for (std::size_t i = 0; i < n; ++i) out.planes_rig.push_back(p.planes_cam[i].transform_by(p.cam_to_rig[i]));

  error::Result<RigHandeyeLaserlineStats> stats =
      compute_stats(dataset, p, corrections_of(out.robot_deltas));
  if (!stats) return std::unexpected(std::move(stats.error()));
  out.per_cam_stats = std::move(stats->per_cam);
  out.mean_reproj_error = stats->mean_reproj_error;
  out.report = solved->report;
  return out;
}

error::Result<RigHandeyeLaserlineStats> compute_stats(const RigHandeyeLaserlineDataset& dataset,
                                                      const RigHandeyeLaserlineParams& params,
                                                      std::optional<std::span<const RobotDelta>> corrections) {
  const std::size_t n = dataset.num_cameras;
  const std::vector<core::ScheimpflugCamera> cameras = core::cameras_with_tilts(params.cameras, params.sensors);

  // The laser residuals' parameter vectors, as the solver sees them.
  struct LaserVectors {
    Eigen::VectorXd intrinsics, distortion, sensor, extrinsics, normal, distance;
  };
  std::vector<LaserVectors> vectors(n);
  std::vector<Iso3> cam_se3_rig(n);
  for (std::size_t i = 0; i < n; ++i) {
    const core::FxFyCxCySkew& k = params.cameras[i].k;
    vectors[i].intrinsics = Eigen::Vector4d(k.fx, k.fy, k.cx, k.cy);
    vectors[i].distortion = params::pack_distortion(params.cameras[i].dist);
    vectors[i].sensor = params::pack_scheimpflug(params.sensors[i]);
    vectors[i].extrinsics = params::iso3_to_se3_dvec(params.cam_to_rig[i]);
    vectors[i].normal = params.planes_cam[i].normal_to_dvec();
    vectors[i].distance = params.planes_cam[i].distance_to_dvec();
    cam_se3_rig[i] = params.cam_to_rig[i].inverse();
  }
  const Eigen::VectorXd handeye = params::iso3_to_se3_dvec(params.handeye);
  const Eigen::VectorXd target = params::iso3_to_se3_dvec(params.target_ref);

  struct Sums {
    double sum_sq_m = 0.0, sum_sq_px = 0.0;
  };
  std::vector<RigHandeyeLaserlinePerCamStats> per_cam(n);
  std::vector<CameraErrorSum> reproj(n);
  std::vector<Sums> laser_sums(n);
  constexpr std::array<double, 4> kPixelBuckets{1.0, 2.0, 5.0, 10.0};
  constexpr std::array<double, 4> kMetreBuckets{1e-4, 1e-3, 1e-2, 1e-1};

  // The rig's view of the target at every station along the chain, each robot pose
  // corrected through the SE(3) exponential as in the solve.
  std::vector<Iso3> robot_poses;
  robot_poses.reserve(dataset.views.size());
  for (const RigHandeyeLaserlineView& view : dataset.views) robot_poses.push_back(view.meta.base_se3_gripper);
  const std::vector<Iso3> rig_se3_targets = handeye_observer_se3_target(
      dataset.handeye_mode, params.handeye, params.target_ref, robot_poses, corrections);

  for (std::size_t v = 0; v < dataset.views.size(); ++v) {
    const RigHandeyeLaserlineView& view = dataset.views[v];
    const Iso3& robot = view.meta.base_se3_gripper;
    const Iso3& rig_se3_target = rig_se3_targets[v];

    for (std::size_t i = 0; i < n; ++i) {
      const auto& slot = view.obs.cameras[i];
      if (!slot) continue;
      RigHandeyeLaserlinePerCamStats& s = per_cam[i];
      const std::size_t points = for_each_pixel_error(
          *slot, cameras[i], cam_se3_rig[i] * rig_se3_target, NonFiniteErrors::Skip, [&](double e) {
            reproj[i].sum += e;
            ++reproj[i].count;
            s.max_reproj_error_px = std::max(s.max_reproj_error_px, e);
            ++s.reproj_histogram_px[bucket(e, kPixelBuckets)];
          });
      if (points > 0) reproj[i].observed = true;
    }

    for (std::size_t i = 0; i < n; ++i) {
      const auto& pixels = view.obs.laser_pixels[i];
      if (!pixels) continue;
      const LaserVectors& lv = vectors[i];
      std::vector<std::span<const double>> blocks{span_of(lv.extrinsics), span_of(handeye), span_of(target),
                                                  span_of(lv.normal), span_of(lv.distance)};
      ir::LaserChain chain = ir::LaserChain::HandEye{dataset.handeye_mode, robot};
      if (corrections) {
        const RobotDelta& correction = (*corrections)[v];
        blocks.emplace_back(correction.data(), correction.size());
        chain = ir::LaserChain::HandEyeWithDelta{dataset.handeye_mode, robot};
      }
      const residuals::ResolvedLaserChain<double> resolved =
          residuals::resolve_laser_chain_pose<double>(chain, blocks);
      const std::span<const double> pose(resolved.camera_se3_target.data(), resolved.camera_se3_target.size());
      RigHandeyeLaserlinePerCamStats& s = per_cam[i];
      for (const Eigen::Vector2d& px : *pixels) {
        const std::array<double, 2> pixel{px.x(), px.y()};
        const residuals::LaserEval<double> m =
            residuals::laser_point_to_plane_core(span_of(lv.intrinsics), span_of(lv.distortion), span_of(lv.sensor),
                                                 pose, span_of(lv.normal), span_of(lv.distance), 1.0, pixel);
        const residuals::LaserEval<double> d =
            residuals::laser_line_dist_core(span_of(lv.intrinsics), span_of(lv.distortion), span_of(lv.sensor), pose,
                                            span_of(lv.normal), span_of(lv.distance), 1.0, pixel);
        const bool measurable = !m.penalty && !d.penalty && std::isfinite(m.value) && std::isfinite(d.value) &&
                                std::abs(m.value) < kLaserMeasurable && std::abs(d.value) < kLaserMeasurable;
        if (!measurable) {
          ++s.degenerate_laser_pixels;
          continue;
        }
        laser_sums[i].sum_sq_m += m.value * m.value;
        laser_sums[i].sum_sq_px += d.value * d.value;
        s.max_laser_err_m = std::max(s.max_laser_err_m, std::abs(m.value));
        s.max_laser_err_px = std::max(s.max_laser_err_px, std::abs(d.value));
        ++s.laser_histogram_m[bucket(std::abs(m.value), kMetreBuckets)];
        ++s.laser_count;
      }
    }
  }

  error::Result<CameraReprojError> means = mean_errors_per_camera(reproj);
  if (!means) return std::unexpected(std::move(means.error()));
  RigHandeyeLaserlineStats out;
  out.mean_reproj_error = means->mean;
  for (std::size_t i = 0; i < n; ++i) {
    // Laser pixels of which none is measurable leave no mean: a 0 would read as perfect.
    if (per_cam[i].laser_count == 0 && per_cam[i].degenerate_laser_pixels > 0) {
      return std::unexpected(invalid(fmt::format("camera {} has no valid laser residuals for error computation", i)));
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    RigHandeyeLaserlinePerCamStats& s = per_cam[i];
    s.mean_reproj_error_px = means->per_camera[i];
    s.reproj_count = reproj[i].count;
    if (s.laser_count > 0) {
      const double count = static_cast<double>(s.laser_count);
      s.mean_laser_err_m = std::sqrt(laser_sums[i].sum_sq_m / count);
      s.mean_laser_err_px = std::sqrt(laser_sums[i].sum_sq_px / count);
    }
  }
  out.per_cam = std::move(per_cam);
  return out;
}

}  // namespace lumetra_optim::problems
