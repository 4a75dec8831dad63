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

}  // namespace lumetra_optim::problems
