#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "core/parallel.hpp"
#include "cores_test_support.hpp"
#include "linear/scheimpflug_init.hpp"
#include "synthetic_views.hpp"

namespace {

using lumetra_core::BrownConrady5;
using lumetra_core::FxFyCxCySkew;
using lumetra_core::Iso3;
using lumetra_core::NoMeta;
using lumetra_core::PlanarDataset;
using lumetra_core::ScheimpflugCamera;
using lumetra_core::ScheimpflugParams;
using lumetra_core::View;
using lumetra_linear::error::Error;
using namespace lumetra_linear::scheimpflug_init;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const FxFyCxCySkew kTrueK{800.0, 780.0, 640.0, 360.0, 0.0};

ScheimpflugCamera tilted_camera(double tilt_x, double tilt_y, BrownConrady5 dist = {}) {
  ScheimpflugCamera cam;
  cam.k = kTrueK;
  cam.dist = dist;
  cam.sensor = ScheimpflugParams{tilt_x, tilt_y}.compile();
  return cam;
}

struct SyntheticTilted {
  std::vector<Iso3> camera_se3_target;
  PlanarDataset dataset;
};

// Views of the 9×6 grid through a tilted camera from varied poses, seeded.
SyntheticTilted make_tilted(const ScheimpflugCamera& cam, std::size_t num_views, double noise_px, unsigned seed) {
  std::mt19937 rng(seed);
  const lumetra_test::GridSpec grid{};
  const auto target = lumetra_test::grid_points(grid);
  SyntheticTilted out;
  for (std::size_t i = 0; i < num_views; ++i) {
    out.camera_se3_target.push_back(lumetra_test::varied_pose(rng, grid, 0.6));
    out.dataset.views.push_back({lumetra_test::observe(cam, out.camera_se3_target.back(), target, noise_px, rng), {}});
  }
  return out;
}

double rotation_angle_between(const Iso3& a, const Iso3& b) {
  return Eigen::AngleAxisd(a.rotation_matrix().transpose() * b.rotation_matrix()).angle();
}

// The score of a result as the initialiser ranks it: the returned error plus the
// penalties, the radial terms being zero.
double score_of(const ScheimpflugInitResult& r) {
  const auto& d = r.distortion;
  return r.mean_reproj_error + 0.25 * (d.p1 * d.p1 + d.p2 * d.p2) +
         0.25 * (r.sensor.tilt_x * r.sensor.tilt_x + r.sensor.tilt_y * r.sensor.tilt_y);
}

void expect_distortion_limits(const BrownConrady5& d) {
  EXPECT_EQ(d.k1, 0.0);
  EXPECT_EQ(d.k2, 0.0);
  EXPECT_EQ(d.k3, 0.0);
  EXPECT_LE(std::abs(d.p1), 0.05);
  EXPECT_LE(std::abs(d.p2), 0.05);
}

// ---------------------------------------------------------------------------------
// Option checks and failures of the whole call.

struct FailureCase {
  std::string name;
  std::size_t num_views;
  void (*adjust)(ScheimpflugIntrinsicsInitOptions&);
  Error expected;
};

TEST(ScheimpflugInit, OptionChecksInOrderAndCallFailures) {
  const auto data = make_tilted(tilted_camera(0.0, 0.0), 5, 0.0, 21);
  const Error no_seeds = Error::invalid_input("Scheimpflug init requires at least one tilt_x and tilt_y seed");
  const Error bad_max = Error::invalid_input("max_abs_tilt must be positive");
  const Error bad_step = Error::invalid_input("refine_step must be positive when refine_rounds > 0");
  const Error non_finite_seed = Error::invalid_input("tilt seeds must be finite");
  const Error all_failed = Error::numerical("all Scheimpflug initialization tilt candidates failed");

  const std::vector<FailureCase> cases = {
      {"two views", 2, [](auto&) {}, Error::insufficient_data(3, 2)},
      {"two views beat every option check", 2,
       [](auto& o) {
         o.tilt_y_seeds.clear();
         o.max_abs_tilt = kNaN;
         o.refine_step = 0.0;
       },
       Error::insufficient_data(3, 2)},
      {"empty tilt_y seeds", 5, [](auto& o) { o.tilt_y_seeds.clear(); }, no_seeds},
      {"empty tilt_x seeds before max_abs_tilt", 5,
       [](auto& o) {
         o.tilt_x_seeds.clear();
         o.max_abs_tilt = 0.0;
       },
       no_seeds},
      {"max_abs_tilt zero", 5, [](auto& o) { o.max_abs_tilt = 0.0; }, bad_max},
      {"max_abs_tilt negative", 5, [](auto& o) { o.max_abs_tilt = -0.1; }, bad_max},
      {"max_abs_tilt NaN", 5, [](auto& o) { o.max_abs_tilt = kNaN; }, bad_max},
      {"max_abs_tilt infinite", 5, [](auto& o) { o.max_abs_tilt = kInf; }, bad_max},
      {"max_abs_tilt before refine_step", 5,
       [](auto& o) {
         o.max_abs_tilt = -0.1;
         o.refine_step = 0.0;
       },
       bad_max},
      {"refine_step zero", 5,
       [](auto& o) {
         o.refine_rounds = 1;
         o.refine_step = 0.0;
       },
       bad_step},
      {"refine_step NaN", 5, [](auto& o) { o.refine_step = kNaN; }, bad_step},
      {"refine_step infinite", 5, [](auto& o) { o.refine_step = kInf; }, bad_step},
      {"refine_step negative", 5, [](auto& o) { o.refine_step = -0.01; }, bad_step},
      {"NaN tilt_x seed", 5, [](auto& o) { o.tilt_x_seeds[3] = kNaN; }, non_finite_seed},
      {"infinite tilt_y seed", 5, [](auto& o) { o.tilt_y_seeds.back() = -kInf; }, non_finite_seed},
      // Every seed is examined, also those paired with an out-of-range partner.
      {"NaN tilt_y seed beside an out-of-range tilt_x", 5,
       [](auto& o) {
         o.tilt_x_seeds = {0.5};
         o.tilt_y_seeds = {kNaN};
       },
       non_finite_seed},
      {"every seed beyond max_abs_tilt", 5,
       [](auto& o) {
         o.tilt_x_seeds = {0.4, -0.5};
         o.tilt_y_seeds = {0.0};
       },
       all_failed},
  };
  for (const auto& c : cases) {
    auto options = ScheimpflugIntrinsicsInitOptions{};
    c.adjust(options);
    PlanarDataset dataset = data.dataset;
    dataset.views.resize(c.num_views);
    const auto got = estimate_scheimpflug_intrinsics_iterative(dataset, options);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.expected) << c.name << ": " << got.error().to_string();
  }
}

