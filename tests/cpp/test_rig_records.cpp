// Rig pipeline records: the rig extrinsics export assembled from a hand-made estimate,
// the rig hand-eye configuration checks, and the sensor mode's defaults.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/rig/extrinsics_problem.hpp"
#include "pipeline/rig/handeye_problem.hpp"
#include "test_problem_rig_scene.hpp"

namespace {

using lumetra_core::Iso3;
using lumetra_pipeline::error::Error;
namespace rig = lumetra_pipeline::rig;

// The truth of a noise-free rig as the bundle adjustment's estimate.
rig::RigExtrinsicsEstimate truth_estimate(const rig_test::RigScene& s) {
  // The mean error is not set here and keeps the struct's default, so a test that checks it must
  // assign it first.
  rig::RigExtrinsicsEstimate e;
  e.cameras = s.cameras;
  e.cam_to_rig = s.cam_to_rig;
  e.rig_from_target = s.rig_from_target;
  // One entry per camera keeps this list as long as the camera list. Zero is what a noise-free rig
  // seen through its true parameters should give.
  e.per_cam_reproj_errors.assign(s.cameras.size(), 0.0);
  return e;
}

TEST(RigExtrinsicsExport, PinholeRigFromAHandMadeEstimate) {
  rig_test::RigScene s = rig_test::make_rig_scene(3, 4, 0.0, 11);
  // Camera 2 sees nothing: it still gets its (empty) histogram.
  for (auto& view : s.dataset.views) view.obs.cameras[2].reset();
  // Only camera 2's observations are gone. The estimate still holds its intrinsics and pose, so
  // the export must return three cameras and three transforms.
  rig::RigExtrinsicsEstimate e = truth_estimate(s);
  // These figures deliberately disagree with the data, whose recomputed residuals stay below 1e-6
  // px. Finding 0.25 and {0.2, 0.3, 0.0} in the export shows that the statistics are carried over
  // from the estimate, not derived again from the residuals.
  e.mean_reproj_error = 0.25;
  e.per_cam_reproj_errors = {0.2, 0.3, 0.0};

  auto out = rig::RigExtrinsicsProblem::export_(s.dataset, rig::RigExtrinsicsOutput(e), rig::RigExtrinsicsConfig{});
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->kind, lumetra_pipeline::ExportKind::RigExtrinsics);
  EXPECT_FALSE(out->sensors.has_value());
  EXPECT_FALSE(out->image_manifest.has_value());
  EXPECT_EQ(out->cameras, s.cameras);
  ASSERT_EQ(out->cam_se3_rig.size(), 3u);
  for (std::size_t c = 0; c < 3; ++c) {
    // The estimate stores camera-to-rig and the export stores its inverse, so their product must
    // be the identity. The small tolerance allows for rounding in the inversion and the product,
    // while the target poses below are compared exactly because they are passed on unchanged.
    const Iso3 round_trip = out->cam_se3_rig[c] * s.cam_to_rig[c];
    EXPECT_LT(rig_test::rot_err(round_trip, Iso3::identity()), 1e-12);
    EXPECT_LT(round_trip.translation.norm(), 1e-12);
  }
  EXPECT_EQ(out->rig_se3_target, s.rig_from_target);
  EXPECT_EQ(out->mean_reproj_error, 0.25);
  EXPECT_EQ(out->per_cam_reproj_errors, (std::vector<double>{0.2, 0.3, 0.0}));

