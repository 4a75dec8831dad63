/*
 * Refines the laser plane of each camera on a rig whose cameras and poses are already calibrated,
 * and holds those calibrated values constant. Nothing couples the cameras once the rig is held, so
 * the joint problem splits into one single-camera solve per camera, run in index order. For each
 * camera the rig's views are filtered to the usable ones, their target poses are moved into that
 * camera's frame, and the solved plane is reported in both camera and rig frames. The slot checks
 * run when a dataset is created, and the solve relies on array lengths it verifies before
 * indexing.
 */
#include "optim/problems/rig_laserline.hpp"

#include <numeric>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/interrupt.hpp"

namespace lumetra_optim::problems {

namespace {

namespace core = lumetra_core;

error::Error invalid(std::string reason) { return error::Error::invalid_input(std::move(reason)); }

// Camera c's slot of a view: absent also when the view has fewer slots.
template <class T>
const T* slot(const std::vector<std::optional<T>>& slots, std::size_t c) {
  // The bounds test must come first, since indexing past the end is undefined. The pointer refers
  // into the view's own storage, so it is valid only while that view lives.
  return c < slots.size() && slots[c] ? &*slots[c] : nullptr;
}

}  // namespace

// The Huber threshold follows the residual's unit: 1e-5 metres for point to plane, 0.01 pixels for
// line distance.
ir::RobustLoss reflection_resistant_laser_loss(LaserlineResidualType type) {
  return ir::RobustLoss::huber(type == LaserlineResidualType::PointToPlane ? 1e-5 : 0.01);
}

// Only the number of slots is tested; a slot may itself be empty. With 3 cameras, a view holding 3
// target slots and 2 laser slots gives "view 0 has 3/2 camera slots, expected 3".
std::optional<error::Error> check_view_slots(const RigLaserlineView& view, std::size_t v, std::size_t num_cameras) {
  const std::size_t targets = view.cameras.size();
  const std::size_t lasers = view.laser_pixels.size();
  if (targets == num_cameras && lasers == num_cameras) return std::nullopt;
  return invalid(fmt::format("view {} has {}/{} camera slots, expected {}", v, targets, lasers, num_cameras));
}

std::optional<error::Error> check_camera_slots(std::span<const RigLaserlineView> views, std::size_t num_cameras) {
  for (std::size_t v = 0; v < views.size(); ++v) {
    if (auto e = check_view_slots(views[v], v, num_cameras)) return e;
  }
  return std::nullopt;
}

error::Result<RigLaserlineDataset> RigLaserlineDataset::create(std::vector<RigLaserlineView> views,
                                                               std::size_t num_cameras) {
  if (views.empty()) return std::unexpected(error::Error::insufficient_data(1, 0));
  if (auto e = check_camera_slots(views, num_cameras)) return std::unexpected(std::move(*e));
  return RigLaserlineDataset{std::move(views), num_cameras};
}

error::Result<RigLaserlineEstimate> optimize_rig_laserline(const RigLaserlineDataset& dataset,
                                                           const RigLaserlineUpstream& upstream,
                                                           std::span<const params::LaserPlane> initial_planes,
                                                           const RigLaserlineSolveOptions& options,
                                                           const solver::BackendSolveOptions& backend_options) {
  const std::size_t n = dataset.num_cameras;
  // The loop below indexes these lists by camera without bounds checks, so a mismatch has to stop
  // here.
  if (upstream.intrinsics.size() != n || upstream.distortion.size() != n || upstream.sensors.size() != n ||
      initial_planes.size() != n || upstream.cam_to_rig.size() != n) {
    return std::unexpected(invalid(fmt::format(
        "upstream or initial_planes_cam length mismatch: cameras={}, intrinsics={}, distortion={}, sensors={}, "
        "cam_to_rig={}, planes={}",
        n, upstream.intrinsics.size(), upstream.distortion.size(), upstream.sensors.size(),
        upstream.cam_to_rig.size(), initial_planes.size())));
  }
  if (upstream.rig_se3_target.size() != dataset.views.size()) {
    return std::unexpected(invalid(fmt::format("rig_se3_target has {} entries, expected {} (one per view)",
                                               upstream.rig_se3_target.size(), dataset.views.size())));
  }

  // Only the plane moves: camera, tilt and every pose are the upstream's.
  LaserlineSolveOptions solve;
  solve.calib_loss = options.calib_loss;
  solve.laser_loss = options.laser_loss;
  solve.calib_weight = options.calib_weight;
  solve.laser_weight = options.laser_weight;
  solve.fix_camera.intrinsics = {true, true, true, true};
  solve.fix_camera.distortion = {true, true, true, true, true};
  // With the camera, tilt and poses constant, the target points cannot pull on the plane; it is
  // the laser pixels that determine it.
  solve.fix_sensor = true;
  solve.fix_plane = options.fix_plane;
  solve.laser_residual_type = options.laser_residual_type;

  RigLaserlineEstimate out;
  for (std::size_t c = 0; c < n; ++c) {
    core::check_interrupt();
    const core::Iso3& cam_to_rig = upstream.cam_to_rig[c];
    const core::Iso3 cam_se3_rig = cam_to_rig.inverse();
    std::vector<LaserlineView> views;
    std::vector<core::Iso3> poses;
    // Filtering renumbers the views: a camera usable in rig views 0 and 2 solves them as 0 and 1,
    // and this list {0, 2} lets the statistics name the originals.
    std::vector<std::size_t> rig_views;  // each view's number in the rig dataset
    for (std::size_t v = 0; v < dataset.views.size(); ++v) {
      const RigLaserlineView& view = dataset.views[v];
      const core::CorrespondenceView* target = slot(view.cameras, c);
      const std::vector<Eigen::Vector2d>* pixels = slot(view.laser_pixels, c);
      if (!target || !pixels || pixels->empty()) continue;
      views.push_back(LaserlineView{*target, LaserlineMeta{*pixels, {}}});
      // Chains target to rig, then rig to camera, giving the target's pose in this camera's frame.
      poses.push_back(cam_se3_rig * upstream.rig_se3_target[v]);
      rig_views.push_back(v);
    }
    // One camera without a usable view fails the whole call, and planes already solved for earlier
    // cameras are dropped.
    if (views.empty()) {
      return std::unexpected(
          invalid(fmt::format("camera {} has no views with both target correspondences and laser pixels", c)));
    }
    // Rebuilt for each camera because the number of usable views differs; the indices count the
    // filtered views, not the rig's.
    solve.fix_poses.resize(views.size());
    std::iota(solve.fix_poses.begin(), solve.fix_poses.end(), std::size_t{0});
    solve.camera = c;

    const LaserlineParams initial{upstream.intrinsics[c], upstream.distortion[c], upstream.sensors[c],
                                  std::move(poses), initial_planes[c]};
    error::Result<LaserlineEstimate> solved =
        optimize_laserline(views, initial, solve, backend_options);
    if (!solved) return std::unexpected(std::move(solved.error()));
    error::Result<LaserlineStats> stats =
        compute_laserline_stats(views, solved->params, options.laser_residual_type,
                                RigViewNames{c, rig_views});
    if (!stats) return std::unexpected(std::move(stats.error()));

    const params::LaserPlane& plane = solved->params.plane;
    // The three lists grow together, once per camera, so index c means the same camera in each.
    out.laser_planes_rig.push_back(plane.transform_by(cam_to_rig));
    out.laser_planes_cam.push_back(plane);
    out.per_camera_stats.push_back(std::move(*stats));
  }
  return out;
}

error::Result<std::vector<core::LaserFeatureResidual>> compute_rig_laserline_feature_residuals(
    const RigLaserlineDataset& dataset, const CalibratedRig& rig, std::span<const params::LaserPlane> planes) {
  return compute_rig_laserline_feature_residuals(dataset.views, dataset.num_cameras, &RigLaserlineView::laser_pixels,
                                                 rig, planes);
}

}  // namespace lumetra_optim::problems