TEST(ScheimpflugInit, NoRefinementRoundsIgnoresTheStep) {
  const auto data = make_tilted(tilted_camera(0.0, 0.0), 5, 0.0, 21);
  ScheimpflugIntrinsicsInitOptions options;
  options.refine_rounds = 0;
  options.refine_step = 0.0;
  EXPECT_TRUE(estimate_scheimpflug_intrinsics_iterative(data.dataset, options).has_value());
}

// Four points on one line: enough for a view, not for a homography.
View<NoMeta> collinear_view() {
  View<NoMeta> v;
  for (int i = 0; i < 4; ++i) {
    v.obs.points_3d.emplace_back(0.03 * i, 0.0, 0.0);
    v.obs.points_2d.emplace_back(600.0 + 20.0 * i, 300.0);
  }
  return v;
}

TEST(ScheimpflugInit, BaselineFailureWinsOverNonFiniteSeeds) {
  // Only two views give a homography, so the tilt-blind baseline fails first.
  auto data = make_tilted(tilted_camera(0.0, 0.0), 2, 0.0, 5);
  data.dataset.views.push_back(collinear_view());
  ScheimpflugIntrinsicsInitOptions options;
  options.tilt_x_seeds.push_back(kNaN);
  const auto got = estimate_scheimpflug_intrinsics_iterative(data.dataset, options);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), Error::insufficient_data(3, 2)) << got.error().to_string();
}

