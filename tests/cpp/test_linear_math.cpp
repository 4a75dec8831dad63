/*
 * Checks a ridge least-squares solver, an LU solver, a 3×3 inverse and a projection onto
 * rotations, mostly on small matrices whose answers can be worked out by hand. Numerical trouble
 * is expected as a returned failure: the ridge solver and the projection name it Singular, and the
 * other two are checked only for having no value. A right-hand side of the wrong length is a
 * caller's mistake and must throw instead. The tests are independent of each other and share only
 * the Singular check.
 */
#include <cmath>
#include <limits>
#include <random>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include "core/fault.hpp"
#include "core/mat3.hpp"
#include "linear/math.hpp"

namespace {

using lumetra_linear::math::lu_solve;
using lumetra_linear::math::project_to_so3;
using lumetra_linear::math::ridge_lstsq;

// Takes any result type, since the solver and the projection return different values. Success is
// ruled out first, because only a failed result has an error to read.
bool is_singular(const auto& r) {
  return !r.has_value() && r.error().template is<lumetra_linear::error::Singular>();
}

// AᵀA is [[2, 2], [2, 2]] with determinant 0: every x with x0 + x1 = 1 fits equally well. A tiny
// ridge favours the shortest of them, (0.5, 0.5).
TEST(RidgeLstsq, RankDeficientNeedsRegularisation) {
  Eigen::MatrixXd a(2, 2);
  a << 1, 1, 1, 1;
  const Eigen::VectorXd b = Eigen::Vector2d(1, 1);
  EXPECT_TRUE(is_singular(ridge_lstsq(a, b, 0.0)));
  const auto x = ridge_lstsq(a, b, 1e-12);
  ASSERT_TRUE(x.has_value());
  EXPECT_NEAR((*x)(0), 0.5, 1e-9);
  EXPECT_NEAR((*x)(1), 0.5, 1e-9);
}

TEST(RidgeLstsq, NonFiniteInputIsSingularEvenWithRidge) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Eigen::MatrixXd a = Eigen::MatrixXd::Identity(3, 2);
  Eigen::VectorXd b = Eigen::Vector3d(1, 2, 3);
  Eigen::MatrixXd a_nan = a;
  a_nan(2, 1) = nan;
  Eigen::VectorXd b_nan = b;
  b_nan(0) = nan;
  // With lambda 1 the system would be solvable but for the NaN, so the ridge must not hide bad
  // input in either the matrix or the right-hand side.
  for (double lambda : {0.0, 1.0}) {
    EXPECT_TRUE(is_singular(ridge_lstsq(a_nan, b, lambda)));
    EXPECT_TRUE(is_singular(ridge_lstsq(a, b_nan, lambda)));
  }
}

// Without rows AᵀA and Aᵀb are zero: the ridge alone makes the system solvable, with solution
// zero, and without it nothing determines x.
TEST(RidgeLstsq, NoRowsGivesZeroOnlyWithRidge) {
  const Eigen::MatrixXd a(0, 3);
  const Eigen::VectorXd b(0);
  const auto x = ridge_lstsq(a, b, 0.5);
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(*x, Eigen::VectorXd::Zero(3));
  EXPECT_TRUE(is_singular(ridge_lstsq(a, b, 0.0)));
}

TEST(RidgeLstsq, RecoversAnOverdeterminedSolution) {
  std::mt19937 rng(7);
  std::normal_distribution<double> g(0.0, 1.0);
  Eigen::MatrixXd a(30, 4);
  for (Eigen::Index i = 0; i < a.size(); ++i) a.data()[i] = g(rng);
  const Eigen::Vector4d truth(1.5, -2.0, 0.25, 3.0);
  const Eigen::VectorXd b = a * truth;
  // The right-hand side was made from the true solution, so the residual is zero; a positive
  // lambda would pull the result towards zero.
  const auto x = ridge_lstsq(a, b, 0.0);
  ASSERT_TRUE(x.has_value());
  EXPECT_LT((*x - truth).norm(), 1e-10);
}

TEST(RidgeLstsq, MismatchedRightHandSideIsAnInternalFault) {
  EXPECT_THROW((void)ridge_lstsq(Eigen::MatrixXd::Identity(3, 3), Eigen::VectorXd::Zero(2), 0.0),
               lumetra_core::InternalFault);
}

