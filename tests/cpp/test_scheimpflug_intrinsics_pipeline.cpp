// The Scheimpflug-intrinsics pipeline: the problem type's checks and export, the two
// steps on both initialisation paths with their provenance notes, warnings, state and
// log, and recovery of known tilted cameras from synthetic views.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/camera_params.hpp"
#include "core/numfmt.hpp"
#include "optim/problems/scheimpflug.hpp"
#include "pipeline/planar/scheimpflug_problem.hpp"
#include "pipeline/planar/scheimpflug_steps.hpp"
#include "planar_synthetic.hpp"
#include "test_support.hpp"

namespace {

using lumetra_test::error_text;

namespace core = lumetra_core;
using core::BrownConrady5;
using core::FxFyCxCySkew;
using core::Iso3;
using core::PlanarDataset;
using core::ScheimpflugParams;
using lumetra_optim::ir::DistortionKind;
using lumetra_pipeline::error::Error;
namespace planar = lumetra_pipeline::planar;
using planar::ScheimpflugIntrinsicsConfig;
using planar::ScheimpflugIntrinsicsProblem;
using planar::ScheimpflugManualInit;
using planar::ScheimpflugSession;

constexpr ScheimpflugParams kTilt{0.1, -0.05};

// k1 and k2 only: the distortion the default configuration refines (k3, p1, p2 fixed).
core::CameraParams tilted_brown_conrady() {
  core::CameraParams c = planar_synthetic::brown_conrady_camera();
  c.distortion = BrownConrady5{-0.2, 0.05, 0.0, 0.0, 0.0, 8};
  c.sensor = kTilt;
  return c;
}

core::CameraParams tilted_rational() {
  core::CameraParams c = tilted_brown_conrady();
  c.distortion = core::Rational8{-0.18, 0.05, -0.004, 0.02, -0.01, 0.002, 0.0, 0.0, 8};
  return c;
}

const planar_synthetic::Scene& scene() {
  static const auto s = planar_synthetic::make_scene(tilted_brown_conrady(), {.views = 12, .noise_px = 0.1, .seed = 3});
  return s;
}

const FxFyCxCySkew& truth_k(const planar_synthetic::Scene& s) { return std::get<FxFyCxCySkew>(s.camera.intrinsics); }

ScheimpflugSession session_with(const PlanarDataset& data, std::optional<ScheimpflugIntrinsicsConfig> config = {}) {
  ScheimpflugSession session;
  EXPECT_TRUE(session.set_input(data).has_value());
  if (config) EXPECT_TRUE(session.set_config(*config).has_value());
  return session;
}

const std::string kScratchWarning =
    " \u2014 WARNING: from-scratch Scheimpflug auto-init is experimental and may converge to a wrong tilt/focal "
    "basin; seed a coarse focal + nominal mount tilt via step_init_with_seed for stable results (ADR 0022)";
const std::string kSeedWarning =
    " \u2014 WARNING: a manual Brown-Conrady distortion seed was combined with a non-BrownConrady5 distortion_model; "
    "only (k1,k2,k3,p1,p2) are embedded and the extra coefficients start at zero";

// ---------------------------------------------------------------------------------
// Problem type

TEST(ScheimpflugProblem, InputChecks) {
  PlanarDataset data = scene().dataset;
  data.views.resize(2);
  auto r = ScheimpflugIntrinsicsProblem::validate_input(data);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::insufficient_data(3, 2));

  data = scene().dataset;
  data.views.resize(3);
  data.views[1].obs.points_3d.resize(3);
  data.views[1].obs.points_2d.resize(3);
  data.views[2].obs.points_3d.resize(2);
  r = ScheimpflugIntrinsicsProblem::validate_input(data);
  ASSERT_FALSE(r.has_value());
  // Unlike the planar message, no "for homography".
  EXPECT_EQ(r.error().to_string(), "invalid input: view 1 has too few points (need >= 4, got 3)");
}

