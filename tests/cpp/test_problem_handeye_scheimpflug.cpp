// Hand-eye problem with tilted sensors: its own check texts in order, the sensor
// blocks in the shared description, statistics that leave out non-finite errors and
// refuse cameras without points, and recovery of the hand-eye transform and the tilts
// on a synthetic two-camera rig.
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "optim/problems/handeye_scheimpflug.hpp"
#include "test_problem_handeye_scene.hpp"
#include "test_problem_rig_scene.hpp"

namespace {

using handeye_test::HandEyeMode;
using handeye_test::Iso3;
using handeye_test::kHandEye;
using handeye_test::kTarget;
using lumetra_optim::problems::ScheimpflugFixMask;
namespace problems = lumetra_optim::problems;

constexpr double kDeg = M_PI / 180.0;
// Standard deviation of the pixel noise along each image axis. The expected mean error length is
// larger, see the recovery test.
constexpr double kNoisePx = 0.3;

// The truth and the observations made from it, kept together so that a test can perturb a copy of
// the former and compare the result with it.
struct TiltedScene {
  problems::HandEyeScheimpflugParams truth;
  problems::HandEyeScheimpflugDataset dataset;
};

// The hand-eye scene's robot and target poses, observed through tilted sensors.
TiltedScene make_tilted_scene(HandEyeMode mode, std::size_t num_views, double noise_px, unsigned seed,
                              std::vector<lumetra_core::ScheimpflugParams> tilts) {
  // The number of tilts sets the number of cameras. The base scene defines two cameras, so one or
  // two tilts are meaningful. Its own pixels are noise-free and get replaced below.
  handeye_test::Scene base = handeye_test::make_scene(mode, tilts.size(), num_views, 0.0, seed);
  // A separate generator, seeded differently, so that the pixel noise does not replay the draws
  // that produced the views.
  std::mt19937 rng(seed + 1);
  TiltedScene s;
  // Positional initialisation: cameras, sensors, camera poses, target poses, hand-eye. The order
  // must follow the declaration of the struct.
  s.truth = {base.truth.cameras, tilts, base.truth.cam_to_rig, base.truth.target_poses, base.truth.handeye};
  // Copied for the recorded robot poses, the mode and the camera count. The observations that come
  // along belong to untilted sensors.
  s.dataset = base.dataset;
  const auto grid = lumetra_test::grid_points({12, 9, 0.03});
  for (std::size_t v = 0; v < num_views; ++v) {
    for (std::size_t i = 0; i < tilts.size(); ++i) {
      lumetra_core::ScheimpflugCamera cam;
      cam.dist = s.truth.cameras[i].dist;
      cam.k = s.truth.cameras[i].k;
      cam.sensor = tilts[i].compile();
      // Replaces the untilted observation. The view geometry is unchanged, so the hand-eye chain
      // of the base scene still holds exactly for the tilted images.
      s.dataset.views[v].obs.cameras[i] = lumetra_test::observe(
          cam, s.truth.cam_to_rig[i].inverse() * base.rig_se3_target[v], grid, noise_px, rng);
    }
  }
  return s;
}

lumetra_optim::solver::BackendSolveOptions backend_options() {
  lumetra_optim::solver::BackendSolveOptions o;
  o.max_iters = 100;
  return o;
}

TEST(HandEyeScheimpflugProblem, InputChecksInOrder) {
  const TiltedScene s = make_tilted_scene(HandEyeMode::EyeInHand, 3, 0.0, 7, {{0.01, 0.0}, {0.0, 0.01}});
  struct Case {
    const char* name;
    std::function<void(problems::HandEyeScheimpflugParams&, problems::HandEyeScheimpflugSolveOptions&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"cameras",
       [](auto& p, auto&) {
         // Cameras and sensors are both one short, which shows that the camera count is tested
         // before the sensor count.
         p.cameras.pop_back();
         p.sensors.pop_back();
       },
       "cameras count 1 != num_cameras 2"},
      {"sensors", [](auto& p, auto&) { p.sensors.pop_back(); }, "sensors count 1 != num_cameras 2"},
      {"cam_to_rig",
       [](auto& p, auto&) {
         p.cam_to_rig.push_back(Iso3::identity());
         // The missing target breaks a second rule, so the expected text shows that the pose count
         // is tested first.
         p.target_poses.clear();
       },
       "cam_to_rig count 3 != num_cameras 2"},
      {"no target", [](auto& p, auto&) { p.target_poses.clear(); }, "target_poses must contain at least one pose"},
      {"relaxed count", [](auto&, auto& o) { o.relax_target_poses = true; }, "target_poses count 1 != num_views 3"},
      {"fix without relax", [](auto&, auto& o) { o.fix_target_poses = {1}; },
       "fix_target_poses requires relax_target_poses"},
      {"rot sigma",
       [](auto&, auto& o) {
         o.refine_robot_poses = true;
         // The rotation sigma is left at its refused default while the translation sigma is
         // negative. Both are invalid, and the rotation sigma has to be reported.
         o.robot_trans_sigma = -1.0;
       },
       "robot_rot_sigma must be positive"},
      {"trans sigma",
       [](auto&, auto& o) {
         o.refine_robot_poses = true;
         o.robot_rot_sigma = 0.01;
         // The rotation sigma is valid here, so the check reaches the NaN, which must count as not
         // positive.
         o.robot_trans_sigma = std::nan("");
       },
       "robot_trans_sigma must be positive"},
      {"skew", [](auto& p, auto&) { p.cameras[1].k.skew = 2e-12; },
       "intrinsics skew must be ~0 for 4-parameter packing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    problems::HandEyeScheimpflugParams p = s.truth;
    problems::HandEyeScheimpflugSolveOptions o;
    c.edit(p, o);
    auto est = problems::optimize_handeye_scheimpflug(s.dataset, p, o, backend_options());
    ASSERT_FALSE(est.has_value());
    EXPECT_EQ(est.error().to_string(), "invalid input: " + c.message);
  }
  // The dataset's own invariants come first.
  problems::HandEyeScheimpflugDataset broken = s.dataset;
  // Removes a slot from the list, which is not the same as leaving a slot empty. The options and
  // parameters are otherwise valid, so the dataset check alone can produce the error.
  broken.views[2].obs.cameras.pop_back();
  auto est = problems::optimize_handeye_scheimpflug(broken, s.truth, {}, backend_options());
  ASSERT_FALSE(est.has_value());
  EXPECT_EQ(est.error().to_string(), "invalid input: view 2 has 1 cameras, expected 2");
  auto made = problems::create_dataset({}, 2, HandEyeMode::EyeInHand);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().to_string(), "invalid input: need at least one view");
}

TEST(HandEyeScheimpflugProblem, SensorBlocksSitBetweenDistortionAndExtrinsics) {
  const TiltedScene s = make_tilted_scene(HandEyeMode::EyeToHand, 2, 0.0, 8, {{0.01, 0.02}, {0.03, 0.04}});
  problems::HandEyeScheimpflugSolveOptions o;
  o.default_scheimpflug_fix = {true, true};
  // Camera 0 has no entry and takes the default, which holds both tilts. Camera 1 frees the first
  // tilt and holds the second, so its mask contains index 1 only.
  o.per_cam_scheimpflug_fix = {std::nullopt, ScheimpflugFixMask{false, true}};
  o.refine_robot_poses = true;
  o.robot_rot_sigma = 0.01;
  o.robot_trans_sigma = 0.001;
  auto built = problems::build_handeye_scheimpflug_ir(s.dataset, s.truth, o);
  ASSERT_TRUE(built.has_value());
  std::vector<std::string> names;
  for (const auto& b : built->ir.params) names.push_back(b.name);
  EXPECT_EQ(names, (std::vector<std::string>{"cam/0", "cam/1", "dist/0", "dist/1", "sensor/0", "sensor/1", "extr/0",
                                             "extr/1", "handeye", "target", "robot_delta/0", "robot_delta/1"}));
  // Positions 4 and 5 are `sensor/0` and `sensor/1` in the name list above.
  EXPECT_EQ(built->ir.params[4].fixed.size(), 2u);
  EXPECT_EQ(built->ir.params[5].fixed.indices(), (std::vector<std::size_t>{1}));
  // The first point residual of camera 1 in view 0 reads its sensor block.
  std::vector<std::string> slots;
  for (const auto& r : built->ir.residuals) {
    // A point residual has seven slots when sensor and correction blocks are present, while a
    // prior has one. Testing the size first keeps the priors out of the comparison.
    if (r.params.size() == 7 && built->ir.params[r.params[0].value].name == "cam/1") {
      for (const auto& id : r.params) slots.push_back(built->ir.params[id.value].name);
      break;
    }
  }
  EXPECT_EQ(slots, (std::vector<std::string>{"cam/1", "dist/1", "sensor/1", "extr/1", "handeye", "target",
                                             "robot_delta/0"}));
  EXPECT_TRUE(built->ir.validate().has_value());
}

TEST(HandEyeScheimpflugStatistics, ExactDataNonFiniteAndEmptyCameras) {
  TiltedScene s = make_tilted_scene(HandEyeMode::EyeInHand, 3, 0.0, 9, {{0.02, -0.01}, {-0.01, 0.03}});
  auto stats = problems::compute_reproj_error(s.dataset, s.truth);
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  EXPECT_LT(stats->mean, 1e-9);
  EXPECT_EQ(stats->per_camera.size(), 2u);

  // A NaN pixel gives a NaN error, which is left out rather than spoiling the mean.
  auto& obs = *s.dataset.views[0].obs.cameras[1];
  obs.points_2d[0] = Eigen::Vector2d(std::nan(""), 0.0);
  // A second pixel is moved by exactly 2 px, so the camera's mean becomes a known non-zero number.
  obs.points_2d[1] += Eigen::Vector2d(0.0, 2.0);
  stats = problems::compute_reproj_error(s.dataset, s.truth);
  ASSERT_TRUE(stats.has_value());
  std::size_t n1 = 0;
  for (const auto& view : s.dataset.views) n1 += view.obs.cameras[1]->points_2d.size();
  // The 2 px are divided by n1 − 1, since the NaN point counts neither in the sum nor in the
  // number of points. With 108 points in three views that is 2/323, about 0.006 px.
  EXPECT_NEAR(stats->per_camera[1], 2.0 / static_cast<double>(n1 - 1), 1e-9);

  // Corrections: a whole list shifts every view but view 0's zero entry.
  std::vector<problems::RobotDelta> deltas(3, problems::RobotDelta{0, 0, 0, 0, 0, 0.01});
  // The correction list must cover every view, so an uncorrected view is given an explicit zero
  // entry.
  deltas[0] = {};
  stats = problems::compute_reproj_error(s.dataset, s.truth, deltas);
  ASSERT_TRUE(stats.has_value());
  EXPECT_GT(stats->per_camera[0], 1.0);
  deltas.pop_back();
  stats = problems::compute_reproj_error(s.dataset, s.truth, deltas);
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().to_string(), "invalid input: robot_deltas count 2 != num_views 3");

