// Parameter packing: round trips for every distortion model, the sensor tilt, the
// intrinsics and poses, and the length and skew checks with their texts.
#include <cmath>
#include <iterator>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/fault.hpp"
#include "optim/params.hpp"
#include "test_support.hpp"

namespace {

using lumetra_test::error_text;

using namespace lumetra_optim::params;
using lumetra_optim::ir::DistortionKind;
namespace core = lumetra_core;

// The signed cast is needed because Eigen indexes with a signed type while the list reports an
// unsigned size; an empty list gives a vector of length 0.
Eigen::VectorXd vec(std::initializer_list<double> v) {
  Eigen::VectorXd out(static_cast<Eigen::Index>(v.size()));
  Eigen::Index i = 0;
  for (double x : v) out[i++] = x;
  return out;
}

// The packed vector has four slots and none for the skew, so the round trip loses it: 1e-12 goes
// in and exactly 0.0 comes back, while the other four values return bit for bit.
TEST(ParamPacking, IntrinsicsRoundTripAndSkewLimit) {
  const core::FxFyCxCySkew k{800.5, 790.25, 320.0, 240.0, 1e-12};
  const auto packed = pack_intrinsics(k);
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ(*packed, vec({800.5, 790.25, 320.0, 240.0}));
  const auto back = unpack_intrinsics(*packed);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (core::FxFyCxCySkew{800.5, 790.25, 320.0, 240.0, 0.0}));

  // The value 1e-12 above packs and 2e-12 does not, which brackets the limit. The negative case
  // below shows that the magnitude is tested, not the signed value.
  EXPECT_EQ(error_text(pack_intrinsics({1, 1, 0, 0, 2e-12})),
            "invalid input: intrinsics skew must be ~0 for 4-parameter packing");
  EXPECT_EQ(error_text(pack_intrinsics({1, 1, 0, 0, -2e-12})),
            "invalid input: intrinsics skew must be ~0 for 4-parameter packing");
  // A NaN skew packs without an error, since an ordered comparison with NaN is false; packing
  // therefore does not tell the caller that the skew was NaN.
  EXPECT_TRUE(pack_intrinsics({1, 1, 0, 0, std::numeric_limits<double>::quiet_NaN()}).has_value());
  EXPECT_EQ(error_text(unpack_intrinsics(vec({1, 2, 3}))),
            "invalid input: expected intrinsics vector of length 4, got 3");
}

// The iteration count is a setting and not a coefficient, so it has no slot in the block: 3 goes
// in and unpacking fills in 8. The block order is k1, k2, k3, p1, p2.
TEST(ParamPacking, BrownConradyRoundTrip) {
  core::BrownConrady5 d;
  d.k1 = -0.1, d.k2 = 0.02, d.k3 = -0.003, d.p1 = 0.0004, d.p2 = -0.0005, d.iters = 3;
  const Eigen::VectorXd v = pack_distortion(d);
  EXPECT_EQ(v, vec({-0.1, 0.02, -0.003, 0.0004, -0.0005}));
  const auto back = unpack_distortion(v);
  ASSERT_TRUE(back.has_value());
  core::BrownConrady5 expected = d;
  expected.iters = 8;
  EXPECT_EQ(*back, expected);
  EXPECT_EQ(error_text(unpack_distortion(vec({1, 2, 3, 4}))),
            "invalid input: expected distortion vector of length 5, got 4");
}

