// The per-camera stages of the rig pipelines on a rig extrinsics session: the
// bootstrap with its seeds, provenance and pose table, the per-camera refinement with
// its fixed option tables, and the divergence guard.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/rig/extrinsics_steps.hpp"
#include "pipeline/rig/family.hpp"
#include "rig_pipeline_scene.hpp"

namespace {

using lumetra_core::BrownConrady5;
using lumetra_core::FxFyCxCySkew;
using lumetra_core::Iso3;
using lumetra_core::ScheimpflugParams;
using lumetra_pipeline::error::Error;
namespace rig = lumetra_pipeline::rig;

// Three cameras, twelve views, a little noise; camera 2 misses every third view and
// camera 1 misses view 4, so each camera's views are a different subset of the rig's.
const rig_test::RigScene& pinhole_scene() {
  static const rig_test::RigScene s = rig_test::partial_rig_scene();
  return s;
}

const std::vector<ScheimpflugParams> kTilts{{0.05, -0.01}, {-0.04, 0.015}, {0.03, 0.02}};

const rig_test::RigScene& tilted_scene() {
  static const rig_test::RigScene s = rig_test::partial_rig_scene(kTilts);
  return s;
}

rig::RigExtrinsicsConfig scheimpflug_config() {
  rig::RigExtrinsicsConfig c;
  c.sensor = rig::ScheimpflugMode{};
  return c;
}

rig::RigExtrinsicsSession session_for(const rig_test::RigScene& s, rig::RigExtrinsicsConfig config = {}) {
  rig::RigExtrinsicsSession session;
  EXPECT_TRUE(session.set_input(s.dataset).has_value());
  EXPECT_TRUE(session.set_config(std::move(config)).has_value());
  return session;
}

Iso3 cam_se3_target(const rig_test::RigScene& s, std::size_t c, std::size_t v) {
  return s.cam_to_rig[c].inverse() * s.rig_from_target[v];
}

// ---------------------------------------------------------------------------------
// Bootstrap

TEST(RigBootstrap, SeedLengthsAreCheckedInOrder) {
  auto session = session_for(pinhole_scene());
  rig::RigIntrinsicsSeeds seeds;
  seeds.per_cam_intrinsics = std::vector<FxFyCxCySkew>(2);
  seeds.per_cam_distortion = std::vector<BrownConrady5>(4);
  auto r = rig::step_intrinsics_init_all_with_seed(session, seeds);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::invalid_input("per_cam_intrinsics length (2) != num_cameras (3)"));

  seeds.per_cam_intrinsics.reset();
  r = rig::step_intrinsics_init_all_with_seed(session, seeds);
  EXPECT_EQ(r.error(), Error::invalid_input("per_cam_distortion length (4) != num_cameras (3)"));

  // An empty list is present, and must have one entry per camera too.
  seeds = {};
  seeds.per_cam_sensors = std::vector<ScheimpflugParams>{};
  auto tilted = session_for(pinhole_scene(), scheimpflug_config());
  r = rig::step_intrinsics_init_all_with_seed(tilted, seeds);
  EXPECT_EQ(r.error(), Error::invalid_input("per_cam_sensors length (0) != num_cameras (3)"));
  // Nothing was logged and nothing stored.
  EXPECT_TRUE(session.log().empty());
  EXPECT_TRUE(tilted.log().empty());
  EXPECT_FALSE(session.state().per_cam_intrinsics.has_value());

  // A pinhole rig neither checks nor lists the tilts.
  ASSERT_TRUE(rig::step_intrinsics_init_all_with_seed(session, seeds).has_value());
  EXPECT_EQ(*session.log().back().notes, "initialized 3 cameras (auto: per_cam_intrinsics, per_cam_distortion)");
  EXPECT_TRUE(session.state().intrinsics_seeds_all_auto);
  EXPECT_FALSE(session.state().per_cam_sensors.has_value());
}

