#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/camera.hpp"
#include "core/fault.hpp"
#include "distortion_models.hpp"

namespace {

using namespace lumetra_core;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Compares with NaN matching NaN and exact infinities.
void expect_pt(const Eigen::Vector2d& got, const Eigen::Vector2d& want, double tol, const char* what) {
  for (int i = 0; i < 2; ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " component " << i << " = " << got[i];
    } else if (std::isinf(want[i])) {
      EXPECT_EQ(got[i], want[i]) << what << " component " << i;
    } else {
      EXPECT_NEAR(got[i], want[i], tol) << what << " component " << i;
    }
  }
}

TEST(Camera, ProjectsOnlyPointsInFront) {
  const PinholeCamera cam{};  // zero distortion, unit intrinsics
  ScheimpflugCamera tilted{};
  tilted.sensor = ScheimpflugParams{0.0, 0.0}.compile();
  for (double z : {0.0, -0.0, -1.0}) {
    EXPECT_FALSE(cam.project_point_c({0.1, 0.2, z}).has_value()) << z;
    EXPECT_FALSE(tilted.project_camera_point({0.1, 0.2, z}).has_value()) << z;
  }
  EXPECT_TRUE(cam.project_point_c({0.1, 0.2, 1e-9}).has_value());

  const Eigen::Vector3d p(0.2, -0.1, 2.0);
  EXPECT_EQ(*cam.project_point_c(p), Eigen::Vector2d(0.1, -0.05));
  EXPECT_EQ(*tilted.project_point_c(p), Eigen::Vector2d(0.1, -0.05));
  static_assert(CameraProject<PinholeCamera> && CameraProject<ScheimpflugCamera>);

  // A NaN depth is not caught by the Z ≤ 0 test.
  const auto nan_px = cam.project_point_c({0.1, 0.2, kNaN});
  ASSERT_TRUE(nan_px.has_value());
  EXPECT_TRUE(std::isnan(nan_px->x()));
}

TEST(Camera, ChainsDistortionSensorAndIntrinsicsInOrder) {
  ScheimpflugCamera cam;
  cam.dist = BrownConrady5{-0.2, 0.05, 0.0, 1e-3, -2e-3, 0};
  cam.sensor = ScheimpflugParams{0.03, -0.02}.compile();
  cam.k = FxFyCxCySkew{800.0, 780.0, 320.0, 240.0, 0.5};
  const Eigen::Vector3d p(0.3, -0.2, 1.5);
  const Eigen::Vector2d n(0.2, -0.2 / 1.5);
  const Eigen::Vector2d d = cam.dist.distort(n);
  const Eigen::Vector3d h = cam.sensor.h * Eigen::Vector3d(d.x(), d.y(), 1.0);
  const Eigen::Vector2d s = h.head<2>() / h.z();
  const Eigen::Vector2d px(800.0 * s.x() + 0.5 * s.y() + 320.0, 780.0 * s.y() + 240.0);
  EXPECT_EQ(*cam.project_point_c(p), *cam.project_camera_point(p));
  expect_pt(*cam.project_point_c(p), px, 1e-12, "pixel");
  // K matrix form agrees with sensor_to_pixel.
  const Eigen::Vector3d kh = cam.k.k_matrix() * Eigen::Vector3d(s.x(), s.y(), 1.0);
  expect_pt(kh.head<2>(), px, 1e-12, "K");
}

struct DistortCase {
  const char* name;
  Eigen::Vector2d in;
  Eigen::Vector2d out;
  std::function<Eigen::Vector2d(const Eigen::Vector2d&)> distort;
};

