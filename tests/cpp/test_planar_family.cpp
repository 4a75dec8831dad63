// The closed-form helpers of the planar pipelines: per-view homographies and the
// target poses they imply under given intrinsics.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/planar/family.hpp"
#include "synthetic_views.hpp"

namespace {

using lumetra_core::FxFyCxCySkew;
using lumetra_core::PlanarDataset;
namespace planar = lumetra_pipeline::planar;

// A function-local static builds the scene on the first call and shares it afterwards. It is
// handed out as const, so a test that damages views must copy the dataset first.
const lumetra_test::SyntheticPlanar& scene() {
  static const auto s = lumetra_test::make_planar(lumetra_test::reference_camera(), 8, 0.1, 7);
  return s;
}

TEST(PlanarFamily, HomographyFailureNamesTheViewAndReturnsNoList) {
  PlanarDataset data = scene().dataset;
  // The bad view comes last, so two good homographies are already computed when it fails; they
  // must not come back as a partial list.
  data.views.resize(3);
  for (auto& p : data.views[2].obs.points_3d) p = {p.x(), 0.0, 0.0};  // all on one line
  const auto hs = planar::estimate_view_homographies(data.views);
  ASSERT_FALSE(hs.has_value());
  ASSERT_TRUE(hs.error().is<lumetra_pipeline::error::Numerical>());
  EXPECT_TRUE(hs.error().to_string().starts_with(
      "numerical failure: failed to compute homography for view 2 (need >=4 well-conditioned points): "))
      << hs.error().to_string();
}

TEST(PlanarFamily, UnequalPointListsFailThatViewsHomography) {
  PlanarDataset data = scene().dataset;
  // One pixel fewer than target points, with far more than four pairs left: the unequal lengths
  // cause the failure, not a shortage of points.
  data.views[1].obs.points_2d.pop_back();
  const auto hs = planar::estimate_view_homographies(data.views);
  ASSERT_FALSE(hs.has_value());
  EXPECT_NE(hs.error().to_string().find("for view 1 "), std::string::npos);
}

TEST(PlanarFamily, PosesFromExactHomographiesMatchTheTruth) {
  const auto& s = scene();
  const FxFyCxCySkew k = s.camera.k;
  std::vector<Eigen::Matrix3d> hs;
  // Built from the true K and poses rather than fitted to the noisy pixels, which is why the
  // recovered poses can be held to 1e-9.
  for (const auto& pose : s.camera_se3_target) hs.push_back(lumetra_test::pose_homography(k.k_matrix(), pose));
  const auto poses = planar::recover_planar_poses_from_homographies(s.dataset.views, hs, k);
  ASSERT_TRUE(poses.has_value());
  ASSERT_EQ(poses->size(), hs.size());
  for (std::size_t v = 0; v < hs.size(); ++v) {
    EXPECT_LT(((*poses)[v].translation - s.camera_se3_target[v].translation).norm(), 1e-9);
    EXPECT_LT(((*poses)[v].rotation_matrix() - s.camera_se3_target[v].rotation_matrix()).norm(), 1e-9);
  }

  // Skew is part of K: the same homographies imply other poses under a skewed K.
  FxFyCxCySkew skewed = k;
  // A lower bound this time: if the recovery ignored skew, both rotations would be identical and
  // the difference 0.
  skewed.skew = 5.0;
  const auto other = planar::recover_planar_poses_from_homographies(s.dataset.views, hs, skewed);
  ASSERT_TRUE(other.has_value());
  EXPECT_GT(((*other)[0].rotation_matrix() - (*poses)[0].rotation_matrix()).norm(), 1e-4);

  // fx = 0 makes K singular: the first view fails.
  FxFyCxCySkew singular = k;
  // K is upper triangular with determinant fx·fy, so a zero fx leaves it without an inverse.
  singular.fx = 0.0;
  const auto failed = planar::recover_planar_poses_from_homographies(s.dataset.views, hs, singular);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().to_string().starts_with("numerical failure: failed to recover pose for view 0: "))
      << failed.error().to_string();
}

}  // namespace