TEST(RigBootstrap, PoseTableIsIndexedByRigViewAndNearTheTruth) {
  const auto& s = pinhole_scene();
  auto session = session_for(s);
  auto r = rig::step_intrinsics_init_all_with_seed(session, {});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(session.log().back().operation, "intrinsics_init_all");
  const auto& poses = *session.state().per_cam_target_poses;
  ASSERT_EQ(poses.size(), s.dataset.views.size());
  for (std::size_t v = 0; v < poses.size(); ++v) {
    ASSERT_EQ(poses[v].size(), 3u);
    for (std::size_t c = 0; c < 3; ++c) {
      const bool seen = s.dataset.views[v].obs.cameras[c].has_value();
      ASSERT_EQ(poses[v][c].has_value(), seen) << "view " << v << " camera " << c;
      if (!seen) continue;
      // Closed form that ignores the distortion: within several degrees and centimetres.
      EXPECT_LT(rig_test::rot_err(*poses[v][c], cam_se3_target(s, c, v)), 0.12);
      EXPECT_LT(rig_test::trans_err(*poses[v][c], cam_se3_target(s, c, v)), 0.05);
    }
  }
  const auto& cameras = *session.state().per_cam_intrinsics;
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_NEAR(cameras[c].k.fx, s.cameras[c].k.fx, 0.03 * s.cameras[c].k.fx) << c;
    EXPECT_NEAR(cameras[c].k.fy, s.cameras[c].k.fy, 0.03 * s.cameras[c].k.fy) << c;
    EXPECT_EQ(cameras[c].k.skew, 0.0);
    EXPECT_EQ(cameras[c].dist.k3, 0.0);  // fix_k3 by default
    EXPECT_EQ(cameras[c].dist.iters, 8u);
  }
}

TEST(RigBootstrap, ManualIntrinsicsWithoutDistortionGiveZeroDistortion) {
  const auto& s = pinhole_scene();
  auto session = session_for(s);
  rig::RigIntrinsicsSeeds seeds;
  seeds.per_cam_intrinsics = std::vector<FxFyCxCySkew>{s.cameras[0].k, s.cameras[1].k, s.cameras[2].k};
  ASSERT_TRUE(rig::step_intrinsics_init_all_with_seed(session, seeds).has_value());
  const auto& cameras = *session.state().per_cam_intrinsics;
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(cameras[c].k, s.cameras[c].k);
    EXPECT_EQ(cameras[c].dist, BrownConrady5{});
    EXPECT_EQ(cameras[c].dist.iters, 0u);
  }
  EXPECT_EQ(*session.log().back().notes,
            "initialized 3 cameras (manual: per_cam_intrinsics; auto: per_cam_distortion)");
  EXPECT_FALSE(session.state().intrinsics_seeds_all_auto);

  // Manual distortion over an estimate: the estimated intrinsics stay.
  seeds = {};
  seeds.per_cam_distortion = std::vector<BrownConrady5>(3, BrownConrady5{0.1, 0.0, 0.0, 0.0, 0.0, 3});
  ASSERT_TRUE(rig::step_intrinsics_init_all_with_seed(session, seeds).has_value());
  EXPECT_EQ((*session.state().per_cam_intrinsics)[1].dist, (BrownConrady5{0.1, 0.0, 0.0, 0.0, 0.0, 3}));
  EXPECT_NEAR((*session.state().per_cam_intrinsics)[1].k.fx, s.cameras[1].k.fx, 0.03 * s.cameras[1].k.fx);
}

TEST(RigBootstrap, CameraWithTooFewViewsIsNamed) {
  rig_test::RigScene s = pinhole_scene();
  for (std::size_t v = 2; v < s.dataset.views.size(); ++v) s.dataset.views[v].obs.cameras[1].reset();
  auto session = session_for(s);
  auto r = rig::step_intrinsics_init_all_with_seed(session, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "numerical failure: camera 1 has insufficient views: insufficient data: need 3, got 2");
  EXPECT_TRUE(session.log().empty());
  EXPECT_FALSE(session.state().per_cam_intrinsics.has_value());
}

TEST(RigBootstrap, PoseFailureNamesTheCamerasOwnView) {
  const auto& s = pinhole_scene();
  // Camera 1 sees rig views 0, 1, 2, 3, 5, ...: its view 4 is rig view 5. Putting all of
  // that view's target points on one line leaves its homography undetermined.
  auto views = rig::extract_camera_views(s.dataset, 1);
  auto& obs = views[5]->obs;
  for (auto& p : obs.points_3d) p.y() = 0.0;
  auto planar = rig::views_to_planar_dataset(views);
  ASSERT_TRUE(planar.has_value());
  EXPECT_EQ(planar->view_indices[4], 5u);
  auto poses = rig::estimate_poses_for_camera(1, planar->dataset, s.cameras[1].k);
  ASSERT_FALSE(poses.has_value());
  EXPECT_TRUE(poses.error().to_string().starts_with(
      "numerical failure: pose estimation failed for cam 1 view 4: numerical failure: "))
      << poses.error().to_string();
}

