/*
 * Turns a solved camera with unusable intrinsics into a numerical error; the list form runs the
 * single-camera test in index order.
 */
#include "optim/problems/solved_camera.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/numfmt.hpp"

namespace lumetra_optim::problems {

std::optional<error::Error> check_solved_intrinsics(const lumetra_core::FxFyCxCySkew& k,
                                                    std::optional<std::size_t> camera) {
  // Written so that NaN fails each test.
  const bool usable = std::isfinite(k.fx) && k.fx > 0.0 && std::isfinite(k.fy) && k.fy > 0.0 &&
                      std::isfinite(k.cx) && std::isfinite(k.cy);
  // Only the focal lengths need a sign: cx = -5 passes, fx = 0 does not. Skew plays no part.
  if (usable) return std::nullopt;
  using lumetra_core::numfmt::Num;
  const std::string which = camera ? fmt::format("refined camera {}", *camera) : std::string("refined camera");
  return error::Error::numerical(fmt::format("{} is degenerate: fx={:.3e}, fy={:.3e}, cx={:.3e}, cy={:.3e}", which,
                                             Num{k.fx}, Num{k.fy}, Num{k.cx}, Num{k.cy}));
}

std::optional<error::Error> check_solved_cameras(std::span<const lumetra_core::PinholeCamera> cameras) {
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    // The index reaches the message, so a failure at i = 2 reads "refined camera 2 is degenerate",
    // and later cameras are not examined. An empty list passes.
    if (auto e = check_solved_intrinsics(cameras[i].k, i)) return e;
  }
  return std::nullopt;
}

}  // namespace lumetra_optim::problems
