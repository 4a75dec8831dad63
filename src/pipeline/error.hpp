// Pipeline error: the one error type of the calibration session, the problem types
// and the pipeline steps.
//
// It carries the pipeline layer's own failures and passes the failures of the layers
// below through unchanged: `Core`, `Linear` and `Optim` show the inner error's text
// with no prefix, so the text that reaches Python is the text of the layer where the
// failure arose. Because the lower errors word their like variants the same way
// ("invalid input: {}", ...), the text alone does not tell a wrapped error from the
// pipeline's own variant; the variant does, and the Python boundary picks the
// exception class by it (see `is_input_like`).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "geometry/error.hpp"
#include "linear/error.hpp"
#include "optim/error.hpp"

namespace lumetra_pipeline::error {

// The variants every layer shares (see core/error.hpp).
using lumetra_core::error::InsufficientData;
using lumetra_core::error::Numerical;

struct InvalidInput {
  std::string message;
  bool operator==(const InvalidInput&) const = default;
};
// A session resource or an earlier step's result that is missing. The text names it:
// "input", "output", or e.g. "initial params (call step_init first)".
struct NotAvailable {
  std::string resource;
  bool operator==(const NotAvailable&) const = default;
};
// Reading or writing a serialised record failed; `message` is the reader's or
// writer's own text. Nothing in the library produces it today: it completes the set
// for callers that persist records.
struct Serialization {
  std::string message;
  bool operator==(const Serialization&) const = default;
};
struct Core {
  lumetra_core::error::Error error;
  bool operator==(const Core&) const = default;
};
struct Linear {
  lumetra_linear::error::Error error;
  bool operator==(const Linear&) const = default;
};
struct Optim {
  lumetra_optim::error::Error error;
  bool operator==(const Optim&) const = default;
};

class Error : public lumetra_core::error::ErrorBase<InvalidInput, InsufficientData, NotAvailable,
                                                    Numerical, Serialization, Core, Linear, Optim> {
 public:
  using ErrorBase::ErrorBase;
  // Lower layers' errors lift into their wrapping variant implicitly, so a step can
  // write `Result<T> r = lower_call();` or `return std::unexpected(lower_error);`.
  Error(lumetra_core::error::Error e) : ErrorBase(Core{std::move(e)}) {}      // NOLINT
  Error(lumetra_linear::error::Error e) : ErrorBase(Linear{std::move(e)}) {}  // NOLINT
  Error(lumetra_optim::error::Error e) : ErrorBase(Optim{std::move(e)}) {}    // NOLINT
  // A homography failure reaches the pipeline the way the estimators pass it on:
  // inside the estimator error's `Geometry` variant.
  Error(lumetra_geometry::GeometryError e)  // NOLINT
      : ErrorBase(Linear{lumetra_linear::error::Error(std::move(e))}) {}

  static Error invalid_input(std::string message) {
    return Error(InvalidInput{std::move(message)});
  }
  static Error insufficient_data(std::size_t need, std::size_t got) {
    return Error(InsufficientData{need, got});
  }
  static Error not_available(std::string resource) {
    return Error(NotAvailable{std::move(resource)});
  }
  static Error numerical(std::string message) { return Error(Numerical{std::move(message)}); }
  static Error serialization(std::string message) {
    return Error(Serialization{std::move(message)});
  }

  // The pipeline's own input-like variants: `InvalidInput`, `InsufficientData` and
  // `NotAvailable`. Wrapped lower errors never count, whatever their text says.
  bool is_input_like() const {
    return is<InvalidInput>() || is<InsufficientData>() || is<NotAvailable>();
  }

  // The display text: the variant's template, or the wrapped error's own text.
  std::string to_string() const;
  // Diagnostic form: variant name and fields, e.g. `Optim(Core(Singular))`.
  std::string debug() const;

  bool operator==(const Error&) const = default;

};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace lumetra_pipeline::error
