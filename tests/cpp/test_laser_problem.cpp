// Single-camera laser-plane bundle adjustment: recovery of a synthetic laser-line
// device from perturbed starts with both residual types, the description's block and
// residual order, the input checks, and the statistics and per-feature residuals.
#include <array>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "laser_scene.hpp"
#include "laser_test_support.hpp"
#include "optim/problems/laserline.hpp"

namespace {

using lumetra_test::angle_between;
using lumetra_test::tight;

using namespace lumetra_optim;
using namespace lumetra_optim::problems;
using lumetra_core::Iso3;
using params::LaserPlane;

using lumetra_test::truth_of;
using lumetra_test::views_of;

// The truth moved off: focal lengths by 3 %, principal point by 8 px, no distortion,
// every pose turned by ~1° and shifted by ~5 mm, the plane turned by ~4° and moved 1 cm.
LaserlineParams perturbed(const LaserlineParams& t) {
  LaserlineParams p = t;
  p.intrinsics.fx *= 1.03;
  p.intrinsics.fy *= 0.97;
  p.intrinsics.cx += 8.0;
  p.intrinsics.cy -= 8.0;
  p.distortion = {};
  for (std::size_t v = 0; v < p.poses.size(); ++v) {
    const double sgn = v % 2 == 0 ? 1.0 : -1.0;
    const Eigen::Matrix3d r = p.poses[v].rotation_matrix() *
                              Eigen::AngleAxisd(0.018 * sgn, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix();
    p.poses[v] = Iso3::from_matrix_translation(r, p.poses[v].translation + Eigen::Vector3d(0.005 * sgn, -0.003, 0.004));
  }
  p.plane = LaserPlane::make(p.plane.normal + Eigen::Vector3d(0.0, 0.05, -0.04), p.plane.distance + 0.01);
  return p;
}

TEST(LaserlineBundle, RecoversTheDeviceFromPerturbedStartsWithBothResidualTypes) {
  const lumetra_test::LaserScene scene = lumetra_test::make_laser_scene(6, 0.0, 21);
  const std::vector<LaserlineView> views = views_of(scene);
  const LaserlineParams truth = truth_of(scene);
  for (LaserlineResidualType type : {LaserlineResidualType::PointToPlane, LaserlineResidualType::LineDistNormalized}) {
    SCOPED_TRACE(std::string(debug_name(type)));
    LaserlineSolveOptions opts;
    opts.fix_camera.distortion.k3 = true;
    opts.fix_sensor = false;
    opts.laser_residual_type = type;
    LaserlineParams start = perturbed(truth);
    start.sensor = {0.0, 0.0};
    auto est = optimize_laserline(views, start, opts, tight(60));
    ASSERT_TRUE(est.has_value()) << est.error().to_string();
    const LaserlineParams& got = est->params;
    EXPECT_LT(angle_between(got.plane.normal, truth.plane.normal), 1e-6);
    EXPECT_NEAR(got.plane.distance, truth.plane.distance, 1e-7);
    EXPECT_NEAR(got.intrinsics.fx, truth.intrinsics.fx, 1e-3);
    EXPECT_NEAR(got.intrinsics.cy, truth.intrinsics.cy, 1e-3);
    EXPECT_NEAR(got.sensor.tilt_x, truth.sensor.tilt_x, 1e-6);
    EXPECT_NEAR(got.distortion.k1, truth.distortion.k1, 1e-5);
    EXPECT_EQ(got.distortion.k3, 0.0);  // fixed at its start
    EXPECT_EQ(got.distortion.iters, 8u);
    EXPECT_EQ(got.intrinsics.skew, 0.0);

    const auto stats = compute_laserline_stats(views, got, type);
    ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
    EXPECT_LT(stats->mean_reproj_error, 1e-5);
    EXPECT_LT(stats->mean_laser_error, type == LaserlineResidualType::PointToPlane ? 1e-8 : 1e-5);
    EXPECT_EQ(stats->degenerate_laser_pixels, 0u);
  }
}

TEST(LaserlineBundle, NoisyPixelsGiveAPlaneWithinTheNoise) {
  const lumetra_test::LaserScene scene = lumetra_test::make_laser_scene(10, 0.3, 5);
  const std::vector<LaserlineView> views = views_of(scene);
  const LaserlineParams truth = truth_of(scene);
  for (LaserlineResidualType type : {LaserlineResidualType::PointToPlane, LaserlineResidualType::LineDistNormalized}) {
    SCOPED_TRACE(std::string(debug_name(type)));
    LaserlineSolveOptions opts;
    opts.calib_loss = ir::RobustLoss::huber(1.0);
    opts.laser_loss = ir::RobustLoss::huber(type == LaserlineResidualType::PointToPlane ? 0.01 : 1.0);
    opts.fix_camera.distortion.k3 = true;
    opts.fix_sensor = true;
    opts.laser_residual_type = type;
    auto est = optimize_laserline(views, perturbed(truth), opts, tight(100));
    ASSERT_TRUE(est.has_value()) << est.error().to_string();
    // 0.3 px on ~400 laser pixels at f ≈ 1250 px and 0.5 m: a few tenths of a
    // millimetre and a few hundredths of a degree; the bounds leave a wide margin.
    EXPECT_LT(angle_between(est->params.plane.normal, truth.plane.normal), 0.3 * M_PI / 180);
    EXPECT_NEAR(est->params.plane.distance, truth.plane.distance, 1e-3);
  }
}

TEST(LaserlineBundle, BlockAndResidualOrder) {
  lumetra_test::LaserScene scene = lumetra_test::make_laser_scene(3, 0.0, 3, 2);
  std::vector<LaserlineView> views = views_of(scene);
  for (auto& v : views) {
    v.obs.points_3d.resize(4);
    v.obs.points_2d.resize(4);
    v.obs.weights = {1.0, 2.0, 3.0, 4.0};
    ASSERT_EQ(v.meta.laser_pixels.size(), 2u);
  }
  views[1].meta.laser_weights = {0.5, 0.25};
  LaserlineSolveOptions opts;
  opts.calib_weight = 2.0;
  opts.laser_weight = 10.0;
  opts.fix_poses = {0, 7};
  opts.fix_sensor = true;
  opts.fix_plane = true;
  opts.fix_camera.intrinsics.cx = true;
  opts.fix_camera.distortion.p2 = true;
  opts.laser_residual_type = LaserlineResidualType::PointToPlane;
  auto built = build_laserline_ir(views, truth_of(scene), opts);
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  const ir::ProblemIR& p = built->ir;
  ASSERT_TRUE(p.validate().has_value());

  const std::vector<std::string> names{"intrinsics", "distortion",   "sensor",        "pose_0",
                                       "pose_1",     "pose_2",       "plane_normal",  "plane_distance"};
  ASSERT_EQ(p.params.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(p.params[i].name, names[i]);
    EXPECT_EQ(p.params[i].id.value, i);
    EXPECT_TRUE(built->initial.contains(names[i]));
  }
  EXPECT_EQ(p.params[0].fixed.indices(), std::vector<std::size_t>{2});
  EXPECT_EQ(p.params[1].fixed.indices(), std::vector<std::size_t>{4});
  EXPECT_EQ(p.params[2].fixed.size(), 2u);
  EXPECT_EQ(p.params[3].fixed.size(), 7u);
  EXPECT_TRUE(p.params[4].fixed.is_empty());
  EXPECT_EQ(p.params[6].manifold, ir::ManifoldKind::S2);
  EXPECT_EQ(p.params[6].fixed.size(), 3u);
  EXPECT_EQ(p.params[7].fixed.size(), 1u);

  // Per view: four target points, then two laser pixels.
  ASSERT_EQ(p.residuals.size(), 18u);
  for (std::size_t v = 0; v < 3; ++v) {
    for (std::size_t j = 0; j < 6; ++j) {
      const ir::ResidualBlock& b = p.residuals[6 * v + j];
      if (j < 4) {
        const auto& f = std::get<ir::ReprojPoint>(b.factor.value);
        EXPECT_EQ(f.weight, 2.0 * (1.0 + j));
        EXPECT_EQ(b.params.size(), 4u);
        EXPECT_EQ(b.params[3].value, 3 + v);
      } else {
        const auto& f = std::get<ir::LaserPointToPlane>(b.factor.value);
        EXPECT_EQ(f.weight, v == 1 ? 10.0 * (j == 4 ? 0.5 : 0.25) : 10.0);
        EXPECT_EQ(f.laser_pixel, views[v].meta.laser_pixels[j - 4]);
        ASSERT_EQ(b.params.size(), 6u);
        EXPECT_EQ(b.params[3].value, 3 + v);
        EXPECT_EQ(b.params[4].value, 6u);
        EXPECT_EQ(b.params[5].value, 7u);
        EXPECT_EQ(b.residual_dim, 1u);
      }
    }
  }
  opts.laser_residual_type = LaserlineResidualType::LineDistNormalized;
  built = build_laserline_ir(views, truth_of(scene), opts);
  ASSERT_TRUE(built.has_value());
  EXPECT_TRUE(std::holds_alternative<ir::LaserLineDistance>(built->ir.residuals[4].factor.value));
  EXPECT_TRUE(std::holds_alternative<ir::ReprojPoint>(built->ir.residuals[3].factor.value));
}

TEST(LaserlineBundle, FixedPartsComeBackAsGiven) {
  const lumetra_test::LaserScene scene = lumetra_test::make_laser_scene(4, 0.2, 8);
  const std::vector<LaserlineView> views = views_of(scene);
  LaserlineParams start = perturbed(truth_of(scene));
  start.distortion.iters = 20;
  start.plane = LaserPlane{Eigen::Vector3d(0.0, 0.6, 0.8), 0.1};
  LaserlineSolveOptions opts;
  opts.fix_poses = {1};
  opts.fix_plane = true;
  auto est = optimize_laserline(views, start, opts, tight(5));
  ASSERT_TRUE(est.has_value()) << est.error().to_string();
  EXPECT_EQ(est->params.poses[1], start.poses[1]);
  EXPECT_EQ(est->params.plane, start.plane);
  EXPECT_NE(est->params.poses[0], start.poses[0]);
  EXPECT_EQ(est->params.distortion.iters, 8u);
}

TEST(LaserlineBundle, AStartPlaneWrittenWithALongerNormalGivesTheSameEstimate) {
  // The same start plane with normal and distance both scaled is the same plane; the
  // solver keeps the normal on the unit sphere, so a scaled start used to lose its
  // plane at every step and come back unrefined.
  const lumetra_test::LaserScene scene = lumetra_test::make_laser_scene(6, 0.2, 12);
  const std::vector<LaserlineView> views = views_of(scene);
  const LaserlineParams truth = truth_of(scene);
  const LaserlineParams start = perturbed(truth);
  LaserlineSolveOptions opts;
  opts.fix_camera.distortion.k3 = true;
  opts.fix_sensor = true;
  auto unit = optimize_laserline(views, start, opts, tight(60));
  ASSERT_TRUE(unit.has_value()) << unit.error().to_string();
  EXPECT_LT(angle_between(unit->params.plane.normal, truth.plane.normal), 0.2 * M_PI / 180);
  for (double scale : {5.0, 0.5}) {
    SCOPED_TRACE(scale);
    LaserlineParams scaled = start;
    scaled.plane = LaserPlane{scale * start.plane.normal, scale * start.plane.distance};
    auto est = optimize_laserline(views, scaled, opts, tight(60));
    ASSERT_TRUE(est.has_value()) << est.error().to_string();
    EXPECT_LT(angle_between(est->params.plane.normal, unit->params.plane.normal), 1e-9);
    EXPECT_NEAR(est->params.plane.distance, unit->params.plane.distance, 1e-11);
    EXPECT_NEAR(est->params.plane.normal.norm(), 1.0, 1e-15);
  }
}

TEST(LaserlineBundle, InputErrors) {
  const lumetra_test::LaserScene scene = lumetra_test::make_laser_scene(3, 0.0, 3);
  const std::vector<LaserlineView> views = views_of(scene);
  const LaserlineParams truth = truth_of(scene);
  const LaserlineSolveOptions opts;
  const auto message = [&](std::vector<LaserlineView> vs, LaserlineParams p) {
    auto r = optimize_laserline(vs, p, opts, tight(1));
    return r ? std::string("ok") : r.error().to_string();
  };
  EXPECT_EQ(message({}, truth), "invalid input: need at least one view");
  EXPECT_EQ(message({views[0], views[1]}, truth), "invalid input: dataset has 2 views but 3 initial poses");
  auto no_pixels = views;
  no_pixels[2].meta.laser_pixels.clear();
  EXPECT_EQ(message(no_pixels, truth), "invalid input: view 2: insufficient data: need 1, got 0");
  auto bad_weights = views;
  bad_weights[1].meta.laser_pixels.resize(3);
  bad_weights[1].meta.laser_weights = {1.0, 2.0};
  EXPECT_EQ(message(bad_weights, truth), "invalid input: view 1: invalid input: laser weight count 2 must match pixel count 3");
  bad_weights[1].meta.laser_weights = {1.0, -2.0, 1.0};
  EXPECT_EQ(message(bad_weights, truth), "invalid input: view 1: invalid input: laser weights must be non-negative");
  LaserlineParams skewed = truth;
  skewed.intrinsics.skew = 1e-6;
  EXPECT_EQ(message(views, skewed), "invalid input: intrinsics skew must be ~0 for 4-parameter packing");
  skewed.intrinsics.skew = 1e-13;
  auto ok = optimize_laserline(views, skewed, opts, tight(1));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->params.intrinsics.skew, 0.0);
  EXPECT_EQ(LaserlineParams::create({}, {}, {}, {}, {}).error().to_string(), "insufficient data: need 1, got 0");
}

TEST(LaserlineBundle, ADegenerateSolvedCameraIsAFailure) {
  // A focal length held at a negative value, no iteration: the solve ends on a camera
  // that is none, which is reported instead of returned.
  const lumetra_test::LaserScene scene = lumetra_test::make_laser_scene(3, 0.0, 9);
  LaserlineParams start = truth_of(scene);
  start.intrinsics.fx = -5.0;
  LaserlineSolveOptions opts;
  opts.fix_camera.intrinsics.fx = true;
  opts.laser_residual_type = LaserlineResidualType::PointToPlane;  // √(fx·fy) would be NaN
  auto r = optimize_laserline(views_of(scene), start, opts, tight(0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string().rfind("numerical failure: refined camera is degenerate: fx=-5.000e0", 0), 0u)
      << r.error().to_string();
}

// ---- statistics and feature residuals ----------------------------------------------

TEST(LaserlineStatistics, MeansPerViewAndOverall) {
  const lumetra_test::LaserScene scene = lumetra_test::make_laser_scene(3, 0.0, 4);
  std::vector<LaserlineView> views = views_of(scene);
  const LaserlineParams truth = truth_of(scene);
  // Move one observed pixel of view 0 by 4 px and three of view 1 by 1 px each; put
  // every target point of view 2 behind the camera.
  views[0].obs.points_2d[0].x() += 4.0;
  views[1].obs.points_2d[0].y() += 1.0;
  views[1].obs.points_2d[1].y() -= 1.0;
  views[1].obs.points_2d[2].x() += 1.0;
  LaserlineParams params = truth;
  for (auto& p : views[2].obs.points_3d) p.z() = -5.0;
  const auto stats = compute_laserline_stats(views, params, LaserlineResidualType::PointToPlane);
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  const double n0 = static_cast<double>(views[0].obs.points_3d.size());
  const double n1 = static_cast<double>(views[1].obs.points_3d.size());
  EXPECT_NEAR(stats->per_view_reproj_errors[0], 4.0 / n0, 1e-6);
  EXPECT_NEAR(stats->per_view_reproj_errors[1], 3.0 / n1, 1e-6);
  EXPECT_EQ(stats->per_view_reproj_errors[2], 0.0);
  EXPECT_NEAR(stats->mean_reproj_error, 7.0 / (n0 + n1), 1e-6);

  // A laser plane parallel to every target plane gives only degenerate line
  // residuals: counted apart, and a mean over nothing is refused.
  LaserlineParams parallel = truth;
  parallel.plane = LaserPlane{Eigen::Vector3d::UnitZ(), -0.5};
  std::vector<LaserlineView> facing = views_of(scene);
  for (auto& p : parallel.poses) p.rotation = Eigen::Vector4d(0, 0, 0, 1);
  auto degenerate = compute_laserline_stats(facing, parallel, LaserlineResidualType::LineDistNormalized);
  ASSERT_FALSE(degenerate.has_value());
  EXPECT_EQ(degenerate.error().to_string(), fmt::format("invalid input: every laser residual is degenerate ({} pixels)",
                                                        facing[0].meta.laser_pixels.size() * 3));
  // One view parallel, the others not: that view has no laser pixel to measure, and a
  // mean over none would read as a perfect 0. It fails, named by its place or, for a
  // rig camera's views, by the camera and its number in the rig.
  parallel = truth;
  parallel.poses[1].rotation = Eigen::Vector4d(0, 0, 0, 1);
  parallel.plane = LaserPlane{Eigen::Vector3d::UnitZ(), -0.5};
  parallel.poses[0] = Iso3::from_matrix_translation(
      Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitX()).toRotationMatrix(), Eigen::Vector3d(0, 0, 0.5));
  parallel.poses[2] = parallel.poses[0];
  auto partly = compute_laserline_stats(facing, parallel, LaserlineResidualType::LineDistNormalized);
  ASSERT_FALSE(partly.has_value());
  EXPECT_EQ(partly.error().to_string(), "invalid input: view 1 has no valid laser residuals for error computation");
  const std::vector<std::size_t> rig_views{2, 5, 9};
  partly = compute_laserline_stats(facing, parallel, LaserlineResidualType::LineDistNormalized,
                                   RigViewNames{3, rig_views});
  ASSERT_FALSE(partly.has_value());
  EXPECT_EQ(partly.error().to_string(),
            "invalid input: camera 3 view 5 has no valid laser residuals for error computation");
  // Some pixels of a view unmeasurable: they are counted apart and the view's mean is
  // over the others. A pixel far outside the image looks past the target; on the side
  // the target turns away, its ray meets the target plane behind the camera. (Without
  // distortion, whose inverse means nothing that far out.)
  LaserlineParams flat = truth;
  flat.distortion = {};
  std::vector<LaserlineView> some = views_of(scene);
  for (int k = 0; k < 36 && some[1].meta.laser_pixels.size() == views[1].meta.laser_pixels.size(); ++k) {
    const Eigen::Vector2d far = Eigen::Vector2d(640.0, 512.0) + 6000.0 * Eigen::Vector2d(std::cos(k * M_PI / 18),
                                                                                           std::sin(k * M_PI / 18));
    if (!laser_pixel_on_target(flat.camera(), flat.poses[1], far)) some[1].meta.laser_pixels.push_back(far);
  }
  ASSERT_EQ(some[1].meta.laser_pixels.size(), views[1].meta.laser_pixels.size() + 1);
  auto partly_measured = compute_laserline_stats(some, flat, LaserlineResidualType::PointToPlane);
  ASSERT_TRUE(partly_measured.has_value()) << partly_measured.error().to_string();
  EXPECT_EQ(partly_measured->per_view_degenerate_laser_pixels[1], 1u);
  EXPECT_EQ(partly_measured->degenerate_laser_pixels, 1u);
  const auto all_measured = compute_laserline_stats(views, flat, LaserlineResidualType::PointToPlane);
  ASSERT_TRUE(all_measured.has_value());
  EXPECT_EQ(partly_measured->per_view_laser_errors, all_measured->per_view_laser_errors);

  // Failures in their order.
  std::vector<LaserlineView> behind = views;
  for (auto& v : behind) {
    for (auto& p : v.obs.points_3d) p.z() = -5.0;
  }
  EXPECT_EQ(compute_laserline_stats(behind, truth, LaserlineResidualType::PointToPlane).error().to_string(),
            "invalid input: no valid reprojection errors for stats");
  std::vector<LaserlineView> no_laser = views;
  for (auto& v : no_laser) v.meta.laser_pixels.clear();
  EXPECT_EQ(compute_laserline_stats(no_laser, truth, LaserlineResidualType::PointToPlane).error().to_string(),
            "invalid input: no laser pixels for stats");
  EXPECT_EQ(compute_laserline_stats({views.data(), 2}, truth, LaserlineResidualType::PointToPlane).error().to_string(),
            "invalid input: dataset has 2 views but 3 poses");
  LaserlineParams skewed = truth;
  skewed.intrinsics.skew = 1e-9;
  EXPECT_EQ(compute_laserline_stats(views, skewed, LaserlineResidualType::PointToPlane).error().to_string(),
            "invalid input: intrinsics skew must be ~0 for 4-parameter packing");
  EXPECT_TRUE(compute_laserline_feature_residuals(views, skewed).has_value());
}

TEST(LaserlineStatistics, FeatureResidualsOfTheTruthAreZero) {
  const lumetra_test::LaserScene scene = lumetra_test::make_laser_scene(3, 0.0, 6);
  const std::vector<LaserlineView> views = views_of(scene);
  LaserlineParams truth = truth_of(scene);
  auto records = compute_laserline_feature_residuals(views, truth);
  ASSERT_TRUE(records.has_value());
  std::size_t expected = 0;
  for (const auto& v : views) expected += v.meta.laser_pixels.size();
  ASSERT_EQ(records->size(), expected);
  std::size_t at = 0;
  for (std::size_t v = 0; v < views.size(); ++v) {
    for (std::size_t k = 0; k < views[v].meta.laser_pixels.size(); ++k, ++at) {
      const auto& r = (*records)[at];
      EXPECT_EQ(r.pose, v);
      EXPECT_EQ(r.camera, 0u);
      EXPECT_EQ(r.feature, k);
      ASSERT_TRUE(r.residual_m.has_value());
      EXPECT_NEAR(*r.residual_m, 0.0, 1e-9);
      ASSERT_TRUE(r.residual_px.has_value());
      // The end points are the images of two points of the line; between them the
      // distorted image of the line bends a little away from the straight segment.
      EXPECT_LT(*r.residual_px, 3.0);
      ASSERT_TRUE(r.projected_line_px.has_value());
    }
  }
  // A plane parallel to the target: no line, while the ray still meets the plane.
  truth.poses[0].rotation = Eigen::Vector4d(0, 0, 0, 1);
  truth.plane = LaserPlane{Eigen::Vector3d::UnitZ(), -0.5};
  records = compute_laserline_feature_residuals(views, truth);
  ASSERT_TRUE(records.has_value());
  EXPECT_FALSE((*records)[0].residual_px.has_value());
  EXPECT_FALSE((*records)[0].projected_line_px.has_value());
  EXPECT_TRUE((*records)[0].residual_m.has_value());
}

TEST(LaserlineStatistics, LineEndpointsAndBackProjection) {
  const lumetra_test::LaserScene scene = lumetra_test::make_laser_scene(1, 0.0, 1);
  lumetra_core::ScheimpflugCamera camera = truth_of(scene).camera();
  // A line along the optical axis still gets end points from the samples in front.
  const Iso3 target = Iso3::from_matrix_translation(
      Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitX()).toRotationMatrix(), Eigen::Vector3d(0, 0.2, 0));
  const LaserPlane x_plane{Eigen::Vector3d::UnitX(), -0.1};
  EXPECT_TRUE(laser_line_endpoints_px(camera, target, x_plane).has_value());
  // The line y = 0 on a target turned 40° about y through (0, 0, −0.06): mostly along
  // x, and only the first of the seven samples lies in front of the camera.
  const double theta = 40.0 * M_PI / 180;
  const Iso3 back = Iso3::from_matrix_translation(Eigen::AngleAxisd(theta, Eigen::Vector3d::UnitY()).toRotationMatrix(),
                                                  Eigen::Vector3d(0, 0, -0.06));
  const LaserPlane y_plane{Eigen::Vector3d::UnitY(), 0.0};
  EXPECT_FALSE(laser_line_endpoints_px(camera, back, y_plane).has_value());
  const Iso3 nearer = Iso3::from_matrix_translation(back.rotation_matrix(), Eigen::Vector3d(0, 0, -0.05));
  EXPECT_TRUE(laser_line_endpoints_px(camera, nearer, y_plane).has_value());
  // A pixel whose ray meets the target behind the camera has no metric residual.
  const Iso3 behind = Iso3::from_matrix_translation(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, -0.5));
  EXPECT_FALSE(laser_point_to_plane_residual_m(camera, behind, x_plane, {640, 512}).has_value());
  const Iso3 front = Iso3::from_matrix_translation(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, 0.5));
  const auto r = laser_point_to_plane_residual_m(camera, front, x_plane, {640, 512});
  ASSERT_TRUE(r.has_value());
}

