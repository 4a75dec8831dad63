/*
 * Checks reprojection residuals, per-camera error statistics and error histograms against answers
 * known in advance. One group of tests projects a planar grid through a synthetic two-camera rig,
 * adds seeded noise and keeps each draw, so the errors must give the noise back. Another places a
 * few points by hand in front of unit cameras, where pixels and distances can be worked out on
 * paper, and covers missing projections, NaN, empty slots and refused arguments. Residual lists
 * feed the histogram functions, whose results are compared with the statistics or with histograms
 * built directly from values.
 */
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/camera_params.hpp"
#include "core/residual.hpp"

namespace {

using namespace lumetra_core;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Angles are in radians and apply about x first, then y, then z, because the rightmost factor acts
// on the point first.
Iso3 pose(double rx, double ry, double rz, const Eigen::Vector3d& t) {
  const Eigen::Matrix3d r = (Eigen::AngleAxisd(rz, Eigen::Vector3d::UnitZ()) *
                             Eigen::AngleAxisd(ry, Eigen::Vector3d::UnitY()) *
                             Eigen::AngleAxisd(rx, Eigen::Vector3d::UnitX()))
                                .toRotationMatrix();
  return Iso3::from_matrix_translation(r, t);
}

// Points run row by row, x fastest, so index = 8 * j + i: point 9 is (0.02, 0.02, 0). The 48
// indices are the feature numbers the residuals must report, so changing the loop order or size
// also changes the counts expected below.
std::vector<Point3> target_grid() {
  std::vector<Point3> pts;
  for (int j = 0; j < 6; ++j) {
    for (int i = 0; i < 8; ++i) pts.emplace_back(0.02 * i, 0.02 * j, 0.0);
  }
  return pts;
}

// The two focal lengths differ by 1 % and the tangential terms are not zero, so exchanging x and y
// somewhere in the projection would change the pixels.
PinholeCamera camera(double fx, double k1) {
  PinholeCamera c;
  c.dist = BrownConrady5{k1, 0.01, 0.0, 2e-4, -1e-4, 0};
  c.k = FxFyCxCySkew{fx, fx * 0.99, 320.0, 240.0, 0.0};
  return c;
}

// A synthetic two-camera rig looking at a planar target in three views, observed with
// seeded Gaussian pixel noise. `noise[k]` keeps the noise of every observed point of
// camera k in dataset order, so every error has an exact expected value.
struct Rig {
  // These initialisers run before the constructor body, which already projects through both the
  // cameras and their poses.
  std::vector<PinholeCamera> cameras{camera(800.0, -0.15), camera(760.0, -0.05)};
  std::vector<Iso3> cam_se3_rig{Iso3::identity(), pose(0.0, 0.12, 0.01, {-0.12, 0.005, 0.01})};
  std::vector<Iso3> rig_se3_target;
  RigDataset<NoMeta> dataset;
  // Starts with one empty list per camera, because the constructor indexes noise[k] without
  // growing the outer vector.
  std::vector<std::vector<Eigen::Vector2d>> noise{{}, {}};

