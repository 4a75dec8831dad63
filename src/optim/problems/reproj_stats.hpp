// Per-camera mean reprojection errors of the multi-camera problems.
//
// The problems accumulate, per camera, the sum of the pixel distances of the points
// they count, how many they counted and whether the dataset holds any observed point
// of that camera at all; this turns the sums into the per-camera means and the overall
// mean. A mean over no points is never reported as 0 px:
//  * a camera without any observation in the dataset (a rig dataset that holds one
//    camera's observations only) is skipped: it adds nothing to the overall mean and
//    its entry in the per-camera list is 0, the list's empty value;
//  * a camera with observations of which no point could be counted (all behind the
//    camera, or not projectable) is the error "camera {} has no valid projections for
//    error computation";
//  * an overall mean over no counted point is the error "no valid projections for error
//    computation".
// A solve whose statistics fail this way has nothing measurable: the seed sweeps and
// multistarts count it as a failed seed or candidate (`is_no_valid_projections`).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/camera_params.hpp"
#include "core/iso3.hpp"
#include "core/view.hpp"
#include "optim/error.hpp"

namespace lumetra_optim::problems {

struct CameraReprojError {
  double mean = 0.0;                // over all counted points of all cameras
  std::vector<double> per_camera;   // camera i's mean over its counted points (0: no observations)
};

// What one camera contributed.
struct CameraErrorSum {
  double sum = 0.0;
  std::size_t count = 0;  // points counted
  bool observed = false;  // the dataset holds at least one observed point of the camera
};

// Fails with the core's InvalidInput "no valid projections for error computation" when
// nothing was counted, then "camera {} has no valid projections for error computation"
// for the first observed camera without a counted point.
error::Result<CameraReprojError> mean_errors_per_camera(std::span<const CameraErrorSum> cameras);

// The core's InvalidInput "no valid projections for error computation", as the
// single-camera problems report a mean over no points.
error::Error no_valid_projections();

// Whether `e` is one of the no-valid-projections errors above (or the core
// statistics' own "camera {} has no valid projections ..."): a solve that left nothing
// to measure.
bool is_no_valid_projections(const error::Error& e);

// Sum and count of the pixel distances of one camera over planar views: point j of view
// v is seen at camera_se3_target[v] · points_3d[j]. Points at or behind the camera and
// points that do not project are skipped; weights play no part. A non-finite distance
// is either summed like any other (so it shows in the mean) or skipped.
struct PixelErrorSum {
  double sum = 0.0;
  std::size_t count = 0;
};
enum class NonFiniteErrors { Count, Skip };
PixelErrorSum sum_planar_pixel_errors(std::span<const lumetra_core::View<lumetra_core::NoMeta>> views,
                                      const lumetra_core::AnyCamera& camera,
                                      std::span<const lumetra_core::Iso3> camera_se3_target,
                                      NonFiniteErrors non_finite);

// Calls fn(k, pixel) with the pixel of every `stride`-th point k of `obs` (from the
// first) that `camera` (anything with `project_point_c`) projects, the target seen at
// camera_se3_target; points at or behind the camera are skipped.
template <class Camera, class Fn>
void for_each_projection(const lumetra_core::CorrespondenceView& obs, const Camera& camera,
                         const lumetra_core::Iso3& camera_se3_target, Fn&& fn, std::size_t stride = 1) {
  const Eigen::Matrix3d rotation = camera_se3_target.rotation_matrix();
  const std::size_t points = std::min(obs.points_3d.size(), obs.points_2d.size());
  for (std::size_t k = 0; k < points; k += stride) {
    const std::optional<Eigen::Vector2d> pixel =
        camera.project_point_c(rotation * obs.points_3d[k] + camera_se3_target.translation);
    if (pixel) fn(k, *pixel);
  }
}

// Calls fn(distance) with the pixel distance of each point of `obs` seen at
// camera_se3_target. Points the camera does not project (at or behind it) are skipped; a
// non-finite distance is passed on or skipped as `non_finite` says. Returns the number of
// correspondences the view holds.
template <class Camera, class Fn>
std::size_t for_each_pixel_error(const lumetra_core::CorrespondenceView& obs, const Camera& camera,
                                 const lumetra_core::Iso3& camera_se3_target, NonFiniteErrors non_finite, Fn&& fn) {
  for_each_projection(obs, camera, camera_se3_target, [&](std::size_t k, const Eigen::Vector2d& pixel) {
    const double error = (pixel - obs.points_2d[k]).norm();
    if (non_finite == NonFiniteErrors::Skip && !std::isfinite(error)) return;
    fn(error);
  });
  return std::min(obs.points_3d.size(), obs.points_2d.size());
}

// Adds to `sum` the pixel distances of the points of one camera slot of a rig view seen
// at camera_se3_target (as for_each_pixel_error), and marks the camera observed when the
// slot holds a point.
template <class Camera>
void add_slot_pixel_errors(CameraErrorSum& sum, const lumetra_core::CorrespondenceView& slot, const Camera& camera,
                           const lumetra_core::Iso3& camera_se3_target, NonFiniteErrors non_finite) {
  const std::size_t points = for_each_pixel_error(slot, camera, camera_se3_target, non_finite, [&](double error) {
    sum.sum += error;
    ++sum.count;
  });
  if (points > 0) sum.observed = true;
}

}  // namespace lumetra_optim::problems
