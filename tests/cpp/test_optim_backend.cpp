// Solver backend and its Levenberg–Marquardt loop: recovery on synthetic problems (a
// pose from noise-free and noisy views, bounded fits, a unit direction on the sphere),
// the compile-time rejections, fully fixed and zero-iteration solves, non-finite
// starts, and the loop's damping, stop and output rules on problems small enough to
// follow by hand.
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <numbers>
#include <random>
#include <regex>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <Eigen/Dense>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "core/parallel.hpp"
#include "cores_test_support.hpp"

#include "core/numfmt.hpp"
#include "optim/residuals/components.hpp"
#include "optim/residuals/factor_factory.hpp"
#include "optim/solver/backend.hpp"
#include "optim/solver/lm.hpp"
#include "solver_test_support.hpp"

namespace {

using namespace lumetra_optim;
using autodiff::Dual;
using solver::BackendSolveOptions;
using solver::NllsBackend;
using solver::ValueMap;
using ir::FixedMask;
using ir::ManifoldKind;
using ir::RobustLoss;
using lumetra_core::numfmt::Num;
using solver::BlockList;
using solver::SolverFactor;
namespace quat = lumetra_core::quat;

using std::atan2;
using std::cos;
using std::sin;
using std::sqrt;

Eigen::VectorXd vec(std::initializer_list<double> v) {
  Eigen::VectorXd out(static_cast<Eigen::Index>(v.size()));
  Eigen::Index i = 0;
  for (double x : v) out[i++] = x;
  return out;
}

// ---- test components ----------------------------------------------------------------

// Pinhole reprojection through [fx, fy, cx, cy] and camera_se3_target, weighted by √w.
class PinholeReprojection final : public SolverFactor {
 public:
  explicit PinholeReprojection(const ir::ReprojPoint& d) : d_(d), sqrt_w_(std::sqrt(d.weight)) {}
  void evaluate(BlockList<double> p, std::span<double> r) const override { eval(p, r); }
  void evaluate(BlockList<Dual> p, std::span<Dual> r) const override { eval(p, r); }

 private:
  template <class T>
  void eval(BlockList<T> p, std::span<T> r) const {
    const auto& k = p[0];
    const auto c = solver_test::apply(
        p[1], quat::Vec3<T>{T(d_.target_point[0]), T(d_.target_point[1]), T(d_.target_point[2])});
    r[0] = (k[0] * (c[0] / c[2]) + k[2] - d_.pixel[0]) * sqrt_w_;
    r[1] = (k[1] * (c[1] / c[2]) + k[3] - d_.pixel[1]) * sqrt_w_;
  }
  ir::ReprojPoint d_;
  double sqrt_w_;
};

// Laser pixel back-projected onto the target plane (z = 0 of the target frame), then
// its signed distance from the laser plane n·X + d = 0 in the camera frame.
class LaserPlaneDistance final : public SolverFactor {
 public:
  explicit LaserPlaneDistance(const ir::LaserPointToPlane& d) : d_(d) {}
  void evaluate(BlockList<double> p, std::span<double> r) const override { eval(p, r); }
  void evaluate(BlockList<Dual> p, std::span<Dual> r) const override { eval(p, r); }

 private:
  template <class T>
  void eval(BlockList<T> p, std::span<T> r) const {
    const auto& k = p[0];
    const auto& pose = p[1];
    const auto& n = p[2];
    const quat::Vec3<T> ray{(T(d_.laser_pixel[0]) - k[2]) / k[0], (T(d_.laser_pixel[1]) - k[3]) / k[1],
                            T(1.0)};
    const quat::Quat<T> q = solver_test::normalized(pose.data());
    const quat::Vec3<T> z = quat::rotate(q, quat::Vec3<T>{T(0.0), T(0.0), T(1.0)});
    const T s = (z[0] * pose[4] + z[1] * pose[5] + z[2] * pose[6]) /
                (z[0] * ray[0] + z[1] * ray[1] + z[2] * ray[2]);
    const T nn = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    r[0] = ((n[0] * ray[0] + n[1] * ray[1] + n[2] * ray[2]) * s / nn + p[3][0]) * d_.weight;
  }
  ir::LaserPointToPlane d_;
};

// r_i = w_i · x_i on the robot-pose correction.
class TangentPrior final : public SolverFactor {
 public:
  explicit TangentPrior(const ir::Se3TangentPrior& d) : w_(d.weights) {}
  void evaluate(BlockList<double> p, std::span<double> r) const override { eval(p, r); }
  void evaluate(BlockList<Dual> p, std::span<Dual> r) const override { eval(p, r); }

