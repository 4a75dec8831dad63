// Laser plane: unit normal on construction, the distance scaled with it so that the
// plane does not move, and the change of frame.
#include <cmath>
#include <random>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "optim/laser_plane.hpp"

namespace {

using lumetra_optim::params::LaserPlane;

TEST(LaserPlane, MakeNormalisesWithoutMovingThePlane) {
  const LaserPlane p = LaserPlane::make({0, 0, 2}, -0.5);
  EXPECT_EQ(p.normal, Eigen::Vector3d(0, 0, 1));
  EXPECT_EQ(p.distance, -0.25);
  // The point (0, 0, 0.25) lay on the given plane and still does.
  EXPECT_EQ(p.normal.dot(Eigen::Vector3d(0, 0, 0.25)) + p.distance, 0.0);

  const LaserPlane zero = LaserPlane::make({0, 0, 0}, 1.0);
  EXPECT_TRUE(std::isnan(zero.normal[0]));
}

TEST(LaserPlane, WithUnitNormalKeepsAUnitPlaneBitForBit) {
  // Unit to rounding: kept as it is, so a result never moves by renormalising.
  const Eigen::Vector3d unit = Eigen::Vector3d(1.0, 0.05, 0.3).normalized();
  const LaserPlane kept = LaserPlane{unit, -0.15}.with_unit_normal();
  EXPECT_EQ(kept, (LaserPlane{unit, -0.15}));
  // Any other length: the plane scaled back, not moved.
  for (double scale : {5.0, 0.5, 1.001}) {
    const LaserPlane scaled = LaserPlane{scale * unit, scale * -0.15}.with_unit_normal();
    EXPECT_NEAR((scaled.normal - unit).norm(), 0.0, 1e-15);
    EXPECT_NEAR(scaled.distance, -0.15, 1e-15);
  }
}

TEST(LaserPlane, FromSplitDvecChecksLengthsNormalFirst) {
  const auto ok = LaserPlane::from_split_dvec(Eigen::Vector3d(3, 0, 4), Eigen::VectorXd::Constant(1, 10));
  ASSERT_TRUE(ok.has_value());
  EXPECT_NEAR((ok->normal - Eigen::Vector3d(0.6, 0, 0.8)).norm(), 0.0, 1e-15);
  EXPECT_EQ(ok->distance, 2.0);

  const auto bad_both = LaserPlane::from_split_dvec(Eigen::Vector2d(1, 0), Eigen::Vector2d(1, 0));
  ASSERT_FALSE(bad_both.has_value());
  EXPECT_EQ(bad_both.error().to_string(), "invalid input: LaserPlane normal requires 3D vector, got 2");

  const auto bad_d = LaserPlane::from_split_dvec(Eigen::Vector3d(0, 0, 1), Eigen::VectorXd(0));
  ASSERT_FALSE(bad_d.has_value());
  EXPECT_EQ(bad_d.error().to_string(), "invalid input: LaserPlane distance requires 1D vector, got 0");
}

TEST(LaserPlane, DvecRoundTrip) {
  const LaserPlane p = LaserPlane::make({0.3, -0.4, 0.5}, 0.7);
  const auto back = LaserPlane::from_split_dvec(p.normal_to_dvec(), p.distance_to_dvec());
  ASSERT_TRUE(back.has_value());
  EXPECT_NEAR((back->normal - p.normal).norm(), 0.0, 1e-15);
  EXPECT_NEAR(back->distance, p.distance, 1e-15);
}

TEST(LaserPlane, TransformByMovesPointsOfThePlaneWithIt) {
  lumetra_core::Iso3 shift;
  shift.translation = {0, 0, 1};
  const LaserPlane moved = LaserPlane{{0, 0, 1}, -0.2}.transform_by(shift);
  EXPECT_EQ(moved.normal, Eigen::Vector3d(0, 0, 1));
  EXPECT_NEAR(moved.distance, -1.2, 1e-15);

  // Random transforms and non-unit normals: points of the plane in frame b map onto the
  // transformed plane in frame a.
  std::mt19937 rng(7);
  std::normal_distribution<double> g(0.0, 1.0);
  for (int trial = 0; trial < 20; ++trial) {
    const Eigen::Quaterniond q = Eigen::Quaterniond(g(rng), g(rng), g(rng), g(rng)).normalized();
    lumetra_core::Iso3 a_se3_b;
    a_se3_b.rotation = {q.x(), q.y(), q.z(), q.w()};
    a_se3_b.translation = {g(rng), g(rng), g(rng)};
    const LaserPlane in_b{Eigen::Vector3d(g(rng), g(rng), g(rng)) * 3.0, g(rng)};
    const LaserPlane in_a = in_b.transform_by(a_se3_b);
    EXPECT_NEAR(in_a.normal.norm(), 1.0, 1e-14);
    // A point of the plane in frame b: foot of the origin plus a tangent offset.
    const Eigen::Vector3d n = in_b.normal;
    Eigen::Vector3d x_b = -in_b.distance * n / n.squaredNorm() + n.unitOrthogonal() * g(rng);
    ASSERT_NEAR(n.dot(x_b) + in_b.distance, 0.0, 1e-12);
    const Eigen::Vector3d x_a = q * x_b + a_se3_b.translation;
    EXPECT_NEAR(in_a.normal.dot(x_a) + in_a.distance, 0.0, 1e-12) << trial;
  }
}

}  // namespace
