// The focal length's deviation a solved problem reports (optim/problems/
// determination.hpp) against what it stands for: the spread of the focal lengths that
// refits of the same views under fresh noise give; a board that faces the camera, which
// leaves the focal length free; a focal length the problem holds; exact pixels judged at
// the floor they are given; and gross detection errors that a robust loss takes out,
// which are no noise of the views.
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "optim/problems/determination.hpp"
#include "optim/problems/planar.hpp"
#include "planar_synthetic.hpp"

namespace {

namespace core = lumetra_core;
namespace problems = lumetra_optim::problems;
namespace syn = planar_synthetic;

core::CameraParams camera() {
  core::CameraParams c = syn::brown_conrady_camera();
  std::get<core::BrownConrady5>(c.distortion).k3 = 0.0;
  return c;
}

double fx_of(const core::CameraParams& c) { return std::get<core::FxFyCxCySkew>(c.intrinsics).fx; }

// The planar problem as the calibrations solve it by default: k3 held.
problems::PlanarIntrinsicsSolveOptions k3_held() {
  problems::PlanarIntrinsicsSolveOptions o;
  o.fix_distortion.k3 = true;
  return o;
}

lumetra_optim::solver::BackendSolveOptions tight() {
  lumetra_optim::solver::BackendSolveOptions o;
  o.max_iters = 200;
  o.abs_tol = 1e-20;
  o.rel_tol = 1e-14;
  return o;
}

// The exact views with Gaussian noise of `sigma` per axis, and a gross error of ±40 px
// per axis on every `gross_every`-th point (0: none).
core::PlanarDataset noisy(const core::PlanarDataset& exact, double sigma, unsigned seed, std::size_t gross_every = 0) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, sigma);
  core::PlanarDataset out = exact;
  std::size_t k = 0;
  for (auto& view : out.views) {
    for (Eigen::Vector2d& px : view.obs.points_2d) {
      px += Eigen::Vector2d(gauss(rng), gauss(rng));
      if (gross_every > 0 && ++k % gross_every == 0) px += Eigen::Vector2d(40.0, -40.0);
    }
  }
  return out;
}

// The deviation of the camera refined on `data` from the truth.
double deviation_of_refit(const syn::Scene& scene, const core::PlanarDataset& data,
                          const problems::PlanarIntrinsicsSolveOptions& options, double floor,
                          double* refit_fx = nullptr) {
  const auto start = problems::PlanarIntrinsicsParams::create(scene.camera, scene.camera_se3_target);
  const auto estimate = problems::optimize_planar_intrinsics(data, *start, options, tight());
  EXPECT_TRUE(estimate.has_value());
  if (refit_fx != nullptr) *refit_fx = fx_of(estimate->params.camera);
  const auto solved = problems::planar_intrinsics_solved(data.views, estimate->params, options);
  EXPECT_TRUE(solved.has_value());
  const auto deviations = problems::focal_deviations(*solved, floor);
  EXPECT_TRUE(deviations.has_value());
  return deviations->front();
}

TEST(FocalDeviation, MatchesTheSpreadOfRefitsUnderFreshNoise) {
  // Five views at 0.5 px: the focal length is fixed to about half a per cent, and 60
  // refits measure its spread to within about 10 %.
  const syn::Scene scene = syn::make_scene(camera(), {.views = 5});
  const double truth = fx_of(scene.camera);
  std::vector<double> errors;
  double reported = 0.0;
  constexpr int kDraws = 60;
  for (int draw = 0; draw < kDraws; ++draw) {
    double fx = 0.0;
    reported += deviation_of_refit(scene, noisy(scene.dataset, 0.5, 100 + draw), k3_held(), 0.0, &fx);
    errors.push_back(fx / truth - 1.0);
  }
  double spread = 0.0;
  for (double e : errors) spread += e * e;
  spread = std::sqrt(spread / kDraws);
  reported /= kDraws;
  EXPECT_GT(spread, 1e-3);
  EXPECT_NEAR(reported / spread, 1.0, 0.3) << "reported " << reported << ", measured " << spread;
}

