/*
 * Checks the camera kernels that project, distort, undistort and tilt image points, both on plain
 * doubles and on dual numbers that carry derivatives. Inputs for the generic checks are packed as
 * one flat vector [x, y, block...], so Jacobian columns 0 and 1 belong to the point and column 2
 * onwards to the coefficients. A table of type-erased cases feeds the derivative checks, while
 * further tests pin edge values, clamps, fixed step counts and fault texts. Many comparisons are
 * exact on purpose, so the order of floating-point operations in a kernel matters.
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
#include "distortion_models.hpp"
#include "optim/residuals/kernel_camera.hpp"

namespace {

using namespace lumetra_optim::residuals;
using lumetra_optim::autodiff::Dual;
using lumetra_optim::autodiff::ParamView;
using lumetra_optim::residuals::Pair;
using lumetra_test::expect_autodiff_consistent;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Calls method M of a block-using kernel on the flat vector [x, y, block...].
template <class T>
std::vector<T> as_vec(const Pair<T>& p) {
  return {p.first, p.second};
}

template <class K>
Pair<double> distort(std::vector<double> block, double x, double y) {
  // The block is taken by value and lives until the kernel returns, so the pointer held by the
  // view stays valid for the whole call.
  return K::distort(ParamView<double>(block.data(), block.size()), x, y);
}
template <class K>
Pair<double> undistort(std::vector<double> block, double x, double y) {
  return K::undistort(ParamView<double>(block.data(), block.size()), x, y);
}

// ---- kernels × checks: plain/dual bit-equality and derivatives --------------------

struct KernelCase {
  std::string name;
  std::vector<double> block;  // realistic coefficients
  // f(v) with v = [point x, point y, block...], for plain and dual scalars.
  std::function<std::vector<double>(const std::vector<double>&)> plain;
  // A std::function cannot hold a template, so each scalar type needs its own slot even though
  // both are filled from one generic lambda.
  std::function<std::vector<Dual>(const std::vector<Dual>&)> dual;
};

template <class T, class Fn>
std::vector<T> split_call(const std::vector<T>& v, Fn&& fn) {
  // The view aliases v just past the two coordinates. v must hold at least two entries, because
  // the unsigned subtraction would wrap otherwise; exactly two give a view of length zero, as in
  // the identity sensor cases.
  const ParamView<T> view(v.data() + 2, v.size() - 2);
  return as_vec(fn(view, v[0], v[1]));
}

template <class K>
KernelCase distort_case(std::string name, std::vector<double> block) {
  // The lambda captures nothing, since K is a template argument. It can therefore be copied into
  // both slots, where it is instantiated once for double and once for Dual.
  auto f = [](const auto& v) {
    return split_call(v, [](const auto& view, const auto& x, const auto& y) { return K::distort(view, x, y); });
  };
  return {name + ".distort", std::move(block), f, f};
}
template <class K>
KernelCase undistort_case(std::string name, std::vector<double> block) {
  auto f = [](const auto& v) {
    return split_call(v, [](const auto& view, const auto& x, const auto& y) { return K::undistort(view, x, y); });
  };
  return {name + ".undistort", std::move(block), f, f};
}
template <class K>
KernelCase to_sensor_case(std::string name, std::vector<double> block) {
  auto f = [](const auto& v) {
    return split_call(v, [](const auto& view, const auto& x, const auto& y) { return K::to_sensor(view, x, y); });
  };
  return {name + ".to_sensor", std::move(block), f, f};
}
template <class K>
KernelCase to_normalized_case(std::string name, std::vector<double> block) {
  auto f = [](const auto& v) {
    return split_call(v, [](const auto& view, const auto& x, const auto& y) { return K::to_normalized(view, x, y); });
  };
  return {name + ".to_normalized", std::move(block), f, f};
}

std::vector<KernelCase> all_kernel_cases() {
  std::vector<KernelCase> cases;
  // The model list drives these cases, so a model added to it is tested here without further
  // edits, provided that KernelFor and test_block exist for it.
  lumetra_core::for_each_distortion_model([&]<class M>() {
    cases.push_back(distort_case<KernelFor<M>>(M::kName, distortion_models::test_block<M>()));
    cases.push_back(undistort_case<KernelFor<M>>(M::kName, distortion_models::test_block<M>()));
  });
  // The tilt angles are both non-zero and of opposite sign, so that terms in either angle
  // contribute to the derivatives.
  const std::vector<double> tilt{0.05, -0.03};
  cases.push_back(to_sensor_case<Scheimpflug2Kernel>("Scheimpflug2", tilt));
  cases.push_back(to_normalized_case<Scheimpflug2Kernel>("Scheimpflug2", tilt));
  cases.push_back(to_sensor_case<IdentitySensorKernel>("IdentitySensor", {}));
  cases.push_back(to_normalized_case<IdentitySensorKernel>("IdentitySensor", {}));
  return cases;
}

TEST(CameraKernels, PlainAndDualAgreeBitForBitAndDerivativesMatchFiniteDifferences) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> coord(-0.6, 0.6);
  for (const KernelCase& k : all_kernel_cases()) {
    for (int trial = 0; trial < 10; ++trial) {
      std::vector<double> v{coord(rng), coord(rng)};
      // Appending the coefficients to the point makes them inputs of the checked function too, so
      // derivatives are compared for the block as well as for x and y.
      v.insert(v.end(), k.block.begin(), k.block.end());
      // The composite dispatches to the plain or the dual function by scalar type.
      auto f = [&k](const auto& p) {
        // The choice has to be made at compile time: k.plain does not accept a vector of Dual, nor
        // k.dual a vector of double, so an ordinary if would not compile.
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::vector<double>>) {
          return k.plain(p);
        } else {
          return k.dual(p);
        }
      };
      expect_autodiff_consistent(f, v, 1e-7, k.name);
    }
  }
}

TEST(CameraKernels, PinholeDerivativesMatchFiniteDifferencesAndClampHasNoGradient) {
  auto f = [](const auto& p) { return as_vec(PinholeKernel::normalize(p[0], p[1], p[2])); };
  expect_autodiff_consistent(f, {0.3, -0.2, 1.7}, 1e-7, "in front");
  // The depth is held at 1e-12 or more. The list covers the limit itself, zero, a point behind the
  // camera and NaN, and all four must give the same result, 1 / 1e-12 = 1e12 for x = 1.
  for (double z : {1e-12, 0.0, -3.0, kNaN}) {
    const auto d = lumetra_test::eval_dual(f, {1.0, 2.0, z});
    EXPECT_EQ(d.values[0], 1e12);
    EXPECT_EQ(d.values[1], 2e12);
    // With the depth constant, the derivative in x is just the reciprocal of the clamped depth.
    EXPECT_EQ(d.jacobian(0, 0), 1e12);
    EXPECT_EQ(d.jacobian(1, 1), 1e12);
    EXPECT_EQ(d.jacobian(0, 2), 0.0) << "no derivative through a clamped depth " << z;
    EXPECT_EQ(d.jacobian(1, 2), 0.0);
  }
  const auto p = PinholeKernel::normalize(1.0, 2.0, 4.0);
  // 1/4 and 2/4 are exact in binary, so equality is a fair test here.
  EXPECT_EQ(p, Pair<double>(0.25, 0.5));
}

// ---- edge values of the forward formulas ------------------------------------------

struct EdgeCase {
  const char* what;
  Pair<double> got;
  Pair<double> want;
};

// Compares both components of each case. The tolerance is absolute for wanted values up to 1 in
// size and relative above that: with tol 1e-12, a wanted −2e12 may be off by 2.
void expect_pairs(const std::vector<EdgeCase>& cases, double tol) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto [g, w] : {std::pair{c.got.first, c.want.first}, std::pair{c.got.second, c.want.second}}) {
      // NaN equals nothing, itself included, so a wanted NaN has to be tested by kind.
      if (std::isnan(w)) {
        EXPECT_TRUE(std::isnan(g)) << g;
      } else if (std::isinf(w)) {
        // Infinity minus infinity is NaN, which a distance check would reject; equality also
        // checks the sign.
        EXPECT_EQ(g, w);
      } else {
        EXPECT_NEAR(g, w, tol * std::max(1.0, std::abs(w)));
      }
    }
  }
}

// The Brown-Conrady block is ordered k1, k2, k3, p1, p2. At (1, 1) r² is 2, so p1 = 0.01 adds
// 2·0.01·1·1 = 0.02 to x and 0.01·(2 + 2) = 0.04 to y. In the rational model k1 = 0.5 and k4 = 1
// give 1.5 / 2 = 0.75. A zero denominator makes the factor infinite, so x = 1 becomes infinity and
// y = 0 becomes 0·∞ = NaN.
TEST(CameraKernels, DistortionEdgeValues) {
  // The division rows follow from the scale 2 / (1 + √d) with d = 1 − 4·λ·r². At r² = 1, λ = 0.16
  // gives √0.36 = 0.6 and 2 / 1.6 = 1.25, and λ = −2 gives √9 = 3 and 2 / 4 = 0.5. λ = 0.25 gives
  // d = 0 and scale 2, and λ = 0.5 would give d = −1, which is clamped to 0 and so also yields 2.
  expect_pairs(
      {
          {"BC k1", distort<BrownConrady5Kernel>({0.1, 0, 0, 0, 0}, 1, 0), {1.1, 0}},
          {"BC folds through the centre", distort<BrownConrady5Kernel>({-2, 0, 0, 0, 0}, 1, 0), {-1, 0}},
          {"BC p1", distort<BrownConrady5Kernel>({0, 0, 0, 0.01, 0}, 1, 1), {1.02, 1.04}},
          {"BC p2", distort<BrownConrady5Kernel>({0, 0, 0, 0, 0.01}, 1, 1), {1.04, 1.02}},
          {"BC long view ignores extras", distort<BrownConrady5Kernel>({0.1, 0, 0, 0, 0, 99, 99}, 1, 0), {1.1, 0}},
          {"rational equal k1 k4", distort<RationalKernel>({0.1, 0, 0, 0.1, 0, 0, 0, 0}, 1, 0), {1, 0}},
          {"rational k1 0.5 k4 1", distort<RationalKernel>({0.5, 0, 0, 1, 0, 0, 0, 0}, 1, 0), {0.75, 0}},
          {"rational zero denominator", distort<RationalKernel>({0, 0, 0, -1, 0, 0, 0, 0}, 1, 0), {kInf, kNaN}},
          {"thin prism s1", distort<ThinPrismKernel>({0, 0, 0, 0, 0, 0.1, 0, 0, 0}, 0, 1), {0.1, 1}},
          {"thin prism s3 s4", distort<ThinPrismKernel>({0, 0, 0, 0, 0, 0, 0, 0.1, 0.2}, 0, 1), {0, 1.3}},
          {"division 0.16", distort<DivisionKernel>({0.16}, 1, 0), {1.25, 0}},
          {"division -2", distort<DivisionKernel>({-2}, 1, 0), {0.5, 0}},
          {"division d = 0", distort<DivisionKernel>({0.25}, 1, 0), {2, 0}},
          {"division clamp", distort<DivisionKernel>({0.5}, 1, 0), {2, 0}},
          {"origin BC", distort<BrownConrady5Kernel>({0.3, -0.2, 0.1, 0.01, 0.02}, 0, 0), {0, 0}},
          {"origin division", distort<DivisionKernel>({3.0}, 0, 0), {0, 0}},
      },
      1e-15);
}

TEST(CameraKernels, ZeroCoefficientsGiveTheIdentityWithRadialSensitivity) {
  const double x = 0.3, y = -0.4, r2 = x * x + y * y;
  struct Row {
    const char* name;
    int n;
    std::function<std::vector<Dual>(const std::vector<Dual>&)> f;
  };
  // The tag argument serves only to carry the kernel type into the lambda; its value is never
  // used.
  auto wrap = [](auto tag) {
    using K = decltype(tag);
    return [](const std::vector<Dual>& v) {
      return split_call(v, [](const auto& view, const auto& a, const auto& b) { return K::distort(view, a, b); });
    };
  };
  std::vector<Row> rows;
  lumetra_core::for_each_distortion_model([&]<class M>() {
    // A model without parameters has no column 2 to inspect, so it is left out at compile time.
    if constexpr (M::kNumParams > 0) rows.push_back({M::kName, static_cast<int>(M::kNumParams), wrap(KernelFor<M>{})});
  });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<double> v{x, y};
    v.resize(2 + row.n, 0.0);
    const auto d = lumetra_test::eval_dual(row.f, v);
    // With zero coefficients the factor is exactly 1, hence equality instead of a tolerance.
    EXPECT_EQ(d.values[0], x);
    EXPECT_EQ(d.values[1], y);
    // Entry 0 is k1 or lambda: ∂xd/∂k1 = x·r2.
    EXPECT_NEAR(d.jacobian(0, 2), x * r2, 1e-15);
    // Here r² = 0.25, so the expected sensitivities are 0.3·0.25 = 0.075 in x and −0.4·0.25 = −0.1
    // in y.
    EXPECT_NEAR(d.jacobian(1, 2), y * r2, 1e-15);
  }
}

TEST(CameraKernels, DivisionClampAndZeroDiscriminantDerivatives) {
  auto f = [](const auto& v) {
    return split_call(v, [](const auto& view, const auto& a, const auto& b) { return DivisionKernel::distort(view, a, b); });
  };
  // Clamped: s = 2 is a constant.
  const auto clamped = lumetra_test::eval_dual(f, {1.0, 0.0, 0.5});
  EXPECT_EQ(clamped.values[0], 2.0);
  // Only the constant scale remains in the derivative. If the clamp let the discriminant's
  // gradient through, a term x·∂s/∂x would be added.
  EXPECT_EQ(clamped.jacobian(0, 0), 2.0);
  EXPECT_EQ(clamped.jacobian(0, 2), 0.0);
  // d exactly 0 is kept and its square root has an unbounded derivative.
  const auto at_zero = lumetra_test::eval_dual(f, {1.0, 0.0, 0.25});
  EXPECT_EQ(at_zero.values[0], 2.0);
  // The slope of √d is 1 / (2√d), which divides by zero at d = 0. The clamp therefore acts only
  // below zero, unlike the pinhole depth limit, which already drops the gradient at its boundary.
  EXPECT_FALSE(std::isfinite(at_zero.jacobian(0, 2)));
}

// ---- undistortion --------------------------------------------------------------------

TEST(CameraKernels, UndistortionEdgeValues) {
  // With k1 = −1 at r² = 1 the radial factor is 1 − 1 = 0. The first step gives x = 1/0 = ∞ and y
  // = 0/0 = NaN; the second computes r² from both, so x turns into NaN as well.
  const double nan_bc = undistort<BrownConrady5Kernel>({-1, 0, 0, 0, 0}, 1, 0).first;
  // For the oscillating rational case the estimate runs 1, 0, 1, 0 and so on, so the wanted (1, 0)
  // holds only if that kernel takes an even number of steps, unlike the five of
  // BrownConrady5Kernel.
  expect_pairs(
      {
          {"zeros BC", undistort<BrownConrady5Kernel>({0, 0, 0, 0, 0}, 0.3, -0.2), {0.3, -0.2}},
          {"zeros rational", undistort<RationalKernel>(std::vector<double>(8, 0.0), 0.3, -0.2), {0.3, -0.2}},
          {"zeros thin prism", undistort<ThinPrismKernel>(std::vector<double>(9, 0.0), 0.3, -0.2), {0.3, -0.2}},
          {"zeros division", undistort<DivisionKernel>({0}, 0.3, -0.2), {0.3, -0.2}},
          {"origin", undistort<ThinPrismKernel>({0.2, 0.1, 0.1, 0.01, 0.01, 0, 0, 0, 0}, 0, 0), {0, 0}},
          {"BC R = 0", undistort<BrownConrady5Kernel>({-1, 0, 0, 0, 0}, 1, 0), {kNaN, kNaN}},
          {"thin prism R = 0", undistort<ThinPrismKernel>({-1, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 0), {kNaN, kNaN}},
          {"rational R = 0", undistort<RationalKernel>({-1, 0, 0, 0, 0, 0, 0, 0}, 1, 0), {kNaN, kNaN}},
          // den = 0 on odd steps sends the estimate to the origin, even steps back.
          {"rational oscillates", undistort<RationalKernel>({0, 0, 0, -1, 0, 0, 0, 0}, 1, 0), {1, 0}},
          {"BC long view", undistort<BrownConrady5Kernel>({0, 0, 0, 0, 0, 9, 9}, 0.3, 0.1), {0.3, 0.1}},
      },
      1e-15);
  EXPECT_TRUE(std::isnan(nan_bc));
  // Non-converging map: exactly the fifth iterate, no failure.
  const auto far = undistort<BrownConrady5Kernel>({-0.9, 0, 0, 0, 0}, 0.9, 0);
  double x = 0.9;
  // The estimates run 0.9, 3.32, −0.10, 0.91, 3.50, −0.09. The expression has to mirror the
  // kernel's operations, because the result is compared exactly.
  for (int i = 0; i < 5; ++i) x = 0.9 / (1.0 + -0.9 * (x * x));
  EXPECT_EQ(far.first, x);
  // Stopping after the fifth step leaves the point on the other side of the centre, and callers
  // get that value with no sign of failure.
  EXPECT_LT(far.first, 0.0);
  EXPECT_NEAR(far.first, -0.09, 0.01);
}

TEST(CameraKernels, UndistortionUsesExactlyTheFixedStepCountWithSimultaneousUpdates) {
  const std::vector<double> k{-0.3, 0.1, 0.0, 0.01, -0.02};
  const double xd = 0.4, yd = -0.3;
  // Reference iteration with a selectable step count. It starts from the distorted point, and the
  // sequential flag switches to a variant in which y already sees the new x.
  auto steps = [&](int n, bool sequential) {
    double x = xd, y = yd;
    for (int s = 0; s < n; ++s) {
      auto step_terms = [&](double px, double py, double& r, double& tx, double& ty) {
        const double r2 = px * px + py * py, r4 = r2 * r2, r6 = r4 * r2;
        // The grouping is deliberate: floating-point addition is not associative, and another
        // order could change the last bits and break the exact comparison.
        r = ((1.0 + k[0] * r2) + k[1] * r4) + k[2] * r6;
        tx = (2.0 * k[3]) * (px * py) + k[4] * (r2 + 2.0 * px * px);
        ty = k[3] * (r2 + 2.0 * py * py) + (2.0 * k[4]) * (px * py);
      };
      double r, tx, ty;
      step_terms(x, y, r, tx, ty);
      const double nx = (xd - tx) / r;
      // Re-evaluating the terms at the new x, before y is updated, is all that separates the
      // sequential variant from the simultaneous one.
      if (sequential) step_terms(nx, y, r, tx, ty);
      y = (yd - ty) / r;
      // x is stored last; both updates of the simultaneous variant use terms taken at the old
      // point.
      x = nx;
    }
    return Pair<double>{x, y};
  };
  const auto got = undistort<BrownConrady5Kernel>(k, xd, yd);
  EXPECT_EQ(got, steps(5, false));
  // Four and six steps must differ from the result, which shows that this lens has not yet
  // converged to the last bit and that the test can really tell step counts apart.
  EXPECT_NE(got, steps(4, false));
  EXPECT_NE(got, steps(6, false));
  // Guards against a kernel that overwrites x before computing y.
  EXPECT_NE(got, steps(5, true));
}

TEST(CameraKernels, UndistortionDerivativesAtZeroCoefficients) {
  // The squared radius is 0.09 + 0.16 = 0.25.
  const double xd = 0.3, yd = -0.4, rd2 = xd * xd + yd * yd;
  auto wrap = [](auto tag) {
    using K = decltype(tag);
    return [](const std::vector<Dual>& v) {
      return split_call(v, [](const auto& view, const auto& a, const auto& b) { return K::undistort(view, a, b); });
    };
  };
  auto jac = [&](auto f, int n) {
    std::vector<double> v{xd, yd};
    v.resize(2 + n, 0.0);
    // All coefficients are zero here, so the Jacobian describes the first-order response around
    // the identity.
    return lumetra_test::eval_dual(f, v).jacobian;
  };
  // Columns: 0 xd, 1 yd, then the block entries from column 2.
  const auto iter_checks = [&](const Eigen::MatrixXd& j, int p1_col) {
    EXPECT_NEAR(j(0, 0), 1, 1e-15);
    EXPECT_NEAR(j(0, 1), 0, 1e-15);
    EXPECT_NEAR(j(1, 1), 1, 1e-15);
    // Undistortion inverts the forward map, so to first order each coefficient acts with the
    // opposite sign: −0.3·0.25 = −0.075 for k1.
    EXPECT_NEAR(j(0, 2), -xd * rd2, 1e-15);
    EXPECT_NEAR(j(1, 2), -yd * rd2, 1e-15);
    // The tangential entries follow the same rule: −2·0.3·(−0.4) = 0.24 here, and −(0.25 + 2·0.09)
    // = −0.43 for the next coefficient in x.
    EXPECT_NEAR(j(0, p1_col), -2 * xd * yd, 1e-15);
    EXPECT_NEAR(j(0, p1_col + 1), -(rd2 + 2 * xd * xd), 1e-15);
    EXPECT_NEAR(j(1, p1_col), -(rd2 + 2 * yd * yd), 1e-15);
    EXPECT_NEAR(j(1, p1_col + 1), -2 * xd * yd, 1e-15);
  };
  {
    SCOPED_TRACE("BC");
    iter_checks(jac(wrap(BrownConrady5Kernel{}), 5), 2 + 3);
  }
  {
    SCOPED_TRACE("rational");
    const auto j = jac(wrap(RationalKernel{}), 8);
    // The rational block places k4, k5 and k6 before the tangential pair, which moves p1 from
    // entry 3 to entry 6.
    iter_checks(j, 2 + 6);
    // k4 sits in the denominator, so its effect is the reverse of k1's and the sign is positive.
    EXPECT_NEAR(j(0, 2 + 3), xd * rd2, 1e-15);
    EXPECT_NEAR(j(1, 2 + 3), yd * rd2, 1e-15);
  }
  {
    SCOPED_TRACE("thin prism");
    const auto j = jac(wrap(ThinPrismKernel{}), 9);
    iter_checks(j, 2 + 3);
    // Entry 5 is s1, which adds s1·r² to x alone; y must not respond to it.
    EXPECT_NEAR(j(0, 2 + 5), -rd2, 1e-15);
    EXPECT_NEAR(j(1, 2 + 5), 0, 1e-15);
  }
  {
    SCOPED_TRACE("division");
    const auto j = jac(wrap(DivisionKernel{}), 1);
    EXPECT_NEAR(j(0, 0), 1, 1e-15);
    // The division model undistorts by dividing by 1 + λ·r², whose derivative at λ = 0 is −x·r².
    EXPECT_NEAR(j(0, 2), -xd * rd2, 1e-15);
    EXPECT_NEAR(j(1, 2), -yd * rd2, 1e-15);
  }
}

TEST(CameraKernels, DivisionRoundTripHoldsWhereTheDiscriminantIsNonNegative) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-0.8, 0.8), lam(-0.5, 0.35);
  int checked = 0;
  for (int i = 0; i < 200; ++i) {
    const double x = u(rng), y = u(rng), l = lam(rng);
    // Beyond this limit the discriminant is negative and the forward map clamps it, so the
    // original point cannot be recovered. Zero or negative λ is never skipped.
    if (4 * l * (x * x + y * y) > 1) continue;
    const auto d = distort<DivisionKernel>({l}, x, y);
    const auto back = undistort<DivisionKernel>({l}, d.first, d.second);
    EXPECT_NEAR(back.first, x, 1e-14);
    EXPECT_NEAR(back.second, y, 1e-14);
    ++checked;
  }
  // Keeps the test from passing with nothing checked, should the skip above ever drop most
  // samples.
  EXPECT_GT(checked, 100);
}

TEST(CameraKernels, IterativeUndistortionInvertsRealisticLenses) {
  // Mild lenses near the centre: the fixed steps converge far below a micro-pixel.
  const double x = 0.2, y = -0.15;
  const std::vector<double> bc{-0.05, 0.01, 0, 0.0005, -0.0003};
  const auto d = distort<BrownConrady5Kernel>(bc, x, y);
  const auto back = undistort<BrownConrady5Kernel>(bc, d.first, d.second);
  // The bound allows for what five steps leave over, which is why it is far looser than the one
  // for the closed-form division model.
  EXPECT_NEAR(back.first, x, 1e-8);
  EXPECT_NEAR(back.second, y, 1e-8);
}

// ---- Scheimpflug sensor -----------------------------------------------------------------

Pair<double> to_sensor(double tx, double ty, double x, double y) {
  // The block order is tx, then ty; the array only has to outlive the call.
  const double block[2] = {tx, ty};
  return Scheimpflug2Kernel::to_sensor(ParamView<double>(block, 2), x, y);
}
Pair<double> to_normalized(double tx, double ty, double x, double y) {
  const double block[2] = {tx, ty};
  return Scheimpflug2Kernel::to_normalized(ParamView<double>(block, 2), x, y);
}

TEST(Scheimpflug, ForwardInverseAndClampValues) {
  using std::cos;
  using std::sin;
  // These are the forward homogeneous coordinates worked out by hand: w1 for tilt (0.3, 0.2) at
  // (0.1, 0.2), and w2 for tilt (0.2, 0) at y = 0.4.
  const double w1 = 0.1 * sin(0.2) - 0.2 * sin(0.3) * cos(0.2) + cos(0.3) * cos(0.2);
  const double w2 = cos(0.2) - 0.4 * sin(0.2);
  // In the last row w is 1 − 3·sin 0.5 ≈ −0.44. It is far from zero and keeps its sign, so x comes
  // out near −6.
  expect_pairs(
      {
          {"zero tilt forward", to_sensor(0, 0, 0.25, -0.5), {0.25, -0.5}},
          {"zero tilt inverse", to_normalized(0, 0, 0.25, -0.5), {0.25, -0.5}},
          {"tilt (0.3, 0.2)",
           to_sensor(0.3, 0.2, 0.1, 0.2),
           {0.1 * cos(0.3) / w1, (0.2 * cos(0.2) - 0.1 * sin(0.3) * sin(0.2)) / w1}},
          {"tilt (0.2, 0)", to_sensor(0.2, 0, 0.3, 0.4), {0.3 * cos(0.2) / w2, 0.4 / w2}},
          // w ≈ −0.08 is clamped to +1e-12: no flip to the opposite side.
          {"forward negative w", to_sensor(0, 0.5, -2, 0), {-2e12, 0}},
          // The inverse keeps a clearly negative w, sign included.
          {"inverse negative w", to_normalized(0, 0.5, 3, 0), {3 * cos(0.5) / (1 - 3 * sin(0.5)), 0}},
      },
      1e-12);
  const auto s = to_sensor(0.3, 0.2, 0.1, 0.2);
  expect_pairs({{"round trip", to_normalized(0.3, 0.2, s.first, s.second), {0.1, 0.2}}}, 1e-14);
}

TEST(Scheimpflug, RoundTripOverAGridOfPointsAndTilts) {
  for (double tx : {-0.4, -0.05, 0.0, 0.1, 0.6}) {
    for (double ty : {-0.3, 0.0, 0.07, 0.5}) {
      // The steps land exactly on −0.8, −0.4, 0, 0.4 and 0.8, so the end points are included.
      for (double x = -0.8; x <= 0.8; x += 0.4) {
        for (double y = -0.8; y <= 0.8; y += 0.4) {
          // The round trip holds wherever the forward homogeneous coordinate is
          // not clamped: w = sy·x − cy·sx·y + cx·cy.
          const double w = std::sin(ty) * x - std::cos(ty) * std::sin(tx) * y + std::cos(tx) * std::cos(ty);
          // The threshold lies far above the clamp at 1e-12, because dividing by a very small w
          // would magnify rounding past the 1e-13 bound. Tilt (0.6, 0.5) at (−0.8, 0.8) gives w ≈
          // −0.06 and is skipped.
          if (w <= 1e-3) continue;
          const auto s = to_sensor(tx, ty, x, y);
          const auto back = to_normalized(tx, ty, s.first, s.second);
          EXPECT_NEAR(back.first, x, 1e-13);
          EXPECT_NEAR(back.second, y, 1e-13);
        }
      }
    }
  }
}

TEST(Scheimpflug, ClampedDenominatorCarriesNoGradient) {
  auto fwd = [](const auto& v) {
    return split_call(v, [](const auto& view, const auto& a, const auto& b) { return Scheimpflug2Kernel::to_sensor(view, a, b); });
  };
  auto inv = [](const auto& v) {
    return split_call(v, [](const auto& view, const auto& a, const auto& b) {
      return Scheimpflug2Kernel::to_normalized(view, a, b);
    });
  };
  // Forward w = −2·sin 0.5 + cos 0.5 < 0 is replaced by 1e-12. With tilt (0, 0.5),
  // p = x and q = cos(0.5)·y, so the gradient is theirs times 1e12 and nothing
  // comes from w (whose own gradient in x is sin 0.5).
  const auto f = lumetra_test::eval_dual(fwd, {-2.0, 0.0, 0.0, 0.5});
  EXPECT_EQ(f.values[0], -2e12);
  EXPECT_DOUBLE_EQ(f.jacobian(0, 0), 1e12);
  EXPECT_DOUBLE_EQ(f.jacobian(1, 1), std::cos(0.5) * 1e12);
  EXPECT_EQ(f.jacobian(1, 0), 0.0);
  // Inverse with tilt (0, ty): w = (1 − sin(ty)·xs) / cos(ty) vanishes at
  // xs = 1/sin(ty), where |w| is rounding noise far below 1e-12 and becomes +1e-12.
  const double ty = 0.5;
  // With sin 0.5 ≈ 0.479 this is about 2.086, the point at which the numerator of w cancels.
  const double xs0 = 1.0 / std::sin(ty);
  const auto i = lumetra_test::eval_dual(inv, {xs0, 0.0, 0.0, ty});
  EXPECT_NEAR(i.values[0], xs0 * 1e12, 1e-3 * 1e12);
  EXPECT_GT(i.values[0], 0.0);  // +1e-12 whatever the sign of the residue
  EXPECT_NEAR(i.jacobian(0, 0), 1e12, 1e-3 * 1e12);  // only p's gradient, no w term
  EXPECT_EQ(i.jacobian(0, 1), 0.0);
}

// ---- stops on absent or short views -------------------------------------------------------

void expect_fault(const std::function<void()>& call, const std::string& text) {
  try {
    call();
    // Reached only when the call returns normally. An exception of another type is not caught
    // below and leaves this helper.
    ADD_FAILURE() << "expected the fault " << text;
  } catch (const lumetra_core::InternalFault& e) {
    // The whole message is compared, so rewording a fault text means changing the tests as well.
    EXPECT_EQ(std::string(e.what()), text);
  }
}

TEST(CameraKernels, AbsentAndShortViewsStopWithTheirTexts) {
  const ParamView<double> absent;
  // These lengths are each one short of what the kernel needs: five for BrownConrady5, nine for
  // ThinPrism9 and two for Scheimpflug2.
  const std::vector<double> four(4, 0.0), eight(8, 0.0), one(1, 0.0);
  // A view that exists but is too short fails at the element access with this text, whereas an
  // absent view is reported by the kernel's own message.
  const std::string oob = "Matrix index out of bounds.";
  expect_fault([&] { BrownConrady5Kernel::distort(absent, 0.1, 0.1); }, "BrownConrady5 requires a distortion block");
  expect_fault([&] { BrownConrady5Kernel::undistort(absent, 0.1, 0.1); }, "BrownConrady5 requires a distortion block");
  expect_fault([&] { RationalKernel::distort(absent, 0.1, 0.1); }, "Rational8 requires a distortion block");
  expect_fault([&] { RationalKernel::undistort(absent, 0.1, 0.1); }, "Rational8 requires a distortion block");
  expect_fault([&] { ThinPrismKernel::distort(absent, 0.1, 0.1); }, "ThinPrism9 requires a distortion block");
  expect_fault([&] { ThinPrismKernel::undistort(absent, 0.1, 0.1); }, "ThinPrism9 requires a distortion block");
  expect_fault([&] { DivisionKernel::distort(absent, 0.1, 0.1); }, "Division1 requires a distortion block");
  expect_fault([&] { DivisionKernel::undistort(absent, 0.1, 0.1); }, "Division1 requires a distortion block");
  expect_fault([&] { Scheimpflug2Kernel::to_sensor(absent, 0.1, 0.1); }, "Scheimpflug2 requires a sensor block");
  expect_fault([&] { Scheimpflug2Kernel::to_normalized(absent, 0.1, 0.1); }, "Scheimpflug2 requires a sensor block");
  expect_fault([&] { BrownConrady5Kernel::distort(ParamView<double>(four), 0.1, 0.1); }, oob);
  expect_fault([&] { ThinPrismKernel::undistort(ParamView<double>(eight), 0.1, 0.1); }, oob);
  expect_fault([&] { Scheimpflug2Kernel::to_sensor(ParamView<double>(one), 0.1, 0.1); }, oob);
  // Identity kernels ignore the view; an absent one is fine.
  EXPECT_EQ(NoDistortionKernel::undistort(absent, 0.1, 0.2), Pair<double>(0.1, 0.2));
  EXPECT_EQ(IdentitySensorKernel::to_normalized(absent, 0.1, 0.2), Pair<double>(0.1, 0.2));
  // A longer sensor view is accepted.
  const double three[3] = {0.0, 0.0, 7.0};
  // Zero tilt is the exact identity, and the unused third value 7 must leave no trace in the
  // result.
  EXPECT_EQ(Scheimpflug2Kernel::to_sensor(ParamView<double>(three, 3), 0.25, -0.5), Pair<double>(0.25, -0.5));
}

}  // namespace
