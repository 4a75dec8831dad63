// What the stages of both rig pipelines leave for later stages, in one vocabulary.
//
// The per-camera stages (closed-form bootstrap, then a refinement of each camera on its
// own) fill the per-camera fields; the rig stage (pose averaging, then one bundle
// adjustment over all cameras) fills the rig fields. Each pipeline's state extends
// this record with the fields only it has (the rig extrinsics pipeline's final cost,
// the rig hand-eye pipeline's bundle-adjusted poses and its hand-eye results). Every
// field is absent (or false) in a new state; a new input resets the whole record.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/camera.hpp"
#include "core/iso3.hpp"
#include "optim/solver/solve_report.hpp"

namespace lumetra_pipeline::rig {

// Per rig view, per camera: camera_se3_target where that camera saw the target.
using PerViewCameraPoses = std::vector<std::vector<std::optional<lumetra_core::Iso3>>>;

struct RigCameraState {
  // One pinhole camera with Brown–Conrady distortion per camera, without its tilt.
  std::optional<std::vector<lumetra_core::PinholeCamera>> per_cam_intrinsics;
  // One tilt per camera; Scheimpflug rigs only.
  std::optional<std::vector<lumetra_core::ScheimpflugParams>> per_cam_sensors;
  std::optional<PerViewCameraPoses> per_cam_target_poses;
  // Mean reprojection error of each camera after its own refinement, pixels.
  std::optional<std::vector<double>> per_cam_reproj_errors;
  // Each camera's own refinement's last linearisation (for its judgement); none for a
  // camera whose values came from elsewhere.
  std::vector<std::shared_ptr<const lumetra_optim::solver::Linearization>> per_cam_linearizations;
  // Rig initialisation: cam_se3_rig per camera, rig_se3_target per view.
  std::optional<std::vector<lumetra_core::Iso3>> initial_cam_se3_rig;
  std::optional<std::vector<lumetra_core::Iso3>> initial_rig_se3_target;
  // Rig bundle adjustment, pixels.
  std::optional<double> rig_ba_mean_reproj_error;
  std::optional<std::vector<double>> rig_ba_reproj_errors;
  // True when the bootstrap used no manual seed part.
  bool intrinsics_seeds_all_auto = false;
};

}  // namespace lumetra_pipeline::rig
