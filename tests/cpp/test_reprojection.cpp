/*
 * Tests the reprojection residual in layers: first the pose chains that carry a target point into
 * the camera frame, then the weighted pixel difference built on them, then its derivatives, and
 * last its agreement with the core camera model. Parameters travel as an ordered list of blocks:
 * intrinsics, then distortion and sensor tilt where the chosen kernels read them, then the poses
 * of the chain. A block is known by its position alone, so the tests pin the slot order as well as
 * the values. Lists or blocks that are too short must end in an InternalFault with an exact text.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "autodiff_check.hpp"
#include "core/camera.hpp"
#include "core/fault.hpp"
#include "distortion_models.hpp"
#include "optim/residuals/reprojection.hpp"

namespace {

using namespace lumetra_optim::autodiff;
using namespace lumetra_optim::residuals;
using lumetra_core::Iso3;
using lumetra_optim::autodiff::Dual;
using lumetra_optim::ir::HandEyeMode;
using lumetra_optim::ir::ReprojChain;

using Blocks = std::vector<std::vector<double>>;

// Spans over a list of blocks, in order.
template <class T>
std::vector<std::span<const T>> spans_of(const std::vector<std::vector<T>>& blocks) {
  // The spans only point into blocks, so the caller's vectors must outlive every use of the
  // result. A braced temporary passed straight into a call is enough, since it lives to the end of
  // the full expression.
  return {blocks.begin(), blocks.end()};
}

// Splits a flat parameter vector into consecutive blocks of the given sizes.
template <class T>
std::vector<std::vector<T>> split(const std::vector<T>& flat, const std::vector<std::size_t>& sizes) {
  // Sizes {4, 7} cut 11 entries into 0 to 3 and 4 to 10. The sizes must not add up to more than
  // flat holds, because the iterators are not checked; entries past the sum are left out. Copying
  // elements as T keeps the derivatives that Dual values carry.
  std::vector<std::vector<T>> out;
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    out.emplace_back(flat.begin() + static_cast<std::ptrdiff_t>(at), flat.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return out;
}

// Takes the blocks of the chain alone, with no camera blocks in front, so index 0 is the chain's
// first pose. The residual tests below pass the full list instead.
Vec3<double> chain_point(const ReprojChain& chain, const Blocks& blocks, const std::array<double, 3>& p) {
  const auto spans = spans_of(blocks);
  return reproj_chain_transform<double>(chain, BlockList<double>(spans), p);
}

// Stores the quaternion as given, in the order x, y, z, w and without normalising it, so that
// tests can hand the chain quaternions of length 2 or 0.
Iso3 iso(double qx, double qy, double qz, double qw, double tx, double ty, double tz) {
  Iso3 x;
  x.rotation = Eigen::Vector4d(qx, qy, qz, qw);
  x.translation = Eigen::Vector3d(tx, ty, tz);
  return x;
}

// A tolerance of 0 demands exact equality. A NaN component fails at any tolerance, so an expected
// NaN needs its own check.
void expect_point(const Vec3<double>& got, const Vec3<double>& want, double tol, const std::string& what) {
  SCOPED_TRACE(what);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << "component " << i;
}

// Passes only if the call throws InternalFault with exactly this text. A missing throw is recorded
// and the test goes on; an exception of another type leaves this helper and fails the test through
// GoogleTest.
void expect_fault(const std::function<void()>& call, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "expected the fault " << text;
  } catch (const lumetra_core::InternalFault& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

// A pose block is a quaternion x, y, z, w followed by the translation, hence the 1 in fourth
// place.
const std::vector<double> kIdentity{0, 0, 0, 1, 0, 0, 0};

// ---- pose chains ------------------------------------------------------------------------

TEST(PoseChain, CompositionExamples) {
  // The quaternion (0, 0, h, h) is a quarter turn about z, since the sine and cosine of 45° are
  // both √0.5.
  const double h = std::sqrt(0.5);
  const ReprojChain direct = ReprojChain::Direct{};
  expect_point(chain_point(direct, {{0, 0, 0, 1, 0, 0, 2}}, {0.1, -0.05, 0}), {0.1, -0.05, 2}, 0, "direct");
  expect_point(chain_point(direct, {{0, 0, 0, 2, 0, 0, 2}}, {0.1, -0.05, 0}), {0.1, -0.05, 2}, 0,
               "direct, quaternion normalised");
  expect_point(chain_point(direct, {{0, 0, 0, 1, 0, 0, 2}, {9, 9}}, {0.1, -0.05, 0}), {0.1, -0.05, 2}, 0,
               "direct ignores extra blocks");
  // The second pose acts first and the first is inverted: (0.1, 0.2, 0) moves to (0.1, 0.2, 2),
  // taking off the translation (0, 0, 1) leaves (0.1, 0.2, 1), and turning back by 90° about z
  // gives (0.2, -0.1, 1).
  expect_point(chain_point(ReprojChain::Rig{}, {{0, 0, h, h, 0, 0, 1}, {0, 0, 0, 1, 0, 0, 2}}, {0.1, 0.2, 0}),
               {0.2, -0.1, 1}, 1e-15, "rig");

  const Iso3 shift = iso(0, 0, 0, 1, 1, 0, 0);
  const Blocks ident3{kIdentity, kIdentity, kIdentity};
  // With the three pose blocks at identity, only the robot pose is left to act. Eye in hand
  // applies its inverse, so x goes from 0.1 to -0.9; eye to hand applies it directly and gives
  // 1.1.
  expect_point(chain_point(ReprojChain::HandEye{HandEyeMode::EyeInHand, shift}, ident3, {0.1, 0.2, 0.3}),
               {-0.9, 0.2, 0.3}, 1e-15, "eye in hand");
  expect_point(chain_point(ReprojChain::HandEye{HandEyeMode::EyeToHand, shift}, ident3, {0.1, 0.2, 0.3}),
               {1.1, 0.2, 0.3}, 1e-15, "eye to hand");
  expect_point(chain_point(ReprojChain::HandEye{HandEyeMode::EyeToHand, iso(0, 0, 0, 2, 1, 0, 0)}, ident3,
                           {0.1, 0.2, 0.3}),
               {1.1, 0.2, 0.3}, 1e-15, "robot quaternion normalised");
  // A zero quaternion has no direction, and normalising it divides 0 by 0. The chain reports
  // nothing and lets NaN reach all three coordinates.
  const auto nan_point =
      chain_point(ReprojChain::HandEye{HandEyeMode::EyeToHand, iso(0, 0, 0, 0, 1, 0, 0)}, ident3, {0.1, 0.2, 0.3});
  EXPECT_TRUE(std::isnan(nan_point[0]) && std::isnan(nan_point[1]) && std::isnan(nan_point[2]));
}

// The correction block holds three rotation entries and then three translation entries. It
// multiplies the robot pose from the left, so its translation adds along the base axes, whatever
// way the robot is turned.
TEST(PoseChain, RobotCorrectionActsInTheBaseFrame) {
  const double h = std::sqrt(0.5);
  const Iso3 b = iso(0, 0, h, h, 1, 0, 0);  // 90° about z, translation (1, 0, 0)
  const Blocks blocks{kIdentity, kIdentity, kIdentity, {0, 0, 0, 1, 0, 0}};
  // B′ = exp(δ)·B has translation (2, 0, 0); a correction on the right would give (1, 1, 0).
  expect_point(chain_point(ReprojChain::HandEyeWithDelta{HandEyeMode::EyeToHand, b}, blocks, {0, 0, 0}), {2, 0, 0},
               1e-15, "eye to hand");
  // Eye in hand uses the inverse of the corrected pose: the origin goes to -Rᵀ·(2, 0, 0), and as
  // Rᵀ turns (2, 0, 0) into (0, -2, 0), the result is (0, 2, 0).
  expect_point(chain_point(ReprojChain::HandEyeWithDelta{HandEyeMode::EyeInHand, b}, blocks, {0, 0, 0}), {0, 2, 0},
               1e-15, "eye in hand");
  // δ = 0 gives the uncorrected chain.
  const Blocks poses{{0.1, 0.2, -0.1, 0.9, 0.3, -0.2, 0.1}, {-0.2, 0.1, 0.3, 0.8, 0.0, 0.5, -0.3},
                     {0.05, -0.1, 0.2, 0.95, 1.0, 0.2, 0.7}};
  // These quaternions are not of unit length, so the two chain kinds must also normalise alike to
  // agree within 1e-15.
  Blocks with_zero = poses;
  with_zero.push_back({0, 0, 0, 0, 0, 0});
  for (HandEyeMode mode : {HandEyeMode::EyeInHand, HandEyeMode::EyeToHand}) {
    const Iso3 robot = iso(0.3, -0.1, 0.2, 0.9, 0.4, 0.1, -0.6);
    expect_point(chain_point(ReprojChain::HandEyeWithDelta{mode, robot}, with_zero, {0.1, 0.2, 0.0}),
                 chain_point(ReprojChain::HandEye{mode, robot}, poses, {0.1, 0.2, 0.0}), 1e-15, "zero correction");
  }
}

// The texts fix which block is looked up as well as the failure itself, so changing the order of
// the lookups in a chain can break this test even when valid input gives the same numbers.
TEST(PoseChain, MissingBlocksStopWithTheListIndexText) {
  const Iso3 b = Iso3::identity();
  const std::array<double, 3> p{0, 0, 0};
  expect_fault([&] { chain_point(ReprojChain::Direct{}, {}, p); }, "index out of bounds: the len is 0 but the index is 0");
  expect_fault([&] { chain_point(ReprojChain::Rig{}, {}, p); }, "index out of bounds: the len is 0 but the index is 0");
  expect_fault([&] { chain_point(ReprojChain::Rig{}, {kIdentity}, p); },
               "index out of bounds: the len is 1 but the index is 1");
  expect_fault([&] { chain_point(ReprojChain::HandEye{HandEyeMode::EyeInHand, b}, {kIdentity, kIdentity}, p); },
               "index out of bounds: the len is 2 but the index is 2");
  expect_fault(
      [&] { chain_point(ReprojChain::HandEyeWithDelta{HandEyeMode::EyeInHand, b}, {kIdentity, kIdentity, kIdentity}, p); },
      "index out of bounds: the len is 3 but the index is 3");
  // With a single block the reported index is 3, not 1: the correction is looked up before the
  // missing hand-eye and target poses.
  expect_fault([&] { chain_point(ReprojChain::HandEyeWithDelta{HandEyeMode::EyeToHand, b}, {kIdentity}, p); },
               "index out of bounds: the len is 1 but the index is 3");
  // A short pose block or correction stops in the reader.
  expect_fault([&] { chain_point(ReprojChain::Direct{}, {{0, 0, 0, 1, 0, 0}}, p); }, "Matrix index out of bounds.");
  // Here the list is long enough but the correction has five entries instead of six, so the fault
  // comes from reading the block's entries and carries the other text.
  expect_fault(
      [&] {
        chain_point(ReprojChain::HandEyeWithDelta{HandEyeMode::EyeToHand, b}, {kIdentity, kIdentity, kIdentity, {0, 0, 0, 0, 0}},
                    p);
      },
      "Matrix index out of bounds.");
}

// ---- the residual -----------------------------------------------------------------------

template <class D, class S, class T = double>
std::array<T, 2> residual(const ReprojChain& chain, const std::vector<std::vector<T>>& blocks,
                          const std::array<double, 3>& p, const std::array<double, 2>& obs, double w) {
  // PinholeKernel is fixed, while D and S choose the distortion and sensor kernels and thereby
  // which blocks are expected before the chain. T is double for values and Dual for derivatives.
  const auto spans = spans_of(blocks);
  return reproj_residual_model_generic<PinholeKernel, D, S, T>(chain, BlockList<T>(spans), p, obs, w);
}

// The residual is √w times observed minus projected. The point projects to (1000·0.1/2 + 320,
// 1000·(-0.05)/2 + 240) = (370, 215), so the difference from (372, 214) is (2, -1), and weight 4
// doubles it to (4, -2).
TEST(ReprojectionResidual, WeightedExample) {
  const Blocks blocks{{1000, 1000, 320, 240}, kIdentity};
  const ReprojChain direct = ReprojChain::Direct{};
  using R = std::array<double, 2>;
  EXPECT_EQ((residual<NoDistortionKernel, IdentitySensorKernel>(direct, blocks, {0.1, -0.05, 2}, {372, 214}, 4)),
            (R{4, -2}));
  EXPECT_EQ((residual<NoDistortionKernel, IdentitySensorKernel>(direct, blocks, {0.1, -0.05, 2}, {372, 214}, 1)),
            (R{2, -1}));
  EXPECT_EQ((residual<NoDistortionKernel, IdentitySensorKernel>(direct, blocks, {0.1, -0.05, 2}, {372, 214}, 0)),
            (R{0, 0}));
  // Extra intrinsics entries are ignored.
  const Blocks long_intrinsics{{1000, 1000, 320, 240, 5, 5}, kIdentity};
  EXPECT_EQ((residual<NoDistortionKernel, IdentitySensorKernel>(direct, long_intrinsics, {0.1, -0.05, 2}, {372, 214}, 4)),
            (R{4, -2}));
  // On the camera plane: not rejected, huge but finite.
  const auto r = residual<NoDistortionKernel, IdentitySensorKernel>(direct, blocks, {0.1, -0.05, 0}, {0, 0}, 1);
  // A depth of 0 is clamped to 1e-12, so x/z is 1e11 and the pixel about 1e14. The tolerance of
  // 1e3 is therefore a relative error of only 1e-11.
  EXPECT_TRUE(std::isfinite(r[0]) && std::isfinite(r[1]));
  EXPECT_NEAR(r[0], -(1000 * 0.1e12 + 320), 1e3);
}

// An observation of (0, 0) with weight 1 makes the residual the negated pixel, so the projection
// can be compared directly. The normalised point is (0.05, -0.025).
TEST(ReprojectionResidual, CameraBlocksPrecedeTheChainInSlotOrder) {
  const ReprojChain direct = ReprojChain::Direct{};
  const std::array<double, 3> p{0.1, -0.05, 2};
  const std::vector<double> intr{800, 820, 300, 200};
  // Sensor block at position 1 when there is no distortion block.
  const auto tilted = residual<NoDistortionKernel, Scheimpflug2Kernel>(direct, {intr, {0.1, -0.05}, kIdentity}, p,
                                                                         {0, 0}, 1);
  const auto s = Scheimpflug2Kernel::to_sensor(ParamView<double>(std::vector<double>{0.1, -0.05}), 0.05, -0.025);
  EXPECT_DOUBLE_EQ(tilted[0], -(800 * s.first + 300));
  EXPECT_DOUBLE_EQ(tilted[1], -(820 * s.second + 200));
  // Distortion block at position 1 with an identity sensor.
  const std::vector<double> k{0.2, 0, 0, 0, 0};
  const auto distorted = residual<BrownConrady5Kernel, IdentitySensorKernel>(direct, {intr, k, kIdentity}, p, {0, 0}, 1);
  // r² is 0.003125, so the radial factor is 1.000625 and the expected pixel x is 800·0.05003125 +
  // 300 = 340.025. A distortion block read from the wrong slot could not give this.
  const double r2 = 0.05 * 0.05 + 0.025 * 0.025;
  EXPECT_DOUBLE_EQ(distorted[0], -(800 * (0.05 * (1 + 0.2 * r2)) + 300));
}

TEST(ReprojectionResidual, ShortListsAndBlocksStop) {
  const ReprojChain direct = ReprojChain::Direct{};
  const std::array<double, 3> p{0.1, -0.05, 2};
  const std::vector<double> intr{800, 820, 300, 200};
  // Without distortion or sensor blocks the chain's part of the list starts at 1. It is cut off
  // before the intrinsics are read, so an empty list fails on the range and not on index 0.
  expect_fault([&] { residual<NoDistortionKernel, IdentitySensorKernel>(direct, {}, p, {0, 0}, 1); },
               "range start index 1 out of range for slice of length 0");
  expect_fault([&] { residual<BrownConrady5Kernel, IdentitySensorKernel>(direct, {intr}, p, {0, 0}, 1); },
               "index out of bounds: the len is 1 but the index is 1");
  expect_fault([&] { residual<BrownConrady5Kernel, Scheimpflug2Kernel>(direct, {intr, {0, 0, 0, 0, 0}}, p, {0, 0}, 1); },
               "index out of bounds: the len is 2 but the index is 2");
  // Length and index count within the chain's part of the list: the full list has one block, but
  // nothing is left after the intrinsics.
  expect_fault([&] { residual<NoDistortionKernel, IdentitySensorKernel>(direct, {intr}, p, {0, 0}, 1); },
               "index out of bounds: the len is 0 but the index is 0");
  expect_fault([&] { residual<NoDistortionKernel, IdentitySensorKernel>(direct, {{800, 820, 300}, kIdentity}, p, {0, 0}, 1); },
               "Matrix index out of bounds.");
  expect_fault([&] { residual<ThinPrismKernel, IdentitySensorKernel>(direct, {intr, std::vector<double>(8, 0.0), kIdentity}, p, {0, 0}, 1); },
               "Matrix index out of bounds.");
}

// ---- every instantiation against finite differences ------------------------------------

struct ChainCase {
  // The blocks here are those of the chain alone; check_pair puts the camera blocks in front.
  const char* name;
  ReprojChain chain;
  std::vector<std::vector<double>> blocks;
};

std::vector<ChainCase> chain_cases() {
  const Iso3 robot = iso(0.1, -0.2, 0.15, 0.96, 0.3, -0.1, 0.4);
  const std::vector<double> cam_to_rig{0.02, -0.01, 0.03, 0.999, 0.1, 0.0, -0.05};
  const std::vector<double> handeye{0.05, 0.02, -0.04, 1.02, 0.02, 0.05, 0.1};
  const std::vector<double> target{-0.03, 0.02, 0.01, 0.98, -0.1, 0.05, 1.5};
  // None of these quaternions has unit length, so the derivatives must pass through the
  // normalisation. The last case sets the correction to zero, where a rotation formula that
  // divides by the angle would meet 0/0.
  return {
      {"direct", ReprojChain::Direct{}, {{0.03, -0.02, 0.01, 1.01, 0.05, -0.03, 1.2}}},
      {"rig", ReprojChain::Rig{}, {cam_to_rig, {0.01, 0.03, -0.02, 0.97, -0.05, 0.02, 1.3}}},
      // For the hand-eye chains the target pose is chosen so that the point lands in
      // front of the camera for the mode: T then B (or B⁻¹) then H (or H⁻¹).
      {"hand-eye, eye to hand", ReprojChain::HandEye{HandEyeMode::EyeToHand, robot}, {cam_to_rig, handeye, target}},
      {"hand-eye, eye in hand", ReprojChain::HandEye{HandEyeMode::EyeInHand, robot}, {cam_to_rig, handeye, {-0.03, 0.02, 0.01, 0.98, 0.4, -0.2, 2.0}}},
      {"corrected, eye to hand", ReprojChain::HandEyeWithDelta{HandEyeMode::EyeToHand, robot},
       {cam_to_rig, handeye, target, {0.01, -0.02, 0.015, 0.003, -0.002, 0.004}}},
      {"corrected, eye in hand", ReprojChain::HandEyeWithDelta{HandEyeMode::EyeInHand, robot},
       {cam_to_rig, handeye, {-0.03, 0.02, 0.01, 0.98, 0.4, -0.2, 2.0}, {0, 0, 0, 0, 0, 0}}},
  };
}

// Runs one distortion and sensor pair through each chain. The blocks are laid end to end in one
// flat vector for differentiation, and f splits them again by the recorded sizes, so both must
// keep the same order.
template <class D, class S>
void check_pair(const char* name) {
  for (const ChainCase& c : chain_cases()) {
    std::vector<std::vector<double>> blocks{{810, 790, 330, 250}};
    if constexpr (D::USES_BLOCK) blocks.push_back(distortion_models::test_block<typename D::Model>());
    if constexpr (S::USES_BLOCK) blocks.push_back({0.04, -0.025});
    blocks.insert(blocks.end(), c.blocks.begin(), c.blocks.end());
    std::vector<std::size_t> sizes;
    std::vector<double> flat;
    for (const auto& b : blocks) {
      sizes.push_back(b.size());
      flat.insert(flat.end(), b.begin(), b.end());
    }
    // Each parameter needs its own derivative slot in Dual. The longest list has 4 intrinsics, 2
    // tilts, three poses of 7 and a correction of 6, which is 33 before the distortion
    // coefficients.
    ASSERT_LE(flat.size(), static_cast<std::size_t>(lumetra_optim::autodiff::kDualCapacity));
    const ReprojChain chain = c.chain;
    // The element type of v selects the instantiation, so the same code serves plain values and
    // Dual numbers. The weight 2.5 makes a lost √w show up in the result.
    auto f = [&](const auto& v) {
      using T = typename std::decay_t<decltype(v)>::value_type;
      const auto r = residual<D, S, T>(chain, split(v, sizes), {0.05, -0.08, 0.0}, {331.5, 240.25}, 2.5);
      return std::vector<T>{r[0], r[1]};
    };
    // The point must be in front of the camera, away from the depth clamp.
    const std::vector<std::vector<double>> chain_blocks(blocks.begin() + static_cast<std::ptrdiff_t>(kCameraBlockCount<D, S>),
                                                        blocks.end());
    const auto spans = spans_of(chain_blocks);
    const auto pc = reproj_chain_transform<double>(chain, BlockList<double>(spans), {0.05, -0.08, 0.0});
    ASSERT_GT(pc[2], 0.5) << name << " / " << c.name;
    lumetra_test::expect_autodiff_consistent(f, flat, 1e-6, std::string(name) + " / " + c.name);
  }
}

// Two sensors and six chains make twelve cases per distortion model. A model added to the core
// list is picked up here by itself and must work with KernelFor and test_block.
TEST(ReprojectionResidual, EveryInstantiationAgreesWithFiniteDifferences) {
  lumetra_core::for_each_distortion_model([]<class M>() {
    check_pair<KernelFor<M>, IdentitySensorKernel>((std::string(M::kName) + ", identity").c_str());
    check_pair<KernelFor<M>, Scheimpflug2Kernel>((std::string(M::kName) + ", tilted").c_str());
  });
}

// ---- ground truth: synthetic views of a known camera ------------------------------------

// Projects a grid of target points seen from random poses with the core camera model
// (its own pose algebra through Eigen, its closed-form tilt homography) and returns
// the largest residual component; zero up to rounding only if both models agree.
template <class Kernel, class CoreDistortion, class Sensor, class SensorKernel>
double worst_residual_on_core_pixels(const CoreDistortion& dist, const Sensor& sensor, const std::vector<double>& tilt) {
  lumetra_core::Camera<lumetra_core::Pinhole, CoreDistortion, Sensor, lumetra_core::FxFyCxCySkew> camera;
  camera.dist = dist;
  camera.sensor = sensor;
  // These values must match intr below. The skew stays 0 because the residual's intrinsics block
  // has no entry for it.
  camera.k = lumetra_core::FxFyCxCySkew{1250, 1240, 640, 512, 0};
  const std::vector<double> intr{1250, 1240, 640, 512};
  const auto coeffs = lumetra_core::coefficient_values(dist);
  // The core coefficients go into the block unchanged, so the check also requires the kernel to
  // read them in the order coefficient_values gives.
  const std::vector<double> dist_block(coeffs.begin(), coeffs.end());

  // The fixed seed gives every call the same poses, so a failure can be repeated and the models
  // are compared on the same views.
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  double worst = 0.0;
  for (int view = 0; view < 8; ++view) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(0.3 * u(rng), Eigen::Vector3d(u(rng), u(rng), u(rng)).normalized()));
    // Depth is 0.7 to 1.3 and the turn at most 0.3 rad. A grid corner lies 0.106 from the centre,
    // so the turn brings it at most 0.031 closer and the points stay in front of the camera.
    const Eigen::Vector3d t(0.1 * u(rng), 0.1 * u(rng), 1.0 + 0.3 * u(rng));
    const std::vector<double> pose{q.x(), q.y(), q.z(), q.w(), t.x(), t.y(), t.z()};
    std::vector<std::vector<double>> blocks{intr, dist_block};
    if constexpr (SensorKernel::USES_BLOCK) blocks.push_back(tilt);
    blocks.push_back(pose);
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) {
        const std::array<double, 3> p{0.03 * i - 0.075, 0.03 * j - 0.075, 0.0};
        const auto px = camera.project_point_c(q * Eigen::Vector3d(p[0], p[1], p[2]) + t);
        // ASSERT macros need a void function, so the failure is recorded and the return follows
        // separately. The huge value also fails the caller's bound.
        if (!px) ADD_FAILURE() << "point behind the camera";
        if (!px) return 1e300;
        const auto r = residual<Kernel, SensorKernel>(ReprojChain::Direct{}, blocks, p, {px->x(), px->y()}, 1.0);
        worst = std::max({worst, std::abs(r[0]), std::abs(r[1])});
      }
    }
  }
  return worst;
}

TEST(ReprojectionResidual, VanishesOnPixelsOfTheCoreCameraModel) {
  using namespace lumetra_core;
  const BrownConrady5 bc{-0.11, 0.025, -0.002, 0.0012, -0.0007, 0};
  Rational8 rat;
  rat.k1 = 0.08, rat.k2 = -0.01, rat.k3 = 0.002, rat.k4 = 0.2, rat.k5 = -0.03, rat.k6 = 0.004, rat.p1 = 0.001,
  rat.p2 = -0.0004;
  ThinPrism9 tp;
  tp.k1 = -0.09, tp.k2 = 0.02, tp.p1 = 0.0008, tp.p2 = -0.0005, tp.s1 = 0.0015, tp.s2 = -0.0003, tp.s3 = 0.001,
  tp.s4 = 0.0002;
  Division1 div;
  div.lambda = -0.12;
  const std::vector<double> tilt{0.035, -0.02};
  // Must be built from the same angles as tilt: the core camera uses this compiled homography,
  // while the kernel gets the raw angles.
  const HomographySensor tilted = ScheimpflugParams{0.035, -0.02}.compile();
  const IdentitySensor flat;
  // 1e-9 px: rounding of a ~1000 px pixel through two independent evaluations.
  EXPECT_LT((worst_residual_on_core_pixels<BrownConrady5Kernel, BrownConrady5, HomographySensor, Scheimpflug2Kernel>(bc, tilted, tilt)), 1e-9);
  // The untilted runs still pass tilt, but no sensor block is added for the identity kernel, so it
  // has no effect.
  EXPECT_LT((worst_residual_on_core_pixels<BrownConrady5Kernel, BrownConrady5, IdentitySensor, IdentitySensorKernel>(bc, flat, tilt)), 1e-9);
  EXPECT_LT((worst_residual_on_core_pixels<RationalKernel, Rational8, HomographySensor, Scheimpflug2Kernel>(rat, tilted, tilt)), 1e-9);
  EXPECT_LT((worst_residual_on_core_pixels<ThinPrismKernel, ThinPrism9, HomographySensor, Scheimpflug2Kernel>(tp, tilted, tilt)), 1e-9);
  EXPECT_LT((worst_residual_on_core_pixels<DivisionKernel, Division1, IdentitySensor, IdentitySensorKernel>(div, flat, tilt)), 1e-9);
  EXPECT_LT((worst_residual_on_core_pixels<DivisionKernel, Division1, HomographySensor, Scheimpflug2Kernel>(div, tilted, tilt)), 1e-9);
}

}  // namespace
