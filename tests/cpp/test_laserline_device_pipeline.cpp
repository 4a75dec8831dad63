// The laser-line device pipeline on a session: the steps' state, output and log, the
// manual seeds, and the step failures with their texts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "laser_scene.hpp"
#include "pipeline/laser/device_steps.hpp"

namespace {

using namespace lumetra_pipeline::laser;
using lumetra_optim::params::LaserPlane;

// ASSERT_* works only in functions returning void, so a rejected input is recorded here with
// EXPECT_TRUE and the session is returned all the same.
LaserlineDeviceSession session_of(const lumetra_test::LaserScene& scene) {
  LaserlineDeviceSession session;
  EXPECT_TRUE(session.set_input(lumetra_test::views_of(scene)).has_value());
  return session;
}

// Walks one session through the call order: optimising before any init fails, run_calibration
// performs init and then optimize, and a second init follows on the finished session.
TEST(LaserlineDevicePipeline, StepsFillStateOutputAndLog) {
  const lumetra_test::LaserScene scene = lumetra_test::make_laser_scene(6, 0.1, 31);
  LaserlineDeviceSession session = session_of(scene);
  LaserlineDeviceConfig config;
  // Seeds the sensor with the scene's own tilt. The output's sensor is later compared with this
  // value exactly, so under this config the optimisation has to leave the tilt as it was given.
  config.sensor_init = {scene.camera.tilt[0], scene.camera.tilt[1]};
  ASSERT_TRUE(session.set_config(config).has_value());

  // Called too early on purpose. The log size of 2 checked below also shows that this failure adds
  // no entry of its own.
  auto fresh = step_optimize(session);
  ASSERT_FALSE(fresh.has_value());
  EXPECT_EQ(fresh.error().to_string(), "session resource not available: initial params (call step_init first)");

  ASSERT_TRUE(run_calibration(session).has_value());
  const LaserlineDeviceState& state = session.state();
  ASSERT_TRUE(state.initial_params && state.plane_init_rmse && state.final_cost && state.mean_laser_error);
  EXPECT_EQ(state.per_view_laser_errors->size(), 6u);
  ASSERT_TRUE(session.output().has_value());
  EXPECT_EQ(session.output()->estimate.params.sensor, config.sensor_init);

  const auto& log = session.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].operation, "init");
  const std::string init_notes = log[0].notes.value_or("");
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // numbers that follow vary with the fit and are not pinned.
  EXPECT_EQ(init_notes.rfind("fx=", 0), 0u) << init_notes;
  EXPECT_NE(init_notes.find(", plane_rmse="), std::string::npos) << init_notes;
  EXPECT_TRUE(init_notes.ends_with(" (auto: intrinsics, distortion, poses, plane)")) << init_notes;
  EXPECT_EQ(log[1].operation, "optimize");
  EXPECT_EQ(log[1].notes.value_or("").rfind("mean reproj=", 0), 0u);
  EXPECT_NE(log[1].notes.value_or("").find("px, mean laser="), std::string::npos);

  // A second init clears the results of the optimisation but keeps the output.
  ASSERT_TRUE(step_init_with_seed(session, {}).has_value());
  EXPECT_FALSE(session.state().final_cost.has_value());
  EXPECT_FALSE(session.state().per_view_reproj_errors.has_value());
  EXPECT_TRUE(session.output().has_value());
  // The export succeeds although final_cost has just been cleared, so it rests on the kept output
  // and not on the state's optimisation results.
  EXPECT_TRUE(session.export_().has_value());
}

TEST(LaserlineDevicePipeline, ManualSeeds) {
  const lumetra_test::LaserScene scene = lumetra_test::make_laser_scene(5, 0.0, 32);
  const auto truth = lumetra_test::truth_of(scene);
  LaserlineDeviceSession session = session_of(scene);

  // Seed intrinsics without distortion: all-zero distortion with iters 0; a seed plane
  // is used as given and leaves no plane-fit RMS.
  LaserlineDeviceManualInit seed;
  seed.intrinsics = truth.intrinsics;
  // The normal has length 2, not 1; the plane that init returns is compared exactly with this
  // seed.
  seed.plane = LaserPlane{Eigen::Vector3d(0.0, 0.0, 2.0), -1.0};
  auto init = step_init_with_seed(session, seed);
  ASSERT_TRUE(init.has_value()) << init.error().to_string();
  EXPECT_EQ(init->params.distortion, lumetra_core::BrownConrady5{});
  EXPECT_EQ(init->params.plane, *seed.plane);
  EXPECT_FALSE(init->plane_rmse.has_value());
  EXPECT_FALSE(session.state().plane_init_rmse.has_value());
  EXPECT_TRUE(session.log().back().notes.value_or("").ends_with(
      "plane=manual (manual: intrinsics, plane; auto: distortion, poses)"));

  // Seed poses of the wrong count: estimated intrinsics first, then a logged failure.
  LaserlineDeviceManualInit wrong;
  // Only the count matters: two default poses against the scene's five views give the 2 and the 5
  // in the message.
  wrong.poses = std::vector<lumetra_core::Iso3>(2);
  // Counted beforehand, so the check below sees exactly one new entry whatever the earlier init
  // logged.
  const std::size_t entries = session.log().size();
  auto failed = step_init_with_seed(session, wrong);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "invalid input: manual poses count (2) does not match view count (5)");
  ASSERT_EQ(session.log().size(), entries + 1);
  EXPECT_FALSE(session.log().back().success);
  EXPECT_EQ(session.log().back().operation, "init");
  // The state of the earlier init is untouched.
  EXPECT_EQ(session.state().initial_params->plane, *seed.plane);
}

TEST(LaserlineDevicePipeline, InitFailuresNameTheirStage) {
  lumetra_test::LaserScene scene = lumetra_test::make_laser_scene(4, 0.0, 33);
  // Every target point of view 2 on one line: its homography fails.
  for (auto& p : scene.views[2].points_3d) p.y() = 0.0;
  LaserlineDeviceSession session = session_of(scene);
  // With the intrinsics seeded, init has no need to estimate them; the poses are still left to it.
  LaserlineDeviceManualInit seed;
  seed.intrinsics = lumetra_test::truth_of(scene).intrinsics;
  auto r = step_init_with_seed(session, seed);
  ASSERT_FALSE(r.has_value());
  // The view number is the zero-based index of the view flattened above. Only the prefix is
  // compared, which leaves the underlying reason after the colon free to change.
  EXPECT_EQ(r.error().to_string().rfind("numerical failure: failed to compute homography for view 2: ", 0), 0u)
      << r.error().to_string();
  EXPECT_FALSE(session.state().initial_params.has_value());
  // Unlike the wrong pose count in ManualSeeds, this failure leaves no log entry.
  EXPECT_TRUE(session.log().empty());
}

// Calls the export directly, without a session or an optimisation: the true parameters serve as
// the estimate, and dropping one of three poses leaves 2 against 3 views.
TEST(LaserlineDevicePipeline, ExportChecksPoseCount) {
  const lumetra_test::LaserScene scene = lumetra_test::make_laser_scene(3, 0.0, 34);
  LaserlineDeviceOutput output;
  output.estimate.params = lumetra_test::truth_of(scene);
  output.estimate.params.poses.pop_back();
  auto e = LaserlineDeviceProblem::export_(lumetra_test::views_of(scene), output, {});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().to_string(), "invalid input: camera_se3_target count 2 != view count 3");
}

}  // namespace
