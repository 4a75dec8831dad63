// Unit-vector manifold: the tangent basis at the poles, the equator and the chart
// switch; plus and minus on worked examples; the Plus/Minus invariants on random
// points; the short-step, antipodal and wrap-around limits; dual plus at zero and
// every derivative against central differences; NaN and short-input behaviour.
#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "autodiff_check.hpp"
#include "core/fault.hpp"
#include "optim/solver/unit_vector.hpp"

namespace {

using namespace lumetra_optim::solver;
using namespace lumetra_optim::solver::unit_vector_detail;
using lumetra_optim::autodiff::Dual;
using V3 = std::array<double, 3>;
constexpr double kPi = std::numbers::pi;

V3 plus_d(const std::vector<double>& x, const std::vector<double>& d) {
  return plus<double>(std::span<const double>(x), std::span<const double>(d));
}
std::array<double, 2> minus_d(const std::vector<double>& y, const std::vector<double>& x) {
  return minus<double>(std::span<const double>(y), std::span<const double>(x));
}
std::vector<double> vec(const V3& v) { return {v[0], v[1], v[2]}; }

void expect_vec(const V3& got, const V3& want, double tol, const std::string& what) {
  SCOPED_TRACE(what);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << "component " << i;
}

V3 random_unit(std::mt19937& rng) {
  std::normal_distribution<double> g(0.0, 1.0);
  Eigen::Vector3d v(g(rng), g(rng), g(rng));
  v.normalize();
  return {v[0], v[1], v[2]};
}

TEST(UnitVectorManifold, BasisAtPolesEquatorAndChartSwitch) {
  struct Case {
    V3 n, b1, b2;
    const char* what;
  };
  const double s = std::sqrt(1.0 - 0.81);
  const std::vector<Case> cases = {
      {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}, "north pole: reference axis x"},
      {{0, 0, -1}, {1, 0, 0}, {0, -1, 0}, "south pole"},
      {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}, "equator: reference axis z"},
      // |nz| = 0.9 exactly is not below 0.9: the x axis is the reference.
      {{s, 0, 0.9}, {0.9, 0, -s}, {0, 1, 0}, "|nz| = 0.9 takes the x axis"},
  };
  for (const Case& c : cases) {
    const auto [b1, b2] = basis<double>(c.n);
    expect_vec(b1, c.b1, 1e-15, std::string(c.what) + " b1");
    expect_vec(b2, c.b2, 1e-15, std::string(c.what) + " b2");
  }
  // Anywhere: (b1, b2, n) is a right-handed orthonormal frame.
  std::mt19937 rng(7);
  for (int k = 0; k < 200; ++k) {
    const V3 n = random_unit(rng);
    const auto [b1, b2] = basis<double>(n);
    Eigen::Matrix3d f;
    f << b1[0], b2[0], n[0], b1[1], b2[1], n[1], b1[2], b2[2], n[2];
    EXPECT_LT((f.transpose() * f - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-14);
    EXPECT_NEAR(f.determinant(), 1.0, 1e-14);
  }
}

TEST(UnitVectorManifold, PlusWorkedExamples) {
  const UnitVector3Manifold m;
  EXPECT_EQ(m.tangent_size(), 2);

  // A zero step only normalises.
  const double r2 = std::sqrt(2.0);
  expect_vec(plus_d({0.3, 0.4, 0.5}, {0, 0}), {0.3 * r2, 0.4 * r2, 0.5 * r2}, 1e-15, "zero step");

  const double theta = std::sqrt(0.1);
  const double k = std::sin(theta) / theta, c = std::cos(theta);
  expect_vec(plus_d({0, 0, 1}, {0.3, 0.1}), {0.3 * k, 0.1 * k, c}, 1e-15, "north pole");
  expect_vec(plus_d({0, 0, -1}, {0.3, 0.1}), {0.3 * k, -0.1 * k, -c}, 1e-15, "south pole");
  expect_vec(plus_d({2, 0, 0}, {0.3, 0.1}), {c, -0.1 * k, 0.3 * k}, 1e-15, "equator, unnormalised input");

  // Through the virtual entry: writes the first three entries of a longer block.
  const std::vector<double> x{0, 0, 1, 7};
  const std::vector<double> d{0.3, 0.1, 9};
  std::vector<double> out(4, -1.0);
  m.plus(std::span<const double>(x), std::span<const double>(d), std::span<double>(out));
  expect_vec({out[0], out[1], out[2]}, {0.3 * k, 0.1 * k, c}, 1e-15, "virtual plus");
  EXPECT_EQ(out[3], -1.0);
}

