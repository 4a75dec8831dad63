// Rig extrinsics problems, untilted and tilted: the description (block order, fixed
// entries, per-camera masks), the input checks in order, the statistics rules, and
// whole solves on synthetic three-camera rigs with a fixed reference camera.
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "optim/problems/rig.hpp"
#include "test_problem_rig_scene.hpp"

namespace {

using namespace rig_test;
namespace problems = lumetra_optim::problems;
using lumetra_optim::ir::ProblemIR;
using lumetra_optim::problems::ScheimpflugFixMask;

constexpr double kDeg = M_PI / 180.0;
constexpr double kNoisePx = 0.3;

lumetra_optim::solver::BackendSolveOptions backend_options(std::size_t max_iters = 100) {
  lumetra_optim::solver::BackendSolveOptions o;
  o.max_iters = max_iters;
  return o;
}

std::vector<std::string> block_names(const ProblemIR& ir) {
  std::vector<std::string> out;
  for (const auto& b : ir.params) out.push_back(b.name);
  return out;
}

const lumetra_optim::ir::ParamBlock& block_named(const ProblemIR& ir, const std::string& name) {
  for (const auto& b : ir.params) {
    if (b.name == name) return b;
  }
  throw std::runtime_error("no block " + name);
}

std::vector<std::string> residual_signatures(const ProblemIR& ir) {
  std::vector<std::string> out;
  for (const auto& r : ir.residuals) {
    std::string s;
    for (std::size_t i = 0; i < r.params.size(); ++i) s += (i ? "," : "") + ir.params[r.params[i].value].name;
    out.push_back(s);
  }
  return out;
}

problems::RigExtrinsicsParams untilted_params(const RigScene& s) {
  return {s.cameras, s.cam_to_rig, s.rig_from_target};
}
problems::RigExtrinsicsScheimpflugParams tilted_params(const RigScene& s) {
  return {s.cameras, s.tilts, s.cam_to_rig, s.rig_from_target};
}

// Two cameras, two views with two points each; camera 1 misses view 1.
RigScene tiny_scene() {
  RigScene s = make_rig_scene(2, 2, 0.0, 3);
  for (auto& view : s.dataset.views) {
    for (auto& slot : view.obs.cameras) {
      slot->points_3d.resize(2);
      slot->points_2d.resize(2);
    }
  }
  s.dataset.views[1].obs.cameras[1].reset();
  return s;
}

TEST(RigExtrinsicsIr, BlocksResidualsAndFixedEntries) {
  const RigScene s = tiny_scene();
  problems::RigExtrinsicsSolveOptions opts;
  opts.default_camera_fix.intrinsics.cx = true;
  lumetra_core::CameraFixMask own;
  own.distortion.k3 = true;
  own.distortion.p2 = true;
  opts.per_cam_fix = {std::nullopt, own};
  opts.fix_extrinsics = {true};
  opts.fix_rig_poses = {1, 7};  // 7 names no view and fixes nothing
  auto built = problems::build_rig_extrinsics_ir(s.dataset, untilted_params(s), opts);
  ASSERT_TRUE(built.has_value());
  const ProblemIR& ir = built->ir;
  EXPECT_EQ(block_names(ir), (std::vector<std::string>{"cam/0", "cam/1", "dist/0", "dist/1", "extr/0", "extr/1",
                                                       "rig_pose/0", "rig_pose/1"}));
  const std::string c0 = "cam/0,dist/0,extr/0,", c1 = "cam/1,dist/1,extr/1,";
  EXPECT_EQ(residual_signatures(ir),
            (std::vector<std::string>{c0 + "rig_pose/0", c0 + "rig_pose/0", c1 + "rig_pose/0", c1 + "rig_pose/0",
                                      c0 + "rig_pose/1", c0 + "rig_pose/1"}));
  EXPECT_EQ(block_named(ir, "cam/0").fixed.indices(), (std::vector<std::size_t>{2}));
  // Camera 1's own mask replaces the default as a whole: cx is free there.
  EXPECT_TRUE(block_named(ir, "cam/1").fixed.is_empty());
  EXPECT_EQ(block_named(ir, "dist/1").fixed.indices(), (std::vector<std::size_t>{2, 4}));
  EXPECT_EQ(block_named(ir, "extr/0").fixed.size(), 7u);
  EXPECT_TRUE(block_named(ir, "extr/1").fixed.is_empty());
  EXPECT_TRUE(block_named(ir, "rig_pose/0").fixed.is_empty());
  EXPECT_EQ(block_named(ir, "rig_pose/1").fixed.size(), 7u);
  EXPECT_TRUE(ir.validate().has_value());
}

TEST(RigExtrinsicsIr, TiltedSensorBlocksWithPerCameraMasks) {
  RigScene s = tiny_scene();
  s.tilts = {{0.01, -0.02}, {0.03, 0.04}};
  problems::RigExtrinsicsScheimpflugSolveOptions opts;
  opts.default_scheimpflug_fix = {true, false};
  opts.per_cam_scheimpflug_fix = {std::nullopt, ScheimpflugFixMask{false, true}};
  auto built = problems::build_rig_extrinsics_scheimpflug_ir(s.dataset, tilted_params(s), opts);
  ASSERT_TRUE(built.has_value());
  const ProblemIR& ir = built->ir;
  EXPECT_EQ(block_names(ir), (std::vector<std::string>{"cam/0", "cam/1", "dist/0", "dist/1", "sensor/0", "sensor/1",
                                                       "extr/0", "extr/1", "rig_pose/0", "rig_pose/1"}));
  EXPECT_EQ(residual_signatures(ir).front(), "cam/0,dist/0,sensor/0,extr/0,rig_pose/0");
  EXPECT_EQ(block_named(ir, "sensor/0").fixed.indices(), (std::vector<std::size_t>{0}));
  EXPECT_EQ(block_named(ir, "sensor/1").fixed.indices(), (std::vector<std::size_t>{1}));
  EXPECT_TRUE(built->initial.at("sensor/1") == Eigen::Vector2d(0.03, 0.04));
  EXPECT_TRUE(ir.validate().has_value());
}

TEST(RigExtrinsicsProblem, InputChecksInOrder) {
  const RigScene s = make_rig_scene(2, 2, 0.0, 5);
  struct Case {
    const char* name;
    std::function<void(problems::RigExtrinsicsScheimpflugParams&,
                       lumetra_core::RigDataset<lumetra_core::NoMeta>&)> edit;
    std::string untilted;  // message of the untilted problem
    std::string tilted;    // message of the tilted problem
  };
  const std::vector<Case> cases = {
      {"no views", [](auto&, auto& d) { d.views.clear(); }, "invalid input: need at least one view",
       "invalid input: need at least one view"},
      {"slot count", [](auto&, auto& d) { d.views[1].obs.cameras.pop_back(); },
       "invalid input: view 1 has 1 cameras, expected 2", "invalid input: view 1 has 1 cameras, expected 2"},
      {"cameras before everything",
       [](auto& p, auto&) {
         p.cameras.pop_back();
         p.sensors.push_back({});
         p.cam_to_rig.clear();
         p.rig_from_target.clear();
       },
       "invalid input: intrinsics count 1 != num_cameras 2", "invalid input: intrinsics count 1 != num_cameras 2"},
      {"sensors before cam_to_rig",
       [](auto& p, auto&) {
         p.sensors.push_back({});
         p.cam_to_rig.clear();
       },
       "invalid input: cam_to_rig count 0 != num_cameras 2", "invalid input: sensors count 3 != num_cameras 2"},
      {"rig poses", [](auto& p, auto&) { p.rig_from_target.pop_back(); },
       "invalid input: rig_from_target count 1 != num_views 2",
       "invalid input: rig_from_target count 1 != num_views 2"},
      {"skew", [](auto& p, auto&) { p.cameras[1].k.skew = 2e-12; },
       "invalid input: intrinsics skew must be ~0 for 4-parameter packing",
       "invalid input: intrinsics skew must be ~0 for 4-parameter packing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    problems::RigExtrinsicsScheimpflugParams p = tilted_params(s);
    auto dataset = s.dataset;
    c.edit(p, dataset);
    auto a = problems::optimize_rig_extrinsics(dataset, {p.cameras, p.cam_to_rig, p.rig_from_target}, {},
                                               backend_options());
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().to_string(), c.untilted);
    auto b = problems::optimize_rig_extrinsics_scheimpflug(dataset, p, {}, backend_options());
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().to_string(), c.tilted);
  }
}

