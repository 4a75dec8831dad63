/*
 * Refines a rig's cameras, sensor tilts and poses, the hand-eye transform, the target pose and one
 * laser plane per camera in a single solve over target points and laser pixels, optionally with a
 * correction of each robot pose. The builder checks the input and lays out blocks and residuals;
 * the optimizer solves them, reads the values back, checks the free planes and measures the
 * errors. The statistics recompute the geometry from plain parameter values, so the end of a solve
 * and a separate compute_stats call share one path. Per-camera lists are indexed by camera and
 * per-view lists by view throughout, and check_inputs establishes the matching lengths before
 * anything is built.
 */
#include "optim/problems/rig_handeye_laserline.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "optim/autodiff/se3.hpp"
#include "optim/params.hpp"
#include "optim/problems/point_weights.hpp"
#include "optim/problems/reproj_stats.hpp"
#include "optim/residuals/laser.hpp"

namespace lumetra_optim::problems {

namespace {

namespace core = lumetra_core;
using core::Iso3;

// Entries in one view's robot pose correction; the zero start vector and the copy of a given
// initial correction both have this length.
constexpr std::size_t kRobotDeltaDim = 6;
// The camera description of every block of the joint problem.
constexpr ir::CameraModelDesc kCamera{ir::DistortionKind::BrownConrady5, true};
// A laser residual at or beyond this is no measurement (the penalty is 1e6).
constexpr double kLaserMeasurable = 1e5;

error::Error invalid(std::string reason) { return error::Error::invalid_input(std::move(reason)); }

// An empty list stands for the default on each camera. With 4 cameras a list of 3 or 5 entries is
// refused rather than padded, because the lookups below index a non-empty list directly by camera.
std::optional<error::Error> check_list(const char* name, std::size_t length, std::size_t n) {
  if (length == 0 || length == n) return std::nullopt;
  return invalid(fmt::format("{} length {} must be 0 or match num_cameras {}", name, length, n));
}

// Returns the first problem found, or nullopt. The builder calls it before anything else and
// afterwards indexes the per-camera and per-view lists without further tests.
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
  // Without a list the corrections start at zero. A given list is checked even when
  // refine_robot_poses is off and it would not be read.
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
  // A given mask counts as a whole: the default hold on k3 below is not merged into it, so a
  // caller with its own list has to set k3 there to keep it held.
  if (!o.fix_intrinsics.empty()) return o.fix_intrinsics[i];
  core::CameraFixMask mask;
  mask.distortion.k3 = true;
  return mask;
}
ScheimpflugFixMask tilt_fix(const RigHandeyeLaserlineSolveOptions& o, std::size_t i) {
  return o.fix_scheimpflug.empty() ? ScheimpflugFixMask{} : o.fix_scheimpflug[i];
}
// One flag covers both blocks of a plane, normal and distance. It also decides whether the plane
// is checked after the solve and whether it is read back or returned as given.
bool plane_fixed(const RigHandeyeLaserlineSolveOptions& o, std::size_t i) {
  return !o.fix_planes.empty() && o.fix_planes[i];
}

// Adds one residual block per pixel, all over the same parameter blocks and with the same weight,
// so the robust loss acts on each pixel by itself and not on the stripe as a whole.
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
  // With bounds 1, 2, 5 and 10, the value 2.0 gives 1, 2.1 gives 2 and 12 gives 4. The negated
  // comparison makes a NaN pass each bound and end in the last bucket instead of the first.
  std::size_t b = 0;
  while (b < bounds.size() && !(value <= bounds[b])) ++b;
  return b;
}

