/*
 * Turns one camera's laser pixel distances into a pass or a refusal by their median, which a
 * minority of stray pixels cannot drag past the limit.
 */
#include "pipeline/laser/laser_guard.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/linalg.hpp"
#include "core/numfmt.hpp"

namespace lumetra_pipeline::laser {

std::optional<error::Error> check_laser_fit(std::size_t camera, std::vector<double> errors_px) {
  if (errors_px.empty()) return std::nullopt;
  const double median = lumetra_core::linalg::upper_median(std::move(errors_px));
  // A NaN median fails this comparison and so reaches the error; exactly 5 px passes.
  if (median <= kMaxMedianLaserErrorPx) return std::nullopt;
  using lumetra_core::numfmt::Num;
  return error::Error::numerical(
      fmt::format("laser plane of camera {} does not fit its laser line: the median laser pixel lies {:.3} px from it, "
                  "more than {} px",
                  camera, Num{median}, Num{kMaxMedianLaserErrorPx}));
}

}  // namespace lumetra_pipeline::laser
