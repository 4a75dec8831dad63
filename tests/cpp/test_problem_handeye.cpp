// Hand-eye problem without solving: the description it writes (blocks, fixed entries,
// residual and slot order), its input checks with their texts, the robot-pose
// correction against the residual chain, the per-view observer poses and the
// statistics of a solution.
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "optim/problems/handeye.hpp"
#include "optim/residuals/pose_chain.hpp"
#include "test_problem_handeye_scene.hpp"

namespace {

using namespace handeye_test;
using lumetra_core::CameraFixMask;
using lumetra_optim::ir::FactorKind;
using lumetra_optim::ir::ManifoldKind;
using lumetra_optim::ir::ProblemIR;
using lumetra_optim::ir::ReprojChain;
using lumetra_optim::ir::ReprojPoint;
using lumetra_optim::ir::Se3TangentPrior;

// Lists the names in storage order. A residual refers to its blocks by index into this same list,
// so the order is part of the description and not just presentation.
std::vector<std::string> block_names(const ProblemIR& ir) {
  std::vector<std::string> out;
  for (const auto& b : ir.params) out.push_back(b.name);
  return out;
}

// Returns a reference into `ir.params`, so the result is valid only while `ir` lives. An unknown
// name throws, which ends the running test with the missing name in its message. With duplicate
// names the first match would win.
const lumetra_optim::ir::ParamBlock& block_named(const ProblemIR& ir, const std::string& name) {
  for (const auto& b : ir.params) {
    if (b.name == name) return b;
  }
  throw std::runtime_error("no block " + name);
}

// Residual blocks as "kind:block,block,..." in order.
std::vector<std::string> residual_signatures(const ProblemIR& ir) {
  std::vector<std::string> out;
  for (const auto& r : ir.residuals) {
    std::string s = std::string(r.factor.name()) + ":";
    // The slots hold indices into `ir.params`. They are resolved to names in slot order, with a
    // comma before each one except the first, as in "ReprojPoint:cam/0,dist/0".
    for (std::size_t i = 0; i < r.params.size(); ++i) s += (i ? "," : "") + ir.params[r.params[i].value].name;
    out.push_back(s);
  }
  return out;
}

// Two cameras, three views; camera 1 misses view 1, view 2 of camera 0 has a short
// weight list and one 3-D point more than pixels.
Scene small_scene() {
  // `make_scene` fills every camera slot, so the loop below can dereference the slots unchecked.
  // The `reset` of a slot therefore has to come after the loop.
  Scene s = make_scene(HandEyeMode::EyeInHand, 2, 3, 0.0, 7);
  for (auto& view : s.dataset.views) {
    for (auto& slot : view.obs.cameras) {
      // Two points per slot keep the residual list short enough to write out: 4 in view 0, 2 in
      // view 1 and 4 in view 2, ten point residuals in total.
      slot->points_3d.resize(2);
      slot->points_2d.resize(2);
    }
  }
  s.dataset.views[1].obs.cameras[1].reset();
  auto& v2 = *s.dataset.views[2].obs.cameras[0];
  // This gives three 3-D points against two pixels. The surplus point has no pixel to compare
  // with, and the expected residual lists contain only two entries for this slot.
  v2.points_3d.push_back({0.3, 0.3, 0.0});
  // One weight for two pixels: the first point takes 0.25 and the second falls back to 1.0.
  v2.weights = {0.25};
  return s;
}

// Returns a copy, so a test can edit its starting values without touching the scene. Starting at
// the truth is enough here because the tests look at packing and checks, not at convergence.
problems::HandEyeParams initial_of(const Scene& s) { return s.truth; }

TEST(HandEyeProblemIr, BlockAndResidualOrderWithRobotPoseRefinement) {
  const Scene s = small_scene();
  problems::HandEyeSolveOptions opts;
  // Refinement adds one six-entry correction block per view and one prior per correction. Both
  // sigmas must then be positive, because the prior weights are their reciprocals.
  opts.refine_robot_poses = true;
  opts.robot_rot_sigma = 0.01;
  opts.robot_trans_sigma = 0.002;
  opts.robust_loss = lumetra_optim::ir::RobustLoss::huber(2.0);
  auto built = problems::build_handeye_ir(s.dataset, initial_of(s), opts);
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  const ProblemIR& ir = built->ir;
  // The name and slot checks below index blocks through the residuals, so the description's own
  // consistency is established first.
  ASSERT_TRUE(ir.validate().has_value());

  // Blocks are grouped by kind and then by index: intrinsics of both cameras, their distortion,
  // their extrinsics, the shared poses and last the per-view corrections. `robot_delta/1` exists
  // even though view 1 lacks camera 1.
  EXPECT_EQ(block_names(ir), (std::vector<std::string>{"cam/0", "cam/1", "dist/0", "dist/1", "extr/0", "extr/1",
                                                       "handeye", "target", "robot_delta/0", "robot_delta/1",
                                                       "robot_delta/2"}));
  const std::string cam0 = "ReprojPoint:cam/0,dist/0,extr/0,handeye,target,";
  const std::string cam1 = "ReprojPoint:cam/1,dist/1,extr/1,handeye,target,";
  // Residuals run view by view: the view's prior, then the points of camera 0, then those of
  // camera 1. View 1 contributes no camera 1 entries. Counting from zero, the priors sit at 0, 5
  // and 8, which is what the fixed indices further down rely on.
  EXPECT_EQ(residual_signatures(ir),
            (std::vector<std::string>{
                "Se3TangentPrior:robot_delta/0", cam0 + "robot_delta/0", cam0 + "robot_delta/0",
                cam1 + "robot_delta/0", cam1 + "robot_delta/0",  //
                "Se3TangentPrior:robot_delta/1", cam0 + "robot_delta/1", cam0 + "robot_delta/1",
                "Se3TangentPrior:robot_delta/2", cam0 + "robot_delta/2", cam0 + "robot_delta/2",
                cam1 + "robot_delta/2", cam1 + "robot_delta/2"}));

  // No view's correction is held (the priors fix the gauge); all start at zero.
  for (const char* name : {"robot_delta/0", "robot_delta/1", "robot_delta/2"}) {
    EXPECT_TRUE(block_named(ir, name).fixed.is_empty()) << name;
  }
  // The correction is a plain tangent vector of three rotation and three translation entries. It
  // starts at six zeros, without the unit quaternion entry that a seven-entry pose block needs.
  EXPECT_EQ(built->initial.at("robot_delta/2"), Eigen::VectorXd::Zero(6));
  for (const auto& b : ir.params) EXPECT_FALSE(b.bounds.has_value()) << b.name;

  // The prior: 1/σ weights, no loss; the reprojections: the caller's loss, the view's
  // robot pose and mode in the chain, weights from the weight list or 1.0.
  const auto& prior = std::get<Se3TangentPrior>(ir.residuals[0].factor.value);
  // The rotation entries come first: 1/0.01 = 100 for the first three and 1/0.002 = 500 for the
  // last three.
  EXPECT_EQ(prior.weights, (std::array<double, 6>{100, 100, 100, 500, 500, 500}));
  EXPECT_EQ(ir.residuals[0].loss, lumetra_optim::ir::RobustLoss::none());
  // Index 9 is the first point of camera 0 in view 2, right after that view's prior at index 8. It
  // is the slot with the short weight list, so index 10 shows the fallback weight.
  const auto& r = ir.residuals[9];
  const auto& point = std::get<ReprojPoint>(r.factor.value);
  EXPECT_EQ(r.loss, opts.robust_loss);
  EXPECT_EQ(point.weight, 0.25);
  EXPECT_EQ(std::get<ReprojPoint>(ir.residuals[10].factor.value).weight, 1.0);
  // `std::get` throws if the variant holds another alternative, so this line also checks that
  // refinement selects the chain with a correction. Without refinement the chain is
  // `ReprojChain::HandEye`, as the next test expects.
  const auto& chain = std::get<ReprojChain::HandEyeWithDelta>(point.chain.value);
  EXPECT_EQ(chain.mode, HandEyeMode::EyeInHand);
  // The recorded robot pose travels inside the factor as a constant. What the solver can vary is
  // the separate correction block, so the recorded value itself stays as given.
  EXPECT_EQ(chain.base_se3_gripper, s.dataset.views[2].meta.base_se3_gripper);
  EXPECT_EQ(point.camera.distortion, lumetra_optim::ir::DistortionKind::BrownConrady5);
  // Without a tilted sensor there is no `sensor` block, which is why the slot lists go straight
  // from `dist` to `extr`.
  EXPECT_FALSE(point.camera.tilted_sensor);
  EXPECT_EQ(point.target_point, s.dataset.views[2].obs.cameras[0]->points_3d[0]);
  EXPECT_EQ(point.pixel, s.dataset.views[2].obs.cameras[0]->points_2d[0]);
}

TEST(HandEyeProblemIr, RelaxedTargetsFixMasksAndInitialValues) {
  Scene s = small_scene();
  // Switching the mode leaves the robot poses and pixels of the other mode in place. That does no
  // harm here, since the test inspects the description and evaluates no residual.
  s.dataset.mode = HandEyeMode::EyeToHand;
  problems::HandEyeParams init = initial_of(s);
  // Relaxed targets need one pose per view, three here. The three differ, so a mix-up of indices
  // would show in the initial value of `target/1`.
  init.target_poses = {kTarget, pose_aa({1, 0, 0}, 0.1, {0, 0, 1}), pose_aa({0, 1, 0}, 0.2, {0, 1, 0})};
  init.cameras[0].k.skew = 1e-12;  // accepted: the packing drops it
  problems::HandEyeSolveOptions opts;
  // Relaxing replaces the shared `target` block by `target/0` to `target/2`, and a point then
  // refers to the block of its own view.
  opts.relax_target_poses = true;
  opts.fix_target_poses = {2, 7};  // 7 names no view and fixes nothing
  opts.fix_handeye = true;
  opts.fix_extrinsics = {true};  // camera 1 is past the end: free
  opts.default_camera_fix.intrinsics.cx = true;
  opts.default_camera_fix.distortion.k3 = true;
  CameraFixMask own;  // replaces the default for camera 1 as a whole
  own.intrinsics.fx = own.intrinsics.fy = true;
  // An empty entry means that camera 0 uses the default mask. Camera 1 uses `own` alone, so the
  // default's `cx` and `k3` do not carry over to it.
  opts.per_cam_fix = {std::nullopt, own};

  auto built = problems::build_handeye_ir(s.dataset, init, opts);
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  const ProblemIR& ir = built->ir;
  EXPECT_EQ(block_names(ir), (std::vector<std::string>{"cam/0", "cam/1", "dist/0", "dist/1", "extr/0", "extr/1",
                                                       "handeye", "target/0", "target/1", "target/2"}));
  EXPECT_EQ(residual_signatures(ir)[0], "ReprojPoint:cam/0,dist/0,extr/0,handeye,target/0");
  // The last residual belongs to the last camera of the last view, so it must name `target/2`.
  // With no refinement the list ends there, without a correction slot.
  EXPECT_EQ(residual_signatures(ir).back(), "ReprojPoint:cam/1,dist/1,extr/1,handeye,target/2");
  EXPECT_EQ(std::get<ReprojChain::HandEye>(std::get<ReprojPoint>(ir.residuals[0].factor.value).chain.value).mode,
            HandEyeMode::EyeToHand);

  using V = std::vector<std::size_t>;
  // The intrinsics block is packed as fx, fy, cx, cy, so holding `cx` gives index 2, and holding
  // fx and fy for camera 1 gives 0 and 1. In the distortion block k3 is also at index 2.
  EXPECT_EQ(block_named(ir, "cam/0").fixed.indices(), (V{2}));
  EXPECT_EQ(block_named(ir, "dist/0").fixed.indices(), (V{2}));
  EXPECT_EQ(block_named(ir, "cam/1").fixed.indices(), (V{0, 1}));
  EXPECT_TRUE(block_named(ir, "dist/1").fixed.is_empty());
  // A pose block has seven entries, four for the quaternion and three for the translation. Holding
  // a pose means listing all seven, not the six degrees of freedom.
  EXPECT_EQ(block_named(ir, "extr/0").fixed.size(), 7u);
  EXPECT_TRUE(block_named(ir, "extr/1").fixed.is_empty());
  EXPECT_EQ(block_named(ir, "handeye").fixed.size(), 7u);
  EXPECT_TRUE(block_named(ir, "target/0").fixed.is_empty());
  EXPECT_EQ(block_named(ir, "target/2").fixed.size(), 7u);
  // Pose blocks live on SE3, so that a step keeps the quaternion a valid rotation, whereas
  // distortion coefficients can be added to directly.
  EXPECT_EQ(block_named(ir, "extr/1").manifold, ManifoldKind::SE3);
  EXPECT_EQ(block_named(ir, "dist/1").manifold, ManifoldKind::Euclidean);

  const auto& k0 = init.cameras[0].k;
  const auto& d1 = init.cameras[1].dist;
  // Four values are expected although a tiny skew was set above: the block has no entry for it.
  EXPECT_EQ(built->initial.at("cam/0"), Eigen::Vector4d(k0.fx, k0.fy, k0.cx, k0.cy));
  Eigen::VectorXd dist1(5);
  // The radial terms k1, k2, k3 come before the tangential p1, p2. This order decides what the
  // indices in a distortion mask refer to.
  dist1 << d1.k1, d1.k2, d1.k3, d1.p1, d1.p2;
  EXPECT_EQ(built->initial.at("dist/1"), dist1);
  Eigen::VectorXd t1(7);
  // Poses are packed rotation first, then translation, the same layout that the hand-eye and
  // extrinsics blocks use.
  t1 << init.target_poses[1].rotation, init.target_poses[1].translation;
  EXPECT_EQ(built->initial.at("target/1"), t1);
}

TEST(HandEyeProblemIr, RigPosePartForTheRigProblems) {
  // The same description with one free rig_from_target pose per view.
  const Scene s = small_scene();
  std::vector<lumetra_optim::problems::RigCameraPart> cams(2);
  cams[0].fix_extrinsics = true;
  lumetra_optim::problems::MultiCamReprojectionIrOptions opts;
  opts.tilted_sensor = true;
  // Holds the second tilt of camera 1 by its index within the sensor block. Camera 0 keeps both of
  // its tilts free.
  cams[1].tilt_fixed = {1};
  // The first member gives one starting pose per view, the second the indices of the poses to
  // hold. Here `rig_pose/1` is held as a whole.
  opts.poses = lumetra_optim::problems::RigPosesPart{s.rig_se3_target, {1}};
  const auto obs = lumetra_optim::problems::rig_view_observations(
      std::span<const lumetra_core::RigView<problems::RobotPoseMeta>>(s.dataset.views));
  auto built = lumetra_optim::problems::build_multicam_reprojection_ir(obs, cams, opts);
  ASSERT_TRUE(built.has_value());
  ASSERT_TRUE(built->ir.validate().has_value());
  EXPECT_EQ(block_names(built->ir),
            (std::vector<std::string>{"cam/0", "cam/1", "dist/0", "dist/1", "sensor/0", "sensor/1", "extr/0", "extr/1",
                                      "rig_pose/0", "rig_pose/1", "rig_pose/2"}));
  // One `rig_pose` slot stands where the hand-eye problem has its hand-eye and target slots. The
  // sensor slot sits between distortion and extrinsics.
  EXPECT_EQ(residual_signatures(built->ir)[0], "ReprojPoint:cam/0,dist/0,sensor/0,extr/0,rig_pose/0");
  EXPECT_EQ(block_named(built->ir, "rig_pose/1").fixed.size(), 7u);
  EXPECT_EQ(block_named(built->ir, "sensor/1").fixed.indices(), (std::vector<std::size_t>{1}));
}

TEST(HandEyeProblem, InputChecksInOrder) {
  const Scene s = small_scene();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string what;
    std::function<void(problems::HandEyeParams&, problems::HandEyeSolveOptions&)> edit;
    std::string message;  // empty: passes the checks
  };
  // The checks have a fixed order, and the first rule broken supplies the text. A case that breaks
  // two rules at once pins which of them is tested first.
  const std::vector<Case> cases = {
      {"camera count", [](auto& p, auto&) { p.cameras.pop_back(); }, "intrinsics count 1 != num_cameras 2"},
      {"pose count", [](auto& p, auto&) { p.cam_to_rig.push_back({}); }, "cam_to_rig count 3 != num_cameras 2"},
      {"no target", [](auto& p, auto&) { p.target_poses.clear(); }, "target_poses must contain at least one pose"},
      {"relaxed count",
       [](auto&, auto& o) { o.relax_target_poses = true; },
       "target_poses count 1 != num_views 3"},
      {"fixed targets without relaxing",
       [](auto&, auto& o) { o.fix_target_poses = {0}; },
       "fix_target_poses is only supported when relax_target_poses is true"},
      {"rot sigma",
       [](auto&, auto& o) {
         // The rotation sigma keeps its default, which is refused once refinement is on. The
         // translation sigma is set to a valid value so that it cannot be the cause.
         o.refine_robot_poses = true;
         o.robot_trans_sigma = 0.001;
       },
       "robot_rot_sigma must be positive"},
      {"NaN trans sigma",
       [nan](auto&, auto& o) {
         o.refine_robot_poses = true;
         o.robot_rot_sigma = 0.01;
         // NaN compares false with everything, so a test for "zero or less" would let it through.
         // The check has to demand a value that is greater than zero.
         o.robot_trans_sigma = nan;
       },
       "robot_trans_sigma must be positive"},
      {"camera count before the sigmas",
       [](auto& p, auto& o) {
         // Two rules are broken here, the camera count and the unset sigmas. The count has to be
         // the one reported.
         p.cameras.pop_back();
         o.refine_robot_poses = true;
       },
       "intrinsics count 1 != num_cameras 2"},
      {"skew", [](auto& p, auto&) { p.cameras[1].k.skew = 2e-12; }, "intrinsics skew must be ~0 for 4-parameter packing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Parameters and options are built anew for each case, so one edit cannot leak into the next.
    problems::HandEyeParams p = initial_of(s);
    problems::HandEyeSolveOptions o;
    c.edit(p, o);
    auto r = problems::optimize_handeye(s.dataset, p, o, {});
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is<lumetra_optim::error::InvalidInput>()) << r.error().debug();
    EXPECT_EQ(r.error().to_string(), "invalid input: " + c.message);
  }
}

