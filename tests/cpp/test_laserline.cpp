#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "core/camera.hpp"
#include "linear/laserline.hpp"

namespace {

using lumetra_core::BrownConrady5;
using lumetra_core::FxFyCxCySkew;
using lumetra_core::Iso3;
using lumetra_core::PinholeCamera;
using lumetra_core::ScheimpflugCamera;
using lumetra_core::ScheimpflugParams;
using lumetra_linear::laserline::LaserlinePlaneSolver;
using lumetra_linear::laserline::LaserlineView;
using lumetra_linear::laserline::LaserPlaneFit;
using Pts3 = std::vector<Eigen::Vector3d>;

// A tilted-sensor camera with noticeable distortion, so that every stage of the
// back-projection (intrinsics with skew, sensor H⁻¹, undistortion) matters.
ScheimpflugCamera tilted_camera(std::uint32_t iters = 0) {
  ScheimpflugCamera cam;
  cam.dist = BrownConrady5{-0.18, 0.06, 0.0, 0.0012, -0.0009, iters};
  cam.sensor = ScheimpflugParams{0.03, -0.02}.compile();
  cam.k = FxFyCxCySkew{900.0, 880.0, 640.0, 480.0, 0.4};
  return cam;
}

Iso3 pose(double rx, double ry, double rz, const Eigen::Vector3d& t) {
  const Eigen::Quaterniond q = Eigen::AngleAxisd(rz, Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(ry, Eigen::Vector3d::UnitY()) *
                               Eigen::AngleAxisd(rx, Eigen::Vector3d::UnitX());
  return Iso3::from_eigen(q, t);
}

// Known laser plane in the camera frame: n·X + d = 0, tilted so it sweeps through the
// field of view about half a metre out.
const Eigen::Vector3d kTrueNormal = Eigen::Vector3d(0.05, 0.92, -0.38).normalized();
const double kTrueDistance = -kTrueNormal.dot(Eigen::Vector3d(0.0, 0.0, 0.5));

// Target poses seen by the camera: the target plane (z = 0 of the target) faces the camera
// at different tilts and depths.
std::vector<Iso3> target_poses() {
  return {pose(0.25, -0.15, 0.1, {-0.1, -0.08, 0.48}), pose(-0.2, 0.2, -0.3, {-0.06, -0.1, 0.55}),
          pose(0.1, 0.3, 0.5, {-0.12, -0.04, 0.62}), pose(-0.3, -0.25, 0.0, {-0.05, -0.07, 0.44}),
          pose(0.0, 0.1, -0.2, {-0.09, -0.09, 0.5})};
}

// Laser pixels of one view: points of the line where the laser plane cuts the target
// plane, projected through the camera, optionally with Gaussian pixel noise.
template <class Cam>
std::vector<Eigen::Vector2d> laser_pixels(const Cam& cam, const Iso3& camera_se3_target, int count,
                                          std::mt19937* rng, double sigma_px) {
  const Eigen::Vector3d m = camera_se3_target.rotation_matrix().col(2);  // target normal, camera frame
  const Eigen::Vector3d t = camera_se3_target.translation;
  Eigen::Matrix<double, 2, 3> a;
  a.row(0) = kTrueNormal.transpose();
  a.row(1) = m.transpose();
  const Eigen::Vector2d b(-kTrueDistance, m.dot(t));
  // Point of the line nearest the origin, then walk along the line direction.
  const Eigen::Vector3d x0 = a.transpose() * (a * a.transpose()).inverse() * b;
  const Eigen::Vector3d dir = kTrueNormal.cross(m).normalized();
  std::normal_distribution<double> noise(0.0, sigma_px);
  std::vector<Eigen::Vector2d> px;
  for (int i = 0; i < count; ++i) {
    const double s = -0.08 + 0.16 * i / (count - 1);
    const auto p = cam.project_point_c(x0 + s * dir);
    if (!p) continue;
    Eigen::Vector2d q = *p;
    if (rng != nullptr) q += Eigen::Vector2d(noise(*rng), noise(*rng));
    px.push_back(q);
  }
  return px;
}

template <class Cam>
std::vector<LaserlineView> laser_views(const Cam& cam, std::mt19937* rng, double sigma_px) {
  std::vector<LaserlineView> views;
  for (const Iso3& p : target_poses()) views.push_back({laser_pixels(cam, p, 30, rng, sigma_px), p});
  return views;
}

// The fitted normal may come out either way round; flip the fit onto the true sign.
void align_sign(LaserPlaneFit& fit) {
  if (fit.normal.dot(kTrueNormal) < 0.0) {
    fit.normal = -fit.normal;
    fit.distance = -fit.distance;
  }
}

std::string err_text(const auto& r) { return r.has_value() ? std::string("<ok>") : r.error().to_string(); }

TEST(LaserPlaneFromPoints, ThreePointsGiveThePlaneThroughThem) {
  const Pts3 pts = {{0.1, 0.0, 0.5}, {0.0, 0.2, 0.6}, {-0.1, -0.1, 0.4}};
  auto fit = LaserlinePlaneSolver::from_points_3d(pts);
  ASSERT_TRUE(fit.has_value()) << err_text(fit);
  EXPECT_NEAR(fit->normal.norm(), 1.0, 1e-15);
  const Eigen::Vector3d expected = (pts[1] - pts[0]).cross(pts[2] - pts[0]).normalized();
  EXPECT_NEAR(std::abs(fit->normal.dot(expected)), 1.0, 1e-12);
  for (const auto& p : pts) EXPECT_NEAR(fit->normal.dot(p) + fit->distance, 0.0, 1e-14);
  EXPECT_LT(fit->rmse, 1e-14);
  EXPECT_EQ(fit->inliers, (std::vector<std::size_t>{0, 1, 2}));
}

TEST(LaserPlaneFromPoints, RmseIsTheMeanOverAllPointsNotNMinusOne) {
  // The best plane of these four points is z = 0 by symmetry (the scatter matrix is
  // diag(4, 4, 4h²)), and every point lies h from it: rmse is exactly h, whereas a
  // division by N − 1 would give h·√(4/3).
  const double h = 0.1;
  const Pts3 pts = {{1, 1, h}, {-1, -1, h}, {1, -1, -h}, {-1, 1, -h}};
  auto fit = LaserlinePlaneSolver::from_points_3d(pts);
  ASSERT_TRUE(fit.has_value()) << err_text(fit);
  EXPECT_NEAR(std::abs(fit->normal.z()), 1.0, 1e-15);
  EXPECT_NEAR(fit->distance, 0.0, 1e-15);
  EXPECT_NEAR(fit->rmse, h, 1e-15);
  EXPECT_EQ(fit->inliers, (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(LaserPlaneFromPoints, DegenerateSetsFailWithTheirTexts) {
  const std::string kCollinear =
      "invalid input: collinear points: cannot fit plane to points along a single line";
  struct Case {
    const char* name;
    Pts3 pts;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no points", {}, "insufficient data: need 3, got 0"},
      {"two points", {{0, 0, 1}, {1, 0, 1}}, "insufficient data: need 3, got 2"},
      {"spread along one line", {{0, 0, 1}, {0.1, 0.2, 1.3}, {0.3, 0.6, 1.9}, {-0.2, -0.4, 0.4}}, kCollinear},
      {"all in one spot", {{0.2, 0.1, 0.7}, {0.2, 0.1, 0.7}, {0.2, 0.1, 0.7}}, kCollinear},
      // A planar patch a few micrometres across: every eigenvalue is below the
      // threshold, so it cannot be told apart from a point.
      {"tiny patch", {{0, 0, 1}, {2e-5, 0, 1}, {0, 2e-5, 1}, {2e-5, 2e-5, 1}}, kCollinear},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err_text(LaserlinePlaneSolver::from_points_3d(c.pts)), c.text) << c.name;
  }
}

TEST(LaserPlaneFromViews, RecoversAKnownPlaneFromNoiseFreePixels) {
  // Noise-free pixels back-project onto the true plane up to the undistortion's
  // convergence, so the plane comes back to rounding; the same holds for a flat sensor.
  const auto cam = tilted_camera();
  auto fit = LaserlinePlaneSolver::from_views(laser_views(cam, nullptr, 0.0), cam);
  ASSERT_TRUE(fit.has_value()) << err_text(fit);
  align_sign(*fit);
  EXPECT_NEAR(fit->normal.norm(), 1.0, 1e-15);
  EXPECT_LT((fit->normal - kTrueNormal).norm(), 1e-9);
  EXPECT_NEAR(fit->distance, kTrueDistance, 1e-9);
  EXPECT_LT(fit->rmse, 1e-9);
  EXPECT_EQ(fit->inliers.size(), 150u);
  EXPECT_EQ(fit->inliers.back(), 149u);

  PinholeCamera flat;
  flat.dist = cam.dist;
  flat.k = cam.k;
  auto flat_fit = LaserlinePlaneSolver::from_views(laser_views(flat, nullptr, 0.0), flat);
  ASSERT_TRUE(flat_fit.has_value()) << err_text(flat_fit);
  align_sign(*flat_fit);
  EXPECT_LT((flat_fit->normal - kTrueNormal).norm(), 1e-9);
  EXPECT_NEAR(flat_fit->distance, kTrueDistance, 1e-9);
}

TEST(LaserPlaneFromViews, NoisyPixelsStayWithinTheNoise) {
  // 0.3 px of noise at f ≈ 900 px and 0.5 m is ~0.2 mm on the target; over 150 points
  // spread across five target tilts the normal is good to a few milliradians and the
  // offset to about a millimetre, and the rmse reflects the per-point scatter.
  std::mt19937 rng(20261216);
  const auto cam = tilted_camera();
  auto fit = LaserlinePlaneSolver::from_views(laser_views(cam, &rng, 0.3), cam);
  ASSERT_TRUE(fit.has_value()) << err_text(fit);
  align_sign(*fit);
  EXPECT_LT(std::acos(std::min(1.0, fit->normal.dot(kTrueNormal))), 5e-3);
  EXPECT_NEAR(fit->distance, kTrueDistance, 1.5e-3);
  EXPECT_GT(fit->rmse, 1e-5);
  EXPECT_LT(fit->rmse, 1e-3);
}

TEST(LaserPlaneFromViews, PixelsFarOffTheirViewsLineAreLeftOut) {
  // Reflections: one pixel in four views moved 30–90 px across the line. They would
  // turn a least-squares plane; they lie off their view's line and are left out, and
  // the plane through the others is the noise-free one.
  const auto cam = tilted_camera();
  std::vector<LaserlineView> views = laser_views(cam, nullptr, 0.0);
  const auto clean = LaserlinePlaneSolver::from_views(views, cam);
  ASSERT_TRUE(clean.has_value()) << err_text(clean);
  std::vector<std::size_t> moved;
  for (std::size_t v = 0; v < 4; ++v) {
    const std::size_t k = 5 + 6 * v;
    views[v].laser_pixels[k] += Eigen::Vector2d(0.0, 30.0 + 20.0 * static_cast<double>(v)) * (v % 2 ? -1.0 : 1.0);
    moved.push_back(30 * v + k);
  }
  auto fit = LaserlinePlaneSolver::from_views(views, cam);
  ASSERT_TRUE(fit.has_value()) << err_text(fit);
  EXPECT_EQ(fit->inliers.size(), 150u - moved.size());
  for (std::size_t k : moved) EXPECT_FALSE(std::binary_search(fit->inliers.begin(), fit->inliers.end(), k)) << k;
  const double sign = fit->normal.dot(clean->normal) < 0.0 ? -1.0 : 1.0;  // either way round
  EXPECT_LT((sign * fit->normal - clean->normal).norm(), 1e-9);
  EXPECT_NEAR(sign * fit->distance, clean->distance, 1e-9);
}

TEST(LaserPlaneFromViews, UndistortionCapZeroMeansTwenty) {
  // Strong distortion needs several Newton steps per pixel: a cap of 1 leaves a visible
  // error, while a cap of 0 runs the full 20 and matches an explicit 20 bit for bit.
  auto strong = [](std::uint32_t iters) {
    auto cam = tilted_camera(iters);
    cam.dist.k1 = -0.35;
    cam.dist.k2 = 0.15;
    return cam;
  };
  const auto views = laser_views(strong(20), nullptr, 0.0);
  auto zero = LaserlinePlaneSolver::from_views(views, strong(0));
  auto twenty = LaserlinePlaneSolver::from_views(views, strong(20));
  auto one = LaserlinePlaneSolver::from_views(views, strong(1));
  ASSERT_TRUE(zero.has_value() && twenty.has_value() && one.has_value());
  EXPECT_EQ(zero->normal, twenty->normal);
  EXPECT_EQ(zero->distance, twenty->distance);
  EXPECT_GT(one->rmse, 1e3 * zero->rmse + 1e-9);
}

TEST(LaserPlaneFromViews, FailuresComeInTheirOrder) {
  const auto cam = tilted_camera();
  const auto poses = target_poses();
  const auto line = laser_pixels(cam, poses[0], 8, nullptr, 0.0);
  const Eigen::Vector2d one_px = line[3];
  // Turned 90° about x, the target plane contains the optical axis, so the ray through
  // the principal point (which the sensor and the lens leave on the axis) runs inside it.
  const Iso3 edge_on = pose(M_PI / 2.0, 0.0, 0.0, {0.0, 0.0, 0.5});
  const Eigen::Vector2d principal(cam.k.cx, cam.k.cy);
  const std::string kParallel = "invalid input: ray parallel to target plane (degenerate geometry)";

  struct Case {
    const char* name;
    std::vector<LaserlineView> views;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no views", {}, "insufficient data: need 2, got 0"},
      {"one view, many pixels", {{line, poses[0]}}, "insufficient data: need 2, got 1"},
      {"two views, one pixel each", {{{one_px}, poses[0]}, {{line[5]}, poses[0]}},
       "insufficient data: need 3, got 2"},
      {"empty views count as views but add no points",
       {{{}, poses[1]}, {{one_px}, poses[0]}, {{}, poses[2]}, {{line[5]}, poses[0]}},
       "insufficient data: need 3, got 2"},
      {"all points on one view's line", {{line, poses[0]}, {{}, poses[1]}},
       "invalid input: collinear points: cannot fit plane to points along a single line"},
      {"ray in the target plane", {{line, poses[0]}, {{one_px, principal}, edge_on}}, kParallel},
      {"parallel ray reported before the point count", {{{principal}, edge_on}, {{}, poses[0]}}, kParallel},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err_text(LaserlinePlaneSolver::from_views(c.views, cam)), c.text) << c.name;
  }
}

}  // namespace
