#include <cmath>
#include <random>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "core/parallel.hpp"
#include "linear/iterative_intrinsics.hpp"
#include "linear/planar_pose.hpp"
#include "optim/problems/planar.hpp"
#include "partial_views.hpp"
#include "pipeline/camera_start.hpp"
#include "synthetic_views.hpp"

namespace {

using lumetra_core::Iso3;
using lumetra_core::PinholeCamera;
using lumetra_linear::IterativeIntrinsicsOptions;
using lumetra_pipeline::planar_camera_start;
using lumetra_pipeline::StartRefinement;

IterativeIntrinsicsOptions options() {
  IterativeIntrinsicsOptions o;
  o.distortion_fit = {8, false, true};
  o.iterations = 2;
  return o;
}

PinholeCamera camera() {
  auto cam = lumetra_test::reference_camera();
  cam.dist.k3 = 0.0;  // the closed form and the start hold k3 at 0
  return cam;
}

// A robot turning its wrist with the camera on the flange: from one pose, every view
// turns the camera by up to 0.25 rad about each of its axes about a point 0.12 m
// behind it. The views determine the camera, but the full closed form's principal
// point lands far outside the image.
lumetra_core::PlanarDataset wrist_turns(const PinholeCamera& cam, std::size_t num_views, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> turn(-0.25, 0.25);
  const lumetra_test::GridSpec grid;
  const auto target = lumetra_test::grid_points(grid);
  const Iso3 base = lumetra_test::varied_pose(rng, grid, 0.6);
  const Eigen::Vector3d pivot(0.0, 0.0, -0.12);
  lumetra_core::PlanarDataset ds;
  while (ds.views.size() < num_views) {
    const Eigen::Vector3d w(turn(rng), turn(rng), turn(rng));
    const Eigen::Matrix3d r = Eigen::AngleAxisd(w.norm(), w.normalized()).toRotationMatrix();
    const Eigen::Vector3d centre = pivot - r * pivot;
    const Iso3 pose = Iso3::from_matrix_translation(r.transpose() * base.rotation_matrix(),
                                                    r.transpose() * (base.translation - centre));
    auto view = lumetra_test::observe(cam, pose, target, 0.0, rng);
    bool inside = view.points_2d.size() == target.size();
    for (const auto& p : view.points_2d) inside = inside && p.x() > 0 && p.x() < 1280 && p.y() > 0 && p.y() < 720;
    if (inside) ds.views.push_back({std::move(view), {}});
  }
  return ds;
}

TEST(PlanarCameraStart, ASoundClosedFormIsTheStartBitForBit) {
  const auto synth = lumetra_test::make_planar(camera(), 12, 0.3, 5);
  const auto closed = lumetra_linear::estimate_intrinsics_iterative(synth.dataset, options());
  const auto start = planar_camera_start(synth.dataset, options());
  ASSERT_TRUE(closed.has_value() && start.has_value());
  EXPECT_EQ(start->intrinsics, closed->intrinsics);
  EXPECT_EQ(start->distortion, closed->distortion);
  EXPECT_FALSE(start->refined.has_value());
}

TEST(PlanarCameraStart, WeakViewsGetARefinedStartAtTheTruth) {
  const auto cam = camera();
  for (unsigned seed : {0u, 3u, 5u, 7u}) {
    const auto ds = wrist_turns(cam, 8, seed);
    const auto closed = lumetra_linear::estimate_intrinsics_iterative(ds, options());
    const auto bounds = lumetra_linear::observed_pixel_bounds(ds);
    ASSERT_TRUE(bounds.has_value());
    // The case this is about: the closed form fails or puts the principal point
    // outside the pixels.
    EXPECT_TRUE(!closed || !bounds->contains(closed->intrinsics.cx, closed->intrinsics.cy)) << seed;

    const auto start = planar_camera_start(ds, options());
    ASSERT_TRUE(start.has_value()) << start.error().to_string();
    ASSERT_TRUE(start->refined.has_value()) << seed;
    EXPECT_NEAR(start->intrinsics.fx, cam.k.fx, 1e-6 * cam.k.fx) << seed;
    EXPECT_NEAR(start->intrinsics.fy, cam.k.fy, 1e-6 * cam.k.fy) << seed;
    EXPECT_NEAR(start->intrinsics.cx, cam.k.cx, 1e-4) << seed;
    EXPECT_NEAR(start->intrinsics.cy, cam.k.cy, 1e-4) << seed;
    EXPECT_NEAR(start->distortion.k1, cam.dist.k1, 1e-6) << seed;
    EXPECT_EQ(start->distortion.k3, 0.0);
    EXPECT_EQ(start->refined->camera_se3_target.size(), ds.views.size());
  }
}

TEST(PlanarCameraStart, RefinedOnRequestAndInTheCallersModel) {
  const auto cam = camera();
  const auto synth = lumetra_test::make_planar(cam, 10, 0.0, 2);
  const auto start = planar_camera_start(synth.dataset, options(), nullptr,
                                         lumetra_optim::ir::DistortionKind::Rational8, StartRefinement::Always);
  ASSERT_TRUE(start.has_value());
  ASSERT_TRUE(start->refined.has_value());
  EXPECT_TRUE(std::holds_alternative<lumetra_core::Rational8>(start->refined->camera.distortion));
  EXPECT_NEAR(start->intrinsics.fx, cam.k.fx, 1e-6 * cam.k.fx);
  EXPECT_NEAR(start->intrinsics.cx, cam.k.cx, 1e-4);
}

TEST(PlanarCameraStart, DataNothingCalibratesFailsAsTheClosedFormDoes) {
  auto ds = lumetra_test::make_planar(camera(), 5, 0.0, 6).dataset;
  for (int i : {0, 2, 4}) {
    for (auto& p : ds.views[i].obs.points_3d) p.y() = 0.0;  // target points on a line
  }
  const auto start = planar_camera_start(ds, options());
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().to_string(), "insufficient data: need 3, got 2");
}

