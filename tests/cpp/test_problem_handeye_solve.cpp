// Hand-eye problem, whole solves on synthetic rigs with known ground truth: recovery
// from perturbed starts in both mounting modes with one and two cameras, the gain over
// the closed-form hand-eye estimate on the same data, robot-pose refinement against
// injected robot-pose errors, blocks held fixed coming back as given, and nothing
// observed being an error.
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/homography.hpp"
#include "linear/handeye.hpp"
#include "linear/planar_pose.hpp"
#include "optim/problems/handeye.hpp"
#include "test_problem_handeye_scene.hpp"

namespace {

using namespace handeye_test;

constexpr double kDeg = M_PI / 180.0;
constexpr double kNoisePx = 0.3;

lumetra_optim::solver::BackendSolveOptions backend_options() {
  lumetra_optim::solver::BackendSolveOptions o;
  o.max_iters = 100;
  return o;
}

// A start that is off everywhere: intrinsics by a few percent, distortion zeroed, the
// second camera's rig pose, the hand-eye transform and the target pose by degrees and
// centimetres.
problems::HandEyeParams perturbed_start(const Scene& s, std::mt19937& rng) {
  problems::HandEyeParams p = s.truth;
  for (auto& cam : p.cameras) {
    cam.k.fx *= 1.02;
    cam.k.fy *= 0.985;
    cam.k.cx += 6.0;
    cam.k.cy -= 4.0;
    cam.dist = {};
  }
  for (std::size_t i = 1; i < p.cam_to_rig.size(); ++i) p.cam_to_rig[i] = perturb(p.cam_to_rig[i], 1.0 * kDeg, 0.005, rng);
  p.handeye = perturb(p.handeye, 2.0 * kDeg, 0.01, rng);
  p.target_poses = {perturb(p.target_poses[0], 2.0 * kDeg, 0.01, rng)};
  return p;
}

// Camera 0's pose in every view from its noisy pixels alone: pixels brought back to the
// undistorted normalised plane with the true camera, a homography, a plane pose.
std::vector<Iso3> camera_poses_from_pixels(const Scene& s) {
  const lumetra_core::PinholeCamera& cam = s.truth.cameras[0];
  std::vector<Iso3> out;
  for (const auto& view : s.dataset.views) {
    const auto& obs = *view.obs.cameras[0];
    std::vector<Eigen::Vector2d> normalized;
    for (const auto& px : obs.points_2d) normalized.push_back(cam.dist.undistort(cam.k.pixel_to_sensor(px)));
    const auto src = obs.planar_points();
    auto h = lumetra_geometry::dlt_homography(src, normalized);
    EXPECT_TRUE(h.has_value());
    auto pose = lumetra_linear::estimate_planar_pose_from_h(Eigen::Matrix3d::Identity(), *h, src);
    EXPECT_TRUE(pose.has_value());
    out.push_back(*pose);
  }
  return out;
}

std::vector<Iso3> recorded_robot(const Scene& s) {
  std::vector<Iso3> out;
  for (const auto& view : s.dataset.views) out.push_back(view.meta.base_se3_gripper);
  return out;
}

struct RecoveryCase {
  HandEyeMode mode;
  std::size_t cameras;
  unsigned seed;
};

class HandEyeRecovery : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(HandEyeRecovery, RefinesEverythingFromAPerturbedStart) {
  const RecoveryCase c = GetParam();
  const Scene s = make_scene(c.mode, c.cameras, 12, kNoisePx, c.seed);
  std::mt19937 rng(c.seed + 100);
  const problems::HandEyeParams start = perturbed_start(s, rng);
  problems::HandEyeSolveOptions opts;
  opts.fix_extrinsics = {true};  // camera 0 is the rig frame

  auto est = problems::optimize_handeye(s.dataset, start, opts, backend_options());
  ASSERT_TRUE(est.has_value()) << est.error().to_string();
  const problems::HandEyeParams& got = est->params;