// Every free plane must pass the checks of a solved plane (laserline.hpp) on its
// camera's laser points, each pixel's ray cut with its view's target at the refined rig.
std::optional<error::Error> check_solved_planes(const RigHandeyeLaserlineDataset& dataset,
                                                const RigHandeyeLaserlineParams& params, const CalibratedRig& rig,
                                                const RigHandeyeLaserlineSolveOptions& options) {
  for (std::size_t i = 0; i < dataset.num_cameras; ++i) {
    // A held plane is the caller's own value, so the data does not get to reject it.
    if (plane_fixed(options, i)) continue;
    // One inner list per view that has laser pixels for this camera, so the check can still tell
    // the views apart.
    std::vector<std::vector<Eigen::Vector3d>> points;
    for (std::size_t v = 0; v < dataset.views.size(); ++v) {
      const auto& pixels = dataset.views[v].obs.laser_pixels[i];
      if (!pixels) continue;
      // The product takes target coordinates to camera i, the frame in which planes_cam is given,
      // so plane and points can be compared directly.
      points.push_back(laser_points_on_target(rig.cameras[i], rig.cam_se3_rig[i] * rig.rig_se3_target[v], *pixels));
    }
    // A free plane whose camera has no laser pixels in any view still gets here, with an empty
    // list.
    if (auto e = check_solved_plane(params.planes_cam[i], points, i)) return e;
  }
  return std::nullopt;
}

// ---- statistics ----------------------------------------------------------------------

// What the statistics add up while the views pass: per camera the target point sums,
// the laser sums of squares, and the maxima, histograms and counts of its record.
struct StatsTally {
  struct LaserSums {
    // Squared residuals in metres and in pixels. Both are later divided by the same laser_count,
    // which is right because a pixel enters both sums or neither.
    double sum_sq_m = 0.0, sum_sq_px = 0.0;
  };
  std::vector<RigHandeyeLaserlinePerCamStats> per_cam;
  std::vector<CameraErrorSum> reproj;
  std::vector<LaserSums> laser;

  // One entry per camera from the start, so the counting functions can index by camera and a
  // camera that is never seen still has its record.
  explicit StatsTally(std::size_t n) : per_cam(n), reproj(n), laser(n) {}
};

// Pixel errors: 1.5 px falls in bin 1, above 1 and up to 2; more than 10 px falls in bin 4.
constexpr std::array<double, 4> kPixelBuckets{1.0, 2.0, 5.0, 10.0};
// Steps of ten from 0.1 mm to 0.1 m: a residual of 0.4 mm (4e-4) falls in bin 1, anything above
// 0.1 m in bin 4.
constexpr std::array<double, 4> kMetreBuckets{1e-4, 1e-3, 1e-2, 1e-1};

// Target points: every point of every camera that saw the target in the view, at the
// camera's pose in the rig and the rig's pose at the station.
void count_target_points(const RigHandeyeLaserlineView& view, const Iso3& rig_se3_target, const CalibratedRig& rig,
                         StatsTally& tally) {
  for (std::size_t i = 0; i < tally.per_cam.size(); ++i) {
    const auto& slot = view.obs.cameras[i];
    if (!slot) continue;
    RigHandeyeLaserlinePerCamStats& s = tally.per_cam[i];
    CameraErrorSum& sum = tally.reproj[i];
    // The callback feeds two records at once, the sum and count for the mean and the camera's
    // maximum and histogram. Both are references into the tally, so the values go on growing from
    // view to view.
    const std::size_t points = for_each_pixel_error(
        *slot, rig.cameras[i], rig.cam_se3_rig[i] * rig_se3_target, NonFiniteErrors::Skip, [&](double e) {
          sum.sum += e;
          ++sum.count;
          s.max_reproj_error_px = std::max(s.max_reproj_error_px, e);
          ++s.reproj_histogram_px[bucket(e, kPixelBuckets)];
        });
    // `observed` is kept apart from `count` so that the means can treat a camera without
    // observations (entry 0) differently from one whose points were all left out (an error).
    if (points > 0) sum.observed = true;
  }
}

// The solved values the laser residuals read, taken from the records once: every
// camera's intrinsics, distortion and tilt in the order the kernels read them and its
// camera-to-rig transform, the hand-eye transform and the target reference, each with
// the unit quaternion the solve's blocks give it.
struct LaserValues {
  struct Camera {
    std::array<double, 4> intrinsics;  // fx, fy, cx, cy
    std::array<double, core::BrownConrady5::kNumParams> distortion;
    std::array<double, 2> tilt;
    // Not inverted, unlike cam_se3_rig in CalibratedRig: the laser chain takes the camera pose in
    // this direction.
    autodiff::RigidTransform<double> cam_to_rig;
  };
  std::vector<Camera> cameras;
  autodiff::RigidTransform<double> handeye, target_ref;
};

