// Linear hand-eye from motion pairs: ground truth from synthetic robot stations.
#include <cmath>
#include <limits>
#include <optional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "core/iso3.hpp"
#include "core/log.hpp"
#include "linear/handeye.hpp"

namespace {

using lumetra_core::Iso3;
using namespace lumetra_linear::handeye;
using LinearError = lumetra_linear::error::Error;

constexpr double kDeg = std::numbers::pi / 180.0;

Iso3 pose_from_axis_angle(const Eigen::Vector3d& axis, double angle, const Eigen::Vector3d& t) {
  return Iso3::from_eigen(Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())), t);
}

// Angle of the rotation between two poses, radians.
double rotation_error(const Iso3& a, const Iso3& b) {
  return a.eigen_quat().angularDistance(b.eigen_quat());
}

Iso3 perturb(const Iso3& pose, double rot_sigma_rad, double tra_sigma_m, std::mt19937& rng) {
  std::normal_distribution<double> n(0.0, 1.0);
  const Eigen::Vector3d w(n(rng), n(rng), n(rng));
  const Eigen::Vector3d dt(n(rng), n(rng), n(rng));
  const Iso3 delta = pose_from_axis_angle(w, rot_sigma_rad * w.norm(), tra_sigma_m * dt);
  return delta * pose;
}

// Robot stations base_se3_gripper: rotations about random axes by up to
// `max_angle_deg` (so relative motions reach up to twice that), positions within
// half a metre of the workspace centre.
std::vector<Iso3> robot_stations(std::size_t n, double max_angle_deg, std::mt19937& rng) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<Iso3> poses;
  for (std::size_t k = 0; k < n; ++k) {
    const Eigen::Vector3d axis(unit(rng), unit(rng), unit(rng));
    const double angle = max_angle_deg * kDeg * std::abs(unit(rng));
    const Eigen::Vector3d t = Eigen::Vector3d(0.6, 0.0, 0.4) + 0.25 * Eigen::Vector3d(unit(rng), unit(rng), unit(rng));
    poses.push_back(pose_from_axis_angle(axis, angle, t));
  }
  return poses;
}

// A raster of pure translations, as robots are often taught: `shared` stations with one
// orientation, 0.15 m apart, then two stations turned from it by 20° and 25° about
// different axes.
std::vector<Iso3> raster_stations(std::size_t shared) {
  const Iso3 base = pose_from_axis_angle(Eigen::Vector3d(0.2, -0.4, 0.9), 40.0 * kDeg, {0.6, 0.0, 0.4});
  std::vector<Iso3> poses;
  for (std::size_t k = 0; k < shared; ++k) {
    const Eigen::Vector3d step(0.15 * static_cast<double>(k % 3), 0.15 * static_cast<double>((k / 3) % 3),
                               0.1 * static_cast<double>(k / 9));
    poses.push_back(Iso3{base.rotation, base.translation + step});
  }
  poses.push_back(base * pose_from_axis_angle(Eigen::Vector3d::UnitX(), 20.0 * kDeg, {0.0, 0.1, 0.0}));
  poses.push_back(base * pose_from_axis_angle(Eigen::Vector3d::UnitY(), 25.0 * kDeg, {0.1, 0.0, 0.0}));
  return poses;
}

enum class Mode { EyeInHand, EyeToHand };

struct Scene {
  std::vector<Iso3> a;  // first list passed to the solver
  std::vector<Iso3> b;  // second list
  Iso3 x;               // the transform the solver should return
};

// EyeInHand: camera on the gripper, X = gripper_se3_camera, the target fixed in the
// base; camera_se3_target_k = X⁻¹·base_se3_gripper_k⁻¹·base_se3_target, and the
// solver gets (base_se3_gripper, target_se3_camera).
// EyeToHand: target on the gripper, X = gripper_se3_target, the camera fixed in the
// base; camera_se3_target_k = camera_se3_base·base_se3_gripper_k·X, and the solver
// gets (base_se3_gripper, camera_se3_target).
const Iso3 kMountX = pose_from_axis_angle(Eigen::Vector3d(0.3, -0.5, 0.8), 35.0 * kDeg,
                                          Eigen::Vector3d(0.05, -0.03, 0.12));

Scene make_scene(Mode mode, const std::vector<Iso3>& robot, double rot_noise_rad, double tra_noise_m,
                 std::mt19937& rng, const Iso3& x = kMountX) {
  Scene s;
  s.x = x;
  const Iso3 fixed = pose_from_axis_angle(Eigen::Vector3d(-0.2, 0.9, 0.1), 150.0 * kDeg,
                                          Eigen::Vector3d(0.7, 0.1, -0.2));
  for (const Iso3& base_se3_gripper : robot) {
    Iso3 camera_se3_target = mode == Mode::EyeInHand
                                 ? s.x.inverse() * base_se3_gripper.inverse() * fixed
                                 : fixed * base_se3_gripper * s.x;
    s.a.push_back(rot_noise_rad > 0 ? perturb(base_se3_gripper, rot_noise_rad, tra_noise_m, rng)
                                    : base_se3_gripper);
    if (rot_noise_rad > 0) camera_se3_target = perturb(camera_se3_target, rot_noise_rad, tra_noise_m, rng);
    s.b.push_back(mode == Mode::EyeInHand ? camera_se3_target.inverse() : camera_se3_target);
  }
  return s;
}

TEST(HandEye, RecoversKnownTransformWithoutNoise) {
  for (Mode mode : {Mode::EyeInHand, Mode::EyeToHand}) {
    for (unsigned seed : {1u, 2u, 3u}) {
      std::mt19937 rng(seed);
      const Scene s = make_scene(mode, robot_stations(8, 60.0, rng), 0.0, 0.0, rng);
      const auto x = estimate_handeye_dlt(s.a, s.b, 1.0);
      ASSERT_TRUE(x.has_value()) << x.error().to_string();
      // Same rotation up to the quaternion's sign.
      EXPECT_NEAR(std::abs(x->rotation.dot(s.x.rotation)), 1.0, 1e-12);
      EXPECT_LT(rotation_error(*x, s.x), 1e-7);
      EXPECT_LT((x->translation - s.x.translation).norm(), 1e-9);
    }
  }
}

