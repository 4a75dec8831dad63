// Laser-line device bundle adjustment: one camera with Brown–Conrady distortion and a
// tilted (Scheimpflug) sensor sees a planar target in several views and, in the same
// views, the line a laser plane draws on it. `optimize_laserline` refines the camera,
// the camera-from-target pose of every view and the laser plane (camera frame) in one
// nonlinear least-squares solve, from target correspondences and laser pixels.
//
// Description written by `optimize_laserline`, blocks in this order (ids follow it):
//
//   "intrinsics"      4   Euclidean  fixed by the intrinsics flags of fix_camera
//   "distortion"      5   Euclidean  fixed by the distortion flags [k1 k2 k3 p1 p2]
//   "sensor"          2   Euclidean  both fixed, or none (fix_sensor)
//   "pose_{v}"        7   SE3        all fixed when v is listed in fix_poses
//   "plane_normal"    3   S2         all fixed, or none (fix_plane)
//   "plane_distance"  1   Euclidean  fixed with the normal
//
// then, view by view, every target point of the view (ReprojPoint, weight calib_weight
// × the point's weight, loss calib_loss) followed by every laser pixel of the view
// (LaserPointToPlane or LaserLineDistance by the residual type, weight laser_weight ×
// the pixel's weight, loss laser_loss), all through the direct chain of the view's pose.
//
// Statistics (`compute_laserline_stats`) evaluate the laser residual as the solver
// does, with weight 1. A pixel whose geometry is degenerate gets the residual's
// penalty value in the solve; the statistics never average that value: they count
// such pixels apart. The per-feature records (`compute_laserline_feature_residuals`)
// evaluate the geometry with the core camera model and leave a value absent where the
// geometry has none.
//
// These pieces also serve the rig laser problems: `laser_line_endpoints_px` and
// `laser_point_to_plane_residual_m` work on any camera pose and plane, and
// `compute_laserline_stats` on any one camera's views.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "core/camera.hpp"
#include "core/fix_mask.hpp"
#include "core/iso3.hpp"
#include "core/observation.hpp"
#include "core/residual.hpp"
#include "core/view.hpp"
#include "optim/error.hpp"
#include "optim/ir.hpp"
#include "optim/problems/determination.hpp"
#include "optim/laser_plane.hpp"
#include "optim/problems/point_weights.hpp"
#include "optim/solver/backend.hpp"
#include "optim/solver/solve_report.hpp"

namespace lumetra_optim::problems {

// The laser observations of one view: the metadata of a laser-line `View`.
struct LaserlineMeta {
  std::vector<Eigen::Vector2d> laser_pixels;
  std::vector<double> laser_weights;  // empty (every pixel weighs 1) or one per pixel

  // At least one pixel (InsufficientData need 1, got 0); weights empty or one per
  // pixel; no weight below 0 (NaN counts as below).
  error::Result<void> validate() const;
  double weight(std::size_t k) const { return laser_weights.empty() ? 1.0 : laser_weights[k]; }

  bool operator==(const LaserlineMeta&) const = default;
};

using LaserlineView = lumetra_core::View<LaserlineMeta>;

// Which laser residual a problem minimises and its statistics report.
enum class LaserlineResidualType { PointToPlane, LineDistNormalized };
std::string_view debug_name(LaserlineResidualType type);

// Appends one laser residual block: the factor of `type` (LaserPointToPlane or
// LaserLineDistance) with this camera, pixel, weight and chain, reading `params`. The
// factor is emplaced into the block's variant rather than moved into it.
void add_laser_block(ir::ProblemIR& problem, const std::vector<ir::ParamId>& params, const ir::RobustLoss& loss,
                     LaserlineResidualType type, const ir::CameraModelDesc& camera, const Eigen::Vector2d& pixel,
                     double weight, const ir::LaserChain& chain);

// The camera model of the laser problems: pinhole, this distortion (with its iters),
// the compiled tilt and these intrinsics (skew included).
lumetra_core::ScheimpflugCamera tilted_camera(const lumetra_core::FxFyCxCySkew& intrinsics,
                                              const lumetra_core::BrownConrady5& distortion,
                                              const lumetra_core::ScheimpflugParams& sensor);

struct LaserlineParams {
  lumetra_core::FxFyCxCySkew intrinsics;  // skew must be 0 (within 1e-12) to be solved
  lumetra_core::BrownConrady5 distortion;
  lumetra_core::ScheimpflugParams sensor;
  std::vector<lumetra_core::Iso3> poses;  // camera_se3_target per view
  params::LaserPlane plane;               // camera frame