// Converted once per statistics run, so the view and pixel loops only read. Sensors and camera
// poses are indexed by camera, so both lists must be at least as long as `cameras`.
LaserValues laser_values(const RigHandeyeLaserlineParams& params) {
  LaserValues out;
  out.cameras.reserve(params.cameras.size());
  for (std::size_t i = 0; i < params.cameras.size(); ++i) {
    const core::FxFyCxCySkew& k = params.cameras[i].k;
    out.cameras.push_back({{k.fx, k.fy, k.cx, k.cy},
                           core::coefficient_values(params.cameras[i].dist),
                           {params.sensors[i].tilt_x, params.sensors[i].tilt_y},
                           autodiff::se3_from_iso3<double>(params.cam_to_rig[i])});
  }
  out.handeye = autodiff::se3_from_iso3<double>(params.handeye);
  out.target_ref = autodiff::se3_from_iso3<double>(params.target_ref);
  return out;
}

// Laser pixels: both residuals of every pixel at weight 1, the camera at the end of the
// laser chain of the view's robot pose and its correction (when given); a pixel is
// counted only when both are measurable (no penalty, finite, below the penalty's range).
void count_laser_pixels(const RigHandeyeLaserlineView& view, ir::HandEyeMode mode,
                        std::optional<std::span<const double>> correction, const RigHandeyeLaserlineParams& params,
                        const LaserValues& values, StatsTally& tally) {
  for (std::size_t i = 0; i < tally.per_cam.size(); ++i) {
    const auto& pixels = view.obs.laser_pixels[i];
    if (!pixels) continue;
    const LaserValues::Camera& camera = values.cameras[i];
    // Composed once per camera and view, because the pose depends on the robot pose and its
    // correction but not on the pixel.
    const autodiff::RigidTransform<double> camera_se3_target = residuals::compose_cam_se3_target<double>(
        camera.cam_to_rig, values.handeye, values.target_ref, view.meta.base_se3_gripper, correction, mode);
    const std::array<double, 7> pose =
        residuals::se3_from_rot_trans(camera_se3_target.rotation, camera_se3_target.translation);
    // The plane is in the camera's frame, so it needs no transform here; only the target is moved,
    // by `pose`.
    const params::LaserPlane& plane = params.planes_cam[i];
    // Looks straight into the plane held by `params`; nothing is copied, so `params` must not
    // change while the pixels are counted.
    const std::span<const double> normal(plane.normal.data(), 3);
    const std::span<const double> distance(&plane.distance, 1);
    RigHandeyeLaserlinePerCamStats& s = tally.per_cam[i];
    StatsTally::LaserSums& sums = tally.laser[i];
    for (const Eigen::Vector2d& px : *pixels) {
      const std::array<double, 2> pixel{px.x(), px.y()};
      // `m` is the residual in metres and `d` the one in pixels. Both are computed for each pixel,
      // whichever of the two the solve minimised.
      const residuals::LaserEval<double> m = residuals::laser_point_to_plane_core(
          camera.intrinsics, camera.distortion, camera.tilt, pose, normal, distance, 1.0, pixel);
      const residuals::LaserEval<double> d = residuals::laser_line_dist_core(
          camera.intrinsics, camera.distortion, camera.tilt, pose, normal, distance, 1.0, pixel);
      // Either residual can rule the pixel out, so the metre and pixel figures rest on the same
      // set of pixels. The range test is strict: exactly 1e5 is already refused.
      const bool measurable = !m.penalty && !d.penalty && std::isfinite(m.value) && std::isfinite(d.value) &&
                              std::abs(m.value) < kLaserMeasurable && std::abs(d.value) < kLaserMeasurable;
      // The refused pixel is counted instead of silently dropped; finish_stats needs the number to
      // tell a camera without laser pixels from one whose pixels all failed.
      if (!measurable) {
        ++s.degenerate_laser_pixels;
        continue;
      }
      sums.sum_sq_m += m.value * m.value;
      sums.sum_sq_px += d.value * d.value;
      // Residuals carry a sign, so the maxima and the histogram work on absolute values; otherwise
      // large errors on one side of the plane would vanish.
      s.max_laser_err_m = std::max(s.max_laser_err_m, std::abs(m.value));
      s.max_laser_err_px = std::max(s.max_laser_err_px, std::abs(d.value));
      ++s.laser_histogram_m[bucket(std::abs(m.value), kMetreBuckets)];
      ++s.laser_count;
    }
  }
}

