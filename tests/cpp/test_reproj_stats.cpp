// The per-camera means of the multi-camera problems and the classification of the
// no-valid-projections errors, which the seed sweeps and multistarts rely on.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "optim/problems/reproj_stats.hpp"

namespace {

using namespace lumetra_optim::problems;
namespace error = lumetra_optim::error;

TEST(ReprojStats, UnobservedCamerasAreSkippedAndMeansOverNothingFail) {
  // Camera 0: 2 points summing to 3 px; camera 1: no observation; camera 2: 1 point, 4 px.
  std::vector<CameraErrorSum> sums{{3.0, 2, true}, {0.0, 0, false}, {4.0, 1, true}};
  const auto r = mean_errors_per_camera(sums);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->per_camera, (std::vector<double>{1.5, 0.0, 4.0}));
  EXPECT_DOUBLE_EQ(r->mean, 7.0 / 3.0);

  sums[1].observed = true;  // observed, nothing counted
  EXPECT_EQ(mean_errors_per_camera(sums).error().to_string(),
            "invalid input: camera 1 has no valid projections for error computation");

  const std::vector<CameraErrorSum> none{{0.0, 0, true}, {0.0, 0, false}};
  EXPECT_EQ(mean_errors_per_camera(none).error().to_string(),
            "invalid input: no valid projections for error computation");
  EXPECT_FALSE(mean_errors_per_camera(std::vector<CameraErrorSum>{}).has_value());
}

TEST(ReprojStats, RecognisesOnlyTheNoValidProjectionsErrors) {
  using lumetra_core::error::Error;
  EXPECT_TRUE(is_no_valid_projections(no_valid_projections()));
  EXPECT_TRUE(is_no_valid_projections(Error::invalid_input("camera 12 has no valid projections for error computation")));
  const std::vector<error::Error> others = {
      error::Error::invalid_input("no valid projections for error computation"),  // optimiser's own variant
      error::Error::numerical("no valid projections for error computation"),
      Error::invalid_input("camera x has no valid projections for error computation"),
      Error::invalid_input("camera  has no valid projections for error computation"),
      Error::invalid_input("camera 1 has no valid projections"),
      Error::numerical("no valid projections for error computation"),
  };
  for (const auto& e : others) EXPECT_FALSE(is_no_valid_projections(e)) << e.debug();
}

}  // namespace
