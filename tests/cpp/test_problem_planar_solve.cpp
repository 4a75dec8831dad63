// Planar intrinsics problem on synthetic scenes with known ground truth (a 9×6 grid,
// fx ≈ 800, Brown–Conrady): exact recovery without noise, estimates explained by the
// noise with noise, robustness to gross outliers with a Huber loss, and fix masks that
// hold bit for bit.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/homography.hpp"
#include "linear/iterative_intrinsics.hpp"
#include "linear/planar_pose.hpp"
#include "optim/params.hpp"
#include "optim/problems/planar.hpp"
#include "planar_synthetic.hpp"

namespace {

namespace core = lumetra_core;
namespace ir = lumetra_optim::ir;
namespace syn = planar_synthetic;
using namespace lumetra_optim::problems;
using lumetra_optim::solver::BackendSolveOptions;

BackendSolveOptions solve_options(std::size_t max_iters = 100) {
  BackendSolveOptions o;
  o.max_iters = max_iters;
  return o;
}

const core::FxFyCxCySkew& intrinsics_of(const core::CameraParams& c) {
  return std::get<core::FxFyCxCySkew>(c.intrinsics);
}

// Largest relative intrinsics error against the truth.
double intrinsics_rel_error(const core::CameraParams& got, const core::CameraParams& truth) {
  const auto& a = intrinsics_of(got);
  const auto& b = intrinsics_of(truth);
  return std::max({std::abs(a.fx - b.fx) / b.fx, std::abs(a.fy - b.fy) / b.fy, std::abs(a.cx - b.cx) / b.cx,
                   std::abs(a.cy - b.cy) / b.cy});
}

Eigen::VectorXd distortion_vector(const core::CameraParams& c) {
  return lumetra_optim::params::pack_distortion_params(c.distortion);
}

// Rotation angle between two poses (radians) and translation distance (metres).
std::pair<double, double> pose_error(const core::Iso3& a, const core::Iso3& b) {
  const double angle = a.eigen_quat().angularDistance(b.eigen_quat());
  return {angle, (a.translation - b.translation).norm()};
}

// Covariance of [fx, fy, cx, cy, k1, k2, k3, p1, p2] that pixel noise of σ per axis
// gives a least-squares estimate in this scene: σ²·(JᵀJ)⁻¹ with J the Jacobian of all
// projected pixels by the camera parameters and a local (rotation vector, translation)
// perturbation of every pose, by central differences on the core camera model; the
// camera block of the inverse is the marginal covariance whatever the pose
// parametrisation.
Eigen::Matrix<double, 9, 9> camera_covariance(const core::PlanarDataset& data, const core::CameraParams& camera,
                                              const std::vector<core::Iso3>& poses, double sigma) {
  const Eigen::Index np = 9 + 6 * static_cast<Eigen::Index>(poses.size());
  const Eigen::VectorXd k0 = (Eigen::VectorXd(4) << intrinsics_of(camera).fx, intrinsics_of(camera).fy,
                              intrinsics_of(camera).cx, intrinsics_of(camera).cy)
                                 .finished();
  const Eigen::VectorXd d0 = distortion_vector(camera);
  auto pixels = [&](const Eigen::VectorXd& x) {
    core::CameraParams c = camera;
    c.intrinsics = core::FxFyCxCySkew{k0[0] + x[0], k0[1] + x[1], k0[2] + x[2], k0[3] + x[3], 0.0};
    core::BrownConrady5 d;
    d.k1 = d0[0] + x[4], d.k2 = d0[1] + x[5], d.k3 = d0[2] + x[6], d.p1 = d0[3] + x[7], d.p2 = d0[4] + x[8];
    c.distortion = d;
    const core::AnyCamera model = *c.build();
    std::vector<double> out;
    for (std::size_t v = 0; v < poses.size(); ++v) {
      const Eigen::Vector3d w = x.segment<3>(9 + 6 * static_cast<Eigen::Index>(v));
      const Eigen::Vector3d dt = x.segment<3>(12 + 6 * static_cast<Eigen::Index>(v));
      const Eigen::Matrix3d dr = w.norm() > 0 ? Eigen::AngleAxisd(w.norm(), w.normalized()).toRotationMatrix()
                                              : Eigen::Matrix3d::Identity();
      const Eigen::Matrix3d r = dr * poses[v].rotation_matrix();
      const Eigen::Vector3d t = poses[v].translation + dt;
      for (const Eigen::Vector3d& p : data.views[v].obs.points_3d) {
        const Eigen::Vector2d px = *model.project_point_c(r * p + t);
        out.push_back(px.x());
        out.push_back(px.y());
      }
    }
    return Eigen::Map<Eigen::VectorXd>(out.data(), static_cast<Eigen::Index>(out.size())).eval();
  };
  const Eigen::VectorXd zero = Eigen::VectorXd::Zero(np);
  Eigen::MatrixXd jac(pixels(zero).size(), np);
  for (Eigen::Index i = 0; i < np; ++i) {
    const double h = i < 4 ? 1e-3 : 1e-6;
    Eigen::VectorXd plus = zero, minus = zero;
    plus[i] = h;
    minus[i] = -h;
    jac.col(i) = (pixels(plus) - pixels(minus)) / (2.0 * h);
  }
  const Eigen::MatrixXd info = jac.transpose() * jac;
  const Eigen::MatrixXd cov = sigma * sigma * info.ldlt().solve(Eigen::MatrixXd::Identity(np, np));
  return cov.topLeftCorner<9, 9>();
}

// Squared Mahalanobis distance of the camera estimate from the truth.
double camera_mahalanobis2(const core::CameraParams& got, const core::CameraParams& truth,
                           const Eigen::Matrix<double, 9, 9>& cov) {
  Eigen::Matrix<double, 9, 1> e;
  e << intrinsics_of(got).fx - intrinsics_of(truth).fx, intrinsics_of(got).fy - intrinsics_of(truth).fy,
      intrinsics_of(got).cx - intrinsics_of(truth).cx, intrinsics_of(got).cy - intrinsics_of(truth).cy,
      distortion_vector(got) - distortion_vector(truth);
  return e.dot(cov.ldlt().solve(e));
}

PlanarIntrinsicsParams rough_start(const syn::Scene& s, core::DistortionParams start_distortion, unsigned seed = 11) {
  return *PlanarIntrinsicsParams::create(syn::perturbed_camera(s.camera, std::move(start_distortion)),
                                         syn::perturbed_poses(s.camera_se3_target, seed));
}

TEST(PlanarIntrinsicsSolve, NoiseFreeSceneIsRecoveredExactly) {
  for (std::size_t views : {8u, 20u}) {
    const auto scene = syn::make_scene(syn::brown_conrady_camera(), {.views = views, .seed = 3});
    const auto initial = rough_start(scene, core::BrownConrady5{});
    // Tolerances far below the defaults: without noise the cost falls towards zero and
    // the default stop on a small cost change would end the descent early.
    BackendSolveOptions tight = solve_options();
    tight.abs_tol = 1e-20;
    tight.rel_tol = 1e-14;
    tight.min_cost = 1e-24;
    const auto est = optimize_planar_intrinsics(scene.dataset, initial, {}, tight);
    ASSERT_TRUE(est.has_value()) << est.error().to_string();

    EXPECT_LT(intrinsics_rel_error(est->params.camera, scene.camera), 1e-6) << views;
    EXPECT_EQ(intrinsics_of(est->params.camera).skew, 0.0);
    const auto& dist = std::get<core::BrownConrady5>(est->params.camera.distortion);
    EXPECT_EQ(dist.iters, 8u);  // every unpacked iterative model
    const Eigen::VectorXd d_true = distortion_vector(scene.camera);
    const Eigen::VectorXd d_err = distortion_vector(est->params.camera) - d_true;
    for (Eigen::Index i = 0; i < 5; ++i) EXPECT_LT(std::abs(d_err[i]), 1e-6 * std::abs(d_true[i])) << i;
    ASSERT_EQ(est->params.camera_se3_target.size(), views);
    for (std::size_t v = 0; v < views; ++v) {
      const auto [angle, dist_m] = pose_error(est->params.camera_se3_target[v], scene.camera_se3_target[v]);
      EXPECT_LT(angle, 1e-7);
      EXPECT_LT(dist_m, 1e-7);
      EXPECT_NEAR(est->params.camera_se3_target[v].rotation.norm(), 1.0, 1e-15);
    }
    EXPECT_LT(est->mean_reproj_error, 1e-5);
    EXPECT_LT(est->report.final_cost, 1e-16);
    EXPECT_GT(est->report.num_iters, 0u);
    EXPECT_TRUE(std::holds_alternative<core::IdentitySensor>(est->params.camera.sensor));
  }
}

TEST(PlanarIntrinsicsSolve, RefinesTheClosedFormEstimate) {
  // The road of the calibration: iterative closed-form intrinsics, a pose per view from
  // its homography, then the refinement, which must land on the truth (no noise).
  const auto scene = syn::make_scene(syn::brown_conrady_camera(), {.views = 12, .seed = 8});
  const auto closed = lumetra_linear::estimate_intrinsics_iterative(scene.dataset, {});
  ASSERT_TRUE(closed.has_value());
  core::CameraParams start;
  start.intrinsics = closed->intrinsics;
  start.distortion = closed->distortion;
  std::vector<core::Iso3> poses;
  for (const auto& view : scene.dataset.views) {
    const auto h = lumetra_geometry::dlt_homography(view.obs.planar_points(), view.obs.points_2d);
    ASSERT_TRUE(h.has_value());
    const auto pose =
        lumetra_linear::estimate_planar_pose_from_h(closed->intrinsics.k_matrix(), *h, view.obs.planar_points());
    ASSERT_TRUE(pose.has_value());
    poses.push_back(*pose);
  }
  EXPECT_GT(intrinsics_rel_error(start, scene.camera), 1e-4);  // a real start, not the answer

  BackendSolveOptions tight = solve_options();
  tight.abs_tol = 1e-20;
  tight.rel_tol = 1e-14;
  tight.min_cost = 1e-24;
  const auto est = optimize_planar_intrinsics(scene.dataset, *PlanarIntrinsicsParams::create(start, poses), {}, tight);
  ASSERT_TRUE(est.has_value()) << est.error().to_string();
  EXPECT_LT(intrinsics_rel_error(est->params.camera, scene.camera), 1e-6);
  EXPECT_LT(est->mean_reproj_error, 1e-5);
}

TEST(PlanarIntrinsicsSolve, NoisySceneIsExplainedByTheNoise) {
  // 0.2 px per axis. At the least-squares minimum 2·cost/σ² follows a χ² law with
  // 2N − p degrees of freedom, the mean pixel error is about σ·√(π/2)·√(dof / 2N), and
  // the squared Mahalanobis distance of the nine camera parameters from the truth under
  // the covariance the noise gives them follows a χ² law with 9 degrees of freedom
  // (99.9 % quantile 27.9).
  const double sigma = 0.2;
  for (unsigned seed : {5u, 6u}) {
    const std::size_t views = 15;
    const auto scene = syn::make_scene(syn::brown_conrady_camera(), {.views = views, .noise_px = sigma, .seed = seed});
    const auto est = optimize_planar_intrinsics(scene.dataset, rough_start(scene, core::BrownConrady5{}), {},
                                                solve_options());
    ASSERT_TRUE(est.has_value()) << est.error().to_string();

    const double n_res = 2.0 * 54.0 * views;
    const double dof = n_res - (4 + 5 + 6.0 * views);
    const double chi2 = 2.0 * est->report.final_cost / (sigma * sigma);
    EXPECT_NEAR(chi2, dof, 5.0 * std::sqrt(2.0 * dof)) << seed;
    EXPECT_NEAR(est->mean_reproj_error, sigma * std::sqrt(M_PI / 2.0) * std::sqrt(dof / n_res), 0.02) << seed;

    const auto cov = camera_covariance(scene.dataset, scene.camera, scene.camera_se3_target, sigma);
    EXPECT_LT(camera_mahalanobis2(est->params.camera, scene.camera, cov), 27.9) << seed;
    // And each parameter on its own within 4 of its standard deviations.
    EXPECT_LT(std::abs(intrinsics_of(est->params.camera).fx - intrinsics_of(scene.camera).fx), 4.0 * std::sqrt(cov(0, 0)));
    EXPECT_LT(std::abs(intrinsics_of(est->params.camera).cx - intrinsics_of(scene.camera).cx), 4.0 * std::sqrt(cov(2, 2)));

    // The solve reached the minimum: starting from the truth gives the same cost.
    const auto from_truth = optimize_planar_intrinsics(
        scene.dataset, *PlanarIntrinsicsParams::create(scene.camera, scene.camera_se3_target), {}, solve_options());
    ASSERT_TRUE(from_truth.has_value());
    EXPECT_NEAR(est->report.final_cost, from_truth->report.final_cost, 1e-6 * from_truth->report.final_cost);
  }
}

TEST(PlanarIntrinsicsSolve, HuberLossKeepsGrossOutliersFromPullingTheEstimate) {
  const double sigma = 0.2;
  const std::size_t views = 12;
  const auto scene = syn::make_scene(syn::brown_conrady_camera(),
                                     {.views = views, .noise_px = sigma, .outlier_fraction = 0.05, .outlier_px = 40.0,
                                      .seed = 9});
  std::size_t outliers = 0;
  for (const auto& v : scene.outlier) outliers += std::count(v.begin(), v.end(), true);
  ASSERT_GT(outliers, 15u);  // about 5 % of 648

  const auto initial = rough_start(scene, core::BrownConrady5{});
  PlanarIntrinsicsSolveOptions robust;
  robust.robust_loss = ir::RobustLoss::huber(1.0);
  const auto huber = optimize_planar_intrinsics(scene.dataset, initial, robust, solve_options());
  const auto plain = optimize_planar_intrinsics(scene.dataset, initial, {}, solve_options());
  ASSERT_TRUE(huber.has_value()) << huber.error().to_string();
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();

  // With the loss the estimate stays about as close as the noise alone allows (an
  // outlier still pulls with the bounded Huber gradient, hence some slack over the
  // 27.9 of the clean case); without it, 40 px errors on 5 % of the points move the
  // camera by many standard deviations.
  const auto cov = camera_covariance(scene.dataset, scene.camera, scene.camera_se3_target, sigma);
  const double d2_huber = camera_mahalanobis2(huber->params.camera, scene.camera, cov);
  const double d2_plain = camera_mahalanobis2(plain->params.camera, scene.camera, cov);
  EXPECT_LT(d2_huber, 45.0);
  EXPECT_GT(d2_plain, 1000.0);
  // The mean error counts the outliers either way; losses never enter it.
  EXPECT_GT(huber->mean_reproj_error, 0.5);
}

TEST(PlanarIntrinsicsSolve, FixedParametersComeBackBitForBit) {
  const auto scene = syn::make_scene(syn::brown_conrady_camera(), {.views = 8, .noise_px = 0.1, .seed = 21});
  PlanarIntrinsicsParams initial = rough_start(scene, core::BrownConrady5{});
  auto& bc = std::get<core::BrownConrady5>(initial.camera.distortion);
  bc.k3 = -0.0081234567;
  bc.p2 = 1.23456789e-4;
  // A quaternion a rounding step off unit length: renormalising it would move it.
  initial.camera_se3_target[3].rotation *= 1.0 + 2e-16;

  PlanarIntrinsicsSolveOptions opts;
  opts.fix_intrinsics.fx = true;
  opts.fix_intrinsics.cy = true;
  opts.fix_distortion.k3 = true;
  opts.fix_distortion.p2 = true;
  opts.fix_poses = {3, 0};
  const auto est = optimize_planar_intrinsics(scene.dataset, initial, opts, solve_options());
  ASSERT_TRUE(est.has_value()) << est.error().to_string();

  const auto& k0 = intrinsics_of(initial.camera);
  const auto& k1 = intrinsics_of(est->params.camera);
  EXPECT_EQ(k1.fx, k0.fx);
  EXPECT_EQ(k1.cy, k0.cy);
  EXPECT_NE(k1.fy, k0.fy);
  EXPECT_NE(k1.cx, k0.cx);
  const auto& d1 = std::get<core::BrownConrady5>(est->params.camera.distortion);
  EXPECT_EQ(d1.k3, bc.k3);
  EXPECT_EQ(d1.p2, bc.p2);
  EXPECT_NE(d1.k1, bc.k1);
  EXPECT_EQ(est->params.camera_se3_target[0], initial.camera_se3_target[0]);
  EXPECT_EQ(est->params.camera_se3_target[3], initial.camera_se3_target[3]);
  EXPECT_NE(est->params.camera_se3_target[1], initial.camera_se3_target[1]);
}

TEST(PlanarIntrinsicsSolve, DistortionFlagsHoldForEveryModel) {
  // Data from a camera whose distortion every model can express (k3 = 0, no prism).
  core::CameraParams truth = syn::brown_conrady_camera();
  std::get<core::BrownConrady5>(truth.distortion).k3 = 0.0;
  const auto scene = syn::make_scene(truth, {.views = 10, .seed = 4});

  struct Case {
    const char* what;
    core::DistortionParams start;
    core::DistortionFixMask mask;
  };
  core::Rational8 rational;
  rational.k3 = 0.0;
  rational.k4 = 1e-3;  // wrong, and free whatever the flags say
  core::ThinPrism9 prism;
  prism.s2 = 2e-4;  // wrong, and free whatever the flags say
  core::Division1 division;
  division.lambda = -0.05;
  const std::vector<Case> cases = {
      {"rational, k3 holds k3 alone", rational, {false, false, true, false, false}},
      {"rational, every flag leaves k4..k6 free", rational, {true, true, true, true, true}},
      {"thin prism, p1 holds p1 alone", prism, {false, false, false, true, false}},
      {"thin prism, every flag leaves s1..s4 free", prism, {true, true, true, true, true}},
      {"division, k1 holds lambda", division, {true, false, false, false, false}},
  };
  for (const Case& c : cases) {
    PlanarIntrinsicsSolveOptions opts;
    opts.fix_distortion = c.mask;
    const auto initial = rough_start(scene, c.start);
    const auto est = optimize_planar_intrinsics(scene.dataset, initial, opts, solve_options(30));
    ASSERT_TRUE(est.has_value()) << c.what << ": " << est.error().to_string();
    ASSERT_EQ(est->params.camera.distortion.index(), c.start.index()) << c.what;
    const ir::DistortionKind kind = lumetra_optim::params::distortion_kind(c.start);
    const Eigen::VectorXd before = lumetra_optim::params::pack_distortion_params(c.start);
    const Eigen::VectorXd after = distortion_vector(est->params.camera);
    const std::vector<std::size_t> fixed = distortion_fixed_indices(kind, c.mask, ExtraDistortionTerms::Free);
    for (Eigen::Index i = 0; i < before.size(); ++i) {
      const bool held = std::find(fixed.begin(), fixed.end(), static_cast<std::size_t>(i)) != fixed.end();
      if (held) {
        EXPECT_EQ(after[i], before[i]) << c.what << " entry " << i;
      } else {
        EXPECT_NE(after[i], before[i]) << c.what << " entry " << i;
      }
    }
  }
}

TEST(PlanarIntrinsicsSolve, NoDistortionAndWeights) {
  core::CameraParams truth = syn::brown_conrady_camera();
  truth.distortion = core::NoDistortion{};
  auto scene = syn::make_scene(truth, {.views = 8, .seed = 2});
  // One pixel far off with weight 0: it leaves the cost but stays in the mean error.
  scene.dataset.views[0].obs.weights.assign(54, 1.0);
  scene.dataset.views[0].obs.weights[10] = 0.0;
  scene.dataset.views[0].obs.points_2d[10] += Eigen::Vector2d(540.0, 0.0);

  const auto est = optimize_planar_intrinsics(scene.dataset, rough_start(scene, core::NoDistortion{}), {},
                                              solve_options());
  ASSERT_TRUE(est.has_value()) << est.error().to_string();
  EXPECT_TRUE(std::holds_alternative<core::NoDistortion>(est->params.camera.distortion));
  EXPECT_LT(intrinsics_rel_error(est->params.camera, truth), 1e-6);
  EXPECT_NEAR(est->mean_reproj_error, 540.0 / (8 * 54), 1e-4);
}

TEST(PlanarIntrinsicsSolve, EveryPointBehindTheCameraIsAnError) {
  const auto scene = syn::make_scene(syn::brown_conrady_camera(), {.views = 2, .seed = 1});
  std::vector<core::Iso3> behind = scene.camera_se3_target;
  for (auto& p : behind) p.translation.z() = -p.translation.z();
  // Everything held: the solve returns the start, where nothing is in front.
  PlanarIntrinsicsSolveOptions opts;
  opts.fix_intrinsics = {true, true, true, true};
  opts.fix_distortion = {true, true, true, true, true};
  opts.fix_poses = {0, 1};
  const auto est = optimize_planar_intrinsics(scene.dataset, *PlanarIntrinsicsParams::create(scene.camera, behind),
                                              opts, solve_options());
  ASSERT_FALSE(est.has_value());
  EXPECT_TRUE(est.error().is<lumetra_optim::error::Core>());
  EXPECT_EQ(est.error().to_string(), "invalid input: no valid projections for error computation");
}

}  // namespace