TEST(ScheimpflugProblem, ConfigDefaultsAndChecksInItsOwnOrder) {
  ScheimpflugIntrinsicsConfig c;
  EXPECT_TRUE(ScheimpflugIntrinsicsProblem::validate_config(c).has_value());
  EXPECT_EQ(c.init, (lumetra_pipeline::IntrinsicsInitConfig{2, true, true, true}));
  EXPECT_EQ(c.solver.max_iters, 120u);
  EXPECT_EQ(c.solver.verbosity, 0u);
  EXPECT_EQ(c.solver.robust_loss, lumetra_optim::ir::RobustLoss::none());
  EXPECT_EQ(c.distortion_model, DistortionKind::BrownConrady5);
  EXPECT_EQ(c.fix_camera.intrinsics, core::IntrinsicsFixMask{});
  EXPECT_EQ(c.fix_camera.distortion, (core::DistortionFixMask{false, false, true, true, true}));
  EXPECT_EQ(c.fix_scheimpflug, lumetra_optim::problems::ScheimpflugFixMask{});
  EXPECT_TRUE(c.fix_poses.empty());

  c.solver.max_iters = 0;
  c.init.init_iterations = 0;
  auto r = ScheimpflugIntrinsicsProblem::validate_config(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid input: init_iterations must be positive");
  c.init.init_iterations = 1;
  r = ScheimpflugIntrinsicsProblem::validate_config(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid input: max_iters must be positive");
}

TEST(ScheimpflugProblem, InitialValuesNeedEveryPart) {
  planar::ScheimpflugIntrinsicsState state;
  EXPECT_FALSE(state.initial_values().has_value());
  state.initial_intrinsics = FxFyCxCySkew{500, 500, 320, 240, 0};
  state.initial_distortion = BrownConrady5{};
  state.initial_poses = std::vector<Iso3>{Iso3{}};
  EXPECT_FALSE(state.initial_values().has_value());  // no sensor yet
  state.initial_sensor = kTilt;
  const auto v = state.initial_values();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->sensor, kTilt);
  EXPECT_EQ(v->poses.size(), 1u);
}

// The export recomputes every residual through the tilted camera of the output.
TEST(ScheimpflugProblem, ExportProjectsThroughTheTilt) {
  const auto& s = scene();
  planar::ScheimpflugIntrinsicsOutput output;
  output.params.camera = s.camera;
  output.params.camera_se3_target = s.camera_se3_target;
  output.report = {1.5, 9};
  output.mean_reproj_error = 0.25;

  const auto exported = ScheimpflugIntrinsicsProblem::export_(s.dataset, output, {});
  ASSERT_TRUE(exported.has_value()) << exported.error().to_string();
  EXPECT_EQ(exported->kind, lumetra_pipeline::ExportKind::ScheimpflugIntrinsics);
  EXPECT_EQ(exported->params, output.params);
  EXPECT_EQ(exported->mean_reproj_error, 0.25);
  EXPECT_EQ(exported->per_cam_reproj_errors, std::vector<double>{0.25});
  EXPECT_EQ(exported->report.num_iters, 9u);
  EXPECT_FALSE(exported->image_manifest.has_value());

  const auto& res = exported->per_feature_residuals;
  ASSERT_EQ(res.target.size(), 12u * 54u);
  EXPECT_TRUE(res.laser.empty());
  ASSERT_EQ(res.target_hist_per_camera->size(), 1u);
  EXPECT_EQ(res.target_hist_per_camera->front().count, res.target.size());
  const core::AnyCamera camera = *s.camera.build();
  for (std::size_t i : {std::size_t{0}, std::size_t{100}, res.target.size() - 1}) {
    const auto& r = res.target[i];
    const Eigen::Vector2d px = *camera.project_point_c(s.camera_se3_target[r.pose].transform_point(r.target_xyz_m));
    EXPECT_LT((*r.projected_px - px).norm(), 1e-9) << i;
    // The scene's noise is 0.1 px per axis: the true camera is never far off.
    EXPECT_LT(*r.error_px, 1.0) << i;
  }

  // Poses that do not match the views: the core's error.
  output.params.camera_se3_target.pop_back();
  const auto failed = ScheimpflugIntrinsicsProblem::export_(s.dataset, output, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<lumetra_pipeline::error::Core>());
  EXPECT_EQ(failed.error().to_string(), "invalid input: camera_se3_target count 11 != view count 12");
}

// ---------------------------------------------------------------------------------
// The init step

TEST(ScheimpflugInit, FromScratchNotesStateAndWarning) {
  const auto& s = scene();
  ScheimpflugSession session = session_with(s.dataset);
  const auto r = planar::step_init_with_seed(session, {});
  ASSERT_TRUE(r.has_value()) << error_text(r);
  const auto& st = session.state();
  EXPECT_EQ(st.initial_intrinsics, r->intrinsics);
  EXPECT_EQ(st.initial_distortion, r->distortion);
  EXPECT_EQ(st.initial_sensor, r->sensor);
  EXPECT_EQ(st.initial_poses, r->poses);
  EXPECT_EQ(r->poses.size(), 12u);
  EXPECT_FALSE(st.sensor_seeded);
  // The initialiser scores tilts against a lens without radial terms.
  EXPECT_EQ(r->distortion.k1, 0.0);
  EXPECT_EQ(r->distortion.iters, 8u);

  ASSERT_EQ(session.log().size(), 1u);
  const auto& entry = session.log().back();
  EXPECT_EQ(entry.operation, "init");
  EXPECT_TRUE(entry.success);
  const std::string prefix = fmt::format("fx={:.1f}, fy={:.1f}, views=12 ", r->intrinsics.fx, r->intrinsics.fy);
  EXPECT_EQ(*entry.notes, prefix + "(auto: intrinsics, distortion, sensor, poses)" + kScratchWarning);
}

TEST(ScheimpflugInit, ManualPartsAndTheirOrder) {
  const auto& s = scene();
  const FxFyCxCySkew seed_k{810.0, 800.0, 630.0, 470.0, 0.0};
  struct Case {
    const char* what;
    ScheimpflugManualInit seed;
    DistortionKind model;
    std::string provenance;
    bool scratch_warning, seed_warning, seeded;
  };
  const BrownConrady5 seed_d{-0.1, 0.01, 0.0, 0.0, 0.0, 5};
  const std::vector<Case> cases = {
      {"intrinsics only", {seed_k, {}, {}, {}}, DistortionKind::BrownConrady5,
       "(manual: intrinsics; auto: sensor, poses, distortion)", false, false, false},
      {"intrinsics, sensor, poses", {seed_k, {}, kTilt, s.camera_se3_target}, DistortionKind::BrownConrady5,
       "(manual: intrinsics, sensor, poses; auto: distortion)", false, false, true},
      {"everything, rational model", {seed_k, seed_d, kTilt, s.camera_se3_target}, DistortionKind::Rational8,
       "(manual: intrinsics, sensor, poses, distortion)", false, true, true},
      {"distortion alone", {{}, seed_d, {}, {}}, DistortionKind::BrownConrady5,
       "(manual: distortion; auto: intrinsics, sensor, poses)", true, false, false},
      {"distortion and sensor, model none", {{}, seed_d, kTilt, {}}, DistortionKind::None,
       "(manual: distortion, sensor; auto: intrinsics, poses)", true, true, true},
  };
  for (const Case& c : cases) {
    ScheimpflugIntrinsicsConfig config;
    config.distortion_model = c.model;
    ScheimpflugSession session = session_with(s.dataset, config);
    const auto r = planar::step_init_with_seed(session, c.seed);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << error_text(r);
    const std::string& notes = *session.log().back().notes;
    const std::string expected = fmt::format("fx={:.1f}, fy={:.1f}, views=12 ", r->intrinsics.fx, r->intrinsics.fy) +
                                 c.provenance + (c.scratch_warning ? kScratchWarning : "") +
                                 (c.seed_warning ? kSeedWarning : "");
    EXPECT_EQ(notes, expected) << c.what;
    EXPECT_EQ(session.state().sensor_seeded, c.seeded) << c.what;
    if (c.seed.intrinsics) EXPECT_EQ(r->intrinsics, seed_k) << c.what;
    if (c.seed.distortion) EXPECT_EQ(r->distortion, seed_d) << c.what;
    if (c.seed.sensor) EXPECT_EQ(r->sensor, kTilt) << c.what;
    if (c.seed.intrinsics && !c.seed.sensor) EXPECT_EQ(r->sensor, (ScheimpflugParams{0.0, 0.0})) << c.what;
    if (c.seed.intrinsics && !c.seed.distortion) EXPECT_EQ(r->distortion, BrownConrady5{}) << c.what;
    if (c.seed.poses) EXPECT_EQ(r->poses, s.camera_se3_target) << c.what;
  }
}

// With manual intrinsics and no poses, the poses are those the raw homographies and the
// seeded intrinsics imply: in front of the camera, and roughly where the truth is (the
// tilt and the lens are ignored).
TEST(ScheimpflugInit, ManualIntrinsicsRecoverPosesFromHomographies) {
  const auto& s = scene();
  ScheimpflugSession session = session_with(s.dataset);
  const auto r = planar::step_init_with_seed(session, ScheimpflugManualInit{truth_k(s), {}, {}, {}});
  ASSERT_TRUE(r.has_value()) << error_text(r);
  ASSERT_EQ(r->poses.size(), s.camera_se3_target.size());
  for (std::size_t v = 0; v < r->poses.size(); ++v) {
    EXPECT_GT(r->poses[v].translation.z(), 0.3) << v;
    EXPECT_LT((r->poses[v].translation - s.camera_se3_target[v].translation).norm(), 0.1) << v;
  }
}

TEST(ScheimpflugInit, ManualPoseCountMismatchIsTheOneLoggedFailure) {
  const auto& s = scene();
  ScheimpflugSession session = session_with(s.dataset);
  ASSERT_TRUE(planar::step_init_with_seed(session, {}).has_value());
  const planar::ScheimpflugIntrinsicsState before = session.state();
  for (bool manual_intrinsics : {false, true}) {
    ScheimpflugManualInit seed;
    if (manual_intrinsics) seed.intrinsics = truth_k(s);
    seed.sensor = kTilt;
    seed.poses = std::vector<Iso3>(s.camera_se3_target.begin(), s.camera_se3_target.begin() + 4);
    const std::size_t log_size = session.log().size();
    const auto r = planar::step_init_with_seed(session, seed);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<lumetra_pipeline::error::InvalidInput>());
    EXPECT_EQ(r.error().to_string(), "invalid input: manual poses count (4) does not match view count (12)");
    ASSERT_EQ(session.log().size(), log_size + 1);
    EXPECT_FALSE(session.log().back().success);
    EXPECT_EQ(session.log().back().operation, "init");
    EXPECT_EQ(*session.log().back().notes, "manual poses count (4) does not match view count (12)");
    EXPECT_EQ(session.state().initial_poses, before.initial_poses);
    EXPECT_EQ(session.state().initial_sensor, before.initial_sensor);
    EXPECT_FALSE(session.state().sensor_seeded);
  }
}