TEST(RigExtrinsicsStatistics, WeightedMeanOverCameras) {
  const std::vector<double> means{1.0, 2.0};
  const std::vector<std::size_t> counts{100, 300};
  EXPECT_DOUBLE_EQ(problems::weighted_mean_error(means, counts), 1.75);
  EXPECT_EQ(problems::weighted_mean_error(means, std::vector<std::size_t>{0, 0}), 0.0);
}

TEST(RigExtrinsicsStatistics, TiltedErrorsLeaveOutNonFiniteAndRefuseEmptyCameras) {
  RigScene s = make_rig_scene(2, 2, 0.0, 9, {{0.02, -0.01}, {-0.03, 0.02}});
  std::vector<Iso3> cam_se3_rig;
  for (const Iso3& e : s.cam_to_rig) cam_se3_rig.push_back(e.inverse());
  // Exact pixels: zero error everywhere; a pixel moved by (3, 4) adds 5 px to one point.
  auto& obs = *s.dataset.views[0].obs.cameras[1];
  obs.points_2d[0] += Eigen::Vector2d(3.0, 4.0);
  const std::size_t n1 = obs.points_2d.size() + s.dataset.views[1].obs.cameras[1]->points_2d.size();
  auto stats = problems::compute_rig_scheimpflug_reprojection(s.dataset, s.cameras, s.tilts, cam_se3_rig,
                                                              s.rig_from_target);
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  EXPECT_NEAR(stats->per_camera[0], 0.0, 1e-9);
  EXPECT_NEAR(stats->per_camera[1], 5.0 / static_cast<double>(n1), 1e-9);

  // A point on the line the tilt homography sends to infinity (w = 0) is left out: with
  // tilt_x = 0 that line is sy·xd + cy = 0, i.e. xd = −1/tan(tilt_y) (no distortion
  // here). Near that value, look for a tilt and an xd whose w rounds to exactly zero.
  std::vector<lumetra_core::PinholeCamera> plain(2);
  std::vector<lumetra_core::ScheimpflugParams> tilts{{0.0, 0.3}, {0.0, 0.0}};
  double xd = 0.0;
  bool found = false;
  for (int t = 0; t < 50 && !found; ++t) {
    tilts[0].tilt_y = 0.3 + 0.01 * t;
    const Eigen::Matrix3d h = tilts[0].compile().h;
    const double x0 = -h(2, 2) / h(2, 0);
    double up = x0, down = x0;
    for (int k = 0; k < 64 && !found; ++k) {
      for (double x : {up, down}) {
        if (!found && h(2, 0) * x + h(2, 1) * 0.0 + h(2, 2) == 0.0) {
          xd = x;
          found = true;
        }
      }
      up = std::nextafter(up, 0.0);
      down = std::nextafter(down, -10.0);
    }
  }
  ASSERT_TRUE(found);
  lumetra_core::RigDataset<lumetra_core::NoMeta> d;
  d.num_cameras = 2;
  lumetra_core::CorrespondenceView cv;
  cv.points_3d = {Eigen::Vector3d(xd, 0.0, 1.0), Eigen::Vector3d(0.0, 0.0, 1.0)};
  cv.points_2d = {Eigen::Vector2d(0.0, 0.0), Eigen::Vector2d(1.0, 0.0)};
  d.views.push_back({{{cv, cv}}, {}});
  const std::vector<Iso3> id2{Iso3::identity(), Iso3::identity()}, id1{Iso3::identity()};
  stats = problems::compute_rig_scheimpflug_reprojection(d, plain, tilts, id2, id1);
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  EXPECT_DOUBLE_EQ(stats->per_camera[0], 1.0);  // only the point at the centre counts
  EXPECT_DOUBLE_EQ(stats->mean, (1.0 + std::hypot(xd, 0.0) + 1.0) / 3.0);

  // An observed camera whose points all fall behind it fails instead of reporting 0 px;
  // a camera that no view observes is skipped (entry 0, outside the overall mean).
  d.views[0].obs.cameras[1]->points_3d = {Eigen::Vector3d(0.0, 0.0, -1.0), Eigen::Vector3d(0.1, 0.0, -1.0)};
  stats = problems::compute_rig_scheimpflug_reprojection(d, plain, tilts, id2, id1);
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().to_string(), "invalid input: camera 1 has no valid projections for error computation");
  d.views[0].obs.cameras[1].reset();
  stats = problems::compute_rig_scheimpflug_reprojection(d, plain, tilts, id2, id1);
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  EXPECT_EQ(stats->per_camera[1], 0.0);
  EXPECT_DOUBLE_EQ(stats->mean, stats->per_camera[0]);
  d.views[0].obs.cameras[0]->points_3d = {Eigen::Vector3d(0.0, 0.0, -1.0)};  // behind the camera
  stats = problems::compute_rig_scheimpflug_reprojection(d, plain, tilts, id2, id1);
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().to_string(), "invalid input: no valid projections for error computation");
}

