/*
 * Decides whether a refinement's result may stand and words the refusal when it may not.
 * guard_result tests the cameras first and their mean errors second, and returns at the first test
 * that fails. Only then does cause_clauses run the callbacks of the ResultCheck, so a result that
 * passes never pays for recomputing pixel errors.
 */
#include "pipeline/result_guard.hpp"

#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/numfmt.hpp"

namespace lumetra_pipeline {

bool usable_camera(const lumetra_core::FxFyCxCySkew& k) {
  // The finiteness tests on fx and fy stop infinity, which would pass the lower bound. cx and cy
  // have no range, so a centre outside the image passes.
  return std::isfinite(k.fx) && k.fx >= kMinFocalLength && std::isfinite(k.fy) && k.fy >= kMinFocalLength &&
         std::isfinite(k.cx) && std::isfinite(k.cy);
}

namespace {

using lumetra_core::numfmt::Num;

// The camera of `cameras` that is no camera, if any.
std::optional<std::size_t> degenerate_camera(std::span<const lumetra_core::FxFyCxCySkew> cameras) {
  for (std::size_t c = 0; c < cameras.size(); ++c) {
    if (!usable_camera(cameras[c])) return c;
  }
  return std::nullopt;
}

// "; view {} carries {:.1} % of the error (its mean {:.3} px): {advice}" for the one view
// whose errors are not finite, or else for the view whose errors make up more than half
// of all the views'; empty when no view stands out so.
std::string view_clause(const std::vector<ViewPixelErrors>& views, std::string_view advice) {
  std::optional<std::size_t> carrier;
  std::size_t non_finite = 0;
  double total = 0.0;
  for (std::size_t v = 0; v < views.size(); ++v) {
    // Skipping empty views gives every carrier at least one counted point, so the mean in the
    // message never divides by zero.
    if (views[v].count == 0) continue;
    if (!std::isfinite(views[v].sum)) {
      ++non_finite;
      carrier = v;
    }
    total += views[v].sum;
  }
  // Two or more non-finite views leave no single one to name; with exactly one, carrier already
  // holds it and the search by share is skipped.
  if (non_finite > 1) return {};
  if (non_finite == 0) {
    for (std::size_t v = 0; v < views.size() && !carrier; ++v) {
      // At most one view can exceed half: sums of 60, 30 and 10 name view 0 with 60 %, while 50
      // and 50 name none. A total of zero names none either, so the share below never divides by
      // it.
      if (views[v].count > 0 && views[v].sum > 0.5 * total) carrier = v;
    }
  }
  if (!carrier) return {};
  const ViewPixelErrors& view = views[*carrier];
  // For a non-finite sum the quotient would be NaN, so the share is set to the whole.
  const double share = non_finite > 0 ? 1.0 : view.sum / total;
  return fmt::format("; view {} carries {:.1} % of the error (its mean {:.3} px): {}", *carrier, Num{100.0 * share},
                     Num{view.sum / static_cast<double>(view.count)}, advice);
}

// The clauses that name the cause, where the stage can tell it.
std::string cause_clauses(const ResultCheck& check) {
  std::string out;
  if (check.view_errors) out += view_clause(check.view_errors(), check.view_advice);
  if (check.cause) {
    const std::string cause = check.cause();
    if (!cause.empty()) out += "; " + cause;
  }
  return out;
}

}  // namespace

std::vector<std::string> diverged_camera_entries(std::span<const double> errors) {
  std::vector<std::string> entries;
  for (std::size_t c = 0; c < errors.size(); ++c) {
    const double e = errors[c];
    // Phrased as the passing case so that NaN, which fails the comparison, ends up in the list;
    // exactly 50 px passes.
    if (std::isfinite(e) && e <= kMaxMeanReprojError) continue;
    entries.push_back(fmt::format("camera {}: {:.3} px", c, Num{e}));
  }
  return entries;
}

std::string robot_pose_cause(double own_error) {
  if (!(std::isfinite(own_error) && own_error <= kMaxMeanReprojError)) return {};
  return fmt::format(
      "the cameras fit their own views to {:.3} px, the robot poses do not: check the robot poses (base_se3_gripper, "
      "translations in the unit of the target's points) and handeye_mode",
      Num{own_error});
}

error::Result<void> guard_result(const ResultCheck& check) {
  if (const std::optional<std::size_t> c = degenerate_camera(check.cameras)) {
    const lumetra_core::FxFyCxCySkew& k = check.cameras[*c];
    return std::unexpected(error::Error::numerical(
        fmt::format("{} returned a degenerate camera {}: fx={:.3e}, fy={:.3e}, cx={:.3e}, cy={:.3e} (a focal length "
                    "below 1 px is no camera){}",
                    check.stage, *c, Num{k.fx}, Num{k.fy}, Num{k.cx}, Num{k.cy}, cause_clauses(check))));
  }
  const std::vector<std::string> entries = diverged_camera_entries(check.errors);
  // An empty error list produces no entries and therefore passes.
  if (entries.empty()) return {};
  return std::unexpected(error::Error::numerical(
      fmt::format("{} diverged for {} of {} cameras ({}), beyond the 50 px a calibration may leave{}", check.stage,
                  entries.size(), check.errors.size(), fmt::join(entries, ", "), cause_clauses(check))));
}

}  // namespace lumetra_pipeline
