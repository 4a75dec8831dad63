// Views that cannot fix the camera: the planar pipeline refuses copies of one view before
// it starts (and views at one orientation where it would hold an intrinsic at an estimate
// from them), and a camera from views at one orientation once the fit shows that they
// leave its focal length open, unless the intrinsics those views leave open are given by
// the caller and held by the refinement; then it calibrates the rest.
#include <cctype>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "core/fix_mask.hpp"
#include "pipeline/planar/intrinsics_steps.hpp"
#include "synthetic_views.hpp"

namespace {

using lumetra_core::FxFyCxCySkew;
using lumetra_core::IntrinsicsFixMask;
using lumetra_core::Iso3;
using lumetra_core::PlanarDataset;
namespace planar = lumetra_pipeline::planar;

enum class Layout {
  OneTurn,     // every view turned by the same 0.36 rad about a slanted axis, moved about
  Facing,      // every view facing the camera, moved about
  AboutImageX, // every view turned by the same 0.4 rad about the image's x axis, moved about
  Copies,      // one view, copied
};

// Eight views of the reference camera, 0.5–0.75 m away, laid out as `layout` says.
PlanarDataset views_of(Layout layout, double noise_px) {
  const lumetra_test::GridSpec grid;
  const auto target = lumetra_test::grid_points(grid);
  const Eigen::Vector3d centre = lumetra_test::grid_centre(grid);
  const Eigen::Matrix3d turn = [&] {
    switch (layout) {
      case Layout::Facing: return Eigen::Matrix3d::Identity().eval();
      case Layout::AboutImageX: return Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitX()).toRotationMatrix();
      default: return Eigen::AngleAxisd(0.36, Eigen::Vector3d(0.8, 0.6, 0.0)).toRotationMatrix();
    }
  }();
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  PlanarDataset out;
  for (int v = 0; v < 8; ++v) {
    const double depth = layout == Layout::Copies ? 0.6 : 0.625 + 0.125 * unit(rng);
    const Eigen::Vector3d at = layout == Layout::Copies ? Eigen::Vector3d(0.02, -0.01, depth)
                                                        : Eigen::Vector3d(0.12 * unit(rng), 0.08 * unit(rng), depth);
    const Iso3 pose = Iso3::from_matrix_translation(turn, at - turn * centre);
    out.views.push_back({lumetra_test::observe(lumetra_test::reference_camera(), pose, target, noise_px, rng), {}});
  }
  return out;
}

IntrinsicsFixMask held(bool fx, bool fy, bool cx, bool cy) { return {fx, fy, cx, cy}; }

struct Case {
  const char* name;
  Layout layout;
  double noise_px;
  IntrinsicsFixMask held;  // held by the refinement
  bool given;              // at the caller's values (the truth); the others start off it
  const char* refusal;     // the error's text, or null: the truth comes back
};

constexpr const char* kNotFixed = "invalid input: the 8 views do not fix the focal length";
constexpr const char* kOneOrientation =
    "invalid input: the 8 views show the target at one orientation: turn it between views";
constexpr const char* kOnePose = "invalid input: the 8 views show the target at one pose: move and turn it between views";

const Case kCases[] = {
    {"one turn, nothing held", Layout::OneTurn, 0.3, {}, false, kNotFixed},
    {"copies, nothing held", Layout::Copies, 0.0, {}, false, kOnePose},
    {"one turn, principal point held at an estimate", Layout::OneTurn, 0.3, held(0, 0, 1, 1), false, kOneOrientation},
    {"one turn, principal point given", Layout::OneTurn, 0.3, held(0, 0, 1, 1), true, nullptr},
    {"one turn, focal lengths given", Layout::OneTurn, 0.3, held(1, 1, 0, 0), true, nullptr},
    {"facing, principal point given", Layout::Facing, 0.3, held(0, 0, 1, 1), true, kNotFixed},
    {"facing, fx and principal point given", Layout::Facing, 0.3, held(1, 0, 1, 1), true, nullptr},
    {"turned about the image's x axis, principal point given", Layout::AboutImageX, 0.3, held(0, 0, 1, 1), true,
     kNotFixed},
    {"copies, every intrinsic given", Layout::Copies, 0.3, held(1, 1, 1, 1), true, nullptr},
};

class OneOrientation : public testing::TestWithParam<Case> {};

TEST_P(OneOrientation, IsRefusedOrCalibratedAsTheHeldIntrinsicsAllow) {
  const Case& c = GetParam();
  const FxFyCxCySkew truth = lumetra_test::reference_camera().k;
  planar::PlanarSession session;
  ASSERT_TRUE(session.set_input(views_of(c.layout, c.noise_px)).has_value());
  auto config = session.config();
  config.fix_camera.intrinsics = c.held;
  ASSERT_TRUE(session.set_config(config).has_value());

  planar::PlanarManualInit seed;
  if (c.given) {
    // What the refinement must find starts well off the truth.
    seed.intrinsics = FxFyCxCySkew{c.held.fx ? truth.fx : 1.1 * truth.fx, c.held.fy ? truth.fy : 0.9 * truth.fy,
                                   c.held.cx ? truth.cx : truth.cx + 30.0, c.held.cy ? truth.cy : truth.cy - 20.0, 0.0};
  }
  const auto init = planar::step_init_with_seed(session, seed);
  if (c.refusal == kOnePose || c.refusal == kOneOrientation) {
    ASSERT_FALSE(init.has_value());
    EXPECT_EQ(init.error().to_string(), c.refusal);
    return;
  }
  ASSERT_TRUE(init.has_value()) << init.error().to_string();
  ASSERT_TRUE(planar::step_optimize(session).has_value());
  const auto judged = planar::check_camera_fixed(session);
  if (c.refusal != nullptr) {
    ASSERT_FALSE(judged.has_value());
    EXPECT_EQ(judged.error().to_string().rfind(c.refusal, 0), 0u) << judged.error().to_string();
    return;
  }
  ASSERT_TRUE(judged.has_value()) << judged.error().to_string();
  const auto k = std::get<FxFyCxCySkew>(session.output()->params.camera.intrinsics);
  // 0.3 px on eight views of one orientation fixes two intrinsics to a few tenths of a
  // per cent (a pixel or two); an undetermined one wanders by tens of per cent.
  EXPECT_NEAR(k.fx / truth.fx, 1.0, 0.02);
  EXPECT_NEAR(k.fy / truth.fy, 1.0, 0.02);
  EXPECT_NEAR(k.cx, truth.cx, 10.0);
  EXPECT_NEAR(k.cy, truth.cy, 10.0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, OneOrientation, testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.name; *p != '\0'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

}  // namespace