 private:
  template <class T>
  void eval(BlockList<T> p, std::span<T> r) const {
    for (int i = 0; i < 6; ++i) r[i] = p[0][i] * w_[i];
  }
  std::array<double, 6> w_;
};

// The library's manifolds (rigid transform, unit quaternion, unit vector) with the
// hand-written factors above, so that the backend is exercised apart from the adapters.
class TestComponents final : public solver::SolverComponents {
 public:
  std::shared_ptr<const solver::SolverManifold> manifold(ManifoldKind kind) const override {
    return residuals::make_solver_manifold(kind);
  }
  std::unique_ptr<const SolverFactor> factor(const ir::FactorKind& kind) const override {
    if (auto* f = std::get_if<ir::ReprojPoint>(&kind.value)) {
      return std::make_unique<PinholeReprojection>(*f);
    }
    if (auto* f = std::get_if<ir::LaserPointToPlane>(&kind.value)) {
      return std::make_unique<LaserPlaneDistance>(*f);
    }
    if (auto* f = std::get_if<ir::Se3TangentPrior>(&kind.value)) {
      return std::make_unique<TangentPrior>(*f);
    }
    return nullptr;
  }
};

const TestComponents kComponents;

BackendSolveOptions options(std::size_t max_iters, std::size_t verbosity = 0, bool use_qr = false) {
  BackendSolveOptions o;
  o.max_iters = max_iters;
  o.verbosity = verbosity;
  o.use_qr = use_qr;
  return o;
}

// ---- synthetic pose problem ------------------------------------------------------------

const Eigen::Vector4d kIntrinsics(800.0, 780.0, 320.0, 240.0);

Eigen::VectorXd pose_vec(const lumetra_core::Iso3& t) {
  return vec({t.rotation[0], t.rotation[1], t.rotation[2], t.rotation[3], t.translation[0],
              t.translation[1], t.translation[2]});
}

lumetra_core::Iso3 pose_of(const Eigen::VectorXd& v) {
  return {v.head<4>().normalized(), v.tail<3>()};
}

// Rotation angle between two poses and distance between their translations.
std::pair<double, double> pose_error(const lumetra_core::Iso3& a, const lumetra_core::Iso3& b) {
  const Eigen::Quaterniond d = a.eigen_quat().conjugate() * b.eigen_quat();
  return {2.0 * std::atan2(d.vec().norm(), std::abs(d.w())), (a.translation - b.translation).norm()};
}

// One view of a 9×7 grid (5 cm pitch) seen 0.6 m away and tilted by about 20°; the
// intrinsics are fixed and the pose starts perturbed by about 3° and 2 cm.
struct PoseProblem {
  ir::ProblemIR ir;
  ValueMap initial;
  lumetra_core::Iso3 truth;
};

PoseProblem make_pose_problem(unsigned seed, double pixel_noise, RobustLoss loss) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  PoseProblem p;
  p.truth.rotation =
      Eigen::Vector4d(0.15 + 0.03 * g(rng), -0.1 + 0.03 * g(rng), 0.05 * g(rng), 1.0).normalized();
  p.truth.translation = Eigen::Vector3d(-0.2 + 0.01 * g(rng), -0.15 + 0.01 * g(rng), 0.6);

  const ir::ParamId cam = p.ir.add_param_block("cam", 4, ManifoldKind::Euclidean, FixedMask::all_fixed(4));
  const ir::ParamId pose = p.ir.add_param_block("pose/0", 7, ManifoldKind::SE3, FixedMask::all_free());
  for (int j = 0; j < 7; ++j) {
    for (int i = 0; i < 9; ++i) {
      ir::ReprojPoint f;
      f.target_point = Eigen::Vector3d(0.05 * i, 0.05 * j, 0.0);
      const Eigen::Vector3d c = p.truth * f.target_point;
      f.pixel = Eigen::Vector2d(kIntrinsics[0] * c.x() / c.z() + kIntrinsics[2] + pixel_noise * g(rng),
                                kIntrinsics[1] * c.y() / c.z() + kIntrinsics[3] + pixel_noise * g(rng));
      f.weight = 1.0 + (i + j) % 2;
      p.ir.add_residual_block({cam, pose}, loss, f);
    }
  }
  lumetra_core::Iso3 start = p.truth;
  start.rotation = lumetra_core::quat_mul(p.truth.rotation, Eigen::Vector4d(0.02, -0.015, 0.01, 1.0).normalized());
  start.translation += Eigen::Vector3d(0.02, -0.01, 0.015);
  p.initial["cam"] = kIntrinsics;
  p.initial["pose/0"] = pose_vec(start);
  return p;
}

// Several views of the same grid with free intrinsics (a calibration without
// distortion): 8 views give 504 residual blocks, enough for the worker pool to split.
PoseProblem make_views_problem(unsigned seed, int views, double pixel_noise) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  PoseProblem p;
  const ir::ParamId cam = p.ir.add_param_block("cam", 4, ManifoldKind::Euclidean, FixedMask::all_free());
  p.initial["cam"] = vec({kIntrinsics[0] * 1.03, kIntrinsics[1] * 0.98, kIntrinsics[2] + 5, kIntrinsics[3] - 4});
  for (int v = 0; v < views; ++v) {
    lumetra_core::Iso3 truth;
    truth.rotation = Eigen::Vector4d(0.2 * g(rng), 0.2 * g(rng), 0.1 * g(rng), 1.0).normalized();
    truth.translation = Eigen::Vector3d(-0.2 + 0.03 * g(rng), -0.15 + 0.03 * g(rng), 0.6 + 0.1 * g(rng));
    const std::string name = "pose/" + std::to_string(v);
    const ir::ParamId pose = p.ir.add_param_block(name, 7, ManifoldKind::SE3, FixedMask::all_free());
    for (int j = 0; j < 7; ++j) {
      for (int i = 0; i < 9; ++i) {
        ir::ReprojPoint f;
        f.target_point = Eigen::Vector3d(0.05 * i, 0.05 * j, 0.0);
        const Eigen::Vector3d c = truth * f.target_point;
        f.pixel = Eigen::Vector2d(kIntrinsics[0] * c.x() / c.z() + kIntrinsics[2] + pixel_noise * g(rng),
                                  kIntrinsics[1] * c.y() / c.z() + kIntrinsics[3] + pixel_noise * g(rng));
        p.ir.add_residual_block({cam, pose}, RobustLoss::none(), f);
      }
    }
    lumetra_core::Iso3 start = truth;
    start.rotation = lumetra_core::quat_mul(truth.rotation, Eigen::Vector4d(0.01, -0.01, 0.01, 1.0).normalized());
    start.translation += Eigen::Vector3d(0.01, -0.01, 0.01);
    p.initial[name] = pose_vec(start);
  }
  return p;
}

// ½‖r‖² of a description at given values, evaluated by the backend itself (no iteration).
double half_cost_at(const ir::ProblemIR& problem, const ValueMap& values) {
  auto r = NllsBackend::solve(problem, values, options(0), kComponents);
  EXPECT_TRUE(r.has_value());
  return r ? r->report.final_cost : 0.0;
}

