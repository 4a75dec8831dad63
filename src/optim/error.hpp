// Optimiser error: the error of the whole optimisation layer (problem descriptions,
// the solver backend, the factors and the calibration problems built on them).
//
// Same shape as every layer's error (see core/error.hpp): a std::variant of one struct
// per variant, in declaration order, a fixed display text per variant, and a `Core`
// variant that wraps the core model's error and shows its text unchanged. The pipeline
// error wraps this one in turn, again without adding a prefix.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.hpp"

namespace lumetra_optim::error {

// The variants every layer shares (see core/error.hpp).
using lumetra_core::error::InvalidInput;
using lumetra_core::error::InsufficientData;
using lumetra_core::error::Singular;
using lumetra_core::error::Numerical;

// A failure of the core model, passed through unchanged.
struct Core {
  lumetra_core::error::Error error;
  bool operator==(const Core&) const = default;
};

class Error
    : public lumetra_core::error::ErrorBase<InvalidInput, InsufficientData, Singular, Numerical, Core> {
 public:
  using ErrorBase::ErrorBase;
  // A core failure becomes the `Core` variant, so `Result<T> r = core_call();` and
  // `return std::unexpected(core_error);` both lift it without a prefix.
  Error(lumetra_core::error::Error e)  // NOLINT: implicit, like a `From` conversion
      : ErrorBase(Core{std::move(e)}) {}

  static Error invalid_input(std::string reason) { return Error(InvalidInput{std::move(reason)}); }
  static Error insufficient_data(std::size_t need, std::size_t got) {
    return Error(InsufficientData{need, got});
  }
  static Error singular() { return Error(Singular{}); }
  static Error numerical(std::string message) { return Error(Numerical{std::move(message)}); }

  // The display text: "invalid input: {}", "insufficient data: need {}, got {}",
  // "singular matrix or degenerate configuration", "numerical failure: {}", or the
  // wrapped core error's own text.
  std::string to_string() const;
  // Diagnostic form: variant name and fields, e.g. `Core(Singular)`.
  std::string debug() const;

  bool operator==(const Error&) const = default;

};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace lumetra_optim::error
