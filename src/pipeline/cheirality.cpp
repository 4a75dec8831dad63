/*
 * Counts the positively weighted points of a view that a pose leaves without a positive depth, and
 * words the refusal that sets this count against the view's total.
 */
#include "pipeline/cheirality.hpp"

#include <string>

#include <fmt/format.h>

namespace lumetra_pipeline {

std::size_t points_behind(const lumetra_core::Iso3& camera_se3_target, const lumetra_core::CorrespondenceView& obs) {
  std::size_t behind = 0;
  for (std::size_t i = 0; i < obs.len(); ++i) {
    // Same weight test as in `points_weighted`, so this count cannot exceed that total; a NaN
    // weight fails it and is skipped.
    if (!(obs.weight(i) > 0.0)) continue;
    // `!(z > 0)` also counts a NaN depth.
    if (!(camera_se3_target.transform_point(obs.points_3d[i]).z() > 0.0)) ++behind;
  }
  return behind;
}

std::size_t points_weighted(const lumetra_core::CorrespondenceView& obs) {
  std::size_t weighted = 0;
  for (std::size_t i = 0; i < obs.len(); ++i) {
    if (obs.weight(i) > 0.0) ++weighted;
  }
  return weighted;
}

error::Error behind_camera_error(std::size_t view, std::optional<std::size_t> camera, std::size_t behind,
                                 std::size_t total) {
  // Tests whether a camera is given, not its value: camera 0 still reads "view 2 camera 0".
  const std::string which = camera ? fmt::format("view {} camera {}", view, *camera) : fmt::format("view {}", view);
  return error::Error::numerical(fmt::format(
      "{}: the solution puts {} of its {} target points behind the camera; refusing a pose turned inside out "
      "(check the view's points and pixels)",
      which, behind, total));
}

}  // namespace lumetra_pipeline
