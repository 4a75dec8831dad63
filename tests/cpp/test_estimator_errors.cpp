/*
 * Pins the exact wording of the geometry and linear estimation errors, and the structure that
 * remains when one error wraps another. Errors nest: a core error can sit inside a geometry or a
 * linear error, and a geometry error inside a linear one. The message from to_string() is compared
 * through tables of error and expected text. The debug() form is checked separately, because it
 * shows the nesting and the raw field values that the message hides or rounds.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "geometry/error.hpp"
#include "linear/error.hpp"

namespace {

using CoreError = lumetra_core::error::Error;
using lumetra_geometry::GeometryError;
using LinearError = lumetra_linear::error::Error;

// The factories with two counts take the required number first and the actual one second, so
// insufficient_data(4, 3) reads "need 4, got 3". Swapping them would still compile, and these rows
// would catch it. The last row builds a geometry error from a core error and expects the core text
// unchanged.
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
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the printed
  // strings identify the row that failed.
  for (const auto& [err, text] : cases) EXPECT_EQ(err.to_string(), text);
}

// The longer messages change their grammar with the number of entries: one gives "view 7: its
// robot pose", two are joined by "and", and three read "0, 5 and 11" with no comma before "and".
// The closing advice follows suit, from "leave it out" to "leave them out". An empty view list in
// views_disagree selects the wording about the whole camera instead, which quotes 15 shared views
// and 2 fitting ones when the camera is not the reference.
TEST(EstimatorErrors, LinearErrorTexts) {
  // A station entry holds its index, then its miss in degrees, then its miss in millimetres; {} or
  // an omitted last value means that part was not a miss and is left out of the text. Degrees are
  // shown to one decimal, so 12.06 reads 12.1°, and millimetres to none, so 35.6 reads 36 mm. For
  // the scale error the second argument is an absolute deviation: 1.6123 / 999.87345 is about
  // 0.0016, shown as 0.16 %. The factors 1.1 and 400 lie outside the bands around 1000 and 1/1000,
  // so they get the general advice on units.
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
      {LinearError::stations_disagree({{7, 9.84}}),
       "view 7: its robot pose disagrees with the other stations' by 9.8° (no hand-eye transform fits it); "
       "check that station's robot pose and image, or leave it out"},
      {LinearError::stations_disagree({{3, 10.0}, {4, 12.06}}),
       "views 3 and 4: their robot poses disagree with the other stations' by 10.0° and 12.1° (no hand-eye "
       "transform fits them); check those stations' robot poses and images, or leave them out"},
      {LinearError::stations_disagree({{0, 3.04}, {5, 90.0}, {11, 45.56}}),
       "views 0, 5 and 11: their robot poses disagree with the other stations' by 3.0°, 90.0° and 45.6° (no "
       "hand-eye transform fits them); check those stations' robot poses and images, or leave them out"},
      // Misses in translation are whole millimetres; a station missing both ways shows both.
      {LinearError::stations_disagree({{2, {}, 204.4}}),
       "view 2: its robot pose disagrees with the other stations' by 204 mm (no hand-eye transform fits it); "
       "check that station's robot pose and image, or leave it out"},
      {LinearError::stations_disagree({{2, 9.84, 35.6}}),
       "view 2: its robot pose disagrees with the other stations' by 9.8° and 36 mm (no hand-eye transform fits "
       "it); check that station's robot pose and image, or leave it out"},
      {LinearError::stations_disagree({{3, {}, 150.2}, {4, 20.0, 149.6}, {9, 4.0, {}}}),
       "views 3, 4 and 9: their robot poses disagree with the other stations' by 150 mm, 20.0°/150 mm and 4.0° "
       "(no hand-eye transform fits them); check those stations' robot poses and images, or leave them out"},
      // A rig camera's views: named with their misses, or, where most of them disagree, the
      // camera; the reference camera where every other camera disagrees with it alike.
      {LinearError::views_disagree({1, false, {{3, 29.34, 241.2}, {7, 29.4, 243.7}}, 15, 13}),
       "camera 1, views 3 and 7: its pose disagrees with the rig's by 29.3°/241 mm and 29.4°/244 mm (no rig pose "
       "of camera 1 fits them); check that camera 1's images are in the same order as the reference camera's, or "
       "leave those views out"},
      {LinearError::views_disagree({2, false, {{5, {}, 12.4}}, 10, 9}),
       "camera 2, view 5: its pose disagrees with the rig's by 12 mm (no rig pose of camera 2 fits it); check "
       "that camera 2's images are in the same order as the reference camera's, or leave that view out"},
      {LinearError::views_disagree({1, false, {}, 15, 2}),
       "camera 1: its pose disagrees with the rig's in most of the 15 views it shares with the reference camera "
       "(no rig pose of camera 1 fits more than 2 of them); its images look out of order: check that camera 1's "
       "images are in the same order as the reference camera's"},
      {LinearError::views_disagree({0, true, {{3, 20.04, 150.0}, {7, 19.96, 149.0}}, 0, 0}),
       "camera 0, views 3 and 7: every other camera's pose disagrees with the rig's there by 20.0°/150 mm and "
       "20.0°/149 mm (the reference camera's pose of the target does not fit the others'); check that camera 0's "
       "images are in the same order as the other cameras', or leave those views out"},
      {LinearError::views_disagree({0, true, {}, 0, 0}),
       "camera 0: every other camera's pose disagrees with the rig's in most of their views (the reference "
       "camera's images look out of order); check that camera 0's images are in the same order as the other "
       "cameras'"},
      // The factor to four significant digits and its deviation to two, in percent of it;
      // within a factor 1.5 of 1000 or of 1/1000 the units are named.
      {LinearError::scale_disagrees(999.87345, 1.6123),
       "the robot's translations are 999.9 times as long as the motions the images show (\u00b10.16 %): they look "
       "like millimetres where the target's points are in metres; give both in one unit"},
      {LinearError::scale_disagrees(0.0010003, 3.1e-7),
       "the robot's translations are 0.001 times as long as the motions the images show (\u00b10.031 %): they look "
       "like metres where the target's points are in millimetres; give both in one unit"},
      {LinearError::scale_disagrees(1.1, 0.00184),
       "the robot's translations are 1.1 times as long as the motions the images show (\u00b10.17 %), beyond what "
       "pose noise explains; the robot's translations and the target's points must be in one unit (check the "
       "robot's unit and the target's point spacing)"},
      {LinearError::scale_disagrees(400.0, 2.0),
       "the robot's translations are 400 times as long as the motions the images show (\u00b10.5 %), beyond what "
       "pose noise explains; the robot's translations and the target's points must be in one unit (check the "
       "robot's unit and the target's point spacing)"},
      // Wrapped errors show the inner text with no prefix.
      {LinearError(CoreError::insufficient_data(3, 2)), "insufficient data: need 3, got 2"},
      {LinearError(CoreError::invalid_input("view 2 has too few points (need >=4, got 3)")),
       "invalid input: view 2 has too few points (need >=4, got 3)"},
      {LinearError(GeometryError::count_mismatch(4, 5)), "count mismatch: expected 4, got 5"},
      {LinearError(GeometryError(CoreError::singular())),
       "singular matrix or degenerate configuration"},
  };
  // The comparison covers the whole string, so a change to punctuation or advice in a message has
  // to be made in the table too.
  for (const auto& [err, text] : cases) EXPECT_EQ(err.to_string(), text);
}

// The message alone cannot tell a wrapped error from a direct one: LinearError::singular() and a
// core singular error wrapped through geometry give the same text. The type queries and debug()
// keep them apart.
TEST(EstimatorErrors, WrappingKeepsTheVariant) {
  const LinearError wrapped(GeometryError::degenerate("r"));
  // This has to be an ASSERT, because the next check dereferences the pointer from get_if, which
  // relies on the Geometry variant being held.
  ASSERT_TRUE(wrapped.is<lumetra_linear::error::Geometry>());
  // The wrapper stores the geometry error whole in its error field, so the inner variant can be
  // queried in turn.
  EXPECT_TRUE(wrapped.get_if<lumetra_linear::error::Geometry>()
                  ->error.is<lumetra_geometry::error::Degenerate>());
  // Unlike the message, the debug form names each layer and puts the reason in quotes.
  EXPECT_EQ(wrapped.debug(), "Geometry(Degenerate { reason: \"r\" })");
  // Built straight from a core error, the linear error has a Core layer with no Geometry layer
  // between.
  EXPECT_EQ(LinearError(CoreError::singular()).debug(), "Core(Singular)");
  // Here the miss keeps its full 9.84, where the message would show 9.8°, and an absent part
  // appears as None instead of being dropped.
  EXPECT_EQ(LinearError::stations_disagree({{7, 9.84}, {9, {}, 150.5}}).debug(),
            "StationsDisagree { stations: [StationMiss { station: 7, miss_deg: Some(9.84), miss_mm: None }, "
            "StationMiss { station: 9, miss_deg: None, miss_mm: Some(150.5) }] }");
  // The deviation is printed as it was passed in, not as a percentage of the factor.
  EXPECT_EQ(LinearError::scale_disagrees(1000.5, 1.25).debug(), "ScaleDisagrees { factor: 1000.5, deviation: 1.25 }");
  // The last two numbers are the views judged and the views agreeing, in that order. A whole value
  // such as 241.0 prints without a decimal part.
  EXPECT_EQ(LinearError::views_disagree({1, false, {{3, 29.5, 241.0}}, 15, 14}).debug(),
            "ViewsDisagree { camera: 1, reference: false, views: [StationMiss { station: 3, miss_deg: Some(29.5), "
            "miss_mm: Some(241) }], judged: 15, agreeing: 14 }");
}

}  // namespace
