#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "core/camera.hpp"
#include "core/parallel.hpp"
#include "cores_test_support.hpp"
#include "geometry/homography.hpp"
#include "linear/homography_decomp.hpp"

namespace {

using lumetra_core::FxFyCxCySkew;
using lumetra_core::Iso3;
using lumetra_core::NoMeta;
using lumetra_core::ScheimpflugCamera;
using lumetra_core::ScheimpflugParams;
using lumetra_core::View;
namespace si = lumetra_linear::scheimpflug_init;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::vector<double> kTiltX = {-0.16, -0.12, -0.08, -0.04, 0.0, 0.04, 0.08, 0.12, 0.16};
const std::vector<double> kTiltY = {-0.04, -0.02, 0.0, 0.02, 0.04};
const FxFyCxCySkew kTrueK{1200.0, 1180.0, 650.0, 500.0, 0.0};

Iso3 pose(double rx, double ry, double rz, const Eigen::Vector3d& t) {
  const Eigen::Quaterniond q = Eigen::AngleAxisd(rz, Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(ry, Eigen::Vector3d::UnitY()) *
                               Eigen::AngleAxisd(rx, Eigen::Vector3d::UnitX());
  return Iso3::from_eigen(q, t);
}

// Noise-free views of an 8×6 grid (20 mm) through a zero-skew, distortion-free camera
// with the given sensor tilt, from five well-spread poses.
std::vector<View<NoMeta>> views_of(const ScheimpflugParams& tilt) {
  ScheimpflugCamera cam;
  cam.sensor = tilt.compile();
  cam.k = kTrueK;
  const std::vector<Iso3> poses = {
      pose(0.3, -0.2, 0.1, {-0.08, -0.06, 0.6}), pose(-0.25, 0.25, -0.2, {-0.07, -0.05, 0.7}),
      pose(0.15, 0.35, 0.4, {-0.06, -0.08, 0.65}), pose(-0.35, -0.1, 0.0, {-0.09, -0.04, 0.55}),
      pose(0.05, -0.3, -0.35, {-0.05, -0.07, 0.75})};
  std::vector<View<NoMeta>> views;
  for (const Iso3& p : poses) {
    View<NoMeta> v;
    for (int r = 0; r < 6; ++r) {
      for (int c = 0; c < 8; ++c) {
        const Eigen::Vector3d x(0.02 * c, 0.02 * r, 0.0);
        v.obs.points_3d.push_back(x);
        v.obs.points_2d.push_back(*cam.project_point_c(p * x));
      }
    }
    views.push_back(v);
  }
  return views;
}

Eigen::Matrix3d conic_of(const std::vector<View<NoMeta>>& views) {
  std::vector<Eigen::Matrix3d> hs;
  for (const auto& v : views) hs.push_back(*lumetra_geometry::dlt_homography(v.obs.planar_points(), v.obs.points_2d));
  auto conic = si::target_conic_from_homographies(hs);
  EXPECT_TRUE(conic.has_value());
  return *conic;
}

// The untilted camera with the same conic: K·H = (K·M)·R with M upper triangular (see
// the decomposition's header), so K·M is what Zhang's method sees.
Eigen::Matrix3d equivalent_untilted_k(const si::CandidateSeed& c) {
  const double cx = std::cos(c.sensor.tilt_x), sx = std::sin(c.sensor.tilt_x);
  const double cy = std::cos(c.sensor.tilt_y), sy = std::sin(c.sensor.tilt_y);
  Eigen::Matrix3d rx, ry, m;
  rx << 1, 0, 0, 0, cx, sx, 0, -sx, cx;
  ry << cy, 0, -sy, 0, 1, 0, sy, 0, cy;
  const Eigen::Matrix3d r = ry * rx;
  m << r(2, 2), 0, -r(0, 2), 0, r(2, 2), -r(1, 2), 0, 0, 1;
  return c.intrinsics.k_matrix() * m;
}

si::TiltParams params_of(const si::CandidateSeed& c, double scale) {
  si::TiltParams p;
  p << std::log(c.intrinsics.fx), std::log(c.intrinsics.fy), c.intrinsics.cx / scale, c.intrinsics.cy / scale,
      c.sensor.tilt_x, c.sensor.tilt_y;
  return p;
}

double cost(const si::CandidateSeed& c, const Eigen::Matrix3d& target) {
  return si::conic_residual(c, target)->squaredNorm();
}

std::string err_text(const auto& r) { return r.has_value() ? std::string("<ok>") : r.error().to_string(); }

TEST(NormalizeSymmetricMatrix, ScaleFreeAndRefusesWhatCannotBeNormalised) {
  auto id = si::normalize_symmetric_matrix(Eigen::Matrix3d::Identity());
  ASSERT_TRUE(id.has_value());
  EXPECT_LT((*id - Eigen::Matrix3d::Identity() / std::sqrt(3.0)).norm(), 1e-16);

  Eigen::Matrix3d m;
  m << 4, -1, 2, -1, 3, 0.5, 2, 0.5, 7;
  const auto a = si::normalize_symmetric_matrix(m);
  const auto b = si::normalize_symmetric_matrix(-250.0 * m);
  ASSERT_TRUE(a && b);
  EXPECT_LT((*a + *b).norm(), 1e-15);  // positive scale drops out, the sign stays

  Eigen::Matrix3d with_nan = m;
  with_nan(2, 0) = kNaN;  // below the diagonal: still looked at
  Eigen::Matrix3d tiny = Eigen::Matrix3d::Identity() * 1e-17;
  for (const auto& bad : {Eigen::Matrix3d(Eigen::Matrix3d::Zero()), with_nan, tiny}) {
    EXPECT_FALSE(si::normalize_symmetric_matrix(bad).has_value()) << bad;
  }
}

TEST(TiltDecomposition, TrueCameraFitsTheEstimatedConic) {
  // B̂ is the normalised conic of the true tilted camera, so its residual is rounding.
  const ScheimpflugParams tilt{0.05, -0.03};
  const Eigen::Matrix3d target = conic_of(views_of(tilt));
  const auto r = si::conic_residual({tilt, kTrueK}, target);
  ASSERT_TRUE(r.has_value());
  EXPECT_LT(r->norm(), 1e-13);
  // A camera off by 1 % in fx does not.
  FxFyCxCySkew off = kTrueK;
  off.fx *= 1.01;
  EXPECT_GT(si::conic_residual({tilt, off}, target)->norm(), 1e-9);
  // An exactly singular K·H has no conic.
  off.fx = 0.0;
  EXPECT_FALSE(si::conic_residual({ScheimpflugParams{}, off}, target).has_value());
}

TEST(TiltDecomposition, NoiseFreeTiltedCameraGivesCandidatesThatFitItsConic) {
  const ScheimpflugParams tilt{0.05, -0.03};
  const auto views = views_of(tilt);
  const Eigen::Matrix3d target = conic_of(views);
  auto candidates = si::homography_tilt_candidates(views, kTiltX, kTiltY, 0.3);
  ASSERT_TRUE(candidates.has_value()) << err_text(candidates);
  EXPECT_EQ(candidates->size(), kTiltX.size() * kTiltY.size());

  // The conic fixes the tilt only together with the intrinsics, so each seed ends at its
  // own (near-)exact fit: every candidate fits B̂ far better than a start does (~1e-8),
  // and one lies within the seed grid's resolution of the true tilt.
  double nearest = 1.0;
  for (const auto& c : *candidates) {
    EXPECT_EQ(c.intrinsics.skew, 0.0);
    EXPECT_LT(cost(c, target), 1e-13);
    nearest = std::min(nearest, std::hypot(c.sensor.tilt_x - tilt.tilt_x, c.sensor.tilt_y - tilt.tilt_y));
  }
  EXPECT_LT(nearest, 0.01);

  // The zero-tilt start begins at Zhang's intrinsics, which are exactly the equivalent
  // untilted camera K·M of the truth, and so stays there.
  const auto zero = std::find_if(candidates->begin(), candidates->end(), [](const si::CandidateSeed& c) {
    return std::abs(c.sensor.tilt_x) < 1e-9 && std::abs(c.sensor.tilt_y) < 1e-9;
  });
  ASSERT_NE(zero, candidates->end());
  const Eigen::Matrix3d expected = equivalent_untilted_k({tilt, kTrueK});
  EXPECT_LT((equivalent_untilted_k(*zero) - expected).norm() / expected.norm(), 1e-10);
}

TEST(TiltDecomposition, TheSameCandidatesOnAnyNumberOfThreads) {
  // The starts run on the worker pool and are collected in start order: the list, with
  // its duplicates dropped, is the same on one thread as on several, and from the views
  // as from their homographies.
  const auto views = views_of(ScheimpflugParams{0.05, -0.03});
  std::vector<Eigen::Matrix3d> hs;
  for (const auto& v : views) hs.push_back(*lumetra_geometry::dlt_homography(v.obs.planar_points(), v.obs.points_2d));
  const lumetra_test::CoresScope cores(4);  // several threads, even under taskset
  const auto many = si::homography_tilt_candidates(std::span<const Eigen::Matrix3d>(hs), kTiltX, kTiltY, 0.3);
  const lumetra_core::ThreadLimitScope single(1);
  const auto one = si::homography_tilt_candidates(views, kTiltX, kTiltY, 0.3);
  ASSERT_TRUE(many.has_value() && one.has_value());
  EXPECT_EQ(*many, *one);
}

TEST(TiltDecomposition, UntiltedCameraIsRecoveredFromTheZeroSeed) {
  const auto views = views_of(ScheimpflugParams{0.0, 0.0});
  auto candidates = si::homography_tilt_candidates(views, std::vector<double>{0.0}, std::vector<double>{0.0}, 0.3);
  ASSERT_TRUE(candidates.has_value()) << err_text(candidates);
  ASSERT_EQ(candidates->size(), 1u);
  const auto& c = candidates->front();
  EXPECT_LT(std::abs(c.sensor.tilt_x) + std::abs(c.sensor.tilt_y), 1e-10);
  EXPECT_NEAR(c.intrinsics.fx, kTrueK.fx, 1e-6);
  EXPECT_NEAR(c.intrinsics.fy, kTrueK.fy, 1e-6);
  EXPECT_NEAR(c.intrinsics.cx, kTrueK.cx, 1e-6);
  EXPECT_NEAR(c.intrinsics.cy, kTrueK.cy, 1e-6);
}

TEST(TiltDecomposition, AStartAtTheTrueCameraStaysThere) {
  const si::CandidateSeed truth{ScheimpflugParams{0.1, 0.02}, kTrueK};
  const Eigen::Matrix3d target = conic_of(views_of(truth.sensor));
  const double scale = 1190.0;
  std::size_t accepted = 0;
  const auto c = si::refine_tilt_start(params_of(truth, scale), scale, 0.3, target,
                                       [&](const si::TiltFitStep& s) { accepted += s.accepted; });
  ASSERT_TRUE(c.has_value());
  EXPECT_NEAR(c->sensor.tilt_x, 0.1, 1e-9);
  EXPECT_NEAR(c->sensor.tilt_y, 0.02, 1e-9);
  EXPECT_NEAR(c->intrinsics.fx, kTrueK.fx, 1e-5);
  EXPECT_NEAR(c->intrinsics.cy, kTrueK.cy, 1e-5);
  if (accepted == 0) {
    // Nothing could improve on it: the result is the start itself.
    EXPECT_EQ(*c, *si::map_tilt_params(params_of(truth, scale), scale, 0.3));
  }
}

TEST(TiltDecomposition, LoopFollowsItsDampingScheduleStepCapAndStopRule) {
  // Two starts far from any fit. The first (focal lengths of tens of pixels, principal
  // point far out) runs into the step cap and the damping floor; the second (focal
  // lengths off by a factor 2) overshoots in the flat valley and gets steps rejected.
  const Eigen::Matrix3d target = conic_of(views_of(ScheimpflugParams{0.05, -0.03}));
  const double scale = 1190.0;
  auto params = [](double fx, double fy, double a, double b, double tx, double ty) {
    si::TiltParams p;
    p << std::log(fx), std::log(fy), a, b, tx, ty;
    return p;
  };
  std::size_t capped = 0, rejected = 0, floored = 0;
  for (const si::TiltParams& p : {params(60.0, 240.0, 2.0, -1.5, 0.25, -0.2), params(600.0, 2400.0, 0.3, 0.6, 0.25, -0.2)}) {
    std::vector<si::TiltFitStep> trace;
    const auto c = si::refine_tilt_start(p, scale, 0.3, target, [&](const si::TiltFitStep& s) { trace.push_back(s); });
    ASSERT_TRUE(c.has_value());
    ASSERT_FALSE(trace.empty());
    ASSERT_LE(trace.size(), 24u);

    double lambda = 1e-6;
    double last_accepted_cost = trace.front().cost;
    for (std::size_t i = 0; i < trace.size(); ++i) {
      const auto& s = trace[i];
      EXPECT_EQ(s.iteration, i);
      EXPECT_EQ(s.lambda, lambda) << "iteration " << i;
      floored += s.lambda == 1e-12;
      EXPECT_LE(s.step.norm(), 0.25 * (1.0 + 1e-15));
      capped += s.step.norm() > 0.25 * (1.0 - 1e-12);
      EXPECT_EQ(s.accepted, s.trial_cost < s.cost);
      if (s.accepted) {
        lambda = std::max(0.3 * lambda, 1e-12);
        last_accepted_cost = s.trial_cost;
      } else {
        ++rejected;
        lambda = std::min(10.0 * lambda, 1e6);
        // A rejected step leaves p (and so the cost the next iteration starts from) alone.
        if (i + 1 < trace.size()) EXPECT_EQ(trace[i + 1].cost, s.cost);
      }
    }
    // Stop rule: early only after an accepted step shorter than 1e-8; the result is the
    // last accepted point, never a rejected trial.
    if (trace.size() < 24u) {
      EXPECT_TRUE(trace.back().accepted);
      EXPECT_LT(trace.back().step.norm(), 1e-8);
    }
    EXPECT_EQ(cost(*c, target), last_accepted_cost);
  }
  EXPECT_GT(capped, 0u);
  EXPECT_GT(rejected, 0u);
  EXPECT_GT(floored, 0u);
}

TEST(TiltDecomposition, MappingClampsTiltsAndRejectsInvalidCameras) {
  struct Case {
    const char* name;
    si::TiltParams p;
    bool valid;
  };
  auto params = [](double a, double b, double c, double d, double e, double f) {
    si::TiltParams p;
    p << a, b, c, d, e, f;
    return p;
  };
  const std::vector<Case> cases = {
      {"plain", params(std::log(900.0), std::log(880.0), 0.5, 0.4, 0.1, -0.05), true},
      {"tilts beyond the bound", params(0.0, 0.0, 0.0, 0.0, 0.5, -0.7), true},
      {"focal length overflows", params(800.0, 0.0, 0.0, 0.0, 0.0, 0.0), false},
      {"focal length underflows to zero", params(0.0, -800.0, 0.0, 0.0, 0.0, 0.0), false},
      {"NaN principal point", params(0.0, 0.0, kNaN, 0.0, 0.0, 0.0), false},
      {"NaN tilt", params(0.0, 0.0, 0.0, 0.0, 0.0, kNaN), false},
  };
  for (const auto& c : cases) {
    const auto m = si::map_tilt_params(c.p, 1000.0, 0.3);
    ASSERT_EQ(m.has_value(), c.valid) << c.name;
    if (!m) continue;
    EXPECT_EQ(m->intrinsics.fx, std::exp(c.p[0])) << c.name;
    EXPECT_EQ(m->intrinsics.cx, 1000.0 * c.p[2]) << c.name;
    EXPECT_EQ(m->intrinsics.skew, 0.0) << c.name;
    EXPECT_EQ(m->sensor.tilt_x, std::clamp(c.p[4], -0.3, 0.3)) << c.name;
    EXPECT_EQ(m->sensor.tilt_y, std::clamp(c.p[5], -0.3, 0.3)) << c.name;
  }
}

TEST(TiltDecomposition, SeedsOutOfRangeMakeNoStartAndDuplicatesCollapse) {
  const auto views = views_of(ScheimpflugParams{0.1, 0.02});
  // Seeds beyond the bound (or NaN) are not started; a repeated seed pair converges to
  // the same camera and is kept once.
  auto c = si::homography_tilt_candidates(views, std::vector<double>{0.04, 0.2, kNaN, 0.04},
                                          std::vector<double>{0.02, -0.09}, 0.05);
  ASSERT_TRUE(c.has_value()) << err_text(c);
  ASSERT_EQ(c->size(), 1u);
  EXPECT_LE(std::abs(c->front().sensor.tilt_x), 0.05);
  EXPECT_LE(std::abs(c->front().sensor.tilt_y), 0.05);

  // Candidates never leave ±max_abs_tilt, whatever the fit would like.
  auto tight = si::homography_tilt_candidates(views, kTiltX, kTiltY, 0.01);
  ASSERT_TRUE(tight.has_value()) << err_text(tight);
  for (const auto& s : *tight) {
    EXPECT_LE(std::abs(s.sensor.tilt_x), 0.01);
    EXPECT_LE(std::abs(s.sensor.tilt_y), 0.01);
  }
}

TEST(TiltDecomposition, StepFailuresCarryTheirTexts) {
  const auto good = views_of(ScheimpflugParams{0.05, -0.03});
  auto collinear = good;
  for (auto& p : collinear[1].obs.points_3d) p.y() = 0.0;  // every target point on one line
  const std::vector<View<NoMeta>> two(good.begin(), good.begin() + 2);

  struct Case {
    const char* name;
    std::vector<View<NoMeta>> views;
    std::vector<double> tilt_x;
    double max_abs_tilt;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a view's homography fails", collinear, kTiltX, 0.3,
       "numerical failure: Scheimpflug init homography failed for view 1: degenerate configuration: "
       "rank-deficient point configuration: source points are collinear (need 4 correspondences in "
       "general position, no 3 collinear)"},
      {"two views", two, kTiltX, 0.3, "insufficient data: need 3, got 2"},
      {"no views", {}, kTiltX, 0.3, "insufficient data: need 3, got 0"},
      {"every seed out of range", good, {0.16, -0.12}, 0.1,
       "numerical failure: homography Scheimpflug decomposition produced no candidates"},
      {"only NaN seeds", good, {kNaN}, 0.3,
       "numerical failure: homography Scheimpflug decomposition produced no candidates"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err_text(si::homography_tilt_candidates(c.views, c.tilt_x, kTiltY, c.max_abs_tilt)), c.text)
        << c.name;
  }
}

}  // namespace