// Relative motions of 120° and more (trace ≤ 0) make the matrix→quaternion rule leave
// the trace branch: the sign of q then follows the dominant axis component, not the
// scalar part. Here the mount turns 90° about the tool axis, so a robot motion about
// x (dominant component of q_A along x) is seen by the camera about −y: q_A and q_B
// come out with opposite scalar signs. Without the per-pair sign alignment those pairs
// contradict the true X and the estimate is wrong even on exact data.
TEST(HandEye, LargeMotionsAreSignAligned) {
  std::mt19937 rng(7);
  const std::vector<Iso3> robot = {
      pose_from_axis_angle({1, 0, 0}, -70.0 * kDeg, {0.5, 0.0, 0.3}),
      pose_from_axis_angle({1, 0, 0}, 70.0 * kDeg, {0.6, 0.1, 0.3}),
      pose_from_axis_angle({1, 0.3, 0.2}, 75.0 * kDeg, {0.4, -0.1, 0.35}),
      pose_from_axis_angle({1, -0.3, 0.1}, -65.0 * kDeg, {0.55, 0.05, 0.25}),
      pose_from_axis_angle({0, 1, 0}, 20.0 * kDeg, {0.45, 0.0, 0.4}),
      pose_from_axis_angle({0, 0, 1}, -25.0 * kDeg, {0.5, 0.15, 0.3}),
  };
  const Iso3 mount = pose_from_axis_angle({0, 0, 1}, 90.0 * kDeg, {0.02, 0.08, 0.1});
  for (Mode mode : {Mode::EyeInHand, Mode::EyeToHand}) {
    const Scene s = make_scene(mode, robot, 0.0, 0.0, rng, mount);
    // The scene must really contain such pairs.
    const auto pairs = build_all_pairs_impl(s.a, s.b, 1.0);
    ASSERT_TRUE(pairs.has_value());
    int opposite = 0;
    for (const MotionPair& p : *pairs) {
      const double aw = lumetra_core::matrix_to_quat(p.rot_a)[3];
      const double bw = lumetra_core::matrix_to_quat(p.rot_b)[3];
      opposite += aw * bw < 0.0 ? 1 : 0;
    }
    ASSERT_GE(opposite, 3);

    const auto x = estimate_handeye_dlt(s.a, s.b, 1.0);
    ASSERT_TRUE(x.has_value()) << x.error().to_string();
    EXPECT_LT(rotation_error(*x, s.x), 1e-7);
    EXPECT_LT((x->translation - s.x.translation).norm(), 1e-9);
  }
}

// Typical robot and pose-estimation noise: 0.1° and 0.5 mm per pose, on both lists.
// Over a hundred such scenes of 12 stations the linear estimate has a median rotation
// error of about 0.1° (the per-pose noise) and at most 0.3°, a median translation
// error of about 1.3 mm and at most 3.3 mm (rotation noise times the 0.25 m lever
// arms dominates). The bounds leave headroom above those maxima; a sign or pairing
// fault gives errors of tens of degrees.
TEST(HandEye, NoisyStationsStayWithinNoiseBounds) {
  for (Mode mode : {Mode::EyeInHand, Mode::EyeToHand}) {
    for (unsigned seed : {11u, 12u, 13u, 14u}) {
      std::mt19937 rng(seed);
      const Scene s = make_scene(mode, robot_stations(12, 90.0, rng), 0.1 * kDeg, 0.5e-3, rng);
      const auto x = estimate_handeye_dlt(s.a, s.b, 5.0);
      ASSERT_TRUE(x.has_value()) << x.error().to_string();
      EXPECT_LT(rotation_error(*x, s.x), 0.5 * kDeg) << "seed " << seed;
      EXPECT_LT((x->translation - s.x.translation).norm(), 6e-3) << "seed " << seed;
    }
  }
}

// A wrist flip of 179.9° between two stations: that motion's quaternions have a scalar
// part of about 0.0009, below what 0.1° of pose noise does to it, so aligning the pair
// by the sign of the scalar part picks q_B or −q_B at random and the rows it adds
// contradict the true X (a rotation 180° off, or a system that looks undetermined, in
// about a third of the draws). Aligned against the estimate from the other pairs,
// every draw stays within the noise.
TEST(HandEye, NearHalfTurnPairIsAlignedByTheOtherPairs) {
  const Iso3 s2 = pose_from_axis_angle({0.2, 1, 0}, 35.0 * kDeg, {0.45, 0.1, 0.4});
  const std::vector<Iso3> robot = {
      pose_from_axis_angle({0, 0, 1}, 10.0 * kDeg, {0.5, 0.0, 0.3}),
      pose_from_axis_angle({1, 0, 0.1}, 40.0 * kDeg, {0.6, -0.1, 0.35}),
      s2,
      s2 * pose_from_axis_angle({0, 0, 1}, 179.9 * kDeg, {0, 0, 0}),
  };
  for (Mode mode : {Mode::EyeInHand, Mode::EyeToHand}) {
    double worst_rotation = 0.0, worst_translation = 0.0;
    int scalar_parts_disagree = 0;
    for (unsigned seed = 0; seed < 200; ++seed) {
      std::mt19937 rng(seed);
      const Scene s = make_scene(mode, robot, 0.1 * kDeg, 0.5e-3, rng);
      // The flip pair (2, 3) is the last; count the draws where the scalar parts of
      // its quaternions come out with opposite signs.
      const MotionPair flip = build_all_pairs_impl(s.a, s.b, 5.0)->back();
      const double aw = lumetra_core::matrix_to_quat(flip.rot_a)[3];
      const double bw = lumetra_core::matrix_to_quat(flip.rot_b)[3];
      ASSERT_LT(std::abs(aw), 0.01);
      scalar_parts_disagree += aw * bw < 0.0 ? 1 : 0;

      const auto x = estimate_handeye_dlt(s.a, s.b, 5.0);
      ASSERT_TRUE(x.has_value()) << "seed " << seed << ": " << x.error().to_string();
      worst_rotation = std::max(worst_rotation, rotation_error(*x, s.x));
      worst_translation = std::max(worst_translation, (x->translation - s.x.translation).norm());
    }
    EXPECT_GT(scalar_parts_disagree, 20);  // the scalar sign is really a coin toss here
    // Four stations with 0.1° and 0.5 mm per pose: about 0.6° and 9 mm at worst over
    // the draws; a sign fault costs tens of degrees.
    EXPECT_LT(worst_rotation, 1.5 * kDeg);
    EXPECT_LT(worst_translation, 0.015);
  }
}

TEST(HandEye, AllNamesForwardToTheSameSolver) {
  std::mt19937 rng(5);
  const Scene s = make_scene(Mode::EyeToHand, robot_stations(5, 60.0, rng), 0.0, 0.0, rng);
  const auto x = tsai_lenz_allpairs(s.a, s.b, 2.0);
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(*estimate_handeye_dlt(s.a, s.b, 2.0), *x);
  EXPECT_EQ(*estimate_gripper_se3_target_dlt(s.a, s.b, 2.0), *x);
  EXPECT_EQ(*HandEyeInit::tsai_lenz(s.a, s.b, 2.0), *x);
}

