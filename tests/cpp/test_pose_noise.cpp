// The noise a calibration leaves in its views' poses: ground truth from simulated views of
// a known camera (synthetic_views.hpp), refined from many noisy draws of their pixels.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <type_traits>
#include <vector>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "core/dataset.hpp"
#include "optim/problems/planar.hpp"
#include "optim/problems/pose_noise.hpp"
#include "pipeline/handeye_init.hpp"
#include "synthetic_views.hpp"

namespace {

using lumetra_core::CorrespondenceView;
using lumetra_core::Iso3;
using lumetra_core::PinholeCamera;
using lumetra_optim::problems::CalibrationView;
using lumetra_optim::problems::CameraError;
using lumetra_optim::problems::PoseCovariance;
using lumetra_optim::problems::ViewPoseRows;
using Vec6 = Eigen::Matrix<double, 6, 1>;

constexpr double kDeg = std::numbers::pi / 180.0;

// The pose perturbed on the left by ξ = [δθ; δt], the convention of the covariance.
Iso3 perturbed(const Iso3& pose, const Vec6& xi) {
  const double angle = xi.head<3>().norm();
  const Eigen::Matrix3d turn =
      angle > 0.0 ? Eigen::AngleAxisd(angle, xi.head<3>() / angle).toRotationMatrix() : Eigen::Matrix3d::Identity();
  return Iso3::from_matrix_translation(turn * pose.rotation_matrix(), pose.translation + xi.tail<3>());
}

// The ξ that takes `from` to `to`.
Vec6 step_between(const Iso3& from, const Iso3& to) {
  const Eigen::AngleAxisd turn(to.rotation_matrix() * from.rotation_matrix().transpose());
  Vec6 xi;
  xi << turn.angle() * turn.axis(), to.translation - from.translation;
  return xi;
}

// The grid seen from `distance`, the target tilted by `tilt` about an axis across the
// line of sight (`across`, in the image plane) and turned by `spin` about its normal.
Iso3 tilted_view(double distance, double tilt, const Eigen::Vector3d& across = {0.8, 0.6, 0.0}, double spin = 0.3) {
  const Eigen::Matrix3d rot = Eigen::AngleAxisd(tilt, across.normalized()).toRotationMatrix() *
                              Eigen::AngleAxisd(spin, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  return Iso3::from_matrix_translation(rot, Eigen::Vector3d(0.02, -0.01, distance) -
                                                rot * lumetra_test::grid_centre({}));
}

// The noise of one view of a camera held at its calibration.
std::optional<lumetra_optim::problems::PoseNoise> held_noise(const PinholeCamera& camera,
                                                             const CorrespondenceView& view, const Iso3& pose) {
  return lumetra_optim::problems::planar_pose_noise(camera, std::span(&view, 1), std::span(&pose, 1),
                                                    CameraError::Held)[0];
}

// Along each principal direction of `predicted`, the variance of `errors` over the
// predicted one.
std::vector<double> variance_ratios(const PoseCovariance& predicted, const std::vector<Vec6>& errors) {
  PoseCovariance observed = PoseCovariance::Zero();
  for (const Vec6& e : errors) observed += e * e.transpose() / static_cast<double>(errors.size());
  const Eigen::SelfAdjointEigenSolver<PoseCovariance> eig(predicted);
  std::vector<double> out;
  for (int k = 0; k < 6; ++k) {
    const Vec6 u = eig.eigenvectors().col(k);
    out.push_back(u.dot(observed * u) / eig.eigenvalues()[k]);
  }
  return out;
}

TEST(PoseNoise, RowsAreTheDerivativeOfTheResidualsByTheLeftPerturbation) {
  // The gradient Jᵀ·r of the rows against central differences of ½·Σ|r|² along ξ: the
  // rows' convention (rotation first, on the left, in the pose's output frame) and the
  // projection's derivative are both in it, with a second camera off the rig frame.
  const auto camera = lumetra_test::reference_camera();
  std::mt19937 rng(3);
  const auto target = lumetra_test::grid_points({});
  const Iso3 pose = tilted_view(0.7, 0.4);
  const Iso3 beside = Iso3::from_matrix_translation(
      Eigen::AngleAxisd(-0.08, Eigen::Vector3d::UnitY()).toRotationMatrix(), Eigen::Vector3d(-0.12, 0.0, 0.0));
  const std::vector<Iso3> cam_se3_rig{Iso3::identity(), beside};
  const std::vector<PinholeCamera> cameras{camera, camera};
  const CorrespondenceView first = lumetra_test::observe(camera, pose, target, 0.5, rng);
  const CorrespondenceView second = lumetra_test::observe(camera, cam_se3_rig[1] * pose, target, 0.5, rng);
  const CalibrationView view{{{0, &first}, {1, &second}}, pose};
  const auto rows_at = [&](const Iso3& p) {
    return lumetra_optim::problems::view_rows<PinholeCamera>(cameras, cam_se3_rig, view, p);
  };
  const ViewPoseRows rows = rows_at(pose);
  EXPECT_EQ(rows.rows(), 4 * target.size());
  for (int axis = 0; axis < 6; ++axis) {
    // Steps of 1e-6 rad and 1e-6 m: the cost's third derivative leaves 1e-9 of it.
    const double step = 1e-6;
    const Vec6 xi = step * Vec6::Unit(axis);
    const double ahead = rows_at(perturbed(pose, xi)).weighted_squares();
    const double behind = rows_at(perturbed(pose, -xi)).weighted_squares();
    EXPECT_NEAR(0.5 * (ahead - behind) / (2.0 * step), rows.gradient()[axis], 1e-5 * rows.gradient().norm())
        << "axis " << axis;
  }
}

TEST(PoseNoise, PixelDerivativesAreThoseOfTheCamerasProjection) {
  // The pixel bit for bit as the camera projects it, and its derivatives by the point and
  // by fx, fy, cx, cy, k1, k2, p1, p2 against central differences of the projection: an
  // untilted camera, and one with a tilted sensor; a point near the axis and one in a
  // corner, where distortion bends most.
  using lumetra_core::ScheimpflugCamera;
  const PinholeCamera camera = lumetra_test::reference_camera();
  ScheimpflugCamera tilted;
  tilted.k = camera.k;
  tilted.dist = camera.dist;
  tilted.dist.k3 = 0.01;
  tilted.sensor = lumetra_core::ScheimpflugParams{0.04, -0.03}.compile();
  const auto check = [](const auto& cam, const Eigen::Vector3d& p) {
    const auto at = lumetra_optim::problems::pixel_derivatives(cam, p, true);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->pixel, *cam.project_camera_point(p));
    for (int axis = 0; axis < 3; ++axis) {
      const double step = 1e-6 * p.norm();
      const Eigen::Vector3d d = step * Eigen::Vector3d::Unit(axis);
      const Eigen::Vector2d numeric = (*cam.project_camera_point(p + d) - *cam.project_camera_point(p - d)) / (2 * step);
      EXPECT_LT((at->by_point.col(axis) - numeric).norm(), 1e-6 * at->by_point.norm()) << "point axis " << axis;
    }
    std::decay_t<decltype(cam)> moved = cam;
    double* const values[] = {&moved.k.fx, &moved.k.fy, &moved.k.cx, &moved.k.cy,
                              &moved.dist.k1, &moved.dist.k2, &moved.dist.p1, &moved.dist.p2};
    for (int index = 0; index < 8; ++index) {
      const double step = index < 4 ? 1e-4 : 1e-7;
      const double kept = *values[index];
      *values[index] = kept + step;
      const Eigen::Vector2d ahead = *moved.project_camera_point(p);
      *values[index] = kept - step;
      const Eigen::Vector2d behind = *moved.project_camera_point(p);
      *values[index] = kept;
      const Eigen::Vector2d numeric = (ahead - behind) / (2 * step);
      EXPECT_LT((at->by_camera.col(index) - numeric).norm(), 1e-6 * (1.0 + numeric.norm())) << "parameter " << index;
    }
    EXPECT_FALSE(lumetra_optim::problems::pixel_derivatives(cam, Eigen::Vector3d(0.1, 0.1, -1.0), true).has_value());
  };
  for (const Eigen::Vector3d& p : {Eigen::Vector3d(0.01, -0.02, 0.8), Eigen::Vector3d(0.35, 0.22, 0.6)}) {
    check(camera, p);
    check(tilted, p);
  }
}

TEST(PoseNoise, AViewsOwnNoisePredictsTheScatterOfItsPoseAtAKnownCamera) {
  // Views near and far, sharp and blurred: poses refined from 400 noisy draws of each
  // (Gauss–Newton from the truth, the camera known) scatter as the covariance says:
  // along each of its principal directions the observed variance is within 25 % of the
  // predicted one (400 draws estimate a variance to 7 %: three standard deviations, with
  // room for the scatter's own estimate). A far view fixes its tilt worst.
  const auto camera = lumetra_test::reference_camera();
  const auto target = lumetra_test::grid_points({});
  struct Case {
    const char* name;
    double distance, tilt, noise_px;
    double min_deg, max_deg;  // the largest rotation deviation
  };
  for (const Case& c : {Case{"near, sharp", 0.5, 0.5, 0.2, 0.02, 0.1}, Case{"near, blurred", 0.5, 0.5, 2.0, 0.2, 1.0},
                        Case{"far", 2.2, 0.6, 0.5, 0.2, 1.0}}) {
    SCOPED_TRACE(c.name);
    const Iso3 truth = tilted_view(c.distance, c.tilt);
    std::mt19937 rng(11);
    PoseCovariance predicted = PoseCovariance::Zero();
    std::vector<Vec6> errors;
    const int draws = 400;
    for (int d = 0; d < draws; ++d) {
      const CorrespondenceView view = lumetra_test::observe(camera, truth, target, c.noise_px, rng);
      const CalibrationView calibration{{{0, &view}}, truth};
      const std::vector<PinholeCamera> cameras{camera};
      const std::vector<Iso3> at_origin{Iso3::identity()};
      Iso3 pose = truth;
      for (int step = 0; step < 6; ++step) {
        const ViewPoseRows rows =
            lumetra_optim::problems::view_rows<PinholeCamera>(cameras, at_origin, calibration, pose);
        pose = perturbed(pose, -rows.information().ldlt().solve(rows.gradient()));
      }
      const auto noise = held_noise(camera, view, pose);
      ASSERT_TRUE(noise.has_value());
      predicted += noise->covariance / draws;
      errors.push_back(step_between(truth, pose));
    }
    for (double ratio : variance_ratios(predicted, errors)) EXPECT_NEAR(ratio, 1.0, 0.25);
    const double rotation_deg =
        std::sqrt(Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(Eigen::Matrix3d(predicted.topLeftCorner<3, 3>()))
                      .eigenvalues()[2]) /
        kDeg;
    EXPECT_GT(rotation_deg, c.min_deg);
    EXPECT_LT(rotation_deg, c.max_deg);
  }
}

TEST(PoseNoise, ACalibrationsViewsInheritTheCamerasError) {
  // Six near views and two far ones calibrate the camera (k3 held, as the pipelines
  // hold it); over 200 draws of their pixels, the refined far views scatter as their
  // noise with the camera's error says, while their own noise alone falls short by the
  // camera's error, which reaches them in proportion to their distance.
  const auto camera = lumetra_test::reference_camera();
  const auto target = lumetra_test::grid_points({});
  std::vector<Iso3> truth;
  std::mt19937 layout(21);
  for (int v = 0; v < 6; ++v) truth.push_back(lumetra_test::varied_pose(layout, {}, 0.5));
  truth.push_back(tilted_view(2.0, 0.5, {1.0, 0.2, 0.0}, 0.2));
  truth.push_back(tilted_view(2.3, 0.45, {-0.3, 1.0, 0.0}, -0.4));
  const std::size_t far = 6;
  lumetra_optim::problems::PlanarIntrinsicsSolveOptions options;
  options.fix_distortion.k3 = true;
  lumetra_optim::solver::BackendSolveOptions backend;
  backend.max_iters = 50;
  std::mt19937 rng(13);
  const int draws = 200;
  std::vector<PoseCovariance> predicted(2, PoseCovariance::Zero()), held(2, PoseCovariance::Zero());
  std::vector<std::vector<Vec6>> errors(2);
  for (int d = 0; d < draws; ++d) {
    lumetra_core::PlanarDataset dataset;
    for (const Iso3& pose : truth) dataset.views.push_back({lumetra_test::observe(camera, pose, target, 0.5, rng), {}});
    const auto start = lumetra_optim::problems::PlanarIntrinsicsParams::from_pinhole(camera, truth);
    ASSERT_TRUE(start.has_value());
    const auto solved = lumetra_optim::problems::optimize_planar_intrinsics(dataset, *start, options, backend);
    ASSERT_TRUE(solved.has_value());
    const auto refined = solved->params.pinhole_camera();
    ASSERT_TRUE(refined.has_value());
    std::vector<CorrespondenceView> views;
    for (const auto& view : dataset.views) views.push_back(view.obs);
    const auto& poses = solved->params.camera_se3_target;
    const auto with_camera = lumetra_optim::problems::planar_pose_noise(*refined, views, poses);
    const auto without = lumetra_optim::problems::planar_pose_noise(*refined, views, poses, CameraError::Held);
    for (std::size_t k = 0; k < 2; ++k) {
      ASSERT_TRUE(with_camera[far + k] && without[far + k]);
      const auto& noise = *with_camera[far + k];
      predicted[k] += (noise.covariance + noise.shared * noise.shared.transpose()) / draws;
      // The view's own part is the one the camera held leaves.
      EXPECT_LT((noise.covariance - without[far + k]->covariance).norm(), 1e-12 * noise.covariance.norm());
      held[k] += without[far + k]->covariance / draws;
      errors[k].push_back(step_between(truth[far + k], poses[far + k]));
    }
  }
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(::testing::Message() << "far view " << k);
    // 200 draws estimate a variance to 10 %: three standard deviations.
    for (double ratio : variance_ratios(predicted[k], errors[k])) EXPECT_NEAR(ratio, 1.0, 0.3);
    const std::vector<double> short_by = variance_ratios(held[k], errors[k]);
    // Along the line of sight the camera's error outweighs the view's own a hundredfold.
    EXPECT_GT(*std::max_element(short_by.begin(), short_by.end()), 100.0);
  }
}