  // A camera that no view observes is skipped; with none observed there is no mean.
  for (auto& view : s.dataset.views) view.obs.cameras[0].reset();
  stats = problems::compute_reproj_error(s.dataset, s.truth);
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  EXPECT_EQ(stats->per_camera[0], 0.0);
  // With camera 0 unobserved, the overall mean comes from the points of camera 1 alone and equals
  // its entry exactly.
  EXPECT_EQ(stats->mean, stats->per_camera[1]);
  for (auto& view : s.dataset.views) view.obs.cameras[1].reset();
  stats = problems::compute_reproj_error(s.dataset, s.truth);
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().to_string(), "invalid input: no valid projections for error computation");
}

// Runs the same recovery in both mounting modes, since the chain uses the robot pose inverted in
// one and directly in the other.
class HandEyeScheimpflugRecovery : public ::testing::TestWithParam<HandEyeMode> {};

TEST_P(HandEyeScheimpflugRecovery, RecoversHandEyeAndTilts) {
  const std::vector<lumetra_core::ScheimpflugParams> tilts{{0.03, -0.02}, {-0.025, 0.035}};
  const TiltedScene s = make_tilted_scene(GetParam(), 8, kNoisePx, 61, tilts);
  std::mt19937 rng(62);
  problems::HandEyeScheimpflugParams start = s.truth;
  for (auto& cam : start.cameras) {
    // The focal lengths start 1.5 % too high and 1 % too low, and distortion and tilts start at
    // zero. The principal points keep their true values from the copy.
    cam.k.fx *= 1.015;
    cam.k.fy *= 0.99;
    cam.dist = {};
  }
  for (auto& t : start.sensors) t = {};
  start.cam_to_rig[1] = rig_test::perturb(start.cam_to_rig[1], 1.0 * kDeg, 0.005, rng);
  start.handeye = rig_test::perturb(start.handeye, 2.0 * kDeg, 0.01, rng);
  // One shared target pose is given, because the targets are not relaxed.
  start.target_poses = {rig_test::perturb(start.target_poses[0], 2.0 * kDeg, 0.01, rng)};
  problems::HandEyeScheimpflugSolveOptions o;
  // Camera 0 is held as the rig frame, and camera 1 is past the end of the list and stays free.
  // With both free, the camera poses and the hand-eye transform could move together without
  // changing a single projection.
  o.fix_extrinsics = {true};
  // A small tilt and a shift of the principal point move the image almost alike; the
  // principal points are held at their true values so that the tilts are determined.
  o.default_camera_fix.intrinsics.cx = true;
  o.default_camera_fix.intrinsics.cy = true;
  auto est = problems::optimize_handeye_scheimpflug(s.dataset, start, o, backend_options());
  ASSERT_TRUE(est.has_value()) << est.error().to_string();
  // 0.3 px on 108 points per camera and view over 8 views: a small fraction of a
  // degree and a millimetre for the poses, a few milliradians for the tilts.
  EXPECT_LT(rig_test::rot_err(est->params.handeye, kHandEye), 0.05 * kDeg);
  EXPECT_LT(rig_test::trans_err(est->params.handeye, kHandEye), 1e-3);
  EXPECT_LT(rig_test::rot_err(est->params.target_poses[0], kTarget), 0.05 * kDeg);
  EXPECT_LT(rig_test::trans_err(est->params.target_poses[0], kTarget), 1e-3);
  EXPECT_LT(rig_test::rot_err(est->params.cam_to_rig[1], s.truth.cam_to_rig[1]), 0.05 * kDeg);
  // A held pose must come back exactly, not merely within a tolerance.
  EXPECT_EQ(est->params.cam_to_rig[0], start.cam_to_rig[0]);
  // The result lists one target pose per view, eight here, although a single shared pose was
  // estimated.
  EXPECT_EQ(est->params.target_poses.size(), 8u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(est->params.sensors[i].tilt_x, tilts[i].tilt_x, 2e-3);
    EXPECT_NEAR(est->params.sensors[i].tilt_y, tilts[i].tilt_y, 2e-3);
    EXPECT_LT(std::abs(est->params.cameras[i].k.fx / s.truth.cameras[i].k.fx - 1.0), 3e-3);
    // With independent noise σ on both axes the error length has mean σ·√(π/2), which is 0.3 ·
    // 1.2533, about 0.376 px. A fit near this value has reached the noise level.
    EXPECT_NEAR(est->per_cam_reproj_errors[i], kNoisePx * std::sqrt(M_PI / 2.0), 0.05);
  }
  EXPECT_NEAR(est->mean_reproj_error, kNoisePx * std::sqrt(M_PI / 2.0), 0.04);
  // Without refinement the corrections are absent, which is distinct from a list of zeros.
  EXPECT_FALSE(est->robot_deltas.has_value());
}

