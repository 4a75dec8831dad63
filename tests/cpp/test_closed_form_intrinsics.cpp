#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include "geometry/homography.hpp"
#include "linear/distortion_fit.hpp"
#include "linear/iterative_intrinsics.hpp"
#include "linear/planar_pose.hpp"
#include "linear/zhang_intrinsics.hpp"
#include "synthetic_views.hpp"

namespace {

using lumetra_core::BrownConrady5;
using lumetra_core::FxFyCxCySkew;
using lumetra_core::Iso3;
using lumetra_linear::DistortionFitOptions;
using lumetra_linear::estimate_distortion_from_homographies;
using lumetra_linear::estimate_intrinsics_iterative;
using lumetra_linear::IterativeIntrinsicsOptions;
using lumetra_linear::MetaHomography;
using lumetra_linear::PlanarIntrinsicsLinearInit;
using lumetra_linear::PlanarPoseSolver;
using lumetra_test::GridSpec;

void expect_intrinsics_near(const FxFyCxCySkew& got, const FxFyCxCySkew& want, double rel,
                            const std::string& what = "") {
  const double scale = want.fx;
  EXPECT_NEAR(got.fx, want.fx, rel * scale) << what;
  EXPECT_NEAR(got.fy, want.fy, rel * scale) << what;
  EXPECT_NEAR(got.cx, want.cx, rel * scale) << what;
  EXPECT_NEAR(got.cy, want.cy, rel * scale) << what;
  EXPECT_NEAR(got.skew, want.skew, rel * scale) << what;
}

std::vector<Eigen::Matrix3d> exact_homographies(const FxFyCxCySkew& k, std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Eigen::Matrix3d> hs;
  for (std::size_t i = 0; i < n; ++i) {
    Eigen::Matrix3d h = lumetra_test::pose_homography(k.k_matrix(), lumetra_test::varied_pose(rng, {}, 0.6));
    hs.push_back(h / h(2, 2));
  }
  return hs;
}

// ---------------------------------------------------------------------------------
// Zhang

TEST(ZhangIntrinsics, ExactHomographiesGiveK) {
  const FxFyCxCySkew no_skew{800.0, 780.0, 640.0, 360.0, 0.0};
  const FxFyCxCySkew with_skew{1200.0, 1150.0, 512.0, 400.0, 2.5};
  for (const auto& k : {no_skew, with_skew}) {
    const auto hs = exact_homographies(k, 5, 11);
    const auto got = PlanarIntrinsicsLinearInit::from_homographies(hs);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    expect_intrinsics_near(*got, k, 1e-6);
  }
}

TEST(ZhangIntrinsics, InvariantToHomographyScaleAndSign) {
  const FxFyCxCySkew k{800.0, 780.0, 640.0, 360.0, 0.0};
  auto hs = exact_homographies(k, 4, 5);
  const auto base = PlanarIntrinsicsLinearInit::from_homographies(hs);
  ASSERT_TRUE(base.has_value());
  const double factors[] = {-1.0, 3.7, -0.02};
  for (std::size_t i = 0; i < hs.size(); ++i) hs[i] *= factors[i % 3];
  const auto scaled = PlanarIntrinsicsLinearInit::from_homographies(hs);
  ASSERT_TRUE(scaled.has_value()) << scaled.error().to_string();
  expect_intrinsics_near(*scaled, *base, 1e-9);
}

// Homographies whose constraints h₁ᵀBh₂ = 0 and h₁ᵀBh₁ = h₂ᵀBh₂ hold exactly for a
// chosen symmetric B: the null vector of Zhang's system is then B itself, which lets
// a test put the conic (and so each failure) where it wants.
std::vector<Eigen::Matrix3d> homographies_for_conic(const Eigen::Matrix3d& b, std::size_t n,
                                                    unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<Eigen::Matrix3d> hs;
  for (int attempt = 0; hs.size() < n; ++attempt) {
    if (attempt > 10000) throw std::runtime_error("no homography pair fits this conic");
    const Eigen::Vector3d h1(u(rng), u(rng), u(rng));
    const double c = h1.dot(b * h1);
    if (std::abs(c) < 0.1) continue;
    // Basis of {x : h1ᵀBx = 0}.
    const Eigen::Vector3d bh1 = b * h1;
    const Eigen::Vector3d e1 = bh1.unitOrthogonal();
    const Eigen::Vector3d e2 = bh1.cross(e1).normalized();
    for (int tries = 0; tries < 50; ++tries) {
      const double ang = M_PI * u(rng);
      const Eigen::Vector3d dir = std::cos(ang) * e1 + std::sin(ang) * e2;
      const double q = dir.dot(b * dir);
      if (q * c <= 0.0 || std::abs(q) < 1e-3) continue;
      Eigen::Matrix3d h;
      h.col(0) = h1;
      h.col(1) = dir * std::sqrt(c / q);
      h.col(2) = Eigen::Vector3d(u(rng), u(rng), 1.0);
      hs.push_back(h);
      break;
    }
  }
  return hs;
}

TEST(ZhangIntrinsics, Failures) {
  struct Case {
    const char* name;
    Eigen::Matrix3d b;
    std::string text;
  };
  const auto sym = [](double b11, double b12, double b22, double b13, double b23, double b33) {
    Eigen::Matrix3d m;
    m << b11, b12, b13, b12, b22, b23, b13, b23, b33;
    return m;
  };
  const std::string singular = "singular matrix or degenerate configuration";
  const Case cases[] = {
      {"B11 zero", sym(0.0, 0.0, 1.0, 0.0, 0.0, 1.0), singular},
      {"B11·B22 = B12²", sym(1.0, 1.0, 1.0, 0.0, 0.0, 1.0), singular},
      {"lambda against B11", sym(1.0, 0.0, 1.0, 0.0, 0.0, -1.0),
       "numerical failure: invalid sign for lambda; check homographies"},
      // λ and B11 agree but D < 0: fy would be the root of a negative number.
      {"indefinite conic", sym(1.0, 0.0, -1.0, 0.0, 0.0, 1.0),
       "numerical failure: intrinsics from homographies are not finite (image of the absolute "
       "conic is not positive definite); check homographies"},
  };
  for (const auto& c : cases) {
    const auto got = PlanarIntrinsicsLinearInit::from_homographies(homographies_for_conic(c.b, 4, 3));
    ASSERT_FALSE(got.has_value()) << c.name << " gave fx " << got->fx << " fy " << got->fy;
    EXPECT_EQ(got.error().to_string(), c.text) << c.name;
  }
  const auto two = exact_homographies({800, 800, 320, 240, 0}, 2, 1);
  const auto got = PlanarIntrinsicsLinearInit::from_homographies(two);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "insufficient data: need 3, got 2");
}

