// Rigid-transform and unit-quaternion manifolds of the solver layer: plus against an
// independent Eigen construction (rotation step on the right, translation step
// rotated by the current rotation), in plain and dual numbers, both exp branches;
// the tangent Jacobian at zero; derivatives against central differences; the
// Plus/Minus invariants including rotations near a half turn.
#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "autodiff_check.hpp"
#include "core/fault.hpp"
#include "optim/solver/pose_manifolds.hpp"

namespace {

using lumetra_optim::autodiff::Dual;
using lumetra_optim::solver::Se3Manifold;
using lumetra_optim::solver::So3Manifold;
using lumetra_optim::solver::SolverManifold;

std::vector<double> random_pose(std::mt19937& rng) {
  std::normal_distribution<double> g(0.0, 1.0);
  Eigen::Vector4d q(g(rng), g(rng), g(rng), g(rng));
  q.normalize();
  return {q[0], q[1], q[2], q[3], g(rng), g(rng), g(rng)};
}

Eigen::Quaterniond eigen_q(const double* q) { return Eigen::Quaterniond(q[3], q[0], q[1], q[2]); }

// Reference: [q · AngleAxis(ω), t + R(q)·v], built from Eigen's own types.
std::vector<double> reference_se3_plus(const std::vector<double>& x, const std::vector<double>& d) {
  const Eigen::Quaterniond q = eigen_q(x.data());
  const Eigen::Vector3d w(d[0], d[1], d[2]);
  const double theta = w.norm();
  const Eigen::Quaterniond step =
      theta > 0 ? Eigen::Quaterniond(Eigen::AngleAxisd(theta, w / theta)) : Eigen::Quaterniond::Identity();
  const Eigen::Quaterniond r = q * step;
  const Eigen::Vector3d t = Eigen::Vector3d(x[4], x[5], x[6]) + q.toRotationMatrix() * Eigen::Vector3d(d[3], d[4], d[5]);
  return {r.x(), r.y(), r.z(), r.w(), t[0], t[1], t[2]};
}

template <class T>
std::vector<T> call_plus(const SolverManifold& m, const std::vector<T>& x, const std::vector<T>& d) {
  std::vector<T> out(x.size());
  m.plus(std::span<const T>(x), std::span<const T>(d), std::span<T>(out));
  return out;
}
template <class T>
std::vector<T> call_minus(const SolverManifold& m, const std::vector<T>& y, const std::vector<T>& x) {
  std::vector<T> out(static_cast<std::size_t>(m.tangent_size()));
  m.minus(std::span<const T>(y), std::span<const T>(x), std::span<T>(out));
  return out;
}

// Plain and dual plus agree with the reference and with each other, for steps in the
// general branch and in the first-order branch (θ² < 1e-6).
TEST(SolverSe3Manifold, PlusRotatesOnTheRightAndRotatesTheTranslationStep) {
  const Se3Manifold se3;
  const So3Manifold so3;
  EXPECT_EQ(se3.tangent_size(), 6);
  EXPECT_EQ(so3.tangent_size(), 3);
  std::mt19937 rng(3);
  std::normal_distribution<double> g(0.0, 1.0);
  for (double scale : {1.0, 0.3, 1e-4, 1e-9}) {
    for (int k = 0; k < 50; ++k) {
      SCOPED_TRACE("step scale " + std::to_string(scale));
      const std::vector<double> x = random_pose(rng);
      const std::vector<double> d{scale * g(rng), scale * g(rng), scale * g(rng), g(rng), g(rng), g(rng)};
      const std::vector<double> want = reference_se3_plus(x, d);
      const std::vector<double> got = call_plus(se3, x, d);
      // The first-order branch is exact to O(θ³/48): 1e-13 at θ = 1e-4·√3.
      for (int i = 0; i < 7; ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << "entry " << i;

      const std::vector<Dual> xd(x.begin(), x.end()), dd(d.begin(), d.end());
      const std::vector<Dual> got_dual = call_plus(se3, xd, dd);
      for (int i = 0; i < 7; ++i) EXPECT_TRUE(lumetra_test::bit_equal(got_dual[i].value(), got[i]));

      // SO3 is the rotation part alone.
      const std::vector<double> q(x.begin(), x.begin() + 4), w(d.begin(), d.begin() + 3);
      const std::vector<double> got_q = call_plus(so3, q, w);
      for (int i = 0; i < 4; ++i) EXPECT_TRUE(lumetra_test::bit_equal(got_q[i], got[i]));
      const std::vector<Dual> qd(q.begin(), q.end()), wd(w.begin(), w.end());
      const std::vector<Dual> got_qd = call_plus(so3, qd, wd);
      for (int i = 0; i < 4; ++i) EXPECT_TRUE(lumetra_test::bit_equal(got_qd[i].value(), got[i]));
    }
  }
  // A rotation about z by 90° then a step along the body x axis moves along world y.
  const double h = std::sqrt(0.5);
  const std::vector<double> x{0, 0, h, h, 1, 2, 3};
  const std::vector<double> got = call_plus(se3, x, {0, 0, 0, 1, 0, 0});
  EXPECT_NEAR(got[4], 1.0, 1e-15);
  EXPECT_NEAR(got[5], 3.0, 1e-15);
  EXPECT_NEAR(got[6], 3.0, 1e-15);
  // The stored quaternion is not renormalised, but its norm does not scale the step.
  const std::vector<double> x2{0, 0, 2 * h, 2 * h, 1, 2, 3};
  const std::vector<double> got2 = call_plus(se3, x2, {0, 0, 0, 1, 0, 0});
  EXPECT_NEAR(got2[5], 3.0, 1e-15);
  EXPECT_NEAR(got2[2], 2 * h, 1e-15);
}

// d plus / d δ at δ = 0: ½ q ⊗ (e_i, 0) for the rotation, R(q) for the translation;
// and every dual derivative of plus and minus matches central differences.
TEST(SolverSe3Manifold, TangentJacobiansMatchFiniteDifferences) {
  const Se3Manifold se3;
  std::mt19937 rng(5);
  for (int k = 0; k < 10; ++k) {
    const std::vector<double> x = random_pose(rng);
    std::vector<double> value(7);
    Eigen::MatrixXd j(7, 6);
    se3.plus_jacobian(std::span<const double>(x), std::span<double>(value), j);
    const Eigen::Matrix3d r = eigen_q(x.data()).toRotationMatrix();
    EXPECT_LT(((j.block<3, 3>(4, 3) - r).cwiseAbs().maxCoeff()), 1e-15);
    EXPECT_EQ((j.block<4, 3>(0, 3).cwiseAbs().maxCoeff()), 0.0);
    EXPECT_EQ((j.block<3, 3>(4, 0).cwiseAbs().maxCoeff()), 0.0);
    for (int i = 0; i < 3; ++i) {
      const Eigen::Quaterniond e(0.0, i == 0 ? 0.5 : 0.0, i == 1 ? 0.5 : 0.0, i == 2 ? 0.5 : 0.0);
      const Eigen::Quaterniond col = eigen_q(x.data()) * e;
      EXPECT_NEAR(j(0, i), col.x(), 1e-15);
      EXPECT_NEAR(j(1, i), col.y(), 1e-15);
      EXPECT_NEAR(j(2, i), col.z(), 1e-15);
      EXPECT_NEAR(j(3, i), col.w(), 1e-15);
    }
    for (int i = 0; i < 7; ++i) EXPECT_EQ(value[static_cast<std::size_t>(i)], x[static_cast<std::size_t>(i)]);

    // minus is the left inverse of plus to first order: Dminus · Dplus = I.
    Eigen::MatrixXd jm(6, 7);
    se3.minus_jacobian(std::span<const double>(x), jm);
    EXPECT_LT((jm * j - Eigen::MatrixXd::Identity(6, 6)).cwiseAbs().maxCoeff(), 1e-12);
  }

  auto plus_flat = [&](const auto& v) {
    using T = typename std::decay_t<decltype(v)>::value_type;
    return call_plus(se3, std::vector<T>(v.begin(), v.begin() + 7), std::vector<T>(v.begin() + 7, v.end()));
  };
  auto minus_flat = [&](const auto& v) {
    using T = typename std::decay_t<decltype(v)>::value_type;
    return call_minus(se3, std::vector<T>(v.begin(), v.begin() + 7), std::vector<T>(v.begin() + 7, v.end()));
  };
  for (int k = 0; k < 5; ++k) {
    std::vector<double> in = random_pose(rng);
    const double s = k < 3 ? 0.5 : 1e-5;  // general and first-order branch
    for (int i = 0; i < 6; ++i) in.push_back(s * (k + 1) * (i % 2 ? 1.0 : -0.7));
    lumetra_test::expect_autodiff_consistent(plus_flat, in, 1e-7, "SE3 plus");

    std::vector<double> yx = random_pose(rng);
    const std::vector<double> x = random_pose(rng);
    yx.insert(yx.end(), x.begin(), x.end());
    lumetra_test::expect_autodiff_consistent(minus_flat, yx, 1e-6, "SE3 minus");
  }
}

TEST(SolverSe3Manifold, PlusMinusInvariants) {
  const Se3Manifold se3;
  const So3Manifold so3;
  std::mt19937 rng(9);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> angle(0.0, 3.1);
  for (int k = 0; k < 300; ++k) {
    const std::vector<double> x = random_pose(rng);
    // Rotation steps from zero to just short of a half turn, tiny ones included.
    Eigen::Vector3d axis(g(rng), g(rng), g(rng));
    axis.normalize();
    const double a = k % 10 == 0 ? 1e-9 * angle(rng) : angle(rng);
    const std::vector<double> d{a * axis[0], a * axis[1], a * axis[2], g(rng), g(rng), g(rng)};
    const std::vector<double> back = call_minus(se3, call_plus(se3, x, d), x);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(back[i], d[i], 1e-10) << "sample " << k << " entry " << i;

    const std::vector<double> y = random_pose(rng);
    const std::vector<double> there = call_plus(se3, x, call_minus(se3, y, x));
    // Same rotation (q and −q agree) and the same translation.
    EXPECT_NEAR(std::abs(eigen_q(there.data()).dot(eigen_q(y.data()))), 1.0, 1e-12);
    for (int i = 4; i < 7; ++i) EXPECT_NEAR(there[i], y[i], 1e-12);

    const std::vector<double> zero = call_minus(se3, x, x);
    for (double v : zero) EXPECT_NEAR(v, 0.0, 1e-15);

    const std::vector<double> q(x.begin(), x.begin() + 4);
    const std::vector<double> wq = call_minus(so3, call_plus(so3, q, {d[0], d[1], d[2]}), q);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(wq[i], d[i], 1e-10);
  }
  // A stored quaternion −q stands for the same rotation: minus takes the short arc.
  const std::vector<double> q{0.1, 0.2, 0.3, std::sqrt(1 - 0.14)};
  const std::vector<double> neg{-q[0], -q[1], -q[2], -q[3]};
  for (double v : call_minus(so3, neg, q)) EXPECT_NEAR(v, 0.0, 1e-15);
}

TEST(SolverSe3Manifold, ShortSpansAreFaults) {
  const Se3Manifold se3;
  const So3Manifold so3;
  const std::vector<double> six(6, 0.0), seven{0, 0, 0, 1, 0, 0, 0}, three(3, 0.0);
  std::vector<double> out7(7), out6(6), out4(4);
  EXPECT_THROW(se3.plus(std::span<const double>(six), std::span<const double>(six), out7),
               lumetra_core::InternalFault);
  EXPECT_THROW(se3.plus(std::span<const double>(seven), std::span<const double>(three), out7),
               lumetra_core::InternalFault);
  EXPECT_THROW(se3.minus(std::span<const double>(seven), std::span<const double>(seven), out4),
               lumetra_core::InternalFault);
  EXPECT_THROW(so3.plus(std::span<const double>(three), std::span<const double>(three), out4),
               lumetra_core::InternalFault);
}

}  // namespace