TEST(ParamPacking, EveryDistortionModelRoundTrips) {
  core::BrownConrady5 bc;
  // The count is set to 8 here and in the models below because unpacking writes 8; with another
  // value the comparison of whole models would fail although all coefficients agree.
  bc.k1 = 0.1, bc.k2 = 0.2, bc.k3 = 0.3, bc.p1 = 0.4, bc.p2 = 0.5, bc.iters = 8;
  core::Rational8 ra;
  ra.k1 = 1, ra.k2 = 2, ra.k3 = 3, ra.k4 = 4, ra.k5 = 5, ra.k6 = 6, ra.p1 = 7, ra.p2 = 8, ra.iters = 8;
  core::ThinPrism9 tp;
  tp.k1 = 1, tp.k2 = 2, tp.k3 = 3, tp.p1 = 4, tp.p2 = 5, tp.s1 = 6, tp.s2 = 7, tp.s3 = 8, tp.s4 = 9;
  tp.iters = 8;
  core::Division1 dv;
  dv.lambda = -0.25;

  // One row ties a model to the kind it must report and to the exact block it must pack to.
  struct Case {
    DistortionVariant model;
    DistortionKind kind;
    Eigen::VectorXd block;
  };
  // Within a block the coefficients differ from each other, so two swapped slots cannot cancel out
  // in the comparison.
  const Case cases[] = {
      {core::NoDistortion{}, DistortionKind::None, Eigen::VectorXd(0)},
      {bc, DistortionKind::BrownConrady5, vec({0.1, 0.2, 0.3, 0.4, 0.5})},
      {ra, DistortionKind::Rational8, vec({1, 2, 3, 4, 5, 6, 7, 8})},
      {tp, DistortionKind::ThinPrism9, vec({1, 2, 3, 4, 5, 6, 7, 8, 9})},
      {dv, DistortionKind::Division1, vec({-0.25})},
  };
  // The table is written by hand, so a model added to the list without a row here fails at this
  // count.
  EXPECT_EQ(std::size(cases), core::kNumDistortionModels) << "a case for every model of the list";
  for (const Case& c : cases) {
    EXPECT_EQ(distortion_kind(c.model), c.kind);
    const Eigen::VectorXd packed = pack_distortion_params(c.model);
    EXPECT_EQ(packed, c.block) << lumetra_optim::ir::debug_name(c.kind);
    const auto back = unpack_distortion_params(c.kind, packed);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.model) << lumetra_optim::ir::debug_name(c.kind);
  }

  // A model without coefficients takes an empty block only; even a single zero is one value too
  // many.
  EXPECT_EQ(error_text(unpack_distortion_params(DistortionKind::None, vec({0.0}))),
            "invalid input: expected distortion vector of length 0 for None, got 1");
  // Eight values would fit Rational8, but the kind passed in decides the expected length and the
  // length never selects another model.
  EXPECT_EQ(error_text(unpack_distortion_params(DistortionKind::BrownConrady5, vec({1, 2, 3, 4, 5, 6, 7, 8}))),
            "invalid input: expected distortion vector of length 5 for BrownConrady5, got 8");
  EXPECT_EQ(error_text(unpack_distortion_params(DistortionKind::ThinPrism9, Eigen::VectorXd(0))),
            "invalid input: expected distortion vector of length 9 for ThinPrism9, got 0");
  EXPECT_EQ(error_text(unpack_distortion_params(DistortionKind::Division1, vec({1, 2}))),
            "invalid input: expected distortion vector of length 1 for Division1, got 2");
}

// What the optimiser knows of each distortion kind comes from the model list: its name,
// its block length, its packing (the coefficient table in block order) and its kind.
TEST(ParamPacking, TheModelListDrivesKindsNamesLengthsAndPacking) {
  // Counts the models in list order, which must also be the numeric value of each kind: the first
  // model has kind 0, the second kind 1.
  std::size_t visited = 0;
  // The lambda has no function arguments; the model arrives as the template argument M, so the
  // checks below are compiled once for each type in the list.
  core::for_each_distortion_model([&]<class M>() {
    SCOPED_TRACE(M::kName);
    const DistortionKind kind = lumetra_optim::ir::kDistortionKindOf<M>;
    EXPECT_EQ(static_cast<std::size_t>(kind), visited++);
    EXPECT_EQ(lumetra_optim::ir::debug_name(kind), M::kName);
    EXPECT_EQ(lumetra_optim::ir::distortion_dim(kind), M::kNumParams);
    // This goes the other way, from a kind known at run time to the type N, and must arrive at the
    // same model.
    EXPECT_EQ(lumetra_optim::ir::visit_model(kind, []<class N>() { return std::string(N::kName); }), M::kName);

    // Distinct coefficients, each packed at its own position.
    M model{};
    // The values 0.5, 1.5, 2.5 and so on are exact in binary, so they can be compared with
    // EXPECT_EQ, and each one identifies its own position.
    for (std::size_t i = 0; i < M::kNumParams; ++i) {
      EXPECT_EQ(core::coefficient_index<M>(M::kCoefficients[i].name), i);
      model.*M::kCoefficients[i].member = 0.5 + static_cast<double>(i);
    }
    const Eigen::VectorXd packed = pack_distortion_params(model);
    ASSERT_EQ(static_cast<std::size_t>(packed.size()), M::kNumParams);
    for (std::size_t i = 0; i < M::kNumParams; ++i) EXPECT_EQ(packed[static_cast<Eigen::Index>(i)], 0.5 + i);
    EXPECT_EQ(distortion_kind(model), kind);

    const auto back = unpack_distortion_params(kind, packed);
    ASSERT_TRUE(back.has_value()) << error_text(back);
    M expected = model;
    // Models without an iteration count have no such member, hence the compile-time condition; the
    // others get the fixed count on unpacking.
    if constexpr (core::IterativeDistortionModel<M>) expected.iters = kUnpackedDistortionIters;
    EXPECT_EQ(std::get<M>(*back), expected);
  });
  EXPECT_EQ(visited, core::kNumDistortionModels);
  // Kinds run from 0 to the count minus 1, so the count itself is the first value without a model
  // and has to be rejected.
  EXPECT_THROW(lumetra_optim::ir::visit_model(static_cast<DistortionKind>(core::kNumDistortionModels),
                                              []<class M>() { return 0; }),
               core::InternalFault);
}

