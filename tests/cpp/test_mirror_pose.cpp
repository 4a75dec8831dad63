// A view at the worse of its two planar poses (optim/problems/mirror_pose.hpp,
// pipeline/mirror_poses.hpp): a far view settled at its mirror pose comes back to the
// truth, with the camera held and in every distortion model and sensor; a near view,
// or a view at its better pose, stays; a calibration that settled with a far view
// mirrored is refined again to the lower cost; and a hand-eye start takes a far station
// at the pose its robot motions agree with.
#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "core/camera_params.hpp"
#include "linear/handeye.hpp"
#include "optim/problems/mirror_pose.hpp"
#include "optim/problems/planar.hpp"
#include "optim/problems/pose_noise.hpp"
#include "pipeline/mirror_poses.hpp"
#include "distortion_models.hpp"
#include "synthetic_views.hpp"

namespace {

using lumetra_core::AnyCamera;
using lumetra_core::CameraParams;
using lumetra_core::CorrespondenceView;
using lumetra_core::Iso3;
using lumetra_core::PinholeCamera;
using lumetra_linear::handeye::poses_agreeing_with_motions;
namespace problems = lumetra_optim::problems;

constexpr double kDeg = std::numbers::pi / 180.0;

double angle_between(const Iso3& a, const Iso3& b) {
  return Eigen::AngleAxisd(a.rotation_matrix() * b.rotation_matrix().transpose()).angle();
}

// The grid seen from `distance`, tilted by `tilt` about an axis across the line of sight
// and turned by 0.3 rad about its normal, its centre a little off the optical axis.
Iso3 tilted_view(double distance, double tilt) {
  const Eigen::Matrix3d rot = Eigen::AngleAxisd(tilt, Eigen::Vector3d(0.8, 0.6, 0.0).normalized()).toRotationMatrix() *
                              Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  return Iso3::from_matrix_translation(rot, Eigen::Vector3d(0.05, -0.03, distance) -
                                                rot * lumetra_test::grid_centre({}));
}

// The reference camera's intrinsics with distortion `distortion` and a sensor tilted by
// 0.04 / −0.03 rad, or none.
CameraParams camera_with(lumetra_core::DistortionParams distortion, bool tilted) {
  const PinholeCamera reference = lumetra_test::reference_camera();
  CameraParams camera;
  camera.intrinsics = reference.k;
  camera.distortion = distortion;
  if (tilted) camera.sensor = lumetra_core::ScheimpflugParams{0.04, -0.03};
  return camera;
}

// The view's pose refined from `start` with the camera held (Gauss–Newton on its rows):
// the optimum of the basin `start` lies in.
template <class Camera>
Iso3 settled_from(const Camera& camera, const CorrespondenceView& view, Iso3 pose) {
  const std::vector<Camera> cameras{camera};
  const std::vector<Iso3> at_origin{Iso3::identity()};
  const problems::CalibrationView calibration{{{0, &view}}, pose};
  for (int step = 0; step < 30; ++step) {
    const problems::ViewPoseRows rows = problems::view_rows<Camera>(cameras, at_origin, calibration, pose);
    const Eigen::Matrix<double, 6, 1> xi = -rows.information().ldlt().solve(rows.gradient());
    const double angle = xi.head<3>().norm();
    const Eigen::Matrix3d turn = angle > 0.0 ? Eigen::AngleAxisd(angle, xi.head<3>() / angle).toRotationMatrix()
                                             : Eigen::Matrix3d::Identity();
    pose = Iso3::from_matrix_translation(turn * pose.rotation_matrix(), pose.translation + xi.tail<3>());
  }
  return pose;
}

// ---------------------------------------------------------------------------------
// The pixel's derivative by the point, for any camera

template <class M>
class MirrorPoseModels : public ::testing::Test {};
TYPED_TEST_SUITE(MirrorPoseModels, distortion_models::Types);

TYPED_TEST(MirrorPoseModels, PixelDerivativeByThePointIsTheProjections) {
  // Against central differences of the camera's own projection, untilted and tilted,
  // near the axis and in a corner where the distortion bends most.
  for (const bool tilted : {false, true}) {
    const auto camera = camera_with(distortion_models::realistic<TypeParam>(), tilted).build();
    ASSERT_TRUE(camera.has_value());
    for (const Eigen::Vector3d& p : {Eigen::Vector3d(0.01, -0.02, 0.8), Eigen::Vector3d(0.3, 0.2, 0.6)}) {
      const auto at = problems::pixel_derivatives(*camera, p, false);
      ASSERT_TRUE(at.has_value());
      EXPECT_EQ(at->pixel, *camera->project_camera_point(p));
      for (int axis = 0; axis < 3; ++axis) {
        // Steps of 1e-6 of the distance: the projection's third derivative leaves 1e-9.
        const Eigen::Vector3d d = 1e-6 * p.norm() * Eigen::Vector3d::Unit(axis);
        const Eigen::Vector2d numeric =
            (*camera->project_camera_point(p + d) - *camera->project_camera_point(p - d)) / (2e-6 * p.norm());
        EXPECT_LT((at->by_point.col(axis) - numeric).norm(), 1e-6 * at->by_point.norm())
            << (tilted ? "tilted, " : "") << "axis " << axis;
      }
    }
  }
}

TYPED_TEST(MirrorPoseModels, AFarViewAtItsMirrorPoseComesBackToTheTruth) {
  // Exact pixels of a view 2.4 m away, tilted 12°, settled at the pose its mirror image
  // leads to (the target tilted the other way about the line of sight, 15° and more
  // off): with the camera held, the view's better pose is the truth, to rounding. At
  // the truth the view has no better pose.
  for (const bool tilted : {false, true}) {
    SCOPED_TRACE(tilted ? "tilted sensor" : "untilted");
    const auto camera = camera_with(distortion_models::realistic<TypeParam>(), tilted).build();
    ASSERT_TRUE(camera.has_value());
    std::mt19937 rng(3);
    const Iso3 truth = tilted_view(2.4, 12.0 * kDeg);
    const CorrespondenceView view = lumetra_test::observe(*camera, truth, lumetra_test::grid_points({}), 0.0, rng);
    const auto plane = problems::target_plane(view.points_3d);
    ASSERT_TRUE(plane.has_value());
    const Iso3 at_mirror = settled_from(*camera, view, problems::mirrored(truth, *plane));
    ASSERT_GT(angle_between(at_mirror, truth), 15.0 * kDeg);
    const auto better = problems::better_planar_pose(*camera, view, at_mirror);
    ASSERT_TRUE(better.has_value());
    EXPECT_LT(angle_between(*better, truth), 1e-4 * kDeg);
    EXPECT_LT((better->translation - truth.translation).norm(), 1e-6);
    EXPECT_FALSE(problems::better_planar_pose(*camera, view, truth).has_value());
  }
}

// ---------------------------------------------------------------------------------
// One view, the camera held

TEST(MirrorPose, TheTargetsPlaneInAnyFrame) {
  // The grid in its z = 0 plane, the same grid turned and moved in its own frame, and
  // (no plane) its points along one row, or lifted off the plane by a millimetre.
  const auto grid = lumetra_test::grid_points({});
  const auto flat = problems::target_plane(grid);
  ASSERT_TRUE(flat.has_value());
  EXPECT_LT((flat->centroid - lumetra_test::grid_centre({})).norm(), 1e-15);
  EXPECT_EQ(flat->normal, Eigen::Vector3d::UnitZ());
  const Iso3 moved = tilted_view(0.3, 40.0 * kDeg);
  std::vector<Eigen::Vector3d> turned;
  for (const auto& p : grid) turned.push_back(moved * p);
  const auto plane = problems::target_plane(turned);
  ASSERT_TRUE(plane.has_value());
  EXPECT_LT((plane->centroid - moved * lumetra_test::grid_centre({})).norm(), 1e-12);
  EXPECT_NEAR(std::abs(plane->normal.dot(moved.rotation_matrix().col(2))), 1.0, 1e-12);
  const std::vector<Eigen::Vector3d> row(grid.begin(), grid.begin() + 9);
  EXPECT_FALSE(problems::target_plane(row).has_value());
  std::vector<Eigen::Vector3d> lifted = grid;
  lifted[20].z() = 1e-3;
  EXPECT_FALSE(problems::target_plane(lifted).has_value());
}

TEST(MirrorPose, ANoisyFarViewReturnsFromItsMirrorANearViewStays) {
  // 0.2 px: a far view at its mirror optimum returns within a degree of the truth (its
  // own noise moves it by tenths of a degree); a near view, sharp or blurred, tilted
  // little or much, and the far view at its better pose have no better pose.
  const PinholeCamera camera = lumetra_test::reference_camera();
  const auto target = lumetra_test::grid_points({});
  struct Case {
    const char* name;
    double distance, tilt, noise_px;
    bool from_mirror;  // the view settled at its mirror pose, or at the truth
    bool moves;
  };
  for (const Case& c : {Case{"2.4 m, 12°, at its mirror", 2.4, 12.0 * kDeg, 0.2, true, true},
                        Case{"2.4 m, 12°, at the truth", 2.4, 12.0 * kDeg, 0.2, false, false},
                        Case{"0.5 m, 12°", 0.5, 12.0 * kDeg, 0.3, false, false},
                        Case{"0.5 m, 35°", 0.5, 35.0 * kDeg, 0.3, false, false},
                        Case{"0.5 m, 12°, blurred", 0.5, 12.0 * kDeg, 2.0, false, false},
                        Case{"0.5 m, 12°, from its mirror", 0.5, 12.0 * kDeg, 0.3, true, false}}) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(5);
    const Iso3 truth = tilted_view(c.distance, c.tilt);
    const CorrespondenceView view = lumetra_test::observe(camera, truth, target, c.noise_px, rng);
    const auto plane = problems::target_plane(view.points_3d);
    ASSERT_TRUE(plane.has_value());
    const Iso3 settled = settled_from(camera, view, c.from_mirror ? problems::mirrored(truth, *plane) : truth);
    const auto better = problems::better_planar_pose(camera, view, settled);
    ASSERT_EQ(better.has_value(), c.moves);
    if (c.moves) EXPECT_LT(angle_between(*better, truth), 1.0 * kDeg);
  }
}

