// Pose of a planar target from the camera matrix and its target-to-image homography.
//
// With H ≃ K·[r1 r2 t] (Zhang 2000, §3.1 / Appendix C), M = K⁻¹H has columns s·r1, s·r2,
// s·t. The scale is taken as the mean of the first two column norms, the sign so that
// the target lies in front of the camera (t.z ≥ 0), r3 = r1 × r2, and the nearest
// rotation to [r1 r2 r3] absorbs the noise. The result is `camera_se3_target`: a target
// point X maps to R·X + t in the camera frame.
#pragma once

#include <Eigen/Core>

#include "core/iso3.hpp"
#include "linear/error.hpp"

namespace lumetra_linear::planar_pose {

struct PlanarPoseSolver {
  static error::Result<lumetra_core::Iso3> from_homography(const Eigen::Matrix3d& k,
                                                           const Eigen::Matrix3d& h);
};

// Same as PlanarPoseSolver::from_homography; the pipelines seed every per-view pose here.
error::Result<lumetra_core::Iso3> estimate_planar_pose_from_h(const Eigen::Matrix3d& k,
                                                              const Eigen::Matrix3d& h);

}  // namespace lumetra_linear::planar_pose

namespace lumetra_linear {
using planar_pose::estimate_planar_pose_from_h;
using planar_pose::PlanarPoseSolver;
}  // namespace lumetra_linear