// A start off everywhere but in the reference camera's rig pose, which stays fixed.
template <class P>
void perturb_start(P& p, std::mt19937& rng) {
  for (auto& cam : p.cameras) {
    cam.k.fx *= 1.02;
    cam.k.fy *= 0.985;
    cam.k.cx += 6.0;
    cam.k.cy -= 4.0;
    cam.dist = {};
  }
  for (std::size_t i = 1; i < p.cam_to_rig.size(); ++i) p.cam_to_rig[i] = perturb(p.cam_to_rig[i], 1.0 * kDeg, 0.005, rng);
  for (auto& pose : p.rig_from_target) pose = perturb(pose, 2.0 * kDeg, 0.01, rng);
}

template <class Est>
void expect_recovered(const RigScene& s, const Est& est) {
  // 0.3 px noise on 88 points per camera and view over 8 views. A principal point
  // known to a pixel or so turns the whole rig by up to 1/800 rad, so poses are held to
  // 0.2° and 2 mm; focal lengths to a few tenths of a percent.
  for (std::size_t i = 0; i < s.cameras.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(std::abs(est.cameras[i].k.fx / s.cameras[i].k.fx - 1.0), 3e-3);
    EXPECT_LT(std::abs(est.cameras[i].k.fy / s.cameras[i].k.fy - 1.0), 3e-3);
    EXPECT_LT(std::abs(est.cameras[i].dist.k1 - s.cameras[i].dist.k1), 0.02);
    EXPECT_LT(rot_err(est.cam_to_rig[i], s.cam_to_rig[i]), 0.2 * kDeg);
    EXPECT_LT(trans_err(est.cam_to_rig[i], s.cam_to_rig[i]), 2e-3);
  }
  for (std::size_t v = 0; v < s.rig_from_target.size(); ++v) {
    EXPECT_LT(rot_err(est.rig_from_target[v], s.rig_from_target[v]), 0.2 * kDeg);
    EXPECT_LT(trans_err(est.rig_from_target[v], s.rig_from_target[v]), 2e-3);
  }
  // The mean of a 2-D Gaussian error's length is σ·√(π/2) ≈ 0.376 px.
  EXPECT_NEAR(est.mean_reproj_error, kNoisePx * std::sqrt(M_PI / 2.0), 0.04);
  for (double e : est.per_cam_reproj_errors) EXPECT_NEAR(e, kNoisePx * std::sqrt(M_PI / 2.0), 0.06);
  EXPECT_GT(est.report.num_iters, 0u);
}

