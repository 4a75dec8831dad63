// A rig of laser-line devices on a robot for the joint problem's tests: the rig of
// rig_laser_scene.hpp, whose per-view rig poses come from a robot pose through the
// known hand-eye transform and target pose of rig_handeye_scene.hpp.
#pragma once

#include <vector>

#include "optim/problems/rig_handeye_laserline.hpp"
#include "rig_handeye_scene.hpp"
#include "rig_laser_scene.hpp"

namespace lumetra_test {

struct JointLaserScene {
  RigLaserScene rig;
  lumetra_optim::ir::HandEyeMode mode = lumetra_optim::ir::HandEyeMode::EyeInHand;
  lumetra_core::Iso3 handeye;  // gripper_se3_rig or rig_se3_base
  lumetra_core::Iso3 target;   // base_se3_target or gripper_se3_target
  lumetra_optim::problems::RigHandeyeLaserlineDataset dataset;
  lumetra_optim::problems::RigHandeyeLaserlineParams truth;
};

inline JointLaserScene make_joint_laser_scene(lumetra_optim::ir::HandEyeMode mode, std::size_t num_cameras,
                                              int num_views, double pixel_noise, unsigned seed,
                                              const LaserCamera& camera = {}) {
  namespace problems = lumetra_optim::problems;
  using lumetra_optim::ir::HandEyeMode;
  JointLaserScene s;
  s.mode = mode;
  s.rig = make_rig_laser_scene(num_cameras, num_views, pixel_noise, seed, camera);
  s.handeye = mode == HandEyeMode::EyeInHand ? rig_handeye_test::kGripperSe3Rig : rig_handeye_test::kRigSe3Base;
  s.target = mode == HandEyeMode::EyeInHand ? rig_handeye_test::kBaseSe3Target : rig_handeye_test::kGripperSe3Target;
  std::vector<problems::RigHandeyeLaserlineView> views;
  for (int v = 0; v < num_views; ++v) {
    problems::RigHandeyeLaserlineView view;
    view.obs = s.rig.dataset.views[v];
    view.meta.base_se3_gripper = rig_handeye_test::robot_pose(mode, s.handeye, s.target, s.rig.rig_se3_target[v]);
    views.push_back(std::move(view));
  }
  s.dataset = *problems::RigHandeyeLaserlineDataset::create(std::move(views), num_cameras, mode);

  const auto up = upstream_of(s.rig);
  for (std::size_t c = 0; c < num_cameras; ++c) {
    lumetra_core::PinholeCamera camera;
    camera.k = up.intrinsics[c];
    camera.dist = up.distortion[c];
    s.truth.cameras.push_back(camera);
  }
  s.truth.sensors = up.sensors;
  s.truth.cam_to_rig = s.rig.cam_to_rig;
  s.truth.planes_cam = s.rig.planes_cam;
  s.truth.handeye = s.handeye;
  s.truth.target_ref = s.target;
  return s;
}

}  // namespace lumetra_test
