// Linear initial value of a laser plane, in the camera frame.
//
// A laser-line device projects a light plane; the camera sees the line where that plane
// cuts the planar target. Each observed laser pixel is back-projected through the
// camera (intrinsics⁻¹, sensor H⁻¹, undistortion) and intersected with the target
// plane z = 0 of its view's pose; a plane is then fitted to all those 3-D points by a
// principal-component fit (the normal is the eigenvector of the scatter matrix with the
// smallest eigenvalue). The laser-line bundle adjustment refines it afterwards.
//
//  * `from_points_3d`: plane through three or more 3-D points, in their frame.
//  * `from_views`: plane from the laser pixels of two or more views, camera frame.
//
// A line extractor also reports pixels that are not on the laser line: reflections of
// the laser off the part, glints, a second line. Their points lie in the target plane
// but off the view's laser line, and a few percent of them, tens of pixels away, turn
// a least-squares plane by degrees (through two views whose lines run close together,
// into the target plane itself). All points of one view lie on one 3-D line (the laser
// plane meets the target plane in a line), so `from_views` judges every point against
// its own view's line before the plane is fitted: the line that most points of the view
// lie close to (the least median of distances over lines through pairs of the view's
// points half the view apart), refitted to the points near it until they settle. A
// point farther from it than 8 times the points' median distance, and farther than
// 2 px at the view's distance from the camera, is left out of the plane. Noise of a
// line extractor (well below a pixel) never reaches those bounds, so clean pixels keep
// every point and give the plain least-squares plane, bit for bit.
//
// Both are pure. Degenerate data is reported, never repaired: fewer than 3 points,
// points along one line or all in one spot, a pixel ray that runs inside the target
// plane. The plane (n, d) and (−n, −d) are the same plane; no sign rule is applied to
// the normal, so callers must accept either.
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "core/camera.hpp"
#include "core/iso3.hpp"
#include "linear/error.hpp"

namespace lumetra_linear::laserline {

// The laser pixels of one view and the target's pose in the camera frame for that view
// (it maps target coordinates into the camera frame; the target plane is its z = 0).
struct LaserlineView {
  std::vector<Eigen::Vector2d> laser_pixels;  // may be empty
  lumetra_core::Iso3 camera_se3_target;
};

// The plane normal·X + distance = 0 in the frame of the input points, with a unit
// normal. `rmse` is the root of the mean (over N, not N − 1) squared signed distance of
// the points the plane was fitted to, whose indices (ascending) `inliers` lists: every
// input point for `from_points_3d`, the points on their view's line for `from_views`.
struct LaserPlaneFit {
  Eigen::Vector3d normal;
  double distance = 0.0;
  double rmse = 0.0;
  std::vector<std::size_t> inliers;
};

// A sensor that can be inverted: sensor point → distorted normalised point.
template <class S>
concept InvertibleSensor = lumetra_core::SensorModel<S> && requires(const S& s, const Eigen::Vector2d& p) {
  { s.sensor_to_normalized(p) } -> std::same_as<Eigen::Vector2d>;
};

// A ray closer than this to lying in the target plane (|z| of its unit direction in the
// target frame) has no usable intersection.
inline constexpr double kParallelRayTol = 1e-12;

struct LaserlinePlaneSolver {
  static error::Result<LaserPlaneFit> from_points_3d(std::span<const Eigen::Vector3d> points);