  // The same sigma and seed reproduce the same observations within one build. WeightsPlayNoPart
  // relies on this when it compares two separately built rigs.
  explicit Rig(double sigma, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> n(0.0, sigma);
    dataset.num_cameras = 2;
    const auto grid = target_grid();
    for (int v = 0; v < 3; ++v) {
      // The views tilt about x by -0.1, 0 and 0.1 rad and stand 0.45, 0.50 and 0.55 m away, so no
      // two views give the same pixels.
      rig_se3_target.push_back(pose(0.1 * v - 0.1, 0.05 * v, 0.02, {-0.05 - 0.02 * v, -0.05, 0.45 + 0.05 * v}));
      RigView<NoMeta> view;
      for (std::size_t k = 0; k < 2; ++k) {
        // Composes right to left: target to rig, then rig to camera k.
        const Iso3 t = cam_se3_rig[k] * rig_se3_target.back();
        std::vector<Point2> px;
        for (const auto& x : grid) {
          // The draw is stored as well as added, so the expected errors don't depend on which
          // numbers the generator or the argument evaluation order yields.
          const Eigen::Vector2d e(n(gen), n(gen));
          // The projection is dereferenced unchecked, so the poses above must keep the whole grid
          // in front of both cameras. Noise is added in pixels, after distortion, and therefore
          // equals the residual exactly up to rounding.
          px.push_back(*cameras[k].project_point_c(t * x) + e);
          noise[k].push_back(e);
        }
        view.obs.cameras.push_back(*CorrespondenceView::create(grid, px));
      }
      dataset.views.push_back(std::move(view));
    }
  }
};

TEST(RigResiduals, RecoverTheInjectedNoise) {
  const double sigma = 0.5;
  const Rig rig(sigma);
  const auto res = compute_rig_target_residuals(rig.cameras, rig.dataset, rig.cam_se3_rig, rig.rig_se3_target);
  ASSERT_TRUE(res.has_value()) << res.error().to_string();
  ASSERT_EQ(res->size(), 3u * 2u * 48u);

  // Order: view, then camera slot, then point; each error is the injected noise's norm.
  std::size_t i = 0;
  // Residuals alternate between cameras within each view, while noise[k] runs through all views of
  // one camera, so each camera needs its own position. In view 1, camera 0 starts at residual 96
  // but at noise[0][48].
  std::vector<std::size_t> seen(2, 0);
  for (std::uint64_t v = 0; v < 3; ++v) {
    for (std::uint64_t k = 0; k < 2; ++k) {
      for (std::uint64_t j = 0; j < 48; ++j, ++i) {
        const auto& r = (*res)[i];
        ASSERT_EQ(r.pose, v);
        ASSERT_EQ(r.camera, k);
        ASSERT_EQ(r.feature, j);
        EXPECT_EQ(r.target_xyz_m, target_grid()[j]);
        EXPECT_EQ(r.observed_px, rig.dataset.views[v].obs.cameras[k]->points_2d[j]);
        ASSERT_TRUE(r.projected_px && r.error_px);
        const Eigen::Vector2d& e = rig.noise[k][seen[k]++];
        EXPECT_NEAR(*r.error_px, e.norm(), 1e-9);
        // Checks the offset as a vector: a projection displaced in the wrong direction by the
        // right distance would pass the norm check above.
        EXPECT_NEAR((*r.projected_px + e - r.observed_px).norm(), 0.0, 1e-9);
      }
    }
  }

  // The statistics see the same errors: their means are exact, and for Gaussian noise
  // the mean distance is σ·√(π/2) and the RMS σ·√2 (144 points per camera: a few
  // percent of sampling spread, so 15 % is generous yet catches a wrong formula).
  const auto stats =
      compute_rig_reprojection_stats_per_camera(rig.cameras, rig.dataset, rig.cam_se3_rig, rig.rig_se3_target);
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  ASSERT_EQ(stats->size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    // The reference values come straight from the stored noise, without going through any
    // projection.
    double sum = 0.0, sum_sq = 0.0, max = 0.0;
    for (const auto& e : rig.noise[k]) {
      sum += e.norm();
      sum_sq += e.squaredNorm();
      max = std::max(max, e.norm());
    }
    const auto& s = (*stats)[k];
    // 3 views of 48 points each.
    EXPECT_EQ(s.count, 144u);
    EXPECT_NEAR(s.mean, sum / 144.0, 1e-9);
    EXPECT_NEAR(s.rms, std::sqrt(sum_sq / 144.0), 1e-9);
    EXPECT_NEAR(s.max, max, 1e-9);
    // With sigma 0.5 the expected mean is about 0.627 px and the RMS about 0.707 px, each within
    // 0.075 px.
    EXPECT_NEAR(s.mean, sigma * std::sqrt(M_PI / 2.0), 0.15 * sigma);
    EXPECT_NEAR(s.rms, sigma * std::sqrt(2.0), 0.15 * sigma);
  }

  // The per-camera histograms count every projected point of their camera.
  const auto hists = target_histograms_per_camera(*res, 2);
  ASSERT_EQ(hists.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(hists[k].count, 144u);
    // The mean may differ by rounding, but the maximum is one of the errors itself and must match
    // exactly.
    EXPECT_NEAR(hists[k].mean, (*stats)[k].mean, 1e-12);
    EXPECT_EQ(hists[k].max, (*stats)[k].max);
  }
  // Both cameras together: 2 * 144.
  EXPECT_EQ(target_histogram(*res).count, 288u);
}

TEST(RigResiduals, WeightsPlayNoPart) {
  // Built with the default seed, as is the plain rig, so the weights set below are the only
  // difference between the two datasets.
  Rig weighted(0.3);
  const Rig plain(0.3);
  for (auto& view : weighted.dataset.views) {
    // Every slot of this rig holds an observation, so it can be dereferenced here; a dataset with
    // empty slots would need a check first.
    for (auto& slot : view.obs.cameras) slot->weights.assign(slot->len(), 0.25);
  }
  const auto a = compute_rig_target_residuals(weighted.cameras, weighted.dataset, weighted.cam_se3_rig,
                                              weighted.rig_se3_target);
  const auto b = compute_rig_target_residuals(plain.cameras, plain.dataset, plain.cam_se3_rig, plain.rig_se3_target);
  ASSERT_TRUE(a && b);
  // Exact equality, not a tolerance: a weight multiplied in and divided out again could already
  // change the last bits.
  EXPECT_EQ(*a, *b);
  const auto sa = compute_rig_reprojection_stats_per_camera(weighted.cameras, weighted.dataset,
                                                            weighted.cam_se3_rig, weighted.rig_se3_target);
  const auto sb = compute_rig_reprojection_stats_per_camera(plain.cameras, plain.dataset, plain.cam_se3_rig,
                                                            plain.rig_se3_target);
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(*sa, *sb);
}

// A small rig whose points are placed by hand: camera k of view v sees the given
// camera-frame points through identity poses.
RigDataset<NoMeta> hand_rig(const std::vector<std::vector<std::optional<std::vector<Point3>>>>& views) {
  // The camera count comes from the first view alone, and is 0 for an empty list. Later views are
  // not compared with it here, so a test can build uneven datasets on purpose.
  RigDataset<NoMeta> ds;
  ds.num_cameras = views.empty() ? 0 : views[0].size();
  for (const auto& v : views) {
    RigView<NoMeta> view;
    for (const auto& slot : v) {
      if (!slot) {
        // The empty slot keeps its place, because a slot's position is its camera index; skipping
        // it would shift the following cameras down by one.
        view.obs.cameras.emplace_back();
        continue;
      }
      // Observed pixel (0, 0) for every point, so errors are distances from the origin.
      view.obs.cameras.push_back(*CorrespondenceView::create(*slot, std::vector<Point2>(slot->size(), Point2::Zero())));
    }
    ds.views.push_back(std::move(view));
  }
  return ds;
}

TEST(RigResiduals, PointsWithoutProjectionAndEmptySlots) {
  // Unit camera: pixel = (X/Z, Y/Z). Camera 0: one point in front (error 5), one at
  // depth 0, one behind. Camera 1 observes only in view 1.
  const std::vector<PinholeCamera> cams(2);
  const auto ds = hand_rig({
      {std::vector<Point3>{{3.0, 4.0, 1.0}, {1.0, 1.0, 0.0}, {1.0, 1.0, -2.0}}, std::nullopt},
      {std::vector<Point3>{{0.6, 0.8, 2.0}}, std::vector<Point3>{{0.0, 2.0, 1.0}}},
  });
  const std::vector<Iso3> cam_se3_rig(2), rig_se3_target(2);
  const auto res = compute_rig_target_residuals(cams, ds, cam_se3_rig, rig_se3_target);
  ASSERT_TRUE(res.has_value());
  // 3 + 0 + 1 + 1: a point that cannot be projected still gets a record, while an empty slot gives
  // none.
  ASSERT_EQ(res->size(), 5u);
  // Pose, camera and feature of each record in order. Nothing appears for pose 0 with camera 1,
  // and the feature number restarts at 0 in each slot.
  const std::vector<std::array<std::uint64_t, 3>> keys = {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {1, 0, 0}, {1, 1, 0}};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ((std::array<std::uint64_t, 3>{(*res)[i].pose, (*res)[i].camera, (*res)[i].feature}), keys[i]) << i;
  }
  EXPECT_EQ((*res)[0].error_px, 5.0);
  EXPECT_EQ((*res)[0].projected_px, Eigen::Vector2d(3.0, 4.0));
  for (int i : {1, 2}) {
    EXPECT_FALSE((*res)[i].projected_px.has_value());
    EXPECT_FALSE((*res)[i].error_px.has_value());
  }

