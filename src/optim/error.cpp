/*
 * Renders the optimiser error as text by visiting its variant, once for display and once as a
 * diagnostic form that names the variant and its fields. A wrapped core error is rendered by its
 * own method of the same form, so nested text passes up without a prefix.
 */
#include "optim/error.hpp"

#include <fmt/format.h>

namespace lumetra_optim::error {

namespace {
// Inherits the call operators of several lambdas, so std::visit selects by alternative type; an
// alternative that no lambda accepts fails to compile.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
}  // namespace

std::string Error::to_string() const {
  return std::visit(
      Overload{
          [](const InvalidInput& e) { return fmt::format("invalid input: {}", e.reason); },
          [](const InsufficientData& e) {
            return fmt::format("insufficient data: need {}, got {}", e.need, e.got);
          },
          [](const Singular&) { return std::string("singular matrix or degenerate configuration"); },
          [](const Numerical& e) { return fmt::format("numerical failure: {}", e.message); },
          [](const Core& e) { return e.error.to_string(); },
      },
      value_);
}

std::string Error::debug() const {
  using lumetra_core::error::debug_quote;
  return std::visit(
      Overload{
          [](const InvalidInput& e) {
            return fmt::format("InvalidInput {{ reason: {} }}", debug_quote(e.reason));
          },
          [](const InsufficientData& e) {
            // Doubled braces print as single ones: need 4, got 2 gives `InsufficientData { need:
            // 4, got: 2 }`.
            return fmt::format("InsufficientData {{ need: {}, got: {} }}", e.need, e.got);
          },
          [](const Singular&) { return std::string("Singular"); },
          [](const Numerical& e) { return fmt::format("Numerical({})", debug_quote(e.message)); },
          [](const Core& e) { return fmt::format("Core({})", e.error.debug()); },
      },
      value_);
}

}  // namespace lumetra_optim::error
