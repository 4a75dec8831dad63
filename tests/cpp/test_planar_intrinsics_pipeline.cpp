// The planar-intrinsics pipeline: the problem type's checks and export, the two steps with their seeds, state and log, and recovery of a
// known camera from synthetic views.
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/camera_params.hpp"
#include "pipeline/planar/intrinsics_problem.hpp"
#include "pipeline/planar/intrinsics_steps.hpp"
#include "synthetic_views.hpp"

namespace {

using lumetra_core::BrownConrady5;
using lumetra_core::CameraParams;
using lumetra_core::FxFyCxCySkew;
using lumetra_core::Iso3;
using lumetra_core::PlanarDataset;
using lumetra_optim::ir::DistortionKind;
using lumetra_pipeline::error::Error;
namespace planar = lumetra_pipeline::planar;
using planar::PlanarIntrinsicsProblem;
using planar::PlanarManualInit;
using planar::PlanarSession;

// Eight views of the reference camera with a little noise: enough for every step.
const lumetra_test::SyntheticPlanar& scene() {
  // Built once and shared by the tests below; those that shorten or alter the views work on a
  // copy.
  static const auto s = lumetra_test::make_planar(lumetra_test::reference_camera(), 8, 0.1, 7);
  return s;
}

// Prepares a session that has its input but has run no step. The checks are EXPECT because ASSERT
// returns without a value and cannot be used in a function that returns one; a refused input is
// therefore reported, yet the test goes on. Without a config the session runs on its defaults.
PlanarSession session_with(const PlanarDataset& data, std::optional<planar::PlanarIntrinsicsConfig> config = {}) {
  PlanarSession session;
  EXPECT_TRUE(session.set_input(data).has_value());
  if (config) EXPECT_TRUE(session.set_config(*config).has_value());
  return session;
}

// ---------------------------------------------------------------------------------
// Problem type

TEST(PlanarProblem, InputChecks) {
  PlanarDataset data = scene().dataset;
  // One view below the minimum of three; the error carries the need first and the count found
  // second.
  data.views.resize(2);
  auto r = PlanarIntrinsicsProblem::validate_input(data);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::insufficient_data(3, 2));

  data = scene().dataset;
  data.views.resize(3);
  // Points and pixels shrink together, so the lists still match and the count alone is wrong. View
  // 2 is even shorter, with two points, yet the message names view 1: the first bad view in order
  // is reported.
  data.views[1].obs.points_3d.resize(3);
  data.views[1].obs.points_2d.resize(3);
  data.views[2].obs.points_3d.resize(2);
  r = PlanarIntrinsicsProblem::validate_input(data);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid input: view 1 has too few points (need >= 4 for homography, got 3)");
}

