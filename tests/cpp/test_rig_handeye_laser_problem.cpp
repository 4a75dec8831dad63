// Joint rig hand-eye laser-plane problem: recovery of synthetic rigs in both modes from
// perturbed starts with the reference camera held, the order of the input checks, the
// block and residual layout, and the per-camera statistics.
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "laser_test_support.hpp"
#include "optim/problems/rig_handeye_laserline.hpp"
#include "rig_handeye_laser_scene.hpp"

namespace {

using lumetra_test::angle_between;
using lumetra_test::tight;
using lumetra_test::error_text;

using namespace lumetra_optim;
using namespace lumetra_optim::problems;
using lumetra_core::Iso3;
using params::LaserPlane;
using problems::ScheimpflugFixMask;

// The offset is multiplied on the left, so it acts in the frame the pose maps into and also swings
// the pose's own translation. The added shift (t, -t, t/2) has length 1.5 t: passing 0.01 moves by
// 15 mm, before the effect of the rotation.
Iso3 nudged(const Iso3& pose, double rot, double trans) {
  return rig_test::pose_aa({0.3, -0.7, 0.5}, rot, {trans, -trans, 0.5 * trans}) * pose;
}

// Everything but the reference camera's rig pose and the tilts moved off the truth.
RigHandeyeLaserlineParams perturbed(const RigHandeyeLaserlineParams& t) {
  // Starting from a copy keeps all fields not touched below at the truth, among them the tilts and
  // k3, which the solves hold at their starting values.
  RigHandeyeLaserlineParams p = t;
  for (std::size_t i = 0; i < p.cameras.size(); ++i) {
    p.cameras[i].k.fx *= 1.01;
    p.cameras[i].k.fy *= 0.99;
    p.cameras[i].k.cx += 3.0;
    p.cameras[i].dist.k1 *= 0.8;
    // Camera 0 is skipped because the solves hold its rig pose. A held pose stays where it starts,
    // so moving it here would put the true solution out of reach.
    if (i > 0) p.cam_to_rig[i] = nudged(p.cam_to_rig[i], 0.01, 0.003);
    // The altered normal is in general no longer of unit length, so the plane is built through
    // make and not by filling in its two fields.
    p.planes_cam[i] = LaserPlane::make(p.planes_cam[i].normal + Eigen::Vector3d(0.0, 0.03, -0.02),
                                       p.planes_cam[i].distance + 0.005);
  }
  p.handeye = nudged(p.handeye, 0.02, 0.01);
  p.target_ref = nudged(p.target_ref, 0.02, 0.01);
  return p;
}

RigHandeyeLaserlineSolveOptions joint_options(std::size_t n) {
  RigHandeyeLaserlineSolveOptions o;
  o.laser_weight = 1e6;  // point-to-plane metres against target pixels
  // Both tilts of every camera are held, so the solves work with the tilts found in the start
  // parameters.
  o.fix_scheimpflug.assign(n, ScheimpflugFixMask{true, true});
  o.fix_extrinsics.assign(n, false);
  // Holding one camera pins the rig frame. With all of them free, the frame could be moved at will
  // and the hand-eye transform and the other camera poses would make up for it without any change
  // in the residuals.
  o.fix_extrinsics[0] = true;
  o.refine_robot_poses = true;
  // The sigmas scale the prior on each robot correction: 0.0087 rad is about 0.5°, and 0.001 m is
  // 1 mm. A correction one sigma away from zero gives a weighted residual of 1.
  o.robot_rot_sigma = 0.0087;
  o.robot_trans_sigma = 0.001;
  return o;
}

class JointRecovery : public testing::TestWithParam<ir::HandEyeMode> {};

TEST_P(JointRecovery, FromPerturbedStartsWithTheReferenceCameraHeld) {
  const auto scene = lumetra_test::make_joint_laser_scene(GetParam(), 2, 8, 0.0, 41);
  for (LaserlineResidualType type : {LaserlineResidualType::PointToPlane, LaserlineResidualType::LineDistNormalized}) {
    SCOPED_TRACE(std::string(problems::debug_name(type)));
    RigHandeyeLaserlineSolveOptions o = joint_options(2);
    o.laser_residual_type = type;
    // The 1e6 of joint_options balances a distance in metres against pixels. The line-distance
    // residual is not in metres, so it runs with a weight of 1.
    if (type == LaserlineResidualType::LineDistNormalized) o.laser_weight = 1.0;
    const RigHandeyeLaserlineParams start = perturbed(scene.truth);
    auto est = optimize_rig_handeye_laserline(scene.dataset, start, o, tight());
    ASSERT_TRUE(est.has_value()) << est.error().to_string();
    const RigHandeyeLaserlineParams& got = est->params;
    EXPECT_EQ(got.cam_to_rig[0], start.cam_to_rig[0]);  // held, returned as given
    EXPECT_EQ(got.sensors, start.sensors);
    // The observations are free of noise, so the solve has to reach the truth almost exactly from
    // a start about 0.02 rad away. The same holds for the other tight bounds below.
    EXPECT_LT(rig_test::rot_err(got.handeye, scene.handeye), 1e-7);
    EXPECT_LT(rig_test::trans_err(got.handeye, scene.handeye), 1e-7);
    EXPECT_LT(rig_test::rot_err(got.target_ref, scene.target), 1e-7);
    EXPECT_LT(rig_test::trans_err(got.target_ref, scene.target), 1e-7);
    for (std::size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      EXPECT_LT(rig_test::rot_err(got.cam_to_rig[i], scene.truth.cam_to_rig[i]), 1e-7);
      EXPECT_LT(rig_test::trans_err(got.cam_to_rig[i], scene.truth.cam_to_rig[i]), 1e-7);
      EXPECT_NEAR(got.cameras[i].k.fx, scene.truth.cameras[i].k.fx, 1e-4);
      EXPECT_NEAR(got.cameras[i].k.cx, scene.truth.cameras[i].k.cx, 1e-4);
      EXPECT_NEAR(got.cameras[i].dist.k1, scene.truth.cameras[i].dist.k1, 1e-6);
      // k3 is held by the default intrinsics mask, so it must come back bit for bit, while k1
      // above is solved for.
      EXPECT_EQ(got.cameras[i].dist.k3, start.cameras[i].dist.k3);
      EXPECT_LT(angle_between(got.planes_cam[i].normal, scene.truth.planes_cam[i].normal), 1e-7);
      EXPECT_NEAR(got.planes_cam[i].distance, scene.truth.planes_cam[i].distance, 1e-8);
      // The estimate also reports each plane in the rig frame. The expected one is the true
      // camera-frame plane carried over by that camera's true rig pose.
      const LaserPlane rig_plane = scene.truth.planes_cam[i].transform_by(scene.truth.cam_to_rig[i]);
      EXPECT_LT(angle_between(est->planes_rig[i].normal, rig_plane.normal), 1e-7);
      EXPECT_LT(est->per_cam_stats[i].mean_reproj_error_px, 1e-5);
      EXPECT_LT(est->per_cam_stats[i].mean_laser_err_m, 1e-8);
      // A mean of zero could also come from a camera with no laser pixels, so the count shows that
      // the small figures above were measured.
      EXPECT_GT(est->per_cam_stats[i].laser_count, 0u);
    }
    ASSERT_TRUE(est->robot_deltas.has_value());
    // Each of the eight views has a correction, the first one included.
    ASSERT_EQ(est->robot_deltas->size(), 8u);
    for (const RobotDelta& d : *est->robot_deltas) {
      // The recorded robot poses are exact here, so the right corrections are zero. Without the
      // priors, a free correction in every view could absorb a change of the hand-eye transform,
      // and neither would be determined.
      for (double x : d) EXPECT_LT(std::abs(x), 1e-7);
    }
    EXPECT_LT(est->mean_reproj_error, 1e-5);
  }
}

// The generator turns the mode into the suffix of the test name. GoogleTest needs these suffixes
// to be unique and made of letters, digits and underscores, so debug_name must keep to that.
INSTANTIATE_TEST_SUITE_P(Modes, JointRecovery, testing::Values(ir::HandEyeMode::EyeInHand, ir::HandEyeMode::EyeToHand),
                         [](const auto& info) { return std::string(ir::debug_name(info.param)); });

TEST(JointRigLaser, NoisyStationsWithRobotPoseErrors) {
  auto scene = lumetra_test::make_joint_laser_scene(ir::HandEyeMode::EyeInHand, 3, 10, 0.2, 42);
  // The recorded robot poses are off by ~0.05° and ~0.2 mm.
  std::mt19937 rng(7);
  // View 0 keeps its exact pose and the other nine are moved. The shifts are small against the
  // prior sigmas, 0.0009 against 0.0087 rad and 0.2 against 1 mm, so the priors hardly resist the
  // corrections that undo them.
  for (std::size_t v = 1; v < scene.dataset.views.size(); ++v) {
    Iso3& b = scene.dataset.views[v].meta.base_se3_gripper;
    b = rig_test::perturb(b, 0.0009, 0.0002, rng);
  }
  auto est = optimize_rig_handeye_laserline(scene.dataset, perturbed(scene.truth), joint_options(3), tight());
  ASSERT_TRUE(est.has_value()) << est.error().to_string();
  // With noisy pixels the truth can be met only roughly. The bound of 0.1° is about 0.0017 rad,
  // still far below the 0.02 rad handed to nudged for the start, so an estimate that stayed at its
  // start would not pass.
  EXPECT_LT(rig_test::rot_err(est->params.handeye, scene.handeye), 0.1 * M_PI / 180);
  EXPECT_LT(rig_test::trans_err(est->params.handeye, scene.handeye), 1.5e-3);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_LT(angle_between(est->params.planes_cam[i].normal, scene.truth.planes_cam[i].normal), 0.2 * M_PI / 180);
    EXPECT_NEAR(est->params.planes_cam[i].distance, scene.truth.planes_cam[i].distance, 1e-3);
    EXPECT_LT(est->per_cam_stats[i].mean_reproj_error_px, 0.4);
  }
}