TEST(RigBootstrap, ScheimpflugSeedsAndProvenance) {
  rig::ScheimpflugMode mode;
  mode.init_tilt_x = 0.1;
  const lumetra_linear::IterativeIntrinsicsOptions iterative;
  auto options = rig::scheimpflug_init_options(iterative, mode, std::nullopt);
  EXPECT_EQ(options.tilt_x_seeds.size(), 10u);
  EXPECT_EQ(options.tilt_x_seeds.back(), 0.1);
  EXPECT_EQ(options.tilt_y_seeds.size(), 5u);  // 0.0 is listed already
  EXPECT_EQ(options.refine_rounds, 2u);
  for (double listed_or_far : {0.04, 0.35, -0.31, std::numeric_limits<double>::quiet_NaN()}) {
    mode.init_tilt_x = listed_or_far;
    EXPECT_EQ(rig::scheimpflug_init_options(iterative, mode, std::nullopt).tilt_x_seeds.size(), 9u);
  }
  // The coefficients the camera's own refinement holds (k3, p1, p2 by default) are not
  // fitted by the closed form either, whatever the intrinsics configuration says; freed
  // there, they follow the configuration.
  EXPECT_TRUE(options.distortion_fit.fix_tangential);
  EXPECT_TRUE(options.distortion_fit.fix_k3);
  EXPECT_FALSE(iterative.distortion_fit.fix_tangential);
  for (auto [p1, p2, fixed] : {std::tuple{true, false, true}, {false, true, true}, {false, false, false}}) {
    rig::ScheimpflugMode freed = mode;
    freed.distortion_mask_in_percam_ba = {false, false, false, p1, p2};
    const auto o = rig::scheimpflug_init_options(iterative, freed, std::nullopt);
    EXPECT_EQ(o.distortion_fit.fix_tangential, fixed) << p1 << p2;
    EXPECT_EQ(o.distortion_fit.fix_k3, iterative.distortion_fit.fix_k3);
  }
  options = rig::scheimpflug_init_options(iterative, mode, ScheimpflugParams{0.02, -0.03});
  EXPECT_EQ(options.tilt_x_seeds, (std::vector<double>{0.02}));
  EXPECT_EQ(options.tilt_y_seeds, (std::vector<double>{-0.03}));
  EXPECT_EQ(options.refine_rounds, 0u);

  const auto [manual, automatic] = rig::classify_seed_provenance(
      rig::RigIntrinsicsSeeds{std::vector<FxFyCxCySkew>{}, std::nullopt, std::nullopt}, true);
  EXPECT_EQ(manual, (std::vector<std::string>{"per_cam_intrinsics"}));
  EXPECT_EQ(automatic, (std::vector<std::string>{"per_cam_distortion", "per_cam_sensors"}));
}

TEST(RigBootstrap, ScheimpflugManualIntrinsicsTakeTheModesTilt) {
  const auto& s = tilted_scene();
  rig::RigExtrinsicsConfig config = scheimpflug_config();
  std::get<rig::ScheimpflugMode>(config.sensor).init_tilt_x = 0.02;
  std::get<rig::ScheimpflugMode>(config.sensor).init_tilt_y = -0.01;
  auto session = session_for(s, config);
  rig::RigIntrinsicsSeeds seeds;
  seeds.per_cam_intrinsics = std::vector<FxFyCxCySkew>{s.cameras[0].k, s.cameras[1].k, s.cameras[2].k};
  ASSERT_TRUE(rig::step_intrinsics_init_all_with_seed(session, seeds).has_value());
  for (const auto& tilt : *session.state().per_cam_sensors) EXPECT_EQ(tilt, (ScheimpflugParams{0.02, -0.01}));
  EXPECT_EQ(*session.log().back().notes,
            "initialized 3 cameras (manual: per_cam_intrinsics; auto: per_cam_distortion, per_cam_sensors)");
}

