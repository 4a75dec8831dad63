// GeometryError: the error of the homography library. The normalised DLT is its one
// producer today (InsufficientData, CountMismatch, Degenerate, Singular); the other
// variants complete the type so that later robust estimators can report through it.
//
// Same conventions as the core error: a variant of one struct per case, in display
// order, `to_string()` for the displayed text and `debug()` for internal faults.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.hpp"

namespace lumetra_geometry::error {

// The variants every layer shares (see core/error.hpp).
using lumetra_core::error::InvalidInput;
using lumetra_core::error::InsufficientData;
using lumetra_core::error::Singular;
using lumetra_core::error::Numerical;

struct CountMismatch {
  std::size_t expected;
  std::size_t got;
  bool operator==(const CountMismatch&) const = default;
};
struct Degenerate {
  std::string reason;
  bool operator==(const Degenerate&) const = default;
};
struct NoConsensus {
  bool operator==(const NoConsensus&) const = default;
};
// A core error passed up unchanged; it displays as the inner text.
struct Core {
  lumetra_core::error::Error error;
  bool operator==(const Core&) const = default;
};

class GeometryError
    : public lumetra_core::error::ErrorBase<InvalidInput, InsufficientData, CountMismatch, Degenerate,
                                            Singular, NoConsensus, Numerical, Core> {
 public:
  using ErrorBase::ErrorBase;
  // Wrapping conversion from the layer below.
  GeometryError(lumetra_core::error::Error e) : ErrorBase(Core{std::move(e)}) {}  // NOLINT

  static GeometryError invalid_input(std::string reason) { return InvalidInput{std::move(reason)}; }
  static GeometryError insufficient_data(std::size_t need, std::size_t got) {
    return InsufficientData{need, got};
  }
  static GeometryError count_mismatch(std::size_t expected, std::size_t got) {
    return CountMismatch{expected, got};
  }
  static GeometryError degenerate(std::string reason) { return Degenerate{std::move(reason)}; }
  static GeometryError singular() { return Singular{}; }
  static GeometryError no_consensus() { return NoConsensus{}; }
  static GeometryError numerical(std::string message) { return Numerical{std::move(message)}; }

  std::string to_string() const;
  std::string debug() const;

  bool operator==(const GeometryError&) const = default;

};

template <class T>
using Result = std::expected<T, GeometryError>;

}  // namespace lumetra_geometry::error

namespace lumetra_geometry {
using error::GeometryError;
}  // namespace lumetra_geometry