INSTANTIATE_TEST_SUITE_P(BothModes, HandEyeScheimpflugRecovery,
                         ::testing::Values(HandEyeMode::EyeInHand, HandEyeMode::EyeToHand),
                         [](const auto& info) {
                           // Test names may contain only letters, digits and underscores and must
                           // be unique within the suite, so each mode gets its own plain name.
                           return info.param == HandEyeMode::EyeInHand ? std::string("EyeInHand")
                                                                       : std::string("EyeToHand");
                         });

TEST(HandEyeScheimpflugSolve, FixedTiltsAndRobotCorrections) {
  const std::vector<lumetra_core::ScheimpflugParams> tilts{{0.02, 0.01}, {-0.01, 0.02}};
  const TiltedScene s = make_tilted_scene(HandEyeMode::EyeInHand, 5, kNoisePx, 71, tilts);
  problems::HandEyeScheimpflugParams start = s.truth;
  // Slightly off the true 0.02 and 0.01. If the solver moved these values towards the truth, the
  // exact comparison below would fail.
  start.sensors[0] = {0.0201234567, 0.0098765432};
  problems::HandEyeScheimpflugSolveOptions o;
  o.fix_extrinsics = {true};
  o.default_scheimpflug_fix = {true, true};
  // Camera 1 holds `tilt_x` and frees `tilt_y`, so it is the one tilt of the four that is
  // estimated.
  o.per_cam_scheimpflug_fix = {std::nullopt, ScheimpflugFixMask{true, false}};
  o.refine_robot_poses = true;
  o.robot_rot_sigma = 0.005;
  o.robot_trans_sigma = 0.002;
  auto est = problems::optimize_handeye_scheimpflug(s.dataset, start, o, backend_options());
  ASSERT_TRUE(est.has_value()) << est.error().to_string();
  EXPECT_EQ(est->params.sensors[0], start.sensors[0]);
  EXPECT_EQ(est->params.sensors[1].tilt_x, start.sensors[1].tilt_x);
  EXPECT_NEAR(est->params.sensors[1].tilt_y, tilts[1].tilt_y, 2e-3);
  ASSERT_TRUE(est->robot_deltas.has_value());
  ASSERT_EQ(est->robot_deltas->size(), 5u);
  // The recorded robot poses are exact: every correction, none of them held, stays far
  // inside its prior (pixel noise alone moves them).
  for (const problems::RobotDelta& d : *est->robot_deltas) {
    // The bounds are 0.2 · 0.005 = 0.001 rad for the rotation part and 0.2 · 0.002 = 0.0004 m for
    // the translation part.
    EXPECT_LT(Eigen::Vector3d(d[0], d[1], d[2]).norm(), 0.2 * o.robot_rot_sigma);
    EXPECT_LT(Eigen::Vector3d(d[3], d[4], d[5]).norm(), 0.2 * o.robot_trans_sigma);
  }
}

}  // namespace