  // Points without projection are not counted: camera 0 has errors 5 and 0.5.
  const auto stats = compute_rig_reprojection_stats_per_camera(cams, ds, cam_se3_rig, rig_se3_target);
  ASSERT_TRUE(stats.has_value());
  // The point (0.6, 0.8, 2) lands on (0.3, 0.4), a distance of 0.5, so the mean is (5 + 0.5) / 2 =
  // 2.75. Had the two unprojected points counted as zero errors, it would be 1.375.
  EXPECT_EQ((*stats)[0].count, 2u);
  EXPECT_EQ((*stats)[0].mean, 2.75);
  EXPECT_EQ((*stats)[0].rms, std::sqrt((25.0 + 0.25) / 2.0));
  EXPECT_EQ((*stats)[0].max, 5.0);
  EXPECT_EQ((*stats)[1].count, 1u);
  // The only point, (0, 2, 1), lands on (0, 2).
  EXPECT_EQ((*stats)[1].mean, 2.0);

  const auto hists = target_histograms_per_camera(*res, 2);
  EXPECT_EQ(hists[0].count, 2u);
  EXPECT_EQ(hists[1].count, 1u);
}

TEST(RigResiduals, NanDepthIsCountedButNeverTheMaximum) {
  const std::vector<PinholeCamera> cams(1);
  const auto ds = hand_rig({{std::vector<Point3>{{3.0, 4.0, 1.0}, {1.0, 1.0, kNaN}}}});
  const std::vector<Iso3> poses(1);
  const auto res = compute_rig_target_residuals(cams, ds, poses, poses);
  ASSERT_TRUE(res.has_value());
  // Unlike a depth of zero or below, a NaN depth still yields a projection and an error, and both
  // are NaN. Code that tests only for presence will therefore meet NaN values.
  ASSERT_TRUE((*res)[1].projected_px && (*res)[1].error_px);
  EXPECT_TRUE(std::isnan(*(*res)[1].error_px));
  EXPECT_TRUE(std::isnan((*res)[1].projected_px->x()));

  const auto stats = compute_rig_reprojection_stats_per_camera(cams, ds, poses, poses);
  ASSERT_TRUE(stats.has_value());
  // The NaN point is counted and spoils the mean and RMS, which makes it visible, while the
  // maximum stays at the 5.0 of the valid point.
  EXPECT_EQ((*stats)[0].count, 2u);
  EXPECT_TRUE(std::isnan((*stats)[0].mean));
  EXPECT_TRUE(std::isnan((*stats)[0].rms));
  EXPECT_EQ((*stats)[0].max, 5.0);
  // Histograms skip it.
  EXPECT_EQ(target_histograms_per_camera(*res, 1)[0].count, 1u);
}

