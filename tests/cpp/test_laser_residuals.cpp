// Laser residuals: pixel normalisation, hand-eye pose composition, chain resolution,
// point-to-plane and line-distance residuals, in plain and dual numbers.
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <tuple>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "autodiff_check.hpp"
#include "core/fault.hpp"
#include "optim/residuals/laser.hpp"

namespace {

using namespace lumetra_optim::autodiff;
using namespace lumetra_optim::residuals;
using lumetra_core::InternalFault;
using lumetra_core::Iso3;
using lumetra_optim::autodiff::Dual;
using lumetra_optim::ir::HandEyeMode;
using lumetra_optim::ir::LaserChain;

using Block = std::vector<double>;
using Blocks = std::vector<Block>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Sine and cosine of half a right angle, so {kS45, 0, 0, kS45} as the first four entries of a pose
// block is a 90° turn about x, and a minus sign on the first entry turns it the other way.
const double kS45 = std::sin(std::numbers::pi / 4);

// The returned spans point into `blocks` and own nothing, so the caller has to keep the blocks
// alive, unmoved and unresized for as long as the spans are used.
template <class T>
std::vector<std::span<const T>> spans_of(const std::vector<std::vector<T>>& blocks) {
  return {blocks.begin(), blocks.end()};
}

// Cuts one flat parameter vector back into blocks, undoing the flattening in check_pair. The sizes
// must add up to no more than flat.size(), because the iterators are not checked. Sizes {4, 7}
// give entries 0 to 3 and then 4 to 10.
template <class T>
std::vector<std::vector<T>> split(const std::vector<T>& flat, const std::vector<std::size_t>& sizes) {
  std::vector<std::vector<T>> out;
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    out.emplace_back(flat.begin() + static_cast<std::ptrdiff_t>(at), flat.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return out;
}

// Reads a pose block as quaternion x, y, z, w followed by the translation. The quaternion is
// copied as it stands and not normalised, which lets the tests pass robot poses that are off the
// unit sphere.
Iso3 iso(const Block& b) {
  Iso3 x;
  x.rotation = Eigen::Vector4d(b[0], b[1], b[2], b[3]);
  x.translation = Eigen::Vector3d(b[4], b[5], b[6]);
  return x;
}

// Inverse layout of iso(), used to turn a computed target pose back into a parameter block.
// Quaternion first and w in the fourth place, as the chain code expects it.
Block block_of(const RigidTransform<double>& x) {
  return {x.rotation[0], x.rotation[1], x.rotation[2], x.rotation[3], x.translation[0], x.translation[1],
          x.translation[2]};
}

// Goes through the same block reader as the residual code. The expected values below count on it
// to return a normalised quaternion, so transform_of(kT) is not a plain copy of kT.
RigidTransform<double> transform_of(const Block& b) { return se3_from_block<double>(b); }

// Rotation about a camera axis by `angle`, as a pose block with translation t.
Block axis_pose(int axis, double angle, double tx, double ty, double tz) {
  // Quaternions carry half the angle: a quarter turn about x gives cos 45° in the fourth entry and
  // sin 45° in the first. `axis` has to be 0, 1 or 2, since 3 would overwrite w and larger values
  // would write into the translation.
  Block b{0, 0, 0, std::cos(angle / 2), tx, ty, tz};
  b[static_cast<std::size_t>(axis)] = std::sin(angle / 2);
  return b;
}

// Chooses the function that eval_blocks calls, so that one test body can run both residuals over
// the same block list.
enum class Residual { PointToPlane, LineDistance };

// Evaluates one residual for distortion kernel D, sensor kernel S and number type T. The blocks
// have to come in the order intrinsics, distortion and sensor where the kernels use them, then the
// blocks of the chain. `spans` is a named local because the list is built over it and it has to
// last until the evaluation returns.
template <class D, class S, class T>
LaserEval<T> eval_blocks(Residual kind, const LaserChain& chain, const std::vector<std::vector<T>>& blocks,
                         std::array<double, 2> pixel, double weight) {
  const auto spans = spans_of(blocks);
  const BlockList<T> list(spans);
  return kind == Residual::PointToPlane ? laser_point_to_plane_eval<D, S, T>(chain, list, pixel, weight)
                                        : laser_line_distance_eval<D, S, T>(chain, list, pixel, weight);
}

// Camera blocks [intrinsics, distortion?, sensor?] of a kernel pair.
template <class D, class S>
Blocks camera_blocks(const Block& intrinsics, const Block& distortion, const Block& sensor) {
  Blocks b{intrinsics};
  // A kernel without parameters gets no block at all, not an empty one, so the chain blocks that
  // follow move forward. With both kernels using a block the pose is at index 3, with neither it
  // is at index 1.
  if constexpr (D::USES_BLOCK) b.push_back(distortion);
  if constexpr (S::USES_BLOCK) b.push_back(sensor);
  return b;
}

// Takes the first list by value and appends to that copy, so the camera blocks of the caller can
// be reused for the next scene.
Blocks concat(Blocks a, const Blocks& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- pixel normalisation ---------------------------------------------------------

TEST(LaserPixelNormalisation, InvertsIntrinsicsSensorAndDistortion) {
  // Unequal focal lengths show up a mix-up of the axes: x is (740 − 640) / 1000 = 0.1 and y is
  // (400 − 480) / 800 = −0.1.
  const Block k{1000, 800, 640, 480};
  const std::array<double, 2> px{740, 400};
  const ParamView<double> intr(k);
  const auto [x0, y0] =
      undistort_pixel_to_normalized_model<NoDistortionKernel, IdentitySensorKernel, double>(intr, {}, {}, px);
  EXPECT_DOUBLE_EQ(x0, 0.1);
  EXPECT_DOUBLE_EQ(y0, -0.1);

  // Zero tilt, zero coefficients and lambda 0 leave the point where the intrinsics put it.
  const Block zero_tilt{0, 0}, bc0(5, 0.0), rat0(8, 0.0), tp0(9, 0.0), div0{0.0};
  // Compares with EXPECT_EQ and no tolerance: with zero parameters the inverse models must return
  // the very same doubles as the plain pinhole case, without any rounding of their own.
  const auto check_same = [&](auto r, const char* what) {
    EXPECT_EQ(r.first, x0) << what;
    EXPECT_EQ(r.second, y0) << what;
  };
  check_same(undistort_pixel_to_normalized_model<NoDistortionKernel, Scheimpflug2Kernel, double>(
                 intr, {}, ParamView<double>(zero_tilt), px),
             "tilt 0");
  check_same(undistort_pixel_to_normalized_model<BrownConrady5Kernel, IdentitySensorKernel, double>(
                 intr, ParamView<double>(bc0), {}, px),
             "brown-conrady 0");
  check_same(undistort_pixel_to_normalized_model<RationalKernel, IdentitySensorKernel, double>(
                 intr, ParamView<double>(rat0), {}, px),
             "rational 0");
  check_same(undistort_pixel_to_normalized_model<ThinPrismKernel, IdentitySensorKernel, double>(
                 intr, ParamView<double>(tp0), {}, px),
             "thin prism 0");
  check_same(undistort_pixel_to_normalized_model<DivisionKernel, IdentitySensorKernel, double>(
                 intr, ParamView<double>(div0), {}, px),
             "division 0");

  // The Brown–Conrady inverse runs five fixed-point steps: distorting its result
  // comes back close to, but not exactly at, the observed point.
  const Block bc{-0.2, 0.05, 0.0, 0.001, -0.0005};
  const auto [xu, yu] = undistort_pixel_to_normalized_model<BrownConrady5Kernel, IdentitySensorKernel, double>(
      intr, ParamView<double>(bc), {}, px);
  // Applies the forward model to the undistorted point. The round trip has to land within 1e-6 of
  // (0.1, −0.1) in normalised units, which at a focal length of 1000 px is a thousandth of a
  // pixel.
  const auto [xr, yr] = BrownConrady5Kernel::distort(ParamView<double>(bc), xu, yu);
  EXPECT_NEAR(xr, x0, 1e-6);
  EXPECT_NEAR(yr, y0, 1e-6);
  // Holds the inverse to a limited number of steps: iterating until the round trip is exact would
  // fail here, even though the result would be closer.
  EXPECT_NE(xr, x0);

  // Longer views read only their leading entries.
  const Block k_long{1000, 800, 640, 480, 123};
  // The two trailing nines are far larger than the real coefficients, so reading past the fifth
  // entry would change the result and fail the exact comparison below.
  const Block bc_long{-0.2, 0.05, 0.0, 0.001, -0.0005, 9, 9};
  const auto [xl, yl] = undistort_pixel_to_normalized_model<BrownConrady5Kernel, IdentitySensorKernel, double>(
      ParamView<double>(k_long), ParamView<double>(bc_long), {}, px);
  EXPECT_EQ(xl, xu);
  EXPECT_EQ(yl, yu);
}

// Each case expects a throw. FAIL() records the failure and returns from the test, so a call that
// wrongly succeeds never reaches the message check.
TEST(LaserPixelNormalisation, ShortOrMissingViewsAreInternalFaults) {
  const Block k3{1000, 800, 640};
  try {
    (void)undistort_pixel_to_normalized_model<NoDistortionKernel, IdentitySensorKernel, double>(
        ParamView<double>(k3), {}, {}, {1, 1});
    FAIL();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "Matrix index out of bounds.");
  }
  const Block k{1000, 800, 640, 480};
  try {
    (void)undistort_pixel_to_normalized_model<BrownConrady5Kernel, Scheimpflug2Kernel, double>(ParamView<double>(k),
                                                                                               {}, {}, {1, 1});
    FAIL();
  } catch (const InternalFault& f) {
    // Both the distortion and the sensor view are empty here, yet the text names the sensor. This
    // fixes the order of the checks: the sensor block is asked for before any distortion
    // coefficient is read.
    EXPECT_STREQ(f.what(), "Scheimpflug2 requires a sensor block");
  }
}

// ---- hand-eye composition and chain resolution -----------------------------------

const Block kE{0.1, -0.2, 0.05, 0.97, 0.1, -0.05, 0.02};
const Block kH{-0.05, 0.3, 0.1, 0.95, 0.2, 0.1, -0.3};
const Block kT{0.2, 0.1, -0.1, 0.9, 0.5, -0.2, 1.0};
const Block kB{0.3, -0.1, 0.2, 0.9, 0.4, 0.3, 0.5};
const Block kIdentity{0, 0, 0, 1, 0, 0, 0};

// Runs the composition in plain doubles. A null `delta` means no correction at all, while a
// non-null one is passed on at its own length, so a block that is too short reaches the check
// under test. B goes in as an Iso3 because it is a measured pose and not a parameter block.
RigidTransform<double> compose_plain(const Block& e, const Block& h, const Block& t, const Block& b,
                                     const Block* delta, HandEyeMode mode) {
  std::optional<std::span<const double>> d;
  if (delta) d = std::span<const double>(*delta);
  return compose_cam_se3_target_with_delta_generic<double>(e, h, t, iso(b), d, mode);
}

// Compares component by component, so q and −q count as different although they are the same
// rotation. A tolerance of 0 asks for equal values, since EXPECT_NEAR accepts a difference of at
// most the bound.
void expect_transform(const RigidTransform<double>& got, const RigidTransform<double>& want, double tol,
                      const std::string& what) {
  SCOPED_TRACE(what);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(got.rotation[i], want.rotation[i], tol) << "q" << i;
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got.translation[i], want.translation[i], tol) << "t" << i;
}

// Builds up from identities to the full chains, so a failure shows which factor is wrong. Eye in
// hand is E⁻¹·H⁻¹·B⁻¹·T and eye to hand is E⁻¹·H·B·T: the modes differ in whether H and B are
// inverted, and with both at the identity they must agree.
TEST(LaserHandEyeComposition, FollowsTheChainInBothModes) {
  for (HandEyeMode mode : {HandEyeMode::EyeInHand, HandEyeMode::EyeToHand}) {
    expect_transform(compose_plain(kIdentity, kIdentity, kIdentity, kIdentity, nullptr, mode), transform_of(kIdentity),
                     0, "all identity");
    // H and B the identity: E⁻¹·T.
    expect_transform(compose_plain(kE, kIdentity, kT, kIdentity, nullptr, mode),
                     compose(inverse(transform_of(kE)), transform_of(kT)), 1e-15, "E^-1 T");
  }
  // H the identity and B a pure translation.
  const Block b_shift{0, 0, 0, 1, 0.3, -0.2, 0.1};
  // The inverse of a pure translation is its negative. Eye in hand uses B⁻¹ and therefore expects
  // this one, eye to hand uses B and expects b_shift itself.
  const Block minus_shift{0, 0, 0, 1, -0.3, 0.2, -0.1};
  const RigidTransform<double> e_inv = inverse(transform_of(kE));
  expect_transform(compose_plain(kE, kIdentity, kT, b_shift, nullptr, HandEyeMode::EyeInHand),
                   compose(compose(e_inv, transform_of(minus_shift)), transform_of(kT)), 1e-15, "eye in hand");
  expect_transform(compose_plain(kE, kIdentity, kT, b_shift, nullptr, HandEyeMode::EyeToHand),
                   compose(compose(e_inv, transform_of(b_shift)), transform_of(kT)), 1e-15, "eye to hand");

  // The full chains against Iso3 products.
  const Iso3 e = iso(kE), h = iso(kH), t = iso(kT), b = iso(kB);
  const auto as_block = [](const Iso3& x) {
    return Block{x.rotation[0], x.rotation[1], x.rotation[2], x.rotation[3], x.translation[0], x.translation[1],
                 x.translation[2]};
  };
  // Works on its own copy, so the raw poses stay off the unit sphere for compose_plain while the
  // reference product is formed from unit quaternions.
  const auto normalised = [](Iso3 x) {
    x.rotation.normalize();
    return x;
  };
  const Iso3 en = normalised(e), hn = normalised(h), tn = normalised(t), bn = normalised(b);
  const Iso3 in_hand = en.inverse() * hn.inverse() * bn.inverse() * tn;
  const Iso3 to_hand = en.inverse() * hn * bn * tn;
  const RigidTransform<double> got_in = compose_plain(kE, kH, kT, kB, nullptr, HandEyeMode::EyeInHand);
  const RigidTransform<double> got_to = compose_plain(kE, kH, kT, kB, nullptr, HandEyeMode::EyeToHand);
  // Compares what the two poses do to a point instead of their quaternions, so a result with the
  // opposite quaternion sign still passes.
  const auto same_pose = [&](const RigidTransform<double>& got, const Iso3& want, const char* what) {
    SCOPED_TRACE(what);
    const Eigen::Vector3d p(0.3, -0.2, 0.7);
    const Vec3<double> g = transform_point(got, Vec3<double>{p[0], p[1], p[2]});
    const Eigen::Vector3d w = want * p;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(g[i], w[i], 1e-12);
  };
  same_pose(got_in, in_hand, "eye in hand");
  same_pose(got_to, to_hand, "eye to hand");
  (void)as_block;
}

TEST(LaserHandEyeComposition, QuaternionScaleDeltaAndLengths) {
  const RigidTransform<double> base = compose_plain(kE, kH, kT, kB, nullptr, HandEyeMode::EyeInHand);
  // Scales the four quaternion entries and leaves the translation alone. A positive factor must
  // not change the composed pose, because each quaternion is normalised before it is used.
  const auto scaled = [](Block b, double s) {
    for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] *= s;
    return b;
  };
  expect_transform(compose_plain(scaled(kE, 2.5), kH, kT, kB, nullptr, HandEyeMode::EyeInHand), base, 1e-14, "E x2.5");
  expect_transform(compose_plain(kE, kH, kT, scaled(kB, 0.3), nullptr, HandEyeMode::EyeInHand), base, 1e-14,
                   "B x0.3");
  // Normalising divides by a positive length and so keeps the sign: with −q for T the composed
  // quaternion comes out negated, while the translation stays the same because both signs rotate
  // alike.
  RigidTransform<double> negated = base;
  for (auto& c : negated.rotation) c = -c;
  expect_transform(compose_plain(kE, kH, scaled(kT, -1.0), kB, nullptr, HandEyeMode::EyeInHand), negated, 1e-14,
                   "T x-1");