TEST(RigBootstrap, ScheimpflugRigBootstrapsEveryCameraNearItsTruth) {
  const auto& s = tilted_scene();
  auto session = session_for(s, scheimpflug_config());
  auto r = rig::step_intrinsics_init_all_with_seed(session, {});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*session.log().back().notes,
            "initialized 3 cameras (auto: per_cam_intrinsics, per_cam_distortion, per_cam_sensors)");
  const auto& cameras = *session.state().per_cam_intrinsics;
  const auto& tilts = *session.state().per_cam_sensors;
  ASSERT_EQ(tilts.size(), 3u);
  for (std::size_t c = 0; c < 3; ++c) {
    // A small tilt is nearly the same as a turn of the camera plus a shift of the
    // principal point (K·H factors as a triangular matrix times a rotation), so only
    // the lens distortion tells them apart. The focal lengths are well determined; the
    // tilt stays within the search's limits.
    EXPECT_NEAR(cameras[c].k.fx, s.cameras[c].k.fx, 0.05 * s.cameras[c].k.fx) << c;
    EXPECT_NEAR(cameras[c].k.fy, s.cameras[c].k.fy, 0.05 * s.cameras[c].k.fy) << c;
    EXPECT_LE(std::abs(tilts[c].tilt_x), 0.3) << c;
    EXPECT_LE(std::abs(tilts[c].tilt_y), 0.3) << c;
  }
  const auto& poses = *session.state().per_cam_target_poses;
  for (std::size_t v = 0; v < poses.size(); ++v) {
    for (std::size_t c = 0; c < 3; ++c) {
      EXPECT_EQ(poses[v][c].has_value(), s.dataset.views[v].obs.cameras[c].has_value());
    }
  }
}

// ---------------------------------------------------------------------------------
// Refinement and guard

TEST(RigDivergenceGuard, Text) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto r = rig::guard_percam_reproj_errors(std::vector<double>{0.4, 75.5, nan});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "numerical failure: per-camera intrinsics diverged for 2 of 3 cameras (camera 1: 75.500 px, camera 2: "
            "NaN px); refusing to poison the rig solve \u2014 check detections/init for these cameras");
  EXPECT_TRUE(rig::guard_percam_reproj_errors(std::vector<double>{50.0, 0.0}).has_value());
  r = rig::guard_percam_reproj_errors(std::vector<double>{50.0000001, std::numeric_limits<double>::infinity()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "numerical failure: per-camera intrinsics diverged for 2 of 2 cameras (camera 0: 50.000 px, camera 1: "
            "inf px); refusing to poison the rig solve \u2014 check detections/init for these cameras");
}

TEST(RigPercamRefinement, NeedsTheBootstrap) {
  auto session = session_for(pinhole_scene());
  auto r = rig::step_intrinsics_optimize_all(session);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::not_available("per-camera intrinsics (call step_intrinsics_init_all first)"));
}

TEST(RigPercamRefinement, PinholeMasksIgnoreTheBootstrapFlags) {
  rig::RigExtrinsicsConfig config;
  config.intrinsics.fix_k3 = false;  // shapes only the bootstrap
  config.intrinsics.fix_tangential = true;
  auto session = session_for(pinhole_scene(), config);
  ASSERT_TRUE(rig::step_intrinsics_init_all_with_seed(session, {}).has_value());
  const auto boot = *session.state().per_cam_intrinsics;
  ASSERT_TRUE(rig::step_intrinsics_optimize_all(session).has_value());
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_NE(boot[c].dist.k3, 0.0);
    EXPECT_EQ((*session.state().per_cam_intrinsics)[c].dist.k3, boot[c].dist.k3) << c;
    EXPECT_EQ(boot[c].dist.p1, 0.0);
    EXPECT_NE((*session.state().per_cam_intrinsics)[c].dist.p1, 0.0) << c;
  }
}

TEST(RigPercamRefinement, PinholeRefinesTowardsTheTruth) {
  const auto& s = pinhole_scene();
  auto session = session_for(s);
  ASSERT_TRUE(rig::step_intrinsics_init_all_with_seed(session, {}).has_value());

  auto r = rig::step_intrinsics_optimize_all(session);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const auto& cameras = *session.state().per_cam_intrinsics;
  const auto& errors = *session.state().per_cam_reproj_errors;
  ASSERT_EQ(errors.size(), 3u);
  double sum = 0.0;
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(cameras[c].dist.k3, 0.0) << c;
    EXPECT_LT(errors[c], 0.2) << c;  // 0.1 px noise: a mean distance of about 0.125 px
    EXPECT_NEAR(cameras[c].k.fx, s.cameras[c].k.fx, 0.01 * s.cameras[c].k.fx) << c;
    EXPECT_NEAR(cameras[c].k.cx, s.cameras[c].k.cx, 5.0) << c;
    sum += errors[c];
  }
  EXPECT_EQ(session.log().back().operation, "intrinsics_optimize_all");
  EXPECT_EQ(*session.log().back().notes,
            fmt::format("avg_reproj_err={:.3}px", lumetra_core::numfmt::Num{sum / 3.0}));

  // Refined poses land in the rig-view table where each camera saw the target.
  const auto& poses = *session.state().per_cam_target_poses;
  for (std::size_t v = 0; v < poses.size(); ++v) {
    for (std::size_t c = 0; c < 3; ++c) {
      if (!poses[v][c]) continue;
      EXPECT_LT(rig_test::rot_err(*poses[v][c], cam_se3_target(s, c, v)), 0.01);
    }
  }
}