TEST(NllsBackend, PoseOnlyProblemRecoversThePerturbedPose) {
  for (bool use_qr : {false, true}) {
    SCOPED_TRACE(use_qr ? "sparse QR" : "sparse Cholesky");
    const PoseProblem p = make_pose_problem(7, 0.0, RobustLoss::none());
    auto solved = NllsBackend::solve(p.ir, p.initial, options(50, 0, use_qr), kComponents);
    ASSERT_TRUE(solved.has_value()) << solved.error().to_string();
    const auto [angle, dist] = pose_error(p.truth, pose_of(solved->params.at("pose/0")));
    EXPECT_LT(angle, 1e-9);
    EXPECT_LT(dist, 1e-9);
    EXPECT_EQ(solved->params.at("cam"), p.initial.at("cam"));  // fixed block comes back as given
    EXPECT_EQ(solved->params.size(), 2u);
    // The same values by ParamId.
    ASSERT_EQ(solved->blocks.size(), p.ir.params.size());
    for (const ir::ParamBlock& b : p.ir.params) EXPECT_EQ(solved->blocks[b.id.value], solved->params.at(b.name));
    EXPECT_LT(solved->report.final_cost, 1e-10);
    EXPECT_GE(solved->report.num_iters, 2u);
    EXPECT_LT(solved->report.num_iters, 50u);
  }
}

TEST(NllsBackend, NoisyPoseProblemReachesTheLeastSquaresMinimum) {
  // With 0.5 px of noise the out-of-plane rotation of a single planar view is weakly
  // determined (it trades against the translation): a few milliradians and millimetres.
  // Without a loss the minimum can be no worse than the true pose; with one the
  // reported cost must still be the cost at the returned values.
  for (RobustLoss loss : {RobustLoss::none(), RobustLoss::huber(1.0), RobustLoss::cauchy(2.0)}) {
    SCOPED_TRACE(ir::debug_name(loss.kind));
    const PoseProblem p = make_pose_problem(11, 0.5, loss);
    auto solved = NllsBackend::solve(p.ir, p.initial, options(100), kComponents);
    ASSERT_TRUE(solved.has_value());
    const auto [angle, dist] = pose_error(p.truth, pose_of(solved->params.at("pose/0")));
    EXPECT_LT(angle, 1e-2);
    EXPECT_LT(dist, 5e-3);
    if (loss.kind == RobustLoss::Kind::None) {
      ValueMap at_truth = p.initial;
      at_truth["pose/0"] = pose_vec(p.truth);
      EXPECT_LE(solved->report.final_cost, half_cost_at(p.ir, at_truth));
    }
    EXPECT_DOUBLE_EQ(solved->report.final_cost, half_cost_at(p.ir, solved->params));
  }
}

TEST(NllsBackend, CalibratesIntrinsicsAndGivesTheSameResultOnAnyThreadCount) {
  const lumetra_test::CoresScope cores(4);  // several threads, even under taskset
  // Noise-free views recover the focal lengths and principal point.
  {
    const PoseProblem p = make_views_problem(21, 8, 0.0);
    auto solved = NllsBackend::solve(p.ir, p.initial, options(100), kComponents);
    ASSERT_TRUE(solved.has_value());
    const Eigen::VectorXd& k = solved->params.at("cam");
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(k[i], kIntrinsics[i], 1e-6 * kIntrinsics[i]);
  }
  // With noise, the whole run (every evaluation, the normal equations, the solve)
  // gives bit-identical results with one and with several worker threads.
  const PoseProblem p = make_views_problem(22, 8, 0.3);
  auto solve_on = [&](std::size_t threads) {
    const lumetra_core::ThreadLimitScope limit(threads);
    return NllsBackend::solve(p.ir, p.initial, options(100), kComponents);
  };
  auto serial = solve_on(1);
  auto parallel = solve_on(4);
  ASSERT_TRUE(serial.has_value());
  ASSERT_TRUE(parallel.has_value());
  EXPECT_EQ(serial->params, parallel->params);
  EXPECT_EQ(serial->report, parallel->report);
  EXPECT_GT(serial->report.num_iters, 1u);
}

// A solve asked to keep its last linearisation makes the same solve, bit for bit, and
// keeps the same record on any thread count: each kept unit's product JᵤᵀJᵤ at the
// values it last linearised at, the step from there, the residuals at the solution.
TEST(NllsBackend, KeepsItsLastLinearisationWithoutChangingTheSolve) {
  const lumetra_test::CoresScope cores(4);
  const PoseProblem p = make_views_problem(24, 8, 0.3);
  BackendSolveOptions keep = options(100);
  keep.keep_products_of = [](const ir::ResidualBlock&) { return true; };
  auto solve_on = [&](std::size_t threads, const BackendSolveOptions& o) {
    const lumetra_core::ThreadLimitScope limit(threads);
    return NllsBackend::solve(p.ir, p.initial, o, kComponents);
  };
  const auto plain = solve_on(4, options(100));
  const auto serial = solve_on(1, keep);
  const auto parallel = solve_on(4, keep);
  ASSERT_TRUE(plain.has_value() && serial.has_value() && parallel.has_value());
  EXPECT_EQ(plain->params, serial->params);
  EXPECT_EQ(plain->report, serial->report);
  EXPECT_EQ(plain->report.linearization.record, nullptr);
  const auto& a = serial->report.linearization.record;
  const auto& b = parallel->report.linearization.record;
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->products, b->products);
  EXPECT_EQ(a->residuals, b->residuals);
  EXPECT_EQ(a->step, b->step);
  EXPECT_EQ(a->product_offset.size(), a->problem->num_units());
  EXPECT_DOUBLE_EQ(0.5 * a->residuals.squaredNorm(), serial->report.final_cost);

  // One iteration: the products are those of the Jacobian at the start, unit by unit,
  // and the step is the one that led from there to the solution.
  BackendSolveOptions once = keep;
  once.max_iters = 1;
  const auto first = NllsBackend::solve(p.ir, p.initial, once, kComponents);
  ASSERT_TRUE(first.has_value());
  const auto& record = *first->report.linearization.record;
  const solver::CompiledProblem& sp = *record.problem;
  Eigen::VectorXd residuals;
  solver::Jacobian jacobian = sp.make_jacobian();
  sp.evaluate(sp.initial_values(), residuals, jacobian);
  const Eigen::MatrixXd dense = Eigen::MatrixXd(jacobian);
  ASSERT_EQ(record.step.size(), sp.num_free_columns());
  for (std::size_t u = 0; u < sp.num_units(); ++u) {
    const solver::Unit& unit = sp.unit(u);
    const std::vector<int>& columns = sp.signature(unit.signature).local_to_global;
    const auto m = static_cast<Eigen::Index>(columns.size());
    const Eigen::Map<const Eigen::MatrixXd> product(record.products.data() + record.product_offset[u], m, m);
    for (Eigen::Index j = 0; j < m; ++j) {
      for (Eigen::Index i = j; i < m; ++i) {
        const double expected = dense.block(static_cast<Eigen::Index>(unit.first_row), columns[i],
                                            static_cast<Eigen::Index>(unit.batch->rows()), 1)
                                    .col(0)
                                    .dot(dense.block(static_cast<Eigen::Index>(unit.first_row), columns[j],
                                                     static_cast<Eigen::Index>(unit.batch->rows()), 1)
                                             .col(0));
        EXPECT_NEAR(product(i, j), expected, 1e-9 * (1.0 + std::abs(expected)));
      }
    }
  }
}

