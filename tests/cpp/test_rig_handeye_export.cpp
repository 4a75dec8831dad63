// The rig hand-eye export assembled from hand-made estimates, and the upstream
// calibration the laser-line pipelines take from it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "optim/problems/handeye.hpp"
#include "pipeline/rig/handeye_problem.hpp"
#include "rig_handeye_scene.hpp"

namespace {

using lumetra_core::Iso3;
using lumetra_core::ScheimpflugParams;
using lumetra_optim::ir::HandEyeMode;
namespace rig = lumetra_pipeline::rig;
namespace problems = lumetra_optim::problems;
using rig_handeye_test::Scene;

// Everything except the mode stays at its default. Export has to learn the mode from here, since
// the estimates built below set none.
rig::RigHandeyeConfig config_in(HandEyeMode mode) {
  rig::RigHandeyeConfig c;
  c.handeye_init.handeye_mode = mode;
  return c;
}

// The truth of a scene as the hand-eye solve's estimate: one target pose per view.
problems::HandEyeEstimate truth_estimate(const Scene& s) {
  problems::HandEyeEstimate e;
  e.params.cameras = s.rig.cameras;
  e.params.cam_to_rig = s.rig.cam_to_rig;
  e.params.handeye = s.handeye;
  // The scene has a single target pose, so each view gets the same entry; the exports below give
  // back one pose, which is compared with s.target.
  e.params.target_poses.assign(s.dataset.views.size(), s.target);
  e.per_cam_reproj_errors.assign(s.rig.cameras.size(), 0.0);
  return e;
}

// One tolerance bounds both the rotation and the translation error. It serves poses that were
// composed or inverted and so carry rounding; transforms that export copies straight from the
// estimate are compared with EXPECT_EQ instead.
void expect_same_pose(const Iso3& a, const Iso3& b, double tol = 1e-9) {
  EXPECT_LT(rig_test::rot_err(a, b), tol);
  EXPECT_LT(rig_test::trans_err(a, b), tol);
}

TEST(RigHandeyeExport, EyeInHandPinholeRig) {
  Scene s = rig_handeye_test::make_scene(HandEyeMode::EyeInHand, 3, 4, 0.0, 3);
  // Camera 2 sees nothing: it still gets its (empty) histogram.
  for (auto& view : s.dataset.views) view.obs.cameras[2].reset();
  problems::HandEyeEstimate e = truth_estimate(s);
  // At the true parameters the reprojection error is practically zero, so figures like 0.25 can
  // reach the export only by being carried over from the estimate, not by being computed again
  // from the dataset.
  e.mean_reproj_error = 0.25;
  e.per_cam_reproj_errors = {0.2, 0.3, 0.0};

  auto out = rig::RigHandeyeProblem::export_(s.dataset, rig::RigHandeyeOutput(e), config_in(HandEyeMode::EyeInHand));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->kind, lumetra_pipeline::ExportKind::RigHandeye);
  EXPECT_EQ(out->handeye_mode, HandEyeMode::EyeInHand);
  EXPECT_EQ(out->cameras, s.rig.cameras);
  EXPECT_FALSE(out->sensors.has_value());
  ASSERT_EQ(out->cam_se3_rig.size(), 3u);
  // The estimate stores camera-to-rig poses and the export stores their inverses, so each product
  // must come out as the identity.
  for (std::size_t c = 0; c < 3; ++c) expect_same_pose(out->cam_se3_rig[c] * s.rig.cam_to_rig[c], Iso3::identity());
  // Eye-in-hand fills this pair of fields, with the hand-eye transform in the first and the target
  // pose in the second. The eye-to-hand pair has to stay empty, because a reader tells the two
  // cases apart by which optionals are set.
  ASSERT_TRUE(out->gripper_se3_rig && out->base_se3_target);
  EXPECT_EQ(*out->gripper_se3_rig, s.handeye);
  EXPECT_EQ(*out->base_se3_target, s.target);
  EXPECT_FALSE(out->rig_se3_base || out->gripper_se3_target);
  EXPECT_FALSE(out->robot_deltas.has_value());
  EXPECT_FALSE(out->image_manifest.has_value());
  EXPECT_EQ(out->mean_reproj_error, 0.25);
  EXPECT_EQ(out->per_cam_reproj_errors, (std::vector<double>{0.2, 0.3, 0.0}));