TEST(LuSolve, PivotsRowsAndReportsAZeroPivot) {
  // A zero in the top-left corner needs a row swap, not a failure.
  Eigen::MatrixXd n(3, 3);
  // The determinant is −4, so the system has one solution although the first pivot is 0.
  n << 0, 2, 1, 1, 1, 1, 2, 0, 3;
  const Eigen::Vector3d truth(1, -1, 2);
  const auto x = lu_solve(n, n * truth);
  ASSERT_TRUE(x.has_value());
  EXPECT_LT((*x - truth).norm(), 1e-14);

  Eigen::MatrixXd rank2(3, 3);
  // Row 1 is twice row 0, which eliminates to an exact zero pivot. The right-hand side (1, 2, 3)
  // agrees with that, so solutions exist, yet none may be returned.
  rank2 << 1, 2, 3, 2, 4, 6, 0, 1, 1;
  EXPECT_FALSE(lu_solve(rank2, Eigen::Vector3d(1, 2, 3)).has_value());
}

// The matrix is upper triangular, so its determinant is the product of the diagonal, 800·780·1 =
// 624000, and a single zero there makes it exactly zero.
TEST(Invert3, AdjugateOverDeterminantAndExactZero) {
  Eigen::Matrix3d k;
  k << 800, 0.5, 320, 0, 780, 240, 0, 0, 1;
  const auto inv = lumetra_core::invert3(k);
  ASSERT_TRUE(inv.has_value());
  EXPECT_LT((*inv * k - Eigen::Matrix3d::Identity()).norm(), 1e-15);
  k(1, 1) = 0.0;  // fy = 0: determinant exactly zero
  EXPECT_FALSE(lumetra_core::invert3(k).has_value());
}

TEST(ProjectToSo3, KeepsRotationsAndFixesReflections) {
  const Eigen::Matrix3d rot =
      Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, -0.5).normalized()).toRotationMatrix();
  const auto same = project_to_so3(rot);
  ASSERT_TRUE(same.has_value());
  EXPECT_LT((*same - rot).norm(), 1e-14);

  // A noisy rotation comes back orthonormal and close to the original.
  Eigen::Matrix3d noisy = rot;
  // The two changes together have norm √(0.01² + 0.02²) ≈ 0.022, which the 0.03 bound below allows
  // for.
  noisy(0, 1) += 0.01;
  noisy(2, 0) -= 0.02;
  const auto fixed = project_to_so3(noisy);
  ASSERT_TRUE(fixed.has_value());
  EXPECT_LT((fixed->transpose() * *fixed - Eigen::Matrix3d::Identity()).norm(), 1e-14);
  EXPECT_NEAR(fixed->determinant(), 1.0, 1e-14);
  EXPECT_LT((*fixed - rot).norm(), 0.03);

  // All three have a negative determinant. In the first two the singular values are equal, so the
  // axis to flip is arbitrary and only the properties of a rotation are checked; the third has
  // distinct ones and a single answer, checked after the loop.
  for (const Eigen::Matrix3d& m :
       {Eigen::Matrix3d(Eigen::Vector3d(1, 1, -1).asDiagonal()),
        Eigen::Matrix3d(-rot), Eigen::Matrix3d(Eigen::Vector3d(3, 2, -1).asDiagonal())}) {
    const auto r = project_to_so3(m);
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(r->determinant(), 1.0, 1e-14);
    EXPECT_LT((r->transpose() * *r - Eigen::Matrix3d::Identity()).norm(), 1e-14);
  }
  // diag(3, 2, -1): flipping the smallest pair gives the identity.
  EXPECT_LT((*project_to_so3(Eigen::Vector3d(3, 2, -1).asDiagonal().toDenseMatrix()) -
             Eigen::Matrix3d::Identity())
                .norm(),
            1e-14);
}

TEST(ProjectToSo3, NonFiniteIsSingular) {
  Eigen::Matrix3d m = Eigen::Matrix3d::Identity();
  m(1, 2) = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(is_singular(project_to_so3(m)));
}

}  // namespace