TEST(JointRigLaser, StartPlanesWrittenWithLongerNormalsGiveTheSameEstimate) {
  const auto scene = lumetra_test::make_joint_laser_scene(ir::HandEyeMode::EyeInHand, 2, 4, 0.0, 48);
  const RigHandeyeLaserlineSolveOptions o = joint_options(2);
  const RigHandeyeLaserlineParams start = perturbed(scene.truth);
  auto unit = optimize_rig_handeye_laserline(scene.dataset, start, o, tight(40));
  ASSERT_TRUE(unit.has_value()) << unit.error().to_string();
  // The same start planes written with normal and distance scaled: the same result.
  for (double scale : {5.0, 0.5}) {
    SCOPED_TRACE(scale);
    RigHandeyeLaserlineParams scaled = start;
    // The braces keep the scaled normal as it is. Scaling both fields leaves the plane n·x + d = 0
    // unchanged, but the solver has to divide both by the length of the normal: with a scale of 5,
    // normalising the normal alone would start the plane five times too far from the camera.
    for (LaserPlane& plane : scaled.planes_cam) plane = LaserPlane{scale * plane.normal, scale * plane.distance};
    auto est = optimize_rig_handeye_laserline(scene.dataset, scaled, o, tight(40));
    ASSERT_TRUE(est.has_value()) << est.error().to_string();
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_LT(angle_between(est->params.planes_cam[i].normal, unit->params.planes_cam[i].normal), 1e-9);
      EXPECT_NEAR(est->params.planes_cam[i].distance, unit->params.planes_cam[i].distance, 1e-10);
    }
  }
}