TEST(ScheimpflugInit, OtherFailuresAreReturnedWithoutALogEntry) {
  const auto& s = scene();
  struct Case {
    const char* what;
    PlanarDataset data;
    ScheimpflugManualInit seed;
    std::optional<std::uint64_t> iterations;
    std::string prefix;
  };
  // Every target point of view 2 on one line: no homography for it.
  PlanarDataset collinear = s.dataset;
  for (auto& p : collinear.views[2].obs.points_3d) p.y() = 0.0;
  const std::vector<Case> cases = {
      {"iterations override 0", s.dataset, {}, 0, "invalid input: init_iterations must be positive"},
      {"initialiser", collinear, {}, {}, "numerical failure: scheimpflug intrinsics initialization failed: "},
      {"homography", collinear, {truth_k(s), {}, {}, {}}, {},
       "numerical failure: scheimpflug intrinsics homography estimation failed: numerical failure: failed to "
       "compute homography for view 2 (need >=4 well-conditioned points): "},
      {"pose recovery", s.dataset, {FxFyCxCySkew{0.0, 800.0, 640.0, 480.0, 0.0}, {}, {}, {}}, {},
       "numerical failure: scheimpflug intrinsics pose recovery failed: numerical failure: failed to recover pose "
       "for view 0: "},
  };
  for (const Case& c : cases) {
    ScheimpflugSession session = session_with(c.data);
    const auto r = planar::step_init_with_seed(session, c.seed, c.iterations);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().to_string().starts_with(c.prefix)) << c.what << ": " << r.error().to_string();
    EXPECT_TRUE(session.log().empty()) << c.what;
    EXPECT_FALSE(session.state().initial_intrinsics.has_value()) << c.what;
  }
}