  // 0.3 px of noise on 12 × 108 points per camera: intrinsics within about a pixel and
  // poses within a few hundredths of a degree and tenths of a millimetre. The hand-eye
  // rotation takes up what remains of the principal point's error (1 px ≈ 0.07°), so
  // its bound is the looser one.
  EXPECT_LT(rot_err(got.handeye, s.truth.handeye), 0.15 * kDeg);
  EXPECT_LT(trans_err(got.handeye, s.truth.handeye), 1e-3);
  ASSERT_EQ(got.target_poses.size(), 12u);
  for (const Iso3& t : got.target_poses) EXPECT_EQ(t, got.target_poses[0]);
  EXPECT_LT(rot_err(got.target_poses[0], kTarget), 0.05 * kDeg);
  EXPECT_LT(trans_err(got.target_poses[0], kTarget), 1e-3);
  EXPECT_EQ(got.cam_to_rig[0], Iso3::identity());  // held, returned as given
  for (std::size_t i = 0; i < c.cameras; ++i) {
    SCOPED_TRACE(i);
    const auto& k = got.cameras[i].k;
    const auto& t = s.truth.cameras[i].k;
    EXPECT_NEAR(k.fx, t.fx, 2.0);
    EXPECT_NEAR(k.fy, t.fy, 2.0);
    EXPECT_NEAR(k.cx, t.cx, 2.0);
    EXPECT_NEAR(k.cy, t.cy, 2.0);
    EXPECT_EQ(k.skew, 0.0);
    EXPECT_NEAR(got.cameras[i].dist.k1, s.truth.cameras[i].dist.k1, 0.02);
    EXPECT_EQ(got.cameras[i].dist.iters, 8u);
  }
  if (c.cameras == 2) {
    EXPECT_LT(rot_err(got.cam_to_rig[1], kCam1ToRig), 0.1 * kDeg);
    EXPECT_LT(trans_err(got.cam_to_rig[1], kCam1ToRig), 1e-3);
  }
  // The mean pixel distance of Gaussian noise of σ per axis is σ·√(π/2) ≈ 0.376 px.
  EXPECT_NEAR(est->mean_reproj_error, kNoisePx * std::sqrt(M_PI / 2.0), 0.05);
  ASSERT_EQ(est->per_cam_reproj_errors.size(), c.cameras);
  for (double e : est->per_cam_reproj_errors) EXPECT_NEAR(e, kNoisePx * std::sqrt(M_PI / 2.0), 0.06);
  EXPECT_FALSE(est->robot_deltas.has_value());
  EXPECT_GT(est->report.num_iters, 0u);
  EXPECT_GT(est->report.final_cost, 0.0);
}

INSTANTIATE_TEST_SUITE_P(BothModes, HandEyeRecovery,
                         ::testing::Values(RecoveryCase{HandEyeMode::EyeInHand, 1, 21},
                                           RecoveryCase{HandEyeMode::EyeToHand, 1, 22},
                                           RecoveryCase{HandEyeMode::EyeInHand, 2, 23},
                                           RecoveryCase{HandEyeMode::EyeToHand, 2, 24}),
                         [](const auto& info) {
                           return std::string(lumetra_optim::ir::debug_name(info.param.mode)) +
                                  std::to_string(info.param.cameras) + "Cameras";
                         });

TEST(HandEyeSolve, ClearlyBetterThanTheClosedFormEstimate) {
  // The closed form solves A·X = X·B from camera poses taken from each view alone; the
  // refinement uses every pixel at once. In EyeInHand X is the hand-eye transform
  // (gripper_se3_camera), in EyeToHand it is the target pose (gripper_se3_target).
  for (HandEyeMode mode : {HandEyeMode::EyeInHand, HandEyeMode::EyeToHand}) {
    SCOPED_TRACE(std::string(lumetra_optim::ir::debug_name(mode)));
    const Scene s = make_scene(mode, 1, 12, kNoisePx, 31);
    const std::vector<Iso3> camera_se3_target = camera_poses_from_pixels(s);
    std::vector<Iso3> b;
    for (const Iso3& p : camera_se3_target) b.push_back(mode == HandEyeMode::EyeInHand ? p.inverse() : p);
    const auto robot = recorded_robot(s);
    auto linear = lumetra_linear::handeye::tsai_lenz_allpairs(robot, b, 0.0);
    ASSERT_TRUE(linear.has_value());
    const Iso3 truth = mode == HandEyeMode::EyeInHand ? kHandEye : kTarget;

    problems::HandEyeParams start = s.truth;
    std::mt19937 rng(5);
    start.handeye = perturb(start.handeye, 1.0 * kDeg, 0.005, rng);
    start.target_poses = {perturb(kTarget, 1.0 * kDeg, 0.005, rng)};
    // Both know the true camera: the closed form undistorts with it, the refinement
    // holds it fixed, so the comparison is about the hand-eye estimate alone.
    problems::HandEyeSolveOptions opts;
    opts.fix_extrinsics = {true};
    opts.default_camera_fix.intrinsics = {true, true, true, true};
    opts.default_camera_fix.distortion = {true, true, true, true, true};
    auto est = problems::optimize_handeye(s.dataset, start, opts, backend_options());
    ASSERT_TRUE(est.has_value()) << est.error().to_string();
    const Iso3 refined = mode == HandEyeMode::EyeInHand ? est->params.handeye : est->params.target_poses[0];

    const double lin_rot = rot_err(*linear, truth), lin_tr = trans_err(*linear, truth);
    const double ref_rot = rot_err(refined, truth), ref_tr = trans_err(refined, truth);
    EXPECT_LT(ref_rot, 0.5 * lin_rot);
    EXPECT_LT(ref_tr, 0.5 * lin_tr);
  }
}

TEST(HandEyeSolve, RobotPoseRefinementUndoesInjectedRobotErrors) {
  for (HandEyeMode mode : {HandEyeMode::EyeInHand, HandEyeMode::EyeToHand}) {
    SCOPED_TRACE(std::string(lumetra_optim::ir::debug_name(mode)));
    Scene s = make_scene(mode, 1, 12, kNoisePx, 41);
    // Recorded robot poses off by 0.2° and 1 mm in random directions, every view:
    // recorded = exp(ε)·true, so the ideal correction is −ε (up to what the hand-eye
    // transform and the target pose take up of the errors' common part).
    std::mt19937 rng(43);
    std::normal_distribution<double> n(0.0, 1.0);
    std::vector<problems::RobotDelta> injected(12, problems::RobotDelta{});
    for (std::size_t v = 0; v < 12; ++v) {
      const Eigen::Vector3d w = Eigen::Vector3d(n(rng), n(rng), n(rng)).normalized() * 0.2 * kDeg;
      const Eigen::Vector3d t = Eigen::Vector3d(n(rng), n(rng), n(rng)).normalized() * 1e-3;
      injected[v] = {w.x(), w.y(), w.z(), t.x(), t.y(), t.z()};
      s.dataset.views[v].meta.base_se3_gripper = exp_se3(injected[v]) * s.true_robot[v];
    }
    problems::HandEyeSolveOptions opts;
    opts.fix_extrinsics = {true};
    auto plain = problems::optimize_handeye(s.dataset, s.truth, opts, backend_options());
    opts.refine_robot_poses = true;
    opts.robot_rot_sigma = 0.2 * kDeg;
    opts.robot_trans_sigma = 1e-3;
    auto refined = problems::optimize_handeye(s.dataset, s.truth, opts, backend_options());
    ASSERT_TRUE(plain.has_value() && refined.has_value());

    EXPECT_LT(refined->mean_reproj_error, 0.8 * plain->mean_reproj_error);
    ASSERT_TRUE(refined->robot_deltas.has_value());
    const auto& deltas = *refined->robot_deltas;
    ASSERT_EQ(deltas.size(), 12u);
    double before = 0.0, after = 0.0;
    for (std::size_t v = 0; v < 12; ++v) {
      Eigen::Map<const Eigen::Matrix<double, 6, 1>> eps(injected[v].data()), d(deltas[v].data());
      // Rotation in radians and translation in metres on one scale: 0.2° ~ 1 mm.
      const Eigen::Matrix<double, 6, 1> scale =
          (Eigen::Matrix<double, 6, 1>() << 1 / (0.2 * kDeg), 1 / (0.2 * kDeg), 1 / (0.2 * kDeg), 1e3, 1e3, 1e3).finished();
      before += eps.cwiseProduct(scale).norm();
      after += (d + eps).cwiseProduct(scale).norm();
    }
    EXPECT_LT(after, 0.5 * before);

    // The reported statistics are those of the corrected robot poses.
    auto stats = problems::compute_handeye_reproj_error(s.dataset, refined->params,
                                                        std::span<const problems::RobotDelta>(deltas));
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->mean, refined->mean_reproj_error);
  }
}