TEST(RigExtrinsicsSolve, RecoversAThreeCameraRig) {
  const RigScene s = make_rig_scene(3, 8, kNoisePx, 21);
  std::mt19937 rng(22);
  problems::RigExtrinsicsParams start = untilted_params(s);
  perturb_start(start, rng);
  problems::RigExtrinsicsSolveOptions opts;
  opts.fix_extrinsics = {true};
  auto est = problems::optimize_rig_extrinsics(s.dataset, start, opts, backend_options());
  ASSERT_TRUE(est.has_value()) << est.error().to_string();
  expect_recovered(s, *est);
  EXPECT_EQ(est->cam_to_rig[0], start.cam_to_rig[0]);
  EXPECT_EQ(est->cameras[0].dist.iters, 8u);
}

TEST(RigExtrinsicsSolve, RecoversPerCameraTilts) {
  const std::vector<lumetra_core::ScheimpflugParams> tilts{{0.03, -0.02}, {-0.04, 0.025}, {0.02, 0.03}};
  const RigScene s = make_rig_scene(3, 8, kNoisePx, 31, tilts);
  std::mt19937 rng(32);
  problems::RigExtrinsicsScheimpflugParams start = tilted_params(s);
  perturb_start(start, rng);
  for (auto& t : start.sensors) t = {};
  // Camera 2 keeps its tilt_y: it starts (and must stay) at the true value.
  start.sensors[2].tilt_y = tilts[2].tilt_y;
  // A small tilt moves the image much as a shift of the principal point does; with
  // both free the two trade against each other within the noise. The principal points
  // are held at their true values, as a tilted-camera calibration usually does.
  for (std::size_t i = 0; i < 3; ++i) {
    start.cameras[i].k.cx = s.cameras[i].k.cx;
    start.cameras[i].k.cy = s.cameras[i].k.cy;
  }
  problems::RigExtrinsicsScheimpflugSolveOptions opts;
  opts.default_camera_fix.intrinsics.cx = true;
  opts.default_camera_fix.intrinsics.cy = true;
  opts.fix_extrinsics = {true};
  opts.per_cam_scheimpflug_fix = {std::nullopt, std::nullopt, ScheimpflugFixMask{false, true}};
  auto est = problems::optimize_rig_extrinsics_scheimpflug(s.dataset, start, opts, backend_options());
  ASSERT_TRUE(est.has_value()) << est.error().to_string();
  expect_recovered(s, *est);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(est->sensors[i].tilt_x, tilts[i].tilt_x, 2e-3);
    EXPECT_NEAR(est->sensors[i].tilt_y, tilts[i].tilt_y, 2e-3);
  }
  EXPECT_EQ(est->sensors[2].tilt_y, start.sensors[2].tilt_y);
}

