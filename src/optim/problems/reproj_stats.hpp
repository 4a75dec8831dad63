// Per-camera mean reprojection errors of the multi-camera problems.
//
// The problems accumulate, per camera, the sum of the pixel distances of the points
// they count and how many they counted; this turns the sums into the per-camera means
// and the overall mean. A camera without a counted point has no mean to report, so it
// is an error rather than 0 px.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/camera_params.hpp"
#include "core/iso3.hpp"
#include "core/view.hpp"
#include "optim/error.hpp"

namespace lumetra_optim::problems {

struct CameraReprojError {
  double mean = 0.0;                // over all counted points of all cameras
  std::vector<double> per_camera;   // camera i's mean over its counted points
};

// Fails with the core's InvalidInput "no valid projections for error computation" when
// nothing was counted, then "camera {} has no valid projections for error computation"
// for the first camera without a counted point.
error::Result<CameraReprojError> mean_errors_per_camera(std::span<const double> sums,
                                                        std::span<const std::size_t> counts);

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

}  // namespace lumetra_optim::problems