  // A zero correction is exactly no correction.
  const Block zero_delta(6, 0.0);
  const RigidTransform<double> with_zero = compose_plain(kE, kH, kT, kB, &zero_delta, HandEyeMode::EyeToHand);
  const RigidTransform<double> without = compose_plain(kE, kH, kT, kB, nullptr, HandEyeMode::EyeToHand);
  // Exact equality: the exponential of a zero correction must be the exact identity, and
  // multiplying by it must not disturb a single bit of the pose.
  EXPECT_EQ(with_zero.rotation, without.rotation);
  EXPECT_EQ(with_zero.translation, without.translation);

  // Longer views read their first seven values; short ones are internal faults.
  Block long_t = kT;
  // An eighth value that would be plainly visible in the result if it were read. The tolerance of
  // 0 below demands the same numbers as for the seven-value block.
  long_t.push_back(42.0);
  expect_transform(compose_plain(kE, kH, long_t, kB, nullptr, HandEyeMode::EyeInHand), base, 0, "8 values");
  const Block short_t(kT.begin(), kT.begin() + 6);
  const Block short_delta(5, 0.0);
  // Two cases in one loop: the null entry pairs a six-value T with no correction, the other pairs
  // the full T with a five-value correction. Exactly one view is too short each time.
  for (const Block* delta : {static_cast<const Block*>(nullptr), &short_delta}) {
    try {
      (void)compose_plain(kE, kH, delta ? kT : short_t, kB, delta, HandEyeMode::EyeInHand);
      FAIL();
    } catch (const InternalFault& f) {
      EXPECT_STREQ(f.what(), "Matrix index out of bounds.");
    }
  }
}

