// Which side of its camera a view's observed target points lie on, and the final check
// of a rig calibration that refuses a view and camera turned inside out.
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "pipeline/cheirality.hpp"

namespace {

using lumetra_core::CorrespondenceView;
using lumetra_core::Iso3;
using lumetra_core::NoMeta;
using lumetra_core::RigView;

// Four target points (z = 0) seen 0.5 m ahead of a camera looking along the target's z.
CorrespondenceView square() {
  return *CorrespondenceView::create({{0.0, 0.0, 0.0}, {0.1, 0.0, 0.0}, {0.1, 0.1, 0.0}, {0.0, 0.1, 0.0}},
                                     {{0, 0}, {1, 0}, {1, 1}, {0, 1}});
}

const Iso3 kAhead = Iso3::from_matrix_translation(Eigen::Matrix3d::Identity(), {0.0, 0.0, 0.5});

TEST(Cheirality, CountsThePointsOnOrBehindTheCamera) {
  EXPECT_EQ(lumetra_pipeline::points_behind(kAhead, square()), 0u);
  // Turned a quarter about y: x runs along the depth, the first column lies on the
  // camera's plane, the second behind it.
  const Iso3 edge_on = Iso3::from_matrix_translation(
      Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitY()).toRotationMatrix(), Eigen::Vector3d::Zero());
  EXPECT_EQ(lumetra_pipeline::points_behind(edge_on, square()), 4u);
  CorrespondenceView nan_point = square();
  nan_point.points_3d[1].z() = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(lumetra_pipeline::points_behind(kAhead, nan_point), 1u);
  // A point weighted 0 takes no part in the fit and is not counted, wherever it lies;
  // the weighted points still are.
  CorrespondenceView stray = *CorrespondenceView::create_with_weights(
      {{0.0, 0.0, 0.0}, {0.1, 0.0, 0.0}, {0.1, 0.1, 0.0}, {0.0, 0.0, -1.0}}, {{0, 0}, {1, 0}, {1, 1}, {0, 1}},
      {1.0, 1.0, 1.0, 0.0});
  EXPECT_EQ(lumetra_pipeline::points_behind(kAhead, stray), 0u);
  EXPECT_EQ(lumetra_pipeline::points_weighted(stray), 3u);
  EXPECT_EQ(lumetra_pipeline::points_behind(edge_on, stray), 3u);
}

TEST(Cheirality, ARigCalibrationNamesTheViewAndCameraBehind) {
  // Camera 1 sits 1 m in front of camera 0 (its rig pose): the target 0.5 m ahead of
  // camera 0 lies behind it. View 0 holds no observation of camera 1; view 1 does.
  std::vector<RigView<NoMeta>> views(2);
  views[0].obs.cameras = {square(), std::nullopt};
  views[1].obs.cameras = {square(), square()};
  const std::vector<Iso3> cam_to_rig{Iso3::identity(),
                                     Iso3::from_matrix_translation(Eigen::Matrix3d::Identity(), {0.0, 0.0, 1.0})};
  const std::vector<Iso3> rig_se3_target{kAhead, kAhead};
  const auto cameras_of = [](const RigView<NoMeta>& view) -> const auto& { return view.obs.cameras; };
  const auto r = lumetra_pipeline::check_rig_views_in_front<RigView<NoMeta>>(views, cameras_of, cam_to_rig,
                                                                              rig_se3_target);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "numerical failure: view 1 camera 1: the solution puts 4 of its 4 target points behind the camera; "
            "refusing a pose turned inside out (check the view's points and pixels)");
  views[1].obs.cameras[1].reset();
  EXPECT_TRUE((lumetra_pipeline::check_rig_views_in_front<RigView<NoMeta>>(views, cameras_of, cam_to_rig,
                                                                           rig_se3_target)
                   .has_value()));
}

}  // namespace
