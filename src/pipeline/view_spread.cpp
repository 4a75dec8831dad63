/*
 * Judges whether the views of a camera can fix its intrinsics, first from the dataset before a fit
 * and then from the solved problem after it. Before the fit, `check_views_fix_camera` chains the
 * pose and orientation tests and returns the first refusal. After it, `check_focal_lengths_fixed`
 * holds each camera's relative focal deviation to a limit that depends on how far its views
 * turned, and takes the exact reading only if the quick one does not settle the matter.
 * `views_seen` supplies the measurements that both choose that limit and word the advice. Nothing
 * is kept between calls.
 */
#include "pipeline/view_spread.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "core/linalg.hpp"
#include "core/numfmt.hpp"
#include "linear/view_spread.hpp"

namespace lumetra_pipeline {

std::optional<std::string> undetermined_views(const lumetra_core::PlanarDataset& dataset,
                                              const lumetra_core::IntrinsicsFixMask& known) {
  const lumetra_linear::ViewSpread spread = lumetra_linear::measure_view_spread(dataset);
  // Even copies of one pose pass when `one_orientation_fixes` finds that the known intrinsics
  // leave nothing open.
  if (spread.kind != lumetra_linear::ViewSpreadKind::OnePose || lumetra_linear::one_orientation_fixes(spread, known)) {
    return std::nullopt;
  }
  return fmt::format("the {} views show the target at one pose: move and turn it between views",
                     dataset.views.size());
}

bool at_one_orientation(const lumetra_core::PlanarDataset& dataset, const lumetra_core::IntrinsicsFixMask& known) {
  const lumetra_linear::ViewSpread spread = lumetra_linear::measure_view_spread(dataset);
  // False for views at one pose too: that kind belongs to `undetermined_views`, so a caller that
  // wants both refused must ask both.
  return spread.kind == lumetra_linear::ViewSpreadKind::OneOrientation &&
         !lumetra_linear::one_orientation_fixes(spread, known);
}

std::string one_orientation_text(std::size_t views) {
  return fmt::format("the {} views show the target at one orientation: turn it between views", views);
}

error::Result<void> check_distinct_poses(const lumetra_core::PlanarDataset& dataset,
                                         const lumetra_core::IntrinsicsFixMask& known) {
  constexpr std::size_t kNeed = 3;
  // Success here does not mean enough views: with fewer than three the check stays silent. Only
  // fx, fy, cx and cy are consulted. Five views at two distinct poses go on to the count and give
  // "need 3, got 2".
  if ((known.fx && known.fy && known.cx && known.cy) || dataset.views.size() < kNeed) return {};
  const std::size_t distinct = lumetra_linear::count_distinct_poses(dataset, kNeed);
  if (distinct < kNeed) return std::unexpected(error::Error::insufficient_data(kNeed, distinct));
  return {};
}

error::Result<void> check_views_fix_camera(const lumetra_core::PlanarDataset& dataset,
                                           const lumetra_core::IntrinsicsFixMask& known,
                                           const lumetra_core::IntrinsicsFixMask& held) {
  if (auto text = undetermined_views(dataset, known)) return std::unexpected(error::Error::invalid_input(*text));
  // True when at least one parameter is held without being known. With a mask from
  // `known_intrinsics` and `given` true, `known` equals `held` and this is false.
  const bool held_at_estimate =
      (held.fx && !known.fx) || (held.fy && !known.fy) || (held.cx && !known.cx) || (held.cy && !known.cy);
  if (held_at_estimate && at_one_orientation(dataset, known)) {
    return std::unexpected(error::Error::invalid_input(one_orientation_text(dataset.views.size())));
  }
  return check_distinct_poses(dataset, known);
}

namespace {

using lumetra_core::numfmt::Num;

constexpr double kDegrees = 180.0 / std::numbers::pi;

// The angle (degrees) between two unit vectors, by the robust half-angle form.
double angle_deg(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  // For unit vectors at angle t the two norms are 2 sin(t/2) and 2 cos(t/2), so the arctangent
  // gives t/2. Perpendicular vectors have both norms √2, hence 45°, doubled to 90°. Unlike the
  // arccosine of the dot product, this keeps its precision for nearly parallel normals.
  return 2.0 * std::atan2((a - b).norm(), (a + b).norm()) * kDegrees;
}

// The largest angle between two of the unit vectors (0 for fewer than two). The angle
// grows with the distance of the two vectors, so it is measured only for the pairs
// whose distance comes within rounding of the largest.
double largest_angle_deg(std::span<const Eigen::Vector3d> normals) {
  double farthest = 0.0;
  for (std::size_t a = 0; a < normals.size(); ++a) {
    for (std::size_t b = a + 1; b < normals.size(); ++b) {
      farthest = std::max(farthest, (normals[a] - normals[b]).squaredNorm());
    }
  }
  // The slack keeps pairs that tie with the farthest one up to rounding. If all normals are equal,
  // both sides of the test are 0 and the angle comes out as 0.
  const double candidate = farthest * (1.0 - 1e-9);
  double out = 0.0;
  for (std::size_t a = 0; a < normals.size(); ++a) {
    for (std::size_t b = a + 1; b < normals.size(); ++b) {
      if ((normals[a] - normals[b]).squaredNorm() >= candidate) out = std::max(out, angle_deg(normals[a], normals[b]));
    }
  }
  return out;
}

// What to do about views that do not fix the focal length.
std::string focal_length_advice(const ViewsSeen& seen) {
  // The order matters: too little turn is reported before a narrow target. Views turned 12° of a
  // target spanning 6° get the second advice, views turned 5° of the same target the first.
  if (seen.turn_deg < kTurnedEnough) return "turn the target 10\u201330\u00b0 between views";
  if (seen.target_deg < kNarrowTarget) {
    return fmt::format(
        "the target spans only {:.0}\u00b0 of the view at {:.2} m (a long lens or a far target): bring it closer, "
        "or turn it further between views",
        Num{seen.target_deg}, Num{seen.distance_m});
  }
  return "add views turned 10\u201330\u00b0 about other axes";
}

}  // namespace

ViewsSeen views_seen(std::span<const lumetra_core::CorrespondenceView* const> observations,
                     std::span<const lumetra_core::Iso3> camera_se3_target) {
  ViewsSeen out;
  std::vector<Eigen::Vector3d> normals;
  std::vector<double> spans;
  std::vector<double> distances;
  for (std::size_t v = 0; v < std::min(observations.size(), camera_se3_target.size()); ++v) {
    const lumetra_core::CorrespondenceView* obs = observations[v];
    if (obs == nullptr) continue;
    // Counted before the weights are looked at: a view without a positively weighted point still
    // adds to the count and to the normals, but not to the spans or distances.
    ++out.views;
    const lumetra_core::Iso3& pose = camera_se3_target[v];
    const Eigen::Matrix3d rotation = pose.rotation_matrix();
    // The target's z axis in the camera frame. Rolling the target about its own normal leaves this
    // column unchanged, so roll does not count as turn.
    normals.push_back(rotation.col(2));
    // The observed points' extent on the target (the diagonal of their bounding box)
    // over their mean distance from the camera.
    Eigen::Vector2d low = Eigen::Vector2d::Constant(std::numeric_limits<double>::infinity());
    // The box starts inverted (low at +inf, high at -inf), so the first counted point sets both
    // corners.
    Eigen::Vector2d high = -low;
    double depth = 0.0;
    std::size_t counted = 0;
    for (std::size_t i = 0; i < obs->points_3d.size(); ++i) {
      // Written as a negation so that a NaN weight is skipped as well.
      if (!(obs->weight(i) > 0.0)) continue;
      const Eigen::Vector3d& x = obs->points_3d[i];
      low = low.cwiseMin(x.head<2>());
      high = high.cwiseMax(x.head<2>());
      // The straight-line distance from the camera centre, not the z coordinate.
      depth += (rotation * x + pose.translation).norm();
      ++counted;
    }
    // Keeps the division below away from a zero count, and drops a view whose summed distance is
    // zero or NaN.
    if (counted == 0 || !(depth > 0.0)) continue;
    depth /= static_cast<double>(counted);
    distances.push_back(depth);
    // A box diagonal of 0.2 m at a mean distance of 1 m gives 2·atan(0.1), about 11.4°, which is
    // under `kNarrowTarget`.
    spans.push_back(2.0 * std::atan2(0.5 * (high - low).norm(), depth) * kDegrees);
  }
  out.turn_deg = largest_angle_deg(normals);
  if (!spans.empty()) out.target_deg = lumetra_core::linalg::upper_median(std::move(spans));
  if (!distances.empty()) out.distance_m = lumetra_core::linalg::upper_median(std::move(distances));
  return out;
}

namespace {

// The largest relative standard deviation of a focal length that views seen as `seen`
// leave.
double largest_focal_deviation(const ViewsSeen& seen) {
  return seen.turn_deg >= kTurnedEnough ? kLargestFocalDeviation : kLargestFocalDeviationFacing;
}

// The refusal text of a camera whose focal length's relative standard deviation is
// `deviation`, if the views do not fix it.
std::optional<std::string> unfixed_focal_length(double deviation, const ViewsSeen& seen) {
  // A NaN deviation fails this comparison and falls through to the "at all" text. A deviation of
  // 0.08 passes for views that turned 12° (limit 0.1) and is refused for views that turned 5°
  // (limit 0.06).
  if (deviation <= largest_focal_deviation(seen)) return std::nullopt;
  if (deviation > 1.0 || !std::isfinite(deviation)) {
    return fmt::format("the {} views do not fix the focal length at all: {}", seen.views, focal_length_advice(seen));
  }
  const double percent = 100.0 * deviation;
  return fmt::format("the {} views do not fix the focal length (\u00b1{} %): {}", seen.views,
                     percent < 10.0 ? fmt::format("{:.1}", Num{percent}) : fmt::format("{:.0}", Num{percent}),
                     focal_length_advice(seen));
}

// Whether the quick reading of the solve passes every judged camera with the margin it
// needs (a share of its limit). Where every camera passes the stricter limit, what the
// views show is not asked for; otherwise it is, into `seen`.
bool quickly_fixed(const lumetra_optim::problems::SolvedProblem& solved, const ViewsSeenOf& seen_of,
                   std::optional<std::vector<ViewsSeen>>& seen) {
  const auto deviations = lumetra_optim::problems::quick_focal_deviations(solved, kFocalPixelFloor);
  // False is not a refusal: it only sends the caller to the exact reading.
  if (!deviations) return false;
  // With the present constants 0.5 · 0.06 = 0.03, which is within the margin of either limit, so
  // the turn of the views cannot change the verdict.
  const double stricter = kQuickReadingMargin * std::min(kLargestFocalDeviation, kLargestFocalDeviationFacing);
  if (std::all_of(deviations->begin(), deviations->end(), [&](double d) { return d <= stricter; })) return true;
  // Stored in the caller's optional so that the exact path can reuse it instead of calling
  // `seen_of` again.
  seen = seen_of();
  for (std::size_t c = 0; c < deviations->size() && c < seen->size(); ++c) {
    // A deviation of 0.04 passes for turned views (0.5 · 0.1 = 0.05) but not for barely turned
    // ones (0.03). The negated form makes NaN fail.
    if (!((*deviations)[c] <= kQuickReadingMargin * largest_focal_deviation((*seen)[c]))) return false;
  }
  return true;
}

}  // namespace

error::Result<void> check_focal_lengths_fixed(const lumetra_optim::problems::SolvedProblem& solved,
                                              const ViewsSeenOf& seen_of, std::span<const std::size_t> names) {
  std::optional<std::vector<ViewsSeen>> asked;
  if (quickly_fixed(solved, seen_of, asked)) return {};
  const std::vector<ViewsSeen> seen = asked ? std::move(*asked) : seen_of();
  auto deviations = lumetra_optim::problems::focal_deviations(solved, kFocalPixelFloor);
  if (!deviations) return std::unexpected(error::Error(std::move(deviations.error())));
  for (std::size_t c = 0; c < deviations->size() && c < seen.size(); ++c) {
    auto text = unfixed_focal_length((*deviations)[c], seen[c]);
    if (!text) continue;
    return std::unexpected(
        error::Error::invalid_input(c < names.size() ? fmt::format("camera {}: {}", names[c], *text) : *text));
  }
  return {};
}

error::Result<double> focal_deviation_share(const lumetra_optim::problems::SolvedProblem& solved,
                                            const ViewsSeenOf& seen_of) {
  // Always the exact reading, since the ratio itself is returned and not just a verdict.
  auto deviations = lumetra_optim::problems::focal_deviations(solved, kFocalPixelFloor);
  if (!deviations) return std::unexpected(error::Error(std::move(deviations.error())));
  const std::vector<ViewsSeen> seen = seen_of();
  double share = 0.0;
  for (std::size_t c = 0; c < deviations->size() && c < seen.size(); ++c) {
    const double d = (*deviations)[c];
    // The finiteness test is needed for NaN: `std::max(share, NaN)` would keep `share` and hide
    // the camera. A deviation of 0.03 at a turn of 5° gives 0.03 / 0.06 = 0.5.
    share = std::max(share, std::isfinite(d) ? d / largest_focal_deviation(seen[c])
                                             : std::numeric_limits<double>::infinity());
  }
  return share;
}

lumetra_optim::solver::BackendSolveOptions kept_for_judgement(lumetra_optim::solver::BackendSolveOptions options) {
  // Replaces any selection the caller had made in this field; the other options pass through
  // unchanged.
  options.keep_products_of = lumetra_optim::problems::judged_rows;
  return options;
}

lumetra_core::IntrinsicsFixMask known_intrinsics(bool given, const lumetra_core::IntrinsicsFixMask& held) {
  return given ? held : lumetra_core::IntrinsicsFixMask{};
}

}  // namespace lumetra_pipeline