// Resolves a chain on its own, without camera blocks in front, so the slots it reports count from
// the first block of the chain.
ResolvedLaserChain<double> resolve(const LaserChain& chain, const Blocks& blocks) {
  const auto spans = spans_of(blocks);
  return resolve_laser_chain_pose<double>(chain, BlockList<double>(spans));
}

TEST(LaserChainResolution, DirectAndHandEyeChains) {
  const Block n{0, 1, 0}, d{-0.1};
  // Blocks are pose, normal and distance, hence plane slots 1 and 2. The pose is expected back bit
  // for bit although kT is not normalised: a direct chain passes its block through, and
  // normalising is left to the residual.
  const ResolvedLaserChain<double> direct = resolve(LaserChain::Direct{}, {kT, n, d});
  EXPECT_EQ(direct.normal_slot, 1u);
  EXPECT_EQ(direct.distance_slot, 2u);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(direct.camera_se3_target[i], kT[i]);

  // E, H and B the identity: the normalised T; plane slots 3 and 4.
  const ResolvedLaserChain<double> he =
      resolve(LaserChain::HandEye{HandEyeMode::EyeInHand, Iso3::identity()}, {kIdentity, kIdentity, kT, n, d});
  // The three pose blocks E, H and T come before the plane, which moves normal and distance to
  // slots 3 and 4.
  EXPECT_EQ(he.normal_slot, 3u);
  EXPECT_EQ(he.distance_slot, 4u);
  const RigidTransform<double> tn = transform_of(kT);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(he.camera_se3_target[i], tn.rotation[i], 1e-15);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(he.camera_se3_target[4 + i], tn.translation[i], 1e-15);

  // A robot quaternion off the unit sphere gives the pose of its normalised form; the
  // correction chain with a zero delta gives the chain without; the modes differ.
  Iso3 b = iso(kB), b2 = iso(kB);
  // Three times the quaternion is the same rotation, but the product of the chain would be scaled
  // and wrong if the robot pose were used without normalising it.
  b2.rotation *= 3.0;
  const Block zero_delta(6, 0.0);
  const auto pose_of = [&](const LaserChain& c, const Blocks& blocks) { return resolve(c, blocks).camera_se3_target; };
  const auto in_hand = pose_of(LaserChain::HandEye{HandEyeMode::EyeInHand, b}, {kE, kH, kT, n, d});
  const auto in_hand_scaled = pose_of(LaserChain::HandEye{HandEyeMode::EyeInHand, b2}, {kE, kH, kT, n, d});
  // The correction block goes last, behind the plane, so the plane slots are the same with and
  // without it.
  const auto with_delta =
      pose_of(LaserChain::HandEyeWithDelta{HandEyeMode::EyeInHand, b}, {kE, kH, kT, n, d, zero_delta});
  const auto to_hand = pose_of(LaserChain::HandEye{HandEyeMode::EyeToHand, b}, {kE, kH, kT, n, d});
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_NEAR(in_hand_scaled[i], in_hand[i], 1e-14);
    EXPECT_EQ(with_delta[i], in_hand[i]);
  }
  // Entry 6 is the z translation. The two modes must differ there by more than a millimetre,
  // otherwise a resolver that ignores the mode would pass the comparisons above.
  EXPECT_GT(std::abs(to_hand[6] - in_hand[6]), 1e-3);

  // Too few chain blocks stop with the list's index text.
  try {
    (void)resolve(LaserChain::HandEyeWithDelta{HandEyeMode::EyeInHand, b}, {kE, kH, kT, n, d});
    FAIL();
  } catch (const InternalFault& f) {
    // The five blocks fill indices 0 to 4 and the correction is looked up at index 5, which gives
    // both numbers of the text.
    EXPECT_STREQ(f.what(), "index out of bounds: the len is 5 but the index is 5");
  }
}