TEST(RigResiduals, ArgumentChecksInOrder) {
  const std::vector<PinholeCamera> two(2), three(3);
  // Two cameras and two views, each camera observing once, so the dataset itself is valid and only
  // the argument counts can be wrong.
  const auto ds = hand_rig({{std::vector<Point3>{{0.0, 0.0, 1.0}}, std::nullopt},
                            {std::nullopt, std::vector<Point3>{{0.0, 0.0, 1.0}}}});
  const std::vector<Iso3> p1(1), p2(2), p3(3);
  // Holds pointers to the vectors declared above, which outlive the table.
  struct Case {
    const std::vector<PinholeCamera>* cams;
    const std::vector<Iso3>* cam_se3_rig;
    const std::vector<Iso3>* rig_se3_target;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Several wrong counts at once: only the first in check order is reported.
      {&three, &p1, &p3, "invalid input: camera count 3 != num_cameras 2"},
      {&two, &p3, &p1, "invalid input: cam_se3_rig count 3 != num_cameras 2"},
      {&two, &p2, &p3, "invalid input: rig_se3_target count 3 != num_views 2"},
  };
  for (const auto& c : cases) {
    const auto res = compute_rig_target_residuals(*c.cams, ds, *c.cam_se3_rig, *c.rig_se3_target);
    ASSERT_FALSE(res.has_value()) << c.want;
    EXPECT_TRUE(res.error().is<error::InvalidInput>());
    EXPECT_EQ(res.error().to_string(), c.want);
    // Both functions must refuse the same arguments with the same message, so their checks have to
    // stay in step.
    const auto stats = compute_rig_reprojection_stats_per_camera(*c.cams, ds, *c.cam_se3_rig, *c.rig_se3_target);
    ASSERT_FALSE(stats.has_value()) << c.want;
    EXPECT_EQ(stats.error().to_string(), c.want);
  }
}