TEST(Distortion, ForwardExamples) {
  auto bc = [](BrownConrady5 m) { return [m](const Eigen::Vector2d& p) { return m.distort(p); }; };
  auto ra = [](Rational8 m) { return [m](const Eigen::Vector2d& p) { return m.distort(p); }; };
  auto tp = [](ThinPrism9 m) { return [m](const Eigen::Vector2d& p) { return m.distort(p); }; };
  auto dv = [](double l) { return [l](const Eigen::Vector2d& p) { return Division1{l}.distort(p); }; };
  const DistortCase cases[] = {
      {"bc k1", {1, 0}, {1.1, 0}, bc({.k1 = 0.1})},
      {"bc fold", {1, 0}, {-1, 0}, bc({.k1 = -2.0})},
      {"bc p1", {1, 1}, {1.02, 1.04}, bc({.p1 = 0.01})},
      {"bc p2", {1, 1}, {1.04, 1.02}, bc({.p2 = 0.01})},
      {"bc origin", {0, 0}, {0, 0}, bc({.k1 = 0.3, .k2 = -1, .k3 = 2, .p1 = 0.1, .p2 = 0.2})},
      {"rational cancel", {1, 0}, {1, 0}, ra({.k1 = 0.1, .k4 = 0.1})},
      {"rational", {1, 0}, {0.75, 0}, ra({.k1 = 0.5, .k4 = 1.0})},
      {"rational zero den", {1, 0}, {kInf, kNaN}, ra({.k4 = -1.0})},
      {"rational = bc tangential", {0.3, -0.4}, BrownConrady5{.p1 = 0.02, .p2 = -0.03}.distort({0.3, -0.4}),
       ra({.p1 = 0.02, .p2 = -0.03})},
      {"prism s1 x", {1, 0}, {1.1, 0}, tp({.s1 = 0.1})},
      {"prism s1 y", {0, 1}, {0.1, 1}, tp({.s1 = 0.1})},
      {"prism s3 s4", {0, 1}, {0, 1.3}, tp({.s3 = 0.1, .s4 = 0.2})},
      {"division 0", {0.3, -0.7}, {0.3, -0.7}, dv(0.0)},
      {"division .16", {1, 0}, {1.25, 0}, dv(0.16)},
      {"division -2", {1, 0}, {0.5, 0}, dv(-2.0)},
      {"division d=0", {1, 0}, {2, 0}, dv(0.25)},
      {"division clamp", {1, 0}, {2, 0}, dv(0.5)},
      {"none", {0.3, -0.7}, {0.3, -0.7}, [](const Eigen::Vector2d& p) { return NoDistortion{}.distort(p); }},
  };
  for (const auto& c : cases) expect_pt(c.distort(c.in), c.out, 1e-15, c.name);
}

// Central differences check the analytic Jacobians that drive the Newton inversion.
template <class M>
void check_jacobian(const M& m, const Eigen::Vector2d& p) {
  const DistortJacobian j = m.distort_with_jacobian(p);
  EXPECT_EQ(j.value, m.distort(p));
  const double h = 1e-6;
  const Eigen::Vector2d dx = (m.distort(p + Eigen::Vector2d(h, 0)) - m.distort(p - Eigen::Vector2d(h, 0))) / (2 * h);
  const Eigen::Vector2d dy = (m.distort(p + Eigen::Vector2d(0, h)) - m.distort(p - Eigen::Vector2d(0, h))) / (2 * h);
  // Truncation error O(h²·f''') ≈ 1e-12 plus rounding ≈ 1e-10 for these magnitudes.
  EXPECT_NEAR(j.j_xx, dx.x(), 1e-8);
  EXPECT_NEAR(j.j_yx, dx.y(), 1e-8);
  EXPECT_NEAR(j.j_xy, dy.x(), 1e-8);
  EXPECT_NEAR(j.j_yy, dy.y(), 1e-8);
}

TEST(Distortion, AnalyticJacobiansMatchFiniteDifferences) {
  const BrownConrady5 bc{-0.3, 0.1, -0.02, 2e-3, -1e-3, 0};
  const Rational8 ra{0.4, -0.1, 0.02, 0.6, 0.05, 0.003, 1e-3, -2e-3, 0};
  const ThinPrism9 tp{-0.3, 0.1, -0.02, 2e-3, -1e-3, 3e-3, -1e-3, -2e-3, 5e-4, 0};
  for (const Eigen::Vector2d p : {Eigen::Vector2d(0.3, -0.2), Eigen::Vector2d(-0.5, 0.45), Eigen::Vector2d(0.01, 0.6)}) {
    check_jacobian(bc, p);
    check_jacobian(ra, p);
    check_jacobian(tp, p);
  }
}

