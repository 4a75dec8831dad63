// Core error: the error of every fallible operation of the core model (dataset and
// view checks, residual computations, camera construction). Outer layers wrap it and
// show its text unchanged.
//
// Conventions shared by every layer's error type:
//  * the error is a value: a std::variant of one struct per variant, in the display
//    order, held by a class derived from `ErrorBase` with `to_string()` (the displayed
//    text, used in every message) and `debug()` (variant name plus fields, only for
//    internal faults);
//  * the four variants every layer has (`InvalidInput`, `InsufficientData`, `Singular`,
//    `Numerical`) are the structs below, with one display and one debug text each;
//  * a layer wraps the errors of the layers below in variants of its own, which show
//    the inner text unchanged;
//  * every fallible operation returns `Result<T>` = std::expected<T, Error>.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace lumetra_core::error {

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

// Display texts of the shared variants: "invalid input: {}", "insufficient data: need
// {}, got {}", "singular matrix or degenerate configuration", "numerical failure: {}".
std::string display(const InvalidInput& e);
std::string display(const InsufficientData& e);
std::string display(const Singular& e);
std::string display(const Numerical& e);
// Their diagnostic forms: `InvalidInput { reason: "..." }`, `Singular`, ...
std::string debug_text(const InvalidInput& e);
std::string debug_text(const InsufficientData& e);
std::string debug_text(const Singular& e);
std::string debug_text(const Numerical& e);

// Quotes and escapes a string the way the diagnostic forms show string fields.
std::string debug_quote(std::string_view s);

// Visitor built from lambdas, for std::visit over an error's variant.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

// What every layer's error class shares: the variant, construction from it or from
// any one of its structs, and the queries.
template <class... Vs>
class ErrorBase {
 public:
  using Variant = std::variant<Vs...>;

  ErrorBase(Variant v) : value_(std::move(v)) {}  // NOLINT: implicit from a variant
  // Implicit from any one variant struct, e.g. `Error e = Singular{};`.
  template <class V>
    requires(std::is_same_v<std::decay_t<V>, Vs> || ...)
  ErrorBase(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT

  const Variant& value() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

  bool operator==(const ErrorBase&) const = default;

 protected:
  Variant value_;
};

class Error : public ErrorBase<InvalidInput, InsufficientData, Singular, Numerical> {
 public:
  using ErrorBase::ErrorBase;

  static Error invalid_input(std::string reason) { return InvalidInput{std::move(reason)}; }
  static Error insufficient_data(std::size_t need, std::size_t got) {
    return InsufficientData{need, got};
  }
  static Error singular() { return Singular{}; }
  static Error numerical(std::string message) { return Numerical{std::move(message)}; }

  // "invalid input: {}", "insufficient data: need {}, got {}", ...
  std::string to_string() const;
  // Diagnostic form: variant name and fields, strings quoted and escaped.
  std::string debug() const;

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace lumetra_core::error
