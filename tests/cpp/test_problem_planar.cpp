// Planar intrinsics problem: the input checks and their order, the params helpers and
// the mean reprojection error. Solves on synthetic scenes are in
// test_problem_planar_solve.cpp.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "optim/problems/planar.hpp"
#include "planar_synthetic.hpp"
#include "test_support.hpp"

namespace {

using lumetra_test::error_text;

namespace core = lumetra_core;
namespace ir = lumetra_optim::ir;
using namespace lumetra_optim::problems;
using lumetra_optim::solver::BackendSolveOptions;

// Sets only the iteration cap; tolerances and the other solver settings keep their defaults.
BackendSolveOptions solve_options(std::size_t max_iters = 50) {
  BackendSolveOptions o;
  o.max_iters = max_iters;
  return o;
}

// Pairs the scene's true camera with its first `poses` target poses. The count must not exceed the
// poses the scene holds, and it must be at least 1: create() rejects an empty list and its result
// is dereferenced unchecked. Asking for 2 from a three-view scene is how the cases below get a
// pose count mismatch.
PlanarIntrinsicsParams params_of(const planar_synthetic::Scene& s, std::size_t poses) {
  std::vector<core::Iso3> p(s.camera_se3_target.begin(), s.camera_se3_target.begin() + poses);
  return *PlanarIntrinsicsParams::create(s.camera, std::move(p));
}

// Several cases break more than one rule at once, so the exact error text shows which check ran
// first. The dataset stays valid throughout; only the starting parameters and fix_poses vary.
TEST(PlanarIntrinsicsProblem, InputChecksRunInOrderBeforeAnythingIsBuilt) {
  const auto scene = planar_synthetic::make_scene(planar_synthetic::brown_conrady_camera(), {.views = 3});
  struct Case {
    const char* what;
    PlanarIntrinsicsParams initial;
    std::vector<std::size_t> fix_poses;
    std::string text;
  };
  // Three faults together: the unsupported sensor, two poses for three views, and the out-of-range
  // index 9 added in the table. The sensor message has to come out on top.
  PlanarIntrinsicsParams homography = params_of(scene, 2);
  homography.camera.sensor = core::HomographySensorParams{};
  PlanarIntrinsicsParams tilted = params_of(scene, 3);
  tilted.camera.sensor = core::ScheimpflugParams{0.01, 0.0};
  PlanarIntrinsicsParams skewed = params_of(scene, 3);
  // Even 1e-9 is rejected, so the "~0" in the message leaves less room than that.
  std::get<core::FxFyCxCySkew>(skewed.camera.intrinsics).skew = 1e-9;

  const std::string sensor_text =
      "invalid input: planar intrinsics supports only the identity sensor; use a Scheimpflug problem type "
      "for tilted sensors";
  // In {0, 5, 9} index 0 is valid for three views, so 5 is the first offender and 9 goes
  // unreported. The repeated index in {2, 2} is in range and draws no complaint of its own, which
  // lets the skew check be reached.
  const std::vector<Case> cases = {
      {"homography sensor wins over pose count", homography, {9}, sensor_text},
      {"scheimpflug sensor", tilted, {}, sensor_text},
      {"pose count wins over fix_poses", params_of(scene, 2), {7},
       "invalid input: initial pose count 2 != view count 3"},
      {"first out-of-range fix_poses entry", params_of(scene, 3), {0, 5, 9},
       "invalid input: fix_poses index 5 out of range for 3 views"},
      {"skew", skewed, {2, 2}, "invalid input: intrinsics skew must be ~0 for 4-parameter packing"},
  };
  for (const Case& c : cases) {
    PlanarIntrinsicsSolveOptions opts;
    opts.fix_poses = c.fix_poses;
    const auto r = optimize_planar_intrinsics(scene.dataset, c.initial, opts, solve_options());
    EXPECT_EQ(error_text(r), c.text) << c.what;
    // The guard matters because EXPECT_EQ does not stop the test: a solve that wrongly succeeded
    // would have no error to read.
    if (!r) EXPECT_TRUE(r.error().is<lumetra_optim::error::InvalidInput>()) << c.what;
  }
}

TEST(PlanarIntrinsicsParams, ConstructorsAndPinholeCamera) {
  EXPECT_EQ(error_text(PlanarIntrinsicsParams::create({}, {})), "insufficient data: need 1, got 0");

  core::PinholeCamera pinhole;
  pinhole.k = {800, 790, 320, 240, 0.5};
  pinhole.dist.k1 = -0.1, pinhole.dist.p2 = 1e-3, pinhole.dist.iters = 5;
  EXPECT_EQ(error_text(PlanarIntrinsicsParams::from_pinhole(pinhole, {})), "insufficient data: need 1, got 0");
  const auto from = PlanarIntrinsicsParams::from_pinhole(pinhole, {core::Iso3{}});
  ASSERT_TRUE(from.has_value());
  EXPECT_TRUE(std::holds_alternative<core::IdentitySensor>(from->camera.sensor));
  EXPECT_EQ(std::get<core::BrownConrady5>(from->camera.distortion), pinhole.dist);
  EXPECT_EQ(std::get<core::FxFyCxCySkew>(from->camera.intrinsics), pinhole.k);  // skew kept
  // Whole-camera equality, so the skew of 0.5 and the 5 undistortion iterations must survive the
  // round trip too.
  EXPECT_EQ(*from->pinhole_camera(), pinhole);

  PlanarIntrinsicsParams p = *from;
  p.camera.distortion = core::NoDistortion{};
  const auto none = p.pinhole_camera();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->dist, core::BrownConrady5{});  // zeros, iters 0