// ---------------------------------------------------------------------------------
// A calibration

// Ten views at 0.6 m and two far ones (2.2 and 2.4 m, tilted 12–14°) of the reference
// camera, 0.3 px.
struct FarViews {
  std::vector<Iso3> truth;
  lumetra_core::PlanarDataset dataset;
};
template <class Camera>
FarViews far_views(const Camera& camera, unsigned seed) {
  FarViews out;
  std::mt19937 rng(seed);
  const auto target = lumetra_test::grid_points({});
  out.truth.push_back(tilted_view(2.4, 14.0 * kDeg));
  out.truth.push_back(Iso3::from_matrix_translation(
      Eigen::AngleAxisd(-12.0 * kDeg, Eigen::Vector3d(0.2, 1.0, 0.0).normalized()).toRotationMatrix(),
      Eigen::Vector3d(-0.15, 0.1, 2.2) - lumetra_test::grid_centre({})));
  for (int v = 0; v < 10; ++v) out.truth.push_back(lumetra_test::varied_pose(rng, {}, 0.6));
  for (const Iso3& pose : out.truth) {
    out.dataset.views.push_back({lumetra_test::observe(camera, pose, target, 0.3, rng), {}});
  }
  return out;
}

// The true poses of `views` with far view 0 at its mirror pose.
std::vector<Iso3> with_first_mirrored(const FarViews& views) {
  std::vector<Iso3> out = views.truth;
  out[0] = problems::mirrored(views.truth[0], *problems::target_plane(views.dataset.views[0].obs.points_3d));
  return out;
}

