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
// A failure of the core model, passed through unchanged.
struct Core {
  lumetra_core::error::Error error;
  bool operator==(const Core&) const = default;
};

class Error {
 public:
  using Variant = std::variant<InvalidInput, InsufficientData, Singular, Numerical, Core>;

  Error(Variant v) : value_(std::move(v)) {}  // NOLINT: implicit from a variant
  // Implicit from any one variant struct, e.g. `Error e = Singular{};`.
  template <class V>
    requires(std::is_constructible_v<Variant, V> && !std::is_same_v<std::decay_t<V>, Variant>)
  Error(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT
  // A core failure becomes the `Core` variant, so `Result<T> r = core_call();` and
  // `return std::unexpected(core_error);` both lift it without a prefix.
  Error(lumetra_core::error::Error e)  // NOLINT: implicit, like a `From` conversion
      : value_(Core{std::move(e)}) {}

  static Error invalid_input(std::string reason) { return Error(InvalidInput{std::move(reason)}); }
  static Error insufficient_data(std::size_t need, std::size_t got) {
    return Error(InsufficientData{need, got});
  }
  static Error singular() { return Error(Singular{}); }
  static Error numerical(std::string message) { return Error(Numerical{std::move(message)}); }

  const Variant& value() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

  // The display text: "invalid input: {}", "insufficient data: need {}, got {}",
  // "singular matrix or degenerate configuration", "numerical failure: {}", or the
  // wrapped core error's own text.
  std::string to_string() const;
  // Diagnostic form: variant name and fields, e.g. `Core(Singular)`.
  std::string debug() const;

  bool operator==(const Error&) const = default;

 private:
  Variant value_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace lumetra_optim::error