// Callers leave the tolerances absent to refine with the defaults: 1e-5 on the
// absolute and relative cost change and 1e-10 on the cost. Absent and explicitly
// given defaults make the same solve, bit for bit.
TEST(NllsBackend, AbsentTolerancesAreTheDefaults) {
  const solver::LmOptions defaults;
  EXPECT_EQ(defaults.abs_tol, 1e-5);
  EXPECT_EQ(defaults.rel_tol, 1e-5);
  EXPECT_EQ(defaults.min_cost, 1e-10);

  const PoseProblem p = make_views_problem(23, 4, 0.3);
  BackendSolveOptions absent = options(100);
  BackendSolveOptions given = absent;
  given.abs_tol = 1e-5;
  given.rel_tol = 1e-5;
  given.min_cost = 1e-10;
  auto with_absent = NllsBackend::solve(p.ir, p.initial, absent, kComponents);
  auto with_given = NllsBackend::solve(p.ir, p.initial, given, kComponents);
  ASSERT_TRUE(with_absent.has_value());
  ASSERT_TRUE(with_given.has_value());
  EXPECT_EQ(with_absent->params, with_given->params);
  EXPECT_EQ(with_absent->report, with_given->report);
  // A tighter tolerance is honoured: the run goes on for more iterations.
  BackendSolveOptions tight = absent;
  tight.abs_tol = 1e-14;
  tight.rel_tol = 1e-14;
  tight.min_cost = 0.0;
  auto with_tight = NllsBackend::solve(p.ir, p.initial, tight, kComponents);
  ASSERT_TRUE(with_tight.has_value());
  EXPECT_GT(with_tight->report.num_iters, with_absent->report.num_iters);
}

TEST(NllsBackend, BoundedFitsEndOnTheirBounds) {
  // The prior pulls every entry to 0; entry 1 is boxed into [0.25, 2] and entry 4 into
  // [-1, -0.5], so both end exactly on the bound nearest 0, the others at 0.
  {
    ir::ProblemIR problem;
    const ir::ParamId d = problem.add_param_block(
        "robot_delta/0", 6, ManifoldKind::Euclidean, FixedMask::all_free(),
        std::vector<ir::Bound>{{1, 0.25, 2.0}, {4, -1.0, -0.5}});
    problem.add_residual_block({d}, RobustLoss::none(), ir::Se3TangentPrior{{1, 2, 3, 4, 5, 6}});
    ValueMap init{{"robot_delta/0", vec({0.3, 1.5, -0.2, 0.1, -0.8, 0.05})}};
    auto solved = NllsBackend::solve(problem, init, options(100), kComponents);
    ASSERT_TRUE(solved.has_value());
    const Eigen::VectorXd& x = solved->params.at("robot_delta/0");
    EXPECT_EQ(x[1], 0.25);
    EXPECT_EQ(x[4], -0.5);
    for (int i : {0, 2, 3, 5}) EXPECT_NEAR(x[i], 0.0, 1e-5);
    EXPECT_NEAR(solved->report.final_cost, 0.5 * (4 * 0.0625 + 25 * 0.25), 1e-8);
  }
  // Focal length boxed below its true value: the fit of fx (with the pose known) ends
  // on the upper bound while fy is recovered.
  {
    PoseProblem p = make_pose_problem(3, 0.0, RobustLoss::none());
    p.ir.params[0].fixed = FixedMask::fix_indices({2, 3});
    p.ir.params[0].bounds = std::vector<ir::Bound>{{0, 700.0, 790.0}};
    p.ir.params[1].fixed = FixedMask::all_fixed(7);
    p.initial["pose/0"] = pose_vec(p.truth);
    p.initial["cam"] = vec({760.0, 760.0, 320.0, 240.0});
    auto solved = NllsBackend::solve(p.ir, p.initial, options(100), kComponents);
    ASSERT_TRUE(solved.has_value());
    EXPECT_EQ(solved->params.at("cam")[0], 790.0);
    EXPECT_NEAR(solved->params.at("cam")[1], kIntrinsics[1], 1e-6);
    EXPECT_EQ(solved->params.at("pose/0"), p.initial.at("pose/0"));
  }
}

// A laser plane seen in four target poses; the plane's normal is an S2 block and its
// distance a Euclidean one; camera and poses are fixed.
struct LaserProblem {
  ir::ProblemIR ir;
  ValueMap initial;
  Eigen::Vector3d normal;
  double distance = 0.0;
};

