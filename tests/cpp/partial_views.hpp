// Views that see part of a large board, as examples/partial_synth.py draws them: a
// wide-angle camera (fx 500 on 1280 × 960) looks steeply (0.6–1.1 rad) at a 14 × 10
// board of 40 mm, 0.3–0.5 m away, aimed at a point drawn anywhere on the board; each
// view keeps only the corners in front of the camera, within the lens's field and
// inside the image, and a view is drawn again until it sees 50–97 of the 140 corners.
// The board's frame has its origin at a corner, which most views do not see.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "core/camera.hpp"
#include "core/camera_params.hpp"
#include "core/dataset.hpp"
#include "core/iso3.hpp"
#include "synthetic_views.hpp"

namespace lumetra_test {

inline constexpr GridSpec kLargeBoard{14, 10, 0.04};

// The wide-angle camera with the given distortion.
inline lumetra_core::CameraParams wide_camera(lumetra_core::DistortionParams distortion) {
  lumetra_core::CameraParams camera;
  camera.projection = lumetra_core::Pinhole{};
  camera.distortion = std::move(distortion);
  camera.sensor = lumetra_core::IdentitySensor{};
  camera.intrinsics = lumetra_core::FxFyCxCySkew{500.0, 495.0, 640.0, 480.0, 0.0};
  return camera;
}

// Strong barrel distortion, as partial_synth.CAMERA has it.
inline lumetra_core::BrownConrady5 wide_barrel() {
  lumetra_core::BrownConrady5 d;
  d.k1 = -0.28;
  d.k2 = 0.07;
  d.p1 = 1e-3;
  d.p2 = -5e-4;
  d.iters = 8;
  return d;
}

// The normalised radius where the lens's radial map stops growing (its field ends
// there), or 10 for a lens that does not fold before.
inline double field_radius(const lumetra_core::AnyCamera& camera) {
  double last = 0.0;
  for (double r = 1e-3; r < 10.0; r += 1e-3) {
    const auto px = camera.project_point_c({r, 0.0, 1.0});
    const double radius = px ? std::abs(px->x() - 640.0) : 0.0;
    if (!(radius > last)) return r;
    last = radius;
  }
  return 10.0;
}

struct PartialViews {
  lumetra_core::PlanarDataset dataset;
  std::vector<lumetra_core::Iso3> camera_se3_target;
};

inline PartialViews partial_views(const lumetra_core::CameraParams& params, std::size_t num_views, unsigned seed,
                                  double noise_px = 0.0) {
  const lumetra_core::AnyCamera camera = *params.build();
  const double field = field_radius(camera);
  const auto board = grid_points(kLargeBoard);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::normal_distribution<double> noise(0.0, noise_px > 0.0 ? noise_px : 1.0);
  PartialViews out;
  while (out.dataset.views.size() < num_views) {
    const double a = M_PI * unit(rng);
    const Eigen::Matrix3d rot =
        (Eigen::AngleAxisd(0.85 + 0.25 * unit(rng), Eigen::Vector3d(std::cos(a), std::sin(a), 0.0)) *
         Eigen::AngleAxisd(0.5 * unit(rng), Eigen::Vector3d::UnitZ()))
            .toRotationMatrix();
    const Eigen::Vector3d aim(0.26 + 0.26 * unit(rng), 0.18 + 0.18 * unit(rng), 0.0);
    const double z = 0.4 + 0.1 * unit(rng);
    const Eigen::Vector3d ahead(z * 0.896 * unit(rng), z * 0.679 * unit(rng), z);
    const auto pose = lumetra_core::Iso3::from_matrix_translation(rot, ahead - rot * aim);
    lumetra_core::CorrespondenceView view;
    for (const Eigen::Vector3d& p : board) {
      const Eigen::Vector3d x = pose * p;
      if (!(x.z() > 0.05) || !(x.head<2>().norm() / x.z() < field)) continue;
      const auto px = camera.project_point_c(x);
      if (!px || !(px->x() > 0.0 && px->x() < 1280.0 && px->y() > 0.0 && px->y() < 960.0)) continue;
      view.points_3d.push_back(p);
      view.points_2d.push_back(noise_px > 0.0 ? Eigen::Vector2d(*px + Eigen::Vector2d(noise(rng), noise(rng))) : *px);
    }
    if (view.points_3d.size() < 50 || view.points_3d.size() > 97) continue;
    out.dataset.views.push_back({std::move(view), {}});
    out.camera_se3_target.push_back(pose);
  }
  return out;
}

}  // namespace lumetra_test
