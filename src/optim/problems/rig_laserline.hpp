// Laser planes of a calibrated rig: every camera of a rig whose calibration is known
// and held (intrinsics, Brown–Conrady distortion, sensor tilt, pose in the rig, and the
// rig's pose relative to the target in every view: the "upstream" calibration) carries
// a laser whose plane is sought.
//
// `optimize_rig_laserline` solves one small laser-plane problem per camera with the
// single-camera bundle adjustment (laserline.hpp), everything but the plane fixed:
//
//   camera c's views   the rig views in which c saw the target and laser pixels,
//                      renumbered 0, 1, ... in rig order; the pose of each is
//                      cam_to_rig[c]⁻¹ ∘ rig_se3_target[v], held fixed
//   free blocks        "plane_normal", "plane_distance" (none with fix_plane)
//
// then the camera's laser statistics over those views, and its plane carried into the
// rig frame. Cameras are solved one after the other; the first failure ends the call.
//
// `compute_rig_laserline_feature_residuals` lists the residual of every laser pixel of
// every camera in every view for the exports (no target observation needed).
//
// Direction of the rig transforms: the upstream here holds cam_to_rig (rig_se3_cam);
// the feature residuals read a `CalibratedRig`, which holds cam_se3_rig, as the exports
// store it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>
#include <fmt/format.h>

#include "core/camera.hpp"
#include "core/iso3.hpp"
#include "core/observation.hpp"
#include "core/residual.hpp"
#include "optim/error.hpp"
#include "optim/ir.hpp"
#include "optim/laser_plane.hpp"
#include "optim/problems/laserline.hpp"
#include "optim/solver/backend.hpp"

namespace lumetra_optim::problems {

// The observations of one rig view, one slot per camera (an absent slot: the camera
// saw no target, or no laser pixel). Laser pixels carry no weights.
struct RigLaserlineView {
  std::vector<std::optional<lumetra_core::CorrespondenceView>> cameras;
  std::vector<std::optional<std::vector<Eigen::Vector2d>>> laser_pixels;

  bool operator==(const RigLaserlineView&) const = default;
};

struct RigLaserlineDataset {
  std::vector<RigLaserlineView> views;
  std::size_t num_cameras = 0;

  // At least one view (InsufficientData need 1, got 0), then one target slot and one
  // laser slot per camera in every view ("view {} has {}/{} camera slots, expected {}").
  static error::Result<RigLaserlineDataset> create(std::vector<RigLaserlineView> views, std::size_t num_cameras);

  bool operator==(const RigLaserlineDataset&) const = default;
};

// The slot check of `create` alone: the first view whose target or laser slot count
// differs from `num_cameras`, as InvalidInput "view {} has {}/{} camera slots,
// expected {}" (view, target slots, laser slots, num_cameras).
std::optional<error::Error> check_camera_slots(std::span<const RigLaserlineView> views, std::size_t num_cameras);
// The same for one view, `v` its index.
std::optional<error::Error> check_view_slots(const RigLaserlineView& view, std::size_t v, std::size_t num_cameras);

// The fixed rig calibration of `optimize_rig_laserline`.
struct RigLaserlineUpstream {
  std::vector<lumetra_core::FxFyCxCySkew> intrinsics;   // per camera
  std::vector<lumetra_core::BrownConrady5> distortion;  // per camera
  std::vector<lumetra_core::ScheimpflugParams> sensors; // per camera
  std::vector<lumetra_core::Iso3> cam_to_rig;           // per camera: camera frame → rig frame
  std::vector<lumetra_core::Iso3> rig_se3_target;       // per view
};

struct RigLaserlineSolveOptions {
  ir::RobustLoss calib_loss = ir::RobustLoss::huber(1.0);
  ir::RobustLoss laser_loss = ir::RobustLoss::huber(0.01);
  double calib_weight = 1.0;
  double laser_weight = 1.0;
  bool fix_plane = false;  // keep every initial plane as given
  LaserlineResidualType laser_residual_type = LaserlineResidualType::LineDistNormalized;
};

// The laser loss that resists reflections in each residual's own unit: Huber at
// 0.01 px on the line distance (the device's default) and at 10 µm on the point-to-plane
// distance (as the joint refinement's default, Huber 0.001 at weight 10⁴), a few
// hundredths of a pixel on a target half a metre away. Both act on nearly every pixel
// by its distance, not its square, so a few percent of pixels tens of pixels off the
// line cannot pull the plane. The point-to-plane residual is in metres: Huber at 0.01
// there acts at 1 cm, where a reflection (millimetres on the target) still pulls
// quadratically.
ir::RobustLoss reflection_resistant_laser_loss(LaserlineResidualType type);

// A calibrated rig as its residuals measure it: every camera seen through its own tilt,
// where it sits in the rig, and where the rig stood relative to the target in every
// view. Built once from the records of a calibration, read by its residuals, checks and
// statistics.
struct CalibratedRig {
  std::vector<lumetra_core::ScheimpflugCamera> cameras;  // per camera, tilt compiled in
  std::vector<lumetra_core::Iso3> cam_se3_rig;           // per camera: rig frame → camera frame
  std::vector<lumetra_core::Iso3> rig_se3_target;        // per view: target frame → rig frame
};

// One entry per camera, camera order. Camera c's statistics run over its own views
// (see the header comment), not over every rig view.
struct RigLaserlineEstimate {
  std::vector<params::LaserPlane> laser_planes_rig;
  std::vector<params::LaserPlane> laser_planes_cam;
  std::vector<LaserlineStats> per_camera_stats;

