/*
 * Checks the conversion of a seven-number pose block to a rigid transform, the exponential of a
 * six-number motion (rotation first, then translation), and the composition and inversion of
 * transforms. Results are flattened to seven numbers and compared with hand-worked values, with
 * Eigen, or with matching failures. The same generic functions are then run on dual numbers, so
 * that derivatives can be held against finite differences and closed forms. The exponential gets
 * the densest sampling around its small-angle bound and around half and full turns, where its
 * formulas change or cancel.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "autodiff_check.hpp"
#include "core/fault.hpp"
#include "optim/autodiff/se3.hpp"

namespace {

using namespace lumetra_optim::autodiff;
using lumetra_optim::autodiff::Dual;
using lumetra_test::expect_autodiff_consistent;

constexpr double kPi = std::numbers::pi;

RigidTransform<double> from_block(const std::vector<double>& b) { return se3_from_block<double>(b); }
RigidTransform<double> exp_of(const std::vector<double>& d) { return se3_exp<double>(d); }

// The order is quaternion x, y, z, w and then translation, the same as in the pose block, so w
// sits at index 3 and the identity reads {0, 0, 0, 1, 0, 0, 0}. Jacobian rows further down use
// these indices.
template <class T>
std::vector<T> flatten(const RigidTransform<T>& x) {
  return {x.rotation[0], x.rotation[1], x.rotation[2], x.rotation[3],
          x.translation[0], x.translation[1], x.translation[2]};
}

// Reads exactly seven entries of `want`, so shorter lists must not be passed. A tolerance of 0
// asks for equal values.
void expect_transform(const RigidTransform<double>& got, const std::vector<double>& want, double tol,
                      const std::string& what) {
  SCOPED_TRACE(what);
  const std::vector<double> g = flatten(got);
  for (std::size_t i = 0; i < 7; ++i) {
    // NaN compares unequal to everything, so EXPECT_NEAR could not confirm an expected NaN; it
    // needs its own test.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(g[i])) << "entry " << i;
    } else {
      EXPECT_NEAR(g[i], want[i], tol) << "entry " << i;
    }
  }
}

// Passes only if the call throws InternalFault with exactly this text. Another exception type is
// not caught here and fails the test through gtest.
void expect_fault(const std::function<void()>& call, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "expected the fault " << text;
  } catch (const lumetra_core::InternalFault& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

TEST(Se3FromBlock, NormalisesTheQuaternionAndKeepsTheTranslation) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double s30 = std::sqrt(30.0);
  expect_transform(from_block({0, 0, 0, 2, 1, 2, 3}), {0, 0, 0, 1, 1, 2, 3}, 0, "scaled identity");
  // The squared norm is 1 + 4 + 9 + 16 = 30, hence the division by √30.
  expect_transform(from_block({1, 2, 3, 4, 5, 6, 7}), {1 / s30, 2 / s30, 3 / s30, 4 / s30, 5, 6, 7}, 1e-16,
                   "generic");
  // A zero norm gives 0/0 in the four rotation entries, while the translation passes through
  // unchanged.
  expect_transform(from_block({0, 0, 0, 0, 5, 6, 7}), {nan, nan, nan, nan, 5, 6, 7}, 0, "zero quaternion");
  expect_transform(from_block({0, 0, 0, 1, 1, 2, 3, 99}), {0, 0, 0, 1, 1, 2, 3}, 0, "eighth entry ignored");
  expect_fault([] { from_block({0, 0, 0, 1, 1, 2}); }, "Matrix index out of bounds.");
}

TEST(Se3FromBlock, DualGradientIsThatOfTheNormalisation) {
  auto f = [](const auto& v) {
    using T = typename std::decay_t<decltype(v)>::value_type;
    return flatten(se3_from_block<T>(v));
  };
  // The squared norm here is 3.27, not 1, so a derivative that left out the division by the norm
  // would show up.
  expect_autodiff_consistent(f, {0.3, -0.5, 0.2, 1.7, 0.1, -2.0, 4.0}, 1e-7, "non-unit quaternion");
}

TEST(Se3Exp, ExamplesAcrossTheBranches) {
  expect_transform(exp_of({0, 0, 0, 0, 0, 0}), {0, 0, 0, 1, 0, 0, 0}, 0, "zero");
  expect_transform(exp_of({0, 0, 0, 1, 2, 3}), {0, 0, 0, 1, 1, 2, 3}, 0, "pure translation");
  // At θ = π, A = 2/π² and B = 1/π². The A term adds (0, −6/π, 4/π) and the B term adds (0, −2,
  // −3), which cancels the original y and z.
  expect_transform(exp_of({kPi, 0, 0, 1, 2, 3}), {1, 0, 0, 0, 1, -6 / kPi, 4 / kPi}, 1e-15, "half turn");
  // Here A = 0 and the B term removes y and z entirely. The quaternion ends at w = −1, not +1: the
  // half angle is π and the sign is not normalised.
  expect_transform(exp_of({2 * kPi, 0, 0, 1, 2, 3}), {0, 0, 0, -1, 1, 0, 0}, 1e-15, "full turn");
  // θ exactly at the 1e-9 bound: A = 1/2 and B = 1/6 exactly.
  expect_transform(exp_of({1e-9, 0, 0, 1, 2, 3}), {5e-10, 0, 0, 1, 1, 2 - 1.5e-9, 3 + 1e-9}, 1e-24, "at bound");
  // Just above the bound, 1 − cos θ and θ − sin θ both round to zero: A = B = 0.
  const auto above = exp_of({1e-8, 0, 0, 1, 2, 3});
  EXPECT_EQ(above.translation, (Vec3<double>{1, 2, 3}));
  expect_transform(above, {5e-9, 0, 0, 1, 1, 2, 3}, 1e-24, "above bound");
  // A seventh entry is ignored; a fifth-entry view stops.
  expect_transform(exp_of({0, 0, 0, 1, 2, 3, 42}), {0, 0, 0, 1, 1, 2, 3}, 0, "seventh ignored");
  expect_fault([] { exp_of({0, 0, 0, 1, 2}); }, "Matrix index out of bounds.");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // One NaN in the rotation must reach all seven outputs, even the x translation along the
  // rotation axis.
  expect_transform(exp_of({nan, 0, 0, 1, 2, 3}), {nan, nan, nan, nan, nan, nan, nan}, 0, "NaN rotation");
}

TEST(Se3Exp, MatchesTheRotationMatrixExponentialAwayFromTheBranches) {
  std::mt19937 rng(11);
  std::normal_distribution<double> n(0.0, 1.0);
  for (int trial = 0; trial < 20; ++trial) {
    const Eigen::Vector3d w(n(rng), n(rng), n(rng));
    const Eigen::Vector3d rho(n(rng), n(rng), n(rng));
    const auto x = exp_of({w[0], w[1], w[2], rho[0], rho[1], rho[2]});
    // Ground truth: Rodrigues rotation and V = I + A·W + B·W² from Eigen.
    const double th = w.norm();
    const Eigen::AngleAxisd aa(th, w / th);
    const Eigen::Quaterniond q(aa);
    Eigen::Matrix3d W;
    // Filled row by row, this is the cross-product matrix: W·ρ equals w × ρ.
    W << 0, -w[2], w[1], w[2], 0, -w[0], -w[1], w[0], 0;
    const Eigen::Matrix3d V = Eigen::Matrix3d::Identity() + (1 - std::cos(th)) / (th * th) * W +
                              (th - std::sin(th)) / (th * th * th) * W * W;
    const Eigen::Vector3d t = V * rho;
    // Same hemisphere as Eigen's quaternion (both from the same angle-axis).
    expect_transform(x, {q.x(), q.y(), q.z(), q.w(), t[0], t[1], t[2]}, 1e-12, "random");
  }
}

// Takes the scalar type from the vector it is given, so one body serves plain doubles and dual
// numbers alike.
auto exp_flat = [](const auto& v) {
  using T = typename std::decay_t<decltype(v)>::value_type;
  return flatten(se3_exp<T>(v));
};

TEST(Se3Exp, DualDerivativesMatchFiniteDifferencesIncludingNearPi) {
  std::mt19937 rng(5);
  std::normal_distribution<double> n(0.0, 0.7);
  std::vector<std::vector<double>> points;
  for (int i = 0; i < 10; ++i) points.push_back({n(rng), n(rng), n(rng), n(rng), n(rng), n(rng)});
  points.push_back({kPi - 1e-3, 0.0, 0.0, 0.4, -0.3, 0.2});
  points.push_back({0.0, kPi + 1e-3, 0.0, -0.1, 0.5, 0.9});
  // Three components of size π/√3 give an angle of π about a diagonal axis, so no component of the
  // axis is zero.
  points.push_back({kPi / std::sqrt(3.0), -kPi / std::sqrt(3.0), kPi / std::sqrt(3.0), 1, 2, 3});
  // The angle is about 0.037, small but far above the 1e-9 bound, so the general formulas are
  // still in use.
  points.push_back({0.02, -0.01, 0.03, 1, 2, 3});
  for (const auto& p : points) expect_autodiff_consistent(exp_flat, p, 1e-6, "se3_exp");
}

TEST(Se3Exp, RotationHasHalfIdentityGradientAtTheOriginAndTinyAngles) {
  // At ω = 0 the rotation is the first-order quaternion (ω/2, 1) normalised, so a
  // robot-pose correction starting at zero can rotate from the first iteration.
  for (const std::vector<double>& p :
       {std::vector<double>{0, 0, 0, 1, 2, 3}, std::vector<double>{3e-10, -2e-10, 1e-10, 1, 2, 3}}) {
    const auto d = lumetra_test::eval_dual(exp_flat, p);
    for (int r = 0; r < 3; ++r) {
      // Rows 0 to 2 are the quaternion's x, y, z and columns 0 to 2 are ω; columns 3 to 5 are the
      // translation part, on which the rotation does not depend.
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(d.jacobian(r, c), r == c ? 0.5 : 0.0, 1e-15) << r << "," << c;
      for (int c = 3; c < 6; ++c) EXPECT_EQ(d.jacobian(r, c), 0.0);
    }
    // ∂qw/∂ω = −ω/4: zero at the origin, of the order of ω at tiny angles.
    for (int c = 0; c < 6; ++c) EXPECT_NEAR(d.jacobian(3, c), 0.0, 1e-9);
  }
  // Translation at ω = 0: ∂t/∂ρ = I and ∂t/∂ω = −½[ρ]×.
  const auto d = lumetra_test::eval_dual(exp_flat, {0, 0, 0, 1, 2, 3});
  // With ρ = (1, 2, 3), the first row of [ρ]× is (0, −3, 2), and −½ of it is (0, 1.5, −1).
  const double dw[3][3] = {{0, 1.5, -1}, {-1.5, 0, 0.5}, {1, -0.5, 0}};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(d.jacobian(4 + r, c), dw[r][c]);
      EXPECT_EQ(d.jacobian(4 + r, 3 + c), r == c ? 1.0 : 0.0);
    }
  }
}

TEST(Se3Exp, PlainAndDualValuesAreBitIdentical) {
  // The points cover the origin, the bound itself, an angle below it, a general motion and a half
  // turn, so both sides of the branch are compared.
  for (const std::vector<double>& p : {std::vector<double>{0, 0, 0, 1, 2, 3}, std::vector<double>{1e-9, 0, 0, 1, 2, 3},
                                       std::vector<double>{3e-10, -2e-10, 1e-10, 1, 2, 3},
                                       std::vector<double>{0.3, -1.2, 2.0, 0.5, 0.25, -4},
                                       std::vector<double>{kPi, 0, 0, 1, 2, 3}}) {
    const auto plain = exp_flat(p);
    const auto dual = lumetra_test::eval_dual(exp_flat, p);
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(lumetra_test::bit_equal(plain[i], dual.values[i])) << i;
  }
}

TEST(RigidTransform, InverseUndoesTheTransformAndComposeAppliesRightFirst) {
  // Neither quaternion has unit length (squared norms 0.95 and 0.85), so the checks below rely on
  // from_block normalising them first.
  const auto a = from_block({0.1, -0.2, 0.3, 0.9, 1, 2, 3});
  const auto b = from_block({-0.4, 0.1, 0.2, 0.8, -1, 0.5, 2});
  const Vec3<double> p{0.3, -0.7, 1.1};
  const auto back = inverse_transform_point(a, transform_point(a, p));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], p[i], 1e-15);
  const auto ab = transform_point(compose(a, b), p);
  const auto a_b = transform_point(a, transform_point(b, p));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(ab[i], a_b[i], 1e-14);
  // Against Eigen's rotation of the same unit quaternion.
  const Eigen::Quaterniond q(a.rotation[3], a.rotation[0], a.rotation[1], a.rotation[2]);
  // Eigen's quaternion constructor takes w first, whereas the transform stores it last; that is
  // why index 3 leads in the line above.
  const Eigen::Vector3d r = q * Eigen::Vector3d(p[0], p[1], p[2]);
  const auto mine = quat_rotate(a.rotation, p);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(mine[i], r[i], 1e-15);
}

}  // namespace
