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
// the input points; `inliers` lists every input index (there is no outlier rejection).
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
  // the pinhole's. Points are gathered in view order, then pixel order.
  template <InvertibleSensor S>
  static error::Result<LaserPlaneFit> from_views(
      std::span<const LaserlineView> views,
      const lumetra_core::Camera<lumetra_core::Pinhole, lumetra_core::BrownConrady5, S,
                                 lumetra_core::FxFyCxCySkew>& camera);
};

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
  for (const LaserlineView& view : views) {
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
  return from_points_3d(points_camera);
}

}  // namespace lumetra_linear::laserline