  const auto& res = out->per_feature_residuals;
  // The expected number of records is counted from the dataset: every point of a filled slot
  // counts once, and an empty slot adds nothing.
  std::size_t points = 0;
  for (const auto& view : s.dataset.views) {
    for (const auto& slot : view.obs.cameras) points += slot ? slot->points_3d.size() : 0;
  }
  ASSERT_EQ(res.target.size(), points);
  for (const auto& r : res.target) {
    // The pixel error is optional, so its presence is asserted before it is dereferenced on the
    // next line.
    ASSERT_TRUE(r.error_px.has_value());
    EXPECT_LT(*r.error_px, 1e-6);
    EXPECT_LT(r.camera, 2u);
  }
  EXPECT_TRUE(res.laser.empty());
  // No laser data means no histogram list at all, unlike a camera without target points, which
  // keeps an entry in the target list.
  EXPECT_FALSE(res.laser_hist_per_camera.has_value());
  ASSERT_TRUE(res.target_hist_per_camera.has_value());
  ASSERT_EQ(res.target_hist_per_camera->size(), 3u);
  EXPECT_EQ((*res.target_hist_per_camera)[0].count + (*res.target_hist_per_camera)[1].count, points);
  const auto& empty = (*res.target_hist_per_camera)[2];
  // With a count of zero the mean and maximum are plain zeros, not the NaN that dividing by the
  // count would give.
  EXPECT_EQ(empty.count, 0u);
  EXPECT_EQ(empty.mean, 0.0);
  EXPECT_EQ(empty.max, 0.0);
}

TEST(RigExtrinsicsExport, ScheimpflugRigSeesThroughTheTilts) {
  const std::vector<lumetra_core::ScheimpflugParams> tilts{{0.04, -0.02}, {-0.03, 0.01}};
  const rig_test::RigScene s = rig_test::make_rig_scene(2, 3, 0.0, 5, tilts);
  rig::RigExtrinsicsScheimpflugEstimate e;
  e.cameras = s.cameras;
  e.sensors = tilts;
  e.cam_to_rig = s.cam_to_rig;
  e.rig_from_target = s.rig_from_target;
  e.per_cam_reproj_errors = {0.0, 0.0};

  // The configuration passed here is a default one, whose sensor mode is pinhole. The tilts are
  // exported all the same, so it is the type of the estimate that selects the tilted path.
  auto out = rig::RigExtrinsicsProblem::export_(s.dataset, rig::RigExtrinsicsOutput(e), {});
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->sensors, tilts);
  // The cameras travel untilted; the residuals use the tilts.
  EXPECT_EQ(out->cameras, s.cameras);
  for (const auto& r : out->per_feature_residuals.target) EXPECT_LT(*r.error_px, 1e-6);

  // Without the tilts the same rig misses its pixels.
  e.sensors = {{0.0, 0.0}, {0.0, 0.0}};
  auto untilted = rig::RigExtrinsicsProblem::export_(s.dataset, rig::RigExtrinsicsOutput(e), {});
  ASSERT_TRUE(untilted.has_value());
  // This is the counterpart to the 1e-6 bound above: with camera 0's tilt of (0.04, -0.02) zeroed,
  // its mean error exceeds a whole pixel, so the small residuals cannot come from a projection
  // that ignores the tilts.
  EXPECT_GT(untilted->per_feature_residuals.target_hist_per_camera->at(0).mean, 1.0);
}

TEST(RigExtrinsicsExport, ResidualFailureIsTheCoreError) {
  const rig_test::RigScene s = rig_test::make_rig_scene(2, 3, 0.0, 5);
  rig::RigExtrinsicsEstimate e = truth_estimate(s);
  // Three views now face two target poses, which gives the counts 2 and 3 in the expected message.
  e.rig_from_target.pop_back();
  auto out = rig::RigExtrinsicsProblem::export_(s.dataset, rig::RigExtrinsicsOutput(e), {});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is<lumetra_pipeline::error::Core>());
  EXPECT_EQ(out.error().to_string(), "invalid input: rig_se3_target count 2 != num_views 3");
}

