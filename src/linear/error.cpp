/*
 * Turns the error values of the closed-form estimators into text, once as sentences for the user
 * and once in a debug form. Both public methods visit the variant held by the error: a lambda for
 * an exact type wins over the generic one, which leaves the shared cases to the core helpers, and
 * wrapped core or geometry errors are asked for their own text. The longer sentences come from
 * local helpers that build on each other, from the figures of one station, through spoken lists,
 * to the whole message. The helpers keep no state.
 */
#include "linear/error.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/numfmt.hpp"

namespace lumetra_linear::error {

using lumetra_core::error::debug_quote;
using lumetra_core::error::debug_text;
using lumetra_core::error::display;
using lumetra_core::error::Overload;

namespace {

// "a", "a and b", "a, b and c".
std::string spoken_list(const std::vector<std::string>& items) {
  // An empty list gives an empty string. The separator goes before each item but the first: with
  // two items, k = 1 is already the last, so " and " is used and no comma appears.
  std::string out;
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k > 0) out += k + 1 == items.size() ? " and " : ", ";
    out += items[k];
  }
  return out;
}

// How far one station misses: "9.8°", "200 mm", or both, joined by `both`.
std::string station_figures(const StationMiss& s, const char* both) {
  using lumetra_core::numfmt::Num;
  // Only the misses that are present get a figure, so the joiner shows up only when both are; a
  // station with neither gives an empty string.
  std::vector<std::string> parts;
  if (s.miss_deg) parts.push_back(fmt::format("{:.1}°", Num{*s.miss_deg}));
  if (s.miss_mm) parts.push_back(fmt::format("{:.0} mm", Num{*s.miss_mm}));
  return fmt::format("{}", fmt::join(parts, both));
}

std::string stations_disagree_text(const StationsDisagree& e) {
  if (e.stations.size() == 1) {
    return fmt::format(
        "view {}: its robot pose disagrees with the other stations' by {} (no hand-eye transform fits "
        "it); check that station's robot pose and image, or leave it out",
        e.stations.front().station, station_figures(e.stations.front(), " and "));
  }
  // Both lists are filled in the same pass, so the k-th figure belongs to the k-th view. Within
  // one station the figures are joined by "/", because " and " already separates stations:
  // "9.8°/200 mm and 12.0°" reads as two stations.
  std::vector<std::string> views;
  std::vector<std::string> misses;
  for (const StationMiss& s : e.stations) {
    views.push_back(fmt::format("{}", s.station));
    misses.push_back(station_figures(s, "/"));
  }
  return fmt::format(
      "views {}: their robot poses disagree with the other stations' by {} (no hand-eye transform "
      "fits them); check those stations' robot poses and images, or leave them out",
      spoken_list(views), spoken_list(misses));
}

// A camera whose views disagree with the rig: the views named with their misses, or,
// where most of them disagree, the camera's images out of order.
std::string views_disagree_text(const ViewsDisagree& e) {
  const std::size_t c = e.camera;
  // No named views is itself a verdict here, so this case must return before the code below, which
  // would otherwise print an empty list of views.
  if (e.views.empty()) {
    if (e.reference) {
      return fmt::format(
          "camera {}: every other camera's pose disagrees with the rig's in most of their views (the reference "
          "camera's images look out of order); check that camera {}'s images are in the same order as the other "
          "cameras'",
          c, c);
    }
    return fmt::format(
        "camera {}: its pose disagrees with the rig's in most of the {} views it shares with the reference camera (no "
        "rig pose of camera {} fits more than {} of them); its images look out of order: check that camera {}'s images "
        "are in the same order as the reference camera's",
        c, e.judged, c, e.agreeing, c);
  }
  std::vector<std::string> views;
  std::vector<std::string> misses;
  for (const StationMiss& s : e.views) {
    views.push_back(fmt::format("{}", s.station));
    // With a single view " and " cannot be mistaken for the separator between views, so the more
    // natural wording is used; with several, "/" keeps each view's pair of figures together.
    misses.push_back(station_figures(s, e.views.size() == 1 ? " and " : "/"));
  }
  const bool one = e.views.size() == 1;
  // Shared opening of both messages below, for example "camera 2, views 3 and 5".
  const std::string named = fmt::format("camera {}, {} {}", c, one ? "view" : "views", spoken_list(views));
  const char* leave = one ? "leave that view out" : "leave those views out";
  if (e.reference) {
    return fmt::format(
        "{}: every other camera's pose disagrees with the rig's there by {} (the reference camera's pose of the "
        "target does not fit the others'); check that camera {}'s images are in the same order as the other "
        "cameras', or {}",
        named, spoken_list(misses), c, leave);
  }
  return fmt::format(
      "{}: its pose disagrees with the rig's by {} (no rig pose of camera {} fits {}); check that camera {}'s images "
      "are in the same order as the reference camera's, or {}",
      named, spoken_list(misses), c, one ? "it" : "them", c, leave);
}