TEST(ScheimpflugInit, ViewTooSmallForScoringFailsEveryCandidate) {
  // The baseline skips a three-point view, but no candidate can rebuild a dataset
  // with it, and the decomposition fails on its homography.
  auto data = make_tilted(tilted_camera(0.05, 0.0), 4, 0.0, 5);
  data.dataset.views[1].obs.points_3d.resize(3);
  data.dataset.views[1].obs.points_2d.resize(3);
  const auto got = estimate_scheimpflug_intrinsics_iterative(data.dataset, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), Error::numerical("all Scheimpflug initialization tilt candidates failed"));
}

// ---------------------------------------------------------------------------------
// The pixel maps and the scoring against a known camera.

TEST(ScheimpflugInit, PixelMapsRemoveTiltAndDistortionOfTheTrueCamera) {
  BrownConrady5 dist;
  dist.k1 = -0.2;
  dist.k2 = 0.05;
  dist.p1 = 1e-3;
  dist.p2 = -5e-4;
  const auto tilted = tilted_camera(0.1, -0.05, dist);
  auto data = make_tilted(tilted, 3, 0.0, 9);
  // Weights must survive the rebuild of a view.
  data.dataset.views[0].obs.weights.assign(data.dataset.views[0].obs.len(), 0.5);

  ScheimpflugCamera plain = tilted_camera(0.0, 0.0);                // no tilt, no distortion
  ScheimpflugCamera untilted = tilted_camera(0.0, 0.0, dist);       // distortion kept
  const auto ideal = ideal_dataset(data.dataset.views, kTrueK, ScheimpflugParams{0.1, -0.05}.compile(), dist);
  const auto flat = untilt_dataset(data.dataset.views, kTrueK, ScheimpflugParams{0.1, -0.05}.compile());
  ASSERT_TRUE(ideal.has_value());
  ASSERT_TRUE(flat.has_value());
  for (std::size_t i = 0; i < data.dataset.views.size(); ++i) {
    const auto& pose = data.camera_se3_target[i];
    const auto& obs = data.dataset.views[i].obs;
    EXPECT_EQ((*ideal)[i].obs.points_3d, obs.points_3d);
    EXPECT_EQ((*ideal)[i].obs.weights, obs.weights);
    EXPECT_EQ((*flat)[i].obs.weights, obs.weights);
    for (std::size_t j = 0; j < obs.len(); ++j) {
      const Eigen::Vector3d p = pose * obs.points_3d[j];
      EXPECT_LT(((*ideal)[i].obs.points_2d[j] - *plain.project_point_c(p)).norm(), 1e-6);
      EXPECT_LT(((*flat)[i].obs.points_2d[j] - *untilted.project_point_c(p)).norm(), 1e-9);
    }
  }
}

TEST(ScheimpflugInit, MakeViewLikeReportsAMismatchAsCoreError) {
  const auto data = make_tilted(tilted_camera(0.0, 0.0), 1, 0.0, 3);
  const auto got = make_view_like(data.dataset.views[0], {Eigen::Vector2d(1.0, 2.0)});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is<lumetra_linear::error::Core>()) << got.error().to_string();
}

TEST(ScheimpflugInit, TrueCandidateScoresZeroErrorAndRecoversTheCamera) {
  // Noise-free, distortion-free: untilting with the true K and tilt leaves a plain
  // pinhole camera, so intrinsics and poses come back exactly and only the tilt
  // penalty remains in the score.
  const auto data = make_tilted(tilted_camera(0.1, -0.05), 6, 0.0, 13);
  const auto scored =
      score_candidate(data.dataset.views, CandidateSeed{{0.1, -0.05}, kTrueK}, ScheimpflugIntrinsicsInitOptions{});
  ASSERT_TRUE(scored.has_value()) << scored.error().to_string();
  const auto& r = scored->result;
  EXPECT_LT(r.mean_reproj_error, 1e-6);
  EXPECT_NEAR(scored->score, 0.25 * (0.01 + 0.0025), 1e-6);
  EXPECT_EQ(r.sensor, (ScheimpflugParams{0.1, -0.05}));
  EXPECT_NEAR(r.intrinsics.fx, kTrueK.fx, 1e-4);
  EXPECT_NEAR(r.intrinsics.fy, kTrueK.fy, 1e-4);
  EXPECT_NEAR(r.intrinsics.cx, kTrueK.cx, 1e-4);
  EXPECT_NEAR(r.intrinsics.cy, kTrueK.cy, 1e-4);
  ASSERT_EQ(r.camera_se3_target.size(), data.camera_se3_target.size());
  for (std::size_t i = 0; i < r.camera_se3_target.size(); ++i) {
    EXPECT_LT(rotation_angle_between(r.camera_se3_target[i], data.camera_se3_target[i]), 1e-7);
    EXPECT_LT((r.camera_se3_target[i].translation - data.camera_se3_target[i].translation).norm(), 1e-7);
  }
}