TEST(ZhangIntrinsics, FocalLengthsAtTheTruePrincipalPoint) {
  // With the principal point given, exact homographies give the focal lengths exactly,
  // whatever their scale and sign.
  const FxFyCxCySkew k{1200.0, 1150.0, 512.0, 400.0, 0.0};
  auto hs = exact_homographies(k, 5, 11);
  const auto got = PlanarIntrinsicsLinearInit::focal_lengths_at(hs, k.cx, k.cy);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  expect_intrinsics_near(*got, k, 1e-9);
  const double factors[] = {-1.0, 3.7, -0.02};
  for (std::size_t i = 0; i < hs.size(); ++i) hs[i] *= factors[i % 3];
  const auto scaled = PlanarIntrinsicsLinearInit::focal_lengths_at(hs, k.cx, k.cy);
  ASSERT_TRUE(scaled.has_value());
  expect_intrinsics_near(*scaled, k, 1e-9);

  // A principal point 100 px off still gives finite, positive focal lengths near the
  // truth, and the point comes back as it was given.
  const auto off = PlanarIntrinsicsLinearInit::focal_lengths_at(hs, k.cx + 100.0, k.cy - 60.0);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->cx, k.cx + 100.0);
  EXPECT_EQ(off->cy, k.cy - 60.0);
  EXPECT_EQ(off->skew, 0.0);
  EXPECT_NEAR(off->fx, k.fx, 0.2 * k.fx);
  EXPECT_NEAR(off->fy, k.fy, 0.2 * k.fy);

  hs.resize(2);
  const auto two = PlanarIntrinsicsLinearInit::focal_lengths_at(hs, k.cx, k.cy);
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().to_string(), "insufficient data: need 3, got 2");
}

// ---------------------------------------------------------------------------------
// Planar pose

// The (x, y) of the default grid's points: a view that sees the whole target.
std::vector<Eigen::Vector2d> grid_xy(const GridSpec& g = {}) {
  std::vector<Eigen::Vector2d> out;
  for (const Eigen::Vector3d& p : lumetra_test::grid_points(g)) out.push_back(p.head<2>());
  return out;
}

