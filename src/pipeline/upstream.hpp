// The fixed rig calibration that the rig laser-line pipelines take over from a rig
// hand-eye calibration: per camera its intrinsics, Brown–Conrady distortion, sensor
// tilt and pose in the rig, and per view the rig's pose relative to the target. The
// rig hand-eye export fills it (`RigHandeyeExport::to_upstream_calibration`); the
// laser-line pipelines read it. Nothing here is checked: each consumer checks the
// lengths it relies on.
#pragma once

#include <span>
#include <utility>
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

// The calibration of `cameras` (their intrinsics and distortion; their sensors are the
// identity) with the tilts and poses given.
inline RigUpstreamCalibration rig_upstream_calibration(std::span<const lumetra_core::PinholeCamera> cameras,
                                                       std::vector<lumetra_core::ScheimpflugParams> sensors,
                                                       std::vector<lumetra_core::Iso3> cam_se3_rig,
                                                       std::vector<lumetra_core::Iso3> rig_se3_target) {
  RigUpstreamCalibration out;
  out.sensors = std::move(sensors);
  out.intrinsics.reserve(cameras.size());
  out.distortion.reserve(cameras.size());
  for (const lumetra_core::PinholeCamera& camera : cameras) {
    out.intrinsics.push_back(camera.k);
    out.distortion.push_back(camera.dist);
  }
  out.cam_se3_rig = std::move(cam_se3_rig);
  out.rig_se3_target = std::move(rig_se3_target);
  return out;
}

}  // namespace lumetra_pipeline
