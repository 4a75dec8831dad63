// The single-camera hand-eye pipeline: the problem type's checks and export, the four
// steps with their manual values, prerequisites, state and log, in both mounting modes.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/planar/handeye_problem.hpp"
#include "pipeline/planar/handeye_steps.hpp"
#include "test_problem_handeye_scene.hpp"

namespace {

using lumetra_core::BrownConrady5;
using lumetra_core::FxFyCxCySkew;
using lumetra_core::Iso3;
using lumetra_optim::ir::HandEyeMode;
using lumetra_pipeline::error::Error;
namespace planar = lumetra_pipeline::planar;
using planar::HandeyeSession;
using planar::SingleCamHandeyeConfig;
using planar::SingleCamHandeyeInput;
using planar::SingleCamHandeyeProblem;

// The single-camera input of a one-camera hand-eye scene.
SingleCamHandeyeInput input_of(const handeye_test::Scene& scene) {
  SingleCamHandeyeInput input;
  for (const auto& view : scene.dataset.views) {
    input.views.push_back({*view.obs.cameras.front(), {view.meta.base_se3_gripper}});
  }
  return input;
}

// Ten stations of one camera per mode, 0.1 px of pixel noise, exact robot poses.
const handeye_test::Scene& scene(HandEyeMode mode) {
  static const auto in_hand = handeye_test::make_scene(HandEyeMode::EyeInHand, 1, 10, 0.1, 31);
  static const auto to_hand = handeye_test::make_scene(HandEyeMode::EyeToHand, 1, 10, 0.1, 32);
  return mode == HandEyeMode::EyeInHand ? in_hand : to_hand;
}

SingleCamHandeyeConfig config_for(HandEyeMode mode, bool refine = true) {
  SingleCamHandeyeConfig config;
  config.handeye_init.handeye_mode = mode;
  config.robot_poses.refine = refine;
  return config;
}

HandeyeSession session_for(HandEyeMode mode, bool refine = true) {
  HandeyeSession session;
  EXPECT_TRUE(session.set_input(input_of(scene(mode))).has_value());
  EXPECT_TRUE(session.set_config(config_for(mode, refine)).has_value());
  return session;
}

// The first two steps, which every hand-eye step needs.
void run_intrinsics(HandeyeSession& session) {
  ASSERT_TRUE(planar::step_intrinsics_init_with_seed(session, {}).has_value());
  ASSERT_TRUE(planar::step_intrinsics_optimize(session).has_value());
}

std::string note(const HandeyeSession& session, std::size_t i) { return session.log().at(i).notes.value_or("<none>"); }

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// ---------------------------------------------------------------------------------
// Problem type

TEST(SingleCamHandeyeProblem, DefaultsAndConfigChecksInOrder) {
  SingleCamHandeyeConfig c;
  EXPECT_EQ(c.intrinsics, (lumetra_pipeline::IntrinsicsInitConfig{2, true, false, true}));
  EXPECT_EQ(c.handeye_init.handeye_mode, HandEyeMode::EyeInHand);
  EXPECT_EQ(c.handeye_init.min_motion_angle_deg, 5.0);
  EXPECT_EQ(c.solver.max_iters, 50u);
  EXPECT_EQ(c.solver.verbosity, 0u);
  EXPECT_TRUE(c.robot_poses.refine);
  EXPECT_EQ(c.robot_poses.rot_sigma, 0.5 * M_PI / 180.0);
  EXPECT_EQ(c.robot_poses.trans_sigma, 0.001);
  EXPECT_TRUE(SingleCamHandeyeProblem::validate_config(c).has_value());

  struct Case {
    const char* name;
    void (*change)(SingleCamHandeyeConfig&);
    const char* text;  // nullptr: accepted
  };
  const Case cases[] = {
      {"both caps 0", [](SingleCamHandeyeConfig& c) { c.solver.max_iters = 0; c.intrinsics.init_iterations = 0; },
       "max_iters must be positive"},
      {"init_iterations 0", [](SingleCamHandeyeConfig& c) { c.intrinsics.init_iterations = 0; },
       "init_iterations must be positive"},
      {"angle 0", [](SingleCamHandeyeConfig& c) { c.handeye_init.min_motion_angle_deg = 0.0; },
       "min_motion_angle_deg must be positive"},
      {"angle negative before sigmas", [](SingleCamHandeyeConfig& c) {
         c.handeye_init.min_motion_angle_deg = -1.0;
         c.robot_poses.rot_sigma = 0.0;
       }, "min_motion_angle_deg must be positive"},
      {"rot_sigma 0", [](SingleCamHandeyeConfig& c) { c.robot_poses.rot_sigma = 0.0; },
       "robot_rot_sigma must be positive"},
      {"both sigmas bad", [](SingleCamHandeyeConfig& c) {
         c.robot_poses.rot_sigma = -1.0;
         c.robot_poses.trans_sigma = 0.0;
       }, "robot_rot_sigma must be positive"},
      {"trans_sigma negative", [](SingleCamHandeyeConfig& c) { c.robot_poses.trans_sigma = -0.001; },
       "robot_trans_sigma must be positive"},
      {"trans_sigma NaN", [](SingleCamHandeyeConfig& c) { c.robot_poses.trans_sigma = std::nan(""); },
       "robot_trans_sigma must be positive"},
      // Without refinement the sigmas are not looked at.
      {"no refine, sigmas 0", [](SingleCamHandeyeConfig& c) {
         c.robot_poses.refine = false;
         c.robot_poses.rot_sigma = 0.0;
         c.robot_poses.trans_sigma = -5.0;
       }, nullptr},
  };
  for (const Case& k : cases) {
    SingleCamHandeyeConfig changed;
    k.change(changed);
    const auto r = SingleCamHandeyeProblem::validate_config(changed);
    if (k.text == nullptr) {
      EXPECT_TRUE(r.has_value()) << k.name;
    } else {
      ASSERT_FALSE(r.has_value()) << k.name;
      EXPECT_EQ(r.error(), Error::invalid_input(k.text)) << k.name;
    }
  }
}

TEST(SingleCamHandeyeProblem, InputChecks) {
  SingleCamHandeyeInput input = input_of(scene(HandEyeMode::EyeInHand));
  input.views.resize(2);
  auto r = SingleCamHandeyeProblem::validate_input(input);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::insufficient_data(3, 2));

