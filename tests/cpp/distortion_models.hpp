// The distortion models as the tests see them: the model list as a typed-test list,
// and per model one realistic lens, as a core model and as an optimiser block. Tests
// that cover every model walk the list (`lumetra_core::for_each_distortion_model` or
// `distortion_models::Types`); a model added to the list does not compile here until
// it has its test lenses.
#pragma once

#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/camera_distortion.hpp"

namespace distortion_models {

namespace detail {
template <class List>
struct TypesOf;
template <class... M>
struct TypesOf<std::tuple<M...>> {
  using type = ::testing::Types<M...>;
};
}  // namespace detail

// Every model, for TYPED_TEST_SUITE.
using Types = detail::TypesOf<lumetra_core::DistortionModels>::type;

// A realistic lens of model M (moderate barrel distortion, small decentring and prism
// terms), for the camera model's projections.
template <class M>
M realistic();
template <>
inline lumetra_core::NoDistortion realistic() {
  return {};
}
template <>
inline lumetra_core::BrownConrady5 realistic() {
  return {.k1 = -0.25, .k2 = 0.08, .k3 = -0.01, .p1 = 1e-3, .p2 = -5e-4, .iters = 0};
}
template <>
inline lumetra_core::Rational8 realistic() {
  return {.k1 = 0.3, .k2 = -0.05, .k3 = 0.01, .k4 = 0.5, .k5 = 0.02, .k6 = 0.001, .p1 = 5e-4, .p2 = -3e-4, .iters = 0};
}
template <>
inline lumetra_core::ThinPrism9 realistic() {
  return {.k1 = -0.25,
          .k2 = 0.08,
          .k3 = -0.01,
          .p1 = 1e-3,
          .p2 = -5e-4,
          .s1 = 1e-3,
          .s2 = -2e-4,
          .s3 = -1e-3,
          .s4 = 3e-4,
          .iters = 0};
}
template <>
inline lumetra_core::Division1 realistic() {
  return {.lambda = -0.2};
}

// A realistic distortion block of model M in block order, for the optimiser's kernels
// and residuals (milder than `realistic`, so the kernels' fixed-step undistortion
// converges well).
template <class M>
std::vector<double> test_block();
template <>
inline std::vector<double> test_block<lumetra_core::NoDistortion>() {
  return {};
}
template <>
inline std::vector<double> test_block<lumetra_core::BrownConrady5>() {
  return {-0.12, 0.03, -0.004, 0.0015, -0.0008};
}
template <>
inline std::vector<double> test_block<lumetra_core::Rational8>() {
  return {0.1, -0.02, 0.003, 0.05, -0.01, 0.002, 0.001, -0.0005};
}
template <>
inline std::vector<double> test_block<lumetra_core::ThinPrism9>() {
  return {-0.1, 0.02, -0.003, 0.001, -0.0007, 0.002, -0.0004, 0.0015, 0.0003};
}
template <>
inline std::vector<double> test_block<lumetra_core::Division1>() {
  return {-0.15};
}

}  // namespace distortion_models