  // The camera's intrinsics, sensor inverse and undistortion are used; the projection is
  // the pinhole's. Points are gathered in view order, then pixel order; the plane is
  // fitted to those on their view's line (see the header comment), and `inliers` are
  // their indices in that order.
  template <InvertibleSensor S>
  static error::Result<LaserPlaneFit> from_views(
      std::span<const LaserlineView> views,
      const lumetra_core::Camera<lumetra_core::Pinhole, lumetra_core::BrownConrady5, S,
                                 lumetra_core::FxFyCxCySkew>& camera);
};

// The indices (ascending) of the points that lie on their view's laser line: `points`
// holds the views' points one view after the other, `view_sizes` how many each view
// has. A view of fewer than 5 points is kept whole (too few to tell a line from a stray
// point). `focal_px` is the camera's focal length in pixels, which sets the 2 px floor of
// the distance a point may lie off its line; without a usable one nothing is left out.
std::vector<std::size_t> points_on_view_lines(std::span<const Eigen::Vector3d> points,
                                              std::span<const std::size_t> view_sizes, double focal_px);

// Back-projects one pixel of the camera onto the target plane z = 0 of
// `camera_se3_target` and returns the intersection in the camera frame. Fails when the
// ray lies (numerically) in the target plane. An intersection behind the camera is
// accepted: the fit takes the geometry as given.
template <InvertibleSensor S>
error::Result<Eigen::Vector3d> intersect_pixel_with_target(
    const Eigen::Vector2d& pixel, const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation,
    const Eigen::Vector3d& camera_centre_in_target,
    const lumetra_core::Camera<lumetra_core::Pinhole, lumetra_core::BrownConrady5, S,
                               lumetra_core::FxFyCxCySkew>& camera) {
  const Eigen::Vector2d sensor = camera.k.pixel_to_sensor(pixel);
  const Eigen::Vector2d distorted = camera.sensor.sensor_to_normalized(sensor);
  const Eigen::Vector2d undistorted = camera.dist.undistort(distorted);
  const Eigen::Vector3d ray_camera = Eigen::Vector3d(undistorted.x(), undistorted.y(), 1.0).normalized();
  const Eigen::Vector3d ray_target = rotation.transpose() * ray_camera;
  if (std::abs(ray_target.z()) < kParallelRayTol) {
    return std::unexpected(error::Error::invalid_input("ray parallel to target plane (degenerate geometry)"));
  }
  const double s = -camera_centre_in_target.z() / ray_target.z();
  const Eigen::Vector3d point_target = camera_centre_in_target + s * ray_target;
  return Eigen::Vector3d(rotation * point_target + translation);
}

template <InvertibleSensor S>
error::Result<LaserPlaneFit> LaserlinePlaneSolver::from_views(
    std::span<const LaserlineView> views,
    const lumetra_core::Camera<lumetra_core::Pinhole, lumetra_core::BrownConrady5, S,
                               lumetra_core::FxFyCxCySkew>& camera) {
  // One view fixes the laser line in one target plane only: a line, never a plane.
  // Views without pixels still count here; they just add no points.
  if (views.size() < 2) return std::unexpected(error::Error::insufficient_data(2, views.size()));

  std::vector<Eigen::Vector3d> points_camera;
  std::vector<std::size_t> view_sizes;
  view_sizes.reserve(views.size());
  for (const LaserlineView& view : views) {
    view_sizes.push_back(view.laser_pixels.size());
    const Eigen::Matrix3d rotation = view.camera_se3_target.rotation_matrix();
    const Eigen::Vector3d& translation = view.camera_se3_target.translation;
    const Eigen::Vector3d camera_centre_in_target = rotation.transpose() * (-translation);
    for (const Eigen::Vector2d& pixel : view.laser_pixels) {
      auto point = intersect_pixel_with_target(pixel, rotation, translation, camera_centre_in_target, camera);
      if (!point) return std::unexpected(std::move(point).error());
      points_camera.push_back(*point);
    }
  }
  if (points_camera.size() < 3) {
    return std::unexpected(error::Error::insufficient_data(3, points_camera.size()));
  }
  const std::vector<std::size_t> kept =
      points_on_view_lines(points_camera, view_sizes, std::sqrt(std::abs(camera.k.fx * camera.k.fy)));
  if (kept.size() == points_camera.size()) return from_points_3d(points_camera);
  std::vector<Eigen::Vector3d> on_lines;
  on_lines.reserve(kept.size());
  for (std::size_t k : kept) on_lines.push_back(points_camera[k]);
  auto fit = from_points_3d(on_lines);
  if (fit) fit->inliers = kept;
  return fit;
}

}  // namespace lumetra_linear::laserline
