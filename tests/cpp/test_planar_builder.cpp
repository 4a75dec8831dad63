// The shared planar reprojection description: block order, names, fixed entries,
// bounds, initial values, residual wiring (weights, loss, slot order) and the mapping
// of the Brown–Conrady distortion flags onto every distortion model.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "optim/params.hpp"
#include "optim/problems/planar_builder.hpp"
#include "optim/problems/planar.hpp"

namespace {

namespace core = lumetra_core;
namespace ir = lumetra_optim::ir;
using namespace lumetra_optim::problems;

std::vector<core::View<core::NoMeta>> two_views() {
  std::vector<core::View<core::NoMeta>> views(2);
  // Each point gets its own x and pixel, for example 0.2 and 20 at j = 2, so a residual wired to
  // the wrong observation shows up in the comparison.
  for (int j = 0; j < 4; ++j) {
    views[0].obs.points_3d.emplace_back(0.1 * j, 0.0, 0.0);
    views[0].obs.points_2d.emplace_back(10.0 * j, 5.0);
  }
  // The zero weight at index 1 is deliberate test input: the point still has to produce a
  // residual, which carries weight 0.
  views[0].obs.weights = {0.5, 0.0, 2.0, 1.0};
  // Second view: 3 points but only 2 pixels (only the shorter list counts), no weights.
  views[1].obs.points_3d = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  views[1].obs.points_2d = {{1, 2}, {3, 4}};
  return views;
}

std::vector<core::Iso3> two_poses() {
  core::Iso3 a, b;
  a.translation = {0.0, 0.0, 1.0};
  // The four values have unit norm (0.36 + 0.64 = 1). This pose is the one compared after packing,
  // so its rotation takes part in that check.
  b.rotation = {0.0, 0.6, 0.0, 0.8};
  b.translation = {0.1, -0.2, 0.9};
  return {a, b};
}

// Flattens each parameter block to one string and keeps the block order, so a single vector
// comparison covers order, names, sizes, manifolds, fixed entries and bounds, and a failure prints
// them readably.
std::vector<std::string> block_summary(const ir::ProblemIR& p) {
  std::vector<std::string> out;
  for (const ir::ParamBlock& b : p.params) {
    std::string s = b.name + ":" + std::to_string(b.dim) + ":" + std::string(ir::debug_name(b.manifold)) + ":[";
    // The comma follows every index, the last one too: fixed entries 0 and 2 give "[0,2,]", and
    // expected strings must be written that way.
    for (std::size_t i : b.fixed.indices()) s += std::to_string(i) + ",";
    s += "]";
    if (b.bounds) {
      for (const ir::Bound& bd : *b.bounds) {
        // fmt prints a whole double without a decimal point, so bounds of 500 and 1000 on entry 0
        // read " b0(500,1000)".
        s += fmt::format(" b{}({},{})", bd.index, bd.lower, bd.upper);
      }
    }
    out.push_back(s);
  }
  return out;
}

TEST(PlanarBuilder, BrownConradyDescriptionBlocksResidualsAndInitialValues) {
  const auto views = two_views();
  const auto poses = two_poses();
  core::BrownConrady5 bc;
  bc.k1 = -0.1, bc.k2 = 0.02, bc.k3 = 0.003, bc.p1 = 1e-4, bc.p2 = -2e-4, bc.iters = 3;
  PlanarIntrinsicsSolveOptions opts;
  opts.robust_loss = ir::RobustLoss::huber(1.5);
  // The flags become positions in the cam block, which is ordered fx, fy, cx, cy: cx gives 2 and
  // fx gives 0. The result is listed in ascending order, whatever order the flags are set in.
  opts.fix_intrinsics.cx = true;
  opts.fix_intrinsics.fx = true;
  opts.fix_distortion.k3 = true;
  // These are view indices, not one flag per view: pose/0 stays free and all seven entries of
  // pose/1 are fixed. Naming view 1 twice has no further effect.
  opts.fix_poses = {1, 1};
  const auto ir_opts = planar_intrinsics_ir_options(opts, bc);
  const auto built = build_planar_reprojection_ir(views, {800, 790, 320, 240, 0}, bc, poses, ir_opts);
  ASSERT_TRUE(built.has_value());
  const ir::ProblemIR& p = built->ir;
  EXPECT_TRUE(p.validate().has_value());

  EXPECT_EQ(block_summary(p), (std::vector<std::string>{"cam:4:Euclidean:[0,2,]", "dist:5:Euclidean:[2,]",
                                                        "pose/0:7:SE3:[]", "pose/1:7:SE3:[0,1,2,3,4,5,6,]"}));
  // Ids equal positions in the block list. The residual checks below rely on this when they expect
  // 0 for cam, 1 for dist and 2 onwards for the poses.
  for (std::size_t i = 0; i < p.params.size(); ++i) EXPECT_EQ(p.params[i].id.value, i);

  ASSERT_EQ(built->initial.size(), 4u);
  EXPECT_EQ(built->initial.at("cam"), Eigen::Vector4d(800, 790, 320, 240));
  EXPECT_EQ(built->initial.at("dist"), lumetra_optim::params::pack_distortion(bc));
  EXPECT_EQ(built->initial.at("pose/1"), lumetra_optim::params::iso3_to_se3_dvec(poses[1]));

  // 4 points of view 0, then the 2 counted points of view 1.
  ASSERT_EQ(p.residuals.size(), 6u);
  // View 0 brings its own four weights; view 1 has none, so its two counted points get 1.0 each.
  const std::vector<double> weights = {0.5, 0.0, 2.0, 1.0, 1.0, 1.0};
  for (std::size_t r = 0; r < p.residuals.size(); ++r) {
    const ir::ResidualBlock& rb = p.residuals[r];
    const std::size_t view = r < 4 ? 0 : 1;
    // Residuals run view by view, so r = 5 is point 1 of view 1, with pixel (3, 4) and pose id 2 +
    // 1 = 3.
    const std::size_t j = r < 4 ? r : r - 4;
    EXPECT_EQ(rb.residual_dim, 2u);
    EXPECT_EQ(rb.loss, ir::RobustLoss::huber(1.5));
    ASSERT_EQ(rb.params.size(), 3u);
    EXPECT_EQ(rb.params[0].value, 0u);
    EXPECT_EQ(rb.params[1].value, 1u);
    EXPECT_EQ(rb.params[2].value, 2u + view);
    // std::get throws if the factor is of another kind, which fails the test before the fields are
    // read.
    const auto& rp = std::get<ir::ReprojPoint>(rb.factor.value);
    EXPECT_EQ(rp.camera, (ir::CameraModelDesc{ir::DistortionKind::BrownConrady5, false}));
    EXPECT_TRUE(std::holds_alternative<ir::ReprojChain::Direct>(rp.chain.value));
    EXPECT_EQ(rp.weight, weights[r]);
    EXPECT_EQ(rp.target_point, views[view].obs.points_3d[j]);
    EXPECT_EQ(rp.pixel, views[view].obs.points_2d[j]);
  }
}

TEST(PlanarBuilder, NoDistortionHasNoDistBlockAndTwoSlotResiduals) {
  const auto views = two_views();
  PlanarIntrinsicsSolveOptions opts;
  opts.fix_distortion.k1 = true;  // nothing to fix
  const core::DistortionParams none = core::NoDistortion{};
  const auto built = build_planar_reprojection_ir(views, {800, 790, 320, 240, 0}, none, two_poses(),
                                                  planar_intrinsics_ir_options(opts, none));
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(block_summary(built->ir),
            (std::vector<std::string>{"cam:4:Euclidean:[]", "pose/0:7:SE3:[]", "pose/1:7:SE3:[]"}));
  // The entry must be absent, not present with zero length, so that the initial values match the
  // parameter blocks by name.
  EXPECT_EQ(built->initial.count("dist"), 0u);
  for (const auto& rb : built->ir.residuals) {
    // The slots are cam and pose. With no dist block the pose moves up to slot 1, so its slot
    // number depends on the camera model.
    ASSERT_EQ(rb.params.size(), 2u);
    EXPECT_EQ(rb.loss, ir::RobustLoss::none());
  }
  EXPECT_TRUE(built->ir.validate().has_value());
}

TEST(PlanarBuilder, TiltedSensorBlockWithFixMaskAndBounds) {
  const auto views = two_views();
  core::Rational8 rat;
  PlanarReprojectionIrOptions o;
  // The second field goes together with the sensor part set next; the Brown–Conrady test expects
  // it false and has no sensor block.
  o.camera = {ir::DistortionKind::Rational8, true};
  // The first pair holds the starting values and the second the fix flags, so {false, true} fixes
  // entry 1 only. The bound set below applies to the free entry 0.
  o.sensor = PlanarSensorPart{{0.01, -0.02}, {false, true}};
  o.sensor_bounds = std::vector<ir::Bound>{{0, -0.1, 0.1}};
  o.intrinsics_bounds = std::vector<ir::Bound>{{0, 500, 1000}, {3, 100, 400}};
  // Setting k3 alone fixes entries 2 to 5 here, because the call leaves the extra terms at their
  // default of following the flags.
  o.distortion_fixed = distortion_fixed_indices(ir::DistortionKind::Rational8, {false, false, true, false, false});
  const auto built = build_planar_reprojection_ir(views, {800, 790, 320, 240, 0}, rat, two_poses(), o);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(block_summary(built->ir),
            (std::vector<std::string>{"cam:4:Euclidean:[] b0(500,1000) b3(100,400)", "dist:8:Euclidean:[2,3,4,5,]",
                                      "sensor:2:Euclidean:[1,] b0(-0.1,0.1)", "pose/0:7:SE3:[]",
                                      "pose/1:7:SE3:[]"}));
  EXPECT_EQ(built->initial.at("sensor"), Eigen::Vector2d(0.01, -0.02));
  const auto& rb = built->ir.residuals.front();
  // The order is cam, dist, sensor, pose, which puts the pose in slot 3.
  EXPECT_EQ(rb.params.size(), 4u);
  EXPECT_EQ(rb.params[2].value, 2u);  // "sensor" before the pose
  EXPECT_TRUE(built->ir.validate().has_value());
}

TEST(PlanarBuilder, SkewThatCannotBePackedFails) {
  const core::DistortionParams none = core::NoDistortion{};
  // The cam block has room for fx, fy, cx and cy only, so a skew has nowhere to go and the build
  // fails instead of dropping it. Even 1e-9 lies outside the tolerance.
  const auto built = build_planar_reprojection_ir(two_views(), {800, 790, 320, 240, 1e-9}, none, two_poses(),
                                                  planar_intrinsics_ir_options({}, none));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().to_string(), "invalid input: intrinsics skew must be ~0 for 4-parameter packing");
}

