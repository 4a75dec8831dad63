// A solve that ends on a degenerate camera (fx or fy not finite and positive, or a
// principal point that is not finite) fails with a numerical error in every problem
// that refines intrinsics, instead of reporting the camera with its error.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "optim/problems/handeye.hpp"
#include "optim/problems/handeye_scheimpflug.hpp"
#include "optim/problems/planar.hpp"
#include "optim/problems/rig.hpp"
#include "optim/problems/scheimpflug.hpp"
#include "optim/problems/solved_camera.hpp"
#include "planar_synthetic.hpp"
#include "test_problem_handeye_scene.hpp"
#include "test_problem_rig_scene.hpp"
#include "test_support.hpp"

namespace {

using lumetra_test::error_text;

namespace core = lumetra_core;
using namespace lumetra_optim::problems;
using lumetra_optim::solver::BackendSolveOptions;

BackendSolveOptions iterations(std::size_t n) {
  BackendSolveOptions o;
  o.max_iters = n;
  return o;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SolvedCameraCheck, AcceptsOnlyPositiveFiniteFocalLengthsAndAFinitePrincipalPoint) {
  struct Case {
    core::FxFyCxCySkew k;
    bool usable;
  };
  const std::vector<Case> cases = {
      {{800, 790, 640, 480, 0}, true},
      {{1e-300, 1e-300, -5e6, 7e6, 0}, true},  // odd but a camera: the check is not a plausibility test
      {{800, 790, 640, 480, kNaN}, true},      // skew is not looked at
      {{0.0, 790, 640, 480, 0}, false},
      {{-0.0, 790, 640, 480, 0}, false},
      {{800, -790, 640, 480, 0}, false},
      {{kNaN, 790, 640, 480, 0}, false},
      {{800, kInf, 640, 480, 0}, false},
      {{800, 790, kNaN, 480, 0}, false},
      {{800, 790, 640, -kInf, 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!check_solved_intrinsics(c.k).has_value(), c.usable)
        << c.k.fx << " " << c.k.fy << " " << c.k.cx << " " << c.k.cy;
  }
  const auto one = check_solved_intrinsics({-1.5130613e-71, -1.5262e-71, 639.457, kNaN, 0});
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(one->is<lumetra_optim::error::Numerical>());
  EXPECT_EQ(one->to_string(),
            "numerical failure: refined camera is degenerate: fx=-1.513e-71, fy=-1.526e-71, cx=6.395e2, cy=NaN");

  std::vector<core::PinholeCamera> cameras(3);
  for (auto& c : cameras) c.k = {800, 790, 640, 480, 0};
  EXPECT_FALSE(check_solved_cameras(cameras).has_value());
  cameras[1].k.fy = 0.0;
  cameras[2].k.fx = kNaN;
  EXPECT_EQ(check_solved_cameras(cameras)->to_string(),
            "numerical failure: refined camera 1 is degenerate: fx=8.000e2, fy=0.000e0, cx=6.400e2, cy=4.800e2");
}

// The case that used to pass as a calibration: one target pose behind the camera pulls
// the focal lengths through zero (fx ≈ −1e-71) while the loop's stop rules are met,
// with a mean error of about 100 px.
TEST(SolvedCameraCheck, PlanarStartWithAPoseBehindTheCameraFails) {
  const auto scene =
      planar_synthetic::make_scene(planar_synthetic::brown_conrady_camera(), {.views = 12, .noise_px = 0.3});
  for (std::size_t flipped : {0, 1}) {
    std::vector<core::Iso3> poses = scene.camera_se3_target;
    poses[flipped].translation.z() = -poses[flipped].translation.z();
    const auto initial = *PlanarIntrinsicsParams::create(scene.camera, poses);
    const auto r = optimize_planar_intrinsics(scene.dataset, initial, {}, iterations(100));
    ASSERT_FALSE(r.has_value()) << "pose " << flipped << " mean " << r->mean_reproj_error;
    EXPECT_TRUE(r.error().is<lumetra_optim::error::Numerical>());
    EXPECT_EQ(error_text(r).rfind("numerical failure: refined camera is degenerate: fx=-", 0), 0u) << error_text(r);
  }
  // The same solve from a sound start calibrates.
  const auto initial = *PlanarIntrinsicsParams::create(
      planar_synthetic::perturbed_camera(scene.camera, core::BrownConrady5{}),
      planar_synthetic::perturbed_poses(scene.camera_se3_target, 5));
  const auto r = optimize_planar_intrinsics(scene.dataset, initial, {}, iterations(100));
  ASSERT_TRUE(r.has_value()) << error_text(r);
  EXPECT_LT(r->mean_reproj_error, 0.5);
  EXPECT_NEAR(std::get<core::FxFyCxCySkew>(r->params.camera.intrinsics).fx, 800.0, 8.0);
}

// Every problem checks what it returns: a camera handed in degenerate and not moved
// (no iteration) comes back as the error, naming the camera where there are several.
TEST(SolvedCameraCheck, EveryIntrinsicsProblemChecksItsSolvedCameras) {
  const std::string single = "numerical failure: refined camera is degenerate: fx=-8.000e2";
  const std::string second = "numerical failure: refined camera 1 is degenerate: fx=-7.600e2";
  auto starts_with = [](const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; };

  {  // planar
    const auto scene = planar_synthetic::make_scene(planar_synthetic::brown_conrady_camera(), {.views = 4});
    auto camera = scene.camera;
    std::get<core::FxFyCxCySkew>(camera.intrinsics).fx = -800.0;
    const auto r = optimize_planar_intrinsics(scene.dataset, *PlanarIntrinsicsParams::create(camera, scene.camera_se3_target),
                                              {}, iterations(0));
    EXPECT_TRUE(starts_with(error_text(r), single)) << error_text(r);
  }
  {  // Scheimpflug, alone and inside the staged sweep (both tilts fixed: one run)
    const auto scene = planar_synthetic::make_scene(planar_synthetic::brown_conrady_camera(), {.views = 4});
    auto k = std::get<core::FxFyCxCySkew>(scene.camera.intrinsics);
    k.fx = -800.0;
    const auto initial = *ScheimpflugIntrinsicsParams::create(
        k, std::get<core::BrownConrady5>(scene.camera.distortion), {0.0, 0.0}, scene.camera_se3_target);
    EXPECT_TRUE(starts_with(error_text(optimize_scheimpflug_intrinsics(scene.dataset, initial, {}, iterations(0))),
                            single));
    ScheimpflugIntrinsicsSolveOptions both_fixed;
    both_fixed.fix_scheimpflug = {true, true};
    EXPECT_TRUE(starts_with(
        error_text(optimize_scheimpflug_intrinsics_staged(scene.dataset, initial, both_fixed, {}, iterations(0))),
        single));
  }
  {  // rig, untilted and tilted
    const auto scene = rig_test::make_rig_scene(2, 3, 0.0, 5);
    auto cameras = scene.cameras;
    cameras[1].k.fx = -760.0;
    const auto plain = optimize_rig_extrinsics(
        scene.dataset, {cameras, scene.cam_to_rig, scene.rig_from_target}, {}, iterations(0));
    EXPECT_TRUE(starts_with(error_text(plain), second)) << error_text(plain);
    const auto tilted = optimize_rig_extrinsics_scheimpflug(
        scene.dataset, {cameras, scene.tilts, scene.cam_to_rig, scene.rig_from_target}, {}, iterations(0));
    EXPECT_TRUE(starts_with(error_text(tilted), second)) << error_text(tilted);
  }
  {  // hand-eye, untilted and tilted
    const auto scene = handeye_test::make_scene(handeye_test::HandEyeMode::EyeInHand, 2, 3, 0.0, 9);
    auto params = scene.truth;
    params.cameras[1].k.fx = -760.0;
    const auto plain = optimize_handeye(scene.dataset, params, {}, iterations(0));
    EXPECT_TRUE(starts_with(error_text(plain), second)) << error_text(plain);
    HandEyeScheimpflugParams tilted_params{
        params.cameras, {{0.0, 0.0}, {0.0, 0.0}}, params.cam_to_rig, params.target_poses, params.handeye};
    const auto tilted = optimize_handeye_scheimpflug(scene.dataset, tilted_params, {}, iterations(0));
    EXPECT_TRUE(starts_with(error_text(tilted), second)) << error_text(tilted);
  }
}

}  // namespace
