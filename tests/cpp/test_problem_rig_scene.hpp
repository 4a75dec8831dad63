// Synthetic rigs for the rig and tilted hand-eye problem tests: up to three cameras
// whose rig frame is camera 0, looking together at a planar grid from varied poses.
// Cameras 1 and 2 sit 10 cm to either side, turned slightly inwards. With tilts given,
// each camera observes through its Scheimpflug homography.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "core/camera.hpp"
#include "core/dataset.hpp"
#include "core/iso3.hpp"
#include "synthetic_views.hpp"

namespace rig_test {

using lumetra_core::Iso3;

// The axis may have any non-zero length, as it is normalised here; the angle is in radians.
inline Iso3 pose_aa(const Eigen::Vector3d& axis, double angle, const Eigen::Vector3d& t) {
  return Iso3::from_eigen(Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())), t);
}
// The angle of the relative rotation, in radians, so two equal rotations give zero up to rounding.
inline double rot_err(const Iso3& a, const Iso3& b) {
  return Eigen::AngleAxisd(a.rotation_matrix().transpose() * b.rotation_matrix()).angle();
}
inline double trans_err(const Iso3& a, const Iso3& b) { return (a.translation - b.translation).norm(); }

// Random draws choose directions only: the rotation is by exactly `rot` and the shift has length
// `trans`. The error multiplies from the left, so it also swings the pose's own translation, and
// trans_err against the input can exceed `trans`.
inline Iso3 perturb(const Iso3& pose, double rot, double trans, std::mt19937& rng) {
  std::normal_distribution<double> n(0.0, 1.0);
  const Eigen::Vector3d axis(n(rng), n(rng), n(rng));
  const Eigen::Vector3d shift = Eigen::Vector3d(n(rng), n(rng), n(rng)).normalized() * trans;
  return pose_aa(axis, rot, shift) * pose;
}

inline const lumetra_test::GridSpec kGrid{11, 8, 0.045};

inline std::vector<lumetra_core::PinholeCamera> rig_cameras() {
  lumetra_core::PinholeCamera c0 = lumetra_test::reference_camera();
  lumetra_core::PinholeCamera c1 = c0;
  c1.k = {760.0, 755.0, 630.0, 350.0, 0.0};
  c1.dist.k1 = -0.15;
  c1.dist.k2 = 0.03;
  lumetra_core::PinholeCamera c2 = c0;
  c2.k = {820.0, 815.0, 650.0, 370.0, 0.0};
  c2.dist.k1 = -0.1;
  c2.dist.p1 = -5e-4;
  return {c0, c1, c2};
}

// Order must match rig_cameras(), since make_rig_scene pairs the two lists by index.
inline std::vector<Iso3> rig_cam_to_rig() {
  return {Iso3::identity(), pose_aa({0.1, 1.0, 0.0}, -0.12, {0.10, 0.01, 0.0}),
          pose_aa({-0.1, 1.0, 0.2}, 0.10, {-0.10, -0.01, 0.005})};
}

// Ground truth beside the observations made from it. The first three lists are indexed by camera;
// rig_from_target runs parallel to dataset.views.
struct RigScene {
  std::vector<lumetra_core::PinholeCamera> cameras;
  std::vector<lumetra_core::ScheimpflugParams> tilts;  // all zero for an untilted rig
  std::vector<Iso3> cam_to_rig;
  std::vector<Iso3> rig_from_target;
  lumetra_core::RigDataset<lumetra_core::NoMeta> dataset;
};

// Pixels of camera i at `cam_se3_target`, through the camera's tilt.
inline lumetra_core::CorrespondenceView observe_tilted(const lumetra_core::PinholeCamera& cam,
                                                       const lumetra_core::ScheimpflugParams& tilt,
                                                       const Iso3& cam_se3_target, double noise_px,
                                                       std::mt19937& rng) {
  lumetra_core::ScheimpflugCamera tilted;
  tilted.dist = cam.dist;
  tilted.k = cam.k;
  tilted.sensor = tilt.compile();
  return lumetra_test::observe(tilted, cam_se3_target, lumetra_test::grid_points(kGrid), noise_px, rng);
}

// Give at most three cameras: the resize calls below cut the fixed lists down, and a larger count
// would pad them with default entries. One generator serves poses and observations in turn, so
// changing the loop order changes the scene a seed gives.
inline RigScene make_rig_scene(std::size_t num_cameras, std::size_t num_views, double noise_px, unsigned seed,
                               std::vector<lumetra_core::ScheimpflugParams> tilts = {}) {
  std::mt19937 rng(seed);
  RigScene s;
  s.cameras = rig_cameras();
  s.cameras.resize(num_cameras);
  s.cam_to_rig = rig_cam_to_rig();
  s.cam_to_rig.resize(num_cameras);
  s.tilts = tilts;
  // Cameras without a given tilt get a default one: one tilt passed for three cameras leaves
  // cameras 1 and 2 untilted.
  s.tilts.resize(num_cameras);
  s.dataset.num_cameras = num_cameras;
  for (std::size_t v = 0; v < num_views; ++v) {
    const Iso3 rig_from_target = lumetra_test::varied_pose(rng, kGrid, 0.6, 0.08, 0.6);
    s.rig_from_target.push_back(rig_from_target);
    lumetra_core::RigView<lumetra_core::NoMeta> view;
    for (std::size_t i = 0; i < num_cameras; ++i) {
      // The stored pose maps camera to rig, so its inverse takes target points from the rig frame
      // into camera i.
      view.obs.cameras.push_back(
          observe_tilted(s.cameras[i], s.tilts[i], s.cam_to_rig[i].inverse() * rig_from_target, noise_px, rng));
    }
    s.dataset.views.push_back(std::move(view));
  }
  return s;
}

}  // namespace rig_test
