/*
 * Checks a null-space solver, a vector-to-matrix reshaper and a 2D point normaliser against
 * answers known in advance. Input without a usable answer, such as non-finite entries or
 * coincident points, must come back as an empty result, while a vector too short to fill the
 * matrix must throw an InternalFault. Exact comparisons are used where the arithmetic reproduces
 * the same doubles, tolerances where rounding enters. The tests share no state, and the random
 * ones use fixed seeds, so a failure repeats.
 */
#include <cmath>
#include <random>

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>
#include <gtest/gtest.h>

#include "core/fault.hpp"
#include "core/linalg.hpp"

namespace {

using namespace lumetra_core::linalg;

TEST(NullSpace, EmptyForNoColumnsOrNonFiniteEntries) {
  EXPECT_FALSE(null_space(Eigen::MatrixXd(3, 0)).has_value());
  Eigen::MatrixXd a = Eigen::MatrixXd::Identity(3, 3);
  a(1, 2) = std::nan("");
  EXPECT_FALSE(null_space(a).has_value());
  a(1, 2) = INFINITY;
  EXPECT_FALSE(null_space(a).has_value());
}

TEST(NullSpace, RecoversKernelOfRankDeficientMatrix) {
  // 12×9 matrix of rank 8 whose kernel is spanned by a known unit vector.
  std::mt19937 rng(7);
  std::normal_distribution<double> g(0.0, 1.0);
  Eigen::VectorXd kernel(9);
  for (int i = 0; i < 9; ++i) kernel[i] = g(rng);
  // The projection below removes the kernel component only if this vector has unit length.
  kernel.normalize();
  Eigen::MatrixXd a(12, 9);
  for (int r = 0; r < 12; ++r)
    for (int c = 0; c < 9; ++c) a(r, c) = g(rng);
  // Project every row off the kernel, leaving rank 8.
  a -= (a * kernel) * kernel.transpose();

  const auto ns = null_space(a);
  ASSERT_TRUE(ns.has_value());
  ASSERT_EQ(ns->vector.size(), 9);
  EXPECT_NEAR(ns->vector.norm(), 1.0, 1e-14);
  // A null vector is defined up to sign, hence the absolute value.
  EXPECT_NEAR(std::abs(ns->vector.dot(kernel)), 1.0, 1e-12);
  ASSERT_EQ(ns->singular_values.size(), 9u);
  for (std::size_t i = 1; i < 9; ++i) EXPECT_GE(ns->singular_values[i - 1], ns->singular_values[i]);
  // Computed through AᵀA, so the zero singular value comes out as √(rounding) at most.
  EXPECT_GE(ns->singular_values.back(), 0.0);
  // Rounding of about 1e-16 relative to the largest eigenvalue becomes about 1e-8 after the square
  // root, so 1e-7 leaves a margin of roughly ten.
  EXPECT_LE(ns->singular_values.back(), 1e-7 * ns->singular_values.front());
  // The other singular values agree with a direct SVD.
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(a);
  // Stops at 8: the ninth value is rounding noise and is held only to the bound above.
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(ns->singular_values[i], svd.singularValues()[i], 1e-10);
}

TEST(NullSpace, TieTakesFirstEigenvectorOfDecomposition) {
  // diag(3, 0, 0): the two smallest eigenvalues are exactly equal; the result is the
  // unit eigenvector the decomposition lists first among them.
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(3, 3);
  // The square root of this entry's square is the same double again, which lets the singular
  // values be compared exactly below.
  a(0, 0) = std::sqrt(3.0);
  const auto ns = null_space(a);
  ASSERT_TRUE(ns.has_value());
  // Eigen sorts eigenvalues in increasing order, so column 0 belongs to the smallest. Decomposing
  // the same product makes even the sign comparable.
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(a.transpose() * a);
  EXPECT_EQ(ns->vector, Eigen::VectorXd(eig.eigenvectors().col(0)));
  EXPECT_EQ(ns->vector[0], 0.0);
  EXPECT_EQ(ns->singular_values, (std::vector<double>{std::sqrt(3.0), 0.0, 0.0}));
}

// Entries 0 to 8 fill the rows in turn and the tenth is ignored. Eigen stores matrices by column
// by default, so a plain copy of the memory would give the transpose.
TEST(Mat3FromVec, RowMajorAndIgnoresExtraEntries) {
  Eigen::VectorXd v(10);
  for (int i = 0; i < 10; ++i) v[i] = i;
  Eigen::Matrix3d expected;
  expected << 0, 1, 2, 3, 4, 5, 6, 7, 8;
  EXPECT_EQ(mat3_from_vec(v), expected);
  EXPECT_THROW(mat3_from_vec(Eigen::VectorXd::Zero(8)), lumetra_core::InternalFault);
}

// With no points there is no centroid; with one point or three equal ones the mean distance from
// it is zero, and no scale can bring that to √2.
TEST(NormalizePoints2d, DegenerateInputsGiveNothing) {
  EXPECT_FALSE(normalize_points_2d({}).has_value());
  const std::vector<Eigen::Vector2d> one{{3.0, 4.0}};
  EXPECT_FALSE(normalize_points_2d(one).has_value());
  const std::vector<Eigen::Vector2d> same{{3.0, 4.0}, {3.0, 4.0}, {3.0, 4.0}};
  EXPECT_FALSE(normalize_points_2d(same).has_value());
}

// The centroid is (1, 0) and both points lie 1 from it, so the scale is √2: the points go to (±√2,
// 0) and the transform's shift is −√2·1.
TEST(NormalizePoints2d, TwoPointsExample) {
  const std::vector<Eigen::Vector2d> pts{{0.0, 0.0}, {2.0, 0.0}};
  const auto n = normalize_points_2d(pts);
  ASSERT_TRUE(n.has_value());
  const double r2 = std::sqrt(2.0);
  ASSERT_EQ(n->points.size(), 2u);
  EXPECT_EQ(n->points[0], Eigen::Vector2d(-r2, 0.0));
  EXPECT_EQ(n->points[1], Eigen::Vector2d(r2, 0.0));
  Eigen::Matrix3d t;
  t << r2, 0, -r2, 0, r2, 0, 0, 0, 1;
  EXPECT_EQ(n->transform, t);
}

TEST(NormalizePoints2d, MeanDistanceIsSqrt2AndTMapsInputs) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-500.0, 1500.0);
  std::vector<Eigen::Vector2d> pts;
  for (int i = 0; i < 40; ++i) pts.emplace_back(u(rng), u(rng));
  const auto n = normalize_points_2d(pts);
  ASSERT_TRUE(n.has_value());
  Eigen::Vector2d centroid = Eigen::Vector2d::Zero();
  double mean = 0.0;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    centroid += n->points[i];
    mean += n->points[i].norm();
    const Eigen::Vector3d h = n->transform * pts[i].homogeneous();
    EXPECT_NEAR(h.x(), n->points[i].x(), 1e-12);
    EXPECT_NEAR(h.y(), n->points[i].y(), 1e-12);
  }
  // This is the sum over the 40 points, not their mean, so the bound on the centroid itself is 40
  // times tighter.
  EXPECT_NEAR(centroid.norm(), 0.0, 1e-12);
  EXPECT_NEAR(mean / pts.size(), std::sqrt(2.0), 1e-14);
}

}  // namespace