TEST(RigExtrinsicsConfig, DefaultsAndSensorModeDefaults) {
  const rig::RigExtrinsicsConfig c;
  EXPECT_EQ(c.intrinsics, (lumetra_pipeline::IntrinsicsInitConfig{2, true, false, true}));
  EXPECT_TRUE(std::holds_alternative<rig::PinholeMode>(c.sensor));
  EXPECT_EQ(c.rig.reference_camera_idx, 0u);
  EXPECT_FALSE(c.rig.refine_intrinsics_in_rig_ba);
  EXPECT_EQ(c.solver.max_iters, 50u);
  EXPECT_TRUE(rig::RigExtrinsicsProblem::validate_config(c).has_value());

  const rig::ScheimpflugMode m;
  EXPECT_EQ(m.init_tilt_x, 0.0);
  EXPECT_EQ(m.fix_scheimpflug, (lumetra_optim::problems::ScheimpflugFixMask{false, false}));
  // The flags run k1, k2, k3, p1, p2 and true means held, so by default the per-camera refinement
  // frees only k1 and k2.
  EXPECT_EQ(m.distortion_mask_in_percam_ba, (lumetra_core::DistortionFixMask{false, false, true, true, true}));
  EXPECT_FALSE(m.refine_scheimpflug_in_rig_ba);
  EXPECT_EQ(m.distortion_model, lumetra_optim::ir::DistortionKind::BrownConrady5);
}

// ---------------------------------------------------------------------------------
// Rig hand-eye configuration checks

TEST(RigHandeyeConfig, ChecksInOrder) {
  struct Case {
    // A plain function pointer is enough because none of the lambdas below captures anything.
    void (*edit)(rig::RigHandeyeConfig&);
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {[](rig::RigHandeyeConfig&) {}, nullptr},
      {[](rig::RigHandeyeConfig& c) {
         // Two values are wrong at once and only the solver's is reported, which pins that check
         // ahead of the one on the intrinsics iterations.
         c.solver.max_iters = 0;
         c.intrinsics.init_iterations = 0;
       },
       "max_iters must be positive"},
      {[](rig::RigHandeyeConfig& c) { c.intrinsics.init_iterations = 0; },
       "intrinsics_init_iterations must be positive"},
      {[](rig::RigHandeyeConfig& c) { c.handeye_init.min_motion_angle_deg = 0.0; },
       "min_motion_angle_deg must be positive"},
      {[](rig::RigHandeyeConfig& c) { c.handeye_init.min_motion_angle_deg = 1e-9; }, nullptr},
      {[](rig::RigHandeyeConfig& c) { c.handeye_init.min_motion_angle_deg = std::numeric_limits<double>::quiet_NaN(); },
       "min_motion_angle_deg must be positive"},
      {[](rig::RigHandeyeConfig& c) {
         // The sigma is checked even when refinement of the robot poses is switched off.
         c.handeye_ba.robot_poses.refine = false;
         c.handeye_ba.robot_poses.rot_sigma = 0.0;
       },
       "robot_rot_sigma must be positive"},
      {[](rig::RigHandeyeConfig& c) { c.handeye_ba.robot_poses.trans_sigma = -1.0; },
       "robot_trans_sigma must be positive"},
      {[](rig::RigHandeyeConfig& c) {
         rig::ScheimpflugMode m;
         m.distortion_model = lumetra_optim::ir::DistortionKind::Rational8;
         c.sensor = m;
       },
       "rig Scheimpflug hand-eye calibration supports only the BrownConrady5 distortion model, got Rational8"},
      {[](rig::RigHandeyeConfig& c) { c.sensor = rig::ScheimpflugMode{}; }, nullptr},
  };
  for (const Case& k : cases) {
    // Each case edits a fresh default configuration, so no edit carries over into the next case.
    rig::RigHandeyeConfig config;
    k.edit(config);
    auto r = rig::RigHandeyeProblem::validate_config(config);
    if (k.message == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << k.message;
      EXPECT_EQ(r.error(), Error::invalid_input(k.message));
    }
  }
}

