/*
 * Fills a table of pose noise, one camera at a time. Each camera's views are turned into a planar
 * dataset, matched with its starting poses and handed to the noise estimate, whose results go back
 * to the rig views they came from. A camera that drops out on the way leaves its column at the
 * default.
 */
#include "pipeline/rig/view_noise.hpp"

#include <span>

#include "core/interrupt.hpp"
#include "optim/problems/pose_noise.hpp"
#include "pipeline/handeye_init.hpp"

namespace lumetra_pipeline::rig {

namespace {

namespace problems = lumetra_optim::problems;

// One camera's noise per view of its planar dataset.
template <class Camera>
std::vector<std::optional<problems::PoseNoise>> own_noise(const Camera& camera, const CameraViews& views,
                                                          std::span<const lumetra_core::Iso3> poses) {
  return problems::planar_pose_noise(camera, views.dataset.views, poses, problems::CameraError::Refined);
}

}  // namespace

lumetra_linear::extrinsics::PerViewNoise camera_view_noise(
    std::size_t num_cameras, const std::function<OptionalViews(std::size_t)>& camera_views,
    const std::vector<lumetra_core::PinholeCamera>& cameras,
    const std::optional<std::vector<lumetra_core::ScheimpflugParams>>& sensors, const PerViewCameraPoses& poses) {
  using lumetra_linear::extrinsics::ViewNoise;
  lumetra_linear::extrinsics::PerViewNoise out(poses.size(), std::vector<ViewNoise>(num_cameras));
  for (std::size_t c = 0; c < num_cameras && c < cameras.size(); ++c) {
    lumetra_core::check_interrupt();
    auto views = views_to_planar_dataset(camera_views(c));
    if (!views) continue;
    const auto own_poses = initial_camera_poses(poses, views->view_indices, c, "per-camera target poses");
    if (!own_poses) continue;
    // A camera with no entry in `sensors` is judged as a plain pinhole, even when other cameras
    // have tilts.
    const auto noise = sensors && c < sensors->size()
                           ? own_noise(lumetra_core::cameras_with_tilts(std::span(&cameras[c], 1),
                                                                        std::span(&(*sensors)[c], 1))
                                           .front(),
                                       *views, *own_poses)
                           : own_noise(cameras[c], *views, *own_poses);
    std::vector<ViewNoise> own = station_noise(noise);
    // `own` runs over the dataset's views, not the rig's, so `view_indices` translates. With
    // indices {0, 2}, own[1] lands in out[2][c] and out[1][c] stays default.
    for (std::size_t j = 0; j < own.size() && j < views->view_indices.size(); ++j) {
      out[views->view_indices[j]][c] = std::move(own[j]);
    }
  }
  return out;
}

}  // namespace lumetra_pipeline::rig
