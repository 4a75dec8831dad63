#include "pipeline/laser/laser_guard.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "core/numfmt.hpp"

namespace lumetra_pipeline::laser {

std::optional<error::Error> check_laser_fit(std::size_t camera, double mean_reproj_error_px,
                                            std::vector<double> errors_px) {
  if (errors_px.empty() || !std::isfinite(mean_reproj_error_px)) return std::nullopt;
  const auto mid = errors_px.begin() + static_cast<std::ptrdiff_t>(errors_px.size() / 2);
  std::nth_element(errors_px.begin(), mid, errors_px.end());
  const double median = *mid;
  if (median <= kMaxMedianLaserErrorPx) return std::nullopt;
  using lumetra_core::numfmt::Num;
  return error::Error::numerical(
      fmt::format("laser plane of camera {} does not fit its laser line: the median laser pixel lies {:.3} px from it, "
                  "more than {} px",
                  camera, Num{median}, Num{kMaxMedianLaserErrorPx}));
}

}  // namespace lumetra_pipeline::laser