TEST(PlanarBuilder, DistortionFlagsMapOntoEveryModel) {
  using K = ir::DistortionKind;
  using M = core::DistortionFixMask;
  using I = std::vector<std::size_t>;
  // The expected lists show the layouts. Rational8 keeps k1 to k3 at 0 to 2, its extra terms at 3
  // to 5 and p1, p2 at 6 and 7; the extras follow k3. ThinPrism9 keeps the five flagged terms at 0
  // to 4 and its extras at 5 to 8; these are fixed when p1 and p2 are both set, while p1 alone
  // leaves them free. Division1 reacts to k1 only.
  struct Case {
    K kind;
    M mask;  // k1, k2, k3, p1, p2
    I following;  // the extra terms follow the flags (Scheimpflug problems)
    I free;       // the extra terms stay free (planar problem)
  };
  const M all{true, true, true, true, true};
  const std::vector<Case> cases = {
      {K::None, all, {}, {}},
      {K::BrownConrady5, {true, false, true, false, true}, {0, 2, 4}, {0, 2, 4}},
      {K::Rational8, {false, false, true, false, false}, {2, 3, 4, 5}, {2}},
      {K::Rational8, {true, true, false, true, true}, {0, 1, 6, 7}, {0, 1, 6, 7}},
      {K::Rational8, all, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 6, 7}},
      {K::ThinPrism9, {false, false, false, true, false}, {3}, {3}},
      {K::ThinPrism9, {false, false, false, true, true}, {3, 4, 5, 6, 7, 8}, {3, 4}},
      {K::ThinPrism9, {true, true, true, false, false}, {0, 1, 2}, {0, 1, 2}},
      {K::Division1, {true, false, false, false, false}, {0}, {0}},
      {K::Division1, {false, true, true, true, true}, {}, {}},
  };
  for (const Case& c : cases) {
    // Omitting the last argument means that the extra terms follow the flags; the planar behaviour
    // has to be requested with Free, as in the next check.
    EXPECT_EQ(distortion_fixed_indices(c.kind, c.mask), c.following) << ir::debug_name(c.kind);
    EXPECT_EQ(distortion_fixed_indices(c.kind, c.mask, ExtraDistortionTerms::Free), c.free) << ir::debug_name(c.kind);
  }
}

}  // namespace
