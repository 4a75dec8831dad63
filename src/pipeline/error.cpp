#include "pipeline/error.hpp"

#include <fmt/format.h>

namespace lumetra_pipeline::error {

namespace {
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
}  // namespace

std::string Error::to_string() const {
  return std::visit(
      Overload{
          [](const InvalidInput& e) { return fmt::format("invalid input: {}", e.message); },
          [](const InsufficientData& e) {
            return fmt::format("insufficient data: need {}, got {}", e.need, e.got);
          },
          [](const NotAvailable& e) {
            return fmt::format("session resource not available: {}", e.resource);
          },
          [](const Numerical& e) { return fmt::format("numerical failure: {}", e.message); },
          [](const Serialization& e) { return fmt::format("serialization error: {}", e.message); },
          [](const Core& e) { return e.error.to_string(); },
          [](const Linear& e) { return e.error.to_string(); },
          [](const Optim& e) { return e.error.to_string(); },
      },
      value_);
}

std::string Error::debug() const {
  using lumetra_core::error::debug_quote;
  return std::visit(
      Overload{
          [](const InvalidInput& e) { return fmt::format("InvalidInput({})", debug_quote(e.message)); },
          [](const InsufficientData& e) {
            return fmt::format("InsufficientData {{ need: {}, got: {} }}", e.need, e.got);
          },
          [](const NotAvailable& e) { return fmt::format("NotAvailable({})", debug_quote(e.resource)); },
          [](const Numerical& e) { return fmt::format("Numerical({})", debug_quote(e.message)); },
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