TEST(HandEyeProblem, DatasetInvariants) {
  const Scene s = small_scene();
  auto empty = problems::HandEyeDataset::create({}, 2, HandEyeMode::EyeInHand);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), lumetra_optim::error::Error::invalid_input("need at least one view"));

  std::vector<lumetra_core::RigView<problems::RobotPoseMeta>> views = s.dataset.views;
  views.push_back(views[0]);
  // This shortens the slot list itself. That differs from an empty slot, such as camera 1 in view
  // 1 of the scene, which just means "not observed" and is accepted by the `create` call below.
  views[3].obs.cameras.pop_back();
  auto short_view = problems::HandEyeDataset::create(views, 2, HandEyeMode::EyeToHand);
  ASSERT_FALSE(short_view.has_value());
  EXPECT_EQ(short_view.error().to_string(), "invalid input: view 3 has 1 cameras, expected 2");

  auto ok = problems::HandEyeDataset::create(s.dataset.views, 2, HandEyeMode::EyeToHand);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->mode, HandEyeMode::EyeToHand);

  // A dataset assembled field by field is held to the same rules before any camera is
  // indexed by its slot.
  problems::HandEyeDataset direct{views, 2, HandEyeMode::EyeInHand};
  problems::HandEyeParams p = initial_of(s);
  auto solve = problems::optimize_handeye(direct, p, {}, {});
  ASSERT_FALSE(solve.has_value());
  EXPECT_EQ(solve.error().to_string(), "invalid input: view 3 has 1 cameras, expected 2");
  // The statistics apply the same dataset check as the solver and report the same text.
  auto stats = problems::compute_handeye_reproj_error(direct, p);
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().to_string(), "invalid input: view 3 has 1 cameras, expected 2");
}