TEST(RigPercamRefinement, ASecondRunStartsFromTheFirstRunsResult) {
  const auto& s = pinhole_scene();
  auto session = session_for(s);
  ASSERT_TRUE(rig::step_intrinsics_init_all_with_seed(session, {}).has_value());
  const rig::RigOptimizeOptions one_step{1, std::nullopt};
  auto first = rig::step_intrinsics_optimize_all(session, one_step);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto second = rig::step_intrinsics_optimize_all(session, one_step);
  ASSERT_TRUE(second.has_value());
  double before = 0.0, after = 0.0;
  for (std::size_t c = 0; c < 3; ++c) {
    before += first->reproj_errors[c];
    after += second->reproj_errors[c];
  }
  // One iteration each: the second can only improve on the first if it starts there.
  EXPECT_LT(after, before);
  EXPECT_EQ(*session.state().per_cam_reproj_errors, second->reproj_errors);
}

TEST(RigPercamRefinement, ScheimpflugHoldsNoPoseAndKeepsFixedTilts) {
  const auto& s = tilted_scene();
  rig::RigExtrinsicsConfig config = scheimpflug_config();
  std::get<rig::ScheimpflugMode>(config.sensor).fix_scheimpflug = {true, true};
  auto session = session_for(s, config);
  ASSERT_TRUE(rig::step_intrinsics_init_all_with_seed(session, {}).has_value());
  const auto boot_poses = *session.state().per_cam_target_poses;
  const auto boot_tilts = *session.state().per_cam_sensors;
  auto r = rig::step_intrinsics_optimize_all(session);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*session.state().per_cam_sensors, boot_tilts);
  ASSERT_TRUE(r->sensors.has_value());
  const auto& poses = *session.state().per_cam_target_poses;
  // Every camera's first view (rig view 0 for cameras 0 and 1, rig view 1 for camera 2)
  // moves like the others.
  EXPECT_NE(*poses[0][0], *boot_poses[0][0]);
  EXPECT_NE(*poses[0][1], *boot_poses[0][1]);
  EXPECT_NE(*poses[1][2], *boot_poses[1][2]);
  EXPECT_TRUE(rig::scheimpflug_percam_solve_options(rig::ScheimpflugMode{}, {}).fix_poses.empty());
}

TEST(RigPercamRefinement, ScheimpflugRigRefinesEveryCamera) {
  const auto& s = tilted_scene();
  auto session = session_for(s, scheimpflug_config());
  ASSERT_TRUE(rig::step_intrinsics_init_all_with_seed(session, {}).has_value());
  auto r = rig::step_intrinsics_optimize_all(session);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(r->sensors.has_value());
  EXPECT_EQ(*session.state().per_cam_sensors, *r->sensors);
  const auto& cameras = *session.state().per_cam_intrinsics;
  for (std::size_t c = 0; c < 3; ++c) {
    // At the noise: 0.1 px per axis is a mean distance of 0.125 px. A camera bent
    // around a held pose, or around tangential terms the closed form fitted and the
    // refinement then held, ends well above it.
    EXPECT_LT(r->reproj_errors[c], 0.15) << c;
    EXPECT_NEAR(cameras[c].k.fx, s.cameras[c].k.fx, 0.05 * s.cameras[c].k.fx) << c;
    // Held by the mode's default mask, and never fitted by the closed form.
    EXPECT_EQ(cameras[c].dist.k3, 0.0);
    EXPECT_EQ(cameras[c].dist.p1, 0.0);
    EXPECT_EQ(cameras[c].dist.p2, 0.0);
  }
}

}  // namespace
