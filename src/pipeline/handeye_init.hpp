// The linear start of both hand-eye pipelines (one camera, or a rig): the closed-form
// hand-eye estimate from the recorded robot poses and the observer's pose of the
// target at every station (camera_se3_target or rig_se3_target).
//
//   EyeInHand  gripper_se3_observer: A·X = X·B over the robot motions B_i⁻¹·B_j and the
//              motions of target_se3_observer (the observer's poses inverted)
//   EyeToHand  gripper_se3_target: the observer stands still, so B_i⁻¹·B_j·X =
//              X·O_i⁻¹·O_j for the observer's poses O
//
// Each station comes with the noise its own view carries in the observer's pose
// (optim/problems/pose_noise.hpp), handed to the estimator as the noise of the pose list
// it is given: its station judge reads it, and a station far noisier than most does not
// make the rotation look undetermined; it changes no estimate the stations determine
// without it.
//
// The estimator's failure is logged as a failure of "handeye_init" with the
// estimator's own text and returned as `Numerical` "linear hand-eye estimation failed:
// {}" (EyeInHand) or "linear gripper->target estimation failed: {}" (EyeToHand).
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/iso3.hpp"
#include "core/linalg.hpp"
#include "linear/handeye.hpp"
#include "optim/ir.hpp"
#include "optim/problems/pose_noise.hpp"
#include "pipeline/error.hpp"

namespace lumetra_pipeline {

// The views' own noise (optim/problems/pose_noise.hpp) as the estimator takes it.
inline std::vector<lumetra_linear::handeye::StationNoise> station_noise(
    const std::vector<std::optional<lumetra_optim::problems::PoseNoise>>& noises) {
  std::vector<lumetra_linear::handeye::StationNoise> out;
  out.reserve(noises.size());
  for (const auto& noise : noises) {
    if (noise) {
      out.push_back(lumetra_linear::handeye::ObservationNoise{noise->covariance, noise->shared, noise->other});
    } else {
      out.push_back(std::nullopt);
    }
  }
  return out;
}

// The noise of a pose's inverse. For P' = (exp([δθ]×)·R, t + δt), P'⁻¹ is to first order
// (exp([δθ']×)·Rᵀ, −Rᵀ·t + δt') with δθ' = −Rᵀ·δθ and δt' = −Rᵀ·[t]×·δθ − Rᵀ·δt, for
// the own noise and the shared loading alike; the second pose is inverted as it is.
inline lumetra_linear::handeye::StationNoise inverse_pose_noise(const lumetra_core::Iso3& pose,
                                                                const lumetra_linear::handeye::StationNoise& noise) {
  if (!noise) return std::nullopt;
  const Eigen::Matrix3d rt = pose.rotation_matrix().transpose();
  Eigen::Matrix<double, 6, 6> g = Eigen::Matrix<double, 6, 6>::Zero();
  g.topLeftCorner<3, 3>() = -rt;
  g.bottomLeftCorner<3, 3>() = -rt * lumetra_core::linalg::cross_matrix(pose.translation);
  g.bottomRightCorner<3, 3>() = -rt;
  lumetra_linear::handeye::ObservationNoise out{g * noise->covariance * g.transpose(), g * noise->shared,
                                                std::nullopt};
  if (noise->other_pose) out.other_pose = noise->other_pose->inverse();
  return out;
}

// The linear start: its estimate, and the observer's poses it was made from.
struct LinearHandeye {
  lumetra_core::Iso3 estimate;
  std::vector<lumetra_core::Iso3> observer_se3_target;
};

// `observer_noise` holds, per station, the noise of observer_se3_target (see
// pose_noise.hpp), or is empty. A station whose view fits a second pose as well is
// taken at the one of its two poses that the robot's motions agree with
// (lumetra_linear::handeye::poses_agreeing_with_motions); the poses come back with the
// estimate, for the transform that follows from a station's pose.
template <class Session>
error::Result<LinearHandeye> estimate_linear_handeye(
    Session& session, lumetra_optim::ir::HandEyeMode mode, std::span<const lumetra_core::Iso3> robot,
    std::span<const lumetra_core::Iso3> observer_se3_target, double min_motion_angle_deg,
    std::span<const lumetra_linear::handeye::StationNoise> observer_noise = {}) {
  namespace handeye = lumetra_linear::handeye;
  const bool in_hand = mode == lumetra_optim::ir::HandEyeMode::EyeInHand;
  // The second list: the observer's poses standing still, their inverses in hand.
  std::vector<lumetra_core::Iso3> b(observer_se3_target.begin(), observer_se3_target.end());
  std::vector<handeye::StationNoise> b_noise(observer_noise.begin(), observer_noise.end());
  if (in_hand) {
    for (std::size_t k = 0; k < b.size(); ++k) {
      if (k < b_noise.size()) b_noise[k] = inverse_pose_noise(b[k], b_noise[k]);
      b[k] = b[k].inverse();
    }
  }
  if (auto agreeing = handeye::poses_agreeing_with_motions(robot, b, min_motion_angle_deg, b_noise)) {
    b = std::move(agreeing->b);
    b_noise = std::move(agreeing->b_noise);
  }
  auto estimate = in_hand ? handeye::estimate_handeye_dlt(robot, b, min_motion_angle_deg, b_noise)
                          : handeye::estimate_gripper_se3_target_dlt(robot, b, min_motion_angle_deg, b_noise);
  if (!estimate) {
    std::string text = estimate.error().to_string();
    session.log_failure("handeye_init", text);
    return std::unexpected(error::Error::numerical(
        fmt::format("{}: {}", in_hand ? "linear hand-eye estimation failed" : "linear gripper->target estimation failed",
                    text)));
  }
  if (in_hand) {
    for (lumetra_core::Iso3& pose : b) pose = pose.inverse();
  }
  return LinearHandeye{*estimate, std::move(b)};
}

}  // namespace lumetra_pipeline
