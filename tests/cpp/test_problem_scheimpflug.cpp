// Scheimpflug intrinsics problem without solving: the description it writes (fix
// masks per distortion model, bounds, tilt mask), the input checks and their order,
// the unpacking messages, the mean error, the params helpers and the sweep's small
// rules (thinning, iteration caps, acceptance of the final run). Solves on synthetic
// tilted cameras are in test_problem_scheimpflug_solve.cpp.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "optim/params.hpp"
#include "optim/problems/scheimpflug.hpp"
#include "planar_synthetic.hpp"
#include "test_support.hpp"

namespace {

using lumetra_test::error_text;

namespace core = lumetra_core;
namespace ir = lumetra_optim::ir;
using namespace lumetra_optim::problems;
using lumetra_optim::solver::BackendSolveOptions;

// Each pose is the same: no rotation (the quaternion is stored x, y, z, w) and 0.6 along z.
// `poses` must be at least 1, because creation fails on an empty list and the result is
// dereferenced directly. The count is free otherwise, which lets the input-check test ask for one
// that does not match its dataset.
ScheimpflugIntrinsicsParams params_with(core::DistortionParams distortion, std::size_t poses) {
  std::vector<core::Iso3> p(poses, core::Iso3{Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d(0, 0, 0.6)});
  return *ScheimpflugIntrinsicsParams::create_with_distortion(core::FxFyCxCySkew{800, 790, 640, 480, 0},
                                                              std::move(distortion), {0.02, -0.01}, std::move(p));
}

// An unknown name records a failure but does not stop the test; the first block is returned so
// that the reference stays valid. The reference points into `built`, so callers keep the
// description in a named local while they use it.
const ir::ParamBlock& block(const PlanarReprojectionIr& built, const std::string& name) {
  for (const ir::ParamBlock& b : built.ir.params) {
    if (b.name == name) return b;
  }
  ADD_FAILURE() << "no block " << name;
  return built.ir.params.front();
}

// Goes straight to the description builder with the options derived from the caller's, so no
// solver runs. `initial` needs one pose for each view of the dataset.
PlanarReprojectionIr describe(const core::PlanarDataset& dataset, const ScheimpflugIntrinsicsParams& initial,
                              const ScheimpflugIntrinsicsSolveOptions& opts) {
  auto built = build_planar_reprojection_ir(dataset.views, initial.intrinsics, initial.distortion,
                                            initial.camera_se3_target,
                                            scheimpflug_intrinsics_ir_options(opts, initial));
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

TEST(ScheimpflugIntrinsicsProblem, DistortionFlagsMapOntoEveryModel) {
  const auto scene = planar_synthetic::make_scene(planar_synthetic::brown_conrady_camera(), {.views = 2});
  struct Case {
    const char* what;
    core::DistortionParams model;
    core::DistortionFixMask mask;
    std::vector<std::size_t> fixed;
  };
  // `fixed` holds offsets within the "dist" block, and these depend on the model: p1 is entry 6
  // after the six radial terms of the rational model, but entry 3 in the thin prism one.
  // Coefficients without a flag of their own follow another: k3 takes k4..k6 with it, while s1..s4
  // are held only when p1 and p2 are both set, hence {3} for p1 alone and {3, 4, 5, 6, 7, 8} for
  // the pair.
  const std::vector<Case> cases = {
      {"brown-conrady k1 p2", core::BrownConrady5{}, {.k1 = true, .p2 = true}, {0, 4}},
      {"rational k3 carries k4..k6", core::Rational8{}, {.k3 = true}, {2, 3, 4, 5}},
      {"rational p1 p2", core::Rational8{}, {.p1 = true, .p2 = true}, {6, 7}},
      {"thin prism p1 alone", core::ThinPrism9{}, {.p1 = true}, {3}},
      {"thin prism p1 and p2 carry s1..s4", core::ThinPrism9{}, {.p1 = true, .p2 = true}, {3, 4, 5, 6, 7, 8}},
      {"thin prism k2", core::ThinPrism9{}, {.k2 = true}, {1}},
      {"division follows k1", core::Division1{}, {.k1 = true}, {0}},
      {"division ignores the others", core::Division1{}, {.k2 = true, .k3 = true, .p1 = true, .p2 = true}, {}},
  };
  for (const Case& c : cases) {
    ScheimpflugIntrinsicsSolveOptions opts;
    opts.fix_distortion = c.mask;
    const PlanarReprojectionIr built = describe(scene.dataset, params_with(c.model, 2), opts);
    const ir::ParamBlock& dist = block(built, "dist");
    // The block's size must come from the model too, otherwise the offsets above could point past
    // its end.
    EXPECT_EQ(dist.dim, ir::distortion_dim(lumetra_optim::params::distortion_kind(c.model))) << c.what;
    EXPECT_EQ(dist.fixed.indices(), c.fixed) << c.what;
  }
}

TEST(ScheimpflugIntrinsicsProblem, DescriptionHasSensorBlockTiltMaskAndBounds) {
  const auto scene = planar_synthetic::make_scene(planar_synthetic::brown_conrady_camera(), {.views = 3});
  const ScheimpflugIntrinsicsParams initial = params_with(core::BrownConrady5{}, 3);

  {  // no bounds at all; tilt_y fixed; intrinsics and pose fixes
    ScheimpflugIntrinsicsSolveOptions opts;
    opts.fix_scheimpflug = {.tilt_x = false, .tilt_y = true};
    opts.fix_intrinsics = {.fx = true, .cy = true};
    // The repeated index is deliberate: naming pose 2 twice must neither fail nor fix more than
    // its seven entries, four for the quaternion and three for the translation.
    opts.fix_poses = {2, 2};
    const PlanarReprojectionIr built = describe(scene.dataset, initial, opts);
    std::vector<std::string> names;
    for (const auto& b : built.ir.params) names.push_back(b.name);
    // Block order matters beyond the names: the unpacking test below numbers its solved values in
    // this same sequence.
    EXPECT_EQ(names, (std::vector<std::string>{"cam", "dist", "sensor", "pose/0", "pose/1", "pose/2"}));
    EXPECT_EQ(block(built, "sensor").fixed.indices(), std::vector<std::size_t>{1});
    // The block packs fx, fy, cx, cy, so fixing fx and cy gives 0 and 3. Skew has no entry, which
    // is why a non-zero skew is refused as input.
    EXPECT_EQ(block(built, "cam").fixed.indices(), (std::vector<std::size_t>{0, 3}));
    EXPECT_TRUE(block(built, "pose/1").fixed.is_empty());
    EXPECT_EQ(block(built, "pose/2").fixed.size(), 7u);
    EXPECT_FALSE(block(built, "cam").bounds.has_value());
    EXPECT_FALSE(block(built, "sensor").bounds.has_value());
    EXPECT_EQ(built.initial.at("sensor"), Eigen::Vector2d(0.02, -0.01));
    // One residual for each observed point; the three views hold equally many, so the first view's
    // count stands for the others.
    ASSERT_EQ(built.ir.residuals.size(), 3 * scene.dataset.views[0].obs.len());
    // Four blocks: cam, dist and sensor are shared, which leaves one place for the pose of the
    // view the point belongs to.
    EXPECT_EQ(built.ir.residuals[0].params.size(), 4u);
    EXPECT_TRUE(built.ir.validate().has_value());
  }
  {  // only the tilt_x pair: one sensor bound, no intrinsics bound list
    ScheimpflugIntrinsicsSolveOptions opts;
    opts.bounds = ScheimpflugBounds{.tilt_x = std::pair{-0.3, 0.25}};
    const PlanarReprojectionIr built = describe(scene.dataset, initial, opts);
    // Without a pair for an intrinsics entry the list is absent, not present and empty.
    EXPECT_FALSE(block(built, "cam").bounds.has_value());
    const auto& sb = block(built, "sensor").bounds;
    // These are ASSERTs because the lines after them dereference the optional and index the list.
    ASSERT_TRUE(sb.has_value());
    ASSERT_EQ(sb->size(), 1u);
    EXPECT_EQ((*sb)[0].index, 0u);
    EXPECT_EQ((*sb)[0].lower, -0.3);
    EXPECT_EQ((*sb)[0].upper, 0.25);
  }
  {  // fy and cx pairs only: two intrinsics bounds at their indices, no sensor list
    ScheimpflugIntrinsicsSolveOptions opts;
    opts.bounds = ScheimpflugBounds{.fy = std::pair{700.0, 900.0}, .cx = std::pair{600.0, 680.0}};
    const PlanarReprojectionIr built = describe(scene.dataset, initial, opts);
    const auto& cb = block(built, "cam").bounds;
    ASSERT_TRUE(cb.has_value());
    ASSERT_EQ(cb->size(), 2u);
    // Position in the list is not the parameter index. With no fx pair, the first bound belongs to
    // fy (index 1) and the second to cx (index 2), so readers must go by `index`.
    EXPECT_EQ((*cb)[0].index, 1u);
    EXPECT_EQ((*cb)[1].index, 2u);
    EXPECT_EQ((*cb)[1].upper, 680.0);
    EXPECT_FALSE(block(built, "sensor").bounds.has_value());
  }
}

// Most rows break more than one rule, and the expected text shows which check answers first.
// Reordering the checks would change the message a caller sees.
TEST(ScheimpflugIntrinsicsProblem, InputChecksRunInOrderBeforeAnythingIsBuilt) {
  const auto scene = planar_synthetic::make_scene(planar_synthetic::brown_conrady_camera(), {.views = 2});
  struct Case {
    const char* what;
    ScheimpflugIntrinsicsParams initial;
    std::vector<std::size_t> fix_poses;
    std::string text;
  };
  ScheimpflugIntrinsicsParams skewed = params_with(core::Rational8{}, 2);
  // Tiny on purpose: the "~0" in the message allows less than 1e-9.
  skewed.intrinsics.skew = 1e-9;
  // Row one has no distortion model, three poses for two views and fixed index 9, yet only the
  // model is reported. In row three index 1 is valid, so 2 is named and 9 is never reached. The
  // last row's repeated index 1 passes the range check, which lets the skew check answer.
  const std::vector<Case> cases = {
      {"no distortion wins over pose count", params_with(core::NoDistortion{}, 3), {9},
       "invalid input: Scheimpflug intrinsics requires a distortion model (identity distortion is not supported)"},
      {"pose count wins over fix_poses", params_with(core::BrownConrady5{}, 3), {7},
       "invalid input: pose count (3) must match number of views (2)"},
      {"first out-of-range fix_poses entry", params_with(core::BrownConrady5{}, 2), {1, 2, 9},
       "invalid input: fixed pose index 2 out of range (2 views)"},
      {"skew", skewed, {1, 1}, "invalid input: intrinsics skew must be ~0 for 4-parameter packing"},
  };
  for (const Case& c : cases) {
    ScheimpflugIntrinsicsSolveOptions opts;
    opts.fix_poses = c.fix_poses;
    const auto r = optimize_scheimpflug_intrinsics(scene.dataset, c.initial, opts, BackendSolveOptions{});
    EXPECT_EQ(error_text(r), c.text) << c.what;
    // The error may be read only when there is one; an unexpected success is already reported by
    // the text comparison.
    if (!r) EXPECT_TRUE(r.error().is<lumetra_optim::error::InvalidInput>()) << c.what;
  }
}

TEST(ScheimpflugIntrinsicsProblem, UnpackingNamesEachMisSizedBlock) {
  // Rational8 is used because its eight coefficients give the distortion block a length different
  // from the other blocks.
  const ScheimpflugIntrinsicsParams initial = params_with(core::Rational8{}, 2);
  // Solved values by block id: "cam", "dist", "sensor", "pose/0", "pose/1".
  const std::vector<Eigen::VectorXd> good = {
      Eigen::Vector4d(810, 780, 630, 470),
      Eigen::VectorXd::LinSpaced(8, 0.1, 0.8),
      Eigen::Vector2d(0.1, -0.05),
      lumetra_optim::params::iso3_to_se3_dvec(initial.camera_se3_target[0]),
      (Eigen::VectorXd(7) << 0, 0, 0, 2, 0.1, 0.2, 0.7).finished(),
  };
  // Each id is a position in `good`, so the ids and the order of the vectors must change together.
  const PlanarBlockIds blocks{.intrinsics = ir::ParamId{0},
                              .distortion = ir::ParamId{1},
                              .sensor = ir::ParamId{2},
                              .poses = {ir::ParamId{3}, ir::ParamId{4}}};
  const std::vector<std::size_t> no_fixed;
  const auto ok = unpack_scheimpflug_solution(SolvedBlocks(good), blocks, ir::DistortionKind::Rational8, no_fixed,
                                              initial);
  ASSERT_TRUE(ok.has_value()) << error_text(ok);
  // Only four numbers were solved for; the skew of 0 is filled in on unpacking.
  EXPECT_EQ(ok->intrinsics, (core::FxFyCxCySkew{810, 780, 630, 470, 0}));
  // LinSpaced runs from 0.1 to 0.8 in steps of 0.1, and k6 is entry 5, hence 0.6.
  EXPECT_EQ(std::get<core::Rational8>(ok->distortion).k6, 0.6);
  // The solved vector has no slot for `iters`, so this 8 does not come from the solution.
  EXPECT_EQ(std::get<core::Rational8>(ok->distortion).iters, 8u);
  EXPECT_EQ(ok->sensor, (core::ScheimpflugParams{0.1, -0.05}));
  // The solver vector holds the quaternion (0, 0, 0, 2), which has length 2; unpacking divides it
  // back to unit length.
  EXPECT_EQ(ok->camera_se3_target[1].rotation, Eigen::Vector4d(0, 0, 0, 1));  // renormalised

  struct Case {
    const char* what;
    std::size_t block;
    Eigen::VectorXd value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"cam short", 0, Eigen::Vector3d(1, 2, 3), "invalid input: expected intrinsics vector of length 4, got 3"},
      {"sensor long", 2, Eigen::Vector3d(0, 0, 0), "invalid input: scheimpflug block must have 2 entries"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so exactly one block has the wrong length and the message can
    // only be about that one.
    std::vector<Eigen::VectorXd> solution = good;
    solution[c.block] = c.value;
    EXPECT_EQ(error_text(unpack_scheimpflug_solution(SolvedBlocks(solution), blocks, ir::DistortionKind::Rational8,
                                                     no_fixed, initial)),
              c.text)
        << c.what;
  }

  // A held pose comes back as the caller's own Iso3, bit for bit.
  ScheimpflugIntrinsicsParams odd = initial;
  // The squared length is 0.95, so normalising would change these numbers, and pose 1 in `good` is
  // different again. Equality below therefore holds only if the caller's pose is copied and the
  // solved block ignored.
  odd.camera_se3_target[1].rotation = Eigen::Vector4d(0.1, 0.2, 0.3, 0.9);  // not unit
  const std::vector<std::size_t> fixed = {1};
  const auto held = unpack_scheimpflug_solution(SolvedBlocks(good), blocks, ir::DistortionKind::Rational8, fixed, odd);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->camera_se3_target[1], odd.camera_se3_target[1]);
}

TEST(ScheimpflugIntrinsicsProblem, MeanErrorSkipsPointsBehindAndNonFiniteErrors) {
  core::CameraParams camera = planar_synthetic::brown_conrady_camera();
  // The same tilt goes into the camera that makes the pixels and into the function under test;
  // with different values the error at the true parameters would not be zero.
  const core::ScheimpflugParams tilt{0.1, -0.05};
  camera.sensor = tilt;
  const auto scene = planar_synthetic::make_scene(camera, {.views = 2});
  const auto& k = std::get<core::FxFyCxCySkew>(camera.intrinsics);
  const std::vector<core::Iso3>& poses = scene.camera_se3_target;
  const auto& views = scene.dataset.views;

  EXPECT_NEAR(compute_mean_reproj_error(views, k, camera.distortion, poses, tilt), 0.0, 1e-9);

  // Pixels one pixel off along u in view 0 only: the mean is the share of view 0.
  auto shifted = views;
  // Both views have the same number of points. View 0 then has error 1 for each point and view 1
  // has 0, which makes the mean 0.5.
  for (auto& px : shifted[0].obs.points_2d) px.x() += 1.0;
  // If weights counted, zeroing view 0 would remove its errors and the mean would drop to 0
  // instead of staying at 0.5.
  shifted[0].obs.weights.assign(shifted[0].obs.len(), 0.0);  // weights play no part
  EXPECT_NEAR(compute_mean_reproj_error(shifted, k, camera.distortion, poses, tilt), 0.5, 1e-9);

  // A NaN pixel is left out rather than poisoning the mean.
  shifted[1].obs.points_2d[3].x() = std::numeric_limits<double>::quiet_NaN();
  const double n0 = static_cast<double>(shifted[0].obs.len());
  // The NaN point leaves the divisor as well as the sum. With n points in each view the expected
  // mean is n / (2n - 1), slightly above one half.
  const double n1 = static_cast<double>(shifted[1].obs.len()) - 1.0;
  EXPECT_NEAR(compute_mean_reproj_error(shifted, k, camera.distortion, poses, tilt), n0 / (n0 + n1), 1e-9);

  // Only the paired views count; nothing counted is +inf.
  EXPECT_NEAR(compute_mean_reproj_error(shifted, k, camera.distortion, std::span(poses).first(1), tilt), 1.0, 1e-9);
  // Infinity, not zero, for an empty sum: zero would look like a perfect fit, whereas
  // accept_final_refinement turns infinity down.
  EXPECT_EQ(compute_mean_reproj_error({}, k, camera.distortion, poses, tilt), std::numeric_limits<double>::infinity());
  std::vector<core::Iso3> behind = poses;
  // Moving the board to z = -5 puts its points behind the camera, so none is counted although each
  // view still has a pose.
  for (auto& p : behind) p.translation.z() = -5.0;
  EXPECT_EQ(compute_mean_reproj_error(views, k, camera.distortion, behind, tilt),
            std::numeric_limits<double>::infinity());
}

TEST(ScheimpflugIntrinsicsParams, ConstructorsAndHelpers) {
  const core::Iso3 pose{Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d(0, 0, 1)};
  core::BrownConrady5 bc;
  bc.k1 = -0.2, bc.p2 = 1e-3, bc.iters = 5;
  const auto p = ScheimpflugIntrinsicsParams::create({800, 800, 640, 480, 0}, bc, {0.1, 0.0}, {pose});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->distortion_bc5(), bc);
  // An empty pose list is refused by both constructors and by with_poses, with the same text, so a
  // params object made through them has at least one pose.
  EXPECT_EQ(error_text(ScheimpflugIntrinsicsParams::create({}, bc, {}, {})), "insufficient data: need 1, got 0");
  EXPECT_EQ(error_text(p->with_poses({})), "insufficient data: need 1, got 0");
  const auto two = p->with_poses({pose, pose});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->camera_se3_target.size(), 2u);
  // with_poses swaps the poses and carries the rest over; the object it is called on stays as it
  // was.
  EXPECT_EQ(two->distortion, p->distortion);

  core::Rational8 rational;
  rational.k1 = 0.3;
  const auto r = ScheimpflugIntrinsicsParams::create_with_distortion({}, rational, {}, {pose});
  ASSERT_TRUE(r.has_value());
  // For another model this accessor returns a default BrownConrady5 and gives no error: the
  // rational k1 of 0.3 is not carried over. Read `distortion` itself when the model may differ.
  EXPECT_EQ(r->distortion_bc5(), core::BrownConrady5{});
  EXPECT_EQ(error_text(ScheimpflugIntrinsicsParams::create_with_distortion({}, rational, {}, {})),
            "insufficient data: need 1, got 0");
}