TEST(JointRigLaser, SolvedPlanesAreDeterminedAndKeepOffTheCameraCentre) {
  const auto scene = lumetra_test::make_joint_laser_scene(ir::HandEyeMode::EyeInHand, 2, 4, 0.0, 48);
  const RigHandeyeLaserlineSolveOptions o = joint_options(2);
  const RigHandeyeLaserlineParams start = perturbed(scene.truth);

  // Camera 1's laser line in one view only: nothing determines its plane.
  auto one_view = scene.dataset;
  // Camera 1 keeps its laser pixels in view 0 alone. One view gives a single line in space, and a
  // plane can turn freely about a line, so the pixels fit a whole family of planes equally well.
  for (std::size_t v = 1; v < one_view.views.size(); ++v) one_view.views[v].obs.laser_pixels[1].reset();
  EXPECT_EQ(error_text(optimize_rig_handeye_laserline(one_view, start, o, tight(40))),
            "numerical failure: laser plane is not determined: only one view has a laser line");
  // A fixed plane is the caller's and is not judged.
  RigHandeyeLaserlineSolveOptions fixed = o;
  // Only camera 1's plane is held; camera 0 still has its laser pixels in all views, so its plane
  // can be solved and checked.
  fixed.fix_planes = {false, true};
  EXPECT_TRUE(optimize_rig_handeye_laserline(one_view, start, fixed, tight(40)).has_value());

  // Camera 0's laser drawn by a plane 0.5 mm from its centre: it fits every pixel and
  // triangulates nothing.
  auto through = scene.dataset;
  RigHandeyeLaserlineParams near = scene.truth;
  // With a unit normal the size of the distance field is the plane's distance from the camera
  // centre, here 0.5 mm. Such a plane is seen nearly edge-on, so its image is almost the same line
  // however the target is placed.
  near.planes_cam[0] = LaserPlane{near.planes_cam[0].normal, -0.0005};
  std::mt19937 rng(3);
  for (std::size_t v = 0; v < through.views.size(); ++v) {
    // The laser observer wants the target pose in the camera frame, so the rig-from-target pose is
    // taken through the inverse of the camera-to-rig pose.
    const Iso3 cam_se3_target = near.cam_to_rig[0].inverse() * scene.rig.rig_se3_target[v];
    through.views[v].obs.laser_pixels[0] =
        lumetra_test::observe_laser_view(scene.rig.camera, cam_se3_target, near.planes_cam[0].normal,
                                         near.planes_cam[0].distance, 0.0, rng, 20)
            .laser_pixels;
  }
  const std::string text = error_text(optimize_rig_handeye_laserline(through, near, o, tight(40)));
  // Finding the text at position 0 makes this a prefix test; whatever the message says after the
  // distance is left open.
  EXPECT_EQ(text.rfind("numerical failure: laser plane of camera 0 passes 5.000e-4 m from the camera centre", 0), 0u)
      << text;
}