LaserProblem make_laser_problem() {
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0.0, 1.0);
  LaserProblem p;
  p.normal = Eigen::Vector3d(0.0, 0.8, -0.3).normalized();
  p.distance = 0.1;
  const ir::ParamId cam = p.ir.add_param_block("cam", 4, ManifoldKind::Euclidean, FixedMask::all_fixed(4));
  p.initial["cam"] = kIntrinsics;
  const ir::ParamId n = p.ir.add_param_block("plane_normal", 3, ManifoldKind::S2, FixedMask::all_free());
  const ir::ParamId d = p.ir.add_param_block("plane_distance", 1, ManifoldKind::Euclidean, FixedMask::all_free());
  p.initial["plane_normal"] = vec({0.1, 0.9, -0.1});  // deliberately not unit length
  p.initial["plane_distance"] = vec({0.05});
  for (int v = 0; v < 4; ++v) {
    lumetra_core::Iso3 pose;
    pose.rotation = Eigen::Vector4d(0.2 * g(rng), 0.2 * g(rng), 0.1 * g(rng), 1.0).normalized();
    pose.translation = Eigen::Vector3d(0.02 * g(rng), 0.02 * g(rng), 0.5 + 0.1 * v);
    const std::string name = "pose/" + std::to_string(v);
    const ir::ParamId pid = p.ir.add_param_block(name, 7, ManifoldKind::SE3, FixedMask::all_fixed(7));
    p.initial[name] = pose_vec(pose);
    // Points of the line where the laser plane cuts the target plane, in the camera frame.
    const Eigen::Vector3d m = pose.transform_vector(Eigen::Vector3d::UnitZ());
    const Eigen::Vector3d dir = p.normal.cross(m).normalized();
    // A point on both planes: solve [nᵀ; mᵀ; dirᵀ] X = [−d; m·t; 0].
    Eigen::Matrix3d a;
    a << p.normal.transpose(), m.transpose(), dir.transpose();
    const Eigen::Vector3d x0 = a.lu().solve(Eigen::Vector3d(-p.distance, m.dot(pose.translation), 0.0));
    for (int i = -4; i <= 4; ++i) {
      const Eigen::Vector3d x = x0 + 0.02 * i * dir;
      ir::LaserPointToPlane f;
      f.laser_pixel = Eigen::Vector2d(kIntrinsics[0] * x.x() / x.z() + kIntrinsics[2],
                                      kIntrinsics[1] * x.y() / x.z() + kIntrinsics[3]);
      f.weight = 1.0;
      p.ir.add_residual_block({cam, pid, n, d}, RobustLoss::none(), f);
    }
  }
  return p;
}

TEST(NllsBackend, UnitDirectionConvergesOnTheSphere) {
  const LaserProblem p = make_laser_problem();
  // The residuals are distances in metres: the default tolerances, meant for costs in
  // squared pixels, would stop far too early.
  BackendSolveOptions tight = options(100);
  tight.abs_tol = 1e-24;
  tight.rel_tol = 1e-12;
  tight.min_cost = 1e-26;
  auto solved = NllsBackend::solve(p.ir, p.initial, tight, kComponents);
  ASSERT_TRUE(solved.has_value()) << solved.error().to_string();
  const Eigen::Vector3d got = solved->params.at("plane_normal");
  EXPECT_NEAR(got.norm(), 1.0, 1e-12);  // the retraction keeps the block on the sphere
  EXPECT_LT((got - p.normal).norm(), 1e-9);
  EXPECT_NEAR(solved->params.at("plane_distance")[0], p.distance, 1e-9);
  EXPECT_LT(solved->report.final_cost, 1e-20);
  EXPECT_GT(solved->report.num_iters, 2u);
}

// ---- rejections and degenerate solves ----------------------------------------------------

