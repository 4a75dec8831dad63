// The rig hand-eye pipeline on a session: the six steps and their log, the rig stage's
// texts in this pipeline, the hand-eye initialisation (seeds, provenance, the two
// modes, a failing estimate) and the hand-eye bundle adjustment (what it holds, what
// it frees, what it stores), and the per-camera stage's twin behaviour.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "linear/handeye.hpp"
#include "pipeline/rig/extrinsics_steps.hpp"
#include "pipeline/rig/handeye_steps.hpp"
#include "rig_handeye_scene.hpp"

namespace {

using lumetra_core::Iso3;
using lumetra_core::ScheimpflugParams;
using lumetra_optim::ir::HandEyeMode;
using lumetra_pipeline::error::Error;
namespace rig = lumetra_pipeline::rig;
namespace problems = lumetra_optim::problems;
using rig_handeye_test::Scene;

// Both scenes are built on the first call, whichever mode is asked for, and are then shared by the
// tests in this process. They are const and live until the program ends, so the returned reference
// stays valid.
const Scene& scene(HandEyeMode mode) {
  static const Scene in_hand = rig_handeye_test::make_scene(HandEyeMode::EyeInHand, 3, 8, 0.1, 17);
  static const Scene to_hand = rig_handeye_test::make_scene(HandEyeMode::EyeToHand, 3, 8, 0.1, 17);
  return mode == HandEyeMode::EyeInHand ? in_hand : to_hand;
}

rig::RigHandeyeConfig config_in(HandEyeMode mode) {
  rig::RigHandeyeConfig c;
  c.handeye_init.handeye_mode = mode;
  return c;
}

// Uses EXPECT and not ASSERT because the fatal gtest macros return without a value and can't be
// used in a function that returns one. A failure here is recorded and the test carries on.
rig::RigHandeyeSession session_for(const Scene& s, rig::RigHandeyeConfig config) {
  rig::RigHandeyeSession session;
  EXPECT_TRUE(session.set_input(s.dataset).has_value());
  EXPECT_TRUE(session.set_config(std::move(config)).has_value());
  return session;
}

// A session whose per-camera and rig stages have run.
rig::RigHandeyeSession after_rig(const Scene& s, rig::RigHandeyeConfig config) {
  // The four steps must run in this order, as each one reads what the step before it stored in the
  // session. Empty seeds leave every starting value to the automatic estimate.
  auto session = session_for(s, std::move(config));
  EXPECT_TRUE(rig::step_intrinsics_init_all_with_seed(session, {}).has_value());
  auto refined = rig::step_intrinsics_optimize_all(session);
  EXPECT_TRUE(refined.has_value()) << refined.error().to_string();
  EXPECT_TRUE(rig::step_rig_init_with_seed(session, {}).has_value());
  // The local variable hides the namespace alias of the same name, but a name in front of :: is
  // looked up among namespaces and types only, so the call still finds the function.
  auto rig = rig::step_rig_optimize(session);
  EXPECT_TRUE(rig.has_value()) << rig.error().to_string();
  return session;
}

// Needs a session whose hand-eye optimisation has succeeded, since the optional is read without a
// check. It must also be a pinhole session: std::get throws if the output holds the Scheimpflug
// estimate.
const problems::HandEyeEstimate& pinhole_output(const rig::RigHandeyeSession& session) {
  return std::get<problems::HandEyeEstimate>(*session.output());
}

TEST(RigHandeyePipeline, SixStepsInOrderRecoverTheCell) {
  for (HandEyeMode mode : {HandEyeMode::EyeInHand, HandEyeMode::EyeToHand}) {
    const Scene& s = scene(mode);
    auto session = session_for(s, config_in(mode));
    auto run = rig::run_calibration(session);
    ASSERT_TRUE(run.has_value()) << run.error().to_string();
    // Fatal on purpose: the loop and the fixed index 4 below would read past the end of a shorter
    // log.
    ASSERT_EQ(session.log().size(), 6u);
    const char* order[] = {"intrinsics_init_all", "intrinsics_optimize_all", "rig_init",
                           "rig_optimize",        "handeye_init",            "handeye_optimize"};
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_TRUE(session.log()[i].success);
      EXPECT_EQ(session.log()[i].operation, order[i]);
    }
    // Entry 4 is the fifth step, the hand-eye initialisation. Its note ends with where the values
    // came from; no seeds were given, so both are listed as automatic.
    const std::string& notes = *session.log()[4].notes;
    EXPECT_EQ(notes.rfind("translation_norm=", 0), 0u) << notes;
    EXPECT_TRUE(notes.ends_with("m (auto: handeye, mode_target_pose)")) << notes;

    auto out = session.export_();
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    // Only the pair belonging to the mode is filled in the export, so the choice has to be made
    // before an optional is read.
    const Iso3 handeye = mode == HandEyeMode::EyeInHand ? *out->gripper_se3_rig : *out->rig_se3_base;
    const Iso3 target = mode == HandEyeMode::EyeInHand ? *out->base_se3_target : *out->gripper_se3_target;
    // 0.1 px on exact robot poses: a few hundredths of a degree, a fraction of a mm.
    EXPECT_LT(rig_test::rot_err(handeye, s.handeye), 0.1 * M_PI / 180);
    EXPECT_LT(rig_test::trans_err(handeye, s.handeye), 1.5e-3);
    EXPECT_LT(rig_test::rot_err(target, s.target), 0.1 * M_PI / 180);
    EXPECT_LT(rig_test::trans_err(target, s.target), 1.5e-3);
    // The bound is twice the 0.1 px the scene is made with.
    EXPECT_LT(out->mean_reproj_error, 0.2);
  }
}

