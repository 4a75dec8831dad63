// Rig extrinsics by pose averaging: ground truth from a synthetic rig.
#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "core/fault.hpp"
#include "core/iso3.hpp"
#include "linear/extrinsics.hpp"

namespace {

using lumetra_core::Iso3;
using namespace lumetra_linear::extrinsics;
using Views = std::vector<std::vector<std::optional<Iso3>>>;

constexpr double kDeg = std::numbers::pi / 180.0;

Iso3 pose(const Eigen::Vector3d& axis, double angle_deg, const Eigen::Vector3d& t) {
  return Iso3::from_eigen(Eigen::Quaterniond(Eigen::AngleAxisd(angle_deg * kDeg, axis.normalized())), t);
}

double rotation_error(const Iso3& a, const Iso3& b) { return a.eigen_quat().angularDistance(b.eigen_quat()); }

Iso3 perturb(const Iso3& p, double rot_sigma_rad, double tra_sigma_m, std::mt19937& rng) {
  std::normal_distribution<double> n(0.0, 1.0);
  const Eigen::Vector3d w(n(rng), n(rng), n(rng));
  const Eigen::Vector3d dt(n(rng), n(rng), n(rng));
  return Iso3::from_eigen(Eigen::Quaterniond(Eigen::AngleAxisd(rot_sigma_rad * w.norm(), w.normalized())),
                          tra_sigma_m * dt) *
         p;
}

// Three cameras; camera 1 is the reference. rig_se3_cam ground truth and target
// poses per view; a camera misses some views.
struct Rig {
  std::vector<Iso3> rig_se3_cam;
  std::vector<Iso3> rig_se3_target;
  Views cam_se3_target;
};

Rig make_rig(double rot_sigma_rad, double tra_sigma_m, std::mt19937& rng) {
  Rig rig;
  rig.rig_se3_cam = {pose({0, 1, 0}, 20.0, {-0.2, 0.0, 0.01}), Iso3::identity(),
                     pose({0.2, -1, 0.1}, -160.0, {0.25, 0.03, -0.02})};
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int v = 0; v < 8; ++v) {
    rig.rig_se3_target.push_back(pose({unit(rng), unit(rng), unit(rng)}, 170.0 * unit(rng),
                                      {0.1 * unit(rng), 0.1 * unit(rng), 0.8 + 0.2 * unit(rng)}));
    std::vector<std::optional<Iso3>> slots;
    for (std::size_t c = 0; c < 3; ++c) {
      // Camera 0 misses views 2 and 5, camera 2 misses view 3; the reference sees all.
      if ((c == 0 && (v == 2 || v == 5)) || (c == 2 && v == 3)) {
        slots.push_back(std::nullopt);
        continue;
      }
      Iso3 cam_se3_target = rig.rig_se3_cam[c].inverse() * rig.rig_se3_target.back();
      if (rot_sigma_rad > 0) cam_se3_target = perturb(cam_se3_target, rot_sigma_rad, tra_sigma_m, rng);
      slots.push_back(cam_se3_target);
    }
    rig.cam_se3_target.push_back(std::move(slots));
  }
  return rig;
}

TEST(RigExtrinsics, RecoversRigWithoutNoise) {
  std::mt19937 rng(3);
  const Rig rig = make_rig(0.0, 0.0, rng);
  const auto est = estimate_extrinsics_from_cam_target_poses(rig.cam_se3_target, 1);
  ASSERT_TRUE(est.has_value()) << est.error().to_string();
  ASSERT_EQ(est->cam_to_rig.size(), 3u);
  ASSERT_EQ(est->rig_se3_target.size(), 8u);
  EXPECT_EQ(est->cam_to_rig[1], Iso3::identity());
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_LT(rotation_error(est->cam_to_rig[c], rig.rig_se3_cam[c]), 1e-7) << c;
    EXPECT_LT((est->cam_to_rig[c].translation - rig.rig_se3_cam[c].translation).norm(), 1e-12) << c;
  }
  for (std::size_t v = 0; v < 8; ++v) {
    EXPECT_LT(rotation_error(est->rig_se3_target[v], rig.rig_se3_target[v]), 1e-7) << v;
    EXPECT_LT((est->rig_se3_target[v].translation - rig.rig_se3_target[v].translation).norm(), 1e-12) << v;
  }
}

// 0.1° and 0.5 mm per camera pose (0.1° per axis). Over two hundred such rigs the
// largest errors were 0.19° and 1.3 mm for a camera-to-rig transform (a mean over 6 or
// 7 views of two composed noisy poses, with the target 0.8 m away as lever arm) and
// 0.29° and 5 mm for a per-view target pose (a mean of two or three cameras, each
// carrying its own pose noise and its camera-to-rig error). The bounds sit about 1.5
// times above those maxima.
TEST(RigExtrinsics, NoisyPosesStayWithinNoiseBounds) {
  for (unsigned seed : {21u, 22u, 23u}) {
    std::mt19937 rng(seed);
    const Rig rig = make_rig(0.1 * kDeg, 0.5e-3, rng);
    const auto est = estimate_extrinsics_from_cam_target_poses(rig.cam_se3_target, 1);
    ASSERT_TRUE(est.has_value());
    for (std::size_t c = 0; c < 3; ++c) {
      EXPECT_LT(rotation_error(est->cam_to_rig[c], rig.rig_se3_cam[c]), 0.3 * kDeg) << seed;
      EXPECT_LT((est->cam_to_rig[c].translation - rig.rig_se3_cam[c].translation).norm(), 2e-3) << seed;
    }
    for (std::size_t v = 0; v < 8; ++v) {
      EXPECT_LT(rotation_error(est->rig_se3_target[v], rig.rig_se3_target[v]), 0.45 * kDeg) << seed;
      EXPECT_LT((est->rig_se3_target[v].translation - rig.rig_se3_target[v].translation).norm(), 7.5e-3)
          << seed;
    }
  }
}