// ---------------------------------------------------------------------------------
// The sweep's rules

core::View<core::NoMeta> numbered_view(std::size_t n, bool weighted) {
  // The x coordinate of each point and pixel is its index, so a thinned view reveals which points
  // survived. Weights start at 0.5 and not 0, because a point of weight 0 would be dropped before
  // thinning; an unweighted view keeps an empty weight list.
  core::View<core::NoMeta> v;
  for (std::size_t j = 0; j < n; ++j) {
    v.obs.points_3d.emplace_back(static_cast<double>(j), 0.0, 0.0);
    v.obs.points_2d.emplace_back(static_cast<double>(j), 1.0);
    if (weighted) v.obs.weights.push_back(0.5 + static_cast<double>(j));
  }
  return v;
}

TEST(ScheimpflugStagedSweep, SubsampleThinsPointsPixelsAndWeightsWithOneStride) {
  core::PlanarDataset dataset;
  dataset.views = {numbered_view(120, false), numbered_view(121, true), numbered_view(60, true),
                   numbered_view(7, false)};
  const auto thinned = subsample_dataset(dataset, 60);
  ASSERT_TRUE(thinned.has_value());
  const auto& v = thinned->dataset.views;
  ASSERT_EQ(v.size(), 4u);

  struct Expect {
    std::size_t count, step;
    bool weighted;
  };
  // The stride is the count divided by the limit, rounded up. 120 points at a limit of 60 give
  // stride 2 and 60 points; 121 give stride 3 and 41 points (0, 3, ... 120), since stride 2 would
  // keep 61 and break the limit. Views of 60 and 7 points keep stride 1.
  const std::vector<Expect> expect = {{60, 2, false}, {41, 3, true}, {60, 1, true}, {7, 1, false}};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& obs = v[i].obs;
    ASSERT_EQ(obs.points_3d.size(), expect[i].count) << i;
    ASSERT_EQ(obs.points_2d.size(), expect[i].count) << i;
    // A view that came without weights must stay without them, not gain a list of ones.
    ASSERT_EQ(obs.weights.size(), expect[i].weighted ? expect[i].count : 0u) << i;
    for (std::size_t j = 0; j < expect[i].count; ++j) {
      const double source = static_cast<double>(j * expect[i].step);
      EXPECT_EQ(obs.points_3d[j].x(), source) << i << "/" << j;
      EXPECT_EQ(obs.points_2d[j].x(), source) << i << "/" << j;
      if (expect[i].weighted) EXPECT_EQ(obs.weights[j], 0.5 + source) << i << "/" << j;
    }
  }
  EXPECT_EQ(v[2], dataset.views[2]);  // a view within the limit is copied whole

  // 0 keeps everything; a limit that leaves a view below four points is the dataset's
  // own error, not an unusable seed dataset.
  EXPECT_EQ(subsample_dataset(dataset, 0)->dataset, dataset);
  // A limit of 2 gives view 0 a stride of 60, so just points 0 and 60 are left.
  EXPECT_EQ(error_text(subsample_dataset(dataset, 2)), "invalid input: view 0 has too few points (need >=4, got 2)");
}