// ---------------------------------------------------------------------------------
// Whole calls on synthetic cameras.

TEST(ScheimpflugInit, UntiltedCameraGivesZeroTiltAndTheTrueCamera) {
  const auto data = make_tilted(tilted_camera(0.0, 0.0), 8, 0.0, 17);
  const auto got = estimate_scheimpflug_intrinsics_iterative(data.dataset, {});
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_NEAR(got->sensor.tilt_x, 0.0, 1e-9);
  EXPECT_NEAR(got->sensor.tilt_y, 0.0, 1e-9);
  EXPECT_LT(got->mean_reproj_error, 1e-6);
  EXPECT_EQ(got->distortion, BrownConrady5{.iters = 8});  // fix_tangential: all zero
  EXPECT_NEAR(got->intrinsics.fx, kTrueK.fx, 1e-4);
  EXPECT_NEAR(got->intrinsics.fy, kTrueK.fy, 1e-4);
  EXPECT_NEAR(got->intrinsics.cx, kTrueK.cx, 1e-4);
  EXPECT_NEAR(got->intrinsics.cy, kTrueK.cy, 1e-4);
  EXPECT_EQ(got->intrinsics.skew, 0.0);
  for (std::size_t i = 0; i < data.camera_se3_target.size(); ++i) {
    EXPECT_LT(rotation_angle_between(got->camera_se3_target[i], data.camera_se3_target[i]), 1e-7);
    EXPECT_LT((got->camera_se3_target[i].translation - data.camera_se3_target[i].translation).norm(), 1e-7);
  }
}

TEST(ScheimpflugInit, TiltWithoutRadialDistortionIsExplainedWithoutTilt) {
  // K·H factors as (upper-triangular, zero-skew)·rotation, so a tilted distortion-free
  // camera is also an untilted camera with other intrinsics and rotated poses; the
  // tilt penalty then prefers no tilt at all.
  const auto data = make_tilted(tilted_camera(0.1, -0.05), 8, 0.0, 17);
  const auto got = estimate_scheimpflug_intrinsics_iterative(data.dataset, {});
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_NEAR(got->sensor.tilt_x, 0.0, 1e-9);
  EXPECT_NEAR(got->sensor.tilt_y, 0.0, 1e-9);
  EXPECT_LT(got->mean_reproj_error, 1e-6);
}

