// Metadata of one hand-eye view: the robot pose recorded when the view was taken.
#pragma once

#include "core/iso3.hpp"

namespace lumetra_optim::problems {

struct RobotPoseMeta {
  // Maps gripper coordinates into the robot base frame.
  lumetra_core::Iso3 base_se3_gripper;

  bool operator==(const RobotPoseMeta&) const = default;
};

}  // namespace lumetra_optim::problems