// Means: the point-weighted reprojection means (failing when a camera measured
// nothing), then per camera the laser root mean squares.
error::Result<RigHandeyeLaserlineStats> finish_stats(StatsTally tally) {
  // Returns the failure of the target points first, so a camera that lacks both valid points and
  // valid laser pixels is reported for its points.
  error::Result<CameraReprojError> means = mean_errors_per_camera(tally.reproj);
  if (!means) return std::unexpected(std::move(means.error()));
  // A camera with no laser pixels passes and keeps the laser means its record started with; one
  // with 40 pixels, all degenerate, fails the whole call.
  for (std::size_t i = 0; i < tally.per_cam.size(); ++i) {
    // Laser pixels of which none is measurable leave no mean: a 0 would read as perfect.
    if (tally.per_cam[i].laser_count == 0 && tally.per_cam[i].degenerate_laser_pixels > 0) {
      return std::unexpected(invalid(fmt::format("camera {} has no valid laser residuals for error computation", i)));
    }
  }
  for (std::size_t i = 0; i < tally.per_cam.size(); ++i) {
    RigHandeyeLaserlinePerCamStats& s = tally.per_cam[i];
    s.mean_reproj_error_px = means->per_camera[i];
    s.reproj_count = tally.reproj[i].count;
    // Guards the division for a camera that had no laser pixels at all.
    if (s.laser_count > 0) {
      const double count = static_cast<double>(s.laser_count);
      // A root mean square despite the field's name: residuals of 3 mm and 4 mm give √((9 + 16) /
      // 2) ≈ 3.54 mm, not 3.5 mm.
      s.mean_laser_err_m = std::sqrt(tally.laser[i].sum_sq_m / count);
      s.mean_laser_err_px = std::sqrt(tally.laser[i].sum_sq_px / count);
    }
  }
  RigHandeyeLaserlineStats out;
  out.mean_reproj_error = means->mean;
  out.per_cam = std::move(tally.per_cam);
  return out;
}

// `rig` has to be made from the same `params` and `corrections`: target points are measured
// through `rig`, laser pixels through the other two, and a mismatch would mix two solutions in one
// record.
error::Result<RigHandeyeLaserlineStats> rig_stats(const RigHandeyeLaserlineDataset& dataset,
                                                  const RigHandeyeLaserlineParams& params, const CalibratedRig& rig,
                                                  std::optional<std::span<const RobotDelta>> corrections) {
  const LaserValues values = laser_values(params);
  StatsTally tally(dataset.num_cameras);
  for (std::size_t v = 0; v < dataset.views.size(); ++v) {
    const RigHandeyeLaserlineView& view = dataset.views[v];
    count_target_points(view, rig.rig_se3_target[v], rig, tally);
    std::optional<std::span<const double>> correction;
    // Corrections are indexed by view, so a given list needs an entry for each view of the
    // dataset.
    if (corrections) correction = std::span<const double>((*corrections)[v]);
    count_laser_pixels(view, dataset.handeye_mode, correction, params, values, tally);
  }
  return finish_stats(std::move(tally));
}

// The largest of the cameras' pixel footprints on the target (metres): each camera's
// median target distance over the views at the initial values, over its focal length.
double largest_metres_per_pixel(const RigHandeyeLaserlineDataset& dataset, const RigHandeyeLaserlineParams& initial) {
  // Passing nullopt takes the robot poses as recorded; given initial corrections do not enter this
  // estimate.
  const CalibratedRig rig = calibrated_rig(dataset.views, dataset.handeye_mode, initial, std::nullopt);
  double largest = 0.0;
  for (std::size_t i = 0; i < initial.cameras.size(); ++i) {
    std::vector<double> distances;
    distances.reserve(rig.rig_se3_target.size());
    // Runs over the whole list of views, including those in which camera i did not see the target.
    for (const Iso3& rig_se3_target : rig.rig_se3_target) {
      // The length of the translation is the distance from the camera's centre to the target's
      // origin.
      distances.push_back((rig.cam_se3_rig[i] * rig_se3_target).translation.norm());
    }
    // A median distance of 0.5 m at a focal length of 2000 px gives 0.00025 m, a quarter of a
    // millimetre per pixel; the coarsest camera sets the result.
    largest = std::max(largest, pixel_footprint(std::move(distances), initial.cameras[i].k));
  }
  return largest;
}

}  // namespace

