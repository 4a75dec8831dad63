/*
 * Checks a rigid-transform type and its quaternion helpers against independent Eigen matrix
 * arithmetic. Random unit quaternions and poses come from two small helpers that draw from a
 * generator seeded inside each test, so no test depends on the order of the run. Quaternions are
 * stored as (x, y, z, w), and comparisons that cannot know the sign of a result use an absolute
 * value, since q and −q are the same rotation. The last test covers normalisation at extreme
 * magnitudes.
 */
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "core/iso3.hpp"

namespace {

using lumetra_core::Iso3;
using lumetra_core::matrix_to_quat;
using lumetra_core::quat_to_matrix;

// Four independent normal draws have no preferred direction, so normalising them gives a uniform
// spread over all rotations.
Eigen::Vector4d random_unit_quat(std::mt19937& rng) {
  std::normal_distribution<double> g(0.0, 1.0);
  Eigen::Vector4d q(g(rng), g(rng), g(rng), g(rng));
  return q.normalized();
}

Iso3 random_pose(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  return Iso3{random_unit_quat(rng), Eigen::Vector3d(u(rng), u(rng), u(rng))};
}

TEST(Iso3, QuaternionToMatrixAgreesWithEigen) {
  std::mt19937 rng(1);
  for (int i = 0; i < 50; ++i) {
    const Eigen::Vector4d q = random_unit_quat(rng);
    const Eigen::Matrix3d expected = lumetra_core::to_eigen_quat(q).toRotationMatrix();
    EXPECT_TRUE(quat_to_matrix(q).isApprox(expected, 1e-14));
  }
  // Storage is (x, y, z, w): 90° about z.
  const double h = std::sqrt(0.5);
  Eigen::Matrix3d rz;
  rz << 0, -1, 0, 1, 0, 0, 0, 0, 1;
  // A 90° turn has half-angle 45°, so z and w are both √0.5.
  EXPECT_TRUE(quat_to_matrix(Eigen::Vector4d(0, 0, h, h)).isApprox(rz, 1e-15));
  // The input is deliberately not of unit length: exact equality shows that the conversions
  // neither reorder nor normalise the components.
  EXPECT_EQ(lumetra_core::from_eigen_quat(lumetra_core::to_eigen_quat(Eigen::Vector4d(1, 2, 3, 4))),
            Eigen::Vector4d(1, 2, 3, 4));
}

TEST(Iso3, MatrixToQuaternionBranches) {
  // One rotation per branch of the rule: identity-like (trace > 0), 180° about x, y, z.
  struct Case {
    Eigen::Vector4d axis_angle;  // axis (3), angle
    Eigen::Vector4d expected;    // (x, y, z, w) exactly as the branch yields it
  };
  const Case cases[] = {
      {{0, 0, 1, 0.3}, {0, 0, std::sin(0.15), std::cos(0.15)}},
      {{1, 0, 0, M_PI}, {1, 0, 0, 0}},
      {{0, 1, 0, M_PI}, {0, 1, 0, 0}},
      {{0, 0, 1, M_PI}, {0, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    // A half turn about x has diagonal (1, −1, −1) and trace −1, so w cannot be taken from the
    // trace there.
    const Eigen::Matrix3d r =
        Eigen::AngleAxisd(c.axis_angle[3], c.axis_angle.head<3>().normalized()).toRotationMatrix();
    const Eigen::Vector4d q = matrix_to_quat(r);
    // This comparison is sensitive to sign, so it also pins which of q and −q a half turn yields.
    EXPECT_TRUE(q.isApprox(c.expected, 1e-15)) << q.transpose();
  }
  // Round trip up to sign for random rotations.
  std::mt19937 rng(2);
  for (int i = 0; i < 100; ++i) {
    const Eigen::Vector4d q = random_unit_quat(rng);
    const Eigen::Vector4d back = matrix_to_quat(quat_to_matrix(q));
    EXPECT_NEAR(std::abs(back.dot(q)), 1.0, 1e-14);
  }
}

TEST(Iso3, ComposeInvertApplyMatchEigenIsometry) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int i = 0; i < 30; ++i) {
    const Iso3 a = random_pose(rng), b = random_pose(rng);
    const Eigen::Vector3d p(u(rng), u(rng), u(rng));
    const Eigen::Matrix4d ma = a.to_matrix(), mb = b.to_matrix();
    const Eigen::Vector4d ph = p.homogeneous();

    EXPECT_TRUE((a * p).isApprox((ma * ph).head<3>(), 1e-13));
    // a * b applies b first.
    EXPECT_TRUE(((a * b) * p).isApprox(a * (b * p), 1e-13));
    EXPECT_TRUE((a * b).to_matrix().isApprox(ma * mb, 1e-13));
    // The general 4×4 inverse knows nothing of rotations, which makes it an independent reference.
    EXPECT_TRUE(a.inverse().to_matrix().isApprox(ma.inverse(), 1e-13));
    EXPECT_TRUE(a.inverse_transform_point(a * p).isApprox(p, 1e-13));
    const Iso3 id = a * a.inverse();
    EXPECT_NEAR(std::abs(id.rotation[3]), 1.0, 1e-14);
    // isApprox scales its tolerance by the operands' norms and is useless against zero, hence the
    // absolute bound.
    EXPECT_NEAR(id.translation.norm(), 0.0, 1e-14);
  }
}

TEST(Iso3, GenericRotateAgreesWithMatrix) {
  std::mt19937 rng(4);
  for (int i = 0; i < 30; ++i) {
    const Eigen::Vector4d q = random_unit_quat(rng);
    const Eigen::Vector3d p(0.3, -1.2, 2.5);
    const auto r = lumetra_core::quat::rotate<double>({q[0], q[1], q[2], q[3]}, {p[0], p[1], p[2]});
    const Eigen::Vector3d expected = quat_to_matrix(q) * p;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(r[k], expected[k], 1e-14);
  }
}

}  // namespace