TEST(JointRigLaser, ChecksComeInOrder) {
  const auto scene = lumetra_test::make_joint_laser_scene(ir::HandEyeMode::EyeInHand, 2, 3, 0.0, 43);
  const RigHandeyeLaserlineSolveOptions good = joint_options(2);
  // Both arguments are taken by value, so a run sees p and o as they stand at that moment and
  // cannot alter them for the next one.
  const auto run = [&](RigHandeyeLaserlineParams p, RigHandeyeLaserlineSolveOptions o) {
    return error_text(optimize_rig_handeye_laserline(scene.dataset, p, o, tight()));
  };
  // Every fault at once; each fix uncovers the next.
  RigHandeyeLaserlineParams p = scene.truth;
  RigHandeyeLaserlineSolveOptions o = good;
  p.cameras.pop_back();
  p.sensors.pop_back();
  p.cam_to_rig.pop_back();
  p.planes_cam.pop_back();
  // The four lengths 1, 3, 1 and 5 are each neither 0 nor the camera count of 2, the two lengths
  // that are accepted.
  o.fix_intrinsics.resize(1);
  o.fix_scheimpflug.resize(3);
  o.fix_extrinsics.resize(1);
  o.fix_planes.resize(5);
  // NaN compares false with everything, so a check written as sigma <= 0 would let it through. The
  // zero on the next line covers the ordinary boundary.
  o.robot_rot_sigma = std::nan("");
  o.robot_trans_sigma = 0.0;
  o.initial_robot_deltas = std::vector<RobotDelta>(2);
  o.refine_robot_poses = false;  // the sigmas and the deltas are checked all the same
  // A skew of 1e-9 lies above the 1e-12 that still counts as zero. Camera 0 is used because camera
  // 1 was removed above.
  p.cameras[0].k.skew = 1e-9;
  const std::vector<std::string> texts{
      "invalid input: cameras count mismatch",
      "invalid input: sensors count mismatch",
      "invalid input: cam_to_rig count mismatch",
      "invalid input: planes_cam count mismatch",
      "invalid input: fix_intrinsics length 1 must be 0 or match num_cameras 2",
      "invalid input: fix_scheimpflug length 3 must be 0 or match num_cameras 2",
      "invalid input: fix_extrinsics length 1 must be 0 or match num_cameras 2",
      "invalid input: fix_planes length 5 must be 0 or match num_cameras 2",
      "invalid input: robot_rot_sigma must be positive",
      "invalid input: robot_trans_sigma must be positive",
      "invalid input: initial_robot_deltas length 2 must match num_views 3",
      "invalid input: intrinsics skew must be ~0 for 4-parameter packing",
  };
  // Entry k cures the fault named by text k, so the two lists must stay in step. The lambdas work
  // on p and o by reference. The extrinsics flags are resized and not cleared: element 0 survived
  // the cut to length 1, so camera 0 is still held in the final solve.
  const std::vector<std::function<void()>> fixes{
      [&] { p.cameras.push_back(scene.truth.cameras[1]); },
      [&] { p.sensors.push_back(scene.truth.sensors[1]); },
      [&] { p.cam_to_rig.push_back(scene.truth.cam_to_rig[1]); },
      [&] { p.planes_cam.push_back(scene.truth.planes_cam[1]); },
      [&] { o.fix_intrinsics.clear(); },
      [&] { o.fix_scheimpflug.clear(); },
      [&] { o.fix_extrinsics.resize(2); },
      [&] { o.fix_planes.clear(); },
      [&] { o.robot_rot_sigma = 0.01; },
      [&] { o.robot_trans_sigma = 0.001; },
      [&] { o.initial_robot_deltas->resize(3); },
      [&] { p.cameras[0].k.skew = 1e-13; },
  };
  // The run comes before the cure, so text k must appear while all later faults are still present.
  // That is what proves the order of the checks and not merely that each one exists.
  for (std::size_t k = 0; k < texts.size(); ++k) {
    EXPECT_EQ(run(p, o), texts[k]);
    fixes[k]();
  }
  auto est = optimize_rig_handeye_laserline(scene.dataset, p, o, tight());
  ASSERT_TRUE(est.has_value()) << est.error().to_string();
  EXPECT_EQ(est->params.cameras[0].k.skew, 0.0);  // a skew within 1e-12 packs and comes back as 0
  // Starting corrections were given, but with refinement off the estimate reports none.
  EXPECT_FALSE(est->robot_deltas.has_value());

  // The dataset's constructor: slot counts first, then at least one view.
  std::vector<RigHandeyeLaserlineView> views = scene.dataset.views;
  // View 1 keeps two target slots and loses one laser slot, which the message gives as 2/1. A slot
  // must exist for every camera, even when it is empty.
  views[1].obs.laser_pixels.pop_back();
  EXPECT_EQ(error_text(RigHandeyeLaserlineDataset::create(views, 2, ir::HandEyeMode::EyeInHand)),
            "invalid input: view 1 has 2/1 camera slots, expected 2");
  // With no views there are no slots to object to, so the check for at least one view is the one
  // that answers.
  EXPECT_EQ(error_text(RigHandeyeLaserlineDataset::create({}, 2, ir::HandEyeMode::EyeInHand)),
            "insufficient data: need 1, got 0");
}