TEST(RigHandeyeConfig, DefaultConfiguration) {
  const rig::RigHandeyeConfig c;
  EXPECT_FALSE(c.manual_init.has_value());
  EXPECT_TRUE(std::holds_alternative<rig::PinholeMode>(c.sensor));
  EXPECT_EQ(c.handeye_init.handeye_mode, lumetra_optim::ir::HandEyeMode::EyeInHand);
  EXPECT_EQ(c.handeye_init.min_motion_angle_deg, 5.0);
  EXPECT_TRUE(c.handeye_ba.robot_poses.refine);
  // The rotation sigma is in radians, half a degree or about 0.00873, whereas the motion angle
  // above is in degrees.
  EXPECT_EQ(c.handeye_ba.robot_poses.rot_sigma, 0.5 * M_PI / 180.0);
  EXPECT_EQ(c.handeye_ba.robot_poses.trans_sigma, 0.001);
  EXPECT_FALSE(c.handeye_ba.refine_cam_se3_rig);
  EXPECT_FALSE(c.handeye_ba.refine_scheimpflug);
}

TEST(RigHandeyeInput, ChecksInOrder) {
  using Input = rig::RigHandeyeProblem::Input;
  const rig_test::RigScene s = rig_test::make_rig_scene(2, 3, 0.0, 5);
  Input input;
  input.num_cameras = 2;
  for (const auto& v : s.dataset.views) input.views.push_back({v.obs, {}});
  EXPECT_TRUE(rig::RigHandeyeProblem::validate_input(input).has_value());

  Input two_views = input;
  two_views.views.pop_back();
  // Both counts are now too low, and the expected error is the one for views (need 3, got 2), so
  // views are checked before cameras.
  two_views.num_cameras = 1;
  EXPECT_EQ(rig::RigHandeyeProblem::validate_input(two_views).error(), Error::insufficient_data(3, 2));

  Input one_camera = input;
  // The views still carry two slots each, but the minimum of two cameras is reported before any
  // mismatch of slots.
  one_camera.num_cameras = 1;
  EXPECT_EQ(rig::RigHandeyeProblem::validate_input(one_camera).error(), Error::insufficient_data(2, 1));

  Input bad = input;
  // Clearing and resizing leaves two empty slots, so view 2 has the right length but no
  // observation.
  bad.views[2].obs.cameras.clear();
  bad.views[2].obs.cameras.resize(2);
  // View 1 gets a third slot while view 2 is also bad. The earlier view is reported first, and
  // view 2's fault only appears once this slot is removed.
  bad.views[1].obs.cameras.push_back(std::nullopt);
  EXPECT_EQ(rig::RigHandeyeProblem::validate_input(bad).error().to_string(),
            "invalid input: view 1 has 3 cameras, expected 2");
  bad.views[1].obs.cameras.pop_back();
  EXPECT_EQ(rig::RigHandeyeProblem::validate_input(bad).error().to_string(),
            "invalid input: view 2 has no observations from any camera");
  // One camera's observation is enough for a view to be accepted.
  bad.views[2].obs.cameras[1] = input.views[2].obs.cameras[1];
  EXPECT_TRUE(rig::RigHandeyeProblem::validate_input(bad).has_value());
}

TEST(RigHandeyeManualInit, HandsItsListsToTheBootstrap) {
  rig::RigHandeyeIntrinsicsManualInit m;
  m.per_cam_intrinsics = std::vector<lumetra_core::FxFyCxCySkew>{};
  m.per_cam_sensors = std::vector<lumetra_core::ScheimpflugParams>{{0.1, 0.0}};
  // The lists have lengths 0 and 1, yet nothing is refused here: lengths are compared with the
  // camera count in the bootstrap step. The empty list must stay present, since an absent one
  // would mean automatic estimation.
  const rig::RigIntrinsicsSeeds seeds = m.seeds();
  EXPECT_EQ(seeds.per_cam_intrinsics, m.per_cam_intrinsics);
  EXPECT_FALSE(seeds.per_cam_distortion.has_value());
  EXPECT_EQ(seeds.per_cam_sensors, m.per_cam_sensors);
}

}  // namespace
