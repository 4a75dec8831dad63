// A synthetic rig of laser-line devices for the rig laser tests: up to three copies
// of the laser scene's camera (laser_scene.hpp), camera 0 the rig frame, the others a
// few centimetres to the side and turned slightly; each camera carries its own laser
// plane, known in its own frame. The rig sees the target at varied poses; every camera
// observes the grid and its laser line through its own pose.
#pragma once

#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "laser_scene.hpp"
#include "optim/laser_plane.hpp"
#include "optim/problems/rig_laserline.hpp"

namespace lumetra_test {

struct RigLaserScene {
  LaserCamera camera;                                        // every camera of the rig
  std::vector<lumetra_core::Iso3> cam_to_rig;                // per camera
  std::vector<lumetra_optim::params::LaserPlane> planes_cam;  // per camera
  std::vector<lumetra_core::Iso3> rig_se3_target;            // per view
  lumetra_optim::problems::RigLaserlineDataset dataset;
};

inline lumetra_core::Iso3 rig_laser_cam_to_rig(std::size_t c) {
  const double side = c == 1 ? 1.0 : -1.0;
  if (c == 0) return lumetra_core::Iso3::identity();
  return lumetra_core::Iso3::from_eigen(
      Eigen::Quaterniond(Eigen::AngleAxisd(-0.05 * side, Eigen::Vector3d::UnitY())),
      Eigen::Vector3d(0.04 * side, 0.005 * c, 0.0));
}

inline lumetra_optim::params::LaserPlane rig_laser_plane(std::size_t c) {
  const Eigen::Vector3d n = Eigen::Vector3d(1.0, 0.05 - 0.1 * c, 0.3 + 0.05 * c).normalized();
  return lumetra_optim::params::LaserPlane::make(n, -n.dot(Eigen::Vector3d(0.0, 0.0, 0.5)));
}

inline RigLaserScene make_rig_laser_scene(std::size_t num_cameras, int num_views, double pixel_noise,
                                          unsigned seed, const LaserCamera& camera = {}) {
  std::mt19937 rng(seed);
  RigLaserScene s;
  s.camera = camera;
  for (std::size_t c = 0; c < num_cameras; ++c) {
    s.cam_to_rig.push_back(rig_laser_cam_to_rig(c));
    s.planes_cam.push_back(rig_laser_plane(c));
  }
  s.dataset.num_cameras = num_cameras;
  for (int v = 0; v < num_views; ++v) {
    const lumetra_core::Iso3 rig_se3_target = random_laser_pose(rng);
    s.rig_se3_target.push_back(rig_se3_target);
    lumetra_optim::problems::RigLaserlineView view;
    for (std::size_t c = 0; c < num_cameras; ++c) {
      const LaserSceneView seen = observe_laser_view(s.camera, s.cam_to_rig[c].inverse() * rig_se3_target,
                                                     s.planes_cam[c].normal, s.planes_cam[c].distance,
                                                     pixel_noise, rng);
      lumetra_core::CorrespondenceView obs;
      obs.points_3d = seen.points_3d;
      obs.points_2d = seen.points_2d;
      view.cameras.emplace_back(std::move(obs));
      view.laser_pixels.emplace_back(seen.laser_pixels);
    }
    s.dataset.views.push_back(std::move(view));
  }
  return s;
}

// The scene's calibration as the fixed upstream of the rig laser problem.
inline lumetra_optim::problems::RigLaserlineUpstream upstream_of(const RigLaserScene& s) {
  const LaserCamera& c = s.camera;
  lumetra_optim::problems::RigLaserlineUpstream u;
  for (std::size_t i = 0; i < s.cam_to_rig.size(); ++i) {
    u.intrinsics.push_back({c.intrinsics[0], c.intrinsics[1], c.intrinsics[2], c.intrinsics[3], 0.0});
    u.distortion.push_back(
        {c.distortion[0], c.distortion[1], c.distortion[2], c.distortion[3], c.distortion[4], 8});
    u.sensors.push_back({c.tilt[0], c.tilt[1]});
  }
  u.cam_to_rig = s.cam_to_rig;
  u.rig_se3_target = s.rig_se3_target;
  return u;
}

}  // namespace lumetra_test