// The views of `ds` with the target points of each view that does not see the origin
// taken about their own centroid, and the centroids (zero for the others).
std::pair<lumetra_core::PlanarDataset, std::vector<Eigen::Vector3d>> about_centroids(lumetra_core::PlanarDataset ds) {
  std::vector<Eigen::Vector3d> centroids;
  for (auto& view : ds.views) {
    Eigen::Vector3d c = Eigen::Vector3d::Zero();
    if (!lumetra_linear::sees_origin(view.obs.planar_points())) {
      for (const auto& p : view.obs.points_3d) c += p;
      c /= static_cast<double>(view.obs.points_3d.size());
    }
    for (auto& p : view.obs.points_3d) p -= c;
    centroids.push_back(c);
  }
  return {std::move(ds), std::move(centroids)};
}

TEST(PlanarCameraStart, ViewsOfPartOfTheBoardTakeTheClosedFormAndReachTheTruth) {
  // Steep views of a board larger than the image through strong barrel distortion:
  // most views do not see the board's origin, and the closed form of such views, once
  // judged weak for that alone, is the start. It is the start of the same views given
  // about their own centroids (bit for bit), with the same poses carried back, and
  // the refinement from it reaches the truth.
  const lumetra_core::CameraParams truth = lumetra_test::wide_camera(lumetra_test::wide_barrel());
  const auto k = std::get<lumetra_core::FxFyCxCySkew>(truth.intrinsics);
  for (unsigned seed : {2u, 5u, 10u, 14u}) {
    const auto views = lumetra_test::partial_views(truth, 10, seed);
    const lumetra_core::PlanarDataset& ds = views.dataset;
    std::size_t away = 0;
    for (const auto& view : ds.views) away += lumetra_linear::sees_origin(view.obs.planar_points()) ? 0 : 1;
    EXPECT_GE(away, 6u) << seed;
    const auto raw = lumetra_linear::iterative_intrinsics::raw_view_homographies(ds);
    const auto start = planar_camera_start(ds, options(), &raw);
    ASSERT_TRUE(start.has_value()) << seed;
    ASSERT_FALSE(start->refined.has_value()) << seed;
    const auto initial = lumetra_pipeline::camera_start_params(ds, raw, *start);
    ASSERT_TRUE(initial.has_value()) << seed;

    const auto [centred, centroids] = about_centroids(ds);
    const auto centred_raw = lumetra_linear::iterative_intrinsics::raw_view_homographies(centred);
    const auto centred_start = planar_camera_start(centred, options(), &centred_raw);
    ASSERT_TRUE(centred_start.has_value()) << seed;
    EXPECT_EQ(centred_start->intrinsics, start->intrinsics) << seed;
    EXPECT_EQ(centred_start->distortion, start->distortion) << seed;
    const auto centred_initial = lumetra_pipeline::camera_start_params(centred, centred_raw, *centred_start);
    ASSERT_TRUE(centred_initial.has_value()) << seed;
    for (std::size_t v = 0; v < ds.views.size(); ++v) {
      const Iso3& pose = initial->camera_se3_target[v];
      const Iso3& about = centred_initial->camera_se3_target[v];
      EXPECT_LT((pose.rotation_matrix() - about.rotation_matrix()).norm(), 1e-8) << seed << " view " << v;
      const Eigen::Vector3d carried = about.translation - about.rotation_matrix() * centroids[v];
      EXPECT_LT((pose.translation - carried).norm(), 1e-8) << seed << " view " << v;
    }

    lumetra_optim::problems::PlanarIntrinsicsSolveOptions solve;
    solve.fix_distortion.k3 = true;
    lumetra_optim::solver::BackendSolveOptions backend;
    backend.max_iters = 50;
    const auto refined = lumetra_optim::problems::optimize_planar_intrinsics(ds, *initial, solve, backend);
    ASSERT_TRUE(refined.has_value()) << seed;
    const auto got = std::get<lumetra_core::FxFyCxCySkew>(refined->params.camera.intrinsics);
    EXPECT_NEAR(got.fx, k.fx, 1e-6 * k.fx) << seed;
    EXPECT_NEAR(got.fy, k.fy, 1e-6 * k.fy) << seed;
    EXPECT_NEAR(got.cx, k.cx, 1e-3) << seed;
    EXPECT_NEAR(got.cy, k.cy, 1e-3) << seed;
  }
}