  // The rig poses along the chain are the scene's own.
  ASSERT_EQ(out->rig_se3_target.size(), s.dataset.views.size());
  for (std::size_t v = 0; v < s.dataset.views.size(); ++v) expect_same_pose(out->rig_se3_target[v], s.rig.rig_from_target[v]);

  const auto& res = out->per_feature_residuals;
  // Without this check an export with no residuals would pass the loop below without testing
  // anything.
  ASSERT_FALSE(res.target.empty());
  for (const auto& r : res.target) {
    ASSERT_TRUE(r.error_px.has_value());
    EXPECT_LT(*r.error_px, 1e-6);
    // Camera 2 lost its observations in every view, so the residuals may name cameras 0 and 1 and
    // no other.
    EXPECT_LT(r.camera, 2u);
  }
  EXPECT_TRUE(res.laser.empty());
  EXPECT_FALSE(res.laser_hist_per_camera.has_value());
  ASSERT_TRUE(res.target_hist_per_camera.has_value());
  // The histogram list is indexed by rig camera, so it keeps three entries even though one camera
  // has no data. The empty entry reports a mean of 0 rather than the result of dividing by a zero
  // count.
  ASSERT_EQ(res.target_hist_per_camera->size(), 3u);
  EXPECT_EQ(res.target_hist_per_camera->at(2).count, 0u);
  EXPECT_EQ(res.target_hist_per_camera->at(2).mean, 0.0);
  EXPECT_EQ(res.target_hist_per_camera->at(2).max, 0.0);
}

TEST(RigHandeyeExport, EyeToHandFillsTheOtherTwoFields) {
  const Scene s = rig_handeye_test::make_scene(HandEyeMode::EyeToHand, 2, 3, 0.0, 4);
  auto out = rig::RigHandeyeProblem::export_(s.dataset, rig::RigHandeyeOutput(truth_estimate(s)),
                                             config_in(HandEyeMode::EyeToHand));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->handeye_mode, HandEyeMode::EyeToHand);
  EXPECT_FALSE(out->gripper_se3_rig || out->base_se3_target);
  // In this mode the same two estimate values land in the other pair: the hand-eye transform
  // becomes rig_se3_base and the target pose becomes gripper_se3_target.
  ASSERT_TRUE(out->rig_se3_base && out->gripper_se3_target);
  EXPECT_EQ(*out->rig_se3_base, s.handeye);
  EXPECT_EQ(*out->gripper_se3_target, s.target);
  for (std::size_t v = 0; v < s.dataset.views.size(); ++v) expect_same_pose(out->rig_se3_target[v], s.rig.rig_from_target[v]);
  // The estimate is the truth, so the residuals vanish only if export chains the poses in the
  // eye-to-hand order.
  for (const auto& r : out->per_feature_residuals.target) EXPECT_LT(*r.error_px, 1e-6);
}

TEST(RigHandeyeExport, ModeIsReadFromTheConfigurationAtExport) {
  const Scene s = rig_handeye_test::make_scene(HandEyeMode::EyeInHand, 2, 3, 0.0, 4);
  // The scene was made eye-in-hand but the configuration says eye-to-hand. Export does not refuse
  // the mismatch, so a mode changed between solve and export changes the meaning given to the
  // stored transform.
  auto out = rig::RigHandeyeProblem::export_(s.dataset, rig::RigHandeyeOutput(truth_estimate(s)),
                                             config_in(HandEyeMode::EyeToHand));
  ASSERT_TRUE(out.has_value());
  // The stored transform is labelled with the current mode.
  EXPECT_EQ(out->handeye_mode, HandEyeMode::EyeToHand);
  EXPECT_EQ(*out->rig_se3_base, s.handeye);
  EXPECT_FALSE(out->gripper_se3_rig.has_value());
}

