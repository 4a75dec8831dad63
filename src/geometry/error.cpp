/*
 * Turns the variant held by a GeometryError into text, once for display and once for debugging.
 * Both visitors spell out this layer's own cases, leave the shared ones to the core helpers, and
 * ask a wrapped core error for the same form.
 */
#include "geometry/error.hpp"

#include <fmt/format.h>

namespace lumetra_geometry::error {

using lumetra_core::error::debug_quote;
using lumetra_core::error::debug_text;
using lumetra_core::error::display;
using lumetra_core::error::Overload;

std::string GeometryError::to_string() const {
  // A non-template lambda beats the generic one on an equal match, so a variant without its own
  // lambda goes to display().
  return std::visit(
      Overload{
          [](const auto& e) { return display(e); },  // the shared variants
          [](const CountMismatch& e) {
            return fmt::format("count mismatch: expected {}, got {}", e.expected, e.got);
          },
          [](const Degenerate& e) { return fmt::format("degenerate configuration: {}", e.reason); },
          [](const NoConsensus&) { return std::string("no consensus: robust estimation failed"); },
          [](const Core& e) { return e.error.to_string(); },
      },
      value_);
}

std::string GeometryError::debug() const {
  return std::visit(
      Overload{
          [](const auto& e) { return debug_text(e); },  // the shared variants
          [](const CountMismatch& e) {
            // Doubled braces print as single ones: 4 and 3 give CountMismatch { expected: 4, got:
            // 3 }.
            return fmt::format("CountMismatch {{ expected: {}, got: {} }}", e.expected, e.got);
          },
          [](const Degenerate& e) {
            return fmt::format("Degenerate {{ reason: {} }}", debug_quote(e.reason));
          },
          [](const NoConsensus&) { return std::string("NoConsensus"); },
          [](const Core& e) { return fmt::format("Core({})", e.error.debug()); },
      },
      value_);
}

}  // namespace lumetra_geometry::error