// Robot poses recorded 0.2° and 1 mm off at every station, corrections refined: no
// station's correction is held, so the result does not depend on which station comes
// first. Solved to the last digit (tolerances far below the default stop rule), the
// stations in another order give the same hand-eye transform, target pose and
// corrections to a few parts in 1e10; holding the first station's correction would move
// them by that station's robot error (tenths of a degree, a millimetre).
TEST(HandEyeSolve, NoStationAnchorsTheResult) {
  for (HandEyeMode mode : {HandEyeMode::EyeInHand, HandEyeMode::EyeToHand}) {
    SCOPED_TRACE(std::string(lumetra_optim::ir::debug_name(mode)));
    constexpr std::size_t kViews = 10;
    Scene s = make_scene(mode, 1, kViews, kNoisePx, 47);
    std::mt19937 rng(48);
    std::normal_distribution<double> n(0.0, 1.0);
    for (std::size_t v = 0; v < kViews; ++v) {
      const Eigen::Vector3d w = Eigen::Vector3d(n(rng), n(rng), n(rng)).normalized() * 0.2 * kDeg;
      const Eigen::Vector3d t = Eigen::Vector3d(n(rng), n(rng), n(rng)).normalized() * 1e-3;
      s.dataset.views[v].meta.base_se3_gripper = exp_se3({w.x(), w.y(), w.z(), t.x(), t.y(), t.z()}) * s.true_robot[v];
    }
    problems::HandEyeSolveOptions opts;
    opts.fix_extrinsics = {true};
    opts.refine_robot_poses = true;
    opts.robot_rot_sigma = 0.2 * kDeg;
    opts.robot_trans_sigma = 1e-3;
    lumetra_optim::solver::BackendSolveOptions tight = backend_options();
    tight.abs_tol = 1e-15;
    tight.rel_tol = 1e-15;
    auto first = problems::optimize_handeye(s.dataset, s.truth, opts, tight);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();

    constexpr std::size_t kShift = 3;
    problems::HandEyeDataset rotated = s.dataset;
    std::rotate(rotated.views.begin(), rotated.views.begin() + kShift, rotated.views.end());
    auto second = problems::optimize_handeye(rotated, s.truth, opts, tight);
    ASSERT_TRUE(second.has_value()) << second.error().to_string();

    EXPECT_LT(rot_err(second->params.handeye, first->params.handeye), 1e-9);
    EXPECT_LT(trans_err(second->params.handeye, first->params.handeye), 1e-9);
    EXPECT_LT(rot_err(second->params.target_poses[0], first->params.target_poses[0]), 1e-9);
    EXPECT_LT(trans_err(second->params.target_poses[0], first->params.target_poses[0]), 1e-9);
    for (std::size_t v = 0; v < kViews; ++v) {
      const problems::RobotDelta& a = (*first->robot_deltas)[(v + kShift) % kViews];
      const problems::RobotDelta& b = (*second->robot_deltas)[v];
      for (std::size_t j = 0; j < 6; ++j) EXPECT_NEAR(a[j], b[j], 1e-9) << "view " << v << ", entry " << j;
    }
    // The first station's correction is one like the others: it takes up its share of
    // the injected error (a held one would stay at zero).
    const problems::RobotDelta& d0 = (*first->robot_deltas)[0];
    EXPECT_GT(Eigen::Vector3d(d0[0], d0[1], d0[2]).norm(), 0.02 * kDeg);
  }
}

