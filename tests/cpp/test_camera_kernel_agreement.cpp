// The camera model recomputes exported residuals with the same lens and tilt that the
// optimiser refined, so its formulas must agree with the optimiser's kernels: bit for
// bit for the distortions, up to rounding for the tilt (the kernel forms H as a matrix
// product, the camera model in closed form).
#include <random>

#include <gtest/gtest.h>

#include "core/camera.hpp"
#include "optim/residuals/kernel_formulas.hpp"

namespace {

namespace rm = lumetra_optim::factors::reprojection_model;
using namespace lumetra_core;

TEST(CameraKernelAgreement, DistortionsAreBitIdentical) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<double> pt(-0.8, 0.8);
  std::uniform_real_distribution<double> c(-0.3, 0.3);
  for (int i = 0; i < 500; ++i) {
    const double x = pt(rng), y = pt(rng);
    const Eigen::Vector2d p(x, y);

    const BrownConrady5 bc{c(rng), c(rng), c(rng), 0.01 * c(rng), 0.01 * c(rng), 0};
    const auto kbc = rm::distort_brown_conrady_generic(x, y, bc.k1, bc.k2, bc.k3, bc.p1, bc.p2);
    EXPECT_EQ(bc.distort(p), Eigen::Vector2d(kbc.first, kbc.second));

    const Rational8 ra{c(rng), c(rng), c(rng), c(rng), c(rng), c(rng), 0.01 * c(rng), 0.01 * c(rng), 0};
    const auto kra = rm::distort_rational_generic(x, y, ra.k1, ra.k2, ra.k3, ra.k4, ra.k5, ra.k6, ra.p1, ra.p2);
    EXPECT_EQ(ra.distort(p), Eigen::Vector2d(kra.first, kra.second));

    const ThinPrism9 tp{c(rng), c(rng), c(rng), 0.01 * c(rng), 0.01 * c(rng),
                        0.01 * c(rng), 0.01 * c(rng), 0.01 * c(rng), 0.01 * c(rng), 0};
    const auto ktp = rm::distort_thin_prism_generic(x, y, tp.k1, tp.k2, tp.k3, tp.p1, tp.p2, tp.s1, tp.s2,
                                                    tp.s3, tp.s4);
    EXPECT_EQ(tp.distort(p), Eigen::Vector2d(ktp.first, ktp.second));

    // Wide enough lambda range to exercise the clamp of the discriminant.
    const Division1 dv{4.0 * c(rng)};
    const auto kdv = rm::distort_division_generic(x, y, dv.lambda);
    EXPECT_EQ(dv.distort(p), Eigen::Vector2d(kdv.first, kdv.second));
  }
}

TEST(CameraKernelAgreement, CompiledTiltMatchesKernelHomography) {
  std::mt19937 rng(22);
  std::uniform_real_distribution<double> tilt(-0.3, 0.3);
  std::uniform_real_distribution<double> pt(-0.6, 0.6);
  for (int i = 0; i < 100; ++i) {
    const ScheimpflugParams t{tilt(rng), tilt(rng)};
    const HomographySensor s = t.compile();
    const auto kh = rm::tilt_projection_matrix_generic(t.tilt_x, t.tilt_y);
    for (int r = 0; r < 3; ++r)
      for (int col = 0; col < 3; ++col) EXPECT_NEAR(s.h(r, col), kh[3 * r + col], 1e-15);
    const double x = pt(rng), y = pt(rng);
    const auto ks = rm::apply_scheimpflug_direct(x, y, t.tilt_x, t.tilt_y);
    const Eigen::Vector2d cs = s.normalized_to_sensor({x, y});
    EXPECT_NEAR(cs.x(), ks.first, 1e-15);
    EXPECT_NEAR(cs.y(), ks.second, 1e-15);
  }
}

}  // namespace