TEST(PoseNoise, AFarViewAlsoFitsItsMirrorImageANearOneDoesNot) {
  // Seen from afar with little tilt, a planar target tilted the other way about the line
  // of sight gives nearly the same pixels: the view reports that second pose, whose
  // normal is the first one's mirrored about the line of sight. A near view, or exact
  // pixels (no scatter to hide the difference), report none.
  const auto camera = lumetra_test::reference_camera();
  const auto target = lumetra_test::grid_points({});
  struct Case {
    const char* name;
    double distance, tilt, noise_px;
    bool second_pose;
  };
  for (const Case& c : {Case{"2.4 m, tilted 12°, 0.5 px", 2.4, 12.0 * kDeg, 0.5, true},
                        Case{"0.5 m, tilted 12°, 0.5 px", 0.5, 12.0 * kDeg, 0.5, false},
                        Case{"0.5 m, tilted 35°, 0.5 px", 0.5, 35.0 * kDeg, 0.5, false},
                        Case{"2.4 m, tilted 12°, exact", 2.4, 12.0 * kDeg, 0.0, false}}) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(5);
    const Iso3 truth = tilted_view(c.distance, c.tilt);
    const CorrespondenceView view = lumetra_test::observe(camera, truth, target, c.noise_px, rng);
    const auto noise = held_noise(camera, view, truth);
    ASSERT_TRUE(noise.has_value());
    ASSERT_EQ(noise->other.has_value(), c.second_pose);
    if (!c.second_pose) continue;
    const Eigen::Vector3d centre = truth * lumetra_test::grid_centre({});
    const Eigen::Vector3d sight = centre.normalized();
    const Eigen::Vector3d normal = truth.rotation_matrix().col(2);
    const Eigen::Vector3d mirrored = 2.0 * normal.dot(sight) * sight - normal;
    // Refined to the pixels, the mirror keeps within a few degrees of the exact one.
    EXPECT_LT(std::acos(std::min(1.0, noise->other->rotation_matrix().col(2).dot(mirrored))), 3.0 * kDeg);
    EXPECT_LT((*noise->other * lumetra_test::grid_centre({}) - centre).norm(), 0.02 * c.distance);
  }
}