TEST(RigHandeyeRigStage, TextsOfThisPipeline) {
  auto fresh = session_for(scene(HandEyeMode::EyeInHand), {});
  // Nothing has run on this session, and each of the two rig steps names the step the caller has
  // to run first.
  auto r = rig::step_rig_init_with_seed(fresh, {});
  EXPECT_EQ(r.error(), Error::not_available("per-camera intrinsics (call step_intrinsics_optimize_all first)"));
  auto ba = rig::step_rig_optimize(fresh);
  EXPECT_EQ(ba.error(), Error::not_available("rig initialization (call step_rig_init first)"));

  auto session = session_for(scene(HandEyeMode::EyeInHand), {});
  // Running the per-camera initialisation alone is enough to reach the seed checks; no refinement
  // is needed for this test.
  ASSERT_TRUE(rig::step_intrinsics_init_all_with_seed(session, {}).has_value());
  const std::size_t logged = session.log().size();
  // Three camera poses match the three cameras, so the length can't be the reason for the refusal:
  // it is the missing target poses. The two sets only make sense together, as they share one
  // choice of rig frame.
  r = rig::step_rig_init_with_seed(session, {std::vector<Iso3>(3), std::nullopt});
  const std::string both =
      "RigHandeyeRigManualInit: cam_se3_rig and rig_se3_target must both be Some or both None (geometrically coupled "
      "per ADR 0011)";
  EXPECT_EQ(r.error(), Error::invalid_input(both));
  // Half a seed pair is refused with a log entry, whose note is the bare message.
  ASSERT_EQ(session.log().size(), logged + 1);
  EXPECT_EQ(*session.log().back().notes, both);
  // Seed lengths are refused in this pipeline's wording and without a log entry.
  r = rig::step_rig_init_with_seed(session, {std::vector<Iso3>(4), std::vector<Iso3>(8)});
  // Only one length is wrong at a time: here 4 poses for 3 cameras beside a correct 8 for the
  // views, then 7 for 8 views beside a correct 3.
  EXPECT_EQ(r.error(), Error::invalid_input("cam_se3_rig length (4) != num_cameras (3)"));
  r = rig::step_rig_init_with_seed(session, {std::vector<Iso3>(3), std::vector<Iso3>(7)});
  EXPECT_EQ(r.error(), Error::invalid_input("rig_se3_target length (7) != num_views (8)"));
  // The count still includes just the entry of the half seed pair, so neither length refusal was
  // logged.
  EXPECT_EQ(session.log().size(), logged + 1);
}

TEST(RigHandeyeRigStage, BundleAdjustmentFeedsTheHandEyeStage) {
  auto session = after_rig(scene(HandEyeMode::EyeInHand), {});
  const auto& state = session.state();
  // The hand-eye initialisation starts from these results: camera poses, one per camera, and
  // target poses, one per view.
  ASSERT_TRUE(state.rig_ba_cam_se3_rig && state.rig_ba_rig_se3_target);
  EXPECT_EQ(state.rig_ba_cam_se3_rig->size(), 3u);
  EXPECT_EQ(state.rig_ba_rig_se3_target->size(), 8u);
  EXPECT_TRUE(state.rig_ba_mean_reproj_error && state.rig_ba_reproj_errors);
  // The rig stage writes to the session state only. The output stays empty until the hand-eye
  // optimisation stores its estimate.
  EXPECT_FALSE(session.output().has_value());
  EXPECT_EQ(session.log().back().operation, "rig_optimize");
}

