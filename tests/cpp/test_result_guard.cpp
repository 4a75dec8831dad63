// The divergence guard on a calibration's result: its limits, its message texts and the
// causes it names.
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/result_guard.hpp"

namespace {

using lumetra_core::FxFyCxCySkew;
using lumetra_pipeline::guard_result;
using lumetra_pipeline::ResultCheck;
using lumetra_pipeline::robot_pose_cause;
using lumetra_pipeline::ViewPixelErrors;

// NaN makes every ordered comparison false, so a plain "error > limit" test would let it pass. The
// rows below pin that a NaN error counts as diverged and a NaN principal point as degenerate.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// A camera well inside the limits. Its other values reappear in the expected texts, for example
// fy=790 as 7.900e2, so changing a number here means changing those strings too.
const FxFyCxCySkew kCamera{800.0, 790.0, 640.0, 360.0, 0.0};

// Works on a copy, so rows can vary the focal length alone while kCamera stays the same for the
// others.
FxFyCxCySkew with_fx(double fx) {
  FxFyCxCySkew k = kCamera;
  k.fx = fx;
  return k;
}

// Each row fills a ResultCheck and compares the guard's answer with the complete text, so any
// change of wording or rounding fails here. Limits are probed from both sides: 50.0 px passes,
// while 50.0000001 px fails although it prints as 50.000. A degenerate camera takes precedence
// over a large error: the row with fx=1.8e-64 also has an error of 115 px, yet its text names only
// the camera.
TEST(ResultGuard, LimitsAndTexts) {
  struct Case {
    const char* name;
    std::vector<FxFyCxCySkew> cameras;
    std::vector<double> errors;
    // Each entry is a sum of errors and a point count. With {1e6, 10} among sums of 10 and 5, view
    // 1 holds 1e6 of 1000015, printed as 100.0 %, and its mean is 1e6 / 10 = 100000 px. Three
    // views of 400 hold a third each, so none is named. A single infinite view takes the whole
    // share; two infinite ones leave nobody to blame. A view may have zero points.
    std::vector<ViewPixelErrors> views;  // empty: the stage names no view
    std::string cause;
    std::optional<std::string> message;  // empty: the result passes
  };
  const Case cases[] = {
      {"a good camera", {kCamera}, {0.3}, {}, "", {}},
      {"exactly 50 px passes", {kCamera}, {50.0}, {}, "", {}},
      {"a focal length of exactly 1 px passes", {with_fx(1.0)}, {0.3}, {}, "", {}},
      {"just beyond 50 px", {kCamera}, {50.0000001}, {}, "",
       "numerical failure: test refinement diverged for 1 of 1 cameras (camera 0: 50.000 px), beyond the 50 px a "
       "calibration may leave"},
      {"two of three cameras", {kCamera, kCamera, kCamera}, {0.4, 75.5, kNaN}, {}, "",
       "numerical failure: test refinement diverged for 2 of 3 cameras (camera 1: 75.500 px, camera 2: NaN px), "
       "beyond the 50 px a calibration may leave"},
      {"a focal length of 1e-64 px", {with_fx(1.8e-64)}, {115.0}, {}, "",
       "numerical failure: test refinement returned a degenerate camera 0: fx=1.800e-64, fy=7.900e2, cx=6.400e2, "
       "cy=3.600e2 (a focal length below 1 px is no camera)"},
      {"a focal length below 1 px", {kCamera, with_fx(0.99)}, {0.3, 0.3}, {}, "",
       "numerical failure: test refinement returned a degenerate camera 1: fx=9.900e-1, fy=7.900e2, cx=6.400e2, "
       "cy=3.600e2 (a focal length below 1 px is no camera)"},
      {"a principal point that is not finite", {FxFyCxCySkew{800.0, 790.0, kNaN, 360.0, 0.0}}, {0.3}, {}, "",
       "numerical failure: test refinement returned a degenerate camera 0: fx=8.000e2, fy=7.900e2, cx=NaN, "
       "cy=3.600e2 (a focal length below 1 px is no camera)"},
      {"one view carries the error", {kCamera}, {16600.0}, {{10.0, 10}, {1e6, 10}, {5.0, 10}}, "",
       "numerical failure: test refinement diverged for 1 of 1 cameras (camera 0: 16600.000 px), beyond the 50 px a "
       "calibration may leave; view 1 carries 100.0 % of the error (its mean 100000.000 px): check that view's "
       "detections"},
      {"no view carries more than half", {kCamera}, {60.0}, {{400.0, 10}, {400.0, 10}, {0.0, 0}, {400.0, 10}}, "",
       "numerical failure: test refinement diverged for 1 of 1 cameras (camera 0: 60.000 px), beyond the 50 px a "
       "calibration may leave"},
      {"the one view that is not finite", {kCamera}, {kInf}, {{10.0, 10}, {kInf, 10}}, "",
       "numerical failure: test refinement diverged for 1 of 1 cameras (camera 0: inf px), beyond the 50 px a "
       "calibration may leave; view 1 carries 100.0 % of the error (its mean inf px): check that view's detections"},
      {"every view not finite", {kCamera}, {kInf}, {{kInf, 10}, {kInf, 10}}, "",
       "numerical failure: test refinement diverged for 1 of 1 cameras (camera 0: inf px), beyond the 50 px a "
       "calibration may leave"},
      {"the stage's own cause", {kCamera}, {70.0}, {}, "the cause",
       "numerical failure: test refinement diverged for 1 of 1 cameras (camera 0: 70.000 px), beyond the 50 px a "
       "calibration may leave; the cause"},
  };
  for (const Case& c : cases) {
    // All rows share the same assertions, so the row's name in the trace is what tells which one
    // failed.
    SCOPED_TRACE(c.name);
    ResultCheck check;
    check.stage = "test refinement";
    check.cameras = c.cameras;
    check.errors = c.errors;
    bool asked = false;
    if (!c.views.empty()) {
      // The callback captures by reference, which holds because the guard runs within the same
      // loop pass. Rows without views leave it unset, which stands for a stage that cannot name a
      // view.
      check.view_errors = [&] {
        asked = true;
        return c.views;
      };
    }
    // Left unset for an empty text; when set, the text is appended to the message after a
    // semicolon.
    if (!c.cause.empty()) check.cause = [&] { return c.cause; };
    const auto ok = guard_result(check);
    if (!c.message) {
      // The streamed part is evaluated only when the expectation fails, which is when ok does hold
      // an error to read.
      EXPECT_TRUE(ok.has_value()) << ok.error().to_string();
      EXPECT_FALSE(asked) << "the views are measured only for a result that fails";
      continue;
    }
    // Must be an ASSERT: the next line reads the error, which exists only on failure. It also ends
    // the whole test, so later rows do not run.
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().to_string(), *c.message);
  }
}

TEST(ResultGuard, RobotPoseCause) {
  // The fit error is rounded to three decimals in the text: 0.2413 becomes 0.241.
  EXPECT_EQ(robot_pose_cause(0.2413),
            "the cameras fit their own views to 0.241 px, the robot poses do not: check the robot poses "
            "(base_se3_gripper, translations in the unit of the target's points) and handeye_mode");
  // Cameras that did not fit their own views tell nothing of the robot poses.
  EXPECT_EQ(robot_pose_cause(75.0), "");
  // An error that is not a number is treated like a bad fit, so no blame falls on the robot poses.
  EXPECT_EQ(robot_pose_cause(kNaN), "");
}

}  // namespace