  // Fails with InsufficientData {need 1, got 0} on an empty pose list.
  static error::Result<LaserlineParams> create(lumetra_core::FxFyCxCySkew intrinsics,
                                               lumetra_core::BrownConrady5 distortion,
                                               lumetra_core::ScheimpflugParams sensor,
                                               std::vector<lumetra_core::Iso3> poses, params::LaserPlane plane);

  // The camera the core model projects with (`tilted_camera` of these parts).
  lumetra_core::ScheimpflugCamera camera() const { return tilted_camera(intrinsics, distortion, sensor); }

  bool operator==(const LaserlineParams&) const = default;
};

struct LaserlineEstimate {
  LaserlineParams params;
  solver::SolveReport report;

  bool operator==(const LaserlineEstimate&) const = default;
};

struct LaserlineSolveOptions {
  ir::RobustLoss calib_loss;
  ir::RobustLoss laser_loss;
  double calib_weight = 1.0;
  double laser_weight = 1.0;
  lumetra_core::CameraFixMask fix_camera;
  bool fix_sensor = false;
  std::vector<std::size_t> fix_poses;  // view indices; indices past the last view are ignored
  bool fix_plane = false;
  LaserlineResidualType laser_residual_type = LaserlineResidualType::LineDistNormalized;
  std::size_t camera = 0;  // the camera the messages name (a rig's camera; 0 for a device)
};

// The two blocks of a laser plane: its unit normal (S2) and its distance.
struct PlaneBlockIds {
  ir::ParamId normal;
  ir::ParamId distance;
};

// The blocks of the laser-line description, by which its solution is read back.
struct LaserlineBlockIds {
  ir::ParamId intrinsics, distortion, sensor;
  std::vector<ir::ParamId> poses;  // one per view
  PlaneBlockIds plane;
};

// ---- heavy laser blocks ------------------------------------------------------------
//
// A laser pixel and a target point pull on the camera alike when their residuals weigh
// alike per pixel of error. A laser weight far above that (10⁴–10⁸ for the line
// distance, which is in pixels; the point-to-plane distance, in metres, needs
// (f / distance)² ≈ 6·10⁶ before it weighs as much) turns the laser lines into near
// constraints: the Gauss–Newton model follows them only to first order, and a start
// away from the optimum crawls along their curved valley a sliver per iteration,
// stopping at the cap or after a step that gains nothing, degrees from the optimum.
// The weight means what it says at the optimum, though, so it is not changed: the
// solver sees the laser block lighter first. `solve_laser_problem` solves the problem
// with every laser weight divided by 100^k (k = K … 1, K the fewest divisions that bring
// the laser block within 100 times the targets' weight), each stage from the last
// stage's result, and then the caller's own problem from there. Only that last solve
// is reported (its cost at the caller's weights, its iterations). A laser block within
// 100 times the targets' weight is solved as it is, in one solve.

// A pixel's footprint on the target (metres) for a camera of `intrinsics` that sees the
// target at `distances` (one per view): their median over the focal length.
double pixel_footprint(std::vector<double> distances, const lumetra_core::FxFyCxCySkew& intrinsics);

// How many times more a laser residual weighs than a target point's per pixel of error:
// laser_weight / calib_weight, with the point-to-plane residual's metres turned into
// pixels by `metres_per_pixel` (a pixel's footprint on the target: distance / focal
// length).
double laser_weight_per_pixel(LaserlineResidualType type, double laser_weight, double calib_weight,
                              double metres_per_pixel);

// `solve_with_weights` of the laser problem `problem`, staged when its laser block
// weighs `laser_per_pixel` (`laser_weight_per_pixel`) above 100 (see above).
error::Result<solver::BackendSolution> solve_laser_problem(ir::ProblemIR& problem, const solver::ValueMap& initial,
                                                           const PointWeights& weights,
                                                           const solver::BackendSolveOptions& options,
                                                           double laser_per_pixel);

// The description and initial values `optimize_laserline` solves (see the header
// comment), after its input checks.
struct LaserlineIr {
  ir::ProblemIR ir;
  solver::ValueMap initial;
  LaserlineBlockIds blocks;
};
error::Result<LaserlineIr> build_laserline_ir(std::span<const LaserlineView> views, const LaserlineParams& initial,
                                              const LaserlineSolveOptions& options);

// The problem that `options` describes at a solution, as its judgement reads it
// (determination.hpp, which leaves the laser rows out).
error::Result<SolvedProblem> laserline_solved(std::span<const LaserlineView> views, const LaserlineParams& solution,
                                              const LaserlineSolveOptions& options);

// Refines `initial` against the views. Fails with InvalidInput on no views, a pose
// count that differs from the view count, an invalid laser meta ("view {}: {}"), or an
// initial skew beyond 1e-12; backend failures are returned unchanged. A solved camera
// with fx or fy not finite or not positive, or a non-finite principal point, is a
// Numerical failure ("refined camera is degenerate: ..."), never a result. A free plane
// must pass `check_solved_plane` on the laser points of the refined camera and poses:
// one that the laser lines do not determine, or that passes through the camera centre,
// is a Numerical failure instead of a plane that triangulates nothing. The solve starts
// from the initial plane with a unit normal (`LaserPlane::with_unit_normal`), so a
// plane written with a longer normal gives the same result. Parameters the options fix
// come back exactly as given (a fixed pose is the caller's own Iso3, a fixed plane the
// caller's own plane).
error::Result<LaserlineEstimate> optimize_laserline(std::span<const LaserlineView> views,
                                                    const LaserlineParams& initial,
                                                    const LaserlineSolveOptions& options,
                                                    const solver::BackendSolveOptions& backend_options);

// ---- statistics and per-feature residuals ----------------------------------------

struct LaserlineStats {
  double mean_reproj_error = 0.0;              // px, over every projecting target point
  double mean_laser_error = 0.0;               // metres or px by the residual type
  std::vector<double> per_view_reproj_errors;  // 0 for a view without a projecting point
  std::vector<double> per_view_laser_errors;   // 0 for a view without laser pixels
  // Laser pixels whose residual is the degenerate-geometry penalty: left out of the
  // laser means and counted here instead (total, and per view).
  std::uint64_t degenerate_laser_pixels = 0;
  std::vector<std::uint64_t> per_view_degenerate_laser_pixels;

