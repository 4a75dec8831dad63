// Core error: the error of every fallible operation of the core model (dataset and
// view checks, residual computations, camera construction). Outer layers wrap it and
// show its text unchanged.
//
// Conventions shared by every layer's error type:
//  * the error is a value: a std::variant of one struct per variant, in the display
//    order, wrapped in a class with `to_string()` (the displayed text, used in every
//    message) and `debug()` (variant name plus fields, only for internal faults);
//  * every fallible operation returns `Result<T>` = std::expected<T, Error>.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <variant>

namespace lumetra_core::error {

struct InvalidInput {
  std::string reason;
};
struct InsufficientData {
  std::size_t need;
  std::size_t got;
};
struct Singular {};
struct Numerical {
  std::string message;
};

class Error {
 public:
  using Variant = std::variant<InvalidInput, InsufficientData, Singular, Numerical>;

  Error(Variant v) : value_(std::move(v)) {}  // NOLINT: implicit from a variant struct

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

  // "invalid input: {}", "insufficient data: need {}, got {}", ...
  std::string to_string() const;
  // Diagnostic form: variant name and fields, strings quoted and escaped.
  std::string debug() const;

  bool operator==(const Error&) const = default;

 private:
  Variant value_;
};

inline bool operator==(const InvalidInput& a, const InvalidInput& b) { return a.reason == b.reason; }
inline bool operator==(const InsufficientData& a, const InsufficientData& b) {
  return a.need == b.need && a.got == b.got;
}
inline bool operator==(const Singular&, const Singular&) { return true; }
inline bool operator==(const Numerical& a, const Numerical& b) { return a.message == b.message; }

template <class T>
using Result = std::expected<T, Error>;

// Quotes and escapes a string the way the diagnostic forms show string fields.
std::string debug_quote(const std::string& s);

}  // namespace lumetra_core::error
