#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/camera_params.hpp"

namespace {

using namespace lumetra_core;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

const FxFyCxCySkew kIntrinsics{820.0, 790.0, 321.5, 242.25, 0.4};

CameraParams description(DistortionParams distortion, SensorParams sensor = IdentitySensor{}) {
  return CameraParams{Pinhole{}, std::move(distortion), std::move(sensor), kIntrinsics};
}

// Camera-frame points spread over a wide field of view.
std::vector<Eigen::Vector3d> field_points() {
  std::vector<Eigen::Vector3d> pts;
  for (double x : {-0.45, -0.1, 0.0, 0.2, 0.5}) {
    for (double y : {-0.35, 0.0, 0.3}) pts.emplace_back(x * 1.7, y * 1.7, 1.7);
  }
  return pts;
}

// The run-time camera of every distortion variant projects bit for bit like the camera
// composed statically from the same model, and keeps its iteration cap.
template <class D>
void expect_same_as_static(const D& model, const char* name) {
  const auto built = description(model).build();
  ASSERT_TRUE(built.has_value()) << name;
  EXPECT_EQ(std::get<D>(built->dist.model), model) << name;
  EXPECT_EQ(built->k, kIntrinsics) << name;
  const Camera<Pinhole, D, IdentitySensor, FxFyCxCySkew> direct{Pinhole{}, model, IdentitySensor{}, kIntrinsics};
  for (const auto& p : field_points()) {
    const auto got = built->project_point_c(p);
    const auto want = direct.project_point_c(p);
    ASSERT_TRUE(got && want) << name;
    EXPECT_EQ(*got, *want) << name << " at " << p.transpose();
  }
  EXPECT_FALSE(built->project_point_c({0.1, 0.1, 0.0}).has_value()) << name;
}

TEST(CameraParams, EveryDistortionVariantBuildsTheSameCamera) {
  expect_same_as_static(NoDistortion{}, "none");
  expect_same_as_static(BrownConrady5{-0.21, 0.07, -0.01, 1.2e-3, -8e-4, 0}, "brown_conrady5");
  expect_same_as_static(Rational8{-0.2, 0.05, 0.01, 0.1, 0.02, 0.003, 1e-3, -1e-3, 7}, "rational");
  expect_same_as_static(ThinPrism9{-0.2, 0.05, 0.0, 1e-3, -1e-3, 2e-3, 1e-4, -1e-3, 3e-4, 4}, "thin_prism");
  expect_same_as_static(Division1{-0.3}, "division");

  // The cap travels unchanged, 0 included (it means 20 only inside the inversion).
  const auto bc = description(BrownConrady5{0.1, 0.0, 0.0, 0.0, 0.0, 0}).build();
  ASSERT_TRUE(bc.has_value());
  EXPECT_EQ(std::get<BrownConrady5>(bc->dist.model).iters, 0u);
}

TEST(CameraParams, DistortionFormulasAtKnownPoints) {
  struct Case {
    const char* what;
    DistortionParams model;
    Eigen::Vector2d in;
    Eigen::Vector2d want;
  };
  const std::vector<Case> cases = {
      // Division: lambda 0 keeps points (f = 2/(1 + 1)); with lambda 1 and r² = 1 the
      // root's argument is negative, clamped to 0, so f = 2.
      {"division lambda 0", Division1{0.0}, {0.3, -0.4}, {0.3, -0.4}},
      {"division lambda 1, r2 = 1", Division1{1.0}, {0.6, 0.8}, {1.2, 1.6}},
      {"thin prism s1 on x", ThinPrism9{0, 0, 0, 0, 0, 0.1, 0, 0, 0, 0}, {1.0, 0.0}, {1.1, 0.0}},
      {"thin prism s1 on y axis", ThinPrism9{0, 0, 0, 0, 0, 0.1, 0, 0, 0, 0}, {0.0, 1.0}, {0.1, 1.0}},
      {"none", NoDistortion{}, {0.25, -0.5}, {0.25, -0.5}},
  };
  for (const auto& c : cases) {
    const AnyDistortion d{c.model};
    const Eigen::Vector2d got = d.distort(c.in);
    EXPECT_NEAR(got.x(), c.want.x(), 1e-15) << c.what;
    EXPECT_NEAR(got.y(), c.want.y(), 1e-15) << c.what;
  }

  // Rational with a unit radial factor is Brown–Conrady with the same tangential terms.
  const AnyDistortion rational{Rational8{0, 0, 0, 0, 0, 0, 2e-3, -3e-3, 0}};
  const AnyDistortion brown{BrownConrady5{0, 0, 0, 2e-3, -3e-3, 0}};
  for (const auto& p : field_points()) {
    const Eigen::Vector2d n(p.x() / p.z(), p.y() / p.z());
    EXPECT_EQ(rational.distort(n), brown.distort(n));
  }
}

TEST(CameraParams, UndistortInvertsEveryVariant) {
  const std::vector<DistortionParams> models = {
      NoDistortion{},
      BrownConrady5{-0.21, 0.07, -0.01, 1.2e-3, -8e-4, 0},
      Rational8{-0.2, 0.05, 0.01, 0.1, 0.02, 0.003, 1e-3, -1e-3, 0},
      ThinPrism9{-0.2, 0.05, 0.0, 1e-3, -1e-3, 2e-3, 1e-4, -1e-3, 3e-4, 0},
      Division1{-0.3},
  };
  for (std::size_t i = 0; i < models.size(); ++i) {
    const AnyDistortion d{models[i]};
    for (const auto& p : field_points()) {
      const Eigen::Vector2d n(p.x() / p.z(), p.y() / p.z());
      EXPECT_LT((d.undistort(d.distort(n)) - n).norm(), 1e-12) << "variant " << i;
    }
  }
}

TEST(CameraParams, ExplicitHomographySensor) {
  Eigen::Matrix3d singular;
  singular << 1, 0, 0, 0, 1, 0, 0, 0, 0;
  const auto failed = description(NoDistortion{}, HomographySensorParams{singular}).build();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<error::Singular>());
  EXPECT_EQ(failed.error().to_string(), "singular matrix or degenerate configuration");

