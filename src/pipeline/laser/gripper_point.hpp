// A laser pixel of a calibrated rig camera as a 3-D point in the robot gripper frame.
//
// The pixel is back-projected through its camera (intrinsics, inverse sensor tilt,
// undistortion) into a viewing ray, the ray is carried into the rig frame and cut with
// the camera's laser plane (rig frame), and the point is carried into the gripper frame
// through the hand-eye calibration of the rig:
//
//   EyeInHand   gripper_se3_rig · P_rig                 (the robot pose is not needed)
//   EyeToHand   base_se3_gripper⁻¹ · rig_se3_base⁻¹ · P_rig
//
// The rig calibration is a rig hand-eye export read back from the caller; the relations
// its reader leaves open (list lengths, the transforms of the mode) are checked here.
// A pure function: no session, nothing kept.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include <Eigen/Core>

#include "core/iso3.hpp"
#include "optim/laser_plane.hpp"
#include "pipeline/error.hpp"
#include "pipeline/rig/handeye_problem.hpp"

namespace lumetra_pipeline::laser {

using error::Result;

// Fails, first failure in this order, with InvalidInput "cam_idx {} out of range
// (num_cameras = {})", "laser_planes_rig has {} entries, expected {}", "rig calibration
// missing per-cam data" (no tilt or no cam_se3_rig for the camera; an export without
// tilts counts as untilted); with Numerical "intrinsics matrix is singular", "pixel
// projects to infinity after K^-1", "ray is parallel to laser plane; no intersection",
// "ray meets the laser plane behind the camera"; then with InvalidInput for a missing
// transform of the mode ("EyeInHand export missing gripper_se3_rig", "EyeToHand export
// missing rig_se3_base") or, in EyeToHand mode, without a robot pose ("EyeToHand mode
// requires `base_se3_gripper` to map into the gripper frame; pass the robot pose
// (gripper to base) at the time of the observation as base_se3_gripper"); last with
// Numerical "laser point is not finite" when the point would hold a NaN or infinity.
Result<Eigen::Vector3d> pixel_to_gripper_point(std::size_t cam_idx, const Eigen::Vector2d& pixel,
                                               const rig::RigHandeyeExport& rig_cal,
                                               std::span<const lumetra_optim::params::LaserPlane> laser_planes_rig,
                                               const std::optional<lumetra_core::Iso3>& base_se3_gripper);

}  // namespace lumetra_pipeline::laser