TEST(HandEyeRobotDelta, TranslationOnlyAndZeroCorrections) {
  const Iso3 pose = pose_aa({0.2, 0.3, 0.9}, 0.7, {0.4, -0.1, 0.8});
  // ω = 0: the pose moves 1 cm along the base z axis, its rotation stays.
  const Iso3 moved = problems::apply_robot_delta(pose, {0, 0, 0, 0, 0, 0.01});
  EXPECT_EQ(moved.rotation, pose.rotation);
  EXPECT_NEAR((moved.translation - pose.translation - Eigen::Vector3d(0, 0, 0.01)).norm(), 0.0, 1e-15);
  // A zero correction returns the pose bit for bit.
  EXPECT_EQ(problems::apply_robot_delta(pose, {}), pose);
  // A tiny rotation takes the first-order branch: the rotation moves by about |ω|.
  const Iso3 tiny = problems::apply_robot_delta(pose, {1e-13, 0, 0, 0, 0, 0});
  EXPECT_NEAR(rot_err(tiny, pose), 1e-13, 1e-15);
}

TEST(HandEyeRobotDelta, AgreesWithTheResidualChain) {
  // With identity extrinsics, hand-eye and target, the EyeToHand chain maps a point by
  // the corrected robot pose alone: exp(δ)·B·p. The correction reported must be the
  // one the residuals saw, translation V·ρ included.
  using namespace lumetra_optim::autodiff;
  using namespace lumetra_optim::residuals;
  const Iso3 b = pose_aa({0.5, -0.2, 0.4}, 1.1, {0.3, 0.2, 0.5});
  const problems::RobotDelta delta{0.02, -0.05, 0.03, 0.004, -0.002, 0.006};
  // Identity pose in block layout: the quaternion has its scalar part last, followed by a zero
  // translation.
  const std::vector<double> ident{0, 0, 0, 1, 0, 0, 0};
  const std::vector<double> d(delta.begin(), delta.end());
  // The order must match the pose slots of a residual: extrinsics, hand-eye, target, correction.
  // The spans only view `ident` and `d`, which must outlive the call.
  const std::vector<std::span<const double>> blocks{ident, ident, ident, d};
  const std::array<double, 3> p{0.1, -0.2, 0.3};
  const Vec3<double> chain = reproj_chain_transform<double>(
      ReprojChain::HandEyeWithDelta{HandEyeMode::EyeToHand, b}, std::span<const std::span<const double>>(blocks), p);
  const Eigen::Vector3d ours = problems::apply_robot_delta(b, delta) * Eigen::Vector3d(p[0], p[1], p[2]);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(ours[i], chain[i], 1e-15) << i;
  // Not the plain translation: V·ρ differs from ρ once ω is non-zero.
  const Iso3 plain{exp_se3({delta[0], delta[1], delta[2], 0, 0, 0}).rotation, Eigen::Vector3d(delta[3], delta[4], delta[5])};
  // To first order V·ρ − ρ is ½ ω×ρ. Here ω×ρ is (−0.00024, 0, 0.00016), so the gap is about
  // 1.4e-4 m, well above the bound and far above rounding.
  EXPECT_GT(((plain * b).translation - problems::apply_robot_delta(b, delta).translation).norm(), 1e-5);
}