TEST(RigExtrinsicsSolve, FixedBlocksComeBackAsGiven) {
  const RigScene s = make_rig_scene(2, 4, kNoisePx, 41, {{0.02, -0.01}, {0.01, 0.02}});
  problems::RigExtrinsicsScheimpflugParams start = tilted_params(s);
  // Quaternions a rounding step off unit length: a read-back would renormalise them.
  start.cam_to_rig[0].rotation *= 1.0 + 4e-16;
  start.rig_from_target[2].rotation *= 1.0 - 4e-16;
  start.rig_from_target[3].translation.x() += 0.002;
  start.sensors[1] = {0.01 + 1e-4, 0.02 - 1e-4};  // off the truth: a free tilt would move
  problems::RigExtrinsicsScheimpflugSolveOptions opts;
  opts.fix_extrinsics = {true, false};
  opts.fix_rig_poses = {2, 99};
  opts.default_camera_fix.intrinsics = {true, true, true, true};
  opts.default_camera_fix.distortion = {true, true, true, true, true};
  opts.per_cam_scheimpflug_fix = {std::nullopt, ScheimpflugFixMask{true, true}};
  auto est = problems::optimize_rig_extrinsics_scheimpflug(s.dataset, start, opts, backend_options());
  ASSERT_TRUE(est.has_value()) << est.error().to_string();
  EXPECT_EQ(est->cam_to_rig[0], start.cam_to_rig[0]);
  EXPECT_EQ(est->rig_from_target[2], start.rig_from_target[2]);
  EXPECT_EQ(est->sensors[1], start.sensors[1]);
  EXPECT_LT(trans_err(est->rig_from_target[3], s.rig_from_target[3]), 2e-3);
  for (std::size_t i = 0; i < 2; ++i) {
    lumetra_core::PinholeCamera want = start.cameras[i];
    want.dist.iters = 8;
    EXPECT_EQ(est->cameras[i], want);
  }

  // The same for the untilted problem, with every camera parameter held.
  const RigScene u = make_rig_scene(2, 4, kNoisePx, 42);
  problems::RigExtrinsicsParams ustart = untilted_params(u);
  ustart.cam_to_rig[0].rotation *= 1.0 + 4e-16;
  problems::RigExtrinsicsSolveOptions uopts = opts;
  auto uest = problems::optimize_rig_extrinsics(u.dataset, ustart, uopts, backend_options());
  ASSERT_TRUE(uest.has_value()) << uest.error().to_string();
  EXPECT_EQ(uest->cam_to_rig[0], ustart.cam_to_rig[0]);
  EXPECT_EQ(uest->rig_from_target[2], ustart.rig_from_target[2]);
  EXPECT_EQ(uest->cameras[1].k, ustart.cameras[1].k);
}