// Establishes the two rules the rest relies on: each view has one slot per camera, and there is at
// least one view. A dataset filled field by field skips both, which is why check_inputs looks at
// the slots again.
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

// Adds the blocks in a fixed order: intrinsics of each camera, then distortions, tilts, camera
// poses, hand-eye, target and planes; after these, view by view, the optional robot correction
// followed by that view's target and laser residuals.
error::Result<RigHandeyeLaserlineIr> build_rig_handeye_laserline_ir(const RigHandeyeLaserlineDataset& dataset,
                                                                    const RigHandeyeLaserlineParams& initial,
                                                                    const RigHandeyeLaserlineSolveOptions& o) {
  if (auto e = check_inputs(dataset, initial, o)) return std::unexpected(std::move(*e));
  const std::size_t n = dataset.num_cameras;
  RigHandeyeLaserlineIr out;
  BlockWriter w(out.ir, out.initial);
  std::vector<CameraBlockIds>& ids = out.blocks.cameras;
  // Sized up front because each of the following loops fills one field of the same entries.
  ids.resize(n);
  out.planes.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Packing the intrinsics is the one step after check_inputs that can still fail here, on its
    // skew check.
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
    // The S2 manifold keeps the normal at unit length while it turns, so the solver cannot trade
    // its length against the distance.
    out.planes[i].normal =
        w.add(multicam_block_name("plane_n", i), ir::ManifoldKind::S2, fixed, start_plane.normal_to_dvec());
    // Taken from start_plane like the normal, not from `initial`, so that both blocks belong to
    // the same scaled plane.
    out.planes[i].distance = w.add(multicam_block_name("plane_d", i), ir::ManifoldKind::Euclidean, fixed,
                                   start_plane.distance_to_dvec());
  }

  const RobotPosePrior prior{o.robot_rot_sigma, o.robot_trans_sigma};
  for (std::size_t v = 0; v < dataset.views.size(); ++v) {
    const RigHandeyeLaserlineView& view = dataset.views[v];
    const Iso3& robot = view.meta.base_se3_gripper;
    std::optional<ir::ParamId> delta;
    // Without refinement no correction block exists, and the chains below use the recorded robot
    // pose as it stands.
    if (o.refine_robot_poses) {
      Eigen::VectorXd start = Eigen::VectorXd::Zero(kRobotDeltaDim);
      if (o.initial_robot_deltas) {
        for (std::size_t j = 0; j < kRobotDeltaDim; ++j) start[j] = (*o.initial_robot_deltas)[v][j];
      }
      // Added before the view's residuals, since their block lists need its id. One id is pushed
      // per view, so entry v of robot_deltas belongs to view v.
      delta = add_robot_delta(w, out.ir, v, prior, std::move(start));
      out.blocks.robot_deltas.push_back(*delta);
    }
    // Chain kind and block list have to agree: the chain with a correction goes with lists that
    // have the correction's id appended, the plain chain with lists that lack it.
    const ir::ReprojChain target_chain = delta ? ir::ReprojChain(ir::ReprojChain::HandEyeWithDelta{dataset.handeye_mode, robot})
                                               : ir::ReprojChain(ir::ReprojChain::HandEye{dataset.handeye_mode, robot});
    const ir::LaserChain laser_chain = delta ? ir::LaserChain(ir::LaserChain::HandEyeWithDelta{dataset.handeye_mode, robot})
                                             : ir::LaserChain(ir::LaserChain::HandEye{dataset.handeye_mode, robot});
    for (std::size_t i = 0; i < n; ++i) {
      // Target and laser slots are tested separately, so a camera that missed the target in this
      // view can still contribute its laser pixels.
      if (!view.obs.cameras[i]) continue;
      // The order of the ids matters, as the list carries no names: camera blocks, hand-eye,
      // target, and the correction last. The sensor id is optional in its type but was set for
      // each camera above.
      std::vector<ir::ParamId> blocks{ids[i].intrinsics, ids[i].distortion, *ids[i].sensor, ids[i].extrinsics,
                                      handeye, target};
      if (delta) blocks.push_back(*delta);
      add_reprojection_points(out.ir, *view.obs.cameras[i], blocks, kCamera, target_chain, o.calib_loss,
                              o.calib_weight);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!view.obs.laser_pixels[i]) continue;
      // The plane's two ids go between the target and the correction, so the correction stays last
      // here as well.
      std::vector<ir::ParamId> blocks{ids[i].intrinsics, ids[i].distortion, *ids[i].sensor, ids[i].extrinsics, handeye,
                                      target, out.planes[i].normal, out.planes[i].distance};
      if (delta) blocks.push_back(*delta);
      add_laser_pixels(out.ir, *view.obs.laser_pixels[i], blocks, laser_chain, o);
    }
  }
  return out;
}