TEST(RigResiduals, ViewWithMoreSlotsThanCamerasIsRefused) {
  // num_cameras says 1 but the second view has a second slot with an observation:
  // camera and pose lists have one entry, so that slot has nothing to project with.
  auto ds = hand_rig({{std::vector<Point3>{{0.0, 0.0, 1.0}}}, {std::vector<Point3>{{0.0, 0.0, 1.0}}}});
  ds.views[1].obs.cameras.push_back(*CorrespondenceView::create({{0.0, 0.0, 1.0}}, {{0.0, 0.0}}));
  const std::vector<PinholeCamera> cams(1);
  // One camera pose and two view poses match the dataset's counts, so the count checks pass and
  // the slot check is the one that reports.
  const std::vector<Iso3> one(1), two(2);
  const auto res = compute_rig_target_residuals(cams, ds, one, two);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().to_string(), "invalid input: view 1 has 2 cameras, expected 1");
  const auto stats = compute_rig_reprojection_stats_per_camera(cams, ds, one, two);
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().to_string(), "invalid input: view 1 has 2 cameras, expected 1");

  // Fewer slots than cameras index nothing out of range and are read as given.
  auto short_ds = hand_rig({{std::vector<Point3>{{0.0, 0.0, 1.0}}, std::vector<Point3>{{0.0, 0.0, 1.0}}}});
  // This view has no slots until the next line adds one, against two cameras in the first view.
  short_ds.views.push_back(RigView<NoMeta>{});
  short_ds.views[1].obs.cameras.emplace_back(*CorrespondenceView::create({{3.0, 4.0, 1.0}}, {{0.0, 0.0}}));
  const std::vector<PinholeCamera> cams2(2);
  const auto ok = compute_rig_target_residuals(cams2, short_ds, std::vector<Iso3>(2), std::vector<Iso3>(2));
  ASSERT_TRUE(ok.has_value());
  // Two points from the first view and one from the second.
  EXPECT_EQ(ok->size(), 3u);
}

TEST(RigResiduals, StatisticsSkipUnobservedCamerasAndNameTheLowestObservedOneWithoutPoints) {
  // Camera 1 never observes; camera 2 sees only a point behind it.
  const std::vector<PinholeCamera> cams(3);
  const auto ds = hand_rig({{std::vector<Point3>{{0.0, 0.0, 1.0}}, std::nullopt, std::vector<Point3>{{0.0, 0.0, -1.0}}}});
  const std::vector<Iso3> p1(1), p3(3);
  const auto stats = compute_rig_reprojection_stats_per_camera(cams, ds, p3, p1);
  ASSERT_FALSE(stats.has_value());
  // Camera 1 has no points either, but it was never observed and is passed over. The error is for
  // a camera that has observations of which none projects.
  EXPECT_EQ(stats.error().to_string(), "invalid input: camera 2 has no valid projections for error computation");

  // Camera 2 in front as well: camera 1, observed nowhere, has the empty record.
  const auto ds2 = hand_rig({{std::vector<Point3>{{0.0, 0.0, 1.0}}, std::nullopt, std::vector<Point3>{{0.0, 0.0, 1.0}}}});
  const auto stats2 = compute_rig_reprojection_stats_per_camera(cams, ds2, p3, p1);
  ASSERT_TRUE(stats2.has_value()) << stats2.error().to_string();
  ASSERT_EQ(stats2->size(), 3u);
  EXPECT_EQ((*stats2)[1], ReprojectionStats{});
  // These points land exactly on the observed (0, 0), so their error is 0 and the count is what
  // shows that something was measured.
  EXPECT_EQ((*stats2)[0].count, 1u);
  EXPECT_EQ((*stats2)[2].count, 1u);

  // Nothing observed by any camera: no statistic over nothing.
  const auto ds3 = hand_rig({{std::nullopt, std::nullopt, std::nullopt}});
  const auto stats3 = compute_rig_reprojection_stats_per_camera(cams, ds3, p3, p1);
  // Unobserved cameras get an empty record only while some other camera has a valid point; with
  // none at all the whole call fails, and the message names no camera.
  ASSERT_FALSE(stats3.has_value());
  EXPECT_EQ(stats3.error().to_string(), "invalid input: no valid projections for error computation");
}

// Metadata is never read: any view metadata type works.
struct PoseMeta {
  Iso3 base_se3_gripper;
};