TEST(PlanarProblem, ConfigChecksAndDefaults) {
  planar::PlanarIntrinsicsConfig c;
  EXPECT_TRUE(PlanarIntrinsicsProblem::validate_config(c).has_value());
  EXPECT_EQ(c.init.init_iterations, 2u);
  EXPECT_TRUE(c.init.fix_k3);
  EXPECT_FALSE(c.init.fix_tangential);
  EXPECT_TRUE(c.init.zero_skew);
  EXPECT_EQ(c.solver.max_iters, 50u);
  EXPECT_EQ(c.distortion_model, DistortionKind::BrownConrady5);
  // The single held coefficient is k3, in step with init.fix_k3 above, so initialization and
  // refinement agree on it by default.
  EXPECT_EQ(c.fix_camera.distortion, (lumetra_core::DistortionFixMask{false, false, true, false, false}));
  EXPECT_EQ(c.fix_camera.intrinsics, lumetra_core::IntrinsicsFixMask{});

  // Both limits are invalid here and the message mentions max_iters, which fixes the order of the
  // checks. The second message shows up once max_iters is raised to 1, the smallest positive
  // value.
  c.solver.max_iters = 0;
  c.init.init_iterations = 0;
  auto r = PlanarIntrinsicsProblem::validate_config(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid input: max_iters must be positive");
  c.solver.max_iters = 1;
  r = PlanarIntrinsicsProblem::validate_config(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid input: init_iterations must be positive");
}

// A camera with no distortion at the origin looking down +z at a target 1 m away:
// target point (x, 0, 0) lands on pixel (100·x, 0), so observed pixels set the errors.
TEST(PlanarProblem, ExportHistogramBucketsAndPointsThatDoNotProject) {
  CameraParams camera;
  camera.distortion = lumetra_core::NoDistortion{};
  camera.intrinsics = FxFyCxCySkew{100.0, 100.0, 0.0, 0.0, 0.0};
  const Iso3 pose = Iso3::from_matrix_translation(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, 1));
  auto params = planar::PlanarIntrinsicsParams::create(camera, {pose});
  ASSERT_TRUE(params.has_value());

  PlanarDataset data;
  lumetra_core::CorrespondenceView obs;
  // The target origin projects to pixel (0, 0), so observing (e, 0) gives an error of exactly e.
  // The values sit on the bucket edges 1, 2, 5 and 10, with one just above the last edge and one
  // well inside the first bucket.
  for (double e : {1.0, 2.0, 5.0, 10.0, 10.5, 0.25}) {
    obs.points_3d.emplace_back(0.0, 0.0, 0.0);
    obs.points_2d.emplace_back(e, 0.0);
  }
  // The pose adds 1 to z, so this point ends at depth 0, where the perspective division has no
  // result.
  obs.points_3d.emplace_back(0.0, 0.0, -1.0);  // in the camera plane: does not project
  obs.points_2d.emplace_back(3.0, 3.0);
  data.views.push_back({obs, {}});

  // The reported mean of 0.123 deliberately disagrees with the observations, whose errors average
  // 28.75 / 6 ≈ 4.79. Finding 0.123 in the export shows that it is taken from the estimate and not
  // recomputed from the residuals.
  const planar::PlanarIntrinsicsEstimate output{*params, {0.5, 7}, 0.123};
  const auto exported = PlanarIntrinsicsProblem::export_(data, output, {});
  ASSERT_TRUE(exported.has_value()) << exported.error().to_string();
  EXPECT_EQ(exported->kind, lumetra_pipeline::ExportKind::PlanarIntrinsics);
  EXPECT_EQ(exported->mean_reproj_error, 0.123);
  EXPECT_EQ(exported->per_cam_reproj_errors, std::vector<double>{0.123});
  EXPECT_EQ(exported->report.num_iters, 7u);
  EXPECT_FALSE(exported->image_manifest.has_value());

  const auto& res = exported->per_feature_residuals;
  // Seven records for seven points: the one that does not project keeps its place and its feature
  // index, with projection and error left empty, so records still line up with the input.
  ASSERT_EQ(res.target.size(), 7u);
  EXPECT_TRUE(res.laser.empty());
  EXPECT_FALSE(res.laser_hist_per_camera.has_value());
  EXPECT_EQ(res.target[6].feature, 6u);
  EXPECT_FALSE(res.target[6].projected_px.has_value());
  EXPECT_FALSE(res.target[6].error_px.has_value());
  ASSERT_TRUE(res.target_hist_per_camera.has_value());
  ASSERT_EQ(res.target_hist_per_camera->size(), 1u);
  const auto& h = res.target_hist_per_camera->front();
  // Upper edges are inclusive: 0.25 and 1.0 share the first bucket, then 2.0, 5.0 and 10.0 take
  // one each, and 10.5 falls in the open last one. The counts add up to 6, so the point without a
  // projection enters neither the buckets nor the mean.
  EXPECT_EQ(h.counts, (std::array<std::uint64_t, 5>{2, 1, 1, 1, 1}));
  EXPECT_EQ(h.count, 6u);
  EXPECT_DOUBLE_EQ(h.max, 10.5);
  EXPECT_DOUBLE_EQ(h.mean, (1.0 + 2.0 + 5.0 + 10.0 + 10.5 + 0.25) / 6.0);

  // A pose list that does not match the views is the core's error.
  data.views.push_back(data.views.front());
  // The data now has two views while the estimate still holds one pose; the export must refuse
  // this rather than pair them up as far as they go.
  const auto failed = PlanarIntrinsicsProblem::export_(data, output, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<lumetra_pipeline::error::Core>());
  EXPECT_EQ(failed.error().to_string(), "invalid input: camera_se3_target count 1 != view count 2");
}

TEST(PlanarProblem, InitialParamsFollowTheState) {
  planar::PlanarState state;
  EXPECT_FALSE(state.initial_params().has_value());
  // Intrinsics alone do not suffice: initial_params needs poses as well and stays empty until both
  // are stored.
  state.initial_intrinsics = FxFyCxCySkew{500, 500, 320, 240, 0};
  EXPECT_FALSE(state.initial_params().has_value());  // no poses yet
  state.initial_poses = std::vector<Iso3>{Iso3{}};
  auto p = state.initial_params();
  ASSERT_TRUE(p.has_value());
  // No distortion stored: all zeros with iters 0.
  EXPECT_EQ(std::get<BrownConrady5>(p->camera.distortion), BrownConrady5{});
  EXPECT_TRUE(std::holds_alternative<lumetra_core::IdentitySensor>(p->camera.sensor));

  CameraParams division;
  division.distortion = lumetra_core::Division1{0.0};
  // A stored camera takes precedence over the one assembled from initial_intrinsics and the
  // Brown–Conrady default, which are still available here.
  state.initial_camera = division;
  p = state.initial_params();
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(std::holds_alternative<lumetra_core::Division1>(p->camera.distortion));

  state.initial_poses = std::vector<Iso3>{};  // the constructor refuses: absent
  EXPECT_FALSE(state.initial_params().has_value());
}

// ---------------------------------------------------------------------------------
// Steps

TEST(PlanarSteps, RunCalibrationLogsBothStepsAndFillsStateAndOutput) {
  PlanarSession session = session_with(scene().dataset);
  // Runs init and then optimize on the same session; each step appends its own log entry, hence
  // exactly two.
  ASSERT_TRUE(planar::run_calibration(session).has_value());
  const auto& log = session.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].operation, "init");
  EXPECT_TRUE(log[0].success);
  EXPECT_TRUE(log[0].notes->starts_with("fx="));
  EXPECT_TRUE(log[0].notes->ends_with(" (auto: intrinsics, distortion, poses)")) << *log[0].notes;
  EXPECT_EQ(log[1].operation, "optimize");
  EXPECT_TRUE(log[1].success);
  EXPECT_TRUE(log[1].notes->starts_with("cost=")) << *log[1].notes;
  EXPECT_TRUE(log[1].notes->ends_with("px")) << *log[1].notes;

  const auto& st = session.state();
  ASSERT_TRUE(st.homographies.has_value());
  // One homography per view, kept in the state after init.
  EXPECT_EQ(st.homographies->size(), 8u);
  EXPECT_FALSE(st.initial_camera.has_value());  // Brown–Conrady needs none
  ASSERT_TRUE(st.initial_distortion.has_value());
  // An estimated distortion carries iters 8, which tells it apart from the all-zero default with
  // iters 0.
  EXPECT_EQ(st.initial_distortion->iters, 8u);
  EXPECT_TRUE(st.final_cost.has_value());
  ASSERT_TRUE(session.output().has_value());
  // The mean error is held twice, in the state and in the output, and the two copies must be equal
  // exactly.
  EXPECT_EQ(*st.final_reproj_error, session.output()->mean_reproj_error);

  // A repeated init clears the results but keeps the output.
  ASSERT_TRUE(planar::step_init_with_seed(session, {}).has_value());
  // The final figures described a refinement from the previous start, so a new init drops them.
  // The output is separate from the state and survives until something replaces it.
  EXPECT_FALSE(session.state().final_cost.has_value());
  EXPECT_FALSE(session.state().final_num_iters.has_value());
  EXPECT_TRUE(session.output().has_value());
}