TEST(HandEye, Failures) {
  std::mt19937 rng(9);
  const std::vector<Iso3> rotating = robot_stations(4, 60.0, rng);
  std::vector<Iso3> translating;
  for (int k = 0; k < 4; ++k) translating.push_back(Iso3{{0, 0, 0, 1}, {0.1 * k, 0.05 * k * k, 0.0}});
  std::vector<Iso3> one_axis;
  for (int k = 0; k < 4; ++k)
    one_axis.push_back(pose_from_axis_angle({0, 0, 1}, 20.0 * kDeg * k, {0.1 * k, 0.0, 0.0}));

  const std::string no_pairs =
      "no valid hand-eye motion pairs after filtering (poses too similar or rotation axes "
      "near-parallel)";
  struct Case {
    const char* name;
    std::vector<Iso3> a, b;
    double min_angle_deg;
    std::string text;
  };
  const Case cases[] = {
      {"size mismatch", {rotating.begin(), rotating.begin() + 3}, rotating, 1.0,
       "invalid input: inconsistent hand-eye input sizes: base 3 vs other 4"},
      {"one pose", {rotating[0]}, {rotating[0]}, 1.0, "insufficient data: need 2, got 1"},
      {"no poses", {}, {}, 1.0, "insufficient data: need 2, got 0"},
      {"pure translations", translating, translating, 1.0, no_pairs},
      // A zero minimum keeps the pairs, but they carry no rotation axis at all.
      {"pure translations, min 0", translating, translating, 0.0, no_pairs},
      {"single rotation axis", one_axis, one_axis, 1.0, no_pairs},
      // Only the first list's axes are tested: b rotating freely does not help.
      {"single axis in a only", one_axis, rotating, 1.0, no_pairs},
  };
  for (const Case& c : cases) {
    const auto x = estimate_handeye_dlt(c.a, c.b, c.min_angle_deg);
    ASSERT_FALSE(x.has_value()) << c.name;
    EXPECT_EQ(x.error().to_string(), c.text) << c.name;
  }
  EXPECT_TRUE(estimate_handeye_dlt(translating, translating, 1.0).error().is<lumetra_linear::error::NoMotionPairs>());
}

// Stations that all turn about one axis, recorded with typical noise (0.1°, 0.5 mm):
// the noise spreads the motion axes far beyond the axis test's 1e-3, yet the turn of X
// about that axis stays unknown. Without the spectrum check the solver returns some
// X tens of degrees off; it must refuse instead.
TEST(HandEye, NoisySingleAxisMotionIsRefused) {
  for (Mode mode : {Mode::EyeInHand, Mode::EyeToHand}) {
    for (unsigned seed : {21u, 22u, 23u}) {
      std::mt19937 rng(seed);
      std::vector<Iso3> one_axis;
      for (int k = 0; k < 12; ++k) {
        one_axis.push_back(pose_from_axis_angle({0.2, 0.1, 1.0}, (-40.0 + 7.0 * k) * kDeg,
                                                {0.5 + 0.02 * k, 0.1 - 0.01 * k, 0.4}));
      }
      const Scene s = make_scene(mode, one_axis, 0.1 * kDeg, 0.5e-3, rng);
      const auto pairs = build_all_pairs_impl(s.a, s.b, 5.0);
      ASSERT_TRUE(pairs.has_value());
      ASSERT_TRUE(robot_axes_span_two_directions(*pairs)) << "the noise must defeat the axis test";
      const auto x = estimate_handeye_dlt(s.a, s.b, 5.0);
      ASSERT_FALSE(x.has_value()) << "seed " << seed << ": rotation error "
                                  << rotation_error(*x, s.x) / kDeg << " deg";
      EXPECT_TRUE(x.error().is<lumetra_linear::error::NoMotionPairs>());
    }
  }
}

// Pose lists that no single X relates: robot poses given as gripper_se3_base (each
// inverted), or a camera list meant for the other mounting mode (inverted too). A pair's
// rotation angle is the same either way (a_i·a_j⁻¹ is conjugate to a_j⁻¹·a_i), but the
// axes are not one rotation of each other, so no X fits most pairs: the solver says so
// instead of reporting too little motion. Motions about one axis keep that report, and
// neither robot and camera noise of 0.5° and 2 mm per pose, few stations, nor a few
// stations recorded grossly wrong among many are taken for a wrong convention.
TEST(HandEye, WrongPoseConventionIsNamed) {
  const std::string disagree =
      "robot and camera motions disagree (no single hand-eye transform relates them); check that the robot "
      "poses map the gripper frame into the base frame (base_se3_gripper, not its inverse) and that "
      "handeye_mode matches the mounting";
  enum class Expect { Ok, Disagree, NoPairs, NotDisagree };
  enum class Fault { None, InvertedRobot, OtherMode, GrossStations };
  struct Case {
    const char* name;
    std::size_t stations;
    bool single_axis;
    double rot_noise_deg, tra_noise_mm;
    Fault fault;
    Expect expect;
  };
  const Case cases[] = {
      {"noisy, 4 stations", 4, false, 0.5, 2.0, Fault::None, Expect::Ok},
      {"noisy, 6 stations", 6, false, 0.5, 2.0, Fault::None, Expect::Ok},
      {"noisy, 15 stations", 15, false, 0.5, 2.0, Fault::None, Expect::Ok},
      {"inverted robot poses, 6 stations", 6, false, 0.1, 0.5, Fault::InvertedRobot, Expect::Disagree},
      {"inverted robot poses, 15 stations", 15, false, 0.5, 2.0, Fault::InvertedRobot, Expect::Disagree},
      {"other mode, 8 stations", 8, false, 0.1, 0.5, Fault::OtherMode, Expect::Disagree},
      {"other mode, 15 stations", 15, false, 0.5, 2.0, Fault::OtherMode, Expect::Disagree},
      {"single axis", 12, true, 0.1, 0.5, Fault::None, Expect::NoPairs},
      {"single axis, inverted robot poses", 12, true, 0.1, 0.5, Fault::InvertedRobot, Expect::NoPairs},
      {"two of 15 stations 20° off", 15, false, 0.1, 0.5, Fault::GrossStations, Expect::NotDisagree},
  };
  for (const Case& c : cases) {
    for (Mode mode : {Mode::EyeInHand, Mode::EyeToHand}) {
      for (unsigned seed : {31u, 32u, 33u, 34u, 35u}) {
        SCOPED_TRACE(::testing::Message() << c.name << (mode == Mode::EyeInHand ? ", EyeInHand" : ", EyeToHand")
                                          << ", seed " << seed);
        std::mt19937 rng(seed);
        std::vector<Iso3> robot;
        if (c.single_axis) {
          for (std::size_t k = 0; k < c.stations; ++k) {
            const double turn = (-40.0 + 7.0 * static_cast<double>(k)) * kDeg;
            robot.push_back(pose_from_axis_angle({0.2, 0.1, 1.0}, turn, {0.5 + 0.02 * k, 0.1 - 0.01 * k, 0.4}));
          }
        } else {
          robot = robot_stations(c.stations, 60.0, rng);
        }
        Scene s = make_scene(mode, robot, c.rot_noise_deg * kDeg, c.tra_noise_mm * 1e-3, rng);
        switch (c.fault) {
          case Fault::None:
            break;
          case Fault::InvertedRobot:
            for (Iso3& a : s.a) a = a.inverse();
            break;
          case Fault::OtherMode:
            for (Iso3& b : s.b) b = b.inverse();
            break;
          case Fault::GrossStations:
            for (std::size_t k : {3u, 9u}) {
              s.a[k] = pose_from_axis_angle({0.3, -0.8, 0.5}, 20.0 * kDeg, {0.01, 0.0, -0.01}) * s.a[k];
            }
            break;
        }
        const auto x = estimate_handeye_dlt(s.a, s.b, 5.0);
        switch (c.expect) {
          case Expect::Ok:
            ASSERT_TRUE(x.has_value()) << x.error().to_string();
            // A start, not a fit: four stations under this much noise leave it up to
            // about 6° off; a wrong convention would give tens of degrees.
            EXPECT_LT(rotation_error(*x, s.x), 10.0 * kDeg);
            break;
          case Expect::Disagree:
            ASSERT_FALSE(x.has_value());
            EXPECT_TRUE(x.error().is<lumetra_linear::error::MotionsDisagree>());
            EXPECT_EQ(x.error().to_string(), disagree);
            break;
          case Expect::NoPairs:
            ASSERT_FALSE(x.has_value());
            EXPECT_TRUE(x.error().is<lumetra_linear::error::NoMotionPairs>());
            break;
          case Expect::NotDisagree:
            EXPECT_FALSE(!x && x.error().is<lumetra_linear::error::MotionsDisagree>());
            break;
        }
      }
    }
  }
}