// ---------------------------------------------------------------------------------
// The optimise step

TEST(ScheimpflugOptimize, ChecksBeforeAnySolve) {
  const auto& s = scene();
  ScheimpflugSession session = session_with(s.dataset);
  auto r = planar::step_optimize(session);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "session resource not available: initial params (call step_init first)");

  ASSERT_TRUE(planar::step_init_with_seed(session, {}).has_value());
  r = planar::step_optimize(session, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid input: max_iters must be positive");

  // A failure of the sweep is the problem's error, returned without a log entry.
  ScheimpflugIntrinsicsConfig config;
  config.fix_poses = {15};
  ASSERT_TRUE(session.set_config(config).has_value());
  r = planar::step_optimize(session);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<lumetra_pipeline::error::Optim>());
  EXPECT_EQ(r.error().to_string(), "invalid input: fixed pose index 15 out of range (12 views)");
  ASSERT_EQ(session.log().size(), 1u);  // the init entry only
  EXPECT_FALSE(session.output().has_value());
  EXPECT_FALSE(session.state().final_cost.has_value());
}

TEST(ScheimpflugOptimize, PhaseAHelpers) {
  EXPECT_EQ(planar::phase_a2_max_iters(1), 60u);
  EXPECT_EQ(planar::phase_a2_max_iters(121), 60u);
  EXPECT_EQ(planar::phase_a2_max_iters(122), 61u);
  EXPECT_EQ(planar::phase_a2_max_iters(400), 200u);

  // The seed replaces the first coefficient: k1, or lambda of the division model.
  const BrownConrady5 bc{0.1, 0.2, 0.3, 0.4, 0.5, 8};
  EXPECT_EQ(std::get<BrownConrady5>(planar::phase_a_distortion(bc, -0.2)),
            (BrownConrady5{-0.2, 0.2, 0.3, 0.4, 0.5, 8}));
  const core::Rational8 rat{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 8};
  EXPECT_EQ(std::get<core::Rational8>(planar::phase_a_distortion(rat, -0.4)).k1, -0.4);
  const core::ThinPrism9 tp{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 8};
  EXPECT_EQ(std::get<core::ThinPrism9>(planar::phase_a_distortion(tp, -0.2)).k1, -0.2);
  EXPECT_EQ(std::get<core::Division1>(planar::phase_a_distortion(core::Division1{0.3}, -0.4)).lambda, -0.4);
}