TEST(Undistort, IterationCapAndEarlyExits) {
  BrownConrady5 m{.k1 = -0.2, .k2 = 0.05, .k3 = 0.0, .p1 = 1e-3, .p2 = 2e-3, .iters = 0};
  auto eval = [&m](const Eigen::Vector2d& x) { return m.distort_with_jacobian(x); };
  const Eigen::Vector2d d(0.45, -0.3);

  // iters 1: exactly one Newton step, which already improves on the start point.
  const auto one = newton_undistort_counted(d, 1, eval);
  EXPECT_EQ(one.iterations, 1u);
  EXPECT_LT((m.distort(one.point) - d).norm(), (m.distort(d) - d).norm());

  // iters 0 means a cap of 20; this well-conditioned point converges long before.
  const auto full = newton_undistort_counted(d, 0, eval);
  EXPECT_GE(full.iterations, 2u);
  EXPECT_LE(full.iterations, 20u);
  expect_pt(m.distort(full.point), d, 1e-15, "round trip");

  // A point near the fold of a strong barrel distortion needs many damped steps: a cap
  // of 0 lets them run (up to 20), a cap of 5 stops after exactly five.
  const BrownConrady5 strong{.k1 = -0.5};
  auto eval_strong = [&](const Eigen::Vector2d& x) { return strong.distort_with_jacobian(x); };
  const Eigen::Vector2d far(1.0, 0.1);
  const auto slow = newton_undistort_counted(far, 0, eval_strong);
  EXPECT_GT(slow.iterations, 5u);
  EXPECT_LE(slow.iterations, 20u);
  expect_pt(strong.distort(slow.point), far, 1e-15, "strong");
  EXPECT_EQ(newton_undistort_counted(far, 5, eval_strong).iterations, 5u);
  const auto two = newton_undistort_counted(d, 2, eval);
  EXPECT_EQ(two.iterations, 2u);

  // Residual already zero: the origin, and any point without distortion.
  const auto origin = newton_undistort_counted(Eigen::Vector2d::Zero(), 0, eval);
  EXPECT_EQ(origin.iterations, 0u);
  EXPECT_EQ(origin.point, Eigen::Vector2d::Zero());
  const BrownConrady5 zero{};
  EXPECT_EQ(zero.undistort(d), d);

  // A zero Jacobian determinant stops at the start point: with only p1 = −0.5, at
  // (0, 1) the Jacobian is [[1 + 2·p1·y, 2·p1·x], [2·p1·x, 1 + 6·p1·y]] = [[0, 0], [0, −2]].
  const BrownConrady5 flat{.p1 = -0.5};
  const auto stuck = newton_undistort_counted(Eigen::Vector2d(0.0, 1.0), 0,
                                              [&](const Eigen::Vector2d& x) { return flat.distort_with_jacobian(x); });
  EXPECT_EQ(stuck.iterations, 0u);
  EXPECT_EQ(stuck.point, Eigen::Vector2d(0.0, 1.0));

  // A NaN start gives NaN everywhere: no step is accepted and the point comes back.
  const auto nan = newton_undistort_counted(Eigen::Vector2d(kNaN, 0.1), 0, eval);
  EXPECT_TRUE(std::isnan(nan.point.x()));
  EXPECT_LE(nan.iterations, 1u);
}

TEST(Undistort, ManyPointsAtOnceTakeEachPointsOwnSteps) {
  // `undistort_each` runs the points four at a time in lock step; every point must come
  // out as `undistort` gives it alone, to the bit: points that converge, points near the
  // fold of a strong barrel that need halvings and many steps, a zero determinant, zero
  // residuals, non-finite points, under several caps, and lists of every length up to
  // past two groups of four (the tail goes one point at a time).
  const std::vector<Eigen::Vector2d> points{
      {0.45, -0.3}, {1.0, 0.1},  {0.0, 1.0},     {0.0, 0.0},   {-0.0, 0.2}, {kNaN, 0.1},   {0.3, kInf},
      {-0.8, 0.9},  {1.4, -1.2}, {1e-300, 0.05}, {0.02, -0.7}, {-1.1, 0.0}, {0.6, -0.55}, {2.5, 2.5}};
  const std::vector<BrownConrady5> models{
      {.k1 = -0.2, .k2 = 0.05, .k3 = 0.0, .p1 = 1e-3, .p2 = 2e-3, .iters = 0},
      {.k1 = -0.5, .iters = 0},
      {.k1 = -0.5, .iters = 5},
      {.k1 = -0.28, .k2 = 0.07, .iters = 8},
      {.k1 = 0.3, .k2 = -0.4, .k3 = 0.2, .p1 = -0.01, .p2 = 0.02, .iters = 2},
      {.p1 = -0.5, .iters = 1},
      {},
  };
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  for (std::size_t m = 0; m < models.size(); ++m) {
    for (std::size_t count = 0; count <= points.size(); ++count) {
      std::vector<Eigen::Vector2d> each(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(count));
      models[m].undistort_each(each);
      for (std::size_t i = 0; i < count; ++i) {
        const Eigen::Vector2d alone = models[m].undistort(points[i]);
        EXPECT_EQ(bits(each[i].x()), bits(alone.x())) << "model " << m << ", " << count << " points, point " << i;
        EXPECT_EQ(bits(each[i].y()), bits(alone.y())) << "model " << m << ", " << count << " points, point " << i;
      }
    }
  }
}

TEST(Undistort, RoundTripsBrownConradyToRounding) {
  const BrownConrady5 m{.k1 = -0.2};
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-0.35, 0.35);  // |d| ≤ 0.5
  for (int i = 0; i < 200; ++i) {
    const Eigen::Vector2d d(u(rng), u(rng));
    expect_pt(m.distort(m.undistort(d)), d, 2e-15, "distort(undistort(d))");
  }
}