TEST(PlanarSteps, ManualIntrinsicsAndPosesWithoutDistortion) {
  const auto& s = scene();
  PlanarSession session = session_with(s.dataset);
  PlanarManualInit seed;
  seed.intrinsics = FxFyCxCySkew{810.0, 790.0, 630.0, 350.0, 0.0};
  // With intrinsics and poses both given, init has nothing left to estimate them for, and it does
  // not fit a distortion either: it falls back to zeros. The note still lists distortion under
  // auto, because the caller did not supply it.
  seed.poses = s.camera_se3_target;
  const auto r = planar::step_init_with_seed(session, seed);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->distortion, BrownConrady5{});
  EXPECT_EQ(r->intrinsics.fx, 810.0);
  // Manual values pass through unchanged, so the comparison is exact; only the note rounds them to
  // one decimal.
  EXPECT_EQ(r->poses, s.camera_se3_target);
  EXPECT_EQ(*session.log().back().notes,
            "fx=810.0, fy=790.0, cx=630.0, cy=350.0 (manual: intrinsics, poses; auto: distortion)");
  EXPECT_EQ(session.state().initial_distortion, BrownConrady5{});
  // The homographies are computed even though neither manual seed depends on them.
  EXPECT_TRUE(session.state().homographies.has_value());
}