TEST(ScheimpflugInit, TiltedDistortedCameraGivesACompleteFirstCamera) {
  // 20 noisy views (0.2 px) through a lens tilted by (0.1, −0.05) rad with barrel
  // distortion, over several seeded datasets. The score leaves radial distortion to the
  // refinement, and only that unmodelled distortion tells a tilt apart from a shift of
  // the principal point with rotated poses, so the score is flat in the tilt: a first
  // camera must explain the pixels about as well as the true camera does by that same
  // score (within 0.05 px), to within the ~1 px of the radial terms it leaves out,
  // with focal lengths and target distances close to the truth and a tilt that is
  // coarse but bounded.
  BrownConrady5 dist;
  dist.k1 = -0.2;
  dist.k2 = 0.05;
  dist.iters = 8;
  const auto camera = tilted_camera(0.1, -0.05, dist);
  for (const unsigned seed : {20u, 21u, 22u, 23u}) {
    const auto data = make_tilted(camera, 20, 0.2, seed);
    const auto truth = score_candidate(data.dataset.views, CandidateSeed{{0.1, -0.05}, kTrueK}, {});
    ASSERT_TRUE(truth.has_value()) << truth.error().to_string();
    for (const bool fix_tangential : {true, false}) {
      ScheimpflugIntrinsicsInitOptions options;
      options.distortion_fit.fix_tangential = fix_tangential;
      const auto got = estimate_scheimpflug_intrinsics_iterative(data.dataset, options);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", fix_tangential " << fix_tangential);
      expect_distortion_limits(got->distortion);
      if (fix_tangential) {
        EXPECT_EQ(got->distortion.p1, 0.0);
        EXPECT_EQ(got->distortion.p2, 0.0);
      }
      EXPECT_LT(score_of(*got), truth->score + 0.05);
      EXPECT_LT(got->mean_reproj_error, 1.5);
      EXPECT_LT(std::abs(got->sensor.tilt_x - 0.1), 0.2);
      EXPECT_LT(std::abs(got->sensor.tilt_y + 0.05), 0.2);
      EXPECT_NEAR(got->intrinsics.fx, kTrueK.fx, 0.04 * kTrueK.fx);
      EXPECT_NEAR(got->intrinsics.fy, kTrueK.fy, 0.04 * kTrueK.fy);
      ASSERT_EQ(got->camera_se3_target.size(), 20u);
      for (std::size_t i = 0; i < 20; ++i) {
        const double distance = data.camera_se3_target[i].translation.norm();
        EXPECT_NEAR(got->camera_se3_target[i].translation.norm(), distance, 0.06 * distance) << "view " << i;
      }
    }
  }
}

TEST(ScheimpflugInit, TheSameFirstCameraOnAnyNumberOfThreads) {
  // The decomposition's fits and every round's candidates run on the worker pool and are
  // taken in list order: one thread and several give the same camera, to the bit.
  BrownConrady5 dist;
  dist.k1 = -0.2;
  dist.k2 = 0.05;
  dist.iters = 8;
  const auto data = make_tilted(tilted_camera(0.1, -0.05, dist), 12, 0.2, 31);
  const lumetra_test::CoresScope cores(4);  // several threads, even under taskset
  const auto many = estimate_scheimpflug_intrinsics_iterative(data.dataset, {});
  const lumetra_core::ThreadLimitScope single(1);
  const auto one = estimate_scheimpflug_intrinsics_iterative(data.dataset, {});
  ASSERT_TRUE(many.has_value() && one.has_value());
  EXPECT_EQ(many->intrinsics, one->intrinsics);
  EXPECT_EQ(many->distortion, one->distortion);
  EXPECT_EQ(many->sensor, one->sensor);
  EXPECT_EQ(many->mean_reproj_error, one->mean_reproj_error);
  EXPECT_TRUE(many->camera_se3_target == one->camera_se3_target);
}

TEST(ScheimpflugInit, RefinementRoundsNeverScoreWorseAndRespectTheBound) {
  BrownConrady5 dist;
  dist.k1 = -0.1;
  dist.iters = 8;
  const auto data = make_tilted(tilted_camera(0.1, -0.05, dist), 10, 0.2, 7);
  ScheimpflugIntrinsicsInitOptions options;
  options.tilt_x_seeds = {0.06};
  options.tilt_y_seeds = {-0.02};
  double previous = kInf;
  for (const std::size_t rounds : {0u, 1u, 2u, 4u}) {
    options.refine_rounds = rounds;
    const auto got = estimate_scheimpflug_intrinsics_iterative(data.dataset, options);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    const double score = score_of(*got);
    EXPECT_LE(score, previous) << rounds << " rounds";
    previous = score;
  }
  // A bound below the true tilt holds for every candidate, refined ones included.
  options.max_abs_tilt = 0.04;
  options.tilt_x_seeds = {0.04};
  options.tilt_y_seeds = {-0.04, 0.0};
  options.refine_rounds = 3;
  const auto bounded = estimate_scheimpflug_intrinsics_iterative(data.dataset, options);
  ASSERT_TRUE(bounded.has_value()) << bounded.error().to_string();
  EXPECT_LE(std::abs(bounded->sensor.tilt_x), 0.04);
  EXPECT_LE(std::abs(bounded->sensor.tilt_y), 0.04);
}

}  // namespace
