// The focal length's deviation a solved problem reports (optim/problems/
// determination.hpp) against what it stands for: the spread of the focal lengths that
// refits of the same views under fresh noise give; a board that faces the camera, which
// leaves the focal length free; a focal length the problem holds; exact pixels judged at
// the floor they are given; and gross detection errors that a robust loss takes out,
// which are no noise of the views. Then the quick reading from the solve's own
// linearisation against the exact one: the same numbers on sound views and stations,
// and no answer where it cannot vouch for one (a focal length left free, a lens whose
// terms nearly trade off, a record of another solution or another description).
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "optim/problems/determination.hpp"
#include "optim/problems/handeye.hpp"
#include "optim/problems/planar.hpp"
#include "planar_synthetic.hpp"
#include "test_problem_handeye_scene.hpp"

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

// Eight views facing the camera, rolled and moved about, exact pixels: a camera twice
// as long sees them twice as far away alike.
syn::Scene facing_scene() {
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
  return scene;
}

TEST(FocalDeviation, ABoardFacingTheCameraLeavesTheFocalLengthFree) {
  const syn::Scene scene = facing_scene();
  const core::CameraParams& truth = scene.camera;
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

// ---- the quick reading ------------------------------------------------------------

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// `tight()` keeping the products the judgement reads.
lumetra_optim::solver::BackendSolveOptions kept() {
  lumetra_optim::solver::BackendSolveOptions o = tight();
  o.keep_products_of = problems::judged_rows;
  return o;
}

// The views refined from the truth with the products kept, and the problem at the
// solution with its solve's linearisation (`judged` describes it; by default as solved).
problems::SolvedProblem solved_with_record(const syn::Scene& scene, const core::PlanarDataset& data,
                                           const problems::PlanarIntrinsicsSolveOptions& options,
                                           const problems::PlanarIntrinsicsSolveOptions* judged = nullptr) {
  const auto start = problems::PlanarIntrinsicsParams::create(scene.camera, scene.camera_se3_target);
  const auto estimate = problems::optimize_planar_intrinsics(data, *start, options, kept());
  EXPECT_TRUE(estimate.has_value());
  auto solved = problems::planar_intrinsics_solved(data.views, estimate->params, judged ? *judged : options);
  EXPECT_TRUE(solved.has_value());
  EXPECT_NE(estimate->report.linearization.record, nullptr);
  solved->linearization = estimate->report.linearization.record;
  return std::move(*solved);
}

// Quick and exact readings of one problem; the quick one must answer.
void expect_same_reading(const problems::SolvedProblem& solved, double floor) {
  const auto exact = problems::focal_deviations(solved, floor);
  const auto quick = problems::quick_focal_deviations(solved, floor);
  ASSERT_TRUE(exact.has_value());
  ASSERT_TRUE(quick.has_value()) << "the quick reading deferred";
  ASSERT_EQ(quick->size(), exact->size());
  for (std::size_t c = 0; c < exact->size(); ++c) {
    // The same information, one iteration earlier and through normal equations: on
    // converged views the two agree far inside the factor of two a pass allows.
    EXPECT_NEAR((*quick)[c] / (*exact)[c], 1.0, 1e-2) << "camera " << c << ": quick " << (*quick)[c] << ", exact "
                                                      << (*exact)[c];
  }
}

// The same views with every point weighted `weight` (an objective the solve divides).
core::PlanarDataset weighted(core::PlanarDataset data, double weight) {
  for (auto& view : data.views) view.obs.weights.assign(view.obs.points_3d.size(), weight);
  return data;
}

TEST(QuickReading, AgreesWithTheExactOneOnSoundViews) {
  const syn::Scene scene = syn::make_scene(camera(), {.views = 12});
  problems::PlanarIntrinsicsSolveOptions k3_free;
  problems::PlanarIntrinsicsSolveOptions robust = k3_held();
  robust.robust_loss = lumetra_optim::ir::RobustLoss::huber(1.0);
  struct Case {
    const char* name;
    core::PlanarDataset data;
    problems::PlanarIntrinsicsSolveOptions options;
  };
  const Case cases[] = {
      {"0.5 px, k3 held", noisy(scene.dataset, 0.5, 21), k3_held()},
      {"0.3 px, k3 free", noisy(scene.dataset, 0.3, 22), k3_free},
      {"gross errors under a robust loss", noisy(scene.dataset, 0.3, 23, 40), robust},
      {"points weighted 4 (a divided objective)", weighted(noisy(scene.dataset, 0.5, 24), 4.0), k3_held()},
      {"points weighted 1e-3", weighted(noisy(scene.dataset, 0.5, 25), 1e-3), k3_held()},
      {"weighted points under a robust loss", weighted(noisy(scene.dataset, 0.3, 26, 40), 4.0), robust},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_reading(solved_with_record(scene, c.data, c.options), 0.00175);
  }
}

TEST(QuickReading, AgreesWithTheExactOneOnStationsWithRobotPosePriors) {
  // The whole hand-eye problem is judged: the stations' priors fix what the views
  // alone leave to the noise. One camera and a rig of two (a noise of its own each).
  for (std::size_t cameras : {1u, 2u}) {
    SCOPED_TRACE(cameras);
    const handeye_test::Scene s = handeye_test::make_scene(lumetra_optim::ir::HandEyeMode::EyeInHand, cameras, 12,
                                                           0.3, 31);
    problems::HandEyeSolveOptions opts;
    opts.fix_extrinsics = {true};
    opts.refine_robot_poses = true;
    opts.robot_rot_sigma = 0.002;
    opts.robot_trans_sigma = 0.001;
    const auto estimate = problems::optimize_handeye(s.dataset, s.truth, opts, kept());
    ASSERT_TRUE(estimate.has_value());
    auto solved = problems::handeye_solved(s.dataset, *estimate, opts);
    ASSERT_TRUE(solved.has_value());
    solved->linearization = estimate->report.linearization.record;
    expect_same_reading(*solved, 0.00175);
  }
}

TEST(QuickReading, LeavesToTheExactOneWhatItCannotVouchFor) {
  // A board that faces the camera (`facing_scene`).
  {
    SCOPED_TRACE("a facing board");
    const syn::Scene scene = facing_scene();
    // Exact pixels leave it free to rounding: no answer (the exact reading's is +inf).
    const problems::SolvedProblem exact_pixels = solved_with_record(scene, scene.dataset, k3_held());
    EXPECT_FALSE(problems::quick_focal_deviations(exact_pixels, 0.00175).has_value());
    EXPECT_EQ(problems::focal_deviations(exact_pixels, 0.00175)->front(), kInfinity);
    // At 0.3 px the noise and the lens give it a little information: where the quick
    // reading answers, it reads the exact reading's deviation, far beyond any pass.
    const problems::SolvedProblem noisy_pixels = solved_with_record(scene, noisy(scene.dataset, 0.3, 41), k3_held());
    const auto quick = problems::quick_focal_deviations(noisy_pixels, 0.00175);
    const auto exact = problems::focal_deviations(noisy_pixels, 0.00175);
    ASSERT_TRUE(exact.has_value());
    EXPECT_GT(exact->front(), 0.3);
    if (quick) EXPECT_NEAR(quick->front() / exact->front(), 1.0, 1e-2);
  }
  // A rational lens, whose six radial terms nearly trade off: normal equations lose
  // the focal length's information to rounding.
  {
    SCOPED_TRACE("a rational lens");
    core::CameraParams rational = camera();
    rational.distortion =
        core::Rational8{.k1 = 0.3, .k2 = -0.05, .k3 = 0.01, .k4 = 0.5, .k5 = 0.02, .k6 = 0.001, .p1 = 5e-4,
                        .p2 = -3e-4, .iters = 8};
    const syn::Scene scene = syn::make_scene(rational, {.views = 12});
    const problems::SolvedProblem solved = solved_with_record(scene, noisy(scene.dataset, 0.3, 42), k3_held());
    EXPECT_FALSE(problems::quick_focal_deviations(solved, 0.00175).has_value());
    EXPECT_TRUE(problems::focal_deviations(solved, 0.00175).has_value());
  }
}

TEST(QuickReading, ReadsOnlyTheRecordOfTheJudgedSolutionAndDescription) {
  const syn::Scene scene = syn::make_scene(camera(), {.views = 12});
  const core::PlanarDataset data = noisy(scene.dataset, 0.5, 51);
  const problems::SolvedProblem sound = solved_with_record(scene, data, k3_held());
  ASSERT_TRUE(problems::quick_focal_deviations(sound, 0.00175).has_value());

  problems::SolvedProblem without = sound;
  without.linearization = nullptr;
  EXPECT_FALSE(problems::quick_focal_deviations(without, 0.00175).has_value()) << "no record";

  problems::SolvedProblem moved = sound;
  moved.solution.at("cam")[0] *= 1.001;  // a camera changed after its fit
  EXPECT_FALSE(problems::quick_focal_deviations(moved, 0.00175).has_value()) << "another solution";

  problems::PlanarIntrinsicsSolveOptions held = k3_held();
  held.fix_intrinsics.cx = true;  // judged with a held principal point it was not solved with
  EXPECT_FALSE(
      problems::quick_focal_deviations(solved_with_record(scene, data, k3_held(), &held), 0.00175).has_value())
      << "other fixed entries";

  problems::PlanarIntrinsicsSolveOptions robust = k3_held();
  robust.robust_loss = lumetra_optim::ir::RobustLoss::huber(1.0);
  EXPECT_FALSE(
      problems::quick_focal_deviations(solved_with_record(scene, data, k3_held(), &robust), 0.00175).has_value())
      << "another loss";

  core::PlanarDataset fewer = data;
  fewer.views.pop_back();
  const std::vector<core::Iso3> poses(scene.camera_se3_target.begin(), scene.camera_se3_target.end() - 1);
  auto other_views = problems::planar_intrinsics_solved(
      fewer.views, *problems::PlanarIntrinsicsParams::create(scene.camera, poses), k3_held());
  ASSERT_TRUE(other_views.has_value());
  other_views->linearization = sound.linearization;
  EXPECT_FALSE(problems::quick_focal_deviations(*other_views, 0.00175).has_value()) << "other views";
}

}  // namespace