TEST(PoseNoise, ARigViewTakesEveryCameraThatSawItAndTooFewPointsFixNothing) {
  const auto camera = lumetra_test::reference_camera();
  const auto target = lumetra_test::grid_points({});
  std::mt19937 rng(7);
  const Iso3 pose = tilted_view(0.8, 0.4);
  const Iso3 beside = Iso3::from_matrix_translation(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()).toRotationMatrix(),
                                                    Eigen::Vector3d(0.2, 0.0, 0.0));
  const std::vector<PinholeCamera> cameras{camera, camera};
  const std::vector<Iso3> cam_se3_rig{Iso3::identity(), beside};
  std::vector<lumetra_core::RigViewObs> views(1);
  views[0].cameras = {lumetra_test::observe(camera, pose, target, 0.3, rng), std::nullopt};
  const auto rig = [&] {
    return lumetra_optim::problems::rig_pose_noise<PinholeCamera>(cameras, cam_se3_rig, 0, views, std::span(&pose, 1),
                                                                  CameraError::Held)[0];
  };
  const auto alone = rig();
  const auto single = held_noise(camera, *views[0].cameras[0], pose);
  ASSERT_TRUE(alone && single);
  // One camera at the rig frame is the single camera.
  EXPECT_LT((alone->covariance - single->covariance).norm(), 1e-12 * single->covariance.norm());
  views[0].cameras[1] = lumetra_test::observe(camera, beside * pose, target, 0.3, rng);
  const auto both = rig();
  ASSERT_TRUE(both.has_value());
  EXPECT_LT(both->covariance.trace(), alone->covariance.trace());
  // With one camera, calibrating it apart is calibrating it with the poses.
  {
    std::vector<lumetra_core::RigViewObs> three_views(3);
    std::vector<Iso3> poses;
    std::mt19937 layout(9);
    for (auto& view : three_views) {
      poses.push_back(lumetra_test::varied_pose(layout, {}, 0.6));
      view.cameras = {lumetra_test::observe(camera, poses.back(), target, 0.3, rng)};
    }
    const std::vector<PinholeCamera> one{camera};
    const std::vector<Iso3> at_origin{Iso3::identity()};
    const auto refined = lumetra_optim::problems::rig_pose_noise<PinholeCamera>(one, at_origin, 0, three_views, poses,
                                                                               CameraError::Refined);
    const auto apart = lumetra_optim::problems::rig_pose_noise<PinholeCamera>(one, at_origin, 0, three_views, poses,
                                                                             CameraError::CalibratedApart);
    for (std::size_t v = 0; v < 3; ++v) {
      ASSERT_TRUE(refined[v] && apart[v]);
      const PoseCovariance a = refined[v]->shared * refined[v]->shared.transpose();
      const PoseCovariance b = apart[v]->shared * apart[v]->shared.transpose();
      EXPECT_LT((a - b).norm(), 1e-9 * a.norm());
    }
  }
  // Three points give six rows: nothing is left to measure the scatter by.
  CorrespondenceView three = *views[0].cameras[0];
  three.points_3d.resize(3);
  three.points_2d.resize(3);
  EXPECT_FALSE(held_noise(camera, three, pose).has_value());
}