void expect_pose_near(const Iso3& got, const Iso3& want, double tol) {
  EXPECT_LT((got.rotation_matrix() - want.rotation_matrix()).norm(), tol);
  EXPECT_LT((got.translation - want.translation).norm(), tol);
  EXPECT_NEAR(got.rotation.norm(), 1.0, 1e-12);
}

TEST(PlanarPose, RecoversThePoseUnderAnyScale) {
  const FxFyCxCySkew k{800.0, 780.0, 640.0, 360.0, 1.5};
  std::mt19937 rng(9);
  for (int i = 0; i < 5; ++i) {
    const Iso3 pose = lumetra_test::varied_pose(rng, {}, 0.6);
    const Eigen::Matrix3d h = lumetra_test::pose_homography(k.k_matrix(), pose);
    for (double s : {1.0, 250.0, -1.0, -0.003}) {
      const auto got = lumetra_linear::estimate_planar_pose_from_h(k.k_matrix(), s * h, grid_xy());
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      expect_pose_near(*got, pose, 1e-9);
    }
  }
}

TEST(PlanarPose, NoisyViewsGiveNearbyPoses) {
  // Pinhole views with 0.3 px noise at about 0.6 m: the DLT homography and the pose
  // from it should land within a fraction of a degree and a few millimetres.
  auto cam = lumetra_test::reference_camera();
  cam.dist = BrownConrady5{};
  const auto synth = lumetra_test::make_planar(cam, 8, 0.3, 31);
  for (std::size_t i = 0; i < synth.dataset.views.size(); ++i) {
    const auto& obs = synth.dataset.views[i].obs;
    const auto h = lumetra_geometry::dlt_homography(obs.planar_points(), obs.points_2d);
    ASSERT_TRUE(h.has_value());
    const auto pose = lumetra_linear::estimate_planar_pose_from_h(cam.k.k_matrix(), *h, obs.planar_points());
    ASSERT_TRUE(pose.has_value());
    const Iso3& truth = synth.camera_se3_target[i];
    const double angle = Eigen::AngleAxisd(pose->rotation_matrix().transpose() * truth.rotation_matrix()).angle();
    EXPECT_LT(angle, 0.5 * M_PI / 180.0) << "view " << i;
    EXPECT_LT((pose->translation - truth.translation).norm(), 0.005) << "view " << i;
  }
}

TEST(PlanarPose, PutsTheObservedPointsInFrontWhereTheOriginIsBehind) {
  // A steep view (60° about x) of a large board that sees only its far rows: the
  // board's origin lies 0.1 m behind the camera's plane, the observed corners 0.07 to
  // 0.21 m in front of it. Every scale of the homography, of either sign, gives the
  // view's own pose, never the one mirrored through the camera centre.
  const FxFyCxCySkew k{500.0, 495.0, 640.0, 480.0, 0.0};
  const Iso3 pose = Iso3::from_matrix_translation(
      Eigen::AngleAxisd(M_PI / 3.0, Eigen::Vector3d::UnitX()).toRotationMatrix(), Eigen::Vector3d(-0.26, -0.15, -0.1));
  std::vector<Eigen::Vector2d> seen;
  for (const Eigen::Vector2d& p : grid_xy({14, 10, 0.04})) {
    if (p.y() >= 0.2 && p.x() >= 0.12 && p.x() <= 0.4) seen.push_back(p);
  }
  for (const Eigen::Vector2d& p : seen) ASSERT_GT(pose.transform_point({p.x(), p.y(), 0.0}).z(), 0.05);
  const Eigen::Matrix3d h = lumetra_test::pose_homography(k.k_matrix(), pose);
  for (double s : {1.0, -1.0, 1.0 / h(2, 2), -250.0}) {
    const auto got = PlanarPoseSolver::from_homography(k.k_matrix(), s * h, seen);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    expect_pose_near(*got, pose, 1e-9);
  }
}