TEST(RigResiduals, TiltedCamerasAndOtherMetadata) {
  // Zero noise, so the observed pixels are the projections themselves and any error left is
  // rounding.
  const Rig rig(0.0);
  RigDataset<PoseMeta> ds;
  // The new dataset starts without a camera count, and the count is checked against the camera
  // list, so it has to be carried over.
  ds.num_cameras = rig.dataset.num_cameras;
  for (const auto& v : rig.dataset.views) ds.views.push_back(RigView<PoseMeta>{v.obs, PoseMeta{}});
  // A zero tilt compiles to the identity homography: same residuals as the pinhole rig.
  std::vector<ScheimpflugCamera> tilted;
  for (const auto& c : rig.cameras) tilted.push_back(ScheimpflugCamera{c.proj, c.dist, ScheimpflugParams{}.compile(), c.k});
  const auto a = compute_rig_target_residuals(tilted, ds, rig.cam_se3_rig, rig.rig_se3_target);
  const auto b = compute_rig_target_residuals(rig.cameras, rig.dataset, rig.cam_se3_rig, rig.rig_se3_target);
  ASSERT_TRUE(a && b);
  // Exact equality also requires that the identity homography leaves every bit of the pixel
  // unchanged.
  EXPECT_EQ(*a, *b);
  for (const auto& r : *a) EXPECT_LT(*r.error_px, 1e-9);
}

TEST(PlanarResiduals, OneCameraOverViews) {
  // Unit camera, identity pose per view, observed pixel (0, 0).
  CameraParams params;
  const auto cam = params.build();
  ASSERT_TRUE(cam.has_value());
  std::vector<View<NoMeta>> views(2);
  // The first view has one 3-D point more than pixels: only the pairs count.
  views[0].obs.points_3d = {{3.0, 4.0, 1.0}, {1.0, 0.0, -1.0}, {9.0, 9.0, 1.0}};
  // Two pixels against three points. The third point lies in front of the camera, so it would add
  // a record if it were read.
  views[0].obs.points_2d = {{0.0, 0.0}, {0.0, 0.0}};
  // Depth 2 puts the point on (0, 0.5), which is sqrt(0.25 + 0.25) from the observed (0.5, 0).
  views[1].obs = *CorrespondenceView::create({{0.0, 1.0, 2.0}}, {{0.5, 0.0}});
  const std::vector<Iso3> poses(2);
  const auto res = compute_planar_target_residuals_views(*cam, views, poses);
  ASSERT_TRUE(res.has_value());
  // Two pairs from the first view, including the point behind the camera, plus one from the
  // second.
  ASSERT_EQ(res->size(), 3u);
  EXPECT_EQ((*res)[0].error_px, 5.0);
  EXPECT_FALSE((*res)[1].error_px.has_value());
  EXPECT_EQ((*res)[2].pose, 1u);
  EXPECT_EQ((*res)[2].feature, 0u);
  EXPECT_EQ((*res)[2].projected_px, Eigen::Vector2d(0.0, 0.5));
  EXPECT_EQ((*res)[2].error_px, std::sqrt(0.5));
  for (const auto& r : *res) EXPECT_EQ(r.camera, 0u);

  // The pose moves the target: a translation along z halves the pixel.
  const auto moved = compute_planar_target_residuals_views(*cam, std::vector<View<NoMeta>>{views[1]},
                                                           {Iso3{{0, 0, 0, 1}, {0.0, 0.0, 2.0}}});
  ASSERT_TRUE(moved.has_value());
  // The depth becomes 2 + 2 = 4, so y = 1 / 4, where the identity pose gave 1 / 2.
  EXPECT_EQ((*moved)[0].projected_px, Eigen::Vector2d(0.0, 0.25));

  // Three poses for two views: a surplus is refused, not ignored.
  const auto bad = compute_planar_target_residuals_views(*cam, views, std::vector<Iso3>(3));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "invalid input: camera_se3_target count 3 != view count 2");
}