TEST(RigHandeyePercam, MissingPoseHasThisPipelinesText) {
  auto session = session_for(scene(HandEyeMode::EyeInHand), {});
  ASSERT_TRUE(rig::step_intrinsics_init_all_with_seed(session, {}).has_value());
  (*session.state().per_cam_target_poses)[2][1].reset();
  // A single pose cleared from the stored state is enough to refuse the whole step; the view is
  // not skipped.
  auto r = rig::step_intrinsics_optimize_all(session);
  EXPECT_EQ(r.error(), Error::not_available("initial pose for camera view"));
}

TEST(RigHandeyePercam, ManualSeedsRefineAsTheRigExtrinsicsTwin) {
  // A Scheimpflug rig whose bootstrap had a manual part runs neither the multistart nor
  // the recovery: the same cameras, tilts, errors and poses as the rig extrinsics step.
  const std::vector<ScheimpflugParams> tilts{{0.04, -0.01}, {-0.03, 0.02}};
  const rig_test::RigScene rig = rig_test::make_rig_scene(2, 6, 0.1, 9, tilts);
  // The same rig scene is put on a robot, so both pipelines see the same images and can be
  // compared.
  const Scene s = rig_handeye_test::on_robot(rig, HandEyeMode::EyeInHand);
  rig::RigIntrinsicsSeeds seeds;
  // The seeds are off the true tilts, 0.02 against 0.04 and -0.02 against -0.03 in the first
  // angle, so the refinement has work to do. Seeding the tilts alone already counts as a manual
  // part.
  seeds.per_cam_sensors = std::vector<ScheimpflugParams>{{0.02, 0.0}, {-0.02, 0.0}};

  rig::RigHandeyeConfig hc;
  hc.sensor = rig::ScheimpflugMode{};
  auto hs = session_for(s, hc);
  ASSERT_TRUE(rig::step_intrinsics_init_all_with_seed(hs, seeds).has_value());
  EXPECT_FALSE(hs.state().intrinsics_seeds_all_auto);
  auto h = rig::step_intrinsics_optimize_all(hs);
  ASSERT_TRUE(h.has_value()) << h.error().to_string();

  rig::RigExtrinsicsConfig xc;
  xc.sensor = rig::ScheimpflugMode{};
  rig::RigExtrinsicsSession xs;
  ASSERT_TRUE(xs.set_input(rig.dataset).has_value());
  ASSERT_TRUE(xs.set_config(xc).has_value());
  // The step is overloaded on the session type; this call runs the rig extrinsics version with the
  // same seeds.
  ASSERT_TRUE(rig::step_intrinsics_init_all_with_seed(xs, seeds).has_value());
  auto x = rig::step_intrinsics_optimize_all(xs);
  ASSERT_TRUE(x.has_value());

  // Compared without a tolerance: both sessions must do the same arithmetic from the same start,
  // and one extra solve in either could change the last digits.
  EXPECT_EQ(h->cameras, x->cameras);
  EXPECT_EQ(h->sensors, x->sensors);
  EXPECT_EQ(h->reproj_errors, x->reproj_errors);
  EXPECT_EQ(hs.state().per_cam_target_poses, xs.state().per_cam_target_poses);
}

TEST(RigHandeyeInit, NeedsTheRigBundleAdjustment) {
  auto session = session_for(scene(HandEyeMode::EyeInHand), {});
  ASSERT_TRUE(rig::step_intrinsics_init_all_with_seed(session, {}).has_value());
  const std::size_t logged = session.log().size();
  auto r = rig::step_handeye_init_with_seed(session, {});
  // The per-camera values exist but the rig bundle adjustment has not run, so there are no
  // rig-to-target poses to pair with the robot poses.
  EXPECT_EQ(r.error(), Error::not_available("rig optimization results (call step_rig_optimize first)"));
  auto o = rig::step_handeye_optimize(session);
  EXPECT_EQ(o.error(), Error::not_available("hand-eye initialization (call step_handeye_init first)"));
  // A step called too early leaves no log entry, unlike an estimate that was tried and failed.
  EXPECT_EQ(session.log().size(), logged);
}

