// Synthetic planar views for the calibration tests: a known camera looks at a
// checkerboard-like grid of target points (z = 0 plane of the target frame) from
// varied poses; pixels come from the camera model itself, optionally with Gaussian
// noise. Everything is drawn from a seeded generator so the data is reproducible.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "core/camera.hpp"
#include "core/dataset.hpp"
#include "core/iso3.hpp"

namespace lumetra_test {

struct GridSpec {
  int cols = 9;
  int rows = 6;
  double square = 0.03;  // metres
};

inline std::vector<Eigen::Vector3d> grid_points(const GridSpec& g) {
  std::vector<Eigen::Vector3d> pts;
  for (int r = 0; r < g.rows; ++r) {
    for (int c = 0; c < g.cols; ++c) pts.emplace_back(c * g.square, r * g.square, 0.0);
  }
  return pts;
}

inline Eigen::Vector3d grid_centre(const GridSpec& g) {
  return {0.5 * (g.cols - 1) * g.square, 0.5 * (g.rows - 1) * g.square, 0.0};
}

// A camera with moderate barrel distortion and a little decentring.
inline lumetra_core::PinholeCamera reference_camera() {
  lumetra_core::PinholeCamera cam;
  cam.k = {800.0, 780.0, 640.0, 360.0, 0.0};
  cam.dist.k1 = -0.2;
  cam.dist.k2 = 0.05;
  cam.dist.k3 = -0.01;
  cam.dist.p1 = 1e-3;
  cam.dist.p2 = -5e-4;
  cam.dist.iters = 8;
  return cam;
}

// Pose of the target in the camera frame: the grid centre sits at `distance` in front
// of the camera, shifted sideways by up to `shift`, the target tilted by up to
// `max_tilt` radians about a random in-plane axis and turned by up to 0.5 rad about its
// normal. Successive views differ in tilt direction, which Zhang's method needs.
inline lumetra_core::Iso3 varied_pose(std::mt19937& rng, const GridSpec& g, double distance,
                                      double shift = 0.05, double max_tilt = 0.5) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const double axis_angle = M_PI * unit(rng);
  const double tilt = max_tilt * (0.4 + 0.6 * std::abs(unit(rng)));
  const Eigen::Vector3d axis(std::cos(axis_angle), std::sin(axis_angle), 0.0);
  const Eigen::Matrix3d rot = (Eigen::AngleAxisd(tilt, axis) *
                               Eigen::AngleAxisd(0.5 * unit(rng), Eigen::Vector3d::UnitZ()))
                                  .toRotationMatrix();
  const Eigen::Vector3d centre_cam(shift * unit(rng), shift * unit(rng),
                                   distance * (1.0 + 0.2 * unit(rng)));
  return lumetra_core::Iso3::from_matrix_translation(rot, centre_cam - rot * grid_centre(g));
}

// The exact plane-to-image homography K·[r1 r2 t] of a pose (before distortion).
inline Eigen::Matrix3d pose_homography(const Eigen::Matrix3d& k, const lumetra_core::Iso3& pose) {
  const Eigen::Matrix3d r = pose.rotation_matrix();
  Eigen::Matrix3d m;
  m.col(0) = r.col(0);
  m.col(1) = r.col(1);
  m.col(2) = pose.translation;
  return k * m;
}

template <class Camera>
lumetra_core::CorrespondenceView observe(const Camera& cam, const lumetra_core::Iso3& pose,
                                         const std::vector<Eigen::Vector3d>& target, double noise_px,
                                         std::mt19937& rng) {
  std::normal_distribution<double> noise(0.0, noise_px > 0.0 ? noise_px : 1.0);
  lumetra_core::CorrespondenceView view;
  for (const auto& p : target) {
    const auto px = cam.project_point_c(pose * p);
    if (!px) continue;
    Eigen::Vector2d pixel = *px;
    if (noise_px > 0.0) pixel += Eigen::Vector2d(noise(rng), noise(rng));
    view.points_3d.push_back(p);
    view.points_2d.push_back(pixel);
  }
  return view;
}

struct SyntheticPlanar {
  lumetra_core::PinholeCamera camera;
  std::vector<lumetra_core::Iso3> camera_se3_target;
  lumetra_core::PlanarDataset dataset;
};

inline SyntheticPlanar make_planar(const lumetra_core::PinholeCamera& cam, std::size_t num_views,
                                   double noise_px, unsigned seed, const GridSpec& g = {},
                                   double distance = 0.6) {
  std::mt19937 rng(seed);
  SyntheticPlanar out{cam, {}, {}};
  const auto target = grid_points(g);
  for (std::size_t i = 0; i < num_views; ++i) {
    out.camera_se3_target.push_back(varied_pose(rng, g, distance));
    out.dataset.views.push_back({observe(cam, out.camera_se3_target.back(), target, noise_px, rng), {}});
  }
  return out;
}

}  // namespace lumetra_test