TEST(PlanarPose, KeepsTheObservedPointsInFrontUnderACameraMatrixFarOff) {
  // A steep view (78°) of the whole 14 × 10 board through fx 500, and a closed-form
  // camera matrix at a third of that: the rotation nearest to K⁻¹H's columns, turned
  // about the board's origin, puts 11 of the far corners behind the camera. The pose
  // keeps the observed points' centroid on its ray instead, and every corner in front.
  const Eigen::Matrix3d truth = FxFyCxCySkew{500.0, 495.0, 640.0, 480.0, 0.0}.k_matrix();
  const Eigen::Matrix3d far_off = FxFyCxCySkew{180.0, 160.0, 680.0, 490.0, 0.0}.k_matrix();
  const Iso3 pose = Iso3::from_matrix_translation(
      Eigen::AngleAxisd(1.36, Eigen::Vector3d(-0.92, 0.29, 0.27).normalized()).toRotationMatrix(),
      Eigen::Vector3d(-0.008, -0.164, 0.658));
  std::vector<Eigen::Vector2d> seen;
  for (const Eigen::Vector2d& p : grid_xy({14, 10, 0.04})) {
    const Eigen::Vector3d x = pose.transform_point({p.x(), p.y(), 0.0});
    const Eigen::Vector3d px = truth * x / x.z();
    if (x.z() > 0.05 && px.x() > 0.0 && px.x() < 1280.0 && px.y() > 0.0 && px.y() < 960.0) seen.push_back(p);
  }
  ASSERT_EQ(seen.size(), 129u);
  const Eigen::Matrix3d h = lumetra_test::pose_homography(truth, pose);
  const auto in_front = [&](const Iso3& got) {
    for (const Eigen::Vector2d& p : seen) {
      if (!(got.transform_point({p.x(), p.y(), 0.0}).z() > 0.0)) return false;
    }
    return true;
  };
  const auto got = PlanarPoseSolver::from_homography(far_off, h, seen);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(in_front(*got));
  Eigen::Vector2d centroid = Eigen::Vector2d::Zero();
  for (const Eigen::Vector2d& p : seen) centroid += p / static_cast<double>(seen.size());
  const Eigen::Vector3d ray = far_off.inverse() * h * Eigen::Vector3d(centroid.x(), centroid.y(), 1.0);
  const Eigen::Vector3d at = got->transform_point({centroid.x(), centroid.y(), 0.0});
  EXPECT_LT(at.normalized().cross(ray.normalized()).norm(), 1e-12);
  // The same anchor when asked for; with the true matrix both anchors give the pose.
  const auto asked = PlanarPoseSolver::from_homography(far_off, h, seen, lumetra_linear::PoseAnchor::ObservedCentroid);
  ASSERT_TRUE(asked.has_value());
  expect_pose_near(*asked, *got, 1e-12);
  for (const auto anchor : {lumetra_linear::PoseAnchor::OriginWhereSeen, lumetra_linear::PoseAnchor::ObservedCentroid}) {
    const auto exact = PlanarPoseSolver::from_homography(truth, h, seen, anchor);
    ASSERT_TRUE(exact.has_value());
    expect_pose_near(*exact, pose, 1e-9);
  }
}

TEST(PlanarPose, HalfTurnAboutXTakesTheSecondBranch) {
  const FxFyCxCySkew k{800.0, 780.0, 640.0, 360.0, 0.0};
  const Iso3 pose = Iso3::from_matrix_translation(Eigen::Vector3d(1, -1, -1).asDiagonal().toDenseMatrix(),
                                                  Eigen::Vector3d(0.01, 0.02, 0.8));
  const auto got =
      PlanarPoseSolver::from_homography(k.k_matrix(), lumetra_test::pose_homography(k.k_matrix(), pose), grid_xy());
  ASSERT_TRUE(got.has_value());
  EXPECT_NEAR(got->rotation[0], 1.0, 1e-12);
  EXPECT_NEAR(got->rotation[3], 0.0, 1e-12);
}

TEST(PlanarPose, Failures) {
  const Eigen::Matrix3d k = FxFyCxCySkew{800.0, 780.0, 640.0, 360.0, 0.0}.k_matrix();
  Eigen::Matrix3d k_flat = k;
  k_flat(1, 1) = 0.0;
  Eigen::Matrix3d zero_first = Eigen::Matrix3d::Identity();
  zero_first.col(0).setZero();
  Eigen::Matrix3d parallel = Eigen::Matrix3d::Identity();
  parallel.col(1) = parallel.col(0);  // r1 × r2 = 0
  struct Case {
    const char* name;
    Eigen::Matrix3d k, h;
  };
  const Case cases[] = {
      {"fy = 0", k_flat, Eigen::Matrix3d::Identity()},
      {"zero first column", k, zero_first},
      {"parallel columns", k, parallel},
  };
  for (const auto& c : cases) {
    const auto got = PlanarPoseSolver::from_homography(c.k, c.h, grid_xy());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().is<lumetra_linear::error::Singular>()) << c.name;
  }
  const auto none = PlanarPoseSolver::from_homography(k, Eigen::Matrix3d::Identity(), {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "insufficient data: need 1, got 0");
}