TEST(RigHandeyeInit, SeedsAndProvenance) {
  const Scene& s = scene(HandEyeMode::EyeInHand);
  auto session = after_rig(s, {});
  const Iso3& b0 = s.robot[0];
  // A reference into the session state. It stays good here because the calls below only repeat the
  // hand-eye initialisation and don't run the rig stage again.
  const Iso3& t0 = session.state().rig_ba_rig_se3_target->front();

  // A seeded hand-eye transform: the target pose follows from it and view 0.
  const Iso3 seeded = rig_test::pose_aa({0, 0, 1}, 0.2, {0.3, 0.4, 0.0});
  auto r = rig::step_handeye_init_with_seed(session, {seeded, std::nullopt});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->handeye, seeded);
  // Read from the right: target to rig by t0, rig to gripper by the seed, gripper to base by the
  // robot pose. The result is the target in the base frame.
  const Iso3 expected = b0 * seeded * t0;
  EXPECT_LT(rig_test::rot_err(r->mode_target_pose, expected), 1e-12);
  EXPECT_LT(rig_test::trans_err(r->mode_target_pose, expected), 1e-12);
  // The seed's translation is (0.3, 0.4, 0.0), so the norm is the square root of 0.09 + 0.16,
  // which is 0.5. The note separates what was given from what was derived.
  EXPECT_EQ(*session.log().back().notes, "translation_norm=0.5000m (manual: handeye; auto: mode_target_pose)");
  EXPECT_EQ(*session.state().initial_handeye, seeded);

  // Both seeded: no estimator runs, so an angle no pair reaches does not matter.
  const Iso3 target = rig_test::pose_aa({1, 0, 0}, 0.1, {0.1, 0.2, 0.3});
  // The options apply to this call and take the place of the configured angle.
  r = rig::step_handeye_init_with_seed(session, {seeded, target}, rig::RigHandeyeInitOptions{179.0});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->mode_target_pose, target);
  EXPECT_EQ(*session.log().back().notes, "translation_norm=0.5000m (manual: handeye, mode_target_pose)");

  // Estimated: B_0·H·T_0 in hand.
  r = rig::step_handeye_init_with_seed(session, {});
  ASSERT_TRUE(r.has_value());
  const Iso3 derived = b0 * r->handeye * t0;
  EXPECT_LT(rig_test::rot_err(r->mode_target_pose, derived), 1e-12);
  EXPECT_LT(rig_test::trans_err(r->mode_target_pose, derived), 1e-12);
  // Looser than the 0.1° asked of a full run, because this is the linear estimate before any
  // bundle adjustment.
  EXPECT_LT(rig_test::rot_err(r->handeye, s.handeye), 0.5 * M_PI / 180);
}

TEST(RigHandeyeInit, EyeToHandTargetIsTheEstimatorsGripperPose) {
  const Scene& s = scene(HandEyeMode::EyeToHand);
  auto session = after_rig(s, config_in(HandEyeMode::EyeToHand));
  auto r = rig::step_handeye_init_with_seed(session, {});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // In this mode the target pose comes from its own estimator over all the views, not from a chain
  // through view 0. The angle given by hand has to select the same motion pairs as the session's
  // default for the results to agree this closely.
  auto x = lumetra_linear::handeye::estimate_gripper_se3_target_dlt(s.robot, *session.state().rig_ba_rig_se3_target,
                                                                    5.0);
  ASSERT_TRUE(x.has_value());
  EXPECT_LT(rig_test::rot_err(r->mode_target_pose, *x), 1e-9);
  EXPECT_LT(rig_test::trans_err(r->mode_target_pose, *x), 1e-9);
  EXPECT_LT(rig_test::rot_err(r->handeye, s.handeye), 0.5 * M_PI / 180);
  EXPECT_EQ(*session.state().initial_mode_target_pose, r->mode_target_pose);
}

