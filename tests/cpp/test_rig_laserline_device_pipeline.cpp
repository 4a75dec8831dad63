// The rig laser-line device pipeline on a session: the sources of the starting planes
// and their notes, the logged and unlogged failures, the output and the export.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "laser_test_support.hpp"
#include "pipeline/laser/rig_steps.hpp"
#include "rig_laser_scene.hpp"

namespace {

using lumetra_test::error_text;

using namespace lumetra_pipeline::laser;
using lumetra_core::Iso3;

// Turns a synthetic scene into a complete input with consistent per-camera and per-view lengths.
// initial_planes_cam stays unset, so a test that adds nothing gets its starting planes from the
// linear fit.
RigLaserlineDeviceInput input_of(const lumetra_test::RigLaserScene& scene) {
  const auto up = lumetra_test::upstream_of(scene);
  RigLaserlineDeviceInput input;
  input.dataset = scene.dataset;
  input.upstream.intrinsics = up.intrinsics;
  input.upstream.distortion = up.distortion;
  input.upstream.sensors = up.sensors;
  // The scene's upstream poses map camera to rig while the input takes rig to camera, hence the
  // inverse. Appending in loop order keeps entry i belonging to camera i.
  for (const Iso3& e : up.cam_to_rig) input.upstream.cam_se3_rig.push_back(e.inverse());
  input.upstream.rig_se3_target = up.rig_se3_target;
  return input;
}

TEST(RigLaserlineDevicePipeline, LinearFitThenOptimise) {
  const auto scene = lumetra_test::make_rig_laser_scene(2, 5, 0.0, 21);
  RigLaserlineDeviceSession session;
  ASSERT_TRUE(session.set_input(input_of(scene)).has_value());
  // Optimising before init is refused without a log entry, which is why the log holds exactly two
  // entries after the full run below.
  EXPECT_EQ(error_text(step_optimize(session)),
            "session resource not available: initial planes (call step_init first)");
  EXPECT_TRUE(session.log().empty());

  ASSERT_TRUE(run_calibration(session).has_value());
  const auto& log = session.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].operation, "init");
  EXPECT_EQ(log[0].notes, "initial planes set (auto: linear fit)");
  EXPECT_EQ(log[1].operation, "optimize");
  // rfind with start 0 returns 0 only when the note begins with this text, so whatever follows the
  // error figure is left open. An absent note becomes an empty string and fails the comparison
  // instead of throwing.
  EXPECT_EQ(log[1].notes.value_or("").rfind("2 planes calibrated, mean_reproj=0.000px", 0), 0u);
  // The noise-free fit is already the plane.
  ASSERT_TRUE(session.state().initial_planes.has_value());
  // The difference of the normals is taken without aligning signs, so a fit that returned the same
  // plane with a flipped normal would fail here.
  EXPECT_LT(((*session.state().initial_planes)[1].normal - scene.planes_cam[1].normal).norm(), 1e-9);

  auto exported = session.export_();
  ASSERT_TRUE(exported.has_value()) << exported.error().to_string();
  EXPECT_EQ(exported->laser_planes_cam.size(), 2u);
  EXPECT_LT(exported->mean_reproj_error, 1e-9);
  ASSERT_TRUE(exported->per_feature_residuals.laser_hist_per_camera.has_value());
  EXPECT_EQ(exported->per_feature_residuals.laser_hist_per_camera->size(), 2u);
  // Exact equality, with no tolerance: the upstream intrinsics and sensors must reach the export
  // unchanged by the solve.
  EXPECT_EQ(exported->cameras[0].k, session.input()->upstream.intrinsics[0]);
  EXPECT_EQ(exported->sensors, session.input()->upstream.sensors);
}