TEST(HandEyeSolve, FixedBlocksComeBackAsGiven) {
  const Scene s = make_scene(HandEyeMode::EyeToHand, 2, 6, kNoisePx, 51);
  problems::HandEyeParams start = s.truth;
  // Quaternions a rounding step off unit length: a read-back would renormalise them.
  start.handeye.rotation *= 1.0 + 4e-16;
  start.cam_to_rig[0].rotation *= 1.0 - 4e-16;
  start.target_poses.clear();
  for (std::size_t v = 0; v < 6; ++v) {
    Iso3 t = kTarget;
    t.rotation *= 1.0 + 4e-16;
    start.target_poses.push_back(t);
  }
  start.target_poses[3].translation.x() += 0.002;
  problems::HandEyeSolveOptions opts;
  opts.fix_extrinsics = {true, false};
  opts.fix_handeye = true;
  opts.relax_target_poses = true;
  opts.fix_target_poses = {1, 99};
  opts.default_camera_fix.intrinsics = {true, true, true, true};
  opts.default_camera_fix.distortion = {true, true, true, true, true};
  auto est = problems::optimize_handeye(s.dataset, start, opts, backend_options());
  ASSERT_TRUE(est.has_value()) << est.error().to_string();
  EXPECT_EQ(est->params.handeye, start.handeye);
  EXPECT_EQ(est->params.cam_to_rig[0], start.cam_to_rig[0]);
  EXPECT_EQ(est->params.target_poses[1], start.target_poses[1]);
  EXPECT_NE(est->params.target_poses[3], start.target_poses[3]);
  // Per-view targets: view 3's own pose was refined back toward the truth.
  EXPECT_LT(trans_err(est->params.target_poses[3], kTarget), 5e-4);
  for (std::size_t i = 0; i < 2; ++i) {
    lumetra_core::PinholeCamera want = start.cameras[i];
    want.dist.iters = 8;
    EXPECT_EQ(est->params.cameras[i], want);
  }
}