// ---- point to plane ------------------------------------------------------------------

using P2P = std::tuple<NoDistortionKernel, IdentitySensorKernel>;

// One evaluation without distortion or sensor tilt. The default intrinsics put the optical axis at
// pixel (640, 480) and make 100 px equal to 0.1 in normalised units.
LaserEval<double> p2p_direct(const Block& pose, std::array<double, 2> px, const Block& n, double d, double w,
                             const Block& intrinsics = {1000, 1000, 640, 480}) {
  return eval_blocks<NoDistortionKernel, IdentitySensorKernel, double>(Residual::PointToPlane, LaserChain::Direct{},
                                                                       {intrinsics, pose, n, {d}}, px, w);
}

TEST(LaserPointToPlane, WorkedCases) {
  const Block pose{0, 0, 0, 1, 0, 0, 1};
  // The central ray meets the target z = 1 at P = (0, 0, 1). The plane gives 1 − 0.5 = 0.5, and
  // the weight enters as its square root: 0.5 · √4 = 1.
  LaserEval<double> r = p2p_direct(pose, {640, 480}, {0, 0, 1}, -0.5, 4.0);
  EXPECT_DOUBLE_EQ(r.value, 1.0);
  EXPECT_FALSE(r.penalty);
  // Pixel 1140 lies 500 px right of the centre, so the ray is (0.5, 0, 1) and meets the target at
  // x = 0.5, which is the distance to the plane x = 0.
  EXPECT_DOUBLE_EQ(p2p_direct(pose, {1140, 480}, {1, 0, 0}, 0.0, 1.0).value, 0.5);
  // Target behind the camera, optical axis in the target plane: the penalty, unweighted.
  for (double w : {0.0, 1.0, 9.0}) {
    // With the target at z = −1 the ray would have to run backwards to reach it. The weights in
    // this loop include 0 to show that the penalty is returned as it is and not multiplied by √w.
    r = p2p_direct({0, 0, 0, 1, 0, 0, -1}, {640, 480}, {0, 0, 1}, -0.5, w);
    EXPECT_EQ(r.value, kLaserPenalty);
    EXPECT_TRUE(r.penalty);
    r = p2p_direct({kS45, 0, 0, kS45, 0, 0, 1}, {640, 480}, {0, 0, 1}, -0.5, w);
    EXPECT_EQ(r.value, kLaserPenalty);
    EXPECT_TRUE(r.penalty);
  }
  // The pose quaternion is normalised, the plane normal is not.
  EXPECT_DOUBLE_EQ(p2p_direct({0, 0, 0, 2, 0, 0, 1}, {640, 480}, {0, 0, 1}, -0.5, 4.0).value, 1.0);
  // A normal of length 2 gives 2 · 1 − 0.5 = 1.5, times √4 is 3. The residual is a metric distance
  // only for a unit normal, so the caller has to keep the normal at unit length.
  EXPECT_DOUBLE_EQ(p2p_direct(pose, {640, 480}, {0, 0, 2}, -0.5, 4.0).value, 3.0);
  EXPECT_EQ(p2p_direct(pose, {640, 480}, {0, 0, 1}, -0.5, 0.0).value, 0.0);
  // Target plane through the camera centre: s = 0, P = 0, r = d·√w.
  EXPECT_DOUBLE_EQ(p2p_direct({0, 0, 0, 1, 0, 0, 0}, {640, 480}, {0, 1, 0}, -0.05, 4.0).value, -0.1);
  // NaN passes every test.
  for (const LaserEval<double>& nan_case :
       {p2p_direct(pose, {kNaN, 480}, {0, 0, 1}, -0.5, 1.0), p2p_direct({0, 0, 0, 1, 0, 0, kNaN}, {640, 480}, {0, 0, 1}, -0.5, 1.0),
        p2p_direct(pose, {640, 480}, {0, kNaN, 1}, -0.5, 1.0)}) {
    // Comparisons with NaN are false, so neither penalty test applies. The NaN has to come out as
    // the value, so that a broken input is not taken for an ordinary penalised pixel.
    EXPECT_TRUE(std::isnan(nan_case.value));
    EXPECT_FALSE(nan_case.penalty);
  }
  // The square root of a negative weight is NaN, and this too is passed on without a penalty.
  EXPECT_TRUE(std::isnan(p2p_direct(pose, {640, 480}, {0, 0, 1}, -0.5, -1.0).value));
}

