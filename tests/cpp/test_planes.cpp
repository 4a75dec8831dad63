// Rays against planes and the line of two planes (optim/autodiff/planes.hpp): the hit
// lies on the plane and the ray, the line's point on both planes, the plane z = 0
// shortcut is that plane, Eigen and array vectors give the same bits, and the dual
// evaluation equals the plain one with a Jacobian that matches finite differences.
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "autodiff_check.hpp"
#include "optim/autodiff/planes.hpp"
#include "optim/autodiff/se3.hpp"

namespace {

using namespace lumetra_optim::autodiff;
using lumetra_test::bit_equal;

template <class T>
Vec3<T> vec3(const std::vector<T>& x, std::size_t at) {
  return {x[at], x[at + 1], x[at + 2]};
}

Eigen::Vector3d eigen3(const Vec3<double>& v) { return {v[0], v[1], v[2]}; }

// x = [o (3), w (3), n (3), d]: the hit of the ray o + s·w on n·X + d = 0.
template <class T>
std::vector<T> ray_hit(const std::vector<T>& x) {
  const Vec3<T> o = vec3(x, 0), w = vec3(x, 3), n = vec3(x, 6);
  const PlaneView<Vec3<T>> plane{n, x[9]};
  const T s = ray_plane_parameter(plane, o, plane.normal_dot(w));
  const Vec3<T> hit = point_on_ray(o, w, s);
  return {hit[0], hit[1], hit[2], s};
}

// x = [n (3), d, m (3), e]: a point of the line of n·X + d = 0 and m·X + e = 0.
template <class T>
std::vector<T> line_point(const std::vector<T>& x) {
  using std::sqrt;
  const Vec3<T> n = vec3(x, 0), m = vec3(x, 4);
  const Vec3<T> l = cross(n, m);
  const T len = sqrt((l[0] * l[0] + l[1] * l[1]) + l[2] * l[2]);
  const Vec3<T> u{l[0] / len, l[1] / len, l[2] / len};
  const LinePoint<Vec3<T>> p = plane_line_point(n, x[3], m, x[7], u);
  EXPECT_TRUE(p.found);
  return {p.point[0], p.point[1], p.point[2]};
}

TEST(RayPlane, HitLiesOnThePlaneAndTheRay) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> coord(-2.0, 2.0);
  for (int k = 0; k < 200; ++k) {
    std::vector<double> x(10);
    for (double& v : x) v = coord(rng);
    const Vec3<double> o = vec3(x, 0), w = vec3(x, 3), n = vec3(x, 6);
    if (std::abs(dot3(n, w)) < 0.1) continue;  // near-parallel rays put the hit far away
    const std::vector<double> hit = ray_hit(x);
    const double scale = 1.0 + std::abs(hit[3]);
    EXPECT_NEAR(dot3(n, vec3(hit, 0)) + x[9], 0.0, 1e-12 * scale);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(bit_equal(hit[i], o[i] + hit[3] * w[i]));

    // The same bits with Eigen vectors, as the statistics and the gripper geometry use.
    const Eigen::Vector3d eo = eigen3(o), ew = eigen3(w), en = eigen3(n);
    const PlaneView<Eigen::Vector3d> eplane{en, x[9]};
    const double es = ray_plane_parameter(eplane, eo, eplane.normal_dot(ew));
    const Eigen::Vector3d ehit = point_on_ray(eo, ew, es);
    EXPECT_TRUE(bit_equal(es, hit[3]));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(bit_equal(ehit[i], hit[i]));
    // Eigen's own products agree with the grouping written out.
    EXPECT_TRUE(bit_equal(en.dot(ew), dot3(n, w)));

    // The plane z = 0 is the plane n = (0, 0, 1), d = 0.
    const Vec3<double> z{0.0, 0.0, 1.0};
    const double zero = 0.0;
    const PlaneView<Vec3<double>> z0{z, zero};
    if (std::abs(w[2]) < 0.1) continue;
    const double s0 = ray_plane_parameter(PlaneZ0{}, o, PlaneZ0::normal_dot(w));
    EXPECT_TRUE(bit_equal(s0, ray_plane_parameter(z0, o, z0.normal_dot(w))));
    EXPECT_NEAR(point_on_ray(o, w, s0)[2], 0.0, 1e-15 * (1.0 + std::abs(o[2])));
  }
}

TEST(RayPlane, DualEqualsPlainAndMatchesFiniteDifferences) {
  lumetra_test::expect_autodiff_consistent([](const auto& x) { return ray_hit(x); },
                                           {0.1, -0.2, 0.05, 0.3, 0.2, 1.0, 0.2, -0.1, 0.97, -0.6}, 1e-7,
                                           "ray hit");
}

TEST(PlaneLine, PointLiesOnBothPlanesInEveryBranch) {
  // Lines along z, along x and along y (the rule's three branches), and one with
  // |ux| = |uy| > |uz|, which takes the y = 0 rule.
  struct Case {
    std::vector<double> x;  // n, d, m, e
    int zeroed;
  };
  const double h = 1.0 / std::sqrt(2.0);
  const Case cases[] = {
      {{0.6, 0.8, 0.1, -0.3, 0.8, -0.6, 0.2, 0.5}, 2},
      {{0.1, 0.7, 0.7, -0.3, 0.05, -0.6, 0.8, 0.5}, 0},
      {{0.8, 0.1, 0.6, -0.3, -0.5, 0.05, 0.9, 0.5}, 1},
      {{h, -h, 0.0, -0.05, 0.0, 0.0, 1.0, -2.0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zeroed);
    const std::vector<double> p = line_point(c.x);
    const Vec3<double> point = vec3(p, 0);
    EXPECT_NEAR(dot3(vec3(c.x, 0), point) + c.x[3], 0.0, 1e-13);
    EXPECT_NEAR(dot3(vec3(c.x, 4), point) + c.x[7], 0.0, 1e-13);
    EXPECT_EQ(p[static_cast<std::size_t>(c.zeroed)], 0.0);
    // (At the tie a finite step changes the rule, and with it the point.)
    if (&c != &cases[3]) {
      lumetra_test::expect_autodiff_consistent([](const auto& x) { return line_point(x); }, c.x, 1e-7, "line point");
    }
  }
}

TEST(PlaneLine, NearlyParallelPlanesLeaveThePointUnplaced) {
  // n × m = (0, 0, 1e-13): the determinant of the z = 0 rule is below 1e-12.
  const Eigen::Vector3d n{1.0, 0.0, 0.0}, m{1.0, 1e-13, 0.0}, u{0.0, 0.0, 1.0};
  const LinePoint<Eigen::Vector3d> p = plane_line_point(n, -0.5, m, -0.5, u);
  EXPECT_FALSE(p.found);
  EXPECT_EQ(p.point, Eigen::Vector3d::Zero());
}

}  // namespace
