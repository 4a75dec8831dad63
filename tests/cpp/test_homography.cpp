#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/QR>
#include <gtest/gtest.h>

#include "core/linalg.hpp"
#include "geometry/homography.hpp"

namespace {

using lumetra_geometry::dlt_homography;
using lumetra_geometry::GeometryError;
using Pts = std::vector<Eigen::Vector2d>;

Eigen::Vector2d apply(const Eigen::Matrix3d& h, const Eigen::Vector2d& p) {
  const Eigen::Vector3d q = h * p.homogeneous();
  return q.hnormalized();
}

Eigen::Matrix3d known_h() {
  Eigen::Matrix3d h;
  h << 820.0, 15.0, 310.0, -12.0, 790.0, 255.0, 0.05, -0.03, 1.0;
  return h;
}

const std::string kSrcCollinear =
    "degenerate configuration: rank-deficient point configuration: source points are collinear "
    "(need 4 correspondences in general position, no 3 collinear)";
const std::string kDstCollinear =
    "degenerate configuration: rank-deficient point configuration: destination points are "
    "collinear (need 4 correspondences in general position, no 3 collinear)";
const std::string kUnderdetermined =
    "degenerate configuration: rank-deficient point configuration: homography is "
    "underdetermined (need 4 correspondences in general position, no 3 collinear)";

TEST(DltHomography, ExactCorrespondencesGiveTheHomographyWithUnitH33) {
  const Pts src = {{0, 0}, {0.1, 0}, {0.1, 0.08}, {0, 0.08}};
  Pts dst;
  for (const auto& p : src) dst.push_back(apply(known_h(), p));
  const auto h = dlt_homography(src, dst);
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  EXPECT_EQ((*h)(2, 2), 1.0);
  EXPECT_LT((*h - known_h()).norm() / known_h().norm(), 1e-10);
}

TEST(DltHomography, NoisyPointsStayWithinTheNoise) {
  // 20 target points on a 5x4 grid of 30 mm, pixels with 0.5 px Gaussian noise. The
  // reprojection of fresh points through the estimate must stay within a few sigma.
  std::mt19937 rng(42);
  std::normal_distribution<double> noise(0.0, 0.5);
  Pts src, dst;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 5; ++c) {
      src.emplace_back(0.03 * c, 0.03 * r);
      dst.push_back(apply(known_h(), src.back()) + Eigen::Vector2d(noise(rng), noise(rng)));
    }
  }
  const auto h = dlt_homography(src, dst);
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  EXPECT_EQ((*h)(2, 2), 1.0);
  double worst = 0.0;
  for (double x = 0.0; x <= 0.12; x += 0.02) {
    for (double y = 0.0; y <= 0.09; y += 0.015) {
      const Eigen::Vector2d p(x, y);
      worst = std::max(worst, (apply(*h, p) - apply(known_h(), p)).norm());
    }
  }
  // A least-squares fit over 20 points averages the noise down; 1.5 px is about three
  // sigma of a single point and far below what a wrong estimate would give.
  EXPECT_LT(worst, 1.5);
}

TEST(DltHomography, AgreesWithTheNullVectorOfTheFullDesignMatrix) {
  // The estimate sums AᵀA block by block instead of forming the 2n×9 design matrix A;
  // it must give what the null vector of A itself gives, to rounding.
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0.0, 0.5);
  Pts src, dst;
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 9; ++c) {
      src.emplace_back(0.03 * c, 0.03 * r);
      dst.push_back(apply(known_h(), src.back()) + Eigen::Vector2d(noise(rng), noise(rng)));
    }
  }
  const auto sn = lumetra_core::linalg::normalize_points_2d(src);
  const auto dn = lumetra_core::linalg::normalize_points_2d(dst);
  ASSERT_TRUE(sn && dn);
  Eigen::MatrixXd a(2 * src.size(), 9);
  for (std::size_t i = 0; i < src.size(); ++i) {
    const double x = sn->points[i].x(), y = sn->points[i].y(), u = dn->points[i].x(), v = dn->points[i].y();
    a.row(2 * i) << -x, -y, -1.0, 0.0, 0.0, 0.0, u * x, u * y, u;
    a.row(2 * i + 1) << 0.0, 0.0, 0.0, -x, -y, -1.0, v * x, v * y, v;
  }
  const auto ns = lumetra_core::linalg::null_space(a);
  ASSERT_TRUE(ns.has_value());
  Eigen::Matrix3d want = dn->transform.inverse() * lumetra_core::linalg::mat3_from_vec(ns->vector) * sn->transform;
  want /= want(2, 2);
  const auto got = dlt_homography(src, dst);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_LT((*got - want).norm() / want.norm(), 1e-12);
}