  input = input_of(scene(HandEyeMode::EyeInHand));
  for (std::size_t v : {1u, 2u}) {
    input.views[v].obs.points_3d.resize(3);
    input.views[v].obs.points_2d.resize(3);
  }
  r = SingleCamHandeyeProblem::validate_input(input);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid input: view 1 has too few points (need >= 4 for homography, got 3)");
}

// A camera without distortion at the origin of a frame where the target sits 1 m ahead:
// target point (x, 0, 0) lands on pixel (100·x, 0). Mode EyeInHand with identity robot
// poses and hand-eye transform puts the camera exactly there.
TEST(SingleCamHandeyeProblem, ExportPlacesPosesByModeAndRecomputesResiduals) {
  lumetra_core::PinholeCamera camera;
  camera.k = FxFyCxCySkew{100.0, 100.0, 0.0, 0.0, 0.0};
  const Iso3 target = Iso3::from_matrix_translation(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, 1));

  SingleCamHandeyeInput input;
  lumetra_core::CorrespondenceView obs;
  for (double e : {0.5, 1.0, 3.0}) {
    obs.points_3d.emplace_back(0.0, 0.0, 0.0);
    obs.points_2d.emplace_back(e, 0.0);
  }
  obs.points_3d.emplace_back(0.0, 0.0, -1.0);  // lands in the camera plane: no projection
  obs.points_2d.emplace_back(3.0, 3.0);
  obs.points_3d.emplace_back(0.0, 0.0, 0.0);  // without a pixel: no residual
  input.views.push_back({obs, {Iso3::identity()}});

  planar::HandEyeEstimate output;
  output.params.cameras = {camera};
  output.params.cam_to_rig = {Iso3::identity()};
  output.params.handeye = Iso3::identity();
  output.params.target_poses = {target};
  output.mean_reproj_error = 0.75;
  output.per_cam_reproj_errors = {0.75};

  SingleCamHandeyeConfig config;
  auto in_hand = SingleCamHandeyeProblem::export_(input, output, config);
  ASSERT_TRUE(in_hand.has_value()) << in_hand.error().to_string();
  EXPECT_EQ(in_hand->kind, lumetra_pipeline::ExportKind::SingleCamHandeye);
  EXPECT_EQ(in_hand->handeye_mode, HandEyeMode::EyeInHand);
  EXPECT_EQ(in_hand->gripper_se3_camera, Iso3::identity());
  EXPECT_EQ(in_hand->base_se3_target, target);
  EXPECT_FALSE(in_hand->camera_se3_base.has_value());
  EXPECT_FALSE(in_hand->gripper_se3_target.has_value());
  EXPECT_FALSE(in_hand->robot_deltas.has_value());
  EXPECT_FALSE(in_hand->image_manifest.has_value());
  EXPECT_EQ(in_hand->mean_reproj_error, 0.75);
  EXPECT_EQ(in_hand->per_cam_reproj_errors, std::vector<double>{0.75});

  const auto& res = in_hand->per_feature_residuals;
  ASSERT_EQ(res.target.size(), 4u);  // the common count of points and pixels
  EXPECT_EQ(*res.target[0].projected_px, Eigen::Vector2d(0.0, 0.0));
  EXPECT_EQ(*res.target[2].error_px, 3.0);
  EXPECT_FALSE(res.target[3].projected_px.has_value());
  EXPECT_FALSE(res.target[3].error_px.has_value());
  const auto& h = res.target_hist_per_camera->front();
  EXPECT_EQ(h.count, 3u);
  EXPECT_EQ(h.counts, (std::array<std::uint64_t, 5>{2, 0, 1, 0, 0}));
  EXPECT_DOUBLE_EQ(h.mean, 1.5);

  // EyeToHand: the same numbers under the other two names. The chain handeye·B·target
  // is the same identity composition here, so the residuals agree.
  config.handeye_init.handeye_mode = HandEyeMode::EyeToHand;
  auto to_hand = SingleCamHandeyeProblem::export_(input, output, config);
  ASSERT_TRUE(to_hand.has_value());
  EXPECT_EQ(to_hand->handeye_mode, HandEyeMode::EyeToHand);
  EXPECT_FALSE(to_hand->gripper_se3_camera.has_value());
  EXPECT_FALSE(to_hand->base_se3_target.has_value());
  EXPECT_EQ(to_hand->camera_se3_base, Iso3::identity());
  EXPECT_EQ(to_hand->gripper_se3_target, target);
  EXPECT_EQ(to_hand->per_feature_residuals, in_hand->per_feature_residuals);

  // A robot correction moves the camera: a pure shift of 1 cm along base x moves the
  // target 1 cm along camera −x in EyeInHand (B′⁻¹ = shift⁻¹), 1 px at this scale.
  config.handeye_init.handeye_mode = HandEyeMode::EyeInHand;
  output.robot_deltas = std::vector<planar::RobotDelta>{{0, 0, 0, 0.01, 0, 0}};
  auto corrected = SingleCamHandeyeProblem::export_(input, output, config);
  ASSERT_TRUE(corrected.has_value());
  EXPECT_EQ(corrected->robot_deltas, output.robot_deltas);
  EXPECT_NEAR(corrected->per_feature_residuals.target[0].projected_px->x(), -1.0, 1e-12);

  output.params.target_poses.clear();
  EXPECT_EQ(SingleCamHandeyeProblem::export_(input, output, config).error(),
            Error::invalid_input("no target pose in output"));
  output.params.cameras.clear();
  EXPECT_EQ(SingleCamHandeyeProblem::export_(input, output, config).error(),
            Error::invalid_input("no camera in output"));
}