  bool operator==(const RigLaserlineEstimate&) const = default;
};

// `initial_planes` in the camera frames, one per camera. Fails, in this order, with
// InvalidInput "upstream or initial_planes_cam length mismatch: cameras={},
// intrinsics={}, distortion={}, sensors={}, cam_to_rig={}, planes={}", InvalidInput
// "rig_se3_target has {} entries, expected {} (one per view)", then per camera with
// "camera {} has no views with both target correspondences and laser pixels" or the
// error of that camera's solve or statistics, unchanged (their messages name camera c
// and a view by its number in the rig dataset).
error::Result<RigLaserlineEstimate> optimize_rig_laserline(const RigLaserlineDataset& dataset,
                                                           const RigLaserlineUpstream& upstream,
                                                           std::span<const params::LaserPlane> initial_planes,
                                                           const RigLaserlineSolveOptions& options,
                                                           const solver::BackendSolveOptions& backend_options);

// One record per laser pixel: views in order, then cameras, then pixels; camera c at
// rig.cam_se3_rig[c] ∘ rig.rig_se3_target[v], planes in the camera frames. The views
// are any list of `num_cameras` cameras' views, read where they are:
// `std::invoke(laser_slots, views[v])` gives view v's laser pixels, one optional list
// per camera slot (a slot past the list's end holds none). Fails with InvalidInput
// "per-camera slice length mismatch (expected {})" when the rig's cameras, its camera
// poses or the planes are not one per camera, or "rig_se3_target has {} entries,
// expected {}".
template <class Views, class Slots>
error::Result<std::vector<lumetra_core::LaserFeatureResidual>> compute_rig_laserline_feature_residuals(
    const Views& views, std::size_t num_cameras, const Slots& laser_slots, const CalibratedRig& rig,
    std::span<const params::LaserPlane> planes) {
  const std::size_t n = num_cameras;
  if (rig.cameras.size() != n || rig.cam_se3_rig.size() != n || planes.size() != n) {
    return std::unexpected(
        error::Error::invalid_input(fmt::format("per-camera slice length mismatch (expected {})", n)));
  }
  if (rig.rig_se3_target.size() != views.size()) {
    return std::unexpected(error::Error::invalid_input(
        fmt::format("rig_se3_target has {} entries, expected {}", rig.rig_se3_target.size(), views.size())));
  }
  std::vector<lumetra_core::LaserFeatureResidual> out;
  for (std::size_t v = 0; v < views.size(); ++v) {
    const std::vector<std::optional<std::vector<Eigen::Vector2d>>>& slots = std::invoke(laser_slots, views[v]);
    for (std::size_t c = 0; c < n; ++c) {
      if (c >= slots.size() || !slots[c]) continue;
      append_laser_feature_residuals(rig.cameras[c], rig.cam_se3_rig[c] * rig.rig_se3_target[v], planes[c],
                                     *slots[c], v, c, out);
    }
  }
  return out;
}

// The same over a rig laser-line dataset.
error::Result<std::vector<lumetra_core::LaserFeatureResidual>> compute_rig_laserline_feature_residuals(
    const RigLaserlineDataset& dataset, const CalibratedRig& rig, std::span<const params::LaserPlane> planes);

}  // namespace lumetra_optim::problems