// Builds the problem again with the solution as its start, so that the initial values of the
// result are the solved values. The options are taken by value because their start corrections are
// replaced.
error::Result<SolvedProblem> rig_handeye_laserline_solved(const RigHandeyeLaserlineDataset& dataset,
                                                          const RigHandeyeLaserlineEstimate& solution,
                                                          RigHandeyeLaserlineSolveOptions options) {
  // Without this the correction blocks would start at zero or at the caller's guess while the
  // other blocks sit at the solution.
  options.initial_robot_deltas = solution.robot_deltas;
  error::Result<RigHandeyeLaserlineIr> built = build_rig_handeye_laserline_ir(dataset, solution.params, options);
  if (!built) return std::unexpected(std::move(built.error()));
  return multicam_solved({std::move(built->ir), std::move(built->initial), std::move(built->blocks)});
}

// Builds, solves, reads back, checks the planes and then measures, in that order, because each
// step uses what the one before it produced. The first failure ends the call, so an estimate is
// returned only when the statistics succeeded too.
error::Result<RigHandeyeLaserlineEstimate> optimize_rig_handeye_laserline(
    const RigHandeyeLaserlineDataset& dataset, const RigHandeyeLaserlineParams& initial,
    const RigHandeyeLaserlineSolveOptions& options, const solver::BackendSolveOptions& backend_options) {
  error::Result<RigHandeyeLaserlineIr> built = build_rig_handeye_laserline_ir(dataset, initial, options);
  if (!built) return std::unexpected(std::move(built.error()));
  // The target points determine the cameras and the hand-eye chain; weighing them all 0
  // leaves only the laser pixels, which do not. The laser pixels carry no weights.
  PointWeights targets, measurements;
  // `targets` gathers the target points alone for the all-zero test; `measurements` gathers target
  // and laser pixels together for the solver. A single collection would hide target weights that
  // are all zero behind the laser pixels.
  for (const RigHandeyeLaserlineView& view : dataset.views) {
    targets.add(view.obs.cameras);
    for (const auto& pixels : view.obs.laser_pixels) {
      if (pixels) measurements.add({}, pixels->size());
    }
  }
  if (auto e = check_not_all_zero(targets)) return std::unexpected(std::move(*e));
  measurements.add(targets);
  // Target errors are in pixels while a laser residual may be in metres, so the pixel footprint at
  // the initial values is passed in to relate the two weights.
  error::Result<solver::BackendSolution> solved = solve_laser_problem(
      built->ir, built->initial, measurements, backend_options,
      laser_weight_per_pixel(options.laser_residual_type, options.laser_weight, options.calib_weight,
                             largest_metres_per_pixel(dataset, initial)));
  if (!solved) return std::unexpected(std::move(solved.error()));
  const SolvedBlocks solution(*solved);
  const MultiCamBlockIds& blocks = built->blocks;
  const std::size_t n = dataset.num_cameras;

  RigHandeyeLaserlineEstimate out;
  RigHandeyeLaserlineParams& p = out.params;
  auto cameras = solved_pinhole_cameras(solution, blocks.cameras);
  if (!cameras) return std::unexpected(std::move(cameras.error()));
  p.cameras = std::move(*cameras);
  // Tilts are always unpacked from their blocks, whether held or not, unlike poses and planes,
  // where the initial value is passed or returned for a held one.
  for (std::size_t i = 0; i < n; ++i) {
    auto tilt = params::unpack_scheimpflug(solution[required_block(blocks.cameras[i].sensor, "sensor")]);
    if (!tilt) return std::unexpected(std::move(tilt.error()));
    p.sensors.push_back(*tilt);
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Asks extrinsics_fixed with the same options as the builder did, so a pose is treated as held
    // here exactly when its block was held in the solve.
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
    // A held plane is returned as the caller gave it and not from its blocks, which were filled
    // after scaling the normal to unit length and may differ from the input.
    if (plane_fixed(options, i)) {
      p.planes_cam.push_back(initial.planes_cam[i]);
      continue;
    }
    const PlaneBlockIds& plane_ids = built->planes[i];
    auto plane = params::LaserPlane::from_split_dvec(solution[plane_ids.normal], solution[plane_ids.distance]);
    if (!plane) return std::unexpected(std::move(plane.error()));
    p.planes_cam.push_back(*plane);
  }
  // Has to be set before the rig is computed, since the corrections help place the target in each
  // view.
  if (options.refine_robot_poses) out.robot_deltas = solved_robot_deltas(solution, blocks.robot_deltas);
  // Made from the solved parameters and used twice, for the plane check and for the statistics, so
  // both judge the same geometry.
  const CalibratedRig rig = calibrated_rig(dataset.views, dataset.handeye_mode, p, corrections_of(out.robot_deltas));
  // Goes before the statistics, so a bad plane is reported as such and not as poor laser errors.
  if (auto e = check_solved_planes(dataset, p, rig, options)) return std::unexpected(std::move(*e));
  // The solve keeps each plane in its camera's frame; camera-to-rig poses bring them into the one
  // rig frame, where planes of different cameras can be compared.
  for (std::size_t i = 0; i < n; ++i) out.planes_rig.push_back(p.planes_cam[i].transform_by(p.cam_to_rig[i]));

  error::Result<RigHandeyeLaserlineStats> stats = rig_stats(dataset, p, rig, corrections_of(out.robot_deltas));
  if (!stats) return std::unexpected(std::move(stats.error()));
  out.per_cam_stats = std::move(stats->per_cam);
  out.mean_reproj_error = stats->mean_reproj_error;
  out.report = solved->report;
  return out;
}

