// The error of the closed-form estimators. The pipeline error wraps it and shows its
// text unchanged, so these texts reach Python inside "calibration failed: {}".
//
// Same conventions as the core error: a variant of one struct per case, in display
// order, `to_string()` for the displayed text and `debug()` for internal faults. Errors
// of the two layers below (core, homography) are carried unchanged and display as
// their own text.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "geometry/error.hpp"

namespace lumetra_linear::error {

// The variants every layer shares (see core/error.hpp).
using lumetra_core::error::InvalidInput;
using lumetra_core::error::InsufficientData;
using lumetra_core::error::Singular;
using lumetra_core::error::Numerical;

// Linear hand-eye found no usable motion pair after filtering.
struct NoMotionPairs {
  bool operator==(const NoMotionPairs&) const = default;
};
// Linear hand-eye: the two pose lists move in ways no single transform relates (most
// motion pairs miss the best-fitting rotation by far more than pose noise can): the
// robot poses are inverted, or the mounting mode is the wrong one.
struct MotionsDisagree {
  bool operator==(const MotionsDisagree&) const = default;
};
// Linear hand-eye: single stations whose motions miss the rotation that the other
// stations agree on, far beyond the others and beyond robot-pose noise (a wrong robot
// pose, an image paired with another station's pose, a target pose that flipped).
// `station` is the index in the pose lists, which the pipelines fill in view order;
// `miss_deg` is how far the station misses in rotation (degrees) and `miss_mm` how far
// in translation (millimetres), each present when the station stands out that way.
struct StationMiss {
  std::size_t station = 0;
  std::optional<double> miss_deg;
  std::optional<double> miss_mm;
  bool operator==(const StationMiss&) const = default;
};
struct StationsDisagree {
  std::vector<StationMiss> stations;  // ascending station index, at least one
  bool operator==(const StationsDisagree&) const = default;
};
// Linear hand-eye: the robot's translations are `factor` times as long as the motions
// the observer saw, beyond what the noise (`deviation`, one standard deviation of the
// factor) explains: the robot's translations and the target's points are in different
// units (or the target's point spacing is wrong). See handeye_scale.hpp.
struct ScaleDisagrees {
  double factor = 1.0;
  double deviation = 0.0;
  bool operator==(const ScaleDisagrees&) const = default;
};
// Rig start: views of camera `camera` whose pose of the target, carried through the
// camera's pose in the rig, disagrees with the pose the reference camera gives the same
// view beyond both views' noise (see rig_views.hpp): its images sorted in another order
// than the reference camera's, or two of them swapped. `views` are the rig views that
// stand out (`station` the view index), ascending, each with its miss; empty when most of
// the `judged` views the camera shares with the reference camera disagree (no pose of
// the camera in the rig fits more than `agreeing` of them). With `reference` the camera
// is the reference camera: every other camera disagrees with it alike.
struct ViewsDisagree {
  std::size_t camera = 0;
  bool reference = false;
  std::vector<StationMiss> views;
  std::size_t judged = 0;
  std::size_t agreeing = 0;
  bool operator==(const ViewsDisagree&) const = default;
};
struct Core {
  lumetra_core::error::Error error;
  bool operator==(const Core&) const = default;
};
struct Geometry {
  lumetra_geometry::GeometryError error;
  bool operator==(const Geometry&) const = default;
};

class Error
    : public lumetra_core::error::ErrorBase<InvalidInput, InsufficientData, Singular, Numerical,
                                            NoMotionPairs, MotionsDisagree, StationsDisagree, ScaleDisagrees,
                                            ViewsDisagree, Core, Geometry> {
 public:
  using ErrorBase::ErrorBase;
  // Wrapping conversions from the layers below.
  Error(lumetra_core::error::Error e) : ErrorBase(Core{std::move(e)}) {}         // NOLINT
  Error(lumetra_geometry::GeometryError e) : ErrorBase(Geometry{std::move(e)}) {}  // NOLINT

  static Error invalid_input(std::string reason) { return InvalidInput{std::move(reason)}; }
  static Error insufficient_data(std::size_t need, std::size_t got) {
    return InsufficientData{need, got};
  }
  static Error singular() { return Singular{}; }
  static Error numerical(std::string message) { return Numerical{std::move(message)}; }
  static Error no_motion_pairs() { return NoMotionPairs{}; }
  static Error motions_disagree() { return MotionsDisagree{}; }
  static Error stations_disagree(std::vector<StationMiss> stations) {
    return StationsDisagree{std::move(stations)};
  }
  static Error scale_disagrees(double factor, double deviation) { return ScaleDisagrees{factor, deviation}; }
  static Error views_disagree(ViewsDisagree verdict) { return verdict; }

  std::string to_string() const;
  std::string debug() const;

  bool operator==(const Error&) const = default;

};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace lumetra_linear::error
