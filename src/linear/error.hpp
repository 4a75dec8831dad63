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
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "geometry/error.hpp"

namespace lumetra_linear::error {

struct InvalidInput {
  std::string reason;
  bool operator==(const InvalidInput&) const = default;
};
struct InsufficientData {
  std::size_t need;
  std::size_t got;
  bool operator==(const InsufficientData&) const = default;
};
struct Singular {
  bool operator==(const Singular&) const = default;
};
struct Numerical {
  std::string message;
  bool operator==(const Numerical&) const = default;
};
// Linear hand-eye found no usable motion pair after filtering.
struct NoMotionPairs {
  bool operator==(const NoMotionPairs&) const = default;
};
struct Core {
  lumetra_core::error::Error error;
  bool operator==(const Core&) const = default;
};
struct Geometry {
  lumetra_geometry::GeometryError error;
  bool operator==(const Geometry&) const = default;
};

class Error {
 public:
  using Variant =
      std::variant<InvalidInput, InsufficientData, Singular, Numerical, NoMotionPairs, Core, Geometry>;

  Error(Variant v) : value_(std::move(v)) {}  // NOLINT: implicit from a variant
  // Implicit from any one variant struct, e.g. `Error e = Singular{};`.
  template <class V>
    requires(std::is_constructible_v<Variant, V> && !std::is_same_v<std::decay_t<V>, Variant>)
  Error(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT
  // Wrapping conversions from the layers below.
  Error(lumetra_core::error::Error e) : value_(Core{std::move(e)}) {}         // NOLINT
  Error(lumetra_geometry::GeometryError e) : value_(Geometry{std::move(e)}) {}  // NOLINT

  static Error invalid_input(std::string reason) { return InvalidInput{std::move(reason)}; }
  static Error insufficient_data(std::size_t need, std::size_t got) {
    return InsufficientData{need, got};
  }
  static Error singular() { return Singular{}; }
  static Error numerical(std::string message) { return Numerical{std::move(message)}; }
  static Error no_motion_pairs() { return NoMotionPairs{}; }

  const Variant& value() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

  std::string to_string() const;
  std::string debug() const;

  bool operator==(const Error&) const = default;

 private:
  Variant value_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace lumetra_linear::error
