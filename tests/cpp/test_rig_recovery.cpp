// Recovery of bad Scheimpflug cameras from the good cameras' nominal values: which
// cameras count as good and as bad, the nominal values, the seed grid and its scoring,
// the rig context, the iteration caps and acceptance rules (with the solvers replaced
// by fakes where the rule is about what is handed to them), and on a synthetic tilted
// rig the recovery of a camera that starts badly — by the recovery alone, and by the
// hand-eye pipeline's per-camera stage against its plain twin.
#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/rig/handeye_steps.hpp"
#include "pipeline/rig/recovery.hpp"
#include "rig_handeye_scene.hpp"

namespace {

using lumetra_core::BrownConrady5;
using lumetra_core::FxFyCxCySkew;
using lumetra_core::Iso3;
using lumetra_core::PinholeCamera;
using lumetra_core::ScheimpflugParams;
namespace rig = lumetra_pipeline::rig;
namespace problems = lumetra_optim::problems;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

PinholeCamera camera(double fx, double k1 = -0.1) {
  PinholeCamera c;
  c.k = {fx, fx, 640.0, 360.0, 0.0};
  c.dist = {k1, 0.02, 0.0, 0.0, 0.0, 8};
  return c;
}

// ---------------------------------------------------------------------------------
// Good cameras, nominal values, sorting

TEST(RigRecoveryGood, ErrorAndPlausibilityDecide) {
  const std::vector<PinholeCamera> three{camera(800), camera(810), camera(820)};
  const std::vector<ScheimpflugParams> tilts(3, {0.01, -0.01});
  auto good = [&](std::vector<double> errors) {
    return rig::good_nominal_scheimpflug_indices(three, tilts, errors);
  };
  EXPECT_EQ(good({0.3, 2.0, 0.9}), (std::vector<std::size_t>{0}));
  EXPECT_EQ(good({0.3, 0.4, 2.0}), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(good({0.75, kNaN, 0.7500001}), (std::vector<std::size_t>{0}));
  // Only as far as all three lists reach.
  EXPECT_EQ(good({0.1, 0.1}), (std::vector<std::size_t>{0, 1}));

  const std::vector<double> errors{0.1, 0.1};
  auto one = [&](PinholeCamera c, ScheimpflugParams t = {0.0, 0.0}) {
    const std::vector<PinholeCamera> cams{camera(800), c};
    const std::vector<ScheimpflugParams> ts{{0.0, 0.0}, t};
    return rig::good_nominal_scheimpflug_indices(cams, ts, errors).size() == 2;
  };
  EXPECT_FALSE(one(camera(99.9)));
  EXPECT_TRUE(one(camera(100.0)));
  EXPECT_FALSE(one(camera(10000.0)));
  EXPECT_FALSE(one(camera(800, 2.0)));
  EXPECT_FALSE(one(camera(800, -2.0)));
  EXPECT_TRUE(one(camera(800, 1.99)));
  EXPECT_FALSE(one(camera(800), {0.3, 0.0}));
  EXPECT_FALSE(one(camera(800), {0.0, -0.3}));
  PinholeCamera skewed = camera(800);
  skewed.k.skew = kNaN;  // skew is not looked at
  EXPECT_TRUE(one(skewed));
  PinholeCamera odd = camera(800);
  odd.dist.p2 = kInf;
  EXPECT_FALSE(one(odd));
}

TEST(RigRecoveryNominal, MediansOverTheGoodCameras) {
  EXPECT_EQ(rig::median_of(std::vector<double>{900, 800}), 850.0);
  EXPECT_EQ(rig::median_of(std::vector<double>{1000, 800, 900}), 900.0);
  EXPECT_EQ(rig::median_of(std::vector<double>{kNaN, 3.0, kInf, 1.0}), 2.0);
  EXPECT_FALSE(rig::median_of(std::vector<double>{kNaN, -kInf}).has_value());
  EXPECT_FALSE(rig::median_of(std::vector<double>{}).has_value());

  std::vector<PinholeCamera> cams{camera(800, -0.1), camera(700, -0.3), camera(900, -0.2)};
  cams[0].k.skew = 3.0;
  cams[0].dist.iters = 5;
  cams[2].dist.iters = 30;
  const std::vector<ScheimpflugParams> tilts{{0.01, 0.02}, {0.5, 0.5}, {0.03, 0.04}};
  const std::vector<std::size_t> good{0, 2};
  auto nominal = rig::build_nominal_scheimpflug_seed(good, cams, tilts);
  ASSERT_TRUE(nominal.has_value());
  EXPECT_EQ(nominal->intrinsics, (FxFyCxCySkew{850, 850, 640, 360, 0}));
  EXPECT_NEAR(nominal->distortion.k1, -0.15, 1e-15);
  EXPECT_NEAR(nominal->sensor.tilt_x, 0.02, 1e-15);
  EXPECT_NEAR(nominal->sensor.tilt_y, 0.03, 1e-15);
  // iters: at least 8, else the first good camera's.
  EXPECT_EQ(nominal->distortion.iters, 8u);
  EXPECT_EQ(rig::build_nominal_scheimpflug_seed(std::vector<std::size_t>{2, 0}, cams, tilts)->distortion.iters, 30u);
}

TEST(RigRecoverySort, AscendingAndStable) {
  std::vector<rig::ScoredScheimpflugSeed> seeds;
  for (double score : {0.5, 0.2, 0.5, 0.1, 0.2}) {
    rig::ScoredScheimpflugSeed s;
    s.params.intrinsics.fx = static_cast<double>(seeds.size());  // the original position
    s.score = score;
    seeds.push_back(s);
  }
  rig::sort_scored_seeds(seeds);
  std::vector<double> order;
  for (const auto& s : seeds) order.push_back(s.params.intrinsics.fx);
  EXPECT_EQ(order, (std::vector<double>{3, 1, 4, 0, 2}));
}

TEST(RigRecoveryCaps, FromTheStagesMaxIters) {
  const auto at50 = rig::recovery_caps(50);
  EXPECT_EQ(at50.pose_run, 60u);
  EXPECT_EQ(at50.bounded_run, 100u);
  EXPECT_EQ(at50.rig_run, 80u);
  const auto at70 = rig::recovery_caps(70);
  EXPECT_EQ(at70.pose_run, 70u);
  EXPECT_EQ(at70.bounded_run, 140u);
  EXPECT_EQ(at70.rig_run, 80u);
}

// ---------------------------------------------------------------------------------
// A synthetic tilted rig: three cameras, camera 2 made bad

struct TiltedRig {
  rig_handeye_test::Scene scene;
  std::vector<rig::ScheimpflugCameraWork> work;
  std::vector<PinholeCamera> cameras;
  std::vector<ScheimpflugParams> sensors;
  std::vector<double> errors;
  rig::PerViewCameraPoses poses;

  rig::RecoveryTables tables() { return {cameras, sensors, errors, poses}; }
};

const std::vector<ScheimpflugParams> kTilts{{0.03, -0.01}, {-0.02, 0.015}, {0.02, 0.01}};

// The truth as the refined per-camera stage, except camera 2, which is moved off by
// 30 px in cx, −20 px in cy and 0.02 rad of tilt and fits at `bad_error`.
TiltedRig bad_camera_rig(double bad_error = 3.0) {
  TiltedRig r;
  r.scene = rig_handeye_test::make_scene(lumetra_optim::ir::HandEyeMode::EyeInHand, 3, 10, 0.1, 23, kTilts);
  const auto& rig = r.scene.rig;
  r.cameras = rig.cameras;
  r.sensors = rig.tilts;
  r.errors = {0.12, 0.13, bad_error};
  r.poses.assign(rig.dataset.views.size(), std::vector<std::optional<Iso3>>(3));
  for (std::size_t c = 0; c < 3; ++c) {
    std::vector<lumetra_core::View<lumetra_core::NoMeta>> views;
    std::vector<std::size_t> indices;
    std::vector<Iso3> poses;
    for (std::size_t v = 0; v < rig.dataset.views.size(); ++v) {
      views.push_back({*rig.dataset.views[v].obs.cameras[c], {}});
      indices.push_back(v);
      poses.push_back(rig.cam_to_rig[c].inverse() * rig.rig_from_target[v]);
      r.poses[v][c] = poses.back();
    }
    auto dataset = *lumetra_core::PlanarDataset::create(std::move(views));
    auto initial = *problems::ScheimpflugIntrinsicsParams::create(rig.cameras[c].k, rig.cameras[c].dist,
                                                                  rig.tilts[c], poses);
    r.work.push_back({std::move(initial), std::move(dataset), std::move(indices), c});
  }
  r.cameras[2].k.cx += 30.0;
  r.cameras[2].k.cy -= 20.0;
  r.sensors[2].tilt_x += 0.02;
  auto bad_poses = rig::recover_scheimpflug_poses_for_seed(r.work[2].dataset, r.cameras[2].k, r.cameras[2].dist,
                                                           r.sensors[2]);
  EXPECT_TRUE(bad_poses.has_value());
  for (std::size_t v = 0; v < bad_poses->size(); ++v) r.poses[v][2] = (*bad_poses)[v];
  r.work[2].initial_params = *problems::ScheimpflugIntrinsicsParams::create(r.cameras[2].k, r.cameras[2].dist,
                                                                            r.sensors[2], *bad_poses);
  return r;
}

rig::RecoverySettings recovery_settings(std::size_t max_iters = 50, std::size_t reference = 0) {
  rig::RecoverySettings s;
  s.solve = rig::scheimpflug_percam_solve_options(rig::ScheimpflugMode{}, {});
  s.backend = lumetra_pipeline::backend_options({max_iters, 0, {}});
  s.reference = reference;
  return s;
}

TEST(RigRecoveryPieces, PosesScoresAndTheGrid) {
  TiltedRig r = bad_camera_rig();
  const auto& truth = r.scene.rig;
  // Poses recovered for the true camera are the true poses, and score near the noise.
  auto poses = rig::recover_scheimpflug_poses_for_seed(r.work[0].dataset, truth.cameras[0].k, truth.cameras[0].dist,
                                                       truth.tilts[0]);
  ASSERT_TRUE(poses.has_value());
  for (std::size_t v = 0; v < poses->size(); ++v) {
    const Iso3 expected = truth.cam_to_rig[0].inverse() * truth.rig_from_target[v];
    EXPECT_LT(rig_test::rot_err((*poses)[v], expected), 2e-3);
    EXPECT_LT(rig_test::trans_err((*poses)[v], expected), 2e-3);
  }
  std::vector<rig::ScoredScheimpflugSeed> list;
  rig::score_scheimpflug_seed_parts(r.work[0].dataset, truth.cameras[0].k, truth.cameras[0].dist, truth.tilts[0].tilt_x,
                                    truth.tilts[0].tilt_y, list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_LT(list[0].score, 0.3);
  EXPECT_EQ(list[0].score, rig::mean_scheimpflug_reproj(r.work[0].dataset, list[0].params));
  // A seed with a non-finite part is dropped before anything is computed.
  rig::score_scheimpflug_seed_parts(r.work[0].dataset, truth.cameras[0].k, truth.cameras[0].dist, kNaN, 0.0, list);
  EXPECT_EQ(list.size(), 1u);

  // The grid around the truth: 375 seeds at most, sorted, the best without offsets.
  rig::NominalScheimpflugSeed nominal{truth.cameras[0].k, truth.cameras[0].dist, truth.tilts[0]};
  auto grid = rig::score_nominal_scheimpflug_seeds(r.work[0].dataset, nominal);
  ASSERT_GT(grid.size(), 300u);
  EXPECT_LE(grid.size(), 375u);
  for (std::size_t i = 1; i < grid.size(); ++i) EXPECT_LE(grid[i - 1].score, grid[i].score);
  EXPECT_EQ(grid[0].params.intrinsics.cx, truth.cameras[0].k.cx);
  EXPECT_EQ(grid[0].params.intrinsics.cy, truth.cameras[0].k.cy);
}

TEST(RigRecoveryPieces, CandidateCameraToRigAndTheBadCameraDataset) {
  const Iso3 cam_to_rig = rig_test::pose_aa({0, 1, 0}, 0.1, {0.1, 0, 0});
  const std::vector<Iso3> rig{rig_test::pose_aa({1, 0, 0}, 0.3, {0, 0, 0.6}), rig_test::pose_aa({0, 1, 1}, 0.2, {0, 0.1, 0.7}),
                              rig_test::pose_aa({1, 1, 0}, 0.4, {0.1, 0, 0.5})};
  // Poses of views 0 and 2 of the rig; the third pose's view lies beyond the rig list.
  const std::vector<Iso3> poses{cam_to_rig.inverse() * rig[0], cam_to_rig.inverse() * rig[2], Iso3::identity()};
  auto t = rig::estimate_candidate_cam_to_rig(poses, std::vector<std::size_t>{0, 2, 7}, rig);
  ASSERT_TRUE(t.has_value());
  EXPECT_LT(rig_test::rot_err(*t, cam_to_rig), 1e-12);
  EXPECT_LT(rig_test::trans_err(*t, cam_to_rig), 1e-12);
  EXPECT_FALSE(rig::estimate_candidate_cam_to_rig(poses, std::vector<std::size_t>{5, 6}, rig).has_value());

  TiltedRig r = bad_camera_rig();
  rig::ScheimpflugCameraWork sparse = r.work[1];
  sparse.view_indices = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18};
  auto dataset = rig::bad_camera_only_scheimpflug_rig_dataset(sparse, 12, 3);
  ASSERT_TRUE(dataset.has_value());
  ASSERT_EQ(dataset->views.size(), 12u);
  for (std::size_t v = 0; v < 12; ++v) {
    ASSERT_EQ(dataset->views[v].obs.cameras.size(), 3u);
    EXPECT_FALSE(dataset->views[v].obs.cameras[0] || dataset->views[v].obs.cameras[2]);
    EXPECT_EQ(dataset->views[v].obs.cameras[1].has_value(), v % 2 == 0);
  }
  EXPECT_EQ(*dataset->views[4].obs.cameras[1], r.work[1].dataset.views[2].obs);
  // No pose table entry: the rig dataset is refused and ends the recovery.
  EXPECT_FALSE(rig::bad_camera_only_scheimpflug_rig_dataset(sparse, 0, 3).has_value());
}

TEST(RigRecoveryContext, ReferenceOrFirstGoodCameraIsTheRigFrame) {
  TiltedRig r = bad_camera_rig();
  auto context = rig::build_good_scheimpflug_rig_context(r.poses, std::vector<std::size_t>{0, 1}, 0);
  ASSERT_TRUE(context.has_value());
  ASSERT_EQ(context->cam_to_rig.size(), 3u);
  EXPECT_EQ(context->cam_to_rig[0], Iso3::identity());
  EXPECT_EQ(context->cam_to_rig[2], Iso3::identity());  // not good
  EXPECT_LT(rig_test::rot_err(context->cam_to_rig[1], r.scene.rig.cam_to_rig[1]), 1e-9);
  EXPECT_EQ(context->rig_se3_target.size(), r.poses.size());

  // The reference camera 2 is not good: camera 1, the first good one, is the rig frame.
  context = rig::build_good_scheimpflug_rig_context(r.poses, std::vector<std::size_t>{1, 0}, 2);
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->cam_to_rig[1], Iso3::identity());
  EXPECT_FALSE(rig::build_good_scheimpflug_rig_context({}, std::vector<std::size_t>{0, 1}, 0).has_value());
}

// ---------------------------------------------------------------------------------
// The recovery with watched solvers

struct Watch {
  std::vector<std::size_t> refine_caps;
  std::vector<double> refine_seed_scores;
  std::vector<std::size_t> rig_caps;
  std::vector<problems::RigDataset> rig_datasets;
  std::vector<problems::RigExtrinsicsScheimpflugSolveOptions> rig_options;
  // What each real rig run made of the bad camera: its error, or the failure's text.
  std::vector<std::variant<double, std::string>> rig_outcomes;
  const lumetra_core::PlanarDataset* dataset = nullptr;