// ---------------------------------------------------------------------------------
// The steps

TEST(SingleCamHandeyeSteps, RunCalibrationLogsFourStepsInOrder) {
  for (HandEyeMode mode : {HandEyeMode::EyeInHand, HandEyeMode::EyeToHand}) {
    HandeyeSession session = session_for(mode);
    const auto ran = planar::run_calibration(session);
    ASSERT_TRUE(ran.has_value()) << ran.error().to_string();
    const auto& log = session.log();
    ASSERT_EQ(log.size(), 4u);
    const char* operations[] = {"intrinsics_init", "intrinsics_optimize", "handeye_init", "handeye_optimize"};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(log[i].operation, operations[i]);
      EXPECT_TRUE(log[i].success);
    }
    EXPECT_TRUE(note(session, 0).starts_with("fx="));
    EXPECT_TRUE(ends_with(note(session, 0), " (auto: intrinsics, distortion, target_poses)")) << note(session, 0);
    EXPECT_TRUE(note(session, 1).starts_with("reproj_err=")) << note(session, 1);
    EXPECT_NE(note(session, 1).find("px, cost="), std::string::npos);
    EXPECT_TRUE(note(session, 3).starts_with("final_cost=")) << note(session, 3);

    const auto& state = session.state();
    const Iso3& truth = scene(mode).truth.handeye;
    if (mode == HandEyeMode::EyeInHand) {
      EXPECT_EQ(note(session, 2),
                fmt::format("gripper_se3_camera |t|={:.4f}m (auto: gripper_se3_camera, base_se3_target)",
                            state.initial_gripper_se3_camera->translation.norm()));
      EXPECT_FALSE(state.initial_camera_se3_base || state.initial_gripper_se3_target);
    } else {
      EXPECT_EQ(note(session, 2),
                fmt::format("camera_se3_base |t|={:.4f}m (auto: gripper_se3_target, camera_se3_base)",
                            state.initial_camera_se3_base->translation.norm()));
      EXPECT_FALSE(state.initial_gripper_se3_camera || state.initial_base_se3_target);
    }
    // Exact robot poses and 0.1 px: the hand-eye transform within a few hundredths of
    // a degree and a millimetre or so (the principal point and the rotation trade off).
    const auto& out = *session.output();
    EXPECT_LT(handeye_test::rot_err(out.params.handeye, truth), 0.1 * M_PI / 180.0);
    EXPECT_LT(handeye_test::trans_err(out.params.handeye, truth), 2e-3);
    EXPECT_EQ(*state.handeye_final_cost, out.report.final_cost);
    EXPECT_EQ(*state.handeye_reproj_error, out.mean_reproj_error);
    // One correction per view, none held; on exact robot poses every one stays far
    // inside its prior.
    ASSERT_TRUE(out.robot_deltas.has_value());
    EXPECT_EQ(out.robot_deltas->size(), 10u);
    const auto& robot_poses = session.config().robot_poses;
    for (const planar::RobotDelta& d : *out.robot_deltas) {
      EXPECT_LT(Eigen::Vector3d(d[0], d[1], d[2]).norm(), 0.2 * robot_poses.rot_sigma);
      EXPECT_LT(Eigen::Vector3d(d[3], d[4], d[5]).norm(), 0.2 * robot_poses.trans_sigma);
    }
  }
}