TEST(HandEyeObserver, PosesPerViewWithPartialCorrections) {
  const Scene s = make_scene(HandEyeMode::EyeToHand, 1, 3, 0.0, 3);
  const problems::RobotDelta delta{0.01, 0, 0, 0, 0.002, 0};
  const std::vector<problems::RobotDelta> corrections{delta};  // shorter than the pose list
  for (HandEyeMode mode : {HandEyeMode::EyeInHand, HandEyeMode::EyeToHand}) {
    // The robot poses were made for EyeToHand but are used in both modes. That is fine because the
    // result is compared with the chain formula and not with the scene.
    const std::vector<Iso3> poses = problems::handeye_observer_se3_target(mode, kHandEye, kTarget, s.true_robot,
                                                                          corrections);
    ASSERT_EQ(poses.size(), 3u);
    for (std::size_t v = 0; v < 3; ++v) {
      // The single correction applies to view 0; the views past the end of the list use their
      // recorded pose unchanged.
      const Iso3 b = v == 0 ? exp_se3(delta) * s.true_robot[v] : s.true_robot[v];
      // With the camera on the gripper the chain runs through the inverses of hand-eye and robot
      // pose. With a fixed camera both enter directly. These are the same relations that
      // `make_scene` solves for the robot pose.
      const Iso3 want = mode == HandEyeMode::EyeInHand ? kHandEye.inverse() * b.inverse() * kTarget
                                                       : kHandEye * b * kTarget;
      EXPECT_LT(rot_err(poses[v], want), 1e-12);
      EXPECT_LT(trans_err(poses[v], want), 1e-12);
    }
  }
  // In the scene's own mode and without corrections: the rig poses it was built from.
  const auto poses = problems::handeye_observer_se3_target(HandEyeMode::EyeToHand, kHandEye, kTarget, s.true_robot);
  for (std::size_t v = 0; v < 3; ++v) EXPECT_LT(trans_err(poses[v], s.rig_se3_target[v]), 1e-12);
}