TEST(UnitVectorManifold, MinusWorkedExamples) {
  struct Case {
    std::vector<double> y, x;
    std::array<double, 2> want;
    const char* what;
  };
  const std::vector<Case> cases = {
      {{1, 0, 0}, {0, 0, 1}, {kPi / 2, 0}, "quarter turn along b1"},
      {{0, 1, 0}, {0, 0, 1}, {0, kPi / 2}, "quarter turn along b2"},
      {{0.2, -0.3, 0.9}, {0.2, -0.3, 0.9}, {0, 0}, "same point"},
      {{0, 0, -1}, {0, 0, 1}, {kPi, 0}, "antipode: half turn along b1"},
      {{-0.48, 0.6, 0.64}, {0.48, -0.6, -0.64}, {kPi, 0}, "antipode of a general point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = minus_d(c.y, c.x);
    EXPECT_NEAR(got[0], c.want[0], 1e-15);
    EXPECT_NEAR(got[1], c.want[1], 1e-15);
  }
  // The same point gives an exact zero, not a rounding residue.
  const auto same = minus_d({0.2, -0.3, 0.9}, {0.2, -0.3, 0.9});
  EXPECT_EQ(same[0], 0.0);
  EXPECT_EQ(same[1], 0.0);
}

// minus(plus(x, d), x) = d inside the injectivity radius, plus(x, minus(y, x)) = y,
// at random points of both charts and in every direction.
TEST(UnitVectorManifold, PlusMinusInvariants) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> angle(-kPi, kPi), length(1e-5, 3.0);
  for (int k = 0; k < 500; ++k) {
    const V3 x = random_unit(rng);
    const double a = angle(rng), l = length(rng);
    const std::vector<double> d{l * std::cos(a), l * std::sin(a)};
    const std::vector<double> xs = vec(x);
    const auto back = minus_d(vec(plus_d(xs, d)), xs);
    EXPECT_NEAR(back[0], d[0], 1e-9) << "point " << k;
    EXPECT_NEAR(back[1], d[1], 1e-9) << "point " << k;

    const V3 y = random_unit(rng);
    const auto step = minus_d(vec(y), xs);
    expect_vec(plus_d(xs, {step[0], step[1]}), y, 1e-12, "plus(x, minus(y, x)) = y");

    expect_vec(plus_d(xs, {0, 0}), x, 1e-15, "plus(x, 0) = x");
    const auto zero = minus_d(xs, xs);
    EXPECT_EQ(zero[0], 0.0);
    EXPECT_EQ(zero[1], 0.0);
  }
}

TEST(UnitVectorManifold, ShortLongAndAntipodalSteps) {
  const std::vector<double> x{0.36, -0.48, 0.8};
  // Below about 1e-6 rad the points count as equal: exactly zero.
  const auto tiny = minus_d(vec(plus_d(x, {5e-7, 0})), x);
  EXPECT_EQ(tiny[0], 0.0);
  EXPECT_EQ(tiny[1], 0.0);
  // Just above, the step comes back.
  const auto small = minus_d(vec(plus_d(x, {2e-6, 0})), x);
  EXPECT_NEAR(small[0], 2e-6, 1e-15);
  EXPECT_NEAR(small[1], 0.0, 1e-15);
  // Within 1e-6 of a half turn the result snaps to π along b1.
  const auto near_pi = minus_d(vec(plus_d(x, {kPi - 1e-7, 0})), x);
  EXPECT_NEAR(near_pi[0], kPi, 1e-12);
  EXPECT_NEAR(near_pi[1], 0.0, 1e-12);
  // A step of 4 wraps around the sphere: the shorter arc, 2π − 4, the other way.
  const auto wrapped = minus_d(vec(plus_d(x, {4.0, 0})), x);
  EXPECT_NEAR(wrapped[0], 4.0 - 2.0 * kPi, 1e-12);
  EXPECT_NEAR(wrapped[1], 0.0, 1e-12);
  // Large steps still land on the unit sphere.
  const V3 far = plus_d(x, {123.4, -56.7});
  EXPECT_NEAR(std::sqrt(far[0] * far[0] + far[1] * far[1] + far[2] * far[2]), 1.0, 1e-15);
}