TEST(RigLaserlineDevicePipeline, ExportRefusesAMeanOverNoProjectedPoint) {
  const auto scene = lumetra_test::make_rig_laser_scene(2, 5, 0.0, 21);
  RigLaserlineDeviceSession session;
  ASSERT_TRUE(session.set_input(input_of(scene)).has_value());
  ASSERT_TRUE(run_calibration(session).has_value());
  // The same calibration exported against a target moved behind the rig: no target
  // point projects, so there is no mean to report (0 px would read as a perfect fit).
  RigLaserlineDeviceInput behind = *session.input();
  for (Iso3& pose : behind.upstream.rig_se3_target) pose.translation.z() = -pose.translation.z();
  // export_ is called on the problem with the altered copy, so the session keeps its own input and
  // output. Passing the unchanged output shows that the refusal comes from the moved target alone.
  EXPECT_EQ(error_text(RigLaserlineDeviceProblem::export_(behind, *session.output(), {})),
            "invalid input: no valid projections for error computation");
}

TEST(RigLaserlineDevicePipeline, PlanesFromTheSeedOrTheInput) {
  const auto scene = lumetra_test::make_rig_laser_scene(2, 3, 0.0, 22);
  RigLaserlineDeviceInput input = input_of(scene);
  input.initial_planes_cam = scene.planes_cam;
  RigLaserlineDeviceSession session;
  ASSERT_TRUE(session.set_input(input).has_value());
  // An empty seed falls back to the planes in the input, and these take precedence over the linear
  // fit.
  ASSERT_TRUE(step_init_with_seed(session, {}).has_value());
  EXPECT_EQ(session.log().back().notes, "initial planes set (input: initial_planes_cam)");

  // A seed of the wrong length is logged and changes nothing.
  RigLaserlineDeviceManualInit seed{std::vector<LaserPlane>{scene.planes_cam[0]}};
  EXPECT_EQ(error_text(step_init_with_seed(session, seed)),
            "invalid input: manual planes_cam length (1) != num_cameras (2)");
  EXPECT_FALSE(session.log().back().success);
  // The logged note carries the bare message, without the "invalid input: " prefix that the
  // returned error's text has.
  EXPECT_EQ(session.log().back().notes, "manual planes_cam length (1) != num_cameras (2)");
  EXPECT_EQ(*session.state().initial_planes, scene.planes_cam);

  // Seed planes are used as given, not renormalised.
  LaserPlane unnormalised{Eigen::Vector3d(0.0, 0.0, 2.0), -1.0};
  // The normal has length 2. Renormalising would turn the plane into (0, 0, 1) with distance -0.5,
  // and the exact comparison below would catch it.
  seed.planes_cam = std::vector<LaserPlane>{unnormalised, unnormalised};
  ASSERT_TRUE(step_init_with_seed(session, seed).has_value());
  EXPECT_EQ(session.log().back().notes, "initial planes set (manual: planes_cam)");
  EXPECT_EQ((*session.state().initial_planes)[0], unnormalised);
}

// The inputs here often break several rules at once, and the message shows which check runs first:
// per-camera upstream lengths, then the number of view poses, then the number of initial planes,
// then the slots in each view.
TEST(RigLaserlineDevicePipeline, InputChecksComeInOrder) {
  const auto scene = lumetra_test::make_rig_laser_scene(2, 3, 0.0, 23);
  RigLaserlineDeviceSession session;
  RigLaserlineDeviceInput input = input_of(scene);
  input.upstream.cam_se3_rig.pop_back();
  input.upstream.rig_se3_target.pop_back();
  EXPECT_EQ(error_text(session.set_input(input)),
            "invalid input: upstream per-camera lengths must equal num_cameras (2)");
  input = input_of(scene);
  input.upstream.rig_se3_target.pop_back();
  // A present but empty list is also wrong for two cameras, yet the missing view pose is reported
  // first.
  input.initial_planes_cam = std::vector<LaserPlane>{};
  EXPECT_EQ(error_text(session.set_input(input)), "invalid input: upstream rig_se3_target has 2 entries, expected 3");
  input = input_of(scene);
  input.initial_planes_cam = std::vector<LaserPlane>{scene.planes_cam[0]};
  input.dataset.views[1].laser_pixels.pop_back();
  EXPECT_EQ(error_text(session.set_input(input)), "invalid input: initial_planes_cam has 1 entries, expected 2");
  // Every view needs one target slot and one laser slot per camera before anything
  // looks a camera up by its slot.
  input.initial_planes_cam.reset();
  // The pair reads target slots, then laser slots: view 1 still has both target slots but lost one
  // of its two laser slots.
  EXPECT_EQ(error_text(session.set_input(input)), "invalid input: view 1 has 2/1 camera slots, expected 2");
  // Growing from one slot to three shows that too many slots are refused as well as too few.
  input.dataset.views[1].laser_pixels.resize(3);
  EXPECT_EQ(error_text(session.set_input(input)), "invalid input: view 1 has 2/3 camera slots, expected 2");
  // No views at all passes the check (given no view poses).
  input = input_of(scene);
  input.dataset.views.clear();
  // The poses must go along with the views, since their expected number follows the view count and
  // three poses for no views would be refused.
  input.upstream.rig_se3_target.clear();
  EXPECT_TRUE(session.set_input(input).has_value());
}