TEST(JointRigLaser, BlockAndResidualLayout) {
  auto scene = lumetra_test::make_joint_laser_scene(ir::HandEyeMode::EyeToHand, 2, 2, 0.0, 44);
  auto& views = scene.dataset.views;
  // Cutting every observation to three target points and two laser pixels gives a residual list
  // short enough to count by hand and to address by index below.
  for (auto& view : views) {
    for (std::size_t i = 0; i < 2; ++i) {
      view.obs.cameras[i]->points_3d.resize(3);
      view.obs.cameras[i]->points_2d.resize(3);
      view.obs.laser_pixels[i]->resize(2);
    }
  }
  views[0].obs.cameras[0]->weights = {0.5, 2.0};  // the third point has no weight of its own
  views[1].obs.cameras[1].reset();                 // no target for camera 1 in view 1
  views[1].obs.laser_pixels[0].reset();            // no laser pixels for camera 0 in view 1
  RigHandeyeLaserlineSolveOptions o = joint_options(2);
  // The two weights differ from each other and from 1, as do the two losses further down, so a
  // mix-up of target and laser settings shows in the factors.
  o.calib_weight = 3.0;
  o.laser_weight = 7.0;
  o.calib_loss = ir::RobustLoss::huber(2.0);
  o.laser_loss = ir::RobustLoss::cauchy(0.5);
  // For camera 0 this holds entries 1 and 3 of the intrinsics and entries 2 and 4 of the
  // distortion. The second mask is default-made and holds nothing, as the empty lists of cam/1 and
  // dist/1 below require.
  o.fix_intrinsics = {lumetra_core::CameraFixMask{{false, true, false, true}, {false, false, true, false, true}},
                      lumetra_core::CameraFixMask{}};
  o.fix_scheimpflug = {ScheimpflugFixMask{false, true}, ScheimpflugFixMask{true, false}};
  // One flag per camera covers a plane that is stored as two blocks, so holding camera 1's plane
  // has to freeze both its normal and its distance.
  o.fix_planes = {false, true};
  o.fix_target_ref = true;
  o.initial_robot_deltas = std::vector<RobotDelta>{{0.01, 0, 0, 0, 0, 0.002}, {0, 0.02, 0, 0.001, 0, 0}};
  auto built = build_rig_handeye_laserline_ir(scene.dataset, scene.truth, o);
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  const ir::ProblemIR& p = built->ir;
  ASSERT_TRUE(p.validate().has_value());

  // The held entries are compared as lists of component indices, so a pose held as a whole appears
  // as 0 to 6.
  struct Expect {
    std::string name;
    std::size_t dim;
    ir::ManifoldKind manifold;
    std::vector<std::size_t> fixed;
  };
  using M = ir::ManifoldKind;
  // Blocks are grouped by kind and then ordered by camera, except that each camera's plane normal
  // and distance stand together; the robot corrections come last. A normal is stored as three
  // numbers on the unit sphere and a pose as seven.
  const std::vector<Expect> blocks{
      {"cam/0", 4, M::Euclidean, {1, 3}},        {"cam/1", 4, M::Euclidean, {}},
      {"dist/0", 5, M::Euclidean, {2, 4}},       {"dist/1", 5, M::Euclidean, {}},
      {"sensor/0", 2, M::Euclidean, {1}},        {"sensor/1", 2, M::Euclidean, {0}},
      {"extr/0", 7, M::SE3, {0, 1, 2, 3, 4, 5, 6}}, {"extr/1", 7, M::SE3, {}},
      {"handeye", 7, M::SE3, {}},                {"target_ref", 7, M::SE3, {0, 1, 2, 3, 4, 5, 6}},
      {"plane_n/0", 3, M::S2, {}},               {"plane_d/0", 1, M::Euclidean, {}},
      {"plane_n/1", 3, M::S2, {0, 1, 2}},        {"plane_d/1", 1, M::Euclidean, {0}},
      {"robot_delta/0", 6, M::Euclidean, {}},   {"robot_delta/1", 6, M::Euclidean, {}},
  };
  ASSERT_EQ(p.params.size(), blocks.size());
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    SCOPED_TRACE(blocks[b].name);
    EXPECT_EQ(p.params[b].name, blocks[b].name);
    EXPECT_EQ(p.params[b].dim, blocks[b].dim);
    EXPECT_EQ(p.params[b].manifold, blocks[b].manifold);
    EXPECT_EQ(p.params[b].fixed.indices(), blocks[b].fixed);
  }
  // Every correction, the first view's too, starts at its given value and is free.
  EXPECT_EQ(built->initial.at("robot_delta/0")[0], 0.01);
  // Index 3 is the first translation entry of view 1's correction, as given in
  // initial_robot_deltas.
  EXPECT_EQ(built->initial.at("robot_delta/1")[3], 0.001);

  // View 0: prior, 3 + 3 target points, 2 + 2 laser pixels; view 1: prior, 3 target
  // points of camera 0, 2 laser pixels of camera 1.
  const auto id = [&](const char* name) {
    for (const auto& b : p.params) {
      if (b.name == name) return b.id;
    }
    // An unknown name yields an id that the expected lists are not meant to contain, so a misspelt
    // name fails the comparison.
    return ir::ParamId{999};
  };
  // The seventeen residuals fall as follows. View 0: the prior at 0, target points at 1 to 3 for
  // camera 0 and 4 to 6 for camera 1, laser pixels at 7 and 8, then 9 and 10. View 1: the prior at
  // 11, camera 0's points at 12 to 14, camera 1's pixels at 15 and 16. The checks below rely on
  // these positions.
  ASSERT_EQ(p.residuals.size(), 1 + 6 + 4 + 1 + 3 + 2u);
  const auto& prior = std::get<ir::Se3TangentPrior>(p.residuals[0].factor.value);
  // Each prior weight is one over its sigma. Entry 0 is a rotation, 1/0.0087 or about 115, and
  // entry 5 a translation, 1/0.001 = 1000.
  EXPECT_NEAR(prior.weights[0], 1 / 0.0087, 1e-12);
  EXPECT_NEAR(prior.weights[5], 1000.0, 1e-9);
  EXPECT_EQ(p.residuals[0].params, std::vector<ir::ParamId>{id("robot_delta/0")});
  const auto& first = p.residuals[1];
  // The order of the ids matters as much as the set, because a factor tells its parameter blocks
  // apart by position. The robot correction comes last.
  EXPECT_EQ(first.params, (std::vector<ir::ParamId>{id("cam/0"), id("dist/0"), id("sensor/0"), id("extr/0"),
                                                    id("handeye"), id("target_ref"), id("robot_delta/0")}));
  EXPECT_EQ(first.loss, ir::RobustLoss::huber(2.0));
  const auto weight = [&](std::size_t r) { return std::get<ir::ReprojPoint>(p.residuals[r].factor.value).weight; };
  // Each weight is the point's own weight times calib_weight: 0.5 · 3 = 1.5 and 2 · 3 = 6. The
  // third point has none, which counts as 1 and gives 3.
  EXPECT_EQ(weight(1), 1.5);
  EXPECT_EQ(weight(2), 6.0);
  EXPECT_EQ(weight(3), 3.0);
  const auto& point = std::get<ir::ReprojPoint>(first.factor.value);
  ASSERT_TRUE(std::holds_alternative<ir::ReprojChain::HandEyeWithDelta>(point.chain.value));
  // The mode and the recorded robot pose travel inside the factor as constants. The correction is
  // the one part of the robot pose that the solver can change, which is why it is a parameter
  // block.
  EXPECT_EQ(std::get<ir::ReprojChain::HandEyeWithDelta>(point.chain.value).mode, ir::HandEyeMode::EyeToHand);
  EXPECT_EQ(std::get<ir::ReprojChain::HandEyeWithDelta>(point.chain.value).base_se3_gripper,
            views[0].meta.base_se3_gripper);
  EXPECT_EQ(p.residuals[4].params[0], id("cam/1"));
  const auto& laser = p.residuals[7];
  // A laser residual takes the same blocks as a target point, with the plane's normal and distance
  // placed before the robot correction.
  EXPECT_EQ(laser.params, (std::vector<ir::ParamId>{id("cam/0"), id("dist/0"), id("sensor/0"), id("extr/0"),
                                                    id("handeye"), id("target_ref"), id("plane_n/0"), id("plane_d/0"),
                                                    id("robot_delta/0")}));
  EXPECT_EQ(laser.loss, ir::RobustLoss::cauchy(0.5));
  const auto& lf = std::get<ir::LaserPointToPlane>(laser.factor.value);
  // Laser pixels have no weights of their own, so the factor carries laser_weight as it is.
  EXPECT_EQ(lf.weight, 7.0);
  EXPECT_EQ(lf.laser_pixel, (*views[0].obs.laser_pixels[0])[0]);
  ASSERT_TRUE(std::holds_alternative<ir::LaserChain::HandEyeWithDelta>(lf.chain.value));
  // Position 6 is the plane normal, so this shows that camera 1's pixels are tied to camera 1's
  // plane.
  EXPECT_EQ(p.residuals[9].params[6], id("plane_n/1"));
  EXPECT_TRUE(std::holds_alternative<ir::Se3TangentPrior>(p.residuals[11].factor.value));
  EXPECT_EQ(p.residuals[12].params[0], id("cam/0"));
  EXPECT_EQ(p.residuals[15].params[0], id("cam/1"));
  EXPECT_TRUE(std::holds_alternative<ir::LaserPointToPlane>(p.residuals[16].factor.value));

  // Without robot-pose refinement: no corrections, no priors, plain hand-eye chains; the
  // line-distance residual when asked for.
  o.refine_robot_poses = false;
  o.laser_residual_type = LaserlineResidualType::LineDistNormalized;
  built = build_rig_handeye_laserline_ir(scene.dataset, scene.truth, o);
  ASSERT_TRUE(built.has_value());
  // The two correction blocks are gone from the sixteen, even though starting corrections are
  // still set in the options.
  EXPECT_EQ(built->ir.params.size(), 14u);
  EXPECT_EQ(built->ir.residuals.size(), 6 + 4 + 3 + 2u);
  // With the priors gone the target points start at index 0, and after six of them the first laser
  // residual of view 0 sits at index 6.
  const auto& plain = std::get<ir::ReprojPoint>(built->ir.residuals[0].factor.value);
  EXPECT_TRUE(std::holds_alternative<ir::ReprojChain::HandEye>(plain.chain.value));
  const auto& line = std::get<ir::LaserLineDistance>(built->ir.residuals[6].factor.value);
  EXPECT_TRUE(std::holds_alternative<ir::LaserChain::HandEye>(line.chain.value));
}

