// Which side of its camera a view's observed target points lie on.
//
// A camera sees only what lies in front of it, but a projection cannot tell: the target
// mirrored through the camera centre projects every point to the same pixel. A pose
// that puts a view's observed points behind its camera is therefore not a fit of the
// view at all, however small its reprojection error, and the reprojection residual
// gives it no way back (a point behind the camera has no usable derivative). Two uses:
//   * a start whose poses put observed points behind the camera is not sound (the
//     planar camera start refines such a closed form instead of returning it);
//   * no calibration returns such a solution: each pipeline's final step checks every
//     view of its result and refuses the first one that fails, naming it, with
//     `Numerical` "view {}: the solution puts {} of its {} target points behind the
//     camera; refusing a pose turned inside out (check the view's points and pixels)",
//     and for a camera of a rig "view {} camera {}: ..." with the same text.
// A point is in front when its depth in the camera frame is positive (a non-finite
// depth is not in front). Only points of positive weight count: a point the caller
// weighted 0 (a stray correspondence switched off) takes no part in the fit, so where
// the solution puts it says nothing about the view.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/iso3.hpp"
#include "core/observation.hpp"
#include "core/view.hpp"
#include "pipeline/error.hpp"

namespace lumetra_pipeline {

// How many observed target points of `obs` of positive weight lie on or behind the
// camera at camera_se3_target.
std::size_t points_behind(const lumetra_core::Iso3& camera_se3_target, const lumetra_core::CorrespondenceView& obs);

// How many target points of `obs` have a positive weight: the view's points that count.
std::size_t points_weighted(const lumetra_core::CorrespondenceView& obs);

// The error that refuses view `view` (of camera `camera`, for a rig), `behind` of whose
// `total` target points that count lie behind the camera.
error::Error behind_camera_error(std::size_t view, std::optional<std::size_t> camera, std::size_t behind,
                                 std::size_t total);

// The final check of a single-camera calibration: the views in order, each with its
// camera_se3_target (as many as there are views). The first view with an observed
// point behind the camera is refused.
template <class M>
error::Result<void> check_views_in_front(std::span<const lumetra_core::View<M>> views,
                                         std::span<const lumetra_core::Iso3> camera_se3_target) {
  for (std::size_t v = 0; v < views.size() && v < camera_se3_target.size(); ++v) {
    const std::size_t behind = points_behind(camera_se3_target[v], views[v].obs);
    if (behind > 0) {
      return std::unexpected(behind_camera_error(v, std::nullopt, behind, points_weighted(views[v].obs)));
    }
  }
  return {};
}

// The final check of a calibration of cameras on a rig: every view in order, and in
// each every camera that saw the target (`cameras_of(view)`: one optional observation
// per camera), with camera_se3_target = cam_to_rig[c]⁻¹·rig_se3_target[v]. The first
// view and camera with an observed point behind the camera is refused.
template <class View, class CamerasOf>
error::Result<void> check_rig_views_in_front(std::span<const View> views, CamerasOf cameras_of,
                                             std::span<const lumetra_core::Iso3> cam_to_rig,
                                             std::span<const lumetra_core::Iso3> rig_se3_target) {
  std::vector<lumetra_core::Iso3> cam_se3_rig;
  cam_se3_rig.reserve(cam_to_rig.size());
  for (const lumetra_core::Iso3& pose : cam_to_rig) cam_se3_rig.push_back(pose.inverse());
  for (std::size_t v = 0; v < views.size() && v < rig_se3_target.size(); ++v) {
    const std::vector<std::optional<lumetra_core::CorrespondenceView>>& cameras = cameras_of(views[v]);
    for (std::size_t c = 0; c < cameras.size() && c < cam_se3_rig.size(); ++c) {
      if (!cameras[c]) continue;
      const std::size_t behind = points_behind(cam_se3_rig[c] * rig_se3_target[v], *cameras[c]);
      if (behind > 0) return std::unexpected(behind_camera_error(v, c, behind, points_weighted(*cameras[c])));
    }
  }
  return {};
}

}  // namespace lumetra_pipeline