TEST(MirrorPoses, ACalibrationSettledWithAFarViewMirroredIsRefinedToTheLowerCost) {
  // Started with far view 0 at its mirror pose, the planar refinement settles there;
  // refined again past it, the view comes back within 2° of the truth at a lower cost.
  // A calibration of the same views from the truth has nothing to refine again.
  const PinholeCamera camera = lumetra_test::reference_camera();
  const FarViews views = far_views(camera, 17);
  problems::PlanarIntrinsicsSolveOptions solve;
  solve.fix_distortion.k3 = true;
  lumetra_optim::solver::BackendSolveOptions backend;
  backend.max_iters = 50;
  const std::vector<Iso3> start = with_first_mirrored(views);
  const auto from_mirror = problems::PlanarIntrinsicsParams::from_pinhole(camera, start);
  ASSERT_TRUE(from_mirror.has_value());
  auto settled = problems::optimize_planar_intrinsics(views.dataset, *from_mirror, solve, backend);
  ASSERT_TRUE(settled.has_value());
  ASSERT_GT(angle_between(settled->params.camera_se3_target[0], views.truth[0]), 10.0 * kDeg);
  const double mirrored_cost = settled->report.final_cost;

  ASSERT_TRUE(lumetra_pipeline::refine_past_mirror_poses(views.dataset, *settled, solve, backend));
  EXPECT_LT(settled->report.final_cost, mirrored_cost);
  EXPECT_LT(angle_between(settled->params.camera_se3_target[0], views.truth[0]), 2.0 * kDeg);

  const auto from_truth = problems::PlanarIntrinsicsParams::from_pinhole(camera, views.truth);
  ASSERT_TRUE(from_truth.has_value());
  auto sound = problems::optimize_planar_intrinsics(views.dataset, *from_truth, solve, backend);
  ASSERT_TRUE(sound.has_value());
  EXPECT_NEAR(sound->report.final_cost, settled->report.final_cost, 1e-4 * sound->report.final_cost);
  EXPECT_FALSE(lumetra_pipeline::refine_past_mirror_poses(views.dataset, *sound, solve, backend));
  // A view the caller holds keeps its pose.
  solve.fix_poses = {0};
  auto held = problems::optimize_planar_intrinsics(views.dataset, *from_mirror, solve, backend);
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(lumetra_pipeline::better_planar_poses(views.dataset, held->params.camera, held->params.camera_se3_target,
                                                     solve.fix_poses)
                   .has_value());
}