// Measures whatever parameters it is given, solved or not. List lengths are not compared here: the
// caller has to bring one entry per camera and, when corrections are given, one per view.
error::Result<RigHandeyeLaserlineStats> compute_stats(const RigHandeyeLaserlineDataset& dataset,
                                                      const RigHandeyeLaserlineParams& params,
                                                      std::optional<std::span<const RobotDelta>> corrections) {
  return rig_stats(dataset, params, calibrated_rig(dataset.views, dataset.handeye_mode, params, corrections),
                   corrections);
}

// Turns parameters into what the measurements need: cameras with their tilts built in,
// rig-to-camera poses, and the target's pose in the rig frame for each view.
CalibratedRig calibrated_rig(std::span<const RigHandeyeLaserlineView> views, ir::HandEyeMode mode,
                             const RigHandeyeLaserlineParams& params,
                             std::optional<std::span<const RobotDelta>> corrections) {
  CalibratedRig out;
  out.cameras = core::cameras_with_tilts(params.cameras, params.sensors);
  out.cam_se3_rig = inverse_poses(params.cam_to_rig);
  std::vector<Iso3> robot_poses;
  robot_poses.reserve(views.size());
  // Collected in the order of the views, so that rig_se3_target[v] belongs to view v.
  for (const RigHandeyeLaserlineView& view : views) robot_poses.push_back(view.meta.base_se3_gripper);
  // The mode decides how hand-eye, target reference and robot pose are chained; given corrections
  // are passed along so the poses match those of the solve.
  out.rig_se3_target =
      handeye_observer_se3_target(mode, params.handeye, params.target_ref, robot_poses, corrections);
  return out;
}

}  // namespace lumetra_optim::problems