// Seeded tilts with every pose behind the camera: no Phase A run leaves a measurable
// point, so every seed is dropped.
TEST(ScheimpflugOptimize, AllPhaseASeedsDropped) {
  const auto& s = scene();
  ScheimpflugSession session = session_with(s.dataset);
  std::vector<Iso3> behind = s.camera_se3_target;
  for (Iso3& p : behind) p.translation.z() = -p.translation.z();
  ASSERT_TRUE(planar::step_init_with_seed(session, {truth_k(s), {}, kTilt, behind}).has_value());
  const auto r = planar::step_optimize(session);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<lumetra_pipeline::error::Numerical>());
  EXPECT_EQ(r.error().to_string(), "numerical failure: all k1 Phase-A seeds failed to converge");
  EXPECT_EQ(session.log().size(), 1u);
}

TEST(ScheimpflugSteps, RunCalibrationAppliesItsConfigAndFillsStateOutputAndLog) {
  const auto& s = scene();
  ScheimpflugSession session = session_with(s.dataset);

  ScheimpflugIntrinsicsConfig bad;
  bad.solver.max_iters = 0;
  auto r = planar::run_calibration(session, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid input: max_iters must be positive");
  EXPECT_TRUE(session.log().empty());

  ScheimpflugIntrinsicsConfig config;
  config.solver.max_iters = 80;
  r = planar::run_calibration(session, config);
  ASSERT_TRUE(r.has_value()) << error_text(r);
  EXPECT_EQ(session.config().solver.max_iters, 80u);
  const auto& log = session.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].operation, "init");
  EXPECT_TRUE(log[0].notes->ends_with(kScratchWarning));
  EXPECT_EQ(log[1].operation, "optimize");
  EXPECT_TRUE(log[1].success);

  const auto& st = session.state();
  ASSERT_TRUE(session.output().has_value());
  const auto& out = *session.output();
  EXPECT_EQ(*st.final_cost, out.report.final_cost);
  EXPECT_EQ(*st.final_reproj_error, out.mean_reproj_error);
  EXPECT_EQ(*log[1].notes, fmt::format("cost={}, reproj_err={:.3f}px",
                                       lumetra_core::numfmt::exponent(out.report.final_cost, 2),
                                       out.mean_reproj_error));
  const auto& cam = out.params.camera;
  EXPECT_TRUE(std::holds_alternative<core::Pinhole>(cam.projection));
  EXPECT_TRUE(std::holds_alternative<BrownConrady5>(cam.distortion));
  ASSERT_TRUE(std::holds_alternative<ScheimpflugParams>(cam.sensor));
  EXPECT_EQ(out.params.camera_se3_target.size(), 12u);
  // The default masks: k3, p1 and p2 stay at their initial 0.
  const auto& d = std::get<BrownConrady5>(cam.distortion);
  EXPECT_EQ(d.k3, 0.0);
  EXPECT_EQ(d.p1, 0.0);
  EXPECT_EQ(d.p2, 0.0);

  // A new init clears the results and keeps the output.
  ASSERT_TRUE(planar::step_init_with_seed(session, {}).has_value());
  EXPECT_FALSE(session.state().final_cost.has_value());
  EXPECT_FALSE(session.state().final_reproj_error.has_value());
  EXPECT_TRUE(session.output().has_value());
}