TEST(Undistort, DivisionClosedForm) {
  const Division1 m{-0.3};
  const Eigen::Vector2d p(0.4, -0.5);
  expect_pt(m.undistort(m.distort(p)), p, 1e-15, "division round trip");
  EXPECT_EQ(Division1{0.0}.undistort(p), p);
}

TEST(Scheimpflug, CompileClosedForms) {
  const ScheimpflugParams zero{0.0, 0.0};
  const HomographySensor id = zero.compile();
  EXPECT_EQ(id.h, Eigen::Matrix3d::Identity());
  EXPECT_EQ(id.h_inv, Eigen::Matrix3d::Identity());

  const double tx = 0.07;
  const HomographySensor only_x = ScheimpflugParams{tx, 0.0}.compile();
  Eigen::Matrix3d expected;
  expected << std::cos(tx), 0, 0, 0, 1, 0, 0, -std::sin(tx), std::cos(tx);
  EXPECT_EQ(only_x.h, expected);

  // General tilts: H equals the rotate-then-reproject product it is derived from, and
  // H⁻¹ is its inverse.
  for (const auto& t : {ScheimpflugParams{0.3, 0.2}, ScheimpflugParams{-0.05, 0.11}, ScheimpflugParams{0.0, -0.4}}) {
    const double cx = std::cos(t.tilt_x), sx = std::sin(t.tilt_x);
    const double cy = std::cos(t.tilt_y), sy = std::sin(t.tilt_y);
    Eigen::Matrix3d rx, ry;
    rx << 1, 0, 0, 0, cx, sx, 0, -sx, cx;
    ry << cy, 0, -sy, 0, 1, 0, sy, 0, cy;
    const Eigen::Matrix3d r = ry * rx;
    Eigen::Matrix3d p;
    p << r(2, 2), 0, -r(0, 2), 0, r(2, 2), -r(1, 2), 0, 0, 1;
    const HomographySensor s = t.compile();
    EXPECT_TRUE(s.h.isApprox(p * r, 1e-15));
    EXPECT_TRUE((s.h * s.h_inv).isApprox(Eigen::Matrix3d::Identity(), 1e-15));
  }

  // The sensor mapping on a worked example: tilt (0.3, 0.2), point (0.1, 0.2).
  const HomographySensor s = ScheimpflugParams{0.3, 0.2}.compile();
  const double w = 0.1 * std::sin(0.2) - 0.2 * std::sin(0.3) * std::cos(0.2) + std::cos(0.3) * std::cos(0.2);
  const Eigen::Vector2d xs(0.1 * std::cos(0.3) / w, (0.2 * std::cos(0.2) - 0.1 * std::sin(0.3) * std::sin(0.2)) / w);
  expect_pt(s.normalized_to_sensor({0.1, 0.2}), xs, 1e-15, "to sensor");
  expect_pt(s.sensor_to_normalized(xs), {0.1, 0.2}, 1e-15, "back");
}

// Property: for every distortion model and both sensors, a normalised point taken to
// its pixel and back (inverse intrinsics, H⁻¹, undistort) is recovered to 1e-12 over
// the field of view. Newton converges quadratically, so 20 capped steps leave only
// rounding; 1e-12 allows for the conditioning of the pixel round trip.
template <class D>
struct RoundTrip : ::testing::Test {};

using distortion_models::realistic;

TYPED_TEST_SUITE(RoundTrip, distortion_models::Types);

template <class Cam>
void check_round_trip(const Cam& cam) {
  for (int i = -6; i <= 6; ++i) {
    for (int j = -6; j <= 6; ++j) {
      const Eigen::Vector2d n(0.1 * i, 0.08 * j);
      const auto px = cam.project_point_c(Eigen::Vector3d(n.x(), n.y(), 1.0) * 2.5);
      ASSERT_TRUE(px.has_value());
      const Eigen::Vector2d back = cam.dist.undistort(cam.sensor.sensor_to_normalized(cam.k.pixel_to_sensor(*px)));
      EXPECT_NEAR(back.x(), n.x(), 1e-12) << i << "," << j;
      EXPECT_NEAR(back.y(), n.y(), 1e-12) << i << "," << j;
    }
  }
}

TYPED_TEST(RoundTrip, ProjectThenBackProjectRecoversNormalisedPoint) {
  const FxFyCxCySkew k{1200.0, 1180.0, 640.0, 512.0, 0.8};
  Camera<Pinhole, TypeParam, IdentitySensor, FxFyCxCySkew> flat{{}, realistic<TypeParam>(), {}, k};
  check_round_trip(flat);
  Camera<Pinhole, TypeParam, HomographySensor, FxFyCxCySkew> tilted{
      {}, realistic<TypeParam>(), ScheimpflugParams{0.02, -0.015}.compile(), k};
  check_round_trip(tilted);
}

}  // namespace
