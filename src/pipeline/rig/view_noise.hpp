// The noise each camera's own refinement leaves in its poses of the views it saw, as the
// rig's start judges the views by (linear/rig_views.hpp).
//
// Each camera is refined alone on its own views, its intrinsics with its poses
// (family.hpp), so each pose carries the noise of its view's pixels and a share of the
// noise of the camera's calibration (optim/problems/pose_noise.hpp, `Refined`). Tilted
// cameras are seen through their tilts.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "core/camera.hpp"
#include "linear/rig_views.hpp"
#include "pipeline/rig/family.hpp"
#include "pipeline/rig/state.hpp"

namespace lumetra_pipeline::rig {

// [rig view][camera], as `poses`: the noise of each pose present; none where a camera
// has no pose of a view, where its pixels do not fix the pose, or where the camera's
// views cannot be read (the stage that reads them reports that).
lumetra_linear::extrinsics::PerViewNoise camera_view_noise(
    std::size_t num_cameras, const std::function<OptionalViews(std::size_t)>& camera_views,
    const std::vector<lumetra_core::PinholeCamera>& cameras,
    const std::optional<std::vector<lumetra_core::ScheimpflugParams>>& sensors, const PerViewCameraPoses& poses);

}  // namespace lumetra_pipeline::rig