// ---- the checks of a solved plane --------------------------------------------------

// A laser plane n·X + d = 0 of the camera frame, 0.15 m from the centre, and laser
// lines in it, as the target planes of the views would cut it around 0.5 m deep.
struct PlaneLines {
  Eigen::Vector3d normal = Eigen::Vector3d(1.0, 0.05, 0.3).normalized();
  double distance = -0.15;

  // The foot of the centre on the plane, moved `along` metres up its plane (z) and
  // `deep` metres along the optical axis: a point of the plane about 0.5 m deep.
  Eigen::Vector3d point(double deep) const {
    const Eigen::Vector3d foot = -distance * normal;
    const Eigen::Vector3d up = (Eigen::Vector3d::UnitZ() - normal.z() * normal).normalized();
    return foot + (0.5 + deep) * up;
  }
  // A unit direction in the plane, `angle` radians from its line through the point
  // across the optical axis.
  Eigen::Vector3d direction(double angle) const {
    const Eigen::Vector3d up = (Eigen::Vector3d::UnitZ() - normal.z() * normal).normalized();
    const Eigen::Vector3d across = normal.cross(up);
    return std::cos(angle) * across + std::sin(angle) * up;
  }
};

// `count` points along origin + s·u for s over ±0.09 m, each moved across the line
// within the plane by Gaussian noise of `sigma` metres.
std::vector<Eigen::Vector3d> line_points(const Eigen::Vector3d& origin, const Eigen::Vector3d& u,
                                         const Eigen::Vector3d& normal, int count, double sigma, std::mt19937& rng) {
  std::normal_distribution<double> noise(0.0, 1.0);
  const Eigen::Vector3d across = normal.cross(u);
  std::vector<Eigen::Vector3d> out;
  for (int k = 0; k < count; ++k) {
    const double s = -0.09 + 0.18 * k / (count - 1);
    out.push_back(origin + s * u + sigma * noise(rng) * across);
  }
  return out;
}

