#include <string>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "geometry/error.hpp"
#include "linear/error.hpp"

namespace {

using CoreError = lumetra_core::error::Error;
using lumetra_geometry::GeometryError;
using LinearError = lumetra_linear::error::Error;

TEST(EstimatorErrors, GeometryErrorTexts) {
  const std::pair<GeometryError, std::string> cases[] = {
      {GeometryError::invalid_input("bad"), "invalid input: bad"},
      {GeometryError::insufficient_data(4, 3), "insufficient data: need 4, got 3"},
      {GeometryError::count_mismatch(4, 5), "count mismatch: expected 4, got 5"},
      {GeometryError::degenerate("points coincide"), "degenerate configuration: points coincide"},
      {GeometryError::singular(), "singular matrix or degenerate configuration"},
      {GeometryError::no_consensus(), "no consensus: robust estimation failed"},
      {GeometryError::numerical("overflow"), "numerical failure: overflow"},
      {GeometryError(CoreError::insufficient_data(3, 2)), "insufficient data: need 3, got 2"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(err.to_string(), text);
}

TEST(EstimatorErrors, LinearErrorTexts) {
  const std::pair<LinearError, std::string> cases[] = {
      {LinearError::invalid_input("x"), "invalid input: x"},
      {LinearError::insufficient_data(3, 2), "insufficient data: need 3, got 2"},
      {LinearError::singular(), "singular matrix or degenerate configuration"},
      {LinearError::numerical("invalid sign for lambda; check homographies"),
       "numerical failure: invalid sign for lambda; check homographies"},
      {LinearError::no_motion_pairs(),
       "no valid hand-eye motion pairs after filtering (poses too similar or rotation axes "
       "near-parallel)"},
      {LinearError::motions_disagree(),
       "robot and camera motions disagree (no single hand-eye transform relates them); check that the "
       "robot poses map the gripper frame into the base frame (base_se3_gripper, not its inverse) and that "
       "handeye_mode matches the mounting"},
      // Wrapped errors show the inner text with no prefix.
      {LinearError(CoreError::insufficient_data(3, 2)), "insufficient data: need 3, got 2"},
      {LinearError(CoreError::invalid_input("view 2 has too few points (need >=4, got 3)")),
       "invalid input: view 2 has too few points (need >=4, got 3)"},
      {LinearError(GeometryError::count_mismatch(4, 5)), "count mismatch: expected 4, got 5"},
      {LinearError(GeometryError(CoreError::singular())),
       "singular matrix or degenerate configuration"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(err.to_string(), text);
}

TEST(EstimatorErrors, WrappingKeepsTheVariant) {
  const LinearError wrapped(GeometryError::degenerate("r"));
  ASSERT_TRUE(wrapped.is<lumetra_linear::error::Geometry>());
  EXPECT_TRUE(wrapped.get_if<lumetra_linear::error::Geometry>()
                  ->error.is<lumetra_geometry::error::Degenerate>());
  EXPECT_EQ(wrapped.debug(), "Geometry(Degenerate { reason: \"r\" })");
  EXPECT_EQ(LinearError(CoreError::singular()).debug(), "Core(Singular)");
}

}  // namespace