// The stride runs over the points of weight above 0: every second point weighing 0 and
// a stride of 2 over all points would keep only those. A view without a weighted point
// is left out, and the copy says which of the caller's views it keeps.
TEST(ScheimpflugStagedSweep, SubsampleThinsAmongTheWeightedPointsAndLeavesOutViewsWithoutOne) {
  // The odd positions keep their weight, so n stored points contain n / 2 weighted ones: 60 of
  // 120, and 121 of 242.
  const auto even_zero = [](std::size_t n) {
    core::View<core::NoMeta> v = numbered_view(n, true);
    for (std::size_t j = 0; j < n; j += 2) v.obs.weights[j] = 0.0;
    return v;
  };
  core::View<core::NoMeta> silent = numbered_view(100, true);
  silent.obs.weights.assign(100, 0.0);
  core::PlanarDataset dataset;
  // Silent views stand first and last: dropping the first shifts the indices of those kept, which
  // a list with silent views only at the end would not show.
  dataset.views = {silent, even_zero(120), even_zero(242), numbered_view(7, false), silent};
  const auto thinned = subsample_dataset(dataset, 60);
  ASSERT_TRUE(thinned.has_value()) << error_text(thinned);
  // Entry i is the caller's index of kept view i. Anything held per view, such as poses, has to be
  // matched through it, as positions no longer agree.
  EXPECT_EQ(thinned->source_views, (std::vector<std::size_t>{1, 2, 3}));
  const auto& v = thinned->dataset.views;
  ASSERT_EQ(v.size(), 3u);
  // The limit is compared with the weighted points, not the stored ones: 120 points exceed 60, but
  // only 60 carry weight, so nothing is thinned and the zero-weight points stay too.
  EXPECT_EQ(v[0], dataset.views[1]);  // 60 weighted points: the view whole, weights included
  EXPECT_EQ(v[2], dataset.views[3]);
  // 121 weighted points (the odd positions 1 … 241): every third of them, 41 points.
  const auto& obs = v[1].obs;
  ASSERT_EQ(obs.points_3d.size(), 41u);
  ASSERT_EQ(obs.weights.size(), 41u);
  for (std::size_t i = 0; i < 41; ++i) {
    // Weighted points sit at 1, 3, 5, ..., and every third of them is six positions on: 1, 7, 13,
    // up to 1 + 6 * 40 = 241.
    const double source = static_cast<double>(1 + 6 * i);
    EXPECT_EQ(obs.points_3d[i].x(), source) << i;
    EXPECT_EQ(obs.points_2d[i].x(), source) << i;
    EXPECT_EQ(obs.weights[i], 0.5 + source) << i;
  }
  // Without thinning the views without a weighted point are still left out.
  EXPECT_EQ(subsample_dataset(dataset, 0)->source_views, (std::vector<std::size_t>{1, 2, 3}));

  // A view thinned below four points is named by the caller's index; a dataset without
  // a weighted point leaves nothing to fit.
  EXPECT_EQ(error_text(subsample_dataset(dataset, 2)), "invalid input: view 1 has too few points (need >=4, got 2)");
  core::PlanarDataset nothing;
  // Dropping both views leaves an empty dataset, which is reported as an error here rather than
  // handed on to a fit.
  nothing.views = {silent, silent};
  EXPECT_EQ(error_text(subsample_dataset(nothing, 60)), "insufficient data: need 1, got 0");
}