TEST(HandEye, PairsInOrderAndMinimumAngleFilter) {
  // Station 1 equals station 0 up to translation; station 2 rotates 30° about x.
  const std::vector<Iso3> a = {
      Iso3{{0, 0, 0, 1}, {0, 0, 0}},
      Iso3{{0, 0, 0, 1}, {1, 0, 0}},
      pose_from_axis_angle({1, 0, 0}, 30.0 * kDeg, {0, 2, 0}),
  };
  // A zero minimum keeps all n(n−1)/2 pairs, pure translation included, in the order
  // (0,1), (0,2), (1,2).
  const auto all = build_all_pairs_impl(a, a, 0.0);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_TRUE((*all)[0].tra_a.isApprox(Eigen::Vector3d(1, 0, 0)));
  EXPECT_TRUE((*all)[0].rot_a.isApprox(Eigen::Matrix3d::Identity()));
  EXPECT_TRUE((*all)[1].tra_a.isApprox(Eigen::Vector3d(0, 2, 0)));
  // a_1⁻¹·a_2 translation: R_1ᵀ(t_2 − t_1) = (−1, 2, 0).
  EXPECT_TRUE((*all)[2].tra_a.isApprox(Eigen::Vector3d(-1, 2, 0)));

  // The pair without rotation falls below 10°; the 30° pairs pass.
  const auto filtered = build_all_pairs_impl(a, a, 10.0);
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(filtered->size(), 2u);
  // Both lists must reach the minimum: 30° in a but none in b rejects the pair.
  const std::vector<Iso3> b(3, Iso3{});
  EXPECT_TRUE(build_all_pairs_impl(a, b, 10.0).error().is<lumetra_linear::error::NoMotionPairs>());
}

// Captures records so the rejection trace can be checked; the library itself never
// installs a logger.
class CaptureLogger : public lumetra_core::log::Logger {
 public:
  bool enabled(lumetra_core::log::Level, std::string_view) const override { return true; }
  void write(lumetra_core::log::Level level, std::string_view target, std::string_view message) override {
    records.push_back({level, std::string(target), std::string(message)});
  }
  struct Record {
    lumetra_core::log::Level level;
    std::string target, message;
  };
  std::vector<Record> records;
};

TEST(HandEye, RejectedPairsLeaveDebugRecords) {
  EXPECT_EQ(lumetra_core::log::logger(), nullptr);
  const std::vector<Iso3> a = {
      Iso3{{0, 0, 0, 1}, {0, 0, 0}},
      pose_from_axis_angle({0, 0, 1}, 2.5 * kDeg, {1, 0, 0}),
      pose_from_axis_angle({1, 0, 0}, 30.0 * kDeg, {0, 2, 0}),
  };
  CaptureLogger capture;
  lumetra_core::log::set_logger(&capture);
  const auto pairs = build_all_pairs_impl(a, a, 5.0);
  lumetra_core::log::set_logger(nullptr);
  ASSERT_TRUE(pairs.has_value());
  EXPECT_EQ(pairs->size(), 2u);
  ASSERT_EQ(capture.records.size(), 2u);
  EXPECT_EQ(capture.records[0].level, lumetra_core::log::Level::Debug);
  EXPECT_EQ(capture.records[0].target, "lumetra_linear::handeye");
  EXPECT_EQ(capture.records[0].message, "motion pair rejected: small rotation 2.500 deg");
  EXPECT_EQ(capture.records[1].message, "skipping pair (0,1)");
}

TEST(HandEye, LogSo3) {
  struct Case {
    Eigen::Vector3d axis;
    double angle_deg;
  };
  const Case cases[] = {
      {{0, 0, 1}, 90.0}, {{1, 2, 3}, 10.0}, {{-1, 0.5, 0.2}, 125.0},
      {{0.3, -0.4, 1}, 170.0}, {{1, 0, 0}, 179.9}, {{0, 1, 0}, 1e-3},
  };
  for (const Case& c : cases) {
    const Eigen::Matrix3d r = Eigen::AngleAxisd(c.angle_deg * kDeg, c.axis.normalized()).toRotationMatrix();
    const Eigen::Vector3d expected = c.angle_deg * kDeg * c.axis.normalized();
    EXPECT_LT((log_so3(r) - expected).norm(), 1e-9) << c.angle_deg;
  }
  EXPECT_EQ(log_so3(Eigen::Matrix3d::Identity()), Eigen::Vector3d::Zero());
  // At exactly π the axis sign is arbitrary; the angle is not.
  const Eigen::Matrix3d half_turn = Eigen::AngleAxisd(std::numbers::pi, Eigen::Vector3d(0, 0.6, 0.8)).toRotationMatrix();
  EXPECT_NEAR(log_so3(half_turn).norm(), std::numbers::pi, 1e-12);
  EXPECT_NEAR(std::abs(log_so3(half_turn).normalized().dot(Eigen::Vector3d(0, 0.6, 0.8))), 1.0, 1e-12);
}

}  // namespace