TEST(JointRigLaser, EmptyPerCameraListsAreTheDefaults) {
  const auto scene = lumetra_test::make_joint_laser_scene(ir::HandEyeMode::EyeInHand, 2, 2, 0.0, 45);
  RigHandeyeLaserlineSolveOptions o;
  // Both sigmas have to be positive whatever else is chosen, so they are set here although the
  // test is about the per-camera lists.
  o.robot_rot_sigma = 0.01;
  o.robot_trans_sigma = 0.001;
  auto built = build_rig_handeye_laserline_ir(scene.dataset, scene.truth, o);
  ASSERT_TRUE(built.has_value());
  for (const auto& b : built->ir.params) {
    SCOPED_TRACE(b.name);
    if (b.name.starts_with("dist/")) {
      EXPECT_EQ(b.fixed.indices(), std::vector<std::size_t>{2});  // k3 only
    } else {
      // The camera poses are among these free blocks, extr/0 included. Left at its defaults, the
      // problem therefore holds no reference camera; a caller who wants one must say so in
      // fix_extrinsics.
      EXPECT_TRUE(b.fixed.is_empty());
    }
  }
  EXPECT_EQ(fix_scheimpflug_mask(true, true).indices(), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(fix_scheimpflug_mask(false, true).indices(), std::vector<std::size_t>{1});
  EXPECT_TRUE(fix_scheimpflug_mask(false, false).is_empty());
}

// ---- statistics ------------------------------------------------------------------

// The pixel of a point under the truth, for crafting observations with known errors.
Eigen::Vector2d truth_pixel(const lumetra_test::JointLaserScene& s, std::size_t v, std::size_t i,
                            const Eigen::Vector3d& point) {
  const Iso3 rig_se3_target = s.rig.rig_se3_target[v];
  // The tilts have to be joined to the cameras before projecting, or the pixel would be that of an
  // untilted sensor.
  const auto camera = lumetra_core::cameras_with_tilts(s.truth.cameras, s.truth.sensors)[i];
  // The point goes from target to rig to camera. The result is dereferenced without a test, so
  // callers must pass points that do project, such as those the scene observed.
  return *camera.project_point_c(s.truth.cam_to_rig[i].inverse() * rig_se3_target * point);
}

TEST(JointRigLaserStatistics, MeansHistogramsAndCounts) {
  auto scene = lumetra_test::make_joint_laser_scene(ir::HandEyeMode::EyeInHand, 2, 3, 0.0, 46);
  auto& views = scene.dataset.views;
  // Camera 0: 10 points 0.5 px off; camera 1: 30 points 3 px off.
  for (std::size_t v = 0; v < 3; ++v) {
    for (std::size_t i = 0; i < 2; ++i) {
      auto& obs = *views[v].obs.cameras[i];
      // Camera 0 keeps ten points in view 0 and none in the other views, while camera 1 keeps ten
      // in each of three views. The uneven counts make a mean over points differ from a mean over
      // cameras.
      const std::size_t keep = i == 0 ? (v == 0 ? 10 : 0) : 10;
      obs.points_3d.resize(keep);
      obs.points_2d.resize(keep);
      for (std::size_t k = 0; k < keep; ++k) {
        // The shift lies along one image axis, so the error of each point is exactly 0.5 or 3
        // pixels.
        obs.points_2d[k] = truth_pixel(scene, v, i, obs.points_3d[k]) + Eigen::Vector2d(i == 0 ? 0.5 : 3.0, 0.0);
      }
    }
  }
  auto stats = compute_stats(scene.dataset, scene.truth, std::nullopt);
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  // The sum is (10 · 0.5 + 30 · 3) / 40 = 95 / 40 = 2.375, whereas averaging the two camera means
  // would give 1.75.
  EXPECT_NEAR(stats->mean_reproj_error, 2.375, 1e-9);  // point-weighted, not (0.5 + 3) / 2
  EXPECT_NEAR(stats->per_cam[0].mean_reproj_error_px, 0.5, 1e-9);
  EXPECT_EQ(stats->per_cam[0].reproj_count, 10u);
  EXPECT_EQ(stats->per_cam[1].reproj_count, 30u);
  EXPECT_EQ(stats->per_cam[1].reproj_histogram_px, (std::array<std::uint64_t, 5>{0, 0, 30, 0, 0}));

  auto& obs = *views[0].obs.cameras[0];
  // Three of camera 0's ten points are changed: one is now 1.5 pixels off, one 10.5, and one
  // cannot be projected. Seven stay at 0.5.
  obs.points_2d[0] = truth_pixel(scene, 0, 0, obs.points_3d[0]) + Eigen::Vector2d(0.0, 1.5);
  obs.points_2d[1] = truth_pixel(scene, 0, 0, obs.points_3d[1]) + Eigen::Vector2d(10.5, 0.0);
  obs.points_3d[2].z() = -10.0;  // behind the camera: not counted at all
  stats = compute_stats(scene.dataset, scene.truth, std::nullopt);
  ASSERT_TRUE(stats.has_value());
  const auto& s0 = stats->per_cam[0];
  EXPECT_EQ(s0.reproj_count, 9u);
  // The errors of 0.5, 1.5 and 10.5 fall into the first, second and last bin; the 3-pixel errors
  // above fell into the third. The bins add up to the count of nine.
  EXPECT_EQ(s0.reproj_histogram_px, (std::array<std::uint64_t, 5>{7, 1, 0, 0, 1}));
  EXPECT_NEAR(s0.max_reproj_error_px, 10.5, 1e-9);
  EXPECT_NEAR(s0.mean_reproj_error_px, (3.5 + 1.5 + 10.5) / 9.0, 1e-9);

  // A camera whose observed points all fall behind it has no mean to report.
  for (auto& p : obs.points_3d) p.z() = -10.0;
  // Points that were observed but cannot be measured are an error. A camera that observed nothing
  // is not, and gets zeros, as the laser test below shows.
  EXPECT_EQ(error_text(compute_stats(scene.dataset, scene.truth, std::nullopt)),
            "invalid input: camera 0 has no valid projections for error computation");
}

TEST(JointRigLaserStatistics, LaserFiguresAreRootMeanSquaresOverMeasurablePixels) {
  auto scene = lumetra_test::make_joint_laser_scene(ir::HandEyeMode::EyeToHand, 2, 3, 0.0, 47);
  auto& views = scene.dataset.views;
  // Camera 0's laser pixels: view 0 drawn by the plane moved 0.5 mm, view 1 by the
  // plane moved 2 mm, the same number of pixels each (so the RMS is √2.125 mm, not the
  // plain mean of 1.25 mm).
  std::mt19937 rng(1);
  for (std::size_t v = 0; v < 2; ++v) {
    // The pixels are drawn with a displaced plane but judged against the true one, so each pixel
    // of a view is off by the same known distance.
    const double off = v == 0 ? 0.0005 : 0.002;
    const LaserPlane& plane = scene.truth.planes_cam[0];
    const Iso3 cam_se3_target = scene.truth.cam_to_rig[0].inverse() * scene.rig.rig_se3_target[v];
    views[v].obs.laser_pixels[0] =
        lumetra_test::observe_laser_view(scene.rig.camera, cam_se3_target, plane.normal, plane.distance - off, 0.0,
                                         rng, 20)
            .laser_pixels;
    // The expected root mean square needs both views to count equally: sqrt((0.5² + 2²) / 2) =
    // sqrt(2.125), about 1.458 mm. A pixel lost in one view would shift it.
    ASSERT_EQ(views[v].obs.laser_pixels[0]->size(), 20u);
  }
  views[2].obs.laser_pixels[0].reset();
  // Camera 1 sees nothing at all in any view.
  for (auto& view : views) {
    view.obs.cameras[1].reset();
    view.obs.laser_pixels[1].reset();
  }
  auto stats = compute_stats(scene.dataset, scene.truth, std::nullopt);
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  const auto& s0 = stats->per_cam[0];
  EXPECT_EQ(s0.laser_count, 40u);
  EXPECT_NEAR(s0.mean_laser_err_m, std::sqrt(2.125) * 1e-3, 1e-9);
  EXPECT_NEAR(s0.max_laser_err_m, 2e-3, 1e-9);
  // The twenty errors of 0.5 mm fall into the second bin and the twenty of 2 mm into the third.
  EXPECT_EQ(s0.laser_histogram_m, (std::array<std::uint64_t, 5>{0, 20, 20, 0, 0}));
  // The size of the error in pixels depends on how the camera sees the target, so a lower bound is
  // checked here and not an exact value.
  EXPECT_GT(s0.mean_laser_err_px, 0.5);
  EXPECT_EQ(s0.degenerate_laser_pixels, 0u);
  EXPECT_EQ(stats->per_cam[1], RigHandeyeLaserlinePerCamStats{});  // all zeros

  // A laser plane that coincides with the target plane of view 0 leaves that view's
  // pixels without a line: they are counted apart and leave the figures alone.
  RigHandeyeLaserlineParams p = scene.truth;
  const Iso3 cam_se3_target = p.cam_to_rig[0].inverse() * scene.rig.rig_se3_target[0];
  // The third column of the rotation is the target's z axis in the camera frame, which is the
  // normal of the target plane. The distance on the next line makes the plane pass through the
  // target's origin, so the two planes coincide and have no single line in common.
  const Eigen::Vector3d n = cam_se3_target.rotation_matrix().col(2);
  p.planes_cam[0] = LaserPlane{n, -n.dot(cam_se3_target.translation)};
  stats = compute_stats(scene.dataset, p, std::nullopt);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->per_cam[0].degenerate_laser_pixels, 20u);
  // The twenty pixels of view 1 still count, because the target lies differently there and its
  // plane does cut the new laser plane in a line.
  EXPECT_EQ(stats->per_cam[0].laser_count, 20u);
  // With those its only laser pixels, the camera has no laser figure to give: a 0 would
  // read as perfect.
  views[1].obs.laser_pixels[0].reset();
  EXPECT_EQ(error_text(compute_stats(scene.dataset, p, std::nullopt)),
            "invalid input: camera 0 has no valid laser residuals for error computation");
}