TEST(SingleCamHandeyeSteps, PrerequisitesAreNotAvailableAndNotLogged) {
  HandeyeSession empty;
  EXPECT_EQ(planar::step_intrinsics_init_with_seed(empty, {}).error(), Error::not_available("input"));

  HandeyeSession session = session_for(HandEyeMode::EyeInHand);
  auto r = planar::step_intrinsics_optimize(session);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "session resource not available: intrinsics init (call step_intrinsics_init first)");
  EXPECT_EQ(planar::step_handeye_init_with_seed(session, {}).error(),
            Error::not_available("intrinsics optimization (call step_intrinsics_optimize first)"));
  EXPECT_EQ(planar::step_handeye_optimize(session).error(),
            Error::not_available("handeye init (call step_handeye_init first)"));

  // The mode's own initial fields are asked for: a hand-eye initialisation made in
  // EyeInHand does not serve a session switched to EyeToHand.
  run_intrinsics(session);
  ASSERT_TRUE(planar::step_handeye_init_with_seed(session, {}).has_value());
  ASSERT_TRUE(session.set_config(config_for(HandEyeMode::EyeToHand)).has_value());
  EXPECT_EQ(planar::step_handeye_optimize(session).error(), Error::not_available("initial camera_se3_base"));
  session.state().initial_camera_se3_base = Iso3::identity();
  EXPECT_EQ(planar::step_handeye_optimize(session).error(), Error::not_available("initial gripper_se3_target"));
  session.state().optimized_camera.reset();
  EXPECT_EQ(planar::step_handeye_optimize(session).error(), Error::not_available("optimized camera"));
  EXPECT_EQ(session.log().size(), 3u);  // the three successful steps only
}