// Stations whose recorded robot pose is wrong. A station turned by E at the flange moves
// every motion pair it takes part in by E, so all of its pairs miss the rotation that
// the other stations agree on by |E|: the solver names it (with that miss) rather than
// folding it into the estimate, or reporting too little motion once it lifts the
// smallest singular value. A station whose translation is wrong, or two stations of one
// orientation whose poses were exchanged, predict the fixed frame (target or camera in
// the base) away from where the others put it: named with that miss in millimetres.
// Pose noise on every station is not a fault: with 1° and 3 mm per pose on both lists,
// far worse than a real robot, no station is named; nor is a station that alone carries
// a rotation axis of a raster of pure translations.
// Calls check(scene, seed) with the scene of a station layout (`stations` random
// orientations, or a raster of `raster` sharing one orientation and two turned
// stations) in both mounting modes and three seeds, robot and camera poses off by the
// given noise; each run traced by `name`, mode and seed.
template <class Check>
void for_each_scene(const char* name, std::size_t stations, std::size_t raster, double rot_noise_deg,
                    double tra_noise_mm, Check check) {
  for (Mode mode : {Mode::EyeInHand, Mode::EyeToHand}) {
    for (unsigned seed : {41u, 42u, 43u}) {
      SCOPED_TRACE(::testing::Message() << name << (mode == Mode::EyeInHand ? ", EyeInHand" : ", EyeToHand")
                                        << ", seed " << seed);
      std::mt19937 rng(seed);
      const std::vector<Iso3> robot = raster ? raster_stations(raster) : robot_stations(stations, 60.0, rng);
      Scene s = make_scene(mode, robot, rot_noise_deg * kDeg, tra_noise_mm * 1e-3, rng);
      check(s, seed);
    }
  }
}

TEST(HandEye, StationsThatDisagreeAreNamed) {
  using lumetra_linear::error::StationsDisagree;
  struct Fault {
    std::size_t station;
    double turn_deg = 0.0;
    double shift_mm = 0.0;
  };
  struct Named {
    std::size_t station;
    std::optional<double> deg;  // expected miss, ±0.5°
    std::optional<double> mm;   // expected miss, ±5 mm; NaN: present, any size
  };
  struct Case {
    const char* name;
    std::size_t stations;  // random orientations
    std::size_t raster;    // or: this many sharing one orientation, then two turned stations
    double rot_noise_deg, tra_noise_mm;
    std::vector<Fault> faults;
    bool swap_3_and_4;  // robot poses of two neighbours exchanged
    std::vector<Named> expected;  // empty: no station named
  };
  constexpr double kAny = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"one of 8 stations 10° off", 8, 0, 0.1, 0.5, {{5, 10.0}}, false, {{5, 10.0, {}}}},
      {"one of 12 stations 30° off", 12, 0, 0.1, 0.5, {{0, 30.0}}, false, {{0, 30.0, {}}}},
      {"one of 6 stations 90° off", 6, 0, 0.1, 0.5, {{2, 90.0}}, false, {{2, 90.0, {}}}},
      {"one of 15 stations 3° off", 15, 0, 0.05, 0.3, {{14, 3.0}}, false, {{14, 3.0, {}}}},
      {"two of 12 stations 10° and 30° off", 12, 0, 0.1, 0.5, {{3, 10.0}, {8, 30.0}}, false,
       {{3, 10.0, {}}, {8, 30.0, {}}}},
      {"one of 8 stations 60 mm off", 8, 0, 0.1, 0.5, {{6, 0.0, 60.0}}, false, {{6, {}, 60.0}}},
      {"neighbours swapped among 10", 10, 0, 0.1, 0.5, {}, true, {{3, kAny, kAny}, {4, kAny, kAny}}},
      {"raster neighbours 150 mm apart swapped", 0, 8, 0.1, 0.5, {}, true, {{3, {}, 150.0}, {4, {}, 150.0}}},
      {"raster station 60 mm off", 0, 8, 0.1, 0.5, {{1, 0.0, 60.0}}, false, {{1, {}, 60.0}}},
      {"raster station 10° off", 0, 8, 0.1, 0.5, {{2, 10.0}}, false, {{2, 10.0, {}}}},
      // Five stations leave leave-one-out fits of four: too weak to judge by.
      {"one of 5 stations 30° off", 5, 0, 0.1, 0.5, {{1, 30.0}}, false, {}},
      {"noisy, 6 stations", 6, 0, 1.0, 3.0, {}, false, {}},
      {"noisy, 12 stations", 12, 0, 1.0, 3.0, {}, false, {}},
      {"noisy, 40 stations", 40, 0, 1.0, 3.0, {}, false, {}},
      // Each turned station of a raster alone carries a rotation axis: nothing the
      // others agree on measures it.
      {"raster of 4, exact", 0, 4, 0.0, 0.0, {}, false, {}},
      {"raster of 6, exact", 0, 6, 0.0, 0.0, {}, false, {}},
      {"raster of 27, noisy", 0, 27, 0.1, 0.5, {}, false, {}},
      {"raster of 8, very noisy", 0, 8, 1.0, 3.0, {}, false, {}},
  };
  for (const Case& c : cases) {
    for_each_scene(c.name, c.stations, c.raster, c.rot_noise_deg, c.tra_noise_mm, [&](Scene& s, unsigned seed) {
      for (const Fault& fault : c.faults) {
        const Eigen::Vector3d axis(std::cos(seed), std::sin(seed), 0.5);
        s.a[fault.station] = s.a[fault.station] * pose_from_axis_angle(axis, fault.turn_deg * kDeg, {0, 0, 0});
        s.a[fault.station].translation += fault.shift_mm * 1e-3 * axis.cross(Eigen::Vector3d::UnitZ()).normalized();
      }
      if (c.swap_3_and_4) std::swap(s.a[3], s.a[4]);
      const auto x = estimate_handeye_dlt(s.a, s.b, 5.0);
      if (c.expected.empty()) {
        EXPECT_FALSE(!x && x.error().is<StationsDisagree>()) << x.error().to_string();
        if (c.rot_noise_deg == 0.0) {
          ASSERT_TRUE(x.has_value()) << x.error().to_string();
          EXPECT_LT(rotation_error(*x, s.x), 1e-6);
        }
        return;
      }
      ASSERT_FALSE(x.has_value());
      const auto* named = x.error().get_if<StationsDisagree>();
      ASSERT_NE(named, nullptr) << x.error().to_string();
      ASSERT_EQ(named->stations.size(), c.expected.size()) << x.error().to_string();
      for (std::size_t k = 0; k < c.expected.size(); ++k) {
        const Named& want = c.expected[k];
        const auto& got = named->stations[k];
        EXPECT_EQ(got.station, want.station);
        // A turn shows as itself, within the pose noise of the pairs; a shift or a swap
        // as the distance the station moves the fixed frame.
        EXPECT_EQ(got.miss_deg.has_value(), want.deg.has_value()) << x.error().to_string();
        EXPECT_EQ(got.miss_mm.has_value(), want.mm.has_value()) << x.error().to_string();
        if (got.miss_deg && want.deg && !std::isnan(*want.deg)) EXPECT_NEAR(*got.miss_deg, *want.deg, 0.5);
        if (got.miss_mm && want.mm && !std::isnan(*want.mm)) EXPECT_NEAR(*got.miss_mm, *want.mm, 5.0);
      }
    });
  }
}