TEST(NllsBackend, RejectsInvalidCompilationsWithTheirMessages) {
  struct Case {
    const char* what;
    std::function<void(PoseProblem&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"validation comes first", [](PoseProblem& p) { p.ir.params[1].id = ir::ParamId{5}; },
       "invalid input: param id mismatch: expected 1, got ParamId(5)"},
      {"missing initial vector", [](PoseProblem& p) { p.initial.erase("pose/0"); },
       "invalid input: initial values missing parameter pose/0 (id ParamId(1))"},
      {"empty map names the first block", [](PoseProblem& p) { p.initial.clear(); },
       "invalid input: initial values missing parameter cam (id ParamId(0))"},
      {"wrong length", [](PoseProblem& p) { p.initial["cam"] = vec({1, 2, 3}); },
       "invalid input: initial dimension mismatch for cam: expected 4, got 3"},
      {"partly fixed SE3", [](PoseProblem& p) { p.ir.params[1].fixed = FixedMask::fix_indices({0, 1, 2}); },
       "invalid input: nlls cannot partially fix SE3 manifold pose/0"},
      {"partly fixed SO3",
       [](PoseProblem& p) {
         p.ir.add_param_block("rot", 4, ManifoldKind::SO3, FixedMask::fix_indices({3}));
         p.initial["rot"] = vec({0, 0, 0, 1});
       },
       "invalid input: nlls cannot partially fix SO3 manifold rot"},
      {"partly fixed S2",
       [](PoseProblem& p) {
         p.ir.add_param_block("dir", 3, ManifoldKind::S2, FixedMask::fix_indices({0, 1}));
         p.initial["dir"] = vec({0, 0, 1});
       },
       "invalid input: nlls cannot partially fix S2 manifold dir"},
      {"Huber scale 0", [](PoseProblem& p) { p.ir.residuals[3].loss = RobustLoss::huber(0.0); },
       "invalid input: Huber scale must be positive"},
      {"Cauchy scale NaN", [](PoseProblem& p) { p.ir.residuals[0].loss = RobustLoss::cauchy(std::nan("")); },
       "invalid input: Cauchy scale must be positive"},
      {"Arctan scale negative", [](PoseProblem& p) { p.ir.residuals[0].loss = RobustLoss::arctan(-1.0); },
       "invalid input: Arctan scale must be positive"},
      {"blocks before residuals",
       [](PoseProblem& p) {
         p.ir.residuals[0].loss = RobustLoss::huber(-1.0);
         p.initial["cam"] = vec({1});
       },
       "invalid input: initial dimension mismatch for cam: expected 4, got 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PoseProblem p = make_pose_problem(1, 0.0, RobustLoss::none());
    c.edit(p);
    auto solved = NllsBackend::solve(p.ir, p.initial, options(10), kComponents);
    ASSERT_FALSE(solved.has_value());
    EXPECT_TRUE(solved.error().is<error::InvalidInput>());
    EXPECT_EQ(solved.error().to_string(), c.message);
  }
}

TEST(NllsBackend, FullyFixedProblemReturnsItsInitialValues) {
  PoseProblem p = make_pose_problem(2, 0.0, RobustLoss::none());
  p.ir.params[1].fixed = FixedMask::all_fixed(7);  // an entirely fixed SE3 block is accepted
  auto solved = NllsBackend::solve(p.ir, p.initial, options(10, 2), kComponents);
  ASSERT_TRUE(solved.has_value());
  EXPECT_EQ(solved->params, p.initial);
  EXPECT_EQ(solved->report.num_iters, 0u);
  EXPECT_GT(solved->report.final_cost, 1.0);
  // ½‖r₀‖², computed independently from the pixels.
  double sum = 0.0;
  const lumetra_core::Iso3 start = pose_of(p.initial.at("pose/0"));
  for (const ir::ResidualBlock& rb : p.ir.residuals) {
    const auto& f = std::get<ir::ReprojPoint>(rb.factor.value);
    const Eigen::Vector3d c = start * f.target_point;
    const Eigen::Vector2d uv(kIntrinsics[0] * c.x() / c.z() + kIntrinsics[2],
                             kIntrinsics[1] * c.y() / c.z() + kIntrinsics[3]);
    sum += f.weight * (uv - f.pixel).squaredNorm();
  }
  EXPECT_NEAR(solved->report.final_cost, 0.5 * sum, 1e-9 * sum);

  // An entirely fixed SE3 block keeps its value exactly while the other blocks move.
  PoseProblem q = make_pose_problem(2, 0.0, RobustLoss::none());
  q.ir.params[0].fixed = FixedMask::fix_indices({2, 3});
  q.ir.params[1].fixed = FixedMask::all_fixed(7);
  q.initial["cam"] = vec({810.0, 770.0, 320.0, 240.0});
  auto moved = NllsBackend::solve(q.ir, q.initial, options(10), kComponents);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->params.at("pose/0"), q.initial.at("pose/0"));
  EXPECT_NE(moved->params.at("cam"), q.initial.at("cam"));
}

TEST(NllsBackend, ZeroIterationsAndNonFiniteStarts) {
  // max_iters 0: initial values, no iteration, the initial cost reported.
  PoseProblem p = make_pose_problem(4, 0.0, RobustLoss::none());
  auto none = NllsBackend::solve(p.ir, p.initial, options(0, 2), kComponents);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->params, p.initial);
  EXPECT_EQ(none->report.num_iters, 0u);
  EXPECT_GT(none->report.final_cost, 1.0);

  // A residual that is not a number at the start, with free entries: the solve fails,
  // also when no iteration would run.
  PoseProblem bad = make_pose_problem(4, 0.0, RobustLoss::none());
  std::get<ir::ReprojPoint>(bad.ir.residuals[5].factor.value).pixel[0] = std::nan("");
  for (std::size_t max_iters : {0u, 10u}) {
    auto failed = NllsBackend::solve(bad.ir, bad.initial, options(max_iters), kComponents);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is<error::Numerical>());
    EXPECT_EQ(failed.error().to_string(), "numerical failure: nlls failed to converge");
  }
  // With nothing free the cost is reported as computed.
  bad.ir.params[1].fixed = FixedMask::all_fixed(7);
  auto fixed = NllsBackend::solve(bad.ir, bad.initial, options(10), kComponents);
  ASSERT_TRUE(fixed.has_value());
  EXPECT_TRUE(std::isnan(fixed->report.final_cost));
  EXPECT_EQ(fixed->report.num_iters, 0u);
}

TEST(NllsBackend, PrintsProgressAndNothingWhenSilent) {
  for (std::size_t verbosity : {0u, 1u, 2u}) {
    SCOPED_TRACE(verbosity);
    const PoseProblem p = make_pose_problem(9, 0.0, RobustLoss::none());
    testing::internal::CaptureStdout();
    auto solved = NllsBackend::solve(p.ir, p.initial, options(50, verbosity), kComponents);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(solved.has_value());
    if (verbosity < 2) {
      EXPECT_EQ(out, "");
      continue;
    }
    // One line per accepted step, numbered from 0.
    const std::regex line(
        R"(nlls lm iter=(\d+) attempt=(\d+) error=\d\.\d{6}e-?\d+ rho=\d\.\d{3}e-?\d+ damping=\d\.\d{3}e-?\d+)");
    std::size_t count = 0;
    std::size_t start = 0;
    while (start < out.size()) {
      const std::size_t end = out.find('\n', start);
      ASSERT_NE(end, std::string::npos);
      std::smatch m;
      const std::string text = out.substr(start, end - start);
      ASSERT_TRUE(std::regex_match(text, m, line)) << text;
      EXPECT_EQ(std::stoul(m[1]), count);
      ++count;
      start = end + 1;
    }
    EXPECT_EQ(count, solved->report.num_iters);
  }
}

TEST(NllsBackend, LibraryComponentsNameAMissingFamily) {
  // While an adapter family is not linked in (the laser residuals come with their own
  // models), its absence is an internal fault, never a silent skip of residual blocks.
  const LaserProblem p = make_laser_problem();
  const solver::SolverComponents& library = residuals::nlls_components();
  if (library.factor(p.ir.residuals[0].factor) == nullptr) {
    EXPECT_THROW((void)NllsBackend::solve(p.ir, p.initial, options(1), library), lumetra_core::InternalFault);
  } else {
    EXPECT_TRUE(NllsBackend::solve(p.ir, p.initial, options(1), library).has_value());
  }
}

