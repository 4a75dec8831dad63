// The rig stage of the rig extrinsics pipeline: rig initialisation from seeds or by
// pose averaging, the rig bundle adjustment with its fix rules and overrides, what
// both steps store and log, and the whole pipeline on a partially covered rig.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/rig/extrinsics_steps.hpp"
#include "rig_pipeline_scene.hpp"

namespace {

using lumetra_core::Iso3;
using lumetra_core::ScheimpflugParams;
using lumetra_pipeline::error::Error;
namespace rig = lumetra_pipeline::rig;

// Built once on first use and shared by the tests of this file, hence const. A test that needs
// other observations must build its own scene, as the one about missing overlap does.
const rig_test::RigScene& scene() {
  static const rig_test::RigScene s = rig_test::partial_rig_scene();
  return s;
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions
// returning void. A failure here is therefore recorded, but the caller still gets the session and
// carries on.
rig::RigExtrinsicsSession session_for(const rig_test::RigScene& s, rig::RigExtrinsicsConfig config = {}) {
  rig::RigExtrinsicsSession session;
  EXPECT_TRUE(session.set_input(s.dataset).has_value());
  EXPECT_TRUE(session.set_config(std::move(config)).has_value());
  return session;
}

// A session whose per-camera stages have run.
rig::RigExtrinsicsSession after_percam(const rig_test::RigScene& s, rig::RigExtrinsicsConfig config = {}) {
  auto session = session_for(s, std::move(config));
  // The empty seed means no manual start values. Initialisation comes before refinement, and the
  // rig steps refuse to run without the per-camera results.
  EXPECT_TRUE(rig::step_intrinsics_init_all_with_seed(session, {}).has_value());
  auto refined = rig::step_intrinsics_optimize_all(session);
  EXPECT_TRUE(refined.has_value()) << refined.error().to_string();
  return session;
}

// One pair of tilts for each of the three cameras, all different, so that results swapped between
// cameras would not compare equal.
const rig_test::RigScene& tilted_scene() {
  static const rig_test::RigScene s = rig_test::partial_rig_scene({{0.05, -0.01}, {-0.04, 0.015}, {0.03, 0.02}});
  return s;
}

// The sensor setting is a variant, and this choice decides which estimate type the rig
// optimisation stores: tests using it must read RigExtrinsicsScheimpflugEstimate, the others
// RigExtrinsicsEstimate. Refining the tilts stays off until a test sets the flag.
rig::RigExtrinsicsConfig tilted_config() {
  rig::RigExtrinsicsConfig config;
  config.sensor = rig::ScheimpflugMode{};
  return config;
}

// A tilted rig's session whose per-camera stages and rig initialisation have run.
rig::RigExtrinsicsSession tilted_after_rig_init() {
  // Each call computes a fresh session from the shared scene, so a test may edit the state or
  // configuration without affecting another.
  auto session = after_percam(tilted_scene(), tilted_config());
  EXPECT_TRUE(rig::step_rig_init_with_seed(session, {}).has_value());
  return session;
}

// One tolerance bounds both the rotation error and the length of the translation.
bool is_identity(const Iso3& p, double tol) {
  return rig_test::rot_err(p, Iso3::identity()) < tol && p.translation.norm() < tol;
}

TEST(RigInit, SeedsMustComeInPairsAndAfterThePerCameraStage) {
  auto fresh = session_for(scene());
  // The seeds have the right lengths, 3 cameras and 12 views, so the missing per-camera stage is
  // the only reason left to refuse them. That refusal leaves the log empty, whereas the bad seeds
  // below do add an entry.
  auto r = rig::step_rig_init_with_seed(fresh, {std::vector<Iso3>(3), std::vector<Iso3>(12)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::not_available("per-camera intrinsics (call step_intrinsics_init_all first)"));
  EXPECT_TRUE(fresh.log().empty());

  auto session = after_percam(scene());
  // The per-camera stages have already logged, so the check below counts from here instead of from
  // zero.
  const std::size_t logged = session.log().size();
  r = rig::step_rig_init_with_seed(session, {std::vector<Iso3>(3), std::nullopt});
  ASSERT_FALSE(r.has_value());
  const std::string both =
      "RigExtrinsicsManualInit: cam_se3_rig and rig_se3_target must both be Some or both be None (geometrically "
      "coupled per ADR 0011)";
  EXPECT_EQ(r.error(), Error::invalid_input(both));
  ASSERT_EQ(session.log().size(), logged + 1);
  EXPECT_FALSE(session.log().back().success);
  EXPECT_EQ(session.log().back().operation, "rig_init");
  EXPECT_EQ(*session.log().back().notes, both);
  // A refused seed must not leave half a rig initialisation behind in the state.
  EXPECT_FALSE(session.state().initial_cam_se3_rig.has_value());

  // Only one length is wrong per call, so each message can be tied to its own check: first 4
  // cameras instead of 3, then 11 views instead of 12.
  r = rig::step_rig_init_with_seed(session, {std::vector<Iso3>(4), std::vector<Iso3>(12)});
  EXPECT_EQ(r.error(), Error::invalid_input("manual cam_se3_rig length (4) does not match num_cameras (3)"));
  EXPECT_EQ(*session.log().back().notes, "manual cam_se3_rig length (4) does not match num_cameras (3)");
  r = rig::step_rig_init_with_seed(session, {std::vector<Iso3>(3), std::vector<Iso3>(11)});
  EXPECT_EQ(r.error(), Error::invalid_input("manual rig_se3_target length (11) does not match num_views (12)"));

  // Manual poses are taken as given, even a reference camera that is not the identity.
  std::vector<Iso3> cams(3, rig_test::pose_aa({0, 0, 1}, 0.1, {0.01, 0, 0}));
  // All three cameras, including reference camera 0, get the same pose that is not the identity.
  // Pose averaging would have reset the reference, so finding the poses unchanged shows that the
  // manual path bypasses it.
  r = rig::step_rig_init_with_seed(session, {cams, std::vector<Iso3>(12)});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*session.state().initial_cam_se3_rig, cams);
  EXPECT_EQ(*session.log().back().notes, "ref_cam=0, 12 views (manual: cam_se3_rig, rig_se3_target)");
}

TEST(RigInit, PoseAveragingGivesTheReferenceTheIdentity) {
  const auto& s = scene();
  rig::RigExtrinsicsConfig config;
  // Camera 1 instead of the default 0, so that a step ignoring the setting would fail the checks
  // below.
  config.rig.reference_camera_idx = 1;
  auto session = after_percam(s, config);
  auto r = rig::step_rig_init_with_seed(session, {});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*session.log().back().notes, "ref_cam=1, 12 views (auto: cam_se3_rig, rig_se3_target)");
  ASSERT_EQ(r->cam_se3_rig.size(), 3u);
  ASSERT_EQ(r->rig_se3_target.size(), 12u);
  EXPECT_TRUE(is_identity(r->cam_se3_rig[1], 1e-12));
  // Relative to camera 1, in camera 1's frame, near the truth.
  for (std::size_t c = 0; c < 3; ++c) {
    // Read from right to left: from camera 1 to the rig, then from the rig to camera c. For c = 1
    // the product is the identity, in line with the check above.
    const Iso3 truth = s.cam_to_rig[c].inverse() * s.cam_to_rig[1];
    // Averaged poses are only a starting point, so these bounds are looser than the 2e-3 asked
    // after the bundle adjustment.
    EXPECT_LT(rig_test::rot_err(r->cam_se3_rig[c], truth), 0.01) << c;
    EXPECT_LT(rig_test::trans_err(r->cam_se3_rig[c], truth), 0.005) << c;
  }
}

TEST(RigInit, ACameraThatNeverMeetsTheReferenceFails) {
  // A scene of its own, because the loop below removes and adds observations.
  rig_test::RigScene s = rig_test::partial_rig_scene();
  // Camera 0 sees views 0..5 only, camera 2 views 6..11 only.
  for (std::size_t v = 0; v < 12; ++v) {
    if (v < 6) s.dataset.views[v].obs.cameras[2].reset();
    else s.dataset.views[v].obs.cameras[0].reset();
    // Camera 1 now sees all views, borrowing the detections of view 0 where it had none. It
    // therefore overlaps with both other cameras, and the failure shows that a camera must share a
    // view with the reference directly: a link through a third camera does not count.
    if (!s.dataset.views[v].obs.cameras[1]) s.dataset.views[v].obs.cameras[1] = scene().dataset.views[0].obs.cameras[1];
  }
  auto session = after_percam(s);
  const std::size_t logged = session.log().size();
  auto r = rig::step_rig_init_with_seed(session, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "numerical failure: rig extrinsics initialization failed: invalid input: no overlapping views between "
            "camera 2 and reference 0");
  // Unlike bad manual seeds, a failed averaging adds no log entry.
  EXPECT_EQ(session.log().size(), logged);
}

TEST(RigOptimize, NeedsTheRigInit) {
  auto session = after_percam(scene());
  auto r = rig::step_rig_optimize(session);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::not_available("rig init (call step_rig_init first)"));
}