  Eigen::Matrix3d scale;
  scale << 2, 0, 0, 0, 2, 0, 0, 0, 1;
  const auto built = description(NoDistortion{}, HomographySensorParams{scale}).build();
  ASSERT_TRUE(built.has_value());
  const auto& s = std::get<HomographySensor>(built->sensor.model);
  Eigen::Matrix3d inv;
  inv << 0.5, 0, 0, 0, 0.5, 0, 0, 0, 1;
  EXPECT_EQ(s.h, scale);
  EXPECT_EQ(s.h_inv, inv);
  // (x, y) → (2x, 2y) before the intrinsics.
  const auto px = built->project_point_c({0.1, -0.2, 1.0});
  ASSERT_TRUE(px.has_value());
  EXPECT_EQ(*px, kIntrinsics.sensor_to_pixel({0.2, -0.4}));

  // A general homography: H·H⁻¹ = I.
  Eigen::Matrix3d g;
  g << 1.1, 0.02, -0.01, -0.03, 0.95, 0.02, 0.01, -0.02, 1.0;
  const auto general = description(NoDistortion{}, HomographySensorParams{g}).build();
  ASSERT_TRUE(general.has_value());
  const auto& gs = std::get<HomographySensor>(general->sensor.model);
  EXPECT_LT((gs.h * gs.h_inv - Eigen::Matrix3d::Identity()).norm(), 1e-15);

  // A NaN determinant is not a failure; the inverse is then NaN.
  Eigen::Matrix3d with_nan = Eigen::Matrix3d::Identity();
  with_nan(0, 0) = kNaN;
  const auto nan_built = description(NoDistortion{}, HomographySensorParams{with_nan}).build();
  ASSERT_TRUE(nan_built.has_value());
  EXPECT_TRUE(std::get<HomographySensor>(nan_built->sensor.model).h_inv.array().isNaN().any());
}

TEST(CameraParams, ScheimpflugSensorIsCompiled) {
  const BrownConrady5 dist{-0.1, 0.02, 0.0, 5e-4, -2e-4, 0};
  // Zero tilts: H = H⁻¹ = I, and the camera projects exactly as with the identity.
  const auto flat = description(dist, ScheimpflugParams{0.0, 0.0}).build();
  const auto identity = description(dist).build();
  ASSERT_TRUE(flat && identity);
  const auto& fs = std::get<HomographySensor>(flat->sensor.model);
  EXPECT_EQ(fs.h, Eigen::Matrix3d::Identity());
  EXPECT_EQ(fs.h_inv, Eigen::Matrix3d::Identity());
  for (const auto& p : field_points()) EXPECT_EQ(*flat->project_point_c(p), *identity->project_point_c(p));

  // Non-zero tilts: the same pixels as the statically composed tilted camera.
  const ScheimpflugParams tilt{0.04, -0.025};
  const auto tilted = description(dist, tilt).build();
  ASSERT_TRUE(tilted.has_value());
  const ScheimpflugCamera direct{Pinhole{}, dist, tilt.compile(), kIntrinsics};
  for (const auto& p : field_points()) EXPECT_EQ(*tilted->project_point_c(p), *direct.project_point_c(p));
  EXPECT_EQ(tilted->sensor.sensor_to_normalized(tilted->sensor.normalized_to_sensor({0.1, 0.2})).x(),
            direct.sensor.sensor_to_normalized(direct.sensor.normalized_to_sensor({0.1, 0.2})).x());
}

}  // namespace