// ---------------------------------------------------------------------------------
// Recovery of known tilted cameras (20 views, 0.3 px of noise per axis)
//
// Repeated noise draws over such scenes spread the estimates by about σ = 1.8 px in fx
// and fy, 3 px in cx and cy, 0.002 rad in each tilt, and 1.5–2 px in the combinations
// cy − fy·tilt_x and cx + fx·tilt_y (a small tilt moves the image almost as a shifted
// principal point does; the lens distortion is what tells them apart). The bounds are
// about four of those.

struct Recovered {
  FxFyCxCySkew k;
  ScheimpflugParams tilt;
  double mean_error = 0.0;
};

Recovered recovered(const ScheimpflugSession& session) {
  const auto& out = *session.output();
  return {std::get<FxFyCxCySkew>(out.params.camera.intrinsics), std::get<ScheimpflugParams>(out.params.camera.sensor),
          out.mean_reproj_error};
}

// The refined camera must fit as well as the true one does on the same noisy pixels (the
// mean of a 2-D Gaussian's length, σ·√(π/2) ≈ 0.376 px, less what the fitted parameters
// absorb), and land within the noise of the truth.
void expect_recovered(const Recovered& got, const planar_synthetic::Scene& s, const std::string& what) {
  const FxFyCxCySkew& k = truth_k(s);
  const double truth_error = lumetra_optim::problems::compute_mean_reproj_error(
      s.dataset.views, k, s.camera.distortion, s.camera_se3_target, kTilt);
  EXPECT_NEAR(truth_error, 0.3 * std::sqrt(M_PI / 2.0), 0.02) << what;
  EXPECT_LE(got.mean_error, truth_error) << what;
  EXPECT_GT(got.mean_error, 0.9 * truth_error) << what;
  EXPECT_NEAR(got.k.fx, k.fx, 8.0) << what;
  EXPECT_NEAR(got.k.fy, k.fy, 8.0) << what;
  EXPECT_NEAR(got.k.cx, k.cx, 13.0) << what;
  EXPECT_NEAR(got.k.cy, k.cy, 13.0) << what;
  EXPECT_NEAR(got.tilt.tilt_x, kTilt.tilt_x, 0.008) << what;
  EXPECT_NEAR(got.tilt.tilt_y, kTilt.tilt_y, 0.008) << what;
  EXPECT_NEAR(got.k.cy - got.k.fy * got.tilt.tilt_x, k.cy - k.fy * kTilt.tilt_x, 7.0) << what;
  EXPECT_NEAR(got.k.cx + got.k.fx * got.tilt.tilt_y, k.cx + k.fx * kTilt.tilt_y, 7.0) << what;
}