TEST(PoseNoise, TheNoiseOfAPosesInverseFollowsTheInverse) {
  // The eye-in-hand start takes target_se3_camera, the inverse of the views' poses: the
  // noise it hands over moves with the inverse as a small step ξ of the pose moves it,
  // and a second pose is inverted with it.
  const Iso3 pose = tilted_view(1.3, 0.5);
  Vec6 v;
  v << 0.011, -0.02, 0.004, 0.003, 0.006, -0.025;
  Vec6 u;
  u << -0.003, 0.0, 0.009, 0.02, -0.01, 0.004;
  lumetra_linear::handeye::ObservationNoise noise{v * v.transpose(), u, pose};
  const auto inverse = lumetra_pipeline::inverse_pose_noise(pose, noise);
  ASSERT_TRUE(inverse.has_value());
  const double step = 1e-7;
  const Vec6 moved = step_between(pose.inverse(), perturbed(pose, step * v).inverse()) / step;
  EXPECT_LT((inverse->covariance - moved * moved.transpose()).norm(), 1e-6 * moved.squaredNorm());
  const Vec6 moved_shared = step_between(pose.inverse(), perturbed(pose, step * u).inverse()) / step;
  ASSERT_EQ(inverse->shared.cols(), 1);
  EXPECT_LT((inverse->shared.col(0) - moved_shared).norm(), 1e-6 * moved_shared.norm());
  ASSERT_TRUE(inverse->other_pose.has_value());
  EXPECT_LT((inverse->other_pose->translation - pose.inverse().translation).norm(), 1e-12);
  EXPECT_FALSE(lumetra_pipeline::inverse_pose_noise(pose, std::nullopt).has_value());
}

}  // namespace