TEST(MirrorPoses, ATiltedCalibrationSettledWithAFarViewMirroredIsRefinedToTheLowerCost) {
  // The same through a sensor tilted 0.04 / −0.03 rad, in the Scheimpflug problem: the
  // refinement again reaches the optimum that the refinement from the truth reaches.
  PinholeCamera pinhole = lumetra_test::reference_camera();
  pinhole.dist.k3 = 0.0;
  const lumetra_core::ScheimpflugParams tilt{0.04, -0.03};
  lumetra_core::ScheimpflugCamera camera;
  camera.k = pinhole.k;
  camera.dist = pinhole.dist;
  camera.sensor = tilt.compile();
  const FarViews views = far_views(camera, 23);
  problems::ScheimpflugIntrinsicsSolveOptions solve;
  solve.fix_distortion.k3 = true;
  lumetra_optim::solver::BackendSolveOptions backend;
  backend.max_iters = 50;
  const std::vector<Iso3> start = with_first_mirrored(views);
  const auto from_mirror = problems::ScheimpflugIntrinsicsParams::create(pinhole.k, pinhole.dist, tilt, start);
  ASSERT_TRUE(from_mirror.has_value());
  auto settled = problems::optimize_scheimpflug_intrinsics(views.dataset, *from_mirror, solve, backend);
  ASSERT_TRUE(settled.has_value());
  ASSERT_GT(angle_between(settled->params.camera_se3_target[0], views.truth[0]), 10.0 * kDeg);
  const double mirrored_cost = settled->report.final_cost;
  ASSERT_TRUE(lumetra_pipeline::refine_past_mirror_poses(views.dataset, *settled, solve, backend));
  EXPECT_LT(settled->report.final_cost, mirrored_cost);
  // Where the refinement from the truth settles: the view's own noise, through a tilted
  // sensor, leaves it a few degrees from the truth.
  const auto from_truth = problems::ScheimpflugIntrinsicsParams::create(pinhole.k, pinhole.dist, tilt, views.truth);
  ASSERT_TRUE(from_truth.has_value());
  const auto sound = problems::optimize_scheimpflug_intrinsics(views.dataset, *from_truth, solve, backend);
  ASSERT_TRUE(sound.has_value());
  // Both stop where a step changes the cost by a relative 1e-5, which leaves the far
  // view's tilt, the weakest direction of the fit, some tenths of a degree apart.
  EXPECT_NEAR(settled->report.final_cost, sound->report.final_cost, 1e-4 * sound->report.final_cost);
  EXPECT_LT(angle_between(settled->params.camera_se3_target[0], sound->params.camera_se3_target[0]), 0.5 * kDeg);
  EXPECT_LT(angle_between(settled->params.camera_se3_target[0], views.truth[0]), 5.0 * kDeg);
}

