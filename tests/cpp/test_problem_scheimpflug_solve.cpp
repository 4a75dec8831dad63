// Scheimpflug intrinsics solves on synthetic tilted cameras with known intrinsics,
// distortion, tilt and poses: recovery with and without pixel noise, fix masks held bit
// for bit, and the staged seed sweep (seed choice, tie rule, caller-fixed parameters,
// the held principal point, failures).
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/parallel.hpp"
#include "cores_test_support.hpp"
#include "optim/problems/scheimpflug.hpp"
#include "optim/residuals/components.hpp"
#include "planar_synthetic.hpp"
#include "test_support.hpp"

namespace {

using lumetra_test::error_text;

namespace core = lumetra_core;
namespace ir = lumetra_optim::ir;
namespace solver = lumetra_optim::solver;
using namespace lumetra_optim::problems;
using lumetra_optim::solver::BackendSolveOptions;
using lumetra_optim::solver::SolverComponents;

constexpr core::ScheimpflugParams kTilt{0.1, -0.05};

core::CameraParams tilted_camera(core::DistortionParams distortion) {
  core::CameraParams c = planar_synthetic::brown_conrady_camera();
  c.distortion = std::move(distortion);
  c.sensor = kTilt;
  return c;
}

core::BrownConrady5 brown_conrady() { return std::get<core::BrownConrady5>(planar_synthetic::brown_conrady_camera().distortion); }

core::Rational8 rational() {
  core::Rational8 r;
  r.k1 = -0.18, r.k2 = 0.05, r.k3 = -0.004, r.k4 = 0.02, r.k5 = -0.01, r.k6 = 0.002;
  r.p1 = 6e-4, r.p2 = -4e-4, r.iters = 8;
  return r;
}

// Rough start: intrinsics a few per cent off, no distortion, the given tilts (untilted
// by default), poses turned by about a degree and moved by about a centimetre.
ScheimpflugIntrinsicsParams rough_start(const planar_synthetic::Scene& s, core::DistortionParams zero,
                                        core::ScheimpflugParams tilt = {0.0, 0.0}) {
  const core::CameraParams c = planar_synthetic::perturbed_camera(s.camera, std::move(zero));
  return *ScheimpflugIntrinsicsParams::create_with_distortion(std::get<core::FxFyCxCySkew>(c.intrinsics),
                                                              c.distortion, tilt,
                                                              planar_synthetic::perturbed_poses(s.camera_se3_target, 11));
}

BackendSolveOptions tight(std::size_t max_iters = 100) {
  BackendSolveOptions o;
  o.max_iters = max_iters;
  o.abs_tol = 1e-20;
  o.rel_tol = 1e-12;
  o.min_cost = 0.0;
  return o;
}

// Noise-free data: every parameter to about 1e-6 relative.
void expect_exact(const ScheimpflugIntrinsicsEstimate& got, const planar_synthetic::Scene& s, const std::string& what) {
  const auto& k = std::get<core::FxFyCxCySkew>(s.camera.intrinsics);
  const auto& p = got.params;
  EXPECT_NEAR(p.intrinsics.fx / k.fx, 1.0, 1e-6) << what;
  EXPECT_NEAR(p.intrinsics.fy / k.fy, 1.0, 1e-6) << what;
  EXPECT_NEAR(p.intrinsics.cx / k.cx, 1.0, 1e-6) << what;
  EXPECT_NEAR(p.intrinsics.cy / k.cy, 1.0, 1e-6) << what;
  EXPECT_NEAR(p.sensor.tilt_x / kTilt.tilt_x, 1.0, 1e-6) << what;
  EXPECT_NEAR(p.sensor.tilt_y / kTilt.tilt_y, 1.0, 1e-6) << what;
  ASSERT_EQ(p.camera_se3_target.size(), s.camera_se3_target.size()) << what;
  for (std::size_t v = 0; v < s.camera_se3_target.size(); ++v) {
    EXPECT_LT((p.camera_se3_target[v].translation - s.camera_se3_target[v].translation).norm(), 1e-6)
        << what << " view " << v;
  }
  EXPECT_LT(got.mean_reproj_error, 1e-6) << what;
}

// Noisy data (σ px per axis). A sensor tilt about x is, to first order, a shift of cy
// by fy·tilt_x plus a turn of every pose, so the tilts and the principal point are only
// weakly told apart by noisy pixels; what the noise does not blur is the fit itself
// (it must be as good as the true camera's on the same pixels, whose mean error is the
// Rayleigh mean σ·√(π/2)) and the focal lengths.
void expect_noise_floor(const ScheimpflugIntrinsicsEstimate& got, const planar_synthetic::Scene& s, double sigma,
                        const std::string& what) {
  const auto& k = std::get<core::FxFyCxCySkew>(s.camera.intrinsics);
  const double truth = compute_mean_reproj_error(s.dataset.views, k, s.camera.distortion, s.camera_se3_target, kTilt);
  EXPECT_NEAR(truth, sigma * std::sqrt(M_PI / 2.0), 0.15 * sigma) << what;
  EXPECT_LE(got.mean_reproj_error, truth * 1.01) << what;
  EXPECT_NEAR(got.params.intrinsics.fx / k.fx, 1.0, 0.03) << what;
  EXPECT_NEAR(got.params.intrinsics.fy / k.fy, 1.0, 0.03) << what;
  // The combinations that the tilt/principal-point trade-off leaves unchanged.
  EXPECT_NEAR(got.params.intrinsics.cy - got.params.intrinsics.fy * got.params.sensor.tilt_x,
              k.cy - k.fy * kTilt.tilt_x, 3.0)
      << what;
  EXPECT_NEAR(got.params.intrinsics.cx + got.params.intrinsics.fx * got.params.sensor.tilt_y,
              k.cx + k.fx * kTilt.tilt_y, 3.0)
      << what;
}

TEST(ScheimpflugIntrinsicsSolve, RecoversTiltedCameraFromNearbyTilts) {
  struct Case {
    const char* what;
    core::DistortionParams truth, zero;
  };
  const std::vector<Case> cases = {{"brown-conrady", brown_conrady(), core::BrownConrady5{}},
                                   {"rational", rational(), core::Rational8{}}};
  for (const Case& c : cases) {
    for (double noise : {0.0, 0.3}) {
      const auto scene = planar_synthetic::make_scene(tilted_camera(c.truth), {.views = 16, .noise_px = noise});
      const auto r = optimize_scheimpflug_intrinsics(scene.dataset, rough_start(scene, c.zero, {0.08, -0.035}),
                                                     ScheimpflugIntrinsicsSolveOptions{}, tight());
      const std::string what = std::string(c.what) + (noise == 0.0 ? " exact" : " noisy");
      ASSERT_TRUE(r.has_value()) << what << ": " << error_text(r);
      if (noise == 0.0) {
        expect_exact(*r, scene, what);
      } else {
        expect_noise_floor(*r, scene, noise, what);
      }
      EXPECT_EQ(r->params.distortion.index(), c.truth.index()) << what;
    }
  }
}

TEST(ScheimpflugIntrinsicsSolve, FixedParametersComeBackBitForBit) {
  const auto scene = planar_synthetic::make_scene(tilted_camera(rational()), {.views = 10, .noise_px = 0.2});
  ScheimpflugIntrinsicsParams initial = rough_start(scene, core::Rational8{}, {0.08, -0.0437});
  std::get<core::Rational8>(initial.distortion).k4 = 0.0123;
  initial.camera_se3_target[3].rotation *= 1.0 + 1e-12;  // a held pose is not renormalised

  ScheimpflugIntrinsicsSolveOptions opts;
  opts.fix_intrinsics = {.fx = true, .cy = true};
  opts.fix_scheimpflug = {.tilt_x = false, .tilt_y = true};
  opts.fix_distortion = {.k3 = true};  // k3..k6 of the rational model
  opts.fix_poses = {3};
  opts.bounds = ScheimpflugBounds{.fy = std::pair{700.0, 900.0}, .tilt_x = std::pair{-0.2, 0.2}};
  const auto r = optimize_scheimpflug_intrinsics(scene.dataset, initial, opts, tight(40));
  ASSERT_TRUE(r.has_value()) << error_text(r);
  const auto& got = r->params;
  EXPECT_EQ(got.intrinsics.fx, initial.intrinsics.fx);
  EXPECT_EQ(got.intrinsics.cy, initial.intrinsics.cy);
  EXPECT_NE(got.intrinsics.fy, initial.intrinsics.fy);
  EXPECT_NE(got.intrinsics.cx, initial.intrinsics.cx);
  EXPECT_EQ(got.sensor.tilt_y, initial.sensor.tilt_y);
  EXPECT_NE(got.sensor.tilt_x, 0.08);
  const auto& d0 = std::get<core::Rational8>(initial.distortion);
  const auto& d = std::get<core::Rational8>(got.distortion);
  EXPECT_EQ(d.k3, d0.k3);
  EXPECT_EQ(d.k4, d0.k4);
  EXPECT_EQ(d.k5, d0.k5);
  EXPECT_EQ(d.k6, d0.k6);
  EXPECT_NE(d.k1, d0.k1);
  EXPECT_EQ(got.camera_se3_target[3], initial.camera_se3_target[3]);
  EXPECT_NE(got.camera_se3_target[2], initial.camera_se3_target[2]);
  EXPECT_GE(got.intrinsics.fy, 700.0);
  EXPECT_LE(got.intrinsics.fy, 900.0);
  EXPECT_LE(std::abs(got.sensor.tilt_x), 0.2);
}

// ---------------------------------------------------------------------------------
// The staged sweep

TEST(ScheimpflugStagedSweep, RecoversTiltFromZeroThroughTheSweep) {
  struct Case {
    const char* what;
    core::DistortionParams truth, zero;
  };
  const std::vector<Case> cases = {{"brown-conrady", brown_conrady(), core::BrownConrady5{}},
                                   {"rational", rational(), core::Rational8{}}};
  for (const Case& c : cases) {
    for (double noise : {0.0, 0.3}) {
      const auto scene = planar_synthetic::make_scene(tilted_camera(c.truth), {.views = 18, .noise_px = noise});
      ScheimpflugStagedInitOptions staged;
      staged.max_points_per_view = 20;  // the seed runs see a third of every view
      const auto r = optimize_scheimpflug_intrinsics_staged(scene.dataset, rough_start(scene, c.zero),
                                                            ScheimpflugIntrinsicsSolveOptions{}, staged, tight());
      const std::string what = std::string("staged ") + c.what + (noise == 0.0 ? " exact" : " noisy");
      ASSERT_TRUE(r.has_value()) << what << ": " << error_text(r);
      if (noise == 0.0) {
        expect_exact(*r, scene, what);
      } else {
        expect_noise_floor(*r, scene, noise, what);
      }
    }
  }
}

TEST(ScheimpflugStagedSweep, HoldsPrincipalPointUntilTheFinalRunAndHonoursCallerFixes) {
  const auto scene = planar_synthetic::make_scene(tilted_camera(brown_conrady()), {.views = 8, .noise_px = 0.2});
  const ScheimpflugIntrinsicsParams initial = rough_start(scene, core::BrownConrady5{});

  ScheimpflugStagedInitOptions staged;
  staged.final_refine = false;
  const auto held = optimize_scheimpflug_intrinsics_staged(scene.dataset, initial, {}, staged, tight(40));
  ASSERT_TRUE(held.has_value()) << error_text(held);
  EXPECT_EQ(held->params.intrinsics.cx, initial.intrinsics.cx);
  EXPECT_EQ(held->params.intrinsics.cy, initial.intrinsics.cy);
  EXPECT_NE(held->params.intrinsics.fx, initial.intrinsics.fx);

  staged.final_refine = true;
  const auto released = optimize_scheimpflug_intrinsics_staged(scene.dataset, initial, {}, staged, tight(40));
  ASSERT_TRUE(released.has_value()) << error_text(released);
  EXPECT_NE(released->params.intrinsics.cx, initial.intrinsics.cx);
  EXPECT_LE(released->mean_reproj_error, held->mean_reproj_error + 1e-9);

  // Whatever the sweep frees for its own runs, the caller's fixes hold in every run:
  // fx, tilt_y (at a value off the sweep's seed grid), k1 and pose 0.
  ScheimpflugIntrinsicsParams start = initial;
  start.intrinsics.fx = std::get<core::FxFyCxCySkew>(scene.camera.intrinsics).fx;
  start.sensor.tilt_y = kTilt.tilt_y;
  start.distortion = [] {
    core::BrownConrady5 d;
    d.k1 = brown_conrady().k1;
    return d;
  }();
  start.camera_se3_target[0] = scene.camera_se3_target[0];
  ScheimpflugIntrinsicsSolveOptions opts;
  opts.fix_intrinsics = {.fx = true};
  opts.fix_scheimpflug = {.tilt_x = false, .tilt_y = true};
  opts.fix_distortion = {.k1 = true};
  opts.fix_poses = {0};
  for (bool final_refine : {false, true}) {
    staged.final_refine = final_refine;
    const auto r = optimize_scheimpflug_intrinsics_staged(scene.dataset, start, opts, staged, tight(40));
    ASSERT_TRUE(r.has_value()) << error_text(r);
    EXPECT_EQ(r->params.intrinsics.fx, start.intrinsics.fx) << final_refine;
    EXPECT_EQ(r->params.sensor.tilt_y, start.sensor.tilt_y) << final_refine;
    EXPECT_EQ(std::get<core::BrownConrady5>(r->params.distortion).k1, brown_conrady().k1) << final_refine;
    EXPECT_EQ(r->params.camera_se3_target[0], start.camera_se3_target[0]) << final_refine;
    EXPECT_TRUE(std::isfinite(r->mean_reproj_error)) << final_refine;
  }
}

// A closed form that took the mirror tilt puts the principal point far off: here cy
// starts 150 px (0.19 fy) low and the tilt at 0. The seed runs, with cy held, find the
// tilt that makes up for it; the final run then moves cy back to the truth, well past
// the edge of the sweep's principal-point box (0.15 fy around the start).
TEST(ScheimpflugStagedSweep, FinalRunLeavesAPrincipalPointThatStartedFarOff) {
  const auto scene = planar_synthetic::make_scene(tilted_camera(brown_conrady()), {.views = 12, .noise_px = 0.2});
  const auto& truth = std::get<core::FxFyCxCySkew>(scene.camera.intrinsics);
  ScheimpflugIntrinsicsParams initial = rough_start(scene, core::BrownConrady5{});
  initial.intrinsics.cy = truth.cy - 150.0;
  ScheimpflugIntrinsicsSolveOptions opts;
  opts.fix_distortion = {.k3 = true, .p1 = true, .p2 = true};
  const auto r = optimize_scheimpflug_intrinsics_staged(scene.dataset, initial, opts, {}, tight(120));
  ASSERT_TRUE(r.has_value()) << error_text(r);
  EXPECT_GT(r->params.intrinsics.cy, initial.intrinsics.cy + 0.15 * initial.intrinsics.fy + 10.0);
  // The same optimum as from a start at the true principal point.
  initial.intrinsics.cy = truth.cy;
  const auto near = optimize_scheimpflug_intrinsics_staged(scene.dataset, initial, opts, {}, tight(120));
  ASSERT_TRUE(near.has_value()) << error_text(near);
  EXPECT_NEAR(r->params.intrinsics.cy, near->params.intrinsics.cy, 0.05);
  EXPECT_NEAR(r->params.sensor.tilt_x, near->params.sensor.tilt_x, 1e-4);
  EXPECT_NEAR(r->params.sensor.tilt_y, near->params.sensor.tilt_y, 1e-4);
  EXPECT_NEAR(r->mean_reproj_error, near->mean_reproj_error, 1e-6);
  EXPECT_NEAR(r->params.intrinsics.cy, truth.cy, 10.0);
  EXPECT_NEAR(r->params.sensor.tilt_x, kTilt.tilt_x, 0.01);
}

// A start at the true principal point, as manual seeds give it: the final run, the only
// one that frees cx and cy, lowers the cost, yet its mean pixel error may come out a
// hair above the full run's. Judged by the mean it is then refused and the principal
// point stays exactly where it started; judged by cost (loss none) it is kept. With a
// robust loss the costs of the two runs are not comparable and the mean still judges.
TEST(ScheimpflugStagedSweep, FinalRunJudgedByCostKeepsTheFreedPrincipalPoint) {
  ScheimpflugIntrinsicsSolveOptions opts;
  opts.fix_distortion = {.k3 = true, .p1 = true, .p2 = true};
  ScheimpflugStagedInitOptions by_cost;
  by_cost.final_judged_by_cost = true;
  int held_by_mean = 0;
  for (unsigned seed = 1; seed <= 6; ++seed) {
    const auto scene = planar_synthetic::make_scene(tilted_camera(brown_conrady()),
                                                    {.views = 10, .noise_px = 0.2, .seed = seed});
    const auto& truth = std::get<core::FxFyCxCySkew>(scene.camera.intrinsics);
    ScheimpflugIntrinsicsParams start = rough_start(scene, core::BrownConrady5{});
    start.intrinsics.cx = truth.cx;
    start.intrinsics.cy = truth.cy;
    const auto mean = optimize_scheimpflug_intrinsics_staged(scene.dataset, start, opts, {}, tight(60));
    const auto cost = optimize_scheimpflug_intrinsics_staged(scene.dataset, start, opts, by_cost, tight(60));
    ASSERT_TRUE(mean.has_value() && cost.has_value()) << seed;
    EXPECT_NE(cost->params.intrinsics.cx, start.intrinsics.cx) << seed;
    EXPECT_LE(cost->report.final_cost, mean->report.final_cost) << seed;
    if (mean->params.intrinsics.cx == start.intrinsics.cx) {
      ++held_by_mean;
      EXPECT_LT(cost->report.final_cost, mean->report.final_cost) << seed;
      EXPECT_GT(cost->mean_reproj_error, mean->mean_reproj_error) << seed;
    }

    ScheimpflugIntrinsicsSolveOptions robust = opts;
    robust.robust_loss = ir::RobustLoss::huber(1.0);
    const auto a = optimize_scheimpflug_intrinsics_staged(scene.dataset, start, robust, {}, tight(60));
    const auto b = optimize_scheimpflug_intrinsics_staged(scene.dataset, start, robust, by_cost, tight(60));
    ASSERT_TRUE(a.has_value() && b.has_value()) << seed;
    EXPECT_EQ(a->params, b->params) << seed;
  }
  EXPECT_GT(held_by_mean, 0);  // the fault shows on this data
}

// Points of weight 0 at every even position, and a view of nothing but such points: the
// sweep gives the camera of the data without them. The seed runs keep at most 27 points
// a view, and a stride of 2 over all 54 would keep only the points of weight 0. The
// weightless view is left out of the seed runs and keeps its initial pose; the view the
// caller holds (the last) is found in the seed runs' shorter list and held there too.
TEST(ScheimpflugStagedSweep, ZeroWeightsLeaveTheCameraOfTheDataWithoutThem) {
  const auto scene = planar_synthetic::make_scene(tilted_camera(brown_conrady()), {.views = 8, .noise_px = 0.2});
  const ScheimpflugIntrinsicsParams initial = rough_start(scene, core::BrownConrady5{});
  ScheimpflugStagedInitOptions staged;
  staged.max_points_per_view = 27;
  ScheimpflugIntrinsicsSolveOptions opts;
  opts.fix_distortion = {.k3 = true, .p1 = true, .p2 = true};
  opts.fix_poses = {7};
  constexpr std::size_t kSilent = 2;

  core::PlanarDataset weighted = scene.dataset;
  core::PlanarDataset reduced;
  ScheimpflugIntrinsicsParams reduced_initial = initial;
  reduced_initial.camera_se3_target.clear();
  for (std::size_t v = 0; v < weighted.views.size(); ++v) {
    core::CorrespondenceView& obs = weighted.views[v].obs;
    obs.weights.assign(obs.len(), v == kSilent ? 0.0 : 1.0);
    for (std::size_t j = 0; j < obs.len(); j += 2) obs.weights[j] = 0.0;
    if (v == kSilent) continue;
    core::View<core::NoMeta>& kept = reduced.views.emplace_back();
    for (std::size_t j = 1; j < obs.len(); j += 2) {
      kept.obs.points_3d.push_back(obs.points_3d[j]);
      kept.obs.points_2d.push_back(obs.points_2d[j]);
    }
    reduced_initial.camera_se3_target.push_back(initial.camera_se3_target[v]);
  }
  ScheimpflugIntrinsicsSolveOptions reduced_opts = opts;
  reduced_opts.fix_poses = {6};

  const auto got = optimize_scheimpflug_intrinsics_staged(weighted, initial, opts, staged, tight(100));
  const auto want = optimize_scheimpflug_intrinsics_staged(reduced, reduced_initial, reduced_opts, staged, tight(100));
  ASSERT_TRUE(got.has_value()) << error_text(got);
  ASSERT_TRUE(want.has_value()) << error_text(want);
  // The same weighted problem, solved to the tight tolerances from different scales of
  // its cost: the two stop within rounding of one optimum.
  const auto& k = got->params.intrinsics;
  const auto& w = want->params.intrinsics;
  EXPECT_NEAR(k.fx, w.fx, 1e-6);
  EXPECT_NEAR(k.fy, w.fy, 1e-6);
  EXPECT_NEAR(k.cx, w.cx, 1e-6);
  EXPECT_NEAR(k.cy, w.cy, 1e-6);
  EXPECT_NEAR(got->params.sensor.tilt_x, want->params.sensor.tilt_x, 1e-9);
  EXPECT_NEAR(got->params.sensor.tilt_y, want->params.sensor.tilt_y, 1e-9);
  EXPECT_NEAR(got->report.final_cost, want->report.final_cost, 1e-9 * want->report.final_cost);
  EXPECT_EQ(got->params.camera_se3_target[7], initial.camera_se3_target[7]);
  EXPECT_LT((got->params.camera_se3_target[kSilent].translation - initial.camera_se3_target[kSilent].translation)
                .norm(),
            1e-12);
  EXPECT_NEAR(k.fx, std::get<core::FxFyCxCySkew>(scene.camera.intrinsics).fx, 8.0);
}

// The seed runs share the worker pool; the sweep compares them in grid order, so one
// thread and several give the same estimate, bit for bit.
TEST(ScheimpflugStagedSweep, SameEstimateOnOneThreadAndOnThePool) {
  const lumetra_test::CoresScope cores(8);  // several threads, even under taskset
  const auto scene = planar_synthetic::make_scene(tilted_camera(brown_conrady()), {.views = 10, .noise_px = 0.3});
  const ScheimpflugIntrinsicsParams initial = rough_start(scene, core::BrownConrady5{});
  ScheimpflugStagedInitOptions staged;
  staged.tilt_y_seeds = {-0.05, 0.0, 0.05};  // 15 seed runs, more than the pool's threads
  auto run = [&](std::size_t threads) {
    const core::ThreadLimitScope limit(threads);
    return optimize_scheimpflug_intrinsics_staged(scene.dataset, initial, {}, staged, tight(40));
  };
  const auto one = run(1);
  ASSERT_TRUE(one.has_value()) << error_text(one);
  for (std::size_t threads : {2, 4, 8}) {
    const auto many = run(threads);
    ASSERT_TRUE(many.has_value()) << error_text(many);
    EXPECT_EQ(many->params, one->params) << threads;
    EXPECT_EQ(many->report, one->report) << threads;
    EXPECT_EQ(many->mean_reproj_error, one->mean_reproj_error) << threads;
  }
}

TEST(ScheimpflugStagedSweep, BothTiltsFixedIsOneRunWithTheCallersOptions) {
  const auto scene = planar_synthetic::make_scene(tilted_camera(brown_conrady()), {.views = 8, .noise_px = 0.2});
  ScheimpflugIntrinsicsParams initial = rough_start(scene, core::BrownConrady5{});
  initial.sensor = kTilt;
  ScheimpflugIntrinsicsSolveOptions opts;
  opts.fix_scheimpflug = {.tilt_x = true, .tilt_y = true};
  opts.bounds = ScheimpflugBounds{.fx = std::pair{700.0, 805.0}};
  opts.robust_loss = ir::RobustLoss::huber(1.0);
  const auto direct = optimize_scheimpflug_intrinsics(scene.dataset, initial, opts, tight(40));
  const auto staged = optimize_scheimpflug_intrinsics_staged(scene.dataset, initial, opts, {}, tight(40));
  ASSERT_TRUE(direct.has_value()) << error_text(direct);
  ASSERT_TRUE(staged.has_value()) << error_text(staged);
  EXPECT_EQ(staged->params, direct->params);
  EXPECT_EQ(staged->report, direct->report);
  EXPECT_EQ(staged->mean_reproj_error, direct->mean_reproj_error);
  EXPECT_LE(staged->params.intrinsics.fx, 805.0);
}

TEST(ScheimpflugStagedSweep, MaxItersZeroGivesOneIterationRuns) {
  const auto scene = planar_synthetic::make_scene(tilted_camera(brown_conrady()), {.views = 6});
  const auto r = optimize_scheimpflug_intrinsics_staged(scene.dataset, rough_start(scene, core::BrownConrady5{}), {},
                                                        {}, tight(0));
  ASSERT_TRUE(r.has_value()) << error_text(r);
  EXPECT_EQ(r->report.num_iters, 1u);
}

// Components whose factors all evaluate to zero: no run moves any parameter, so what
// the sweep returns is exactly the seed it chose.
class StillComponents final : public SolverComponents {
  class Zero final : public solver::SolverFactor {
   public:
    void evaluate(solver::BlockList<double>, std::span<double> r) const override {
      for (double& x : r) x = 0.0;
    }
    void evaluate(solver::BlockList<lumetra_optim::autodiff::Dual>,
                  std::span<lumetra_optim::autodiff::Dual> r) const override {
      for (auto& x : r) x = lumetra_optim::autodiff::Dual(0.0);
    }
  };