TEST(RigExtrinsics, SingleReferenceCamera) {
  // Non-unit stored quaternion: the mean of one pose is it, normalised.
  const Iso3 p{{0.0, 0.0, 0.0, 2.0}, {1, 2, 3}};
  const Iso3 q = pose({1, 2, 3}, 50.0, {0.1, 0.2, 0.3});
  const auto est = estimate_extrinsics_from_cam_target_poses({{p}, {q}}, 0);
  ASSERT_TRUE(est.has_value());
  ASSERT_EQ(est->cam_to_rig.size(), 1u);
  EXPECT_EQ(est->cam_to_rig[0], Iso3::identity());
  ASSERT_EQ(est->rig_se3_target.size(), 2u);
  EXPECT_EQ(est->rig_se3_target[0].rotation, Eigen::Vector4d(0, 0, 0, 1));
  EXPECT_EQ(est->rig_se3_target[0].translation, p.translation);
  EXPECT_TRUE(est->rig_se3_target[1].rotation.isApprox(q.rotation, 1e-15));
}

TEST(RigExtrinsics, FailuresInOrder) {
  const Iso3 a = pose({0, 0, 1}, 10.0, {0, 0, 1});
  struct Case {
    const char* name;
    Views views;
    std::size_t ref;
    std::string text;
  };
  const Case cases[] = {
      {"no views", {}, 0, "insufficient data: need 1, got 0"},
      {"no camera slot", {{}}, 0, "insufficient data: need 1, got 0"},
      {"reference outside rig", {{a, a}}, 2, "invalid input: invalid ref_cam_idx 2 for 2 cameras"},
      // The slot counts are checked before anything is estimated, even though camera 1
      // never overlaps the reference either.
      {"slot count", {{a, std::nullopt}, {a, std::nullopt, a}}, 0,
       "invalid input: view 1 has camera count 3, expected 2"},
      {"no overlap", {{a, std::nullopt, a}, {std::nullopt, a, std::nullopt}, {std::nullopt, std::nullopt, std::nullopt}}, 0,
       "invalid input: no overlapping views between camera 1 and reference 0"},
      {"view without poses", {{a, a}, {std::nullopt, std::nullopt}}, 0,
       "invalid input: view 1 has no valid camera poses"},
  };
  for (const Case& c : cases) {
    const auto est = estimate_extrinsics_from_cam_target_poses(c.views, c.ref);
    ASSERT_FALSE(est.has_value()) << c.name;
    EXPECT_EQ(est.error().to_string(), c.text) << c.name;
  }
}

TEST(AverageIsometries, QuaternionSignsAreAligned) {
  const Iso3 p = pose({0.3, 1, -0.2}, 100.0, {1, 0, 0});
  const Iso3 flipped{-p.rotation, {3, 0, 0}};
  const Iso3 mean = average_isometries(std::vector<Iso3>{p, flipped});
  // Aligned to the first quaternion, so the sign of p is kept.
  EXPECT_TRUE(mean.rotation.isApprox(p.rotation, 1e-15));
  EXPECT_EQ(mean.translation, Eigen::Vector3d(2, 0, 0));

  // Symmetric rotations about one axis average to the middle one.
  const Iso3 mid = average_isometries(std::vector<Iso3>{pose({0, 0, 1}, 10.0, {0, 0, 0}), pose({0, 0, 1}, 30.0, {0, 0, 0}),
                                                        Iso3{-pose({0, 0, 1}, 20.0, {0, 0, 0}).rotation, {0, 0, 0}}});
  EXPECT_LT(rotation_error(mid, pose({0, 0, 1}, 20.0, {0, 0, 0})), 1e-12);
}

TEST(AverageIsometries, CancellingQuaternionsGiveIdentity) {
  // A stored zero quaternion first aligns nothing; the others then cancel exactly.
  const Iso3 p = pose({1, 0, 0}, 40.0, {0, 0, 0});
  const Iso3 mean = average_isometries(std::vector<Iso3>{Iso3{Eigen::Vector4d::Zero(), {0, 0, 0}}, p,
                                                         Iso3{-p.rotation, {0, 0, 3}}});
  EXPECT_EQ(mean.rotation, Eigen::Vector4d(0, 0, 0, 1));
  EXPECT_EQ(mean.translation, Eigen::Vector3d(0, 0, 1));
}

TEST(AverageIsometries, EmptyListIsAnInternalFault) {
  EXPECT_THROW(average_isometries({}), lumetra_core::InternalFault);
}

}  // namespace
