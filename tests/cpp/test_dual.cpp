/*
 * Checks forward-mode dual numbers: their arithmetic, their comparisons and the limits on their
 * gradient length. One templated expression goes through a shared consistency checker at random
 * points, while the other tests pin small hand-computed values and the faults raised for bad
 * sizes.
 */
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "autodiff_check.hpp"
#include "core/fault.hpp"
#include "optim/autodiff/dual.hpp"

namespace {

using lumetra_optim::autodiff::Dual;
using lumetra_optim::autodiff::value_of;
using lumetra_test::expect_autodiff_consistent;

// Every operation the dual offers, in one expression of three parameters, mixed with
// plain-double constants on either side.
template <class T>
std::vector<T> all_operations(const std::vector<T>& p) {
  using std::abs;
  using std::atan2;
  using std::cos;
  using std::sin;
  using std::sqrt;
  const T &a = p[0], &b = p[1], &c = p[2];
  T acc = a * b + (c - a) / b;
  acc += 2.0 * a - b / 3.0 + 1.5 / c - (4.0 - c) * 0.25;
  // The parameters are drawn from 0.3 to 2.0, so the radicand is about 0.39 or more, clear of the
  // infinite slope at zero.
  acc -= sqrt(a * a + c);
  acc *= T(1.25);
  acc /= (1.0 + b * b);
  const T angle = atan2(b, a) + atan2(-c, a - 2.0);
  // With b at most 2, b - 3.0 is -1 or less, well away from the kink of abs.
  return {acc, sin(angle) * cos(c), -(a / c), abs(b - 3.0)};
}

TEST(Dual, ValuesBitEqualAndDerivativesMatchFiniteDifferences) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.3, 2.0);
  for (int trial = 0; trial < 20; ++trial) {
    const std::vector<double> x{u(rng), u(rng), u(rng)};
    // The generic lambda leaves the scalar type to the checker, which a bare template name could
    // not.
    expect_autodiff_consistent([](const auto& p) { return all_operations(p); }, x, 1e-7, "trial");
  }
}

TEST(Dual, ConstantsCarryNoGradientAndMixWithSeededValues) {
  const Dual c(3.0);
  EXPECT_EQ(c.size(), 0);
  const Dual x = Dual::variable(2.0, 5, 1);
  const Dual y = c * x + c;
  EXPECT_EQ(y.value(), 9.0);
  ASSERT_EQ(y.size(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(y.d(i), i == 1 ? 3.0 : 0.0);
  // A shorter gradient is padded with zeros.
  const double g2[2] = {1.0, 2.0};
  const Dual short_grad = Dual::with_gradient(1.0, g2, 2);
  // Slot 1 adds 2 from the short gradient and 1 from the seed of x.
  const Dual sum = short_grad + x;
  EXPECT_EQ(sum.size(), 5);
  EXPECT_EQ(sum.d(0), 1.0);
  EXPECT_EQ(sum.d(1), 3.0);
  EXPECT_EQ(sum.d(4), 0.0);
  // The value of a quotient is the plain quotient, not a product with a reciprocal.
  const Dual q = Dual::variable(0.1, 1, 0) / Dual(0.3);
  EXPECT_TRUE(lumetra_test::bit_equal(q.value(), 0.1 / 0.3));
}

TEST(Dual, ComparesByValueOnly) {
  const Dual a = Dual::variable(1.0, 2, 0);
  const Dual b = Dual::variable(1.0, 2, 1);
  // The two gradients are seeded in different slots, yet the values compare equal.
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a < b);
  EXPECT_TRUE(a > 0.5 && 0.5 < a && a <= 1.0 && a >= 1.0);
  EXPECT_EQ(value_of(a), 1.0);
  EXPECT_EQ(value_of(2.5), 2.5);
}

TEST(Dual, GradientLengthIsBoundedByTheCapacity) {
  EXPECT_NO_THROW(Dual::variable(0.0, lumetra_optim::autodiff::kDualCapacity,
                                 lumetra_optim::autodiff::kDualCapacity - 1));
  EXPECT_THROW(Dual::variable(0.0, lumetra_optim::autodiff::kDualCapacity + 1, 0), lumetra_core::InternalFault);
  // Slots count from zero, so a gradient of length 3 ends at slot 2.
  EXPECT_THROW(Dual::variable(0.0, 3, 3), lumetra_core::InternalFault);
}

TEST(Dual, SquareRootAtZeroHasAnUnboundedDerivative) {
  // The derivative 1 / (2 * sqrt(0)) is infinite, while the value stays 0.
  const Dual r = sqrt(Dual::variable(0.0, 1, 0));
  EXPECT_EQ(r.value(), 0.0);
  EXPECT_TRUE(std::isinf(r.d(0)));
}

}  // namespace
