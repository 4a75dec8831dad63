// Synthetic rigs on a robot for the rig hand-eye tests: the rigs of
// test_problem_rig_scene.hpp (up to three cameras, camera 0 the rig frame, optional
// tilts), whose per-view rig poses come from a robot pose through a known hand-eye
// transform and target pose.
//
//   EyeInHand: rig_se3_target = H⁻¹·B⁻¹·T   (H gripper_se3_rig, T base_se3_target)
//   EyeToHand: rig_se3_target = H·B·T       (H rig_se3_base,    T gripper_se3_target)
//
// The rig poses are drawn first (varied tilts in front of camera 0, so the robot turns
// about several axes) and the robot poses follow from the chain.
#pragma once

#include <random>
#include <vector>

#include "optim/ir.hpp"
#include "optim/problems/robot_pose_meta.hpp"
#include "test_problem_rig_scene.hpp"

namespace rig_handeye_test {

using lumetra_core::Iso3;
using lumetra_optim::ir::HandEyeMode;
using RobotRigDataset = lumetra_core::RigDataset<lumetra_optim::problems::RobotPoseMeta>;

inline const Iso3 kGripperSe3Rig = rig_test::pose_aa({0.3, -0.5, 0.8}, 0.6, {0.05, -0.03, 0.12});
inline const Iso3 kBaseSe3Target = rig_test::pose_aa({-0.2, 0.9, 0.1}, 2.6, {0.6, 0.1, -0.2});
inline const Iso3 kRigSe3Base = rig_test::pose_aa({0.7, 0.2, -0.3}, 2.2, {0.1, 0.3, 0.9});
inline const Iso3 kGripperSe3Target = rig_test::pose_aa({0.4, 0.1, 0.9}, 0.5, {0.02, -0.04, 0.15});

struct Scene {
  HandEyeMode mode = HandEyeMode::EyeInHand;
  rig_test::RigScene rig;          // cameras, tilts, cam_to_rig, rig_from_target
  Iso3 handeye;                    // gripper_se3_rig or rig_se3_base
  Iso3 target;                     // base_se3_target or gripper_se3_target
  std::vector<Iso3> robot;         // base_se3_gripper per view
  RobotRigDataset dataset;
};

inline Iso3 robot_pose(HandEyeMode mode, const Iso3& handeye, const Iso3& target, const Iso3& rig_se3_target) {
  return mode == HandEyeMode::EyeInHand ? target * rig_se3_target.inverse() * handeye.inverse()
                                        : handeye.inverse() * rig_se3_target * target.inverse();
}

// Attaches robot poses to a rig scene's views.
inline Scene on_robot(rig_test::RigScene rig, HandEyeMode mode) {
  Scene s;
  s.mode = mode;
  s.handeye = mode == HandEyeMode::EyeInHand ? kGripperSe3Rig : kRigSe3Base;
  s.target = mode == HandEyeMode::EyeInHand ? kBaseSe3Target : kGripperSe3Target;
  s.dataset.num_cameras = rig.dataset.num_cameras;
  for (std::size_t v = 0; v < rig.dataset.views.size(); ++v) {
    const Iso3 b = robot_pose(mode, s.handeye, s.target, rig.rig_from_target[v]);
    s.robot.push_back(b);
    lumetra_core::RigView<lumetra_optim::problems::RobotPoseMeta> view;
    view.obs = rig.dataset.views[v].obs;
    view.meta.base_se3_gripper = b;
    s.dataset.views.push_back(std::move(view));
  }
  s.rig = std::move(rig);
  return s;
}

// With tilts, the cameras have no k3 and no tangential terms, which the per-camera
// Scheimpflug refinement holds by default.
inline Scene make_scene(HandEyeMode mode, std::size_t num_cameras, std::size_t num_views, double noise_px,
                        unsigned seed, std::vector<lumetra_core::ScheimpflugParams> tilts = {}) {
  std::mt19937 rng(seed);
  rig_test::RigScene s;
  s.cameras = rig_test::rig_cameras();
  s.cameras.resize(num_cameras);
  if (!tilts.empty()) {
    for (auto& c : s.cameras) c.dist.k3 = c.dist.p1 = c.dist.p2 = 0.0;
  }
  s.cam_to_rig = rig_test::rig_cam_to_rig();
  s.cam_to_rig.resize(num_cameras);
  s.tilts = std::move(tilts);
  s.tilts.resize(num_cameras);
  s.dataset.num_cameras = num_cameras;
  for (std::size_t v = 0; v < num_views; ++v) {
    s.rig_from_target.push_back(lumetra_test::varied_pose(rng, rig_test::kGrid, 0.6, 0.08, 0.6));
    lumetra_core::RigView<lumetra_core::NoMeta> view;
    for (std::size_t i = 0; i < num_cameras; ++i) {
      view.obs.cameras.push_back(rig_test::observe_tilted(s.cameras[i], s.tilts[i],
                                                          s.cam_to_rig[i].inverse() * s.rig_from_target.back(),
                                                          noise_px, rng));
    }
    s.dataset.views.push_back(std::move(view));
  }
  return on_robot(std::move(s), mode);
}

}  // namespace rig_handeye_test
