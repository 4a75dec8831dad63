// Solver layer: block layout and columns, tangent-space Jacobians against central
// differences, robust-loss scaling, thread-count independence, step application,
// exception transport out of the worker threads, and the damped normal solve.
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include "core/parallel.hpp"
#include "cores_test_support.hpp"

#include "core/fault.hpp"
#include "optim/residuals/reprojection.hpp"
#include "optim/solver/linear.hpp"
#include "optim/solver/lm.hpp"
#include "optim/solver/loss.hpp"
#include "optim/solver/problem.hpp"
#include "solver_test_support.hpp"

namespace {

using namespace lumetra_optim::solver;
using lumetra_optim::ir::RobustLoss;
using solver_test::LargestBlockFactor;
using solver_test::LinearFactor;
using solver_test::Se3Manifold;

// Builds Eigen vectors of any length from a braced list, so that expected values can be written in
// place; the size is cast because Eigen indexes are signed.
Eigen::VectorXd vec(std::initializer_list<double> v) {
  Eigen::VectorXd out(static_cast<Eigen::Index>(v.size()));
  Eigen::Index i = 0;
  for (double x : v) out[i++] = x;
  return out;
}

// Four normal draws scaled to length 1 give the rotation, and t_scale is the standard deviation of
// each translation entry. The result has the layout of a pose block: quaternion with the scalar
// part last, then translation.
Eigen::VectorXd random_pose(std::mt19937& rng, double t_scale) {
  std::normal_distribution<double> g(0.0, 1.0);
  Eigen::Vector4d q(g(rng), g(rng), g(rng), g(rng));
  q.normalize();
  return vec({q[0], q[1], q[2], q[3], t_scale * g(rng), t_scale * g(rng), t_scale * g(rng)});
}

// A hand-eye problem built from the largest residual block: several views of a few
// target points, a shared camera and per-view robot corrections.
struct LargestProblem {
  // Optional because the struct is created empty and build_largest puts the compiled problem in
  // place afterwards; dereference it only after that call.
  std::optional<CompiledProblem> problem;
  Eigen::VectorXd values;
};

// Fills out with views × points residual blocks of two rows each. The free columns are 4 + 5 + 2
// for the camera, 6 for each of the three poses and 6 for each view's correction, so two views
// give 41. The same seed repeats the same problem within one build.
void build_largest(LargestProblem& out, int views, int points, RobustLoss loss, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-0.1, 0.1);
  // One manifold object serves all three pose blocks through shared ownership.
  auto se3 = std::make_shared<Se3Manifold>();
  ProblemBuilder builder;
  // Camera 0.8 m in front of the target, seen through rig, gripper and base.
  const Eigen::VectorXd e = random_pose(rng, 0.05);
  const Eigen::VectorXd h = random_pose(rng, 0.05);
  lumetra_core::Iso3 identity;
  // base_se3_target such that the chain lands in front of the camera: solve for it
  // from a chosen camera_se3_target.
  auto iso = [](const Eigen::VectorXd& p) {
    lumetra_core::Iso3 t;
    t.rotation = p.head<4>();
    t.translation = p.tail<3>();
    return t;
  };
  lumetra_core::Iso3 cam_se3_target;
  // A small rotation away from the identity, so that the target is seen nearly face on but no
  // rotation entry is zero.
  cam_se3_target.rotation = Eigen::Vector4d(0.05, -0.03, 0.02, 1.0).normalized();
  cam_se3_target.translation = {0.02, -0.01, 0.8};
  // cam = extr · handeye⁻¹ · gripper_se3_base · base_se3_target with gripper_se3_base = identity
  const lumetra_core::Iso3 base_se3_target = iso(h) * iso(e).inverse() * cam_se3_target;
  // Block ids count the calls of add_block: the three poses take 0 to 2, camera, distortion and
  // sensor take 3 to 5, and the corrections start at 6. Tests that look up a block by number
  // depend on this order.
  const auto extr = builder.add_block("extr", e);
  const auto handeye = builder.add_block("handeye", h);
  const auto target = builder.add_block(
      "target", vec({base_se3_target.rotation[0], base_se3_target.rotation[1], base_se3_target.rotation[2],
                     base_se3_target.rotation[3], base_se3_target.translation[0], base_se3_target.translation[1],
                     base_se3_target.translation[2]}));
  for (auto block : {extr, handeye, target}) builder.set_manifold(block, se3);
  const auto cam = builder.add_block("cam", vec({800, 790, 320, 240}));
  const auto dist = builder.add_block("dist", vec({-0.1, 0.02, -0.001, 0.0005, -0.0003}));
  const auto sensor = builder.add_block("sensor", vec({0.02, -0.015}));
  for (int v = 0; v < views; ++v) {
    // The correction is stored as six plain numbers without a manifold, so it has six columns and
    // steps are simply added. It starts away from zero, and its first entry varies between views
    // by up to 0.01.
    const auto delta = builder.add_block("robot_delta/" + std::to_string(v),
                                         vec({0.01 + u(rng) * 0.1, -0.02, 0.015, 0.003, -0.002, 0.001}));
    for (int p = 0; p < points; ++p) {
      // The pixels are drawn within 30 of the point (320, 240) and not projected from the target
      // points, so the residuals do not vanish. The weights cycle through 0.5, 1.5 and 2.5. The
      // order of the blocks in the list is the order of the factor's slots.
      builder.add_residual_block(
          2, {cam, dist, sensor, extr, handeye, target, delta},
          std::make_unique<LargestBlockFactor>(std::array<double, 3>{u(rng), u(rng), 0.0},
                                               std::array<double, 2>{320 + 300 * u(rng), 240 + 300 * u(rng)},
                                               identity, 0.5 + p % 3),
          loss);
    }
  }
  // Compiling consumes the builder, hence the move; the starting values are read from the compiled
  // problem.
  out.problem.emplace(std::move(builder).compile());
  out.values = out.problem->initial_values();
}