  // `refined` decides what a refinement returns (nullopt: it fails).
  rig::RecoverySolvers solvers(std::function<std::optional<double>(std::size_t)> refined,
                               bool real_rig = true) {
    rig::RecoverySolvers library = rig::RecoverySolvers::library();
    rig::RecoverySolvers s;
    s.refine = [this, refined](const lumetra_core::PlanarDataset& d, const problems::ScheimpflugIntrinsicsParams& p,
                               problems::ScheimpflugIntrinsicsSolveOptions,
                               const lumetra_optim::solver::BackendSolveOptions& b)
        -> lumetra_optim::error::Result<problems::ScheimpflugIntrinsicsEstimate> {
      refine_caps.push_back(b.max_iters);
      if (refine_caps.size() % 2 == 1) refine_seed_scores.push_back(rig::mean_scheimpflug_reproj(d, p));
      auto e = refined(refine_caps.size() - 1);
      if (!e) return std::unexpected(lumetra_optim::error::Error::invalid_input("no valid projections"));
      return problems::ScheimpflugIntrinsicsEstimate{p, {}, *e};
    };
    s.rig = [this, library, real_rig](problems::RigDataset d, problems::RigExtrinsicsScheimpflugParams p,
                                      problems::RigExtrinsicsScheimpflugSolveOptions o,
                                      const lumetra_optim::solver::BackendSolveOptions& b)
        -> lumetra_optim::error::Result<problems::RigExtrinsicsScheimpflugEstimate> {
      rig_caps.push_back(b.max_iters);
      rig_datasets.push_back(d);
      rig_options.push_back(o);
      if (!real_rig) return std::unexpected(lumetra_optim::error::Error::invalid_input("rig refused"));
      auto result = library.rig(std::move(d), std::move(p), std::move(o), b);
      if (result) {
        rig_outcomes.emplace_back(result->per_cam_reproj_errors.at(2));
      } else {
        rig_outcomes.emplace_back(result.error().to_string());
      }
      return result;
    };
    return s;
  }
};

TEST(RigRecovery, NothingHappensWithFewerThanTwoGoodCamerasOrNoBadOne) {
  for (std::vector<double> errors : {std::vector<double>{0.3, 2.0, 0.9}, std::vector<double>{0.3, 0.4, 0.5}}) {
    TiltedRig r = bad_camera_rig();
    r.errors = errors;
    const auto before = r.cameras;
    Watch w;
    ASSERT_TRUE(rig::recover_bad_scheimpflug_cameras_from_nominal(r.work, r.tables(), recovery_settings(),
                                                                  w.solvers([](std::size_t) { return 0.1; }))
                    .has_value());
    EXPECT_TRUE(w.refine_caps.empty());
    EXPECT_EQ(r.cameras, before);
    EXPECT_EQ(r.errors, errors);
  }
  // Just above 0.5 px the camera is treated.
  TiltedRig r = bad_camera_rig(0.5000001);
  Watch w;
  ASSERT_TRUE(rig::recover_bad_scheimpflug_cameras_from_nominal(r.work, r.tables(), recovery_settings(),
                                                                w.solvers([](std::size_t) { return 0.5; }))
                  .has_value());
  EXPECT_EQ(w.refine_caps.size(), 20u);
  EXPECT_EQ(r.errors[2], 0.5);
}

TEST(RigRecovery, TenSeedsInScoreOrderTwoRunsEachWithTheirCaps) {
  for (auto [max_iters, pose, bounded] : {std::tuple<std::size_t, std::size_t, std::size_t>{50, 60, 100}, {70, 70, 140}}) {
    TiltedRig r = bad_camera_rig();
    Watch w;
    // A bounded run reaching 0.45 px: replaced without any rig run.
    ASSERT_TRUE(rig::recover_bad_scheimpflug_cameras_from_nominal(
                    r.work, r.tables(), recovery_settings(max_iters),
                    w.solvers([](std::size_t call) { return call == 5 ? std::optional(0.45) : std::optional(0.9); }))
                    .has_value());
    ASSERT_EQ(w.refine_caps.size(), 20u);
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(w.refine_caps[i], i % 2 == 0 ? pose : bounded);
    for (std::size_t i = 1; i < w.refine_seed_scores.size(); ++i) {
      EXPECT_LE(w.refine_seed_scores[i - 1], w.refine_seed_scores[i]);
    }
    EXPECT_TRUE(w.rig_caps.empty());
    EXPECT_EQ(r.errors[2], 0.45);
    EXPECT_EQ(r.errors[0], 0.12);
  }
}

TEST(RigRecovery, RigChecksWhenTheCameraStaysAboveHalfAPixel) {
  TiltedRig r = bad_camera_rig();
  Watch w;
  ASSERT_TRUE(rig::recover_bad_scheimpflug_cameras_from_nominal(r.work, r.tables(), recovery_settings(70),
                                                                w.solvers([](std::size_t) { return std::nullopt; },
                                                                          false))
                  .has_value());
  // Ten offset seeds and six by cross score; only camera 2's pose in the rig is free.
  EXPECT_EQ(w.rig_caps.size(), 16u);
  for (std::size_t cap : w.rig_caps) EXPECT_EQ(cap, 80u);
  const auto& o = w.rig_options.front();
  EXPECT_EQ(o.fix_extrinsics, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(o.fix_rig_poses.size(), r.poses.size());
  EXPECT_EQ(o.default_camera_fix, (lumetra_core::CameraFixMask{{true, true, true, true}, {true, true, true, true, true}}));
  EXPECT_EQ(o.default_scheimpflug_fix, (problems::ScheimpflugFixMask{true, true}));
  EXPECT_TRUE(o.per_cam_fix.empty() && o.per_cam_scheimpflug_fix.empty());
  for (const auto& view : w.rig_datasets.front().views) {
    EXPECT_FALSE(view.obs.cameras[0] || view.obs.cameras[1]);
    EXPECT_TRUE(view.obs.cameras[2].has_value());
  }
}

TEST(RigRecovery, RigChecksMeasureTheBadCameraAlone) {
  // The rig runs see camera 2's observations only; the other cameras have none in that
  // dataset and are skipped by the statistics, so every run measures camera 2.
  TiltedRig r = bad_camera_rig();
  const PinholeCamera before = r.cameras[2];
  Watch w;
  ASSERT_TRUE(rig::recover_bad_scheimpflug_cameras_from_nominal(r.work, r.tables(), recovery_settings(),
                                                                w.solvers([](std::size_t) { return std::nullopt; }))
                  .has_value());
  ASSERT_EQ(w.rig_outcomes.size(), 16u);
  for (const auto& outcome : w.rig_outcomes) {
    ASSERT_TRUE(std::holds_alternative<double>(outcome)) << std::get<std::string>(outcome);
    EXPECT_TRUE(std::isfinite(std::get<double>(outcome)));
  }
  // Without the rig runs the best seed's own score would stand; the rig runs do better
  // and their best is what the camera keeps.
  TiltedRig seeds_only = bad_camera_rig();
  Watch refused;
  ASSERT_TRUE(rig::recover_bad_scheimpflug_cameras_from_nominal(
                  seeds_only.work, seeds_only.tables(), recovery_settings(),
                  refused.solvers([](std::size_t) { return std::nullopt; }, false))
                  .has_value());
  double best_rig = std::numeric_limits<double>::infinity();
  for (const auto& outcome : w.rig_outcomes) best_rig = std::min(best_rig, std::get<double>(outcome));
  EXPECT_LT(best_rig, seeds_only.errors[2]);
  EXPECT_EQ(r.errors[2], best_rig);
  EXPECT_FALSE(r.cameras[2] == before);
}

TEST(RigRecovery, StrictAcceptance) {
  // Every run returns `refined` and every rig run fails, so the best candidate is the
  // lower of `refined` and the best seed's own score.
  struct Outcome {
    double error;
    bool replaced;
  };
  auto recover = [](double current, double refined) {
    TiltedRig r = bad_camera_rig(current);
    const PinholeCamera before = r.cameras[2];
    Watch w;
    EXPECT_TRUE(rig::recover_bad_scheimpflug_cameras_from_nominal(
                    r.work, r.tables(), recovery_settings(),
                    w.solvers([refined](std::size_t) { return refined; }, false))
                    .has_value());
    return Outcome{r.errors[2], !(r.cameras[2] == before)};
  };
  const Outcome seed = recover(1e6, 1e6);
  ASSERT_TRUE(seed.replaced);
  const double seed_best = seed.error;
  EXPECT_FALSE(recover(seed_best, 1e6).replaced);  // exactly the current error: kept
  const Outcome from_nan = recover(kNaN, 1e6);     // NaN accepts any finite candidate
  EXPECT_TRUE(from_nan.replaced);
  EXPECT_EQ(from_nan.error, seed_best);
  EXPECT_TRUE(recover(kInf, 1e6).replaced);
  const Outcome refined = recover(2.0, 0.3);
  EXPECT_TRUE(refined.replaced);
  EXPECT_EQ(refined.error, 0.3);
}

TEST(RigRecovery, RecoversABadCameraAtTheNoiseLevel) {
  TiltedRig r = bad_camera_rig();
  const auto truth = r.scene.rig;
  const PinholeCamera good0 = r.cameras[0];
  ASSERT_TRUE(rig::recover_bad_scheimpflug_cameras_from_nominal(r.work, r.tables(), recovery_settings()).has_value());
  // 0.1 px of noise gives a mean distance near 0.125 px.
  EXPECT_LT(r.errors[2], 0.2);
  EXPECT_EQ(r.cameras[0], good0);
  EXPECT_NEAR(r.cameras[2].k.fx, truth.cameras[2].k.fx, 0.02 * truth.cameras[2].k.fx);
  // The pose table holds the recovered camera's poses, which fit its views.
  std::vector<Iso3> poses;
  for (const auto& row : r.poses) poses.push_back(*row[2]);
  auto params = *problems::ScheimpflugIntrinsicsParams::create(r.cameras[2].k, r.cameras[2].dist, r.sensors[2], poses);
  EXPECT_NEAR(rig::mean_scheimpflug_reproj(r.work[2].dataset, params), r.errors[2], 1e-9);

  // Left alone, the camera keeps its 3 px.
  TiltedRig untouched = bad_camera_rig();
  const double before = rig::mean_scheimpflug_reproj(untouched.work[2].dataset, untouched.work[2].initial_params);
  EXPECT_GT(before, 1.0);
}

// ---------------------------------------------------------------------------------
// The per-camera stage of the pipeline on a rig whose bootstrap of camera 1 is off

TEST(RigHandeyePercamScheimpflug, ACameraStartingBadlyEndsAtTheNoiseOnlyWithTheStages) {
  const std::vector<ScheimpflugParams> tilts{{0.04, -0.01}, {-0.03, 0.02}, {0.02, 0.015}};
  const rig_handeye_test::Scene s =
      rig_handeye_test::make_scene(lumetra_optim::ir::HandEyeMode::EyeInHand, 3, 8, 0.1, 9, tilts);
  rig::RigHandeyeConfig config;
  config.sensor = rig::ScheimpflugMode{};

  auto refined_errors = [&](bool with_stages) {
    rig::RigHandeyeSession session;
    EXPECT_TRUE(session.set_input(s.dataset).has_value());
    EXPECT_TRUE(session.set_config(config).has_value());
    EXPECT_TRUE(rig::step_intrinsics_init_all_with_seed(session, {}).has_value());
    auto& state = session.state();
    EXPECT_TRUE(state.intrinsics_seeds_all_auto);
    // Camera 1 starts off: its focal length far too short (the plain refinement's
    // bounds then exclude the truth) and its tilt wrong.
    (*state.per_cam_intrinsics)[1].k.fx *= 0.6;
    (*state.per_cam_intrinsics)[1].k.fy *= 0.6;
    (*state.per_cam_sensors)[1] = {0.1, -0.05};
    state.intrinsics_seeds_all_auto = with_stages;
    auto r = rig::step_intrinsics_optimize_all(session);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? r->reproj_errors : std::vector<double>{};
  };
  const std::vector<double> plain = refined_errors(false);
  const std::vector<double> staged = refined_errors(true);
  ASSERT_EQ(plain.size(), 3u);
  ASSERT_EQ(staged.size(), 3u);
  EXPECT_GT(plain[1], 0.5);
  for (double e : staged) EXPECT_LT(e, 0.2);
}

}  // namespace