TEST(PlanarSteps, ManualPoseCountMismatchLeavesTheStateAlone) {
  const auto& s = scene();
  PlanarDataset data = s.dataset;
  data.views.resize(5);
  PlanarSession session = session_with(data);
  ASSERT_TRUE(planar::step_init_with_seed(session, {}).has_value());
  // A copy, not a reference: state() follows the session, so a reference would compare the state
  // with itself after the failed calls.
  const planar::PlanarState before = session.state();

  // The pose count must be checked whether the intrinsics are estimated or given, and with the
  // same message.
  for (bool manual_intrinsics : {false, true}) {
    PlanarManualInit seed;
    if (manual_intrinsics) seed.intrinsics = s.camera.k;
    seed.poses = std::vector<Iso3>(s.camera_se3_target.begin(), s.camera_se3_target.begin() + 4);
    const auto r = planar::step_init_with_seed(session, seed);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "invalid input: manual poses count (4) does not match view count (5)");
    EXPECT_FALSE(session.log().back().success);
    // The init note holds the bare reason, whereas the returned error puts "invalid input: " in
    // front of it. A failed optimize, tested below, logs the full error text instead.
    EXPECT_EQ(*session.log().back().notes, "manual poses count (4) does not match view count (5)");
    // The failed call adds a log entry, but the seeds of the earlier successful init stay in
    // place.
    EXPECT_EQ(session.state().initial_poses, before.initial_poses);
    EXPECT_EQ(session.state().initial_intrinsics, before.initial_intrinsics);
  }
}