// How far apart two cameras put the same rays, in pixels, over the field the views
// cover (normalised coordinates within ±0.3). Leaving out the lens of these scenes
// moves a ray by about 13 px; the refined cameras stay within about 2 px.
double largest_ray_gap(const core::CameraParams& a, const core::CameraParams& b) {
  const core::AnyCamera ca = *a.build();
  const core::AnyCamera cb = *b.build();
  double worst = 0.0;
  for (double x = -0.3; x <= 0.3001; x += 0.05) {
    for (double y = -0.3; y <= 0.3001; y += 0.05) {
      const Eigen::Vector3d ray(x, y, 1.0);
      worst = std::max(worst, (*ca.project_point_c(ray) - *cb.project_point_c(ray)).norm());
    }
  }
  return worst;
}

TEST(ScheimpflugRecovery, BrownConradyFromScratchWithTheDefaultConfiguration) {
  const auto s = planar_synthetic::make_scene(tilted_brown_conrady(), {.views = 20, .noise_px = 0.3, .seed = 2});
  ScheimpflugSession session = session_with(s.dataset);
  ASSERT_TRUE(planar::run_calibration(session).has_value());
  const Recovered got = recovered(session);
  expect_recovered(got, s, "brown-conrady");
  const auto& d = std::get<BrownConrady5>(session.output()->params.camera.distortion);
  EXPECT_NEAR(d.k1, -0.2, 0.035);
  EXPECT_NEAR(d.k2, 0.05, 0.3);
  EXPECT_LT(largest_ray_gap(session.output()->params.camera, s.camera), 6.0);
}

// The rational model needs k3 free: its k4..k6 follow the k3 flag.
TEST(ScheimpflugRecovery, RationalFromScratch) {
  const auto s = planar_synthetic::make_scene(tilted_rational(), {.views = 20, .noise_px = 0.3, .seed = 2});
  ScheimpflugIntrinsicsConfig config;
  config.distortion_model = DistortionKind::Rational8;
  config.fix_camera.distortion.k3 = false;
  ScheimpflugSession session = session_with(s.dataset, config);
  ASSERT_TRUE(planar::run_calibration(session).has_value());
  ASSERT_TRUE(std::holds_alternative<core::Rational8>(session.output()->params.camera.distortion));
  expect_recovered(recovered(session), s, "rational");
  // Numerator and denominator trade off, so single coefficients say little; the ray
  // map of the whole camera is what the data fixes.
  EXPECT_LT(largest_ray_gap(session.output()->params.camera, s.camera), 6.0);
}

