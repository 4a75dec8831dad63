/*
 * Checks that the factories of point-correspondence views and of the planar and rig datasets
 * accept or refuse their input as they should, comparing the exact error text. Small builders make
 * views of a chosen size, and the tests feed these to the factories, mostly from tables of cases.
 * The dataset tests build on the view tests: a view must first be created successfully before a
 * dataset can judge its point count.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/dataset.hpp"
#include "core/observation.hpp"
#include "core/view.hpp"

namespace {

using lumetra_core::CorrespondenceView;
using lumetra_core::CorrespondenceViewRaw;
using lumetra_core::NoMeta;
using lumetra_core::PlanarDataset;
using lumetra_core::Point2;
using lumetra_core::Point3;
using lumetra_core::RigDataset;
using lumetra_core::RigView;
using lumetra_core::View;

// All n points are identical, which is enough here because the cases using these builders turn on
// counts and weights, not on geometry.
std::vector<Point3> p3(std::size_t n) { return std::vector<Point3>(n, Point3(1, 2, 0)); }
std::vector<Point2> p2(std::size_t n) { return std::vector<Point2>(n, Point2(3, 4)); }

TEST(CorrespondenceView, ChecksAndMessages) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::size_t n3, n2;
    std::vector<double> weights;
    // The two entry points word the same refusal differently: from_raw yields the bare message,
    // while the displayed error of create_with_weights starts with "invalid input: ".
    std::string raw;       // from_raw; "" = accepted
    std::string weighted;  // create_with_weights, displayed; "" = accepted
  };
  // The first row breaks two rules at once (3 vs 4 points, five weights) to pin that point counts
  // are checked before weights. Empty weights part the two entry points: from_raw takes them as
  // unweighted, create_with_weights counts 0 against 3. NaN must be refused although NaN < 0 is
  // false, and -0.0 passes because it equals zero.
  const Case cases[] = {
      {"counts first", 3, 4, {1, 1, 1, 1, 1}, "3D / 2D point counts must match: 3 vs 4",
       "invalid input: 3D / 2D point counts must match: 3 vs 4"},
      {"two weights for three points", 3, 3, {1, 1}, "weight count must match point count: 2 vs 3",
       "invalid input: weight count must match point count: 2 vs 3"},
      {"empty weights", 3, 3, {}, "", "invalid input: weight count must match point count: 0 vs 3"},
      {"zero and negative zero", 2, 2, {0.0, -0.0}, "", ""},
      {"tiny negative", 2, 2, {1.0, -1e-12}, "weights must be non-negative",
       "invalid input: weights must be non-negative"},
      {"NaN", 2, 2, {nan, 1.0}, "weights must be non-negative",
       "invalid input: weights must be non-negative"},
      {"infinity is accepted", 1, 1, {std::numeric_limits<double>::infinity()}, "", ""},
      {"empty view", 0, 0, {}, "", ""},
  };
  for (const auto& c : cases) {
    const auto raw = CorrespondenceView::from_raw(CorrespondenceViewRaw{p3(c.n3), p2(c.n2), c.weights});
    // Success maps to the empty string, so one comparison covers both outcomes and an unexpected
    // refusal prints its message.
    EXPECT_EQ(raw.has_value() ? std::string() : raw.error(), c.raw) << c.name;
    const auto w = CorrespondenceView::create_with_weights(p3(c.n3), p2(c.n2), c.weights);
    EXPECT_EQ(w.has_value() ? std::string() : w.error().to_string(), c.weighted) << c.name;
  }
  const auto plain = CorrespondenceView::create(p3(10), p2(9));
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().to_string(), "invalid input: 3D / 2D point counts must match: 10 vs 9");
  ASSERT_TRUE(CorrespondenceView::create(p3(2), p2(2)).has_value());
  EXPECT_TRUE(CorrespondenceView::create(p3(2), p2(2))->weights.empty());
}

TEST(CorrespondenceView, WeightsAndPlanarPoints) {
  // With no weights stored, weight(i) falls back to 1.0.
  const auto unweighted = *CorrespondenceView::create(p3(2), p2(2));
  EXPECT_EQ(unweighted.weight(0), 1.0);
  EXPECT_EQ(unweighted.weight(1), 1.0);
  const auto weighted = *CorrespondenceView::create_with_weights(p3(2), p2(2), {2.0, 0.0});
  EXPECT_EQ(weighted.weight(0), 2.0);
  EXPECT_EQ(weighted.weight(1), 0.0);

  // A depth of 5 shows that z is dropped, not divided by: the result is (1, 2), not (0.2, 0.4).
  const auto one = *CorrespondenceView::create({Point3(1, 2, 5)}, {Point2(0, 0)});
  const auto planar = one.planar_points();
  ASSERT_EQ(planar.size(), 1u);
  EXPECT_EQ(planar[0], Point2(1, 2));
}

// Equal counts make the dereference valid even for n = 0, so a view that is too short reaches the
// dataset's own check.
View<NoMeta> view_with(std::size_t n) { return {*CorrespondenceView::create(p3(n), p2(n)), {}}; }

RigView<NoMeta> rig_view_with(std::size_t slots) {
  RigView<NoMeta> v;
  v.obs.cameras.resize(slots);
  return v;
}

TEST(Datasets, ConstructorChecks) {
  struct Case {
    const char* name;
    lumetra_core::error::Result<PlanarDataset> got;
    std::string text;
  };
  // Sizes 4, 3, 2 show that four points suffice, that views are numbered from zero and that the
  // first short one is reported.
  const Case planar[] = {
      {"no views", PlanarDataset::create({}), "insufficient data: need 1, got 0"},
      {"empty view", PlanarDataset::create({view_with(0)}),
       "invalid input: view 0 has too few points (need >=4, got 0)"},
      {"first short view", PlanarDataset::create({view_with(4), view_with(3), view_with(2)}),
       "invalid input: view 1 has too few points (need >=4, got 3)"},
  };
  for (const auto& c : planar) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_EQ(c.got.error().to_string(), c.text) << c.name;
  }
  EXPECT_TRUE(PlanarDataset::create({view_with(4), view_with(12)}).has_value());

  const auto no_views = RigDataset<NoMeta>::create({}, 2);
  ASSERT_FALSE(no_views.has_value());
  EXPECT_EQ(no_views.error().to_string(), "invalid input: need at least one view");
  // View 0 matches the expected two cameras, so the error must name view 1.
  const auto wrong_slots = RigDataset<NoMeta>::create({rig_view_with(2), rig_view_with(3)}, 2);
  ASSERT_FALSE(wrong_slots.has_value());
  EXPECT_EQ(wrong_slots.error().to_string(), "invalid input: view 1 has 3 cameras, expected 2");
  const auto ok = RigDataset<NoMeta>::create({rig_view_with(2)}, 2);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->num_cameras, 2u);
}

}  // namespace