TEST(HandEyeStatistics, ExactDataRelaxedTargetsAndCorrections) {
  for (HandEyeMode mode : {HandEyeMode::EyeInHand, HandEyeMode::EyeToHand}) {
    SCOPED_TRACE(std::string(lumetra_optim::ir::debug_name(mode)));
    Scene s = make_scene(mode, 2, 4, 0.0, 11);
    auto exact = problems::compute_handeye_reproj_error(s.dataset, s.truth);
    ASSERT_TRUE(exact.has_value());
    EXPECT_LT(exact->mean, 1e-9);
    ASSERT_EQ(exact->per_camera.size(), 2u);

    // One pose per view: each view uses its own; here view 2's is off.
    problems::HandEyeParams relaxed = s.truth;
    // The length of the list selects the meaning: one pose is shared by the views, four poses are
    // matched to the four views.
    relaxed.target_poses.assign(4, kTarget);
    relaxed.target_poses[2].translation.x() += 0.01;
    auto r = problems::compute_handeye_reproj_error(s.dataset, relaxed);
    ASSERT_TRUE(r.has_value());
    EXPECT_GT(r->mean, 1.0);

    // Recorded poses that are off by a known correction: the statistics undo it when
    // the correction is given (view 0 keeps its pose).
    std::vector<problems::RobotDelta> corrections(4, problems::RobotDelta{});
    for (std::size_t v = 1; v < 4; ++v) {
      const problems::RobotDelta eps{0.003 * v, -0.002, 0.001, 0.001, 0.0, -0.001 * v};
      s.dataset.views[v].meta.base_se3_gripper = exp_se3(eps) * s.true_robot[v];
      // Negating the six entries inverts the motion, because exp(−ε)·exp(ε) is the identity.
      // Applied from the left, the correction cancels the error and leaves the true robot pose.
      for (std::size_t j = 0; j < 6; ++j) corrections[v][j] = -eps[j];
    }
    auto off = problems::compute_handeye_reproj_error(s.dataset, s.truth);
    auto undone = problems::compute_handeye_reproj_error(s.dataset, s.truth, corrections);
    ASSERT_TRUE(off.has_value() && undone.has_value());
    EXPECT_GT(off->mean, 1.0);
    EXPECT_LT(undone->mean, 1e-9);

    // A list that is neither empty nor complete is refused here, unlike in
    // `handeye_observer_se3_target`, which accepts a shorter one.
    auto short_list = problems::compute_handeye_reproj_error(s.dataset, s.truth, std::span(corrections).first(3));
    ASSERT_FALSE(short_list.has_value());
    EXPECT_EQ(short_list.error().to_string(), "invalid input: robot_deltas count 3 != num_views 4");
  }
}

