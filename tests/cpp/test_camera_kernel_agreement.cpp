// The camera model recomputes exported residuals with the same lens and tilt that the
// optimiser refined, so its formulas must agree with the optimiser's kernels: bit for
// bit for the distortions (every model of the list against its kernel, which also
// shows that each model is paired with its own kernel), up to rounding for the tilt
// (the kernel forms H as a matrix product, the camera model in closed form).
#include <array>
#include <random>
#include <string_view>

#include <gtest/gtest.h>

#include "core/camera.hpp"
#include "optim/residuals/kernel_camera.hpp"
#include "optim/residuals/kernel_formulas.hpp"

namespace {

namespace residuals = lumetra_optim::residuals;
using namespace lumetra_core;

// Random coefficients for model M: radial terms (and lambda, over a range wide enough
// to reach the clamp of the division model's discriminant) of a few tenths, decentring
// and prism terms a hundred times smaller.
template <class M>
M random_lens(std::mt19937& rng) {
  std::uniform_real_distribution<double> c(-0.3, 0.3);
  std::array<double, M::kNumParams> values{};
  for (std::size_t i = 0; i < M::kNumParams; ++i) {
    const std::string_view name = M::kCoefficients[i].name;
    const double scale = name == "lambda" ? 4.0 : (name[0] == 'k' ? 1.0 : 0.01);
    values[i] = scale * c(rng);
  }
  return model_with_coefficients<M>(values, 0);
}

// Every model of the list against the optimiser's kernel for it, on the model's own
// coefficients packed in block order.
TEST(CameraKernelAgreement, DistortionsAreBitIdentical) {
  for_each_distortion_model([]<class M>() {
    SCOPED_TRACE(M::kName);
    using Kernel = residuals::KernelFor<M>;
    if constexpr (Kernel::USES_BLOCK) {
      EXPECT_TRUE(std::string_view(Kernel::kAbsentText).starts_with(M::kName)) << Kernel::kAbsentText;
    }
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> pt(-0.8, 0.8);
    for (int i = 0; i < 500; ++i) {
      const M lens = random_lens<M>(rng);
      const auto block = coefficient_values(lens);
      const double x = pt(rng), y = pt(rng);
      const auto k = Kernel::distort(lumetra_optim::autodiff::ParamView<double>(block.data(), block.size()), x, y);
      EXPECT_EQ(lens.distort(Eigen::Vector2d(x, y)), Eigen::Vector2d(k.first, k.second));
    }
  });
}

TEST(CameraKernelAgreement, CompiledTiltMatchesKernelHomography) {
  std::mt19937 rng(22);
  std::uniform_real_distribution<double> tilt(-0.3, 0.3);
  std::uniform_real_distribution<double> pt(-0.6, 0.6);
  for (int i = 0; i < 100; ++i) {
    const ScheimpflugParams t{tilt(rng), tilt(rng)};
    const HomographySensor s = t.compile();
    const auto kh = residuals::tilt_projection_matrix_generic(t.tilt_x, t.tilt_y);
    for (int r = 0; r < 3; ++r)
      for (int col = 0; col < 3; ++col) EXPECT_NEAR(s.h(r, col), kh[3 * r + col], 1e-15);
    const double x = pt(rng), y = pt(rng);
    const auto ks = residuals::apply_scheimpflug_direct(x, y, t.tilt_x, t.tilt_y);
    const Eigen::Vector2d cs = s.normalized_to_sensor({x, y});
    EXPECT_NEAR(cs.x(), ks.first, 1e-15);
    EXPECT_NEAR(cs.y(), ks.second, 1e-15);
  }
}

}  // namespace