TEST(LaserPointToPlane, ThresholdsAreStrict) {
  // A target rotated about x so that the central ray meets it at |r_t.z| = sin(angle):
  // just at the bound it is not penalised, just below it is.
  const double at = std::asin(1e-9) + 1e-24;
  const LaserEval<double> near_parallel =
      p2p_direct(axis_pose(0, std::numbers::pi / 2 - at, 0, 0, 1), {640, 480}, {1, 0, 0}, 0.0, 1.0);
  EXPECT_FALSE(near_parallel.penalty);
  // Half a nanoradian from parallel: the sine of the angle is about 0.5e-9, half of the 1e-9
  // bound, so the ray counts as parallel to the target.
  const LaserEval<double> parallel =
      p2p_direct(axis_pose(0, std::numbers::pi / 2 - 0.5e-9, 0, 0, 1), {640, 480}, {1, 0, 0}, 0.0, 1.0);
  EXPECT_TRUE(parallel.penalty);
  // The plane just behind the camera centre along the ray: s between −1e-9 and 0 passes.
  EXPECT_FALSE(p2p_direct({0, 0, 0, 1, 0, 0, -0.5e-9}, {640, 480}, {0, 0, 1}, 0.0, 1.0).penalty);
  // With an unrotated target the ray parameter s equals the z translation. Here it is −2e-9,
  // beyond the allowed −1e-9, so the point counts as behind the camera.
  EXPECT_TRUE(p2p_direct({0, 0, 0, 1, 0, 0, -2e-9}, {640, 480}, {0, 0, 1}, 0.0, 1.0).penalty);
}

// Calls the core with each block as a view of its own, after the chain has been resolved. The
// central pixel looks at (0, 0, 0.5), where y − 0.05 is −0.05. Moving 0.1 · 900 px down gives y =
// 0.1 · 0.5 = 0.05, which lies on the plane.
TEST(LaserPointToPlane, CoreOverAResolvedPose) {
  const Block k{800, 900, 320, 240}, dist(5, 0.0), tilt{0, 0}, pose{0, 0, 0, 1, 0, 0, 0.5};
  const Block n{0, 1, 0}, d{-0.05}, n_neg{0, -1, 0}, d_neg{0.05};
  for (double w : {1.0, 4.0}) {
    EXPECT_NEAR(laser_point_to_plane_core(k, dist, tilt, pose, n, d, w, {320, 240}).value, -0.05 * std::sqrt(w), 1e-15);
    EXPECT_NEAR(laser_point_to_plane_core(k, dist, tilt, pose, n, d, w, {320, 240 + 0.1 * 900}).value, 0.0, 1e-15);
    // Negating the plane negates the residual.
    EXPECT_NEAR(laser_point_to_plane_core(k, dist, tilt, pose, n_neg, d_neg, w, {320, 240}).value,
                0.05 * std::sqrt(w), 1e-15);
  }
  const Block behind_pose{0, 0, 0, 1, 0, 0, -0.5};
  const LaserEval<double> behind = laser_point_to_plane_core(k, dist, tilt, behind_pose, n, d, 1.0, {320, 240});
  EXPECT_TRUE(behind.penalty);
  // The plane views are read only when no penalty applies.
  EXPECT_TRUE(laser_point_to_plane_core(k, dist, tilt, behind_pose, {}, {}, 1.0, {320, 240}).penalty);
  // With a valid pose the same empty plane views are read and must raise the fault. Together with
  // the line before, this fixes the order: geometry first, plane afterwards.
  EXPECT_THROW((void)laser_point_to_plane_core(k, dist, tilt, pose, {}, {}, 1.0, {320, 240}), InternalFault);
  EXPECT_THROW((void)laser_point_to_plane_core(k, dist, tilt, Block(6, 0.0), n, d, 1.0, {320, 240}), InternalFault);
}

// ---- line distance -----------------------------------------------------------------

template <class D, class S>
LaserEval<double> line_direct(const Block& pose, std::array<double, 2> px, const Block& n, double d, double w,
                              const Block& intrinsics = {1000, 1000, 500, 500}) {
  // Nine zeros are enough for the longest distortion block used in these tests. Kernels with fewer
  // coefficients read only the leading entries, so one length serves them all.
  const Block dist(D::USES_BLOCK ? 9 : 0, 0.0), tilt{0, 0};
  return eval_blocks<D, S, double>(Residual::LineDistance, LaserChain::Direct{},
                                   concat(camera_blocks<D, S>(intrinsics, dist, tilt), {pose, n, {d}}), px, w);
}

TEST(LaserLineDistance, WorkedCases) {
  const Block pose{0, 0, 0, 1, 0, 0, 2};
  // Evaluates each case with a zero-tilt sensor and with no sensor block, and requires the same
  // bits from both. EXPECT_EQ on the values would not do, because some cases below give NaN, which
  // is not equal to itself.
  const auto both = [&](std::array<double, 2> px, const Block& n, double d, double w) {
    const LaserEval<double> a = line_direct<BrownConrady5Kernel, Scheimpflug2Kernel>(pose, px, n, d, w);
    const LaserEval<double> b = line_direct<BrownConrady5Kernel, IdentitySensorKernel>(pose, px, n, d, w);
    EXPECT_TRUE(lumetra_test::bit_equal(a.value, b.value)) << a.value << " vs " << b.value;
    EXPECT_EQ(a.penalty, b.penalty);
    return a;
  };
  // The laser plane y = 0.1 cuts the target z = 2 in a line that images to y = 0.05, which is row
  // 550 at a focal length of 1000. The pixel in row 560 is 10 px away, and a weight of 4 doubles
  // that.
  EXPECT_NEAR(both({700, 560}, {0, 1, 0}, -0.1, 1.0).value, 10.0, 1e-9);
  EXPECT_NEAR(both({700, 560}, {0, 1, 0}, -0.1, 4.0).value, 20.0, 1e-9);
  EXPECT_EQ(both({700, 560}, {0, 1, 0}, -0.1, 0.0).value, 0.0);
  // Scaling the plane's normal and distance together leaves the residual.
  EXPECT_NEAR(both({700, 560}, {0, 3, 0}, -0.3, 1.0).value, 10.0, 1e-9);
  // Parallel planes: the penalty, whatever the weight.
  for (double w : {0.0, 1.0, 4.0}) {
    // Both planes have the normal z, so they never meet and there is no line to measure to. A
    // weight of 0 does not hide this: the value is still the full penalty.
    const LaserEval<double> r = both({123, 456}, {0, 0, 1}, -1.0, w);
    EXPECT_EQ(r.value, kLaserPenalty);
    EXPECT_TRUE(r.penalty);
  }
  EXPECT_TRUE(std::isnan(both({700, 560}, {0, 1, 0}, -0.1, -1.0).value));
  EXPECT_TRUE(std::isnan(both({kNaN, 560}, {0, 1, 0}, -0.1, 1.0).value));
  EXPECT_FALSE(both({kNaN, 560}, {0, 1, 0}, -0.1, 1.0).penalty);
}