// ---------------------------------------------------------------------------------
// Distortion fit

struct FitData {
  FxFyCxCySkew k;
  std::vector<lumetra_core::View<MetaHomography>> views;
};

// Views whose pixels are the camera's own projections (with the given distortion) and
// whose homographies are the exact undistorted ones.
FitData fit_data(const BrownConrady5& d, std::size_t num_views = 4, unsigned seed = 2) {
  auto cam = lumetra_test::reference_camera();
  cam.dist = d;
  const auto synth = lumetra_test::make_planar(cam, num_views, 0.0, seed);
  FitData out{cam.k, {}};
  for (std::size_t i = 0; i < num_views; ++i) {
    out.views.push_back({synth.dataset.views[i].obs,
                         MetaHomography{lumetra_test::pose_homography(cam.k.k_matrix(), synth.camera_se3_target[i])}});
  }
  return out;
}

TEST(DistortionFit, RecoversKnownCoefficients) {
  struct Case {
    const char* name;
    bool fix_k3, fix_tangential;
  };
  for (const Case& c : {Case{"all five", false, false}, Case{"k3 fixed", true, false},
                        Case{"tangential fixed", false, true}, Case{"both fixed", true, true}}) {
    BrownConrady5 truth = lumetra_test::reference_camera().dist;
    if (c.fix_k3) truth.k3 = 0.0;
    if (c.fix_tangential) truth.p1 = truth.p2 = 0.0;
    const auto data = fit_data(truth);
    const auto got = estimate_distortion_from_homographies(data.k, data.views,
                                                           DistortionFitOptions{8, c.fix_tangential, c.fix_k3});
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
    // Observation minus ideal point is exactly linear in the coefficients; only the
    // 1e-9 ridge and rounding separate the fit from the truth. The radial columns
    // x·r², x·r⁴, x·r⁶ are nearly collinear over the image, so the ridge moves k2 and
    // k3 along that direction while the distortion itself stays put: check the
    // displacement it predicts over the imaged radius, and the coefficients loosely.
    double worst = 0.0;
    const Eigen::Matrix3d k_inv = data.k.k_matrix().inverse();
    for (const auto& v : data.views) {
      for (const auto& p : v.obs.points_3d) {
        const Eigen::Vector2d ideal = (k_inv * v.meta.h * Eigen::Vector3d(p.x(), p.y(), 1.0)).hnormalized();
        worst = std::max(worst, (got->distort(ideal) - truth.distort(ideal)).norm());
      }
    }
    EXPECT_LT(worst * 800.0, 1e-3) << c.name << " (pixels at fx = 800)";
    EXPECT_NEAR(got->k1, truth.k1, 1e-4) << c.name;
    EXPECT_NEAR(got->k2, truth.k2, 1e-3) << c.name;
    EXPECT_NEAR(got->k3, truth.k3, 5e-3) << c.name;
    EXPECT_NEAR(got->p1, truth.p1, 1e-7) << c.name;
    EXPECT_NEAR(got->p2, truth.p2, 1e-7) << c.name;
    if (c.fix_k3) EXPECT_EQ(got->k3, 0.0) << c.name;
    if (c.fix_tangential) EXPECT_EQ(got->p1, 0.0) << c.name;
    if (c.fix_tangential) EXPECT_EQ(got->p2, 0.0) << c.name;
    EXPECT_EQ(got->iters, 8u);
  }
}

TEST(DistortionFit, NoDistortionGivesZeros) {
  const auto data = fit_data(BrownConrady5{});
  const auto got = estimate_distortion_from_homographies(data.k, data.views, DistortionFitOptions{3, false, false});
  ASSERT_TRUE(got.has_value());
  for (double c : {got->k1, got->k2, got->k3, got->p1, got->p2}) EXPECT_NEAR(c, 0.0, 1e-12);
  EXPECT_EQ(got->iters, 3u);
}

lumetra_core::View<MetaHomography> first_points(const lumetra_core::View<MetaHomography>& v, std::size_t n) {
  auto out = v;
  out.obs.points_3d.resize(n);
  out.obs.points_2d.resize(n);
  return out;
}