TEST(Histogram, BucketsCountMeanAndMax) {
  struct Case {
    const char* what;
    std::vector<double> values;
    // Four edges make five buckets: up to 1, up to 2, up to 5, up to 10, and everything above.
    std::array<std::uint64_t, 5> counts;
    std::uint64_t count;
    double mean;
    double max;
  };
  // The rows fix the boundary rule and the special values. A value equal to an edge stays below
  // it, so 1.0 falls in the first bucket and the next larger double in the second. NaN enters
  // neither the counts nor the mean: 0.5 and 3.0 give 3.5 / 2 = 1.75. The maximum never drops
  // below 0, even when all values are negative.
  const std::vector<Case> cases = {
      {"edges belong to the lower bucket", {1.0, 2.0, 5.0, 10.0, 10.5}, {1, 1, 1, 1, 1}, 5, 28.5 / 5.0, 10.5},
      {"just above each edge", {0.0, std::nextafter(1.0, 2.0), 2.5, 7.0, 1e9}, {1, 1, 1, 1, 1}, 5,
       (std::nextafter(1.0, 2.0) + 2.5 + 7.0 + 1e9) / 5.0, 1e9},
      {"empty", {}, {0, 0, 0, 0, 0}, 0, 0.0, 0.0},
      {"NaN only", {kNaN, kNaN}, {0, 0, 0, 0, 0}, 0, 0.0, 0.0},
      {"NaN skipped among values", {0.5, kNaN, 3.0}, {1, 0, 1, 0, 0}, 2, 1.75, 3.0},
      {"negative values: first bucket, max stays 0", {-2.0, -1.0}, {2, 0, 0, 0, 0}, 2, -1.5, 0.0},
      {"+inf in the last bucket", {1.0, kInf}, {1, 0, 0, 0, 1}, 2, kInf, kInf},
      {"-inf in the first bucket", {-kInf}, {1, 0, 0, 0, 0}, 1, -kInf, 0.0},
  };
  for (const auto& c : cases) {
    const auto h = build_feature_histogram(c.values);
    EXPECT_EQ(h.bucket_edges_px, (std::array<double, 4>{1.0, 2.0, 5.0, 10.0})) << c.what;
    EXPECT_EQ(h.counts, c.counts) << c.what;
    EXPECT_EQ(h.count, c.count) << c.what;
    // Plain equality also works for the infinite rows, where a tolerance check would subtract
    // infinity from infinity and get NaN.
    EXPECT_EQ(h.mean, c.mean) << c.what;
    EXPECT_EQ(h.max, c.max) << c.what;
  }
  EXPECT_EQ(build_feature_histogram({0.5, 1.5}).counts, (std::array<std::uint64_t, 5>{1, 1, 0, 0, 0}));
}

TEST(Histogram, PerCameraFromResidualLists) {
  // The entries are out of camera order on purpose, so grouping has to go by the camera field and
  // not by position.
  std::vector<TargetFeatureResidual> target(4);
  target[0].camera = 1;
  target[0].error_px = 3.0;
  target[1].camera = 0;  // no projection: not counted
  target[2].camera = 1;
  target[2].error_px = 0.5;
  target[3].camera = 5;  // beyond the cameras asked for
  target[3].error_px = 0.5;
  // Asking for three cameras drops the entry of camera 5 without an error and still returns a
  // histogram for camera 2, which has no entries.
  const auto hists = target_histograms_per_camera(target, 3);
  ASSERT_EQ(hists.size(), 3u);
  EXPECT_EQ(hists[0], build_feature_histogram(std::vector<double>{}));
  EXPECT_EQ(hists[1], build_feature_histogram({3.0, 0.5}));
  EXPECT_EQ(hists[2].count, 0u);
  // The histogram over all cameras has no such limit, so camera 5 contributes the second 0.5.
  EXPECT_EQ(target_histogram(target), build_feature_histogram({3.0, 0.5, 0.5}));

  // Entries 0 and 1 keep the default camera index, which the expectations below take to be 0.
  std::vector<LaserFeatureResidual> laser(3);
  laser[0].residual_px = 12.0;
  laser[1].residual_m = 0.1;  // metres only: not a pixel value
  laser[2].camera = 1;
  laser[2].residual_px = 1.0;
  const auto lh = laser_histograms_per_camera(laser, 2);
  // Only the 12 px entry counts for camera 0; the entry in metres is left out, although its 0.1
  // would fit the first bucket.
  EXPECT_EQ(lh[0], build_feature_histogram({12.0}));
  EXPECT_EQ(lh[1], build_feature_histogram({1.0}));
  EXPECT_EQ(laser_histogram(laser), build_feature_histogram({12.0, 1.0}));
}

}  // namespace
