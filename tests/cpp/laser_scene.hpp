// A synthetic laser-line device for the laser tests: a camera with Brown–Conrady
// distortion and a slightly tilted sensor looks at a planar target (z = 0 of the
// target frame) in several poses; a laser plane, known in the camera frame, draws a
// line on the target in every view. Target pixels and laser pixels come from the
// optimiser's own camera kernels, optionally with Gaussian noise, from a seeded
// generator.
#pragma once

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "core/iso3.hpp"
#include "optim/problems/laserline.hpp"
#include "optim/residuals/kernel_camera.hpp"

namespace lumetra_test {

struct LaserCamera {
  std::array<double, 4> intrinsics{1250.0, 1240.0, 640.0, 512.0};
  std::array<double, 5> distortion{-0.08, 0.03, 0.0, 4e-4, -3e-4};
  std::array<double, 2> tilt{0.02, -0.015};
};

// Pixel of a camera-frame point through the kernels (pinhole, distortion, tilt,
// intrinsics); false when the point is not in front of the camera.
inline bool laser_project(const LaserCamera& cam, const Eigen::Vector3d& p, Eigen::Vector2d& pixel) {
  namespace ck = lumetra_optim::residuals;
  using lumetra_optim::autodiff::ParamView;
  if (p.z() <= 1e-6) return false;
  const auto [x, y] = ck::PinholeKernel::normalize(p.x(), p.y(), p.z());
  const auto [xd, yd] = ck::BrownConrady5Kernel::distort(ParamView<double>(cam.distortion.data(), 5), x, y);
  const auto [xs, ys] = ck::Scheimpflug2Kernel::to_sensor(ParamView<double>(cam.tilt.data(), 2), xd, yd);
  pixel = {cam.intrinsics[0] * xs + cam.intrinsics[2], cam.intrinsics[1] * ys + cam.intrinsics[3]};
  return true;
}

struct LaserSceneView {
  std::vector<Eigen::Vector3d> points_3d;
  std::vector<Eigen::Vector2d> points_2d;
  std::vector<Eigen::Vector2d> laser_pixels;
};

struct LaserScene {
  LaserCamera camera;
  std::vector<lumetra_core::Iso3> poses;  // camera_se3_target per view
  Eigen::Vector3d normal;                 // laser plane n·X + d = 0, camera frame
  double distance = 0.0;
  std::vector<LaserSceneView> views;
};

// What `camera` sees of the 9×7 grid of 2 cm squares centred on the target origin at
// `pose` (camera_se3_target), and of the line the laser plane n·X + d = 0 (camera
// frame) draws on it, sampled at `laser_samples` points across the target.
inline LaserSceneView observe_laser_view(const LaserCamera& camera, const lumetra_core::Iso3& pose,
                                         const Eigen::Vector3d& normal, double distance, double pixel_noise,
                                         std::mt19937& rng, int laser_samples = 40) {
  std::normal_distribution<double> noise(0.0, 1.0);
  LaserSceneView view;
  for (int i = 0; i < 9; ++i) {
    for (int j = 0; j < 7; ++j) {
      const Eigen::Vector3d p((i - 4) * 0.02, (j - 3) * 0.02, 0.0);
      Eigen::Vector2d px;
      if (!laser_project(camera, pose * p, px)) continue;
      view.points_3d.push_back(p);
      view.points_2d.push_back(px + pixel_noise * Eigen::Vector2d(noise(rng), noise(rng)));
    }
  }
  // The laser line in the target frame: n'·X + d' = 0 with z = 0.
  const Eigen::Vector3d n_t = pose.rotation_matrix().transpose() * normal;
  const double d_t = distance + normal.dot(pose.translation);
  const bool along_y = std::abs(n_t.x()) > std::abs(n_t.y());
  for (int k = 0; k < laser_samples; ++k) {
    const double a = -0.09 + 0.18 * k / (laser_samples - 1);
    const Eigen::Vector3d p = along_y ? Eigen::Vector3d(-(n_t.y() * a + d_t) / n_t.x(), a, 0.0)
                                      : Eigen::Vector3d(a, -(n_t.x() * a + d_t) / n_t.y(), 0.0);
    Eigen::Vector2d px;
    if (!laser_project(camera, pose * p, px)) continue;
    view.laser_pixels.push_back(px + pixel_noise * Eigen::Vector2d(noise(rng), noise(rng)));
  }
  return view;
}

// A target pose around 0.5 m in front of the camera, tilted up to ~20°.
inline lumetra_core::Iso3 random_laser_pose(std::mt19937& rng) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const double ax = 0.35 * unit(rng), ay = 0.35 * unit(rng), az = 0.3 * unit(rng);
  const Eigen::Matrix3d r = (Eigen::AngleAxisd(ax, Eigen::Vector3d::UnitX()) *
                             Eigen::AngleAxisd(ay, Eigen::Vector3d::UnitY()) *
                             Eigen::AngleAxisd(az, Eigen::Vector3d::UnitZ()))
                                .toRotationMatrix();
  const Eigen::Vector3d t(0.03 * unit(rng), 0.03 * unit(rng), 0.45 + 0.1 * (unit(rng) + 1.0) / 2);
  return lumetra_core::Iso3::from_matrix_translation(r, t);
}

// The laser plane of the scenes: through (0, 0, 0.5), leaning towards the camera.
inline Eigen::Vector3d scene_laser_normal() { return Eigen::Vector3d(1.0, 0.05, 0.3).normalized(); }
inline double scene_laser_distance() { return -scene_laser_normal().dot(Eigen::Vector3d(0.0, 0.0, 0.5)); }

// `num_views` poses of `random_laser_pose`, each observed by `observe_laser_view`.
inline LaserScene make_laser_scene(int num_views, double pixel_noise, unsigned seed, int laser_samples = 40) {
  std::mt19937 rng(seed);
  LaserScene s;
  s.normal = scene_laser_normal();
  s.distance = scene_laser_distance();
  for (int v = 0; v < num_views; ++v) {
    const lumetra_core::Iso3 pose = random_laser_pose(rng);
    s.poses.push_back(pose);
    s.views.push_back(observe_laser_view(s.camera, pose, s.normal, s.distance, pixel_noise, rng, laser_samples));
  }
  return s;
}

// The scene's views as laser-line views (unweighted) and its truth as parameters.
inline std::vector<lumetra_optim::problems::LaserlineView> views_of(const LaserScene& s) {
  std::vector<lumetra_optim::problems::LaserlineView> out;
  for (const auto& v : s.views) {
    lumetra_optim::problems::LaserlineView view;
    view.obs.points_3d = v.points_3d;
    view.obs.points_2d = v.points_2d;
    view.meta.laser_pixels = v.laser_pixels;
    out.push_back(std::move(view));
  }
  return out;
}

inline lumetra_optim::problems::LaserlineParams truth_of(const LaserScene& s) {
  const auto& c = s.camera;
  const lumetra_core::BrownConrady5 dist{c.distortion[0], c.distortion[1], c.distortion[2], c.distortion[3],
                                         c.distortion[4], 8};
  return *lumetra_optim::problems::LaserlineParams::create(
      {c.intrinsics[0], c.intrinsics[1], c.intrinsics[2], c.intrinsics[3], 0.0}, dist, {c.tilt[0], c.tilt[1]},
      s.poses, lumetra_optim::params::LaserPlane::make(s.normal, s.distance));
}

}  // namespace lumetra_test