TEST(LaserPlaneChecks, LinesSpanAPlaneByTheirGeometryNotByNoiseOrOneOutlier) {
  const PlaneLines g;
  // 0.1 px at f ≈ 1250 px and 0.5 m.
  constexpr double kNoise = 4e-5;
  struct Case {
    const char* name;
    // Per view: depth offset of its line, angle of its line, noise.
    std::vector<std::array<double, 3>> lines;
    bool outlier;  // one gross outlier, 5 cm off, in the first view
    LaserLines expected;
  };
  const std::vector<Case> cases{
      {"one view", {{0.0, 0.0, 0.0}}, false, LaserLines::OneView},
      {"one noisy view", {{0.0, 0.0, kNoise}}, false, LaserLines::OneView},
      {"one noisy view and an outlier", {{0.0, 0.0, kNoise}}, true, LaserLines::OneView},
      {"one line in four views", {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}}, false,
       LaserLines::OneLine},
      {"one line, noisy", {{0.0, 0.0, kNoise}, {0.0, 0.0, kNoise}, {0.0, 0.0, 3 * kNoise}}, false,
       LaserLines::OneLine},
      {"one line, noisy, an outlier", {{0.0, 0.0, kNoise}, {0.0, 0.0, kNoise}, {0.0, 0.0, kNoise}}, true,
       LaserLines::OneLine},
      // A view whose pose is off by a fraction of a degree and millimetre (held at its
      // closed-form start, say) shows the same line a little turned and moved.
      {"one line, one view off its pose", {{0.0, 0.0, kNoise}, {0.0005, 0.008, kNoise}, {0.0, 0.0, kNoise}}, false,
       LaserLines::OneLine},
      {"two parallel lines 1 cm apart", {{0.0, 0.0, 0.0}, {0.01, 0.0, 0.0}}, false, LaserLines::Spanning},
      {"two noisy lines 20° apart", {{0.0, 0.0, kNoise}, {0.0, 0.35, kNoise}}, false, LaserLines::Spanning},
      {"distinct noisy lines, an outlier", {{0.0, 0.0, kNoise}, {0.03, 0.2, kNoise}, {-0.03, -0.1, kNoise}}, true,
       LaserLines::Spanning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned seed : {1u, 2u, 3u}) {
      std::mt19937 rng(seed);
      std::vector<std::vector<Eigen::Vector3d>> views;
      for (const auto& [deep, angle, sigma] : c.lines) {
        views.push_back(line_points(g.point(deep), g.direction(angle), g.normal, 40, sigma, rng));
      }
      if (c.outlier) views[0][11] += 0.05 * g.normal.cross(g.direction(0.0)) + 0.02 * g.normal;
      EXPECT_EQ(classify_laser_lines(views), c.expected) << "seed " << seed;
    }
  }

  // No line at all: views of fewer than three points, or of points in one spot.
  std::mt19937 rng(4);
  const std::vector<Eigen::Vector3d> line = line_points(g.point(0.0), g.direction(0.0), g.normal, 40, 0.0, rng);
  const std::vector<std::vector<Eigen::Vector3d>> short_views{{line[0], line[39]}, {line[5]}, {}};
  EXPECT_EQ(classify_laser_lines(short_views), LaserLines::NoLine);
  const std::vector<std::vector<Eigen::Vector3d>> spots{std::vector<Eigen::Vector3d>(5, line[3])};
  EXPECT_EQ(classify_laser_lines(spots), LaserLines::NoLine);
  // A view of two points never counts as a line: its two points could be one outlier
  // and one inlier.
  const std::vector<std::vector<Eigen::Vector3d>> with_pair{line, {line[0] + Eigen::Vector3d(0, 0.05, 0), line[9]}};
  EXPECT_EQ(classify_laser_lines(with_pair), LaserLines::OneView);
}