// ---- the loop on hand-sized problems -------------------------------------------------------

struct Small {
  solver::ProblemBuilder builder;
  std::optional<solver::CompiledProblem> problem;
  Eigen::VectorXd values;
  void compile() {
    problem.emplace(std::move(builder).compile());
    values = problem->initial_values();
  }
};

// r = a ⊙ x − b on one block, optionally with bounds on some entries.
void make_linear(Small& s, std::vector<double> a, std::vector<double> b, Eigen::VectorXd x0,
                 std::vector<std::tuple<std::size_t, double, double>> bounds = {}) {
  const std::size_t m = a.size();
  const auto x = s.builder.add_block("x", x0);
  for (auto [i, lo, hi] : bounds) s.builder.set_bounds(x, i, lo, hi);
  s.builder.add_residual_block(m, {x}, std::make_unique<solver_test::LinearFactor>(std::move(a), std::move(b)),
                               RobustLoss::none());
  s.compile();
}

solver::LmOptions lm_options(std::size_t max_iters, std::size_t verbosity) {
  solver::LmOptions o;
  o.max_iters = max_iters;
  o.verbosity = verbosity;
  return o;
}

struct Lines {
  std::vector<std::string> text;
  solver::LineSink sink() {
    return [this](std::string_view l) { text.emplace_back(l); };
  }
};

TEST(LevenbergMarquardt, LinearProblemFirstStepByHand) {
  // r = 2x − 4 from x = 0. D = 1/3, A₀ = 4/9, and the damped step leaves the residual
  // r·λ/(1 + λ): c_new = 16·(1e-4/1.0001)², ρ = 1 (the model is exact), λ → λ/3.
  Small s;
  make_linear(s, {2.0}, {4.0}, vec({0.0}));
  Lines lines;
  auto out = solver::run_lm(*s.problem, s.values, lm_options(10, 2), lines.sink());
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(lines.text.size(), 2u);
  EXPECT_EQ(lines.text[0], "nlls lm iter=0 attempt=0 error=1.599680e-7 rho=1.000e0 damping=3.333e-5");
  EXPECT_TRUE(lines.text[1].starts_with("nlls lm iter=1 attempt=0 error="));
  EXPECT_EQ(out->stop, solver::LmStop::MinCost);
  EXPECT_EQ(out->num_iters, 2u);
  EXPECT_NEAR(out->damping, 1e-4 / 9.0, 1e-12);
  EXPECT_NEAR(out->values[0], 2.0, 1e-8);
}

TEST(LevenbergMarquardt, ZeroResidualStartRetriesThirtyTwoTimes) {
  for (std::size_t verbosity : {0u, 1u}) {
    Small s;
    make_linear(s, {1.0, 3.0}, {2.0, 3.0}, vec({2.0, 1.0}));
    Lines lines;
    auto out = solver::run_lm(*s.problem, s.values, lm_options(10, verbosity), lines.sink());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->num_iters, 1u);
    EXPECT_EQ(out->stop, solver::LmStop::NoAcceptedStep);
    EXPECT_EQ(out->damping, 1e-4 * std::ldexp(1.0, 32));
    EXPECT_EQ(out->values, s.values);
    if (verbosity == 0) {
      EXPECT_TRUE(lines.text.empty());
    } else {
      ASSERT_EQ(lines.text.size(), 1u);
      EXPECT_EQ(lines.text[0], "nlls lm stopped: no accepted step after 32 damping retries");
    }
  }
}

TEST(LevenbergMarquardt, ClampedStepIsJudgedByTheUnclampedModel) {
  // r = x − 4 with x boxed into [0, 1], from 0. The step (≈ 4) is clamped to 1: the
  // cost falls from 16 to 9 while the model predicted ≈ 16, so ρ = 7/16. The next
  // iteration cannot move off the bound (ρ = 0 on every attempt) and the run stops
  // with x exactly on it.
  Small s;
  make_linear(s, {1.0}, {4.0}, vec({0.0}), {{0, 0.0, 1.0}});
  Lines lines;
  auto out = solver::run_lm(*s.problem, s.values, lm_options(10, 2), lines.sink());
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(lines.text.size(), 2u);
  EXPECT_EQ(lines.text[0], "nlls lm iter=0 attempt=0 error=9.000000e0 rho=4.375e-1 damping=1.002e-4");
  EXPECT_EQ(lines.text[1], "nlls lm stopped: no accepted step after 32 damping retries");
  EXPECT_EQ(out->values[0], 1.0);
  EXPECT_EQ(out->num_iters, 2u);
  EXPECT_EQ(out->cost, 9.0);
}

// The Rosenbrock valley, r = (10(y − x²), 1 − x): far from converged after one step.
class Rosenbrock final : public SolverFactor {
 public:
  void evaluate(BlockList<double> p, std::span<double> r) const override { eval(p, r); }
  void evaluate(BlockList<Dual> p, std::span<Dual> r) const override { eval(p, r); }

 private:
  template <class T>
  static void eval(BlockList<T> p, std::span<T> r) {
    r[0] = (p[0][1] - p[0][0] * p[0][0]) * 10.0;
    r[1] = T(1.0) - p[0][0];
  }
};