TEST(PlanarSteps, OtherDistortionModelsGetAnInitialCamera) {
  struct Case {
    DistortionKind model;
    // Position of the model's alternative in the camera's distortion variant. Brown–Conrady is
    // missing from the cases because it gets no initial camera.
    std::size_t variant;
  };
  for (const Case c : {Case{DistortionKind::None, 0}, Case{DistortionKind::Rational8, 2},
                       Case{DistortionKind::ThinPrism9, 3}, Case{DistortionKind::Division1, 4}}) {
    planar::PlanarIntrinsicsConfig config;
    config.distortion_model = c.model;
    PlanarSession session = session_with(scene().dataset, config);
    ASSERT_TRUE(planar::step_init_with_seed(session, {}).has_value());
    const auto& st = session.state();
    ASSERT_TRUE(st.initial_camera.has_value());
    EXPECT_EQ(st.initial_camera->distortion.index(), c.variant);
    EXPECT_EQ(std::get<FxFyCxCySkew>(st.initial_camera->intrinsics), *st.initial_intrinsics);
    const BrownConrady5& d = *st.initial_distortion;
    if (c.model == DistortionKind::Rational8) {
      const auto& r = std::get<lumetra_core::Rational8>(st.initial_camera->distortion);
      // The Brown–Conrady estimate is carried over term by term. The three zeros are the
      // denominator coefficients; with them the denominator is 1 and the rational model reduces to
      // the same polynomial, so the start projects as the estimate does.
      EXPECT_EQ(r, (lumetra_core::Rational8{d.k1, d.k2, d.k3, 0, 0, 0, d.p1, d.p2, 8}));
    }
    if (c.model == DistortionKind::ThinPrism9) {
      const auto& t = std::get<lumetra_core::ThinPrism9>(st.initial_camera->distortion);
      // The thin-prism terms start at zero for the same reason: they add nothing until the
      // refinement moves them.
      EXPECT_EQ(t, (lumetra_core::ThinPrism9{d.k1, d.k2, d.k3, d.p1, d.p2, 0, 0, 0, 0, 8}));
    }
    // The refinement starts from that camera.
    EXPECT_EQ(st.initial_params()->camera.distortion.index(), c.variant);
  }
}

TEST(PlanarSteps, OptimizeNeedsInitAndLogsProblemFailures) {
  const auto& s = scene();
  PlanarDataset data = s.dataset;
  data.views.resize(5);
  PlanarSession session = session_with(data);
  // No init has run, so the step stops before it starts any work, and the log stays empty.
  auto r = planar::step_optimize(session);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "session resource not available: initial params (call step_init first)");
  EXPECT_TRUE(session.log().empty());

  planar::PlanarIntrinsicsConfig config;
  // Five views allow indices 0 to 4. Neither set_config nor init objects to 7; it comes to light
  // when optimize sets up the problem, so by then the step has begun and its failure is logged.
  config.fix_poses = {7};
  ASSERT_TRUE(session.set_config(config).has_value());
  ASSERT_TRUE(planar::step_init_with_seed(session, {}).has_value());
  r = planar::step_optimize(session);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<lumetra_pipeline::error::Optim>());
  EXPECT_EQ(r.error().to_string(), "invalid input: fix_poses index 7 out of range for 5 views");
  EXPECT_EQ(session.log().back().operation, "optimize");
  EXPECT_FALSE(session.log().back().success);
  EXPECT_EQ(*session.log().back().notes, r.error().to_string());
  // A failed optimize keeps the seeds, so the caller can correct the config and run it again
  // without another init.
  EXPECT_TRUE(session.state().initial_poses.has_value());
  EXPECT_FALSE(session.output().has_value());
}