TEST(RigHandeyeInit, NoMotionPairFailsAndIsLoggedWithTheEstimatorsText) {
  const std::string pairs =
      "no valid hand-eye motion pairs after filtering (poses too similar or rotation axes near-parallel)";
  for (HandEyeMode mode : {HandEyeMode::EyeInHand, HandEyeMode::EyeToHand}) {
    rig::RigHandeyeConfig config = config_in(mode);
    // Pairs of views that turn by less than this angle are left out, and no pair in these scenes
    // reaches 179°. The per-camera and rig stages in after_rig must still succeed with the value
    // in place.
    config.handeye_init.min_motion_angle_deg = 179.0;
    auto session = after_rig(scene(mode), config);
    const std::size_t logged = session.log().size();
    auto r = rig::step_handeye_init_with_seed(session, {});
    ASSERT_FALSE(r.has_value());
    // The modes start with different estimators, so the prefix of the error tells which one gave
    // up.
    const char* what = mode == HandEyeMode::EyeInHand ? "linear hand-eye estimation failed: "
                                                      : "linear gripper->target estimation failed: ";
    EXPECT_EQ(r.error(), Error::numerical(what + pairs));
    ASSERT_EQ(session.log().size(), logged + 1);
    EXPECT_FALSE(session.log().back().success);
    EXPECT_EQ(session.log().back().operation, "handeye_init");
    // The log keeps the estimator's own text, while the returned error puts the prefix in front of
    // it.
    EXPECT_EQ(*session.log().back().notes, pairs);
    // A failed estimate stores no starting value, so the optimisation can't go ahead on half a
    // result.
    EXPECT_FALSE(session.state().initial_handeye.has_value());
    // A smaller angle for this call lets the same data through.
    EXPECT_TRUE(rig::step_handeye_init_with_seed(session, {}, rig::RigHandeyeInitOptions{5.0}).has_value());
  }
}

TEST(RigHandeyeOptimize, HoldsEveryCameraParameterAndTheCameraPoses) {
  auto session = after_rig(scene(HandEyeMode::EyeInHand), {});
  ASSERT_TRUE(rig::step_handeye_init_with_seed(session, {}).has_value());
  auto r = rig::step_handeye_optimize(session);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const auto& state = session.state();
  const problems::HandEyeEstimate& e = pinhole_output(session);
  // All nine parameters of every camera held: the cameras come back as they went in.
  EXPECT_EQ(e.params.cameras, *state.per_cam_intrinsics);
  for (std::size_t c = 0; c < 3; ++c) {
    // The estimate stores camera-to-rig poses and the rig stage their inverses. Inverting back
    // adds rounding, hence a tiny tolerance in place of equality.
    const Iso3 back = e.params.cam_to_rig[c].inverse();
    EXPECT_LT(rig_test::rot_err(back, (*state.rig_ba_cam_se3_rig)[c]), 1e-12);
    EXPECT_LT(rig_test::trans_err(back, (*state.rig_ba_cam_se3_rig)[c]), 1e-12);
  }
  // Robot poses refined by default: one correction per view, none held. The recorded
  // poses are exact, so every correction stays far inside its prior (0.5°, 1 mm).
  ASSERT_TRUE(e.robot_deltas.has_value());
  ASSERT_EQ(e.robot_deltas->size(), 8u);
  for (const problems::RobotDelta& d : *e.robot_deltas) {
    // The first three components are the rotation and the last three the translation. A fifth of
    // the prior is 0.1° and 0.2 mm.
    EXPECT_LT(Eigen::Vector3d(d[0], d[1], d[2]).norm(), 0.2 * session.config().handeye_ba.robot_poses.rot_sigma);
    EXPECT_LT(Eigen::Vector3d(d[3], d[4], d[5]).norm(), 0.2 * session.config().handeye_ba.robot_poses.trans_sigma);
  }
  // Stored and returned: the final cost and its square root.
  EXPECT_EQ(*state.handeye_final_cost, e.report.final_cost);
  EXPECT_EQ(r->final_cost, e.report.final_cost);
  // Exact equality holds because the same square root is taken of the same stored cost.
  EXPECT_EQ(r->final_cost_sqrt, std::sqrt(e.report.final_cost));
  EXPECT_EQ(*state.handeye_final_cost_sqrt, r->final_cost_sqrt);
  const std::string& notes = *session.log().back().notes;
  EXPECT_EQ(notes.rfind("final_cost=", 0), 0u);
  // The prefix final_cost= has no letter e, so it can't satisfy this search: the number has to be
  // in scientific form, and without a plus sign in the exponent.
  EXPECT_NE(notes.find('e'), std::string::npos);
  EXPECT_EQ(notes.find("e+"), std::string::npos);
}