TEST(PlanarCameraStart, CandidatesOnThePoolGiveTheSameStartOnAnyNumberOfThreads) {
  // The candidates of views of part of the board, refined in Brown–Conrady and then
  // in the rational model (where a candidate settled above the Brown–Conrady winner
  // ends early), one thread or all of them.
  const lumetra_core::CameraParams truth = lumetra_test::wide_camera(lumetra_test::wide_barrel());
  for (unsigned seed : {1u, 4u}) {
    const auto ds = lumetra_test::partial_views(truth, 10, seed, 0.3).dataset;
    for (const auto model : {lumetra_optim::ir::DistortionKind::BrownConrady5, lumetra_optim::ir::DistortionKind::Rational8}) {
      const auto many = planar_camera_start(ds, options(), nullptr, model, StartRefinement::Always);
      std::optional<decltype(many)> one;
      {
        const lumetra_core::ThreadLimitScope single(1);
        one.emplace(planar_camera_start(ds, options(), nullptr, model, StartRefinement::Always));
      }
      ASSERT_TRUE(many.has_value() && one->has_value()) << seed;
      ASSERT_TRUE(many->refined.has_value() && (*one)->refined.has_value()) << seed;
      EXPECT_EQ(*many->refined, *(*one)->refined) << seed;
      EXPECT_EQ(many->intrinsics, (*one)->intrinsics) << seed;
    }
  }
}

}  // namespace
