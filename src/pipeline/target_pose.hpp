// The pose of a planar target in one view, from that view alone: the homography of the
// target plane (z = 0, so only x and y of the target points) to the observed pixels,
// then the plane pose that the camera matrix and the homography imply. Weights, lens
// distortion and sensor tilt play no part: the pose seeds a refinement.
//
// The single-camera hand-eye initialisation and the per-camera bootstrap of a rig
// seed their per-view poses here, with these texts:
//   Numerical "failed to compute homography: {}"            (the homography's error)
//   Numerical "failed to recover pose from homography: {}"  (the pose estimator's error)
#pragma once

#include "core/camera.hpp"
#include "core/iso3.hpp"
#include "core/observation.hpp"
#include "pipeline/error.hpp"

namespace lumetra_pipeline {

// camera_se3_target of the view, with K built from the intrinsics (skew included).
error::Result<lumetra_core::Iso3> estimate_target_pose(const lumetra_core::FxFyCxCySkew& intrinsics,
                                                       const lumetra_core::CorrespondenceView& view);

}  // namespace lumetra_pipeline