TEST(HandEye, RobotTranslationsInAnotherUnitAreRefusedByTheirFactor) {
  using lumetra_linear::error::ScaleDisagrees;
  using lumetra_linear::error::StationsDisagree;
  struct Case {
    const char* name;
    std::size_t stations;  // random orientations
    std::size_t raster;    // or: this many sharing one orientation, then two turned stations
    double rot_noise_deg, tra_noise_mm;
    double factor;                  // every robot translation times this
    std::optional<double> turn_deg;  // station 2 turned as well
    enum { Accepted, Factor, Station } expected;
  };
  const Case cases[] = {
      {"millimetres", 10, 0, 0.1, 0.5, 1000.0, {}, Case::Factor},
      {"metres against a target in millimetres", 10, 0, 0.1, 0.5, 1e-3, {}, Case::Factor},
      {"a quarter too long", 8, 0, 0.1, 0.5, 1.25, {}, Case::Factor},
      {"a fifth too short", 12, 0, 0.1, 0.5, 0.8, {}, Case::Factor},
      {"a raster in millimetres", 0, 8, 0.1, 0.5, 1000.0, {}, Case::Factor},
      {"a raster a quarter too long", 0, 8, 0.1, 0.5, 1.25, {}, Case::Factor},
      {"three stations in millimetres", 3, 0, 0.1, 0.5, 1000.0, {}, Case::Factor},
      {"the flange held still", 10, 0, 0.1, 0.5, 1e-12, {}, Case::Factor},
      // A station that the factor does not explain is named, whatever the factor.
      {"millimetres and a station turned", 12, 0, 0.1, 0.5, 1000.0, 10.0, Case::Station},
      {"a station turned", 12, 0, 0.1, 0.5, 1.0, 10.0, Case::Station},
      {"noisy, 4 stations", 4, 0, 1.0, 3.0, 1.0, {}, Case::Accepted},
      {"noisy, 12 stations", 12, 0, 1.0, 3.0, 1.0, {}, Case::Accepted},
      {"noisy, 40 stations", 40, 0, 1.0, 3.0, 1.0, {}, Case::Accepted},
      {"noisy raster", 0, 8, 1.0, 3.0, 1.0, {}, Case::Accepted},
      {"exact, 3 stations", 3, 0, 0.0, 0.0, 1.0, {}, Case::Accepted},
      {"within the floor", 10, 0, 0.0, 0.0, 1.04, {}, Case::Accepted},
  };
  for (const Case& c : cases) {
    for_each_scene(c.name, c.stations, c.raster, c.rot_noise_deg, c.tra_noise_mm, [&](Scene& s, unsigned) {
      for (Iso3& a : s.a) a.translation *= c.factor;
      if (c.turn_deg) s.a[2] = s.a[2] * pose_from_axis_angle(Eigen::Vector3d(1, 2, 3), *c.turn_deg * kDeg, {0, 0, 0});
      const auto x = estimate_handeye_dlt(s.a, s.b, 5.0);
      if (c.expected == Case::Accepted) {
        // Noisy stations may leave the rotation undetermined; never the factor refused.
        EXPECT_FALSE(!x && x.error().is<ScaleDisagrees>()) << x.error().to_string();
        if (c.rot_noise_deg == 0.0) EXPECT_TRUE(x.has_value()) << x.error().to_string();
        return;
      }
      ASSERT_FALSE(x.has_value());
      if (c.expected == Case::Station) {
        const auto* named = x.error().get_if<StationsDisagree>();
        ASSERT_NE(named, nullptr) << x.error().to_string();
        ASSERT_EQ(named->stations.size(), 1u) << x.error().to_string();
        EXPECT_EQ(named->stations.front().station, 2u);
        return;
      }
      const auto* scale = x.error().get_if<ScaleDisagrees>();
      ASSERT_NE(scale, nullptr) << x.error().to_string();
      // The factor applied, within a few percent (three stations leave it 3 % off).
      EXPECT_NEAR(scale->factor / c.factor, 1.0, 0.05) << x.error().to_string();
      EXPECT_LT(scale->deviation, 0.01 * c.factor) << x.error().to_string();
    });
  }
}

// Stations of a robot that only turns its wrist: base_se3_gripper_k = B·(R_k, p − R_k·p),
// every motion a turn by up to 15° about the point p of the flange frame. Scaled by any
// factor, their translations are the same turns about the point s·p, which the hand-eye
// translation takes up: such stations cannot tell the robot's unit, so its check says
// nothing of them, with the observer's noise handed over or not. Stations that also move
// the flange tell it again.
std::vector<Iso3> wrist_stations(std::size_t n, std::size_t moved, std::mt19937& rng) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const Iso3 base = pose_from_axis_angle(Eigen::Vector3d(0.2, -0.4, 0.9), 40.0 * kDeg, {0.6, 0.0, 0.4});
  const Eigen::Vector3d pivot(0.02, -0.01, 0.25);
  std::vector<Iso3> poses;
  for (std::size_t k = 0; k < n; ++k) {
    const Iso3 turn = pose_from_axis_angle(Eigen::Vector3d(unit(rng), unit(rng), unit(rng)),
                                           15.0 * kDeg * std::abs(unit(rng)), Eigen::Vector3d::Zero());
    Iso3 pose = base * Iso3{turn.rotation, pivot - turn.rotation_matrix() * pivot};
    if (k < moved) pose.translation += 0.2 * Eigen::Vector3d(unit(rng), unit(rng), unit(rng));
    poses.push_back(pose);
  }
  return poses;
}