TEST(LaserLineDistance, LinesAlongTheOpticalAxisAreProjected) {
  // Target plane Y = 0.2 (rotation −90° about x), laser plane X = 0.1: the line
  // (0.1, 0.2, z) runs along the optical axis. Its image is the line through the
  // principal point with direction (1, 2), not a penalty.
  const Block pose{-kS45, 0, 0, kS45, 0, 0.2, 0};
  using D = BrownConrady5Kernel;
  using S = IdentitySensorKernel;
  for (double z : {0.5, 3.0}) {
    const LaserEval<double> on = line_direct<D, S>(pose, {500 + 1000 * 0.1 / z, 500 + 1000 * 0.2 / z}, {1, 0, 0}, -0.1, 1.0);
    EXPECT_FALSE(on.penalty);
    EXPECT_NEAR(on.value, 0.0, 1e-9);
  }
  // In normalised units the pixel is (0.1, 0). Its distance to the line through the origin along
  // (1, 2) is 0.1 · 2 / √5, about 0.0894 or 89.4 px.
  const LaserEval<double> off = line_direct<D, S>(pose, {600, 500}, {1, 0, 0}, -0.1, 1.0);
  EXPECT_FALSE(off.penalty);
  EXPECT_NEAR(off.value, 1000 * 0.2 / std::sqrt(5.0), 1e-9);

  // Laser plane X = 0.05, target through (0, 0, 0.5) tilted about x: at 40° the line is
  // mostly along y, at 60° mostly along z; the pixel of (0.05, 0, 0.5) lies on its
  // image either way, and a pixel off the line gives its distance.
  for (double deg : {40.0, 60.0}) {
    const Block tilted = axis_pose(0, deg * std::numbers::pi / 180, 0, 0, 0.5);
    const LaserEval<double> r = line_direct<D, S>(tilted, {500 + 1000 * 0.1, 500}, {1, 0, 0}, -0.05, 1.0);
    EXPECT_FALSE(r.penalty) << deg;
    EXPECT_NEAR(r.value, 0.0, 1e-9) << deg;
    const LaserEval<double> away = line_direct<D, S>(tilted, {500 + 1000 * 0.1 + 7, 500}, {1, 0, 0}, -0.05, 1.0);
    // A horizontal offset of 7 px from a non-horizontal image line.
    EXPECT_FALSE(away.penalty) << deg;
    // The image line leans slightly, so the distance is a little under the 7 px offset: about 6.98
    // px at 40° and 6.90 px at 60°.
    EXPECT_GT(away.value, 6.0) << deg;
    EXPECT_LE(away.value, 7.0 + 1e-9) << deg;
  }
}

TEST(LaserLineDistance, OnlyALineInTheCameraPlaneIsPenalised) {
  using D = BrownConrady5Kernel;
  using S = IdentitySensorKernel;
  // Target plane X = 0.1 (a quarter turn about y), laser plane Z = 0: the line
  // (0.1, y, 0) lies in the camera plane and has no image; the penalty for any pixel
  // and weight.
  const Block upright = axis_pose(1, std::numbers::pi / 2, 0.1, 0, 0);
  for (const auto& [px, w] : {std::pair{std::array<double, 2>{600, 500}, 1.0}, {{123, 456}, 0.0}}) {
    const LaserEval<double> r = line_direct<D, S>(upright, px, {0, 0, 1}, 0.0, w);
    EXPECT_TRUE(r.penalty);
    EXPECT_EQ(r.value, kLaserPenalty);
  }
  // Target plane z = x/2 through the camera centre, laser plane y = 0.1: the line
  // (x, 0.1, x/2) is mostly along x and its origin (0, 0.1, 0) lies in the camera
  // plane, but the line does not: it images to the column x = 2 of the normalised
  // plane, and a pixel 0.1 to its left is 100 px away.
  const Block leaning = axis_pose(1, std::numbers::pi - std::atan(0.5), 0, 0, 0);
  // Column 2500 is x = (2500 − 500) / 1000 = 2, on the image line whatever the row. Pixel 2400
  // further down is x = 1.9 and therefore 0.1 · 1000 = 100 px away.
  const LaserEval<double> on = line_direct<D, S>(leaning, {2500, 700}, {0, 1, 0}, -0.1, 1.0);
  EXPECT_FALSE(on.penalty);
  EXPECT_NEAR(on.value, 0.0, 1e-9);
  const LaserEval<double> off = line_direct<D, S>(leaning, {2400, 700}, {0, 1, 0}, -0.1, 1.0);
  EXPECT_FALSE(off.penalty);
  EXPECT_NEAR(off.value, 100.0, 1e-9);
}

TEST(LaserLineDistance, RowDistancesAndLineOrigin) {
  // Target at z = 0.5, laser plane y = 0.05: image row y = 0.1; k rows away give
  // k·√(fx/fy).
  const Block pose{0, 0, 0, 1, 0, 0, 0.5}, k{1000, 800, 640, 480};
  using D = NoDistortionKernel;
  using S = IdentitySensorKernel;
  // The distance is taken in normalised units and scaled by √(fx·fy). One row is 1/800, times
  // √800000 gives about 1.118, so 3.5 rows read as 3.913. The column plays no part because the
  // line is horizontal.
  for (double rows : {0.0, 1.0, 3.5}) {
    const LaserEval<double> r = line_direct<D, S>(pose, {100, 480 + 0.1 * 800 + rows}, {0, 1, 0}, -0.05, 1.0, k);
    EXPECT_NEAR(r.value, rows * std::sqrt(1000.0 / 800.0), 1e-9);
  }
  // |ux| = |uy| > |uz| takes the y = 0 rule.
  const Vec3<double> n{1 / std::sqrt(2.0), -1 / std::sqrt(2.0), 0};
  const Vec3<double> n_t{0, 0, 1};
  // The line direction comes out as (−1, −1, 0) / √2, a tie between x and y. The tie decides which
  // coordinate of the line point is set to zero, and the checks below fix that it is y.
  const Vec3<double> l = cross(n, n_t);
  const double len = std::sqrt(l[0] * l[0] + l[1] * l[1] + l[2] * l[2]);
  const Vec3<double> o =
      plane_line_point<Vec3<double>>(n, -0.05, n_t, -2.0, {l[0] / len, l[1] / len, l[2] / len}).point;
  // With y = 0 the laser plane leaves x / √2 = 0.05, so x is 0.05 · √2, and the target plane gives
  // z = 2.
  EXPECT_NEAR(o[0], 0.05 * std::sqrt(2.0), 1e-15);
  EXPECT_EQ(o[1], 0.0);
  EXPECT_NEAR(o[2], 2.0, 1e-15);
  // A line through the camera centre images to a point: direction (1, 0).
  const auto [p, m] = project_line_to_normalized_plane<double>({0.1, 0.2, 0.5}, {0.2, 0.4, 1.0});
  // The direction is twice the point, so the line passes through the centre and its image has no
  // direction of its own. Normalising a zero vector would give NaN, hence the fixed unit
  // direction.
  EXPECT_EQ(m.first, 1.0);
  EXPECT_EQ(m.second, 0.0);
  (void)p;
}

// ---- every kernel pair and chain: plain = dual, gradients = finite differences ------