TEST(DistortionFit, Failures) {
  const auto data = fit_data(lumetra_test::reference_camera().dist);
  const auto& v = data.views[0];
  FxFyCxCySkew k_flat = data.k;
  k_flat.fy = 0.0;

  // A homography that sends the target point (1, 0) to infinity: that point fills no
  // rows, so it must not count towards the minimum.
  auto vanishing = first_points(v, 5);
  vanishing.meta.h << 1, 0, 0, 0, 1, 0, 1, 0, -1;
  vanishing.obs.points_3d[4] = Eigen::Vector3d(1.0, 0.0, 0.0);

  // Ideal points all within a normalised radius of 1e-3 of the principal point.
  auto central = first_points(v, 6);
  central.meta.h = data.k.k_matrix() * Eigen::Vector3d(1e-4, 1e-4, 1.0).asDiagonal();

  struct Case {
    const char* name;
    FxFyCxCySkew k;
    lumetra_core::View<MetaHomography> view;
    DistortionFitOptions opts;
    std::string text;
  };
  const Case cases[] = {
      {"two unknowns, two points", data.k, first_points(v, 2), {8, true, true},
       "insufficient data: need 3, got 2"},
      {"five unknowns, four points", data.k, first_points(v, 4), {8, false, false},
       "insufficient data: need 5, got 4"},
      {"point at infinity not counted", data.k, vanishing, {8, false, false},
       "insufficient data: need 5, got 4"},
      {"fy = 0 before points", k_flat, first_points(v, 10), {8, false, false},
       "singular matrix or degenerate configuration"},
      {"all points central", data.k, central, {8, false, false},
       "invalid input: degenerate configuration for distortion estimation"},
  };
  for (const auto& c : cases) {
    const std::vector<lumetra_core::View<MetaHomography>> views{c.view};
    const auto got = estimate_distortion_from_homographies(c.k, views, c.opts);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().to_string(), c.text) << c.name;
  }
}

// ---------------------------------------------------------------------------------
// Iterative intrinsics

IterativeIntrinsicsOptions iterative_opts(std::size_t passes, bool fix_k3 = true, bool zero_skew = true) {
  IterativeIntrinsicsOptions o;
  o.distortion_fit = DistortionFitOptions{8, false, fix_k3};
  o.iterations = passes;
  o.zero_skew = zero_skew;
  return o;
}

TEST(IterativeIntrinsics, PinholeViewsAreExactAfterEveryPass) {
  auto cam = lumetra_test::reference_camera();
  cam.dist = BrownConrady5{};
  const auto synth = lumetra_test::make_planar(cam, 6, 0.0, 21);
  for (std::size_t passes : {0, 1, 4}) {
    const auto got = estimate_intrinsics_iterative(synth.dataset, iterative_opts(passes, false));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    expect_intrinsics_near(got->intrinsics, cam.k, 1e-6, fmt::format("{} passes", passes));
    for (double c : {got->distortion.k1, got->distortion.k2, got->distortion.k3, got->distortion.p1,
                     got->distortion.p2}) {
      EXPECT_NEAR(c, 0.0, 1e-8);
    }
  }
}

TEST(IterativeIntrinsics, ConvergesToTheTrueCamera) {
  // The alternation is a fixed-point iteration whose fixed point is the true camera; it
  // contracts slowly when radial distortion and focal length trade off, so the test
  // runs many passes. Noise-free, the remaining error is the iteration's, not data's.
  auto cam = lumetra_test::reference_camera();
  cam.dist.k3 = 0.0;
  const auto synth = lumetra_test::make_planar(cam, 12, 0.0, 3, {}, 0.5);
  const auto zhang_only = estimate_intrinsics_iterative(synth.dataset, iterative_opts(0));
  const auto got = estimate_intrinsics_iterative(synth.dataset, iterative_opts(400));
  ASSERT_TRUE(zhang_only.has_value() && got.has_value());
  EXPECT_LT(std::abs(got->intrinsics.fx - cam.k.fx), 0.1 * std::abs(zhang_only->intrinsics.fx - cam.k.fx));
  EXPECT_NEAR(got->intrinsics.fx, cam.k.fx, 1e-5 * cam.k.fx);
  EXPECT_NEAR(got->intrinsics.fy, cam.k.fy, 1e-5 * cam.k.fy);
  EXPECT_NEAR(got->intrinsics.cx, cam.k.cx, 0.02);
  EXPECT_NEAR(got->intrinsics.cy, cam.k.cy, 0.02);
  EXPECT_EQ(got->intrinsics.skew, 0.0);
  EXPECT_NEAR(got->distortion.k1, cam.dist.k1, 1e-4);
  EXPECT_NEAR(got->distortion.k2, cam.dist.k2, 1e-3);
  EXPECT_EQ(got->distortion.k3, 0.0);
  EXPECT_NEAR(got->distortion.p1, cam.dist.p1, 1e-5);
  EXPECT_NEAR(got->distortion.p2, cam.dist.p2, 1e-5);
}

