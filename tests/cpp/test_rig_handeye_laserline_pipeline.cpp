// The joint rig hand-eye laser-line pipeline on a session: runs and their log entries,
// what a failure leaves, what a new configuration drops, the starting values taken
// from the hand-eye warm start's output, and the input's derived datasets.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "laser_test_support.hpp"
#include "pipeline/laser/joint_steps.hpp"
#include "rig_handeye_laser_scene.hpp"

namespace {

using lumetra_test::error_text;

using namespace lumetra_pipeline::laser;
using lumetra_core::Iso3;
using lumetra_optim::params::LaserPlane;

// Copies the views and the camera count out of the const scene, so a test can damage its own input
// without touching the scene. No hand-eye mode goes along: the input has no field for it.
RigHandeyeLaserlineInput input_of(const lumetra_test::JointLaserScene& scene) {
  return RigHandeyeLaserlineInput{scene.dataset.views, scene.dataset.num_cameras};
}

TEST(JointLaserPipeline, RunsLogOneEntryEachAndReplaceTheOutput) {
  const auto scene = lumetra_test::make_joint_laser_scene(HandEyeMode::EyeInHand, 2, 8, 0.1, 61);
  RigHandeyeLaserlineSession session;
  ASSERT_TRUE(session.set_input(input_of(scene)).has_value());
  // Export reads the stored output, so before the first run it has nothing to give and says which
  // resource is missing.
  EXPECT_EQ(error_text(session.export_()), "session resource not available: output");
  ASSERT_TRUE(run_calibration(session).has_value());
  ASSERT_TRUE(run_calibration(session).has_value());
  // The log grows with each run while the output is replaced. The stages inside a run add no
  // entries of their own, so two runs give two entries.
  ASSERT_EQ(session.log().size(), 2u);
  for (const auto& entry : session.log()) {
    EXPECT_TRUE(entry.success);
    EXPECT_EQ(entry.operation, "joint_optimize");
    const std::string notes = entry.notes.value_or("");
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test that ignores the measured number behind it.
    EXPECT_EQ(notes.rfind("mean_reproj=", 0), 0u) << notes;
    EXPECT_NE(notes.find("px, final_cost="), std::string::npos) << notes;
    EXPECT_EQ(notes.find("e+"), std::string::npos) << notes;  // scientific form without a plus
  }
  ASSERT_TRUE(session.output().has_value());
  EXPECT_EQ(session.output()->handeye_mode, HandEyeMode::EyeInHand);
  auto exported = session.export_();
  ASSERT_TRUE(exported.has_value()) << exported.error().to_string();
  EXPECT_EQ(exported->sensors.size(), 2u);  // a pinhole warm start: zero tilts, held
  EXPECT_EQ(exported->sensors[1], lumetra_core::ScheimpflugParams{});
  // The mode decides which pair of transforms is filled. Eye in hand gives the rig in the gripper
  // and the target in the base; the other pair has to stay empty, so a reader can't take a
  // transform from the wrong mode.
  EXPECT_TRUE(exported->gripper_se3_rig && exported->base_se3_target);
  EXPECT_FALSE(exported->rig_se3_base || exported->gripper_se3_target);
  // One rig pose per view, and the scene has 8 views.
  EXPECT_EQ(exported->rig_se3_target.size(), 8u);

  // A new configuration drops the output made under the old one.
  RigHandeyeLaserlineConfig config;
  // Any setting would do here; what counts is that a configuration is set again after a successful
  // run.
  config.joint_ba.robot_poses.refine = false;
  ASSERT_TRUE(session.set_config(config).has_value());
  EXPECT_FALSE(session.output().has_value());

  // A failing run logs nothing and leaves the session as it was.
  config.handeye.rig.reference_camera_idx = 2;
  ASSERT_TRUE(session.set_config(config).has_value());  // checked against the input only in the run
  // With two cameras the valid indices are 0 and 1, so 2 is the first one out of range.
  EXPECT_EQ(error_text(run_calibration(session)),
            "invalid input: reference_camera_idx 2 is out of range (num_cameras = 2)");
  // Still the two entries of the successful runs: setting a configuration twice cleared none of
  // them, and the failed run added none.
  EXPECT_EQ(session.log().size(), 2u);
  EXPECT_FALSE(session.output().has_value());
}

TEST(JointLaserPipeline, StartingValuesFromTheWarmStarts) {
  // Two clearly different poses, so a hand-eye transform and a target pose that changed places
  // would fail the comparisons below.
  const Iso3 a = rig_test::pose_aa({1, 0, 0}, 0.3, {0.0, 0.1, 0.2});
  const Iso3 b = rig_test::pose_aa({0, 0, 1}, 0.4, {0.3, 0.0, 0.1});
  lumetra_optim::problems::HandEyeEstimate pinhole;
  pinhole.params.cameras.resize(3);
  pinhole.params.cam_to_rig = {Iso3::identity(), rig_test::pose_aa({0, 1, 0}, 0.1, {0.1, 0, 0})};
  pinhole.params.handeye = a;
  // The target pose list is still empty, and the warm start needs its first entry as the reference
  // target pose.
  EXPECT_EQ(error_text(handeye_warm_start_of(pinhole)), "invalid input: no target pose in output");
  // With two poses in the list, b comes first and has to become the reference; a would show that
  // the wrong end was taken.
  pinhole.params.target_poses = {b, a};
  auto w = handeye_warm_start_of(pinhole);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->rig.handeye, a);
  EXPECT_EQ(w->rig.target_ref, b);
  // Lengths are taken as they come: three cameras, three zero tilts, two poses, handed
  // over as solved; no planes yet, no corrections.
  EXPECT_EQ(w->rig.cameras, pinhole.params.cameras);
  EXPECT_EQ(w->rig.sensors, std::vector<lumetra_core::ScheimpflugParams>(3));
  EXPECT_EQ(w->rig.cam_to_rig, pinhole.params.cam_to_rig);
  EXPECT_TRUE(w->rig.planes_cam.empty());
  EXPECT_FALSE(w->robot_deltas.has_value());