struct Scene {
  LaserChain chain;
  // Blocks behind the camera blocks, in the order the chain reads them: pose, normal, distance for
  // a direct chain; E, H, T, normal, distance for hand-eye; the correction last where there is
  // one.
  Blocks chain_blocks;
};

// A tilted target at about 0.6 m, seen through each chain, and a laser plane that
// cuts it in a line across the image.
std::vector<std::pair<std::string, Scene>> scenes() {
  const Block camera_se3_target{0.08, -0.12, 0.03, 0.99, 0.05, -0.02, 0.6};
  const Block n{0.05, 0.8, -0.6};
  const double norm = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  // The residual does not normalise the plane, so the normal is brought to unit length here. With
  // a distance of 0.33 the laser plane then meets the target near y = 0.04 at a depth of 0.6, well
  // inside the view.
  const Block unit_n{n[0] / norm, n[1] / norm, n[2] / norm};
  const Block d{0.33};
  const Block delta{0.01, -0.02, 0.015, 0.003, -0.004, 0.002};
  const RigidTransform<double> c = transform_of(camera_se3_target);
  const RigidTransform<double> e = transform_of(kE), h = transform_of(kH);
  RigidTransform<double> b = transform_of(kB);
  // The correction multiplies the robot pose from the left, exp(δ)·B. The target poses of the
  // corrected scenes are built from this product, so they lead back to C only if the chain applies
  // it on the same side.
  const RigidTransform<double> b_corr = compose(se3_exp<double>(delta), b);
  // T such that the chain gives C.
  const auto target_in_hand = [&](const RigidTransform<double>& bb) { return compose(compose(compose(bb, h), e), c); };
  // Solves C = E⁻¹·H·B·T for T, which gives B⁻¹·H⁻¹·E·C. The eye-in-hand version above has B and H
  // without inverses, since that chain contains them inverted.
  const auto target_to_hand = [&](const RigidTransform<double>& bb) {
    return compose(compose(compose(inverse(bb), inverse(h)), e), c);
  };
  std::vector<std::pair<std::string, Scene>> out;
  out.push_back({"direct", {LaserChain::Direct{}, {camera_se3_target, unit_n, d}}});
  out.push_back({"eye in hand",
                 {LaserChain::HandEye{HandEyeMode::EyeInHand, iso(kB)},
                  {kE, kH, block_of(target_in_hand(b)), unit_n, d}}});
  // The chain carries the uncorrected kB and the correction travels as a parameter block, while T
  // was built from the corrected pose. Passing the corrected pose here as well would apply the
  // correction twice.
  out.push_back({"eye to hand with delta",
                 {LaserChain::HandEyeWithDelta{HandEyeMode::EyeToHand, iso(kB)},
                  {kE, kH, block_of(target_to_hand(b_corr)), unit_n, d, delta}}});
  out.push_back({"eye in hand with delta",
                 {LaserChain::HandEyeWithDelta{HandEyeMode::EyeInHand, iso(kB)},
                  {kE, kH, block_of(target_in_hand(b_corr)), unit_n, d, delta}}});
  return out;
}

// Small non-zero coefficients, so that every distortion term contributes to the gradients. The
// length has to match the kernel: 5, 8, 9 or 1. A kernel without coefficients gets an empty block,
// which camera_blocks leaves out.
template <class D>
Block distortion_values() {
  if constexpr (std::is_same_v<D, BrownConrady5Kernel>) return {-0.12, 0.05, -0.01, 0.0008, -0.0004};
  if constexpr (std::is_same_v<D, RationalKernel>) return {-0.1, 0.04, -0.01, 0.02, -0.01, 0.005, 0.0006, -0.0003};
  if constexpr (std::is_same_v<D, ThinPrismKernel>) return {-0.1, 0.04, -0.01, 0.0006, -0.0003, 0.001, -0.0005, 0.0008, 0.0002};
  if constexpr (std::is_same_v<D, DivisionKernel>) return {-0.15};
  return {};
}

// For one kernel pair, runs four scenes with both residuals and two pixels, 16 evaluations in all.
// Each one compares plain with dual numbers and the dual gradient with finite differences over all
// parameters at once.
template <class D, class S>
void check_pair(const char* name) {
  const Block k{820, 790, 640, 470}, tilt{0.03, -0.02};
  const Blocks cam = camera_blocks<D, S>(k, distortion_values<D>(), tilt);
  for (const auto& [scene_name, scene] : scenes()) {
    const Blocks blocks = concat(cam, scene.chain_blocks);
    std::vector<std::size_t> sizes;
    std::vector<double> flat;
    // The gradient check works on one flat vector, so the block sizes are recorded for split().
    // Brown–Conrady with a tilted sensor on the direct chain gives 4 + 5 + 2 + 7 + 3 + 1 = 22
    // parameters.
    for (const Block& b : blocks) {
      sizes.push_back(b.size());
      flat.insert(flat.end(), b.begin(), b.end());
    }
    for (Residual kind : {Residual::PointToPlane, Residual::LineDistance}) {
      for (const std::array<double, 2> px : {std::array<double, 2>{700, 420}, std::array<double, 2>{300, 650}}) {
        // Rebuilds the blocks from the flat vector for whichever number type comes in, so plain
        // and dual runs take the same path. Pixel, weight, robot pose and mode stay outside the
        // vector and get no derivative.
        const auto f = [&]<class T>(const std::vector<T>& x) {
          return std::vector<T>{eval_blocks<D, S, T>(kind, scene.chain, split(x, sizes), px, 2.0).value};
        };
        const LaserEval<double> plain = eval_blocks<D, S, double>(kind, scene.chain, blocks, px, 2.0);
        // A penalised evaluation is a constant: its gradient would agree with the finite
        // differences without testing anything, so such a scene has to stop the test.
        ASSERT_FALSE(plain.penalty);
        ASSERT_TRUE(std::isfinite(plain.value));
        lumetra_test::expect_autodiff_consistent(
            [&](const auto& x) { return f(x); }, flat, 2e-6,
            std::string(name) + " / " + scene_name + (kind == Residual::PointToPlane ? " / point to plane" : " / line"));
      }
    }
  }
}

// Covers all five distortion kernels with both sensor kernels. A new kernel needs its lines here
// and its coefficients in distortion_values, which otherwise returns an empty block for it.
TEST(LaserResiduals, PlainEqualsDualAndGradientsMatchFiniteDifferences) {
  check_pair<NoDistortionKernel, IdentitySensorKernel>("none/identity");
  check_pair<NoDistortionKernel, Scheimpflug2Kernel>("none/scheimpflug");
  check_pair<BrownConrady5Kernel, IdentitySensorKernel>("bc5/identity");
  check_pair<BrownConrady5Kernel, Scheimpflug2Kernel>("bc5/scheimpflug");
  check_pair<RationalKernel, IdentitySensorKernel>("rational/identity");
  check_pair<RationalKernel, Scheimpflug2Kernel>("rational/scheimpflug");
  check_pair<ThinPrismKernel, IdentitySensorKernel>("thin prism/identity");
  check_pair<ThinPrismKernel, Scheimpflug2Kernel>("thin prism/scheimpflug");
  check_pair<DivisionKernel, IdentitySensorKernel>("division/identity");
  check_pair<DivisionKernel, Scheimpflug2Kernel>("division/scheimpflug");
}