TEST(RigOptimize, HoldsIntrinsicsAndTheReferencePose) {
  const auto& s = scene();
  auto session = after_percam(s);
  ASSERT_TRUE(rig::step_rig_init_with_seed(session, {}).has_value());
  // A copy taken before the optimisation, so the later comparisons are against the values that
  // went in.
  const auto percam = *session.state().per_cam_intrinsics;
  auto r = rig::step_rig_optimize(session);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const auto& out = std::get<rig::RigExtrinsicsEstimate>(*session.output());
  for (std::size_t c = 0; c < 3; ++c) {
    // Exact equality on purpose: parameters held fixed must come out bit for bit, not merely
    // close.
    EXPECT_EQ(out.cameras[c].k, percam[c].k) << c;
    EXPECT_EQ(out.cameras[c].dist.k1, percam[c].dist.k1) << c;
    EXPECT_EQ(out.cameras[c].dist.p2, percam[c].dist.p2) << c;
  }
  // Moving all cameras and targets together leaves the reprojection errors unchanged, so one
  // camera pose has to be held. Here that is the default reference, camera 0.
  EXPECT_TRUE(is_identity(out.cam_to_rig[0], 1e-12));
  // What the step stores and logs, and what it returns.
  const auto& state = session.state();
  EXPECT_EQ(*state.rig_ba_final_cost, out.report.final_cost);
  EXPECT_EQ(*state.rig_ba_mean_reproj_error, r->mean_reproj_error);
  EXPECT_EQ(*state.rig_ba_reproj_errors, r->per_cam_reproj_errors);
  EXPECT_FALSE(r->sensors.has_value());
  EXPECT_EQ(*state.per_cam_intrinsics, percam);  // the rig result lives in the output
  EXPECT_EQ(session.log().back().operation, "rig_optimize");
  using lumetra_core::numfmt::Num;
  // The expected note is rebuilt from the stored results, so it checks format and source of the
  // numbers without depending on the solver's exact outcome.
  EXPECT_EQ(*session.log().back().notes, fmt::format("final_cost={:.2e}, mean_reproj_err={:.3}px",
                                                     Num{out.report.final_cost}, Num{r->mean_reproj_error}));
  auto exported = session.export_();
  ASSERT_TRUE(exported.has_value());
  EXPECT_EQ(exported->mean_reproj_error, r->mean_reproj_error);
  // Extrinsics near the truth; 0.1 px noise.
  for (std::size_t c = 0; c < 3; ++c) {
    // The estimate stores camera-to-rig poses while the export gives rig-to-camera ones, hence the
    // inverse. No change of reference is needed, because the scene's rig frame is that of camera
    // 0.
    const Iso3 truth = s.cam_to_rig[c].inverse();
    EXPECT_LT(rig_test::rot_err(exported->cam_se3_rig[c], truth), 2e-3) << c;
    EXPECT_LT(rig_test::trans_err(exported->cam_se3_rig[c], truth), 2e-3) << c;
  }
  EXPECT_LT(r->mean_reproj_error, 0.2);
}