// A coarse focal length (±5 %), a principal point 10 px off and a nominal mount tilt
// 0.02 rad off: Phase A fits the poses and the lens, then the bounded run the rest.
// The configuration's fixed views are not used on this path.
TEST(ScheimpflugRecovery, SeededTiltTakesPhaseAAndTheBoundedRun) {
  const auto s = planar_synthetic::make_scene(tilted_brown_conrady(), {.views = 20, .noise_px = 0.3, .seed = 5});
  ScheimpflugIntrinsicsConfig config;
  config.fix_poses = {40};  // out of range: the sweep would refuse it
  ScheimpflugSession session = session_with(s.dataset, config);
  const FxFyCxCySkew coarse{840.0, 750.0, 650.0, 470.0, 0.0};
  ASSERT_TRUE(planar::step_init_with_seed(session, {coarse, {}, ScheimpflugParams{0.08, -0.03}, {}}).has_value());
  EXPECT_TRUE(session.state().sensor_seeded);
  const auto r = planar::step_optimize(session);
  ASSERT_TRUE(r.has_value()) << error_text(r);
  const Recovered got = recovered(session);
  expect_recovered(got, s, "seeded");
  // Inside the box around the seeds.
  EXPECT_GE(got.k.fx, 0.75 * coarse.fx);
  EXPECT_LE(got.k.fx, 1.5 * coarse.fx);
  EXPECT_LE(std::abs(got.tilt.tilt_x - 0.08), 0.1);
  EXPECT_EQ(r->mean_reproj_error, got.mean_error);
}

// The seed sweep under the configuration's fix masks: the fixed tilt and focal length
// come back exactly as the closed form gave them.
TEST(ScheimpflugRecovery, FixedTiltAndFocalLengthStayAtTheirInitialValues) {
  const auto s = planar_synthetic::make_scene(tilted_brown_conrady(), {.views = 12, .noise_px = 0.3, .seed = 2});
  ScheimpflugIntrinsicsConfig config;
  config.fix_scheimpflug.tilt_y = true;
  config.fix_camera.intrinsics.fx = true;
  config.fix_poses = {0, 3};
  ScheimpflugSession session = session_with(s.dataset, config);
  const auto init = planar::step_init_with_seed(session, {});
  ASSERT_TRUE(init.has_value());
  ASSERT_TRUE(planar::step_optimize(session).has_value());
  const Recovered got = recovered(session);
  EXPECT_EQ(got.tilt.tilt_y, init->sensor.tilt_y);
  EXPECT_EQ(got.k.fx, init->intrinsics.fx);
  EXPECT_NE(got.k.fy, init->intrinsics.fy);
  EXPECT_EQ(session.output()->params.camera_se3_target[0], init->poses[0]);
  EXPECT_EQ(session.output()->params.camera_se3_target[3], init->poses[3]);
  EXPECT_NE(session.output()->params.camera_se3_target[1], init->poses[1]);
}

// The configuration default leaves every pose free. Held at its closed-form value (which
// the initialiser computes with a lens without radial terms), one pose is enough to pull
// the whole camera away from the truth: the fit stays well above the noise.
TEST(ScheimpflugRecovery, AHeldClosedFormPoseBendsTheCamera) {
  const auto s = planar_synthetic::make_scene(tilted_brown_conrady(), {.views = 20, .noise_px = 0.3, .seed = 2});
  ScheimpflugIntrinsicsConfig config;
  config.fix_poses = {0};
  ScheimpflugSession held = session_with(s.dataset, config);
  ASSERT_TRUE(planar::run_calibration(held).has_value());
  ScheimpflugSession free = session_with(s.dataset);
  ASSERT_TRUE(planar::run_calibration(free).has_value());
  EXPECT_GT(recovered(held).mean_error, 1.25 * recovered(free).mean_error);
}

}  // namespace