TEST(RigLaserlineDevicePipeline, ACameraWithoutAFittablePlaneFailsNamingIt) {
  const auto scene = lumetra_test::make_rig_laser_scene(2, 4, 0.0, 24);
  RigLaserlineDeviceInput input = input_of(scene);
  // Camera 1 sees its laser in one view only: no plane can be fitted.
  for (std::size_t v = 1; v < 4; ++v) input.dataset.views[v].laser_pixels[1].reset();
  RigLaserlineDeviceSession session;
  ASSERT_TRUE(session.set_input(input).has_value());
  // Views 1 to 3 lost camera 1's laser, so only view 0 counts: one view where two are needed.
  EXPECT_EQ(error_text(run_calibration(session)),
            "invalid input: laser plane of camera 1 cannot be fitted: insufficient data: need 2, got 1");
  // Camera 0 still has its laser in all four views, but one camera's failure leaves no planes
  // stored at all.
  EXPECT_FALSE(session.state().initial_planes.has_value());
  // A failed linear fit leaves no log entry, unlike a seed of the wrong length, which is logged as
  // a failed step.
  EXPECT_TRUE(session.log().empty());

  // Without views, camera 0 is the first that cannot be fitted.
  input.dataset.views.clear();
  input.upstream.rig_se3_target.clear();
  ASSERT_TRUE(session.set_input(input).has_value());
  EXPECT_EQ(error_text(run_calibration(session)),
            "invalid input: laser plane of camera 0 cannot be fitted: insufficient data: need 2, got 0");
}

TEST(RigLaserlineDevicePipeline, LaserViewsWithoutTargetsFitButDoNotSolve) {
  const auto scene = lumetra_test::make_rig_laser_scene(2, 3, 0.0, 25);
  RigLaserlineDeviceInput input = input_of(scene);
  // Only camera 1's target observations are removed. Its laser pixels and the upstream poses
  // remain, which is enough for the plane fit, so init succeeds and the failure appears only in
  // optimize.
  for (auto& view : input.dataset.views) view.cameras[1].reset();
  RigLaserlineDeviceSession session;
  ASSERT_TRUE(session.set_input(input).has_value());
  const std::string text = "invalid input: camera 1 has no views with both target correspondences and laser pixels";
  EXPECT_EQ(error_text(run_calibration(session)), text);
  ASSERT_EQ(session.log().size(), 2u);
  EXPECT_TRUE(session.log()[0].success);
  EXPECT_FALSE(session.log()[1].success);
  EXPECT_EQ(session.log()[1].operation, "optimize");
  // Here the note is the full error text including its prefix, unlike the note of a rejected seed.
  EXPECT_EQ(session.log()[1].notes, text);
  EXPECT_FALSE(session.output().has_value());
}

TEST(RigLaserlineDevicePipeline, ConfigurationCapsTheSolve) {
  RigLaserlineDeviceSession session;
  RigLaserlineDeviceConfig config;
  // These two checks pin the defaults of an untouched configuration, so they must come before
  // max_iters is changed.
  EXPECT_EQ(config.solver.max_iters, 200u);
  EXPECT_EQ(config.laser_residual_type, LaserlineResidualType::LineDistNormalized);
  config.solver.max_iters = 0;
  // Zero iterations are refused when the configuration is set, before any input or solve is
  // involved.
  EXPECT_EQ(error_text(session.set_config(config)), "invalid input: max_iters must be positive");
}

}  // namespace
