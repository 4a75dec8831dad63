// The linear start of both hand-eye pipelines (one camera, or a rig): the closed-form
// hand-eye estimate from the recorded robot poses and the observer's pose of the
// target at every station (camera_se3_target or rig_se3_target).
//
//   EyeInHand  gripper_se3_observer: A·X = X·B over the robot motions B_i⁻¹·B_j and the
//              motions of target_se3_observer (the observer's poses inverted)
//   EyeToHand  gripper_se3_target: the observer stands still, so B_i⁻¹·B_j·X =
//              X·O_i⁻¹·O_j for the observer's poses O
//
// The estimator's failure is logged as a failure of "handeye_init" with the
// estimator's own text and returned as `Numerical` "linear hand-eye estimation failed:
// {}" (EyeInHand) or "linear gripper->target estimation failed: {}" (EyeToHand).
#pragma once

#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/iso3.hpp"
#include "linear/handeye.hpp"
#include "optim/ir.hpp"
#include "pipeline/error.hpp"

namespace lumetra_pipeline {

template <class Session>
error::Result<lumetra_core::Iso3> estimate_linear_handeye(Session& session, lumetra_optim::ir::HandEyeMode mode,
                                                          std::span<const lumetra_core::Iso3> robot,
                                                          std::span<const lumetra_core::Iso3> observer_se3_target,
                                                          double min_motion_angle_deg) {
  const bool in_hand = mode == lumetra_optim::ir::HandEyeMode::EyeInHand;
  auto estimate = [&] {
    if (!in_hand) {
      return lumetra_linear::handeye::estimate_gripper_se3_target_dlt(robot, observer_se3_target,
                                                                      min_motion_angle_deg);
    }
    std::vector<lumetra_core::Iso3> target_se3_observer;
    target_se3_observer.reserve(observer_se3_target.size());
    for (const lumetra_core::Iso3& pose : observer_se3_target) target_se3_observer.push_back(pose.inverse());
    return lumetra_linear::handeye::estimate_handeye_dlt(robot, target_se3_observer, min_motion_angle_deg);
  }();
  if (!estimate) {
    std::string text = estimate.error().to_string();
    session.log_failure("handeye_init", text);
    return std::unexpected(error::Error::numerical(
        fmt::format("{}: {}", in_hand ? "linear hand-eye estimation failed" : "linear gripper->target estimation failed",
                    text)));
  }
  return *estimate;
}

}  // namespace lumetra_pipeline
