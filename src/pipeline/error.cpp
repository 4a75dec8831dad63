/*
 * Turns the active alternative of a pipeline error into text, once for display and once for
 * diagnostics. Both functions visit `value_` with a set of lambdas and change nothing; they part
 * ways at wrapped lower-layer errors, where the display form hands on the inner text alone and the
 * diagnostic form nests it inside the wrapper's name.
 */
#include "pipeline/error.hpp"

#include <fmt/format.h>

namespace lumetra_pipeline::error {

using lumetra_core::error::debug_quote;
using lumetra_core::error::debug_text;
using lumetra_core::error::display;
using lumetra_core::error::Overload;

std::string Error::to_string() const {
  // Overload resolution prefers an exact non-template lambda to the generic one, so the order of
  // the lambdas does not matter. `InsufficientData` and `Numerical` have no lambda here and fall
  // to `display`.
  return std::visit(
      Overload{
          [](const auto& e) { return display(e); },  // the shared variants
          [](const InvalidInput& e) { return fmt::format("invalid input: {}", e.message); },
          [](const NotAvailable& e) {
            return fmt::format("session resource not available: {}", e.resource);
          },
          [](const Serialization& e) { return fmt::format("serialization error: {}", e.message); },
          [](const Core& e) { return e.error.to_string(); },
          [](const Linear& e) { return e.error.to_string(); },
          [](const Optim& e) { return e.error.to_string(); },
      },
      value_);
}

std::string Error::debug() const {
  // A variant added without its own lambda lands in the generic one, so it needs a matching
  // `debug_text`.
  return std::visit(
      Overload{
          [](const auto& e) { return debug_text(e); },  // the shared variants
          [](const InvalidInput& e) { return fmt::format("InvalidInput({})", debug_quote(e.message)); },
          [](const NotAvailable& e) { return fmt::format("NotAvailable({})", debug_quote(e.resource)); },
          [](const Serialization& e) {
            return fmt::format("Serialization({})", debug_quote(e.message));
          },
          [](const Core& e) { return fmt::format("Core({})", e.error.debug()); },
          [](const Linear& e) { return fmt::format("Linear({})", e.error.debug()); },
          [](const Optim& e) { return fmt::format("Optim({})", e.error.debug()); },
      },
      value_);
}

}  // namespace lumetra_pipeline::error
