// Rig laser-plane problem: every camera's plane recovered from perturbed starts in its
// own frame and in the rig frame, the views each camera takes, the input checks and
// their order, fixed planes, and the rig-wide laser feature residuals.
#include <cmath>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "laser_test_support.hpp"
#include "optim/problems/rig_laserline.hpp"
#include "rig_laser_scene.hpp"

namespace {

using lumetra_test::angle_between;
using lumetra_test::tight;
using lumetra_test::error_text;

using namespace lumetra_optim;
using namespace lumetra_optim::problems;
using lumetra_core::Iso3;
using params::LaserPlane;

LaserPlane turned(const LaserPlane& p, double by) {
  return LaserPlane::make(p.normal + Eigen::Vector3d(0.0, by, -by), p.distance + 0.2 * by);
}

std::vector<LaserPlane> perturbed_planes(const lumetra_test::RigLaserScene& s) {
  std::vector<LaserPlane> out;
  for (std::size_t c = 0; c < s.planes_cam.size(); ++c) out.push_back(turned(s.planes_cam[c], 0.05 * (c + 1)));
  return out;
}

TEST(RigLaserlineBundle, RecoversEveryPlaneInCameraAndRigFrames) {
  const auto scene = lumetra_test::make_rig_laser_scene(3, 5, 0.0, 7);
  for (LaserlineResidualType type : {LaserlineResidualType::PointToPlane, LaserlineResidualType::LineDistNormalized}) {
    SCOPED_TRACE(std::string(problems::debug_name(type)));
    RigLaserlineSolveOptions options;
    options.laser_residual_type = type;
    auto est = optimize_rig_laserline(scene.dataset, lumetra_test::upstream_of(scene), perturbed_planes(scene),
                                      options, tight());
    ASSERT_TRUE(est.has_value()) << est.error().to_string();
    ASSERT_EQ(est->laser_planes_cam.size(), 3u);
    ASSERT_EQ(est->laser_planes_rig.size(), 3u);
    ASSERT_EQ(est->per_camera_stats.size(), 3u);
    for (std::size_t c = 0; c < 3; ++c) {
      SCOPED_TRACE(c);
      const LaserPlane& truth = scene.planes_cam[c];
      EXPECT_LT(angle_between(est->laser_planes_cam[c].normal, truth.normal), 1e-7);
      EXPECT_NEAR(est->laser_planes_cam[c].distance, truth.distance, 1e-8);
      const LaserPlane truth_rig = truth.transform_by(scene.cam_to_rig[c]);
      EXPECT_LT(angle_between(est->laser_planes_rig[c].normal, truth_rig.normal), 1e-7);
      EXPECT_NEAR(est->laser_planes_rig[c].distance, truth_rig.distance, 1e-8);
      // The target part is the fixed truth: nothing to explain.
      EXPECT_LT(est->per_camera_stats[c].mean_reproj_error, 1e-9);
      EXPECT_LT(est->per_camera_stats[c].mean_laser_error, 1e-6);
      EXPECT_EQ(est->per_camera_stats[c].per_view_laser_errors.size(), 5u);
    }
  }
}

TEST(RigLaserlineBundle, NoisyLaserPixelsGivePlanesWithinTheNoise) {
  const auto scene = lumetra_test::make_rig_laser_scene(2, 8, 0.3, 11);
  auto est = optimize_rig_laserline(scene.dataset, lumetra_test::upstream_of(scene), perturbed_planes(scene),
                                    RigLaserlineSolveOptions{}, tight());
  ASSERT_TRUE(est.has_value()) << est.error().to_string();
  for (std::size_t c = 0; c < 2; ++c) {
    // 0.3 px on ~300 laser pixels at 1250 px and 0.5 m: hundredths of a degree.
    EXPECT_LT(angle_between(est->laser_planes_cam[c].normal, scene.planes_cam[c].normal), 0.2 * M_PI / 180);
    EXPECT_NEAR(est->laser_planes_cam[c].distance, scene.planes_cam[c].distance, 5e-4);
  }
}

TEST(RigLaserlineBundle, EachCameraTakesItsOwnViewsInRigOrder) {
  // Camera 0 sees the laser in rig views {0, 2}, camera 1 in {1, 3} (camera 1's target
  // slot of view 0 is empty and its laser pixels of view 2 are empty).
  auto scene = lumetra_test::make_rig_laser_scene(2, 4, 0.0, 3);
  auto& views = scene.dataset.views;
  views[1].laser_pixels[0].reset();
  views[3].laser_pixels[0] = std::vector<Eigen::Vector2d>{};
  views[0].cameras[1].reset();
  views[2].laser_pixels[1] = std::vector<Eigen::Vector2d>{};
  auto est = optimize_rig_laserline(scene.dataset, lumetra_test::upstream_of(scene), perturbed_planes(scene),
                                    RigLaserlineSolveOptions{}, tight());
  ASSERT_TRUE(est.has_value()) << est.error().to_string();
  EXPECT_EQ(est->per_camera_stats[0].per_view_reproj_errors.size(), 2u);
  EXPECT_EQ(est->per_camera_stats[1].per_view_reproj_errors.size(), 2u);
  EXPECT_LT(angle_between(est->laser_planes_cam[1].normal, scene.planes_cam[1].normal), 1e-7);

  // A view list shorter than the camera count lacks the higher cameras; the dataset's
  // constructor refuses the same view.
  views[0].cameras.resize(1);
  EXPECT_TRUE(optimize_rig_laserline(scene.dataset, lumetra_test::upstream_of(scene), perturbed_planes(scene),
                                     RigLaserlineSolveOptions{}, tight())
                  .has_value());
  EXPECT_EQ(error_text(RigLaserlineDataset::create(views, 2)), "invalid input: view 0 has 1/2 camera slots, expected 2");
  EXPECT_EQ(error_text(RigLaserlineDataset::create({}, 2)), "insufficient data: need 1, got 0");
}

TEST(RigLaserlineBundle, ChecksComeInOrder) {
  const auto scene = lumetra_test::make_rig_laser_scene(3, 2, 0.0, 5);
  const std::vector<LaserPlane> planes = scene.planes_cam;
  auto up = lumetra_test::upstream_of(scene);
  up.sensors.pop_back();
  up.rig_se3_target.pop_back();
  EXPECT_EQ(error_text(optimize_rig_laserline(scene.dataset, up, planes, {}, tight())),
            "invalid input: upstream or initial_planes_cam length mismatch: cameras=3, intrinsics=3, distortion=3, "
            "sensors=2, cam_to_rig=3, planes=3");
  up = lumetra_test::upstream_of(scene);
  up.rig_se3_target.pop_back();
  EXPECT_EQ(error_text(optimize_rig_laserline(scene.dataset, up, planes, {}, tight())),
            "invalid input: rig_se3_target has 1 entries, expected 2 (one per view)");

  // A camera without a usable view ends the call, naming it; later cameras are not
  // looked at (camera 2 would fail on its skew).
  up = lumetra_test::upstream_of(scene);
  up.intrinsics[2].skew = 1e-6;
  auto data = scene.dataset;
  for (auto& v : data.views) v.laser_pixels[1] = std::vector<Eigen::Vector2d>{};
  EXPECT_EQ(error_text(optimize_rig_laserline(data, up, planes, {}, tight())),
            "invalid input: camera 1 has no views with both target correspondences and laser pixels");
  // A skewed camera's solve fails with the packing message, unchanged.
  EXPECT_EQ(error_text(optimize_rig_laserline(scene.dataset, up, planes, {}, tight())),
            "invalid input: intrinsics skew must be ~0 for 4-parameter packing");

  // No camera: three empty lists whatever the views hold.
  RigLaserlineDataset none{scene.dataset.views, 0};
  RigLaserlineUpstream empty;
  empty.rig_se3_target = scene.rig_se3_target;
  auto est = optimize_rig_laserline(none, empty, {}, {}, tight());
  ASSERT_TRUE(est.has_value());
  EXPECT_TRUE(est->laser_planes_rig.empty() && est->laser_planes_cam.empty() && est->per_camera_stats.empty());
}

TEST(RigLaserlineBundle, FixedPlanesAreKeptAndStillMovedIntoTheRig) {
  const auto scene = lumetra_test::make_rig_laser_scene(2, 3, 0.0, 9);
  const std::vector<LaserPlane> start = perturbed_planes(scene);
  RigLaserlineSolveOptions options;
  options.fix_plane = true;
  auto est = optimize_rig_laserline(scene.dataset, lumetra_test::upstream_of(scene), start, options, tight());
  ASSERT_TRUE(est.has_value()) << est.error().to_string();
  for (std::size_t c = 0; c < 2; ++c) {
    EXPECT_EQ(est->laser_planes_cam[c], start[c]);
    EXPECT_EQ(est->laser_planes_rig[c], start[c].transform_by(scene.cam_to_rig[c]));
    EXPECT_GT(est->per_camera_stats[c].mean_laser_error, 1e-3);  // the wrong plane shows
  }
}

TEST(RigLaserlineFeatureResiduals, EveryLaserPixelInViewThenCameraOrder) {
  auto scene = lumetra_test::make_rig_laser_scene(2, 2, 0.0, 13);
  auto& views = scene.dataset.views;
  views[0].cameras[1].reset();      // laser pixels without a target: still listed
  views[1].laser_pixels[0].reset();  // no laser pixels: nothing for camera 0 in view 1
  const auto up = lumetra_test::upstream_of(scene);
  CalibratedRig rig;
  for (std::size_t c = 0; c < up.cam_to_rig.size(); ++c) {
    rig.cameras.push_back(tilted_camera(up.intrinsics[c], up.distortion[c], up.sensors[c]));
    rig.cam_se3_rig.push_back(up.cam_to_rig[c].inverse());
  }
  rig.rig_se3_target = up.rig_se3_target;
  auto records = compute_rig_laserline_feature_residuals(scene.dataset, rig, scene.planes_cam);
  ASSERT_TRUE(records.has_value()) << records.error().to_string();
  const std::size_t n00 = views[0].laser_pixels[0]->size(), n01 = views[0].laser_pixels[1]->size(),
                    n11 = views[1].laser_pixels[1]->size();
  ASSERT_EQ(records->size(), n00 + n01 + n11);
  for (std::size_t i = 0; i < records->size(); ++i) {
    const auto& r = (*records)[i];
    const std::size_t pose = i < n00 + n01 ? 0 : 1;
    const std::size_t camera = i < n00 ? 0 : 1;
    const std::size_t feature = i < n00 ? i : i < n00 + n01 ? i - n00 : i - n00 - n01;
    ASSERT_EQ(r.pose, pose);
    ASSERT_EQ(r.camera, camera);
    ASSERT_EQ(r.feature, feature);
    EXPECT_EQ(r.observed_px, (*views[pose].laser_pixels[camera])[feature]);
    ASSERT_TRUE(r.residual_m && r.residual_px && r.projected_line_px);
    EXPECT_LT(std::abs(*r.residual_m), 1e-9);
    // Between the line's two imaged end points the distorted image bends a little.
    EXPECT_LT(*r.residual_px, 1.0);
  }

  CalibratedRig short_cameras = rig;
  short_cameras.cameras.pop_back();
  EXPECT_EQ(error_text(compute_rig_laserline_feature_residuals(scene.dataset, short_cameras, scene.planes_cam)),
            "invalid input: per-camera slice length mismatch (expected 2)");
  CalibratedRig no_views = rig;
  no_views.rig_se3_target.clear();
  EXPECT_EQ(error_text(compute_rig_laserline_feature_residuals(scene.dataset, no_views, scene.planes_cam)),
            "invalid input: rig_se3_target has 0 entries, expected 2");
}

}  // namespace
