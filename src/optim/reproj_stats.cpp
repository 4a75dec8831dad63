/*
 * Divides each camera's error sum by its count and the pooled sum by the pooled count, failing
 * wherever a count is zero.
 */
#include "optim/reproj_stats.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fault.hpp"

namespace lumetra_optim::problems {

error::Result<CameraReprojError> mean_errors_per_camera(std::span<const double> sums,
                                                        std::span<const std::size_t> counts) {
  lumetra_core::ensure(sums.size() == counts.size(), "per-camera sums and counts differ in length");
  using lumetra_core::error::Error;
  double total = 0.0;
  std::size_t total_count = 0;
  for (std::size_t i = 0; i < sums.size(); ++i) {
    total += sums[i];
    total_count += counts[i];
  }
  // Tested before the loop so that all-zero counts do not blame camera 0; an empty list also ends
  // here.
  if (total_count == 0) {
    return std::unexpected(Error::invalid_input("no valid projections for error computation"));
  }
  CameraReprojError out;
  out.per_camera.reserve(sums.size());
  for (std::size_t i = 0; i < sums.size(); ++i) {
    if (counts[i] == 0) {
      return std::unexpected(
          Error::invalid_input(fmt::format("camera {} has no valid projections for error computation", i)));
    }
    out.per_camera.push_back(sums[i] / static_cast<double>(counts[i]));
  }
  // Weighted by points, not by camera: sums {2, 9} with counts {4, 6} give 0.5 and 1.5 per camera
  // but 11 / 10 = 1.1 overall.
  out.mean = total / static_cast<double>(total_count);
  return out;
}

}  // namespace lumetra_optim::problems