TEST(JointRigLaserStatistics, CorrectionsMoveTheRobotPoseThroughTheExponential) {
  // The scene is noisy, so the errors are not zero to begin with and the statistics being compared
  // are real figures.
  const auto scene = lumetra_test::make_joint_laser_scene(ir::HandEyeMode::EyeInHand, 2, 3, 0.3, 48);
  const std::vector<RobotDelta> zeros(3, RobotDelta{});
  auto none = compute_stats(scene.dataset, scene.truth, std::nullopt);
  auto zero = compute_stats(scene.dataset, scene.truth, std::span<const RobotDelta>(zeros));
  ASSERT_TRUE(none && zero);
  // Exact equality is asked for: a zero correction must leave the robot pose unchanged to the last
  // bit, not merely close to it.
  EXPECT_EQ(none->per_cam, zero->per_cam);

  // Corrections in the statistics equal the robot poses corrected as the solve does.
  const std::vector<RobotDelta> deltas{RobotDelta{0.002, -0.001, 0.003, 0.001, 0.002, -0.001},
                                       RobotDelta{0.0, 0.0, 0.0, 0.002, 0.0, 0.0},
                                       RobotDelta{-0.004, 0.002, 0.0, 0.0, -0.003, 0.001}};
  // The same corrections are written into a copy of the dataset, which is then measured without
  // any. Both routes must agree, or the statistics would describe other poses than those the solve
  // used.
  auto moved = scene.dataset;
  for (std::size_t v = 0; v < 3; ++v) {
    Iso3& b = moved.views[v].meta.base_se3_gripper;
    b = problems::apply_robot_delta(b, deltas[v]);
  }
  auto with = compute_stats(scene.dataset, scene.truth, std::span<const RobotDelta>(deltas));
  auto applied = compute_stats(moved, scene.truth, std::nullopt);
  ASSERT_TRUE(with && applied);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NEAR(with->per_cam[i].mean_reproj_error_px, applied->per_cam[i].mean_reproj_error_px, 1e-9);
    EXPECT_NEAR(with->per_cam[i].mean_laser_err_m, applied->per_cam[i].mean_laser_err_m, 1e-12);
    EXPECT_NEAR(with->per_cam[i].mean_laser_err_px, applied->per_cam[i].mean_laser_err_px, 1e-9);
    // This rules out an agreement reached because both routes ignore the robot pose: moving it
    // away from the true value has to make the reprojection worse.
    EXPECT_GT(with->per_cam[i].mean_reproj_error_px, none->per_cam[i].mean_reproj_error_px);
  }
}

}  // namespace