// The Gram form finds its vector by inverse iteration where the eigenvalues allow it
// and by the full decomposition otherwise; either way it is the decomposition's vector
// to rounding (up to sign), with the same singular values. Cases: a well-determined
// null vector, an exact one (eigenvalue 0), and two smallest eigenvalues so close that
// only the full decomposition is used (its very result, then).
TEST(NullSpace, GramFormAgreesWithTheFullDecomposition) {
  using Mat9 = Eigen::Matrix<double, 9, 9>;
  std::mt19937 rng(11);
  std::normal_distribution<double> gauss(0.0, 1.0);
  Mat9 random;
  for (int r = 0; r < 9; ++r) {
    for (int c = 0; c < 9; ++c) random(r, c) = gauss(rng);
  }
  const Mat9 q = Eigen::HouseholderQR<Mat9>(random).householderQ();
  struct Case {
    const char* name;
    double smallest, second;
    double tolerance;
  };
  const Case cases[] = {
      {"small last eigenvalue", 1e-6, 0.5, 1e-12},
      {"exact null vector", 0.0, 0.5, 1e-12},
      {"two nearly equal smallest eigenvalues", 1e-6, 1e-6 * (1.0 + 1e-12), 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Eigen::Matrix<double, 9, 1> lambda;
    lambda << c.smallest, c.second, 1.0, 2.0, 3.0, 5.0, 8.0, 13.0, 21.0;
    const Mat9 gram = q * lambda.asDiagonal() * q.transpose();
    const Eigen::SelfAdjointEigenSolver<Mat9> eig(gram);
    Eigen::Index min_at = 0;
    eig.eigenvalues().minCoeff(&min_at);
    const Eigen::Matrix<double, 9, 1> want = eig.eigenvectors().col(min_at);
    const auto got = lumetra_core::linalg::null_space_of_gram<9>(gram);
    ASSERT_TRUE(got.has_value());
    const double sign = want.dot(got->vector) < 0.0 ? -1.0 : 1.0;
    EXPECT_LE((sign * got->vector - want).norm(), c.tolerance);
    std::vector<double> sorted(eig.eigenvalues().data(), eig.eigenvalues().data() + 9);
    std::sort(sorted.begin(), sorted.end(), std::greater<double>());
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(got->singular_values[i], std::sqrt(std::max(sorted[i], 0.0)));
  }
}

TEST(DltHomography, FailuresComeInTheirOrder) {
  struct Case {
    const char* name;
    Pts src, dst;
    std::string text;
  };
  const Pts square = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const Pts square_img = {{10, 10}, {20, 11}, {21, 22}, {9, 20}};
  const Case cases[] = {
      {"three points", {{0, 0}, {1, 0}, {0, 1}}, {{0, 0}, {1, 0}}, "insufficient data: need 4, got 3"},
      {"count mismatch before geometry",
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}},
       {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {2, 2}},
       "count mismatch: expected 4, got 5"},
      {"source collinear first", {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, {{0, 0}, {1, 1}, {0, 1}, {1, 0}},
       kSrcCollinear},
      {"all source points coincide", {{5, 5}, {5, 5 + 1e-10}, {5, 5}, {5, 5}}, square_img,
       kSrcCollinear},
      {"destination collinear", square, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, kDstCollinear},
      // Offsets up to 1e-9 count as the same point; the one distinct point sets the line.
      {"only one distinct point", {{0, 0}, {1e-10, 0}, {1, 0}, {0, 5e-10}}, square_img,
       kSrcCollinear},
      // Cross product of exactly 1e-6 against the direction (1, 0) is on the line.
      {"cross product at threshold", {{0, 0}, {1, 0}, {2, 1e-6}, {3, -1e-6}}, square_img,
       kSrcCollinear},
      // Points 0, 1, 2 on a line pass the scan; the singular-value test catches the rest.
      // (The image keeps three collinear, as a real view of such points would.)
      {"three collinear, one off", {{0, 0}, {1, 0}, {2, 0}, {0, 1}},
       {{0, 0}, {2, 0}, {4, 0}, {1, 3}}, kUnderdetermined},
  };
  for (const auto& c : cases) {
    const auto h = dlt_homography(c.src, c.dst);
    ASSERT_FALSE(h.has_value()) << c.name;
    EXPECT_EQ(h.error().to_string(), c.text) << c.name;
  }
}

TEST(DltHomography, SlightlyOffTheLinePassesTheScan) {
  // 2e-6 is off the line for the scan, so the points reach the estimation.
  const Pts src = {{0, 0}, {1, 0}, {2, 2e-6}, {0, 1}, {1, 1}};
  Pts dst;
  for (const auto& p : src) dst.push_back(apply(known_h(), p));
  const auto h = dlt_homography(src, dst);
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
}

// One prepared source fitted against several destinations: each result is the bare
// call's, bit for bit, failures included.
TEST(DltHomography, APreparedSourceServesManyDestinations) {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 0.3);
  Pts src;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 4; ++j) src.emplace_back(0.03 * i, 0.03 * j);
  }
  const lumetra_geometry::DltSource source = lumetra_geometry::prepare_dlt_source(src);
  for (double shear : {0.0, 0.1, -0.2}) {
    Eigen::Matrix3d h = known_h();
    h(0, 1) += 800.0 * shear;
    Pts dst;
    for (const auto& p : src) dst.push_back(apply(h, p) + Eigen::Vector2d(noise(rng), noise(rng)));
    const auto bare = dlt_homography(src, dst);
    const auto prepared = dlt_homography(source, dst);
    ASSERT_TRUE(bare.has_value() && prepared.has_value()) << shear;
    EXPECT_EQ(*prepared, *bare) << shear;
  }
  const Pts line(src.size(), Eigen::Vector2d(1.0, 2.0));
  EXPECT_EQ(dlt_homography(source, line).error().to_string(), dlt_homography(src, line).error().to_string());
  const Pts short_dst(src.begin(), src.begin() + 5);
  EXPECT_EQ(dlt_homography(source, short_dst).error().to_string(), "count mismatch: expected 24, got 5");
}

}  // namespace