TEST(SingleCamHandeyeSteps, ManualIntrinsicsAndProvenance) {
  const FxFyCxCySkew k{805.0, 785.0, 642.0, 358.0, 0.0};

  // Intrinsics alone: zero distortion with iters 0, poses from the homographies.
  HandeyeSession session = session_for(HandEyeMode::EyeInHand);
  auto r = planar::step_intrinsics_init_with_seed(session, {k, std::nullopt, std::nullopt});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->camera.k, k);
  EXPECT_EQ(r->camera.dist, BrownConrady5{});
  EXPECT_EQ(session.state().initial_camera->dist, BrownConrady5{});
  EXPECT_EQ(note(session, 0), "fx=805.0, fy=785.0, cx=642.0, cy=358.0 (manual: intrinsics; auto: distortion, target_poses)");

  // Everything by hand: no homography is computed, so a view whose target points lie
  // on one line (no homography possible) does not matter.
  SingleCamHandeyeInput input = input_of(scene(HandEyeMode::EyeInHand));
  for (auto& p : input.views[2].obs.points_3d) p.y() = 0.0;
  HandeyeSession manual;
  ASSERT_TRUE(manual.set_input(input).has_value());
  const BrownConrady5 d{-0.1, 0.01, 0.0, 0.0, 0.0, 8};
  const std::vector<Iso3> poses(input.views.size(), Iso3::identity());
  r = planar::step_intrinsics_init_with_seed(manual, {k, d, poses});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->camera.dist, d);
  EXPECT_EQ(*manual.state().initial_target_poses, poses);
  EXPECT_EQ(note(manual, 0), "fx=805.0, fy=785.0, cx=642.0, cy=358.0 (manual: intrinsics, distortion, target_poses)");

  // The same view without manual poses: the pose of view 2 cannot be estimated. Not
  // logged; the message nests the homography's failure in full.
  HandeyeSession failing;
  ASSERT_TRUE(failing.set_input(input).has_value());
  r = planar::step_intrinsics_init_with_seed(failing, {k, std::nullopt, std::nullopt});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<lumetra_pipeline::error::Numerical>());
  EXPECT_TRUE(r.error().to_string().starts_with(
      "numerical failure: failed to estimate pose for view 2: numerical failure: failed to compute homography: "))
      << r.error().to_string();
  EXPECT_TRUE(failing.log().empty());
  EXPECT_FALSE(failing.state().initial_camera.has_value());
}

TEST(SingleCamHandeyeSteps, ManualPoseCountMismatchIsLoggedAndStoresNothing) {
  HandeyeSession session = session_for(HandEyeMode::EyeInHand);
  ASSERT_TRUE(planar::step_intrinsics_init_with_seed(session, {}).has_value());
  const auto before = session.state().initial_camera;

  const std::vector<Iso3> poses(9, Iso3::identity());
  auto r = planar::step_intrinsics_init_with_seed(session, {std::nullopt, std::nullopt, poses});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::invalid_input("manual target_poses count (9) does not match view count (10)"));
  ASSERT_EQ(session.log().size(), 2u);
  EXPECT_FALSE(session.log()[1].success);
  EXPECT_EQ(session.log()[1].operation, "intrinsics_init");
  EXPECT_EQ(session.log()[1].notes, "manual target_poses count (9) does not match view count (10)");
  EXPECT_EQ(session.state().initial_camera, before);
}

// Only the closed-form estimate reads fix_k3 and fix_tangential; both refinements hold
// k3 at its initial value and free p1 and p2.
TEST(SingleCamHandeyeSteps, RefinementsHoldK3WhateverTheInitFlagsSay) {
  HandeyeSession session = session_for(HandEyeMode::EyeInHand);
  SingleCamHandeyeConfig config = config_for(HandEyeMode::EyeInHand);
  config.intrinsics.fix_k3 = false;
  config.intrinsics.fix_tangential = true;
  ASSERT_TRUE(session.set_config(config).has_value());
  ASSERT_TRUE(planar::run_calibration(session).has_value());
  const auto& state = session.state();
  EXPECT_EQ(state.initial_camera->dist.p1, 0.0);
  EXPECT_NE(state.initial_camera->dist.k3, 0.0);
  EXPECT_EQ(state.optimized_camera->dist.k3, state.initial_camera->dist.k3);
  EXPECT_EQ(session.output()->params.cameras[0].dist.k3, state.initial_camera->dist.k3);
  EXPECT_NE(state.optimized_camera->dist.p1, 0.0);
  EXPECT_NE(session.output()->params.cameras[0].dist.p1, 0.0);
}