TEST(ParamPacking, SensorTiltRoundTrip) {
  const core::ScheimpflugParams s{0.01, -0.02};
  const Eigen::VectorXd v = pack_scheimpflug(s);
  EXPECT_EQ(v, vec({0.01, -0.02}));
  const auto back = unpack_scheimpflug(v);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
  EXPECT_EQ(error_text(unpack_scheimpflug(vec({1}))), "invalid input: Scheimpflug sensor params require 2D vector, got 1");
}

// A pose packs as the four quaternion entries with the scalar part last, followed by the three
// translation entries.
TEST(ParamPacking, PosesAndFixMasks) {
  core::Iso3 pose;
  pose.rotation = Eigen::Vector4d(0.1, -0.2, 0.3, 0.9).normalized();
  pose.translation = {1, 2, 3};
  const Eigen::VectorXd v = iso3_to_se3_dvec(pose);
  EXPECT_EQ(v.head<4>(), Eigen::VectorXd(pose.rotation));
  EXPECT_EQ(v.tail<3>(), Eigen::VectorXd(pose.translation));
  const auto back = se3_dvec_to_iso3(v);
  ASSERT_TRUE(back.has_value());
  // Unpacking normalises the quaternion again, which may change it by rounding, so the rotation
  // gets a tolerance while the translation must match exactly.
  EXPECT_NEAR((back->rotation - pose.rotation).norm(), 0.0, 1e-16);
  EXPECT_EQ(back->translation, pose.translation);

  const auto list = iso3_to_se3_dvec(std::vector<core::Iso3>{pose, core::Iso3::identity()});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], vec({0, 0, 0, 1, 0, 0, 0}));

  // A quaternion of length 2 is scaled to length 1, and the translation is not scaled with it.
  const auto scaled = se3_dvec_to_iso3(vec({0, 0, 0, 2, 1, 2, 3}));
  ASSERT_TRUE(scaled.has_value());
  EXPECT_EQ(scaled->rotation, Eigen::Vector4d(0, 0, 0, 1));
  EXPECT_EQ(scaled->translation, Eigen::Vector3d(1, 2, 3));
  // Only the vector length is an error. A zero quaternion has no direction, so the call succeeds
  // and the rotation holds NaN for the caller to notice.
  const auto zero = se3_dvec_to_iso3(vec({0, 0, 0, 0, 1, 2, 3}));
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(std::isnan(zero->rotation[3]));
  EXPECT_EQ(error_text(se3_dvec_to_iso3(vec({1, 2, 3, 4, 5, 6}))),
            "invalid input: expected se3 vector of length 7, got 6");

  // The result lists the positions of the true entries in ascending order, so an empty mask gives
  // an empty list.
  EXPECT_EQ(fix_mask_indices({false, true, true, false, true}), (std::vector<std::size_t>{1, 2, 4}));
  EXPECT_TRUE(fix_mask_indices({}).empty());
}

}  // namespace