namespace {

TEST(PlanarIntrinsicsSolve, AWatchReadsTheReportsCostsAndMayEndTheRun) {
  // Weights of 0.25 everywhere: the solve divides its objective by that mean and the
  // watch still reads the costs the report gives. Watched alone, the run takes its
  // course; ended at the third iteration, it returns there, neither capped nor stalled.
  auto scene = syn::make_scene(syn::brown_conrady_camera(), {.views = 8, .noise_px = 0.2, .seed = 3});
  for (auto& view : scene.dataset.views) view.obs.weights.assign(view.obs.points_3d.size(), 0.25);
  const auto initial = rough_start(scene, core::BrownConrady5{});
  const auto plain = optimize_planar_intrinsics(scene.dataset, initial, {}, solve_options());
  ASSERT_TRUE(plain.has_value());
  for (const std::size_t end_at : {std::size_t{0}, std::size_t{3}}) {
    std::vector<double> seen;
    BackendSolveOptions watched = solve_options();
    watched.watch = [&](std::size_t num_iters, double previous, double cost) {
      EXPECT_EQ(num_iters, seen.size() + 1);
      EXPECT_LT(cost, previous);
      seen.push_back(cost);
      return num_iters != end_at;
    };
    const auto est = optimize_planar_intrinsics(scene.dataset, initial, {}, watched);
    ASSERT_TRUE(est.has_value());
    if (end_at == 0) {
      EXPECT_EQ(est->params, plain->params);
      EXPECT_EQ(est->report, plain->report);
      EXPECT_EQ(seen.size() + 1, plain->report.num_iters);
    } else {
      EXPECT_EQ(est->report.num_iters, end_at);
      EXPECT_FALSE(est->report.capped || est->report.stalled);
      ASSERT_EQ(seen.size(), end_at);
      EXPECT_NEAR(seen.back(), est->report.final_cost, 1e-12 * est->report.final_cost);
    }
  }
}

}  // namespace