TEST(SingleCamHandeyeSteps, EyeToHandWithManualTargetOnly) {
  HandeyeSession session = session_for(HandEyeMode::EyeToHand);
  run_intrinsics(session);
  const Iso3 target = scene(HandEyeMode::EyeToHand).truth.target_poses[0];
  planar::SingleCamHandeyeManualInit seed;
  seed.gripper_se3_target = target;
  seed.gripper_se3_camera = Iso3::identity();  // the other mode's field: ignored
  auto r = planar::step_handeye_init_with_seed(session, seed);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const auto& state = session.state();
  const Iso3 c0 = state.optimized_target_poses->front();
  const Iso3 b0 = session.input()->views.front().meta.base_se3_gripper;
  EXPECT_EQ(*state.initial_gripper_se3_target, target);
  EXPECT_EQ(*state.initial_camera_se3_base, c0 * (b0 * target).inverse());
  EXPECT_FALSE(state.initial_gripper_se3_camera.has_value());
  EXPECT_TRUE(ends_with(note(session, 2), " (manual: gripper_se3_target; auto: camera_se3_base)")) << note(session, 2);
  EXPECT_TRUE(note(session, 2).starts_with("camera_se3_base |t|="));
}

// Robot motions about a single axis: the linear estimate refuses, the failure is logged
// with the estimator's own text, and the hand-eye fields of an earlier success are gone.
TEST(SingleCamHandeyeSteps, SingleAxisMotionFailsTheHandeyeInit) {
  HandeyeSession session = session_for(HandEyeMode::EyeInHand);
  run_intrinsics(session);
  ASSERT_TRUE(planar::step_handeye_init_with_seed(session, {}).has_value());
  ASSERT_TRUE(session.state().initial_gripper_se3_camera.has_value());

  // Same camera poses, robot poses rewritten to turn about the base z axis only.
  SingleCamHandeyeInput input = *session.input();
  for (std::size_t v = 0; v < input.views.size(); ++v) {
    input.views[v].meta.base_se3_gripper =
        handeye_test::pose_aa({0, 0, 1}, 0.2 * static_cast<double>(v), {0.5, 0.1 * static_cast<double>(v), 0.3});
  }
  HandeyeSession poor;
  ASSERT_TRUE(poor.set_input(input).has_value());
  run_intrinsics(poor);
  poor.state().initial_gripper_se3_camera = Iso3::identity();
  poor.state().initial_camera_se3_base = Iso3::identity();
  auto r = planar::step_handeye_init_with_seed(poor, {});
  ASSERT_FALSE(r.has_value());
  const std::string linear =
      "no valid hand-eye motion pairs after filtering (poses too similar or rotation axes near-parallel)";
  EXPECT_EQ(r.error(), Error::numerical("linear hand-eye estimation failed: " + linear));
  ASSERT_EQ(poor.log().size(), 3u);
  EXPECT_FALSE(poor.log()[2].success);
  EXPECT_EQ(poor.log()[2].operation, "handeye_init");
  EXPECT_EQ(poor.log()[2].notes, linear);
  const auto& state = poor.state();
  EXPECT_FALSE(state.initial_gripper_se3_camera || state.initial_camera_se3_base || state.initial_base_se3_target ||
               state.initial_gripper_se3_target);

  // A minimum angle above every motion: no pair at all, same text; in EyeToHand under
  // the gripper->target name.
  HandeyeSession still = session_for(HandEyeMode::EyeToHand);
  run_intrinsics(still);
  r = planar::step_handeye_init_with_seed(still, {}, 179.0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::numerical("linear gripper->target estimation failed: " + linear));
}

TEST(SingleCamHandeyeSteps, HandeyeOptimizeRepeatsFromTheInitialFields) {
  HandeyeSession session = session_for(HandEyeMode::EyeInHand, /*refine=*/false);
  run_intrinsics(session);
  ASSERT_TRUE(planar::step_handeye_init_with_seed(session, {}).has_value());
  ASSERT_TRUE(planar::step_handeye_optimize(session, 2).has_value());
  const auto first = *session.output();
  EXPECT_FALSE(first.robot_deltas.has_value());
  ASSERT_TRUE(planar::step_handeye_optimize(session, 2).has_value());
  // Started again from the same initial values, not from the first result.
  EXPECT_EQ(session.output()->params, first.params);
  ASSERT_TRUE(planar::step_handeye_optimize(session).has_value());
  EXPECT_NE(session.output()->params.handeye, first.params.handeye);
  EXPECT_EQ(session.log().size(), 6u);

  auto exported = session.export_();
  ASSERT_TRUE(exported.has_value());
  EXPECT_FALSE(exported->robot_deltas.has_value());
}

}  // namespace
