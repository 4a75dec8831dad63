// Synthetic hand-eye scenes: a rig of one or two cameras, a robot and a planar target
// with a known hand-eye transform and target pose. The views are drawn first (the
// target in front of camera 0 at varied tilts, so the robot turns about several axes)
// and the robot poses follow from the chain, so every view sees the whole grid.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "core/iso3.hpp"
#include "optim/autodiff/se3.hpp"
#include "optim/problems/handeye.hpp"
#include "synthetic_views.hpp"

namespace handeye_test {

using lumetra_core::Iso3;
using lumetra_optim::ir::HandEyeMode;
namespace problems = lumetra_optim::problems;

inline Iso3 pose_aa(const Eigen::Vector3d& axis, double angle, const Eigen::Vector3d& t) {
  return Iso3::from_eigen(Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())), t);
}

// Rotation angle between two poses, radians.
inline double rot_err(const Iso3& a, const Iso3& b) {
  return Eigen::AngleAxisd(a.rotation_matrix().transpose() * b.rotation_matrix()).angle();
}
inline double trans_err(const Iso3& a, const Iso3& b) { return (a.translation - b.translation).norm(); }

// exp(δ) of the residual chain as an Iso3.
inline Iso3 exp_se3(const problems::RobotDelta& d) {
  const auto e = lumetra_optim::autodiff::se3_exp_flat<double>(d);
  return Iso3{Eigen::Vector4d(e[0], e[1], e[2], e[3]), Eigen::Vector3d(e[4], e[5], e[6])};
}

// A pose moved by a random rotation of `rot` radians and a random shift of `trans` m.
inline Iso3 perturb(const Iso3& pose, double rot, double trans, std::mt19937& rng) {
  std::normal_distribution<double> n(0.0, 1.0);
  const Eigen::Vector3d axis(n(rng), n(rng), n(rng));
  const Eigen::Vector3d shift = Eigen::Vector3d(n(rng), n(rng), n(rng)).normalized() * trans;
  return pose_aa(axis, rot, shift) * pose;
}

struct Scene {
  HandEyeMode mode = HandEyeMode::EyeInHand;
  problems::HandEyeParams truth;                  // one target pose
  std::vector<Iso3> true_robot;             // base_se3_gripper as it really was
  std::vector<Iso3> rig_se3_target;         // per view
  problems::HandEyeDataset dataset;               // recorded robot poses in the metadata
};

inline const Iso3 kHandEye = pose_aa({0.3, -0.5, 0.8}, 0.6, {0.05, -0.03, 0.12});
inline const Iso3 kTarget = pose_aa({-0.2, 0.9, 0.1}, 2.6, {0.6, 0.1, -0.2});
inline const Iso3 kCam1ToRig = pose_aa({0.1, 1.0, 0.0}, 0.12, {0.12, 0.01, 0.0});

inline Scene make_scene(HandEyeMode mode, std::size_t num_cameras, std::size_t num_views, double noise_px,
                        unsigned seed) {
  std::mt19937 rng(seed);
  const lumetra_test::GridSpec grid{12, 9, 0.03};
  const auto target_points = lumetra_test::grid_points(grid);
  Scene s;
  s.mode = mode;
  lumetra_core::PinholeCamera cam0 = lumetra_test::reference_camera();
  lumetra_core::PinholeCamera cam1 = cam0;
  cam1.k = {760.0, 755.0, 630.0, 350.0, 0.0};
  cam1.dist.k1 = -0.15;
  cam1.dist.k2 = 0.03;
  s.truth.cameras = {cam0, cam1};
  s.truth.cameras.resize(num_cameras);
  s.truth.cam_to_rig = {Iso3::identity(), kCam1ToRig};
  s.truth.cam_to_rig.resize(num_cameras);
  s.truth.handeye = kHandEye;
  s.truth.target_poses = {kTarget};

  for (std::size_t v = 0; v < num_views; ++v) {
    // Camera 0 is the rig frame.
    const Iso3 rig_se3_target = lumetra_test::varied_pose(rng, grid, 0.5, 0.05, 0.7);
    const Iso3 robot = mode == HandEyeMode::EyeInHand
                           ? kTarget * rig_se3_target.inverse() * kHandEye.inverse()
                           : kHandEye.inverse() * rig_se3_target * kTarget.inverse();
    s.rig_se3_target.push_back(rig_se3_target);
    s.true_robot.push_back(robot);
    lumetra_core::RigView<problems::RobotPoseMeta> view;
    view.meta.base_se3_gripper = robot;
    for (std::size_t i = 0; i < num_cameras; ++i) {
      const Iso3 cam_se3_target = s.truth.cam_to_rig[i].inverse() * rig_se3_target;
      view.obs.cameras.push_back(
          lumetra_test::observe(s.truth.cameras[i], cam_se3_target, target_points, noise_px, rng));
    }
    s.dataset.views.push_back(std::move(view));
  }
  s.dataset.num_cameras = num_cameras;
  s.dataset.mode = mode;
  return s;
}

}  // namespace handeye_test