TEST(RigOptimize, RefiningIntrinsicsKeepsK3AndOverridesCapIterations) {
  rig::RigExtrinsicsConfig config;
  config.rig.refine_intrinsics_in_rig_ba = true;
  auto session = after_percam(scene(), config);
  ASSERT_TRUE(rig::step_rig_init_with_seed(session, {}).has_value());
  const auto percam = *session.state().per_cam_intrinsics;
  // The 3 caps the solver's iterations for this call only; the second option stays unset. Stopping
  // at the cap still counts as success.
  ASSERT_TRUE(rig::step_rig_optimize(session, rig::RigOptimizeOptions{3, std::nullopt}).has_value());
  const auto& out = std::get<rig::RigExtrinsicsEstimate>(*session.output());
  EXPECT_LE(out.report.num_iters, 3u);
  bool moved = false;
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(out.cameras[c].dist.k3, percam[c].dist.k3);
    // One camera with a changed focal length is enough; even a tiny change counts, as the
    // comparison is exact.
    moved = moved || out.cameras[c].k.fx != percam[c].k.fx;
  }
  EXPECT_TRUE(moved);
}

TEST(RigOptimize, ScheimpflugRigKeepsItsTiltsUnlessAskedToRefineThem) {
  // A second copy of the configuration the session was built with, kept so that one flag can be
  // switched on later.
  rig::RigExtrinsicsConfig config = tilted_config();
  auto session = tilted_after_rig_init();
  const auto tilts = *session.state().per_cam_sensors;
  auto r = rig::step_rig_optimize(session);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(r->sensors.has_value());
  EXPECT_EQ(*r->sensors, tilts);
  const auto& out = std::get<rig::RigExtrinsicsScheimpflugEstimate>(*session.output());
  EXPECT_EQ(out.sensors, tilts);
  auto exported = session.export_();
  ASSERT_TRUE(exported.has_value());
  EXPECT_EQ(*exported->sensors, tilts);

  std::get<rig::ScheimpflugMode>(config.sensor).refine_scheimpflug_in_rig_ba = true;
  // Changing the configuration keeps the rig initialisation, so the optimisation can be repeated
  // without running the earlier steps again.
  ASSERT_TRUE(session.set_config(config).has_value());
  ASSERT_TRUE(rig::step_rig_optimize(session).has_value());
  EXPECT_NE(std::get<rig::RigExtrinsicsScheimpflugEstimate>(*session.output()).sensors, tilts);
}