 public:
  std::shared_ptr<const solver::SolverManifold> manifold(ir::ManifoldKind kind) const override {
    return lumetra_optim::residuals::nlls_components().manifold(kind);
  }
  std::unique_ptr<const solver::SolverFactor> factor(const ir::FactorKind&) const override {
    return std::make_unique<Zero>();
  }
};

TEST(ScheimpflugStagedSweep, PicksTheSeedWithTheSmallestErrorAndKeepsTheEarlierOnATie) {
  const StillComponents still;
  ScheimpflugStagedInitOptions staged;
  staged.tilt_y_seeds = {-0.05, 0.0};

  {  // the grid point at the true tilts reprojects exactly: it must win
    core::CameraParams camera = tilted_camera(brown_conrady());
    camera.sensor = core::ScheimpflugParams{0.087, -0.05};
    const auto scene = planar_synthetic::make_scene(camera, {.views = 4});
    const auto initial = *ScheimpflugIntrinsicsParams::create_with_distortion(
        std::get<core::FxFyCxCySkew>(camera.intrinsics), camera.distortion, {0.0, 0.0}, scene.camera_se3_target);
    const auto r = optimize_scheimpflug_intrinsics_staged(scene.dataset, initial, {}, staged, tight(5), still);
    ASSERT_TRUE(r.has_value()) << error_text(r);
    EXPECT_EQ(r->params.sensor, (core::ScheimpflugParams{0.087, -0.05}));
    EXPECT_LT(r->mean_reproj_error, 1e-9);
  }
  {  // points on the optical axis's horizontal line do not see tilt_x: ±a tie exactly
    core::View<core::NoMeta> view;
    for (int j = 0; j < 6; ++j) {
      view.obs.points_3d.emplace_back(0.02 * (j - 2.5), 0.0, 0.0);
      view.obs.points_2d.emplace_back(640.0 + 20.0 * (j - 2.5) + 1.0, 480.0);
    }
    const core::PlanarDataset dataset = *core::PlanarDataset::create({view, view});
    const core::Iso3 pose{Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d(0, 0, 0.8)};
    core::BrownConrady5 radial;  // no tangential terms: y = 0 stays 0 through the lens
    radial.k1 = -0.2;
    const auto initial =
        *ScheimpflugIntrinsicsParams::create({800, 800, 640, 480, 0}, radial, {0.0, 0.0}, {pose, pose});
    staged.tilt_y_seeds = {0.0};
    for (const std::vector<double>& seeds : {std::vector<double>{0.1, -0.1}, std::vector<double>{-0.1, 0.1}}) {
      staged.tilt_x_seeds = seeds;
      const auto r = optimize_scheimpflug_intrinsics_staged(dataset, initial, {}, staged, tight(5), still);
      ASSERT_TRUE(r.has_value()) << error_text(r);
      EXPECT_EQ(r->params.sensor.tilt_x, seeds[0]);
    }
  }
}

TEST(ScheimpflugStagedSweep, FailuresOfTheSweep) {
  const auto scene = planar_synthetic::make_scene(tilted_camera(brown_conrady()), {.views = 3});
  const ScheimpflugIntrinsicsParams initial = rough_start(scene, core::BrownConrady5{});

  ScheimpflugStagedInitOptions empty;
  empty.tilt_y_seeds.clear();
  EXPECT_EQ(error_text(optimize_scheimpflug_intrinsics_staged(scene.dataset, initial, {}, empty, tight(5))),
            "numerical failure: all Scheimpflug tilt seeds failed to converge");

  // Every seed run fails: the last failure is returned.
  ScheimpflugIntrinsicsParams skewed = initial;
  skewed.intrinsics.skew = 1e-6;
  EXPECT_EQ(error_text(optimize_scheimpflug_intrinsics_staged(scene.dataset, skewed, {}, {}, tight(5))),
            "invalid input: intrinsics skew must be ~0 for 4-parameter packing");

  // A run that leaves every point behind the camera measures nothing: a failure, not a
  // calibration with an infinite (or zero) error. In the sweep each such seed is a failed
  // seed, so a sweep of them ends with the sweep's own message.
  ScheimpflugIntrinsicsParams behind = initial;
  for (auto& p : behind.camera_se3_target) p.translation.z() = -1.0;
  const StillComponents still;
  const std::string nothing = "invalid input: no valid projections for error computation";
  EXPECT_EQ(error_text(optimize_scheimpflug_intrinsics_with_backend(scene.dataset.views, behind, {}, tight(5), still)),
            nothing);
  EXPECT_EQ(error_text(optimize_scheimpflug_intrinsics_staged(scene.dataset, behind, {}, {}, tight(5), still)),
            "numerical failure: all Scheimpflug tilt seeds failed to converge");
}

}  // namespace