TEST(FocalDeviation, ABoardFacingTheCameraLeavesTheFocalLengthFree) {
  // Eight views facing the camera, rolled and moved about, exact pixels: a camera twice
  // as long sees them twice as far away alike.
  const core::CameraParams truth = camera();
  const core::AnyCamera model = *truth.build();
  const std::vector<Eigen::Vector3d> grid = syn::grid_points();
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  syn::Scene scene;
  scene.camera = truth;
  for (int v = 0; v < 8; ++v) {
    const Eigen::Quaterniond roll(Eigen::AngleAxisd(0.3 * uni(rng), Eigen::Vector3d::UnitZ()));
    const Eigen::Vector3d at(0.15 * uni(rng), 0.1 * uni(rng), 0.6 + 0.1 * uni(rng));
    const core::Iso3 pose = core::Iso3::from_eigen(roll, at - roll * Eigen::Vector3d(0.12, 0.075, 0.0));
    core::CorrespondenceView obs;
    for (const Eigen::Vector3d& p : grid) {
      obs.points_3d.push_back(p);
      obs.points_2d.push_back(*model.project_point_c(pose.transform_point(p)));
    }
    scene.camera_se3_target.push_back(pose);
    scene.dataset.views.push_back({std::move(obs), core::NoMeta{}});
  }
  const auto solved = problems::planar_intrinsics_solved(
      scene.dataset.views, *problems::PlanarIntrinsicsParams::create(truth, scene.camera_se3_target), k3_held());
  ASSERT_TRUE(solved.has_value());
  const auto deviations = problems::focal_deviations(*solved, 0.0015);
  ASSERT_TRUE(deviations.has_value());
  EXPECT_GT(deviations->front(), 1.0);
}

TEST(FocalDeviation, IsZeroForAFocalLengthTheProblemHolds) {
  const syn::Scene scene = syn::make_scene(camera(), {.views = 5});
  problems::PlanarIntrinsicsSolveOptions held = k3_held();
  held.fix_intrinsics.fx = true;
  held.fix_intrinsics.fy = true;
  EXPECT_EQ(deviation_of_refit(scene, noisy(scene.dataset, 0.5, 3), held, 0.0), 0.0);
}

TEST(FocalDeviation, ExactPixelsAreJudgedAtTheirFloor) {
  // The rows fit to rounding: the floor is their noise, and the deviation follows it.
  const syn::Scene scene = syn::make_scene(camera(), {.views = 5});
  const double at_floor = deviation_of_refit(scene, scene.dataset, k3_held(), 0.001);
  EXPECT_GT(at_floor, 0.0);
  EXPECT_NEAR(deviation_of_refit(scene, scene.dataset, k3_held(), 0.002) / at_floor, 2.0, 1e-6);
}

TEST(FocalDeviation, GrossDetectionErrorsAreNoNoiseOfTheViews) {
  // One point in 40 off by 40 px, fitted with a robust loss: the rows the loss takes
  // out carry no information, and the noise the deviation reads is the views' own (the
  // rows' median, which the few gross errors leave where it was).
  const syn::Scene scene = syn::make_scene(camera(), {.views = 12});
  problems::PlanarIntrinsicsSolveOptions robust = k3_held();
  robust.robust_loss = lumetra_optim::ir::RobustLoss::huber(1.0);
  const double clean = deviation_of_refit(scene, noisy(scene.dataset, 0.3, 9), robust, 0.0);
  const double gross = deviation_of_refit(scene, noisy(scene.dataset, 0.3, 9, 40), robust, 0.0);
  EXPECT_NEAR(gross / clean, 1.0, 0.2) << "clean " << clean << ", with gross errors " << gross;
}

}  // namespace