TEST(LaserResiduals, PenaltyCarriesNoGradientAndPlaneDerivativesAreExact) {
  // Seed every parameter; the penalised evaluations return a constant.
  const auto seeded = [](const Blocks& blocks) {
    std::vector<std::vector<Dual>> out;
    // The total has to be known before the first variable is made, because each one is created
    // with the length of the full gradient.
    int total = 0;
    for (const Block& b : blocks) total += static_cast<int>(b.size());
    int at = 0;
    for (const Block& b : blocks) {
      std::vector<Dual> v;
      // The counter runs on across the blocks, so a derivative index is the position of the
      // parameter in the concatenated list.
      for (double x : b) v.push_back(Dual::variable(x, total, at++));
      out.push_back(v);
    }
    return out;
  };
  using D = NoDistortionKernel;
  using S = IdentitySensorKernel;
  const Block k{1000, 1000, 640, 480};
  const Blocks behind{k, {0, 0, 0, 1, 0, 0, -1}, {0, 0, 1}, {-0.5}};
  const Blocks parallel_planes{k, {0, 0, 0, 1, 0, 0, 1}, {0, 0, 1}, {-0.5}};
  for (const auto& [kind, blocks] : {std::pair{Residual::PointToPlane, behind}, std::pair{Residual::LineDistance, parallel_planes}}) {
    const LaserEval<Dual> r = eval_blocks<D, S, Dual>(kind, LaserChain::Direct{}, seeded(blocks), {700, 400}, 3.0);
    EXPECT_TRUE(r.penalty);
    EXPECT_EQ(r.value.value(), kLaserPenalty);
    // The penalty has no gradient vector at all, not one filled with zeros, although every input
    // was seeded.
    EXPECT_EQ(r.value.size(), 0);
  }
  // A valid point-to-plane evaluation: ∂r/∂n = √w·P, ∂r/∂d = √w. Pixel (1140, 480)
  // on the target z = 1 is P = (0.5, 0, 1).
  const Blocks valid{k, {0, 0, 0, 1, 0, 0, 1}, {1, 0, 0}, {0}};
  const LaserEval<Dual> r = eval_blocks<D, S, Dual>(Residual::PointToPlane, LaserChain::Direct{}, seeded(valid),
                                                    {1140, 480}, 4.0);
  EXPECT_DOUBLE_EQ(r.value.value(), 1.0);
  // Intrinsics take indices 0 to 3 and the pose 4 to 10, so the normal starts at 11 and the
  // distance is 14. The factor 2 is √4.
  EXPECT_DOUBLE_EQ(r.value.d(11), 2 * 0.5);
  EXPECT_DOUBLE_EQ(r.value.d(12), 0.0);
  EXPECT_DOUBLE_EQ(r.value.d(13), 2 * 1.0);
  EXPECT_DOUBLE_EQ(r.value.d(14), 2.0);
  // Weight 0 on a valid geometry: zero value and zero gradient.
  const LaserEval<Dual> zero = eval_blocks<D, S, Dual>(Residual::LineDistance, LaserChain::Direct{}, seeded(valid),
                                                       {1140, 700}, 0.0);
  // The line images to the column of the principal point and the pixel is 500 px away from it, so
  // it is the weight alone that gives the zeros. A NaN in any derivative would fail the comparison
  // below.
  EXPECT_EQ(zero.value.value(), 0.0);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(zero.value.d(i), 0.0);
}

TEST(LaserResiduals, KernelPairsAgreeOnTheSameCamera) {
  // Zero coefficients describe the pinhole camera for every distortion kernel.
  const Block pose{0.08, -0.12, 0.03, 0.99, 0.05, -0.02, 0.6}, n{0, 0.8, -0.6}, d{0.33}, k{820, 790, 640, 470};
  const std::array<double, 2> px{700, 420};
  for (Residual kind : {Residual::PointToPlane, Residual::LineDistance}) {
    // The kernels cannot be deduced from the argument, so the calls have to name them through
    // `template operator()`. For a kernel without a distortion block `dist` is dropped by
    // camera_blocks.
    const auto run = [&]<class D, class S>(const Block& dist) {
      return eval_blocks<D, S, double>(kind, LaserChain::Direct{}, concat(camera_blocks<D, S>(k, dist, {0, 0}), {pose, n, d}),
                                       px, 1.0)
          .value;
    };
    const double ref = run.template operator()<NoDistortionKernel, IdentitySensorKernel>({});
    // The extra parentheses around the call keep the commas between template arguments from being
    // read as separators of macro arguments.
    EXPECT_NEAR((run.template operator()<NoDistortionKernel, Scheimpflug2Kernel>({})), ref, 1e-12);
    EXPECT_NEAR((run.template operator()<DivisionKernel, IdentitySensorKernel>({0.0})), ref, 1e-12);
    EXPECT_NEAR((run.template operator()<BrownConrady5Kernel, Scheimpflug2Kernel>(Block(5, 0.0))), ref, 1e-12);
    EXPECT_NEAR((run.template operator()<RationalKernel, IdentitySensorKernel>(Block(8, 0.0))), ref, 1e-12);
    EXPECT_NEAR((run.template operator()<ThinPrismKernel, Scheimpflug2Kernel>(Block(9, 0.0))), ref, 1e-12);
  }
}

TEST(LaserResiduals, MiswiredBlockListsAreInternalFaults) {
  const Block k{1000, 1000, 640, 480};
  // No sensor block for a tilted-sensor model; missing plane slots.
  EXPECT_THROW((void)(eval_blocks<BrownConrady5Kernel, Scheimpflug2Kernel, double>(
                   Residual::LineDistance, LaserChain::Direct{}, {k, Block(5, 0.0)}, {1, 1}, 1.0)),
               InternalFault);
  // The list ends after the normal, so the distance that a direct chain expects behind it is not
  // there. A wrongly built list must stop with a fault and not return a number.
  EXPECT_THROW((void)(eval_blocks<NoDistortionKernel, IdentitySensorKernel, double>(
                   Residual::PointToPlane, LaserChain::Direct{}, {k, {0, 0, 0, 1, 0, 0, 1}, {0, 0, 1}}, {1, 1}, 1.0)),
               InternalFault);
}

}  // namespace