  lumetra_optim::problems::HandEyeScheimpflugEstimate tilted;
  tilted.params.cameras.resize(1);
  tilted.params.sensors = {{0.01, 0.02}};
  tilted.params.target_poses = {b};
  // A pinhole estimate without corrections gave none above. Here one is present, with six
  // different values, so a dropped or reordered component shows.
  tilted.robot_deltas = std::vector<RobotDelta>{{0.1, 0.2, 0.3, 0.4, 0.5, 0.6}};
  w = handeye_warm_start_of(tilted);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->rig.sensors, tilted.params.sensors);
  EXPECT_EQ(w->robot_deltas, tilted.robot_deltas);

  // A rig hand-eye export read back names the transform its mode lacks.
  lumetra_pipeline::rig::RigHandeyeExport h;
  EXPECT_EQ(error_text(h.mode_handeye(HandEyeMode::EyeInHand)), "invalid input: EyeInHand export missing gripper_se3_rig");
  // The fields are filled one at a time, so each check is seen failing alone. The in-hand
  // transform set here must not satisfy the eye-to-hand query further down, which still reports
  // its own field as missing.
  h.gripper_se3_rig = a;
  EXPECT_EQ(error_text(h.mode_target_pose(HandEyeMode::EyeInHand)),
            "invalid input: EyeInHand export missing base_se3_target");
  EXPECT_EQ(error_text(h.mode_handeye(HandEyeMode::EyeToHand)), "invalid input: EyeToHand export missing rig_se3_base");
  h.rig_se3_base = b;
  EXPECT_EQ(error_text(h.mode_target_pose(HandEyeMode::EyeToHand)),
            "invalid input: EyeToHand export missing gripper_se3_target");
}

TEST(JointLaserPipeline, InputChecksAndDerivedDatasets) {
  const auto scene = lumetra_test::make_joint_laser_scene(HandEyeMode::EyeToHand, 2, 3, 0.0, 62);
  RigHandeyeLaserlineInput input = input_of(scene);
  EXPECT_TRUE(RigHandeyeLaserlineProblem::validate_input(input).has_value());
  // The hand-eye dataset keeps the robot pose and the target slots of each view; view 1 is
  // compared as a sample.
  const auto handeye = input.handeye_dataset();
  EXPECT_EQ(handeye.views[1].meta.base_se3_gripper, input.views[1].meta.base_se3_gripper);
  EXPECT_EQ(handeye.views[1].obs.cameras, input.views[1].obs.cameras);
  ASSERT_TRUE(input.laserline_dataset().has_value());
  // The mode is handed in by the caller and must arrive unchanged in the joint dataset.
  EXPECT_EQ(input.joint_dataset(HandEyeMode::EyeToHand)->handeye_mode, HandEyeMode::EyeToHand);

  // An extra empty target slot on the last of three views gives it 3 target slots against 2 laser
  // slots. The count of slots is checked, not whether they hold anything. Both checks below refuse
  // the view, each in its own wording.
  input.views[2].obs.cameras.push_back(std::nullopt);
  EXPECT_EQ(error_text(RigHandeyeLaserlineProblem::validate_input(input)),
            "invalid input: view 2 has 3/2 target/laser slots, expected 2");
  EXPECT_EQ(error_text(input.laserline_dataset()), "invalid input: view 2 has 3/2 camera slots, expected 2");
  // View 2 is still uneven, yet the message is now about the camera count, so that check comes
  // before the slots.
  input.num_cameras = 1;
  EXPECT_EQ(error_text(RigHandeyeLaserlineProblem::validate_input(input)), "insufficient data: need 2, got 1");
  // One camera is still too few, but the missing views are reported first. The order is therefore
  // views, cameras, slots.
  input.views.clear();
  EXPECT_EQ(error_text(RigHandeyeLaserlineProblem::validate_input(input)), "insufficient data: need 1, got 0");
  EXPECT_EQ(error_text(input.laserline_dataset()), "insufficient data: need 1, got 0");
}

TEST(JointLaserPipeline, DefaultConfiguration) {
  const RigHandeyeLaserlineConfig c;
  EXPECT_EQ(c.laserline_init.solver.max_iters, 200u);
  EXPECT_EQ(c.laserline_init.laser_residual_type, LaserlineResidualType::PointToPlane);
  EXPECT_EQ(c.joint_ba.solver.max_iters, 30u);
  EXPECT_EQ(c.joint_ba.laser_weight, 10000.0);
  // The mask lists what is held: distortion entries 2, 3 and 4. The intrinsics mask on the next
  // line is empty, so it holds none of them.
  EXPECT_EQ(c.joint_ba.default_camera_fix.distortion.to_indices(), (std::vector<std::size_t>{2, 3, 4}));
  EXPECT_TRUE(c.joint_ba.default_camera_fix.intrinsics.to_indices().empty());
  // Both tilts are held by default, which is why the pinhole run in the first test exports zero
  // tilts.
  EXPECT_TRUE(c.joint_ba.fix_scheimpflug.tilt_x && c.joint_ba.fix_scheimpflug.tilt_y);
  EXPECT_TRUE(c.joint_ba.robot_poses.refine);
  EXPECT_EQ(c.handeye, lumetra_pipeline::rig::RigHandeyeConfig{});
  EXPECT_TRUE(RigHandeyeLaserlineProblem::validate_config(c).has_value());
}

}  // namespace