// The solver's Jacobian evaluation: dual plus at d = 0 with a unit seed per tangent
// coordinate gives the value n and the derivative columns (b1, b2).
TEST(UnitVectorManifold, DualPlusAtZeroGivesTheBasis) {
  const UnitVector3Manifold m;
  for (const V3& n : {V3{0, 0, 1}, V3{0, 0, -1}, V3{1, 0, 0}, V3{0.6, 0, 0.8}, V3{0.48, -0.6, -0.64}}) {
    const std::vector<double> x = vec(n);
    std::vector<double> value(3);
    Eigen::MatrixXd j(3, 2);
    m.plus_jacobian(std::span<const double>(x), std::span<double>(value), j);
    const auto [b1, b2] = basis<double>(n);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(value[static_cast<std::size_t>(i)], n[static_cast<std::size_t>(i)], 1e-15);
      EXPECT_NEAR(j(i, 0), b1[static_cast<std::size_t>(i)], 1e-15);
      EXPECT_NEAR(j(i, 1), b2[static_cast<std::size_t>(i)], 1e-15);
      EXPECT_TRUE(std::isfinite(j(i, 0)) && std::isfinite(j(i, 1)));
    }
    // At y = x minus returns its constant zero step, which carries no derivative:
    // the minus Jacobian there is exactly zero (and never NaN from |nx × ny| = 0).
    Eigen::MatrixXd jm(2, 3);
    m.minus_jacobian(std::span<const double>(x), jm);
    EXPECT_EQ(jm.cwiseAbs().maxCoeff(), 0.0);
  }
}

// Plain and dual agree bit for bit, and the dual derivatives with respect to every
// input (x and d for plus; y and x for minus) match central differences, in the
// series and the general branch and on both sides of the chart switch.
TEST(UnitVectorManifold, DerivativesMatchFiniteDifferences) {
  auto plus_flat = [](const auto& v) {
    using T = typename std::decay_t<decltype(v)>::value_type;
    const std::span<const T> all(v);
    const auto r = plus<T>(all.subspan(0, 3), all.subspan(3, 2));
    return std::vector<T>(r.begin(), r.end());
  };
  auto minus_flat = [](const auto& v) {
    using T = typename std::decay_t<decltype(v)>::value_type;
    const std::span<const T> all(v);
    const auto r = minus<T>(all.subspan(0, 3), all.subspan(3, 3));
    return std::vector<T>(r.begin(), r.end());
  };
  const std::vector<std::vector<double>> plus_inputs = {
      {0.3, 0.4, 0.5, 0.2, -0.7},      // general branch
      {0.1, 0.2, 1.9, 1e-8, 2e-8},     // series branch, north chart
      {0.6, -0.2, 0.1, 1.3, 2.2},      // equator chart, long step
      {-0.3, 0.1, -0.95, -0.4, 0.05},  // south chart
  };
  for (const auto& in : plus_inputs) lumetra_test::expect_autodiff_consistent(plus_flat, in, 1e-7, "plus");
  const std::vector<std::vector<double>> minus_inputs = {
      {0.3, 0.4, 0.5, 0.2, -0.7, 0.4},
      {0.0, 0.1, 1.0, 0.2, 0.0, 0.98},
      {-0.9, 0.2, 0.1, 0.7, 0.5, -0.2},  // more than a quarter turn apart
  };
  for (const auto& in : minus_inputs) lumetra_test::expect_autodiff_consistent(minus_flat, in, 1e-7, "minus");
}

TEST(UnitVectorManifold, DegenerateAndShortInputs) {
  const auto nan = plus_d({0, 0, 0}, {0.1, 0.2});
  for (double v : nan) EXPECT_TRUE(std::isnan(v));
  const auto nan_minus = minus_d({0, 0, 0}, {0, 0, 1});
  for (double v : nan_minus) EXPECT_TRUE(std::isnan(v));

  const UnitVector3Manifold m;
  auto expect_index_fault = [](auto&& call, const char* what) {
    SCOPED_TRACE(what);
    try {
      call();
      ADD_FAILURE() << "no fault";
    } catch (const lumetra_core::InternalFault& e) {
      EXPECT_STREQ(e.what(), "Matrix index out of bounds.");
    }
  };
  const std::vector<double> two{0, 1}, three{0, 0, 1}, one{0.1};
  std::vector<double> out3(3), out2(2);
  expect_index_fault([&] { m.plus(std::span<const double>(two), std::span<const double>(two), out3); },
                     "plus with a two-entry block");
  expect_index_fault([&] { m.plus(std::span<const double>(three), std::span<const double>(one), out3); },
                     "plus with a one-entry step");
  expect_index_fault([&] { m.minus(std::span<const double>(three), std::span<const double>(two), out2); },
                     "minus with a two-entry base point");
  expect_index_fault([&] { m.minus(std::span<const double>(two), std::span<const double>(three), out2); },
                     "minus with a two-entry target");
  // The base point is checked first, in dual numbers too.
  const std::vector<Dual> dual_two{Dual(0.0), Dual(1.0)};
  std::vector<Dual> dual_out(2);
  expect_index_fault(
      [&] { m.minus(std::span<const Dual>(dual_two), std::span<const Dual>(dual_two), std::span<Dual>(dual_out)); },
      "dual minus");
}

}  // namespace