TEST(LevenbergMarquardt, MaxItersBoundsTheAcceptedSteps) {
  for (std::size_t max_iters : {1u, 3u}) {
    Small s;
    s.builder.add_residual_block(2, {s.builder.add_block("x", vec({-1.2, 1.0}))}, std::make_unique<Rosenbrock>(),
                                 RobustLoss::none());
    s.compile();
    Lines lines;
    auto out = solver::run_lm(*s.problem, s.values, lm_options(max_iters, 2), lines.sink());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->num_iters, max_iters);
    EXPECT_EQ(out->stop, solver::LmStop::MaxIterations);
    EXPECT_EQ(lines.text.size(), max_iters);
  }
  // Given room, it reaches the minimum at (1, 1).
  Small s;
  s.builder.add_residual_block(2, {s.builder.add_block("x", vec({-1.2, 1.0}))}, std::make_unique<Rosenbrock>(),
                               RobustLoss::none());
  s.compile();
  auto out = solver::run_lm(*s.problem, s.values, lm_options(200, 0), Lines().sink());
  ASSERT_TRUE(out.has_value());
  EXPECT_NEAR(out->values[0], 1.0, 1e-4);
  EXPECT_NEAR(out->values[1], 1.0, 1e-4);
}

// The iteration written out densely, rule by rule, on the Rosenbrock residual with its
// analytic Jacobian: every printed line must agree with the sparse implementation.
// The Jacobian changes from one iteration to the next, so a scaling recomputed after
// iteration 0, another damping clamp or update, or another acceptance rule changes
// the printed trajectory.
std::vector<std::string> dense_reference_run(Eigen::Vector2d x, std::size_t max_iters) {
  auto residual = [](const Eigen::Vector2d& p) {
    return Eigen::Vector2d(10.0 * (p[1] - p[0] * p[0]), 1.0 - p[0]);
  };
  std::vector<std::string> lines;
  double lambda = 1e-4;
  Eigen::Vector2d d;
  double cost = residual(x).squaredNorm();
  for (std::size_t k = 0; k < max_iters; ++k) {
    const double c_prev = cost;
    const Eigen::Vector2d r = residual(x);
    Eigen::Matrix2d j;
    j << -20.0 * x[0], 10.0, -1.0, 0.0;
    if (k == 0) d = Eigen::Vector2d(1.0 / (1.0 + j.col(0).norm()), 1.0 / (1.0 + j.col(1).norm()));
    const Eigen::Matrix2d js = j * d.asDiagonal();
    const Eigen::Matrix2d a0 = js.transpose() * js;
    const Eigen::Vector2d g = js.transpose() * (-r);
    const double c = r.squaredNorm();
    bool accepted = false;
    for (int a = 0; a < 32 && !accepted; ++a) {
      Eigen::Matrix2d am = a0;
      for (int i = 0; i < 2; ++i) am(i, i) += lambda * std::min(1e32, std::max(1e-6, a0(i, i)));
      const Eigen::Vector2d h = am.llt().solve(g);
      const Eigen::Vector2d trial = x + d.cwiseProduct(h);
      const double c_new = residual(trial).squaredNorm();
      const double pred = h.dot(2.0 * g - a0 * h);
      const double rho = (c - c_new) / pred;
      if (std::isfinite(c_new) && pred > 0 && std::isfinite(rho) && rho > 0) {
        x = trial;
        cost = c_new;
        lambda *= std::max(1.0 / 3.0, 1.0 - std::pow(2.0 * rho - 1.0, 3));
        lines.push_back(fmt::format("nlls lm iter={} attempt={} error={:.6e} rho={:.3e} damping={:.3e}", k, a,
                                    Num{c_new}, Num{rho}, Num{lambda}));
        accepted = true;
      } else {
        lambda *= 2.0;
      }
    }
    if (!accepted) {
      lines.push_back("nlls lm stopped: no accepted step after 32 damping retries");
      break;
    }
    const double change = std::abs(c_prev - cost);
    if (cost < 1e-10 || change < 1e-5 || (c_prev > 0 && change / c_prev < 1e-5)) break;
  }
  return lines;
}

TEST(LevenbergMarquardt, AgreesWithADenseReferenceLineByLine) {
  for (Eigen::Vector2d start : {Eigen::Vector2d(-1.2, 1.0), Eigen::Vector2d(3.0, -2.0), Eigen::Vector2d(0.0, 0.0)}) {
    SCOPED_TRACE(fmt::format("start ({}, {})", start[0], start[1]));
    Small s;
    s.builder.add_residual_block(2, {s.builder.add_block("x", Eigen::VectorXd(start))}, std::make_unique<Rosenbrock>(),
                                 RobustLoss::none());
    s.compile();
    Lines lines;
    auto out = solver::run_lm(*s.problem, s.values, lm_options(200, 2), lines.sink());
    ASSERT_TRUE(out.has_value());
    const std::vector<std::string> expected = dense_reference_run(start, 200);
    EXPECT_GE(expected.size(), 4u);
    EXPECT_EQ(lines.text, expected);
    EXPECT_EQ(out->num_iters, expected.size());
  }
}

TEST(LevenbergMarquardt, DampingUpdateAndColumnScaling) {
  struct Case {
    double rho;
    double factor;
  };
  for (const Case& c : std::vector<Case>{{1.0, 1.0 / 3.0}, {0.5, 1.0}, {1e-9, 2.0}, {3.0, 1.0 / 3.0},
                                         {0.75, 1.0 - 0.125}}) {
    solver::DampingStrategy s;
    s.step_accepted(c.rho);
    EXPECT_NEAR(s.damping(), 1e-4 * c.factor, 1e-4 * 1e-8) << "rho " << c.rho;
  }
  solver::DampingStrategy s;
  s.step_rejected();
  EXPECT_EQ(s.damping(), 2e-4);

  // d_j = 1 / (1 + ‖J_j‖); an empty column gets 1.
  Eigen::MatrixXd dense(3, 3);
  dense << 3.0, 0.0, 0.0,  //
      4.0, 0.0, -1.0,      //
      0.0, 0.0, 0.0;
  const solver::Jacobian j = dense.sparseView();
  const Eigen::VectorXd d = solver::build_jacobi_scaling(j);
  EXPECT_DOUBLE_EQ(d[0], 1.0 / 6.0);
  EXPECT_DOUBLE_EQ(d[1], 1.0);
  EXPECT_DOUBLE_EQ(d[2], 0.5);
}

}  // namespace