TEST(LaserPlaneChecks, ASolvedPlaneIsDeterminedAndKeepsOffTheCameraCentre) {
  const PlaneLines g;
  std::mt19937 rng(5);
  const std::vector<std::vector<Eigen::Vector3d>> spanning{
      line_points(g.point(0.0), g.direction(0.0), g.normal, 40, 4e-5, rng),
      line_points(g.point(0.04), g.direction(0.2), g.normal, 40, 4e-5, rng)};
  const LaserPlane plane{g.normal, g.distance};
  EXPECT_FALSE(check_solved_plane(plane, spanning, 0).has_value());

  const auto text = [](const std::optional<error::Error>& e) { return e ? e->to_string() : std::string("none"); };
  EXPECT_EQ(text(check_solved_plane(plane, {spanning.data(), 1}, 0)),
            "numerical failure: laser plane is not determined: only one view has a laser line");
  const std::vector<std::vector<Eigen::Vector3d>> one_line{spanning[0], spanning[0]};
  EXPECT_EQ(text(check_solved_plane(plane, one_line, 0)),
            "numerical failure: laser plane is not determined: the laser lines of all views lie along one line");
  EXPECT_EQ(text(check_solved_plane(plane, std::vector<std::vector<Eigen::Vector3d>>(2), 0)),
            "numerical failure: laser plane is not determined: no view has a measurable laser line");

  // The same lines in a plane that passes 1 mm from the camera centre: a plane that fits
  // any pixel and triangulates nothing. One that keeps 1 % of the scene depth off passes.
  PlaneLines near;
  near.distance = -0.001;
  std::vector<std::vector<Eigen::Vector3d>> near_lines{
      line_points(near.point(0.0), near.direction(0.0), near.normal, 40, 4e-5, rng),
      line_points(near.point(0.04), near.direction(0.2), near.normal, 40, 4e-5, rng)};
  const std::string through = text(check_solved_plane(LaserPlane{near.normal, near.distance}, near_lines, 2));
  EXPECT_EQ(through.rfind("numerical failure: laser plane of camera 2 passes 1.000e-3 m from the camera centre at a "
                          "scene depth of 0.5",
                          0),
            0u)
      << through;
  EXPECT_TRUE(through.ends_with(" m: it cannot triangulate")) << through;
  PlaneLines off = near;
  off.distance = -0.006;
  near_lines = {line_points(off.point(0.0), off.direction(0.0), off.normal, 40, 4e-5, rng),
                line_points(off.point(0.04), off.direction(0.2), off.normal, 40, 4e-5, rng)};
  EXPECT_FALSE(check_solved_plane(LaserPlane{off.normal, off.distance}, near_lines, 2).has_value());
}

}  // namespace