// Four blocks cover the layout cases: partly fixed, on a manifold, fully fixed, and free but read
// by no residual. The value vector stores all entries, while the columns count only the free
// directions.
TEST(SolverLayer, BlockColumnsFixedEntriesAndFullyFixedManifoldBlocks) {
  ProblemBuilder builder;
  auto se3 = std::make_shared<Se3Manifold>();
  const Eigen::VectorXd frozen_values = vec({0, 0, 0, 1, 1, 2, 3});
  const auto cam = builder.add_block("cam", vec({1, 2, 3, 4}));
  // The entries are fixed out of order and one of them twice; the free list must still come out
  // sorted and without gaps as 1 and 3.
  builder.fix_entry(cam, 2);
  builder.fix_entry(cam, 0);
  builder.fix_entry(cam, 2);
  const auto pose = builder.add_block("pose", vec({0, 0, 0, 1, 0, 0, 0}));
  builder.set_manifold(pose, se3);
  // A fully fixed pose: every entry fixed and no manifold, as the backend registers it.
  const auto frozen = builder.add_block("frozen", frozen_values);
  // The seven entries are fixed one by one and no manifold is set, because compile rejects a block
  // that has both.
  for (std::size_t i = 0; i < 7; ++i) builder.fix_entry(frozen, i);
  const auto extra = builder.add_block("zz_extra", vec({5, 6}));
  // Only "cam" is read by a residual; the other blocks still get their columns.
  builder.add_residual_block(4, {cam}, std::make_unique<LinearFactor>(std::vector<double>{1, 1, 1, 1}, std::vector<double>{0, 0, 0, 0}), RobustLoss::none());
  CompiledProblem problem = std::move(builder).compile();
  const Eigen::VectorXd x = problem.initial_values();
  ASSERT_EQ(problem.num_blocks(), 4u);
  // Blocks in the order they were added, ids counting them.
  EXPECT_EQ(problem.block(cam).name, "cam");
  EXPECT_EQ(problem.block(pose).name, "pose");
  EXPECT_EQ(problem.block(frozen).name, "frozen");
  EXPECT_EQ(problem.block(extra).name, "zz_extra");
  EXPECT_EQ((std::array{cam, pose, frozen, extra}), (std::array<ProblemBuilder::BlockId, 4>{0, 1, 2, 3}));
  EXPECT_EQ(problem.block(cam).tangent_size, 2);  // entries 1 and 3
  EXPECT_EQ(problem.block(0).free_entries, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(problem.block(pose).tangent_size, 6);
  EXPECT_EQ(problem.block(frozen).tangent_size, 0);
  EXPECT_EQ(problem.block(extra).tangent_size, 2);
  // Each offset is the sum of the tangent sizes before it: 0, then 2, then 2 + 6 = 8. The fully
  // fixed pose adds nothing, so it shares offset 8 with the block after it, and the total is 8 + 2
  // = 10.
  EXPECT_EQ(problem.block(cam).column_offset, 0);
  EXPECT_EQ(problem.block(pose).column_offset, 2);
  EXPECT_EQ(problem.block(frozen).column_offset, 8);
  EXPECT_EQ(problem.block(extra).column_offset, 8);
  EXPECT_EQ(problem.num_free_columns(), 10);
  // The value vector keeps fixed entries and all seven numbers of a pose, so it has 20 entries
  // against 10 columns. Indexes into one do not fit the other.
  EXPECT_EQ(x.size(), 4 + 7 + 7 + 2);

  Jacobian jac = problem.make_jacobian();
  Eigen::VectorXd r;
  problem.evaluate(x, r, jac);
  EXPECT_EQ(r, vec({1, 2, 3, 4}));
  // Only the free entries 1 and 3 of "cam" have columns.
  Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(4, 10);
  // Row 1 reads entry 1, the first free one, in column 0; row 3 reads entry 3 in column 1. Rows 0
  // and 2 read fixed entries and stay empty.
  expected(1, 0) = 1;
  expected(3, 1) = 1;
  EXPECT_EQ(Eigen::MatrixXd(jac), expected);

  // Steps: fixed entries never move, the fully fixed pose stays bit for bit.
  const Eigen::VectorXd y = problem.apply_step(x, Eigen::VectorXd::Constant(10, 0.5));
  // The value offsets are 0 for "cam", 4 for "pose", 11 for "frozen" and 18 for the last block,
  // which explains the segments used here.
  EXPECT_EQ(y.segment(0, 4), vec({1, 2.5, 3, 4.5}));
  EXPECT_EQ(y.segment(11, 7), frozen_values);
  EXPECT_EQ(y.segment(18, 2), vec({5.5, 6.5}));
  EXPECT_EQ(problem.block_values(frozen, y), frozen_values);
  EXPECT_EQ(problem.block_values(extra, y), vec({5.5, 6.5}));
}

// Bounds act when a step is applied and not when the problem is built, and a bounded entry keeps
// its column.
TEST(SolverLayer, StepsClampBoundedEntriesAndKeepFixedOnes) {
  ProblemBuilder builder;
  const auto b = builder.add_block("b", vec({0.5, 7.0, 3.0, 0.0}));
  builder.set_bounds(b, 0, -1.0, 1.0);
  // Equal bounds pin the entry to 0 from the first step on, although it starts at 3. Unlike a
  // fixed entry it still has a column.
  builder.set_bounds(b, 2, 0.0, 0.0);
  builder.fix_entry(b, 1);
  builder.set_bounds(b, 1, 0.0, 1.0);  // fixed wins over bounds
  CompiledProblem problem = std::move(builder).compile();
  const Eigen::VectorXd x = problem.initial_values();
  // The starting values are used unchanged, not clamped.
  EXPECT_EQ(x, vec({0.5, 7.0, 3.0, 0.0}));
  // The columns belong to entries 0, 2 and 3; the fixed entry 1 has none, so a step has three
  // numbers.
  EXPECT_EQ(problem.num_free_columns(), 3);
  // Entry 0 goes to 0.5 + 2 = 2.5 and is cut to 1, entry 2 goes to 3 − 1 = 2 and is cut to 0, and
  // the unbounded entry 3 becomes 1. Entry 1 stays at 7.
  EXPECT_EQ(problem.apply_step(x, vec({2.0, -1.0, 1.0})), vec({1.0, 7.0, 0.0, 1.0}));
  // Here entry 0 meets the lower bound, −8.5 becoming −1. Entry 2 moves from 3 to 0 even though
  // its step is zero, because the clamp applies to the result.
  EXPECT_EQ(problem.apply_step(x, vec({-9.0, 0.0, 0.0})), vec({-1.0, 7.0, 0.0, 0.0}));
}

TEST(SolverLayer, RetractionOfManifoldBlocks) {
  ProblemBuilder builder;
  // Rotation of 90° about z; the translation step is rotated by the current rotation.
  const double s = std::sqrt(0.5);
  // The sine and cosine of half the angle, 45°, are both √0.5, so the quaternion (0, 0, s, s) is
  // the quarter turn.
  builder.set_manifold(builder.add_block("pose", vec({0, 0, s, s, 1, 2, 3})), std::make_shared<Se3Manifold>());
  CompiledProblem problem = std::move(builder).compile();
  const Eigen::VectorXd x = problem.initial_values();
  // The first three step entries are the rotation and the last three the translation. The step of
  // 1 along x turns into a step along y, so the translation goes from (1, 2, 3) to (1, 3, 3).
  const Eigen::VectorXd y = problem.apply_step(x, vec({0, 0, 0, 1, 0, 0}));
  EXPECT_NEAR((y - vec({0, 0, s, s, 1, 3, 3})).norm(), 0.0, 1e-15);
}

// The derivative of plus is checked against differences, and that of minus through its product
// with the first, which must be the identity.
TEST(SolverManifold, PlusAndMinusJacobiansMatchCentralDifferences) {
  std::mt19937 rng(9);
  const Se3Manifold m;
  const Eigen::VectorXd x = random_pose(rng, 1.0);
  const std::span<const double> xs(x.data(), 7);
  Eigen::VectorXd value(7);
  // A pose has seven stored numbers and six directions, so plus maps 6 to 7 and minus maps 7 to 6;
  // only the product minus · plus is the identity.
  Eigen::MatrixXd plus_j(7, 6), minus_j(6, 7);
  // Besides the derivative, this call writes the point plus(x, 0) into value, which is compared
  // below.
  m.plus_jacobian(xs, std::span<double>(value.data(), 7), plus_j);
  m.minus_jacobian(xs, minus_j);
  EXPECT_EQ(value, x);  // plus(x, 0) = x for a unit quaternion
  // With this step the truncation error, of order h², and the rounding error, of order 1e-16 / h,
  // both stay well under the 1e-8 allowed.
  const double h = 1e-6;
  // Both shifted points are computed by the manifold itself, one direction at a time, so the
  // difference follows the same curve as the derivative.
  for (int t = 0; t < 6; ++t) {
    Eigen::VectorXd d = Eigen::VectorXd::Zero(6), yp(7), ym(7);
    d[t] = h;
    m.plus(xs, std::span<const double>(d.data(), 6), std::span<double>(yp.data(), 7));
    d[t] = -h;
    m.plus(xs, std::span<const double>(d.data(), 6), std::span<double>(ym.data(), 7));
    EXPECT_LT(((yp - ym) / (2 * h) - plus_j.col(t)).norm(), 1e-8) << t;
  }
  // minus(plus(x, δ), x) = δ, so d minus / d y · d plus / d δ = I at δ = 0.
  EXPECT_LT((minus_j * plus_j - Eigen::MatrixXd::Identity(6, 6)).norm(), 1e-12);
}

// Central differences of r(plus(x, δ)) in every tangent column.
Eigen::MatrixXd numeric_jacobian(const CompiledProblem& problem, const Eigen::VectorXd& x) {
  // The columns are those of the compiled problem, so fixed entries are left out and a pose has
  // six. Each column costs two residual evaluations.
  const int n = problem.num_free_columns();
  Eigen::MatrixXd j(static_cast<Eigen::Index>(problem.num_residuals()), n);
  const double h = 1e-6;
  for (int c = 0; c < n; ++c) {
    Eigen::VectorXd dx = Eigen::VectorXd::Zero(n);
    // The vector starts at zero for each column, so just one direction moves.
    dx[c] = h;
    Eigen::VectorXd rp, rm;
    // The shift goes through apply_step, so poses move along their manifold. Bounds would clamp
    // the shifted point as well, so an entry sitting on a bound would give a false difference.
    problem.evaluate_residuals(problem.apply_step(x, dx), rp);
    dx[c] = -h;
    problem.evaluate_residuals(problem.apply_step(x, dx), rm);
    j.col(c) = (rp - rm) / (2 * h);
  }
  return j;
}

// Compares the derivatives from dual numbers, mapped to tangent columns, with differences of the
// plain residuals.
TEST(SolverLayer, TangentJacobianOfTheLargestBlockMatchesCentralDifferences) {
  LargestProblem lp;
  build_largest(lp, 2, 3, RobustLoss::none(), 11);
  const CompiledProblem& problem = *lp.problem;
  // The sum is 41 for the whole problem, while one residual block has 35 local columns because it
  // reads the correction of a single view.
  EXPECT_EQ(problem.num_free_columns(), 4 + 5 + 2 + 6 * 3 + 6 * 2);
  EXPECT_EQ(problem.signature(0).num_local_columns, 35);  // 4 + 5 + 2 + 3 × 6 + 6

  Jacobian jac = problem.make_jacobian();
  Eigen::VectorXd r, r_plain;
  problem.evaluate(lp.values, r, jac);
  problem.evaluate_residuals(lp.values, r_plain);
  // Evaluation with and without derivatives has to give the same residual bits, otherwise the cost
  // of a trial point would not be comparable with that of the linearised one.
  EXPECT_EQ(r, r_plain);
  const Eigen::MatrixXd analytic(jac);
  const Eigen::MatrixXd numeric = numeric_jacobian(problem, lp.values);
  for (Eigen::Index c = 0; c < analytic.cols(); ++c) {
    // The error is relative to the largest entry of a column, but never to less than 1, so that
    // columns close to zero do not turn rounding noise into a failure.
    const double scale = std::max(1.0, numeric.col(c).cwiseAbs().maxCoeff());
    EXPECT_LT((analytic.col(c) - numeric.col(c)).cwiseAbs().maxCoeff() / scale, 1e-6) << "column " << c;
  }
  // Each row reads only its own view's correction columns.
  const int other_view = problem.block(7).column_offset;  // "robot_delta/1"
  // Six blocks are added before the corrections, so id 6 is the first view and id 7 the second.
  // The name check guards this numbering.
  ASSERT_EQ(problem.block(7).name, "robot_delta/1");
  // The first view has 3 points with 2 rows each, so rows 0 to 5 belong to it and must be zero in
  // the 6 columns of the second view.
  EXPECT_EQ(analytic.block(0, other_view, 6, 6).norm(), 0.0);
}

// The library's reprojection residual for Brown–Conrady, tilted sensor and the hand-eye
// chain with robot-pose correction: 7 blocks, 38 stored values, 35 tangent columns.
class HandEyeDeltaReprojection final : public lumetra_optim::solver::SolverFactor {
 public:
  HandEyeDeltaReprojection(lumetra_optim::ir::ReprojChain chain, std::array<double, 3> point,
                           std::array<double, 2> pixel, double weight)
      : chain_(std::move(chain)), point_(point), pixel_(pixel), weight_(weight) {}
  // Both overloads forward to one template, so the plain value and the derivative come from the
  // same arithmetic.
  void evaluate(BlockList<double> p, std::span<double> r) const override { eval(p, r); }
  void evaluate(BlockList<lumetra_optim::autodiff::Dual> p,
                std::span<lumetra_optim::autodiff::Dual> r) const override { eval(p, r); }

 private:
  // Only the parameter blocks carry derivatives. The chain, the point, the pixel and the weight
  // enter as constants, also in the run with dual numbers.
  template <class T>
  void eval(BlockList<T> p, std::span<T> r) const {
    namespace k = lumetra_optim::residuals;
    // The model reads the blocks by slot, so they must be registered as camera, distortion,
    // sensor, extrinsics, hand-eye, target and correction, in that order.
    const auto out = k::reproj_residual_model_generic<k::PinholeKernel, k::BrownConrady5Kernel,
                                                      k::Scheimpflug2Kernel, T>(chain_, p, point_, pixel_, weight_);
    r[0] = out[0];
    r[1] = out[1];
  }
  // Measurement data of one observation, stored in the factor and unchanged by the optimisation.
  lumetra_optim::ir::ReprojChain chain_;
  std::array<double, 3> point_;
  std::array<double, 2> pixel_;
  double weight_;
};

// The same comparison as for the test factor, now through the library's own residual, with the
// gripper pose of each view held in the chain.
TEST(SolverLayer, TangentJacobianOfTheLibraryReprojectionBlockMatchesCentralDifferences) {
  using lumetra_core::Iso3;
  std::mt19937 rng(21);
  std::uniform_real_distribution<double> u(-0.1, 0.1);
  auto iso = [](const Eigen::VectorXd& p) { return Iso3{p.head<4>(), p.tail<3>()}; };
  // The inverse of the lambda above: it writes the rotation before the translation, as the pose
  // blocks expect.
  auto dvec = [](const Iso3& t) {
    return vec({t.rotation[0], t.rotation[1], t.rotation[2], t.rotation[3], t.translation[0],
                t.translation[1], t.translation[2]});
  };
  // Eye in hand: p_c = E⁻¹·H⁻¹·B′⁻¹·T·p with B′ = exp(δ)·B; T is chosen so that the
  // target sits 0.7 m in front of the camera.
  const Iso3 extr = iso(random_pose(rng, 0.05));
  const Iso3 handeye = iso(random_pose(rng, 0.1));
  Iso3 cam_se3_target;
  cam_se3_target.rotation = Eigen::Vector4d(0.1, -0.05, 0.02, 1.0).normalized();
  cam_se3_target.translation = {0.03, -0.02, 0.7};
  ProblemBuilder builder;
  auto se3 = std::make_shared<Se3Manifold>();
  // The gripper pose is a measurement and gets no block of its own; only its correction is an
  // unknown.
  const Iso3 base_se3_gripper0 = iso(random_pose(rng, 0.5));
  const auto extr_block = builder.add_block("extr", dvec(extr));
  const auto handeye_block = builder.add_block("handeye", dvec(handeye));
  // Put into the chain with a zero correction, the first three factors cancel:
  // E⁻¹·H⁻¹·B⁻¹·(B·H·E·C) = C, the camera pose chosen above.
  const auto target = builder.add_block("target", dvec(base_se3_gripper0 * handeye * extr * cam_se3_target));
  for (auto block : {extr_block, handeye_block, target}) builder.set_manifold(block, se3);
  const auto cam = builder.add_block("cam", vec({810, 800, 322, 241}));
  const auto dist = builder.add_block("dist", vec({-0.15, 0.05, -0.01, 0.001, -0.0007}));
  const auto sensor = builder.add_block("sensor", vec({0.03, -0.02}));
  for (int v = 0; v < 2; ++v) {
    // The second view moves the gripper a little.
    Iso3 motion;
    // For view 0 every term with v is zero, so the motion is the identity and that view keeps the
    // chosen camera pose up to its correction.
    motion.rotation = Eigen::Vector4d(0.03 * v, -0.02 * v, 0.01 * v, 1.0).normalized();
    motion.translation = {0.01 * v, 0.02 * v, -0.01 * v};
    const Iso3 base_se3_gripper = base_se3_gripper0 * motion;
    // A start away from zero checks the derivative of exp(δ) at a general point and not just at δ
    // = 0, where it is simpler.
    const auto delta =
        builder.add_block("robot_delta/" + std::to_string(v), vec({0.002, -0.001, 0.0015, 0.001, 0.0005, -0.002}));
    const lumetra_optim::ir::ReprojChain chain =
        lumetra_optim::ir::ReprojChain::HandEyeWithDelta{lumetra_optim::ir::HandEyeMode::EyeInHand, base_se3_gripper};
    for (int p = 0; p < 3; ++p) {
      // The pixel lies within 50 of (320, 240) in each direction, so the residuals are moderate
      // but not zero.
      builder.add_residual_block(
          2, {cam, dist, sensor, extr_block, handeye_block, target, delta},
          std::make_unique<HandEyeDeltaReprojection>(chain, std::array<double, 3>{u(rng), u(rng), 0.0},
                                                     std::array<double, 2>{320 + 500 * u(rng), 240 + 500 * u(rng)}, 0.7),
          RobustLoss::none());
    }
  }
  CompiledProblem problem = std::move(builder).compile();
  const Eigen::VectorXd x = problem.initial_values();
  EXPECT_EQ(problem.signature(0).num_local_columns, 35);
  Jacobian jac = problem.make_jacobian();
  Eigen::VectorXd r;
  problem.evaluate(x, r, jac);
  // These two checks come first because a point that cannot be projected would make the comparison
  // of derivatives below meaningless.
  ASSERT_TRUE(r.allFinite());
  ASSERT_LT(r.cwiseAbs().maxCoeff(), 1e3);  // every point projects into the image
  const Eigen::MatrixXd analytic(jac);
  const Eigen::MatrixXd numeric = numeric_jacobian(problem, x);
  for (Eigen::Index c = 0; c < analytic.cols(); ++c) {
    const double scale = std::max(1.0, numeric.col(c).cwiseAbs().maxCoeff());
    EXPECT_LT((analytic.col(c) - numeric.col(c)).cwiseAbs().maxCoeff() / scale, 1e-6) << "column " << c;
  }
}

// The derivative of each loss is checked alone, and then its effect on the residual and the
// Jacobian of one block.
TEST(SolverLayer, RobustLossesScaleResidualsAndJacobianRows) {
  // ρ′ on both sides of each loss's threshold.
  struct Case {
    // The argument s is the squared norm of the block's residual, not the norm, and rho1 is the
    // derivative of the loss at s.
    RobustLoss loss;
    double s;
    double rho1;
  };
  // Huber with 2 switches at s = 2² = 4 and gives 2 / √16 = 0.5 at 16. Cauchy gives 1 / (1 + s /
  // 4), so 0.5 at 4. Arctan divides s by the scale itself: 1 / (1 + (6 / 2)²) = 0.1 at 6.
  const Case cases[] = {
      {RobustLoss::huber(2.0), 3.0, 1.0},
      {RobustLoss::huber(2.0), 4.0, 1.0},
      {RobustLoss::huber(2.0), 16.0, 0.5},
      {RobustLoss::cauchy(2.0), 4.0, 0.5},
      {RobustLoss::cauchy(2.0), 0.0, 1.0},
      {RobustLoss::arctan(2.0), 2.0, 0.5},
      {RobustLoss::arctan(2.0), 6.0, 0.1},
      {RobustLoss::none(), 100.0, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(loss_derivative(c.loss, c.s), c.rho1) << c.s;
  }

  // Applied per block on a linear factor: residual (3, 4) has s = 25.
  for (const Case& c : {Case{RobustLoss::huber(10.0), 25.0, 1.0}, Case{RobustLoss::huber(1.0), 25.0, 0.2},
                        Case{RobustLoss::cauchy(5.0), 25.0, 0.5}, Case{RobustLoss::arctan(25.0), 25.0, 0.5}}) {
    ProblemBuilder builder;
    const auto x_block = builder.add_block("x", vec({1, 1}));
    // The factor computes a · x − b per entry: 2 · 1 + 1 = 3 and 3 · 1 + 1 = 4, so s = 9 + 16 =
    // 25.
    builder.add_residual_block(2, {x_block}, std::make_unique<LinearFactor>(std::vector<double>{2, 3}, std::vector<double>{-1, -1}), c.loss);
    CompiledProblem problem = std::move(builder).compile();
    const Eigen::VectorXd x = problem.initial_values();
    Jacobian jac = problem.make_jacobian();
    Eigen::VectorXd r;
    problem.evaluate(x, r, jac);
    // Rows are scaled by the root of the derivative, so that products such as JᵀJ and Jᵀr carry
    // the derivative itself. For Huber with 1 it is 1 / 5 = 0.2, and both rows are multiplied by
    // about 0.447.
    const double w = std::sqrt(c.rho1);
    EXPECT_NEAR(r[0], 3 * w, 1e-15);
    EXPECT_NEAR(r[1], 4 * w, 1e-15);
    EXPECT_NEAR(jac.coeff(0, 0), 2 * w, 1e-15);
    EXPECT_NEAR(jac.coeff(1, 1), 3 * w, 1e-15);
    EXPECT_EQ(jac.coeff(0, 1), 0.0);
  }
}

TEST(SolverLayer, ResultsDoNotDependOnTheThreadCount) {
  const lumetra_test::CoresScope cores(8);  // several threads, even under taskset
  LargestProblem lp;
  // 1800 blocks: enough work that evaluation and linearisation both run on the pool.
  build_largest(lp, 30, 60, RobustLoss::cauchy(3.0), 5);
  const CompiledProblem& problem = *lp.problem;
  // Runs evaluation, linearisation, one damped solve and a short optimisation under a thread
  // limit. The tuple holds, in order, the residual, the Jacobian, the lower triangle of JᵀJ, the
  // right-hand side, the step and the final values; the std::get indexes below rely on it.
  auto run = [&](std::size_t threads) {
    // The limit holds until the lambda returns, so each run sets its own.
    const lumetra_core::ThreadLimitScope limit(threads);
    Jacobian jac = problem.make_jacobian();
    Eigen::VectorXd r, r_normal;
    problem.evaluate(lp.values, r, jac);
    NormalEquations ne(problem);
    EXPECT_EQ(ne.method(), NormalEquations::Method::Schur);  // 30 corrections, one camera
    // Linearising comes first, then scaling, then the solve: the later calls work on what the
    // earlier ones stored.
    ne.linearize(lp.values, r_normal);
    EXPECT_TRUE(r_normal == r);
    // One constant for all columns keeps the dense check at the end simple: the scaled Jacobian is
    // just 0.5 times the plain one.
    ne.scale(Eigen::VectorXd::Constant(problem.num_free_columns(), 0.5));
    const std::optional<Eigen::VectorXd> h = ne.solve_damped(1e-3);
    EXPECT_TRUE(h.has_value());
    // A whole run of the loop.
    LmOptions options;
    options.max_iters = 5;
    options.verbosity = 0;
    const auto outcome = run_lm(problem, lp.values, options);
    EXPECT_TRUE(outcome.has_value());
    // An empty vector stands in for a missing result, so a failed solve is reported by the
    // expectation above instead of by reading an empty optional.
    return std::make_tuple(r, Eigen::MatrixXd(jac), Eigen::MatrixXd(ne.a0_lower()), ne.g(),
                           h.value_or(Eigen::VectorXd()), outcome ? outcome->values : Eigen::VectorXd());
  };
  const auto one = run(1);
  for (std::size_t threads : {2, 3, 8}) {
    const auto many = run(threads);
    // The comparison is exact on purpose. Floating-point sums depend on their order, so results
    // agree bit for bit only if the work is split and summed in the same way for every number of
    // threads.
    EXPECT_TRUE(std::get<0>(one) == std::get<0>(many)) << threads;
    EXPECT_TRUE(std::get<1>(one) == std::get<1>(many)) << threads;
    EXPECT_TRUE(std::get<2>(one) == std::get<2>(many)) << threads;
    EXPECT_TRUE(std::get<3>(one) == std::get<3>(many)) << threads;
    EXPECT_TRUE(std::get<4>(one) == std::get<4>(many)) << threads;
    EXPECT_TRUE(std::get<5>(one) == std::get<5>(many)) << threads;
  }
  // The chunked assembly still sums to the dense product.
  const Eigen::MatrixXd js = std::get<1>(one) * 0.5;
  const Eigen::MatrixXd a0 = js.transpose() * js;
  // Only the lower triangle is stored, so the dense product is cut to it; the tolerance allows for
  // the different order of summation.
  EXPECT_LT((Eigen::MatrixXd(a0.triangularView<Eigen::Lower>()) - std::get<2>(one)).norm(), 1e-12 * a0.norm());
  // The right-hand side has the sign of a descent step: g = −Jᵀ·r.
  EXPECT_LT((js.transpose() * -std::get<0>(one) - std::get<3>(one)).norm(), 1e-12 * std::get<3>(one).norm());
}

TEST(SolverLayer, ExceptionsInWorkerThreadsReachTheCaller) {
  ProblemBuilder builder;
  const auto x_block = builder.add_block("x", vec({1}));
  // The throwing factor sits among ordinary ones at index 150, so the failure arises in the middle
  // of the work.
  for (int i = 0; i < 200; ++i) {
    if (i == 150) {
      builder.add_residual_block(1, {x_block}, std::make_unique<solver_test::ThrowingFactor>(), RobustLoss::none());
    } else {
      builder.add_residual_block(1, {x_block}, std::make_unique<LinearFactor>(std::vector<double>{1}, std::vector<double>{0}), RobustLoss::none());
    }
  }
  CompiledProblem problem = std::move(builder).compile();
  const Eigen::VectorXd x = problem.initial_values();
  Jacobian jac = problem.make_jacobian();
  Eigen::VectorXd r;
  // The exception must arrive with its own type, both from the evaluation with derivatives and
  // from the plain one below.
  EXPECT_THROW(problem.evaluate(x, r, jac), std::runtime_error);
  EXPECT_THROW(problem.evaluate_residuals(x, r), std::runtime_error);
}

TEST(SolverLayer, WiringFaultsAreInternalFaults) {
  {
    // A block id the builder never handed out.
    ProblemBuilder builder;
    builder.add_block("x", vec({1}));
    auto factor = std::make_unique<LinearFactor>(std::vector<double>{1}, std::vector<double>{0});
    // The only block has id 0, so id 1 is already out of range, both for a residual and for fixing
    // an entry.
    EXPECT_THROW(builder.add_residual_block(1, {1}, std::move(factor), RobustLoss::none()), lumetra_core::InternalFault);
    EXPECT_THROW(builder.fix_entry(1, 0), lumetra_core::InternalFault);
  }
  {
    ProblemBuilder builder;
    const auto pose = builder.add_block("pose", vec({0, 0, 0, 1, 0, 0, 0}));
    builder.set_manifold(pose, std::make_shared<Se3Manifold>());
    // The columns of a manifold block are directions and not stored entries, so a single fixed
    // entry has no column to remove. The conflict is reported by compile, after both calls have
    // been accepted.
    builder.fix_entry(pose, 0);
    EXPECT_THROW(std::move(builder).compile(), lumetra_core::InternalFault);
  }
  {
    // A value vector of the wrong length.
    ProblemBuilder builder;
    const auto x = builder.add_block("x", vec({1}));
    builder.add_residual_block(1, {x}, std::make_unique<LinearFactor>(std::vector<double>{1}, std::vector<double>{0}), RobustLoss::none());
    CompiledProblem problem = std::move(builder).compile();
    Eigen::VectorXd r;
    // The problem stores one value and gets two; the length is checked before the residual can be
    // trusted.
    EXPECT_THROW(problem.evaluate_residuals(vec({1, 2}), r), lumetra_core::InternalFault);
  }
}

// Each slot contributes the value of the other, 3 and 3, and both must add up in one column to 6.
// Overwriting instead of adding would leave 3.
TEST(SolverLayer, BlockReadByTwoSlotsSharesItsColumns) {
  // r = x0 · x1 with the same block in both slots: dr/dx = 2x.
  class Square final : public lumetra_optim::solver::SolverFactor {
   public:
    void evaluate(BlockList<double> p, std::span<double> r) const override { r[0] = p[0][0] * p[1][0]; }
    void evaluate(BlockList<lumetra_optim::autodiff::Dual> p,
                  std::span<lumetra_optim::autodiff::Dual> r) const override {
      r[0] = p[0][0] * p[1][0];
    }
  };
  ProblemBuilder builder;
  const auto x_block = builder.add_block("x", vec({3}));
  builder.add_residual_block(1, {x_block, x_block}, std::make_unique<Square>(), RobustLoss::none());
  CompiledProblem problem = std::move(builder).compile();
  const Eigen::VectorXd x = problem.initial_values();
  Jacobian jac = problem.make_jacobian();
  Eigen::VectorXd r;
  problem.evaluate(x, r, jac);
  EXPECT_EQ(r[0], 9.0);
  EXPECT_EQ(jac.coeff(0, 0), 6.0);
}

// The example factor of optim/solver/factor.hpp, as written there.
class PointPrior final : public TemplatedFactor<PointPrior, 3> {
 public:
  // The constructor takes the weight of the squared residual and stores its root: weight 4
  // multiplies each residual entry by 2 and the cost by 4.
  PointPrior(const std::array<double, 3>& point, double weight) : point_(point), sqrt_weight_(std::sqrt(weight)) {}

  // r = √w · (x − point), x the first (and only) block.
  template <class T>
  void residual(BlockList<T> params, std::span<T, 3> r) const {
    // One template serves double and dual numbers; the length 3 of r is part of its type, so the
    // base has to check the length before it calls this.
    const std::span<const T> x = params[0];
    for (std::size_t i = 0; i < 3; ++i) r[i] = sqrt_weight_ * (x[i] - point_[i]);
  }

 private:
  std::array<double, 3> point_;  // measurement data: constants in dual numbers
  double sqrt_weight_;
};

// A factor that writes only its residual gets both evaluations and the size check from
// the base; in a problem its Jacobian is √w·I and its residual the weighted offset.
TEST(TemplatedFactor, TheHeaderExampleEvaluatesPlainAndDualAndChecksTheResidualLength) {
  static_assert(PointPrior::kResidualDim == 3);
  const PointPrior prior({1.0, -2.0, 0.5}, 4.0);
  // The calls go through the base class, as the solver makes them, so they reach the evaluations
  // that the base supplies.
  const SolverFactor& f = prior;

  const std::vector<double> x{1.5, -2.0, 0.0};
  // The list holds views into x and copies no values, so x has to outlive the call.
  const std::vector<std::span<const double>> plain{x};
  std::array<double, 3> r{};
  f.evaluate(BlockList<double>(plain), std::span<double>(r));
  EXPECT_EQ(r, (std::array<double, 3>{1.0, 0.0, -1.0}));

  std::vector<lumetra_optim::autodiff::Dual> xd;
  // Entry i is seeded as variable i of 3, with derivative 1 with respect to itself and 0 with
  // respect to the others.
  for (int i = 0; i < 3; ++i) xd.push_back(lumetra_optim::autodiff::Dual::variable(x[i], 3, i));
  const std::vector<std::span<const lumetra_optim::autodiff::Dual>> dual{xd};
  std::array<lumetra_optim::autodiff::Dual, 3> rd;
  f.evaluate(BlockList<lumetra_optim::autodiff::Dual>(dual), std::span<lumetra_optim::autodiff::Dual>(rd));
  for (int i = 0; i < 3; ++i) {
    // The value must be the same as in the plain run, and the derivative is the root of the
    // weight, 2, on the diagonal and 0 elsewhere.
    EXPECT_EQ(rd[i].value(), r[i]);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(rd[i].d(k), i == k ? 2.0 : 0.0);
  }

  std::array<double, 2> short_r{};
  // Written as try and catch because the text of the message is checked too; ADD_FAILURE covers
  // the case that nothing is thrown.
  try {
    f.evaluate(BlockList<double>(plain), std::span<double>(short_r));
    ADD_FAILURE() << "no fault";
  } catch (const lumetra_core::InternalFault& e) {
    EXPECT_STREQ(e.what(), "factor of dimension 3 asked to fill a residual of length 2");
  }

  ProblemBuilder builder;
  const auto p = builder.add_block("p", vec({1.5, -2.0, 0.0}));
  // The row count comes from the factor's own constant, so the number registered and the length
  // the base checks cannot drift apart.
  builder.add_residual_block(PointPrior::kResidualDim, {p},
                             std::make_unique<PointPrior>(std::array<double, 3>{1.0, -2.0, 0.5}, 4.0),
                             RobustLoss::none());
  CompiledProblem problem = std::move(builder).compile();
  const Eigen::VectorXd values = problem.initial_values();
  Jacobian jac = problem.make_jacobian();
  Eigen::VectorXd res;
  problem.evaluate(values, res, jac);
  EXPECT_EQ(res, vec({1.0, 0.0, -1.0}));
  EXPECT_EQ(Eigen::MatrixXd(jac), 2.0 * Eigen::MatrixXd::Identity(3, 3));
}

// The block-wise products are compared with dense ones, and then each way of solving the damped
// system with a dense reference.
TEST(NormalEquations, MatchDenseProductsAndSolveByCholeskyAndQr) {
  LargestProblem lp;
  // The 4 · 6 blocks give 48 rows against 53 columns, so JᵀJ is singular and only the damping
  // makes the system solvable.
  build_largest(lp, 4, 6, RobustLoss::huber(1.0), 3);
  const CompiledProblem& problem = *lp.problem;
  Jacobian jac = problem.make_jacobian();
  Eigen::VectorXd r;
  problem.evaluate(lp.values, r, jac);
  const int n = problem.num_free_columns();
  Eigen::VectorXd d(n);
  // Adding 1 to the norm keeps the factor finite for an empty column, which gets 1.
  for (int j = 0; j < n; ++j) d[j] = 1.0 / (1.0 + Eigen::MatrixXd(jac).col(j).norm());

  NormalEquations ne(problem);
  Eigen::VectorXd r_normal;
  ne.linearize(lp.values, r_normal);
  EXPECT_TRUE(r_normal == r);
  // The Jacobi scaling read off JᵀJ is the one of the Jacobian's columns.
  EXPECT_LT((ne.jacobi_scaling() - d).cwiseAbs().maxCoeff(), 1e-14);
  EXPECT_LT((ne.jacobi_scaling() - build_jacobi_scaling(jac)).cwiseAbs().maxCoeff(), 1e-14);
  ne.scale(d);
  const Eigen::MatrixXd js = Eigen::MatrixXd(jac) * d.asDiagonal();
  const Eigen::MatrixXd a0 = js.transpose() * js;
  const Eigen::VectorXd g = js.transpose() * (-r);
  const Eigen::MatrixXd a0_lower = Eigen::MatrixXd(ne.a0_lower());
  EXPECT_LT((Eigen::MatrixXd(a0.triangularView<Eigen::Lower>()) - a0_lower).norm(), 1e-12 * a0.norm());
  EXPECT_LT((ne.g() - g).norm(), 1e-12 * std::max(1.0, g.norm()));
  // The upper part must be empty: the solvers are given the lower triangle only.
  EXPECT_EQ(Eigen::MatrixXd(ne.a0_lower().triangularView<Eigen::StrictlyUpper>()).norm(), 0.0);
  // A₀·h from the blocks.
  const Eigen::VectorXd probe = Eigen::VectorXd::LinSpaced(n, -1.0, 2.0);
  // The product needs the whole symmetric matrix although just its lower half is stored, so this
  // also checks that the mirrored part is counted.
  EXPECT_LT((ne.multiply(probe) - a0 * probe).norm(), 1e-12 * (a0 * probe).norm());

  const double lambda = 1e-3;
  const SparseMatrix a = damped_normal_matrix(ne.a0_lower(), lambda);
  Eigen::MatrixXd dense = a0;
  // The damping is proportional to the diagonal entry, held between 1e-6 and 1e32, so that even a
  // zero entry becomes positive.
  for (int j = 0; j < n; ++j) dense(j, j) += lambda * std::min(1e32, std::max(1e-6, a0(j, j)));
  const Eigen::VectorXd expected = dense.ldlt().solve(ne.g());

  DampedSolver cholesky(DampedSolver::Method::Cholesky);
  DampedSolver qr(DampedSolver::Method::QR);
  for (int attempt = 0; attempt < 2; ++attempt) {  // the second call reuses the ordering
    const auto h1 = cholesky.solve(a, ne.g());
    const auto h2 = qr.solve(a, ne.g());
    ASSERT_TRUE(h1 && h2);
    EXPECT_LT((*h1 - expected).norm(), 1e-8 * expected.norm());
    EXPECT_LT((*h2 - expected).norm(), 1e-8 * expected.norm());
  }
  // The problem's own damped solve: four corrections are too few to eliminate, so the
  // sparse Cholesky of the whole matrix; QR when asked for.
  ASSERT_EQ(ne.method(), NormalEquations::Method::Cholesky);
  const auto h_own = ne.solve_damped(lambda);
  ASSERT_TRUE(h_own);
  EXPECT_LT((*h_own - expected).norm(), 1e-8 * expected.norm());
  // The second argument asks for QR, which overrides the choice the problem's shape would lead to.
  NormalEquations by_qr(problem, true);
  EXPECT_EQ(by_qr.method(), NormalEquations::Method::QR);
  by_qr.linearize(lp.values, r_normal);
  by_qr.scale(d);
  const auto h_qr = by_qr.solve_damped(lambda);
  ASSERT_TRUE(h_qr);
  EXPECT_LT((*h_qr - expected).norm(), 1e-8 * expected.norm());
}

// Many corrections around a few shared blocks: the damped solve eliminates the
// corrections (Schur complement) and gives the solution of the whole damped system, at
// moderate and large damping and with a robust loss.
TEST(NormalEquations, SchurComplementSolvesTheWholeDampedSystem) {
  LargestProblem lp;
  // Twelve corrections are enough for the elimination to be chosen, where the four of the test
  // above are not.
  build_largest(lp, 12, 4, RobustLoss::cauchy(2.0), 8);
  const CompiledProblem& problem = *lp.problem;
  const int n = problem.num_free_columns();
  NormalEquations ne(problem);
  ASSERT_EQ(ne.method(), NormalEquations::Method::Schur);
  Eigen::VectorXd r;
  ne.linearize(lp.values, r);
  ne.scale(ne.jacobi_scaling());
  const Eigen::MatrixXd lower(ne.a0_lower());
  // The strictly lower part is mirrored without the diagonal, which would otherwise count twice.
  const Eigen::MatrixXd a0 = lower + Eigen::MatrixXd(lower.triangularView<Eigen::StrictlyLower>()).transpose();
  for (double l : {1e-3, 1.0, 10.0}) {  // (the corrections and the three chained poses are
    // nearly a gauge: with tiny damping the system is too ill-conditioned to compare)
    Eigen::MatrixXd damped = a0;
    // The function returns the complete damped entry, so it replaces the diagonal and is not added
    // to it.
    for (int j = 0; j < n; ++j) damped(j, j) = damped_diagonal(a0(j, j), l);
    const Eigen::VectorXd want = damped.ldlt().solve(ne.g());
    const auto h = ne.solve_damped(l);
    ASSERT_TRUE(h);
    EXPECT_LT((*h - want).norm(), 1e-9 * want.norm()) << l;
    // A second reference that factorises the assembled sparse matrix without eliminating anything.
    DampedSolver sparse;
    const auto h_sparse = sparse.solve(damped_normal_matrix(ne.a0_lower(), l), ne.g());
    ASSERT_TRUE(h_sparse);
    EXPECT_LT((*h - *h_sparse).norm(), 1e-9 * want.norm()) << l;
  }
}

TEST(NormalEquations, EmptyColumnsKeepTheirDiagonal) {
  // A free entry that no residual reads: its column is empty, its diagonal still damped.
  ProblemBuilder builder;
  const auto a_block = builder.add_block("a", vec({1}));
  // No residual reads this block, but it is free and so still takes column 1.
  builder.add_block("unused", vec({0}));
  builder.add_residual_block(1, {a_block}, std::make_unique<LinearFactor>(std::vector<double>{2}, std::vector<double>{0}), RobustLoss::none());
  CompiledProblem problem = std::move(builder).compile();
  const Eigen::VectorXd x = problem.initial_values();
  Eigen::VectorXd r;
  NormalEquations ne(problem);
  ne.linearize(x, r);
  ne.scale(Eigen::VectorXd::Ones(2));
  // The norms of the columns are 2 and 0, giving 1 / (1 + 2) and 1 / (1 + 0).
  EXPECT_EQ(ne.jacobi_scaling(), vec({1.0 / 3.0, 1.0}));
  // The zero on the diagonal of the empty column is stored explicitly, so that damping has an
  // entry to write to.
  EXPECT_EQ(ne.a0_lower().nonZeros(), 2);
  const SparseMatrix a = damped_normal_matrix(ne.a0_lower(), 2.0);
  // The entry is 2² = 4 and grows by 2 · 4 to 12. The empty column starts at 0 and gets the
  // smallest allowed scale, 2 · 1e-6.
  EXPECT_EQ(a.coeff(0, 0), 4.0 + 2.0 * 4.0);
  EXPECT_EQ(a.coeff(1, 1), 2.0 * 1e-6);
  DampedSolver solver;
  const auto h = solver.solve(a, ne.g());
  ASSERT_TRUE(h);
  // The residual is 2 and the column 2, so g = −4 and the step −4 / 12. The empty column has g =
  // 0, and its positive diagonal makes that step exactly 0 instead of 0 / 0.
  EXPECT_NEAR((*h)[0], -4.0 / 12.0, 1e-15);
  EXPECT_EQ((*h)[1], 0.0);
}

TEST(DampedSolver, FailedFactorisationGivesNoSolution) {
  // Indefinite matrix: Cholesky fails; a later positive-definite one with the same
  // pattern factorises with the cached ordering.
  std::vector<Eigen::Triplet<double, int>> t = {{0, 0, 1.0}, {1, 0, 2.0}, {1, 1, 1.0}};
  // Only the lower triangle is given. It stands for the rows (1, 2) and (2, 1), whose determinant
  // is 1 − 4 = −3.
  SparseMatrix a(2, 2);
  a.setFromTriplets(t.begin(), t.end());
  DampedSolver solver;
  EXPECT_FALSE(solver.solve(a, vec({1, 1})).has_value());
  // Changing an entry that already exists keeps the sparsity pattern. The determinant is now 5 − 4
  // = 1, and the solution for (1, 1) is (5 − 2, 1 − 2) = (3, −1), so the earlier failure must
  // leave the solver usable.
  a.coeffRef(1, 1) = 5.0;
  const auto h = solver.solve(a, vec({1, 1}));
  ASSERT_TRUE(h);
  EXPECT_NEAR((*h)[0], 3.0, 1e-14);
  EXPECT_NEAR((*h)[1], -1.0, 1e-14);
}

}  // namespace