TEST(RigHandeyeExport, CorrectionsMoveTheirViewsOnly) {
  const Scene s = rig_handeye_test::make_scene(HandEyeMode::EyeInHand, 2, 4, 0.0, 6);
  problems::HandEyeEstimate e = truth_estimate(s);
  // Fewer corrections than views: views 2 and 3 use their recorded poses.
  e.robot_deltas = std::vector<problems::RobotDelta>{{0, 0, 0, 0, 0, 0}, {0.01, -0.02, 0.005, 0.002, 0.0, -0.001}};
  auto out = rig::RigHandeyeProblem::export_(s.dataset, rig::RigHandeyeOutput(e), config_in(HandEyeMode::EyeInHand));
  ASSERT_TRUE(out.has_value());
  // The corrections come back at their own length, two entries for four views, without being
  // padded.
  EXPECT_EQ(out->robot_deltas, e.robot_deltas);
  expect_same_pose(out->rig_se3_target[0], s.rig.rig_from_target[0]);
  // The first three numbers of a correction are its rotation, here of length sqrt(0.01² + 0.02² +
  // 0.005²), about 0.023 rad. That angle survives the composition with the other poses, so it
  // clears the 0.01 bound.
  EXPECT_GT(rig_test::rot_err(out->rig_se3_target[1], s.rig.rig_from_target[1]), 0.01);
  const Iso3 corrected = problems::apply_robot_delta(s.robot[1], (*e.robot_deltas)[1]);
  // The correction is applied to the recorded robot pose first, and the corrected pose is then
  // inverted inside the eye-in-hand chain. Correcting the finished rig pose instead would give a
  // different result.
  expect_same_pose(out->rig_se3_target[1], s.handeye.inverse() * corrected.inverse() * s.target);
  expect_same_pose(out->rig_se3_target[2], s.rig.rig_from_target[2]);
  expect_same_pose(out->rig_se3_target[3], s.rig.rig_from_target[3]);
}

TEST(RigHandeyeExport, ScheimpflugRigCarriesItsTiltsApart) {
  const std::vector<ScheimpflugParams> tilts{{0.04, -0.02}, {-0.03, 0.01}};
  const Scene s = rig_handeye_test::make_scene(HandEyeMode::EyeInHand, 2, 3, 0.0, 5, tilts);
  const problems::HandEyeEstimate plain = truth_estimate(s);
  // A tilted rig has its own estimate type, with the tilts in a sensors list beside the cameras.
  // It is filled field by field from the plain estimate, so both describe the same scene.
  problems::HandEyeScheimpflugEstimate e;
  e.params.cameras = plain.params.cameras;
  e.params.sensors = tilts;
  e.params.cam_to_rig = plain.params.cam_to_rig;
  e.params.handeye = plain.params.handeye;
  e.params.target_poses = plain.params.target_poses;
  e.per_cam_reproj_errors = {0.0, 0.0};

  auto out = rig::RigHandeyeProblem::export_(s.dataset, rig::RigHandeyeOutput(e), config_in(HandEyeMode::EyeInHand));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  // The tilts come out in their own field and the cameras stay plain pinhole ones. The small
  // residuals below show that the tilts were still used when projecting.
  EXPECT_EQ(out->sensors, tilts);
  EXPECT_EQ(out->cameras, s.rig.cameras);
  for (const auto& r : out->per_feature_residuals.target) EXPECT_LT(*r.error_px, 1e-6);

  // One tilt short: the cameras paired with tilts no longer cover the rig.
  e.params.sensors.pop_back();
  auto short_tilts = rig::RigHandeyeProblem::export_(s.dataset, rig::RigHandeyeOutput(e), {});
  ASSERT_FALSE(short_tilts.has_value());
  // The count is refused by a lower layer and passed on as a Core error, whereas the tilt count
  // check in to_upstream_calibration reports InvalidInput.
  EXPECT_TRUE(short_tilts.error().is<lumetra_pipeline::error::Core>());
  EXPECT_EQ(short_tilts.error().to_string(), "invalid input: camera count 1 != num_cameras 2");
}