TEST(HandEyeStatistics, MeanOverPointsAndNoValidProjections) {
  Scene s = make_scene(HandEyeMode::EyeInHand, 2, 2, 0.0, 5);
  // Camera 1 sees only view 0, three points each shifted by 3 px; camera 0 is exact.
  s.dataset.views[1].obs.cameras[1].reset();
  auto& c1 = *s.dataset.views[0].obs.cameras[1];
  c1.points_3d.resize(4);
  c1.points_2d.resize(3);  // the fourth 3-D point has no pixel: not counted
  for (auto& px : c1.points_2d) px.x() += 3.0;
  auto r = problems::compute_handeye_reproj_error(s.dataset, s.truth);
  ASSERT_TRUE(r.has_value());
  EXPECT_NEAR(r->per_camera[1], 3.0, 1e-9);
  EXPECT_LT(r->per_camera[0], 1e-9);
  const double n0 = static_cast<double>(s.dataset.views[0].obs.cameras[0]->len() + s.dataset.views[1].obs.cameras[0]->len());
  // The overall mean pools points and does not average the camera means. Three points with 3 px
  // give 9 px in total, spread over n0 + 3 points. Averaging the two cameras would give 1.5 px
  // instead.
  EXPECT_NEAR(r->mean, 3.0 * 3.0 / (n0 + 3.0), 1e-9);

  // An observed camera without any counted point fails instead of reporting 0 px.
  problems::HandEyeParams turned = s.truth;
  // Half a turn about the camera's own y axis makes camera 1 look away from the target, so its
  // points lie behind it. Camera 0 still has valid points.
  turned.cam_to_rig[1] = turned.cam_to_rig[1] * pose_aa({0, 1, 0}, M_PI, Eigen::Vector3d::Zero());
  auto none1 = problems::compute_handeye_reproj_error(s.dataset, turned);
  ASSERT_FALSE(none1.has_value());
  // The text starts with "invalid input" just like the option checks, but the error kind is `Core`
  // and not `InvalidInput`, so the kind is checked separately.
  ASSERT_TRUE(none1.error().is<lumetra_optim::error::Core>());
  EXPECT_EQ(none1.error().to_string(), "invalid input: camera 1 has no valid projections for error computation");

  // A camera without any observation is skipped: entry 0, nothing in the overall mean.
  s.dataset.views[0].obs.cameras[1].reset();
  auto skipped = problems::compute_handeye_reproj_error(s.dataset, s.truth);
  ASSERT_TRUE(skipped.has_value()) << skipped.error().to_string();
  // Exact equality holds because the overall mean is formed from the points of camera 0 alone.
  EXPECT_EQ(skipped->per_camera, (std::vector<double>{skipped->mean, 0.0}));
  EXPECT_LT(skipped->mean, 1e-9);

  // All points behind the cameras: nothing counted at all.
  problems::HandEyeParams behind = s.truth;
  behind.cam_to_rig = {pose_aa({0, 1, 0}, M_PI, Eigen::Vector3d::Zero()), pose_aa({0, 1, 0}, M_PI, Eigen::Vector3d::Zero())};
  auto none = problems::compute_handeye_reproj_error(s.dataset, behind);
  // Camera 0 is observed but has no counted point, yet the expected text is the overall one. A
  // total of zero points thus takes precedence over the message for a single camera.
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "invalid input: no valid projections for error computation");
}

}  // namespace
