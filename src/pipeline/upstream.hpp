// The fixed rig calibration that the rig laser-line pipelines take over from a rig
// hand-eye calibration: per camera its intrinsics, Brown–Conrady distortion, sensor
// tilt and pose in the rig, and per view the rig's pose relative to the target. The
// rig hand-eye export fills it (`RigHandeyeExport::to_upstream_calibration`); the
// laser-line pipelines read it. Nothing here is checked: each consumer checks the
// lengths it relies on.
#pragma once

#include <vector>

#include "core/camera.hpp"
#include "core/iso3.hpp"

namespace lumetra_pipeline {

struct RigUpstreamCalibration {
  std::vector<lumetra_core::FxFyCxCySkew> intrinsics;     // per camera
  std::vector<lumetra_core::BrownConrady5> distortion;    // per camera
  std::vector<lumetra_core::ScheimpflugParams> sensors;   // per camera; zero tilts for pinhole rigs
  std::vector<lumetra_core::Iso3> cam_se3_rig;            // per camera: rig frame → camera frame
  std::vector<lumetra_core::Iso3> rig_se3_target;         // per view: target frame → rig frame

  bool operator==(const RigUpstreamCalibration&) const = default;
};

}  // namespace lumetra_pipeline