TEST(IterativeIntrinsics, NoisyViewsStayWithinWhatTheNoiseExplains) {
  // 0.3 px noise on 20 views of 54 points: the linear estimate is a starting point for
  // the refinement, so the bounds are those of a usable seed: focal lengths within 1%,
  // principal point within 8 px, k1 within 0.02. Noise-free data with the same
  // passes must do clearly better, so the error is the noise's.
  auto cam = lumetra_test::reference_camera();
  cam.dist.k3 = 0.0;
  for (unsigned seed : {4u, 5u}) {
    const auto noisy = lumetra_test::make_planar(cam, 20, 0.3, seed, {}, 0.5);
    const auto got = estimate_intrinsics_iterative(noisy.dataset, iterative_opts(300));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_NEAR(got->intrinsics.fx, cam.k.fx, 0.01 * cam.k.fx);
    EXPECT_NEAR(got->intrinsics.fy, cam.k.fy, 0.01 * cam.k.fy);
    EXPECT_NEAR(got->intrinsics.cx, cam.k.cx, 8.0);
    EXPECT_NEAR(got->intrinsics.cy, cam.k.cy, 8.0);
    EXPECT_NEAR(got->distortion.k1, cam.dist.k1, 0.02);
    EXPECT_TRUE(std::isfinite(got->distortion.k2));
  }
}

TEST(IterativeIntrinsics, OptionsShapeTheResult) {
  const auto cam = lumetra_test::reference_camera();
  const auto synth = lumetra_test::make_planar(cam, 6, 0.2, 8);

  // No passes: Zhang's intrinsics and zero distortion carrying the option's iters.
  auto opts = iterative_opts(0, false, false);
  opts.distortion_fit.iters = 13;
  const auto zero = estimate_intrinsics_iterative(synth.dataset, opts);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->distortion, (BrownConrady5{0, 0, 0, 0, 0, 13}));
  std::vector<Eigen::Matrix3d> hs;
  for (const auto& v : synth.dataset.views) hs.push_back(*lumetra_geometry::dlt_homography(v.obs.planar_points(), v.obs.points_2d));
  const auto zhang = PlanarIntrinsicsLinearInit::from_homographies(hs);
  ASSERT_TRUE(zhang.has_value());
  EXPECT_EQ(zero->intrinsics, *zhang);
  EXPECT_NE(zero->intrinsics.skew, 0.0);

  for (std::size_t passes : {0, 3}) {
    const auto skew_free = estimate_intrinsics_iterative(synth.dataset, iterative_opts(passes, false, true));
    ASSERT_TRUE(skew_free.has_value());
    EXPECT_EQ(skew_free->intrinsics.skew, 0.0);
  }
  auto fixed = iterative_opts(3, true, true);
  fixed.distortion_fit.fix_tangential = true;
  const auto radial = estimate_intrinsics_iterative(synth.dataset, fixed);
  ASSERT_TRUE(radial.has_value());
  EXPECT_EQ(radial->distortion.k3, 0.0);
  EXPECT_EQ(radial->distortion.p1, 0.0);
  EXPECT_EQ(radial->distortion.p2, 0.0);
  EXPECT_NE(radial->distortion.k1, 0.0);
}

TEST(IterativeIntrinsics, FailedPassKeepsThePreviousEstimate) {
  // A small target far away on the optical axis: its homographies are fine (the
  // collinearity scan's thresholds are absolute, so the squares stay millimetres), but
  // every ideal point lies within a normalised radius of 1e-3, so the first pass's
  // distortion fit fails and the result is Zhang's estimate, as a success.
  auto cam = lumetra_test::reference_camera();
  cam.dist = BrownConrady5{};
  const GridSpec tiny{9, 6, 0.002};
  std::mt19937 rng(17);
  lumetra_core::PlanarDataset ds;
  for (int i = 0; i < 5; ++i) {
    const Iso3 pose = lumetra_test::varied_pose(rng, tiny, 20.0, 0.0);
    ds.views.push_back({lumetra_test::observe(cam, pose, lumetra_test::grid_points(tiny), 0.0, rng), {}});
  }
  const auto none = estimate_intrinsics_iterative(ds, iterative_opts(0));
  const auto some = estimate_intrinsics_iterative(ds, iterative_opts(5));
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  ASSERT_TRUE(some.has_value()) << some.error().to_string();
  EXPECT_EQ(some->intrinsics, none->intrinsics);
  EXPECT_EQ(some->distortion, none->distortion);
}