TEST(HandEye, StationsThatOnlyTurnTheWristCannotTellTheRobotsUnit) {
  using lumetra_linear::error::ScaleDisagrees;
  struct Case {
    const char* name;
    std::size_t moved;  // stations whose flange also moves
    double factor;      // every robot translation times this
    bool noise;         // the observer's noise handed over
    bool refused;
  };
  const Case cases[] = {
      {"wrist turns", 0, 1.0, true, false},
      {"wrist turns, no noise handed over", 0, 1.0, false, false},
      {"wrist turns in millimetres", 0, 1000.0, true, false},
      {"wrist turns a tenth too long", 0, 1.1, true, false},
      {"three stations moved, in millimetres", 3, 1000.0, true, true},
      {"three stations moved, a quarter too long", 3, 1.25, true, true},
  };
  // The observer's own noise: 0.05° and 0.5 mm per axis, as its pose is perturbed.
  PoseCovariance own = PoseCovariance::Zero();
  own.diagonal() << Eigen::Vector3d::Constant(std::pow(0.05 * kDeg, 2)), Eigen::Vector3d::Constant(0.25e-6);
  for (const Case& c : cases) {
    for (Mode mode : {Mode::EyeInHand, Mode::EyeToHand}) {
      for (unsigned seed : {61u, 62u, 63u, 64u, 65u}) {
        SCOPED_TRACE(::testing::Message() << c.name << (mode == Mode::EyeInHand ? ", EyeInHand" : ", EyeToHand")
                                          << ", seed " << seed);
        std::mt19937 rng(seed);
        Scene s = make_scene(mode, wrist_stations(10, c.moved, rng), 0.0, 0.0, rng);
        std::normal_distribution<double> normal(0.0, 1.0);
        for (Iso3& b : s.b) {
          const Eigen::Vector3d turn = 0.05 * kDeg * Eigen::Vector3d(normal(rng), normal(rng), normal(rng));
          const Eigen::Vector3d shift = 0.5e-3 * Eigen::Vector3d(normal(rng), normal(rng), normal(rng));
          b = Iso3::from_matrix_translation(
              Eigen::AngleAxisd(turn.norm(), turn.normalized()).toRotationMatrix() * b.rotation_matrix(),
              b.translation + shift);
        }
        for (Iso3& a : s.a) a.translation *= c.factor;
        const std::vector<StationNoise> noise(c.noise ? s.b.size() : 0, ObservationNoise{own, {}, std::nullopt});
        const auto x = estimate_handeye_dlt(s.a, s.b, 5.0, noise);
        if (!c.refused) {
          ASSERT_TRUE(x.has_value()) << x.error().to_string();
          // The hand-eye rotation whatever the unit; its translation where the unit is right.
          EXPECT_LT(rotation_error(*x, s.x), 0.5 * kDeg);
          if (c.factor == 1.0) EXPECT_LT((x->translation - s.x.translation).norm(), 0.03);
          continue;
        }
        ASSERT_FALSE(x.has_value());
        const auto* scale = x.error().get_if<ScaleDisagrees>();
        ASSERT_NE(scale, nullptr) << x.error().to_string();
        EXPECT_NEAR(scale->factor / c.factor, 1.0, 0.05) << x.error().to_string();
      }
    }
  }
}

TEST(HandEye, StationsAreMeasuredAgainstTheirOwnNoise) {
  // Twelve stations whose observations carry noise of their own: 0.05° and 0.5 mm per
  // axis, except station 7, whose view fixes its pose poorly along one direction (as a
  // far view fixes its tilt: 1.5°, with the 40 mm that moves its position). A station off
  // by a few of its own standard deviations is not named for it; a fault far beyond
  // them still is. A view that fits a second pose as well is judged at both, and one
  // whose observation fixes nothing is never named. Noise the stations share through
  // their camera excuses only what it moves one station by beyond the others.
  using lumetra_linear::error::StationsDisagree;
  enum class Noise { Given, None, Unfixed };
  struct Case {
    const char* name;
    double deviations;      // station 7's observation off along its poorly fixed direction
    double mirrored_deg;    // or: at a pose this far off, its true pose given as its second
    double robot_turn_deg;  // station 7's robot pose turned at the flange
    double robot_shift_mm;  // station 7's robot pose moved
    double shared_mm;       // every station's observation moves by this along one line, alike,
    double shared_own_mm;   // station 7's by this instead; 2 of its deviations beyond the others
    Noise noise;
    std::optional<double> named_deg;  // station 7 named, by about this (NaN: any) or not at all
    bool named_mm;
  };
  constexpr double kAny = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"off by 2.5 of its own deviations", 2.5, 0.0, 0.0, 0.0, 0.0, 0.0, Noise::Given, std::nullopt, false},
      {"the same, its noise not handed over", 2.5, 0.0, 0.0, 0.0, 0.0, 0.0, Noise::None, kAny, true},
      {"off by 2.5 deviations, its robot pose turned 15°", 2.5, 0.0, 15.0, 0.0, 0.0, 0.0, Noise::Given, 15.0, false},
      {"at a pose 25° off, its true pose its second", 0.0, 25.0, 0.0, 0.0, 0.0, 0.0, Noise::Given, std::nullopt,
       false},
      // Named by the smaller of its misses at the two poses: at least that far off.
      {"the same, its robot pose turned 15°", 0.0, 25.0, 15.0, 0.0, 0.0, 0.0, Noise::Given, kAny, false},
      {"30° off, its observation fixing nothing", 0.0, 30.0, 0.0, 0.0, 0.0, 0.0, Noise::Unfixed, std::nullopt,
       false},
      {"off by what its camera moves it beyond the others", 0.0, 0.0, 0.0, 0.0, 5.0, 40.0, Noise::Given,
       std::nullopt, false},
      {"the same, its noise not handed over", 0.0, 0.0, 0.0, 0.0, 5.0, 40.0, Noise::None, std::nullopt, true},
      {"its robot pose moved 60 mm, the camera moving all alike", 0.0, 0.0, 0.0, 60.0, 30.0, 30.0, Noise::Given,
       std::nullopt, true},
  };
  constexpr std::size_t kStation = 7;
  const Eigen::Vector3d poorly_turned = Eigen::Vector3d(0.3, -0.8, 0.5).normalized() * 1.5 * kDeg;
  const Eigen::Vector3d along = Eigen::Vector3d(0.6, 0.0, -0.8);
  Eigen::Matrix<double, 6, 1> poorly;
  poorly << poorly_turned, along * 0.04;
  for (const Case& c : cases) {
    for (Mode mode : {Mode::EyeInHand, Mode::EyeToHand}) {
      for (unsigned seed : {51u, 52u, 53u}) {
        SCOPED_TRACE(::testing::Message() << c.name << (mode == Mode::EyeInHand ? ", EyeInHand" : ", EyeToHand")
                                          << ", seed " << seed);
        std::mt19937 rng(seed);
        Scene s = make_scene(mode, robot_stations(12, 60.0, rng), 0.1 * kDeg, 0.5e-3, rng);
        PoseCovariance quiet = PoseCovariance::Zero();
        quiet.diagonal() << Eigen::Vector3d::Constant(std::pow(0.05 * kDeg, 2)), Eigen::Vector3d::Constant(0.25e-6);
        std::vector<StationNoise> noise(s.b.size(), ObservationNoise{quiet, {}, std::nullopt});
        Iso3& observed = s.b[kStation];
        const auto move = [](Iso3& pose, const Eigen::Matrix<double, 6, 1>& xi) {
          const double angle = xi.head<3>().norm();
          if (angle > 0.0) {
            pose = Iso3::from_matrix_translation(
                Eigen::AngleAxisd(angle, xi.head<3>() / angle).toRotationMatrix() * pose.rotation_matrix(),
                pose.translation);
          }
          pose.translation += xi.tail<3>();
        };
        if (c.deviations > 0.0) {
          noise[kStation]->covariance += poorly * poorly.transpose();
          move(observed, c.deviations * poorly);
        }
        if (c.shared_mm > 0.0) {
          // One error z = 2 moves every observation along one line: station 7's further.
          for (std::size_t k = 0; k < s.b.size(); ++k) {
            Eigen::Matrix<double, 6, 1> loading;
            loading << Eigen::Vector3d::Zero(), along * 1e-3 * (k == kStation ? c.shared_own_mm : c.shared_mm);
            noise[k]->shared = loading;
            move(s.b[k], 2.0 * loading);
          }
        }
        if (c.mirrored_deg > 0.0) {
          noise[kStation]->other_pose = observed;
          observed = pose_from_axis_angle({1.0, 0.4, -0.2}, c.mirrored_deg * kDeg, {0.0, 0.0, 0.0}) * observed;
        }
        if (c.noise == Noise::Unfixed) noise[kStation].reset();
        if (c.robot_turn_deg > 0.0) {
          s.a[kStation] = s.a[kStation] * pose_from_axis_angle({-0.5, 0.2, 0.8}, c.robot_turn_deg * kDeg, {0, 0, 0});
        }
        s.a[kStation].translation += c.robot_shift_mm * 1e-3 * Eigen::Vector3d(0.0, 0.6, 0.8);
        const auto x = c.noise == Noise::None ? estimate_handeye_dlt(s.a, s.b, 5.0)
                                              : estimate_handeye_dlt(s.a, s.b, 5.0, noise);
        if (!c.named_deg && !c.named_mm) {
          EXPECT_FALSE(!x && x.error().is<StationsDisagree>()) << x.error().to_string();
          continue;
        }
        ASSERT_FALSE(x.has_value());
        const auto* named = x.error().get_if<StationsDisagree>();
        ASSERT_NE(named, nullptr) << x.error().to_string();
        ASSERT_EQ(named->stations.size(), 1u) << x.error().to_string();
        EXPECT_EQ(named->stations[0].station, kStation);
        EXPECT_EQ(named->stations[0].miss_deg.has_value(), c.named_deg.has_value()) << x.error().to_string();
        EXPECT_EQ(named->stations[0].miss_mm.has_value(), c.named_mm) << x.error().to_string();
        // The turn, within the 2.5 deviations of the station's own noise that come with it.
        if (c.named_deg && named->stations[0].miss_deg && !std::isnan(*c.named_deg)) {
          EXPECT_NEAR(*named->stations[0].miss_deg, *c.named_deg, c.deviations * 1.5 + 0.5);
        }
      }
    }
  }
}