TEST(RigHandeyeExport, NoTargetPoseFails) {
  const Scene s = rig_handeye_test::make_scene(HandEyeMode::EyeInHand, 2, 3, 0.0, 5);
  problems::HandEyeEstimate e = truth_estimate(s);
  // The exported target pose is taken from this list, so an empty list has to be an error; there
  // is no pose to put in its place.
  e.params.target_poses.clear();
  auto out = rig::RigHandeyeProblem::export_(s.dataset, rig::RigHandeyeOutput(e), {});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().to_string(), "invalid input: no target pose in output");
}

// Each camera gets its own numbers, so a swapped or repeated camera shows up in a comparison. The
// last distortion entry runs 8, 9, 10, which exposes a copy that falls back to one common value.
rig::RigHandeyeExport three_camera_export() {
  rig::RigHandeyeExport e;
  for (int i = 0; i < 3; ++i) {
    lumetra_core::PinholeCamera c;
    c.k = {800.0 + i, 790.0 + i, 640.0, 360.0, 0.5 * i};
    c.dist = {-0.1 * i, 0.02, 0.001, 1e-4, -2e-4, static_cast<std::uint32_t>(8 + i)};
    e.cameras.push_back(c);
    e.cam_se3_rig.push_back(rig_test::pose_aa({0.0, 1.0, 0.0}, 0.1 * i, {0.1 * i, 0.0, 0.0}));
  }
  return e;
}

TEST(RigUpstreamCalibration, PinholeExportGetsZeroTilts) {
  const rig::RigHandeyeExport e = three_camera_export();
  const std::vector<Iso3> poses{rig_test::pose_aa({1.0, 0.0, 0.0}, 0.2, {0.0, 0.0, 0.5})};
  auto up = e.to_upstream_calibration(poses);
  ASSERT_TRUE(up.has_value()) << up.error().to_string();
  // The export has no sensors here, yet the result holds one default entry per camera, so its
  // readers can index tilts by camera without asking whether the rig has any.
  EXPECT_EQ(up->sensors, std::vector<ScheimpflugParams>(3));
  ASSERT_EQ(up->intrinsics.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(up->intrinsics[i], e.cameras[i].k);
    EXPECT_EQ(up->distortion[i], e.cameras[i].dist);  // iters included
  }
  EXPECT_EQ(up->cam_se3_rig, e.cam_se3_rig);
  // The target poses come from the argument; the export's own rig_se3_target was left unfilled by
  // the helper.
  EXPECT_EQ(up->rig_se3_target, poses);
}

TEST(RigUpstreamCalibration, TiltsAreCopiedAndTheirCountChecked) {
  rig::RigHandeyeExport e = three_camera_export();
  e.sensors = std::vector<ScheimpflugParams>{{0.01, 0.02}, {0.03, 0.04}, {0.05, 0.06}};
  // An empty pose list is accepted and passed through as empty.
  auto up = e.to_upstream_calibration({});
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->sensors, *e.sensors);
  EXPECT_TRUE(up->rig_se3_target.empty());

  e.sensors->pop_back();
  auto refused = e.to_upstream_calibration({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<lumetra_pipeline::error::InvalidInput>());
  EXPECT_EQ(refused.error().to_string(), "invalid input: sensor count 2 != camera count 3");
}

TEST(RigUpstreamCalibration, CameraPosesAreCopiedWhateverTheirCount) {
  rig::RigHandeyeExport e = three_camera_export();
  // Two camera poses now stand against three cameras. Unlike the tilt count, this mismatch is let
  // through, so code that pairs the two lists cannot take equal lengths for granted.
  e.cam_se3_rig.pop_back();
  auto up = e.to_upstream_calibration({});
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->cam_se3_rig, e.cam_se3_rig);
  EXPECT_EQ(up->intrinsics.size(), 3u);
}

}  // namespace
