// Rig laser-line device: a rig of cameras whose calibration is already known (the
// upstream calibration: intrinsics, distortion, tilts, camera poses in the rig and the
// rig's pose relative to the target in every view) carries one laser per camera. The
// calibration finds every camera's laser plane with that calibration held fixed.
//
// Records of the calibration and the checks of its problem type:
//   RigLaserlineDeviceInput    the views (per camera: target observation, laser
//                              pixels), the upstream calibration and, optionally,
//                              starting planes;
//   RigLaserlineDeviceConfig   what the caller may set, with the defaults of a session
//                              that is given no configuration;
//   RigLaserlineDeviceState    the starting planes of the init step;
//   RigLaserlineDeviceExport   the planes in rig and camera frames, per-camera laser
//                              statistics, the upstream calibration, and the residual
//                              of every target point and laser pixel.
// The steps live in rig_steps.hpp; the joint rig hand-eye laser-line pipeline runs a
// session of this problem type as its laser warm start.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/camera.hpp"
#include "core/dataset.hpp"
#include "core/image_manifest.hpp"
#include "core/iso3.hpp"
#include "core/residual.hpp"
#include "optim/laser_plane.hpp"
#include "optim/problems/rig_laserline.hpp"
#include "pipeline/config.hpp"
#include "pipeline/error.hpp"
#include "pipeline/problem_type.hpp"
#include "pipeline/upstream.hpp"

namespace lumetra_pipeline::laser {

using error::Result;
using lumetra_optim::params::LaserPlane;
using lumetra_optim::problems::CalibratedRig;
using lumetra_optim::problems::LaserlineResidualType;
using lumetra_optim::problems::LaserlineStats;
using lumetra_optim::problems::RigLaserlineDataset;
using lumetra_optim::problems::RigLaserlineEstimate;
using lumetra_optim::problems::RigLaserlineView;

struct RigLaserlineDeviceInput {
  RigLaserlineDataset dataset;
  RigUpstreamCalibration upstream;
  std::optional<std::vector<LaserPlane>> initial_planes_cam;  // camera frames, one per camera

  bool operator==(const RigLaserlineDeviceInput&) const = default;
};

struct RigLaserlineDeviceConfig {
  // At most 200 iterations per camera, silent. The robust loss is read and kept but
  // unused: the losses are those of the rig laser-plane problem's defaults.
  SolverConfig solver{200, 0, lumetra_optim::ir::RobustLoss::none()};
  LaserlineResidualType laser_residual_type = LaserlineResidualType::LineDistNormalized;

  bool operator==(const RigLaserlineDeviceConfig&) const = default;
};

struct RigLaserlineDeviceState {
  std::optional<std::vector<LaserPlane>> initial_planes;  // camera frames; init step
};

struct RigLaserlineDeviceExport {
  ExportKind kind = ExportKind::RigLaserlineDevice;
  std::vector<LaserPlane> laser_planes_rig;
  std::vector<LaserPlane> laser_planes_cam;
  std::vector<LaserlineStats> per_camera_stats;
  // The upstream calibration: cameras without their tilts (identity sensor), the tilts
  // apart (always present), camera poses and view poses.
  std::vector<lumetra_core::PinholeCamera> cameras;
  std::optional<std::vector<lumetra_core::ScheimpflugParams>> sensors;
  std::vector<lumetra_core::Iso3> cam_se3_rig;
  std::vector<lumetra_core::Iso3> rig_se3_target;
  double mean_reproj_error = 0.0;  // px, over the present target residuals (0 when none)
  lumetra_core::PerFeatureResiduals per_feature_residuals;
  std::optional<lumetra_core::ImageManifest> image_manifest;  // never set here

  bool operator==(const RigLaserlineDeviceExport&) const = default;
};

struct RigLaserlineDeviceProblem : ProblemDefaults {
  using Config = RigLaserlineDeviceConfig;
  using Input = RigLaserlineDeviceInput;
  using State = RigLaserlineDeviceState;
  using Output = RigLaserlineEstimate;
  using Export = RigLaserlineDeviceExport;

  static constexpr std::string_view schema_id = "rig_laserline_device_v1";

  // With n = num_cameras, in order: the upstream's four per-camera lists have n
  // entries, its view poses one per view, given starting planes n entries, and every
  // view one target slot and one laser slot per camera (nothing may index a camera
  // slot that is not there). An empty view list passes.
  static Result<void> validate_input(const Input& input);
  // A positive iteration cap.
  static Result<void> validate_config(const Config& config);
  // The output with the upstream calibration, and the residual of every target point
  // (through the tilted cameras) and laser pixel with per-camera histograms. Fails with
  // the target residuals' `Core` or the laser residuals' `Optim` error.
  static Result<Export> export_(const Input& input, const Output& output, const Config& config);
};

// Camera model of camera c of the upstream: its distortion and intrinsics, identity
// sensor (the tilt stands apart).
std::vector<lumetra_core::PinholeCamera> upstream_cameras(const RigUpstreamCalibration& upstream);

// The upstream calibration as its residuals measure it: every camera through its own
// tilt (as far as the intrinsics, distortion and tilt lists all reach), the camera and
// view poses as given.
CalibratedRig calibrated_rig(const RigUpstreamCalibration& upstream);

// The residual of every target point and every laser pixel of `views` under `rig` and
// the camera-frame planes, with the per-camera histograms of `num_cameras` cameras. The
// views are read where they are: `target_slots` and `laser_slots` give a view's target
// observations and laser pixels, one optional per camera slot. Fails with the target
// residuals' `Core` error, then with the laser residuals' `Optim` error.
template <class Views, class TargetSlots, class LaserSlots>
Result<lumetra_core::PerFeatureResiduals> rig_feature_residuals(const Views& views, std::size_t num_cameras,
                                                                const TargetSlots& target_slots,
                                                                const LaserSlots& laser_slots,
                                                                const CalibratedRig& rig,
                                                                std::span<const LaserPlane> planes_cam) {
  auto target = lumetra_core::compute_rig_target_residuals(rig.cameras, views, num_cameras, target_slots,
                                                           rig.cam_se3_rig, rig.rig_se3_target);
  if (!target) return std::unexpected(error::Error(std::move(target.error())));
  auto laser = lumetra_optim::problems::compute_rig_laserline_feature_residuals(views, num_cameras, laser_slots, rig,
                                                                                planes_cam);
  if (!laser) return std::unexpected(error::Error(std::move(laser.error())));
  return lumetra_core::per_camera_feature_residuals(std::move(*target), std::move(*laser), num_cameras);
}

}  // namespace lumetra_pipeline::laser