namespace {

TEST(Iso3, UnitQuatHasUnitLengthAtEveryScale) {
  std::mt19937 rng(11);
  // Subnormal, tiny, ordinary and huge components: the result has unit length to the
  // last bits, and keeps the direction as far as the input's own precision allows.
  const double scales[] = {4e-321, 1e-310, 1e-300, 1.0, 1e300, 1.7e308};
  for (int trial = 0; trial < 50; ++trial) {
    const Eigen::Vector4d u = random_unit_quat(rng);
    for (const double s : scales) {
      const Eigen::Vector4d q = (u * (s / 2.0)) * 2.0;  // 2·(s/2) keeps 1.7e308·u finite
      const auto unit = lumetra_core::unit_quat(q);
      // The assertion must stop the test here because the next checks dereference the optional.
      ASSERT_TRUE(unit.has_value()) << s;
      EXPECT_NEAR(unit->norm(), 1.0, 4e-16) << s;
      // Subnormals have a fixed spacing of about 5e-324, so relative precision shrinks with s:
      // 1e-310 allows 1e-12, while 4e-321 allows about 0.025.
      const double precision = s < 1e-307 ? 5e-324 / (s * 0.05) : 1e-15;
      EXPECT_LT((*unit - u).cwiseAbs().maxCoeff(), precision) << s;
    }
  }
  EXPECT_EQ(*lumetra_core::unit_quat(Eigen::Vector4d(0.0, 0.0, 0.0, 1e-300)), Eigen::Vector4d(0, 0, 0, 1));
  EXPECT_EQ(*lumetra_core::unit_quat(Eigen::Vector4d(0.0, 0.0, 0.0, -5e-324)), Eigen::Vector4d(0, 0, 0, -1));
  // Zero has no direction, and one non-finite component is enough to reject the whole quaternion.
  EXPECT_FALSE(lumetra_core::unit_quat(Eigen::Vector4d::Zero()).has_value());
  EXPECT_FALSE(lumetra_core::unit_quat(Eigen::Vector4d(0.0, 0.0, 1.0, NAN)).has_value());
  EXPECT_FALSE(lumetra_core::unit_quat(Eigen::Vector4d(0.0, 0.0, 1.0, INFINITY)).has_value());
}

}  // namespace