// A rig dataset that holds the observations of some cameras only (the recovery of one
// camera solves on such a dataset): the cameras without observations are skipped by the
// statistics, their entries 0, while an observed camera with nothing in front of it, or
// a dataset with nothing counted at all, is the no-valid-projections error.
TEST(RigExtrinsicsSolve, StatisticsSkipACameraNoViewObserves) {
  RigScene s = make_rig_scene(3, 3, 0.2, 51);
  for (auto& view : s.dataset.views) view.obs.cameras[1].reset();  // camera 1: an empty slot in every view
  problems::RigExtrinsicsSolveOptions opts;
  opts.fix_extrinsics = {true};
  auto a = problems::optimize_rig_extrinsics(s.dataset, untilted_params(s), opts, backend_options());
  problems::RigExtrinsicsScheimpflugSolveOptions topts;
  topts.fix_extrinsics = {true};
  auto b = problems::optimize_rig_extrinsics_scheimpflug(s.dataset, tilted_params(s), topts, backend_options());
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  for (const auto& [per_cam, mean] : {std::pair{a->per_cam_reproj_errors, a->mean_reproj_error},
                                      std::pair{b->per_cam_reproj_errors, b->mean_reproj_error}}) {
    ASSERT_EQ(per_cam.size(), 3u);
    EXPECT_EQ(per_cam[1], 0.0);
    // The noise floor σ·√(π/2) ≈ 0.25 px for the observed cameras; the overall mean is
    // theirs, each weighted by its point count (equal here).
    EXPECT_GT(per_cam[0], 0.15);
    EXPECT_LT(per_cam[0], 0.35);
    EXPECT_NEAR(mean, 0.5 * (per_cam[0] + per_cam[2]), 1e-9);
  }
  // The untilted rig's camera untouched by any residual comes back as it went in.
  EXPECT_EQ(a->cameras[1].k, untilted_params(s).cameras[1].k);

  // Only one camera observed, as in the recovery's dataset: its statistics alone.
  RigScene only = make_rig_scene(3, 3, 0.0, 52);
  for (auto& view : only.dataset.views) {
    view.obs.cameras[0].reset();
    view.obs.cameras[1].reset();
  }
  problems::RigExtrinsicsSolveOptions all_fixed;
  all_fixed.fix_extrinsics = {true, true, false};
  all_fixed.fix_rig_poses = {0, 1, 2};
  auto c = problems::optimize_rig_extrinsics(only.dataset, untilted_params(only), all_fixed, backend_options());
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ(c->per_cam_reproj_errors[0], 0.0);
  EXPECT_EQ(c->per_cam_reproj_errors[1], 0.0);
  EXPECT_EQ(c->mean_reproj_error, c->per_cam_reproj_errors[2]);

  // The observed camera turned away: its points are all behind it.
  auto turned = untilted_params(only);
  turned.cam_to_rig[2] = turned.cam_to_rig[2] * pose_aa({0, 1, 0}, M_PI, Eigen::Vector3d::Zero());
  problems::RigExtrinsicsSolveOptions frozen = all_fixed;
  frozen.fix_extrinsics = {true, true, true};
  auto d = problems::optimize_rig_extrinsics(only.dataset, turned, frozen, backend_options(0));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().to_string(), "invalid input: camera 2 has no valid projections for error computation");
  EXPECT_TRUE(d.error().is<lumetra_optim::error::Core>());

  // No camera observes anything.
  for (auto& view : only.dataset.views) view.obs.cameras[2].reset();
  auto e = problems::optimize_rig_extrinsics(only.dataset, untilted_params(only), frozen, backend_options(0));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().to_string(), "invalid input: no valid projections for error computation");
}

}  // namespace