  // The number is the model's position in the distortion variant, which the message prints in
  // place of a name.
  const std::vector<std::pair<core::DistortionParams, int>> others = {
      {core::Rational8{}, 2}, {core::ThinPrism9{}, 3}, {core::Division1{}, 4}};
  for (const auto& [model, index] : others) {
    p.camera.distortion = model;
    EXPECT_EQ(error_text(p.pinhole_camera()),
              "invalid input: pinhole_camera() requires BrownConrady5 or None distortion, got Discriminant(" +
                  std::to_string(index) + ")");
  }

  // An all-zero matrix is singular, so it cannot serve as a homography.
  p.camera.sensor = core::HomographySensorParams{Eigen::Matrix3d::Zero()};
  EXPECT_FALSE(p.build_camera().has_value());
}

// The mean is taken over points that project, each counted once whatever its weight.
TEST(PlanarIntrinsicsProblem, MeanErrorIgnoresWeightsAndPointsBehindAndFailsWithNothingCounted) {
  core::CameraParams params;
  params.intrinsics = core::FxFyCxCySkew{100, 100, 0, 0, 0};
  const core::AnyCamera camera = *params.build();
  std::vector<core::View<core::NoMeta>> views(2);
  // View 0: identity pose; points at depth 1 project to (100x, 100y).
  views[0].obs.points_3d = {{0, 0, 1}, {0.1, 0, 1}, {0, 0, -1}, {0, 0, 0}};
  // The first point projects to (0, 0), 5 px from (3, 4); the second to (10, 0), 1 px from (10,
  // 1). The last two have depths -1 and 0 and are skipped.
  views[0].obs.points_2d = {{3, 4}, {10, 1}, {0, 0}, {0, 0}};
  // A weighted mean would be (0·5 + 10·1) / 10 = 1 instead of the expected 3.
  views[0].obs.weights = {0.0, 10.0, 1.0, 1.0};
  // View 1 has no pose (only the shorter list is paired).
  views[1].obs.points_3d = {{0, 0, 1}};
  // About 141 px from its projection under an identity pose, so counting this view by mistake
  // would clearly shift the mean.
  views[1].obs.points_2d = {{100, 100}};
  const std::vector<core::Iso3> poses = {core::Iso3{}};
  const auto mean = planar_mean_reproj_error(views, camera, poses);
  ASSERT_TRUE(mean.has_value());
  EXPECT_DOUBLE_EQ(*mean, (5.0 + 1.0) / 2.0);

  core::Iso3 behind;
  // Moves the depths 1, 1, -1, 0 to -4, -4, -6, -5, leaving no point in front of the camera in
  // either view.
  behind.translation = {0, 0, -5};
  const std::vector<core::Iso3> all_behind = {behind, behind};
  const auto none = planar_mean_reproj_error(views, camera, all_behind);
  ASSERT_FALSE(none.has_value());
  // The text starts with "invalid input" like the input checks' errors, but the error's type is
  // Core, not InvalidInput.
  EXPECT_TRUE(none.error().is<lumetra_optim::error::Core>());
  EXPECT_EQ(none.error().to_string(), "invalid input: no valid projections for error computation");
  // With no poses no view is paired, which is an error as well, not a mean of zero.
  EXPECT_FALSE(planar_mean_reproj_error(views, camera, std::vector<core::Iso3>{}).has_value());
}

// The planar problem's flags fix what they name in every model; the richer models' own
// terms stay free (the table itself is tested with the builder, test_planar_builder.cpp).
TEST(PlanarIntrinsicsProblem, DistortionFlagsLeaveTheExtraTermsFree) {
  PlanarIntrinsicsSolveOptions opts;
  opts.fix_distortion = {false, false, true, false, false};  // the default configuration
  EXPECT_EQ(planar_intrinsics_ir_options(opts, core::Rational8{}).distortion_fixed, (std::vector<std::size_t>{2}));
  EXPECT_EQ(planar_intrinsics_ir_options(opts, core::ThinPrism9{}).distortion_fixed, (std::vector<std::size_t>{2}));
  // With all five flags set, Rational8 maps the last two to indices 6 and 7, leaving 3 to 5 free,
  // while ThinPrism9 keeps them at 3 and 4 and leaves 5 onwards free.
  opts.fix_distortion = {true, true, true, true, true};
  EXPECT_EQ(planar_intrinsics_ir_options(opts, core::Rational8{}).distortion_fixed,
            (std::vector<std::size_t>{0, 1, 2, 6, 7}));
  EXPECT_EQ(planar_intrinsics_ir_options(opts, core::ThinPrism9{}).distortion_fixed,
            (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  // A single-parameter model has only index 0 to fix, so the surplus flags must not yield indices
  // past its end.
  EXPECT_EQ(planar_intrinsics_ir_options(opts, core::Division1{}).distortion_fixed, (std::vector<std::size_t>{0}));
  EXPECT_EQ(planar_intrinsics_ir_options(opts, core::NoDistortion{}).distortion_fixed, (std::vector<std::size_t>{}));
}

}  // namespace