TEST(HandEye, NoiseOfTheStationsChangesNoEstimate) {
  // The judge only decides: where no station is named, the estimate with the stations'
  // noise is the estimate without it, bit for bit.
  for (Mode mode : {Mode::EyeInHand, Mode::EyeToHand}) {
    for (unsigned seed : {61u, 62u}) {
      std::mt19937 rng(seed);
      const Scene s = make_scene(mode, robot_stations(15, 60.0, rng), 0.1 * kDeg, 0.5e-3, rng);
      PoseCovariance covariance = PoseCovariance::Identity() * 1e-6;
      const std::vector<StationNoise> noise(s.b.size(), ObservationNoise{covariance, {}, std::nullopt});
      const auto with = estimate_handeye_dlt(s.a, s.b, 5.0, noise);
      const auto without = estimate_handeye_dlt(s.a, s.b, 5.0);
      ASSERT_TRUE(with.has_value() && without.has_value());
      EXPECT_EQ(with->rotation, without->rotation);
      EXPECT_EQ(with->translation, without->translation);
    }
  }
}

TEST(HandEye, ANoisyStationOffByItsNoiseLeavesTheRotationToTheQuietOnes) {
  // Twelve stations turning by up to 20°, robot and observations good to 0.1° and 0.5 mm;
  // station 7's view fixes its turn poorly (as a few corners in a corner of the image
  // do, through the camera's error: 5° along one direction) and is 3 of those off. Its
  // own noise explains its miss, so it is not named; but its pairs, missing by about
  // 15°, lift the smallest singular value of the stacked rotation as too little motion
  // would, and the stations were refused for that ("no valid hand-eye motion pairs").
  // Now the quiet stations determine the rotation: the estimate is theirs, as without
  // station 7 at all. Motions about one axis stay refused, a noisy station or not.
  constexpr std::size_t kStation = 7;
  const Eigen::Vector3d poorly = Eigen::Vector3d(0.3, -0.8, 0.5).normalized() * 5.0 * kDeg;
  for (Mode mode : {Mode::EyeInHand, Mode::EyeToHand}) {
    for (unsigned seed : {71u, 72u, 73u}) {
      SCOPED_TRACE(::testing::Message() << (mode == Mode::EyeInHand ? "EyeInHand" : "EyeToHand") << ", seed " << seed);
      for (const bool one_axis : {false, true}) {
        std::mt19937 rng(seed);
        std::vector<Iso3> robot = robot_stations(12, 20.0, rng);
        if (one_axis) {
          for (std::size_t k = 0; k < robot.size(); ++k) {
            robot[k] = pose_from_axis_angle({0.2, 0.1, 1.0}, (-40.0 + 7.0 * static_cast<double>(k)) * kDeg,
                                            robot[k].translation);
          }
        }
        Scene s = make_scene(mode, robot, 0.1 * kDeg, 0.5e-3, rng);
        PoseCovariance quiet = PoseCovariance::Zero();
        quiet.diagonal() << Eigen::Vector3d::Constant(std::pow(0.1 * kDeg, 2)), Eigen::Vector3d::Constant(0.25e-6);
        std::vector<StationNoise> noise(s.b.size(), ObservationNoise{quiet, {}, std::nullopt});
        noise[kStation]->covariance.topLeftCorner<3, 3>() += poorly * poorly.transpose();
        s.b[kStation] = Iso3::from_matrix_translation(
            Eigen::AngleAxisd(3.0 * poorly.norm(), poorly.normalized()).toRotationMatrix() *
                s.b[kStation].rotation_matrix(),
            s.b[kStation].translation);
        // Without its noise it is named for its miss.
        const auto without = estimate_handeye_dlt(s.a, s.b, 5.0);
        ASSERT_FALSE(without.has_value());
        EXPECT_TRUE(without.error().is<lumetra_linear::error::StationsDisagree>() ||
                    without.error().is<lumetra_linear::error::NoMotionPairs>())
            << without.error().to_string();
        const auto with = estimate_handeye_dlt(s.a, s.b, 5.0, noise);
        if (one_axis) {
          ASSERT_FALSE(with.has_value());
          EXPECT_TRUE(with.error().is<lumetra_linear::error::NoMotionPairs>()) << with.error().to_string();
          continue;
        }
        ASSERT_TRUE(with.has_value()) << with.error().to_string();
        std::vector<Iso3> a = s.a;
        std::vector<Iso3> b = s.b;
        a.erase(a.begin() + kStation);
        b.erase(b.begin() + kStation);
        const auto others = estimate_handeye_dlt(a, b, 5.0);
        ASSERT_TRUE(others.has_value());
        EXPECT_LT(rotation_error(*with, *others), 1e-12);
        EXPECT_LT((with->translation - others->translation).norm(), 1e-12);
        // A linear start from motions of up to 40° under 0.1° of noise: within a degree.
        EXPECT_LT(rotation_error(*with, s.x), 1.0 * kDeg);
      }
    }
  }
}