TEST(ScheimpflugStagedSweep, DefaultsIterationCapsBoundsAndAcceptance) {
  const ScheimpflugStagedInitOptions d;
  EXPECT_EQ(d.tilt_x_seeds, (std::vector<double>{-0.175, -0.087, 0.0, 0.087, 0.175}));
  EXPECT_EQ(d.tilt_y_seeds, std::vector<double>{0.0});
  EXPECT_EQ(d.seed_max_iters, 20u);
  EXPECT_EQ(d.max_points_per_view, 60u);
  EXPECT_TRUE(d.final_refine);

  struct Iter {
    std::size_t max_iters, seed_max_iters, seed, full;
  };
  // The seed count is the smaller of the two caps and the full count is the overall cap, each
  // raised to at least 1. So {7, 20} gives 7 and 7, because a seed run may not exceed the overall
  // cap, and {50, 0} gives 1 and 50.
  for (const Iter& c : std::vector<Iter>{{0, 20, 1, 1}, {50, 20, 20, 50}, {7, 20, 7, 7}, {50, 0, 1, 50}, {1, 0, 1, 1}}) {
    const StagedIterations it = staged_iterations(c.max_iters, c.seed_max_iters);
    EXPECT_EQ(it.seed, c.seed) << c.max_iters << " " << c.seed_max_iters;
    EXPECT_EQ(it.full, c.full) << c.max_iters << " " << c.seed_max_iters;
  }

  ScheimpflugStagedInitOptions s;
  s.tilt_x_center = 0.1;
  // Focal bounds run from 0.75 to 1.5 times the start value. The principal point may move by 0.15
  // of the focal length on its own axis: 120 for cx, giving 520 to 760, and 90 for cy, giving 390
  // to 570. Tilts get 0.3 either side of their centre, so moving tilt_x_center to 0.1 shifts only
  // the tilt_x range, to about -0.2 to 0.4.
  const ScheimpflugBounds b = staged_bounds({800, 600, 640, 480, 0}, s);
  EXPECT_EQ(b.fx, std::pair(600.0, 1200.0));
  EXPECT_EQ(b.fy, std::pair(450.0, 900.0));
  EXPECT_EQ(b.cx, std::pair(640.0 - 0.15 * 800.0, 640.0 + 0.15 * 800.0));
  EXPECT_EQ(b.cy, std::pair(480.0 - 0.15 * 600.0, 480.0 + 0.15 * 600.0));
  EXPECT_EQ(b.tilt_x, std::pair(0.1 - 0.3, 0.1 + 0.3));
  EXPECT_EQ(b.tilt_y, std::pair(-0.3, 0.3));

  EXPECT_TRUE(accept_final_refinement(0.5, 0.4));
  // A final run that ends level with the earlier one may come out slightly higher through
  // rounding, so 5e-10 more is still accepted while 1e-6 more is not.
  EXPECT_TRUE(accept_final_refinement(0.5, 0.5 + 5e-10));
  EXPECT_FALSE(accept_final_refinement(0.5, 0.5 + 1e-6));
  EXPECT_FALSE(accept_final_refinement(0.5, std::numeric_limits<double>::infinity()));
  // NaN compares false with everything, so the rule must be written as a condition for keeping the
  // result; a test for "worse than before" would let NaN through.
  EXPECT_FALSE(accept_final_refinement(0.5, std::numeric_limits<double>::quiet_NaN()));

  EXPECT_FALSE(d.final_judged_by_cost);
  // (full cost, refined cost, refined mean error) → kept
  struct ByCost {
    double full, refined, mean;
    bool kept;
  };
  // Cost has its own, tighter slack: 5e-12 above a cost of 10 passes and 1e-9 does not. A lower
  // cost alone is not enough. In the last two rows it falls from 10 to 9, but the mean error is
  // infinite or NaN, and the result is rejected.
  for (const ByCost& c : std::vector<ByCost>{{10.0, 9.0, 0.3, true},
                                             {10.0, 10.0, 0.3, true},
                                             {10.0, 10.0 + 5e-12, 0.3, true},  // rounding
                                             {10.0, 10.0 + 1e-9, 0.3, false},
                                             {10.0, 9.0, std::numeric_limits<double>::infinity(), false},
                                             {10.0, 9.0, std::numeric_limits<double>::quiet_NaN(), false}}) {
    EXPECT_EQ(accept_final_refinement_by_cost(c.full, c.refined, c.mean), c.kept) << c.full << " " << c.refined;
  }
}

}  // namespace