TEST(PlanarSteps, AResultThatPutsAViewBehindItsCameraIsRefusedNamingTheView) {
  // The true camera (held) and poses, with view 2's pose mirrored through the camera
  // centre and held there: it projects every target point to the same pixel, behind
  // the camera, where its residuals give the refinement no way back.
  const auto& s = scene();
  planar::PlanarIntrinsicsConfig config;
  config.fix_poses = {2};
  // With all four intrinsics and all five distortion coefficients held, the camera cannot bend to
  // absorb the bad view.
  config.fix_camera = {{true, true, true, true}, {true, true, true, true, true}};
  PlanarSession session = session_with(s.dataset, config);
  PlanarManualInit seed;
  seed.intrinsics = s.camera.k;
  seed.distortion = s.camera.dist;
  seed.poses = s.camera_se3_target;
  // For target points X on z = 0, diag(-1, -1, 1)·X = -X, so the new pose gives -(R·X + t): a
  // point at (0.1, 0.2, 1) moves to (-0.1, -0.2, -1) and keeps x/z = 0.1. The diagonal has
  // determinant +1, so the product is still a proper rotation. The pixels match as before, and the
  // depth sign alone reveals the fault.
  const Iso3 view_2 = s.camera_se3_target[2];
  (*seed.poses)[2] = Iso3::from_matrix_translation(
      view_2.rotation_matrix() * Eigen::Vector3d(-1.0, -1.0, 1.0).asDiagonal(), -view_2.translation);
  // Init accepts the mirrored pose as a manual seed; the refusal comes from optimize, after the
  // solve.
  ASSERT_TRUE(planar::step_init_with_seed(session, seed).has_value());
  const auto r = planar::step_optimize(session);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<lumetra_pipeline::error::Numerical>());
  EXPECT_EQ(r.error().to_string(),
            "numerical failure: view 2: the solution puts 54 of its 54 target points behind the camera; refusing a "
            "pose turned inside out (check the view's points and pixels)");
  EXPECT_EQ(session.log().back().operation, "optimize");
  EXPECT_FALSE(session.log().back().success);
  // The refused solution must not be published as a result, although its reprojection errors look
  // good.
  EXPECT_FALSE(session.output().has_value());
}

TEST(PlanarSteps, SessionChecksComeFirstAndAreNotLogged) {
  PlanarSession session;
  // The missing input is found before the step begins, so this failure leaves no log entry, unlike
  // the wrong pose count above.
  auto r = planar::step_init_with_seed(session, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "session resource not available: input");
  EXPECT_TRUE(session.log().empty());
}

// Known camera, 20 views, 0.3 px noise. Repeated noise draws over such scenes spread
// the estimates by about σ = 2 px in fx, fy, cx, cy, 0.008 in k1, 0.07 in k2 (a small
// target reaches only the centre of the image, where r⁴ is tiny) and 4e-4 in p1, p2;
// the bounds are about four of those.
TEST(PlanarSteps, RecoversTheCameraFromNoisyViews) {
  // The default configuration keeps k3 at 0, so the truth has none.
  auto camera = lumetra_test::reference_camera();
  camera.dist.k3 = 0.0;
  const auto s = lumetra_test::make_planar(camera, 20, 0.3, 2024);
  PlanarSession session = session_with(s.dataset);
  ASSERT_TRUE(planar::run_calibration(session).has_value());
  // A reference into the session's stored output, so the session has to outlive it.
  const auto& out = *session.output();
  const auto k = std::get<FxFyCxCySkew>(out.params.camera.intrinsics);
  const auto d = std::get<BrownConrady5>(out.params.camera.distortion);
  const auto& truth = s.camera;
  // Four times the 2 px spread quoted above; the limits on k1, k2, p1 and p2 follow the same way,
  // for example 4.5 · 4e-4 = 1.8e-3.
  EXPECT_NEAR(k.fx, truth.k.fx, 8.0);
  EXPECT_NEAR(k.fy, truth.k.fy, 8.0);
  EXPECT_NEAR(k.cx, truth.k.cx, 8.0);
  EXPECT_NEAR(k.cy, truth.k.cy, 8.0);
  EXPECT_NEAR(d.k1, truth.dist.k1, 0.035);
  EXPECT_NEAR(d.k2, truth.dist.k2, 0.3);
  EXPECT_NEAR(d.p1, truth.dist.p1, 1.8e-3);
  EXPECT_NEAR(d.p2, truth.dist.p2, 1.8e-3);
  // Exact equality, since k3 is held at its starting value of 0 and is not estimated close to it.
  EXPECT_EQ(d.k3, 0.0);
  // The mean pixel distance under isotropic Gaussian noise σ is σ·√(π/2) ≈ 0.376 px.
  EXPECT_NEAR(out.mean_reproj_error, 0.3 * std::sqrt(M_PI / 2.0), 0.05);
}

}  // namespace
