// Synthetic planar calibration scenes: a 9×6 grid target seen by a known camera from
// seeded random poses, with optional pixel noise and gross outliers.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "core/camera_params.hpp"
#include "core/dataset.hpp"
#include "core/iso3.hpp"
#include "core/view.hpp"

namespace planar_synthetic {

namespace core = lumetra_core;

struct Scene {
  core::CameraParams camera;                    // ground truth
  std::vector<core::Iso3> camera_se3_target;    // ground truth, one per view
  core::PlanarDataset dataset;
  std::vector<std::vector<bool>> outlier;       // [view][point]
};

inline core::CameraParams brown_conrady_camera() {
  core::CameraParams c;
  c.intrinsics = core::FxFyCxCySkew{800.0, 790.0, 640.0, 480.0, 0.0};
  core::BrownConrady5 d;
  d.k1 = -0.21, d.k2 = 0.06, d.k3 = -0.008, d.p1 = 8e-4, d.p2 = -5e-4, d.iters = 8;
  c.distortion = d;
  return c;
}

// 9 × 6 corners, 3 cm apart, in the target's z = 0 plane.
inline std::vector<Eigen::Vector3d> grid_points() {
  std::vector<Eigen::Vector3d> pts;
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 9; ++c) pts.emplace_back(0.03 * c, 0.03 * r, 0.0);
  }
  return pts;
}

struct Options {
  std::size_t views = 12;
  double noise_px = 0.0;          // standard deviation per pixel axis
  double outlier_fraction = 0.0;  // share of points moved by a gross error
  double outlier_px = 40.0;       // size of the gross error (uniform in ±outlier_px per axis)
  unsigned seed = 7;
};

// Views from 0.45–0.75 m, the target tilted up to about 35° about a random axis in its
// plane and rolled up to 20°, its centre near the optical axis: every point lies in
// front of the camera and inside a 1280 × 960 image.
inline Scene make_scene(const core::CameraParams& camera, const Options& o) {
  std::mt19937 rng(o.seed);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  std::normal_distribution<double> gauss(0.0, 1.0);

  Scene s;
  s.camera = camera;
  const core::AnyCamera model = *camera.build();
  const std::vector<Eigen::Vector3d> grid = grid_points();
  const Eigen::Vector3d centre(0.12, 0.075, 0.0);

  for (std::size_t v = 0; v < o.views; ++v) {
    const double tilt = 0.15 + 0.45 * std::abs(uni(rng));
    const double axis_angle = M_PI * uni(rng);
    const Eigen::Vector3d axis(std::cos(axis_angle), std::sin(axis_angle), 0.0);
    const Eigen::Quaterniond q = Eigen::Quaterniond(Eigen::AngleAxisd(0.35 * uni(rng), Eigen::Vector3d::UnitZ())) *
                                 Eigen::Quaterniond(Eigen::AngleAxisd(tilt, axis));
    const Eigen::Vector3d offset(0.06 * uni(rng), 0.05 * uni(rng), 0.6 + 0.15 * uni(rng));
    const Eigen::Vector3d t = offset - q.toRotationMatrix() * centre;
    const core::Iso3 pose = core::Iso3::from_eigen(q.normalized(), t);
    s.camera_se3_target.push_back(pose);

    core::CorrespondenceView obs;
    std::vector<bool> out(grid.size(), false);
    for (std::size_t j = 0; j < grid.size(); ++j) {
      Eigen::Vector2d px = *model.project_point_c(pose.transform_point(grid[j]));
      px += o.noise_px * Eigen::Vector2d(gauss(rng), gauss(rng));
      if (o.outlier_fraction > 0.0 && 0.5 * (uni(rng) + 1.0) < o.outlier_fraction) {
        px += o.outlier_px * Eigen::Vector2d(uni(rng), uni(rng));
        out[j] = true;
      }
      obs.points_3d.push_back(grid[j]);
      obs.points_2d.push_back(px);
    }
    s.dataset.views.push_back({std::move(obs), core::NoMeta{}});
    s.outlier.push_back(std::move(out));
  }
  return s;
}

// A start as rough as a closed-form estimate: focal lengths a few per cent off, the
// principal point off by several pixels, no distortion, poses turned by about a degree
// and moved by about a centimetre.
inline std::vector<core::Iso3> perturbed_poses(const std::vector<core::Iso3>& poses, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  std::vector<core::Iso3> out;
  for (const core::Iso3& p : poses) {
    const Eigen::Vector3d w(0.02 * uni(rng), 0.02 * uni(rng), 0.02 * uni(rng));
    const Eigen::Quaterniond dq(Eigen::AngleAxisd(w.norm(), w.normalized()));
    const Eigen::Quaterniond q = (dq * p.eigen_quat()).normalized();
    const Eigen::Vector3d dt(0.01 * uni(rng), 0.01 * uni(rng), 0.01 * uni(rng));
    out.push_back(core::Iso3::from_eigen(q, p.translation + dt));
  }
  return out;
}

inline core::CameraParams perturbed_camera(const core::CameraParams& truth, core::DistortionParams start_distortion) {
  core::CameraParams c = truth;
  const auto& k = std::get<core::FxFyCxCySkew>(truth.intrinsics);
  c.intrinsics = core::FxFyCxCySkew{k.fx * 1.04, k.fy * 0.97, k.cx + 9.0, k.cy - 7.0, 0.0};
  c.distortion = std::move(start_distortion);
  return c;
}

}  // namespace planar_synthetic
