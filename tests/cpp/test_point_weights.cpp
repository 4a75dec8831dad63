// Measurement weights are inverse variances: the residual is √w times the error, a
// robust loss acts on that weighted residual and the robot-pose priors keep their own
// sigmas. The refinements solve the whole objective divided by the mean weight (with the
// loop's absolute stop rules a solve of tiny weights used to end after its first step),
// dividing priors and loss scales alike, so that the problem is the caller's and the
// reported cost is the caller's; weights of 1 leave the solve as it was, and weights
// that are all 0 fail with insufficient data instead of returning the start as refined.
// Runs on the same views are compared by the error of the points they weigh.
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "laser_scene.hpp"
#include "laser_test_support.hpp"
#include "optim/problems/handeye.hpp"
#include "optim/problems/laserline.hpp"
#include "optim/problems/planar.hpp"
#include "optim/problems/point_weights.hpp"
#include "optim/problems/scheimpflug.hpp"
#include "planar_synthetic.hpp"
#include "test_problem_handeye_scene.hpp"
#include "test_support.hpp"

namespace {

namespace core = lumetra_core;
namespace ir = lumetra_optim::ir;
namespace problems = lumetra_optim::problems;
using namespace lumetra_optim::problems;
using lumetra_optim::solver::BackendSolveOptions;
using lumetra_test::error_text;

constexpr const char* kNoData = "insufficient data: need 1, got 0";

// The pipelines' solve settings: the loop's own tolerances.
BackendSolveOptions pipeline_options(std::size_t max_iters = 50) {
  BackendSolveOptions o;
  o.max_iters = max_iters;
  return o;
}

void weigh_all(std::vector<core::View<core::NoMeta>>& views, double w) {
  for (auto& view : views) view.obs.weights.assign(view.obs.len(), w);
}

TEST(PointWeights, UnitWeightsHaveMeanExactlyOneAndZeroWeightsMeasureNothing) {
  core::CorrespondenceView three;
  three.points_3d.assign(3, Eigen::Vector3d::Zero());
  three.points_2d.assign(3, Eigen::Vector2d::Zero());
  struct Case {
    std::vector<double> view_weights;      // of the three points ({}: none given)
    std::vector<double> laser_weights;     // of two laser pixels ({}: none given)
    double mean;
    bool all_zero;
  };
  const std::vector<Case> cases = {
      {{}, {}, 1.0, false},
      {{1.0, 1.0, 1.0}, {1.0, 1.0}, 1.0, false},
      {{0.0, 2.0, 0.0}, {}, 4.0 / 5.0, false},
      {{1e-6, 1e-6, 1e-6}, {1e-6, 1e-6}, 1e-6, false},
      {{0.0, 0.0, 0.0}, {0.0, -0.0}, 0.0, true},
  };
  for (const Case& c : cases) {
    core::CorrespondenceView view = three;
    view.weights = c.view_weights;
    PointWeights w;
    w.add(view);
    w.add(c.laser_weights, 2);
    EXPECT_DOUBLE_EQ(w.mean(), c.mean);
    EXPECT_EQ(w.all_zero(), c.all_zero);
    EXPECT_EQ(check_not_all_zero(w).has_value(), c.all_zero);
  }
  // Without weights the mean is one exactly, however many points (the division is skipped).
  PointWeights many;
  for (int i = 0; i < 1000; ++i) many.add(three);
  EXPECT_EQ(many.mean(), 1.0);
  EXPECT_FALSE(PointWeights().all_zero());
  EXPECT_EQ(PointWeights().mean(), 1.0);
  EXPECT_EQ(check_not_all_zero(PointWeights::of_views(std::vector<core::View<core::NoMeta>>{{}})), std::nullopt);
}

// Without a loss and without priors, every weight scaled by one constant (control: the
// same data without weights) leaves the refined camera where it was, to rounding, and
// the reported cost is in the caller's weights.
TEST(PointWeights, ScalingEveryWeightChangesNoRefinementWithoutLossOrPrior) {
  const auto scene = planar_synthetic::make_scene(planar_synthetic::brown_conrady_camera(), {.views = 8, .noise_px = 0.3});
  const auto poses = planar_synthetic::perturbed_poses(scene.camera_se3_target, 3);
  const auto planar_start =
      *PlanarIntrinsicsParams::create(planar_synthetic::perturbed_camera(scene.camera, core::BrownConrady5{}), poses);
  core::CameraParams tilted = planar_synthetic::brown_conrady_camera();
  tilted.sensor = core::ScheimpflugParams{0.1, -0.05};
  const auto tilted_scene = planar_synthetic::make_scene(tilted, {.views = 8, .noise_px = 0.3});
  const core::FxFyCxCySkew k = std::get<core::FxFyCxCySkew>(planar_synthetic::perturbed_camera(tilted, {}).intrinsics);
  const auto tilted_start = *ScheimpflugIntrinsicsParams::create(
      k, core::BrownConrady5{}, {0.08, -0.03}, planar_synthetic::perturbed_poses(tilted_scene.camera_se3_target, 5));

  struct Refined {
    core::FxFyCxCySkew intrinsics;
    double cost;
    std::size_t iters;
  };
  const auto planar = [&](double scale) {
    core::PlanarDataset data = scene.dataset;
    if (scale != 0.0) weigh_all(data.views, scale);
    auto e = optimize_planar_intrinsics(data, planar_start, {}, pipeline_options());
    EXPECT_TRUE(e.has_value()) << error_text(e);
    return Refined{std::get<core::FxFyCxCySkew>(e->params.camera.intrinsics), e->report.final_cost,
                   e->report.num_iters};
  };
  const auto scheimpflug = [&](double scale) {
    core::PlanarDataset data = tilted_scene.dataset;
    if (scale != 0.0) weigh_all(data.views, scale);
    auto e = optimize_scheimpflug_intrinsics(data, tilted_start, {}, pipeline_options());
    EXPECT_TRUE(e.has_value()) << error_text(e);
    return Refined{e->params.intrinsics, e->report.final_cost, e->report.num_iters};
  };

  struct Case {
    const char* what;
    std::function<Refined(double)> run;
    double scale;
  };
  for (const Case& c : {Case{"planar", planar, 1e-12}, Case{"planar", planar, 1e6},
                        Case{"scheimpflug", scheimpflug, 1e-6}}) {
    SCOPED_TRACE(testing::Message() << c.what << " scaled by " << c.scale);
    const Refined unit = c.run(0.0);
    const Refined scaled = c.run(c.scale);
    ASSERT_GT(unit.iters, 2u);
    EXPECT_EQ(scaled.iters, unit.iters);
    EXPECT_NEAR(scaled.intrinsics.fx, unit.intrinsics.fx, 1e-9 * unit.intrinsics.fx);
    EXPECT_NEAR(scaled.intrinsics.cx, unit.intrinsics.cx, 1e-9 * unit.intrinsics.fx);
    EXPECT_NEAR(scaled.intrinsics.cy, unit.intrinsics.cy, 1e-9 * unit.intrinsics.fx);
    EXPECT_NEAR(scaled.cost, c.scale * unit.cost, 1e-9 * c.scale * unit.cost);
  }
  // Weights of 1 given explicitly are the data without weights, bit for bit.
  const Refined ones = planar(1.0), none = planar(0.0);
  EXPECT_EQ(ones.intrinsics, none.intrinsics);
  EXPECT_EQ(ones.cost, none.cost);
}

// A robust loss acts on the weighted residual: weight w with scale a is weight 1 with
// scale a/√w (Huber, Cauchy) or a/w (Arctan), since the block's squared norm is w times
// the pixel one. For w = 4 the divided problems are the same bit for bit, so the camera
// is the same and the cost four times as large; for w = 3 they agree to rounding. The
// control shows the loss matters here: the same scale under weight 1 is another camera.
TEST(PointWeights, ARobustLossActsOnTheWeightedResidual) {
  // Started at the truth: a redescending loss (Arctan) started pixels away from the fit
  // sees every residual in its flat tail and stays where it started.
  const auto scene = planar_synthetic::make_scene(planar_synthetic::brown_conrady_camera(),
                                                  {.views = 6, .noise_px = 0.5, .outlier_fraction = 0.05});
  const auto start = *PlanarIntrinsicsParams::create(scene.camera, scene.camera_se3_target);
  const auto refine = [&](double weight, ir::RobustLoss loss) {
    core::PlanarDataset data = scene.dataset;
    if (weight != 1.0) weigh_all(data.views, weight);
    PlanarIntrinsicsSolveOptions opts;
    opts.robust_loss = loss;
    auto e = optimize_planar_intrinsics(data, start, opts, pipeline_options());
    EXPECT_TRUE(e.has_value()) << error_text(e);
    return *e;
  };
  struct Case {
    ir::RobustLoss loss;
    double weight;
    ir::RobustLoss unit_weight_loss;  // the same problem under weight 1
    bool exact;
  };
  const double a = 0.4;
  const std::vector<Case> cases = {
      {ir::RobustLoss::huber(a), 4.0, ir::RobustLoss::huber(a / 2.0), true},
      {ir::RobustLoss::cauchy(a), 4.0, ir::RobustLoss::cauchy(a / 2.0), true},
      {ir::RobustLoss::arctan(a), 4.0, ir::RobustLoss::arctan(a / 4.0), true},
      {ir::RobustLoss::huber(a), 3.0, ir::RobustLoss::huber(a / std::sqrt(3.0)), false},
      {ir::RobustLoss::arctan(a), 3.0, ir::RobustLoss::arctan(a / 3.0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << ir::debug_name(c.loss.kind) << " weight " << c.weight);
    const PlanarIntrinsicsEstimate weighted = refine(c.weight, c.loss);
    const PlanarIntrinsicsEstimate unit = refine(1.0, c.unit_weight_loss);
    const auto& kw = std::get<core::FxFyCxCySkew>(weighted.params.camera.intrinsics);
    const auto& ku = std::get<core::FxFyCxCySkew>(unit.params.camera.intrinsics);
    EXPECT_NE(weighted.params.camera, start.camera);  // the refinement moved
    if (c.exact) {
      EXPECT_EQ(weighted.params, unit.params);
      EXPECT_EQ(weighted.report.num_iters, unit.report.num_iters);
      EXPECT_EQ(weighted.report.final_cost, c.weight * unit.report.final_cost);
    } else {
      EXPECT_NEAR(kw.fx, ku.fx, 1e-8 * ku.fx);
      EXPECT_NEAR(kw.cx, ku.cx, 1e-8 * ku.fx);
      EXPECT_NEAR(kw.cy, ku.cy, 1e-8 * ku.fx);
      EXPECT_NEAR(weighted.report.final_cost, c.weight * unit.report.final_cost, 1e-9 * weighted.report.final_cost);
    }
    // Control: the caller's scale under weight 1 is a different problem.
    const core::FxFyCxCySkew kc = std::get<core::FxFyCxCySkew>(refine(1.0, c.loss).params.camera.intrinsics);
    EXPECT_GT(std::abs(kc.fx - kw.fx) + std::abs(kc.cx - kw.cx) + std::abs(kc.cy - kw.cy), 1e-3);
  }
}

// The laser problems take the mean over target and laser weights together, and their
// residuals also carry calib_weight and laser_weight: any common constant divides the
// whole objective exactly, so weight 4 on every target point and laser pixel is weight
// 1 with both Huber scales halved, bit for bit.
TEST(PointWeights, LaserLossesActOnTheWeightedResidualToo) {
  const lumetra_test::LaserScene scene = lumetra_test::make_laser_scene(5, 0.3, 21);
  problems::LaserlineParams start = lumetra_test::truth_of(scene);
  start.intrinsics.fx *= 1.01;
  start.plane.distance *= 1.02;
  const auto refine = [&](double weight, double calib_scale, double laser_scale) {
    std::vector<problems::LaserlineView> views = lumetra_test::views_of(scene);
    if (weight != 1.0) {
      for (auto& view : views) {
        view.obs.weights.assign(view.obs.len(), weight);
        view.meta.laser_weights.assign(view.meta.laser_pixels.size(), weight);
      }
    }
    problems::LaserlineSolveOptions opts;
    opts.calib_loss = ir::RobustLoss::huber(calib_scale);
    opts.laser_loss = ir::RobustLoss::huber(laser_scale);
    opts.laser_weight = 3.0;
    auto e = problems::optimize_laserline(views, start, opts, pipeline_options());
    EXPECT_TRUE(e.has_value()) << error_text(e);
    return *e;
  };
  const problems::LaserlineEstimate four = refine(4.0, 0.4, 0.2);
  const problems::LaserlineEstimate unit = refine(1.0, 0.2, 0.1);
  EXPECT_EQ(four.params, unit.params);
  EXPECT_EQ(four.report.final_cost, 4.0 * unit.report.final_cost);
  EXPECT_NE(four.params, refine(1.0, 0.4, 0.2).params);
}

// A robot-pose prior is the correction over its sigma: pixels of weight w weigh w times
// more against it, which is weight 1 with both sigmas √w times as large (for w = 4 the
// same problem bit for bit, for 1e-3 to rounding), and not weight 1 with the same sigmas.
TEST(PointWeights, PixelWeightsWeighAgainstTheRobotPosePriors) {
  handeye_test::Scene scene = handeye_test::make_scene(handeye_test::HandEyeMode::EyeInHand, 1, 10, 0.3, 41);
  std::mt19937 rng(5);
  for (std::size_t v = 1; v < scene.dataset.views.size(); ++v) {
    auto& robot = scene.dataset.views[v].meta.base_se3_gripper;
    robot = handeye_test::perturb(robot, 0.003, 0.001, rng);
  }
  const auto refine = [&](double weight, double sigma_factor) {
    problems::HandEyeDataset data = scene.dataset;
    if (weight != 1.0) {
      for (auto& view : data.views) view.obs.cameras[0]->weights.assign(view.obs.cameras[0]->len(), weight);
    }
    problems::HandEyeSolveOptions opts;
    opts.fix_extrinsics = {true};
    opts.refine_robot_poses = true;
    opts.robot_rot_sigma = 0.005 * sigma_factor;
    opts.robot_trans_sigma = 1e-3 * sigma_factor;
    auto e = problems::optimize_handeye(data, scene.truth, opts, pipeline_options());
    EXPECT_TRUE(e.has_value()) << error_text(e);
    return *e;
  };
  for (double weight : {4.0, 1e-3}) {
    SCOPED_TRACE(testing::Message() << "weight " << weight);
    const problems::HandEyeEstimate weighted = refine(weight, 1.0);
    const problems::HandEyeEstimate unit = refine(1.0, std::sqrt(weight));
    const problems::HandEyeEstimate same_sigmas = refine(1.0, 1.0);
    const Eigen::Vector3d t = weighted.params.handeye.translation;
    if (weight == 4.0) {
      EXPECT_EQ(weighted.params, unit.params);
      EXPECT_EQ(weighted.report.final_cost, weight * unit.report.final_cost);
    } else {
      EXPECT_LT((t - unit.params.handeye.translation).norm(), 1e-9);
      EXPECT_NEAR(weighted.report.final_cost, weight * unit.report.final_cost, 1e-9 * weighted.report.final_cost);
    }
    EXPECT_GT((t - same_sigmas.params.handeye.translation).norm(), 1e-5);  // metres
  }
}

TEST(PointWeights, RefinementsOfWeightlessDataFailWithInsufficientData) {
  const auto scene = planar_synthetic::make_scene(planar_synthetic::brown_conrady_camera(), {.views = 5, .noise_px = 0.3});
  const auto start = *PlanarIntrinsicsParams::create(
      planar_synthetic::perturbed_camera(scene.camera, core::BrownConrady5{}),
      planar_synthetic::perturbed_poses(scene.camera_se3_target, 3));
  core::PlanarDataset data = scene.dataset;
  weigh_all(data.views, 0.0);
  EXPECT_EQ(error_text(optimize_planar_intrinsics(data, start, {}, pipeline_options())), kNoData);
  // Control: one view of weight 0 only leaves that view out of the cost.
  data.views[1].obs.weights.assign(data.views[1].obs.len(), 1.0);
  EXPECT_EQ(error_text(optimize_planar_intrinsics(data, start, {}, pipeline_options())), "<ok>");

  // The laser device: the target points determine camera and poses, the laser pixels
  // the plane; each kind weighing 0 fails while what it determines is free.
  const lumetra_test::LaserScene laser_scene = lumetra_test::make_laser_scene(5, 0.1, 21);
  const problems::LaserlineParams truth = lumetra_test::truth_of(laser_scene);
  const auto solve = [&](bool zero_targets, bool zero_lasers, bool hold_all_but_plane, bool hold_plane) {
    std::vector<problems::LaserlineView> views = lumetra_test::views_of(laser_scene);
    for (auto& view : views) {
      if (zero_targets) view.obs.weights.assign(view.obs.len(), 0.0);
      if (zero_lasers) view.meta.laser_weights.assign(view.meta.laser_pixels.size(), 0.0);
    }
    problems::LaserlineSolveOptions opts;
    opts.fix_plane = hold_plane;
    if (hold_all_but_plane) {
      opts.fix_camera.intrinsics = {true, true, true, true};
      opts.fix_camera.distortion = {true, true, true, true, true};
      opts.fix_sensor = true;
      opts.fix_poses = {0, 1, 2, 3, 4};
    }
    return error_text(problems::optimize_laserline(views, truth, opts, pipeline_options()));
  };
  EXPECT_EQ(solve(false, false, false, false), "<ok>");
  EXPECT_EQ(solve(true, false, false, false), kNoData);
  EXPECT_EQ(solve(false, true, false, false), kNoData);
  EXPECT_EQ(solve(false, true, false, true), "<ok>");   // the plane held: nothing left to the pixels
  EXPECT_EQ(solve(true, false, true, false), "<ok>");   // only the plane free, as for a calibrated rig
}

// The comparison error leaves out the points of weight 0, and is the estimate's own
// mean where there are none.
TEST(PointWeights, RunsAreComparedByTheErrorOfTheWeightedPoints) {
  core::CameraParams tilted = planar_synthetic::brown_conrady_camera();
  tilted.sensor = core::ScheimpflugParams{0.1, -0.05};
  const auto scene = planar_synthetic::make_scene(tilted, {.views = 6, .noise_px = 0.3});
  const auto& k = std::get<core::FxFyCxCySkew>(tilted.intrinsics);
  auto estimate = optimize_scheimpflug_intrinsics(
      scene.dataset,
      *ScheimpflugIntrinsicsParams::create(k, std::get<core::BrownConrady5>(tilted.distortion), {0.1, -0.05},
                                           scene.camera_se3_target),
      {}, pipeline_options());
  ASSERT_TRUE(estimate.has_value()) << error_text(estimate);
  EXPECT_EQ(fitted_mean_error(scene.dataset.views, *estimate), estimate->mean_reproj_error);

  // View 0 weighs nothing and its pose is far off: its errors are not the fit's.
  std::vector<core::View<core::NoMeta>> views = scene.dataset.views;
  views[0].obs.weights.assign(views[0].obs.len(), 0.0);
  estimate->params.camera_se3_target[0].translation.x() += 0.05;
  const auto& p = estimate->params;
  const std::vector<core::View<core::NoMeta>> others(views.begin() + 1, views.end());
  const std::vector<core::Iso3> other_poses(p.camera_se3_target.begin() + 1, p.camera_se3_target.end());
  const double expected = compute_mean_reproj_error(others, p.intrinsics, p.distortion, other_poses, p.sensor);
  EXPECT_NEAR(fitted_mean_error(views, *estimate), expected, 1e-12);
  EXPECT_LT(expected, 0.5);
  EXPECT_GT(compute_mean_reproj_error(views, p.intrinsics, p.distortion, p.camera_se3_target, p.sensor), 5.0);
}

}  // namespace