  bool operator==(const LaserlineStats&) const = default;
};

// How the messages of `compute_laserline_stats` name a view of one rig camera: the
// camera, and each view's number in the rig dataset (one per view given).
struct RigViewNames {
  std::size_t camera = 0;
  std::span<const std::size_t> rig_views;
};

// Mean reprojection and mean absolute laser residual, overall and per view. Fails with
// InvalidInput "dataset has {} views but {} poses", the skew packing message, "no valid
// reprojection errors for stats" (no target point projects), "no laser pixels for
// stats" (no laser pixel anywhere), "every laser residual is degenerate ({} pixels)"
// (no pixel with a measurable residual), or, for the first view that has laser pixels
// none of which is measurable (its mean would read as a perfect 0), "view {} has no
// valid laser residuals for error computation" ("camera {} view {} ..." with `names`).
error::Result<LaserlineStats> compute_laserline_stats(std::span<const LaserlineView> views,
                                                      const LaserlineParams& params, LaserlineResidualType type,
                                                      std::optional<RigViewNames> names = std::nullopt);

// How far each laser pixel of one view lies from the image of the laser line, in pixels:
// the line-distance residual at weight 1 (`laser_line_dist_core`), whichever residual
// the calibration refined. Appended to `out` for every pixel whose geometry is not
// degenerate (the residual's penalty) and whose value is finite.
void append_laser_line_errors_px(const lumetra_core::FxFyCxCySkew& intrinsics,
                                 const lumetra_core::BrownConrady5& distortion,
                                 const lumetra_core::ScheimpflugParams& sensor,
                                 const lumetra_core::Iso3& camera_se3_target, const params::LaserPlane& plane,
                                 std::span<const Eigen::Vector2d> pixels, std::vector<double>& out);

// End points, in pixels, of the image of the line where `plane` cuts the target plane
// of `camera_se3_target`: the projections of the first and last of seven samples
// 4 cm apart along the line that lie in front of the camera. Nothing when the planes
// are parallel or fewer than two samples project.
std::optional<std::array<Eigen::Vector2d, 2>> laser_line_endpoints_px(const lumetra_core::ScheimpflugCamera& camera,
                                                                      const lumetra_core::Iso3& camera_se3_target,
                                                                      const params::LaserPlane& plane);

// Signed distance (metres) from `plane` of the point where the pixel's ray meets the
// target plane; nothing when the ray runs parallel to the target or meets it behind
// the camera.
std::optional<double> laser_point_to_plane_residual_m(const lumetra_core::ScheimpflugCamera& camera,
                                                      const lumetra_core::Iso3& camera_se3_target,
                                                      const params::LaserPlane& plane, const Eigen::Vector2d& pixel);

// The point where the pixel's ray meets the target plane of `camera_se3_target`, camera
// frame; nothing when the ray runs parallel to the target or meets it behind the camera.
std::optional<Eigen::Vector3d> laser_pixel_on_target(const lumetra_core::ScheimpflugCamera& camera,
                                   const lumetra_core::Iso3& camera_se3_target,
                                   const Eigen::Vector2d& pixel);

// The points (camera frame) where the pixels' rays meet the target plane of
// `camera_se3_target`, in pixel order; pixels whose ray meets no point in front of the
// camera give none.
std::vector<Eigen::Vector3d> laser_points_on_target(const lumetra_core::ScheimpflugCamera& camera,
                                                    const lumetra_core::Iso3& camera_se3_target,
                                                    std::span<const Eigen::Vector2d> pixels);

// What the laser lines of the views say about a plane through them. Each view's points
// (camera frame) lie along the line where the laser plane cuts that view's target; a
// view with at least three points that do not all coincide gets its own 3-D line,
// fitted robustly (points far beyond the median distance from the line are left out,
// so a gross outlier does not turn it). The lines span a plane unless every view's
// points lie, in the median, near the line of the view with the most points: within
// ten times the noise (the points' median distance from their own view's line) or 5 %
// of that line's spread along itself (what the poses of the views are known to),
// whichever is larger. Neither a little noise nor one outlier moves a line or the
// tolerance far enough to change the answer; one line alone (one view) never spans a
// plane.
enum class LaserLines { Spanning, NoLine, OneView, OneLine };
LaserLines classify_laser_lines(std::span<const std::vector<Eigen::Vector3d>> view_points);

// Whether the laser lines of the views (their points, camera frame) span a plane
// (`classify_laser_lines`): nothing when they do, else Numerical "laser plane is not
// determined: {}" with "no view has a measurable laser line", "only one view has a laser
// line" or "the laser lines of all views lie along one line". A plane fitted to such
// lines, at the start or refined, is refused with this text.
std::optional<error::Error> check_laser_lines_span(std::span<const std::vector<Eigen::Vector3d>> view_points);

// The checks a solved free laser plane must pass, on its views' laser points (camera
// frame), in this order: the lines span the plane (`check_laser_lines_span`); then the
// plane keeps off the camera centre by at least 1 % of the scene depth (the median
// distance of the points from the centre), else Numerical "laser plane of camera {}
// passes {:.3e} m from the camera centre at a scene depth of {:.3} m: it cannot
// triangulate". `plane` has a unit normal.
std::optional<error::Error> check_solved_plane(const params::LaserPlane& plane,
                                               std::span<const std::vector<Eigen::Vector3d>> view_points,
                                               std::size_t camera);

// Appends one record per pixel of one camera in one view (`pose` the view index): the
// signed distance (metres) of the pixel's target point from the plane where there is
// one, and, where the imaged laser line has two end points, those end points and the
// pixel's distance from the line through them (0 when they lie within 1e-12 px).
void append_laser_feature_residuals(const lumetra_core::ScheimpflugCamera& camera,
                                    const lumetra_core::Iso3& camera_se3_target, const params::LaserPlane& plane,
                                    std::span<const Eigen::Vector2d> pixels, std::uint64_t pose,
                                    std::uint64_t camera_index, std::vector<lumetra_core::LaserFeatureResidual>& out);

// One record per laser pixel, views in order, pixels in order, camera 0. Fails with
// InvalidInput "dataset has {} views but {} poses".
error::Result<std::vector<lumetra_core::LaserFeatureResidual>> compute_laserline_feature_residuals(
    std::span<const LaserlineView> views, const LaserlineParams& params);

}  // namespace lumetra_optim::problems