// `x` rounded to `digits` significant digits, so that the shortest form shows no more
// than the noise of a fitted factor warrants (1000 for 999.9987, 0.001 for 0.0010003).
double significant(double x, int digits) {
  // Zero has no logarithm: log10 would give minus infinity, which cannot be converted to int.
  // Infinities and NaN are returned as they are for the same reason.
  if (!(std::isfinite(x) && x != 0.0)) return x;
  // The scale moves the last wanted digit to the units place. For 999.9987 and 4 digits the floor
  // of the logarithm is 2, so the scale is 10, and 9999.987 rounds to 10000 and gives 1000. For
  // 0.0010003 the floor is −3, the scale 10⁶, and 1000.3 rounds to 1000 and gives 0.001.
  const double scale = std::pow(10.0, digits - 1 - static_cast<int>(std::floor(std::log10(std::abs(x)))));
  const double rounded = std::round(x * scale) / scale;
  // The scale overflows for extremely small x, and rounding up can overflow next to the largest
  // double; the unrounded value is kept then.
  return std::isfinite(rounded) ? rounded : x;
}

// A factor within kUnitBand of 1000 (or of 1/1000) is the ratio of millimetres to metres.
constexpr double kMillimetres = 1000.0;
// The band is a ratio, not a difference: it accepts factors from about 667 to 1500 around 1000,
// and from about 0.00067 to 0.0015 around 1/1000, both ends excluded.
constexpr double kUnitBand = 1.5;

std::string scale_disagrees_text(const ScaleDisagrees& e) {
  using lumetra_core::numfmt::Num;
  // The deviation is shown relative to the factor: a factor of 1000 with a deviation of 12.34
  // gives 1.234, shown as 1.2 %. The absolute value keeps the percentage positive when the fitted
  // factor is negative.
  const std::string ratio =
      fmt::format("the robot's translations are {} times as long as the motions the images show (\u00b1{} %)",
                  Num{significant(e.factor, 4)}, Num{significant(100.0 * e.deviation / std::abs(e.factor), 2)});
  // A negative or zero factor lies in neither band and so gets the general advice at the end.
  const auto near = [&](double unit) { return e.factor > unit / kUnitBand && e.factor < unit * kUnitBand; };
  if (near(kMillimetres)) {
    return ratio + ": they look like millimetres where the target's points are in metres; give both in one unit";
  }
  if (near(1.0 / kMillimetres)) {
    return ratio + ": they look like metres where the target's points are in millimetres; give both in one unit";
  }
  return ratio +
         ", beyond what pose noise explains; the robot's translations and the target's points must be in one unit "
         "(check the robot's unit and the target's point spacing)";
}

// The debug form of a list of station misses.
std::string station_misses_debug(const std::vector<StationMiss>& misses) {
  // An absent miss is written as None rather than left out, so that the debug form tells it from a
  // miss of zero.
  const auto some = [](const std::optional<double>& v) {
    return v ? fmt::format("Some({})", lumetra_core::numfmt::Num{*v}) : std::string("None");
  };
  std::vector<std::string> items;
  for (const StationMiss& s : misses) {
    // Doubled braces are fmt's escape for literal ones. The enclosing brackets are left to the
    // callers, so an empty list shows as [].
    items.push_back(fmt::format("StationMiss {{ station: {}, miss_deg: {}, miss_mm: {} }}", s.station,
                                some(s.miss_deg), some(s.miss_mm)));
  }
  return fmt::format("{}", fmt::join(items, ", "));
}

}  // namespace

std::string Error::to_string() const {
  // A case without a lambda of its own falls to the generic one and compiles only if `display`
  // accepts it. A struct added to the variant therefore usually needs an entry here and another in
  // `debug()`.
  return std::visit(
      Overload{
          [](const auto& e) { return display(e); },  // the shared variants
          [](const NoMotionPairs&) {
            return std::string(
                "no valid hand-eye motion pairs after filtering (poses too similar or rotation "
                "axes near-parallel)");
          },
          [](const MotionsDisagree&) {
            return std::string(
                "robot and camera motions disagree (no single hand-eye transform relates them); "
                "check that the robot poses map the gripper frame into the base frame "
                "(base_se3_gripper, not its inverse) and that handeye_mode matches the mounting");
          },
          [](const StationsDisagree& e) { return stations_disagree_text(e); },
          [](const ScaleDisagrees& e) { return scale_disagrees_text(e); },
          [](const ViewsDisagree& e) { return views_disagree_text(e); },
          [](const Core& e) { return e.error.to_string(); },
          [](const Geometry& e) { return e.error.to_string(); },
      },
      value_);
}

std::string Error::debug() const {
  // Wrapped errors are shown inside the name of their layer here, whereas `to_string()` passes
  // their text on without a trace of the wrapping.
  return std::visit(
      Overload{
          [](const auto& e) { return debug_text(e); },  // the shared variants
          [](const NoMotionPairs&) { return std::string("NoMotionPairs"); },
          [](const MotionsDisagree&) { return std::string("MotionsDisagree"); },
          [](const StationsDisagree& e) {
            return fmt::format("StationsDisagree {{ stations: [{}] }}", station_misses_debug(e.stations));
          },
          [](const ViewsDisagree& e) {
            return fmt::format(
                "ViewsDisagree {{ camera: {}, reference: {}, views: [{}], judged: {}, agreeing: {} }}", e.camera,
                e.reference, station_misses_debug(e.views), e.judged, e.agreeing);
          },
          [](const ScaleDisagrees& e) {
            return fmt::format("ScaleDisagrees {{ factor: {}, deviation: {} }}", lumetra_core::numfmt::Num{e.factor},
                               lumetra_core::numfmt::Num{e.deviation});
          },
          [](const Core& e) { return fmt::format("Core({})", e.error.debug()); },
          [](const Geometry& e) { return fmt::format("Geometry({})", e.error.debug()); },
      },
      value_);
}

}  // namespace lumetra_linear::error