TEST(RigOptimize, BehindTiltedSensorsTheTangentialTermsStayWhateverIsFreed) {
  rig::RigExtrinsicsConfig config = tilted_config();
  auto session = tilted_after_rig_init();
  // Tangential terms the per-camera stage might have left non-zero.
  auto& cameras = *session.state().per_cam_intrinsics;
  // p1 differs per camera (1e-4, 2e-4, 3e-4), so a mix-up between cameras would show as well as a
  // reset to zero.
  for (std::size_t c = 0; c < cameras.size(); ++c) {
    cameras[c].dist.p1 = 1e-4 * static_cast<double>(c + 1);
    cameras[c].dist.p2 = -2e-4;
  }
  // Has to be a copy: cameras is a reference into the session's own state.
  const auto percam = cameras;
  const auto tilts = *session.state().per_cam_sensors;
  // Runs each flag alone and then both, on the same session. The expected values come from the
  // copies above, not from the previous pass.
  for (auto [intrinsics, tilt] : {std::pair{true, false}, {false, true}, {true, true}}) {
    config.rig.refine_intrinsics_in_rig_ba = intrinsics;
    std::get<rig::ScheimpflugMode>(config.sensor).refine_scheimpflug_in_rig_ba = tilt;
    ASSERT_TRUE(session.set_config(config).has_value());
    auto r = rig::step_rig_optimize(session);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const auto& out = std::get<rig::RigExtrinsicsScheimpflugEstimate>(*session.output());
    bool k_moved = false;
    for (std::size_t c = 0; c < 3; ++c) {
      EXPECT_EQ(out.cameras[c].dist.p1, percam[c].dist.p1) << c;
      EXPECT_EQ(out.cameras[c].dist.p2, percam[c].dist.p2) << c;
      EXPECT_EQ(out.cameras[c].dist.k3, percam[c].dist.k3) << c;
      // A change in either fx or k1 of any camera counts as the intrinsics having moved.
      k_moved = k_moved || out.cameras[c].k.fx != percam[c].k.fx || out.cameras[c].dist.k1 != percam[c].dist.k1;
    }
    // Each flag frees what it names, and only that.
    EXPECT_EQ(k_moved, intrinsics);
    // Both sides are booleans, so this demands changed tilts when the flag is on and identical
    // ones when it is off.
    EXPECT_EQ(out.sensors != tilts, tilt);
  }
}

TEST(RigExtrinsicsPipeline, RunsFourStepsAndExports) {
  auto session = session_for(scene());
  ASSERT_TRUE(rig::run_calibration(session).has_value());
  std::vector<std::string> ops;
  for (const auto& e : session.log()) {
    EXPECT_TRUE(e.success);
    ops.push_back(e.operation);
  }
  // Compares the whole list, so a missing, repeated or reordered step fails, not just a wrong
  // name.
  EXPECT_EQ(ops, (std::vector<std::string>{"intrinsics_init_all", "intrinsics_optimize_all", "rig_init",
                                           "rig_optimize"}));
  auto exported = session.export_();
  ASSERT_TRUE(exported.has_value());
  EXPECT_EQ(exported->rig_se3_target.size(), 12u);
  EXPECT_EQ(exported->per_feature_residuals.target_hist_per_camera->size(), 3u);
  // The session keeps a record of its exports, and the single call above must have added exactly
  // one.
  EXPECT_EQ(session.exports().size(), 1u);
}

}  // namespace
