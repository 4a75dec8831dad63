/*
 * Turns per-camera sums of pixel distances into means, and builds and recognises the errors that
 * stand for a mean over no points. Recognition goes by message text, so the constants below tie
 * the functions that raise these errors to the one that matches them. The planar sum stays
 * undivided, leaving its caller to handle a zero count.
 */
#include "optim/problems/reproj_stats.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fault.hpp"

namespace lumetra_optim::problems {

namespace {
constexpr std::string_view kNoValidProjections = "no valid projections for error computation";
// mean_errors_per_camera spells this prefix out again in its format string; the two must change
// together or its errors stop being recognised.
constexpr std::string_view kCameraPrefix = "camera ";
constexpr std::string_view kCameraSuffix = " has no valid projections for error computation";
}  // namespace

error::Error no_valid_projections() {
  return lumetra_core::error::Error::invalid_input(std::string(kNoValidProjections));
}

bool is_no_valid_projections(const error::Error& e) {
  const auto* core = e.get_if<error::Core>();
  const auto* invalid = core ? core->error.get_if<lumetra_core::error::InvalidInput>() : nullptr;
  if (invalid == nullptr) return false;
  const std::string_view reason = invalid->reason;
  if (reason == kNoValidProjections) return true;
  if (!reason.starts_with(kCameraPrefix) || !reason.ends_with(kCameraSuffix)) return false;
  // "camera 12 has no valid ..." leaves "12". If prefix and suffix share their one space, the
  // length wraps to npos and the remaining words fail the digit test.
  const std::string_view index = reason.substr(kCameraPrefix.size(), reason.size() - kCameraPrefix.size() -
                                                                         kCameraSuffix.size());
  // all_of holds on an empty range, hence the separate test for a missing index.
  return !index.empty() && std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; });
}

error::Result<CameraReprojError> mean_errors_per_camera(std::span<const CameraErrorSum> cameras) {
  using lumetra_core::error::Error;
  double total = 0.0;
  std::size_t total_count = 0;
  for (const CameraErrorSum& c : cameras) {
    total += c.sum;
    total_count += c.count;
  }
  // Tested before any single camera, so the general error wins when nothing was counted; it also
  // keeps the final division from a zero count.
  if (total_count == 0) return std::unexpected(no_valid_projections());
  CameraReprojError out;
  out.per_camera.reserve(cameras.size());
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    const CameraErrorSum& c = cameras[i];
    if (c.count == 0) {
      if (c.observed) {
        return std::unexpected(Error::invalid_input(fmt::format("camera {}{}", i, kCameraSuffix)));
      }
      // The placeholder keeps entry i belonging to camera i.
      out.per_camera.push_back(0.0);  // nothing observed: skipped
      continue;
    }
    out.per_camera.push_back(c.sum / static_cast<double>(c.count));
  }
  // Weighted by points: sums 10 over 10 points and 90 over 30 give 100/40 = 2.5, not the 2 that
  // averaging the camera means 1 and 3 would.
  out.mean = total / static_cast<double>(total_count);
  return out;
}

PixelErrorSum sum_planar_pixel_errors(std::span<const lumetra_core::View<lumetra_core::NoMeta>> views,
                                      const lumetra_core::AnyCamera& camera,
                                      std::span<const lumetra_core::Iso3> camera_se3_target,
                                      NonFiniteErrors non_finite) {
  PixelErrorSum out;
  // Views without a pose, or poses without a view, are left out.
  const std::size_t pairs = std::min(views.size(), camera_se3_target.size());
  for (std::size_t v = 0; v < pairs; ++v) {
    for_each_pixel_error(views[v].obs, camera, camera_se3_target[v], non_finite, [&](double e) {
      out.sum += e;
      ++out.count;
    });
  }
  return out;
}

}  // namespace lumetra_optim::problems