// ---------------------------------------------------------------------------------
// The hand-eye start

TEST(MirrorPoses, AHandEyeStartTakesAFarStationAtThePoseItsRobotMotionsAgreeWith) {
  // Eye-to-hand stations of exact poses, one far station given at its mirror pose (16°
  // off) with the truth as its second pose: the start takes the truth, and names the
  // mirror as the station's second pose. Given at the truth with the mirror as its
  // second pose, it stays; so does every station without a second pose.
  std::mt19937 rng(29);
  const Iso3 gripper_se3_target = Iso3::from_matrix_translation(
      Eigen::AngleAxisd(0.5, Eigen::Vector3d(0.4, 0.1, 0.9).normalized()).toRotationMatrix(),
      Eigen::Vector3d(0.02, -0.04, 0.15));
  const Iso3 camera_se3_base = Iso3::from_matrix_translation(
      Eigen::AngleAxisd(2.2, Eigen::Vector3d(0.7, 0.2, -0.3).normalized()).toRotationMatrix(),
      Eigen::Vector3d(0.1, 0.3, 0.9));
  std::vector<Iso3> camera_se3_target;
  for (int k = 0; k < 8; ++k) camera_se3_target.push_back(lumetra_test::varied_pose(rng, {}, 0.6));
  camera_se3_target[3] = tilted_view(2.3, 12.0 * kDeg);
  // base_se3_gripper = camera_se3_base⁻¹·camera_se3_target·gripper_se3_target⁻¹.
  std::vector<Iso3> robot;
  for (const Iso3& pose : camera_se3_target) {
    robot.push_back(camera_se3_base.inverse() * pose * gripper_se3_target.inverse());
  }
  const Iso3 mirror =
      problems::mirrored(camera_se3_target[3], *problems::target_plane(lumetra_test::grid_points({})));
  ASSERT_GT(angle_between(mirror, camera_se3_target[3]), 15.0 * kDeg);
  const auto noise_with = [&](const Iso3& second) {
    std::vector<lumetra_linear::handeye::StationNoise> noise(camera_se3_target.size());
    noise[3] = lumetra_linear::handeye::ObservationNoise{
        lumetra_linear::handeye::PoseCovariance::Identity() * 1e-6, Eigen::Matrix<double, 6, Eigen::Dynamic>(6, 0),
        second};
    return noise;
  };
  std::vector<Iso3> given = camera_se3_target;
  given[3] = mirror;
  const auto agreeing = poses_agreeing_with_motions(robot, given, 5.0, noise_with(camera_se3_target[3]));
  ASSERT_TRUE(agreeing.has_value());
  EXPECT_LT(angle_between(agreeing->b[3], camera_se3_target[3]), 1e-9);
  ASSERT_TRUE(agreeing->b_noise[3] && agreeing->b_noise[3]->other_pose);
  EXPECT_LT(angle_between(*agreeing->b_noise[3]->other_pose, mirror), 1e-9);
  for (std::size_t k = 0; k < given.size(); ++k) {
    if (k != 3) EXPECT_EQ(agreeing->b[k], given[k]);
  }
  EXPECT_FALSE(poses_agreeing_with_motions(robot, camera_se3_target, 5.0, noise_with(mirror)).has_value());
  EXPECT_FALSE(poses_agreeing_with_motions(robot, camera_se3_target, 5.0, {}).has_value());
}

}  // namespace