TEST(RigHandeyeOptimize, FreesTheNonReferenceCameraPosesWhenAsked) {
  rig::RigHandeyeConfig config;
  config.handeye_ba.refine_cam_se3_rig = true;
  config.handeye_ba.robot_poses.refine = false;
  // A reference other than camera 0 shows that the held camera is the configured one and not
  // simply the first.
  config.rig.reference_camera_idx = 1;
  auto session = after_rig(scene(HandEyeMode::EyeInHand), config);
  ASSERT_TRUE(rig::step_handeye_init_with_seed(session, {}).has_value());
  ASSERT_TRUE(rig::step_handeye_optimize(session).has_value());
  const problems::HandEyeEstimate& e = pinhole_output(session);
  const auto& rig_ba = *session.state().rig_ba_cam_se3_rig;
  // The reference pose fixes the rig frame and comes back bit for bit. The other two only have to
  // differ from their start; how far they move is not checked.
  EXPECT_EQ(e.params.cam_to_rig[1], rig_ba[1].inverse());
  EXPECT_NE(e.params.cam_to_rig[0], rig_ba[0].inverse());
  EXPECT_NE(e.params.cam_to_rig[2], rig_ba[2].inverse());
  // With the robot poses held there are no corrections at all, rather than a list of zeros.
  EXPECT_FALSE(e.robot_deltas.has_value());
  // Freeing the camera poses must not free the intrinsics along with them.
  EXPECT_EQ(e.params.cameras, *session.state().per_cam_intrinsics);
}

TEST(RigHandeyeOptimize, OverridesAreHandedOnUnchecked) {
  auto session = after_rig(scene(HandEyeMode::EyeInHand), {});
  ASSERT_TRUE(rig::step_handeye_init_with_seed(session, {}).has_value());
  // Zero iterations is accepted as it stands: the solve succeeds, stores an output and reports no
  // iterations. The empty second option leaves that setting to the configuration.
  auto r = rig::step_handeye_optimize(session, rig::RigHandeyeOptimizeOptions{0, std::nullopt});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(pinhole_output(session).report.num_iters, 0u);
  // A second run starts again from the stored initial values.
  ASSERT_TRUE(rig::step_handeye_optimize(session, rig::RigHandeyeOptimizeOptions{3, std::nullopt}).has_value());
  // At most three, since the solver may converge and stop earlier.
  EXPECT_LE(pinhole_output(session).report.num_iters, 3u);
}

TEST(RigHandeyeOptimize, ScheimpflugTiltsHeldUnlessFreed) {
  const std::vector<ScheimpflugParams> tilts{{0.04, -0.01}, {-0.03, 0.02}};
  const Scene s = rig_handeye_test::make_scene(HandEyeMode::EyeToHand, 2, 6, 0.1, 9, tilts);
  rig::RigHandeyeConfig config = config_in(HandEyeMode::EyeToHand);
  // The sensor mode selects the kind of estimate that is stored; in pinhole mode the std::get
  // below would throw.
  config.sensor = rig::ScheimpflugMode{};
  for (bool refine : {false, true}) {
    config.handeye_ba.refine_scheimpflug = refine;
    // The configuration is passed by value, so the loop can change one flag and use it again. Each
    // round gets a new session, and nothing carries over from the held case to the freed one.
    auto session = session_for(s, config);
    ASSERT_TRUE(rig::run_calibration(session).has_value());
    const auto& e = std::get<problems::HandEyeScheimpflugEstimate>(*session.output());
    EXPECT_EQ(e.params.cameras, *session.state().per_cam_intrinsics);
    if (refine) {
      // The comparison is with the tilts the per-camera stage left in the state, not with the true
      // ones. It shows that the last stage moved them, not that they got better.
      EXPECT_NE(e.params.sensors, *session.state().per_cam_sensors);
    } else {
      EXPECT_EQ(e.params.sensors, *session.state().per_cam_sensors);
    }
    auto out = session.export_();
    ASSERT_TRUE(out.has_value());
    // The export takes its tilts from the final estimate, so refined values reach the caller and
    // not the ones from the per-camera stage.
    EXPECT_EQ(out->sensors, e.params.sensors);
    EXPECT_LT(out->mean_reproj_error, 0.2);
  }
}

}  // namespace