TEST(HandEyeSolve, NothingObservedIsAnErrorNotZeroPixels) {
  // Every slot empty: the solve has only the robot-pose priors, and the statistics
  // have no point to average.
  Scene s = make_scene(HandEyeMode::EyeInHand, 2, 3, 0.0, 61);
  for (auto& view : s.dataset.views) {
    for (auto& slot : view.obs.cameras) slot.reset();
  }
  problems::HandEyeSolveOptions opts;
  opts.fix_extrinsics = {true};
  opts.refine_robot_poses = true;
  opts.robot_rot_sigma = 0.01;
  opts.robot_trans_sigma = 0.001;
  auto est = problems::optimize_handeye(s.dataset, s.truth, opts, backend_options());
  ASSERT_FALSE(est.has_value());
  EXPECT_EQ(est.error().to_string(), "invalid input: no valid projections for error computation");

  // Camera 1 never observed: it has no mean, and it does not stop the others'.
  s = make_scene(HandEyeMode::EyeInHand, 2, 3, 0.0, 61);
  for (auto& view : s.dataset.views) view.obs.cameras[1].reset();
  est = problems::optimize_handeye(s.dataset, s.truth, opts, backend_options());
  ASSERT_TRUE(est.has_value()) << est.error().to_string();
  EXPECT_EQ(est->per_cam_reproj_errors, (std::vector<double>{est->mean_reproj_error, 0.0}));
  EXPECT_LT(est->mean_reproj_error, 1e-6);
}

}  // namespace
