#include "geometry/error.hpp"

#include <fmt/format.h>

namespace lumetra_geometry::error {

namespace {
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
using lumetra_core::error::debug_quote;
}  // namespace

std::string GeometryError::to_string() const {
  return std::visit(
      Overload{
          [](const InvalidInput& e) { return fmt::format("invalid input: {}", e.reason); },
          [](const InsufficientData& e) {
            return fmt::format("insufficient data: need {}, got {}", e.need, e.got);
          },
          [](const CountMismatch& e) {
            return fmt::format("count mismatch: expected {}, got {}", e.expected, e.got);
          },
          [](const Degenerate& e) { return fmt::format("degenerate configuration: {}", e.reason); },
          [](const Singular&) { return std::string("singular matrix or degenerate configuration"); },
          [](const NoConsensus&) { return std::string("no consensus: robust estimation failed"); },
          [](const Numerical& e) { return fmt::format("numerical failure: {}", e.message); },
          [](const Core& e) { return e.error.to_string(); },
      },
      value_);
}

std::string GeometryError::debug() const {
  return std::visit(
      Overload{
          [](const InvalidInput& e) {
            return fmt::format("InvalidInput {{ reason: {} }}", debug_quote(e.reason));
          },
          [](const InsufficientData& e) {
            return fmt::format("InsufficientData {{ need: {}, got: {} }}", e.need, e.got);
          },
          [](const CountMismatch& e) {
            return fmt::format("CountMismatch {{ expected: {}, got: {} }}", e.expected, e.got);
          },
          [](const Degenerate& e) {
            return fmt::format("Degenerate {{ reason: {} }}", debug_quote(e.reason));
          },
          [](const Singular&) { return std::string("Singular"); },
          [](const NoConsensus&) { return std::string("NoConsensus"); },
          [](const Numerical& e) {
            return fmt::format("Numerical {{ message: {} }}", debug_quote(e.message));
          },
          [](const Core& e) { return fmt::format("Core({})", e.error.debug()); },
      },
      value_);
}

}  // namespace lumetra_geometry::error