TEST(IterativeIntrinsics, RawHomographiesFromTheCallerGiveTheSameEstimate) {
  // The caller's raw homographies replace the estimator's own computation of them; with
  // a view that has none (its target points on a line), the valid views are the same
  // and the estimate is the same to the last bit, whatever the number of passes.
  const auto synth = lumetra_test::make_planar(lumetra_test::reference_camera(), 7, 0.3, 12);
  auto ds = synth.dataset;
  for (auto& p : ds.views[3].obs.points_3d) p.y() = 0.0;
  const auto raw = lumetra_linear::iterative_intrinsics::raw_view_homographies(ds);
  ASSERT_EQ(raw.size(), 6u);
  for (std::size_t passes : {0, 1, 3}) {
    const auto own = estimate_intrinsics_iterative(ds, iterative_opts(passes, false));
    const auto given = estimate_intrinsics_iterative(ds, iterative_opts(passes, false), &raw);
    ASSERT_TRUE(own.has_value() && given.has_value());
    EXPECT_EQ(given->intrinsics, own->intrinsics) << passes << " passes";
    EXPECT_EQ(given->distortion, own->distortion) << passes << " passes";
  }
}

TEST(IterativeIntrinsics, AHeldPrincipalPointStaysAndTheRestConverges) {
  // Held at the true principal point, the passes estimate the focal lengths and the
  // distortion alone; the point itself never moves.
  auto cam = lumetra_test::reference_camera();
  cam.dist.k3 = 0.0;
  const auto synth = lumetra_test::make_planar(cam, 12, 0.0, 3, {}, 0.5);
  auto opts = iterative_opts(400);
  opts.principal_point = Eigen::Vector2d(cam.k.cx, cam.k.cy);
  const auto got = estimate_intrinsics_iterative(synth.dataset, opts);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->intrinsics.cx, cam.k.cx);
  EXPECT_EQ(got->intrinsics.cy, cam.k.cy);
  EXPECT_EQ(got->intrinsics.skew, 0.0);
  // The alternation contracts slowly (see ConvergesToTheTrueCamera), and more slowly
  // with the point held: after 400 passes the focal lengths are within 1e-4.
  EXPECT_NEAR(got->intrinsics.fx, cam.k.fx, 1e-4 * cam.k.fx);
  EXPECT_NEAR(got->intrinsics.fy, cam.k.fy, 1e-4 * cam.k.fy);
  EXPECT_NEAR(got->distortion.k1, cam.dist.k1, 1e-4);
}

TEST(IterativeIntrinsics, ObservedPixelBounds) {
  lumetra_core::PlanarDataset ds;
  EXPECT_FALSE(lumetra_linear::observed_pixel_bounds(ds).has_value());
  const auto synth = lumetra_test::make_planar(lumetra_test::reference_camera(), 4, 0.0, 6);
  const auto bounds = lumetra_linear::observed_pixel_bounds(synth.dataset);
  ASSERT_TRUE(bounds.has_value());
  Eigen::Vector2d lo(1e300, 1e300), hi(-1e300, -1e300);
  for (const auto& v : synth.dataset.views) {
    for (const auto& p : v.obs.points_2d) {
      lo = lo.cwiseMin(p);
      hi = hi.cwiseMax(p);
      EXPECT_TRUE(bounds->contains(p.x(), p.y()));
    }
  }
  EXPECT_EQ(bounds->min, lo);
  EXPECT_EQ(bounds->max, hi);
  EXPECT_EQ(bounds->centre(), 0.5 * (lo + hi));
  EXPECT_FALSE(bounds->contains(hi.x() + 1.0, lo.y()));
}

TEST(IterativeIntrinsics, TooFewViewsOrHomographies) {
  const auto synth = lumetra_test::make_planar(lumetra_test::reference_camera(), 5, 0.0, 6);
  auto two = synth.dataset;
  two.views.resize(2);
  auto collinear = synth.dataset;
  for (int i : {0, 2, 4}) {
    for (auto& p : collinear.views[i].obs.points_3d) p.y() = 0.0;  // target points on a line
  }
  const std::pair<lumetra_core::PlanarDataset, std::string> cases[] = {
      {two, "insufficient data: need 3, got 2"},
      {collinear, "insufficient data: need 3, got 2"},
  };
  for (const auto& [ds, text] : cases) {
    const auto got = estimate_intrinsics_iterative(ds, iterative_opts(2));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), text);
  }
}

}  // namespace
